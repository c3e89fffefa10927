/*
 * Checks who may open a runner connection, using requests built in memory and a fake in place of
 * the execution plane's verifier. Bearer parsing and the remote-looking test are checked alone.
 * The local and routed tests then follow a request's real path: an authenticator first earns an
 * admission, and `ValidateRunnerAdmissionRequest` compares that admission with the same request.
 * The last test skips authentication and alters one part of a good remote admission per case, so
 * that a refusal points at one rule. Refusals are compared by message, because a caller must see
 * the same text whatever check failed.
 */
#include "api/gateway/runner_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// Sample secret of 32 characters. The local test derives its near misses from this value by
// changing, adding or dropping one character.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Builds the connect request. The query is stored raw, so an escape such as %20 is still encoded
// when the code under test parses it. An empty `authorization` sets no header at all, which makes
// the "" cases stand for a missing header, not a blank one.
http::Request Connect(std::string query, std::string authorization = "") {
  http::Request r;
  r.method = "GET";
  r.path = "/internal/runner/connect";
  r.raw_query = std::move(query);
  if (!authorization.empty()) r.headers.Set("Authorization", authorization);
  return r;
}

// The scheme is matched by case and must be followed by a space, so "bearer abc" and "BearerX abc"
// give no token. Spaces around the token are dropped: "Bearer   abc  " gives "abc". A scheme with
// only spaces after it counts as no token, not as an empty one.
TEST(RunnerAdmissionTest, BearerTokenTakesOnlyTheExactScheme) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},         {"Bearer   abc  ", "abc"},    {"bearer abc", std::nullopt},
      {"Bearer", std::nullopt},      {"Bearer    ", std::nullopt}, {"Basic abc", std::nullopt},
      {"BearerX abc", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BearerToken(Connect("", c.header)), c.token) << "header: " << c.header;
  }
}

// One non-blank id out of environment, sandbox and project is enough to look remote. The value is
// judged after decoding, so %20%20 is blank and stays local. An account or workspace id alone does
// not make a request remote.
TEST(RunnerAdmissionTest, RemoteLookingRequests) {
  struct Case {
    std::string query;
    bool remote;
  } cases[] = {
      {"runner_id=a", false},
      {"runner_id=a&environment_id=env", true},
      {"runner_id=a&sandbox_id=sb", true},
      {"runner_id=a&workspace_project_id=p", true},
      {"runner_id=a&environment_id=%20%20", false},
      {"runner_id=a&account_id=acc&workspace_id=ws", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunnerAdmissionRequestLooksRemote(Connect(c.query)), c.remote) << c.query;
  }
}

TEST(RunnerAdmissionTest, LocalSharedSecret) {
  EXPECT_EQ(NewLocalSharedSecretRunnerAuthenticator("  \t"), nullptr);
  // The padding must be trimmed off the configured secret, or the unpadded token in the first case
  // would not match.
  auto auth = NewLocalSharedSecretRunnerAuthenticator("  " + kSecret + "\n");
  ASSERT_NE(auth, nullptr);
  // Differs from the secret only in its last character, so a comparison that stopped early would
  // wrongly admit it.
  std::string last_changed = kSecret;
  last_changed.back() = 'X';
  // `runner_id` is kept apart from the query because the caller passes it as an argument of its
  // own. The project-only case is admitted here since the local authenticator refuses just an
  // environment or a sandbox; sending such a request to the remote side is the routed
  // authenticator's work.
  struct Case {
    std::string name, query, authorization, runner_id;
    bool admitted;
  } cases[] = {
      {"the secret", "runner_id=local", "Bearer " + kSecret, "local", true},
      {"lower-case scheme", "runner_id=local", "bearer " + kSecret, "local", false},
      {"scheme alone", "runner_id=local", "Bearer ", "local", false},
      {"no header", "runner_id=local", "", "local", false},
      {"last byte changed", "runner_id=local", "Bearer " + last_changed, "local", false},
      {"one byte added", "runner_id=local", "Bearer " + kSecret + "0", "local", false},
      {"one byte short", "runner_id=local", "Bearer " + kSecret.substr(1), "local", false},
      {"sandbox named", "runner_id=local&sandbox_id=sb", "Bearer " + kSecret, "local", false},
      {"environment named", "runner_id=local&environment_id=e", "Bearer " + kSecret, "local",
       false},
      {"project only stays local", "runner_id=local&workspace_project_id=p", "Bearer " + kSecret,
       "local", true},
      {"blank runner id", "runner_id=", "Bearer " + kSecret, "  ", false},
  };
  for (const auto& c : cases) {
    http::Request r = Connect(c.query, c.authorization);
    auto got = auth->AuthenticateRunner(base::Context::Background(), r, c.runner_id);
    // Runs both steps in the order the registry uses, so a case counts as admitted only when
    // authentication and validation both accept it. The blank runner id may therefore be refused
    // by either step.
    if (got) got = ValidateRunnerAdmissionRequest(r, c.runner_id, *got);
    EXPECT_EQ(got.has_value(), c.admitted) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), "runner admission rejected") << c.name;
    } else {
      EXPECT_EQ(got->kind, "local") << c.name;
      EXPECT_EQ(got->replacement_policy, "reject_if_connected") << c.name;
    }
  }
}

