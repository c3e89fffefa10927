#include "base/jsonrpc/rpc_error.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::jsonrpc {
namespace {

// base::Error holds text and causes only, so the error object rides in a
// hidden link of the chain: the error the caller sees (text: the message)
// has one cause, the carrier, whose text is the object as JSON and whose one
// cause is ErrRemote. Wrapping keeps both links, so AsRPCError still finds
// the object under any number of prefixes.
bool isCarrier(const base::Error& e) {
  auto causes = e.Causes();
  return causes.size() == 1 && causes[0].SameAs(ErrRemote);
}

std::optional<ErrorObject> decodeCarrier(const base::Error& carrier) {
  auto v = base::ParseJSON(carrier.message());
  if (!v || !v->is_object()) return std::nullopt;
  ErrorObject out;
  const nlohmann::json& o = *v;
  if (auto it = o.find("code"); it != o.end() && it->is_number_integer()) {
    out.code = it->get<int64_t>();
  }
  if (auto it = o.find("message"); it != o.end() && it->is_string()) {
    out.message = it->get<std::string>();
  }
  if (auto it = o.find("data"); it != o.end() && it->is_string()) {
    out.data = it->get<std::string>();
  }
  return out;
}

std::optional<ErrorObject> find(const base::Error& err) {
  if (isCarrier(err)) return decodeCarrier(err);
  for (const base::Error& cause : err.Causes()) {
    if (auto found = find(cause)) return found;
  }
  return std::nullopt;
}

}  // namespace

base::Error RPCError(const ErrorObject& e) {
  nlohmann::ordered_json o = {{"code", e.code}, {"message", e.message}, {"data", e.data}};
  base::Error carrier = base::Error::WithCause(base::DumpJSON(o), ErrRemote);
  return base::Error::WithCause(e.message, carrier);
}

std::optional<ErrorObject> AsRPCError(const base::Error& err) { return find(err); }

}  // namespace velmora::jsonrpc
