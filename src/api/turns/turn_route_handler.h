// TurnRouteHandler: the turn routes that need no reply handler: the turn and
// workspace event streams, the active-turn query and turn cancellation.
//
//   auto h = std::make_shared<TurnRouteHandler>(TurnRouteHandlerOptions{
//       .store = store, .authorizer = authorizer, .turns = turns, .hub = hub, ...});
//   routes.handlers["ReplyHandler.HandleTurnStream"] =
//   h->Handler(&TurnRouteHandler::HandleTurnStream);
//
// Streams. A turn stream replays the turn's in-memory ring after the
// client's start sequence (the larger of "from_seq" and "Last-Event-ID"),
// then follows it live until the turn ends, the client leaves or a write
// fails. When the ring has lost events the client has not seen, they are
// read from the durable event log (pages of 1000) first; without durable
// stores that is a 409 "turn replay gap". A turn no longer in memory is
// replayed from the durable log alone and the response ends. When neither
// the ring nor the log holds every number the client has not seen (live
// events, the answer's tokens among them), the closing frame carries the
// stored answer's text as "content", so the client still ends with all of
// it. The workspace
// stream follows the workspace event hub: pending-permission snapshot frames
// first, a "replay_gap" frame when the hub's ring no longer reaches back to
// the client's start, the replay, then live events. Snapshot and gap frames
// carry no id line, so they never move a client's Last-Event-ID.
//
// Every failure before the first frame is an ordinary JSON error: the stream
// headers are only sent with the first frame. Stream sockets get TCP
// keep-alive probes, so a peer that vanished without closing ends its
// stream (and releases its subscription and queue) instead of holding them.
//
// Cancellation. POST ".../turns/{turn_id}/cancel" cancels a turn of the chat
// through the turn command service, recorded as a durable "thread.turn.cancel"
// command when an "Idempotency-Key" header is sent; a turn only the
// database knows (after a restart) is cancelled there. POST "/api/reply/cancel"
// cancels whatever turn of the chat runs, without a command.
//
// Thread-safety: thread-safe; each request runs on its own thread and is the
// only writer of its response.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/events/sse_writer.h"
#include "api/events/workspace_event_hub.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/runtime_turn_commands.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/response_writer.h"
#include "base/log/log.h"
#include "control/turncommands/service.h"
#include "execprovider/interfaces.h"
#include "persistence/runtime_turn_repository.h"
#include "runtime/runtimeevents/durable_event_port.h"
#include "runtime/turnruntime/service.h"

namespace velmora::api {

inline const base::Error ErrChatTurnReplayGap = base::Error::New("chat turn replay gap");
inline const base::Error ErrInvalidFromSeq = base::Error::New("invalid from_seq");
inline const base::Error ErrInvalidLastEventID = base::Error::New("invalid last-event-id");

// The page size of durable replays.
inline constexpr int kDurableTurnReplayPageSize = 1000;

// Writes the workspace's pending-permission snapshot frames (no id lines)
// for the caller of `ctx`, stamped with `stream_epoch`.
using WorkspacePendingPermissionSnapshotWriter =
    std::function<base::Status(const base::Context& ctx, SSEWriter& sse,
                               const std::string& workspace_id, const std::string& stream_epoch)>;

// Drops the chat's pending client tool requests, so waiting tool calls end.
using ChatToolRequestCleanup = std::function<void(const std::string& chat_id)>;
// The runner a chat's turns run on, resolved as the turn's dispatch
// resolves it (the request's identity in the context).
using ChatRunnerTargetResolver = std::function<base::Result<execprovider::ExecutionTarget>(
    const base::Context& ctx, const std::string& workspace_id, const std::string& chat_id)>;

// Arms a subscription's drop hook to cut the response's connection off (so
// a handler blocked writing to a peer that stopped reading ends when the
// publisher drops it), and takes it back when the handler leaves.
class CutOffOnDrop {
 public:
  CutOffOnDrop(http::ResponseWriter& w, std::shared_ptr<base::OnceHook> hook)
      : hook_(std::move(hook)) {
    http::ConnectionAborter* a = w.Capabilities().aborter;
    if (a && hook_) hook_->Arm([a] { a->AbortConnection(); });
  }
  ~CutOffOnDrop() {
    if (hook_) hook_->Disarm();
  }
  CutOffOnDrop(const CutOffOnDrop&) = delete;
  CutOffOnDrop& operator=(const CutOffOnDrop&) = delete;

