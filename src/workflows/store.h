// The workflow store's records and interfaces: registered definitions,
// instances, artifacts with their audit events and relations, chat links and
// workflow agent runs, drafts for the designer, and instance configuration.
//
//   std::shared_ptr<ArtifactStore> store = ...;   // SQLiteArtifactStore
//   VM_ASSIGN_OR_RETURN(WorkflowInstance inst, store->CreateInstance(ctx, "ai-dlc", ws));
//   VM_ASSIGN_OR_RETURN(Artifact a, store->CreateArtifact(ctx, inst.id, params));
//   if (base::Is(err, ErrNotFound)) ...
//
// Thread-safety: the records are plain values owned by the caller; stores
// are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workflows/instance_config.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {

// Callers tell these failures apart with base::Is, not by comparing message text. Being inline,
// each is one object shared by the translation units that include this header, rather than a
// separate copy in each.
inline const base::Error ErrNotFound = base::Error::New("workflow store: not found");
inline const base::Error ErrConstraintViolation =
    base::Error::New("workflow store: constraint violation");
inline const base::Error ErrArtifactAlreadyClaimed =
    base::Error::New("workflow store: artifact already claimed");
inline const base::Error ErrInvalidRelationType =
    base::Error::New("workflow store: invalid relation type");
inline const base::Error ErrInvalidRelationDirection =
    base::Error::New("workflow store: invalid relation direction");

// "builtin", "user", "project" or "marketplace".
using WorkflowDefinitionSource = std::string;
// The source type is a plain string, so a misspelt value compiles; using the constant avoids that
// for the built-in case.
inline constexpr std::string_view kWorkflowSourceBuiltin = "builtin";

// Travels beside a definition rather than inside it. GetWorkflowWithScope returns the pair, while
// GetWorkflow and the list calls return definitions alone, so a caller that must know the source
// or the workspace needs the former.
struct WorkflowScope {
  WorkflowDefinitionSource source;
  std::optional<std::string> workspace_id;  // absent: offered in every workspace
};

// One workflow put to use in one workspace: CreateInstance takes just those two ids, and artifacts
// then point at the instance by its id. ArtifactStore has no call that writes config; that goes
// through WorkflowInstanceConfigStore, which takes a typed payload.
struct WorkflowInstance {
  std::string id;
  std::string workflow_id;
  std::string workspace_id;
  std::string config;  // raw JSON; empty when the row has none
  std::string created_at;
  std::string updated_at;
  // An absent value, not an empty string, stands for an instance without a deactivation time.
  std::optional<std::string> deactivated_at;
};

// Carries the workflow id as well as the instance id, so a holder can look up the definition of
// its type without loading the instance first.
struct Artifact {
  std::string id;
  std::string display_id;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string artifact_type;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  std::string status;
  int64_t priority = 0;
  std::string phase;
  std::optional<std::string> assignee;
  std::string data;  // the JSON object, normalised
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  // Compares all members, the timestamps included, so two reads of one artifact differ as soon as
  // updated_at does. The data member is compared as text: {"a":1} and { "a": 1 } would be unequal,
  // which is why its normalised form matters here.
  bool operator==(const Artifact&) const = default;
};

inline constexpr std::string_view kArtifactCreated = "artifact_created";
inline constexpr std::string_view kArtifactUpdated = "artifact_updated";
inline constexpr std::string_view kArtifactDeleted = "artifact_deleted";

// Holds the whole artifact by value, so a hook can use the record of a deleted artifact without
// asking the store for it. It names the changed fields but not their former values; ArtifactEvent
// has room for those.
struct ArtifactChangeEvent {
  std::string type;  // one of the three above
  Artifact artifact;
  std::vector<std::string> changed_fields;  // updates only, ascending
};

// Called after a committed change; must be safe for concurrent use. A store
// calls its hook only while it lives (its destruction waits for a call under
// way), so a hook refers to the store without owning it.
using EventHook = std::function<void(const base::Context&, const ArtifactChangeEvent&)>;

// An empty artifact_type already means any type, so that member cannot ask for an empty value. The
// optional filters can: an absent phase and a phase of "" are two different queries.
struct ArtifactQuery {
  std::string instance_id;
  std::string artifact_type;  // empty: any
  std::optional<std::string> parent_id;
  std::optional<std::string> status;
  std::optional<std::string> phase;
  std::optional<std::string> assignee;
  int limit = 0;
  int offset = 0;
};

