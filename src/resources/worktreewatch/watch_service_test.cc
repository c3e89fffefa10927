/*
 * Drives the service through a fake resolver, backend and publisher, and checks the events it
 * publishes and the states it ends in. Fixture ties them to a clock that moves only through
 * Advance, which makes grace periods and eviction order exact. A table of scenarios covers the
 * state changes, and the tests after it cover the default cap, batches, closing, snapshots, the
 * JSON records and the two helper functions. Batches are delivered by calling a stored handler on
 * the test's own thread, so nothing here has to wait.
 */
#include "resources/worktreewatch/watch_service.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log/testing.h"
#include "base/time_text.h"

namespace velmora::worktreewatch {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using std::chrono::seconds;

// Sessions resolve to "/wt/<id>" in workspace "ws"; "nopath" to an empty
// scope; "bad" fails; "shared" names the worktree of "a".
class FakeResolver : public Resolver {
 public:
  base::Result<SessionScope> ResolveSession(const base::Context&, const std::string& ws,
                                            const std::string& session) override {
    if (session == "bad") return base::Fail(base::Error::New("store unavailable"));
    if (session == "nopath") return SessionScope{.workspace_id = ws, .session_id = session};
    const std::string path = session == "shared" ? "/wt/a" : "/wt/" + session;
    return SessionScope{.workspace_id = ws,
                        .session_id = session,
                        .workspace_project_id = "wsp_" + ws,
                        .worktree_path = path + "/"};  // cleaned by the service
  }
};

// Runs no tasks: it records starts and stops and keeps the handlers for the test to call. A
// handler stays in the map after its watch stops, which lets a test deliver a late batch.
class FakeBackend : public Backend {
 public:
  struct Handle : WatchHandle {
    explicit Handle(std::function<void()> on_stop) : on_stop(std::move(on_stop)) {}
    // Called with the service's mutex held, so it only notes the path and must not call the
    // service.
    void Stop() override { on_stop(); }
    std::function<void()> on_stop;
  };

  base::Result<std::shared_ptr<WatchHandle>> Start(const base::Context&, const std::string& path,
                                                   ChangeHandler handler) override {
    // Checked before anything is recorded, so a refused start leaves no trace in `starts` or
    // `handlers`.
    if (failing.contains(path)) return base::Fail(base::Error::New("watch limit reached"));
    starts.push_back(path);
    handlers[path] = std::move(handler);
    // The lambda keeps a bare pointer to the backend. The service owns a share of the backend and
    // drops its handles in Close, so the pointer outlasts them.
    return std::shared_ptr<WatchHandle>(
        std::make_shared<Handle>([this, path] { stops.push_back(path); }));
  }
  void Close() override { ++closes; }

  std::set<std::string> failing;
  std::vector<std::string> starts, stops;
  std::map<std::string, ChangeHandler> handlers;  // the latest per path
  int closes = 0;
};

class RecordingPublisher : public Publisher {
 public:
  base::Status PublishWatchEvent(const base::Context&, const WatchEvent& ev) override {
    events.push_back(ev);
    return base::Ok();
  }
  // "started /wt/a" and so on, the type without its prefix.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const auto& ev : events) {
      out.push_back(ev.type.substr(std::string("workspace.watch.").size()) + " " +
                    ev.worktree_path);
    }
    // Clearing limits the next check to events published after this call. It also ends the life of
    // any reference taken into `events`.
    events.clear();
    return out;
  }
  std::vector<WatchEvent> events;
};

