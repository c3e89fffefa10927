// The terminal area: the WebSocket relay of interactive terminals on the
// session's runner, fed by the runner registry and reporting to the
// workspace activity tracker.
#include "api/gateway/runner_registry.h"
#include "api/terminal/terminal_handler.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

namespace {

// The registry's way to the relay. It holds the relay only weakly: the
// relay reaches the registry through its runner provider, and the two must
// not keep each other alive once the server has let them go.
class WeakTerminalSink final : public api::RunnerTerminalSink {
 public:
  explicit WeakTerminalSink(std::weak_ptr<api::RunnerTerminalSink> relay)
      : relay_(std::move(relay)) {}
  base::Status PublishTerminalExit(const base::Context& ctx,
                                   const runnerproto::TerminalExit& e) override {
    if (auto relay = relay_.lock()) return relay->PublishTerminalExit(ctx, e);
    return base::Ok();
  }
  base::Status PublishTerminalOutput(const base::Context& ctx,
                                     const runnerproto::TerminalOutput& o) override {
    if (auto relay = relay_.lock()) return relay->PublishTerminalOutput(ctx, o);
    return base::Ok();
  }

 private:
  const std::weak_ptr<api::RunnerTerminalSink> relay_;
};

// The gateway's word that a runner's connection went (or a new one took its
// place) ends the terminals the relay opened on it. Weak for the same reason
// as the sink.
class WeakTerminalLifecycle final : public api::RunnerLifecycleObserver {
 public:
  explicit WeakTerminalLifecycle(std::weak_ptr<api::TerminalHandler> relay)
      : relay_(std::move(relay)) {}
  base::Status RunnerHelloAccepted(const base::Context&,
                                   const api::RunnerHelloAcceptedEvent& e) override {
    if (auto relay = relay_.lock()) relay->RunnerConnectionReplaced(e.runner_id, e.steady_at);
    return base::Ok();
  }
  base::Status RunnerDisconnected(const base::Context&,
                                  const api::RunnerDisconnectedEvent& e) override {
    if (auto relay = relay_.lock()) relay->RunnerConnectionEnded(e.runner_id, e.steady_at);
    return base::Ok();
  }

 private:
  const std::weak_ptr<api::TerminalHandler> relay_;
};

// The relay's reports as the tracker's observations.
api::TerminalActivityObserver activityObserver(
    const std::shared_ptr<api::WorkspaceActivityTracker>& tracker) {
  if (!tracker) return {};
  auto base = [](const api::TerminalActivityEvent& e) {
    return api::WorkspaceActivityTerminalEvent{.workspace_id = e.workspace_id,
                                               .chat_id = e.chat_id,
                                               .session_id = e.session_id,
                                               .terminal_scope_id = e.terminal_scope_id,
                                               .cwd = e.cwd,
                                               .pid = e.pid};
  };
  return {
      .started =
          [tracker, base](const api::TerminalActivityEvent& e) {
            tracker->ObserveTerminalStarted(base(e));
          },
      .input =
          [tracker](const api::TerminalActivityEvent& e, std::string_view data) {
            auto r = tracker->ObserveTerminalInput({.workspace_id = e.workspace_id,
                                                    .chat_id = e.chat_id,
                                                    .session_id = e.session_id,
                                                    .terminal_scope_id = e.terminal_scope_id,
                                                    .cwd = e.cwd,
                                                    .pid = e.pid,
                                                    .data = std::string(data)});
            return std::pair{r.status, r.changed};
          },
      .output =
          [tracker](const api::TerminalActivityEvent& e, std::string_view data) {
            auto r = tracker->ObserveTerminalOutput({.workspace_id = e.workspace_id,
                                                     .chat_id = e.chat_id,
                                                     .session_id = e.session_id,
                                                     .terminal_scope_id = e.terminal_scope_id,
                                                     .data = std::string(data)});
            return std::pair{r.status, r.changed};
          },
      .ended = [tracker, base](
                   const api::TerminalActivityEvent& e,
                   const std::string& status) { tracker->ObserveTerminalEnded(base(e), status); },
  };
}

}  // namespace

base::Result<AreaServices> BuildTerminalServices(Graph& g) {
  VM_RETURN_IF_ERROR(RequireMembers(
      "TerminalHandler", {{"store", g.state.store != nullptr},
                          {"environment_provider", g.execution.environment_provider != nullptr},
                          {"config", g.features.config != nullptr}}));
  const Config& config = *g.features.config;
  auto terminals = api::NewTerminalHandler({
      .store = g.state.store,
      // --- workspace ports
      .project_stored = g.state.ports.project_stored,
      .authorizer = g.features.authorizer,
      .environment_provider = g.execution.environment_provider,
      .terminal_targets = g.execution.environment_ports.terminal_targets,
      .workspace_events = g.events.workspace,
      .activity = activityObserver(g.events.activity),
      // A server that resolves identities demands a ticket on the socket.
      .require_ticket = config.request_identity_resolver != nullptr,
      .allowed_origins =
          config.terminal_websocket_allowed_origins.value_or(std::vector<std::string>{}),
      .trust_forwarded_headers = config.trust_forwarded_headers,
      .logger = g.features.logger,
  });
  if (g.runner_terminal_sink) {
    VM_RETURN_IF_ERROR(g.runner_terminal_sink->Fill(std::make_shared<WeakTerminalSink>(
        std::static_pointer_cast<api::RunnerTerminalSink>(terminals))));
  }
  if (g.runner_terminal_lifecycle) {
    VM_RETURN_IF_ERROR(
        g.runner_terminal_lifecycle->Fill(std::make_shared<WeakTerminalLifecycle>(terminals)));
  }
  AreaServices out;
  for (auto& [name, h] : terminals->Handlers()) {
    out.handlers["TerminalHandler." + name] = std::move(h);
  }
  // Relayed sockets are ours, not the HTTP server's: closed (1001) and
  // their readers joined before the runners go.
  out.cleanup.push_back({kPhaseActiveTurns, "terminal sockets", [terminals](const base::Context&) {
                           terminals->Shutdown();
                           return base::Ok();
                         }});
  return out;
}

}  // namespace velmora::servergraph
