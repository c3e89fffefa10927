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
#include "persistence/agent_run_repository.h"
#include "storage/pool.h"
#include "storage/sqlite.h"

namespace velmora::storage {

// The records, sentinels and port the areas use live in
// persistence/agent_run_repository.h; storage code keeps spelling them here.
using persistence::AgentRun;
using persistence::AgentRunKind;
using persistence::AgentRunRuntimeKind;
using persistence::AgentRunStatus;
using persistence::AgentRunTriggerKind;
using persistence::AgentRunUsageSummary;
using persistence::ErrAgentRunInvalid;
using persistence::ErrAgentRunOwnershipMismatch;
using persistence::UsageSummaryMutation;

// delegates_to, reviews, blocks, continues.
using AgentRunEdgeRelationKind = std::string;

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

class AgentRunRepository final : public persistence::AgentRunRepository {
 public:
  // Both pools are required.
  AgentRunRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // The run when it belongs to exactly this account, workspace and chat.
  // ErrAgentRunInvalid for a blank argument, ErrNotFound for an unknown run,
  // ErrAgentRunOwnershipMismatch for a run of another scope.
  base::Result<AgentRun> GetByScope(const base::Context& ctx, std::string_view run_id,
                                    std::string_view account_id, std::string_view workspace_id,
                                    std::string_view chat_id) override;

  // Up to `limit` runs of a chat, most recent activity first (then later
  // start, then larger id). ErrAgentRunInvalid for non-canonical ids or a
  // limit below 1; the chat scope errors of validateAgentRunChatScope.
  base::Result<std::vector<AgentRun>> ListByChat(const base::Context& ctx,
                                                 std::string_view account_id,
                                                 std::string_view workspace_id,
                                                 std::string_view chat_id, int limit) override;

  // Start-up recovery: every running run becomes abandoned at `now`, keeping
  // an earlier status reason or taking `reason`. Blocked runs stay as they
  // are. Returns the number of runs changed.
  base::Result<int64_t> RecoverInterruptedActiveRuns(const base::Context& ctx, std::string_view now,
                                                     std::string_view reason);

  // Counts a usage event once and returns the run's total after it; a repeated
  // event id changes nothing and returns the current total. One transaction.
  base::Result<AgentRunUsageSummary> AddUsageDelta(const base::Context& ctx,
                                                   const UsageSummaryMutation& mutation) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

}  // namespace velmora::storage