// `svc` is declared last and so destroyed first, while the clock and the fakes it uses still
// exist. The clock lambda captures `this`, so a fixture must stay where it was built.
struct Fixture {
  // The service logs nothing unless given a logger.
  explicit Fixture(int max = 2, log::Logger logger = log::Logger()) {
    svc = NewService({.resolver = resolver,
                      .backend = backend,
                      .publisher = pub,
                      .logger = logger,
                      .max_worktrees = max,
                      .now = [this] { return t; }});
  }
  void Declare(const std::string& surface, std::vector<std::string> sessions,
               std::vector<std::string> panels = {}) {
    // The service trims the padded actor id; the batch test sees the result as "user_1". A failing
    // ASSERT here leaves only this helper, not the test that called it.
    ASSERT_TRUE(svc->DeclareSurface(ctx, "ws", surface, " user_1 ", "", sessions, panels));
  }
  void Hold(const std::string& turn, const std::string& session, const std::string& ws = "ws") {
    ASSERT_TRUE(svc->HoldRuntime(ctx, ws, turn, session));
  }
  void Release(const std::string& turn) { svc->ReleaseRuntime(ctx, turn); }
  void Advance(int s) { t += seconds(s); }
  void Prune() { svc->PruneExpired(ctx); }
  // path → state
  std::map<std::string, std::string> States() {
    // Keyed by path alone, so one path watched in two workspaces would show as a single entry. The
    // scenarios use a different path where they use a second workspace.
    std::map<std::string, std::string> out;
    for (const auto& w : svc->Snapshot()) out[w.worktree_path] = w.state;
    return out;
  }

  base::Context ctx;
  TimePoint t = *base::ParseTimeText("2026-03-01T10:00:00Z");
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingPublisher> pub = std::make_shared<RecordingPublisher>();
  std::shared_ptr<Service> svc;
};

using Events = std::vector<std::string>;
using States = std::map<std::string, std::string>;

// The scenarios of holders, grace, the cap, eviction, demotion and
// promotion. Each step acts, then checks the events it published and the
// watcher states that follow.
struct Step {
  std::function<void(Fixture&)> act;
  // Compared whole and in order, so an unexpected extra event fails the step.
  Events events;
  // Compared with the whole snapshot, so a watcher not listed here must be gone from the service.
  States states;
};
struct Scenario {
  std::string name;
  int max;
  std::vector<Step> steps;
};

