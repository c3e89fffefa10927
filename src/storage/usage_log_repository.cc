/*
 * Stores usage rows through the write pool and reads sums, the latest context state and a chat's
 * time line through the read pool. The three public sums differ only in their SQL filter and share
 * one private query, which counts tokens from exact rows but cost from all the rows it selects.
 * Column positions tie the SQL to the code in both directions, so a column list and its values
 * must change together. Failures come back wrapped with the method name and the id concerned.
 */
#include "storage/usage_log_repository.h"

namespace velmora::storage {

UsageLogRepository::UsageLogRepository(std::shared_ptr<ConnectionPool> db,
                                       std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, since the parameters have already been moved from. Doing it here covers
  // direct construction as well as the factory function.
  requirePools(db_, rdb_, "NewUsageLogRepository");
}

std::unique_ptr<UsageLogRepository> NewUsageLogRepository(std::shared_ptr<ConnectionPool> db,
                                                          std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<UsageLogRepository>(std::move(db), std::move(rdb));
}

// The values are bound by position, so this array, the column list and the placeholders must keep
// one order; token_usage_mode, for example, is 25th in both lists. Swapping two neighbours of the
// same type would raise no error and store them in each other's column. An empty mode becomes
// "exact" because the sums treat any other text as a partial row and would leave out its tokens.
base::Status UsageLogRepository::Insert(const base::Context& ctx, const UsageLog& r) {
  const Param params[] = {r.id,
                          r.chat_id,
                          r.session_id,
                          r.message_id,
                          r.event_type,
                          r.token_input,
                          r.token_output,
                          r.token_cache_read,
                          r.token_cache_write,
                          r.token_reasoning,
                          r.cost,
                          r.context_used,
                          r.context_size,
                          r.provider_type,
                          r.provider_name,
                          r.provider_model,
                          r.process_id,
                          r.metadata,
                          r.created_at,
                          r.cumulative_input,
                          r.cumulative_output,
                          r.cumulative_cache_read,
                          r.cumulative_cache_write,
                          r.cumulative_reasoning,
                          r.token_usage_mode.empty() ? std::string("exact") : r.token_usage_mode,
                          r.account_id,
                          r.user_id,
                          r.server_installation_id,
                          r.workspace_id,
                          r.turn_id,
                          r.run_id,
                          r.auth_mode,
                          r.usage_source,
                          r.runtime_kind,
                          r.server_kind,
                          r.environment_kind,
                          r.metric_key,
                          r.quantity,
                          r.tool_call_count,
                          r.privacy_class,
                          r.selected_provider_id,
                          r.catalog_source};
  // The macros return from the enclosing function on failure. Keeping them inside a lambda brings
  // a failed acquire and a failed insert to one place, where the row's id is added to the error.
  auto run = [&]() -> base::Status {
    VM_ASSIGN_OR_RETURN(PooledConnection conn, db_->Acquire(ctx));
    VM_ASSIGN_OR_RETURN(
        ExecResult res,
        conn.Exec("INSERT INTO usage_log (id, chat_id, session_id, message_id, event_type, "
                  "token_input, token_output, token_cache_read, token_cache_write, "
                  "token_reasoning, cost, context_used, context_size, provider_type, "
                  "provider_name, provider_model, process_id, metadata, created_at, "
                  "cumulative_input, cumulative_output, cumulative_cache_read, "
                  "cumulative_cache_write, cumulative_reasoning, token_usage_mode, account_id, "
                  "user_id, server_installation_id, workspace_id, turn_id, run_id, auth_mode, "
                  "usage_source, runtime_kind, server_kind, environment_kind, metric_key, "
                  "quantity, tool_call_count, privacy_class, selected_provider_id, "
                  "catalog_source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  params));
    (void)res;
    return base::Ok();
  };
  if (auto st = run(); !st) return base::Fail(base::Wrap(st.error(), "usage_log.Insert({})", r.id));
  return base::Ok();
}

base::Result<UsageSummary> UsageLogRepository::summary(const base::Context& ctx,
                                                       std::string_view where, std::string_view id,
                                                       std::string_view op) {
  // Partial rows add their cost but no tokens: their counts are incomplete.
  std::string sql =
      "SELECT "
      "COALESCE(SUM(CASE WHEN u.token_usage_mode = 'exact' THEN u.token_input ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN u.token_usage_mode = 'exact' THEN u.token_output ELSE 0 END), 0), "
      "COALESCE(SUM(CASE WHEN u.token_usage_mode = 'exact' THEN u.token_cache_read ELSE 0 END), "
      "0), "
      "COALESCE(SUM(CASE WHEN u.token_usage_mode = 'exact' THEN u.token_cache_write ELSE 0 END), "
      "0), "
      "COALESCE(SUM(CASE WHEN u.token_usage_mode = 'exact' THEN u.token_reasoning ELSE 0 END), "
      "0), "
      "COALESCE(SUM(u.cost), 0.0), "
      "COALESCE(SUM(CASE WHEN u.token_usage_mode <> 'exact' THEN 1 ELSE 0 END), 0) "
      "FROM usage_log u ";
  // The fragment may start with a JOIN but must end inside a WHERE clause, because the event
  // filter is added with AND. That filter keeps rows of other event types out of both the tokens
  // and the cost.
  sql += where;
  sql += " AND u.event_type = 'turn_complete'";
  auto run = [&]() -> base::Result<UsageSummary> {
    VM_ASSIGN_OR_RETURN(Statement st, rdb_->Query(ctx, sql, {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    UsageSummary s;
    // An aggregate without GROUP BY yields one row even when nothing matches, and COALESCE turns
    // its NULL sums into zeros. This branch therefore only guards the column reads below.
    if (!row) return s;
    // The indexes follow the SELECT list above: five token sums, the cost, then the count of
    // partial rows.
    s.total_input = st.Int64(0);
    s.total_output = st.Int64(1);
    s.total_cache_read = st.Int64(2);
    s.total_cache_write = st.Int64(3);
    s.total_reasoning = st.Int64(4);
    s.total_cost = st.Double(5);
    s.partial_turn_count = st.Int64(6);
    return s;
  };
  auto got = run();
  // The op text names the public method, so an error reads like "usage_log.UsageSummaryByChat(c1)"
  // although the query is shared.
  if (!got) return base::Fail(base::Wrap(got.error(), "usage_log.{}({})", op, id));
  return got;
}

base::Result<UsageSummary> UsageLogRepository::UsageSummaryByChat(const base::Context& ctx,
                                                                  std::string_view chat_id) {
  return summary(ctx, "WHERE u.chat_id = ?", chat_id, "UsageSummaryByChat");
}

base::Result<UsageSummary> UsageLogRepository::UsageSummaryBySession(const base::Context& ctx,
                                                                     std::string_view session_id) {
  return summary(ctx, "WHERE u.session_id = ?", session_id, "UsageSummaryBySession");
}

base::Result<UsageSummary> UsageLogRepository::UsageSummaryByWorkspace(
    const base::Context& ctx, std::string_view workspace_id) {
  // The workspace is taken from the row's session, not from the workspace_id stored on the usage
  // row itself. As this is an inner join, a row whose session_id matches no session is left out.
  // Both tables have id and workspace_id columns, so the aliases are needed to keep the names
  // unambiguous.
  return summary(ctx, "JOIN sessions s ON s.id = u.session_id WHERE s.workspace_id = ?",
                 workspace_id, "UsageSummaryByWorkspace");
}

// Rows with a context size of 0 are passed over: if the newest row has size 0 and the one before
// it used 500 of 1000, the answer is 500 of 1000. Rows with equal created_at are separated by
// rowid, the larger winning.
base::Result<std::optional<ContextState>> UsageLogRepository::LatestContextState(
    const base::Context& ctx, std::string_view chat_id) {
  auto run = [&]() -> base::Result<std::optional<ContextState>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT context_used, context_size FROM usage_log "
                                    "WHERE chat_id = ? AND context_size > 0 "
                                    "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                    {chat_id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    // Finding no row is a success with an empty optional, so callers can tell it apart from a
    // failed read.
    if (!row) return std::optional<ContextState>();
    return std::optional<ContextState>(ContextState{st.Int64(0), st.Int64(1)});
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "usage_log.LatestContextState({})", chat_id));
  return got;
}

// Builds the whole list in memory, and a chat without rows gives an empty one. The ascending rowid
// breaks ties between equal times, the mirror image of the order used for the latest context
// state.
base::Result<std::vector<UsageLog>> UsageLogRepository::TimelineByChat(const base::Context& ctx,
                                                                       std::string_view chat_id) {
  auto st = rdb_->Query(ctx,
                        "SELECT id, chat_id, session_id, message_id, event_type, token_input, "
                        "token_output, token_cache_read, token_cache_write, token_reasoning, "
                        "cost, context_used, context_size, token_usage_mode, provider_type, "
                        "provider_name, provider_model, process_id, metadata, created_at "
                        "FROM usage_log WHERE chat_id = ? ORDER BY created_at ASC, rowid ASC",
                        {chat_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "usage_log.TimelineByChat({})", chat_id));
  std::vector<UsageLog> out;
  // Each round steps the statement and yields its status, which must be checked before the columns
  // are read. A failure midway discards the rows gathered so far, so a caller never gets a
  // shortened time line as if it were complete; the word "rows" in the message tells this from a
  // failed query.
  for (base::Status row : Rows(*st)) {
    if (!row) {
      return base::Fail(base::Wrap(row.error(), "usage_log.TimelineByChat({}) rows", chat_id));
    }
    // A new record per row, so fields missing from the SELECT keep their defaults and nothing
    // carries over from the row before.
    UsageLog u;
    u.id = st->Text(0);
    u.chat_id = st->Text(1);
    u.session_id = st->Text(2);
    // Read as optional, so that a NULL message id stays distinct from an empty one.
    u.message_id = st->OptText(3);
    u.event_type = st->Text(4);
    u.token_input = st->Int64(5);
    u.token_output = st->Int64(6);
    u.token_cache_read = st->Int64(7);
    u.token_cache_write = st->Int64(8);
    u.token_reasoning = st->Int64(9);
    u.cost = st->Double(10);
    u.context_used = st->Int64(11);
    u.context_size = st->Int64(12);
    // The mode sits at index 13 here, right after the context size, unlike its place in the
    // insert. These indexes follow this method's own SELECT, so a column added in the middle
    // shifts every one after it.
    u.token_usage_mode = st->Text(13);
    u.provider_type = st->Text(14);
    u.provider_name = st->Text(15);
    u.provider_model = st->Text(16);
    u.process_id = st->Text(17);
    u.metadata = st->Text(18);
    u.created_at = st->Text(19);
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace velmora::storage
