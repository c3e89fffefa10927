// The durable copy of every turn: one `runtime_turns` row per turn, with its
// owner, provider, highest recorded event sequence, cancellation request and
// status. The in-memory turn registry is the live copy; this row is what
// survives a restart and what other components ask to learn whether a chat
// has an active turn. The table's partial unique index refuses a second
// active turn for one chat.
//
//   auto turns = NewRuntimeTurnRepository(svc->db(), svc->rdb());
//   auto row = turns->UpsertStarted(ctx, turn);
//   if (!row && base::Is(row.error(), ErrDuplicateKey)) { /* chat busy: retry later */ }
//   VM_ASSIGN_OR_RETURN(RuntimeTurn done, turns->Transition(ctx, {.id = turn.id, ...,
//                                              .next_status = "completed", ...}));
//
// Thread-safety: thread-safe; every write is one immediate transaction on the
// single write connection, so its read-check-write steps cannot interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_turn_repository.h"
#include "storage/pool.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// The records, statuses and sentinels are persistence's (the same objects).
using persistence::ErrRuntimeTurnInvalid;
using persistence::ErrRuntimeTurnInvalidTransition;
using persistence::ErrRuntimeTurnOwnershipMismatch;
using persistence::ErrRuntimeTurnRootChatMismatch;
using persistence::isRuntimeTurnActiveStatus;
using persistence::isRuntimeTurnStatus;
using persistence::isRuntimeTurnTerminalStatus;
using persistence::kRuntimeTurnCancelled;
using persistence::kRuntimeTurnCompleted;
using persistence::kRuntimeTurnFailed;
using persistence::kRuntimeTurnRunning;
using persistence::kRuntimeTurnWaitingForPermission;
using persistence::RuntimeTurn;
using persistence::RuntimeTurnCancellationRequest;
using persistence::RuntimeTurnChatQuery;
using persistence::RuntimeTurnStatus;
using persistence::RuntimeTurnTransition;
using persistence::runtimeTurnTransitionAllowed;

class RuntimeTurnRepository final : public persistence::RuntimeTurnRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  RuntimeTurnRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);
  ~RuntimeTurnRepository() override;
  RuntimeTurnRepository(const RuntimeTurnRepository&) = delete;
  RuntimeTurnRepository& operator=(const RuntimeTurnRepository&) = delete;

  // persistence::RuntimeTurnRepository:
  // Records a starting turn in "running" (whatever `turn.status` holds, which
  // must only be one of the five), or puts an existing active row of the same
  // scope back to running. A repeated start never lowers the stored last_seq
  // and keeps a noted cancellation request the record does not carry.
  // Errors: ErrRuntimeTurnInvalid / ...RootChatMismatch for a bad record,
  // ErrRuntimeTurnOwnershipMismatch, ErrRuntimeTurnInvalidTransition for a
  // terminal row; a second active turn of the chat gives
  // "runtime_turns.UpsertStarted(<id>): UNIQUE constraint failed:
  // runtime_turns.workspace_id, runtime_turns.root_chat_id, runtime_turns.chat_id"
  // (the message queue matches these substrings), with ErrDuplicateKey in
  // its chain. Returns the stored row.
  base::Result<RuntimeTurn> UpsertStarted(const base::Context& ctx,
                                          const RuntimeTurn& turn) override;

  // The row of the trimmed id; ErrRuntimeTurnInvalid for a blank id,
  // ErrNotFound when there is none.
  base::Result<RuntimeTurn> GetByID(const base::Context& ctx, std::string_view id) override;

  // The chat's running or waiting row (the query values matched as given);
  // ErrNotFound when the chat has none.
  base::Result<RuntimeTurn> GetActiveByChat(const base::Context& ctx,
                                            const RuntimeTurnChatQuery& query) override;

  // Moves the turn to `next_status` along the state table; last_seq becomes
  // the larger of stored and requested; a terminal status sets completed_at.
  // ErrNotFound for an unknown id.
  base::Result<RuntimeTurn> Transition(const base::Context& ctx,
                                       const RuntimeTurnTransition& transition) override;

  // Notes a cancellation request (time and trimmed reason) on an active turn;
  // the status does not change. ErrRuntimeTurnInvalidTransition on a
  // terminal turn, ErrNotFound for an unknown id.
  base::Result<RuntimeTurn> RequestCancellation(
      const base::Context& ctx, const RuntimeTurnCancellationRequest& request) override;

  // Start-up recovery: cancels, in one transaction, every turn a previous
  // server process left running or waiting, together with the pending
  // permission requests of those turns, and fails the turn start and cancel
  // commands left claimed or running; returns the number of turns cancelled
  // (0 on an empty database). The first call takes an exclusive lock beside
  // the database file, held while this repository lives: when another live
  // server already holds it, its turns are not ours to cancel and the call
  // changes nothing and returns 0. ErrRuntimeTurnInvalid for blank arguments.
  base::Result<int64_t> RecoverInterruptedActiveTurns(const base::Context& ctx,
                                                      std::string_view now,
                                                      std::string_view reason);

 private:
  enum class LockState { kHeld, kHeldByOther, kUnavailable };
  LockState acquireServerLock();

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
  std::mutex lock_mu_;
  int server_lock_fd_ = -1;  // guarded by lock_mu_
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<RuntimeTurnRepository> NewRuntimeTurnRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

// The row with the trimmed `id` read on `q` (a pool connection or an open
// transaction). ErrRuntimeTurnInvalid for a blank id, ErrNotFound for none.
base::Result<RuntimeTurn> runtimeTurnByID(Executor& q, std::string_view id);

// The body of Transition inside the caller's open transaction, so a status
// change can commit together with the event that implies it. The caller
// commits; any error means it must roll back.
base::Result<RuntimeTurn> transitionRuntimeTurnInTx(Executor& tx,
                                                    const RuntimeTurnTransition& transition);

// Raises the highest sequence the turn's live events may take to `ceiling`
// (never lowers it), recorded before a number above the old one is handed
// out, so a restart numbers its closing event above every live one.
// Nothing for a turn the database does not hold. ErrRuntimeTurnInvalid for a
// blank id or a negative ceiling.
base::Status raiseRuntimeTurnLiveSeqCeiling(Executor& q, std::string_view id, int64_t ceiling);

// The file beside the database that a live server holds locked, so a second
// server on the same database knows its turns are not left over.
std::string runtimeServerLockPath(std::string_view db_path);

}  // namespace velmora::storage
