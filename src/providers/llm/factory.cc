/*
 * Picks an adapter constructor by looking the provider up in the built-in table. Providers outside
 * the table, and its OpenAI-protocol rows other than openrouter, go through
 * newConfiguredOpenAIAdapter, which turns the filled fields of the configuration into options.
 * upcast then brings each constructor's result to the common Adapter type. Default temperatures
 * are chosen separately, from the model id alone.
 */
#include "providers/llm/factory.h"

#include "base/strings.h"
#include "providers/llm/anthropic_adapter.h"
#include "providers/llm/google_adapter.h"
#include "providers/llm/openai_adapter.h"

namespace velmora::llm {
namespace {

// Results of different pointer types are unrelated types, so the pointer is moved out and wrapped
// again; an error passes through untouched. T has to derive from Adapter.
template <typename T>
base::Result<std::unique_ptr<Adapter>> upcast(base::Result<std::unique_ptr<T>> r) {
  if (!r) return base::Fail(r.error());
  return std::unique_ptr<Adapter>(std::move(*r));
}

base::Result<std::unique_ptr<Adapter>> newConfiguredOpenAIAdapter(const AdapterConfig& cfg) {
  std::vector<OpenAIOption> opts = {WithOpenAIProviderName(cfg.provider)};
  if (!cfg.base_url.empty()) opts.push_back(WithOpenAIBaseURL(cfg.base_url));
  if (cfg.allow_missing_api_key) opts.push_back(WithOpenAIAllowMissingAPIKey());
  // One filled field is enough to send the whole record, so setting just display_name also passes
  // on an empty description and default model.
  if (!cfg.known_models.empty() || !cfg.display_name.empty() || !cfg.description.empty() ||
      !cfg.default_model.empty()) {
    opts.push_back(WithOpenAIMetadata(ProviderMetadata{.name = cfg.provider,
                                                       .display_name = cfg.display_name,
                                                       .description = cfg.description,
                                                       .default_model = cfg.default_model,
                                                       .known_models = cfg.known_models}));
  }
  // Keyed on the provider name alone; other providers keep the capabilities their constructor
  // gives them.
  if (cfg.provider == "groq") {
    opts.push_back(WithOpenAICapabilities(Capabilities{.vision = false,
                                                       .function_calling = true,
                                                       .streaming = true,
                                                       .system_prompt = true,
                                                       .max_context_tokens = 131072}));
  }
  return upcast(NewOpenAIAdapter(cfg.api_key, opts));
}

}  // namespace

base::Result<std::unique_ptr<Adapter>> NewAdapter(const AdapterConfig& config) {
  const ProviderDef* row = FindProviderDef(config.provider);
  if (!row) {
    // Both conditions are needed, as there is no row to supply a default endpoint.
    if (config.protocol == kProtocolOpenAI && !config.base_url.empty()) {
      return newConfiguredOpenAIAdapter(config);
    }
    return base::Fail(base::Errorf("unknown provider: {}", config.provider));
  }
  if (row->protocol == kProtocolGoogle) {
    std::vector<GoogleOption> opts;
    if (!config.base_url.empty()) opts.push_back(WithGoogleBaseURL(config.base_url));
    return upcast(NewGoogleAdapter(config.api_key, opts));
  }
  if (row->protocol == kProtocolOpenAI) {
    if (row->name == "openrouter") {
      std::vector<OpenRouterOption> opts;
      if (!config.base_url.empty()) opts.push_back(WithOpenRouterBaseURL(config.base_url));
      return upcast(NewOpenRouterAdapter(config.api_key, opts));
    }
    AdapterConfig cfg = config;
    // The row's own URL may be empty too, as for openai; then no base URL option is passed and the
    // constructor decides.
    if (cfg.base_url.empty()) cfg.base_url = row->base_url;
    cfg.protocol = std::string(kProtocolOpenAI);
    return newConfiguredOpenAIAdapter(cfg);
  }
  if (row->protocol == kProtocolAnthropic) {
    std::vector<AnthropicOption> opts;
    if (!config.base_url.empty()) opts.push_back(WithAnthropicBaseURL(config.base_url));
    return upcast(NewAnthropicAdapter(config.api_key, opts));
  }
  return base::Fail(base::Errorf("unsupported protocol: {}", row->protocol));
}

std::optional<double> GetDefaultTemperature(std::string_view model) {
  std::string id = base::ToLowerASCII(model);
  auto has = [&](std::string_view s) { return id.find(s) != std::string::npos; };
  // The order settles ids that hold two names: "qwen-on-gemini" gives 0.55, not 1.0.
  if (has("qwen")) return 0.55;
  if (has("gemini")) return 1.0;
  if (has("kimi")) return has("thinking") ? 1.0 : 0.6;
  if (has("deepseek")) return 0.7;
  return std::nullopt;
}

}  // namespace velmora::llm
