// Read-only views over the durable runtime event log: the counts a cleanup of
// the log would remove (shown by the diagnostics snapshot), and the
// "info_message" events of a chat's turns (replayed into chat history).
//
//   auto conn = svc->rdb()->Acquire(ctx);
//   VM_ASSIGN_OR_RETURN(RuntimeEventCleanupPlan plan, planRuntimeEventCleanup(ctx, *conn, {}));
//   VM_ASSIGN_OR_RETURN(std::vector<RuntimeEvent> infos,
//                       ListInfoByChatAndTurns(ctx, *svc->rdb(), chat_id, turn_ids));
//
// Thread-safety: stateless; each call uses the executor or pool it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/runtime_event_cleanup.h"
#include "storage/pool.h"
#include "storage/runtime_event_repository.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// The plan is the persisted record (persistence/runtime_event_cleanup.h).
using persistence::RuntimeEventCleanupPlan;

// The built-in high-volume event types, a fresh copy on each call.
std::vector<std::string> runtimeEventCleanupBuiltinTypes();

// The given types trimmed, blanks and repeats dropped (first kept, order
// kept); the built-in list when nothing is left or no list is given.
std::vector<std::string> runtimeEventCleanupTypes(
    const std::optional<std::vector<std::string>>& types);

// "?, ?, ?" with one placeholder per type, and the types as text arguments.
std::pair<std::string, std::vector<Param>> runtimeEventCleanupInClause(
    std::span<const std::string> types);

// Five counting queries on `reader` (a pooled connection or an open
// transaction), the first failure ending the plan with its step's prefix.
// Type texts are bound as parameters, never spliced into SQL.
base::Result<RuntimeEventCleanupPlan> planRuntimeEventCleanup(
    const base::Context& ctx, Executor& reader,
    const std::optional<std::vector<std::string>>& types);

// The "info_message" events of `chat_id` for `turn_ids`, read on `rdb` in
// batches of 400 turns, each batch ordered by turn id then workspace
// sequence, batches in the order given. ErrRuntimeEventInvalid for a blank
// chat id; no query for an empty turn list. Nothing is returned with an error.
base::Result<std::vector<RuntimeEvent>> ListInfoByChatAndTurns(
    const base::Context& ctx, ConnectionPool& rdb, std::string_view chat_id,
    std::span<const std::string> turn_ids);

}  // namespace velmora::storage
