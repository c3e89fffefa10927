// The agent turn task of the reply handler: the runner carries the turn
// out, this task saves what it streams, records its usage and completion,
// and settles the turn on every way out.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/store/assistant_persistence_latency.h"
#include "api/turns/events/turn_completion.h"
#include "api/turns/reply_handler.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "observability/context_metrics.h"

namespace velmora::api {

namespace {

using Json = nlohmann::ordered_json;

// Spans are measured on the steady clock, so a change of the system's wall clock cannot stretch a
// duration or turn it negative.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

}  // namespace

// One agent turn on its task. Everything here is touched only on that task
// (the steering owner's callbacks run inside the dispatch loop), so none of
// it is locked.
struct ReplyHandler::ACPTurnRun {
  // The members are initialised in declaration order, not in the order of this list. `req` has to
  // stay declared first, because the moved-from `request` is of no more use and `turn`, `lref`,
  // `latency` and `writer` read from `req`, `turn` or `lref` instead.
  ACPTurnRun(ReplyHandler& h, ACPReplyRequest request)
      : req(std::move(request)),
        turn(req.turn),
        lref{.turn_id = turn->id, .chat_id = req.chat.id, .workspace_id = turn->workspace_id},
        latency(h.logger_, req.latency_correlation_id, "acp", req.provider_name, &lref, req.model),
        writer(h.newTurnEventWriter(*turn, req.agent_run_id, req.latency_correlation_id)),
        started_at(h.now()) {}

  ACPReplyRequest req;
  std::shared_ptr<ChatTurn> turn;
  // Declared before `latency`, which is constructed with its address.
  LatencyTurnRef lref;
  ProviderStreamLatencyTracker latency;
  TurnEventWriter writer;
  // Empty until handleACPReplyViaRunner has built its options. The clean-up can run before that,
  // so it tests this first; message() and saveACPAssistantMessage dereference it without a test.
  std::optional<StreamProcessor> processor;
  // One id for the whole turn: the first stored save inserts a row under it and later saves update
  // that same row.
  const std::string message_id = "msg_" + base::NewULID();
  // The wall-clock start, given to the steering owner and used as the time of its snapshots. This
  // task's own saves are stamped with the time of the save.
  const base::TimePoint started_at;
  bool created = false;    // an insert of the message was stored
  bool finalised = false;  // "message_complete" went out
  // The accumulator's revision an interrupted save stored (that of a
  // failing end): the clean-up writes the same row again only past it.
  std::optional<uint64_t> interrupted_revision;
  observability::UsageAccumulator usage;
  // Shared with the dispatch loop by pointer, together with the save interval.
  base::TimePoint last_save{};
  MessagePersistenceLatencyContext latency_ctx;
  // The turn's duration, stored with the final save.
  std::optional<int64_t> turn_duration_ms;

