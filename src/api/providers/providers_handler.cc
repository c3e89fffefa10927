/*
 * Builds the JSON listing of model providers and agents, and adapts the agent catalog to the
 * interface the provider policy asks. For each request the handler puts the catalog's providers
 * and then the stored local ones into one list, and the agent registry into a second. A failed
 * read of the local providers ends the request before the agents are looked at. An agent's entry
 * starts from its registry record and is then partly overwritten by its launch plan and runtime
 * status, so the order of those writes decides what is shown.
 */
#include "api/providers/providers_handler.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "api/providers/local_llm_providers_handler.h"
#include "api/providers/secret_mask.h"
#include "api/serving/json_writer.h"
#include "base/time_text.h"
#include "providers/acp/catalog/launch.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

Json configKeyJSON(const llm::ConfigKey& k) {
  Json j{{"name", k.name}, {"label", k.label}, {"required", k.required}, {"secret", k.secret}};
  // The default is optional, so one that is set is written even when its text is empty, while an
  // empty placeholder is left out.
  if (k.default_value) j["default"] = *k.default_value;
  if (!k.placeholder.empty()) j["placeholder"] = k.placeholder;
  return j;
}

Json llmInfo(const llm::CatalogProvider& cp) {
  Json models = Json::array();
  for (const llm::Model& m : cp.models) {
    // A model without a name is shown under its id, so the display name is blank only if the id
    // is.
    models.push_back({{"id", m.id}, {"display_name", m.name.empty() ? m.id : m.name}});
  }
  Json keys = Json::array();
  for (const llm::ConfigKey& k : cp.def.config_keys) keys.push_back(configKeyJSON(k));
  Json j{{"name", cp.def.name},
         {"display_name", cp.def.display_name},
         {"description", cp.def.description},
         {"models", std::move(models)},
         {"config_keys", std::move(keys)}};
  if (!cp.def.model_doc_link.empty()) j["doc_link"] = cp.def.model_doc_link;
  return j;
}

// Gives a local provider the same main keys as llmInfo, so both kinds fit in one list. Model names
// go out as stored, without the fallback to the id, and the provider's API key is not copied.
Json localInfo(const LocalLLMProvider& p) {
  Json models = Json::array();
  for (const LocalLLMModel& m : p.models) {
    models.push_back({{"id", m.id}, {"display_name", m.display_name}});
  }
  llm::ConfigKey key{
      .name = "base_url", .label = "Base URL", .required = true, .default_value = p.base_url};
  return Json{{"name", p.id},
              {"display_name", p.display_name},
              {"description", kLocalLLMProviderDescription},
              {"models", std::move(models)},
              {"config_keys", Json::array({configKeyJSON(key)})}};
}

Json acpInfo(const acp::Provider& p, const acp::Catalog& m, const std::set<std::string>& enabled,
             bool shared_server) {
  const std::string support = m.WorkflowAgentSupport(p.name);
  Json j{{"name", p.name},
         {"display_name", p.display_name},
         {"description", p.description},
         {"available", p.IsAvailable()},
         {"enabled", enabled.contains(p.name)},
         {"supports_workflow_agents", support == acp::kWorkflowSupportStrict},
         {"workflow_agent_support", support}};
  if (!p.icon_url.empty()) {
    // The stored icon address only decides whether the key appears; the answer points at this
    // server's own route. The parentheses matter because + binds tighter than ?:, and without them
    // the name would be added to the second path only.
    j["icon_url"] =
        (p.source == "custom" ? "/api/icons/acp/custom/" : "/api/public/acp/icons/") + p.name;
  }
  if (!p.doc_url.empty()) j["docs_url"] = p.doc_url;
  j["source"] = p.source;
  j["editable"] = p.editable;
  j["is_custom"] = p.is_custom;
  j["install_managed"] = p.install_managed;
  std::string command = p.command;
  std::vector<std::string> args = p.args;
  // A launch plan replaces the command and the arguments together, so the two come from the same
  // source. Masking comes afterwards and thus covers the plan's arguments too.
  if (auto plan = m.GetProviderLaunchPlan(p.name)) {
    command = plan->command;
    args = plan->args;
  }
  j["run_command"] = command;
  j["run_args"] = maskCommandArgs(args, shared_server);  // an empty list, never null
  if (!p.version.empty()) j["version"] = p.version;
  if (auto s = m.GetProviderRuntimeStatus(p.name)) {
    // An installed agent counts as available even when IsAvailable found nothing to run.
    if (s->install_state == acp::kInstallStateInstalled) j["available"] = true;
    // The object needs a name of its own, because items() refers to it during the loop. Each
    // status key overwrites an earlier key of the same name.
    const Json status = acp::ProviderRuntimeStatusToJSON(*s);
    for (const auto& [k, v] : status.items()) j[k] = v;
  } else {
    j["runtime_channel"] = "";
    j["available_channels"] = nullptr;
    j["install_state"] = "";
    j["update_available"] = false;
  }
  if (auto env = acp::envSliceToMap(p.env_vars); !env.empty()) {
    j["registry_env_vars"] = maskEnvVars(env, shared_server);
  }
  return j;
}

}  // namespace

