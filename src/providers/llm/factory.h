// Choosing and building the adapter for a provider configuration, and the
// default sampling temperature of a model.
//
//   auto adapter = llm::NewAdapter({.provider = "zai", .api_key = key});
//   if (!adapter) return adapter.error();  // "unknown provider: x", a missing key, ...
//   auto stream = (*adapter)->Stream(ctx, messages, {.model = "glm-5"});
//
//   llm::GetDefaultTemperature("Qwen3-Coder-480B");  // 0.55
//   llm::GetDefaultTemperature("gpt-4o");            // nullopt: the provider's default
//
// Thread-safety: both are pure functions.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "providers/llm/adapter.h"
#include "providers/llm/providers.h"

namespace velmora::llm {

// The row of the built-in table named exactly `config.provider` decides the
// adapter (its protocol wins over the configuration's): "google" the Gemini
// adapter, "openrouter" the OpenRouter adapter, the other OpenAI-protocol rows
// a configured OpenAI-compatible adapter at the configured base URL or the
// row's default, "anthropic" the Anthropic adapter. A provider missing from
// the table gets a configured OpenAI-compatible adapter when its protocol is
// "openai" and it has a base URL, else fails with "unknown provider: %s". A
// row of another protocol fails with "unsupported protocol: %s". Constructor
// errors (a missing API key) come back unchanged.
base::Result<std::unique_ptr<Adapter>> NewAdapter(const AdapterConfig& config);

// The lower-cased model id decides, first match wins: "qwen" 0.55, "gemini"
// 1.0, "kimi" with "thinking" 1.0, "kimi" 0.6, "deepseek" 0.7, else none.
std::optional<double> GetDefaultTemperature(std::string_view model);

}  // namespace velmora::llm