 private:
  std::shared_ptr<base::OnceHook> hook_;
};

// What a stream writes in place of a closing event (see
// TurnRouteHandler::streamTurnEventsToSSEAfterSeq).
using TurnClosingFill = std::function<ChatTurnEventPtr(const ChatTurnEventPtr&)>;

struct TurnRouteHandlerOptions {
  std::shared_ptr<api::Store> store;
  // The store's stored workspace read (StorePorts::workspace_stored); null:
  // the workspace stream checks the workspace with GetWorkspace.
  WorkspaceStoredProjectionStore* workspace_stored = nullptr;
  std::shared_ptr<const WorkspaceAuthorizer> authorizer;  // none: no in-handler check
  std::shared_ptr<ChatTurnManager> turns;
  std::shared_ptr<WorkspaceEventHub> hub;
  // Durable stores; both absent with the in-memory store.
  std::shared_ptr<persistence::RuntimeTurnRepository> runtime_turns;
  std::shared_ptr<runtimeevents::DurableEventPort> durable_events;
  // Durable cancel commands (none: cancels run without commands).
  std::shared_ptr<RuntimeTurnCommands> commands;
  // The cancellation service and the turn runtime behind it.
  std::shared_ptr<const turncommands::Service> turn_commands;
  std::shared_ptr<const turnruntime::Service> turn_runtime;
  // Stores now the kept end of a turn this server no longer holds, whose
  // stored move the store refused (ChatTurnRuntimeRegistry::SettleStoredEnd);
  // optional.
  std::function<void(const base::Context&, const std::string& turn_id)> settle_stored_end;
  // Tells the runner directly when an agent turn is cancelled; optional.
  std::shared_ptr<execprovider::ExecutionProvider> execution;
  // Where that cancel goes; none: the local runner.
  ChatRunnerTargetResolver runner_target;
  ChatToolRequestCleanup cleanup_tool_requests;                          // optional
  WorkspacePendingPermissionSnapshotWriter pending_permission_snapshot;  // optional
  http::TCPKeepAlive keep_alive;
  std::optional<log::Logger> logger;
};

class TurnRouteHandler : public std::enable_shared_from_this<TurnRouteHandler> {
 public:
  explicit TurnRouteHandler(TurnRouteHandlerOptions options);

  // GET "/api/chats/{id}/turns/{turn_id}/stream".
  void HandleTurnStream(http::ResponseWriter& w, http::Request& r);
  // GET "/api/chats/{id}/turns/active".
  void HandleActiveTurn(http::ResponseWriter& w, http::Request& r);
  // GET "/api/workspaces/{id}/events".
  void HandleWorkspaceEvents(http::ResponseWriter& w, http::Request& r);
  // POST "/api/chats/{id}/turns/{turn_id}/cancel".
  void HandleCancelTurn(http::ResponseWriter& w, http::Request& r);
  // POST "/api/reply/cancel".
  void HandleCancel(http::ResponseWriter& w, http::Request& r);

  // A route handler calling `method` on this object (kept alive by it).
  http::Handler Handler(void (TurnRouteHandler::*method)(http::ResponseWriter&, http::Request&));

  // Copies a subscription to the response: the replay above `after_seq`,
  // then live events until the request ends (false), a write fails (false)
  // or the live channel closes (true). With `fill`, each closing event is
  // written as `fill` gives it back.
  static bool streamTurnEventsToSSEAfterSeq(const base::Context& ctx, SSEWriter& sse,
                                            const ChatTurnSubscription& sub, int64_t after_seq,
                                            const TurnClosingFill& fill = {});

  // The chat's workspace: the turn's own when it has one, else the chat's
  // session's; "missing workspace id" when both are blank.
  base::Result<std::string> workspaceIDForCancelTurn(const base::Context& ctx,
                                                     const std::string& chat_id,
                                                     const ChatTurn* turn) const;

  bool hasDurableStores() const { return o_.runtime_turns && o_.durable_events; }

