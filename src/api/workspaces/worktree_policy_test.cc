/*
 * Tests how a workspace's worktree override resolves against the app default, how local
 * provisioning picks and retries worktree numbers, and which events a setup script produces. The
 * provisioning tests work on git repositories and directories made by the fixture, while
 * MemorySessions plays the session store and its number counter. Its on_reserve hook runs between
 * a reservation and the worktree's creation, so a test can cause a conflict at the moment a
 * concurrent process could. The setup test follows each script's outcome through the workspace
 * event hub as JSON.
 */
#include "api/workspaces/worktree_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/json.h"
#include "resources/worktrees/testing.h"

namespace velmora::api {
namespace {

namespace fs = std::filesystem;

TEST(WorktreePolicy, EffectivePolicyAndBaseline) {
  // The first row shows the override being trimmed and beating the default. "Enabled" differs in
  // case, so it is not recognised: it is reported as "inherit" and the default of true decides.
  struct {
    bool app_default;
    std::string override_value;
    bool enabled;
    std::string reported;
  } rows[] = {{false, " enabled ", true, "enabled"},
              {true, "disabled", false, "disabled"},
              {true, "Enabled", true, "inherit"},
              {false, "", false, "inherit"},
              {false, "inherit", false, "inherit"}};
  for (const auto& r : rows) {
    EffectiveWorktreePolicy p = ResolveEffectiveWorktreePolicy(r.app_default, r.override_value);
    EXPECT_EQ(p.enabled, r.enabled) << r.override_value;
    EXPECT_EQ(p.override_value, r.reported) << r.override_value;
  }
  EXPECT_EQ(NormalizeWorktreeBaseline(" head"), "head");
  // An unrecognised baseline, such as a plain branch name, falls back to "default_branch" instead
  // of failing.
  EXPECT_EQ(NormalizeWorktreeBaseline("main"), "default_branch");
}

// Sessions and reservations as the store keeps them; `taken` numbers are made
// on disk just before each creation, as a concurrent process would.
class MemorySessions : public SessionStore {
 public:
  std::vector<Session> sessions;
  int64_t last = 0;
  std::function<void(int64_t)> on_reserve;

  base::Result<Session> CreateSessionForWorkspaceProjectWithKind(
      const base::Context&, const std::string&, const std::string&, const std::string&,
      const std::string&, const std::string&, const std::string&, const std::string&,
      int64_t) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<Session> GetSession(const base::Context&, const std::string&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<Session> GetLastSession(const base::Context&, const std::string&) override {
    return base::Fail(base::Error::New("unused"));
  }
  base::Result<std::vector<Session>> ListSessions(const base::Context&, const std::string&,
                                                  const ListSessionsOptions&) override {
    return sessions;
  }
  base::Result<std::optional<Session>> FindDefaultSession(const base::Context&, const std::string&,
                                                          const std::string&) override {
    return std::nullopt;
  }
  base::Result<int64_t> ReserveNextWorktreeSequence(const base::Context&, const std::string&,
                                                    int64_t at_least) override {
    // Takes the larger of the counter and the caller's floor, plus one: with last at 3 and a floor
    // of 12 the result is 13. Since last only grows here, no number is handed out twice.
    last = std::max(last, at_least) + 1;
    if (on_reserve) on_reserve(last);
    return last;
  }
  base::Status SoftDeleteSession(const base::Context&, const std::string&) override {
    return base::Ok();
  }
  bool SessionExists(const base::Context&, const std::string&) override { return false; }
};

class LocalProvisioningTest : public worktrees::testing::GitFixture {};

TEST_F(LocalProvisioningTest, ReservesAboveEveryClaimAndRetriesConflicts) {
  // Four claims compete: directory 7, branch 12, session path 2 and the stored counter at 3. The
  // branch is the highest, so 13 is expected; a scan that missed branches would arrive at 8.
  std::string repo = Repo("app");
  Dir("app.worktrees/worktree-session-7");
  Git(repo, {"branch", "velmora/worktrees/worktree-session-12"});
  MemorySessions store;
  store.last = 3;
  store.sessions = {Session{.worktree_path = "/x/worktree-session-2"}};
  Workspace ws{.id = "ws_1", .last_worktree_sequence = 3};

  auto made = provisionNextWorktreeLocally(ctx_, store, ws, repo, "head");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->sequence, 13);
  EXPECT_EQ(made->worktree_path, repo + ".worktrees/worktree-session-13");
  EXPECT_EQ(made->branch_name, "velmora/worktrees/worktree-session-13");
  EXPECT_EQ(made->baseline, "head");
  // The caller's workspace is updated in place along with the store's counter.
  EXPECT_EQ(ws.last_worktree_sequence, 13);

