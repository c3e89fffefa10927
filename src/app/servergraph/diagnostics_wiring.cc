#include "app/servergraph/diagnostics_wiring.h"

#include "api/serving/request_identity.h"
#include "api/signin/auth_sign_in_settings.h"
#include "api/store/capabilities.h"
#include "execprovider/execution_target.h"
#include "executionplane/repository.h"
#include "storage/runtime_pending_permission_repository.h"

namespace velmora::servergraph {

namespace {

std::optional<base::TimePoint> setTime(base::TimePoint t) {
  if (t == base::TimePoint{}) return std::nullopt;
  return t;
}

// Every stored environment with its runner, in the repository's order; the
// section redacts the texts itself.
api::RemoteEnvironmentLister remoteEnvironmentLister(
    std::shared_ptr<executionplane::Repository> repo) {
  if (!repo) return nullptr;
  return [repo = std::move(repo)](
             const base::Context& ctx) -> base::Result<std::vector<api::RemoteEnvironmentRecord>> {
    auto rows = repo->ListEnvironmentDiagnostics(ctx);
    if (!rows) return base::Fail(rows.error());
    std::vector<api::RemoteEnvironmentRecord> out;
    out.reserve(rows->size());
    for (const auto& r : *rows) {
      const auto& env = r.environment;
      api::RemoteEnvironmentRecord rec{.environment_id = env.id,
                                       .provider = env.provider,
                                       .status = env.status,
                                       .account_id = env.account_id,
                                       .workspace_id = env.workspace_id,
                                       .workspace_project_id = env.workspace_project_id,
                                       .runner_id = env.runner_id,
                                       .sandbox_id = env.sandbox_id,
                                       .failure_code = env.failure_code,
                                       .failure_message = env.failure_message,
                                       .updated_at = setTime(env.updated_at)};
      if (r.has_runner) {
        rec.runner =
            api::RemoteEnvironmentRecord::Runner{.runner_id = r.runner.id,
                                                 .status = r.runner.status,
                                                 .connected_at = setTime(r.runner.connected_at)};
      }
      out.push_back(std::move(rec));
    }
    return out;
  };
}

}  // namespace

std::shared_ptr<api::DiagnosticsHandler> NewDiagnosticsHandler(const DiagnosticsWiring& w) {
  const Config& config = *w.config;
  api::DiagnosticsHandlerPorts p;
  p.store = w.store;
  // The area only sees the database it is handed: the store's own, when its
  // driver has one (SQLite).
  p.database = w.database;
  p.start = w.start;
  p.version = config.version;
  bool non_loopback = RequiresRequestIdentityResolverForBindAddress(config.bind_address);
  p.server_kind = non_loopback ? "private-cloud-single-user" : "local";
  p.server_runtime = {.server_kind = p.server_kind,
                      .bind_address = config.bind_address,
                      .non_loopback_bind = non_loopback,
                      .auth_mode = api::describeAuthMode(config.request_identity_resolver.get()),
                      .auth_configured = config.request_identity_resolver != nullptr,
                      .listen_port = static_cast<int>(config.port)};
  p.trust_forwarded_headers = config.trust_forwarded_headers;
  if (w.turns) {
    p.turns = [turns = w.turns] {
      api::ChatTurnDiagnostics d = turns->DiagnosticsSnapshot();
      api::DiagnosticsTurns out{.running_turns = d.running_turns, .subscribers = d.subscribers};
      for (const auto& e : d.entries) {
        out.entries.push_back({.turn_id = e.turn_id,
                               .chat_id = e.chat_id,
                               .workspace_id = e.workspace_id,
                               .provider_type = e.provider_type,
                               .provider_name = e.provider_name,
                               .status = e.status,
                               .started_at = e.started_at,
                               .last_seq = e.last_seq,
                               .subscriber_count = e.subscriber_count});
      }
      return out;
    };
  }
  p.hub = w.hub;
  if (w.queue) {
    p.queue = [queue = w.queue] {
      api::WorkspaceQueueDiagnostics d = queue->DiagnosticsSnapshot();
      api::DiagnosticsQueueCounts out{.pending_count = d.pending_count};
      for (const auto& ws : d.workspaces) {
        out.workspaces.push_back({.workspace_id = ws.workspace_id,
                                  .total_count = ws.total_count,
                                  .pending_count = ws.pending_count,
                                  .running_count = ws.running_count,
                                  .completed_count = ws.completed_count,
                                  .failed_count = ws.failed_count});
      }
      return out;
    };
  }
  p.worktree_watch = w.worktree_watch;
  p.streaming_buffers = w.streaming_buffers;
  p.local_provider = w.local_environment.get();
  if (w.runner_registry) {
    p.local_runner_connected = [registry = w.runner_registry] {
      return registry->Resolve(execprovider::kLocalRunnerID).has_value();
    };
  }
  if (w.acp_debug_relay) {
    p.acp_process_states = [relay = w.acp_debug_relay] { return relay->ActiveProcessStates(); };
  }
  if (persistence::RuntimePendingPermissionRepository* pending = w.pending_permissions) {
    p.pending_permissions = [store = w.store, pending](
                                const base::Context& ctx, const std::string& account_id,
                                const std::string& workspace_id, const std::string& chat_id) {
      auto rows = pending->ListPendingByWorkspace(
          ctx, {.account_id = account_id, .workspace_id = workspace_id});
      if (!rows) return 0;
      int n = 0;
      for (const auto& r : *rows) n += r.chat_id == chat_id ? 1 : 0;
      return n;
    };
  }
  p.remote_environments = remoteEnvironmentLister(w.execution_plane);
  p.sign_in_configured = [] { return !api::WorkOSAuthConfigFromEnv().client_id.empty(); };
  if (w.scope_to_caller) {
    // Archived chats still name their workspace's work: the caller sees
    // them as long as the workspace is theirs.
    p.caller_scope = api::DiagnosticsCallerScope{
        .workspace_visible =
            [authz = w.authorizer](const base::Context& ctx, const std::string& id) {
              return authz && authz->AuthorizeWorkspace(ctx, id).has_value();
            },
        .chat_visible =
            [authz = w.authorizer](const base::Context& ctx, const std::string& id) {
              return authz && authz->AuthorizeChatIncludingArchived(ctx, id).has_value();
            }};
  }
  return std::make_shared<api::DiagnosticsHandler>(std::move(p));
}

}  // namespace velmora::servergraph
