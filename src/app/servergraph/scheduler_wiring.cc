/*
 * Builds a scheduler runner whose executors work over the API store and the workspace event hub.
 * buildSchedulerRunner makes one resolver, publisher, tables object and launcher, wires them into
 * a table of executors, has registerSchedulerExecutors fill the registry from it, and passes that
 * registry to the runner. A cleanup run gets its project scope from the resolver and its payload
 * from a fixed collector, and is announced through the publisher as a hub event. The store and the
 * hub are held by shared_ptr, while the account resolver is a borrowed raw pointer.
 */
#include "app/servergraph/scheduler_wiring.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "api/store/capabilities.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::servergraph {

namespace {

// A workspace project of the store, checked against the task's account.
class StoreWorkspaceProjectResolver final : public scheduler::WorkspaceProjectResolver {
 public:
  StoreWorkspaceProjectResolver(std::shared_ptr<api::Store> store,
                                api::WorkspaceAccountIDResolver* owners)
      : store_(std::move(store)), owners_(owners) {}

  // Checks the owner first, then scans the workspace's projects for the id. Both mismatches wrap
  // ErrNotFound, so base::Is cannot tell a foreign workspace from a missing project; only the text
  // differs, as in "workspace ws_1" against "workspace project wsp_9".
  base::Result<scheduler::ProjectScope> ResolveWorkspaceProject(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& project_id) override {
    // A task names its account: a workspace of another account is as good
    // as missing, so a stored task cannot reach across accounts.
    if (owners_ != nullptr) {
      // A failed owner lookup returns its own error here, before the store is asked for the
      // workspace.
      VM_ASSIGN_OR_RETURN(std::string owner, owners_->WorkspaceAccountID(ctx, workspace_id));
      if (owner != account_id) {
        return base::Fail(base::Wrap(api::ErrNotFound, "workspace {}", workspace_id));
      }
    }
    VM_ASSIGN_OR_RETURN(api::Workspace ws, store_->GetWorkspace(ctx, workspace_id));
    for (const auto& p : ws.workspace_projects) {
      if (p.id != project_id) continue;
      // The account id is the caller's, not one read from the store: it equals the owner when
      // owners_ is set and is unverified when owners_ is null. Git refresh depends on the kind
      // being "git_repo"; file refresh does not depend on the kind.
      return scheduler::ProjectScope{.account_id = account_id,
                                     .workspace_id = ws.id,
                                     .workspace_project_id = p.id,
                                     .path = p.path,
                                     .supports_git_refresh = p.kind == "git_repo",
                                     .supports_file_refresh = true};
    }
    return base::Fail(base::Wrap(api::ErrNotFound, "workspace project {}", project_id));
  }

 private:
  std::shared_ptr<api::Store> store_;
  // Not owned, and may be null; a non-null resolver must outlive this object, which the cleanup
  // executors share.
  api::WorkspaceAccountIDResolver* owners_;
};

// No retention policy exists yet: each cleanup reports a fixed result.
class FixedProjectionCollector final : public scheduler::TaskProjectionCollector {
 public:
  explicit FixedProjectionCollector(std::string payload) : payload_(std::move(payload)) {}
  base::Result<std::string> CollectTaskProjection(const base::Context&, const scheduler::TaskRun&,
                                                  const scheduler::ProjectScope&) override {
    return payload_;
  }

 private:
  std::string payload_;
};

// The completed event of a task run, on the workspace's stream.
class HubProjectionPublisher final : public scheduler::TaskProjectionPublisher {
 public:
  explicit HubProjectionPublisher(std::shared_ptr<api::WorkspaceEventHub> hub)
      : hub_(std::move(hub)) {}
  base::Status PublishTaskProjection(const base::Context&,
                                     const scheduler::TaskProjectionEvent& e) override {
    // Ordered JSON keeps keys in insertion order, so moving these assignments changes the text
    // subscribers receive.
    nlohmann::ordered_json data;
    data["task_run_id"] = e.task_run_id;
    data["task_id"] = e.task_id;
    data["task_type"] = e.task_type;
    data["workspace_project_id"] = e.workspace_project_id;
    // A payload such as {"compacted":0} is nested as an object, not as a quoted string that
    // subscribers would have to parse again.
    auto payload = base::ParseOrderedJSON(e.payload);
    // Kept as text when it is not JSON.
    data["payload"] = payload ? std::move(*payload) : nlohmann::ordered_json(e.payload);
    VM_RETURN_IF_ERROR(hub_->PublishEvent(e.workspace_id, e.event_type, data));
    return base::Ok();
  }

