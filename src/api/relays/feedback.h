// The feedback relay: a user's message, an optional contact address, free
// context and up to four small files, checked here and forwarded to the
// maker's feedback endpoint, whose verdict comes back in a fixed form.
//
//   auto send = NewFeedbackHandler({.upstream_endpoint = base::Getenv("VELMORA_FEEDBACK_URL")});
//
// The route is public, so each client address may send ten requests a
// minute; every refusal of the body is a 400 before anything leaves.
//
// Thread-safety: the handler may serve many requests at once; the rate
// limiter has its own mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client/client.h"
#include "base/http/handler.h"

namespace velmora::api {

inline constexpr size_t kFeedbackMessageMaxChars = 5000;
inline constexpr size_t kFeedbackMaxAttachments = 4;
inline constexpr size_t kFeedbackAttachmentMaxBytes = 2 << 20;
inline constexpr int kFeedbackRequestsPerMinute = 10;

struct FeedbackHandlerOptions {
  // The maker's feedback endpoint; blank: nothing is sent and a valid
  // report answers 502 "failed to deliver feedback".
  std::string upstream_endpoint;
  // Null: a client with an 8-second overall time-out.
  std::shared_ptr<const http::Client> client;
  // Requests one client address may make per minute; 0: no limit.
  int requests_per_minute = kFeedbackRequestsPerMinute;
  // The rate limiter's clock; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

http::Handler NewFeedbackHandler(FeedbackHandlerOptions options);

// One RFC 5322 address, bare or as "Display Name <local@domain>".
bool isFeedbackEmail(std::string_view text);

// The last path element of an uploaded name ("C:\\a\\b.txt" -> "b.txt"); ""
// when nothing is left.
std::string sanitizeFeedbackAttachmentName(std::string_view name);

}  // namespace velmora::api
