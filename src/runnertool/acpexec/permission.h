// The permission callback and the audit sink of one agent turn on a runner:
// the developer's decision and the audit log live on the server, so an
// agent's permission request becomes a "permission/request" call and each
// file, command and permission record of the capability handler an
// "audit/event" notification.
//
//   handler->SetPermissionCallback(MakePermissionCallback(port, chat_id, turn_id));
//   auto audit = std::make_shared<CallbackAuditSink>(emit, turn_id, chat_id);
//
// Whenever the server cannot give a usable answer the agent gets the denial:
// the first "reject_once" option, else the first "reject_always", else
// "cancelled" - never an option that allows, and never an option the agent
// did not offer. A request of a turn that was cancelled or has ended is
// answered "cancelled", as the agent expects of a client that cancelled its
// prompt: the user never saw it, so nobody rejected it.
//
// Thread-safety: the callback and the sink only read what they were built
// with; both may be called from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "providers/acp/permissions/pending_permissions.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/process/capability_handler.h"
#include "runner/services/services.h"
#include "runnerproto/callbacks.h"

namespace velmora::acpexec {

// The request as the server reads it; `params` null gives only the scope
// (chat and turn ids are the caller's to set) and the chat id.
runnerproto::PermissionRequestPayload EncodePermissionRequest(
    std::string_view chat_id, const acp::RequestPermissionParams* params);

// The agent's outcome for the server's answer. "selected" keeps the option
// id when the agent offered it and is replaced by the denial otherwise;
// "cancelled" drops the option id; any other outcome is the error
// "acpexec: unknown permission outcome "<outcome>"".
base::Result<acp::PermissionOutcome> PermissionOutcomeFromResponse(
    std::string_view outcome, std::string_view option_id,
    const acp::RequestPermissionParams* params);

// The answer given when the server cannot decide (see the header comment).
acp::PermissionOutcome DenyPermission(const acp::RequestPermissionParams* params);

// The turn's permission callback. `port` null: every request is denied. The
// call lasts as long as the context it is given (the agent client bounds it
// by its configured permission time-out) and no longer than `turn`, the
// turn's context: a request made once `turn` is done, or cut off by its end
// or by the port's ErrTurnEnded, is answered "cancelled".
acp::PermissionCallback MakePermissionCallback(std::shared_ptr<runner::CallbackPort> port,
                                               std::string chat_id, std::string turn_id,
                                               base::Context turn = base::Context::Background());

// Turns the capability handler's audit records into "audit/event"
// notifications of the turn. `emit` may be empty: records are dropped.
class CallbackAuditSink final : public acp::AuditSink {
 public:
  CallbackAuditSink(runner::MessageEmitter emit, std::string turn_id, std::string chat_id);

  void LogCommandExec(const base::Context& ctx, const std::string& command, std::string_view status,
                      int64_t duration_ms, const std::optional<std::string>& error) override;
  void LogFileOperation(const base::Context& ctx, std::string_view operation,
                        const std::string& path, std::string_view status, int64_t duration_ms,
                        const std::optional<std::string>& error) override;
  void LogPermission(const base::Context& ctx, bool granted, const std::string& tool_kind,
                     const std::string& scope_type, const std::string& scope_value,
                     std::string_view status) override;

 private:
  void send(runnerproto::AuditEvent ev) const;

  runner::MessageEmitter emit_;
  std::string turn_id_;
  std::string chat_id_;
};

}  // namespace velmora::acpexec
