// Steering of a running agent turn on the SQLite store: one transcript entry
// per transaction, and the claims and settlements of review comments steered
// into a turn.
#include "api/store/message_rows.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/errors.h"
#include "storage/review_comment_repository.h"
#include "storage/runtime_command_repository.h"
#include "storage/runtime_event_repository.h"
#include "storage/steering_transcript_store.h"

namespace velmora::api {

namespace {

// Turns a blank turn id into an absent one and trims the rest: "  " gives nullopt, " t1 " gives
// "t1".
std::optional<std::string> nonBlank(std::string_view s) {
  std::string t = base::Trimmed(s);
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<storage::ReviewCommentDeliveryVersion> deliveryVersions(
    const std::vector<ReviewComment>& comments) {
  std::vector<storage::ReviewCommentDeliveryVersion> out;
  out.reserve(comments.size());
  // A version is the comment's id, its user and its exact body. Claim and settlement both build it
  // here, so a comment whose text was edited between the two calls yields a different version the
  // second time.
  for (const ReviewComment& c : comments) out.push_back({c.id, c.user_id, c.body});
  return out;
}

}  // namespace

// Builds up to four records (command transition, user message, assistant row, event) and hands
// them to the repository in a single call at the end. Each check that can fail here runs before
// that call, so a refusal writes nothing. Without a settlement, only the assistant row and the
// event are passed, and no status change is requested for the command.
base::Result<storage::RuntimeEvent> SQLiteStore::StoreSteeringTranscript(
    const base::Context& ctx, const SteeringActor& actor, const SteeringCommandScope& command,
    const Message& assistant, const SteeringTranscriptEntry& entry,
    const SteeringTranscriptSettlement* settlement, int64_t turn_seq) {
  std::optional<storage::RuntimeCommandTransition> transition;
  std::optional<storage::Message> user;
  if (settlement) {
    // The next status is "completed" whatever the outcome says; the outcome only decides below
    // whether a user message goes along. The settlement's answer becomes the command's result.
    transition = storage::RuntimeCommandTransition{
        .id = command.command_id,
        .account_id = actor.account_id,
        .workspace_id = command.workspace_id,
        .root_chat_id = command.root_chat_id,
        .chat_id = command.chat_id,
        .requested_by_user_id = actor.user_id,
        .actor_server_installation_id = actor.server_installation_id,
        .actor_auth_mode = actor.auth_mode,
        .next_status = "completed",
        .timestamp = base::FormatTimeText(std::chrono::system_clock::now()),
        .result_payload = settlement->answer};
    if (settlement->outcome == "injected") {
      // An injected steering must bring the user message that entered the turn, otherwise the
      // transcript would lack it. With other outcomes a user message is ignored even if it is set.
      if (!settlement->user_message) return base::Fail(ErrConfirmedSteeringMissingUserMessage);
      const Message& m = *settlement->user_message;
      // Chat id and role are set from the command and this branch, not copied from the message, so
      // the user row lands in the same chat as the assistant row and the event.
      user = storage::Message{.id = m.id,
                              .chat_id = command.chat_id,
                              .turn_id = nonBlank(m.turn_id),
                              .role = "user",
                              .content = m.content,
                              .provider_type = m.provider_type,
                              .provider_name = m.provider_name,
                              .timestamp = base::FormatTimeText(m.created_at.instant())};
    }
  }

  // Parts, compaction version, original size and compaction time in the row below all come from
  // this one result and must stay together, since they describe the same compacted form.
  VM_ASSIGN_OR_RETURN(CompactedMessageParts compacted,
                      compactMessagePartsForStorage(assistant.parts));
  storage::Message row{.id = assistant.id,
                       .chat_id = command.chat_id,
                       .turn_id = nonBlank(assistant.turn_id),
                       .role = "assistant",
                       .content = assistant.content,
                       .provider_type = assistant.provider_type,
                       .provider_name = assistant.provider_name,
                       .timestamp = base::FormatTimeText(assistant.created_at.instant()),
                       .tool_calls = compacted.parts};
  // An empty model name leaves the column value unset instead of storing blank text.
  if (!assistant.model.empty()) row.model = assistant.model;
  row.interrupted = assistant.interrupted;
  row.compaction_version = compacted.compaction_version;
  row.original_tool_calls_bytes = compacted.original_bytes;
  if (compacted.compacted_at) row.compacted_at = compacted.compacted_at->instant();

  // The event id is derived, not random: command "c7" in phase "p" gives
  // "runtime_event_steering_c7_p". The same command and phase always produce the same id, so a
  // command needs a distinct phase for each entry. The turn id is only trimmed here, so a blank
  // one stays an empty string, unlike in the message rows, where nonBlank makes it absent.
  storage::RuntimeEventAppend append{
      .event_id = "runtime_event_steering_" + command.command_id + "_" + entry.phase,
      .account_id = actor.account_id,
      .workspace_id = command.workspace_id,
      .root_chat_id = command.root_chat_id,
      .chat_id = command.chat_id,
      .turn_id = base::Trimmed(assistant.turn_id),
      .turn_seq = turn_seq,
      .event_type = "steering",
      .event_version = 1,
      .payload = entry.payload,
      .privacy_class = "local_only",
      .source_command_id = command.command_id,
      .created_at = base::FormatTimeTextNano(std::chrono::system_clock::now())};

  // The pointers refer to locals of this method and are valid only during the call. Null stands
  // for "no settlement" and "no user message" respectively.
  VM_ASSIGN_OR_RETURN(storage::RuntimeEventAppendResult stored,
                      runtime_commands_->StoreSteeringTranscript(
                          ctx, command.command_id, transition ? &*transition : nullptr, &row,
                          user ? &*user : nullptr, &append));
  return std::move(stored.event);
}

base::Result<std::optional<ReviewCommentSteeringCommand>>
SQLiteStore::FindReviewCommentSteeringCommand(const base::Context& ctx, const SteeringActor& actor,
                                              const std::string& workspace_id,
                                              const std::string& root_chat_id,
                                              const std::string& chat_id, const std::string& key) {
  VM_ASSIGN_OR_RETURN(storage::PooledConnection conn, runtime_commands_->rdb()->Acquire(ctx));
  auto found = storage::runtimeCommandByWorkspaceIdempotency(ctx, conn, workspace_id, key);
  if (!found) {
    // An unused key is a normal answer, returned as a successful empty optional; only other lookup
    // failures become errors.
    if (base::Is(found.error(), storage::ErrNotFound)) return std::nullopt;
    return base::Fail(found.error());
  }
  const storage::RuntimeCommand& c = *found;
  // The lookup goes by workspace and key alone, so the command found may belong to another
  // account, user, chat or command type. Such a hit is a conflict and not an empty result, which
  // would tell the caller the key is free. For example, a key first used in chat A and now asked
  // for in chat B ends here.
  if (c.account_id != actor.account_id || c.workspace_id != workspace_id ||
      c.root_chat_id != root_chat_id || c.chat_id != chat_id ||
      c.command_type != "thread.turn.steer" || c.requested_by_user_id != actor.user_id) {
    return base::Fail(storage::ErrRuntimeCommandIdempotencyConflict);
  }
  return ReviewCommentSteeringCommand{.command_id = c.id,
                                      .status = c.status,
                                      .workspace_id = c.workspace_id,
                                      .root_chat_id = c.root_chat_id,
                                      .chat_id = c.chat_id,
                                      .payload = c.payload,
                                      .result = c.result};
}

base::Status SQLiteStore::ClaimReviewCommentDelivery(const base::Context& ctx,
                                                     const std::string& workspace_id,
                                                     const std::string& key,
                                                     const std::vector<ReviewComment>& comments) {
  return review_comments_->ClaimDelivery(ctx, workspace_id, key, deliveryVersions(comments));
}

base::Result<std::vector<std::string>> SQLiteStore::SettleReviewCommentDelivery(
    const base::Context& ctx, const std::string& workspace_id,
    const std::vector<ReviewComment>& comments, const ReviewCommentsSentRecord& record,
    bool injected) {
  // The record's own time is not used: the settlement is stamped now.
  std::string now = base::FormatTimeText(std::chrono::system_clock::now());
  // Both time arguments get the same value, so they cannot differ within one settlement. The chat,
  // turn, command and key come from the record, while injected passes the outcome on to the
  // repository.
  return review_comments_->SettleDelivery(
      ctx, deliveryVersions(comments), injected, workspace_id, record.delivery_chat_id,
      record.sent_turn_id, record.sent_runtime_command_id, record.send_idempotency_key, now, now);
}

}  // namespace velmora::api