  // Builds the row of the answer as it stands now; needs `processor` to be set. The text is left
  // out on purpose: persistAssistantMessage fills `content` from the accumulator. `parts` may come
  // back empty when they do not encode, and that function then builds reduced ones. The duration
  // is unset until finalizeACPRunnerTurn measures it.
  Message message(bool interrupted, base::TimePoint at) {
    MessageAccumulator& acc = processor->Accumulator();
    Message m;
    m.id = message_id;
    m.turn_id = turn->id;
    m.role = "assistant";
    m.provider_type = "acp";
    m.provider_name = req.provider_name;
    m.created_at = Time(at);
    m.model = req.model;
    m.parts = acc.MarshalParts();
    m.interrupted = interrupted;
    m.turn_duration_ms = turn_duration_ms;
    return m;
  }
};

// Sets up the processor and the optional steering owner, then blocks in the dispatch loop until
// the turn ends. A completion goes on to finalizeACPRunnerTurn; without one, the clean-up alone
// settles the turn.
void ReplyHandler::handleACPReplyViaRunner(ACPReplyRequest req) {
  ACPTurnRun run(*this, std::move(req));
  // Declared after `run`, so it is destroyed first and the clean-up still finds the whole run. It
  // fires on normal return and on an exception alike.
  base::ScopeExit cleanup_on_exit([this, &run] { cleanupACPRunnerTurn(run); });
  // The request was moved into `run`, so from here on it is read there and no longer through
  // `req`.
  const Chat& chat = run.req.chat;
  logger_.Info(
      "handleACPReplyViaRunner: starting runner-dispatched ACP reply",
      {log::String("chat_id", chat.id), log::String("provider_name", run.req.provider_name),
       log::String("turn_id", run.turn->id)});

  StreamProcessorOptions popts;
  // A chat without a resolvable session keeps empty paths and the turn goes on.
  if (auto s = resolveSession(run.turn->RunContext(), chat.id)) {
    popts.worktree_path = s->worktree_path;
    popts.project_path = s->project_path;
  }
  if (o_.activity) {
    // The callback holds the turn as a raw pointer and the chat by reference. Both belong to
    // `run`, which also owns the processor and destroys it before them, as it is declared later.
    popts.on_tool_activity = [activity = o_.activity, t = run.turn.get(),
                              &chat](const ToolActivity& a) { activity(a, *t, chat); };
  }
  popts.on_title_update = [this, chat_id = chat.id](const std::string& title) {
    // Uses a background context, so a title that arrives while the turn is being cancelled can
    // still be stored. A failure is logged and does not stop the stream.
    if (auto st = o_.store->UpdateChatTitle(base::Context::Background(), chat_id, title); !st) {
      logger_.Warn("handleACPReplyViaRunner: failed to update chat title",
                   {log::String("chat_id", chat_id), log::Err(st.error())});
    }
  };
  popts.on_usage_update = [this, &run](const StreamUsageUpdate& u) {
    acpRunnerUsageUpdateHandler(run, u);
  };
  // Has to come before the steering owner and the dispatch, since their callbacks reach the
  // accumulator through the processor.
  run.processor.emplace(run.writer, std::move(popts));
  run.latency_ctx =
      MessagePersistenceLatencyContext{.correlation_id = run.req.latency_correlation_id,
                                       .workspace_id = run.turn->workspace_id,
                                       .chat_id = chat.id,
                                       .turn_id = run.turn->id,
                                       .message_id = run.message_id,
                                       .provider_type = "acp",
                                       .provider_name = run.req.provider_name};

  // The owner works on this turn's message through callbacks into `run`. When it has stored the
  // row it calls `saved`, which sets `created`; the next save here is then an update and not a
  // second insert of the same id.
  if (o_.steering_owners) {
    auto owner = o_.steering_owners(SteeringOwnerTurn{
        .turn = run.turn,
        .chat_id = chat.id,
        .assistant_message_id = run.message_id,
        .started_at = run.started_at,
        .accumulator = [&run]() -> MessageAccumulator& { return run.processor->Accumulator(); },
        .projector = run.writer.projector(),
        .snapshot =
            [&run] {
              // Never marked interrupted, and dated with the start of the turn rather than with
              // the moment of the snapshot.
              Message m = run.message(false, run.started_at);
              m.parts.reset();  // the owner adds the parts itself
              return m;
            },
        .saved = [&run] { run.created = true; }});
    if (owner) run.turn->setSteeringTranscript(std::move(owner));
  }

  // Set right before the dispatch: the default time point would look like a save made long ago.
  run.last_save = now();
  // The history holds the current user message alone, not the chat's earlier messages. The result
  // is empty when the turn ended without a completion.
  std::optional<StreamComplete> done = dispatchTurnViaRunner({
      .turn = run.turn,
      .chat = &chat,
      .provider_family = "acp",
      .provider_name = run.req.provider_name,
      .model = run.req.model,
      .user_message = &run.req.user_message,
      .history = {runnerproto::LLMMessage{.role = "user", .content = run.req.user_message.content}},
      .runner_attachments = run.req.runner_attachments,
      .processor = &*run.processor,
      .usage = &run.usage,
      .latency = &run.latency,
      .last_save = &run.last_save,
      .save_interval = kProgressiveSaveInterval,
      .save = [this, &run](const std::string& kind,
                           bool interrupted) { saveACPAssistantMessage(run, kind, interrupted); },
  });
  if (done) finalizeACPRunnerTurn(run, *done);
}

// Saves the current state of the accumulator under `kind`. `run.created` is passed by reference,
// so persistAssistantMessage both reads it, to choose insert or update, and sets it.
bool ReplyHandler::saveACPAssistantMessage(ACPTurnRun& run, const std::string& kind,
                                           bool interrupted) const {
  const std::string& chat_id = run.req.chat.id;
  MessageAccumulator& acc = run.processor->Accumulator();
  const bool stored =
      persistAssistantMessage(chat_id, run.turn->id, run.message(interrupted, now()), acc, kind,
                              run.latency_ctx, run.created);
  // If a failing dispatch stores an interrupted save at revision 7, the clean-up finds the
  // accumulator still at 7 and skips its own save; at revision 8 it would save again. Other kinds
  // leave this unset, so they do not suppress the interrupted save.
  if (stored && kind == "interrupted") run.interrupted_revision = acc.Revision();
  return stored;
}

// Feeds each streamed usage report to the per-chat usage state and compares it with the previous
// one. A drop that yields a notice is recorded as a compaction, stored as an info message, added
// to the transcript and sent to the client.
void ReplyHandler::acpRunnerUsageUpdateHandler(ACPTurnRun& run, const StreamUsageUpdate& u) {
  const std::string& chat_id = run.req.chat.id;
  observability::AcpUsageResult r = acp_usage_.UpdateUsage(
      chat_id, observability::StreamUsageUpdate{.context_used = u.context_used,
                                                .context_size = u.context_size,
                                                .total_cost = u.total_cost,
                                                .has_total_cost = u.has_total_cost});
  // Tested only after UpdateUsage, so the chat's usage state moves on even on a server without a
  // tracker.
  if (!o_.usage_tracker) return;
  auto notice = observability::CompactionNoticeForDrop(r.previous_context_used, u.context_used);
  if (!notice) return;
  const base::Context bg = base::Context::Background();
  // The doubled braces are literal ones for fmt: a `tokens_before` of 90000 gives
  // {"context_before":90000}. A failed record is logged, and the info message and event still
  // follow.
  if (auto st = o_.usage_tracker->RecordCompaction(
          bg, chat_id, run.req.chat.session_id, u.context_used, u.context_size, "acp",
          run.req.provider_name, "", "",
          fmt::format(R"({{"context_before":{}}})", notice->tokens_before));
      !st) {
    logger_.Warn("handleACPReplyViaRunner: failed to record compaction",
                 {log::String("chat_id", chat_id), log::Err(st.error())});
  }
  // Three outcomes: an error, an empty optional for a blank text, or the stored message. Only the
  // last reaches the transcript and the "info_message" event; the "chat_event" below goes out in
  // each case.
  auto info = persistInfoMessage(bg, chat_id, notice->message, now());
  if (!info) {
    logger_.Warn("handleACPReplyViaRunner: failed to persist compaction info message",
                 {log::String("chat_id", chat_id), log::Err(info.error())});
  } else if (*info) {
    const Message& m = **info;
    // The transcript entry takes the stored row's id and time, so that row, transcript and event
    // can be matched.
    run.processor->Accumulator().AddInfoMessage(m.id, m.content,
                                                base::UnixMilli(m.created_at.instant()));
    writeInfoMessage(&run.writer, chat_id, &m);
  }
  (void)run.writer.WriteEvent(
      "chat_event", Json{{"event_type", "compaction"},
                         {"context", {{"used", u.context_used}, {"size", u.context_size}}},
                         {"message", notice->message}});
}

// Gives an empty string when there is no store, the chat id is blank, the read fails or no session
// was stored, so callers need only one test.
std::string ReplyHandler::acpRunnerSessionIDForCheckpoint(const std::string& chat_id) const {
  if (!o_.store || base::Trimmed(chat_id).empty()) return "";
  auto meta = o_.store->GetChatMeta(base::Context::Background(), chat_id);
  if (!meta || !meta->last_completed_acp_session_id) return "";
  return base::Trimmed(*meta->last_completed_acp_session_id);
}

// The order matters: the transcript is completed first, then saved, then usage and the resume
// checkpoint are recorded against the saved row, and "message_complete" goes out last, when a
// client can rely on the stored answer.
void ReplyHandler::finalizeACPRunnerTurn(ACPTurnRun& run, const StreamComplete& done) {
  const base::Context& run_ctx = run.turn->RunContext();
  const base::Context bg = base::Context::Background();
  const Chat& chat = run.req.chat;
  const std::string& model = run.req.model;
  // Reads `run.latency_ctx` at each call, so the save kind set further down shows in the later
  // spans.
  auto report = [&](std::string_view span, std::chrono::steady_clock::time_point start,
                    observability::LatencyAttrs attrs, const base::Error* err) {
    logAssistantPersistenceLatency(bg, span, since(start), std::move(attrs), err, run.latency_ctx);
  };

  observability::FinalUsage fu = run.usage.Finalize(model);
  // Has to run before the final save, or tool results found only in the durable events would be
  // missing from the stored row.
  reconcileACPRunnerTranscriptFromDurableEvents(run.turn.get(), &*run.processor);
  MessageAccumulator& acc = run.processor->Accumulator();
  // The completion's own text is used only when nothing was streamed; added on top of streamed
  // text it would double the answer.
  if (acc.ContentEmpty() && !done.content.empty()) acc.AddContent(done.content);
  // The turn is timed here, on the monotonic clock, and its duration goes
  // with the final save: stored on its own afterwards, it would rewrite the
  // whole row (a long answer's text and parts) once more.
  run.turn_duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - run.turn->started_steady)
                             .count();
  const bool stored = saveACPAssistantMessage(run, "final", false);
  // persistAssistantMessage sets the kind on its own copy of the context, so it is set here for
  // the spans that follow.
  run.latency_ctx.save_kind = "final";
  const int64_t tool_calls = acc.ToolCallParts();
  const bool model_known = !model.empty();

