// The adapter for every provider that speaks the OpenAI Chat Completions
// streaming API: OpenAI, OpenRouter, Groq, z.ai and custom OpenAI-compatible
// endpoints.
//
//   auto adapter = llm::NewOpenAIAdapter(key, {llm::WithOpenAIProviderName("groq"),
//                                              llm::WithOpenAIBaseURL(url)});
//   auto stream = (*adapter)->Stream(ctx, messages, {.model = "llama-3.3-70b-versatile"});
//
// `Stream` sends nothing: the POST to "<base>/chat/completions" goes out on
// the stream's first Next, and every failure, the unreachable endpoint
// included, arrives as the error event.
//
// Thread-safety: immutable after construction; Stream may run concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/client/client.h"
#include "base/log/log.h"
#include "providers/llm/adapter.h"

namespace velmora::llm {

struct OpenAIConfig {
  std::string base_url;  // empty: DefaultEndpoints().openai
  std::map<std::string, std::string> headers;
  log::Logger logger = log::Default();
  std::string provider_name = "openai";
  bool allow_missing_api_key = false;
  std::optional<ProviderMetadata> metadata;
  std::optional<Capabilities> capabilities;
  std::optional<http::ClientOptions> http;  // absent: AdapterClientOptions()
};
using OpenAIOption = std::function<void(OpenAIConfig&)>;

OpenAIOption WithOpenAIProviderName(std::string name);
OpenAIOption WithOpenAIBaseURL(std::string url);
OpenAIOption WithOpenAIAllowMissingAPIKey();
OpenAIOption WithOpenAIMetadata(ProviderMetadata metadata);
OpenAIOption WithOpenAICapabilities(Capabilities capabilities);
// A later header of the same name replaces the value.
OpenAIOption WithOpenAIHeader(std::string name, std::string value);
OpenAIOption WithOpenAILogger(log::Logger logger);
OpenAIOption WithOpenAIHTTPOptions(http::ClientOptions options);

class OpenAIAdapter final : public Adapter {
 public:
  using Json = nlohmann::ordered_json;

  Capabilities GetCapabilities() const override;
  ProviderMetadata GetMetadata() const override;
  base::Result<std::vector<Model>> ListModels(const base::Context& ctx) const override;
  std::string Provider() const override { return provider_name_; }
  base::Result<std::unique_ptr<EventStream>> Stream(const base::Context& ctx,
                                                    const std::vector<Message>& messages,
                                                    const StreamOptions& options) const override;

  // The endpoint root the adapter posts under (the configured or default one).
  const std::string& BaseURL() const { return base_url_; }
  // The headers every request carries besides the content headers: the
  // bearer credential (none without a key) and the extra headers.
  const http::Headers& RequestHeaders() const { return request_headers_; }

  // The request body without "stream" (options with the temperature already
  // resolved).
  Json buildParams(const std::vector<Message>& messages, const StreamOptions& options) const;
  static Json convertMessages(const std::vector<Message>& messages, const std::string& model);
  static Json convertTools(const std::vector<Tool>& tools);
  // Classifies an error by its lower-cased text; the status is the category's.
  ProviderError normalizeError(const base::Error& err) const;

 private:
  friend base::Result<std::unique_ptr<OpenAIAdapter>> NewOpenAIAdapter(
      const std::string& api_key, const std::vector<OpenAIOption>& options);
  OpenAIAdapter() = default;

  std::string provider_name_;
  std::string base_url_;
  http::Headers request_headers_;
  log::Logger logger_;
  std::optional<ProviderMetadata> metadata_;
  std::optional<Capabilities> capabilities_;
  std::shared_ptr<const http::Client> client_;  // shared with the streams it starts
};

// Fails with MissingAPIKeyError(provider name) for an empty key unless the
// missing key is allowed; without a key no "authorization" header goes out.
base::Result<std::unique_ptr<OpenAIAdapter>> NewOpenAIAdapter(
    const std::string& api_key, const std::vector<OpenAIOption>& options = {});

struct OpenRouterConfig {
  std::string site_url;   // "HTTP-Referer" when set; nothing sets it
  std::string site_name;  // "X-Title" when set; nothing sets it
  std::string base_url;   // default: the "openrouter" row's base URL
};
using OpenRouterOption = std::function<void(OpenRouterConfig&)>;
OpenRouterOption WithOpenRouterBaseURL(std::string url);

// The OpenAI adapter named "openrouter" at OpenRouter's endpoint; an empty
// key always fails.
base::Result<std::unique_ptr<OpenAIAdapter>> NewOpenRouterAdapter(
    const std::string& api_key, const std::vector<OpenRouterOption>& options = {});

// The model id, lower-cased, begins with "o1", "o3" or "o4".
bool isOSeriesModel(std::string_view model);

}  // namespace velmora::llm
