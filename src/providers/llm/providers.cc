/*
 * Holds the built-in provider table and answers lookups on it. The first call to
 * builtInProviderDefs() runs buildTable(), which takes its URLs from DefaultEndpoints(). The id
 * list, FindProviderDef() and MetadataFromProviderDef() read that one table, so a row added in
 * buildTable() shows up in all of them. The shared values are function-local statics, set up on
 * first use, so it does not matter which function is called first.
 */
#include "providers/llm/providers.h"

namespace velmora::llm {
namespace {

// Turns id and name pairs into KnownModel values in the order given. supports_image_input stays
// absent, meaning not known, unless the caller sets it afterwards, as the zai row does.
std::vector<KnownModel> models(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<KnownModel> out;
  for (const auto& [id, name] : list) out.push_back(KnownModel{.id = id, .display_name = name});
  return out;
}

// The order of the push_back calls is the table order that the id list repeats. Designated
// initialisers must follow the field order of ProviderDef, and a field left out of a row keeps its
// empty default.
std::vector<ProviderDef> buildTable() {
  const Endpoints& ep = DefaultEndpoints();
  std::vector<ProviderDef> t;
  // This endpoint root has no version path, so "/v1/models" is appended for validation. The openai
  // root already ends in "/v1" and takes just "/models".
  t.push_back(ProviderDef{
      .name = "anthropic",
      .display_name = "Anthropic",
      .description = "Claude AI models by Anthropic",
      .protocol = std::string(kProtocolAnthropic),
      .base_url = "",
      .config_keys = {APIKeyConfigKey()},
      .default_model = "claude-sonnet-4-20250514",
      .model_doc_link = "https://docs.anthropic.com/en/docs/about-claude/models",
      .known_models = models({{"claude-sonnet-4-20250514", "Sonnet 4"},
                              {"claude-opus-4-20250514", "Opus 4"},
                              {"claude-3-5-haiku-20241022", "Haiku 3.5"}}),
      .validation_url = ep.anthropic + "/v1/models",
      .auth_scheme = std::string(kAuthSchemeXAPIKey),
      .extra_headers = {{"anthropic-version", "2023-06-01"}},
      .context_limits = {{"claude", 200000}},
  });
  // The context_limits keys need not be full model ids: "o3" is not in known_models, while
  // "o3-mini" is.
  t.push_back(ProviderDef{
      .name = "openai",
      .display_name = "OpenAI",
      .description = "GPT models by OpenAI",
      .protocol = std::string(kProtocolOpenAI),
      .base_url = "",
      .config_keys = {APIKeyConfigKey()},
      .default_model = "gpt-4o",
      .model_doc_link = "https://platform.openai.com/docs/models",
      .known_models = models({{"gpt-4o", "GPT-4o"},
                              {"gpt-4o-mini", "GPT-4o Mini"},
                              {"o1", "o1"},
                              {"o3-mini", "o3-mini"}}),
      .validation_url = ep.openai + "/models",
      .auth_scheme = std::string(kAuthSchemeBearer),
      .context_limits =
          {{"gpt-4-turbo", 128000}, {"gpt-4o", 128000}, {"o1", 200000}, {"o3", 200000}},
  });
  t.push_back(ProviderDef{
      .name = "google",
      .display_name = "Google AI",
      .description = "Gemini models by Google",
      .protocol = std::string(kProtocolGoogle),
      .base_url = "",
      .config_keys = {APIKeyConfigKey()},
      .default_model = "gemini-2.0-flash",
      .model_doc_link = "https://ai.google.dev/gemini-api/docs/models",
      .known_models =
          models({{"gemini-2.0-flash", "Gemini 2.0 Flash"}, {"gemini-1.5-pro", "Gemini 1.5 Pro"}}),
      .validation_url = ep.google + "/v1beta/models",
      .auth_scheme = std::string(kAuthSchemeQuery),
      .context_limits = {{"gemini-1.5", 1000000}, {"gemini-2", 1000000}},
  });
  // This row shares the OpenAI protocol, so base_url has to be set: an empty one would mean the
  // adapter's default for that protocol, not this provider's root. It lists no known models and no
  // context limits.
  t.push_back(ProviderDef{
      .name = "openrouter",
      .display_name = "OpenRouter",
      .description = "Access to many models through OpenRouter",
      .protocol = std::string(kProtocolOpenAI),
      .base_url = ep.openrouter,
      .config_keys = {APIKeyConfigKey()},
      .default_model = "anthropic/claude-3-opus",
      .model_doc_link = "https://openrouter.ai/models",
      .known_models = {},
      .validation_url = ep.openrouter + "/models",
      .auth_scheme = std::string(kAuthSchemeBearer),
  });
  std::vector<KnownModel> zai = models({{"glm-5.1", "GLM-5.1"},
                                        {"glm-5", "GLM-5"},
                                        {"glm-5-turbo", "GLM-5 Turbo"},
                                        {"glm-5v-turbo", "GLM-5V Turbo"},
                                        {"glm-4.7", "GLM-4.7"},
                                        {"glm-4.7-flash", "GLM-4.7 Flash"},
                                        {"glm-4.7-flashx", "GLM-4.7 FlashX"},
                                        {"glm-4.6", "GLM-4.6"},
                                        {"glm-4.6v", "GLM-4.6V"},
                                        {"glm-4.5", "GLM-4.5"},
                                        {"glm-4.5-air", "GLM-4.5 Air"},
                                        {"glm-4.5-flash", "GLM-4.5 Flash"},
                                        {"glm-4.5v", "GLM-4.5V"}});
  // Assigns true or false to every zai model, so here a missing match means a definite no, unlike
  // the other rows, where the flag stays absent. A new image model must be added to this condition
  // or it is marked false.
  for (KnownModel& m : zai) {
    m.supports_image_input = m.id == "glm-5v-turbo" || m.id == "glm-4.6v" || m.id == "glm-4.5v";
  }
  // The limits run from the longest key to the shortest because each later key is a prefix of the
  // ones before it: "glm-5.1" also starts with "glm-5" and "glm". With "glm" first, a first-match
  // prefix search would give 128000 for "glm-5.1" instead of 204800. zai is moved from here, so
  // its flags must be set before this point.
  t.push_back(ProviderDef{
      .name = "zai",
      .display_name = "z.ai",
      .description = "GLM models by Zhipu AI",
      .protocol = std::string(kProtocolOpenAI),
      .base_url = ep.zai,
      .config_keys = {APIKeyConfigKey()},
      .default_model = "glm-5",
      .model_doc_link = "https://docs.z.ai/guides/overview/pricing",
      .known_models = std::move(zai),
      .validation_url = ep.zai + "/models",
      .auth_scheme = std::string(kAuthSchemeBearer),
      .context_limits = {{"glm-5.1", 204800}, {"glm-5", 200000}, {"glm", 128000}},
  });
  // The slash in ids such as "openai/gpt-oss-120b" is part of the model id; it does not link to
  // the openai row.
  t.push_back(ProviderDef{
      .name = "groq",
      .display_name = "Groq",
      .description = "Fast inference models by Groq",
      .protocol = std::string(kProtocolOpenAI),
      .base_url = ep.groq,
      .config_keys = {APIKeyConfigKey()},
      .default_model = "llama-3.3-70b-versatile",
      .model_doc_link = "https://console.groq.com/docs/models",
      .known_models = models({{"llama-3.3-70b-versatile", "Llama 3.3 70B Versatile"},
                              {"llama-3.1-8b-instant", "Llama 3.1 8B Instant"},
                              {"deepseek-r1-distill-llama-70b", "DeepSeek R1 Distill Llama 70B"},
                              {"openai/gpt-oss-120b", "GPT OSS 120B"},
                              {"openai/gpt-oss-20b", "GPT OSS 20B"},
                              {"groq/compound", "Compound"},
                              {"groq/compound-mini", "Compound Mini"}}),
      .validation_url = ep.groq + "/models",
      .auth_scheme = std::string(kAuthSchemeBearer),
  });
  return t;
}

}  // namespace

const Endpoints& DefaultEndpoints() {
  static const Endpoints kEndpoints{
      .anthropic = "https://api.anthropic.com",
      .openai = "https://api.openai.com/v1",
      .google = "https://generativelanguage.googleapis.com",
      .openrouter = "https://openrouter.ai/api/v1",
      .zai = "https://api.z.ai/api/coding/paas/v4",
      .groq = "https://api.groq.com/openai/v1",
  };
  return kEndpoints;
}

// Returns a reference to the single table, so callers share it and pointers to its rows stay valid
// while the program runs.
const std::vector<ProviderDef>& builtInProviderDefs() {
  static const std::vector<ProviderDef> kTable = buildTable();
  return kTable;
}

const std::vector<std::string>& builtInLLMProviderIDs() {
  // The lambda runs once and copies the names out, building the provider table first if nothing
  // has used it yet.
  static const std::vector<std::string> kIDs = [] {
    std::vector<std::string> ids;
    for (const ProviderDef& d : builtInProviderDefs()) ids.push_back(d.name);
    return ids;
  }();
  return kIDs;
}

// The pointer refers to a row inside the static table, so the caller must not delete it. An
// unknown or differently cased name, such as "OpenAI", gives null, which callers must check.
const ProviderDef* FindProviderDef(std::string_view name) {
  for (const ProviderDef& d : builtInProviderDefs()) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// An unknown name is not reported as an error: the result then carries that name and leaves the
// other fields at their defaults.
ProviderMetadata MetadataFromProviderDef(std::string_view name) {
  ProviderMetadata m{.name = std::string(name)};
  if (const ProviderDef* def = FindProviderDef(name)) {
    m.display_name = def->display_name;
    m.description = def->description;
    m.default_model = def->default_model;
    m.model_doc_link = def->model_doc_link;
    m.config_keys = def->config_keys;
    // Each model is rebuilt in the metadata's own type and stamped with the provider name. The
    // image input flag and the context limits are not carried over.
    for (const auto& k : def->known_models) {
      m.known_models.push_back({.id = k.id, .name = k.display_name, .provider = std::string(name)});
    }
  }
  return m;
}

// Works on its own copy of the string. Only slashes at the end go, so "a/b//" becomes "a/b"; a
// string of slashes alone becomes empty, and the empty check keeps back() from being called on it.
std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace velmora::llm
