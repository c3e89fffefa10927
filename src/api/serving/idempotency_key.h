// The idempotency key of a request that may be repeated safely (a turn
// start, a queued message): the body's key when it has one, else the
// "Idempotency-Key" header.
//
//   std::string key = resolveIdempotencyKey(body.idempotency_key,
//                                           r.headers.Get(kIdempotencyKeyHeader));
//   if (key.empty()) { /* no durable command: the request simply runs */ }
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"

namespace velmora::api {

inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";

// The body key trimmed of surrounding white space when that leaves text,
// otherwise the trimmed header value; may be empty.
std::string resolveIdempotencyKey(std::string_view body_key, std::string_view header_value);

// resolveIdempotencyKey with the request's "Idempotency-Key" header. Routes
// that read only the header pass an empty body key.
std::string runtimeCommandIdempotencyKey(const http::Request& r, std::string_view body_key);

}  // namespace velmora::api