TEST(WatchServiceTest, Scenarios) {
  const Scenario scenarios[] = {
      {"repeated identical declaration publishes nothing; panels alone do",
       2,
       {{[](Fixture& f) { f.Declare("tab", {"a"}, {"files"}); },
         {"started /wt/a"},
         {{"/wt/a", "watching"}}},
        {[](Fixture& f) {
           // Trimming and removing repeats reduce this to the session and panel of the step
           // before. The holder's signature is the same, so no event follows.
           f.Declare("tab", {" a ", "a"}, {"files", ""});
         },
         {},
         {{"/wt/a", "watching"}}},
        {[](Fixture& f) {
           // The sessions are unchanged; the longer panel list alone changes the signature.
           f.Declare("tab", {"a"}, {"files", "git"});
         },
         {"interest_changed /wt/a"},
         {{"/wt/a", "watching"}}}}},
      {"an empty declaration withdraws; grace ends at the prune that reaches its expiry",
       2,
       {{[](Fixture& f) {
           // Sessions are handled in sorted order and watchers visited in key order, so a starts
           // before b.
           f.Declare("tab", {"a", "b"});
         },
         {"started /wt/a", "started /wt/b"},
         {{"/wt/a", "watching"}, {"/wt/b", "watching"}}},
        {[](Fixture& f) { f.Declare("tab", {"b"}); },
         {"interest_changed /wt/a"},
         {{"/wt/a", "grace"}, {"/wt/b", "watching"}}},
        {[](Fixture& f) {
           // The deadline lies 60 s after the withdrawal, so at 59 s the prune keeps the watcher.
           f.Advance(59);
           f.Prune();
         },
         {},
         {{"/wt/a", "grace"}, {"/wt/b", "watching"}}},
        {[](Fixture& f) {
           // The clock now equals the deadline, and equality counts as expired.
           f.Advance(1);
           f.Prune();
         },
         {"stopped /wt/a"},
         {{"/wt/b", "watching"}}}}},
      {"a holder back within grace resumes the running watch",
       2,
       {{[](Fixture& f) { f.Declare("tab", {"a"}); }, {"started /wt/a"}, {{"/wt/a", "watching"}}},
        {[](Fixture& f) { f.Declare("tab", {}); },
         {"interest_changed /wt/a"},
         {{"/wt/a", "grace"}}},
        {[](Fixture& f) {
           // Half the grace has passed. One start and no stop show that the same watch served both
           // declarations.
           f.Advance(30);
           f.Declare("tab", {"a"});
           EXPECT_EQ(f.backend->starts.size(), 1u);
           EXPECT_TRUE(f.backend->stops.empty());
         },
         {"interest_changed /wt/a"},
         {{"/wt/a", "watching"}}}}},
      {"an unresolvable session fails the declaration and keeps the old holders",
       2,
       {{[](Fixture& f) { f.Declare("tab", {"a"}); }, {"started /wt/a"}, {{"/wt/a", "watching"}}},
        {[](Fixture& f) {
           // Sessions resolve in sorted order, so b succeeds before bad fails. Still no watcher
           // for /wt/b may appear, because holders change only after all sessions have resolved.
           auto s = f.svc->DeclareSurface(f.ctx, "ws", "tab", "u", "", {"b", "bad"}, {});
           ASSERT_FALSE(s);
           EXPECT_EQ(s.error().message(), "store unavailable");
         },
         {},
         {{"/wt/a", "watching"}}}}},
      {"sessions without a worktree, blank ids and blank surfaces hold nothing",
       2,
       {{[](Fixture& f) {
           // Five calls that hold nothing: sessions without a path or id, a blank surface, an
           // empty workspace, a turn on a session without a path, and a blank turn id. Each has to
           // report success as well.
           f.Declare("tab", {"nopath", "  "});
           f.Declare(" ", {"a"});
           ASSERT_TRUE(f.svc->DeclareSurface(f.ctx, "", "tab", "u", "", {"a"}, {}));
           f.Hold("t1", "nopath");
           f.Hold(" ", "a");
         },
         {},
         {}}}},
      {"two turns on one session; releasing one keeps watching",
       2,
       {{[](Fixture& f) {
           // The second turn joins a running watch, which gives interest_changed instead of
           // another start.
           f.Hold("t1", "a");
           f.Hold("t2", "a");
         },
         {"started /wt/a", "interest_changed /wt/a"},
         {{"/wt/a", "watching"}}},
        {[](Fixture& f) { f.Release("t1"); }, {"interest_changed /wt/a"}, {{"/wt/a", "watching"}}},
        {[](Fixture& f) { f.Release("t-unknown"); }, {}, {{"/wt/a", "watching"}}},
        {[](Fixture& f) { f.Release("t2"); }, {"interest_changed /wt/a"}, {{"/wt/a", "grace"}}}}},
      {"two sessions of one worktree share its watcher",
       2,
       {{[](Fixture& f) {
           // Both sessions resolve to /wt/a. The two holders are added before the single
           // reconcile, so there is one start and no interest_changed.
           f.Declare("tab", {"a", "shared"});
         },
         {"started /wt/a"},
         {{"/wt/a", "watching"}}}}},
      {"the cap with only runtime holders: the newcomer waits without an event",
       2,
       {{[](Fixture& f) {
           // Turns hold a and b, so neither may be evicted and c has to wait. Waiting publishes
           // nothing and shows only in the states.
           f.Hold("t1", "a");
           f.Hold("t2", "b");
           f.Hold("t3", "c", "ws2");
         },
         {"started /wt/a", "started /wt/b"},
         {{"/wt/a", "watching"}, {"/wt/b", "watching"}, {"/wt/c", "over_cap"}}},
        // Another workspace's release frees no slot while its watcher is in
        // grace; the prune that ends the grace promotes the waiting one.
        {[](Fixture& f) { f.Release("t1"); },
         {"interest_changed /wt/a", "interest_changed /wt/b"},
         {{"/wt/a", "grace"}, {"/wt/b", "watching"}, {"/wt/c", "over_cap"}}},
        {[](Fixture& f) {
           // Removal comes before promotion, hence the order of the two events. Promotion looks at
           // all workspaces, so c in ws2 can take the slot that a in ws gave up.
           f.Advance(60);
           f.Prune();
         },
         {"stopped /wt/a", "started /wt/c"},
         {{"/wt/b", "watching"}, {"/wt/c", "watching"}}}}},
      {"a release reconciles its workspace: a waiting watcher there takes the slot in grace",
       2,
       {{[](Fixture& f) {
           // Here c shares the workspace of a, unlike in the scenario before. The release visits
           // a, b and c in key order with each counted as changed: a enters grace, b publishes
           // again, and c evicts a without waiting 60 s.
           f.Hold("t1", "a");
           f.Hold("t2", "b");
           f.Hold("t3", "c");
         },
         {"started /wt/a", "started /wt/b"},
         {{"/wt/a", "watching"}, {"/wt/b", "watching"}, {"/wt/c", "over_cap"}}},
        {[](Fixture& f) { f.Release("t1"); },
         {"interest_changed /wt/a", "interest_changed /wt/b", "stopped /wt/a", "started /wt/c"},
         {{"/wt/b", "watching"}, {"/wt/c", "watching"}}}}},
      {"a newcomer evicts a watcher in grace before one with holders",
       2,
       {{[](Fixture& f) {
           // a has the older interest, yet b will be the victim below, because a watcher in grace
           // goes before one with holders.
           f.Declare("tab", {"a"});
           f.Advance(1);
           f.Declare("tab2", {"b"});
           f.Declare("tab2", {});
         },
         {"started /wt/a", "started /wt/b", "interest_changed /wt/b"},
         {{"/wt/a", "watching"}, {"/wt/b", "grace"}}},
        {[](Fixture& f) { f.Hold("t1", "c"); },
         {"stopped /wt/b", "started /wt/c"},
         {{"/wt/a", "watching"}, {"/wt/c", "watching"}}}}},
      {"surface-only watchers: the oldest interest is demoted, keeps its holders and comes back "
       "first",
       2,
       {{[](Fixture& f) {
           // Counted from the start of the scenario, interest in a dates from 0 s and in b from 1
           // s.
           f.Declare("s1", {"a"});
           f.Advance(1);
           f.Declare("s2", {"b"});
           f.Advance(1);
         },
         {"started /wt/a", "started /wt/b"},
         {{"/wt/a", "watching"}, {"/wt/b", "watching"}}},
        {[](Fixture& f) {
           // c arrives at 2 s. Only surfaces hold a and b, so the older one, a, gives up its slot,
           // and its stopped event comes before the start of c.
           f.Declare("s3", {"c"});
           ASSERT_EQ(f.pub->events.size(), 2u);
           ASSERT_EQ(f.pub->events[0].holders.size(), 1u);  // the demoted one keeps its holder
           EXPECT_EQ(f.pub->events[0].holders[0].surface_id, "s1");
           f.Advance(1);
           f.Declare("s4", {"d"});  // demotes b, the oldest active interest now
         },
         {"stopped /wt/a", "started /wt/c", "stopped /wt/b", "started /wt/d"},
         {{"/wt/a", "over_cap"},
          {"/wt/b", "over_cap"},
          {"/wt/c", "watching"},
          {"/wt/d", "watching"}}},
        {[](Fixture& f) {
           // c and d enter grace at 3 s and expire at 63 s. Until then a and b keep waiting, as
           // their own interest has not changed. Demotion left their times at 0 s and 1 s, so the
           // prune starts a before b.
           f.Declare("s3", {});
           f.Declare("s4", {});
           f.Advance(60);
           f.Prune();
         },
         {"interest_changed /wt/c", "interest_changed /wt/d", "stopped /wt/c", "stopped /wt/d",
          "started /wt/a", "started /wt/b"},
         {{"/wt/a", "watching"}, {"/wt/b", "watching"}}}}},
      {"a failed start shows the error, publishes nothing and is retried on new interest",
       2,
       {{[](Fixture& f) {
           // The refused start leaves the watcher in the map, inactive and in error, so Snapshot
           // can show the backend's message.
           f.backend->failing.insert("/wt/a");
           f.Declare("tab", {"a"});
         },
         {},
         {{"/wt/a", "error"}}},
        {[](Fixture& f) {
           EXPECT_EQ(f.svc->Snapshot()[0].error, "watch limit reached");
           f.backend->failing.clear();
           // The added panel changes the holder's signature, and that lets the reconcile try
           // another start.
           f.Declare("tab", {"a"}, {"files"});
         },
         {"started /wt/a"},
         {{"/wt/a", "watching"}}}}},
      {"a surface the hub forgot loses its holders",
       2,
       {{[](Fixture& f) {
           // A surface and a turn hold the same watcher. Dropping the surface still leaves the
           // turn's holder, so grace begins only with the release.
           f.Declare("tab", {"a"});
           f.Hold("t1", "a");
         },
         {"started /wt/a", "interest_changed /wt/a"},
         {{"/wt/a", "watching"}}},
        {[](Fixture& f) { f.svc->SurfaceDisconnected(f.ctx, "other-ws", "tab"); },
         {},
         {{"/wt/a", "watching"}}},
        {[](Fixture& f) { f.svc->SurfaceDisconnected(f.ctx, "ws", "tab"); },
         {"interest_changed /wt/a"},
         {{"/wt/a", "watching"}}},
        {[](Fixture& f) { f.Release("t1"); }, {"interest_changed /wt/a"}, {{"/wt/a", "grace"}}}}},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Each scenario gets its own fixture, while its steps share one, so a step begins in the state
    // the last one left. Take and States then check that step alone.
    Fixture f(sc.max);
    int i = 0;
    for (const Step& step : sc.steps) {
      SCOPED_TRACE("step " + std::to_string(i++));
      step.act(f);
      EXPECT_EQ(f.pub->Take(), step.events);
      EXPECT_EQ(f.States(), step.states);
    }
  }
}

