// The workflow store over the server's SQLite database: registered
// definitions, drafts and their files, instances, artifacts with audit
// events and relations, chat links and workflow agent runs.
//
// Writes go through the write pool (one connection, immediate
// transactions; a claim's is immediate on any pool); reads run on the read pool and see committed
// rows only; reads that belong to a write run on its transaction. Every definition read decodes the
// stored JSON again: nothing is cached. After a committed change its ArtifactChangeEvent goes to
// the one hook, delivered in order by one long-lived worker that Close drains. The raiser never
// waits for the hook: past kEventQueueCapacity queued events a new one is dropped and counted. The
// destructor waits for a delivery under way, so a hook may refer to the store without owning it.
//
//   auto store = std::make_shared<SQLiteArtifactStore>(svc.db(), svc.rdb());
//   VM_RETURN_IF_ERROR(store->RegisterWorkflow(ctx, def, "builtin"));
//   store->SetEventHook([](const base::Context&, const ArtifactChangeEvent& e) { ... });
//
// Thread-safety: safe for concurrent use; returned records are the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/task.h"
#include "storage/pool.h"
#include "workflows/store.h"

namespace velmora::workflows {

class SQLiteArtifactStore final : public ArtifactStore,
                                  public WorkflowDesignerStore,
                                  public WorkflowInstanceConfigStore {
 public:
  using Ctx = base::Context;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using IDMaker = std::function<std::string(std::string_view prefix)>;

  // Both pools are required (a single-pool setup passes the same pool
  // twice); the clock and id maker default to UTC now and prefix_ULID.
  SQLiteArtifactStore(std::shared_ptr<storage::ConnectionPool> db,
                      std::shared_ptr<storage::ConnectionPool> rdb, Clock now = nullptr,
                      IDMaker new_id = nullptr);
  ~SQLiteArtifactStore() override;
  SQLiteArtifactStore(const SQLiteArtifactStore&) = delete;
  SQLiteArtifactStore& operator=(const SQLiteArtifactStore&) = delete;

  // Delivers the change events still queued, then stops the worker; later
  // events are dropped. Idempotent; the destructor calls it. Called on the
  // worker itself (a hook let the last owner go), it cannot wait for itself:
  // the worker then ends when that delivery returns, and what was still
  // queued is dropped.
  void Close();

  // The change events dropped because the queue was full.
  uint64_t DroppedChangeEvents() const { return dropped_events_.load(); }

  // ArtifactStore
  base::Status AddRelation(const Ctx& ctx, const std::string& source_id,
                           const std::string& target_id, const std::string& relation_type) override;
  base::Result<Artifact> ClaimArtifact(const Ctx& ctx, const std::string& id,
                                       const std::string& assignee) override;
  base::Result<Artifact> CompleteArtifact(const Ctx& ctx, const std::string& id) override;
  base::Result<Artifact> CreateArtifact(const Ctx& ctx, const std::string& instance_id,
                                        const CreateArtifactParams& params) override;
  base::Result<WorkflowInstance> CreateInstance(const Ctx& ctx, const std::string& workflow_id,
                                                const std::string& workspace_id) override;
  base::Result<WorkflowAgentRun> CreateWorkflowAgentRun(
      const Ctx& ctx, const std::string& chat_id,
      const CreateWorkflowAgentRunParams& params) override;
  base::Status DeactivateInstance(const Ctx& ctx, const std::string& id) override;
  base::Status DeleteArtifact(const Ctx& ctx, const std::string& id) override;
  base::Result<Artifact> GetArtifact(const Ctx& ctx, const std::string& id) override;
  base::Result<std::vector<std::string>> GetArtifactChats(const Ctx& ctx,
                                                          const std::string& id) override;
  base::Result<std::vector<ArtifactEvent>> GetArtifactEvents(const Ctx& ctx, const std::string& id,
                                                             int limit) override;
  base::Result<std::vector<Artifact>> GetChatArtifacts(const Ctx& ctx,
                                                       const std::string& chat_id) override;
  base::Result<WorkflowInstance> GetInstance(const Ctx& ctx, const std::string& id) override;
  base::Result<WorkflowInstance> GetInstanceByWorkspace(const Ctx& ctx,
                                                        const std::string& workflow_id,
                                                        const std::string& workspace_id) override;
  base::Result<std::vector<ArtifactRelation>> GetRelations(const Ctx& ctx, const std::string& id,
                                                           const std::string& direction) override;
  base::Result<WorkflowDefinition> GetWorkflow(const Ctx& ctx,
                                               const std::string& id_or_key) override;
  base::Result<std::pair<WorkflowDefinition, WorkflowScope>> GetWorkflowWithScope(
      const Ctx& ctx, const std::string& id_or_key) override;
  base::Status LinkChatArtifact(const Ctx& ctx, const std::string& chat_id,
                                const std::string& artifact_id,
                                const std::string& link_type) override;
  base::Result<std::vector<Artifact>> ListArtifacts(const Ctx& ctx, const std::string& instance_id,
                                                    const std::string& artifact_type) override;
  base::Result<std::vector<WorkflowInstance>> ListInstancesByWorkspace(
      const Ctx& ctx, const std::string& workspace_id) override;
  base::Result<std::vector<WorkflowAgentRun>> ListWorkflowAgentRuns(
      const Ctx& ctx, const WorkflowAgentRunQuery& query) override;
  base::Result<std::vector<WorkflowDefinition>> ListWorkflows(const Ctx& ctx) override;
  base::Result<std::vector<WorkflowDefinition>> ListWorkflowsInScope(
      const Ctx& ctx, const std::vector<std::string>& workspace_ids) override;
  base::Result<std::vector<WorkspaceProjectSummary>> ListWorkspaceProjects(
      const Ctx& ctx, const std::string& workspace_id) override;
  base::Result<std::vector<Artifact>> QueryArtifacts(const Ctx& ctx,
                                                     const ArtifactQuery& query) override;
  base::Result<std::vector<Artifact>> ReadyArtifacts(const Ctx& ctx, const std::string& instance_id,
                                                     const ReadyWorkOpts& opts) override;
  base::Status RegisterWorkflow(const Ctx& ctx, const WorkflowDefinition& def,
                                const WorkflowDefinitionSource& source) override;
  void SetEventHook(EventHook hook) override;
  base::Result<Artifact> UpdateArtifact(const Ctx& ctx, const std::string& id,
                                        const UpdateArtifactParams& params) override;

  // WorkflowDesignerStore
  base::Result<WorkflowDesignerStoredWorkflow> CreateWorkflowDraft(
      const Ctx& ctx, const std::string& workspace_id, const WorkflowDefinition& def,
      const WorkflowDefinitionSource& source,
      const std::map<std::string, std::string>& files) override;
  base::Result<WorkflowDesignerStoredFile> CreateWorkflowDraftFile(
      const Ctx& ctx, const std::string& workflow_id, const std::string& path,
      const std::string& content) override;
  base::Result<WorkflowDesignerStoredWorkflow> GetWorkflowDraft(
      const Ctx& ctx, const std::string& workspace_id, const std::string& id_or_key) override;
  base::Result<WorkflowDesignerStoredFile> GetWorkflowDraftFile(const Ctx& ctx,
                                                                const std::string& workflow_id,
                                                                const std::string& path) override;
  base::Result<std::vector<WorkflowDesignerStoredFile>> ListWorkflowDraftFiles(
      const Ctx& ctx, const std::string& workflow_id) override;
  base::Result<std::vector<WorkflowDesignerStoredWorkflow>> ListWorkflowDrafts(
      const Ctx& ctx, const std::string& workspace_id) override;
  base::Status ReplaceWorkflowDraftDefinition(const Ctx& ctx, const std::string& workspace_id,
                                              const WorkflowDefinition& def,
                                              const WorkflowDefinitionSource& source) override;
  base::Result<WorkflowDesignerStoredFile> SaveWorkflowDraftFile(
      const Ctx& ctx, const std::string& workflow_id, const std::string& path,
      const std::string& content) override;

  // WorkflowInstanceConfigStore
  base::Result<WorkflowInstance> UpdateInstanceConfig(
      const base::Context& ctx, const std::string& instance_id,
      const WorkflowInstanceConfigPayload& payload) override;

  // The change events the worker may hold; past them new ones are dropped.
  static constexpr size_t kEventQueueCapacity = 4096;

 private:
  using Exec = storage::Executor;

  std::string nowString() const;
  std::string nowStringAt(std::chrono::system_clock::time_point t) const;
  std::string newID(std::string_view prefix) const { return new_id_(prefix); }

  // Runs `fn` in one transaction on the write pool: committed when it
  // succeeds, rolled back when it or the commit fails. kImmediate takes the
  // write lock at the start, whatever the pool's mode, for a write decided
  // by what it reads first.
  base::Status withTx(const Ctx& ctx, const std::function<base::Status(Exec&)>& fn,
                      storage::TxLock lock = storage::TxLock::kPoolMode);
  void emitChangeEvents(const Ctx& ctx, std::vector<ArtifactChangeEvent> events);
  void workerLoop();

  base::Status upsertWorkflowDefinitionTx(Exec& tx, const std::string& source,
                                          const std::optional<std::string>& workspace_id,
                                          const WorkflowDefinition& def);
  base::Result<WorkflowDefinition> loadWorkflowDefinition(Exec& ex, const std::string& id_or_key);
  base::Status refuseDraftTakeover(Exec& tx, const std::string& workspace_id,
                                   const std::string& workflow_id);

  std::shared_ptr<storage::ConnectionPool> db_;
  std::shared_ptr<storage::ConnectionPool> rdb_;
  mutable std::shared_mutex hook_mu_;
  EventHook event_hook_;
  Clock now_;
  IDMaker new_id_;

  // The change-event worker: one FIFO, one thread.
  struct Delivery {
    base::Context ctx;
    EventHook hook;
    ArtifactChangeEvent event;
  };
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<Delivery> queue_;
  bool closing_ = false;
  bool overflowing_ = false;  // the last event raised was dropped
  std::atomic<uint64_t> dropped_events_{0};
  std::once_flag joined_;
  base::TaskGroup worker_;
};

// "workflow store: constraint violation: <message>" for a UNIQUE, PRIMARY
// KEY, FOREIGN KEY or CHECK failure (told by SQLite's extended code);
// anything else unchanged.
base::Error mapStoreExecError(const base::Error& err);

}  // namespace velmora::workflows
