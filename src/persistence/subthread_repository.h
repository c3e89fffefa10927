// Sub-thread creation as the areas ask for it: the command, its result, the
// sentinels and the thread topology port.
//
// A sub-thread is a chat that hangs below another chat of the same
// workspace, the way an agent's delegated work hangs below the conversation
// that started it. The SQLite repository (storage/subthread_repository.h)
// implements the port.
//
//   auto made = topology->CreateSubthread(ctx, cmd);
//   if (!made && base::Is(made.error(), ErrThreadTopologyOwnershipMismatch)) { /* 404 */ }
//
// Thread-safety: implementations are thread-safe; the records are values.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

// The command breaks a shape rule, or the parent agent run has finished.
inline const base::Error ErrThreadTopologyInvalid = base::Error::New("thread topology invalid");
// Something the command names belongs to another account, workspace,
// project, root or parent, or does not exist where existence is scope.
inline const base::Error ErrThreadTopologyOwnershipMismatch =
    base::Error::New("thread topology ownership mismatch");
inline const base::Error ErrThreadTopologyChildHasActiveParent =
    base::Error::New("thread topology child already has an active parent");

// "subthread", "agent_planner", "agent_executor", "agent_reviewer",
// "coordinator", "workflow_agent" or "third_party_flow".
using ThreadRelationKind = std::string;

struct CreateSubthreadCommand {
  std::string account_id;
  std::string workspace_id;
  std::string parent_chat_id;
  ThreadRelationKind relation_kind;
  std::string title;
  std::string provider_type;
  std::string provider_name;
  std::string model;  // empty: none
  std::string workspace_project_id;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> agent_name;  // makes the child an agent chat with an agent run
  std::optional<std::string> parent_agent_run_id;
  std::optional<std::string> automation_run_id;
  std::optional<std::string> task_run_id;  // makes creation idempotent per task run
  std::string agent_run_trigger;           // empty: "manual"
  std::string system_actor;                // starts the agent run instead of a user
  std::optional<std::string> source_artifact_id;
  std::string created_by_user_id;
};

struct CreateSubthreadResult {
  std::string child_chat_id;
  std::string relationship_id;
  std::string root_chat_id;
  std::optional<std::string> agent_run_id;  // absent when no agent run was made
};

class ThreadTopologyRepository {
 public:
  virtual ~ThreadTopologyRepository() = default;

  // Creates the sub-thread, or returns the one an earlier call made for the
  // same task run, parent and relation kind. All or nothing. Errors:
  // ErrThreadTopologyInvalid, ErrThreadTopologyOwnershipMismatch,
  // ErrThreadTopologyChildHasActiveParent, ErrNotFound (parent chat missing,
  // archived or in a deleted session), the agent run errors, or a query
  // failure behind its step's prefix.
  virtual base::Result<CreateSubthreadResult> CreateSubthread(
      const base::Context& ctx, const CreateSubthreadCommand& cmd) = 0;
};

}  // namespace velmora::persistence
