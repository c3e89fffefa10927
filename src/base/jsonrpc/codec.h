// The JSON-RPC 2.0 envelope as text, for whoever writes messages without a
// Connection (one HTTP request and its answer, a request to an outside
// service) and for the Connection itself, so the envelope is written in one
// place.
//
//   std::string body = jsonrpc::EncodeRequest(RequestID("1"), "tools/call", params);
//   std::string reply = jsonrpc::EncodeErrorReply(&id, {jsonrpc::kMethodNotFound, "no"});
//
// Members go in the order "jsonrpc", "id", "method", "params" for requests
// and "jsonrpc", "id", "result" | "error" for replies; text is compact, with
// the escaping of base::DumpJSON.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/jsonrpc/rpc_error.h"

namespace velmora::jsonrpc {

using Json = nlohmann::ordered_json;

// The id of a request as its compact JSON text ("7", "\"7\"" or "null"), so
// that a reply carries back the same JSON value.
class RequestID {
 public:
  RequestID() = default;  // null
  explicit RequestID(std::string json_text) : text_(std::move(json_text)) {}
  const std::string& text() const { return text_; }
  bool operator==(const RequestID&) const = default;

 private:
  std::string text_ = "null";
};

// A request with `id`; `params` is left out when null.
std::string EncodeRequest(const RequestID& id, std::string_view method, const Json& params);
// A notification (no "id" member); `params` is left out when null.
std::string EncodeNotification(std::string_view method, const Json& params);
// A reply whose result is `result_text`, JSON text written as it is. A null
// `id` leaves the "id" member out (an answer to no request at all).
std::string EncodeResultReply(const RequestID* id, std::string_view result_text);
// An error reply; `e.data`, when not valid JSON text, goes as a JSON string.
std::string EncodeErrorReply(const RequestID* id, const ErrorObject& e);

// The error object of an "error" member; code 0 and an empty message where
// the member is missing or of another type.
ErrorObject DecodeErrorObject(const Json& error);

}  // namespace velmora::jsonrpc
