// The closed set of records that travel as notifications, and the names each
// side sends them under. The server sends a turn, its cancellation and
// terminal input; the runner sends turn events and the closing lifecycle,
// session state, agent debug traffic and process state, terminal output and
// exits, and audit records.
//
//   Message m = CancelTurn{.turn_id = "turn_1"};
//   VM_ASSIGN_OR_RETURN(std::string_view method, ServerMethodFor(m));  // "turn/cancel"
//   conn.Notify(method, MessageParams(m));
//
// Each side's table holds only the kinds it sends, so a runner record handed
// to the server's sender (or the reverse) is refused instead of going out.
// Also here: how the params of an incoming request or notification are read.
//
// Thread-safety: pure functions over plain values, callable from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"
#include "runnerproto/acp_debug.h"
#include "runnerproto/acp_session.h"
#include "runnerproto/audit.h"
#include "runnerproto/terminal.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// A notification record: server to runner the first four, runner to server
// the other eight.
using Message = std::variant<DispatchTurn, CancelTurn, TerminalInput, TerminalResize,  //
                             TurnEvent, TurnLifecycle, ACPSessionStateSnapshot, ACPDebugEvent,
                             ACPProcessState, TerminalOutput, TerminalExit, AuditEvent>;

// The held record's type name ("TurnEvent").
std::string_view MessageTypeName(const Message& m);

// The method the server sends `m` under ("turn/dispatch", "turn/cancel",
// "terminal/input", "terminal/resize"); any other record is refused with
// "runner endpoint: not an engine→runner message: <type name>".
base::Result<std::string_view> ServerMethodFor(const Message& m);

// The method the runner sends `m` under ("turn/update", "turn/lifecycle",
// "session/state", "session/debug/event", "session/process/state",
// "terminal/output", "terminal/exit", "audit/event"); any other record is
// refused with "runner client: not a runner→engine message: <type name>".
base::Result<std::string_view> RunnerMethodFor(const Message& m);

// The held record as the notification's params object.
Json MessageParams(const Message& m);

// ---- Reading params -----------------------------------------------------------
//
// `params` points at the message's params member, or is null when the message
// has none. An explicit JSON null reads as the empty record in both cases.

// A request without params fails to decode.
template <typename T>
base::Result<T> DecodeRequestParams(const Json* params) {
  if (params == nullptr) return base::Fail(base::Errorf("runnerproto: request without params"));
  return FromJSON<T>(*params);
}

// A notification without params is its record with every member empty.
template <typename T>
base::Result<T> DecodeNotificationParams(const Json* params) {
  if (params == nullptr) return T{};
  return FromJSON<T>(*params);
}

// The JSON-RPC method binder's codec (base/jsonrpc/methods.h) for the
// protocol's records: absent params read as the empty record, replies are
// the record's JSON. A method whose params must be present wraps its record.
template <typename T>
base::Result<T> DecodeParams(std::type_identity<T>, const Json* params) {
  return DecodeNotificationParams<T>(params);
}
template <typename T>
Json EncodeResult(const T& v) {
  return ToJSON(v);
}

}  // namespace velmora::runnerproto
