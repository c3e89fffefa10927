// HTTP middleware of the error-report client.
//
// The middleware gives every request a scope of its own, holding the client
// and a filtered copy of the request, and puts it into the request's context,
// so code further in can report with the request attached. A C++ exception
// escaping the handler (a crash) is reported, then thrown again when asked.
//
//   http::Middleware mw = sentry::NewHTTPMiddleware(client, {.repanic = true});
//   http::Handler h = mw(inner);
//   ...
//   if (const sentry::Scope* scope = sentry::ScopeFromContext(r.context)) {
//     scope->client->CaptureMessage("...", {}, {}, &*scope->request);
//   }
//
// Thread-safety: the returned middleware and handlers are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/sentry/client.h"
#include "base/sentry/event.h"

namespace velmora::sentry {

struct HTTPMiddlewareOptions {
  // Throw a caught exception again after reporting it.
  bool repanic = false;
  // Wait (up to `timeout`) for a crash report to be delivered before going on.
  bool wait_for_delivery = false;
  std::chrono::milliseconds timeout{2000};
};

// The report scope of one request.
struct Scope {
  std::shared_ptr<Client> client;
  std::optional<RequestInfo> request;
};

// Wraps handlers as described above. `client` must not be null.
http::Middleware NewHTTPMiddleware(std::shared_ptr<Client> client, HTTPMiddlewareOptions options);

// The scope the middleware put into `ctx`, or nullptr.
const Scope* ScopeFromContext(const base::Context& ctx);

// What an event may tell about `r`: method, "http://<host><path>", the query
// with sensitive values redacted, and the headers without credentials or
// session data (see IsSensitiveHeaderName). Never cookies, never the body.
RequestInfo NewRequestInfo(const http::Request& r);

}  // namespace velmora::sentry
