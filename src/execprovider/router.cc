#include "execprovider/router.h"

#include <utility>

#include "execprovider/remote.h"

namespace velmora::execprovider {
namespace rp = runnerproto;

bool ShouldUseRemoteExecution(const ExecutionTarget& target) {
  if (!target.environment_id.empty()) return true;
  if (!target.runner_id.empty()) return target.runner_id != kLocalRunnerID;
  return !target.account_id.empty() && !target.workspace_id.empty() &&
         !target.workspace_project_id.empty();
}

// ---- The stand-in -------------------------------------------------------------

base::Status UnavailableRemoteExecutionProvider::Cancel(const base::Context&,
                                                        const ExecutionTarget&, std::string_view) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<rp::ACPSessionStateSnapshot> UnavailableRemoteExecutionProvider::ConnectACPSession(
    const base::Context&, const ExecutionTarget&, const rp::ConnectACPSessionRequest&) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<rp::DiscoverACPAuthMethodsResponse>
UnavailableRemoteExecutionProvider::DiscoverACPAuthMethods(
    const base::Context&, const ExecutionTarget&, const rp::DiscoverACPAuthMethodsRequest&) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<std::shared_ptr<TurnMessageQueue>> UnavailableRemoteExecutionProvider::DispatchTurn(
    const base::Context&, const ExecutionTarget&, const rp::DispatchTurn&) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<rp::ACPSessionStateSnapshot> UnavailableRemoteExecutionProvider::GetACPSessionState(
    const base::Context&, const ExecutionTarget&, std::string_view) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Status UnavailableRemoteExecutionProvider::SetACPDebugEnabled(const base::Context&,
                                                                    const ExecutionTarget&, bool) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Status UnavailableRemoteExecutionProvider::SetACPRuntimeConfig(
    const base::Context&, const ExecutionTarget&, const rp::SetACPRuntimeConfigRequest&) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<rp::ACPSessionStateSnapshot>
UnavailableRemoteExecutionProvider::SetACPSessionConfigOption(const base::Context&,
                                                              const ExecutionTarget&,
                                                              std::string_view, std::string_view,
                                                              std::string_view) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<rp::ACPSessionStateSnapshot> UnavailableRemoteExecutionProvider::SetACPSessionMode(
    const base::Context&, const ExecutionTarget&, std::string_view, std::string_view) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<rp::ACPSessionStateSnapshot> UnavailableRemoteExecutionProvider::SetACPSessionModel(
    const base::Context&, const ExecutionTarget&, std::string_view, std::string_view) {
  return base::Fail(ErrRemoteRunnerNotReady);
}
base::Result<rp::StopACPProcessResponse> UnavailableRemoteExecutionProvider::StopACPProcess(
    const base::Context&, const ExecutionTarget&, const rp::StopACPProcessRequest&) {
  return base::Fail(ErrRemoteRunnerNotReady);
}

// ---- The router ---------------------------------------------------------------

ExecutionProviderRouter::ExecutionProviderRouter(ExecutionProviderPorts local,
                                                 ExecutionProviderPorts remote)
    : local_(std::move(local)),
      remote_(std::move(remote)),
      unavailable_{.provider = std::make_shared<UnavailableRemoteExecutionProvider>()} {}

const ExecutionProviderPorts& ExecutionProviderRouter::portsFor(
    const ExecutionTarget& target) const {
  if (!ShouldUseRemoteExecution(target)) return local_;
  if (remote_.provider) return remote_;
  return unavailable_;
}

ExecutionProvider& ExecutionProviderRouter::ForTarget(const ExecutionTarget& target) {
  return *portsFor(target).provider;
}

base::Status ExecutionProviderRouter::Cancel(const base::Context& ctx,
                                             const ExecutionTarget& target,
                                             std::string_view turn_id) {
  return ForTarget(target).Cancel(ctx, target, turn_id);
}
void ExecutionProviderRouter::ReleaseTurnDelivery(const ExecutionTarget& target,
                                                  std::string_view turn_id) {
  if (const auto& delivery = portsFor(target).delivery) {
    delivery->ReleaseTurnDelivery(target, turn_id);
  }
}

base::Result<rp::ACPSessionStateSnapshot> ExecutionProviderRouter::ConnectACPSession(
    const base::Context& ctx, const ExecutionTarget& target,
    const rp::ConnectACPSessionRequest& req) {
  return ForTarget(target).ConnectACPSession(ctx, target, req);
}
base::Result<rp::DiscoverACPAuthMethodsResponse> ExecutionProviderRouter::DiscoverACPAuthMethods(
    const base::Context& ctx, const ExecutionTarget& target,
    const rp::DiscoverACPAuthMethodsRequest& req) {
  return ForTarget(target).DiscoverACPAuthMethods(ctx, target, req);
}
base::Result<std::shared_ptr<TurnMessageQueue>> ExecutionProviderRouter::DispatchTurn(
    const base::Context& ctx, const ExecutionTarget& target, const rp::DispatchTurn& turn) {
  return ForTarget(target).DispatchTurn(ctx, target, turn);
}
base::Result<rp::ACPSessionStateSnapshot> ExecutionProviderRouter::GetACPSessionState(
    const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id) {
  return ForTarget(target).GetACPSessionState(ctx, target, chat_id);
}
base::Status ExecutionProviderRouter::SetACPDebugEnabled(const base::Context& ctx,
                                                         const ExecutionTarget& target,
                                                         bool enabled) {
  return ForTarget(target).SetACPDebugEnabled(ctx, target, enabled);
}
base::Status ExecutionProviderRouter::SetACPRuntimeConfig(
    const base::Context& ctx, const ExecutionTarget& target,
    const rp::SetACPRuntimeConfigRequest& req) {
  return ForTarget(target).SetACPRuntimeConfig(ctx, target, req);
}
base::Result<rp::ACPSessionStateSnapshot> ExecutionProviderRouter::SetACPSessionConfigOption(
    const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
    std::string_view config_id, std::string_view value) {
  return ForTarget(target).SetACPSessionConfigOption(ctx, target, chat_id, config_id, value);
}
base::Result<rp::ACPSessionStateSnapshot> ExecutionProviderRouter::SetACPSessionMode(
    const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
    std::string_view mode_id) {
  return ForTarget(target).SetACPSessionMode(ctx, target, chat_id, mode_id);
}
base::Result<rp::ACPSessionStateSnapshot> ExecutionProviderRouter::SetACPSessionModel(
    const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
    std::string_view model_id) {
  return ForTarget(target).SetACPSessionModel(ctx, target, chat_id, model_id);
}
base::Result<rp::StopACPProcessResponse> ExecutionProviderRouter::StopACPProcess(
    const base::Context& ctx, const ExecutionTarget& target, const rp::StopACPProcessRequest& req) {
  return ForTarget(target).StopACPProcess(ctx, target, req);
}

TurnSteerResult ExecutionProviderRouter::SteerTurn(const base::Context& ctx,
                                                   const ExecutionTarget& target,
                                                   const rp::TurnSteerRequest& req) {
  const auto& steering = portsFor(target).steering;
  if (!steering) {
    return {rp::SteeringReceipt(req, rp::kSteerOutcomeNotConsumed, "steering_unavailable"),
            base::Ok()};
  }
  return steering->SteerTurn(ctx, target, req);
}

}  // namespace velmora::execprovider
