// SQLiteStore: the API store over the server's SQLite database (driver "sqlite").
//
// NewSQLiteStore opens the database service (one writer, a read pool),
// builds every repository over its two pools, starts the configuration from
// the defaults and cancels what a previous process left running (runtime
// turns waiting or running, agent runs running). Close closes the database
// once. The operations are implemented one file per area
// (sqlite_store_workspaces.cc, sqlite_store_chats.cc, ...).
//
//   VM_ASSIGN_OR_RETURN(auto store, NewSQLiteStore(db_path));   // "" = default path
//   VM_ASSIGN_OR_RETURN(Workspace ws, store->GetWorkspace(ctx, id));
//   (void)store->Close();
//
// Thread-safety: safe for concurrent use by every task of the server. The
// repositories are shared and thread-safe; `config_mu_` guards `config_`
// (readers shared, changes exclusive). Lock order: `local_llm_providers_mu_`
// before `config_mu_`.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/store_interface/store.h"

namespace velmora::storage {
// Declarations are enough for the references and unique_ptr members below and keep the storage
// headers out of every file that includes this one. Code that calls into a repository includes
// that repository's header itself.
class DatabaseService;
class WorkspaceRepository;
class WorkspaceProjectRepository;
class ProjectSourceRepository;
class RunnerBridgeRepository;
class SourceCredentialRepository;
class SessionRepository;
class ChatRepository;
class ChatTagRepository;
class MessageRepository;
class ChatScratchPadRepository;
class ChatProviderEventRepository;
class ChatAttachmentArtifactRepository;
class ChatGitActivityRepository;
class SettingRepository;
class CustomACPAgentRepository;
class PermissionRepository;
class AuditRepository;
class PresetRepository;
class AuthRepository;
class LocalDatabaseInventoryRepository;
class LocalClaimCheckpointRepository;
class RuntimeCommandRepository;
class RuntimeEventRepository;
class RuntimeTurnRepository;
class RuntimePendingPermissionRepository;
class RuntimePayloadRepository;
class ThreadTopologyRepository;
class AgentRunRepository;
class ReviewCommentRepository;
}  // namespace velmora::storage

