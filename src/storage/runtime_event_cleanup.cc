/*
 * Counts what a cleanup of the runtime event log would remove, and reads the info messages of a
 * chat's turns, without writing to the database. The list of event types is normalised first and
 * turned into one placeholder string plus matching arguments; the plan then reuses that pair in
 * the event count and in the three payload counts. A payload is judged through its ref: blobs and
 * indexes are joined to the ref, and the ref is tested against the event it names. The turn reader
 * splits long id lists into batches and appends the rows batch by batch.
 */
#include "storage/runtime_event_cleanup.h"

#include <algorithm>

#include "base/strings.h"

namespace velmora::storage {
namespace {

// Bounds the bound parameters per statement, as SQLite limits them: a full batch uses 401, the
// chat id and 400 turn ids.
constexpr size_t kInfoTurnBatch = 400;

// A reference is an orphan when no event with its id survives outside the
// cleanup types (ids are unique, so "no such event or its type is listed").
std::string orphanCondition(const std::string& in) {
  // The enclosing query must alias runtime_payload_refs as r and bind the type arguments once,
  // since the text passed in holds just placeholders. A ref to a "token" event is an orphan when
  // "token" is listed, though the event still exists.
  return "NOT EXISTS (SELECT 1 FROM runtime_events e WHERE e.id = r.event_id AND e.event_type "
         "NOT IN (" +
         in + "))";
}

base::Result<std::pair<int64_t, int64_t>> countRow(Executor& reader, const std::string& sql,
                                                   std::span<const Param> args,
                                                   std::string_view prefix) {
  auto st = reader.Query(sql, args);
  if (!st) return base::Fail(base::Wrap(st.error(), "{}", prefix));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "{}", prefix));
  if (!*row) return std::pair<int64_t, int64_t>{0, 0};
  // A query with a single column yields 0 as the second number, so plain counts and the blob count
  // with its byte sum share this helper.
  return std::pair<int64_t, int64_t>{st->Int64(0), st->ColumnCount() > 1 ? st->Int64(1) : 0};
}

}  // namespace

std::vector<std::string> runtimeEventCleanupBuiltinTypes() {
  return {"token",       "thinking",     "tool_update",  "usage_update", "plan",
          "mode_change", "title_update", "user_message", "tool_call"};
}

