/*
 * Checks the surface declaration endpoint, the watch resolver and the watch publisher against a
 * fixture store, a real hub and a watch service. The harness wires these together: Bind opens an
 * event stream for a surface, Declare sends a request through the route handler, and the outcome
 * is read back from the hub's diagnostics, the watch's snapshot and the subscription's events. A
 * surface has to be bound before a declaration for it can succeed, so the endpoint tests call Bind
 * first. The hub's time is the harness's now field, which a test moves by hand. The last two tests
 * call the resolver and the publisher directly.
 */
#include "api/workspaces/surface_declaration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/errors.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

using testing::As;

// Workspaces "ws_a" (with sessions "sess_a1", "sess_a2") of account a and
// "ws_b" (with "sess_b1") of account b; a real hub and a watch service
// without a backend (its watchers run without watching anything).
struct SurfaceDeclarationHarness {
  // Rows go in parents first: account, workspace, member, project, session. The user ids matter
  // too: Bind builds its actor as "user_" plus the tag, so "user_a" is both the member of ws_a and
  // the actor that ws_a's surfaces are bound to by default.
  SurfaceDeclarationHarness() {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z", "acct_a");
    f.AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z", "acct_b");
    f.AddMember("ws_a", "acct_a", "user_a");
    f.AddMember("ws_b", "acct_b", "user_b");
    f.AddProject("wsp_a", "ws_a", f.MakeDir("a"));
    f.AddProject("wsp_b", "ws_b", f.MakeDir("b"));
    f.AddSession("sess_a1", "ws_a", "wsp_a", "default", "2025-03-01T09:00:00Z");
    f.AddSession("sess_a2", "ws_a", "wsp_a", "linked_worktree", "2025-03-01T09:00:00Z");
    f.AddSession("sess_b1", "ws_b", "wsp_b", "default", "2025-03-01T09:00:00Z");
    // The hub and the watch need each other: the hub's observer is filled
    // once the watch exists.
    auto observer = std::make_shared<LateSurfaceLifecycleObserver>();
    // The clock reads now through this at each call, so a test can move time after the hub is
    // built. It also ties the hub to this harness object: a copied harness would share a hub that
    // still reads the first one's now.
    hub = NewWorkspaceEventHub({.surface_observer = observer, .clock = [this] { return now; }});
    watch =
        worktreewatch::NewService({.resolver = std::make_shared<SessionWatchResolver>(store),
                                   .publisher = std::make_shared<WorkspaceWatchPublisher>(hub)});
    // From here on the hub can tell the watch about surfaces it drops;
    // ASurfaceTheHubForgetsLosesItsWatch depends on this link.
    EXPECT_TRUE(observer->slot().Fill(NewWatchSurfaceObserver(watch)));
    handler = std::make_shared<SurfaceDeclarationHandler>(store, NewWorkspaceAuthorizer(store), hub,
                                                          watch);
  }

  // Binds `surface` to user `tag` as the workspace event stream does.
  std::shared_ptr<WorkspaceEventSubscription> Bind(const std::string& ws,
                                                   const std::string& surface,
                                                   const std::string& tag = "a") {
    auto sub = hub->AttachLatest(ws, {{.surface_id = surface, .actor_id = "user_" + tag}});
    EXPECT_TRUE(sub.has_value());
    return sub ? *sub : nullptr;
  }

  // The third argument picks the overload: a context sends the body text exactly as given,
  // malformed JSON included, while a tag (or nothing) serializes a Json body and acts as that
  // user.
  http::RecordingResponseWriter Declare(const std::string& ws, const std::string& body,
                                        const base::Context& ctx) {
    http::Request r;
    r.method = "POST";
    r.body = body;
    r.context = ctx;
    // An empty ws leaves the path value unset, which is how the "no workspace id" case reaches the
    // handler.
    if (!ws.empty()) r.SetPathValue("id", ws);
    http::RecordingResponseWriter w;
    SurfaceDeclarationHandler::Handler(handler)(w, r);
    return w;
  }
  http::RecordingResponseWriter Declare(const std::string& ws, const Json& body,
                                        const std::string& tag = "a") {
    return Declare(ws, body.dump(), As(tag));
  }