 private:
  std::shared_ptr<api::WorkspaceEventHub> hub_;
};

// The scheduling tables of the store, as the runner's four stores, and the
// automation records, sub-thread launcher and runtime starter of the
// agent-run start executor. The runner is never started, so these only
// hold the store and its table records for the day a dispatch loop asks
// them something.
class SchedulingTables final : public scheduler::TaskStore,
                               public scheduler::RunStore,
                               public scheduler::EventStore,
                               public scheduler::LeaseStore,
                               public scheduler::AutomationStore {
 public:
  SchedulingTables(std::shared_ptr<api::Store> store, api::SchedulerTableRepositories tables)
      : store_(std::move(store)), repositories_(std::move(tables)) {}

 private:
  std::shared_ptr<api::Store> store_;
  api::SchedulerTableRepositories repositories_;
};

// Implements both interfaces so that one instance can fill two arguments of
// NewAgentRunStartExecutor, the launcher and the starter.
class AgentRunLauncher final : public scheduler::AgentRunSubthreadLauncher,
                               public scheduler::AgentRunRuntimeStarter {
 public:
  AgentRunLauncher(std::shared_ptr<api::Store> store, std::shared_ptr<api::WorkspaceEventHub> hub)
      : store_(std::move(store)), hub_(std::move(hub)) {}

 private:
  std::shared_ptr<api::Store> store_;
  std::shared_ptr<api::WorkspaceEventHub> hub_;
};

}  // namespace

base::Status registerSchedulerExecutors(scheduler::ExecutorRegistry& registry,
                                        const std::vector<SchedulerExecutorRegistration>& table) {
  // Entries accepted before a refusal stay in the registry; buildSchedulerRunner drops its
  // half-filled registry by returning the error.
  for (const auto& r : table) {
    auto s = registry.Register(r.task_type, r.executor);
    if (s) continue;
    // The agent-run message leaves out the task type, the other one includes it; both wrap the
    // registry's own error as the cause.
    if (r.agent_run) {
      return base::Fail(
          base::Wrap(s.error(), "RegisterRoutes: failed to register scheduled agent run executor"));
    }
    return base::Fail(base::Wrap(
        s.error(), "RegisterRoutes: failed to register scheduler executor {}", r.task_type));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<scheduler::Runner>> buildSchedulerRunner(
    const std::shared_ptr<api::Store>& store, const api::SchedulerTableRepositories& scheduling,
    api::WorkspaceAccountIDResolver* workspace_accounts,
    const std::shared_ptr<api::WorkspaceEventHub>& hub) {
  // Only a driver with the scheduling tables (SQLite) has a scheduler.
  if (!store || !scheduling.tasks) return nullptr;

  auto registry = std::make_shared<scheduler::ExecutorRegistry>();
  auto projects = std::make_shared<StoreWorkspaceProjectResolver>(store, workspace_accounts);
  auto publisher = std::make_shared<HubProjectionPublisher>(hub);
  // One object stands behind the runner's four stores and the agent-run executor's automation
  // store, so they all share the same table records.
  auto tables = std::make_shared<SchedulingTables>(store, scheduling);
  auto launcher = std::make_shared<AgentRunLauncher>(store, hub);
  // The event type is the task type plus ".completed", for example
  // "workspace.cleanup.compact_messages.completed"; the std::string conversion is needed because
  // two C strings cannot be added. The last row sets agent_run, which the others leave false, and
  // that selects its error message.
  const std::vector<SchedulerExecutorRegistration> table = {
      {kExpireRuntimeEventsTask,
       scheduler::NewProjectionExecutor(
           kExpireRuntimeEventsTask, std::string(kExpireRuntimeEventsTask) + ".completed", projects,
           std::make_shared<FixedProjectionCollector>(
               R"({"expired":0,"retention_configured":false})"),
           publisher)},
      {kCompactMessagesTask,
       scheduler::NewProjectionExecutor(kCompactMessagesTask,
                                        std::string(kCompactMessagesTask) + ".completed", projects,
                                        std::make_shared<FixedProjectionCollector>(
                                            R"({"compacted":0,"retention_configured":false})"),
                                        publisher)},
      {kAgentRunStartTask,
       scheduler::NewAgentRunStartExecutor(tables, launcher, launcher, {}, {}, {},
                                           kSchedulerSystemActor),
       true},
  };
  VM_RETURN_IF_ERROR(registerSchedulerExecutors(*registry, table));
  // No lease time-to-live or heartbeat is given, so the runner's defaults apply.
  return std::shared_ptr<scheduler::Runner>(
      scheduler::NewRunner({.tasks = tables,
                            .runs = tables,
                            .events = tables,
                            .leases = tables,
                            .registry = registry,
                            .lease_owner = kSchedulerLeaseOwner}));
}

}  // namespace velmora::servergraph
