// Capability interfaces: optional features a store may offer besides Store.
//
// Each is a port: the composition takes it from the driver it opened
// (StorePorts, store_ports.h) and hands it to its consumer, which leaves the
// feature out when it is null (the in-memory store has no audit log, for
// example). The older ones are still reached through an `As...` accessor of
// Store (store.h) until their callers take the port instead:
//
//   if (ports.audit) registerAuditRoutes(router, *ports.audit);
//
// Interfaces that repeat Store operations (the runner-callback readers, for
// instance) are satisfied by the same implementation of those operations.
// Where a consumer's port is only an interface over a repository (the runtime
// state, permission state and usage ports), StorePorts holds the repository
// itself; the port types come with their consumers.
//
// Thread-safety: as the store that offers them: safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/store/chat_store.h"
#include "api/store/records.h"
#include "api/store/review_comment_records.h"
#include "api/store/session_store.h"
#include "api/store/time.h"
#include "api/store/workspace_attach_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::storage {
class AuditRepository;
class AutomationRepository;
class DatabaseService;
class InboxItemRepository;
class RuntimeEventRepository;
class RuntimePendingPermissionRepository;
class RuntimeTurnRepository;
class SchedulerDiagnosticsRepository;
class TaskLeaseRepository;
class TaskRepository;
class TaskRunRepository;
class UsageLogRepository;
}  // namespace velmora::storage

namespace velmora::persistence {
class InboxItemRepository;
struct RuntimeEvent;
class SchedulerDiagnosticsRepository;
}  // namespace velmora::persistence

namespace velmora::workflows {
class ArtifactStore;
struct WorkflowStorePorts;
}  // namespace velmora::workflows

namespace velmora::executionplane {
class Repository;
}  // namespace velmora::executionplane

namespace velmora::persistence {
class AuthRepository;
}  // namespace velmora::persistence

namespace velmora::api {

// The workflow store over the store's own database (SQLite only). Each call
// builds a new store object over the same pools; null once closed or
// without a database.
class WorkflowArtifactStoreProvider {
 public:
  virtual ~WorkflowArtifactStoreProvider() = default;
  virtual std::shared_ptr<workflows::ArtifactStore> WorkflowArtifactStore() = 0;
  // The same store with its drafts and instance configurations as ports
  // (workflows/store.h); every port null when WorkflowArtifactStore is.
  virtual workflows::WorkflowStorePorts WorkflowStore() = 0;
};

// Identities and login sessions over the store's database (SQLite only): what
// the login-session resolver and the sign-in sessions are built on. Each call
// gives a new repository over the same pools (repositories keep no state of
// their own); null once the store is closed.
class AuthRepositoryProvider {
 public:
  virtual ~AuthRepositoryProvider() = default;
  virtual std::shared_ptr<persistence::AuthRepository> NewAuthRepository() = 0;
};

// The execution plane's one repository, built when the SQLite store opens
// (SQLite only); every caller shares it.
class ExecutionPlaneRepositoryProvider {
 public:
  virtual ~ExecutionPlaneRepositoryProvider() = default;
  virtual std::shared_ptr<executionplane::Repository> ExecutionPlaneRepository() = 0;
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

// The account owning a workspace: empty text for an unowned one.
class WorkspaceAccountIDResolver {
 public:
  virtual ~WorkspaceAccountIDResolver() = default;
  virtual base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                                       const std::string& workspace_id) = 0;
};

// Chat reads of the runner callbacks.
class RunnerCallbackChatReader {
 public:
  virtual ~RunnerCallbackChatReader() = default;
  virtual base::Result<Chat> GetChat(const base::Context& ctx, const std::string& chat_id) = 0;
  virtual base::Result<ChatMeta> GetChatMeta(const base::Context& ctx,
                                             const std::string& chat_id) = 0;
};

// Resume checkpoint writes of the runner callbacks and turn completion.
class RunnerCallbackResumeCheckpointWriter {
 public:
  virtual ~RunnerCallbackResumeCheckpointWriter() = default;
  virtual base::Status UpdateChatResumeCheckpoint(const base::Context& ctx,
                                                  const std::string& chat_id,
                                                  const ChatResumeCheckpoint& checkpoint) = 0;
};

// The agent picks a chat keeps (mode, model, option values and the agent
// they were picked for) as their stored text, which the callers encode.
// SQLite only.
class ChatACPPicksStore {
 public:
  virtual ~ChatACPPicksStore() = default;
  // "" when the chat picked nothing; ErrNotFound for an unknown chat.
  virtual base::Result<std::string> GetChatACPPicks(const base::Context& ctx,
                                                    const std::string& chat_id) = 0;
  virtual base::Status SetChatACPPicks(const base::Context& ctx, const std::string& chat_id,
                                       const std::string& picks) = 0;
};

// What the scheduler diagnostics route needs: the workspace and project, the
// owning account and the diagnostics read model. SQLite only.
class SchedulerDiagnosticsStore {
 public:
  virtual ~SchedulerDiagnosticsStore() = default;
  virtual base::Result<Workspace> GetWorkspace(const base::Context& ctx,
                                               const std::string& workspace_id) = 0;
  virtual base::Result<WorkspaceProject> GetWorkspaceProject(const base::Context& ctx,
                                                             const std::string& project_id) = 0;
  virtual base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                                       const std::string& workspace_id) = 0;
  virtual persistence::SchedulerDiagnosticsRepository& SchedulerDiagnosticsRepository() = 0;
};

