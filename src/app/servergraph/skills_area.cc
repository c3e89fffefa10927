// The skills area: registry search on the server, a session's skills listed
// and installed through its runner.
#include "api/skills/skills_handler.h"
#include "app/servergraph/areas.h"

namespace velmora::servergraph {

std::shared_ptr<const skills::Service> newServerSkillsLibrary(const Config& config,
                                                              const log::Logger& logger) {
  return std::make_shared<const skills::Service>(
      skills::NewService({.workspace_root = config.fallback_workspace_path,
                          .search_api_base = config.skills_registry_url,
                          .site_url = config.skills_site_url,
                          .logger = logger}));
}

base::Result<AreaServices> BuildSkillsServices(Graph& g) {
  const FeatureServices& f = g.features;
  VM_RETURN_IF_ERROR(RequireMembers(
      "SkillsHandler", {{"store", g.state.store != nullptr},
                        {"authorizer", f.authorizer != nullptr},
                        {"environment_provider", g.execution.environment_provider != nullptr},
                        {"config", f.config != nullptr}}));
  AreaServices out;
  auto handler = api::NewSkillsHandler({.store = g.state.store,
                                        // --- workspace ports
                                        .project_stored = g.state.ports.project_stored,
                                        .skills = newServerSkillsLibrary(*f.config, f.logger),
                                        .authorizer = f.authorizer,
                                        .environment_provider = g.execution.environment_provider});
  for (auto& [name, h] : handler->Handlers()) out.handlers["SkillsHandler." + name] = std::move(h);
  return out;
}

}  // namespace velmora::servergraph
