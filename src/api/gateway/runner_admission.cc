/*
 * Decides whether a connecting runner is admitted, and under which identity and lease. A routing
 * authenticator looks at the query parameters and hands the request to either a shared-secret
 * check for local runners or a verifier-backed check for remote ones. Both produce a
 * RunnerAdmission, which ValidateRunnerAdmissionRequest then normalizes and compares with the
 * request and the current time. Authentication proves the bearer token, while validation ties the
 * resulting record to the ids that the runner claimed.
 */
#include "api/gateway/runner_admission.h"

#include <utility>

#include "base/hash.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

// The checks here share this one error, so the error itself does not tell which of them failed.
base::Error rejected() { return ErrRunnerAdmissionRejected; }

// Trimming makes a parameter of only spaces count as absent.
std::string trimmedQuery(const http::Request& r, std::string_view name) {
  return base::Trimmed(r.Query(name));
}

class LocalSharedSecretRunnerAuthenticator final : public RunnerAuthenticator {
 public:
  explicit LocalSharedSecretRunnerAuthenticator(std::string secret) : secret_(std::move(secret)) {}

  base::Result<RunnerAdmission> AuthenticateRunner(const base::Context&, const http::Request& r,
                                                   std::string_view runner_id) override {
    // The trimmed copy serves only the blank check. The admission carries the id as received, and
    // ValidateRunnerAdmissionRequest trims it before comparing.
    std::string id = base::Trimmed(runner_id);
    if (id.empty()) return base::Fail(rejected());
    // The local child never names an environment or a sandbox; one that
    // does is pretending to be remote.
    if (!trimmedQuery(r, "environment_id").empty() || !trimmedQuery(r, "sandbox_id").empty()) {
      return base::Fail(rejected());
    }
    std::optional<std::string> token = BearerToken(r);
    if (!token) return base::Fail(rejected());
    // Lengths are not secret; the bytes are compared without an early exit.
    if (token->size() != secret_.size() || !base::ConstantTimeEqual(*token, secret_)) {
      return base::Fail(rejected());
    }
    return LocalRunnerAdmission(std::string(runner_id));
  }

 private:
  std::string secret_;
};

// Leaves the token decision to the verifier and copies its record into a remote admission. A null
// verifier is accepted at construction and turns every request down.
class ExecutionPlaneRunnerAuthenticator final : public RunnerAuthenticator {
 public:
  explicit ExecutionPlaneRunnerAuthenticator(std::shared_ptr<RunnerAdmissionVerifier> verifier)
      : verifier_(std::move(verifier)) {}

  base::Result<RunnerAdmission> AuthenticateRunner(const base::Context& ctx, const http::Request& r,
                                                   std::string_view runner_id) override {
    std::optional<std::string> token = BearerToken(r);
    if (!token || !verifier_) return base::Fail(rejected());
    auto record = verifier_->AuthenticateRunnerAdmission(ctx, runner_id, *token,
                                                         std::chrono::system_clock::now());
    if (!record) {
      // Only a refusal is folded into the shared error. Other verifier errors pass through
      // unchanged, so a caller can tell a failed lookup from a denied runner.
      if (base::Is(record.error(), ErrRunnerAdmissionRejected)) return base::Fail(rejected());
      return base::Fail(record.error());
    }
    return RunnerAdmission{.runner_id = record->runner_id,
                           .kind = std::string(kRunnerAdmissionKindRemote),
                           .environment_id = record->environment_id,
                           .account_id = record->account_id,
                           .workspace_id = record->workspace_id,
                           .workspace_project_id = record->workspace_project_id,
                           .sandbox_id = record->sandbox_id,
                           .lease_expires_at = record->lease_expires_at,
                           .token_reuse_policy = record->token_reuse_policy,
                           .reconnect_policy = record->reconnect_policy,
                           .replacement_policy = record->replacement_policy};
  }

 private:
  std::shared_ptr<RunnerAdmissionVerifier> verifier_;
};

class RoutedRunnerAuthenticator final : public RunnerAuthenticator {
 public:
  RoutedRunnerAuthenticator(std::shared_ptr<RunnerAuthenticator> local,
                            std::shared_ptr<RunnerAuthenticator> remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}