TEST(WatchServiceTest, DefaultCapIsSixteenAndTheOverflowIsLogged) {
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  // A cap of 0 makes the service use its default.
  Fixture f(0, log::Logger(capture));
  // Seventeen turns hold s0 to s16, one worktree each. Runtime holders cannot be evicted, so the
  // last to arrive, s16, finds no slot.
  for (int i = 0; i < 17; ++i) f.Hold("t" + std::to_string(i), "s" + std::to_string(i));
  const auto states = f.States();
  EXPECT_EQ(std::count_if(states.begin(), states.end(),
                          [](const auto& kv) { return kv.second == "watching"; }),
            16);
  EXPECT_EQ(states.at("/wt/s16"), "over_cap");
  bool warned = false;
  for (const auto& r : capture->Records()) {
    if (r.message == "session watch cap reached with no evictable watcher") {
      warned = true;
      // The keys are compared as one text, so their order is checked along with their names.
      EXPECT_EQ(log::testing::Keys(r), "workspace_id,worktree,max_worktrees");
    }
  }
  EXPECT_TRUE(warned);
}

TEST(WatchServiceTest, BatchesAreNormalisedCappedAndDroppedOnceTheirWatchIsGone) {
  Fixture f;
  f.Declare("tab", {"a"});
  f.pub->Take();
  std::vector<std::string> paths;
  // Delivered in descending order, f149 to f000, to show that the service sorts. Without the
  // repeat and the blank below, 150 distinct paths remain.
  for (int i = 149; i >= 0; --i) paths.push_back(fmt::format("f{:03}", i));
  paths.push_back("f000");  // a repeat counts once
  paths.push_back(" ");
  f.Advance(5);
  f.backend->handlers.at("/wt/a")(paths);
  ASSERT_EQ(f.pub->events.size(), 1u);
  const WatchEvent& ev = f.pub->events[0];
  EXPECT_EQ(ev.type, kWatchChanged);
  // The cut comes after sorting, so f000 to f099 are kept and not the first hundred delivered,
  // which were f149 to f050.
  ASSERT_EQ(ev.changed_paths.size(), 100u);
  EXPECT_EQ(ev.changed_paths.front(), "f000");
  EXPECT_EQ(ev.changed_paths.back(), "f099");
  EXPECT_EQ(ev.changed_path_count, 150);
  EXPECT_TRUE(ev.changed_paths_truncated);
  ASSERT_EQ(ev.holders.size(), 1u);
  EXPECT_EQ(ev.holders[0].actor_id, "user_1");
  const auto snap = f.svc->Snapshot();
  // The fixture's clock starts at 10:00:00 and was moved on by 5 s before the batch.
  EXPECT_EQ(snap[0].last_event_at, "2026-03-01T10:00:05Z");
  // The watcher remembers the shortened list as well; the full number appears only in the event's
  // count.
  EXPECT_EQ(snap[0].last_changed_paths.size(), 100u);
  f.pub->Take();

  // A small batch: not truncated.
  f.backend->handlers.at("/wt/a")({"b", "a"});
  ASSERT_EQ(f.pub->events.size(), 1u);
  EXPECT_EQ(f.pub->events[0].changed_paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(f.pub->events[0].changed_paths_truncated);
  f.pub->Take();

  // The watch ends; a late batch of its task is dropped, also when the same
  // worktree is watched again by a new start.
  ChangeHandler old = f.backend->handlers.at("/wt/a");
  f.Declare("tab", {});
  f.Advance(60);
  // Exactly 60 s after the withdrawal, so this prune removes the watcher and the next declaration
  // needs a new start.
  f.Prune();
  old({"late"});
  f.Declare("tab", {"a"});
  f.pub->Take();
  // The key exists again and its watcher is active, so only the generation, 1 in this handler
  // against 2 in the watcher, marks the batch as old.
  old({"late"});
  EXPECT_TRUE(f.pub->events.empty());
  // The map now holds the handler of the second start, whose batch is accepted.
  f.backend->handlers.at("/wt/a")({"fresh"});
  EXPECT_EQ(f.pub->Take(), Events{"changed /wt/a"});
}

TEST(WatchServiceTest, CloseStopsEverythingOnceAndLaterCallsAreHarmless) {
  Fixture f;
  f.Declare("tab", {"a"});
  f.Hold("t1", "b");
  f.pub->Take();
  // Copied before Close, to act as a task that delivers after it.
  ChangeHandler handler = f.backend->handlers.at("/wt/a");
  f.svc->Close();
  f.svc->Close();
  // The second Close returns early, so the backend is closed once.
  EXPECT_EQ(f.backend->closes, 1);
  // Compared as sets, which leaves the order of the stops open.
  EXPECT_EQ(std::set<std::string>(f.backend->stops.begin(), f.backend->stops.end()),
            (std::set<std::string>{"/wt/a", "/wt/b"}));
  // Success here does not mean that something is held: this call and the next still ask the
  // resolver, then find the service closed.
  EXPECT_TRUE(f.svc->HoldRuntime(f.ctx, "ws", "t2", "c"));
  EXPECT_TRUE(f.svc->DeclareSurface(f.ctx, "ws", "tab", "u", "", {"c"}, {}));
  f.Release("t1");
  f.svc->SurfaceDisconnected(f.ctx, "ws", "tab");
  f.Prune();
  // Returns at the closed check, before any watcher is looked up.
  handler({"late"});
  EXPECT_TRUE(f.pub->events.empty());  // Close publishes nothing either
  EXPECT_TRUE(f.svc->Snapshot().empty());
}

TEST(WatchServiceTest, SnapshotIsSortedAndCarriesProjectAndHolders) {
  Fixture f(4);
  // b is held before a is declared, so the order checked below comes from the sort by path and not
  // from arrival.
  f.Hold("t1", "b");
  f.Declare("tab", {"a"}, {"git", "files"});
  auto snap = f.svc->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].worktree_path, "/wt/a");
  EXPECT_EQ(snap[1].worktree_path, "/wt/b");
  EXPECT_EQ(snap[0].workspace_project_id, "wsp_ws");
  ASSERT_EQ(snap[0].holders.size(), 1u);
  // Declared as git, files: panels come back in byte order.
  EXPECT_EQ(snap[0].holders[0].panels, (std::vector<std::string>{"files", "git"}));
  // This watcher has had no batch, no grace period and no error, and a runtime holder has no
  // surface, actor, client kind or panels. Those members are absent from the JSON instead of being
  // written as empty.
  nlohmann::ordered_json j = snap[1];
  EXPECT_EQ(
      j.dump(),
      R"({"workspace_id":"ws","workspace_project_id":"wsp_ws","worktree_path":"/wt/b",)"
      R"("state":"watching","holders":[{"kind":"runtime","owner_id":"t1","session_id":"b"}]})");
}

