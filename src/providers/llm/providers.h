// The LLM provider definitions and the built-in provider table, shared by the
// server (catalogue, adapter registry, providers listing) and the runner
// (adapter factory).
//
//   const llm::ProviderDef* def = llm::FindProviderDef("openai");
//   if (def && def->protocol == llm::kProtocolOpenAI) { ... }
//   for (const std::string& id : llm::builtInLLMProviderIDs()) { ... }
//
// The default endpoint of every provider is configuration kept in one place,
// `DefaultEndpoints()`, which the table and the adapters read.
//
// Thread-safety: the table is built once, on first use, and read-only after.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/llm/types.h"

namespace velmora::llm {

using Protocol = std::string;
inline constexpr std::string_view kProtocolAnthropic = "anthropic";
inline constexpr std::string_view kProtocolOpenAI = "openai";
inline constexpr std::string_view kProtocolGoogle = "google";

using AuthScheme = std::string;
inline constexpr std::string_view kAuthSchemeXAPIKey = "x-api-key";
inline constexpr std::string_view kAuthSchemeBearer = "bearer";
inline constexpr std::string_view kAuthSchemeQuery = "query";

// The public API roots the adapters talk to when a configuration names no
// base URL. Scheme and host (and the API's path prefix where the protocol's
// client expects it), no trailing slash.
struct Endpoints {
  std::string anthropic;   // "/v1/messages" goes under it
  std::string openai;      // "/chat/completions" goes under it
  std::string google;      // "/v1beta/models/..." goes under it
  std::string openrouter;  // ends in "/api/v1"
  std::string zai;         // ends in "/api/coding/paas/v4"
  std::string groq;        // ends in "/openai/v1"
};
const Endpoints& DefaultEndpoints();

struct KnownModel {
  std::string id;
  std::string display_name;
  std::optional<bool> supports_image_input;  // absent: not known
  bool operator==(const KnownModel&) const = default;
};

struct ProviderDef {
  std::string name;  // provider id, lower case
  std::string display_name;
  std::string description;
  Protocol protocol;
  std::string base_url;  // empty: the adapter's own default for the protocol
  std::vector<ConfigKey> config_keys;
  std::string default_model;
  std::string model_doc_link;
  std::vector<KnownModel> known_models;
  std::string validation_url;
  AuthScheme auth_scheme;
  std::map<std::string, std::string> extra_headers;
  // Context windows by model-id key ("claude", "gpt-4o", ...), in the
  // table's order (more specific keys first).
  std::vector<std::pair<std::string, int64_t>> context_limits;
};

// The six built-in providers in table order: anthropic, openai, google,
// openrouter, zai, groq.
const std::vector<ProviderDef>& builtInProviderDefs();

// The `name` of every row of the table, in table order.
const std::vector<std::string>& builtInLLMProviderIDs();

// The first row whose name equals `name` exactly (case-sensitive), or null.
const ProviderDef* FindProviderDef(std::string_view name);

// The metadata a built-in provider's adapter reports: its table row's names,
// links, configuration keys and known models (just the name when the table
// has no row for it).
ProviderMetadata MetadataFromProviderDef(std::string_view name);

// `url` without its trailing slashes, so paths can be appended with one.
std::string TrimTrailingSlashes(std::string url);

// The configuration of one provider adapter. The runner fills provider,
// api_key, base_url and protocol.
struct AdapterConfig {
  std::string provider;
  std::string api_key;
  std::string base_url;
  Protocol protocol;
  std::string display_name;
  std::string description;
  std::string default_model;
  std::vector<Model> known_models;
  bool allow_missing_api_key = false;
  bool operator==(const AdapterConfig&) const = default;
};

}  // namespace velmora::llm
