// ChatTurnRuntimeRegistry: keeps a turn's two copies in step, the in-memory
// turn of the ChatTurnManager and the stored runtime turn, for the turn
// runtime service: start, look up, cancel, complete, fail, acknowledge.
//
//   ChatTurnRuntimeRegistry reg({.turns = turns, .state = repo, .events = &store, .hub = hub});
//   turnruntime::Service svc(&reg);
//   VM_ASSIGN_OR_RETURN(auto ref, svc.StartTurn(ctx, {.account_id = "acc1", ...}));
//
// With the in-memory store (no repository, no event store) every operation
// acts on memory only and a cancel publishes a live "cancelled" event.
//
// A turn ends in memory even when the store refuses its stored move (a full
// disk): the move is kept and tried again until the store takes it
// (PendingTurnMoves), and at once by the next start of the chat and by a
// cancel of the turn, so the chat takes its next message once writes work.
//
// Thread-safety: keeps no state of its own; safe to use from any thread as
// far as its parts are.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/pending_turn_moves.h"
#include "control/turncommands/service.h"
#include "persistence/runtime_turn_repository.h"
#include "persistence/turn_event_store.h"
#include "runtime/turnruntime/service.h"

namespace velmora::api {

// How long a start waits for the chat's ended turn to leave the stored
// active set, and how often it looks.
inline constexpr std::chrono::milliseconds kPreviousTurnSettleWait{2000};
inline constexpr std::chrono::milliseconds kPreviousTurnSettlePoll{5};

struct ChatTurnRuntimeRegistryOptions {
  std::shared_ptr<ChatTurnManager> turns;               // required by every operation
  persistence::RuntimeTurnRepository* state = nullptr;  // none with the in-memory store
  persistence::TurnEventStore* events = nullptr;        // none with the in-memory store
  std::shared_ptr<WorkspaceEventHub> hub;               // for the cancelled event's projection
  std::optional<log::Logger> logger;
  PendingTurnMovesOptions retries;  // of stored moves the store refused
};

class ChatTurnRuntimeRegistry final : public turnruntime::TurnRegistry {
 public:
  explicit ChatTurnRuntimeRegistry(ChatTurnRuntimeRegistryOptions options);

  base::Result<turnruntime::TurnRef> StartTurn(const base::Context& ctx,
                                               const turnruntime::StartTurn& request) override;
  base::Result<turnruntime::TurnSnapshot> LookupTurn(const base::Context& ctx,
                                                     const std::string& turn_id) override;
  base::Status CancelTurn(const base::Context& ctx, const std::string& turn_id,
                          const std::string& reason) override;
  base::Result<turnruntime::TurnSnapshot> CompleteTurn(const base::Context& ctx,
                                                       const std::string& turn_id) override;
  base::Status FailTurn(const base::Context& ctx, const std::string& turn_id,
                        const std::string& reason) override;
  base::Status AcknowledgePersistence(const base::Context& ctx,
                                      const std::string& turn_id) override;

  // Tries the turn's kept stored move now (a cancel of a turn this server no
  // longer holds); true when one was kept and is stored now.
  bool SettleStoredEnd(const base::Context& ctx, const std::string& turn_id);
  // Stops the retries of kept moves. Idempotent.
  void Close();

 private:
  base::Result<std::optional<persistence::RuntimeTurn>> stored(const base::Context& ctx,
                                                               const std::string& turn_id);
  // True while the chat's stored active turn is one that has ended in
  // memory (its stored move is under way), or none is left.
  bool previousTurnSettling(const base::Context& ctx, const std::string& account_id,
                            const ChatTurn& next);
  base::Status transition(const base::Context& ctx, const persistence::RuntimeTurn& turn,
                          const std::string& status, int64_t last_seq, base::TimePoint at);
  // The store refused the stored move of a turn that has ended in memory:
  // kept for the retries, to `status` or, when empty, the status the memory
  // turn ended in.
  void keepMove(const std::string& turn_id, const base::Error& err, std::string status = {});
  // The chat's stored active turn is another one whose move is kept: tried
  // now; true when it went through.
  bool settlePrevious(const base::Context& ctx, const std::string& account_id,
                      const ChatTurn& next);

  ChatTurnRuntimeRegistryOptions o_;
  log::Logger logger_;
  std::unique_ptr<PendingTurnMoves> moves_;  // none with the in-memory store
};

// The turn command service's port over the turn runtime service. A missing
// service, or its "turns port unavailable", becomes the commands' own
// "turn commands: turns port unavailable"; other errors pass unchanged.
class ChatTurnCommandPort final : public turncommands::TurnPort {
 public:
  explicit ChatTurnCommandPort(const turnruntime::Service* runtime) : runtime_(runtime) {}
  base::Result<turncommands::TurnRef> StartTurn(const base::Context& ctx,
                                                const turncontract::StartTurn& request) override;
  base::Result<turncommands::TurnSnapshot> LookupTurn(const base::Context& ctx,
                                                      const std::string& turn_id) override;
  base::Status CancelTurn(const base::Context& ctx, const std::string& turn_id,
                          const std::string& reason) override;

 private:
  const turnruntime::Service* runtime_;
};

// The snapshot of a stored runtime turn: "failed" and unknown statuses read
// as "error"; times parsed from their text (zero or absent when they do not
// parse).
turnruntime::TurnSnapshot SnapshotFromStoredTurn(const persistence::RuntimeTurn& turn);

// Whole milliseconds from start to completion, 0 when negative; none when a
// time is missing.
std::optional<int64_t> completedTurnDurationMs(const turnruntime::TurnSnapshot& snapshot);

}  // namespace velmora::api
