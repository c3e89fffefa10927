// The adapter for Anthropic's Messages API.
//
//   auto adapter = llm::NewAnthropicAdapter(key, {llm::WithAnthropicBaseURL(url)});
//   auto stream = (*adapter)->Stream(ctx, messages, {.model = "claude-sonnet-4-20250514"});
//   while (auto ev = (*stream)->Next()) { ... }
//
// `Stream` sends nothing: the POST to "<base>/v1/messages" goes out on the
// stream's first Next, and every failure, the unreachable endpoint included,
// arrives as the error event. The conversation's system text and its first
// two conversation messages carry prompt-cache marks.
//
// Beyond a plain event mapping, a stream keeps three promises the turn loop
// relies on: a reply the service cut at `max_tokens` ends with
// TokenLimitError (the text streamed so far still came as tokens, a tool call
// cut by the limit is never handed out); an "error" event inside the stream
// ends it with that error, normalised; a body that ends before "message_stop"
// is a failure, not a completion.
//
// Thread-safety: immutable after construction; Stream may run concurrently.
#pragma once

#include <functional>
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

struct AnthropicConfig {
  std::string base_url;  // empty: DefaultEndpoints().anthropic
  log::Logger logger = log::Default();
  std::optional<http::ClientOptions> http;  // absent: AdapterClientOptions()
};
using AnthropicOption = std::function<void(AnthropicConfig&)>;

AnthropicOption WithAnthropicBaseURL(std::string url);
AnthropicOption WithAnthropicLogger(log::Logger logger);
AnthropicOption WithAnthropicHTTPOptions(http::ClientOptions options);

// The "anthropic-version" header every request carries.
inline constexpr std::string_view kAnthropicAPIVersion = "2023-06-01";
// The output budget of a request whose options name none.
inline constexpr int64_t kAnthropicDefaultMaxTokens = 4096;

class AnthropicAdapter final : public Adapter {
 public:
  using Json = nlohmann::ordered_json;

  Capabilities GetCapabilities() const override;
  ProviderMetadata GetMetadata() const override;
  base::Result<std::vector<Model>> ListModels(const base::Context& ctx) const override;
  std::string Provider() const override { return "anthropic"; }
  base::Result<std::unique_ptr<EventStream>> Stream(const base::Context& ctx,
                                                    const std::vector<Message>& messages,
                                                    const StreamOptions& options) const override;

  // The API root the adapter posts "/v1/messages" under.
  const std::string& BaseURL() const { return base_url_; }

  // The request body without "stream" (options with the temperature already
  // resolved).
  static Json buildRequest(const std::vector<Message>& messages, const StreamOptions& options);
  // The Anthropic messages of the conversation; the system messages' texts,
  // joined by a blank line, go to `system_text`.
  static Json convertMessages(const std::vector<Message>& messages, std::string& system_text);
  static Json convertTools(const std::vector<Tool>& tools);
  // Classifies an error by its lower-cased text, first matching row wins.
  static ProviderError normalizeError(const base::Error& err);
  // The error an "error" event inside the stream stands for; `data` is the
  // event's JSON text.
  static ProviderError streamError(std::string_view data);

 private:
  friend base::Result<std::unique_ptr<AnthropicAdapter>> NewAnthropicAdapter(
      const std::string& api_key, const std::vector<AnthropicOption>& options);
  AnthropicAdapter() = default;

  std::string api_key_;
  std::string base_url_;
  log::Logger logger_;
  // Shared with the streams, which may outlive the adapter.
  std::shared_ptr<const http::Client> client_;
};

// An empty key fails with MissingAPIKeyError("anthropic").
base::Result<std::unique_ptr<AnthropicAdapter>> NewAnthropicAdapter(
    const std::string& api_key, const std::vector<AnthropicOption>& options = {});

}  // namespace velmora::llm
