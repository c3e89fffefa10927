/*
 * Asks the server to decide an agent's permission request and forwards audit records for the same
 * turn. A request is encoded into a payload and sent over the callback port, and the reply is
 * checked against the options the agent offered. When that chain fails, the outcome is "cancelled"
 * if the turn's end cut it off and the denial otherwise, so the callback built here returns an
 * outcome on every path and no error. The audit sink fills an event for each record, then stamps
 * it with the turn and chat ids just before emitting it.
 */
#include "runnertool/acpexec/permission.h"

#include <utility>

#include "base/json.h"
#include "providers/acp/wire.h"
#include "runnerproto/audit.h"
#include "runnerproto/message.h"
#include "runnertool/acpexec/translate.h"
#include "runnertool/acpexec/turn_gate.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

namespace {

// Text that is empty, not JSON or not a content list gives an empty vector, so a bad content field
// never stops the request itself from being sent.
std::vector<rp::ToolContentBlock> decodeContent(const std::string& raw) {
  std::vector<rp::ToolContentBlock> out;
  if (raw.empty()) return out;
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return out;
  auto list = acp::DecodeToolCallContentList(*parsed);
  if (!list) return out;
  // The decoder reads sorted objects; each block's "content" is taken again
  // from an order-keeping parse so it reaches the server as the agent wrote it.
  auto ordered = base::ParseOrderedJSON(raw);
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& c = (*list)[i];
    std::string content = c.content;
    // Blocks are paired by position, so the decoded list and the ordered array must run in the
    // same order. Where no element or no "content" key matches, as in a plain diff block, the
    // decoder's own text stands.
    if (ordered && ordered->is_array() && i < ordered->size()) {
      const auto& block = (*ordered)[i];
      if (block.is_object() && block.contains("content")) {
        content = base::DumpJSON(block["content"]);
      }
    }
    out.push_back({.type = c.type,
                   .content = rp::RawJSON{std::move(content)},
                   .path = c.path,
                   .old_text = c.old_text,
                   .new_text = c.new_text,
                   .terminal_id = c.terminal_id});
  }
  return out;
}

// The match is exact and case-sensitive. With null params nothing counts as offered, and an empty
// id matches only an option whose own id is empty.
bool offered(const acp::RequestPermissionParams* params, std::string_view option_id) {
  if (!params) return false;
  for (const auto& o : params->options) {
    if (o.id == option_id) return true;
  }
  return false;
}

acp::PermissionOutcome cancelled() {
  return acp::PermissionOutcome{.outcome = std::string(rp::kPermissionOutcomeCancelled)};
}

}  // namespace

rp::PermissionRequestPayload EncodePermissionRequest(std::string_view chat_id,
                                                     const acp::RequestPermissionParams* params) {
  rp::PermissionRequestPayload p{.chat_id = std::string(chat_id)};
  if (!params) return p;
  if (const auto& tc = params->tool_call) {
    p.tool_name = tc->kind;
    p.tool_title = tc->title;
    p.mcp_server_name = tc->mcp_server_name;
    p.mcp_tool_name = tc->mcp_tool_name;
    p.tool_call_id = tc->tool_call_id;
    // The input is handed on as JSON text and not parsed here, so its key order stays as the agent
    // wrote it.
    p.raw_input = rp::RawJSON{tc->raw_input};
    p.tool_content = decodeContent(tc->content);
    // Absent or unreadable locations leave `set` false and both payload fields untouched, which
    // the server can tell apart from a stated empty list.
    auto loc = acp::DecodeToolCallLocations(tc->locations);
    if (loc.set) {
      // Cleared locations go as [] with the flag, as the record's wire form has it.
      p.tool_locations = ToolLocationsFromACP(loc.value);
      p.tool_locations_null = loc.null;
    }
  }
  if (const auto& d = params->diff) {
    p.diff = rp::PermissionDiffContext{.file_path = d->file_path,
                                       .old_content = d->old_content,
                                       .new_content = d->new_content,
                                       .is_new_file = d->is_new_file,
                                       .is_delete = d->is_delete};
  }
  // Options keep the agent's order, and their kinds are not checked, so a kind unknown to this
  // code still reaches the server.
  for (const auto& o : params->options) {
    p.options.push_back({.id = o.id, .name = o.name, .kind = o.kind});
  }
  return p;
}

acp::PermissionOutcome DenyPermission(const acp::RequestPermissionParams* params) {
  if (!params || params->options.empty()) return cancelled();
  // The outer loop runs over kinds, so kind outranks position: for reject_always at index 0 and
  // reject_once at index 1, the first pass already returns the option at index 1. A refusal is
  // itself a "selected" outcome that names a reject option.
  for (std::string_view kind : {rp::kPermissionKindRejectOnce, rp::kPermissionKindRejectAlways}) {
    for (const auto& o : params->options) {
      if (o.kind == kind) {
        return acp::PermissionOutcome{.outcome = std::string(rp::kPermissionOutcomeSelected),
                                      .option_id = o.id};
      }
    }
  }
  return cancelled();
}

