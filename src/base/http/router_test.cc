#include "base/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/testing.h"

namespace velmora::http {
namespace {

// Each route answers with its own name and the path values it was given.
Handler Named(std::string name, std::vector<std::string> params) {
  return [name, params](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& p : params) out += " " + p + "=" + r.PathValue(p);
    (void)w.Write(out);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct Route {
      const char* pattern;
      std::vector<std::string> params;
    } routes[] = {
        {"GET /api/chats/{id}", {"id"}},
        {"GET /api/chats/new", {}},
        {"POST /api/chats/{chat_id}/turns", {"chat_id"}},
        {"GET /api/chats/{id}/turns/{turn_id}/stream", {"id", "turn_id"}},
        {"GET /api/chats/active/turns/latest", {}},
        {"GET /api/files/{rest...}", {"rest"}},
        {"/api/any", {}},
        {"DELETE /api/any", {}},
        {"GET /api/slash/", {}},
        {"PUT /api/items/{id}", {"id"}},
        {"GET /*", {}},
    };
    for (const auto& r : routes) {
      ASSERT_TRUE(router_.Handle(r.pattern, Named(r.pattern, r.params))) << r.pattern;
    }
  }

  RecordingResponseWriter Serve(const std::string& method, const std::string& raw_path) {
    Request r;
    r.method = method;
    r.raw_path = raw_path;
    RecordingResponseWriter w;
    router_.ServeHTTP(w, r);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, PrecedenceTable) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      // A literal beats a parameter at the same position.
      {"GET", "/api/chats/new", 200, "GET /api/chats/new"},
      {"GET", "/api/chats/abc", 200, "GET /api/chats/{id} id=abc"},
      // The literal branch "active" fails deeper, so the parameter branch is tried.
      {"GET", "/api/chats/active/turns/t1/stream", 200,
       "GET /api/chats/{id}/turns/{turn_id}/stream id=active turn_id=t1"},
      {"GET", "/api/chats/active/turns/latest", 200, "GET /api/chats/active/turns/latest"},
      // Parameter names differ between routes at one position.
      {"POST", "/api/chats/c9/turns", 200, "POST /api/chats/{chat_id}/turns chat_id=c9"},
      // Per-segment decoding: %2F stays inside the segment.
      {"GET", "/api/chats/a%2Fb", 200, "GET /api/chats/{id} id=a/b"},
      {"GET", "/api/chats/a%20b/turns/x%2Fy/stream", 200,
       "GET /api/chats/{id}/turns/{turn_id}/stream id=a b turn_id=x/y"},
      // The rest, possibly empty.
      {"GET", "/api/files/a/b%2Fc/d", 200, "GET /api/files/{rest...} rest=a/b/c/d"},
      {"GET", "/api/files/", 200, "GET /api/files/{rest...} rest="},
      // Any-method route, and a method route beating it on the same path.
      {"PATCH", "/api/any", 200, "/api/any"},
      {"DELETE", "/api/any", 200, "DELETE /api/any"},
      // A trailing slash is an exact path.
      {"GET", "/api/slash/", 200, "GET /api/slash/"},
      // HEAD is served by GET routes (the server drops the body).
      {"HEAD", "/api/chats/x", 200, "GET /api/chats/{id} id=x"},
      // The catch-all takes the rest, lowest of all.
      {"GET", "/api/slash", 200, "GET /*"},
      {"GET", "/api/files", 200, "GET /*"},
      {"GET", "/", 200, "GET /*"},
      {"GET", "/api/chats/x/y", 200, "GET /*"},
      // An empty segment is no parameter value.
      {"GET", "/api/chats/", 200, "GET /*"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, MethodMismatchGives405WithAllow) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"POST", "/api/items/3", "GET, HEAD, PUT"},  // PUT route plus the GET catch-all
      {"POST", "/api/chats/new", "GET, HEAD"},
      {"DELETE", "/elsewhere", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    auto w = Serve(c.method, c.path);
    EXPECT_EQ(w.status(), 405) << c.path;
    EXPECT_EQ(w.headers().Get("Allow"), c.allow) << c.path;
    EXPECT_EQ(w.body(), "Method Not Allowed\n");
  }
}

TEST(RouterNotFoundTest, NoPathMatchGives404) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /a/{id}", Named("a", {"id"})));
  for (const char* path : {"/b", "/a", "/a/x/y", "/a/%zz"}) {
    Request r;
    r.method = "GET";
    r.raw_path = path;
    RecordingResponseWriter w;
    router.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(RouterHandleTest, RejectsDuplicatesAndMalformedPatterns) {
  Router router;
  ASSERT_TRUE(router.Handle("GET /a/{id}", Named("x", {})));
  ASSERT_TRUE(router.Handle("POST /a/{id}", Named("x", {})));  // other method: fine
  ASSERT_TRUE(router.Handle("/a/{id}", Named("x", {})));       // any method: fine
  ASSERT_TRUE(router.Handle("GET /a/b", Named("x", {})));      // literal vs parameter: fine
  for (const char* bad : {"GET /a/{other}", "/a/{x}", "", "GET", "GET a", "/a/{x", "/a/x{y}",
                          "/{rest...}/b", "/*/b", "/{a}/{a}", "/{}", "G@T /a"}) {
    EXPECT_FALSE(router.Handle(bad, Named("x", {}))) << bad;
  }
  auto dup = router.Handle("GET /a/{other}", Named("x", {}));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), ::testing::HasSubstr("conflicts"));
}

}  // namespace
}  // namespace velmora::http