 private:
  // The stream helpers; "committed" means frames went out already.
  struct StreamOutcome {
    bool committed = false;
    base::Status status;
  };
  StreamOutcome streamAttachedTurnEventsToSSE(const base::Context& ctx, SSEWriter& sse,
                                              const std::string& chat_id, int64_t from_seq,
                                              const ChatTurnSubscription& sub);
  struct CatchUp {
    bool wrote = false;
    int64_t last = 0;
    bool hole = false;  // a number skipped: the log never held it
  };
  // Whether the subscription's replay holds every number above `after` up
  // to its end.
  static bool ringHoldsAll(const ChatTurnSubscription& sub, int64_t after);
  // The payload of a closing event of the turn with the stored answer's
  // text in it (see withAnswerText); none when the store has no answer.
  std::optional<std::string> payloadWithStoredAnswer(const base::Context& ctx,
                                                     const std::string& chat_id,
                                                     const std::string& turn_id,
                                                     std::string_view type,
                                                     const std::string& payload);
  // Writes the durable events above `from_seq` up to `until_seq`; the
  // progress is kept in `progress` whether it fails or not.
  base::Status streamDurableTurnCatchUpToSSE(const base::Context& ctx, SSEWriter& sse,
                                             const std::string& chat_id, const std::string& turn_id,
                                             int64_t from_seq, int64_t until_seq,
                                             CatchUp& progress);
  // Handled: the replay answered the request (frames or an empty stream).
  base::Result<bool> replayDurableTurnStream(const base::Context& ctx, SSEWriter& sse,
                                             const std::string& chat_id, const std::string& turn_id,
                                             int64_t from_seq);
  base::Result<persistence::RuntimeTurn> runtimeTurnOfChat(const base::Context& ctx,
                                                           const std::string& chat_id,
                                                           const std::string& turn_id);
  // The last stored event of an ended turn when it is the one that ended it.
  void writeClosingDurableEvent(const base::Context& ctx, SSEWriter& sse,
                                const persistence::RuntimeTurn& turn);
  base::Result<std::vector<runtimeevents::DurableEvent>> durablePage(
      const base::Context& ctx, const persistence::RuntimeTurn& turn, int64_t after);

  // The in-handler chat check; true when the request may go on.
  bool chatAllowed(http::ResponseWriter& w, const http::Request& r, const std::string& chat_id);
  void enableKeepAlive(http::ResponseWriter& w) const;

  // Cancellation roads.
  base::Result<bool> cancelRecoveredRuntimeTurn(const base::Context& ctx, http::ResponseWriter& w,
                                                const std::string& chat_id,
                                                const std::string& turn_id,
                                                const actordomain::Actor& actor,
                                                const std::string& key);
  // Answers a cancel command found for a repeated key; false when the
  // command is new (accepted) and the request goes on.
  bool answerExistingCancelCommand(http::ResponseWriter& w, const RuntimeCommandHandle& handle);
  void cancelOnRunner(const base::Context& ctx, const std::string& turn_id,
                      const std::string& workspace_id, const std::string& chat_id,
                      std::string_view log_message);

  TurnRouteHandlerOptions o_;
  log::Logger logger_;
};

// 409 {"error":"runtime command is already terminal","runtime_command_id"}.
void writeRuntimeCommandTerminalConflict(http::ResponseWriter& w, const std::string& command_id);

// The start sequence of a stream request: the larger of the "from_seq" query
// and the "Last-Event-ID" header, each a non-negative base-10 integer when
// given (ErrInvalidFromSeq, ErrInvalidLastEventID); 0 when neither is.
base::Result<int64_t> parseFromSeqWithLastEventID(const http::Request& r);

// True when the request's Accept header is absent or empty, exactly "*/*",
// or contains "text/event-stream".
bool acceptsEventStream(const http::Request& r);

// {"active","turn_id","status","last_seq","started_at","provider_type",
// "provider_name"} of a stored turn: failed and unknown statuses read
// "error"; active while running or waiting for a permission answer. A start
// time that does not parse is an error.
base::Result<ChatTurnActiveInfo> chatTurnActiveInfoFromRuntimeTurn(
    const persistence::RuntimeTurn* turn);

}  // namespace velmora::api
