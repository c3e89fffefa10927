/*
 * Builds provider failures as plain values and renders them as text. The three factory functions
 * fill in fixed fields, Text() formats them, and ToError() wraps that text in a base::Error.
 */
#include "providers/llm/provider_error.h"

#include <fmt/format.h>

#include <cmath>

namespace velmora::llm {
namespace {

std::string retryAfterText(std::chrono::duration<double> d) {
  double secs = d.count();
  if (secs < 60) return fmt::format("{} seconds", static_cast<int64_t>(secs));
  if (secs >= 3600) return fmt::format("{:.1f} hours", secs / 3600);
  return fmt::format("{} minutes", static_cast<int64_t>(secs / 60));
}

}  // namespace

std::string ProviderError::Text() const {
  std::string out = status_code > 0
                        ? fmt::format("{}: {} (status={}, retryable={})", provider, message,
                                      status_code, retryable)
                        : fmt::format("{}: {} (retryable={})", provider, message, retryable);
  // Tests whether a delay is present, not its size, so a delay of zero still adds ", retry after 0
  // seconds".
  if (retry_after) out += ", retry after " + retryAfterText(*retry_after);
  return out;
}

base::Error ProviderError::ToError() const {
  if (raw) return base::Error::WithCause(Text(), *raw);
  return base::Error::New(Text());
}

ProviderError MissingAPIKeyError(std::string provider) {
  return ProviderError{.category = std::string(kCategoryInvalidRequest),
                       .message = "API key is required",
                       .status_code = 400,
                       .retryable = false,
                       .provider = std::move(provider)};
}

// ctx_err is copied into raw, so the result does not depend on the caller's object, and ToError()
// takes its WithCause branch.
ProviderError ContextCancelledError(std::string provider, const base::Error& ctx_err) {
  return ProviderError{.category = std::string(kCategoryExecution),
                       .message = std::string(kContextCancelledMessage),
                       .status_code = 0,
                       .retryable = true,
                       .provider = std::move(provider),
                       .raw = ctx_err};
}

ProviderError TokenLimitError(std::string provider) {
  return ProviderError{.category = std::string(kCategoryExecution),
                       .message = std::string(kTokenLimitMessage),
                       .status_code = 0,
                       .retryable = false,
                       .provider = std::move(provider)};
}

}  // namespace velmora::llm