  // Every reserved number is taken just after the scan: five conflicts.
  int reservations = 0;
  // The counter stands at 13, so the first reservation is 14: its branch exists before creation is
  // tried, and directory 114 adds a higher claim beside it.
  store.on_reserve = [&](int64_t n) {
    ++reservations;
    Dir("app.worktrees/worktree-session-" + std::to_string(n + 100));
    Git(repo, {"branch", "velmora/worktrees/worktree-session-" + std::to_string(n)});
  };
  auto stuck = provisionNextWorktreeLocally(ctx_, store, ws, repo, "default_branch");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "worktree sequence conflict");
  // Each conflict costs a fresh reservation, and provisioning gives up after the fifth instead of
  // looping.
  EXPECT_EQ(reservations, 5);

  // An explicit number is neither replaced nor retried: directory 7 from the start of the test is
  // still there, so the call fails and names the path.
  auto direct = ProvisionSessionWorktree(ctx_, repo, 7, "head");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "worktree sequence conflict: worktree path already exists: " +
                                          repo + ".worktrees/worktree-session-7");
  EXPECT_EQ(ProvisionSessionWorktree(ctx_, Dir("plain"), 1, "head").error().message(),
            "workspace is not a git repository: " + P("plain"));
  EXPECT_EQ(ProvisionSessionWorktree(ctx_, repo, 0, "head").error().message(),
            "worktree sequence must be positive");
}

TEST_F(LocalProvisioningTest, SetupScriptEventsReachTheWorkspace) {
  std::string repo = Repo("app");
  std::string wt = Dir("wt");
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub({});
  // Subscribed before a script starts, so neither outcome can be published ahead of the
  // subscription.
  auto sub = hub->AttachLatest("ws_1");
  ASSERT_TRUE(sub) << sub.error().message();
  // The 2500 characters exceed the output limit, so the event carries the first 2000 followed by
  // the truncation marker.
  Write("app/.worktreesetup", "head -c 2500 /dev/zero | tr '\\0' x\n");
  // The runner stops scripts still running when it goes, so it outlives both.
  worktrees::SetupRunner runner;
  RunWorktreeSetupAsync(runner, repo, wt, "ws_1", "ses_1", hub);
  auto first = (*sub)->events->Receive(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->type, "worktree_setup_complete");
  auto parsed = base::ParseJSON((*first)->data);
  ASSERT_TRUE(parsed);
  nlohmann::json data = *parsed;
  EXPECT_EQ(data["session_id"], "ses_1");
  EXPECT_EQ(data["worktree_path"], wt);
  EXPECT_EQ(data["output"], std::string(2000, 'x') + "\n... (truncated)");
  // On success the key is absent, not present with an empty text.
  EXPECT_FALSE(data.contains("error"));

  // The first event has arrived by now, so the earlier run has reported its result before its
  // script is replaced.
  Write("app/.worktreesetup", "echo broken; exit 3\n");
  RunWorktreeSetupAsync(runner, repo, wt, "ws_1", "ses_1", hub);
  auto second = (*sub)->events->Receive(ctx_);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->type, "worktree_setup_failed");
  parsed = base::ParseJSON((*second)->data);
  ASSERT_TRUE(parsed);
  data = *parsed;
  EXPECT_EQ(data["error"], "exit status 3");
  // The newline that echo adds is gone from the reported output.
  EXPECT_EQ(data["output"], "broken");
  (*sub)->Detach();
}

}  // namespace
}  // namespace velmora::api