namespace velmora::api {

using store_interface::AppConfig;
using store_interface::AppConfigResponse;
using store_interface::Chat;
using store_interface::ChatMeta;
using store_interface::ChatResumeCheckpoint;
using store_interface::ChatSummary;
using store_interface::ListSessionsOptions;
using store_interface::Message;
using store_interface::Session;
using store_interface::Workspace;
using store_interface::WorkspaceProject;

// One object implements the main Store interface and a set of narrower ones. Code that holds only
// a Store asks for a narrower one through its As... method and gets this same object back, so all
// of them share the same repositories, configuration and closed state. A new interface needs both
// a base class here and its As... method.
class SQLiteStore : public store_interface::Store,
                    public store_interface::AuditStore,
                    public store_interface::PermissionStore,
                    public store_interface::ThreadTopologyStateStore,
                    public store_interface::agentRunRepositoryProvider,
                    public store_interface::WorkspaceStoredProjectionStore,
                    public store_interface::WorkspaceProjectStoredProjectionStore,
                    public store_interface::AuthorizedWorkspaceStoredProjectionStore,
                    public store_interface::AuthorizedWorkspaceLister,
                    public store_interface::AuthorizedSessionLister,
                    public store_interface::workspaceAccountIDResolver,
                    public store_interface::projectSourceWorkspaceAccountResolver,
                    public store_interface::runnerCallbackChatReader,
                    public store_interface::runnerCallbackResumeCheckpointWriter,
                    public store_interface::acpIdleTimeoutDefaultSetter {
 public:
  // Defined in a .cc because destroying the unique_ptr members needs the complete repository
  // types. It calls Close and drops the status, so a caller that wants to see close errors calls
  // Close first.
  ~SQLiteStore() override;
  // Deleting the copy also leaves the class without an implicit move. The store therefore stays at
  // one address, which the pointers from the As... methods and the references to its repositories
  // depend on.
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // --- lifecycle (sqlite_store.cc)
  // Closes the database service: the first call returns its close errors
  // joined; later calls do nothing and succeed.
  base::Status Close() override;
  // A string literal, so the pointer stays valid even after the store is gone.
  const char* Driver() const override { return "sqlite"; }
  // The database service (its two pools), for the code that builds
  // components over the store's database.
  storage::DatabaseService& Database() { return *db_service_; }

  // --- capability accessors (sqlite_store.cc)
  storage::AuditRepository& AuditRepository() override { return *audit_; }
  // Like the other repository accessors, this dereferences its pointer unchecked and lends the
  // repository: the reference must not outlive the store. Inside this class the bare name
  // PermissionRepository means this method, so the type is written with storage::.
  storage::PermissionRepository& PermissionRepository() override { return *permissions_; }
  storage::ThreadTopologyRepository& ThreadTopologyState() override { return *thread_topology_; }
  storage::AgentRunRepository& AgentRunRepository() override { return *agent_runs_; }
  // Returning `this` converts it to the base class part for that interface, whose address can
  // differ from the store's own. Go back with static_cast or dynamic_cast, not reinterpret_cast.
  // The pointer is borrowed: it ends with the store and is not for the caller to delete.
  store_interface::AuditStore* AsAuditStore() override { return this; }
  store_interface::PermissionStore* AsPermissionStore() override { return this; }
  store_interface::ThreadTopologyStateStore* AsThreadTopologyStateStore() override { return this; }
  store_interface::agentRunRepositoryProvider* AsAgentRunRepositoryProvider() override {
    return this;
  }
  store_interface::WorkspaceStoredProjectionStore* AsWorkspaceStoredProjectionStore() override {
    return this;
  }
  store_interface::WorkspaceProjectStoredProjectionStore* AsWorkspaceProjectStoredProjectionStore()
      override {
    return this;
  }
  store_interface::AuthorizedWorkspaceStoredProjectionStore*
  AsAuthorizedWorkspaceStoredProjectionStore() override {
    return this;
  }
  store_interface::AuthorizedWorkspaceLister* AsAuthorizedWorkspaceLister() override {
    return this;
  }
  store_interface::AuthorizedSessionLister* AsAuthorizedSessionLister() override { return this; }
  store_interface::workspaceAccountIDResolver* AsWorkspaceAccountIDResolver() override {
    return this;
  }
  store_interface::projectSourceWorkspaceAccountResolver* AsProjectSourceWorkspaceAccountResolver()
      override {
    return this;
  }
  store_interface::runnerCallbackChatReader* AsRunnerCallbackChatReader() override { return this; }
  store_interface::runnerCallbackResumeCheckpointWriter* AsRunnerCallbackResumeCheckpointWriter()
      override {
    return this;
  }
  store_interface::acpIdleTimeoutDefaultSetter* AsACPIdleTimeoutDefaultSetter() override {
    return this;
  }

  // --- workspaces and projects (sqlite_store_workspaces.cc)
  base::Result<Workspace> GetWorkspace(const base::Context& ctx,
                                       const std::string& workspace_id) override;
  // Takes no account or user. Code that answers for one caller has ListAuthorizedWorkspaces, which
  // takes both.
  base::Result<std::vector<Workspace>> ListWorkspaces(const base::Context& ctx) override;
  // A bool has no room for an error, so false cannot tell a missing workspace from a failed read.
  // Where that matters, use GetWorkspace, whose Result carries the error.
  bool WorkspaceExists(const base::Context& ctx, const std::string& workspace_id) override;
  base::Status TouchWorkspaceLastAccessed(const base::Context& ctx,
                                          const std::string& workspace_id) override;
  base::Status DeleteWorkspace(const base::Context& ctx, const std::string& workspace_id) override;
  // The trailing underscore keeps the parameter name apart from the `override` specifier at the
  // end of the declaration; it does not mark a member.
  base::Result<Workspace> UpdateWorkspaceWorktreePolicyOverride(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& override_) override;
  base::Result<WorkspaceProject> GetWorkspaceProject(const base::Context& ctx,
                                                     const std::string& project_id) override;
  base::Result<std::vector<WorkspaceProject>> ListWorkspaceProjects(
      const base::Context& ctx, const std::string& workspace_id) override;
  // The answer is the Status itself: only success lets the caller go on, so it must be checked,
  // not dropped. The three ids are all plain strings in the order workspace, account, user;
  // swapped arguments still compile.
  base::Status AuthorizeWorkspaceAccess(const base::Context& ctx, const std::string& workspace_id,
                                        const std::string& account_id,
                                        const std::string& user_id) override;
  // There is no user argument, so unlike AuthorizeWorkspaceAccess this cannot tell two users of
  // one account apart.
  base::Status AuthorizeChatForAccount(const base::Context& ctx, const std::string& chat_id,
                                       const std::string& account_id) override;
  // The string returned is the secret itself, so keep it out of logs, error messages and replies.
  // The same holds for the next method.
  base::Result<std::string> GetOrCreateMCPSigningSecret(const base::Context& ctx) override;
  base::Result<std::string> GetOrCreateRunnerConnectSecret(const base::Context& ctx) override;
  // Has the same return type as GetWorkspace, so the compiler cannot tell a stored projection from
  // the other form. Callers have to keep track of which method a Workspace came from.
  base::Result<Workspace> GetWorkspaceStoredProjection(const base::Context& ctx,
                                                       const std::string& workspace_id) override;
  base::Result<std::vector<Workspace>> ListWorkspacesStoredProjection(
      const base::Context& ctx) override;
  base::Result<WorkspaceProject> GetWorkspaceProjectStoredProjection(
      const base::Context& ctx, const std::string& project_id) override;
  base::Result<std::vector<Workspace>> ListAuthorizedWorkspacesStoredProjection(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) override;
  base::Result<std::vector<Workspace>> ListAuthorizedWorkspaces(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) override;
  // A single definition overrides the function in each base class that declares this signature, so
  // interfaces that share it cannot drift apart.
  base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                               const std::string& workspace_id) override;

