/*
 * Pins the rules by which a capability lease is granted, refused and reported over HTTP. The first
 * group needs no store: it goes through IssueNoAuthRunnerCapabilityLease, calls the helpers
 * directly, or builds a service from null dependencies to see which check answers first. The last
 * test seeds two separate scopes in a real store and runs Issue as a member of the first, so that
 * a refusal can be tied to the workspace, the project, the account or the identity.
 */
#include "api/serving/runner_capability_lease.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/serving/request_identity.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "storage/runtime_scope_testing.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
namespace rp = runnerproto;

// The defaults form a scope that needs no account: local runner, no environment.
rp::ExecutionScope Scope(std::string runner_id = "local", std::string environment_id = "",
                         std::string account_id = "") {
  return rp::ExecutionScope{.account_id = std::move(account_id),
                            .workspace_id = "ws_1",
                            .workspace_project_id = "wp_1",
                            .environment_id = std::move(environment_id),
                            .runner_id = std::move(runner_id)};
}

std::chrono::nanoseconds Lifetime(const rp::CapabilityLease& lease) {
  return *lease.expires_at.time - *lease.issued_at.time;
}

// 15min sits on the limit and stays; 1h is cut to it; 0s and -3s both fall to the 5min default;
// 60s shows that a short lifetime is not raised to the default.
TEST(RunnerCapabilityLeaseTest, LifetimesAreBounded) {
  struct Case {
    std::chrono::nanoseconds ttl, want;
  } cases[] = {{1h, 15min}, {0s, 5min}, {-3s, 5min}, {60s, 60s}, {15min, 15min}};
  for (const auto& c : cases) {
    auto lease = IssueNoAuthRunnerCapabilityLease("fs.read", " why ", c.ttl, Scope());
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_EQ(Lifetime(*lease), c.want) << c.ttl.count();
    EXPECT_EQ(lease->reason, "why");
    EXPECT_EQ(lease->policy_version, "2026-06-30");
    EXPECT_FALSE(lease->file_access.has_value());
    EXPECT_EQ(lease->scope, Scope());
    EXPECT_EQ(lease->lease_id.rfind("cap_", 0), 0u);
  }
}

// Trimming comes before the duplicate check, so " fs.read " and "fs.read" become one entry, and
// the order is the caller's. A nullopt stands for refusal: one bad name such as fs.delete spoils
// the whole list, and a list of blanks is refused like an empty one.
TEST(RunnerCapabilityLeaseTest, NamesAreNormalised) {
  struct Case {
    std::vector<std::string> in;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {{" fs.read ", "fs.read", "git.read"}, std::vector<std::string>{"fs.read", "git.read"}},
      {{"git.read", "fs.read"}, std::vector<std::string>{"git.read", "fs.read"}},
      {{"fs.read", "fs.delete"}, std::nullopt},
      {{}, std::nullopt},
      {{"  "}, std::nullopt},
      {{"FS.READ"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = NormalizeLeaseCapabilities(c.in);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "capability lease capability unsupported");
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *c.want);
  }
}

// An environment calls for an account even when the runner is local, and a blank runner passes as
// the local one.
TEST(RunnerCapabilityLeaseTest, ScopeRule) {
  struct Case {
    std::string name;
    rp::ExecutionScope scope;
    bool ok;
  } cases[] = {
      {"local runner", Scope("local"), true},
      {"blank runner", Scope(""), true},
      {"remote runner without account", Scope("rr_1"), false},
      {"remote runner with account", Scope("rr_1", "", "acc"), true},
      {"environment without account", Scope("local", "env_1"), false},
      {"no project", rp::ExecutionScope{.workspace_id = "ws_1"}, false},
      {"no workspace", rp::ExecutionScope{.workspace_project_id = "wp_1"}, false},
  };
  for (const auto& c : cases) {
    // The name and the ttl are acceptable in each row, so a failure can only come from the scope.
    auto lease = IssueNoAuthRunnerCapabilityLease("fs.write", "r", 0s, c.scope);
    EXPECT_EQ(lease.has_value(), c.ok) << c.name;
    if (!lease) {
      EXPECT_EQ(lease.error().message(),
                "capability lease requires explicit workspace and project scope")
          << c.name;
    }
  }
}

TEST(RunnerCapabilityLeaseTest, IssueNeedsAnIdentityAndChecksTheScopeFirst) {
  // No store reads happen on these paths, so no store is needed to show the
  // order: the scope rule, then the authorizer, then the identity.
  RunnerCapabilityLeaseService none(nullptr, nullptr, nullptr);
  // Several things are wrong at once: no account for rr_1, no authorizer and no identity. The
  // scope error wins, which shows that scopeRule runs before the null checks.
  auto scope_first = none.Issue(base::Context::Background(),
                                {.scope = Scope("rr_1"), .capabilities = {"fs.read"}});
  ASSERT_FALSE(scope_first);
  EXPECT_TRUE(base::Is(scope_first.error(), ErrCapabilityLeaseScope));
  // With a valid scope the missing authorizer answers before the missing identity does, hence 500
  // and not 403.
  auto unavailable =
      none.Issue(base::Context::Background(), {.scope = Scope(), .capabilities = {"fs.read"}});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "workspace authorization unavailable");
  EXPECT_EQ(RunnerCapabilityLeaseHTTPStatus(unavailable.error())->status, 500);
}