// The same for the scheduler inbox route, with the inbox read model. SQLite only.
class SchedulerInboxStore {
 public:
  virtual ~SchedulerInboxStore() = default;
  virtual base::Result<Workspace> GetWorkspace(const base::Context& ctx,
                                               const std::string& workspace_id) = 0;
  virtual base::Result<WorkspaceProject> GetWorkspaceProject(const base::Context& ctx,
                                                             const std::string& project_id) = 0;
  virtual base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                                       const std::string& workspace_id) = 0;
  virtual persistence::InboxItemRepository& InboxItemRepository() = 0;
};

// The scheduler's tables over the store's pools (SQLite only); without them
// the server runs no scheduler.
struct SchedulerTableRepositories {
  std::shared_ptr<storage::TaskRepository> tasks;
  std::shared_ptr<storage::TaskRunRepository> task_runs;
  std::shared_ptr<storage::TaskLeaseRepository> task_leases;
  std::shared_ptr<storage::AutomationRepository> automations;
};

// Provider event appends of the runner callbacks, turn completion and agent stop.
class RunnerCallbackProviderEventWriter {
 public:
  virtual ~RunnerCallbackProviderEventWriter() = default;
  virtual base::Status AddChatProviderEvent(const base::Context& ctx,
                                            const ChatProviderEvent& event) = 0;
};

// A RunnerCallbackProviderEventWriter over any ChatStore, for stores that
// offer the writer without deriving from it.
class ChatStoreProviderEventWriter final : public RunnerCallbackProviderEventWriter {
 public:
  explicit ChatStoreProviderEventWriter(ChatStore& store) : store_(store) {}
  base::Status AddChatProviderEvent(const base::Context& ctx,
                                    const ChatProviderEvent& event) override {
    return store_.AddChatProviderEvent(ctx, event);
  }

 private:
  ChatStore& store_;
};

// Makes an account-owned workspace for the identity from a bootstrap
// request (the store builds the plan itself, then does what
// BootstrapWorkspacePlanForIdentity does; plan errors come back unchanged).
class AccountOwnedWorkspaceBootstrapStore {
 public:
  virtual ~AccountOwnedWorkspaceBootstrapStore() = default;
  virtual base::Result<Workspace> BootstrapWorkspaceForIdentity(
      const base::Context& ctx, const RequestIdentity* identity,
      const BootstrapWorkspaceRequest& request) = 0;
};

// --- project-source reads of workspace materialisation

// Errors of the project-source reads (compared with base::Is).
inline const base::Error ErrProjectSourceBindingNotFound =
    base::Error::New("project source binding not found");
inline const base::Error ErrProjectSourceNotFound = base::Error::New("project source not found");
// No usable credential: unknown or not-ready connection, no credential of
// that kind, or an expired one.
inline const base::Error ErrSourceAuthenticationRequired =
    base::Error::New("source authentication required");
// A stored credential exists but did not open.
inline const base::Error ErrSourceAuthenticationFailed =
    base::Error::New("source authentication failed");
// No root key to open stored credentials with.
inline const base::Error ErrCredentialEncryptionUnconfigured =
    base::Error::New("credential encryption unconfigured");

// Where a workspace project's code comes from.
struct ProjectSource {
  std::string id;  // "psrc_" + ULID
  std::string account_id;
  std::string workspace_id;
  std::string kind;  // "github_repo", "local_git" or "new_git"
  std::string source_connection_id;
  std::string provider;
  std::string provider_repo_id;
  std::string owner;
  std::string repo;
  std::string clone_url;
  std::string default_branch;
  std::string visibility;
  std::string access_status;  // "pending", "ready" or "denied"
  std::string local_path;
  std::string bridge_id;
  std::string approved_root_id;
  Time created_at;
  Time updated_at;
};

// The link of a workspace project to one project source.
struct WorkspaceProjectSourceBinding {
  std::string id;  // "psb_" + ULID
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string project_source_id;
  bool active = false;
  Time created_at;
  Time updated_at;
};

