// The outbound GET used to fetch a JSON Web Key Set.
//
// Key sets live at an address chosen by configuration, so the fetch is a
// plain HTTP(S) GET with a bounded time and a bounded body.
//
//   VM_RETURN_IF_ERROR(CheckRequestURL(url));      // "parse \"x\": ..." unchanged upstream
//   base::Result<HTTPGetResponse> resp = HTTPGet(ctx, url);
//
// Thread-safety: thread-safe; each call uses its own connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::auth {

// The status and body of a completed GET.
struct HTTPGetResponse {
  int status = 0;
  std::string body;
};

// A client for one GET. Errors are transport failures (the request could not
// be completed), never a non-2xx status.
using JWKSHTTPClient =
    std::function<base::Result<HTTPGetResponse>(const base::Context& ctx, const std::string& url)>;

// Largest key-set body accepted; a larger one fails the fetch.
inline constexpr size_t kMaxJWKSBodyBytes = 1 << 20;

// Ok when `url` is an absolute http or https address a request can be made
// for; otherwise "parse <quoted url>: <reason>".
base::Status CheckRequestURL(const std::string& url);

// GETs `url` through the shared HTTP client (http and https only, redirects
// followed up to 10 times), ending when `ctx` is done or its deadline passes.
// Transport errors read "Get <quoted url>: <reason>"; a body over
// kMaxJWKSBodyBytes is one.
base::Result<HTTPGetResponse> HTTPGet(const base::Context& ctx, const std::string& url);

}  // namespace velmora::auth
