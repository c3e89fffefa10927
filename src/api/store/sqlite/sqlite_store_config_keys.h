#pragma once

// The settings rows the configuration and the credential operations both
// read: a provider's credentials are cleared together with the defaults and
// model lists that name it.

namespace velmora::api::config_keys {

inline constexpr const char* kDefaultProvider = "app_config:default_provider";
inline constexpr const char* kDefaultModel = "app_config:default_model";
inline constexpr const char* kEnabledLLMModels = "app_config:enabled_llm_models";
inline constexpr const char* kLLMProviderStates = "app_config:llm_provider_states";
inline constexpr const char* kLocalProviders = "llm:local_providers";

}  // namespace velmora::api::config_keys
