// Runtime commands: the durable, idempotent record of one request to start,
// steer or cancel a chat's turn, and its status machine.
//
// A command is keyed by (workspace, idempotency key): a repeated Create with
// the same key returns the first command unchanged, in whatever status it has,
// or fails when the key names a command of another scope.
//
//   RuntimeCommandRepository commands(svc->db(), svc->rdb());
//   RuntimeCommand cmd{.id = "cmd_...", ..., .command_type = "thread.turn.start", ...};
//   VM_ASSIGN_OR_RETURN(RuntimeCommand stored, commands.Create(ctx, cmd));
//   VM_ASSIGN_OR_RETURN(stored, commands.Transition(ctx, {.id = stored.id, ...,
//                                                         .next_status = "claimed", ...}));
//
// The steering transcript (steering_transcript_store.h) is also served by this
// repository, so a steer's completion commits with its messages and event.
//
// Thread-safety: RuntimeCommandRepository is thread-safe (writes go through
// the single write connection); the free functions use the given executor,
// which belongs to one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_command_repository.h"
#include "storage/pool.h"
#include "storage/sqlite.h"

namespace velmora::storage {

using persistence::ErrRuntimeCommandIdempotencyConflict;
using persistence::ErrRuntimeCommandIdempotencyKeyRequired;
using persistence::ErrRuntimeCommandInvalid;
using persistence::ErrRuntimeCommandInvalidTransition;
using persistence::ErrRuntimeCommandOwnershipMismatch;
using persistence::ErrRuntimeCommandTypeLocked;
using persistence::RuntimeCommand;
using persistence::RuntimeCommandStatus;
using persistence::RuntimeCommandTransition;
using persistence::RuntimeCommandType;

// Where a chat lives: its session's workspace and that workspace's account
// (empty when the workspace has none).
struct RuntimeChatScope {
  std::string workspace_id;
  std::string account_id;
};

// The scope of chat `chat_id` by chats → sessions → workspaces. ErrNotFound
// when the chat, its session or its workspace is missing; other failures are
// returned unwrapped for the caller to name.
base::Result<RuntimeChatScope> runtimeCommandChatScope(const base::Context& ctx, Executor& q,
                                                       std::string_view chat_id);

// The command with `id`; ErrNotFound when none; "runtime_commands scan: ..."
// on another failure.
base::Result<RuntimeCommand> runtimeCommandByID(const base::Context& ctx, Executor& q,
                                                std::string_view id);

// The command of a workspace with an idempotency key; errors as runtimeCommandByID.
base::Result<RuntimeCommand> runtimeCommandByWorkspaceIdempotency(const base::Context& ctx,
                                                                  Executor& q,
                                                                  std::string_view workspace_id,
                                                                  std::string_view key);

// Checks a transition before any transaction: ErrRuntimeCommandInvalid for a
// non-canonical field or an unknown next status.
base::Status validateRuntimeCommandTransition(const RuntimeCommandTransition& t);

// The body of a transition inside the caller's open transaction `tx`: loads
// the command, checks the transition's scope, requester and server, applies
// the status table, stamps the target status's time and returns the updated
// row. The caller validates first and owns commit and rollback.
base::Result<RuntimeCommand> transitionRuntimeCommand(const base::Context& ctx, Executor& tx,
                                                      const RuntimeCommandTransition& t);

struct Message;
struct RuntimeEventAppend;
struct RuntimeEventAppendResult;

class RuntimeCommandRepository final : public persistence::RuntimeCommandRepository {
 public:
  // Both pools are required.
  RuntimeCommandRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Stores `cmd` once per (workspace, idempotency key) and returns the stored
  // command: the new one, or the existing one unchanged when the key is
  // already used by a command of the same scope and type. An empty status is
  // written back into `cmd` as "accepted". Errors: the validation sentinels,
  // ErrRuntimeCommandOwnershipMismatch, ErrNotFound (unknown chat),
  // ErrRuntimeCommandIdempotencyConflict, or a wrapped database failure.
  base::Result<RuntimeCommand> Create(const base::Context& ctx, RuntimeCommand& cmd) override;

  // Moves a command along accepted → claimed → running → completed, with
  // failed and cancelled as the other ends, in one transaction.
  base::Result<RuntimeCommand> Transition(const base::Context& ctx,
                                          const RuntimeCommandTransition& t) override;

  // Completes a running steer command together with its messages, its
  // "steering" event and the chat's update time, all or nothing. Declared
  // here, described and defined in steering_transcript_store.{h,cc}.
  base::Result<RuntimeEventAppendResult> StoreSteeringTranscript(
      const base::Context& ctx, std::string_view command_id,
      const RuntimeCommandTransition* transition, const Message* assistant_message,
      const Message* user_message, RuntimeEventAppend* event);

  // The read pool, for lookups by callers that read committed commands.
  const std::shared_ptr<ConnectionPool>& rdb() const { return rdb_; }

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

}  // namespace velmora::storage
