/*
 * Records a steering exchange for a running command in one transaction: an optional command
 * transition, an optional user message, the assistant message and the runtime event. The arguments
 * are first compared with each other, then with the stored command, and only then do writes begin.
 * Later checks can still fail after a write, so every rejection returns before the commit at the
 * end.
 */
#include "storage/steering_transcript_store.h"

#include "storage/errors.h"

namespace velmora::storage {
namespace {

// A missing turn and an empty one count the same, matching the COALESCE in storedMessageShape.
bool hasTurn(const Message& m) { return m.turn_id.has_value() && !m.turn_id->empty(); }

// The stored chat, turn (empty when NULL) and role of message `id`; nullopt
// when there is no such message.
struct StoredMessageShape {
  std::string chat_id;
  std::string turn_id;
  std::string role;
};

base::Result<std::optional<StoredMessageShape>> storedMessageShape(Executor& tx,
                                                                   std::string_view id) {
  VM_ASSIGN_OR_RETURN(
      Statement st,
      tx.Query("SELECT chat_id, COALESCE(turn_id, ''), role FROM messages WHERE id = ?", {id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return std::optional<StoredMessageShape>();
  return std::optional<StoredMessageShape>(StoredMessageShape{st.Text(0), st.Text(1), st.Text(2)});
}

}  // namespace

base::Result<RuntimeEventAppendResult> RuntimeCommandRepository::StoreSteeringTranscript(
    const base::Context& ctx, std::string_view command_id,
    const RuntimeCommandTransition* transition, const Message* assistant, const Message* user,
    RuntimeEventAppend* event) {
  // The null tests must come first, and hasTurn here is what allows turn_id to be dereferenced
  // further down.
  if (assistant == nullptr || assistant->role != "assistant" || !hasTurn(*assistant) ||
      event == nullptr || event->event_type != "steering" ||
      event->source_command_id != command_id) {
    return base::Fail(ErrRuntimeCommandInvalid);
  }
  if (assistant->chat_id != event->chat_id || *assistant->turn_id != event->turn_id) {
    return base::Fail(ErrRuntimeCommandInvalid);
  }

  VM_ASSIGN_OR_RETURN(Transaction tx, db_->Begin(ctx));

  // Read before the transition below, which would move the status away from "running".
  VM_ASSIGN_OR_RETURN(RuntimeCommand cmd, runtimeCommandByID(ctx, tx, command_id));
  if (cmd.command_type != "thread.turn.steer" || cmd.status != "running" ||
      cmd.account_id != event->account_id || cmd.workspace_id != event->workspace_id ||
      cmd.root_chat_id != event->root_chat_id || cmd.chat_id != event->chat_id) {
    return base::Fail(ErrRuntimeCommandInvalid);
  }

  if (transition != nullptr) {
    VM_RETURN_IF_ERROR(validateRuntimeCommandTransition(*transition));
    if (transition->id != command_id || transition->next_status != "completed") {
      return base::Fail(ErrRuntimeCommandInvalid);
    }
    VM_RETURN_IF_ERROR(transitionRuntimeCommand(ctx, tx, *transition));
  }

  // A user message is accepted only together with the completing transition; for command "c1" its
  // id must be "msg_steer_c1".
  if (user != nullptr) {
    // The steering message is keyed by its command, so a second transcript
    // for one command fails on the message's primary key.
    if (transition == nullptr || user->id != "msg_steer_" + std::string(command_id) ||
        user->role != "user" || user->chat_id != assistant->chat_id || !hasTurn(*user) ||
        *user->turn_id != *assistant->turn_id) {
      return base::Fail(ErrRuntimeCommandInvalid);
    }
    VM_RETURN_IF_ERROR(insertMessage(tx, *user));
  }

  VM_ASSIGN_OR_RETURN(std::optional<StoredMessageShape> stored,
                      storedMessageShape(tx, assistant->id));
  if (!stored) {
    VM_RETURN_IF_ERROR(insertMessage(tx, *assistant));
  } else {
    // A stored message with a NULL turn reads as "" and is rejected here, since the assistant's
    // turn is known to be non-empty. An update therefore cannot move a message to another chat,
    // turn or role.
    if (stored->chat_id != assistant->chat_id || stored->turn_id != *assistant->turn_id ||
        stored->role != "assistant") {
      return base::Fail(ErrRuntimeCommandInvalid);
    }
    VM_RETURN_IF_ERROR(updateMessage(tx, *assistant));
  }

  VM_ASSIGN_OR_RETURN(RuntimeEventAppendResult out, appendInTx(ctx, tx, *event, db_.get()));

  // The chat takes the event's own timestamp, so the two agree.
  VM_RETURN_IF_ERROR(
      tx.Exec("UPDATE chats SET updated_at = ? WHERE id = ?", {event->created_at, event->chat_id}));

  // The append result is handed out only once the commit has succeeded.
  if (auto c = tx.Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "steering transcript commit"));
  }
  return out;
}

}  // namespace velmora::storage