namespace {

class ACPCatalogPolicyPort : public APIProviderPolicyACPCatalog {
 public:
  explicit ACPCatalogPolicyPort(std::shared_ptr<acp::Catalog> m) : m_(std::move(m)) {}
  bool HasProvider(const std::string& name) const override { return m_->HasProvider(name); }
  std::string WorkflowAgentSupport(const std::string& name) const override {
    return m_->WorkflowAgentSupport(name);
  }

 private:
  std::shared_ptr<acp::Catalog> m_;
};

}  // namespace

std::shared_ptr<const APIProviderPolicyACPCatalog> NewACPCatalogPolicyPort(
    std::shared_ptr<acp::Catalog> agent_catalog) {
  // Null stays null, so the adapter can use its pointer without a check.
  if (!agent_catalog) return nullptr;
  return std::make_shared<ACPCatalogPolicyPort>(std::move(agent_catalog));
}

std::vector<std::string> resolveEnabledACPProviders(
    const std::optional<std::vector<std::string>>& configured, const acp::Catalog* agent_catalog) {
  // The catalog is not consulted when a list is configured, so names it does not know pass through
  // as well.
  if (configured) return *configured;
  std::vector<std::string> out;
  if (!agent_catalog) return out;
  for (const acp::Provider& p : agent_catalog->GetAvailableProviders()) out.push_back(p.name);
  return out;
}

http::Handler ProvidersHandler(std::shared_ptr<acp::Catalog> agent_catalog,
                               std::shared_ptr<Store> store,
                               std::shared_ptr<llm::ModelCatalog> catalog, bool shared_server) {
  // The fallback is built once with the handler and shared by its requests.
  if (!catalog) catalog = std::make_shared<llm::LexmarCatalog>(llm::LexmarCatalogOptions{});
  return [agent_catalog = std::move(agent_catalog), store = std::move(store),
          catalog = std::move(catalog), shared_server](http::ResponseWriter& w, http::Request& r) {
    Json llm_list = Json::array();
    for (const llm::CatalogProvider& cp : catalog->SupportedProviders()) {
      llm_list.push_back(llmInfo(cp));
    }
    auto locals = store->ListLocalLLMProviders(r.context);
    // Nothing has been written to the response yet, so the error can still be the whole answer.
    if (!locals) return writeError(w, 500, locals.error().message());
    for (const LocalLLMProvider& p : *locals) llm_list.push_back(localInfo(p));

    Json acp_list = Json::array();
    if (agent_catalog) {
      // Without an agent catalog this block is skipped and "acp" is an empty array, not null.
      const AppConfigResponse cfg = store->GetAppConfig(r.context);
      const std::vector<std::string> names =
          resolveEnabledACPProviders(cfg.enabled_acp_providers, agent_catalog.get());
      // The names become a set because each agent is looked up in it; repeated names collapse.
      const std::set<std::string> enabled(names.begin(), names.end());
      const acp::ProviderRegistryPtr reg = agent_catalog->Registry();
      for (const auto& [name, p] : reg->providers)
        acp_list.push_back(acpInfo(p, *agent_catalog, enabled, shared_server));
    }
    writeJSON(w, 200, Json{{"llm", std::move(llm_list)}, {"acp", std::move(acp_list)}});
  };
}

}  // namespace velmora::api
