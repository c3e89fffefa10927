// JSON-RPC 2.0 error objects, and carrying one inside a base::Error.
//
// A peer's error reply keeps its `code`, `message` and `data` all the way up
// through whatever wraps it, so a caller can pass it on unchanged:
//
//   auto r = conn.Call(ctx, "permission/request", params);
//   if (!r) {
//     if (auto e = jsonrpc::AsRPCError(r.error())) return conn.ReplyError(ctx, id, *e);
//     return conn.ReplyError(ctx, id, {jsonrpc::kInternalError, r.error().message()});
//   }
//
// `RPCError` makes such an error (its text is the error object's message)
// and `AsRPCError` finds the nearest one in an error's chain of causes.
//
// Thread-safety: pure values and functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::jsonrpc {

// The standard codes of JSON-RPC 2.0.
inline constexpr int64_t kParseError = -32700;
inline constexpr int64_t kInvalidRequest = -32600;
inline constexpr int64_t kMethodNotFound = -32601;
inline constexpr int64_t kInvalidParams = -32602;
inline constexpr int64_t kInternalError = -32603;

// The notification by which a peer withdraws a request of its own, naming
// its id: {"id": ID}.
inline constexpr std::string_view kCancelRequestMethod = "$/cancel_request";

// The `error` member of an error reply.
struct ErrorObject {
  int64_t code = 0;
  std::string message;
  // The `data` member as compact JSON text; empty when absent.
  std::string data;

  bool operator==(const ErrorObject&) const = default;
};

// Every error made by RPCError is this one somewhere in its chain:
// Is(err, ErrRemote) tells an error reply from a local failure.
inline const base::Error ErrRemote = base::Error::New("jsonrpc: error reply");

// An error whose text is `e.message` and which carries `e` for AsRPCError.
base::Error RPCError(const ErrorObject& e);

// The error object nearest the top of `err`'s chain, if any.
std::optional<ErrorObject> AsRPCError(const base::Error& err);

}  // namespace velmora::jsonrpc
