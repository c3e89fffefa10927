/*
 * Tests the discovery endpoint and the provider-bound discovery service against a scripted runner
 * connection. Each test sets up a Harness, scripts the answer to "project/discover" and then goes
 * through the HTTP handler or calls ProviderWorkspaceDiscovery directly. Where the request matters
 * too, the calls recorded by the connection are checked.
 */
#include "api/workspaces/discover_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/store/workspace_bootstrap_plan.h"
#include "base/http/testing.h"
#include "base/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

// The connection is shared with the provider, so replies scripted after construction still take
// effect. It must be declared before the provider, whose initializer uses it.
struct Harness {
  std::shared_ptr<execprovider::testing::ScriptedConn> conn =
      std::make_shared<execprovider::testing::ScriptedConn>();
  // The connection is registered under "local", the runner id that the discovery code asks for.
  std::shared_ptr<execprovider::Local> local =
      std::make_shared<execprovider::Local>(execprovider::testing::ResolveOnly({{"local", conn}}));

  // Builds a new handler for each request and calls it directly, without routing, so the method
  // and path set here do not select it.
  http::RecordingResponseWriter Post(const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.path = "/api/workspaces/discover";
    r.body = body;
    r.context = base::Context::Background();
    http::RecordingResponseWriter w;
    DiscoverWorkspaceHandler(local)(w, r);
    return w;
  }
};