// Stands in for the execution plane: it gives `failure` when one is set and `record` otherwise,
// whatever token it receives. The tests change these fields between calls.
class FakeVerifier : public RunnerAdmissionVerifier {
 public:
  base::Result<RunnerAdmissionRecord> AuthenticateRunnerAdmission(
      const base::Context&, std::string_view runner_id, std::string_view token,
      std::chrono::system_clock::time_point) override {
    // Recorded before the failure check, so a refused call is counted as well. The strings are
    // copied because the views may not outlive the call.
    calls.emplace_back(runner_id, token);
    if (failure) return base::Fail(*failure);
    return record;
  }
  RunnerAdmissionRecord record;
  std::optional<base::Error> failure;
  std::vector<std::pair<std::string, std::string>> calls;
};

RunnerAdmissionRecord RemoteRecord() {
  return {.runner_id = "rr_1",
          .environment_id = "env_1",
          .account_id = "acc_1",
          .workspace_id = "ws_1",
          .workspace_project_id = "wp_1",
          .sandbox_id = "sb_1",
          .reuse_policy = "single_use",
          .reconnect_policy = "none",
          .replacement_policy = "replace_disconnected_same_environment",
          .lease_expires_at = std::chrono::system_clock::now() + 1h};
}

// Names every id of the remote record with its matching value. Tests append to it to repeat a
// parameter, or replace it to leave one out.
const std::string kRemoteQuery =
    "runner_id=rr_1&environment_id=env_1&sandbox_id=sb_1&account_id=acc_1&workspace_id=ws_1&"
    "workspace_project_id=wp_1";

