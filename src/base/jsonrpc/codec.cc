/*
 * Builds JSON-RPC envelopes by appending text in a fixed member order, and reads an error object
 * back into a struct. Requests and notifications share one builder and differ only in whether it
 * gets an id. Method names, params, messages and error data go through base::DumpJSON, while ids
 * and results are already JSON text and are copied in unchanged.
 */
#include "base/jsonrpc/codec.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::jsonrpc {
namespace {

std::string jsonString(std::string_view s) { return base::DumpJSON(Json(std::string(s))); }

void appendID(std::string& out, const RequestID* id) {
  if (id == nullptr) return;
  out += R"(,"id":)";
  out += id->text();
}

std::string requestText(const RequestID* id, std::string_view method, const Json& params) {
  std::string out = R"({"jsonrpc":"2.0")";
  appendID(out, id);
  out += R"(,"method":)";
  out += jsonString(method);
  if (!params.is_null()) {
    out += R"(,"params":)";
    out += base::DumpJSON(params);
  }
  out += '}';
  return out;
}

}  // namespace

std::string EncodeRequest(const RequestID& id, std::string_view method, const Json& params) {
  return requestText(&id, method, params);
}

std::string EncodeNotification(std::string_view method, const Json& params) {
  return requestText(nullptr, method, params);
}

std::string EncodeResultReply(const RequestID* id, std::string_view result_text) {
  std::string out;
  // The fixed pieces take 33 characters with an id, so 40 leaves a little room and the appends
  // below need no second allocation.
  out.reserve(40 + (id ? id->text().size() : 0) + result_text.size());
  out += R"({"jsonrpc":"2.0")";
  appendID(out, id);
  out += R"(,"result":)";
  out += result_text;
  out += '}';
  return out;
}

std::string EncodeErrorReply(const RequestID* id, const ErrorObject& e) {
  std::string out = R"({"jsonrpc":"2.0")";
  appendID(out, id);
  out += R"(,"error":{"code":)";
  out += std::to_string(e.code);
  out += R"(,"message":)";
  out += jsonString(e.message);
  if (!e.data.empty()) {
    out += R"(,"data":)";
    // Written as it is only when it is JSON; anything else goes as a string.
    auto parsed = base::ParseOrderedJSON(e.data);
    out += parsed ? base::DumpJSON(*parsed) : jsonString(e.data);
  }
  out += "}}";
  return out;
}

ErrorObject DecodeErrorObject(const Json& err) {
  ErrorObject e;
  if (!err.is_object()) return e;
  // Signed and unsigned integers both count here; a code of 1.5 or "1" leaves the default in
  // place.
  if (auto c = err.find("code"); c != err.end() && c->is_number_integer()) {
    e.code = c->get<int64_t>();
  }
  if (auto m = err.find("message"); m != err.end() && m->is_string()) {
    e.message = m->get<std::string>();
  }
  // Kept as JSON text, the form EncodeErrorReply parses again: the string x is stored with its
  // quotes, and a null as the word null.
  if (auto d = err.find("data"); d != err.end()) e.data = base::DumpJSON(*d);
  return e;
}

}  // namespace velmora::jsonrpc