  auto step = std::chrono::steady_clock::now();
  // Usage is recorded even when the save failed, since the tokens were spent. The message id is
  // then left empty, so the entry does not point to a row that was not stored.
  recordTurnUsage(run_ctx, {.chat_id = chat.id,
                            .session_id = chat.session_id,
                            .message_id = stored ? run.message_id : "",
                            .token_input = fu.input,
                            .token_output = fu.output,
                            .token_cache_read = fu.cache_read,
                            .token_cache_write = fu.cache_write,
                            .token_reasoning = fu.reasoning,
                            .cost = fu.cost,
                            .context_used = fu.context_used,
                            .context_size = fu.context_size,
                            .provider_type = "acp",
                            .provider_name = run.req.provider_name,
                            .provider_model = model,
                            .workspace_id = run.turn->workspace_id,
                            .turn_id = run.turn->id,
                            .tool_call_count = tool_calls});
  report("server.assistant.usage_record", step,
         {{"tool_call_count", tool_calls}, {"model_known", model_known}}, nullptr);
  // `finalised` is still false here, so the clean-up tries once more to store the content, as an
  // interrupted message.
  if (!stored) return failUnsavedAnswer(run.writer, run.turn->id);

  step = std::chrono::steady_clock::now();
  // The runner names the session with the completion; from a runner that
  // does not, the one its checkpoint stored is the best there is.
  std::string session_id = base::Trimmed(done.acp_session_id);
  if (session_id.empty()) session_id = acpRunnerSessionIDForCheckpoint(chat.id);
  if (o_.store) {
    recordTurnCompletion(
        bg, {.checkpoints = o_.runner_checkpoints, .provider_events = o_.runner_provider_events},
        {.chat_id = chat.id,
         .message_id = run.message_id,
         .provider_type = "acp",
         .provider_name = run.req.provider_name,
         .model = model,
         .process_id = done.process_id,
         // For the "turn_completed" event only: the
         // runner's checkpoint of the agent session may
         // land at any moment, and is the one that
         // stores it.
         .acp_session_id = session_id,
         .keep_acp_session = true},
        logger_, o_.now);
  }
  report("server.assistant.resume_checkpoint", step,
         {{"model_known", model_known}, {"acp_session_set", !session_id.empty()}}, nullptr);