// The audit record, as opposed to ArtifactChangeEvent, which is handed to the hook. It has room
// for one field: a change of title and status needs two of these to keep both pairs of values, but
// fits in one ArtifactChangeEvent with two names in changed_fields.
struct ArtifactEvent {
  std::string id;
  std::string artifact_id;
  std::string event_type;
  std::string actor;
  std::optional<std::string> field_name;
  // Old and new values are text whatever the field's own type, so a numeric priority appears here
  // as digits.
  std::optional<std::string> old_value;
  std::optional<std::string> new_value;
  std::string created_at;
};

// Directed, from source_id to target_id. Metadata can be read here, but AddRelation takes no
// argument for it.
struct ArtifactRelation {
  std::string id;
  std::string source_id;
  std::string target_id;
  std::string relation_type;
  std::optional<std::string> metadata;  // raw JSON
  std::string created_at;
};

// Has no status and no assignee, so a caller cannot create an artifact that is already claimed or
// advanced; that takes a later ClaimArtifact, CompleteArtifact or UpdateArtifact call.
struct CreateArtifactParams {
  std::string artifact_type;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  int64_t priority = 0;
  std::string phase;  // blank: the type's phase
  std::string data;   // blank: {}
};

// Each member is optional so that an absent one can be told from an empty one: a description of ""
// is a different request from no description. The artifact's type, parent and instance are not
// here, so this call cannot move an artifact elsewhere in the tree.
struct UpdateArtifactParams {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<int64_t> priority;
  std::optional<std::string> phase;
  std::optional<std::string> assignee;
  std::optional<std::string> data;
};

// Narrows ReadyArtifacts within one instance; the instance itself is a separate argument of that
// call.
struct ReadyWorkOpts {
  std::optional<std::string> phase;
  std::optional<std::string> artifact_type;
  int limit = 0;  // 0 or less: 50
};

// The link type is kept for each artifact of a run, though CreateWorkflowAgentRunParams carries a
// single link_type for its whole list of artifact ids.
struct WorkflowAgentRunArtifact {
  std::string run_id;
  std::string artifact_id;
  std::string link_type;
  std::string created_at;
};

struct WorkflowAgentRun {
  std::string id;
  std::string chat_id;
  std::string status;
  std::optional<std::string> blocked_reason_code;
  std::optional<std::string> blocked_reason_text;
  std::string scope_snapshot;  // raw JSON, may be empty
  std::optional<std::string> summary;
  std::string started_at;
  std::string last_activity_at;
  std::optional<std::string> completed_at;
  std::string created_at;
  std::string updated_at;
  // Held by value, so the run and its links can be read together without a further store call.
  std::vector<WorkflowAgentRunArtifact> artifacts;
};

// The chat is not part of the parameters: CreateWorkflowAgentRun takes its id separately. The
// status is not here either, so the caller does not choose the one a new run starts with.
struct CreateWorkflowAgentRunParams {
  std::vector<std::string> artifact_ids;
  std::string link_type;
  std::string scope_snapshot;
  std::optional<std::string> summary;
};

struct WorkflowAgentRunQuery {
  std::string chat_id;
  int limit = 0;
};

struct WorkspaceProjectSummary {
  std::string id;
  std::string name;
  std::string path;
  std::string kind;
  std::optional<std::string> repo_root_path;
  // The abilities default to false, so a summary whose flags are never filled in offers none of
  // them.
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = false;
  bool can_files = false;
};

// The definition member is text, whereas CreateWorkflowDraft and ReplaceWorkflowDraftDefinition
// take a structured WorkflowDefinition; a caller that edits a draft has to convert between the
// two.
struct WorkflowDesignerStoredWorkflow {
  std::string workflow_id;
  std::string workflow_key;
  std::string workspace_id;
  std::string source;
  std::string name;
  std::string version;
  std::string description;
  std::string icon;
  std::string definition;
  std::string created_at;
  std::string updated_at;
};

// Addressed by workflow_id and path together, the two values that GetWorkflowDraftFile asks for.
struct WorkflowDesignerStoredFile {
  std::string workflow_id;
  std::string path;
  std::string content;
  std::string created_at;
  std::string updated_at;
};

// The persistence every workflow caller uses.
class ArtifactStore {
 public:
  using Ctx = base::Context;
  // Virtual so that deleting a store through a pointer to this interface runs the concrete store's
  // destructor.
  virtual ~ArtifactStore() = default;

