// What every area's build step shares: the required-member check and the
// product tool table.
#include "api/chats/thread_tools.h"
#include "api/providers/provider_policy_ports.h"
#include "api/providers/providers_handler.h"
#include "api/turns/events/message_history.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

// Callers pass ready-made flags, so nothing is dereferenced here. The order of the list decides
// which name is reported when several are missing, and an empty list passes.
base::Status RequireMembers(std::string_view component,
                            std::initializer_list<RequiredMember> members) {
  for (const RequiredMember& m : members) {
    if (!m.present) {
      return base::Fail(base::Errorf("{}: required member \"{}\" is missing", component, m.name));
    }
  }
  return base::Ok();
}

std::shared_ptr<const providerpolicy::Service> newProviderPolicy(
    const std::shared_ptr<api::Store>& store, const std::shared_ptr<llm::LexmarCatalog>& catalog,
    const std::shared_ptr<acp::Catalog>& acp_catalog) {
  api::ACPCatalogFunc acp;
  // The function is set only when there is a port. Otherwise it stays empty, so the policy gets no
  // catalogue function instead of one that returns null.
  if (auto port = api::NewACPCatalogPolicyPort(acp_catalog)) {
    acp = [port] { return port; };
  }
  return std::make_shared<const providerpolicy::Service>(api::NewAPIProviderPolicy(
      {.store = store,
       .catalog = [catalog]() -> std::shared_ptr<llm::ModelCatalog> { return catalog; },
       .acp_catalog = std::move(acp)}));
}

// Each tool is audited through the audit log when the store keeps one.
api::VelmoraToolRegistrations productToolRegistrations() {
  api::VelmoraToolRegistrations regs = api::DefaultVelmoraToolRegistrations();
  // Assigning by key replaces a default entry of the same name instead of adding a second one. The
  // store and audit logger come from the deps given at registration, so this table holds no
  // services itself.
  regs.table["set_thread_title"] = {
      [](mcp::ToolRegistry& registry, const api::VelmoraToolRegistryDeps& deps) {
        return api::registerChatTitleTool(&registry, deps.store,
                                          api::NewAuditLoggerThreadToolAuditor(deps.audit_logger));
      }};
  // Thread tools are registered by a single function outside the name table, and they also need
  // the workspace event hub.
  regs.thread_tools = [](mcp::ToolRegistry& registry, const api::VelmoraToolRegistryDeps& deps) {
    return api::registerThreadTools(&registry, deps.store, deps.workspace_events,
                                    api::serializePartsForContext,
                                    api::NewAuditLoggerThreadToolAuditor(deps.audit_logger));
  };
  return regs;
}

}  // namespace velmora::servergraph