  // The declared sessions the hub holds for the surface.
  std::vector<std::string> HubSessions(const std::string& ws, const std::string& surface) {
    // A surface the hub does not know gives the "<no surface>" entry and not an empty list. An
    // empty result therefore proves two things: the surface is still known, and it has no declared
    // sessions.
    for (const auto& wd : hub->DiagnosticsSnapshot().workspaces) {
      if (wd.workspace_id != ws) continue;
      for (const auto& s : wd.surfaces) {
        if (s.surface_id == surface) return s.session_ids;
      }
    }
    return {"<no surface>"};
  }

  testing::StoreFixture f;
  // A view of the fixture's store that owns nothing: the deleter does nothing, because f destroys
  // the store. f is declared first, so it is built before this pointer and the services that use
  // it, and destroyed after them.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  TimePoint now = std::chrono::system_clock::now();
  std::shared_ptr<WorkspaceEventHub> hub;
  std::shared_ptr<worktreewatch::Service> watch;
  std::shared_ptr<SurfaceDeclarationHandler> handler;
};

// Parsing with exceptions off turns a body that is not JSON into a discarded value, which is not
// an object, so the raw body comes back and shows up in the failed comparison.
std::string ErrorOf(const http::RecordingResponseWriter& w) {
  auto j = Json::parse(w.body(), nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : w.body();
}

TEST(SurfaceDeclarationTest, RefusalsInTheirOrderRecordNothing) {
  SurfaceDeclarationHarness h;
  auto bound = h.Bind("ws_a", "s1");
  auto other = h.Bind("ws_a", "taken", "b");
  // Version 5 with no sessions is the baseline for the table. It makes version 4 stale, while the
  // session cases send version 6 so that only their sessions can be the reason for the refusal.
  ASSERT_EQ(h.Declare("ws_a", Json{{"surface_id", "s1"}, {"version", 5}}).status(), 200);
  struct Case {
    std::string name, ws, body, who;
    int status;
    std::string error;
  } cases[] = {
      {"no workspace id", "", R"({"surface_id":"s1"})", "a", 400, "workspace_id is required"},
      {"unknown workspace", "ws_none", R"({"surface_id":"s1"})", "a", 404, "workspace not found"},
      {"another account's workspace", "ws_b", R"({"surface_id":"s1"})", "a", 403,
       "workspace access denied"},
      // The route wrapper answers 401 first on the server; the authorizer
      // alone still refuses.
      {"no identity", "ws_a", R"({"surface_id":"s1"})", "", 403, "workspace access denied"},
      {"empty body", "ws_a", "", "a", 400, "invalid request body"},
      {"not an object", "ws_a", "[1]", "a", 400, "invalid request body"},
      {"wrong member type", "ws_a", R"({"surface_id":"s1","session_ids":"sess_a1"})", "a", 400,
       "invalid request body"},
      {"blank surface", "ws_a", R"({"surface_id":"  "})", "a", 400, "surface_id is required"},
      {"foreign session", "ws_a",
       R"({"surface_id":"s1","version":6,"session_ids":["sess_a1","sess_b1"]})", "a", 404,
       "session not found"},
      {"unknown session", "ws_a", R"({"surface_id":"s1","version":6,"session_ids":["nope"]})", "a",
       404, "session not found"},
      {"unbound surface", "ws_a", R"({"surface_id":"never","session_ids":["sess_a1"]})", "a", 409,
       "surface is not bound to a live workspace stream"},
      {"stale version", "ws_a", R"({"surface_id":"s1","version":4,"session_ids":["sess_a1"]})", "a",
       409, "stale declaration version"},
      {"another user's surface", "ws_a", R"({"surface_id":"taken","session_ids":["sess_a1"]})", "a",
       403, "surface is bound to a different user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = h.Declare(c.ws, c.body, c.who.empty() ? base::Context::Background() : As(c.who));
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(ErrorOf(w), c.error);
    // Checked after each case, so a partly applied declaration fails under its own name. The
    // "foreign session" case needs this most: sess_a1 alone would be acceptable, yet sess_b1
    // beside it must keep both from being recorded or watched.
    EXPECT_TRUE(h.HubSessions("ws_a", "s1").empty());
    EXPECT_TRUE(h.watch->Snapshot().empty());
  }
  // Without an authorizer the caller is still required.
  h.handler = std::make_shared<SurfaceDeclarationHandler>(h.store, nullptr, h.hub, h.watch);
  // The "no identity" case got 403 from the authorizer; with none configured, the handler's own
  // check answers 401.
  auto w = h.Declare("ws_a", R"({"surface_id":"s1"})", base::Context::Background());
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(ErrorOf(w), "authentication required");
}

// The request is untidy on purpose: " s1 " must come back as "s1", and the four session entries
// must shrink to two, since " sess_a1" trims to a duplicate of "sess_a1" and the empty one is
// dropped. The unknown member must not cause a refusal.
TEST(SurfaceDeclarationTest, ADeclarationWatchesItsSessionsAndAnswersTheSurface) {
  SurfaceDeclarationHarness h;
  auto sub = h.Bind("ws_a", "s1");
  auto w = h.Declare("ws_a", Json{{"surface_id", " s1 "},
                                  {"version", 1},
                                  {"session_ids", {" sess_a1", "sess_a1", "", "sess_a2"}},
                                  {"panels", {"files"}},
                                  {"unknown", true}});
  ASSERT_EQ(w.status(), 200) << w.body();
  const Json got = Json::parse(w.body());
  EXPECT_EQ(got["surface_id"], "s1");
  EXPECT_EQ(got["actor_id"], "user_a");
  EXPECT_EQ(got["version"], 1);
  // A Json list of two plain strings is an array, not a key and its value: the library builds an
  // object only when each element is itself a pair that starts with a string.
  EXPECT_EQ(got["session_ids"], (Json{"sess_a1", "sess_a2"}));

  auto snap = h.watch->Snapshot();
  ASSERT_EQ(snap.size(), 2u);  // each session has its own worktree path
  EXPECT_EQ(snap[0].worktree_path, "/tmp/sess_a1");
  EXPECT_EQ(snap[0].workspace_project_id, "wsp_a");
  EXPECT_EQ(snap[0].state, "watching");
  ASSERT_EQ(snap[0].holders.size(), 1u);
  EXPECT_EQ(snap[0].holders[0].actor_id, "user_a");
  EXPECT_EQ(snap[0].holders[0].panels, std::vector<std::string>{"files"});

  // The watch events reach the workspace stream, named by their type.
  std::vector<std::string> types;
  // The loop stops at the first empty receive, so both events must already be queued when Declare
  // returns.
  while (auto ev = sub->events->TryReceive()) {
    types.push_back((*ev)->type);
    EXPECT_TRUE((*ev)->chat_id.empty());
    EXPECT_EQ(Json::parse((*ev)->data)["type"], (*ev)->type);
  }
  // Two events for four session entries: the repeated sess_a1 starts no second watch.
  EXPECT_EQ(types,
            (std::vector<std::string>{"workspace.watch.started", "workspace.watch.started"}));

  // The same version again is accepted; without sessions the surface lets go.
  w = h.Declare("ws_a", Json{{"surface_id", "s1"}, {"version", 1}});
  ASSERT_EQ(w.status(), 200) << w.body();
  // Leaving session_ids out declares an empty list; it does not keep the earlier one. The released
  // worktrees stay in the snapshot in state "grace".
  for (const auto& d : h.watch->Snapshot()) EXPECT_EQ(d.state, "grace");
}

// Two separate graces are at work. The hub keeps a surface for a while after its stream ends, and
// the watch keeps a worktree for a while after its last holder leaves. Only the first one runs on
// the harness's clock.
TEST(SurfaceDeclarationTest, ASurfaceTheHubForgetsLosesItsWatch) {
  SurfaceDeclarationHarness h;
  auto sub = h.Bind("ws_a", "s1");
  ASSERT_EQ(h.Declare("ws_a", Json{{"surface_id", "s1"}, {"session_ids", {"sess_a1"}}}).status(),
            200);
  sub->Detach();  // the stream ends: the surface is in grace
  // Declarations stay possible in the surface's grace.
  ASSERT_EQ(h.Declare("ws_a", Json{{"surface_id", "s1"}, {"session_ids", {"sess_a1"}}}).status(),
            200);
  // Moving the clock alone changes nothing; the prune call makes the hub drop the surface and
  // notify the watch. The watch was given no clock, so its own grace has not run out and the entry
  // is still listed, without holders.
  h.now += std::chrono::seconds(91);
  h.hub->PruneExpiredSurfaces(base::Context::Background());
  auto snap = h.watch->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].state, "grace");
  EXPECT_TRUE(snap[0].holders.empty());
}

