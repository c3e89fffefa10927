// Agent runs, the edges between them and the per-run usage ledger.
//
// An agent run is the durable record of one agent's work in a thread. Runs and
// edges are created inside the caller's sub-thread transaction with
// insertAgentRun / insertAgentRunEdge; the repository serves scoped reads, the
// start-up recovery of runs left running, and usage deltas counted once per
// source event.
//
//   VM_ASSIGN_OR_RETURN(Transaction tx, svc->db()->Begin(ctx));
//   VM_ASSIGN_OR_RETURN(AgentRun run, insertAgentRun(ctx, tx, candidate));
//   VM_RETURN_IF_ERROR(tx.Commit());
//
//   AgentRunRepository runs(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(AgentRunUsageSummary total, runs.AddUsageDelta(ctx, mutation));
//
// Thread-safety: AgentRunRepository is thread-safe (writes are serialised by
// the single write connection); the free functions use the given executor,
// which belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// Bad arguments, or a record that breaks a rule of the tables.
inline const base::Error ErrAgentRunInvalid = base::Error::New("agent run invalid");
// A referenced record of another account, workspace, chat or root chat.
inline const base::Error ErrAgentRunOwnershipMismatch =
    base::Error::New("agent run ownership mismatch");

// Free text ("planning", "execution", ...).
using AgentRunKind = std::string;
// manual, scheduled, event, startup, maintenance, workflow.
using AgentRunTriggerKind = std::string;
// llm, acp, third_party.
using AgentRunRuntimeKind = std::string;
// running, blocked (open); completed, failed, cancelled, abandoned (closed).
using AgentRunStatus = std::string;
// delegates_to, reviews, blocks, continues.
using AgentRunEdgeRelationKind = std::string;

// One row of agent_runs. Empty `model`, `started_by_user_id` and
// `system_actor` mean none (NULL in the table).
struct AgentRun {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> automation_run_id;
  std::optional<std::string> task_run_id;
  std::string agent_name;
  AgentRunKind agent_kind;
  AgentRunTriggerKind trigger_kind;
  AgentRunRuntimeKind runtime_kind;
  std::string provider_type;
  std::string provider_name;
  std::string model;
  AgentRunStatus status;
  std::optional<std::string> status_reason;
  std::string scope_snapshot;
  std::string budget_snapshot;
  std::string started_by_user_id;
  std::string system_actor;
  std::string started_at;
  std::string last_activity_at;
  std::optional<std::string> completed_at;
};

// One row of agent_run_edges.
struct AgentRunEdge {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string parent_run_id;
  std::string child_run_id;
  AgentRunEdgeRelationKind relation_kind;
  std::string created_at;
};

// A run's running usage total; cost in millionths of the currency unit.
struct AgentRunUsageSummary {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string run_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t tool_call_count = 0;
  int64_t estimated_cost_micros = 0;
  std::string updated_at;
};

// One usage delta of a run. `event_id` (the durable event that carried the
// usage) is the idempotency key; `id` names the summary row when the run's
// first event creates it.
struct UsageSummaryMutation {
  std::string event_id;
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string run_id;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t tool_call_count = 0;
  int64_t estimated_cost_micros = 0;
  std::string updated_at;
};

// Validates `run` and its scope, inserts it on `tx` and returns the stored
// row. Never begins or commits: any error means the caller rolls back.
// Errors: ErrAgentRunInvalid, ErrAgentRunOwnershipMismatch, ErrNotFound (an
// unknown chat or parent run), or a wrapped query failure.
base::Result<AgentRun> insertAgentRun(const base::Context& ctx, Executor& tx, const AgentRun& run);

// Validates `edge` and its two runs, inserts it on `tx` and returns the stored
// row; the same errors and transaction rule as insertAgentRun.
base::Result<AgentRunEdge> insertAgentRunEdge(const base::Context& ctx, Executor& tx,
                                              const AgentRunEdge& edge);

// The run with `id` (as given) read on `q`; ErrNotFound when there is none.
base::Result<AgentRun> agentRunByID(const base::Context& ctx, Executor& q, std::string_view id);

// The edge with `id` read on `q`; ErrNotFound when there is none.
base::Result<AgentRunEdge> agentRunEdgeByID(const base::Context& ctx, Executor& q,
                                            std::string_view id);

// The usage summary of run `run_id` read on `q`; ErrNotFound when there is none.
base::Result<AgentRunUsageSummary> agentRunUsageSummaryByRunID(const base::Context& ctx,
                                                               Executor& q,
                                                               std::string_view run_id);

// Passes when chat `chat_id` lives in a session of workspace `workspace_id`
// whose account is `account_id`; ErrAgentRunOwnershipMismatch when the chat
// exists elsewhere, ErrNotFound when it does not exist.
base::Status validateAgentRunChatScope(const base::Context& ctx, Executor& q,
                                       std::string_view chat_id, std::string_view workspace_id,
                                       std::string_view account_id);

class AgentRunRepository {
 public:
  // Both pools are required.
  AgentRunRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // The run when it belongs to exactly this account, workspace and chat.
  // ErrAgentRunInvalid for a blank argument, ErrNotFound for an unknown run,
  // ErrAgentRunOwnershipMismatch for a run of another scope.
  base::Result<AgentRun> GetByScope(const base::Context& ctx, std::string_view run_id,
                                    std::string_view account_id, std::string_view workspace_id,
                                    std::string_view chat_id);

  // Up to `limit` runs of a chat, most recent activity first (then later
  // start, then larger id). ErrAgentRunInvalid for non-canonical ids or a
  // limit below 1; the chat scope errors of validateAgentRunChatScope.
  base::Result<std::vector<AgentRun>> ListByChat(const base::Context& ctx,
                                                 std::string_view account_id,
                                                 std::string_view workspace_id,
                                                 std::string_view chat_id, int limit);

  // Start-up recovery: every running run becomes abandoned at `now`, keeping
  // an earlier status reason or taking `reason`. Blocked runs stay as they
  // are. Returns the number of runs changed.
  base::Result<int64_t> RecoverInterruptedActiveRuns(const base::Context& ctx, std::string_view now,
                                                     std::string_view reason);

  // Counts a usage event once and returns the run's total after it; a repeated
  // event id changes nothing and returns the current total. One transaction.
  base::Result<AgentRunUsageSummary> AddUsageDelta(const base::Context& ctx,
                                                   const UsageSummaryMutation& mutation);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

}  // namespace velmora::storage
