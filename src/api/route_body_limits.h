// The request body limit of every route, for the HTTP server's per-route
// hook. Each route takes what its records need: a sign-in route a token, an
// ordinary JSON route about a mebibyte, a file save or an upload its own
// cap. A body past the limit is refused before it is read (declared length)
// or as it arrives (chunked), so a hostile body never reaches a parser.
//
//   http::ServerOptions opts;
//   opts.body_limit = RouteBodyLimit;
//
// The route of a request is found in the route table the way the router
// finds it, by the handler the row names; a path the table does not know
// gets the ordinary JSON limit. Uploads and local-path copies leave the
// answer to their handlers, which check the caller and the chat first.
//
// Thread-safety: pure functions over the immutable route table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/http/server.h"

namespace velmora::api {

// A sign-in request: a provider's access token (a signed token of a few
// KiB) and two short texts.
inline constexpr int64_t kSignInBodyBytes = 16 << 10;
// A public route of a runner bridge: ids, names and paths of one device.
inline constexpr int64_t kRunnerBridgeBodyBytes = 64 << 10;
// An ordinary JSON route: a prompt of at most 1 MiB and its record.
inline constexpr int64_t kJSONBodyBytes = (1 << 20) + (4 << 10);
// An MCP call: its largest arguments are workflow artifact data, which the
// artifact routes take up to kJSONBodyBytes; twice that leaves room for a
// client that sends them as one escaped string inside the call.
inline constexpr int64_t kMCPBodyBytes = 2 * kJSONBodyBytes;
// A feedback report: four attachments of 2 MiB each as base64, and the
// message with its context.
inline constexpr int64_t kFeedbackBodyBytes = 12 << 20;

// The limit of the route `method` `path` (decoded path), or nullopt where
// the server's own limit is the route's.
std::optional<http::BodyLimit> RouteBodyLimit(std::string_view method, std::string_view path);

// The handler name of the route table row the router picks for `method`
// `path` among all rows, or "" when none matches.
std::string_view RouteHandlerName(std::string_view method, std::string_view path);

}  // namespace velmora::api
