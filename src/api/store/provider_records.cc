/*
 * Turns local LLM providers and their models into ordered JSON and back, writes custom ACP agents
 * as JSON, and tidies provider lists and agent edits. The provider conversions run the model
 * conversions for each entry of the models list, so a change to the model form also changes the
 * stored provider. A member left out while writing reads back as the default it had, so omission
 * loses nothing.
 */
#include "api/store/provider_records.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace velmora::api {

void to_json(nlohmann::ordered_json& j, const LocalLLMModel& v) {
  j = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // stored text.
  j["id"] = v.id;
  j["display_name"] = v.display_name;
  if (v.context_window != 0) j["context_window"] = v.context_window;
  if (v.max_output_tokens != 0) j["max_output_tokens"] = v.max_output_tokens;
}

void from_json(const nlohmann::ordered_json& j, LocalLLMModel& v) {
  v = LocalLLMModel{};
  // value() falls back only for a missing key; a null or a value of the wrong type throws, as does
  // a j that is not an object.
  v.id = j.value("id", std::string());
  v.display_name = j.value("display_name", std::string());
  v.context_window = j.value("context_window", int64_t{0});
  v.max_output_tokens = j.value("max_output_tokens", int64_t{0});
}

void to_json(nlohmann::ordered_json& j, const LocalLLMProvider& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["display_name"] = v.display_name;
  j["base_url"] = v.base_url;
  if (!v.api_key.empty()) j["api_key"] = v.api_key;
  j["models"] = nlohmann::ordered_json::array();
  for (const auto& m : v.models) j["models"].push_back(m);
  if (!v.created_at.empty()) j["created_at"] = v.created_at;
  if (!v.updated_at.empty()) j["updated_at"] = v.updated_at;
}

void from_json(const nlohmann::ordered_json& j, LocalLLMProvider& v) {
  // The reset matters for the models: they are appended below, so a reused target would otherwise
  // keep its old ones in front.
  v = LocalLLMProvider{};
  v.id = j.value("id", std::string());
  v.display_name = j.value("display_name", std::string());
  v.base_url = j.value("base_url", std::string());
  v.api_key = j.value("api_key", std::string());
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    for (const auto& m : *it) v.models.push_back(m.get<LocalLLMModel>());
  }
  v.created_at = j.value("created_at", std::string());
  v.updated_at = j.value("updated_at", std::string());
}

std::vector<LocalLLMProvider> sortedLocalLLMProviders(std::vector<LocalLLMProvider> providers) {
  // Stable, so providers with equal ids keep their input order.
  std::stable_sort(providers.begin(), providers.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return providers;
}

std::vector<std::string> localLLMProviderModelIDs(const LocalLLMProvider& provider) {
  std::vector<std::string> ids;
  for (const auto& m : provider.models) {
    // Only blank ids are dropped; repeated ids stay in the result.
    std::string id(base::TrimSpace(m.id));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

void to_json(nlohmann::ordered_json& j, const CustomACPAgent& v) {
  j = nlohmann::ordered_json::object();
  j["name"] = v.name;
  j["display_name"] = v.display_name;
  if (!v.description.empty()) j["description"] = v.description;
  j["runtime_channel"] = v.runtime_channel;
  j["command"] = v.command;
  if (!v.args.empty()) j["args"] = v.args;
  if (!v.env_vars.empty()) j["env_vars"] = v.env_vars;
  if (!v.icon_url.empty()) j["icon_url"] = v.icon_url;
  if (!v.doc_url.empty()) j["doc_url"] = v.doc_url;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

UpdateCustomACPAgentRequest normalizeUpdateCustomACPAgentRequest(UpdateCustomACPAgentRequest req) {
  auto trimField = [](std::string& s) { s = std::string(base::TrimSpace(s)); };
  trimField(req.display_name);
  trimField(req.description);
  trimField(req.runtime_channel);
  trimField(req.command);
  trimField(req.icon_url);
  trimField(req.doc_url);
  std::vector<std::string> args;
  for (const auto& a : req.args) {
    std::string t(base::TrimSpace(a));
    // {" -y ", "  "} becomes {"-y"}; the remaining arguments keep their order.
    if (!t.empty()) args.push_back(std::move(t));
  }
  req.args = std::move(args);
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : req.env_vars) {
    std::string t(base::TrimSpace(name));
    // Names that become equal after trimming share one entry, and the last in map order wins: "
    // A"=1 and "A"=2 give A=2, because the space sorts first.
    if (!t.empty()) env[t] = value;
  }
  req.env_vars = std::move(env);
  return req;
}

}  // namespace velmora::api
