// Agent runs as the areas read them: the run record, its usage ledger and
// the repository port over them.
//
// An agent run is the durable record of one agent's work in a thread. The
// port serves scoped reads and usage deltas counted once per source event;
// the SQLite repository (storage/agent_run_repository.h) implements it.
//
//   VM_ASSIGN_OR_RETURN(AgentRun run, runs->GetByScope(ctx, id, account, ws, chat));
//   VM_ASSIGN_OR_RETURN(AgentRunUsageSummary total, runs->AddUsageDelta(ctx, mutation));
//
// Thread-safety: implementations are thread-safe; the records are values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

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

class AgentRunRepository {
 public:
  virtual ~AgentRunRepository() = default;

  // The run when it belongs to exactly this account, workspace and chat.
  // ErrAgentRunInvalid for a blank argument, ErrNotFound for an unknown run,
  // ErrAgentRunOwnershipMismatch for a run of another scope.
  virtual base::Result<AgentRun> GetByScope(const base::Context& ctx, std::string_view run_id,
                                            std::string_view account_id,
                                            std::string_view workspace_id,
                                            std::string_view chat_id) = 0;

  // Up to `limit` runs of a chat, most recent activity first (then later
  // start, then larger id). ErrAgentRunInvalid for non-canonical ids or a
  // limit below 1; ErrAgentRunOwnershipMismatch for a chat of another
  // workspace or account, ErrNotFound for an unknown chat.
  virtual base::Result<std::vector<AgentRun>> ListByChat(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view workspace_id,
                                                         std::string_view chat_id, int limit) = 0;

  // Counts a usage event once and returns the run's total after it; a repeated
  // event id changes nothing and returns the current total. One transaction.
  virtual base::Result<AgentRunUsageSummary> AddUsageDelta(
      const base::Context& ctx, const UsageSummaryMutation& mutation) = 0;
};

}  // namespace velmora::persistence