// An opened source credential. Server-internal: never logged or serialised.
struct SourceCredentialSecret {
  std::string account_id;
  std::string source_connection_id;
  std::string kind;  // "pat", "access_token" or "refresh_token"
  std::string secret;
  std::optional<Time> expires_at;
};

// The reads that materialising a workspace project from its source needs.
// Missing records answer the errors above, never the generic not-found.
class ProjectSourceMaterializationStore {
 public:
  virtual ~ProjectSourceMaterializationStore() = default;
  // The project's active binding; ErrProjectSourceBindingNotFound when none.
  virtual base::Result<WorkspaceProjectSourceBinding> GetActiveWorkspaceProjectSourceBinding(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) = 0;
  // The source of that workspace; ErrProjectSourceNotFound when none.
  virtual base::Result<ProjectSource> GetProjectSource(const base::Context& ctx,
                                                       const std::string& workspace_id,
                                                       const std::string& project_source_id) = 0;
  // The opened credential of a ready connection of the account (ids and
  // kind trimmed); ErrSourceAuthenticationRequired when there is no usable
  // one, ErrCredentialEncryptionUnconfigured without a root key,
  // ErrSourceAuthenticationFailed when it does not open.
  virtual base::Result<SourceCredentialSecret> GetSourceCredentialSecret(
      const base::Context& ctx, const std::string& account_id,
      const std::string& source_connection_id, const std::string& kind) = 0;
};

// --- steering of a running agent turn (SQLite only)

// The caller of a steering write, as the runtime command records it.
struct SteeringActor {
  std::string account_id;
  std::string user_id;
  std::string server_installation_id;
  std::string auth_mode;
};

// The scope of one "thread.turn.steer" command.
struct SteeringCommandScope {
  std::string command_id;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
};

// One transcript entry: the steering part's id ("msg_steer_" + command id),
// its phase and its JSON (the payload of the "steering" event).
struct SteeringTranscriptEntry {
  std::string id;
  std::string phase;
  std::string payload;
};

// What a settlement adds to its entry: the answer stored as the command's
// result, and for an "injected" outcome the user message it recorded.
struct SteeringTranscriptSettlement {
  std::string outcome;
  std::string answer;  // JSON
  std::optional<Message> user_message;
};

// Writes one steering transcript entry in one transaction: the assistant
// message as it stands, the durable "steering" event with id
// "runtime_event_steering_<command>_<phase>", and for a settlement the
// command's completion with the answer and, when injected, the user message.
// Nothing of a failed call is kept. "confirmed steering missing user message"
// for an injected settlement without one.
class SteeringTranscriptPort {
 public:
  virtual ~SteeringTranscriptPort() = default;
  virtual base::Result<persistence::RuntimeEvent> StoreSteeringTranscript(
      const base::Context& ctx, const SteeringActor& actor, const SteeringCommandScope& command,
      const Message& assistant, const SteeringTranscriptEntry& entry,
      const SteeringTranscriptSettlement* settlement, int64_t turn_seq) = 0;
};

inline const base::Error ErrConfirmedSteeringMissingUserMessage =
    base::Error::New("confirmed steering missing user message");

// A steer command found by its idempotency key.
struct ReviewCommentSteeringCommand {
  std::string command_id;
  std::string status;
  std::string workspace_id;
  std::string root_chat_id;
  std::string chat_id;
  std::string payload;
  std::string result;
};

// Claims and settlements of review comments steered into a running turn.
// Comments are compared by id, owner and body: a changed comment is never
// claimed nor marked sent.
class ReviewCommentSteeringStore {
 public:
  virtual ~ReviewCommentSteeringStore() = default;
  // The workspace's command under `key`; none when there is none. One of
  // another account, root chat, chat, type or requesting user is
  // storage::ErrRuntimeCommandIdempotencyConflict.
  virtual base::Result<std::optional<ReviewCommentSteeringCommand>>
  FindReviewCommentSteeringCommand(const base::Context& ctx, const SteeringActor& actor,
                                   const std::string& workspace_id, const std::string& root_chat_id,
                                   const std::string& chat_id, const std::string& key) = 0;
  // All or nothing; "review comment changed or already has a delivery" when
  // one cannot be claimed. The same key may claim again.
  virtual base::Status ClaimReviewCommentDelivery(const base::Context& ctx,
                                                  const std::string& workspace_id,
                                                  const std::string& key,
                                                  const std::vector<ReviewComment>& comments) = 0;
  // Injected: marks the intact claimed comments sent and returns the ids it
  // kept back. Not injected: releases the key's claims.
  virtual base::Result<std::vector<std::string>> SettleReviewCommentDelivery(
      const base::Context& ctx, const std::string& workspace_id,
      const std::vector<ReviewComment>& comments, const ReviewCommentsSentRecord& record,
      bool injected) = 0;
};

}  // namespace velmora::api