std::vector<std::string> runtimeEventCleanupTypes(
    const std::optional<std::vector<std::string>>& types) {
  std::vector<std::string> out;
  if (types) {
    for (const std::string& t : *types) {
      // Trimming comes before the comparison, so " token " and "token" count as one type.
      std::string trimmed(base::TrimSpace(t));
      if (trimmed.empty() || std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
      out.push_back(std::move(trimmed));
    }
  }
  // A list of blanks is treated like no list at all, so the SQL is not built with an empty IN
  // list.
  if (out.empty()) return runtimeEventCleanupBuiltinTypes();
  return out;
}

std::pair<std::string, std::vector<Param>> runtimeEventCleanupInClause(
    std::span<const std::string> types) {
  std::vector<Param> args(types.begin(), types.end());
  return {Placeholders(types.size()), std::move(args)};
}

// The counts are separate statements, so a caller who needs all the numbers from one snapshot
// should pass an open transaction as the reader.
base::Result<RuntimeEventCleanupPlan> planRuntimeEventCleanup(
    const base::Context&, Executor& reader, const std::optional<std::vector<std::string>>& types) {
  std::vector<std::string> list = runtimeEventCleanupTypes(types);
  auto [in, args] = runtimeEventCleanupInClause(list);
  RuntimeEventCleanupPlan plan;

  VM_ASSIGN_OR_RETURN(
      auto events,
      countRow(reader, "SELECT COUNT(*) FROM runtime_events WHERE event_type IN (" + in + ")", args,
               "runtime_events cleanup count high-volume events"));
  plan.high_volume_runtime_events = events.first;

  VM_ASSIGN_OR_RETURN(
      auto outbox,
      countRow(reader, "SELECT COUNT(*) FROM event_outbox WHERE delivery_scope = 'server_internal'",
               {}, "runtime_events cleanup count server-internal outbox"));
  plan.server_internal_outbox_rows = outbox.first;

  VM_ASSIGN_OR_RETURN(
      auto refs,
      countRow(reader, "SELECT COUNT(*) FROM runtime_payload_refs r WHERE " + orphanCondition(in),
               args, "runtime_events cleanup count payload refs"));
  plan.orphan_payload_refs = refs.first;

  // SUM over no rows is NULL in SQL, hence the COALESCE to 0. Orphan blobs of 5 and 3 bytes give a
  // count of 2 and a sum of 8.
  VM_ASSIGN_OR_RETURN(
      auto blobs,
      countRow(reader,
               "SELECT COUNT(*), COALESCE(SUM(length(b.bytes)), 0) FROM runtime_payload_blobs b "
               "JOIN runtime_payload_refs r ON r.id = b.payload_ref_id WHERE " +
                   orphanCondition(in),
               args, "runtime_events cleanup count payload blobs"));
  plan.orphan_payload_blobs = blobs.first;
  plan.orphan_payload_blob_bytes = blobs.second;

  VM_ASSIGN_OR_RETURN(auto indexes,
                      countRow(reader,
                               "SELECT COUNT(*) FROM runtime_payload_indexes i "
                               "JOIN runtime_payload_refs r ON r.id = i.payload_ref_id WHERE " +
                                   orphanCondition(in),
                               args, "runtime_events cleanup count payload indexes"));
  plan.orphan_payload_indexes = indexes.first;
  return plan;
}

base::Result<std::vector<RuntimeEvent>> ListInfoByChatAndTurns(
    const base::Context& ctx, ConnectionPool& rdb, std::string_view chat_id,
    std::span<const std::string> turn_ids) {
  if (base::TrimSpace(chat_id).empty()) return base::Fail(ErrRuntimeEventInvalid);
  std::vector<RuntimeEvent> out;
  // With 401 turn ids the ranges are 0 to 400 and 400 to 401, end excluded. Ids should be
  // distinct: IN absorbs a repeat within a batch, but a repeat in another batch returns the same
  // events again.
  for (size_t start = 0; start < turn_ids.size(); start += kInfoTurnBatch) {
    size_t end = std::min(turn_ids.size(), start + kInfoTurnBatch);
    std::string sql = "SELECT ";
    sql += kRuntimeEventColumns;
    sql +=
        " FROM runtime_events WHERE chat_id = ? AND event_type = 'info_message' AND turn_id IN (";
    std::vector<Param> args;
    args.reserve(end - start + 1);
    // The chat id has to be the first argument, because its placeholder comes before those of the
    // IN list.
    args.emplace_back(std::string(chat_id));
    for (size_t i = start; i < end; ++i) args.emplace_back(turn_ids[i]);
    sql += Placeholders(end - start);
    sql += ") ORDER BY turn_id ASC, workspace_seq ASC";

    // One connection per batch, released before the next batch.
    auto conn = rdb.Acquire(ctx);
    if (!conn) return base::Fail(base::Wrap(conn.error(), "runtime_events.ListInfoByChatAndTurns"));
    auto st = conn->Query(sql, args);
    if (!st) return base::Fail(base::Wrap(st.error(), "runtime_events.ListInfoByChatAndTurns"));
    for (base::Status row : Rows(*st)) {
      // A failing step also arrives as a row here, and returning drops what earlier batches had
      // collected.
      if (!row) {
        return base::Fail(base::Wrap(row.error(), "runtime_events.ListInfoByChatAndTurns rows"));
      }
      VM_ASSIGN_OR_RETURN(RuntimeEvent ev, scanRuntimeEventRows(*st));
      out.push_back(std::move(ev));
    }
  }
  return out;
}

}  // namespace velmora::storage