base::Result<acp::PermissionOutcome> PermissionOutcomeFromResponse(
    std::string_view outcome, std::string_view option_id,
    const acp::RequestPermissionParams* params) {
  if (outcome == rp::kPermissionOutcomeSelected) {
    // An answer naming an option the agent never offered is not the
    // developer's consent to anything the agent knows; deny instead.
    if (!offered(params, option_id)) return DenyPermission(params);
    return acp::PermissionOutcome{.outcome = std::string(outcome),
                                  .option_id = std::string(option_id)};
  }
  if (outcome == rp::kPermissionOutcomeCancelled) return cancelled();
  // The server's text is quoted as a JSON string, so quotes inside it stay readable in the
  // message: app"rove is shown as "app\"rove".
  std::string quoted;
  base::AppendJSONString(quoted, outcome);
  return base::Fail(base::Errorf("acpexec: unknown permission outcome {}", quoted));
}

acp::PermissionCallback MakePermissionCallback(std::shared_ptr<runner::CallbackPort> port,
                                               std::string chat_id, std::string turn_id,
                                               base::Context turn) {
  // The lambda owns its ids and shares the port, so it can outlive the caller's variables.
  return [port = std::move(port), chat_id = std::move(chat_id), turn_id = std::move(turn_id),
          turn = std::move(turn)](
             const base::Context& ctx,
             const acp::RequestPermissionParams& params) -> base::Result<acp::PermissionOutcome> {
    // Once the turn's prompt is cancelled (the agent has been sent
    // session/cancel) or the turn is over, whatever the agent still asks is
    // answered "cancelled": nobody is asked, and no refusal is made up.
    if (turn.Done()) return cancelled();
    // This check follows the turn check, so a finished turn gets "cancelled" even when there is no
    // port.
    if (!port) return DenyPermission(&params);
    auto payload = EncodePermissionRequest(chat_id, &params);
    // The encoder leaves the scope unset; the turn id reaches the server only through this
    // assignment.
    payload.scope = rp::ExecutionScope{.chat_id = chat_id, .turn_id = turn_id};
    // A request still waiting for the developer when the turn is cancelled
    // is answered at once, not when the server gets round to it.
    auto [call_ctx, cancel] = base::Context::WithCancel(ctx);
    base::ContextCallback on_turn_end = turn.OnDone(cancel);
    auto reply = port->Call(call_ctx, "permission/request", rp::ToJSON(payload));
    on_turn_end.Release();
    cancel();
    if (!reply) {
      // Cut off by the turn: "cancelled". Anything else (a lost connection,
      // the server's error, the agent client's own time limit) is a server
      // that cannot answer, and gets the denial.
      const bool cut_by_turn =
          base::Is(reply.error(), ErrTurnEnded) ||
          (turn.Done() && !ctx.Done() && base::Is(reply.error(), base::ErrCanceled));
      return cut_by_turn ? cancelled() : DenyPermission(&params);
    }
    auto result = rp::FromJSON<rp::PermissionRequestResult>(*reply);
    if (!result) return DenyPermission(&params);
    const auto& answer = result->permission_response_payload;
    auto outcome = PermissionOutcomeFromResponse(answer.outcome, answer.option_id, &params);
    // An unknown outcome string becomes a denial here, so the error stays inside the callback.
    if (!outcome) return DenyPermission(&params);
    return outcome;
  };
}

// The turn id comes before the chat id, the reverse of MakePermissionCallback. Both are strings,
// so swapped arguments would still compile.
CallbackAuditSink::CallbackAuditSink(runner::MessageEmitter emit, std::string turn_id,
                                     std::string chat_id)
    : emit_(std::move(emit)), turn_id_(std::move(turn_id)), chat_id_(std::move(chat_id)) {}

void CallbackAuditSink::LogCommandExec(const base::Context&, const std::string& command,
                                       std::string_view status, int64_t duration_ms,
                                       const std::optional<std::string>& error) {
  rp::AuditEvent ev{.op = std::string(rp::kAuditOpCommandExec),
                    .command = command,
                    .status = std::string(status),
                    .duration_ms = duration_ms};
  // An error that is present but empty counts as no error, and error_message stays unset.
  if (error && !error->empty()) ev.error_message = *error;
  send(std::move(ev));
}

void CallbackAuditSink::LogFileOperation(const base::Context&, std::string_view operation,
                                         const std::string& path, std::string_view status,
                                         int64_t duration_ms,
                                         const std::optional<std::string>& error) {
  // The caller's operation name becomes the op itself, for example "file_read", whereas the other
  // two methods use a fixed op.
  rp::AuditEvent ev{.op = std::string(operation),
                    .path = path,
                    .status = std::string(status),
                    .duration_ms = duration_ms};
  if (error && !error->empty()) ev.error_message = *error;
  send(std::move(ev));
}

void CallbackAuditSink::LogPermission(const base::Context&, bool granted,
                                      const std::string& tool_kind, const std::string& scope_type,
                                      const std::string& scope_value, std::string_view status) {
  send(rp::AuditEvent{.op = std::string(rp::kAuditOpPermissionDecision),
                      .status = std::string(status),
                      .granted = granted,
                      .tool_kind = tool_kind,
                      .scope_type = scope_type,
                      .scope_value = scope_value});
}

void CallbackAuditSink::send(rp::AuditEvent ev) const {
  if (!emit_) return;
  // The ids are set in this one place for all three Log methods. They go into the event's own
  // fields, and its scope is left unset, unlike in a permission request.
  ev.turn_id = turn_id_;
  ev.chat_id = chat_id_;
  emit_(std::move(ev));
}

}  // namespace velmora::acpexec
