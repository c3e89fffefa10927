// Row readers and writers of the workflow store, shared by its operations
// and run on any executor: the read pool's connection, a transaction or the
// claim's own connection, so reads inside a write see its own changes.
#pragma once

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "storage/sqlite.h"
#include "workflows/lifecycle.h"
#include "workflows/store.h"

namespace velmora::workflows {

inline constexpr const char* kInstanceSelect =
    "SELECT id, workflow_id, workspace_id, config, created_at, updated_at, deactivated_at "
    "FROM workflow_instances";

WorkflowInstance scanInstance(const storage::Statement& st);
// One instance row; ErrNotFound when there is none.
base::Result<WorkflowInstance> getWorkflowInstanceExecutor(
    storage::Executor& ex, const std::string& sql, std::initializer_list<storage::Param> args);
base::Result<WorkflowDefinition> loadWorkflowDefinitionExecutor(storage::Executor& ex,
                                                                const std::string& id_or_key);

// The sixteen artifact columns in their fixed order.
inline constexpr const char* kArtifactColumns =
    "a.id, a.display_id, a.workflow_instance_id, a.workflow_id, a.artifact_type, a.parent_id, "
    "a.title, a.description, a.status, a.priority, a.phase, a.assignee, a.data, a.created_at, "
    "a.updated_at, a.completed_at";

Artifact scanArtifact(const storage::Statement& st);
base::Result<Artifact> getArtifactExecutor(storage::Executor& ex, const std::string& id);
base::Result<std::vector<Artifact>> listArtifactsExecutor(storage::Executor& ex,
                                                          const std::string& sql,
                                                          const std::vector<storage::Param>& args);
base::Result<std::vector<Artifact>> queryArtifactsExecutor(storage::Executor& ex,
                                                           const ArtifactQuery& q);
base::Status writeArtifactSnapshot(storage::Executor& ex, const Artifact& a);
base::Status insertArtifactEvent(storage::Executor& ex, const ArtifactEvent& e);
std::vector<std::string> sortedChangedFields(const std::set<std::string>& fields);

// The display id of an artifact: "type-" and the first 6..64 hex digits of
// the SHA-256 of the NUL-joined text that no existing id holds.
std::string displayIDHash(const std::string& type, const std::string& title,
                          const std::string& description, const std::string& instant,
                          const std::string& workspace_id);
// The first candidate that `taken` says no artifact holds.
std::string generateDisplayID(const std::string& type, const std::string& digest,
                              const std::function<bool(const std::string&)>& taken);

// The lifecycle lookup over an executor, for the rules inside a write.
class ExecutorLifecycleLookup final : public LifecycleLookup {
 public:
  explicit ExecutorLifecycleLookup(storage::Executor& ex) : ex_(ex) {}
  base::Result<Artifact> GetArtifact(const base::Context&, const std::string& id) override {
    return getArtifactExecutor(ex_, id);
  }
  base::Result<std::vector<Artifact>> QueryArtifacts(const base::Context&,
                                                     const ArtifactQuery& q) override {
    return queryArtifactsExecutor(ex_, q);
  }

 private:
  storage::Executor& ex_;
};

}  // namespace velmora::workflows
