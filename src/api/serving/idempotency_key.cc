#include "api/serving/idempotency_key.h"

#include "base/strings.h"

namespace velmora::api {

std::string resolveIdempotencyKey(std::string_view body_key, std::string_view header_value) {
  std::string_view body = base::TrimSpace(body_key);
  if (!body.empty()) return std::string(body);
  return std::string(base::TrimSpace(header_value));
}

std::string runtimeCommandIdempotencyKey(const http::Request& r, std::string_view body_key) {
  return resolveIdempotencyKey(body_key, r.headers.Get(kIdempotencyKeyHeader));
}

}  // namespace velmora::api
