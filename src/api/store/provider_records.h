// Records of the agent-provider area: local LLM providers (OpenAI-compatible
// endpoints the user adds), their models, and custom ACP agents.
//
//   LocalLLMProvider p{.id = "ollama", .display_name = "Ollama",
//                      .base_url = "http://127.0.0.1:11434/v1"};
//   nlohmann::ordered_json j = p;            // the stored member form
//   auto back = j.get<LocalLLMProvider>();   // throws on a malformed object
//
// The JSON form of LocalLLMProvider is a stored format (the settings row of
// the local providers), so its keys and omission rules must not drift.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/store/time.h"

namespace velmora::api {

struct LocalLLMModel {
  std::string id;
  std::string display_name;
  int64_t context_window = 0;     // omitted when 0
  int64_t max_output_tokens = 0;  // omitted when 0
};

struct LocalLLMProvider {
  std::string id;
  std::string display_name;
  std::string base_url;
  std::string api_key;  // plain in memory; sealed in the stored row; omitted when empty
  std::vector<LocalLLMModel> models;
  std::string created_at;  // RFC 3339, whole seconds; omitted when empty
  std::string updated_at;
};

void to_json(nlohmann::ordered_json& j, const LocalLLMModel& v);
void from_json(const nlohmann::ordered_json& j, LocalLLMModel& v);
void to_json(nlohmann::ordered_json& j, const LocalLLMProvider& v);
void from_json(const nlohmann::ordered_json& j, LocalLLMProvider& v);

// The providers ordered by id, byte order.
std::vector<LocalLLMProvider> sortedLocalLLMProviders(std::vector<LocalLLMProvider> providers);
// The provider's model ids in order, trimmed, blank ones left out.
std::vector<std::string> localLLMProviderModelIDs(const LocalLLMProvider& provider);

// A user-defined ACP agent, keyed by name.
struct CustomACPAgent {
  std::string name;
  std::string display_name;
  std::string description;      // omitted when empty
  std::string runtime_channel;  // "npx", "uvx" or "binary"
  std::string command;
  std::vector<std::string> args;                // omitted when empty
  std::map<std::string, std::string> env_vars;  // omitted when empty
  std::string icon_url;                         // omitted when empty
  std::string doc_url;                          // omitted when empty
  Time created_at;
  Time updated_at;
};

void to_json(nlohmann::ordered_json& j, const CustomACPAgent& v);

// Every editable field of a custom agent (all but the name and the times).
struct UpdateCustomACPAgentRequest {
  std::string display_name;
  std::string description;
  std::string runtime_channel;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_vars;
  std::string icon_url;
  std::string doc_url;
};

// Texts trimmed; args trimmed with blank ones dropped; env names trimmed with
// blank names dropped, values kept as given.
UpdateCustomACPAgentRequest normalizeUpdateCustomACPAgentRequest(UpdateCustomACPAgentRequest req);

}  // namespace velmora::api
