// Execution targets and scopes: which runner an operation goes to and on
// whose behalf, built from a request, a context or a session path
// resolution; the remote provider's view of the target resolver; the check
// of a resolved target against what was asked for; the one translation of
// target-resolution errors into HTTP answers; and the runner gateway's
// WebSocket URL derived from the server's public URL.
//
//   execprovider::ExecutionTarget t = executionTargetForSessionRequest(r, &resolution);
//   auto resolved = resolver->ResolveTarget(r.context, selector);
//   if (!resolved) return (void)writeExecutionTargetResolutionError(w,
//   base::Fail(resolved.error())); if (writeExecutionTargetResolutionError(w,
//   validateResolvedExecutionTarget(selector, *resolved)))
//     return;
//
// The builders never fail: a missing input leaves its fields empty, and the
// environment provider then chooses the runner.
//
// Thread-safety: pure functions; ExecutionTargetRemoteResolver is as
// thread-safe as the resolver it holds.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/serving/execution_plane_ports.h"
#include "api/serving/session_path_resolver.h"
#include "api/store/records.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response_writer.h"
#include "execprovider/execution_target.h"
#include "execprovider/interfaces.h"
#include "runnerproto/protocol.h"

namespace velmora::api {

// The request identity's account id, trimmed; nullopt without an identity
// or when the trimmed id is empty.
std::optional<std::string> requestAccountID(const http::Request& r);
// The context identity's account id as stored (untrimmed); nullopt without
// an identity or when the id is empty.
std::optional<std::string> accountIDFromContext(const base::Context& ctx);

// Workspace, project, session and chat of the resolution (all empty without
// one) and the request's account; runner, environment and workdir empty.
execprovider::ExecutionTarget executionTargetForSessionRequest(
    const http::Request& r, const SessionPathResolution* resolution);
// The same with the context's account (accountIDFromContext).
execprovider::ExecutionTarget executionTargetForSessionContext(
    const base::Context& ctx, const SessionPathResolution* resolution);
// The scopes of the same ids; every other field empty.
runnerproto::ExecutionScope executionScopeForSessionRequest(
    const http::Request& r, const SessionPathResolution* resolution);
runnerproto::ExecutionScope executionScopeForSessionContext(
    const base::Context& ctx, const SessionPathResolution* resolution);
// The project's workspace and id (empty without a project) and the
// request's account.
execprovider::ExecutionTarget executionTargetForWorkspaceProjectRequest(
    const http::Request& r, const WorkspaceProject* project);

// The scope a dispatched turn carries: runner "local", the turn's own ids,
// the resolution's session and project, then every non-empty field of the
// resolved target over them. Nothing is trimmed.
struct RunnerDispatchScopeInput {
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string turn_id;
  std::string provider_type;
  std::string provider_name;
  const SessionPathResolution* resolution = nullptr;
  execprovider::ExecutionTarget target;
};
runnerproto::ExecutionScope runnerDispatchScope(const RunnerDispatchScopeInput& in);

// The remote provider's resolver over the execution plane's: the target's
// account, workspace, project, environment, session and chat become the
// selector (runner id and workdir are not used); target and error come
// back unchanged.
class ExecutionTargetRemoteResolver final : public execprovider::RemoteTargetResolver {
 public:
  explicit ExecutionTargetRemoteResolver(std::shared_ptr<ExecutionTargetResolver> resolver)
      : resolver_(std::move(resolver)) {}
  base::Result<execprovider::ExecutionTarget> ResolveExecutionTarget(
      const base::Context& ctx, const execprovider::ExecutionTarget& target) override;

 private:
  std::shared_ptr<ExecutionTargetResolver> resolver_;
};

// A resolved target must name a runner ("execution runner is not ready")
// and, compared trimmed, the selector's workspace, project and environment,
// and its session and chat where the selector names them ("execution
// environment scope mismatch"). Accounts are the resolver's concern.
base::Status validateResolvedExecutionTarget(const TargetSelector& selector,
                                             const execprovider::ExecutionTarget& resolved);

// Writes the HTTP answer of a failed resolution and returns true; returns
// false and writes nothing for success. 400 incomplete selector, 409
// missing intent, 404 "execution environment not found" for a missing
// environment and a scope mismatch alike, 503 not ready or bridge
// unavailable, 500 anything else; matched through any wrapping.
bool writeExecutionTargetResolutionError(http::ResponseWriter& w, const base::Status& result);

// True for the execution plane's resolution errors that
// writeExecutionTargetResolutionError answers with their own status (every
// one but the 500): a runner operation refused for its target, not failed.
bool isExecutionTargetResolutionRefusal(const base::Error& err);

// The runner gateway's URL from the public URL: https becomes wss (wss
// stays), an empty path or "/" becomes "/internal/runner/connect",
// everything else is kept. Fails with "VELMORA_ENGINE_PUBLIC_URL must
// include a scheme and host" or "VELMORA_ENGINE_PUBLIC_URL scheme must be
// https or wss".
base::Result<std::string> engineWebSocketURLFromPublicURL(std::string_view public_url);

}  // namespace velmora::api