  // The ids are both plain strings, so swapping them compiles and reverses the relation. Only a
  // status comes back; the stored relation and its id are read through GetRelations.
  virtual base::Status AddRelation(const Ctx& ctx, const std::string& source_id,
                                   const std::string& target_id,
                                   const std::string& relation_type) = 0;
  virtual base::Result<Artifact> ClaimArtifact(const Ctx& ctx, const std::string& id,
                                               const std::string& assignee) = 0;
  virtual base::Result<Artifact> CompleteArtifact(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Result<Artifact> CreateArtifact(const Ctx& ctx, const std::string& instance_id,
                                                const CreateArtifactParams& params) = 0;
  // Takes the workflow first and the workspace second, the same order as GetInstanceByWorkspace.
  // Both are strings, so the compiler does not notice a swap.
  virtual base::Result<WorkflowInstance> CreateInstance(const Ctx& ctx,
                                                        const std::string& workflow_id,
                                                        const std::string& workspace_id) = 0;
  virtual base::Result<WorkflowAgentRun> CreateWorkflowAgentRun(
      const Ctx& ctx, const std::string& chat_id, const CreateWorkflowAgentRunParams& params) = 0;
  virtual base::Status DeactivateInstance(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Status DeleteArtifact(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Result<Artifact> GetArtifact(const Ctx& ctx, const std::string& id) = 0;
  // Yields strings only, while the opposite lookup, GetChatArtifacts, yields whole artifacts.
  // Neither result has a place for the link type given to LinkChatArtifact.
  virtual base::Result<std::vector<std::string>> GetArtifactChats(const Ctx& ctx,
                                                                  const std::string& id) = 0;
  virtual base::Result<std::vector<ArtifactEvent>> GetArtifactEvents(const Ctx& ctx,
                                                                     const std::string& id,
                                                                     int limit) = 0;
  virtual base::Result<std::vector<Artifact>> GetChatArtifacts(const Ctx& ctx,
                                                               const std::string& chat_id) = 0;
  virtual base::Result<WorkflowInstance> GetInstance(const Ctx& ctx, const std::string& id) = 0;
  virtual base::Result<WorkflowInstance> GetInstanceByWorkspace(
      const Ctx& ctx, const std::string& workflow_id, const std::string& workspace_id) = 0;
  virtual base::Result<std::vector<ArtifactRelation>> GetRelations(
      const Ctx& ctx, const std::string& id, const std::string& direction) = 0;
  virtual base::Result<WorkflowDefinition> GetWorkflow(const Ctx& ctx,
                                                       const std::string& id_or_key) = 0;
  virtual base::Result<std::pair<WorkflowDefinition, WorkflowScope>> GetWorkflowWithScope(
      const Ctx& ctx, const std::string& id_or_key) = 0;
  // The chat comes before the artifact here, although most calls on this interface that concern an
  // artifact lead with its id.
  virtual base::Status LinkChatArtifact(const Ctx& ctx, const std::string& chat_id,
                                        const std::string& artifact_id,
                                        const std::string& link_type) = 0;
  // The instance's artifacts of one type (empty: every type).
  virtual base::Result<std::vector<Artifact>> ListArtifacts(const Ctx& ctx,
                                                            const std::string& instance_id,
                                                            const std::string& artifact_type) = 0;
  virtual base::Result<std::vector<WorkflowInstance>> ListInstancesByWorkspace(
      const Ctx& ctx, const std::string& workspace_id) = 0;
  virtual base::Result<std::vector<WorkflowAgentRun>> ListWorkflowAgentRuns(
      const Ctx& ctx, const WorkflowAgentRunQuery& query) = 0;
  virtual base::Result<std::vector<WorkflowDefinition>> ListWorkflows(const Ctx& ctx) = 0;
  // Takes several workspaces at once. A definition whose scope has no workspace_id is offered in
  // every workspace, so it does not depend on which ids are listed.
  virtual base::Result<std::vector<WorkflowDefinition>> ListWorkflowsInScope(
      const Ctx& ctx, const std::vector<std::string>& workspace_ids) = 0;
  virtual base::Result<std::vector<WorkspaceProjectSummary>> ListWorkspaceProjects(
      const Ctx& ctx, const std::string& workspace_id) = 0;
  virtual base::Result<std::vector<Artifact>> QueryArtifacts(const Ctx& ctx,
                                                             const ArtifactQuery& query) = 0;
  virtual base::Result<std::vector<Artifact>> ReadyArtifacts(const Ctx& ctx,
                                                             const std::string& instance_id,
                                                             const ReadyWorkOpts& opts) = 0;
  // Has no workspace argument, so a caller cannot tie the definition to one workspace through this
  // call.
  virtual base::Status RegisterWorkflow(const Ctx& ctx, const WorkflowDefinition& def,
                                        const WorkflowDefinitionSource& source) = 0;
  // The store keeps the hook, so a hook that captured a shared_ptr to the same store would form a
  // cycle and neither would be freed. A raw or weak pointer avoids that.
  virtual void SetEventHook(EventHook hook) = 0;
  virtual base::Result<Artifact> UpdateArtifact(const Ctx& ctx, const std::string& id,
                                                const UpdateArtifactParams& params) = 0;
};

// Draft persistence for the designer.
class WorkflowDesignerStore {
 public:
  using Ctx = base::Context;
  // Kept apart from ArtifactStore so that a store can offer artifacts without drafts;
  // WorkflowStorePorts then leaves its drafts pointer empty.
  virtual ~WorkflowDesignerStore() = default;
  // The files map goes from path to content, so one path can occur only once.
  virtual base::Result<WorkflowDesignerStoredWorkflow> CreateWorkflowDraft(
      const Ctx& ctx, const std::string& workspace_id, const WorkflowDefinition& def,
      const WorkflowDefinitionSource& source, const std::map<std::string, std::string>& files) = 0;
  // The file calls take a workflow id only, not a key and not a workspace. A caller holding a key
  // first resolves it with GetWorkflowDraft and passes on the workflow_id from the result.
  virtual base::Result<WorkflowDesignerStoredFile> CreateWorkflowDraftFile(
      const Ctx& ctx, const std::string& workflow_id, const std::string& path,
      const std::string& content) = 0;
  virtual base::Result<WorkflowDesignerStoredWorkflow> GetWorkflowDraft(
      const Ctx& ctx, const std::string& workspace_id, const std::string& id_or_key) = 0;
  virtual base::Result<WorkflowDesignerStoredFile> GetWorkflowDraftFile(
      const Ctx& ctx, const std::string& workflow_id, const std::string& path) = 0;
  virtual base::Result<std::vector<WorkflowDesignerStoredFile>> ListWorkflowDraftFiles(
      const Ctx& ctx, const std::string& workflow_id) = 0;
  virtual base::Result<std::vector<WorkflowDesignerStoredWorkflow>> ListWorkflowDrafts(
      const Ctx& ctx, const std::string& workspace_id) = 0;
  // There is no separate id argument, so only def itself can name the draft within the workspace.
  // No files are passed either; they have their own calls.
  virtual base::Status ReplaceWorkflowDraftDefinition(const Ctx& ctx,
                                                      const std::string& workspace_id,
                                                      const WorkflowDefinition& def,
                                                      const WorkflowDefinitionSource& source) = 0;
  virtual base::Result<WorkflowDesignerStoredFile> SaveWorkflowDraftFile(
      const Ctx& ctx, const std::string& workflow_id, const std::string& path,
      const std::string& content) = 0;
};

// Takes the typed payload and returns the instance, so the caller gets the config text without a
// second read.
class WorkflowInstanceConfigStore {
 public:
  virtual ~WorkflowInstanceConfigStore() = default;
  virtual base::Result<WorkflowInstance> UpdateInstanceConfig(
      const base::Context& ctx, const std::string& instance_id,
      const WorkflowInstanceConfigPayload& payload) = 0;
};

// A workflow store with the optional abilities it offers, each a port of its
// own: whoever hands the store on hands them explicitly, so a wrapper around
// the store cannot silently drop one. WorkflowStorePortsOf fills them from a
// store of known type.
struct WorkflowStorePorts {
  // Stays null when WorkflowStorePortsOf is given a type that is not an ArtifactStore, so whoever
  // relies on it must know the type or test the pointer.
  std::shared_ptr<ArtifactStore> artifacts;
  // The designer's drafts; none: the designer keeps them in memory.
  std::shared_ptr<WorkflowDesignerStore> drafts;
  // None: an activation that asks for a project scope is refused.
  std::shared_ptr<WorkflowInstanceConfigStore> instance_configs;
};

// The ports `store`'s own type offers, decided at compile time.
template <typename S>
WorkflowStorePorts WorkflowStorePortsOf(const std::shared_ptr<S>& store) {
  // The ports that get filled share ownership with `store`, so the object lives until the last of
  // them is gone. A null `store` gives null ports.
  WorkflowStorePorts out;
  // The test looks at the static type S, not at the object behind the pointer. Passing a
  // shared_ptr<ArtifactStore> fills only this port, even if the object also implements the other
  // two interfaces, so call this before the concrete type is lost. Only a public, unambiguous base
  // counts as convertible.
  if constexpr (std::is_convertible_v<S*, ArtifactStore*>) out.artifacts = store;
  if constexpr (std::is_convertible_v<S*, WorkflowDesignerStore*>) out.drafts = store;
  // The branch must be `if constexpr`: for a type without this interface the assignment would not
  // compile, and the constexpr form discards it.
  if constexpr (std::is_convertible_v<S*, WorkflowInstanceConfigStore*>) {
    out.instance_configs = store;
  }
  return out;
}

}  // namespace velmora::workflows
