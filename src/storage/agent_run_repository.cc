/*
 * Checks, stores and reads agent runs, the edges between them and their usage totals. An insert
 * first judges the record by itself, then looks up the rows it refers to, then writes it and reads
 * it back, all on the caller's executor. Failed writes pass through one mapper that turns
 * constraint messages into the shared errors. The insert functions leave begin and commit to the
 * caller, while AddUsageDelta runs a transaction of its own. Scoped reads take a connection from
 * the read pool; recovery and usage deltas go to the write pool.
 */
#include "storage/agent_run_repository.h"

#include "base/quote.h"
#include "base/strings.h"
#include "storage/errors.h"
#include "storage/runtime_payload_validation.h"

namespace velmora::storage {
namespace {

// The order is a contract with scanAgentRun, which reads by position: id is 0, status is 16,
// status_reason is 24. A column added in the middle shifts every index after it, so change both
// together.
constexpr std::string_view kAgentRunColumns =
    "id, account_id, workspace_id, root_chat_id, chat_id, parent_run_id, workflow_instance_id, "
    "automation_run_id, task_run_id, agent_name, agent_kind, trigger_kind, runtime_kind, "
    "provider_type, provider_name, model, status, scope_snapshot, budget_snapshot, "
    "started_by_user_id, system_actor, started_at, last_activity_at, completed_at, status_reason";

// Read by position in scanSummary: the six counters sit at 4 to 9 and updated_at at 10.
constexpr std::string_view kSummaryColumns =
    "id, account_id, workspace_id, run_id, input_tokens, output_tokens, cached_input_tokens, "
    "reasoning_tokens, tool_call_count, estimated_cost_micros, updated_at";

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool canonical(std::string_view s) { return runtimeRequiredStringsCanonical({s}); }

// An absent value passes, but a present one must meet the same rule as a required string, so
// "none" is written as nullopt and not as an empty string.
bool optionalCanonical(const std::optional<std::string>& v) { return !v || canonical(*v); }

// These four statuses must come with a completed_at; validateAgentRun refuses one without the
// other.
bool isClosedStatus(std::string_view s) {
  return s == "completed" || s == "failed" || s == "cancelled" || s == "abandoned";
}

// NULL for text that is blank after trimming, else the text unchanged.
Param nullIfBlank(const std::string& s) {
  // Used for the model and the two actor columns. A NULL stored here reads back as "" through
  // Text, so callers of the repository see an empty string and only raw SQL sees the NULL.
  if (isBlank(s)) return nullptr;
  return s;
}

// Keeps the snapshot columns holding an empty JSON object when the caller has nothing to record;
// text that is not blank goes through unchanged.
std::string objectOrEmpty(const std::string& s) { return isBlank(s) ? std::string("{}") : s; }

// SQLite's constraint texts become this repository's two shared errors.
base::Error mapAgentRunWriteError(const base::Error& err) {
  // Callers wrap the error before passing it in, so the SQLite text sits inside a longer message.
  // That is why the tests below search for a substring and do not compare the whole text.
  const std::string& m = err.message();
  // The checks before the insert do not look at started_by_user_id, so a user outside the
  // workspace is first noticed by the write and gets its ownership error here.
  if (m.find("FOREIGN KEY constraint failed") != std::string::npos ||
      m.find("scope mismatch") != std::string::npos) {
    return ErrAgentRunOwnershipMismatch;
  }
  // A second insert with a taken id ends here, so a duplicate is reported as invalid and not as a
  // separate "already exists" error. A blank status_reason also reaches this point, since
  // validateAgentRun does not look at that field.
  if (m.find("CHECK constraint failed") != std::string::npos ||
      m.find("UNIQUE constraint failed") != std::string::npos) {
    return ErrAgentRunInvalid;
  }
  // Other failures keep their wrapped text, so a caller does not mistake a database problem for a
  // bad record.
  return err;
}

// Runs a COUNT(*) query and returns its first column. Such a query without GROUP BY yields one row
// even when nothing matches, so zero normally comes from the column and the no-row branch is only
// a fallback.
base::Result<int64_t> countRows(Executor& q, std::string_view sql,
                                std::initializer_list<Param> params) {
  VM_ASSIGN_OR_RETURN(Statement st, q.Query(sql, params));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return int64_t{0};
  return st.Int64(0);
}

// The statement must already stand on a row selected with kAgentRunColumns. OptText keeps NULL
// apart from text for the references, completed_at and status_reason; the other columns use Text.
AgentRun scanAgentRun(const Statement& st) {
  AgentRun r;
  r.id = st.Text(0);
  r.account_id = st.Text(1);
  r.workspace_id = st.Text(2);
  r.root_chat_id = st.Text(3);
  r.chat_id = st.Text(4);
  r.parent_run_id = st.OptText(5);
  r.workflow_instance_id = st.OptText(6);
  r.automation_run_id = st.OptText(7);
  r.task_run_id = st.OptText(8);
  r.agent_name = st.Text(9);
  r.agent_kind = st.Text(10);
  r.trigger_kind = st.Text(11);
  r.runtime_kind = st.Text(12);
  r.provider_type = st.Text(13);
  r.provider_name = st.Text(14);
  r.model = st.Text(15);
  r.status = st.Text(16);
  r.scope_snapshot = st.Text(17);
  r.budget_snapshot = st.Text(18);
  r.started_by_user_id = st.Text(19);
  r.system_actor = st.Text(20);
  r.started_at = st.Text(21);
  r.last_activity_at = st.Text(22);
  r.completed_at = st.OptText(23);
  r.status_reason = st.OptText(24);
  return r;
}

// Needs a statement already stepped to a row selected with kSummaryColumns.
AgentRunUsageSummary scanSummary(const Statement& st) {
  AgentRunUsageSummary s;
  s.id = st.Text(0);
  s.account_id = st.Text(1);
  s.workspace_id = st.Text(2);
  s.run_id = st.Text(3);
  s.input_tokens = st.Int64(4);
  s.output_tokens = st.Int64(5);
  s.cached_input_tokens = st.Int64(6);
  s.reasoning_tokens = st.Int64(7);
  s.tool_call_count = st.Int64(8);
  s.estimated_cost_micros = st.Int64(9);
  s.updated_at = st.Text(10);
  return s;
}

// Judges only what the record itself shows, so a malformed run is refused before any query. Every
// failure gives the same ErrAgentRunInvalid, without saying which field was at fault.
base::Status validateAgentRun(const AgentRun& r) {
  // The model and the two actors are left out of this list because each may be empty in some runs;
  // they have their own rules below.
  if (!runtimeRequiredStringsCanonical({r.id, r.account_id, r.workspace_id, r.root_chat_id,
                                        r.chat_id, r.agent_name, r.agent_kind, r.trigger_kind,
                                        r.runtime_kind, r.provider_type, r.provider_name, r.status,
                                        r.started_at, r.last_activity_at})) {
    return base::Fail(ErrAgentRunInvalid);
  }
  // An empty model passes here, a padded one does not: "claude " has 7 characters but trims to 6.
  // A model of spaces fails too, so after this line a blank model can only be "".
  if (base::TrimSpace(r.model).size() != r.model.size()) return base::Fail(ErrAgentRunInvalid);
  if (r.runtime_kind == "llm" && r.model.empty()) return base::Fail(ErrAgentRunInvalid);
  // One actor is enough, and a run may carry both.
  if (isBlank(r.started_by_user_id) && isBlank(r.system_actor)) {
    return base::Fail(ErrAgentRunInvalid);
  }
  const std::string& s = r.status;
  if (s != "running" && s != "blocked" && !isClosedStatus(s)) {
    return base::Fail(ErrAgentRunInvalid);
  }
  const std::string& t = r.trigger_kind;
  if (t != "manual" && t != "scheduled" && t != "event" && t != "startup" && t != "maintenance" &&
      t != "workflow") {
    return base::Fail(ErrAgentRunInvalid);
  }
  const std::string& k = r.runtime_kind;
  if (k != "llm" && k != "acp" && k != "third_party") return base::Fail(ErrAgentRunInvalid);
  if (!optionalCanonical(r.parent_run_id) || !optionalCanonical(r.workflow_instance_id) ||
      !optionalCanonical(r.automation_run_id) || !optionalCanonical(r.task_run_id) ||
      !optionalCanonical(r.completed_at)) {
    return base::Fail(ErrAgentRunInvalid);
  }
  // An unused actor must be exactly "". A padded value fails here even when the other actor is
  // good, which the either-or test above would let through.
  if ((!r.started_by_user_id.empty() && !canonical(r.started_by_user_id)) ||
      (!r.system_actor.empty() && !canonical(r.system_actor))) {
    return base::Fail(ErrAgentRunInvalid);
  }
  // Both sides must agree. A completed run without completed_at compares true with false and
  // fails; a running run with one compares false with true and fails; a blocked run without one
  // passes.
  if (isClosedStatus(s) != r.completed_at.has_value()) return base::Fail(ErrAgentRunInvalid);
  return base::Ok();
}

// Checks that everything the run refers to belongs to its account and workspace. Reading on the
// caller's executor lets a run name a chat or parent inserted earlier in the same transaction. A
// missing chat or parent gives ErrNotFound, but a missing workflow instance, automation run or
// task run gives the ownership error, because their single count cannot tell "absent" from
// "elsewhere".
base::Status validateAgentRunScope(const base::Context& ctx, Executor& tx, const AgentRun& r) {
  // The root chat is checked before the run's own chat, so when both are wrong the caller sees the
  // root's error.
  VM_RETURN_IF_ERROR(
      validateAgentRunChatScope(ctx, tx, r.root_chat_id, r.workspace_id, r.account_id));
  VM_RETURN_IF_ERROR(validateAgentRunChatScope(ctx, tx, r.chat_id, r.workspace_id, r.account_id));

  if (r.parent_run_id) {
    VM_ASSIGN_OR_RETURN(AgentRun parent, agentRunByID(ctx, tx, *r.parent_run_id));
    // The parent must share the root chat but not the chat itself: a child in c2 may hang under a
    // parent in c1 when both have root c1.
    if (parent.account_id != r.account_id || parent.workspace_id != r.workspace_id ||
        parent.root_chat_id != r.root_chat_id) {
      return base::Fail(ErrAgentRunOwnershipMismatch);
    }
  }
  if (r.workflow_instance_id) {
    // The account is reached through the workspace here, while the two queries further down
    // compare an account_id held on the row itself.
    auto n = countRows(tx,
                       "SELECT COUNT(*) FROM workflow_instances wi "
                       "JOIN workspaces w ON w.id = wi.workspace_id "
                       "WHERE wi.id = ? AND wi.workspace_id = ? AND w.account_id = ?",
                       {*r.workflow_instance_id, r.workspace_id, r.account_id});
    // A query that fails is wrapped and returned as such, apart from a count of zero, which is a
    // real answer about ownership.
    if (!n) {
      return base::Fail(base::Wrap(n.error(), "agent_runs validate workflow instance scope {}",
                                   base::Quote(*r.workflow_instance_id)));
    }
    if (*n == 0) return base::Fail(ErrAgentRunOwnershipMismatch);
  }
  if (r.automation_run_id) {
    auto n = countRows(tx,
                       "SELECT COUNT(*) FROM automation_runs "
                       "WHERE id = ? AND account_id = ? AND workspace_id = ?",
                       {*r.automation_run_id, r.account_id, r.workspace_id});
    if (!n) {
      return base::Fail(base::Wrap(n.error(), "agent_runs validate automation run scope {}",
                                   base::Quote(*r.automation_run_id)));
    }
    if (*n == 0) return base::Fail(ErrAgentRunOwnershipMismatch);
  }
  if (r.task_run_id) {
    auto n = countRows(tx,
                       "SELECT COUNT(*) FROM task_runs "
                       "WHERE id = ? AND account_id = ? AND workspace_id = ?",
                       {*r.task_run_id, r.account_id, r.workspace_id});
    if (!n) {
      return base::Fail(base::Wrap(n.error(), "agent_runs validate task run scope {}",
                                   base::Quote(*r.task_run_id)));
    }
    if (*n == 0) return base::Fail(ErrAgentRunOwnershipMismatch);
  }
  // Each run being in scope is not enough when both are given: the automation run must itself
  // point at this task run, and both must belong to the same project. In SQL a comparison with
  // NULL is not true, so a pair where either project is NULL counts zero and is refused.
  if (r.automation_run_id && r.task_run_id) {
    auto n = countRows(tx,
                       "SELECT COUNT(*) FROM automation_runs au "
                       "JOIN task_runs tr ON tr.id = au.task_run_id "
                       "WHERE au.id = ? AND au.task_run_id = ? "
                       "AND au.account_id = ? AND au.workspace_id = ? "
                       "AND tr.account_id = ? AND tr.workspace_id = ? "
                       "AND tr.workspace_project_id = au.workspace_project_id",
                       {*r.automation_run_id, *r.task_run_id, r.account_id, r.workspace_id,
                        r.account_id, r.workspace_id});
    if (!n) {
      return base::Fail(base::Wrap(n.error(), "agent_runs validate automation task scope {}/{}",
                                   base::Quote(*r.automation_run_id), base::Quote(*r.task_run_id)));
    }
    if (*n == 0) return base::Fail(ErrAgentRunOwnershipMismatch);
  }
  return base::Ok();
}

base::Status validateAgentRunEdge(const AgentRunEdge& e) {
  if (!runtimeRequiredStringsCanonical({e.id, e.account_id, e.workspace_id, e.parent_run_id,
                                        e.child_run_id, e.relation_kind, e.created_at})) {
    return base::Fail(ErrAgentRunInvalid);
  }
  // A run cannot be related to itself. This is settled from the ids alone, before either run is
  // read.
  if (e.parent_run_id == e.child_run_id) return base::Fail(ErrAgentRunInvalid);
  const std::string& k = e.relation_kind;
  if (k != "delegates_to" && k != "reviews" && k != "blocks" && k != "continues") {
    return base::Fail(ErrAgentRunInvalid);
  }
  return base::Ok();
}

// Both runs must exist and match the edge's account and workspace. Chats are not compared, so an
// edge may join runs from different chats of one workspace.
base::Status validateAgentRunEdgeScope(const base::Context& ctx, Executor& tx,
                                       const AgentRunEdge& e) {
  VM_ASSIGN_OR_RETURN(AgentRun parent, agentRunByID(ctx, tx, e.parent_run_id));
  VM_ASSIGN_OR_RETURN(AgentRun child, agentRunByID(ctx, tx, e.child_run_id));
  for (const AgentRun* r : {&parent, &child}) {
    if (r->account_id != e.account_id || r->workspace_id != e.workspace_id) {
      return base::Fail(ErrAgentRunOwnershipMismatch);
    }
  }
  return base::Ok();
}

base::Status validateAgentRunUsageDelta(const UsageSummaryMutation& m) {
  if (!runtimeRequiredStringsCanonical(
          {m.event_id, m.id, m.account_id, m.workspace_id, m.run_id, m.updated_at})) {
    return base::Fail(ErrAgentRunInvalid);
  }
  // Zero is allowed, so an event with no usage still counts as delivered. Negative values are
  // refused because the summary adds each delta, and a negative one would lower the total.
  for (int64_t v : {m.input_tokens, m.output_tokens, m.cached_input_tokens, m.reasoning_tokens,
                    m.tool_call_count, m.estimated_cost_micros}) {
    if (v < 0) return base::Fail(ErrAgentRunInvalid);
  }
  return base::Ok();
}

}  // namespace

base::Status validateAgentRunChatScope(const base::Context& ctx, Executor& q,
                                       std::string_view chat_id, std::string_view workspace_id,
                                       std::string_view account_id) {
  (void)ctx;
  // A chat has no workspace of its own in this query; it is reached through its session, and the
  // account through that session's workspace.
  auto in_scope = countRows(q,
                            "SELECT COUNT(*) FROM chats c "
                            "JOIN sessions s ON s.id = c.session_id "
                            "JOIN workspaces w ON w.id = s.workspace_id "
                            "WHERE c.id = ? AND s.workspace_id = ? AND w.account_id = ?",
                            {chat_id, workspace_id, account_id});
  if (!in_scope) {
    return base::Fail(
        base::Wrap(in_scope.error(), "agent_runs validate chat scope {}", base::Quote(chat_id)));
  }
  if (*in_scope > 0) return base::Ok();
  // Runs only after the scoped count came back zero, to choose the error. A chat of another
  // workspace counts 0 and then 1, giving the ownership error; an unknown chat counts 0 twice,
  // giving ErrNotFound.
  auto exists = countRows(q, "SELECT COUNT(*) FROM chats WHERE id = ?", {chat_id});
  if (!exists) {
    return base::Fail(
        base::Wrap(exists.error(), "agent_runs validate chat exists {}", base::Quote(chat_id)));
  }
  if (*exists > 0) return base::Fail(ErrAgentRunOwnershipMismatch);
  return base::Fail(ErrNotFound);
}

// Looks the run up by id alone and applies no scope, so a caller that serves a particular account
// must compare the returned fields itself, as GetByScope and AddUsageDelta do.
base::Result<AgentRun> agentRunByID(const base::Context& ctx, Executor& q, std::string_view id) {
  (void)ctx;
  // Only the constant column list is formatted into the SQL; the id is bound as a parameter.
  VM_ASSIGN_OR_RETURN(
      Statement st,
      q.Query(fmt::format("SELECT {} FROM agent_runs WHERE id = ?", kAgentRunColumns), {id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrNotFound);
  return scanAgentRun(st);
}

base::Result<AgentRunEdge> agentRunEdgeByID(const base::Context& ctx, Executor& q,
                                            std::string_view id) {
  (void)ctx;
  VM_ASSIGN_OR_RETURN(Statement st,
                      q.Query("SELECT id, account_id, workspace_id, parent_run_id, child_run_id, "
                              "relation_kind, created_at FROM agent_run_edges WHERE id = ?",
                              {id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrNotFound);
  // The values fill the struct by position, so the SELECT list and the field order of AgentRunEdge
  // must stay the same.
  return AgentRunEdge{st.Text(0), st.Text(1), st.Text(2), st.Text(3),
                      st.Text(4), st.Text(5), st.Text(6)};
}

// At most one row can match, because the upsert in AddUsageDelta relies on run_id being unique in
// this table.
base::Result<AgentRunUsageSummary> agentRunUsageSummaryByRunID(const base::Context& ctx,
                                                               Executor& q,
                                                               std::string_view run_id) {
  (void)ctx;
  VM_ASSIGN_OR_RETURN(
      Statement st, q.Query(fmt::format("SELECT {} FROM agent_run_usage_summaries WHERE run_id = ?",
                                        kSummaryColumns),
                            {run_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrNotFound);
  return scanSummary(st);
}

// The order matters: the scope queries use ids that validateAgentRun has already accepted, and
// nothing is written until both checks pass.
base::Result<AgentRun> insertAgentRun(const base::Context& ctx, Executor& tx, const AgentRun& run) {
  VM_RETURN_IF_ERROR(validateAgentRun(run));
  VM_RETURN_IF_ERROR(validateAgentRunScope(ctx, tx, run));
  // status_reason follows status here but comes last in kAgentRunColumns. The two lists are
  // independent; what must agree is this column list and the values bound below it.
  auto ins = tx.Exec(
      "INSERT INTO agent_runs (id, account_id, workspace_id, root_chat_id, chat_id, "
      "parent_run_id, workflow_instance_id, automation_run_id, task_run_id, agent_name, "
      "agent_kind, trigger_kind, runtime_kind, provider_type, provider_name, model, status, "
      "status_reason, scope_snapshot, budget_snapshot, started_by_user_id, system_actor, "
      "started_at, last_activity_at, completed_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {run.id,
       run.account_id,
       run.workspace_id,
       run.root_chat_id,
       run.chat_id,
       run.parent_run_id,
       run.workflow_instance_id,
       run.automation_run_id,
       run.task_run_id,
       run.agent_name,
       run.agent_kind,
       run.trigger_kind,
       run.runtime_kind,
       run.provider_type,
       run.provider_name,
       nullIfBlank(run.model),
       run.status,
       run.status_reason,
       objectOrEmpty(run.scope_snapshot),
       objectOrEmpty(run.budget_snapshot),
       nullIfBlank(run.started_by_user_id),
       nullIfBlank(run.system_actor),
       run.started_at,
       run.last_activity_at,
       run.completed_at});
  // The wrap adds the run id first. If the mapper recognises a constraint it returns the shared
  // error instead, so the id stays only in errors it does not recognise.
  if (!ins) {
    return base::Fail(
        mapAgentRunWriteError(base::Wrap(ins.error(), "agent_runs.Create({})", run.id)));
  }
  // Reading the row back returns what was stored and not what was passed in, for example "{}"
  // where the caller left a snapshot blank.
  return agentRunByID(ctx, tx, run.id);
}

base::Result<AgentRunEdge> insertAgentRunEdge(const base::Context& ctx, Executor& tx,
                                              const AgentRunEdge& edge) {
  VM_RETURN_IF_ERROR(validateAgentRunEdge(edge));
  // Both runs are looked up on tx, so they may have been inserted earlier in the caller's open
  // transaction.
  VM_RETURN_IF_ERROR(validateAgentRunEdgeScope(ctx, tx, edge));
  auto ins = tx.Exec(
      "INSERT INTO agent_run_edges (id, account_id, workspace_id, parent_run_id, child_run_id, "
      "relation_kind, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {edge.id, edge.account_id, edge.workspace_id, edge.parent_run_id, edge.child_run_id,
       edge.relation_kind, edge.created_at});
  if (!ins) {
    return base::Fail(
        mapAgentRunWriteError(base::Wrap(ins.error(), "agent_run_edges.Create({})", edge.id)));
  }
  return agentRunEdgeByID(ctx, tx, edge.id);
}

// db_ carries the writes, recovery and usage deltas, and rdb_ carries GetByScope and ListByChat.
AgentRunRepository::AgentRunRepository(std::shared_ptr<ConnectionPool> db,
                                       std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  requirePools(db_, rdb_, "AgentRunRepository");
}

base::Result<AgentRun> AgentRunRepository::GetByScope(const base::Context& ctx,
                                                      std::string_view run_id,
                                                      std::string_view account_id,
                                                      std::string_view workspace_id,
                                                      std::string_view chat_id) {
  // Only blank arguments are refused as invalid. A padded one is compared as it stands: "run1 "
  // finds no run, and "acc1 " ends in the ownership error.
  if (isBlank(run_id) || isBlank(account_id) || isBlank(workspace_id) || isBlank(chat_id)) {
    return base::Fail(ErrAgentRunInvalid);
  }
  VM_ASSIGN_OR_RETURN(PooledConnection conn, rdb_->Acquire(ctx));
  VM_ASSIGN_OR_RETURN(AgentRun run, agentRunByID(ctx, conn, run_id));
  // The run's own chat is compared, not its root. A run in c2 whose root is c1 is therefore not
  // readable through c1.
  if (run.account_id != account_id || run.workspace_id != workspace_id || run.chat_id != chat_id) {
    return base::Fail(ErrAgentRunOwnershipMismatch);
  }
  return run;
}

base::Result<std::vector<AgentRun>> AgentRunRepository::ListByChat(const base::Context& ctx,
                                                                   std::string_view account_id,
                                                                   std::string_view workspace_id,
                                                                   std::string_view chat_id,
                                                                   int limit) {
  // The lower bound on limit matters because SQLite reads a negative LIMIT as no limit at all, so
  // -1 would return the whole chat.
  if (!runtimeRequiredStringsCanonical({account_id, workspace_id, chat_id}) || limit <= 0) {
    return base::Fail(ErrAgentRunInvalid);
  }
  VM_ASSIGN_OR_RETURN(PooledConnection conn, rdb_->Acquire(ctx));
  // Without this check a foreign or unknown chat would look just like a chat with no runs, since
  // both give an empty list.
  VM_RETURN_IF_ERROR(validateAgentRunChatScope(ctx, conn, chat_id, workspace_id, account_id));
  // The id as last key gives runs with equal times a fixed order, so a limit cuts the list at the
  // same place each time.
  auto st = conn.Query(fmt::format("SELECT {} FROM agent_runs "
                                   "WHERE account_id = ? AND workspace_id = ? AND chat_id = ? "
                                   "ORDER BY last_activity_at DESC, started_at DESC, id DESC "
                                   "LIMIT ?",
                                   kAgentRunColumns),
                       {account_id, workspace_id, chat_id, limit});
  if (!st) return base::Fail(base::Wrap(st.error(), "agent_runs.ListByChat({})", chat_id));
  std::vector<AgentRun> out;
  // A failure partway drops the rows gathered so far; the caller gets the error and never a
  // shortened list.
  for (base::Status row : Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "agent_runs.ListByChat({}) rows", chat_id));
    // The row is read out of the statement before the loop steps it on.
    out.push_back(scanAgentRun(*st));
  }
  return out;
}

base::Result<int64_t> AgentRunRepository::RecoverInterruptedActiveRuns(const base::Context& ctx,
                                                                       std::string_view now,
                                                                       std::string_view reason) {
  if (!runtimeRequiredStringsCanonical({now, reason})) return base::Fail(ErrAgentRunInvalid);
  // No account, workspace or age narrows this UPDATE, so it must run before new work starts, or it
  // would close runs that are still live. Setting completed_at keeps the pairing validateAgentRun
  // demands of a closed status. A second call finds nothing running and returns 0.
  auto r = db_->Exec(ctx,
                     "UPDATE agent_runs SET status = 'abandoned', "
                     "status_reason = COALESCE(status_reason, ?), "
                     "last_activity_at = ?, completed_at = ? WHERE status = 'running'",
                     {reason, now, now});
  if (!r) return base::Fail(base::Wrap(r.error(), "agent_runs.RecoverInterruptedActiveRuns"));
  return r->rows_affected;
}

// The event row and the total are written in one transaction, so neither can last without the
// other. Every early return leaves before Commit.
base::Result<AgentRunUsageSummary> AgentRunRepository::AddUsageDelta(
    const base::Context& ctx, const UsageSummaryMutation& m) {
  VM_RETURN_IF_ERROR(validateAgentRunUsageDelta(m));
  auto began = db_->Begin(ctx);
  if (!began) return base::Fail(base::Wrap(began.error(), "agent_run_usage_events.Add begin"));
  Transaction& tx = *began;

  VM_ASSIGN_OR_RETURN(AgentRun run, agentRunByID(ctx, tx, m.run_id));
  // Compared before anything is written, so a delta cannot be charged to a run of another account
  // or workspace.
  if (run.account_id != m.account_id || run.workspace_id != m.workspace_id) {
    return base::Fail(ErrAgentRunOwnershipMismatch);
  }

  // The event id is the idempotency key: a second delivery of one event finds
  // its id taken and leaves the total alone.
  auto ev = tx.Exec(
      "INSERT OR IGNORE INTO agent_run_usage_events (id, account_id, workspace_id, run_id, "
      "input_tokens, output_tokens, cached_input_tokens, reasoning_tokens, tool_call_count, "
      "estimated_cost_micros, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {m.event_id, m.account_id, m.workspace_id, m.run_id, m.input_tokens, m.output_tokens,
       m.cached_input_tokens, m.reasoning_tokens, m.tool_call_count, m.estimated_cost_micros,
       m.updated_at});
  // OR IGNORE does not cover foreign keys, so a violation of one still arrives here as an error.
  if (!ev) {
    return base::Fail(mapAgentRunWriteError(
        base::Wrap(ev.error(), "agent_run_usage_events.Add({})", m.event_id)));
  }
  // An ignored insert reports 0 affected rows, which marks a repeat and skips the addition.
  if (ev->rows_affected > 0) {
    // The first event creates the row with the mutation's id; later events add to it and their id
    // is not used. Inputs of 100 and then 1 give 101. updated_at keeps the greater text, so a
    // late, older event cannot move it back. When the stored row has another scope, the final
    // WHERE skips the update without an error.
    auto sum = tx.Exec(
        "INSERT INTO agent_run_usage_summaries (id, account_id, workspace_id, run_id, "
        "input_tokens, output_tokens, cached_input_tokens, reasoning_tokens, tool_call_count, "
        "estimated_cost_micros, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (run_id) DO UPDATE SET "
        "input_tokens = input_tokens + excluded.input_tokens, "
        "output_tokens = output_tokens + excluded.output_tokens, "
        "cached_input_tokens = cached_input_tokens + excluded.cached_input_tokens, "
        "reasoning_tokens = reasoning_tokens + excluded.reasoning_tokens, "
        "tool_call_count = tool_call_count + excluded.tool_call_count, "
        "estimated_cost_micros = estimated_cost_micros + excluded.estimated_cost_micros, "
        "updated_at = CASE WHEN excluded.updated_at > updated_at "
        "THEN excluded.updated_at ELSE updated_at END "
        "WHERE account_id = excluded.account_id AND workspace_id = excluded.workspace_id",
        {m.id, m.account_id, m.workspace_id, m.run_id, m.input_tokens, m.output_tokens,
         m.cached_input_tokens, m.reasoning_tokens, m.tool_call_count, m.estimated_cost_micros,
         m.updated_at});
    if (!sum) {
      return base::Fail(mapAgentRunWriteError(
          base::Wrap(sum.error(), "agent_run_usage_summaries.Add({})", m.run_id)));
    }
  }

  // Read inside the transaction, so the total includes this event; for a repeat it is simply the
  // current total.
  VM_ASSIGN_OR_RETURN(AgentRunUsageSummary summary, agentRunUsageSummaryByRunID(ctx, tx, m.run_id));
  // Catches the update that the upsert's WHERE skipped. Returning here, before Commit, keeps the
  // event from being recorded without being counted.
  if (summary.account_id != m.account_id || summary.workspace_id != m.workspace_id) {
    return base::Fail(ErrAgentRunOwnershipMismatch);
  }
  if (auto c = tx.Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "agent_run_usage_events.Add({}) commit", m.event_id));
  }
  return summary;
}

}  // namespace velmora::storage
