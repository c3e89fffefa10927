// Handlers and middleware.
//
// A `Handler` answers one request synchronously on the request's thread.
// A `Middleware` wraps a handler into another (logging, auth, error reports):
//
//   http::Middleware with_header = [](http::Handler next) -> http::Handler {
//     return [next](http::ResponseWriter& w, http::Request& r) {
//       w.Header().Set("X-Frame-Options", "DENY");
//       next(w, r);
//     };
//   };
//
// Thread-safety: a handler may be called from many request threads at once,
// so whatever it captures must be safe for that.
#pragma once

#include <functional>

#include "base/http/request.h"
#include "base/http/response_writer.h"

namespace velmora::http {

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

}  // namespace velmora::http