// Covers both sources of an error status: bodies rejected while decoding and failures reported by
// or on the way to the runner.
TEST(DiscoverWorkspaceHandlerTest, RunnerCodesBecomeStatuses) {
  struct Case {
    std::string name;
    std::string body;
    Json reply;  // null: the call itself fails
    int status;
    std::string error;
  };
  // The two malformed bodies are paired with an ok reply, so their 400 has to come from decoding
  // and not from the runner. The "missing" case also shows that the runner's stat text is replaced
  // by the endpoint's own, whereas "walk broke" is passed on.
  const std::vector<Case> cases = {
      {"bad body", "{", Json{{"ok", true}}, 400, "invalid request body"},
      {"wrong type", R"({"path": 3})", Json{{"ok", true}}, 400, "invalid request body"},
      {"required", R"({"path": ""})",
       Json{{"ok", false}, {"error", "path is required"}, {"error_code", "path_required"}}, 400,
       "path is required"},
      {"missing", R"({"path": "/x"})",
       Json{{"ok", false}, {"error", "stat /x: No such file"}, {"error_code", "path_not_found"}},
       404, "path does not exist"},
      {"file", R"({"path": "/x"})",
       Json{{"ok", false}, {"error", "path must be a directory"}, {"error_code", "not_directory"}},
       400, "path must be a directory"},
      {"other code", R"({"path": "/x"})",
       Json{{"ok", false}, {"error", "walk broke"}, {"error_code", "scan_failed"}}, 500,
       "walk broke"},
      {"blank text", R"({"path": "/x"})",
       Json{{"ok", false}, {"error", "  "}, {"error_code", "stat_failed"}}, 500,
       "runner project discovery failed"},
      {"call fails", R"({"path": "/x"})", nullptr, 500,
       "execprovider: project/discover: runner connection call project/discover: gone"},
  };
  for (const Case& c : cases) {
    // A new harness for each case keeps a scripted reply or failure from leaking into the next
    // one.
    Harness h;
    // A null reply stands for a broken connection: the call is scripted to fail, so no operation
    // result exists to convert.
    if (c.reply.is_null()) {
      h.conn->failures["project/discover"] = "gone";
    } else {
      h.conn->replies["project/discover"] = c.reply;
    }
    auto w = h.Post(c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.name << ": " << w.body();
  }
}

// Checks both directions of one exchange: what the client receives from a full reply, and which
// parameters the runner was sent.
TEST(DiscoverWorkspaceHandlerTest, ReplyIsConvertedWithoutTheOpenedCandidate) {
  Harness h;
  h.conn->replies["project/discover"] =
      Json{{"ok", true},
           {"path", "/top"},
           {"name", "top"},
           {"path_exists", true},
           {"opened_kind", "container_candidate"},
           {"suggested_action", "review_selection"},
           {"requires_selection", true},
           {"opened_candidate", {{"name", "top"}, {"path", "/top"}, {"kind", "folder"}}},
           {"candidates",
            {{{"name", "a"},
              {"path", "/top/a"},
              {"kind", "git_repo"},
              {"repo_root_path", " /top/a "},
              {"branch", "  "},
              {"source", "immediate_child"},
              {"can_git", true}}}}};
  auto w = h.Post(R"({"path": "/top", "origin_path": "/o", "deep_scan": true})");
  ASSERT_EQ(w.status(), 200) << w.body();
  Json got = Json::parse(w.body());
  // The runner did send an opened candidate, so its absence here shows that the conversion drops
  // it.
  EXPECT_FALSE(got.contains("opened_candidate"));
  ASSERT_EQ(got["candidates"].size(), 1u);
  EXPECT_EQ(got["candidates"][0]["repo_root_path"], "/top/a");
  // The scripted branch is two spaces, which trims to nothing, and an absent branch is left out of
  // the JSON altogether.
  EXPECT_FALSE(got["candidates"][0].contains("branch"));
  // Must be an ASSERT, because the next line indexes the first call and would read past the end of
  // an empty list.
  ASSERT_EQ(h.conn->calls.size(), 1u);
  const Json& params = h.conn->calls[0].params;
  EXPECT_EQ(params["path"], "/top");
  EXPECT_EQ(params["origin_path"], "/o");
  EXPECT_EQ(params["deep_scan"], true);
  EXPECT_FALSE(params.contains("lease"));
}

// The reply claims source "opened_path" while the caller asks for "immediate_child", so the test
// can tell which of the two wins.
TEST(DiscoverWorkspaceHandlerTest, CandidateThroughTheRunnerTakesTheRequestedSource) {
  Harness h;
  h.conn->replies["project/discover"] = Json{{"ok", true},
                                             {"opened_candidate",
                                              {{"name", "a"},
                                               {"path", "/top/a"},
                                               {"kind", "linked_worktree"},
                                               {"source", "opened_path"}}}};
  ProviderWorkspaceDiscovery d(h.local);
  auto c = d.buildCandidate(base::Context::Background(), "/top/a", "/other", "immediate_child");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->source, "immediate_child");
  // From "/other" the path goes up once to the root and then down into "top/a".
  EXPECT_EQ(c->relative_path, "../top/a");
  EXPECT_TRUE(c->outside_origin);
  // The requested source alone would not select it; the kind "linked_worktree" does.
  EXPECT_TRUE(c->selected_by_default);

  // The second script replaces the first with a reply that is ok but has no opened candidate,
  // which must surface as an error and not as an empty candidate.
  h.conn->replies["project/discover"] = Json{{"ok", true}};
  auto none = d.buildCandidate(base::Context::Background(), "/top/a", "/top", "immediate_child");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "runner project discovery did not return opened candidate");
}

// The bootstrap plan describes each selected folder through the runner when
// it is given the provider-bound service.
TEST(DiscoverWorkspaceHandlerTest, BootstrapPlanAsksTheRunnerForCandidates) {
  Harness h;
  base::testing::TempDir dir;
  // The reply names the same temporary directory that is passed to the plan, so the planned
  // project's path can be compared with it.
  h.conn->replies["project/discover"] = Json{{"ok", true},
                                             {"opened_candidate",
                                              {{"name", "app"},
                                               {"path", dir.path()},
                                               {"kind", "git_repo"},
                                               {"branch", "trunk"},
                                               {"can_git", true},
                                               {"can_worktrees", true}}}};
  ProviderWorkspaceDiscovery d(h.local);
  // The plan receives the service by pointer, so the discovery object has to outlive this call.
  auto plan = buildWorkspaceBootstrapPlanWithDiscoveryService(base::Context::Background(), &d,
                                                              dir.path(), "", "", {});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->project_plan.size(), 1u);
  EXPECT_EQ(plan->project_plan[0].path, dir.path());
  // Exactly one recorded call ties the single planned project to one question put to the runner.
  ASSERT_EQ(h.conn->calls.size(), 1u);
  EXPECT_EQ(h.conn->calls[0].method, "project/discover");
}

}  // namespace
}  // namespace velmora::api
