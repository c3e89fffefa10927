// TurnEventWriter: the one component through which a turn's events are
// emitted. It decides per event type whether an event is live (kept in
// memory and pushed to listeners) or durable (appended to the runtime event
// log first, then projected to the same listeners), and keeps the turn's
// durable state in step with the events that imply a change of it.
//
//   TurnEventWriter w({.turns = turns, .turn_id = id, .store = &store,
//                      .projector = std::make_shared<RuntimeEventProjector>(
//                          RuntimeEventProjector{.turns = turns, .workspaces = hub})});
//   VM_RETURN_IF_ERROR(w.WriteToken("Hel"));          // live
//   VM_RETURN_IF_ERROR(w.WriteCancelled("user"));     // durable, turn moves to "cancelled"
//
// Durable are exactly "error", "steering", "cancelled", "message_complete",
// "permission_request", "permission_resolved" and "agent_run.status_changed"
// (byte for byte: "Error" is live), and only when the writer has a store;
// with the in-memory store every event is live. "message_complete" is stored
// without its "content" and delivered with it.
//
// Ordering: a turn's live and durable events share one sequence, taken under
// the turn's lock (a durable event reserves its number before its append and
// is published under it afterwards, so nothing published meanwhile can make
// it look stale). A workspace's durable events are appended and projected
// under one per-workspace lock, so they reach the hub in workspace-sequence
// order and the hub's duplicate rule never drops one a concurrent turn
// committed.
//
// Thread-safety: a writer keeps no mutable state but the stored turn's scope
// (looked up once, under its own mutex); writers of one turn may be used from
// several threads at once. Lock order: the workspace write lock is
// taken before the turn manager's and the hub's locks, never after them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/events/message_accumulator.h"
#include "api/turns/events/runtime_event_projector.h"
#include "api/turns/events/turn_event_payloads.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/time_text.h"
#include "persistence/turn_event_store.h"
#include "runnerproto/protocol.h"

namespace velmora::api {

// True for exactly the seven durable type names.
bool IsDurableTurnEventType(std::string_view type);

// The stored form of a payload: "message_complete" without "content" (other
// members in key order, values unchanged); anything else, or a payload that
// does not decode, unchanged.
std::string CompactDurablePayload(std::string_view type, const std::string& payload);

// One lock per workspace, held while a durable event is appended and
// projected. Every writer of a process shares DefaultWorkspaceWriteLocks().
class WorkspaceWriteLocks {
 public:
  std::unique_lock<std::mutex> Lock(const std::string& workspace_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};
std::shared_ptr<WorkspaceWriteLocks> DefaultWorkspaceWriteLocks();

struct ErrorEventData {
  std::string message;
  std::string code;
  std::optional<runnerproto::WireNormalizedError> acp_error;
  std::optional<runnerproto::WireRecovery> recovery;
  std::vector<runnerproto::WireAuthMethod> auth_methods;
  std::string provider_name;
};
std::string MarshalErrorEventData(const ErrorEventData& d);

struct DebugEventData {
  std::string id;
  int64_t timestamp = 0;
  std::string direction;
  std::string process_id;
  std::string data;
};

struct UsageUpdateEventData {
  std::optional<std::pair<int64_t, int64_t>> context;  // used, size
  std::optional<double> cost;
};

// The typed operations the stream processor calls.
class StreamEventWriter {
 public:
  virtual ~StreamEventWriter() = default;
  virtual base::Status WriteToken(const std::string& text) = 0;
  virtual base::Status WriteThinking(const std::string& text) = 0;
  virtual base::Status WriteToolCallFull(const ToolCallEventData& d) = 0;
  virtual base::Status WriteToolUpdateFull(const ToolUpdateEventData& d) = 0;
  virtual base::Status WriteToolResult(const std::string& id, const std::string& result,
                                       const std::string& error) = 0;
  virtual base::Status WriteErrorDetailed(const ErrorEventData& d) = 0;
  // The "error" that ends the turn failed; a writer that cannot end a turn
  // writes it as any other error. With `turn_error`, the turn's own live
  // {"message": turn_error, "code": "TURN_ERROR"} follows it as the last
  // event of the turn.
  virtual base::Status WriteFailure(const ErrorEventData& d, const std::string& turn_error = {}) {
    (void)turn_error;
    return WriteErrorDetailed(d);
  }
  virtual base::Status WritePermissionRequest(const PermissionRequestEventData& d) = 0;
  virtual base::Status WriteTitleUpdate(const std::string& title) = 0;
  virtual base::Status WritePlan(const std::vector<PlanEntryData>& entries) = 0;
  virtual base::Status WriteModeChange(const std::string& mode_id) = 0;
  virtual base::Status WriteUsageUpdate(const UsageUpdateEventData& d) = 0;
};

struct TurnEventWriterOptions {
  std::shared_ptr<ChatTurnManager> turns;  // may be null
  std::string turn_id;
  std::string run_id;
  persistence::TurnEventStore* store = nullptr;          // none: every event is live
  std::shared_ptr<RuntimeEventProjector> projector;      // may be null
  std::function<base::TimePoint()> now;                  // the system clock when empty
  std::shared_ptr<WorkspaceWriteLocks> workspace_locks;  // the process default when null
  std::string latency_correlation_id;
  std::optional<log::Logger> latency_logger;
  std::chrono::nanoseconds latency_threshold{0};  // negative: every span; 0: 100 ms
  std::function<std::string()> new_event_id;      // "runtime_event_" + UUID when empty
};

class TurnEventWriter final : public StreamEventWriter {
 public:
  explicit TurnEventWriter(TurnEventWriterOptions options);