// Wrapped errors must map like bare ones. The 400 and 500 answers pass on the error's own message,
// so the "issue: " prefix stays, while 404 and 403 replace it with fixed text, so a missing
// identity reads the same as a refused workspace.
TEST(RunnerCapabilityLeaseTest, HTTPStatusMapping) {
  struct Case {
    std::optional<base::Error> err;
    int status;
    std::string message;
  } cases[] = {
      {base::Wrap(ErrCapabilityLeaseScope, "issue"), 400,
       "issue: capability lease requires explicit workspace and project scope"},
      {ErrCapabilityLeaseUnsupported, 400, "capability lease capability unsupported"},
      {base::Wrap(ErrNotFound, "workspace"), 404, "workspace not found"},
      {ErrWorkspaceAccessDenied, 403, "workspace access denied"},
      {ErrMissingRequestIdentity, 403, "workspace access denied"},
      {base::Error::New("disk on fire"), 500, "disk on fire"},
  };
  for (const auto& c : cases) {
    auto answer = RunnerCapabilityLeaseHTTPStatus(c.err);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.message;
    EXPECT_EQ(answer->message, c.message);
  }
  EXPECT_FALSE(RunnerCapabilityLeaseHTTPStatus(std::nullopt));
}

// A ULID starts with a millisecond timestamp, so ids made in this tight loop can share it and
// differ only in the rest. The set drops repeats, so a size of 1000 means there were none.
TEST(RunnerCapabilityLeaseTest, LeasesOfOneMillisecondHaveDistinctIds) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(NewCapabilityLeaseID());
  EXPECT_EQ(ids.size(), 1000u);
}

// ---- Against a real store ------------------------------------------------------

TEST(RunnerCapabilityLeaseStoreTest, IssueChecksTheCallerTheWorkspaceAndTheProject) {
  // Member order matters: scope is seeded from store.db(), so store has to be constructed first.
  struct {
    testing::StoreFixture store;
    storage::testing::RuntimeScope scope = storage::testing::SeedRuntimeScope(store.db(), "a");
    const base::Context& ctx() const { return store.ctx; }
  } f;
  auto other = storage::testing::SeedRuntimeScope(f.store.db(), "b");
  // f owns the store; the empty deleter keeps the shared pointer from freeing it as well.
  std::shared_ptr<api::Store> store(f.store.store.get(), [](auto*) {});
  RunnerCapabilityLeaseService leases(NewWorkspaceAuthorizer(store), store,
                                      SQLiteStorePorts(*f.store.store).project_stored);
  auto as = [&](const std::string& account, const std::string& user) {
    return WithRequestIdentity(f.ctx(), std::make_shared<const RequestIdentity>(
                                            RequestIdentity{.account_id = account,
                                                            .user_id = user,
                                                            .auth_mode = "server_session",
                                                            .server_installation_id = "srv_1"}));
  };
  const base::Context caller = as(f.scope.account_id, f.scope.user_id);
  auto scope = [](std::string workspace, std::string project) {
    return rp::ExecutionScope{.workspace_id = std::move(workspace),
                              .workspace_project_id = std::move(project),
                              .runner_id = "local"};
  };
  // Each refused row leaves the other parts valid. The non-member row pairs the second workspace
  // with its own project, so the 403 cannot come from a project mismatch. The remote row uses the
  // caller's workspace and project, so just the foreign account is left to fail, and that is a 400
  // scope error.
  struct Case {
    std::string name;
    base::Context ctx;
    rp::ExecutionScope scope;
    int status;  // 0: issued
    std::string message;
  } cases[] = {
      {"own workspace and project", caller, scope(f.scope.workspace_id, f.scope.project_id), 0, ""},
      {"project of another workspace", caller, scope(f.scope.workspace_id, other.project_id), 400,
       "capability lease requires explicit workspace and project scope"},
      {"no identity", f.ctx(), scope(f.scope.workspace_id, f.scope.project_id), 403,
       "workspace access denied"},
      {"a workspace the caller is not a member of", caller,
       scope(other.workspace_id, other.project_id), 403, "workspace access denied"},
      {"unknown project", caller, scope(f.scope.workspace_id, "wsp_nope"), 404,
       "workspace not found"},
      {"remote scope of another account", caller,
       rp::ExecutionScope{.account_id = other.account_id,
                          .workspace_id = f.scope.workspace_id,
                          .workspace_project_id = f.scope.project_id,
                          .runner_id = "rr_1"},
       400, "capability lease requires explicit workspace and project scope"},
  };
  for (const auto& c : cases) {
    auto lease = leases.Issue(
        c.ctx, {.scope = c.scope, .capabilities = {"fs.write"}, .reason = "file_update"});
    if (c.status == 0) {
      ASSERT_TRUE(lease) << c.name << ": " << lease.error().message();
      EXPECT_EQ(lease->capabilities, std::vector<std::string>{"fs.write"});
      EXPECT_EQ(lease->scope, c.scope);
      continue;
    }
    ASSERT_FALSE(lease) << c.name;
    auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error());
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name << ": " << lease.error().message();
    EXPECT_EQ(answer->message, c.message) << c.name;
  }

  // A driver without the stored project read issues nothing, once the
  // caller is known to belong to the workspace.
  RunnerCapabilityLeaseService no_projects(NewWorkspaceAuthorizer(store), store, nullptr);
  const rp::ExecutionScope own = scope(f.scope.workspace_id, f.scope.project_id);
  // This context has no identity, so Issue stops before it looks at the null project store.
  auto denied = no_projects.Issue(f.ctx(), {.scope = own, .capabilities = {"fs.write"}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(RunnerCapabilityLeaseHTTPStatus(denied.error())->status, 403);
  // A member gets past the workspace check and reaches the null project store, which maps to 500.
  auto unavailable = no_projects.Issue(caller, {.scope = own, .capabilities = {"fs.write"}});
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(base::Is(unavailable.error(), ErrWorkspaceAuthorizationUnavailable))
      << unavailable.error().message();
  EXPECT_EQ(RunnerCapabilityLeaseHTTPStatus(unavailable.error())->status, 500);
}

}  // namespace
}  // namespace velmora::api