  base::Result<RunnerAdmission> AuthenticateRunner(const base::Context& ctx, const http::Request& r,
                                                   std::string_view runner_id) override {
    // The parameters are unproven at this point and only pick the authenticator, which still has
    // to accept the token. There is no fallback: a request with sandbox_id=sb1 goes to remote_ and
    // is rejected if that is null, even when local_ is set.
    const auto& chosen = RunnerAdmissionRequestLooksRemote(r) ? remote_ : local_;
    if (!chosen) return base::Fail(rejected());
    return chosen->AuthenticateRunner(ctx, r, runner_id);
  }

 private:
  std::shared_ptr<RunnerAuthenticator> local_;
  std::shared_ptr<RunnerAuthenticator> remote_;
};

}  // namespace

// Sets no lease and no environment, account or workspace ids; validation accepts that for the
// local kind alone.
RunnerAdmission LocalRunnerAdmission(std::string runner_id) {
  return RunnerAdmission{.runner_id = std::move(runner_id),
                         .kind = std::string(kRunnerAdmissionKindLocal),
                         .token_reuse_policy = "same_runner_until_lease_expires",
                         .reconnect_policy = "same_lease_until_expires",
                         .replacement_policy = std::string(kRunnerReplacementRejectIfConnected)};
}

// One non-blank parameter is enough, so a remote runner that omits some of its ids is still routed
// as remote and not tried against the local secret.
bool RunnerAdmissionRequestLooksRemote(const http::Request& r) {
  for (std::string_view name : {"environment_id", "sandbox_id", "workspace_project_id"}) {
    if (!trimmedQuery(r, name).empty()) return true;
  }
  return false;
}

// Returns null for a blank secret, so an empty configuration never yields an authenticator that an
// empty token could match. The routed authenticator treats that null as a rejection.
std::shared_ptr<RunnerAuthenticator> NewLocalSharedSecretRunnerAuthenticator(
    std::string_view secret) {
  std::string s = base::Trimmed(secret);
  if (s.empty()) return nullptr;
  return std::make_shared<LocalSharedSecretRunnerAuthenticator>(std::move(s));
}

std::shared_ptr<RunnerAuthenticator> NewExecutionPlaneRunnerAuthenticator(
    std::shared_ptr<RunnerAdmissionVerifier> verifier) {
  return std::make_shared<ExecutionPlaneRunnerAuthenticator>(std::move(verifier));
}

std::shared_ptr<RunnerAuthenticator> NewRoutedRunnerAuthenticator(
    std::shared_ptr<RunnerAuthenticator> local, std::shared_ptr<RunnerAuthenticator> remote) {
  return std::make_shared<RoutedRunnerAuthenticator>(std::move(local), std::move(remote));
}

// Takes the admission by value, trims its text fields in place and returns that cleaned copy, so
// callers should go on with the result and not with what they passed in.
base::Result<RunnerAdmission> ValidateRunnerAdmissionRequest(
    const http::Request& r, std::string_view runner_id, RunnerAdmission a,
    std::chrono::system_clock::time_point now) {
  for (std::string* field : {&a.runner_id, &a.kind, &a.environment_id, &a.account_id,
                             &a.workspace_id, &a.workspace_project_id, &a.sandbox_id,
                             &a.token_reuse_policy, &a.reconnect_policy, &a.replacement_policy}) {
    *field = base::Trimmed(*field);
  }
  if (a.runner_id.empty() || a.runner_id != base::TrimSpace(runner_id)) {
    return base::Fail(rejected());
  }
  const bool local = a.kind == kRunnerAdmissionKindLocal;
  if (!local && a.kind != kRunnerAdmissionKindRemote) return base::Fail(rejected());
  // A default time_point means that no lease was given. A local admission may lack one, but if it
  // has one it must still be running.
  const bool has_lease = a.lease_expires_at != std::chrono::system_clock::time_point{};
  // The end is exclusive: a lease expiring at 12:00:00 is already refused when now is 12:00:00.
  if (has_lease && a.lease_expires_at <= now) return base::Fail(rejected());
  if (local) return a;
  if (!has_lease) return base::Fail(rejected());
  const std::pair<std::string_view, const std::string*> ids[] = {
      {"environment_id", &a.environment_id},
      {"sandbox_id", &a.sandbox_id},
      {"account_id", &a.account_id},
      {"workspace_id", &a.workspace_id},
      {"workspace_project_id", &a.workspace_project_id},
  };
  for (const auto& [name, value] : ids) {
    // The empty test comes first because an id missing from both the record and the query would
    // otherwise compare equal and pass.
    if (value->empty() || *value != trimmedQuery(r, name)) return base::Fail(rejected());
  }
  return a;
}

}  // namespace velmora::api