  // --- sessions (sqlite_store_sessions.cc)
  base::Result<Session> CreateSessionForWorkspaceProjectWithKind(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_kind,
      const std::string& name, const std::string& worktree_path, const std::string& worktree_branch,
      const std::string& worktree_baseline, int64_t worktree_sequence) override;
  base::Result<Session> GetSession(const base::Context& ctx,
                                   const std::string& session_id) override;
  base::Result<Session> GetLastSession(const base::Context& ctx,
                                       const std::string& workspace_id) override;
  base::Result<std::vector<Session>> ListSessions(const base::Context& ctx,
                                                  const std::string& workspace_id,
                                                  const ListSessionsOptions& options) override;
  // There are two levels to check. A failed lookup is the Result's error; a lookup that worked but
  // found no default session is a success holding nullopt. Test the Result first, then the
  // optional, before using the Session.
  base::Result<std::optional<Session>> FindDefaultSession(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) override;
  // `at_least` is a floor for the reserved number: passing 7 asks for 7 or higher, however low the
  // stored sequence still is.
  base::Result<int64_t> ReserveNextWorktreeSequence(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    int64_t at_least) override;
  base::Status SoftDeleteSession(const base::Context& ctx, const std::string& session_id) override;
  bool SessionExists(const base::Context& ctx, const std::string& session_id) override;
  // The workspace comes third here, after account and user, while ListSessions takes it first. All
  // are strings, so a call changed from one to the other needs its arguments reordered by hand.
  base::Result<std::vector<Session>> ListAuthorizedSessions(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id,
      const std::string& workspace_id, const ListSessionsOptions& options) override;

