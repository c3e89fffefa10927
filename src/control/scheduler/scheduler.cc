/*
 * Keeps task executors by type, runs one kind of them, and holds the settings and shutdown state
 * of a runner. The registry trims the type on both store and lookup, so the two sides agree on the
 * key. A projection run passes through three collaborators in turn, and the first error ends it.
 * The factory functions supply trimmed text or default generators before calling the constructors,
 * which store what they get. A runner settles its defaults once, at construction; after that only
 * its closed flag and its two counts, all under one mutex, decide how shutdown ends.
 */
#include "control/scheduler/scheduler.h"

#include <utility>

#include "base/ids.h"
#include "base/strings.h"

namespace velmora::scheduler {

base::Status ExecutorRegistry::Register(const std::string& task_type,
                                        std::shared_ptr<Executor> executor) {
  std::string type = base::Trimmed(task_type);
  if (type.empty() || !executor) return base::Fail(ErrTaskExecutorInvalid);
  std::unique_lock l(mu_);
  // Assigning through the map index replaces an earlier executor. The old reference is dropped
  // while mu_ is held exclusively, so an executor's destructor must not call back into the
  // registry.
  executors_[type] = std::move(executor);
  return base::Ok();
}

// Hands out its own shared reference, so an executor stays alive for the caller even if Register
// replaces it a moment later. The shared lock lets lookups run side by side.
std::shared_ptr<Executor> ExecutorRegistry::Lookup(const std::string& task_type) const {
  std::shared_lock l(mu_);
  auto it = executors_.find(base::Trimmed(task_type));
  return it == executors_.end() ? nullptr : it->second;
}

ProjectionExecutor::ProjectionExecutor(std::string task_type, std::string event_type,
                                       std::shared_ptr<WorkspaceProjectResolver> projects,
                                       std::shared_ptr<TaskProjectionCollector> collector,
                                       std::shared_ptr<TaskProjectionPublisher> publisher)
    : task_type_(std::move(task_type)),
      event_type_(std::move(event_type)),
      projects_(std::move(projects)),
      collector_(std::move(collector)),
      publisher_(std::move(publisher)) {}

base::Result<ExecutionResult> ProjectionExecutor::Execute(const base::Context& ctx,
                                                          const TaskRun& run) {
  // Null collaborators are accepted at construction and refused here, before the first of them is
  // dereferenced.
  if (!projects_ || !collector_ || !publisher_) {
    return base::Fail(base::Error::New("scheduler: projection executor is not configured"));
  }
  VM_ASSIGN_OR_RETURN(ProjectScope scope,
                      projects_->ResolveWorkspaceProject(ctx, run.account_id, run.workspace_id,
                                                         run.workspace_project_id));
  VM_ASSIGN_OR_RETURN(std::string payload, collector_->CollectTaskProjection(ctx, run, scope));
  // The project ids come from the resolved scope, not from the run, and the task type is the
  // executor's own. The initialiser is positional and all eight members are strings, so a swapped
  // pair would still compile; keep the order of the struct. A publish error discards the collected
  // payload.
  VM_RETURN_IF_ERROR(publisher_->PublishTaskProjection(
      ctx, TaskProjectionEvent{scope.account_id, scope.workspace_id, scope.workspace_project_id,
                               run.id, run.task_id, task_type_, event_type_, payload}));
  return ExecutionResult{payload};
}

std::shared_ptr<ProjectionExecutor> NewProjectionExecutor(
    const std::string& task_type, const std::string& event_type,
    std::shared_ptr<WorkspaceProjectResolver> projects,
    std::shared_ptr<TaskProjectionCollector> collector,
    std::shared_ptr<TaskProjectionPublisher> publisher) {
  return std::make_shared<ProjectionExecutor>(base::Trimmed(task_type), base::Trimmed(event_type),
                                              std::move(projects), std::move(collector),
                                              std::move(publisher));
}

// Stores the functions as given. An empty one would throw std::bad_function_call when its accessor
// is called, which is why the factory fills them in first.
AgentRunStartExecutor::AgentRunStartExecutor(std::shared_ptr<AutomationStore> automations,
                                             std::shared_ptr<AgentRunSubthreadLauncher> launcher,
                                             std::shared_ptr<AgentRunRuntimeStarter> runtime,
                                             IDGenerator new_automation_run_id,
                                             IDGenerator new_inbox_item_id, TextClock now,
                                             std::string system_actor)
    : automations_(std::move(automations)),
      launcher_(std::move(launcher)),
      runtime_(std::move(runtime)),
      new_automation_run_id_(std::move(new_automation_run_id)),
      new_inbox_item_id_(std::move(new_inbox_item_id)),
      now_(std::move(now)),
      system_actor_(std::move(system_actor)) {}

base::Result<ExecutionResult> AgentRunStartExecutor::Execute(const base::Context&, const TaskRun&) {
  return base::Fail(base::Error::New("scheduler: scheduled agent runs are not available"));
}

std::shared_ptr<AgentRunStartExecutor> NewAgentRunStartExecutor(
    std::shared_ptr<AutomationStore> automations,
    std::shared_ptr<AgentRunSubthreadLauncher> launcher,
    std::shared_ptr<AgentRunRuntimeStarter> runtime, IDGenerator new_automation_run_id,
    IDGenerator new_inbox_item_id, TextClock now, std::string system_actor) {
  if (!new_automation_run_id) {
    new_automation_run_id = [] { return "automation_run_" + base::NewUUIDv4(); };
  }
  if (!new_inbox_item_id) new_inbox_item_id = [] { return "inbox_" + base::NewUUIDv4(); };
  if (!now) now = [] { return base::FormatTimeText(std::chrono::system_clock::now()); };
  // Trimming comes before the empty test, so "   " becomes "scheduler" and " ops " becomes "ops".
  std::string actor = base::Trimmed(system_actor);
  if (actor.empty()) actor = "scheduler";
  return std::make_shared<AgentRunStartExecutor>(
      std::move(automations), std::move(launcher), std::move(runtime),
      std::move(new_automation_run_id), std::move(new_inbox_item_id), std::move(now),
      std::move(actor));
}

Runner::Runner(RunnerOptions o)
    : tasks_(std::move(o.tasks)),
      runs_(std::move(o.runs)),
      events_(std::move(o.events)),
      leases_(std::move(o.leases)),
      registry_(o.registry ? std::move(o.registry) : std::make_shared<ExecutorRegistry>()),
      lease_owner_(base::Trimmed(o.lease_owner)),
      lease_ttl_(o.lease_ttl.count() < 1 ? std::chrono::seconds(300) : o.lease_ttl),
      heartbeat_interval_(o.heartbeat_interval),
      now_(std::move(o.now)),
      new_run_id_(std::move(o.new_run_id)),
      new_event_id_(std::move(o.new_event_id)),
      new_lease_id_(std::move(o.new_lease_id)) {
  // Works from lease_ttl_, which already has its default: a TTL of -5 s has become 300 s and gives
  // 150 s, and 10 s gives 5 s. The division is on whole nanoseconds, so a TTL of 1 ns halves to 0
  // and needs the second fallback.
  if (heartbeat_interval_.count() < 1) {
    heartbeat_interval_ = lease_ttl_ / 2;
    if (heartbeat_interval_.count() < 1) heartbeat_interval_ = std::chrono::seconds(150);
  }
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!new_run_id_) new_run_id_ = [] { return "task_run_" + base::NewUUIDv4(); };
  if (!new_event_id_) new_event_id_ = [] { return "task_evt_" + base::NewUUIDv4(); };
  if (!new_lease_id_) new_lease_id_ = [] { return "task_lease_" + base::NewUUIDv4(); };
  std::tie(shutdown_ctx_, shutdown_cancel_) =
      base::Context::WithCancel(base::Context::Background());
}

// Closing waits with a context that has no deadline, so destruction blocks until both counts are
// zero.
Runner::~Runner() { Close(); }

bool Runner::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

base::Status Runner::Shutdown(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  // Cancelled after closed_ is set, so whoever wakes on the shutdown context already sees Closed()
  // as true, and outside the lock, so that a callback may call Closed() without deadlock.
  shutdown_cancel_();
  // Waits here rather than on a helper task: the caller's deadline wakes it.
  base::ContextCallback wake = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    // Taking and releasing mu_ first means the waiter is either asleep or has yet to test its
    // predicate; without that, this notification could fall between the test and the sleep and be
    // lost.
    idle_.notify_all();
  });
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return (operations_ == 0 && active_ == 0) || ctx.Done(); });
  // The counts are tested before the context, so an idle runner reports success even when ctx has
  // already ended.
  if (operations_ == 0 && active_ == 0) return base::Ok();
  return ctx.Err();
}

void Runner::Close() { (void)Shutdown(base::Context::Background()); }

std::unique_ptr<Runner> NewRunner(RunnerOptions options) {
  return std::make_unique<Runner>(std::move(options));
}

}  // namespace velmora::scheduler
