// The server's one ExecutionProvider in the e2b execution mode: each turn
// and agent-session operation goes, unchanged, to the local or the remote
// provider, chosen from its target alone.
//
//   ExecutionProviderRouter router(ExecutionProviderPortsOf(local),
//                                  ExecutionProviderPortsOf(remote));  // remote may be {}
//   router.DispatchTurn(ctx, target, turn);  // ForTarget(target).DispatchTurn(...)
//
// A target is remote when it names an environment; else when it names a
// runner other than exactly "local"; else when it has account, workspace
// and workspace project ids. Nothing is trimmed or case-folded. Without a
// remote provider a remote-bound target meets a stand-in that answers
// ErrRemoteRunnerNotReady and cannot steer. Steering and the delivery
// release go to the chosen side's own ports, never to what its provider
// value happens to be.
//
// Thread-safety: thread-safe; immutable after construction.
#pragma once

#include <memory>

#include "execprovider/interfaces.h"

namespace velmora::execprovider {

bool ShouldUseRemoteExecution(const ExecutionTarget& target);

// Every operation returns the empty result and ErrRemoteRunnerNotReady;
// nothing is sent anywhere. Not a SteeringProvider.
class UnavailableRemoteExecutionProvider : public ExecutionProvider {
 public:
  base::Status Cancel(const base::Context&, const ExecutionTarget&, std::string_view) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectACPSession(
      const base::Context&, const ExecutionTarget&,
      const runnerproto::ConnectACPSessionRequest&) override;
  base::Result<runnerproto::DiscoverACPAuthMethodsResponse> DiscoverACPAuthMethods(
      const base::Context&, const ExecutionTarget&,
      const runnerproto::DiscoverACPAuthMethodsRequest&) override;
  base::Result<std::shared_ptr<TurnMessageQueue>> DispatchTurn(
      const base::Context&, const ExecutionTarget&, const runnerproto::DispatchTurn&) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> GetACPSessionState(const base::Context&,
                                                                        const ExecutionTarget&,
                                                                        std::string_view) override;
  base::Status SetACPDebugEnabled(const base::Context&, const ExecutionTarget&, bool) override;
  base::Status SetACPRuntimeConfig(const base::Context&, const ExecutionTarget&,
                                   const runnerproto::SetACPRuntimeConfigRequest&) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionConfigOption(
      const base::Context&, const ExecutionTarget&, std::string_view, std::string_view,
      std::string_view) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionMode(const base::Context&,
                                                                       const ExecutionTarget&,
                                                                       std::string_view,
                                                                       std::string_view) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionModel(const base::Context&,
                                                                        const ExecutionTarget&,
                                                                        std::string_view,
                                                                        std::string_view) override;
  base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context&, const ExecutionTarget&,
      const runnerproto::StopACPProcessRequest&) override;
};

class ExecutionProviderRouter : public ExecutionProvider,
                                public SteeringProvider,
                                public TurnDeliveryReleaser {
 public:
  // `local.provider` is required; `remote.provider` may be null.
  ExecutionProviderRouter(ExecutionProviderPorts local, ExecutionProviderPorts remote);

  // The provider that serves `target`; lives as long as the router.
  ExecutionProvider& ForTarget(const ExecutionTarget& target);

  base::Status Cancel(const base::Context& ctx, const ExecutionTarget& target,
                      std::string_view turn_id) override;
  // Forwarded to the release port of the target's side, when it has one.
  void ReleaseTurnDelivery(const ExecutionTarget& target, std::string_view turn_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> ConnectACPSession(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::ConnectACPSessionRequest& req) override;
  base::Result<runnerproto::DiscoverACPAuthMethodsResponse> DiscoverACPAuthMethods(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::DiscoverACPAuthMethodsRequest& req) override;
  base::Result<std::shared_ptr<TurnMessageQueue>> DispatchTurn(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::DispatchTurn& turn) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> GetACPSessionState(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id) override;
  base::Status SetACPDebugEnabled(const base::Context& ctx, const ExecutionTarget& target,
                                  bool enabled) override;
  base::Status SetACPRuntimeConfig(const base::Context& ctx, const ExecutionTarget& target,
                                   const runnerproto::SetACPRuntimeConfigRequest& req) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionConfigOption(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view config_id, std::string_view value) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionMode(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view mode_id) override;
  base::Result<runnerproto::ACPSessionStateSnapshot> SetACPSessionModel(
      const base::Context& ctx, const ExecutionTarget& target, std::string_view chat_id,
      std::string_view model_id) override;
  base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context& ctx, const ExecutionTarget& target,
      const runnerproto::StopACPProcessRequest& req) override;

  // The chosen side's steering port, or "not_consumed" /
  // "steering_unavailable" with no error when it has none.
  TurnSteerResult SteerTurn(const base::Context& ctx, const ExecutionTarget& target,
                            const runnerproto::TurnSteerRequest& req) override;

 private:
  const ExecutionProviderPorts& portsFor(const ExecutionTarget& target) const;

  const ExecutionProviderPorts local_;
  const ExecutionProviderPorts remote_;
  // Provider only: it neither steers nor holds deliveries.
  const ExecutionProviderPorts unavailable_;
};

}  // namespace velmora::execprovider
