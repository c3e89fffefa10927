// Runtime commands: the durable, idempotent record of one request to start,
// steer or cancel a chat's turn, and its status machine. The records, the
// sentinels and the port the command service uses;
// storage/runtime_command_repository.h keeps them in SQLite.
//
// A command is keyed by (workspace, idempotency key): a repeated Create with
// the same key returns the first command unchanged, in whatever status it has,
// or fails when the key names a command of another scope.
//
//   VM_ASSIGN_OR_RETURN(RuntimeCommand stored, commands->Create(ctx, cmd));
//   VM_ASSIGN_OR_RETURN(stored, commands->Transition(ctx, {.id = stored.id, ...,
//                                                          .next_status = "claimed", ...}));
//
// Thread-safety: implementations are thread-safe.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

inline const base::Error ErrRuntimeCommandInvalid = base::Error::New("runtime command invalid");
inline const base::Error ErrRuntimeCommandIdempotencyKeyRequired =
    base::Error::New("runtime command idempotency key required");
inline const base::Error ErrRuntimeCommandTypeLocked =
    base::Error::New("runtime command type is not unlocked");
inline const base::Error ErrRuntimeCommandOwnershipMismatch =
    base::Error::New("runtime command ownership mismatch");
inline const base::Error ErrRuntimeCommandInvalidTransition =
    base::Error::New("runtime command invalid transition");
inline const base::Error ErrRuntimeCommandIdempotencyConflict =
    base::Error::New("runtime command idempotency key conflicts with a different command scope");

// "thread.turn.start", "thread.turn.cancel", "thread.turn.steer".
using RuntimeCommandType = std::string;
// "accepted", "claimed", "running", "completed", "failed", "cancelled".
using RuntimeCommandStatus = std::string;

// One row of runtime_commands. Ids and times are the caller's, stored as given.
struct RuntimeCommand {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  RuntimeCommandType command_type;
  RuntimeCommandStatus status;
  std::string idempotency_key;
  std::string payload;
  std::string result;
  std::string requested_by_user_id;
  std::string actor_server_installation_id;
  std::string actor_auth_mode;
  std::string created_at;
  std::optional<std::string> claimed_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> failed_at;
  std::optional<std::string> cancelled_at;
};

// A request to move command `id` to `next_status`, stamped with `timestamp`.
// A blank `result_payload` keeps the stored result.
struct RuntimeCommandTransition {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string requested_by_user_id;
  std::string actor_server_installation_id;
  std::string actor_auth_mode;
  RuntimeCommandStatus next_status;
  std::string timestamp;
  std::string result_payload;
};

class RuntimeCommandRepository {
 public:
  virtual ~RuntimeCommandRepository() = default;

  // Stores `cmd` once per (workspace, idempotency key) and returns the stored
  // command: the new one, or the existing one unchanged when the key is
  // already used by a command of the same scope and type. An empty status is
  // written back into `cmd` as "accepted". Errors: the validation sentinels,
  // ErrRuntimeCommandOwnershipMismatch, ErrNotFound (unknown chat),
  // ErrRuntimeCommandIdempotencyConflict, or a wrapped database failure.
  virtual base::Result<RuntimeCommand> Create(const base::Context& ctx, RuntimeCommand& cmd) = 0;

  // Moves a command along accepted → claimed → running → completed, with
  // failed and cancelled as the other ends, in one transaction.
  virtual base::Result<RuntimeCommand> Transition(const base::Context& ctx,
                                                  const RuntimeCommandTransition& t) = 0;
};

}  // namespace velmora::persistence