  // The generic write: durable by the type rule, else live. `payload` is
  // encoded as JSON.
  base::Status WriteEvent(const std::string& type, const nlohmann::ordered_json& payload);
  // The same with a payload that is JSON text already.
  base::Status WriteEventRaw(const std::string& type, const std::string& payload);

  base::Status WriteToken(const std::string& text) override;
  base::Status WriteThinking(const std::string& text) override;
  base::Status WriteToolCallFull(const ToolCallEventData& d) override;
  base::Status WriteToolUpdateFull(const ToolUpdateEventData& d) override;
  // Always live.
  base::Status WriteToolResult(const std::string& id, const std::string& result,
                               const std::string& error) override;
  // Durable when the writer has a store, whatever the type rule says.
  base::Status WriteDurableToolResult(const std::string& id, const std::string& result,
                                      const std::string& error);
  base::Status WriteErrorDetailed(const ErrorEventData& d) override;
  // With a store: "cancelled" appended together with the runtime turn's move
  // to "cancelled"; a turn that is already terminal gets neither. When the
  // append fails the readers get the live "runtime state persistence failed"
  // error of WriteMessageComplete instead (a running turn fails with it), and
  // the append's error is returned.
  base::Status WriteCancelled(const std::string& reason);
  // "message_complete", which ends the turn completed. With a store the
  // event and the runtime turn's move to "completed" are one append; then
  // the turn ends in memory (its chat is free) before the event reaches the
  // turn's readers and the workspace stream, so a client that sends its
  // next message on this event finds the chat idle. Without a store the
  // same in memory. A turn that has ended gets neither event nor move.
  // When the append fails the turn still ends, failed: its readers get the
  // live "error" {"message": "runtime state persistence failed", "code":
  // "TURN_ERROR"} instead, the chat is free, and the append's error is
  // returned (the stored turn's move is then its caller's to make).
  // Taken by value: a long answer's "content" is encoded from it once and
  // freed before the event is stored and published.
  base::Status WriteMessageComplete(nlohmann::ordered_json payload);
  // "error", which ends the turn failed, in the same order: with a store the
  // event and the runtime turn's move to "failed" are one append, then the
  // turn ends in memory, then the event (and the `turn_error` one after it)
  // goes out. From the append's start no cancel ends the turn (it answers
  // as for a turn that has ended). A turn that has ended, or told its
  // completion, gets neither event nor move; a failed append as above.
  base::Status WriteFailure(const ErrorEventData& d, const std::string& turn_error = {}) override;
  // With a store: the pending row (expiring in 5 minutes), the move to
  // "waiting_for_permission" (skipped when already waiting) and the event,
  // all in one transaction.
  base::Status WritePermissionRequest(const PermissionRequestEventData& d) override;
  // Durable, so a replay shows each request with its resolution.
  base::Status WritePermissionResolved(const std::string& permission_id);
  base::Status WriteTitleUpdate(const std::string& title) override;
  base::Status WriteDebug(const DebugEventData& d);
  base::Status WritePlan(const std::vector<PlanEntryData>& entries) override;
  base::Status WriteModeChange(const std::string& mode_id) override;
  base::Status WriteUsageUpdate(const UsageUpdateEventData& d) override;

  // The projector the writer's durable events go through; may be null.
  RuntimeEventProjector* projector() const { return o_.projector.get(); }

 private:
  struct DurableExtras {
    std::string status_after;
    std::optional<PermissionRequestEventData> permission;
    // The event ends the turn in memory between its append and its
    // projection (ChatTurnManager::CompleteTurn with a closing step).
    bool completes_turn = false;
    // The same for a failing "error" (ChatTurnManager::FailTurn).
    bool fails_turn = false;
    // The turn's own live "error" published after the event (TurnErrorPayload).
    std::string turn_error;
    std::chrono::steady_clock::duration marshal{0};  // the payload's encoding
    // What is stored of the payload, when the caller made it already
    // (CompactDurablePayload's bytes); absent: made from the payload.
    std::optional<std::string> stored_payload;
  };
  // `encoded`: the payload is this server's own compact JSON (base::DumpJSON
  // or the same bytes), framed without a second check.
  base::Status publishLive(const std::string& type, std::string payload, bool encoded = false);
  base::Status durableAppend(const std::string& type, std::string payload,
                             const DurableExtras& extras);
  // The event that ends the turn, completed or failed (WriteMessageComplete,
  // WriteFailure): one append that moves the stored turn, or without a
  // store the same end in memory.
  base::Status writeEnding(const std::string& type, std::string encoded,
                           std::chrono::steady_clock::duration marshal, bool completes,
                           const std::string& turn_error = {},
                           std::optional<std::string> stored_payload = std::nullopt);
  // The ending could not be stored: the turn fails in memory with the live
  // "runtime state persistence failed" error (called without the
  // workspace's lock).
  void endUnsaved();

  TurnEventWriterOptions o_;
  // The stored turn's scope, shared by copies of this writer.
  struct ScopeCache {
    std::mutex mu;
    std::optional<persistence::RuntimeTurn> turn;
  };
  std::shared_ptr<ScopeCache> scope_ = std::make_shared<ScopeCache>();
};

// A writer projecting to `turns` and the workspace hub, durable by the type
// rule when `store` is given: for events that reach a turn from outside its
// own task, such as tool results and permission answers.
TurnEventWriter ProjectedTurnEventWriter(std::shared_ptr<ChatTurnManager> turns,
                                         persistence::TurnEventStore* store,
                                         std::shared_ptr<WorkspaceEventHub> hub,
                                         std::string turn_id);

}  // namespace velmora::api
