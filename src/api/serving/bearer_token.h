// The bearer token of a request, shared by the runner gateway and the routes
// that authenticate by their own tokens (runner bridges).
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string>

#include "base/http/request.h"

namespace velmora::api {

// The token of an Authorization header of exactly "Bearer <token>" (capital
// B, one blank), trimmed; nullopt when absent, empty or of another scheme.
std::optional<std::string> BearerToken(const http::Request& r);

}  // namespace velmora::api
