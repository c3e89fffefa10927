/*
 * Tests the body limit lookup from two sides: hand-picked requests against the limit each should
 * get, and a sweep over the route table that compares the lookup with a real router. The sweep
 * covers which row is found, so the hand-picked cases need only a few paths for each kind of
 * limit.
 */
#include "api/route_body_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "api/chats/attachment_artifact_handler.h"
#include "api/files/files_handler.h"
#include "api/route_table.h"
#include "base/http/router.h"
#include "base/http/testing.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

TEST(RouteBodyLimitTest, EachRouteGetsWhatItTakes) {
  struct Case {
    const char* method;
    const char* path;
    int64_t max_bytes;  // 0: the server's own limit
    // Independent of handler_answers: the steer route answers 400 without its handler, while the
    // telemetry relays answer 413 through theirs.
    int status;
    bool handler_answers;
  } cases[] = {
      {"POST", "/api/auth/session/exchange", kSignInBodyBytes, 413, false},
      {"POST", "/api/auth/session/restore", kSignInBodyBytes, 413, false},
      {"POST", "/api/workspaces/ws_1/queue/items", kJSONBodyBytes, 413, false},
      {"POST", "/api/chats", kJSONBodyBytes, 413, false},
      {"POST", "/api/chats/c_1/attachments", kMaxAttachmentUploadBodyBytes, 400, true},
      {"POST", "/api/chats/c_1/attachments/from-local-path", kMaxLocalCopyRequestBytes, 400, true},
      {"PUT", "/api/v1/files/content", kHostFileSaveBodyLimit, 413, false},
      {"POST", "/api/chats/c_1/turns/t_1/steer", kJSONBodyBytes, 400, false},
      {"POST", "/api/internal/mcp/velmora-tools/c_1", kMCPBodyBytes, 413, false},
      {"POST", "/api/internal/mcp/spec-tools/c_1/messages/s_1", kMCPBodyBytes, 413, false},
      {"POST", "/api/runner-bridges/enrollments/claim", kRunnerBridgeBodyBytes, 413, false},
      {"POST", "/api/feedback", kFeedbackBodyBytes, 413, false},
      // The relays check their endpoint and content type before the size.
      {"POST", "/api/telemetry/track", 64 << 10, 413, true},
      {"POST", "/api/telemetry/sentry-envelope", 1 << 20, 413, true},
      // Not the upload route: another method, an extra segment, an unknown path.
      {"PUT", "/api/chats/c_1/attachments", kJSONBodyBytes, 413, false},
      {"POST", "/api/chats/c_1/x/attachments", kJSONBodyBytes, 413, false},
      {"POST", "/nowhere/at/all", kJSONBodyBytes, 413, false},
      {"POST", "/api/v1/files/content", kJSONBodyBytes, 413, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto limit = RouteBodyLimit(c.method, c.path);
    if (c.max_bytes == 0) {
      EXPECT_FALSE(limit);
      continue;
    }
    // Has to be an ASSERT, since the lines below dereference the optional. It ends the whole test,
    // so the cases after a missing limit do not run.
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->max_bytes, c.max_bytes);
    EXPECT_EQ(limit->status, c.status);
    EXPECT_EQ(limit->handler_answers, c.handler_answers);
    EXPECT_EQ(limit->content_type, "application/json");
    EXPECT_TRUE(limit->body.starts_with("{\"error\":\"")) << limit->body;
  }
}

// The limits follow the row the router itself picks, for every row of the
// table with its parameters filled in.
TEST(RouteBodyLimitTest, FindsTheRowTheRouterPicks) {
  http::Router router;
  for (const RouteRow& row : RouteTable()) {
    // Each handler writes its own name, so the response body tells which row the router picked.
    std::string name(row.handler);
    ASSERT_TRUE(router.Handle(RoutePattern(row), [name](http::ResponseWriter& w, http::Request&) {
      (void)w.Write(name);
    }));
  }
  for (const RouteRow& row : RouteTable()) {
    std::string path;
    // Dropping the leading slash avoids an empty first segment: "/api/chats/{id}" splits into
    // three parts and becomes "/api/chats/p_1".
    for (const std::string& seg : base::Split(row.path.substr(1), "/")) {
      path += "/";
      if (seg == "*" || seg.ends_with("...}")) {
        // Two segments, so the wildcard has to match across a slash.
        path += "some/rest";
      } else if (seg.starts_with('{')) {
        path += "p_1";
      } else {
        path += seg;
      }
    }
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "GET"}) {
      // A row without a method is tried with all five.
      if (!row.method.empty() && row.method != method) continue;
      http::Request r;
      r.method = method;
      r.path = r.raw_path = path;
      http::RecordingResponseWriter w;
      router.ServeHTTP(w, r);
      SCOPED_TRACE(std::string(method) + " " + path);
      // The expected name comes from the router and not from row.handler, because a filled-in path
      // can match more than one row: "/api/releases/changelog/latest" also fits the {version} row.
      EXPECT_EQ(RouteHandlerName(method, path), w.status() == 200 ? w.body() : "");
    }
  }
}

}  // namespace
}  // namespace velmora::api
