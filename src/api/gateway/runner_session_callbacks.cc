/*
 * Carries out three runner requests against the chat of an already resolved turn: appending a
 * provider event, saving the agent session to resume, and returning earlier conversation. Each
 * handler first checks that its ports and option callbacks are present, then that the payload has
 * its required fields, and only then reads or writes. The chat comes from call.turn, while the
 * payload adds details such as the agent session id. The actual writing and history building are
 * delegated to the functions in the options, which each service keeps as its own copy.
 */
#include "api/gateway/runner_session_callbacks.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {

namespace rp = runnerproto;

namespace {

base::Error callbackError(std::string text) { return base::Error::New(std::move(text)); }

// Turns a payload into one ChatProviderEvent. The checks all come before the append, so a refused
// call leaves nothing behind.
class ProviderEventService final : public RunnerProviderEventCallbackService {
 public:
  explicit ProviderEventService(RunnerSessionCallbackOptions o) : o_(std::move(o)) {}

  base::Status Handle(const base::Context& ctx, const RunnerCallbackCall& call,
                      const rp::ProviderEventPayload& p) override {
    RunnerCallbackProviderEventWriter* writer = call.ports.provider_events.get();
    if (writer == nullptr || !o_.append_event) {
      return base::Fail(callbackError("runner callback: provider event writer is not configured"));
    }
    // Only the presence of chat_id is checked. A payload naming chat_9 on a turn of chat_1 passes
    // and is recorded under chat_1.
    if (p.chat_id.empty()) {
      return base::Fail(callbackError("runner callback: session/provider-event requires chat_id"));
    }
    if (p.event_type.empty()) {
      return base::Fail(
          callbackError("runner callback: session/provider-event requires event_type"));
    }
    const persistence::RuntimeTurn& turn = call.turn;
    // The runner may leave the provider out, never name another one.
    if (!p.provider_type.empty() && p.provider_type != turn.provider_type) {
      return base::Fail(base::Errorf(
          "runner callback: session/provider-event provider_type {} does not match turn {} "
          "provider_type {}; refusing",
          base::Quote(p.provider_type), base::Quote(turn.id), base::Quote(turn.provider_type)));
    }
    // Type and name are checked separately, so a payload may give one and omit the other. For a
    // turn whose name is "x", an empty name or "x" passes and "y" is refused.
    if (!p.provider_name.empty() && p.provider_name != turn.provider_name) {
      return base::Fail(base::Errorf(
          "runner callback: session/provider-event provider_name {} does not match turn {} "
          "provider_name {}; refusing",
          base::Quote(p.provider_name), base::Quote(turn.id), base::Quote(turn.provider_name)));
    }
    ChatProviderEvent ev;
    ev.chat_id = turn.chat_id;
    // An empty id leaves the field at its default instead of assigning an empty string.
    if (!p.message_id.empty()) ev.message_id = p.message_id;
    ev.event_type = p.event_type;
    // Taken from the turn, so the event carries a provider even when the payload omitted it. The
    // model, process id and session id below are copied as the runner sent them.
    ev.provider_type = turn.provider_type;
    ev.provider_name = turn.provider_name;
    ev.provider_model = p.provider_model;
    ev.process_id = p.process_id;
    ev.acp_session_id = p.acp_session_id;
    // Without a formatter the metadata is dropped, but the stored text is still a valid JSON
    // object.
    ev.metadata = o_.metadata_text ? o_.metadata_text(p.metadata) : "{}";
    // The append returns nothing, so Ok tells the runner that the event was handed over, not that
    // it was stored.
    o_.append_event(ctx, writer, std::move(ev));
    return base::Ok();
  }

 private:
  RunnerSessionCallbackOptions o_;
};

// Records a new agent session id for the turn's chat, leaving the message and provider that last
// completed to the turn's own end.
class CheckpointService final : public RunnerSessionCheckpointCallbackService {
 public:
  explicit CheckpointService(RunnerSessionCallbackOptions o) : o_(std::move(o)) {}