  step = std::chrono::steady_clock::now();
  // The null keeps the place of "content" right after "id": this JSON type keeps insertion order,
  // and the later assignment replaces the value without moving the key.
  Json mc = {{"id", run.message_id},
             {"content", nullptr},
             {"usage", {{"input_tokens", fu.input}, {"output_tokens", fu.output}}},
             {"detailed_usage",
              {{"input_tokens", fu.input},
               {"output_tokens", fu.output},
               {"cache_read_tokens", fu.cache_read},
               {"cache_write_tokens", fu.cache_write},
               {"reasoning_tokens", fu.reasoning},
               {"cost", fu.cost}}},
             {"tool_call_count", tool_calls}};
  // A window the model catalogue does not know is left out, not sent as 0.
  if (fu.context_size > 0) mc["context"] = {{"used", fu.context_used}, {"size", fu.context_size}};
  // "message_complete" ends the turn: a client that sends its next message
  // on it finds the chat free.
  base::Status done_turn = completeRuntimeTurnForMessage(
      bg, run.turn->id, chat.id, run.message_id,
      [&] {
        // The callback runs inside completeRuntimeTurnForMessage. Restarting `step` on entry and
        // again at its end times the event apart from the completion around it.
        step = std::chrono::steady_clock::now();
        // The answer's text is taken only now, once the saves and the
        // stored duration (which rewrites the whole row) are done, and is
        // put in its place rather than copied through the list above.
        std::string content = acc.Content();
        // Taken before the move below, after which `content` no longer holds the text.
        const auto content_bytes = static_cast<int64_t>(content.size());
        mc["content"] = std::move(content);
        base::Status wrote = run.writer.WriteMessageComplete(std::move(mc));
        report("server.assistant.message_complete_event", step,
               {{"content_bytes", content_bytes}, {"tool_call_count", tool_calls}},
               wrote ? nullptr : &wrote.error());
        // Set even if the event could not be written: the final row is stored, and the clean-up
        // must not save over it as interrupted.
        run.finalised = true;
        step = std::chrono::steady_clock::now();
      },
      /*duration_saved=*/true);
  report("server.assistant.runtime_turn_complete", step,
         {{"last_seq", run.turn->LastSeq()}, {"message_id", run.message_id}},
         done_turn ? nullptr : &done_turn.error());
  // Only logged, because the clean-up still settles a turn whose status is left running.
  if (!done_turn) {
    logger_.Warn("failed to complete runtime turn",
                 {log::String("turn_id", run.turn->id), log::Err(done_turn.error())});
  }
}

