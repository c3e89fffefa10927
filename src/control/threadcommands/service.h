// The thread command service: the changes users make to a chat itself
// (rename, archive, restore, create a sub-thread), each checked and then
// performed through the port that owns it.
//
//   Service threads({.threads = &store_port, .authority = &authority});
//   VM_RETURN_IF_ERROR(threads.RenameThread(ctx, actor, "ws_1", "chat_1", " Plan "));
//   VM_ASSIGN_OR_RETURN(CreatedSubthread sub, threads.CreateSubthread(ctx, request));
//
// Every operation validates the actor and the scope first, then asks the
// authority port whether the actor may touch the thread, and only then acts.
// A missing port is an error, never a silent success or a granted access.
//
// Thread-safety: keeps no state; as thread-safe as its ports.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "domain/actordomain/actor.h"

namespace velmora::threadcommands {

inline const base::Error ErrAuthorityPortUnavailable =
    base::Error::New("thread commands: authority port unavailable");
inline const base::Error ErrThreadsPortUnavailable =
    base::Error::New("thread commands: threads port unavailable");
inline const base::Error ErrSubthreadsPortUnavailable =
    base::Error::New("thread commands: subthreads port unavailable");
inline const base::Error ErrSubthreadEventsPortUnavailable =
    base::Error::New("thread commands: subthread events port unavailable");
inline const base::Error ErrMissingTitle = base::Error::New("thread commands: missing title");
inline const base::Error ErrUnknownRelationKind =
    base::Error::New("thread commands: unknown subthread relation kind");
// What the ports report for a missing thread and for a scope that does not fit.
inline const base::Error ErrNotFound = base::Error::New("thread commands: not found");
inline const base::Error ErrScopeMismatch = base::Error::New("thread commands: scope mismatch");

// "subthread", "coordinator", "agent_planner", "agent_executor",
// "agent_reviewer", "workflow_agent" or "third_party_flow".
using RelationKind = std::string;
bool IsRelationKind(const std::string& kind);

// What the sub-thread port stores.
struct CreateSubthreadRecord {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string parent_chat_id;
  RelationKind relation_kind;
  std::string title;  // trimmed
  std::string provider_type;
  std::string provider_name;
  std::string model;  // trimmed
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> parent_agent_run_id;
  std::optional<std::string> automation_run_id;
  std::optional<std::string> task_run_id;
  std::string agent_run_trigger;  // trimmed
  std::string system_actor;       // trimmed
  std::optional<std::string> source_artifact_id;
  std::string created_by_user_id;
};

struct Subthread {
  std::string child_chat_id;
  std::string relationship_id;
  std::string root_chat_id;
  std::optional<std::string> agent_run_id;  // absent when no agent run was made
};

struct SubthreadCreatedEvent {
  std::string account_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string parent_chat_id;
  std::string child_chat_id;
  std::string relationship_id;
  RelationKind relation_kind;
};

// The request of CreateSubthread, in the order callers fill it.
struct CreateSubthreadRequest {
  actordomain::Actor actor;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string parent_chat_id;
  RelationKind relation_kind;
  std::string title;
  std::string provider_type;
  std::string provider_name;
  std::string model;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> parent_agent_run_id;
  std::optional<std::string> automation_run_id;
  std::optional<std::string> task_run_id;
  std::string agent_run_trigger;
  std::string system_actor;
  std::optional<std::string> source_artifact_id;
};

class ThreadPort {
 public:
  virtual ~ThreadPort() = default;
  virtual base::Status UpdateTitle(const base::Context& ctx, const std::string& chat_id,
                                   const std::string& title) = 0;
  virtual base::Status Archive(const base::Context& ctx, const std::string& chat_id) = 0;
  virtual base::Status Restore(const base::Context& ctx, const std::string& chat_id) = 0;
};

class SubthreadPort {
 public:
  virtual ~SubthreadPort() = default;
  virtual base::Result<Subthread> CreateSubthread(const base::Context& ctx,
                                                  const CreateSubthreadRecord& record) = 0;
};

class SubthreadEventPort {
 public:
  virtual ~SubthreadEventPort() = default;
  virtual base::Status PublishSubthreadCreated(const base::Context& ctx,
                                               const SubthreadCreatedEvent& event) = 0;
};

// Durable runtime commands of threads; no operation here uses it yet.
class RuntimeCommandPort {
 public:
  virtual ~RuntimeCommandPort() = default;
};

class AuthorityPort {
 public:
  virtual ~AuthorityPort() = default;
  // The chat must be live and sit in the workspace, and the actor may use it.
  virtual base::Status AuthorizeThread(const base::Context& ctx, const actordomain::Actor& actor,
                                       const std::string& workspace_id,
                                       const std::string& chat_id) = 0;
  // The same for a chat that may be archived.
  virtual base::Status AuthorizeArchivedThread(const base::Context& ctx,
                                               const actordomain::Actor& actor,
                                               const std::string& workspace_id,
                                               const std::string& chat_id) = 0;
};

// The ports, borrowed; each may be null.
struct Ports {
  ThreadPort* threads = nullptr;
  SubthreadPort* subthreads = nullptr;
  SubthreadEventPort* subthread_events = nullptr;
  RuntimeCommandPort* runtime_commands = nullptr;
  AuthorityPort* authority = nullptr;
};

class Service {
 public:
  explicit Service(Ports ports) : ports_(ports) {}

  // Stores the trimmed title; a blank one is ErrMissingTitle, refused before
  // the authority is asked.
  base::Status RenameThread(const base::Context& ctx, const actordomain::Actor& actor,
                            const std::string& workspace_id, const std::string& chat_id,
                            const std::string& title) const;
  base::Status ArchiveThread(const base::Context& ctx, const actordomain::Actor& actor,
                             const std::string& workspace_id, const std::string& chat_id) const;
  base::Status RestoreThread(const base::Context& ctx, const actordomain::Actor& actor,
                             const std::string& workspace_id, const std::string& chat_id) const;
  // Validates, authorises the parent, stores the child and announces it. A
  // failed announcement is returned although the child is stored.
  base::Result<Subthread> CreateSubthread(const base::Context& ctx,
                                          const CreateSubthreadRequest& request) const;

 private:
  base::Status authorize(const base::Context& ctx, const actordomain::Actor& actor,
                         const std::string& workspace_id, const std::string& chat_id,
                         bool archived) const;
  Ports ports_;
};

// The trimmed title of a valid request, else the first validation error.
base::Result<std::string> validateCreateSubthread(const CreateSubthreadRequest& request);

}  // namespace velmora::threadcommands
