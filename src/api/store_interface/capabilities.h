// Capability interfaces: optional features a store may offer besides Store.
//
// A caller asks the store for a capability through its `As...` accessor and
// leaves the feature out when the answer is null (the in-memory store offers
// no audit log, for example):
//
//   if (AuditStore* audit = store->AsAuditStore()) {
//     registerAuditRoutes(router, audit->AuditRepository());
//   }
//
// The accessors live on Store itself (store.h), so asking needs no type test.
// Interfaces that repeat Store operations (the runner-callback readers, for
// instance) are satisfied by the same implementation of those operations.
//
// Thread-safety: as the store that offers them: safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "api/store_interface/chat_store.h"
#include "api/store_interface/records.h"
#include "api/store_interface/session_store.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::storage {
class AgentRunRepository;
class AuditRepository;
class PermissionRepository;
class ThreadTopologyRepository;
}  // namespace velmora::storage

namespace velmora::store_interface {

// The audit log repository (SQLite only).
class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual storage::AuditRepository& AuditRepository() = 0;
};

// The stored tool-permission grants (SQLite only).
class PermissionStore {
 public:
  virtual ~PermissionStore() = default;
  virtual storage::PermissionRepository& PermissionRepository() = 0;
};

// Sub-thread creation (SQLite only).
class ThreadTopologyStateStore {
 public:
  virtual ~ThreadTopologyStateStore() = default;
  virtual storage::ThreadTopologyRepository& ThreadTopologyState() = 0;
};

// Workflow agent runs (SQLite only).
class agentRunRepositoryProvider {
 public:
  virtual ~agentRunRepositoryProvider() = default;
  virtual storage::AgentRunRepository& AgentRunRepository() = 0;
};

// Workspace reads from the stored rows only, without touching the disk.
class WorkspaceStoredProjectionStore {
 public:
  virtual ~WorkspaceStoredProjectionStore() = default;
  virtual base::Result<Workspace> GetWorkspaceStoredProjection(const base::Context& ctx,
                                                               const std::string& workspace_id) = 0;
  virtual base::Result<std::vector<Workspace>> ListWorkspacesStoredProjection(
      const base::Context& ctx) = 0;
};

// A project read from its stored row only.
class WorkspaceProjectStoredProjectionStore {
 public:
  virtual ~WorkspaceProjectStoredProjectionStore() = default;
  virtual base::Result<WorkspaceProject> GetWorkspaceProjectStoredProjection(
      const base::Context& ctx, const std::string& project_id) = 0;
};

// The stored projection of the workspaces an identity may use (SQLite only).
class AuthorizedWorkspaceStoredProjectionStore {
 public:
  virtual ~AuthorizedWorkspaceStoredProjectionStore() = default;
  virtual base::Result<std::vector<Workspace>> ListAuthorizedWorkspacesStoredProjection(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) = 0;
};

// The workspaces an identity may use (SQLite only).
class AuthorizedWorkspaceLister {
 public:
  virtual ~AuthorizedWorkspaceLister() = default;
  virtual base::Result<std::vector<Workspace>> ListAuthorizedWorkspaces(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) = 0;
};

// The sessions an identity may use, of one workspace or (blank id) all (SQLite only).
class AuthorizedSessionLister {
 public:
  virtual ~AuthorizedSessionLister() = default;
  virtual base::Result<std::vector<Session>> ListAuthorizedSessions(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id,
      const std::string& workspace_id, const ListSessionsOptions& options) = 0;
};

// The account owning a workspace: empty text for an unowned one. One
// operation serves both resolvers below.
class workspaceAccountIDResolver {
 public:
  virtual ~workspaceAccountIDResolver() = default;
  virtual base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                                       const std::string& workspace_id) = 0;
};

// The same question asked by project sources.
class projectSourceWorkspaceAccountResolver {
 public:
  virtual ~projectSourceWorkspaceAccountResolver() = default;
  virtual base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                                       const std::string& workspace_id) = 0;
};

// Chat reads of the runner callbacks.
class runnerCallbackChatReader {
 public:
  virtual ~runnerCallbackChatReader() = default;
  virtual base::Result<Chat> GetChat(const base::Context& ctx, const std::string& chat_id) = 0;
  virtual base::Result<ChatMeta> GetChatMeta(const base::Context& ctx,
                                             const std::string& chat_id) = 0;
};

// Resume checkpoint writes of the runner callbacks and turn completion.
class runnerCallbackResumeCheckpointWriter {
 public:
  virtual ~runnerCallbackResumeCheckpointWriter() = default;
  virtual base::Status UpdateChatResumeCheckpoint(const base::Context& ctx,
                                                  const std::string& chat_id,
                                                  const ChatResumeCheckpoint& checkpoint) = 0;
};

// Lets the server's configured ACP idle time-out replace the built-in default
// unless the user has chosen one; a negative value counts as 0.
class acpIdleTimeoutDefaultSetter {
 public:
  virtual ~acpIdleTimeoutDefaultSetter() = default;
  virtual void SetACPIdleTimeoutDefault(int64_t seconds) = 0;
};

}  // namespace velmora::store_interface
