// Who may open a runner connection: the admission of a connect request.
//
// Every runner opens GET /internal/runner/connect with its runner id in the
// query and an Authorization header. A `RunnerAuthenticator` turns the
// request into a `RunnerAdmission` or refuses it; the registry then checks
// the admission against the query with `ValidateRunnerAdmissionRequest`.
//
//   auto local = NewLocalSharedSecretRunnerAuthenticator(secret);  // null when blank
//   auto admission = local->AuthenticateRunner(ctx, request, "local");
//   if (admission) admission = ValidateRunnerAdmissionRequest(request, "local", *admission);
//   if (!admission) answer 401 "unauthorized";
//
// Two kinds exist: the server's own runner child ("local"), which proves
// itself with the shared connect secret, and runners in cloud sandboxes
// ("remote"), whose one-time admission tokens the execution plane checks.
// Every refusal is the one error ErrRunnerAdmissionRejected, so a caller
// learns nothing about which check failed.
//
// Thread-safety: the authenticators hold no mutable state; any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/serving/bearer_token.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"

namespace velmora::api {

inline const base::Error ErrRunnerAdmissionRejected = base::Error::New("runner admission rejected");

inline constexpr std::string_view kRunnerAdmissionKindLocal = "local";
inline constexpr std::string_view kRunnerAdmissionKindRemote = "remote";
inline constexpr std::string_view kRunnerReplacementRejectIfConnected = "reject_if_connected";
inline constexpr std::string_view kRunnerReplacementReplaceDisconnectedSameEnvironment =
    "replace_disconnected_same_environment";

// What a successful authentication allows. The zero lease expiry means none.
struct RunnerAdmission {
  std::string runner_id;
  std::string kind;  // "local" or "remote"
  std::string environment_id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string sandbox_id;
  std::chrono::system_clock::time_point lease_expires_at{};
  std::string token_reuse_policy;
  std::string reconnect_policy;
  std::string replacement_policy;
  bool operator==(const RunnerAdmission&) const = default;
};

// The admission of the local runner child for `runner_id`.
RunnerAdmission LocalRunnerAdmission(std::string runner_id);

class RunnerAuthenticator {
 public:
  virtual ~RunnerAuthenticator() = default;
  // The admission `r` earns for `runner_id`, or ErrRunnerAdmissionRejected
  // (an implementation may also give an infrastructure failure unchanged).
  virtual base::Result<RunnerAdmission> AuthenticateRunner(const base::Context& ctx,
                                                           const http::Request& r,
                                                           std::string_view runner_id) = 0;
};

// True when one of the query parameters environment_id, sandbox_id or
// workspace_project_id has a non-blank first value.
bool RunnerAdmissionRequestLooksRemote(const http::Request& r);

// The authenticator of the local runner child over the shared connect secret
// (trimmed); null for a blank secret. It refuses any request that names an
// environment or a sandbox, and compares the token with the secret in
// constant time.
std::shared_ptr<RunnerAuthenticator> NewLocalSharedSecretRunnerAuthenticator(
    std::string_view secret);

// The execution plane's record of a remote runner's admission token, as its
// repository gives it.
struct RunnerAdmissionRecord {
  std::string runner_id;
  std::string environment_id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string sandbox_id;
  std::chrono::system_clock::time_point lease_expires_at{};
  std::string token_reuse_policy;
  std::string reconnect_policy;
  std::string replacement_policy;
};

// The execution plane's check of a one-time admission token (by its hash,
// with expiry, lease and reuse rules, marking the first use). A refusal
// wraps ErrRunnerAdmissionRejected; any other failure is an infrastructure
// fault.
class RunnerAdmissionVerifier {
 public:
  virtual ~RunnerAdmissionVerifier() = default;
  virtual base::Result<RunnerAdmissionRecord> AuthenticateRunnerAdmission(
      const base::Context& ctx, std::string_view runner_id, std::string_view token,
      std::chrono::system_clock::time_point now) = 0;
};

// The authenticator of remote runners over the execution plane's verifier.
std::shared_ptr<RunnerAuthenticator> NewExecutionPlaneRunnerAuthenticator(
    std::shared_ptr<RunnerAdmissionVerifier> verifier);

// Sends requests that look remote to `remote` and the rest to `local`; an
// absent choice refuses.
std::shared_ptr<RunnerAuthenticator> NewRoutedRunnerAuthenticator(
    std::shared_ptr<RunnerAuthenticator> local, std::shared_ptr<RunnerAuthenticator> remote);

// Checks `admission` against the request: trimmed fields, the runner id, the
// kind, an unexpired lease, and for a remote admission its five ids equal to
// the query's first values. Gives the trimmed admission or
// ErrRunnerAdmissionRejected.
base::Result<RunnerAdmission> ValidateRunnerAdmissionRequest(
    const http::Request& r, std::string_view runner_id, RunnerAdmission admission,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace velmora::api
