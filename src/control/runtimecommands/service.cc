/*
 * Checks command requests and builds the complete record or state change that the port receives.
 * Both service methods first run the shared context check, then their own checks, and look at the
 * port last, so a caller hears about a bad request even when no port is set. Who asked is taken
 * from the request's actor in both cases. The stored status is not read here: a state change is
 * judged only by the two statuses the caller names.
 */
#include "control/runtimecommands/service.h"

#include <string_view>
#include <utility>

#include "base/strings.h"

namespace velmora::runtimecommands {
namespace {

// Stops at the first failure, so the order decides which error the caller sees: a request with
// both a bad actor and an empty workspace reports the actor. The ids are tested but not rewritten;
// " ws1 " goes on to the port with its spaces.
base::Status validateCommandContext(const actordomain::Actor& actor,
                                    const chatdomain::WorkspaceID& workspace,
                                    const chatdomain::ChatID& root_chat,
                                    const chatdomain::ChatID& chat) {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (workspace.Empty()) return base::Fail(chatdomain::EmptyIDError("workspace"));
  if (root_chat.Empty()) return base::Fail(chatdomain::EmptyIDError("root_chat"));
  if (chat.Empty()) return base::Fail(chatdomain::EmptyIDError("chat"));
  return base::Ok();
}

// Compares the text exactly, without trimming or case folding, so a padded type is refused as
// unknown.
bool knownCommandType(std::string_view t) {
  return t == kCommandTypeTurnStart || t == kCommandTypeTurnSteer || t == kCommandTypeTurnCancel;
}

}  // namespace

// Looks the pair up in a list of eight. Whatever is absent is refused, including a state to itself
// and misspelt names. "completed", "failed" and "cancelled" occur only on the right-hand side,
// which is what makes them final; adding a pair that starts with one of them would end that.
base::Status ValidateStatusTransition(const CommandStatus& from, const CommandStatus& to) {
  static constexpr std::pair<std::string_view, std::string_view> kAllowed[] = {
      {kCommandStatusAccepted, kCommandStatusClaimed},
      {kCommandStatusAccepted, kCommandStatusCancelled},
      {kCommandStatusClaimed, kCommandStatusRunning},
      {kCommandStatusClaimed, kCommandStatusFailed},
      {kCommandStatusClaimed, kCommandStatusCancelled},
      {kCommandStatusRunning, kCommandStatusCompleted},
      {kCommandStatusRunning, kCommandStatusFailed},
      {kCommandStatusRunning, kCommandStatusCancelled},
  };
  for (const auto& [f, t] : kAllowed) {
    if (from == f && to == t) return base::Ok();
  }
  // The text names the pair, and the cause keeps `base::Is` matching ErrInvalidStatusTransition.
  return base::Fail(base::Error::WithCause(
      fmt::format("{}: {} -> {}", ErrInvalidStatusTransition.message(), from, to),
      ErrInvalidStatusTransition));
}

base::Result<Command> Service::CreateCommand(const base::Context& ctx,
                                             const CreateCommandRequest& request) const {
  VM_RETURN_IF_ERROR(validateCommandContext(request.actor, request.workspace_id,
                                            request.root_chat_id, request.chat_id));
  if (!knownCommandType(request.command_type)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", ErrUnknownCommandType.message(), request.command_type),
        ErrUnknownCommandType));
  }
  // The trimmed copy is both checked and stored, so " key-1 " and "key-1" reach the port as the
  // same key.
  std::string key = base::Trimmed(request.idempotency_key);
  if (key.empty()) return base::Fail(ErrMissingIdempotencyKey);
  if (commands_ == nullptr) return base::Fail(ErrCommandsPortUnavailable);
  // The status is fixed here, since the request has no field for it. `key` is moved into the
  // record and must not be read afterwards.
  CreateCommandRecord record{
      .account_id = request.actor.account_id,
      .workspace_id = request.workspace_id,
      .root_chat_id = request.root_chat_id,
      .chat_id = request.chat_id,
      .command_type = request.command_type,
      .status = kCommandStatusAccepted,
      .idempotency_key = std::move(key),
      .payload = request.payload,
      .requested_by_user_id = request.actor.user_id,
      .actor_server_installation_id = request.actor.server_installation_id,
      .actor_auth_mode = request.actor.auth_mode,
  };
  return commands_->CreateCommand(ctx, record);
}

base::Result<Command> Service::TransitionCommand(const base::Context& ctx,
                                                 const TransitionCommandRequest& request) const {
  VM_RETURN_IF_ERROR(validateCommandContext(request.actor, request.workspace_id,
                                            request.root_chat_id, request.chat_id));
  std::string id = base::Trimmed(request.command_id);
  if (id.empty()) return base::Fail(ErrMissingCommandID);
  // `from` is the caller's word. It travels on as `from_status`, so the port has what it needs to
  // compare it with the stored state.
  VM_RETURN_IF_ERROR(ValidateStatusTransition(request.from, request.to));
  if (commands_ == nullptr) return base::Fail(ErrCommandsPortUnavailable);
  // The command id and note go on trimmed, while the result is passed byte for byte.
  StatusTransition t{
      .account_id = request.actor.account_id,
      .command_id = std::move(id),
      .workspace_id = request.workspace_id,
      .root_chat_id = request.root_chat_id,
      .chat_id = request.chat_id,
      .from_status = request.from,
      .to_status = request.to,
      .note = base::Trimmed(request.note),
      .result = request.result,
      .requested_by_user_id = request.actor.user_id,
      .actor_server_installation_id = request.actor.server_installation_id,
      .actor_auth_mode = request.actor.auth_mode,
  };
  return commands_->TransitionCommand(ctx, t);
}

}  // namespace velmora::runtimecommands