TEST(RunnerAdmissionTest, RoutedSendsRemoteLookingRequestsToTheExecutionPlane) {
  auto verifier = std::make_shared<FakeVerifier>();
  verifier->record = RemoteRecord();
  // Both sides are real authenticators, and only the verifier behind the remote one is fake. A
  // recorded call therefore proves which way a request was routed.
  auto routed = NewRoutedRunnerAuthenticator(NewLocalSharedSecretRunnerAuthenticator(kSecret),
                                             NewExecutionPlaneRunnerAuthenticator(verifier));
  const auto ctx = base::Context::Background();

  // The local child that adds a project id is sent to the remote side,
  // where the shared secret means nothing.
  verifier->failure = base::Wrap(ErrRunnerAdmissionRejected, "token unknown");
  auto local_as_remote = routed->AuthenticateRunner(
      ctx, Connect("runner_id=local&workspace_project_id=p", "Bearer " + kSecret), "local");
  ASSERT_FALSE(local_as_remote);
  // The verifier's error carries the context "token unknown", yet the caller sees only the plain
  // refusal.
  EXPECT_EQ(local_as_remote.error().message(), "runner admission rejected");
  ASSERT_EQ(verifier->calls.size(), 1u);
  // The shared secret arrived as an ordinary token, which shows that the local comparison did not
  // take this request.
  EXPECT_EQ(verifier->calls[0].second, kSecret);

  // A database failure is not a refusal and is passed on unchanged.
  verifier->failure = base::Error::New("database is locked");
  auto broken = routed->AuthenticateRunner(ctx, Connect(kRemoteQuery, "Bearer tok"), "rr_1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "database is locked");

  verifier->failure.reset();
  // The query now holds workspace_id twice, first "ws_1" and then "other". The record has "ws_1",
  // so validation passes only if the first value is the one compared.
  http::Request r = Connect(kRemoteQuery + "&workspace_id=other", "Bearer tok");
  auto remote = routed->AuthenticateRunner(ctx, r, "rr_1");
  ASSERT_TRUE(remote) << remote.error().message();
  // A repeated query parameter is compared by its first value.
  auto valid = ValidateRunnerAdmissionRequest(r, " rr_1 ", *remote);
  ASSERT_TRUE(valid) << valid.error().message();
  EXPECT_EQ(valid->kind, "remote");
  EXPECT_EQ(valid->sandbox_id, "sb_1");
  EXPECT_EQ(valid->replacement_policy, "replace_disconnected_same_environment");

  // Without a token the verifier is never asked.
  verifier->calls.clear();
  // The header is missing, so the refusal has to come before the verifier is called. The list was
  // cleared just above so that the calls made earlier do not count.
  EXPECT_FALSE(routed->AuthenticateRunner(ctx, Connect(kRemoteQuery), "rr_1"));
  EXPECT_TRUE(verifier->calls.empty());
}

// Each case starts from the same valid remote admission and changes at most one field, or the
// query with it. The case without a sandbox leaves the id out on both sides: the two empty values
// are equal, but a remote admission must still be refused when one of its ids is blank. A zero
// lease expiry is refused too, so a remote runner needs a lease.
TEST(RunnerAdmissionTest, RemoteAdmissionMustMatchTheQuery) {
  // One fixed time is used both to set the leases and to validate them, so the lease that ended
  // one second ago is expired however slowly the test runs.
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::function<void(RunnerAdmission&)> change;
    std::string query;
    bool valid;
  } cases[] = {
      {"all ids match", [](RunnerAdmission&) {}, kRemoteQuery, true},
      {"padded ids match", [](RunnerAdmission& a) { a.sandbox_id = " sb_1 "; }, kRemoteQuery, true},
      {"no sandbox in the record", [](RunnerAdmission& a) { a.sandbox_id.clear(); },
       "runner_id=rr_1&environment_id=env_1&account_id=acc_1&workspace_id=ws_1&"
       "workspace_project_id=wp_1",
       false},
      {"other workspace", [](RunnerAdmission& a) { a.workspace_id = "ws_2"; }, kRemoteQuery, false},
      {"lease expired", [&](RunnerAdmission& a) { a.lease_expires_at = now - 1s; }, kRemoteQuery,
       false},
      {"no lease", [](RunnerAdmission& a) { a.lease_expires_at = {}; }, kRemoteQuery, false},
      {"other runner", [](RunnerAdmission& a) { a.runner_id = "rr_2"; }, kRemoteQuery, false},
      {"unknown kind", [](RunnerAdmission& a) { a.kind = "sidecar"; }, kRemoteQuery, false},
  };
  for (const auto& c : cases) {
    // The policy fields are left empty, and the matching case must still pass, so validation does
    // not depend on them.
    RunnerAdmission a{.runner_id = "rr_1",
                      .kind = "remote",
                      .environment_id = "env_1",
                      .account_id = "acc_1",
                      .workspace_id = "ws_1",
                      .workspace_project_id = "wp_1",
                      .sandbox_id = "sb_1",
                      .lease_expires_at = now + 1h};
    c.change(a);
    auto got = ValidateRunnerAdmissionRequest(Connect(c.query), "rr_1", a, now);
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().message(), "runner admission rejected") << c.name;
    }
  }
}

}  // namespace
}  // namespace velmora::api
