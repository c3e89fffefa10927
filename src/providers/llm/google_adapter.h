// The adapter for Google Gemini models, over plain HTTP with server-sent
// events ("data: " lines).
//
//   auto adapter = llm::NewGoogleAdapter(key, {llm::WithGoogleBaseURL(url)});
//   auto stream = (*adapter)->Stream(ctx, messages, {.model = "gemini-2.0-flash"});
//   // here the request was sent and its status checked before Stream returns
//   while (auto ev = (*stream)->Next()) { ... }
//
// `Stream` posts to "<base>/v1beta/models/<model>:streamGenerateContent?alt=sse"
// and fails directly when the request cannot be sent or is answered with a
// status other than 200. The body is read as "data: " lines of at most 1 MiB
// each (a longer line ends the call with an error); a payload that is not
// JSON is logged and skipped. Every function call and every response gets a
// fresh random id, since the service names neither.
//
// Beyond the plain mapping: a reply whose finish reason is "MAX_TOKENS" ends
// with TokenLimitError (its text came as tokens, a function call of it is
// never handed out), and an error object the service puts into the stream
// ends it with that error.
//
// Thread-safety: immutable after construction; Stream may run concurrently.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/client/client.h"
#include "base/log/log.h"
#include "providers/llm/adapter.h"

namespace velmora::llm {

struct GoogleConfig {
  std::string base_url;  // empty: DefaultEndpoints().google
  log::Logger logger = log::Default();
  std::optional<http::ClientOptions> http;  // absent: AdapterClientOptions()
};
using GoogleOption = std::function<void(GoogleConfig&)>;

GoogleOption WithGoogleBaseURL(std::string url);
GoogleOption WithGoogleLogger(log::Logger logger);
GoogleOption WithGoogleHTTPOptions(http::ClientOptions options);

// A data line with its line end must fit in this many bytes.
inline constexpr size_t kGoogleMaxLineBytes = 1024 * 1024;

class GoogleAdapter final : public Adapter {
 public:
  using Json = nlohmann::ordered_json;

  Capabilities GetCapabilities() const override;
  ProviderMetadata GetMetadata() const override;
  base::Result<std::vector<Model>> ListModels(const base::Context& ctx) const override;
  std::string Provider() const override { return "google"; }
  base::Result<std::unique_ptr<EventStream>> Stream(const base::Context& ctx,
                                                    const std::vector<Message>& messages,
                                                    const StreamOptions& options) const override;

  const std::string& BaseURL() const { return base_url_; }

  // The request body (options with the temperature already resolved).
  static Json buildPayload(const std::vector<Message>& messages, const StreamOptions& options);
  // The contents of the conversation (null when there is none); the system
  // messages' texts, joined by a blank line, go to `system_text`.
  static Json convertMessages(const std::vector<Message>& messages, std::string& system_text);
  // The function declarations of the tools.
  static Json convertTools(const std::vector<Tool>& tools);
  // The members of a JSON Schema object the API accepts, at every depth.
  static Json filterSchemaForGoogle(const Json& schema);
  // The error of an answer with a status other than 200.
  static ProviderError handleErrorResponse(int status, std::string_view body);
  // The error of a transport or read failure.
  static ProviderError normalizeError(const base::Error& err);

 private:
  friend base::Result<std::unique_ptr<GoogleAdapter>> NewGoogleAdapter(
      const std::string& api_key, const std::vector<GoogleOption>& options);
  GoogleAdapter() = default;

  std::string api_key_;
  std::string base_url_;
  log::Logger logger_;
  // Shared with the streams, which may outlive the adapter.
  std::shared_ptr<const http::Client> client_;
};

// An empty key fails with MissingAPIKeyError("google").
base::Result<std::unique_ptr<GoogleAdapter>> NewGoogleAdapter(
    const std::string& api_key, const std::vector<GoogleOption>& options = {});

}  // namespace velmora::llm
