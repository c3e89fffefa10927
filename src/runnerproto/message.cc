#include "runnerproto/message.h"

#include <array>
#include <nlohmann/json.hpp>

namespace velmora::runnerproto {

namespace {

// Names and methods by the variant's index; an empty method marks a kind the
// side does not send.
struct Kind {
  std::string_view type_name;
  std::string_view server_method;
  std::string_view runner_method;
};

constexpr std::array<Kind, std::variant_size_v<Message>> kKinds = {{
    {"DispatchTurn", kMethodTurnDispatch, ""},
    {"CancelTurn", kMethodTurnCancel, ""},
    {"TerminalInput", kMethodTerminalInput, ""},
    {"TerminalResize", kMethodTerminalResize, ""},
    {"TurnEvent", "", kMethodTurnUpdate},
    {"TurnLifecycle", "", kMethodTurnLifecycle},
    {"ACPSessionStateSnapshot", "", kMethodSessionState},
    {"ACPDebugEvent", "", kMethodSessionDebugEvent},
    {"ACPProcessState", "", kMethodSessionProcessState},
    {"TerminalOutput", "", kMethodTerminalOutput},
    {"TerminalExit", "", kMethodTerminalExit},
    {"AuditEvent", "", kMethodAuditEvent},
}};

// The kind of a variant that lost its value to an exception has no name and
// no method.
constexpr Kind kNoKind = {"(no record)", "", ""};

const Kind& kindOf(const Message& m) {
  return m.valueless_by_exception() ? kNoKind : kKinds[m.index()];
}

}  // namespace

std::string_view MessageTypeName(const Message& m) { return kindOf(m).type_name; }

base::Result<std::string_view> ServerMethodFor(const Message& m) {
  const Kind& k = kindOf(m);
  if (k.server_method.empty()) {
    return base::Fail(
        base::Errorf("runner endpoint: not an engine→runner message: {}", k.type_name));
  }
  return k.server_method;
}

base::Result<std::string_view> RunnerMethodFor(const Message& m) {
  const Kind& k = kindOf(m);
  if (k.runner_method.empty()) {
    return base::Fail(base::Errorf("runner client: not a runner→engine message: {}", k.type_name));
  }
  return k.runner_method;
}

Json MessageParams(const Message& m) {
  return std::visit([](const auto& record) { return ToJSON(record); }, m);
}

}  // namespace velmora::runnerproto
