/*
 * Checks how capability leases for runners are issued and refused: their lifetime, the accepted
 * names, the scope they need and the HTTP answer for each failure. Lifetime and scope are tested
 * through the free issuing function, which needs no service object. The service itself is built
 * with null dependencies, so the tests reach just the refusals that come before those are used.
 * Errors are matched by identity or by exact text, and the text matters because it ends up in the
 * HTTP answer.
 */
#include "api/gateway/runner_capability_lease.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/serving/request_identity.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
namespace rp = runnerproto;

// The defaults form a scope that passes without an account; each argument changes one part of it.
rp::ExecutionScope Scope(std::string runner_id = "local", std::string environment_id = "",
                         std::string account_id = "") {
  return rp::ExecutionScope{.account_id = std::move(account_id),
                            .workspace_id = "ws_1",
                            .workspace_project_id = "wp_1",
                            .environment_id = std::move(environment_id),
                            .runner_id = std::move(runner_id)};
}

// Both times are dereferenced unchecked, so the lease must have both set.
std::chrono::nanoseconds Lifetime(const rp::CapabilityLease& lease) {
  return *lease.expires_at.time - *lease.issued_at.time;
}

TEST(RunnerCapabilityLeaseTest, LifetimesAreBounded) {
  struct Case {
    // One hour is cut to the 15 minute cap, zero and negative values fall back to 5 minutes, and
    // 60 seconds or exactly 15 minutes are kept.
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
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lease->lease_id.rfind("cap_", 0), 0u);
  }
}

TEST(RunnerCapabilityLeaseTest, NamesAreNormalised) {
  // Names are trimmed and repeats dropped, keeping first-seen order without sorting. One unknown
  // name refuses the whole list, as does an empty one, and case counts. A `want` of nullopt means
  // refusal.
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

TEST(RunnerCapabilityLeaseTest, ScopeRule) {
  // Workspace and project are both required. An account is needed as well once the runner is
  // neither blank nor "local", or an environment is named. The error text is the same for all of
  // these.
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
  RunnerCapabilityLeaseService none(nullptr, nullptr);
  // This call breaks the scope rule and also lacks an authorizer; the scope error shows which is
  // checked first.
  auto scope_first = none.Issue(base::Context::Background(),
                                {.scope = Scope("rr_1"), .capabilities = {"fs.read"}});
  ASSERT_FALSE(scope_first);
  EXPECT_TRUE(base::Is(scope_first.error(), ErrCapabilityLeaseScope));
  auto unavailable =
      none.Issue(base::Context::Background(), {.scope = Scope(), .capabilities = {"fs.read"}});
  // The scope is valid now, so the missing authorizer stops the call, before the absent identity
  // is noticed.
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "workspace authorization unavailable");
  EXPECT_EQ(RunnerCapabilityLeaseHTTPStatus(unavailable.error())->status, 500);
}

TEST(RunnerCapabilityLeaseTest, HTTPStatusMapping) {
  // Wrapped errors are still recognised. The 400 answer keeps its "issue: " prefix, and a missing
  // identity gets the same answer as denied access.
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
  // No error gives no answer, so an empty result means success.
  EXPECT_FALSE(RunnerCapabilityLeaseHTTPStatus(std::nullopt));
}

TEST(RunnerCapabilityLeaseTest, LeasesOfOneMillisecondHaveDistinctIds) {
  std::set<std::string> ids;
  // A tight loop makes many ids within one clock tick, and the set drops repeats, so 1000 entries
  // mean no two were equal.
  for (int i = 0; i < 1000; ++i) ids.insert(NewCapabilityLeaseID());
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
}  // namespace velmora::api
