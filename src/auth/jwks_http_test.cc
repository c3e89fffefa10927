/*
 * Checks the outbound GET for key sets against a loopback server whose replies are chosen by the
 * request path. The table test builds each URL from the server's port and expects either a status
 * and size or an error text. The other tests cover a context that has already ended and the check
 * of the URL's scheme.
 */
#include "auth/jwks_http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/server.h"

namespace velmora::auth {
namespace {

// A loopback key server: "/keys?n=N" answers N bytes of key-set text,
// "/moved" redirects to "/keys?n=2", "/loop" redirects to itself.
class KeyServer {
 public:
  KeyServer() {
    // Port 0 lets the system pick a free port, which URL() reads back.
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    server_->Serve([](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/moved") {
        // A relative Location, so the client has to resolve it against the host and port it first
        // asked.
        w.Header().Set("Location", "/keys?n=2");
        w.WriteHeader(302);
        return;
      }
      if (r.path == "/loop") {
        w.Header().Set("Location", "/loop");
        w.WriteHeader(302);
        return;
      }
      size_t n = std::stoul(std::string(r.Query("n")));
      w.WriteHeader(200);
      (void)w.Write(std::string(n, 'k'));
    });
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

 private:
  std::unique_ptr<http::Server> server_;
};

TEST(JWKSHTTPTest, TheBodyCapAndRedirects) {
  KeyServer keys;
  struct Case {
    const char* name;
    std::string path;
    size_t want_bytes;     // when it succeeds
    std::string want_err;  // "" for success; otherwise the text after "Get <url>: "
  };
  // 1 << 20 is 1048576, so that many bytes must pass and 1048577 must fail; together the two rows
  // catch a limit that is off by one.
  const std::string cap = std::to_string(kMaxJWKSBodyBytes);
  const Case cases[] = {
      {"a set of exactly the cap is taken", "/keys?n=" + cap, kMaxJWKSBodyBytes, ""},
      {"one byte more fails", "/keys?n=" + std::to_string(kMaxJWKSBodyBytes + 1), 0,
       "response body larger than " + cap + " bytes"},
      {"a redirect is followed", "/moved", 2, ""},
      {"but not for ever", "/loop", 0, "Maximum (10) redirects followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = keys.URL(c.path);
    auto got = HTTPGet(base::Context::Background(), url);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body.size(), c.want_bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with("Get \"" + url + "\": "))
          << got.error().message();
      EXPECT_NE(got.error().message().find(c.want_err), std::string::npos) << got.error().message();
    }
  }
}

TEST(JWKSHTTPTest, AnEndedContextStopsTheFetch) {
  KeyServer keys;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the outcome does not depend on timing. The error must still be
  // recognizable as ErrCanceled, not just read like it.
  cancel();
  auto got = HTTPGet(ctx, keys.URL("/keys?n=2"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled)) << got.error().message();
}

// The scheme is refused by the URL check alone, so no server is started.
TEST(JWKSHTTPTest, OnlyHTTPAddressesAreFetched) {
  EXPECT_TRUE(CheckRequestURL("https://api.example/sso/jwks/c"));
  auto bad = CheckRequestURL("gopher://api.example/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "parse \"gopher://api.example/\": unsupported protocol scheme \"gopher\"");
}

}  // namespace
}  // namespace velmora::auth
