// Request routing by method and path pattern.
//
// A pattern is "METHOD /path" or "/path" (any method). Path segments are
// literal text, a parameter "{name}" (one non-empty segment), a final
// "{name...}" (the rest of the path, possibly empty) or a final "*" (the
// rest, lowest precedence of all: "/*" catches whatever nothing else takes).
//
//   http::Router router;
//   (void)router.Handle("GET /api/chats/{id}", GetChat);
//   (void)router.Handle("GET /api/chats/{id}/turns/{turn_id}/stream", StreamTurn);
//   (void)router.Handle("/*", ServeFrontend);
//   server->Serve(router.AsHandler());
//
// Matching: at each position a literal segment beats a parameter, which beats
// "{rest...}", which beats "*"; when the preferred branch fails further down,
// the next one is tried. Segments are percent-decoded one by one, so "%2F"
// stays inside its segment. A route for the method beats an any-method route
// on the same path; GET routes also answer HEAD. No path match gives 404
// "404 page not found"; a path match without a method match gives 405 with
// an Allow header. A trailing slash is just an empty last segment: "/a/" is
// a different path from "/a".
//
// Thread-safety: call Handle before serving; ServeHTTP is thread-safe after.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"

namespace velmora::http {

// See the header comment. Thread-safety: Handle before serving; ServeHTTP
// thread-safe afterwards.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern`. Fails on a malformed pattern and on a
  // pattern that duplicates an earlier one (same method, same shape; the
  // parameter names do not count).
  base::Status Handle(std::string_view pattern, Handler handler);

  // Routes the request: sets r's path values for the matched parameters and
  // calls the handler, or answers 404/405 itself.
  void ServeHTTP(ResponseWriter& w, Request& r);

  // A handler that calls ServeHTTP; the router must outlive it.
  Handler AsHandler();

  struct Node;

 private:
  std::unique_ptr<Node> root_;
};

}  // namespace velmora::http
