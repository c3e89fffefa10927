// The background task scheduler of the server: the executor registry with
// the server's three executors and the runner over the SQLite store's
// scheduling tables. The runner is handed to the server graph, which stops
// it as the cleanup step "scheduler"; nothing starts it, so no task is ever
// claimed or executed by this server.
//
//   VM_ASSIGN_OR_RETURN(std::shared_ptr<scheduler::Runner> runner,
//                       buildSchedulerRunner(store, ports.scheduler_tables,
//                                            ports.workspace_accounts, hub));
//   // null for the memory store, which has no scheduling tables
//   graph.control.scheduler = runner;
//
// Thread-safety: runs once, on the starting thread; the runner is
// thread-safe.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "base/error.h"
#include "control/scheduler/scheduler.h"

namespace velmora::servergraph {

inline constexpr const char* kSchedulerLeaseOwner = "velmora-server-local";
inline constexpr const char* kSchedulerSystemActor = "scheduler";
inline constexpr const char* kExpireRuntimeEventsTask = "workspace.cleanup.expire_runtime_events";
inline constexpr const char* kCompactMessagesTask = "workspace.cleanup.compact_messages";
inline constexpr const char* kAgentRunStartTask = "automation.agent_run.start";

// One registration of the table, under its task type.
struct SchedulerExecutorRegistration {
  std::string task_type;
  std::shared_ptr<scheduler::Executor> executor;
  // True for the agent-run start executor, which has its own message.
  bool agent_run = false;
};

// Registers each executor in order; the first refusal ends it with
// "RegisterRoutes: failed to register scheduler executor %s: %v" (or
// "RegisterRoutes: failed to register scheduled agent run executor: %v").
base::Status registerSchedulerExecutors(scheduler::ExecutorRegistry& registry,
                                        const std::vector<SchedulerExecutorRegistration>& table);

// The runner over the store's scheduling tables with the two projection
// executors and the agent-run start executor; null (and no error) without a
// store or without its tables (the in-memory store's ports hold none). Lease owner
// "velmora-server-local", the runner's default lease time-to-live (300 s) and heartbeat (150 s).
// A task's project is resolved against its account through
// `workspace_accounts` (StorePorts::workspace_accounts); null: unchecked.
base::Result<std::shared_ptr<scheduler::Runner>> buildSchedulerRunner(
    const std::shared_ptr<api::Store>& store, const api::SchedulerTableRepositories& scheduling,
    api::WorkspaceAccountIDResolver* workspace_accounts,
    const std::shared_ptr<api::WorkspaceEventHub>& hub);

}  // namespace velmora::servergraph