  // --- chats and forks (sqlite_store_chats.cc)
  base::Result<Chat> GetChat(const base::Context& ctx, const std::string& chat_id) override;
  // Whether an archived chat counts as found is chosen by method, not by a flag. Code that works
  // on archived chats, such as around RestoreChat, needs the IncludingArchived forms.
  base::Result<Chat> GetChatIncludingArchived(const base::Context& ctx,
                                              const std::string& chat_id) override;
  base::Result<ChatMeta> GetChatMeta(const base::Context& ctx, const std::string& chat_id) override;
  base::Result<ChatMeta> GetChatMetaIncludingArchived(const base::Context& ctx,
                                                      const std::string& chat_id) override;
  base::Result<std::vector<ChatSummary>> ListChats(const base::Context& ctx,
                                                   const std::string& session_id) override;
  // Takes a workspace id where ListChats takes a session id. Both are strings, so the compiler
  // does not catch one passed for the other.
  base::Result<std::vector<ChatSummary>> ListChatsByWorkspace(
      const base::Context& ctx, const std::string& workspace_id) override;
  base::Result<std::vector<ChatSummary>> ListArchivedChatsByWorkspace(
      const base::Context& ctx, const std::string& workspace_id) override;
  base::Status DeleteChat(const base::Context& ctx, const std::string& chat_id) override;
  base::Status RestoreChat(const base::Context& ctx, const std::string& chat_id) override;
  base::Status UpdateChatTitle(const base::Context& ctx, const std::string& chat_id,
                               const std::string& title) override;
  // nullopt and an empty string are different values for `model`: nullopt says that no model is
  // given, so do not pass "" to mean that.
  base::Status UpdateChatProvider(const base::Context& ctx, const std::string& chat_id,
                                  const std::string& provider_type,
                                  const std::string& provider_name,
                                  const std::optional<std::string>& model) override;
  base::Status UpdateChatResumeCheckpoint(const base::Context& ctx, const std::string& chat_id,
                                          const ChatResumeCheckpoint& checkpoint) override;
  base::Status UpdateChatWorkflowTransport(const base::Context& ctx, const std::string& chat_id,
                                           const std::string& transport) override;
  // Returns a pointer where the repository accessors above return references. The store keeps
  // ownership, and the pointer is valid only while the store lives.
  storage::ChatGitActivityRepository* ChatGitActivityRepository() override {
    return chat_git_.get();
  }
  base::Result<int64_t> GetChatForkCount(const base::Context& ctx,
                                         const std::string& chat_id) override;