// Each inserted row is one odd case: sess_blank has a path of spaces, sess_nothing has no path of
// its own and a project without one, and sess_cross belongs to ws_a but points at a project of
// ws_b.
TEST(SurfaceDeclarationTest, ResolverScopes) {
  SurfaceDeclarationHarness h;
  h.f.AddProject("wsp_empty", "ws_a", "");
  h.f.Exec(
      "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
      "workspace_project_id, session_kind, worktree_path) VALUES "
      "('sess_blank', 'ws_a', 'S', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', 'wsp_a', "
      "'linked_worktree', '  '), "
      "('sess_nothing', 'ws_a', 'S', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', 'wsp_empty', "
      "'default', ''), "
      "('sess_cross', 'ws_a', 'S', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', 'wsp_b', "
      "'linked_worktree', '/x')");
  SessionWatchResolver resolver(h.store);
  base::Context ctx;
  auto blank = resolver.ResolveSession(ctx, "ws_a", "sess_blank");
  ASSERT_TRUE(blank) << blank.error().message();
  EXPECT_EQ(blank->worktree_path, h.f.dir.string() + "/files/a");  // the project's path
  EXPECT_EQ(blank->workspace_project_id, "wsp_a");
  EXPECT_EQ(blank->session_id, "sess_blank");

  auto nothing = resolver.ResolveSession(ctx, "ws_a", "sess_nothing");
  ASSERT_TRUE(nothing);
  // No path anywhere is a success with an empty scope, not an error, so callers have to check the
  // path before they use it.
  EXPECT_TRUE(nothing->worktree_path.empty());
  EXPECT_TRUE(nothing->workspace_id.empty());

  // sess_cross is refused although it has a path of its own, "/x": the project's workspace is
  // checked as well as the session's.
  for (auto [ws, session] : {std::pair{"ws_a", "sess_cross"}, std::pair{"ws_a", "sess_b1"},
                             std::pair{"ws_a", "missing"}}) {
    auto r = resolver.ResolveSession(ctx, ws, session);
    ASSERT_FALSE(r) << session;
    EXPECT_TRUE(base::Is(r.error(), ErrNotFound)) << r.error().message();
  }
  auto no_store = SessionWatchResolver(nullptr).ResolveSession(ctx, "ws_a", "sess_a1");
  ASSERT_FALSE(no_store);
  EXPECT_TRUE(base::Is(no_store.error(), ErrNotFound));
}

