// The scheduler of workspace tasks: a registry of executors by task type,
// the two executor kinds, and `Runner`, which holds the task, run, event and
// lease stores with the lease settings.
//
// No dispatch loop exists yet: nothing lists due tasks, claims runs or calls
// an executor. What the server relies on is that the executors register at
// start-up and that `Shutdown` is orderly.
//
//   auto registry = std::make_shared<ExecutorRegistry>();
//   VM_RETURN_IF_ERROR(registry->Register("workspace.cleanup.compact_messages", executor));
//   Runner runner = NewRunner({.registry = registry, .lease_owner = "velmora-server-local"});
//   runner.Shutdown(ctx);  // cleanup step "scheduler"
//
// Thread-safety: ExecutorRegistry and Runner are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"

namespace velmora::scheduler {

inline const base::Error ErrTaskExecutorInvalid = base::Error::New("task executor invalid");

// One claimed run of a task.
struct TaskRun {
  std::string id;
  std::string task_id;
  std::string task_type;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string payload;  // JSON
};

struct ExecutionResult {
  std::string payload;
};

class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<ExecutionResult> Execute(const base::Context& ctx, const TaskRun& run) = 0;
};

class ExecutorRegistry {
 public:
  // Stores `executor` under the trimmed type, replacing an earlier one; a
  // blank type or a null executor fails with ErrTaskExecutorInvalid.
  base::Status Register(const std::string& task_type, std::shared_ptr<Executor> executor);
  // Null when none is registered.
  std::shared_ptr<Executor> Lookup(const std::string& task_type) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Executor>> executors_;
};

// --- projection executor

struct ProjectScope {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string path;
  bool supports_git_refresh = false;
  bool supports_file_refresh = false;
};

struct TaskProjectionEvent {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string task_run_id;
  std::string task_id;
  std::string task_type;
  std::string event_type;
  std::string payload;
};

class WorkspaceProjectResolver {
 public:
  virtual ~WorkspaceProjectResolver() = default;
  virtual base::Result<ProjectScope> ResolveWorkspaceProject(const base::Context& ctx,
                                                             const std::string& account_id,
                                                             const std::string& workspace_id,
                                                             const std::string& project_id) = 0;
};

class TaskProjectionCollector {
 public:
  virtual ~TaskProjectionCollector() = default;
  virtual base::Result<std::string> CollectTaskProjection(const base::Context& ctx,
                                                          const TaskRun& run,
                                                          const ProjectScope& scope) = 0;
};

class TaskProjectionPublisher {
 public:
  virtual ~TaskProjectionPublisher() = default;
  virtual base::Status PublishTaskProjection(const base::Context& ctx,
                                             const TaskProjectionEvent& event) = 0;
};

// Resolves the run's project, collects the projection and publishes it.
class ProjectionExecutor final : public Executor {
 public:
  ProjectionExecutor(std::string task_type, std::string event_type,
                     std::shared_ptr<WorkspaceProjectResolver> projects,
                     std::shared_ptr<TaskProjectionCollector> collector,
                     std::shared_ptr<TaskProjectionPublisher> publisher);
  base::Result<ExecutionResult> Execute(const base::Context& ctx, const TaskRun& run) override;

  const std::string& task_type() const { return task_type_; }
  const std::string& event_type() const { return event_type_; }

 private:
  std::string task_type_;
  std::string event_type_;
  std::shared_ptr<WorkspaceProjectResolver> projects_;
  std::shared_ptr<TaskProjectionCollector> collector_;
  std::shared_ptr<TaskProjectionPublisher> publisher_;
};

// Both types trimmed.
std::shared_ptr<ProjectionExecutor> NewProjectionExecutor(
    const std::string& task_type, const std::string& event_type,
    std::shared_ptr<WorkspaceProjectResolver> projects,
    std::shared_ptr<TaskProjectionCollector> collector,
    std::shared_ptr<TaskProjectionPublisher> publisher);

// --- agent run start executor

// The automation records, the sub-thread launcher and the runtime starter of
// scheduled agent runs. Their operations arrive with the automation store;
// until a dispatch loop calls the executor, only their presence matters.
class AutomationStore {
 public:
  virtual ~AutomationStore() = default;
};
class AgentRunSubthreadLauncher {
 public:
  virtual ~AgentRunSubthreadLauncher() = default;
};
class AgentRunRuntimeStarter {
 public:
  virtual ~AgentRunRuntimeStarter() = default;
};

using IDGenerator = std::function<std::string()>;
using TextClock = std::function<std::string()>;