TEST(WatchServiceTest, RecordsOmitEmptyMembers) {
  // The first case leaves project, paths, count and holders unset, and the second sets them.
  // Neither is truncated, so the flag, being false, is missing from both texts.
  struct Case {
    WatchEvent ev;
    std::string json;
  } cases[] = {
      {{.workspace_id = "ws", .type = kWatchStopped, .worktree_path = "/r"},
       R"({"workspace_id":"ws","type":"workspace.watch.stopped","worktree_path":"/r"})"},
      {{.workspace_id = "ws",
        .workspace_project_id = "wsp",
        .type = kWatchChanged,
        .worktree_path = "/r",
        .changed_paths = {"a"},
        .changed_path_count = 1,
        .holders = {{.kind = "ui_surface",
                     .owner_id = "s",
                     .surface_id = "s",
                     .actor_id = "u",
                     .session_id = "x",
                     .panels = {"p"}}}},
       R"({"workspace_id":"ws","workspace_project_id":"wsp","type":"workspace.watch.changed",)"
       R"("worktree_path":"/r","changed_paths":["a"],"changed_path_count":1,"holders":[)"
       R"({"kind":"ui_surface","owner_id":"s","surface_id":"s","actor_id":"u","session_id":"x",)"
       R"("panels":["p"]}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::ordered_json(c.ev).dump(), c.json);
  // An exception to the omission: an empty watcher list is still written, as [].
  EXPECT_EQ(nlohmann::ordered_json(DiagnosticsSnapshot{}).dump(), R"({"watchers":[]})");
}

TEST(WatchServiceTest, CanonicalPathsAndStringSets) {
  EXPECT_EQ(canonicalPath("  "), "");
  // The blanks go first, then "//" becomes one slash, "." is dropped, "c/.." cancels out and the
  // last slash goes, which leaves /a/b.
  EXPECT_EQ(canonicalPath(" /a//b/./c/../ "), "/a/b");
  // The rest of the result depends on the working directory, so only the leading slash is checked.
  EXPECT_TRUE(canonicalPath("rel/x").starts_with("/"));
  // " b" and "b " become equal only after trimming, so trimming has to come before repeats are
  // removed.
  EXPECT_EQ(normalizeStringSet({" b", "a", "", "b ", "a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(normalizeStringSet({" "}).empty());
}

}  // namespace
}  // namespace velmora::worktreewatch