  base::Status Handle(const base::Context& ctx, const RunnerCallbackCall& call,
                      const rp::SessionCheckpointPayload& p) override {
    RunnerCallbackChatReader* chats = call.ports.chats.get();
    RunnerCallbackResumeCheckpointWriter* writer = call.ports.checkpoints.get();
    if (chats == nullptr) {
      return base::Fail(callbackError("runner callback: chat reader is not configured"));
    }
    if (writer == nullptr || !o_.update_checkpoint) {
      return base::Fail(
          callbackError("runner callback: resume checkpoint writer is not configured"));
    }
    if (p.chat_id.empty()) {
      return base::Fail(callbackError("runner callback: session/checkpoint requires chat_id"));
    }
    if (p.acp_session_id.empty()) {
      return base::Fail(
          callbackError("runner callback: session/checkpoint requires acp_session_id"));
    }
    const std::string& chat_id = call.turn.chat_id;
    // The metadata is read before anything is written, so a failed read ends the call with the
    // checkpoint untouched.
    auto meta = chats->GetChatMeta(ctx, chat_id);
    if (!meta) {
      return base::Fail(
          base::Wrap(meta.error(), "runner callback: get chat meta {}", base::Quote(chat_id)));
    }
    // Only the agent session changes: what last completed stays as stored.
    ChatResumeCheckpoint cp;
    cp.message_id = meta->last_completed_message_id;
    cp.provider_type = meta->last_completed_provider_type;
    cp.provider_name = meta->last_completed_provider_name;
    cp.provider_model = meta->last_completed_provider_model;
    // A chat without a completion time keeps the default completed_at; dereferencing the empty
    // optional would be undefined.
    if (meta->last_completed_at) cp.completed_at = *meta->last_completed_at;
    cp.acp_session_id = p.acp_session_id;
    // The turn's own end writes the rest of the checkpoint on another task:
    // writing back the fields read above could undo it.
    cp.acp_session_write = ChatResumeCheckpoint::ACPSessionWrite::kSessionOnly;
    // Suppose the read above saw message m1 and the turn's end has since stored m2. A full write
    // would put m1 back, whereas the session-only mark limits this one to the agent session id.
    o_.update_checkpoint(ctx, writer, chat_id, cp);
    return base::Ok();
  }

 private:
  RunnerSessionCallbackOptions o_;
};

// Answers with text history for an agent that has no session to resume. It writes nothing, and
// unlike the two writers it reports a failure of its delegated step to the runner.
class HistoryService final : public RunnerSessionHistoryCallbackService {
 public:
  explicit HistoryService(RunnerSessionCallbackOptions o) : o_(std::move(o)) {}

  base::Result<rp::SessionHistoryResponsePayload> Handle(
      const base::Context& ctx, const RunnerCallbackCall& call,
      const rp::SessionHistoryRequestPayload& p) override {
    // Checked ahead of the chat reader, so when both are absent the runner gets this message.
    if (!o_.handover) {
      return base::Fail(callbackError("runner callback: reply handler is not configured"));
    }
    RunnerCallbackChatReader* chats = call.ports.chats.get();
    if (chats == nullptr) {
      return base::Fail(callbackError("runner callback: chat reader is not configured"));
    }
    if (p.chat_id.empty()) {
      return base::Fail(callbackError("runner callback: session/history/get requires chat_id"));
    }
    const std::string& chat_id = call.turn.chat_id;
    auto chat = chats->GetChat(ctx, chat_id);
    if (!chat) {
      return base::Fail(
          base::Wrap(chat.error(), "runner callback: get chat {}", base::Quote(chat_id)));
    }
    // The current turn's messages reach the agent as the turn's own prompt.
    std::optional<Chat> earlier = withoutCurrentTurnMessages(&*chat, call.turn.id);
    // `earlier` holds a value here because the helper returns none only for a null chat, and this
    // pointer comes from a successful read.
    auto history = o_.handover(*earlier, kSessionHistoryTokenBudget);
    if (!history) {
      return base::Fail(base::Wrap(history.error(), "runner callback: build ACP handover history"));
    }
    return rp::SessionHistoryResponsePayload{.history = std::move(*history)};
  }

 private:
  RunnerSessionCallbackOptions o_;
};

}  // namespace

// Options are taken by value, so one object can build all three services, as the header's example
// does. Calls run concurrently, so whatever the option functions capture must tolerate that too.
std::shared_ptr<RunnerProviderEventCallbackService> NewRunnerProviderEventCallbackService(
    RunnerSessionCallbackOptions options) {
  return std::make_shared<ProviderEventService>(std::move(options));
}

std::shared_ptr<RunnerSessionCheckpointCallbackService> NewRunnerSessionCheckpointCallbackService(
    RunnerSessionCallbackOptions options) {
  return std::make_shared<CheckpointService>(std::move(options));
}

std::shared_ptr<RunnerSessionHistoryCallbackService> NewRunnerSessionHistoryCallbackService(
    RunnerSessionCallbackOptions options) {
  return std::make_shared<HistoryService>(std::move(options));
}

// For turn "t2" and messages whose turn ids are "t1", " t2 " and "", the result keeps the first
// and the last. Message order and the chat's other fields are unchanged.
std::optional<Chat> withoutCurrentTurnMessages(const Chat* chat, const std::string& turn_id) {
  if (chat == nullptr) return std::nullopt;
  const std::string id = base::Trimmed(turn_id);
  // Without this return, a blank id would equal the trimmed id of every message that has no turn
  // and strip them all.
  if (id.empty()) return *chat;
  auto ofTurn = [&](const Message& m) { return base::Trimmed(m.turn_id) == id; };
  if (std::none_of(chat->messages.begin(), chat->messages.end(), ofTurn)) return *chat;
  // Copying the whole chat before refilling its messages carries the other fields along, including
  // ones added to Chat later.
  Chat out = *chat;
  out.messages.clear();
  for (const Message& m : chat->messages) {
    if (!ofTurn(m)) out.messages.push_back(m);
  }
  return out;
}

}  // namespace velmora::api