// Runs on each way out of handleACPReplyViaRunner: a last save if one is needed, then the
// persistence mark, the settling of a turn still running, the release of what it held, and the
// done mark.
void ReplyHandler::cleanupACPRunnerTurn(ACPTurnRun& run) {
  const base::Context bg = base::Context::Background();
  // Skipped when the final save went through or the accumulator is empty. An unset
  // `interrupted_revision` compares unequal to every revision, so a turn with no interrupted save
  // so far gets one.
  if (!run.finalised && run.processor && run.processor->Accumulator().HasContent() &&
      run.interrupted_revision != run.processor->Accumulator().Revision()) {
    saveACPAssistantMessage(run, "interrupted", true);
  }
  // Comes after the last save, since it tells the runtime that nothing more will be stored for
  // this turn.
  markTurnPersistenceComplete(run.turn->id);
  // A turn already completed, failed or cancelled is left as it is.
  if (run.turn->Status() == kChatTurnRunning) {
    // A turn that told its completion is not cancelled; failing it ends it
    // completed.
    if (run.turn->RunContext().Done() && !run.turn->CompletionTold()) {
      (void)cancelRuntimeTurn(bg, run.turn->id, "context_cancelled");
    } else {
      (void)failRuntimeTurn(bg, run.turn->id, "");
    }
  }
  cleanupPendingACPPermissions(run.req.chat.id, run.turn.get());
  if (o_.forget_mcp_turn) o_.forget_mcp_turn(run.turn->id);
  // Stays last, so the turn is not marked done while its saves, status or permissions are still
  // being worked on.
  run.turn->MarkDone();
}

}  // namespace velmora::api