TEST(SurfaceDeclarationTest, PublisherRefusesIncompleteEvents) {
  auto hub = NewWorkspaceEventHub();
  auto sub = *hub->AttachLatest("ws");
  WorkspaceWatchPublisher pub(hub);
  base::Context ctx;
  auto s = pub.PublishWatchEvent(ctx, {.workspace_id = " ", .type = "workspace.watch.started"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "workspace watch event missing workspace id");
  s = pub.PublishWatchEvent(ctx, {.workspace_id = "ws", .type = " "});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "workspace watch event missing type");
  EXPECT_FALSE(sub->events->TryReceive());

  ASSERT_TRUE(pub.PublishWatchEvent(ctx, {.workspace_id = " ws ",
                                          .type = "workspace.watch.changed",
                                          .worktree_path = "/r",
                                          .changed_paths = {"a.txt"},
                                          .changed_path_count = 1}));
  auto ev = sub->events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, "workspace.watch.changed");
  // The id is trimmed to find the stream, since " ws " reached the subscriber of "ws", but the
  // payload keeps it as given. Comparing the whole text also fixes the member order and shows that
  // fields left unset are omitted.
  EXPECT_EQ((*ev)->data,
            R"({"workspace_id":" ws ","type":"workspace.watch.changed","worktree_path":"/r",)"
            R"("changed_paths":["a.txt"],"changed_path_count":1})");
  // Without a hub even an empty event succeeds, though a publisher with a hub would refuse it for
  // its missing workspace id.
  EXPECT_TRUE(WorkspaceWatchPublisher(nullptr).PublishWatchEvent(ctx, {}));
}

}  // namespace
}  // namespace velmora::api
