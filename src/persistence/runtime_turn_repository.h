// The durable copy of every turn, as the code above the database sees it:
// the runtime turn record, its statuses and state table, and the repository
// port over the `runtime_turns` rows. The in-memory turn registry is the live
// copy; this row is what survives a restart and what other components ask to
// learn whether a chat has an active turn. A second active turn of one chat
// is refused.
//
//   VM_ASSIGN_OR_RETURN(RuntimeTurn t, turns->GetByID(ctx, "turn_1"));
//   if (persistence::isRuntimeTurnTerminalStatus(t.status)) return;  // ended
//
// Thread-safety: the records are plain values; implementations of the
// port are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

// Record checks failed, or a lookup id or the recovery arguments are blank.
inline const base::Error ErrRuntimeTurnInvalid = base::Error::New("runtime turn invalid");
// A turn belongs to a top-level chat: its root chat is its chat.
inline const base::Error ErrRuntimeTurnRootChatMismatch =
    base::Error::New("runtime turn root_chat_id must equal chat_id before topology");
// The chat, its workspace or account, or the stored row's scope differ.
inline const base::Error ErrRuntimeTurnOwnershipMismatch =
    base::Error::New("runtime turn ownership mismatch");
// A status change the turn's state table does not allow.
inline const base::Error ErrRuntimeTurnInvalidTransition =
    base::Error::New("runtime turn invalid transition");

// One of "running", "waiting_for_permission" (active), "completed",
// "cancelled", "failed" (terminal).
using RuntimeTurnStatus = std::string;

inline constexpr std::string_view kRuntimeTurnRunning = "running";
inline constexpr std::string_view kRuntimeTurnWaitingForPermission = "waiting_for_permission";
inline constexpr std::string_view kRuntimeTurnCompleted = "completed";
inline constexpr std::string_view kRuntimeTurnCancelled = "cancelled";
inline constexpr std::string_view kRuntimeTurnFailed = "failed";

bool isRuntimeTurnStatus(std::string_view status);
bool isRuntimeTurnActiveStatus(std::string_view status);
bool isRuntimeTurnTerminalStatus(std::string_view status);
// Whether `Transition` may move a turn from `from` to `to`.
bool runtimeTurnTransitionAllowed(std::string_view from, std::string_view to);

// One runtime_turns row. Times are stored text, never parsed.
struct RuntimeTurn {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  RuntimeTurnStatus status;
  std::string provider_type;
  std::string provider_name;
  int64_t last_seq = 0;
  std::optional<std::string> cancellation_requested_at;
  std::optional<std::string> cancellation_reason;
  std::string started_at;
  std::optional<std::string> completed_at;
  std::string updated_at;
};

// A status change with the scope the caller believes the turn has.
struct RuntimeTurnTransition {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  RuntimeTurnStatus next_status;
  int64_t last_seq = 0;
  std::string timestamp;
};

struct RuntimeTurnCancellationRequest {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string reason;
  std::string requested_at;
};

// The key of an active-turn lookup.
struct RuntimeTurnChatQuery {
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
};

// The durable runtime turns. The SQLite implementation is
// storage::RuntimeTurnRepository.
class RuntimeTurnRepository {
 public:
  virtual ~RuntimeTurnRepository() = default;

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
  virtual base::Result<RuntimeTurn> UpsertStarted(const base::Context& ctx,
                                                  const RuntimeTurn& turn) = 0;

  // The row of the trimmed id; ErrRuntimeTurnInvalid for a blank id,
  // ErrNotFound when there is none.
  virtual base::Result<RuntimeTurn> GetByID(const base::Context& ctx, std::string_view id) = 0;

  // The chat's running or waiting row (the query values matched as given);
  // ErrNotFound when the chat has none.
  virtual base::Result<RuntimeTurn> GetActiveByChat(const base::Context& ctx,
                                                    const RuntimeTurnChatQuery& query) = 0;

  // Moves the turn to `next_status` along the state table; last_seq becomes
  // the larger of stored and requested; a terminal status sets completed_at.
  // ErrNotFound for an unknown id.
  virtual base::Result<RuntimeTurn> Transition(const base::Context& ctx,
                                               const RuntimeTurnTransition& transition) = 0;

  // Notes a cancellation request (time and trimmed reason) on an active turn;
  // the status does not change. ErrRuntimeTurnInvalidTransition on a
  // terminal turn, ErrNotFound for an unknown id.
  virtual base::Result<RuntimeTurn> RequestCancellation(
      const base::Context& ctx, const RuntimeTurnCancellationRequest& request) = 0;
};

}  // namespace velmora::persistence