  // --- messages (sqlite_store_messages.cc)
  base::Status AddMessage(const base::Context& ctx, const std::string& chat_id,
                          const Message& message) override;
  // There is no separate message id argument, so the message to change has to be identified by
  // `message` itself within the chat.
  base::Status UpdateMessage(const base::Context& ctx, const std::string& chat_id,
                             const Message& message) override;
  // The duration is in milliseconds, while SetACPIdleTimeoutDefault takes seconds. Both are
  // int64_t, so a mixed-up unit compiles.
  base::Status SetMessageTurnDuration(const base::Context& ctx, const std::string& chat_id,
                                      const std::string& message_id, int64_t duration_ms) override;
  base::Result<std::string> GetAssistantMessageIDForTurn(const base::Context& ctx,
                                                         const std::string& chat_id,
                                                         const std::string& turn_id) override;
  // There is no limit or page argument: a long chat comes back as one vector. To learn only
  // whether a chat has messages, call HasMessages.
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx,
                                                 const std::string& chat_id) override;
  // Unlike WorkspaceExists, this keeps a failed read apart from "no". A Result tests true when the
  // call succeeded, so `if (HasMessages(ctx, id))` is also true for a chat without messages; check
  // the Result, then dereference it for the answer.
  base::Result<bool> HasMessages(const base::Context& ctx, const std::string& chat_id) override;

  // --- application configuration and credentials (sqlite_store_config.cc)
  AppConfigResponse GetAppConfig(const base::Context& ctx) override;
  // Returns nothing, so a caller cannot learn of a failure here. A change to `config_` needs
  // `config_mu_` held exclusively.
  void SetProviderConfigured(const base::Context& ctx, const std::string& provider_id,
                             bool configured) override;
  void SetACPIdleTimeoutDefault(int64_t seconds) override;
  base::Status SetCredential(const base::Context& ctx, const std::string& provider_id,
                             const std::string& value) override;
  // Returns the credential in the clear; treat it like the signing secrets above.
  base::Result<std::string> GetCredential(const base::Context& ctx,
                                          const std::string& provider_id) override;
  base::Status DeleteCredential(const base::Context& ctx, const std::string& provider_id) override;
  base::Result<std::vector<std::string>> ListCredentialProviders(const base::Context& ctx) override;

 private:
  // The factory is a friend because building a store has steps that can fail, and a constructor
  // has no return value to report that with. std::make_unique cannot reach the private
  // constructor, even when called from a friend, so the object is made with `new` and wrapped at
  // once.
  friend base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path);
  // The accessors do not check their pointers for null, so NewSQLiteStore must have set all the
  // repositories before it hands the store out.
  SQLiteStore();

  // The repositories, in construction order; all over db_service_'s pools.
  std::unique_ptr<storage::DatabaseService> db_service_;
  // Members are destroyed in reverse order of declaration. With the database service declared
  // first, the repositories go away before the pools they work on; keep new repositories below it.
  std::unique_ptr<storage::WorkspaceRepository> workspaces_;
  std::unique_ptr<storage::WorkspaceProjectRepository> workspace_projects_;
  std::unique_ptr<storage::ProjectSourceRepository> project_sources_;
  std::unique_ptr<storage::RunnerBridgeRepository> runner_bridges_;
  std::unique_ptr<storage::SourceCredentialRepository> source_credentials_;
  std::unique_ptr<storage::SessionRepository> sessions_;
  std::unique_ptr<storage::ChatRepository> chats_;
  std::unique_ptr<storage::ChatTagRepository> chat_tags_;
  std::unique_ptr<storage::MessageRepository> messages_;
  std::unique_ptr<storage::ChatScratchPadRepository> scratch_pads_;
  std::unique_ptr<storage::ChatProviderEventRepository> chat_provider_events_;
  std::unique_ptr<storage::ChatAttachmentArtifactRepository> chat_attachment_artifacts_;
  std::unique_ptr<storage::ChatGitActivityRepository> chat_git_;
  std::unique_ptr<storage::SettingRepository> settings_;
  std::unique_ptr<storage::CustomACPAgentRepository> custom_agents_;
  // This one, `audit_`, `thread_topology_` and `agent_runs_` are lent out by reference, and
  // `chat_git_` by pointer. Resetting or replacing any of them while the store is in use would
  // leave callers with a dangling repository.
  std::unique_ptr<storage::PermissionRepository> permissions_;
  std::unique_ptr<storage::AuditRepository> audit_;
  std::unique_ptr<storage::PresetRepository> presets_;
  std::unique_ptr<storage::AuthRepository> auth_;
  std::unique_ptr<storage::LocalDatabaseInventoryRepository> local_inventory_;
  std::unique_ptr<storage::LocalClaimCheckpointRepository> local_claim_;
  std::unique_ptr<storage::RuntimeCommandRepository> runtime_commands_;
  std::unique_ptr<storage::RuntimeEventRepository> runtime_events_;
  // Leftover turns have to be cancelled before the store is handed out. Done later, the same step
  // would also cancel turns that this process has just started. The same goes for the runs in
  // `agent_runs_`.
  std::unique_ptr<storage::RuntimeTurnRepository> runtime_turns_;
  std::unique_ptr<storage::RuntimePendingPermissionRepository> runtime_pending_permissions_;
  std::unique_ptr<storage::RuntimePayloadRepository> runtime_payloads_;
  std::unique_ptr<storage::ThreadTopologyRepository> thread_topology_;
  std::unique_ptr<storage::AgentRunRepository> agent_runs_;
  std::unique_ptr<storage::ReviewCommentRepository> review_comments_;

  // Kept in memory beside the database. GetAppConfig returns its response by value, so a caller
  // can read it after the lock is released.
  AppConfig config_;
  // A shared lock cannot be upgraded: a thread that holds it shared and then asks for it
  // exclusively blocks itself. Release first, lock exclusively, then read `config_` again, since
  // another thread may have changed it in between. It is not mutable, so only non-const methods
  // can lock it.
  std::shared_mutex config_mu_;
  // Taken first when both locks are needed. If one thread held `config_mu_` and waited for this
  // one while another held this one and waited for `config_mu_`, neither would go on.
  std::mutex local_llm_providers_mu_;

  // Held for the whole of Close, so a second caller waits until the first has finished closing the
  // database and does not return while that is still going on.
  std::mutex close_mu_;
  // Guarded by `close_mu_` and set before the database service is closed. If that close fails, the
  // first caller gets the error and the flag stays true.
  bool closed_ = false;
};

// Opens the database at `path` ("" = the database service's default
// location, ":memory:" = a private in-memory database) and builds the store.
// The first failing step ends construction, wrapped with that step's
// message ("failed to create database service: ...", "failed to recover
// interrupted runtime turns: ...", ...); what was opened is closed again.
base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path);

}  // namespace velmora::api
