// Store: the record operations of the API layer, served by both drivers.
//
// Every handler and service of the server reaches persisted records through a
// Store, created once by the serving command (NewStore) and shared by
// pointer. The implementations are the SQLite store and the in-memory store.
// Operations are grouped by area, one header each (workspace_store.h,
// session_store.h, chat_store.h, ...); Store combines the areas.
//
// The rule: Store keeps the record operations both drivers serve. Everything
// else an area or a domain service needs (a repository, a transcript port,
// the database's diagnostics, the scheduler's tables) reaches it as a port of
// StorePorts (store_ports.h), built once in src/app/servergraph from the
// driver in use: the SQLite driver's from its storage::DatabaseService and
// repositories (SQLiteStorePorts), the memory driver's from its own tables
// (MemoryStorePorts). A consumer receives its port at construction; it never
// finds one by asking the store, and nothing casts a store to its driver.
// A new need adds a port, never an accessor here.
//
// The one accessor that stays is ChatStore::ChatGitActivityRepository: the
// store's own interface names it (the per-message git activity of a chat,
// null on the memory driver), and the git routes read it from the store they
// already hold. It is not a way to reach anything else.
//
//   auto store = api::NewStore("sqlite", db_path);
//   if (!store) return Fail(Wrap(store.error(), "failed to create store"));
//   VM_ASSIGN_OR_RETURN(Workspace ws, (*store)->GetWorkspace(ctx, id));
//   (*store)->Close();
//
// Errors: the values of errors.h (compared with base::Is) or a wrapped
// repository error.
//
// Thread-safety: implementations are safe for concurrent use by all tasks of
// the server.
#pragma once

#include "api/store/app_config_store.h"
#include "api/store/capabilities.h"
#include "api/store/chat_history.h"
#include "api/store/chat_store.h"
#include "api/store/chat_tag_store.h"
#include "api/store/credential_store.h"
#include "api/store/fork_store.h"
#include "api/store/legacy_activity_records.h"
#include "api/store/message_store.h"
#include "api/store/preset_store.h"
#include "api/store/project_source_store.h"
#include "api/store/provider_store.h"
#include "api/store/review_comment_store.h"
#include "api/store/runner_bridge_store.h"
#include "api/store/session_store.h"
#include "api/store/source_connection_store.h"
#include "api/store/startup_store.h"
#include "api/store/thread_store.h"
#include "api/store/workspace_attach_records.h"
#include "api/store/workspace_store.h"
#include "base/error.h"

namespace velmora::api {

class Store : public WorkspaceStore,
              public SessionStore,
              public StartupStore,
              public PresetStore,
              public ChatStore,
              public ChatTagStore,
              public ThreadStore,
              public ForkStore,
              public MessageStore,
              public ReviewCommentStore,
              public AppConfigStore,
              public CredentialStore,
              public ProviderStore,
              public RunnerBridgeStore,
              public ProjectSourceStore,
              public SourceConnectionStore {
 public:
  ~Store() override = default;

  // Releases the store (the SQLite store closes its database). Called once,
  // after the server has stopped; a second call does nothing and succeeds.
  virtual base::Status Close() = 0;

  // The driver this store was made by: "sqlite" or "memory".
  virtual const char* Driver() const = 0;

  // Plans the request from the local disk (the path and the selected paths
  // inspected as the workspace discovery does) and attaches the projects to
  // an existing workspace; answers the workspace as GetWorkspace reads it.
  // A blank path fails with ErrPathRequired, a missing workspace with
  // ErrNotFound.
  virtual base::Result<AttachWorkspaceProjectsResponse> AttachWorkspaceProjects(
      const base::Context& ctx, const std::string& workspace_id,
      const AttachWorkspaceProjectsRequest& request) = 0;
};

}  // namespace velmora::api
