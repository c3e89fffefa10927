/*
 * Checks which adapter a configuration leads to, the default temperatures, the text and unwrapping
 * of provider errors, the JSON form of the records and the contents of the built-in table. Most
 * tests loop over a list of cases and print the case's name or input on failure. Adapters are
 * built but no request is sent, so the loopback base URLs need no server. Many expected strings
 * are exact, so a changed message, JSON member order or table entry shows up here.
 */
#include "providers/llm/factory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "providers/llm/anthropic_adapter.h"
#include "providers/llm/google_adapter.h"
#include "providers/llm/openai_adapter.h"
#include "providers/llm/provider_error.h"
#include "providers/llm/providers.h"
#include "providers/llm/types.h"

namespace velmora::llm {
namespace {

TEST(ModelAdaptersFactory, TheTableDecidesTheAdapter) {
  // An empty want_provider makes want_error the only expectation that counts; otherwise want_error
  // is not looked at.
  struct Case {
    const char* name;
    AdapterConfig config;
    std::string want_provider;  // "" = fails
    std::string want_base_url;  // checked for OpenAI-compatible adapters
    std::string want_error;
  };
  // Expected defaults come from DefaultEndpoints instead of being written out, so the cases check
  // which endpoint is chosen and not its literal value.
  const Endpoints& ep = DefaultEndpoints();
  // An unknown name succeeds only with the openai protocol and a base URL together; the two
  // failing local-llm cases each lack one of them. allow_missing_api_key helps local-llm but not
  // openrouter, because NewAdapter passes that option on only through the configured
  // OpenAI-compatible path.
  const std::vector<Case> cases = {
      {"zai without base URL gets the coding endpoint",
       {.provider = "zai", .api_key = "k"},
       "zai",
       ep.zai,
       ""},
      {"zai with a base URL keeps it",
       {.provider = "zai", .api_key = "k", .base_url = "http://127.0.0.1:9/v4"},
       "zai",
       "http://127.0.0.1:9/v4",
       ""},
      {"groq default", {.provider = "groq", .api_key = "k"}, "groq", ep.groq, ""},
      {"openai default", {.provider = "openai", .api_key = "k"}, "openai", ep.openai, ""},
      {"openrouter whatever protocol the configuration says",
       {.provider = "openrouter", .api_key = "k", .protocol = "anthropic"},
       "openrouter",
       ep.openrouter,
       ""},
      {"openrouter with its own base URL",
       {.provider = "openrouter", .api_key = "k", .base_url = "http://127.0.0.1:9/or"},
       "openrouter",
       "http://127.0.0.1:9/or",
       ""},
      {"anthropic", {.provider = "anthropic", .api_key = "k"}, "anthropic", "", ""},
      {"google", {.provider = "google", .api_key = "k"}, "google", "", ""},
      {"unknown provider with openai protocol and base URL",
       {.provider = "local-llm",
        .api_key = "",
        .base_url = "http://127.0.0.1:8080/v1",
        .protocol = "openai",
        .allow_missing_api_key = true},
       "local-llm",
       "http://127.0.0.1:8080/v1",
       ""},
      {"unknown provider without base URL",
       {.provider = "local-llm", .api_key = "k", .protocol = "openai"},
       "",
       "",
       "unknown provider: local-llm"},
      {"unknown provider with another protocol",
       {.provider = "local-llm", .api_key = "k", .base_url = "http://x", .protocol = "google"},
       "",
       "",
       "unknown provider: local-llm"},
      {"names are case-sensitive",
       {.provider = "Anthropic", .api_key = "k"},
       "",
       "",
       "unknown provider: Anthropic"},
      {"a capitalised name with openai protocol and URL is a custom provider",
       {.provider = "Anthropic",
        .api_key = "k",
        .base_url = "http://127.0.0.1:1/v1",
        .protocol = "openai"},
       "Anthropic",
       "http://127.0.0.1:1/v1",
       ""},
      {"a missing key fails in the constructor",
       {.provider = "openai"},
       "",
       "",
       "openai: API key is required (status=400, retryable=false)"},
      {"openrouter never allows a missing key",
       {.provider = "openrouter", .allow_missing_api_key = true},
       "",
       "",
       "openrouter: API key is required (status=400, retryable=false)"},
      {"anthropic without key",
       {.provider = "anthropic"},
       "",
       "",
       "anthropic: API key is required (status=400, retryable=false)"},
      {"google without key",
       {.provider = "google"},
       "",
       "",
       "google: API key is required (status=400, retryable=false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = NewAdapter(c.config);
    if (c.want_provider.empty()) {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ((*a)->Provider(), c.want_provider);
    // The cast has to succeed for openrouter as well as for the plain OpenAI-compatible providers;
    // failing it is accepted for anthropic and google alone.
    if (auto* oa = dynamic_cast<OpenAIAdapter*>(a->get())) {
      EXPECT_EQ(oa->BaseURL(), c.want_base_url);
    } else {
      EXPECT_TRUE(c.want_provider == "anthropic" || c.want_provider == "google");
    }
  }
  // The loop knows these two by provider name; the casts here pin their concrete types as well.
  auto a = NewAdapter({.provider = "anthropic", .api_key = "k"});
  ASSERT_TRUE(a.has_value());
  EXPECT_NE(dynamic_cast<AnthropicAdapter*>(a->get()), nullptr);
  auto g = NewAdapter({.provider = "google", .api_key = "k"});
  ASSERT_TRUE(g.has_value());
  EXPECT_NE(dynamic_cast<GoogleAdapter*>(g->get()), nullptr);
}

TEST(ModelAdaptersFactory, ConfiguredAdaptersKeepMetadataAndGroqCapabilities) {
  auto groq = NewAdapter({.provider = "groq", .api_key = "k"});
  ASSERT_TRUE(groq.has_value());
  // The configuration says nothing about capabilities. They come from the branch on the name
  // "groq" in newConfiguredOpenAIAdapter, so renaming the provider would lose them.
  EXPECT_EQ((*groq)->GetCapabilities(), (Capabilities{.vision = false,
                                                      .function_calling = true,
                                                      .streaming = true,
                                                      .system_prompt = true,
                                                      .max_context_tokens = 131072}));
  // "lab" is not in the table, so it takes the custom-provider path, and its display name and
  // models must come back through GetMetadata.
  auto local = NewAdapter({.provider = "lab",
                           .api_key = "",
                           .base_url = "http://127.0.0.1:1/v1",
                           .protocol = "openai",
                           .display_name = "Lab",
                           .known_models = {{.id = "m1", .name = "M1", .provider = "lab"}},
                           .allow_missing_api_key = true});
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ProviderMetadata md = (*local)->GetMetadata();
  EXPECT_EQ(md.name, "lab");
  EXPECT_EQ(md.display_name, "Lab");
  ASSERT_EQ(md.known_models.size(), 1u);
  EXPECT_EQ(md.known_models[0].id, "m1");
  auto* oa = dynamic_cast<OpenAIAdapter*>(local->get());
  ASSERT_NE(oa, nullptr);
  // With no key to send, the header is absent altogether instead of holding a bare "Bearer ".
  EXPECT_FALSE(oa->RequestHeaders().Has("Authorization"));
  // A given key becomes a bearer token, in line with the auth_scheme that the table test checks
  // for openai.
  auto keyed = NewAdapter({.provider = "openai", .api_key = "sk-1"});
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(dynamic_cast<OpenAIAdapter*>(keyed->get())->RequestHeaders().Get("authorization"),
            "Bearer sk-1");
}

TEST(ModelAdaptersFactory, DefaultTemperature) {
  struct Case {
    const char* model;
    std::optional<double> want;
  };
  // Names match anywhere in the lower-cased id: "KIMI-K2" becomes "kimi-k2" and gives 0.6, and
  // "Thinking-Kimi" gives 1.0 because the order of the two words does not matter. Ids without a
  // listed name yield nullopt, which is not the same as a temperature of 0.
  const std::vector<Case> cases = {
      {"Qwen3-Coder-480B", 0.55},
      {"kimi-k2-thinking", 1.0},
      {"KIMI-K2", 0.6},
      {"deepseek-chat", 0.7},
      {"gemini-2.5-pro", 1.0},
      {"qwen-on-gemini", 0.55},
      {"claude-sonnet-4-20250514", {}},
      {"gpt-4o", {}},
      {"o3-mini", {}},
      {"Thinking-Kimi", 1.0},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetDefaultTemperature(c.model), c.want) << c.model;
  }
}

TEST(ModelAdaptersProviderError, Text) {
  using std::chrono::duration;
  struct Case {
    ProviderError err;
    std::string want;
  };
  // Builds the same rate-limit error with another status and delay each time. The delay is held in
  // floating-point seconds, so fractions such as 59.9 reach the formatting.
  auto with = [](int status, std::optional<double> secs) {
    ProviderError e{.category = "rate_limit",
                    .message = "slow down",
                    .status_code = status,
                    .retryable = true,
                    .provider = "anthropic"};
    if (secs) e.retry_after = duration<double>(*secs);
    return e;
  };
  // The delay is shown in seconds at 59.9, in minutes from 90 to 3599 and in hours from 3600.
  // Seconds and minutes are cut, not rounded: 59.9 gives 59 seconds, and 3599 / 60 = 59.98 gives
  // 59 minutes. Hours keep one decimal, 5400 / 3600 = 1.5. A status of 0 stands for none and is
  // left out of the text.
  const std::vector<Case> cases = {
      {ContextCancelledError("anthropic", base::ErrCanceled),
       "anthropic: context cancelled (retryable=true)"},
      {with(429, 90), "anthropic: slow down (status=429, retryable=true), retry after 1 minutes"},
      {with(429, 59.9),
       "anthropic: slow down (status=429, retryable=true), retry after 59 seconds"},
      {with(0, 3600), "anthropic: slow down (retryable=true), retry after 1.0 hours"},
      {with(429, 5400), "anthropic: slow down (status=429, retryable=true), retry after 1.5 hours"},
      {with(429, 3599),
       "anthropic: slow down (status=429, retryable=true), retry after 59 minutes"},
      {with(429, 0.5), "anthropic: slow down (status=429, retryable=true), retry after 0 seconds"},
      {MissingAPIKeyError("groq"), "groq: API key is required (status=400, retryable=false)"},
      {TokenLimitError("openai"),
       "openai: response stopped at the output token limit (retryable=false)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST(ModelAdaptersProviderError, UnwrapsToItsCause) {
  base::Error cause = base::Error::New("dial failed");
  // raw keeps the original error reachable: the text is built from the message, while base::Is
  // still finds the cause behind it.
  ProviderError e{
      .category = "unknown", .message = "dial failed", .provider = "google", .raw = cause};
  base::Error err = e.ToError();
  EXPECT_EQ(err.message(), "google: dial failed (retryable=false)");
  EXPECT_TRUE(base::Is(err, cause));
  // The same helper serves for an expired deadline; the cause passed in is what tells it from a
  // cancellation afterwards.
  ProviderError c = ContextCancelledError("openai", base::ErrDeadlineExceeded);
  EXPECT_EQ(c.category, kCategoryExecution);
  EXPECT_EQ(c.status_code, 0);
  EXPECT_TRUE(base::Is(c.ToError(), base::ErrDeadlineExceeded));
}

TEST(ModelAdaptersRecords, ImageAttachments) {
  struct Case {
    Attachment a;
    bool want;
  };
  // An image needs both an image type and data. The type is trimmed and compared without regard to
  // case, so "  Image/PNG \t" passes, while "image/png" without data does not.
  const std::vector<Case> cases = {
      {{.name = "a", .mime_type = "  Image/PNG \t", .data = "\x89PNG"}, true},
      {{.name = "a", .mime_type = "image/png", .data = ""}, false},
      {{.name = "a", .mime_type = "application/pdf", .data = "%PDF"}, false},
      {{.name = "a", .mime_type = "", .data = "x"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isImageAttachment(c.a), c.want) << c.a.mime_type;
}

TEST(ModelAdaptersRecords, JSONKeys) {
  using runnerproto::Json;
  struct Case {
    const char* name;
    Json got;
    const char* want;
  };
  // Schemas and annotations are given as JSON text and must appear as nested JSON, not as quoted
  // strings. What is left out depends on the record: a Tool drops an unset title and empty
  // annotations but keeps an empty description, Usage drops absent counts but writes a present 0,
  // and Capabilities writes its false flags but not an unset context size.
  const std::vector<Case> cases = {
      {"tool with every member",
       runnerproto::ToJSON(Tool{.name = "read",
                                .title = "Read",
                                .description = "reads",
                                .input_schema = {R"({"type":"object"})"},
                                .output_schema = {R"({"type":"string"})"},
                                .annotations = {R"({"readOnlyHint":true})"}}),
       R"({"name":"read","title":"Read","description":"reads","input_schema":{"type":"object"},"output_schema":{"type":"string"},"annotations":{"readOnlyHint":true}})"},
      {"tool with omitted members",
       runnerproto::ToJSON(Tool{.name = "t", .input_schema = {"{}"}, .annotations = {"{}"}}),
       R"({"name":"t","description":"","input_schema":{}})"},
      {"usage only with present counts",
       runnerproto::ToJSON(Usage{.prompt_tokens = 3, .cache_write_1h_tokens = 0}),
       R"({"prompt_tokens":3,"cache_write_1h_tokens":0})"},
      {"capabilities", runnerproto::ToJSON(Capabilities{.vision = true}),
       R"({"vision":true,"function_calling":false,"streaming":false,"system_prompt":false})"},
      {"config key", runnerproto::ToJSON(APIKeyConfigKey()),
       R"({"name":"api_key","label":"API Key","required":true,"secret":true})"},
      {"model",
       runnerproto::ToJSON(Model{.id = "m",
                                 .name = "M",
                                 .provider = "p",
                                 .context_window = 10,
                                 .input_token_cost = 0.5,
                                 .supports_image_input = false}),
       R"({"id":"m","name":"M","provider":"p","context_window":10,"input_token_cost":0.5,"supports_image_input":false})"},
      {"tool call delta", runnerproto::ToJSON(ToolCallDelta{.index = 2, .id = "c"}),
       R"({"index":2,"id":"c"})"},
      {"metadata",
       runnerproto::ToJSON(ProviderMetadata{.name = "p", .config_keys = {APIKeyConfigKey()}}),
       R"({"name":"p","display_name":"","description":"","default_model":"","known_models":[],"model_doc_link":"","config_keys":[{"name":"api_key","label":"API Key","required":true,"secret":true}]})"},
  };
  // Comparing the dumped text, and not parsed values, pins the member order too.
  for (const auto& c : cases) EXPECT_EQ(runnerproto::DumpText(c.got), c.want) << c.name;

  // Index 5 is the "model" case; a case inserted ahead of it would shift the index and break this
  // round trip.
  auto back = runnerproto::FromJSON<Model>(Json::parse(cases[5].want));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->input_token_cost, 0.5);
  // An explicit false has to survive the round trip, because an unset flag has the separate
  // meaning of unknown.
  EXPECT_EQ(back->supports_image_input, false);
  // A member of the wrong type fails the whole decode; it is neither skipped nor replaced by a
  // default.
  auto bad = runnerproto::FromJSON<Model>(Json::parse(R"({"input_token_cost":"x"})"));
  EXPECT_FALSE(bad.has_value());
}

TEST(ModelAdaptersProviderTable, BuiltInProviders) {
  // The order counts as well as the names, as the catalog lists the built-in providers first and
  // in this order.
  EXPECT_EQ(builtInLLMProviderIDs(), (std::vector<std::string>{"anthropic", "openai", "google",
                                                               "openrouter", "zai", "groq"}));
  // The lookup is case-sensitive, and NewAdapter depends on that when it treats "Anthropic" as a
  // custom provider.
  EXPECT_EQ(FindProviderDef("OpenAI"), nullptr);
  const ProviderDef* openai = FindProviderDef("openai");
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->protocol, "openai");
  EXPECT_EQ(openai->auth_scheme, "bearer");
  EXPECT_EQ(openai->default_model, "gpt-4o");
  // These rows leave the endpoint to the adapter's constructor, so NewAdapter passes a base URL on
  // only when the configuration has one.
  for (const char* name : {"anthropic", "openai", "google"}) {
    EXPECT_EQ(FindProviderDef(name)->base_url, "") << name;
  }
  struct PathCase {
    const char* name;
    const char* base_suffix;
    const char* validation_suffix;
  };
  // Just the ends of the URLs are compared, which leaves the host open. In each case the
  // validation path is the base path plus "/models".
  for (const auto& c :
       std::vector<PathCase>{{"openrouter", "/api/v1", "/api/v1/models"},
                             {"zai", "/api/coding/paas/v4", "/api/coding/paas/v4/models"},
                             {"groq", "/openai/v1", "/openai/v1/models"}}) {
    const ProviderDef* d = FindProviderDef(c.name);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->base_url.ends_with(c.base_suffix)) << d->base_url;
    EXPECT_TRUE(d->validation_url.ends_with(c.validation_suffix)) << d->validation_url;
  }
  // Rows without a base URL still carry a full validation URL, since there is nothing to derive it
  // from.
  EXPECT_TRUE(FindProviderDef("anthropic")->validation_url.ends_with("/v1/models"));
  EXPECT_TRUE(FindProviderDef("google")->validation_url.ends_with("/v1beta/models"));
  EXPECT_TRUE(FindProviderDef("openrouter")->known_models.empty());
  // The Anthropic API expects a version header on its requests, which is why this row carries one
  // and the openai row has none.
  EXPECT_EQ(FindProviderDef("anthropic")->extra_headers,
            (std::map<std::string, std::string>{{"anthropic-version", "2023-06-01"}}));
  EXPECT_TRUE(FindProviderDef("openai")->extra_headers.empty());
  // An unknown id is reported as a failure of its own; otherwise the nullopt returned would pass
  // for an unset flag, which is just what the groq/compound check expects.
  auto image = [](const char* provider, const char* id) -> std::optional<bool> {
    for (const KnownModel& m : FindProviderDef(provider)->known_models) {
      if (m.id == id) return m.supports_image_input;
    }
    ADD_FAILURE() << id;
    return std::nullopt;
  };
  EXPECT_EQ(image("zai", "glm-4.6v"), true);
  EXPECT_EQ(image("zai", "glm-4.6"), false);
  EXPECT_EQ(image("groq", "groq/compound"), std::nullopt);
  // A fixed count: adding a model to the zai row means changing the 13 here, and marking one for
  // image input means changing the 3 below.
  EXPECT_EQ(FindProviderDef("zai")->known_models.size(), 13u);
  int with_images = 0;
  for (const KnownModel& m : FindProviderDef("zai")->known_models) {
    // An unset flag counts as no, so just the models marked true add up.
    with_images += m.supports_image_input.value_or(false) ? 1 : 0;
  }
  EXPECT_EQ(with_images, 3);
  // Holds for rows added later too: exactly one configuration key, equal to the shared API key
  // entry, and a documentation link. The size is asserted first because the next line reads
  // element 0.
  for (const ProviderDef& d : builtInProviderDefs()) {
    ASSERT_EQ(d.config_keys.size(), 1u) << d.name;
    EXPECT_EQ(d.config_keys[0], APIKeyConfigKey());
    EXPECT_FALSE(d.model_doc_link.empty());
  }
}

}  // namespace
}  // namespace velmora::llm
