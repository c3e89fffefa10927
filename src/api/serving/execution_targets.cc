#include "api/serving/execution_targets.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <utility>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "base/strings.h"
#include "executionplane/repository.h"

namespace velmora::api {

namespace {

using execprovider::ExecutionTarget;

ExecutionTarget sessionTarget(const SessionPathResolution* res,
                              std::optional<std::string> account) {
  ExecutionTarget t;
  if (res) {
    t.workspace_id = res->workspace_id;
    t.workspace_project_id = res->workspace_project_id;
    t.session_id = res->session_id;
    t.chat_id = res->chat_id;
  }
  if (account) t.account_id = std::move(*account);
  return t;
}

runnerproto::ExecutionScope sessionScope(const SessionPathResolution* res,
                                         std::optional<std::string> account) {
  runnerproto::ExecutionScope s;
  if (res) {
    s.workspace_id = res->workspace_id;
    s.workspace_project_id = res->workspace_project_id;
    s.session_id = res->session_id;
    s.chat_id = res->chat_id;
  }
  if (account) s.account_id = std::move(*account);
  return s;
}

bool sameTrimmed(std::string_view a, std::string_view b) {
  return base::TrimSpace(a) == base::TrimSpace(b);
}

}  // namespace

std::optional<std::string> requestAccountID(const http::Request& r) {
  RequestIdentityPtr id = RequestIdentityFromContext(r.context);
  if (!id) return std::nullopt;
  std::string account = base::Trimmed(id->account_id);
  if (account.empty()) return std::nullopt;
  return account;
}

std::optional<std::string> accountIDFromContext(const base::Context& ctx) {
  RequestIdentityPtr id = RequestIdentityFromContext(ctx);
  if (!id || id->account_id.empty()) return std::nullopt;
  return id->account_id;
}

ExecutionTarget executionTargetForSessionRequest(const http::Request& r,
                                                 const SessionPathResolution* resolution) {
  return sessionTarget(resolution, requestAccountID(r));
}

ExecutionTarget executionTargetForSessionContext(const base::Context& ctx,
                                                 const SessionPathResolution* resolution) {
  return sessionTarget(resolution, accountIDFromContext(ctx));
}

runnerproto::ExecutionScope executionScopeForSessionRequest(
    const http::Request& r, const SessionPathResolution* resolution) {
  return sessionScope(resolution, requestAccountID(r));
}

runnerproto::ExecutionScope executionScopeForSessionContext(
    const base::Context& ctx, const SessionPathResolution* resolution) {
  return sessionScope(resolution, accountIDFromContext(ctx));
}

ExecutionTarget executionTargetForWorkspaceProjectRequest(const http::Request& r,
                                                          const WorkspaceProject* project) {
  ExecutionTarget t;
  if (project) {
    t.workspace_id = project->workspace_id;
    t.workspace_project_id = project->id;
  }
  if (auto account = requestAccountID(r)) t.account_id = std::move(*account);
  return t;
}

runnerproto::ExecutionScope runnerDispatchScope(const RunnerDispatchScopeInput& in) {
  runnerproto::ExecutionScope s{.account_id = in.account_id,
                                .workspace_id = in.workspace_id,
                                .runner_id = std::string(execprovider::kLocalRunnerID),
                                .root_chat_id = in.root_chat_id,
                                .chat_id = in.chat_id,
                                .turn_id = in.turn_id,
                                .provider_type = in.provider_type,
                                .provider_name = in.provider_name};
  if (in.resolution) {
    s.session_id = in.resolution->session_id;
    s.workspace_project_id = in.resolution->workspace_project_id;
  }
  // What the resolved target knows of its own scope wins.
  auto over = [](std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  };
  const ExecutionTarget& t = in.target;
  over(s.runner_id, t.runner_id);
  over(s.account_id, t.account_id);
  over(s.workspace_id, t.workspace_id);
  over(s.workspace_project_id, t.workspace_project_id);
  over(s.environment_id, t.environment_id);
  over(s.session_id, t.session_id);
  over(s.chat_id, t.chat_id);
  return s;
}

base::Result<ExecutionTarget> ExecutionTargetRemoteResolver::ResolveExecutionTarget(
    const base::Context& ctx, const ExecutionTarget& t) {
  return resolver_->ResolveTarget(ctx,
                                  TargetSelector{.account_id = t.account_id,
                                                 .workspace_id = t.workspace_id,
                                                 .workspace_project_id = t.workspace_project_id,
                                                 .environment_id = t.environment_id,
                                                 .session_id = t.session_id,
                                                 .chat_id = t.chat_id});
}

base::Status validateResolvedExecutionTarget(const TargetSelector& selector,
                                             const ExecutionTarget& resolved) {
  if (base::TrimSpace(resolved.runner_id).empty()) {
    return base::Fail(ErrExecutionRunnerNotReady);
  }
  bool match = sameTrimmed(resolved.workspace_id, selector.workspace_id) &&
               sameTrimmed(resolved.workspace_project_id, selector.workspace_project_id) &&
               sameTrimmed(resolved.environment_id, selector.environment_id);
  if (match && !base::TrimSpace(selector.session_id).empty()) {
    match = sameTrimmed(resolved.session_id, selector.session_id);
  }
  if (match && !base::TrimSpace(selector.chat_id).empty()) {
    match = sameTrimmed(resolved.chat_id, selector.chat_id);
  }
  if (!match) return base::Fail(ErrExecutionEnvironmentScopeMismatch);
  return base::Ok();
}

bool writeExecutionTargetResolutionError(http::ResponseWriter& w, const base::Status& result) {
  if (result) return false;
  const base::Error& err = result.error();
  if (base::Is(err, ErrExecutionTargetSelectorIncomplete)) {
    writeError(w, 400, err.message());
  } else if (base::Is(err, ErrExecutionTargetIntentMissing)) {
    writeError(w, 409, err.message());
  } else if (base::Is(err, ErrExecutionEnvironmentNotFound) ||
             base::Is(err, ErrExecutionEnvironmentScopeMismatch)) {
    // Another scope's environment is answered like no environment, so a
    // caller learns nothing of records it may not see.
    writeError(w, 404, ErrExecutionEnvironmentNotFound.message());
  } else if (base::Is(err, ErrExecutionEnvironmentNotReady) ||
             base::Is(err, ErrExecutionRunnerNotReady) ||
             base::Is(err, ErrExecutionBridgeUnavailable)) {
    writeError(w, 503, err.message());
  } else {
    writeError(w, 500, err.message());
  }
  return true;
}

bool isExecutionTargetResolutionRefusal(const base::Error& err) {
  for (const base::Error* known :
       {&ErrExecutionTargetSelectorIncomplete, &ErrExecutionTargetIntentMissing,
        &ErrExecutionEnvironmentNotFound, &ErrExecutionEnvironmentScopeMismatch,
        &ErrExecutionEnvironmentNotReady, &ErrExecutionRunnerNotReady,
        &ErrExecutionBridgeUnavailable}) {
    if (base::Is(err, *known)) return true;
  }
  return false;
}

base::Result<std::string> engineWebSocketURLFromPublicURL(std::string_view public_url) {
  const base::Error no_host =
      base::Error::New("VELMORA_ENGINE_PUBLIC_URL must include a scheme and host");
  auto parsed = boost::urls::parse_uri(base::TrimSpace(public_url));
  if (!parsed) return base::Fail(no_host);
  boost::urls::url u(*parsed);
  if (u.scheme().empty() || u.host().empty()) return base::Fail(no_host);
  const std::string scheme = base::ToLowerASCII(u.scheme());
  if (scheme == "https" || scheme == "wss") {
    u.set_scheme("wss");
  } else {
    return base::Fail(base::Error::New("VELMORA_ENGINE_PUBLIC_URL scheme must be https or wss"));
  }
  if (u.encoded_path().empty() || u.encoded_path() == "/") {
    u.set_encoded_path("/internal/runner/connect");
  }
  return std::string(u.buffer());
}

}  // namespace velmora::api
