// The settings area: the application settings and the provider keys (both
// read the server's model catalog; a saved key reaches the adapter
// registry, whose configured flags the settings report), and the usage
// read routes over the store's usage log when it keeps one, and the
// workspace diagnostics command.
#include "api/diagnostics/audit_handler.h"
#include "api/diagnostics/legacy_activity_handler.h"
#include "api/diagnostics/scheduler_read_model_handlers.h"
#include "api/diagnostics/usage_handler.h"
#include "api/diagnostics/workspace_diagnostics_handler.h"
#include "api/providers/app_config_handler.h"
#include "api/providers/credentials_handler.h"
#include "api/serving/execution_targets.h"
#include "app/servergraph/areas.h"
#include "base/env.h"
#include "executionplane/repository.h"

namespace velmora::servergraph {

namespace {

// The composed one, else the store's records; the desktop application's
// server has none and refuses an explicit environment.
std::shared_ptr<api::ExecutionTargetResolver> diagnosticsTargetResolver(const Graph& g,
                                                                        const FeatureServices& f) {
  if (g.execution.target_resolver) return g.execution.target_resolver;
  if (f.config != nullptr && f.config->deployment_surface == "desktop_internal_server") {
    return nullptr;
  }
  return g.state.ports.execution_plane;
}

}  // namespace

base::Result<AreaServices> BuildSettingsServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(RequireMembers(
      "CredentialsHandler",
      {{"store", g.state.store != nullptr}, {"registry", f.providers.registry != nullptr}}));
  AreaServices out;
  auto config = std::make_shared<api::AppConfigHandler>(
      api::AppConfigHandlerOptions{.store = g.state.store,
                                   .acp_catalog = f.providers.acp_catalog,
                                   .reserved_acp_names = acp::Catalog::AllProviderNames(),
                                   .execution_provider = g.execution.execution_provider,
                                   .catalog = f.providers.catalog,
                                   .logger = f.logger,
                                   .mask_env_secrets = f.machine_settings.MasksSharedSecrets()});
  // The settings and the keys are every user's: their changes go through
  // the server's policy.
  const MachineSettingsPolicy& policy = f.machine_settings;
  for (auto& [name, h] : api::AppConfigHandlers(config)) {
    out.handlers["AppConfigHandler." + name] =
        name == "GetConfig" ? std::move(h) : policy.GuardChange(std::move(h));
  }
  auto credentials = std::make_shared<api::CredentialsHandler>(
      api::CredentialsHandlerOptions{.registry = f.providers.registry,
                                     .store = g.state.store,
                                     .catalog = f.providers.catalog,
                                     .logger = f.logger});
  for (auto& [name, h] : api::CredentialsHandlers(credentials)) {
    out.handlers["CredentialsHandler." + name] = policy.GuardChange(std::move(h));
  }
  if (g.state.ports.usage != nullptr && f.usage_tracker) {
    // The repository belongs to the store; sharing its ownership keeps it
    // alive as long as the handler.
    std::shared_ptr<persistence::UsageLogRepository> repo(g.state.store, g.state.ports.usage);
    auto usage = std::make_shared<api::UsageHandler>(
        api::UsageHandlerOptions{.tracker = f.usage_tracker,
                                 .usage = observability::NewRepositoryUsageStore(std::move(repo)),
                                 .store = g.state.store,
                                 .authorizer = f.authorizer});
    for (auto& [name, h] : api::UsageHandlers(usage)) {
      out.handlers["UsageHandler." + name] = std::move(h);
    }
  }
  if (g.state.ports.audit != nullptr) {
    std::shared_ptr<persistence::AuditRepository> repo(g.state.store, g.state.ports.audit);
    auto handler = std::make_shared<api::AuditHandler>(api::AuditHandlerOptions{
        .repository = std::move(repo), .store = g.state.store, .authorizer = f.authorizer});
    for (auto& [name, h] : api::AuditHandlers(handler)) {
      out.handlers["AuditHandler." + name] = std::move(h);
    }
  }
  if (api::SchedulerDiagnosticsStore* cap = g.state.ports.scheduler_diagnostics) {
    out.handlers["SchedulerDiagnosticsHandler.Get"] =
        api::SchedulerDiagnosticsHandler(cap, g.state.store, f.authorizer);
  }
  if (api::SchedulerInboxStore* cap = g.state.ports.scheduler_inbox) {
    out.handlers["SchedulerInboxHandler.ListUnread"] =
        api::SchedulerInboxHandler(cap, g.state.store, f.authorizer);
  }
  out.handlers["LegacyActivityHandler.Get"] =
      api::LegacyActivityHandler(g.state.ports.legacy_activity, g.state.store, f.logger);
  // A shell command with no permission prompt: on a shared server only
  // when the operator asks for it, as host files are.
  auto diagnostics =
      std::make_shared<api::WorkspaceDiagnosticsHandler>(api::WorkspaceDiagnosticsOptions{
          .store = g.state.store,
          // --- workspace ports
          .project_stored = g.state.ports.project_stored,
          .audit_logger = g.audit.logger,
          .authorizer = f.authorizer,
          .environment_provider = g.execution.environment_provider,
          .local_environment = g.execution.environment_ports.local,
          .target_resolver = diagnosticsTargetResolver(g, f),
          .commands_enabled = !f.machine_settings.SharedServer() ||
                              base::EnvFlag("VELMORA_WORKSPACE_DIAGNOSTICS_COMMANDS")});
  out.handlers["WorkspaceDiagnosticsHandler.RunDiagnosticsCommand"] =
      api::RunDiagnosticsCommandHandler(diagnostics);
  return out;
}

}  // namespace velmora::servergraph