class AgentRunStartExecutor final : public Executor {
 public:
  AgentRunStartExecutor(std::shared_ptr<AutomationStore> automations,
                        std::shared_ptr<AgentRunSubthreadLauncher> launcher,
                        std::shared_ptr<AgentRunRuntimeStarter> runtime,
                        IDGenerator new_automation_run_id, IDGenerator new_inbox_item_id,
                        TextClock now, std::string system_actor);
  // Scheduled agent runs have no behaviour yet: always an error.
  base::Result<ExecutionResult> Execute(const base::Context& ctx, const TaskRun& run) override;

  const std::string& system_actor() const { return system_actor_; }
  std::string NewAutomationRunID() const { return new_automation_run_id_(); }
  std::string NewInboxItemID() const { return new_inbox_item_id_(); }
  std::string Now() const { return now_(); }

 private:
  std::shared_ptr<AutomationStore> automations_;
  std::shared_ptr<AgentRunSubthreadLauncher> launcher_;
  std::shared_ptr<AgentRunRuntimeStarter> runtime_;
  IDGenerator new_automation_run_id_;
  IDGenerator new_inbox_item_id_;
  TextClock now_;
  std::string system_actor_;
};

// Defaults: "automation_run_" + UUID, "inbox_" + UUID, the current UTC time
// to the second ("2025-01-31T12:00:00Z"), system actor "scheduler" when blank.
std::shared_ptr<AgentRunStartExecutor> NewAgentRunStartExecutor(
    std::shared_ptr<AutomationStore> automations,
    std::shared_ptr<AgentRunSubthreadLauncher> launcher,
    std::shared_ptr<AgentRunRuntimeStarter> runtime, IDGenerator new_automation_run_id = {},
    IDGenerator new_inbox_item_id = {}, TextClock now = {}, std::string system_actor = "");

// --- runner

// The stores a dispatch loop would use (task listing and dispatch marks, run
// claims and outcomes, run events, run leases).
class TaskStore {
 public:
  virtual ~TaskStore() = default;
};
class RunStore {
 public:
  virtual ~RunStore() = default;
};
class EventStore {
 public:
  virtual ~EventStore() = default;
};
class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
};

struct RunnerOptions {
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<RunStore> runs;
  std::shared_ptr<EventStore> events;
  std::shared_ptr<LeaseStore> leases;
  std::shared_ptr<ExecutorRegistry> registry;
  std::string lease_owner;
  std::chrono::nanoseconds lease_ttl{0};           // below 1: 300 s
  std::chrono::nanoseconds heartbeat_interval{0};  // below 1: half the TTL, else 150 s
  std::function<base::TimePoint()> now;
  IDGenerator new_run_id, new_event_id, new_lease_id;  // "task_run_", "task_evt_", "task_lease_"
};

class Runner {
 public:
  explicit Runner(RunnerOptions options);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  const std::string& lease_owner() const { return lease_owner_; }
  std::chrono::nanoseconds lease_ttl() const { return lease_ttl_; }
  std::chrono::nanoseconds heartbeat_interval() const { return heartbeat_interval_; }
  const std::shared_ptr<ExecutorRegistry>& registry() const { return registry_; }
  std::string NewRunID() const { return new_run_id_(); }
  std::string NewEventID() const { return new_event_id_(); }
  std::string NewLeaseID() const { return new_lease_id_(); }
  bool Closed() const;
  // Ends when the runner's own work is cancelled.
  const base::Context& ShutdownContext() const { return shutdown_ctx_; }

  // Marks the runner closed, cancels its work and waits for in-flight store
  // operations and executing runs; returns the ctx error if `ctx` ends first.
  // Later calls return at once.
  base::Status Shutdown(const base::Context& ctx);
  // Shutdown with a background context, result dropped.
  void Close();

 private:
  std::shared_ptr<TaskStore> tasks_;
  std::shared_ptr<RunStore> runs_;
  std::shared_ptr<EventStore> events_;
  std::shared_ptr<LeaseStore> leases_;
  std::shared_ptr<ExecutorRegistry> registry_;
  std::string lease_owner_;
  std::chrono::nanoseconds lease_ttl_;
  std::chrono::nanoseconds heartbeat_interval_;
  std::function<base::TimePoint()> now_;
  IDGenerator new_run_id_, new_event_id_, new_lease_id_;
  base::Context shutdown_ctx_;
  base::Context::CancelFunc shutdown_cancel_;

  mutable std::mutex mu_;  // guards closed_ and the two counts
  std::condition_variable idle_;
  bool closed_ = false;
  int operations_ = 0;  // in-flight store operations
  int active_ = 0;      // executing runs
};

std::unique_ptr<Runner> NewRunner(RunnerOptions options);

}  // namespace velmora::scheduler
