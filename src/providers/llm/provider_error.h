// The normalised model failure: every adapter turns its failures (HTTP error
// statuses, transport errors, errors inside a stream, cancellation) into one
// `ProviderError`, whose text is what a failed turn shows its user.
//
//   llm::ProviderError err{.category = llm::kCategoryRateLimit,
//                          .message = "429 Too Many Requests: {...}",
//                          .status_code = 429, .retryable = true,
//                          .provider = "openai", .raw = cause};
//   err.Text();     // "openai: 429 Too Many Requests: {...} (status=429, retryable=true)"
//   err.ToError();  // a base::Error with that text and `raw` as its cause
//
// A plain value, safe to copy between threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::llm {

using ErrorCategory = std::string;
inline constexpr std::string_view kCategoryExecution = "execution";
inline constexpr std::string_view kCategoryInvalidRequest = "invalid_request";
inline constexpr std::string_view kCategoryAuthentication = "authentication";
inline constexpr std::string_view kCategoryRateLimit = "rate_limit";
inline constexpr std::string_view kCategoryContextLength = "context_length";
inline constexpr std::string_view kCategoryContentFilter = "content_filter";
inline constexpr std::string_view kCategoryServerError = "server_error";
inline constexpr std::string_view kCategoryUnknown = "unknown";

// The message of the cancellation error every stream ends with once its
// context has ended.
inline constexpr std::string_view kContextCancelledMessage = "context cancelled";
// The message of the error a response gets that the provider cut at the
// output token limit: such a reply is not a clean completion.
inline constexpr std::string_view kTokenLimitMessage = "response stopped at the output token limit";

struct ProviderError {
  ErrorCategory category;
  std::string message;  // the provider's or transport's text as received
  int status_code = 0;  // the HTTP status the failure stands for; 0 for none
  bool retryable = false;
  std::optional<std::chrono::duration<double>> retry_after;
  std::string provider;
  std::optional<base::Error> raw;  // the underlying error, if any

  // "%s: %s (status=%d, retryable=%v)" with provider, message, status and the
  // flag, or "%s: %s (retryable=%v)" when the status is 0; then, when
  // retry_after is set, ", retry after " and "%d seconds" (under a minute,
  // truncated), "%d minutes" (under an hour, truncated) or "%.1f hours".
  std::string Text() const;

  // A base::Error whose message is Text() and whose cause is `raw`.
  base::Error ToError() const;
};

// "API key is required", invalid_request, 400, not retryable: what every
// adapter constructor fails with for an empty key.
ProviderError MissingAPIKeyError(std::string provider);

// The error a stream ends with once its context ended: "execution", "context
// cancelled", status 0, retryable, the context's error as the cause.
ProviderError ContextCancelledError(std::string provider, const base::Error& ctx_err);

// The error of a reply cut at the output token limit: "execution",
// kTokenLimitMessage, status 0, not retryable.
ProviderError TokenLimitError(std::string provider);

}  // namespace velmora::llm
