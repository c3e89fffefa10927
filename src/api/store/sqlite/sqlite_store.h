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
//   auto rebuilt = NewSQLiteStore(db_path, {.rebuild_transcript = RebuildTurnTranscript});
//   VM_ASSIGN_OR_RETURN(Workspace ws, store->GetWorkspace(ctx, id));
//   (void)store->Close();
//
// Thread-safety: safe for concurrent use by every task of the server. The
// repositories are shared and thread-safe; `config_mu_` guards `config_`
// (readers shared, changes exclusive). Lock order: `local_llm_providers_mu_`
// before `config_mu_`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/store/auth_bootstrap_store.h"  // sign-in bootstrap
#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "api/store/turn_transcript_rebuild.h"
#include "api/store/workspace_attach_records.h"
#include "persistence/workspace_project_repository.h"

namespace velmora::persistence {
struct RuntimeTurn;  // a runtime_turns row
}  // namespace velmora::persistence

namespace velmora::storage {
class SQLiteTurnEventStore;
class DatabaseDiagnostics;
class DatabaseService;
class TaskRepository;
class TaskRunRepository;
class TaskLeaseRepository;
class AutomationRepository;
class WorkspaceRepository;
class WorkspaceProjectRepository;
class ProjectSourceRepository;
class RunnerBridgeRepository;
class SourceCredentialRepository;
class SessionRepository;
class ChatRepository;
struct Chat;  // a chats row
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
struct Session;
struct Workspace;
}  // namespace velmora::storage

namespace velmora::api {

class CredentialSealer;

// What the store is made with.
struct SQLiteStoreOptions {
  // The server's configured ACP idle time-out: it replaces the built-in
  // default unless the user has chosen one (a negative value counts as 0).
  // None: the built-in default.
  std::optional<int64_t> acp_idle_timeout_default;
  // How message reads rebuild a turn whose stored parts miss an info
  // message; without one such a turn keeps its stored parts.
  TurnTranscriptRebuilder rebuild_transcript;
};

using api::AppConfig;
using api::AppConfigResponse;
using api::Chat;
using api::ChatMeta;
using api::ChatResumeCheckpoint;
using api::ChatSummary;
using api::ListSessionsOptions;
using api::Message;
using api::Session;
using api::Workspace;
using api::WorkspaceProject;

class SQLiteStore : public api::Store,
                    public api::ChatToolDetailsStore,
                    public api::ExecutionPlaneRepositoryProvider,
                    public api::WorkspaceStoredProjectionStore,
                    public api::WorkspaceProjectStoredProjectionStore,
                    public api::AuthorizedWorkspaceStoredProjectionStore,
                    public api::AuthorizedWorkspaceLister,
                    public api::AuthorizedSessionLister,
                    public api::WorkspaceAccountIDResolver,
                    public api::RunnerCallbackChatReader,
                    public api::RunnerCallbackResumeCheckpointWriter,
                    public api::ChatACPPicksStore,
                    public api::AuthorizedStartupStateStore,
                    public api::WorkspaceAttachPlanStore,
                    public api::AccountOwnedWorkspaceBootstrapPlanStore,
                    public api::AccountOwnedWorkspaceBootstrapStore,
                    public api::SchedulerDiagnosticsStore,
                    public api::SchedulerInboxStore,
                    public api::ProjectSourceMaterializationStore,
                    public api::RunnerCallbackProviderEventWriter,
                    public api::LegacyActivityStore,
                    public api::AuthRepositoryProvider,
                    public api::SteeringTranscriptPort,
                    public api::ReviewCommentSteeringStore,
                    public api::WorkflowArtifactStoreProvider,
                    // --- sign-in bootstrap ---
                    public LocalDatabaseInventorySummaryStore,
                    public LatestLocalClaimCheckpointStore,
                    public AuthBootstrapWorkspaceAccessStore,
                    public AuthBootstrapPrincipalStore,
                    public AuthBootstrapReadStepStore,
                    public ClaimLocalDataStore {
 public:
  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  // --- lifecycle (sqlite_store.cc)
  // Closes the database service: the first call returns its close errors
  // joined; later calls do nothing and succeed.
  base::Status Close() override;
  const char* Driver() const override { return "sqlite"; }
  // The database service (its two pools), for the code that builds
  // components over the store's database.
  storage::DatabaseService& Database() { return *db_service_; }
  // Diagnostics ports: the diagnostics of the database (its file, pools
  // and contents), for the diagnostics snapshot.
  persistence::DatabaseDiagnostics& DatabaseDiagnostics();
  // The scheduler's tables, handed to the scheduler wiring.
  api::SchedulerTableRepositories SchedulerTables() const {
    return {scheduler_tasks_, task_runs_, task_leases_, automations_};
  }
  // A turn's durable events are read back this many at a time.
  static constexpr int kRuntimeReplayPageSize = 1000;

  // --- capability accessors (sqlite_store.cc)
  storage::AuditRepository& AuditRepository() { return *audit_; }
  storage::PermissionRepository& PermissionRepository() { return *permissions_; }
  storage::ThreadTopologyRepository& ThreadTopologyState() { return *thread_topology_; }
  storage::AgentRunRepository& AgentRunRepository() { return *agent_runs_; }
  std::shared_ptr<persistence::AuthRepository> NewAuthRepository() override;
  // A new workflow store over this store's pools, with a UTC clock and
  // "prefix_" + ULID ids.
  std::shared_ptr<workflows::ArtifactStore> WorkflowArtifactStore() override;
  workflows::WorkflowStorePorts WorkflowStore() override;
  // The one execution-plane repository, built when the store opened.
  std::shared_ptr<executionplane::Repository> ExecutionPlaneRepository() override {
    return execution_plane_;
  }

  // --- workspaces and projects (sqlite_store_workspaces.cc)
  base::Result<Workspace> GetWorkspace(const base::Context& ctx,
                                       const std::string& workspace_id) override;
  base::Result<std::vector<Workspace>> ListWorkspaces(const base::Context& ctx) override;
  bool WorkspaceExists(const base::Context& ctx, const std::string& workspace_id) override;
  base::Status TouchWorkspaceLastAccessed(const base::Context& ctx,
                                          const std::string& workspace_id) override;
  base::Status DeleteWorkspace(const base::Context& ctx, const std::string& workspace_id) override;
  base::Result<Workspace> UpdateWorkspaceWorktreePolicyOverride(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& override_) override;
  base::Result<WorkspaceProject> GetWorkspaceProject(const base::Context& ctx,
                                                     const std::string& project_id) override;
  base::Result<std::vector<WorkspaceProject>> ListWorkspaceProjects(
      const base::Context& ctx, const std::string& workspace_id) override;
  base::Status AuthorizeWorkspaceAccess(const base::Context& ctx, const std::string& workspace_id,
                                        const std::string& account_id,
                                        const std::string& user_id) override;
  base::Status AuthorizeChatForAccount(const base::Context& ctx, const std::string& chat_id,
                                       const std::string& account_id) override;
  base::Result<std::string> GetOrCreateMCPSigningSecret(const base::Context& ctx) override;
  base::Result<std::string> GetOrCreateRunnerConnectSecret(const base::Context& ctx) override;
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
  base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                               const std::string& workspace_id) override;
  base::Result<api::WorkspaceEnvironmentSettings> GetWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id,
      const std::string& workspace_id) override;
  base::Result<api::WorkspaceEnvironmentSettings> UpdateWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const api::UpdateWorkspaceEnvironmentSettingsRequest& request) override;

  base::Result<api::AttachWorkspaceProjectsResponse> AttachWorkspaceProjectsPlan(
      const base::Context& ctx, const std::string& workspace_id,
      const api::WorkspaceBootstrapPlan* plan) override;

  base::Result<Workspace> BootstrapWorkspacePlanForIdentity(
      const base::Context& ctx, const api::WorkspaceBootstrapPlan* plan,
      const api::RequestIdentity* identity, const api::BootstrapWorkspaceRequest& request) override;

  // --- bootstrap and attach that plan from the request on the local disk
  // (sqlite_store_workspaces.cc)
  // Plans the request (plan errors come back unchanged), then does what
  // BootstrapWorkspacePlanForIdentity does.
  base::Result<Workspace> BootstrapWorkspaceForIdentity(
      const base::Context& ctx, const api::RequestIdentity* identity,
      const api::BootstrapWorkspaceRequest& request) override;
  // Plans the request, applies it, and answers the workspace as GetWorkspace
  // reads it (project metadata refreshed).
  base::Result<api::AttachWorkspaceProjectsResponse> AttachWorkspaceProjects(
      const base::Context& ctx, const std::string& workspace_id,
      const api::AttachWorkspaceProjectsRequest& request) override;
  // --- end bootstrap and attach

  // --- runner bridges (sqlite_store_runner_bridges.cc)
  base::Result<api::RunnerBridgeEnrollment> CreateRunnerBridgeEnrollment(
      const base::Context& ctx, const api::CreateRunnerBridgeEnrollmentRequest& request) override;
  base::Result<api::RunnerBridgeClaimResponse> ClaimRunnerBridgeEnrollment(
      const base::Context& ctx, const std::string& enrollment_token) override;
  base::Result<api::RunnerBridge> AuthenticateRunnerBridge(
      const base::Context& ctx, const std::string& bridge_token) override;
  base::Result<api::RunnerBridge> FindRunnerBridgeByToken(const base::Context& ctx,
                                                          const std::string& bridge_token) override;
  base::Result<api::RunnerBridge> DisconnectRunnerBridge(const base::Context& ctx,
                                                         const std::string& account_id,
                                                         const std::string& bridge_id) override;
  base::Result<api::RunnerBridgePage> ListRunnerBridges(
      const base::Context& ctx, const std::string& account_id,
      const api::RunnerBridgeListOptions& options) override;
  base::Status RevokeRunnerBridge(const base::Context& ctx, const std::string& account_id,
                                  const std::string& bridge_id) override;
  base::Result<api::RunnerBridgeApprovedRoot> CreateRunnerBridgeApprovedRoot(
      const base::Context& ctx, const api::CreateRunnerBridgeApprovedRootRequest& request) override;
  base::Result<api::RunnerBridgeApprovedRoot> GetRunnerBridgeApprovedRoot(
      const base::Context& ctx, const std::string& account_id, const std::string& bridge_id,
      const std::string& approved_root_id) override;
  // --- end runner bridges

  // --- project sources and bindings (sqlite_store_project_sources.cc; the two reads in
  // sqlite_store_capabilities.cc)
  base::Result<api::ProjectSource> CreateProjectSource(
      const base::Context& ctx, const std::string& workspace_id,
      const api::CreateProjectSourceRequest& request) override;
  base::Result<api::ProjectSourcePage> ListProjectSources(
      const base::Context& ctx, const std::string& workspace_id,
      const api::ProjectSourceListOptions& options) override;
  base::Result<api::WorkspaceProjectSourceBinding> BindWorkspaceProjectSource(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id,
      const api::BindWorkspaceProjectSourceRequest& request) override;
  base::Status UnbindWorkspaceProjectSource(const base::Context& ctx,
                                            const std::string& workspace_id,
                                            const std::string& workspace_project_id) override;
  // --- end project sources and bindings
  // --- source connections (sqlite_store_source_connections.cc)
  base::Result<api::SourceConnection> CreateSourceConnectionWithCredential(
      const base::Context& ctx, const api::CreateSourceConnectionRequest& connection,
      const api::StoreSourceCredentialRequest& credential) override;
  base::Result<api::SourceConnection> GetSourceConnection(
      const base::Context& ctx, const std::string& account_id,
      const std::string& connection_id) override;
  base::Result<std::vector<api::SourceConnection>> ListSourceConnections(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) override;
  // --- end source connections

  // --- startup state (sqlite_store_startup.cc)
  base::Result<api::StartupState> GetStartupState(const base::Context& ctx) override;
  base::Result<api::StartupState> GetAuthorizedStartupState(const base::Context& ctx,
                                                            const std::string& account_id,
                                                            const std::string& user_id) override;

  // --- presets (sqlite_store_presets.cc)
  base::Result<api::Preset> CreatePreset(const base::Context& ctx, const std::string& workspace_id,
                                         const api::CreatePresetRequest& request) override;
  base::Result<api::Preset> GetPreset(const base::Context& ctx,
                                      const std::string& preset_id) override;
  base::Result<std::vector<api::Preset>> ListPresets(const base::Context& ctx,
                                                     const std::string& workspace_id) override;
  base::Result<api::Preset> UpdatePreset(const base::Context& ctx, const std::string& preset_id,
                                         const api::UpdatePresetRequest& request) override;
  base::Status DeletePreset(const base::Context& ctx, const std::string& preset_id) override;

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
  base::Result<std::optional<Session>> FindDefaultSession(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) override;
  base::Result<int64_t> ReserveNextWorktreeSequence(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    int64_t at_least) override;
  base::Status SoftDeleteSession(const base::Context& ctx, const std::string& session_id) override;
  bool SessionExists(const base::Context& ctx, const std::string& session_id) override;
  base::Result<std::vector<Session>> ListAuthorizedSessions(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id,
      const std::string& workspace_id, const ListSessionsOptions& options) override;

  // --- chats and forks (sqlite_store_chats.cc)
  base::Result<Chat> GetChat(const base::Context& ctx, const std::string& chat_id) override;
  base::Result<Chat> GetChatIncludingArchived(const base::Context& ctx,
                                              const std::string& chat_id) override;
  base::Result<Chat> GetChatHistory(const base::Context& ctx, const std::string& chat_id, int turns,
                                    const std::string& before) override;
  base::Result<api::ChatToolDetails> GetChatToolDetails(const base::Context& ctx,
                                                        const std::string& chat_id,
                                                        const std::string& message_id,
                                                        const std::string& tool_call_id) override;
  base::Result<ChatMeta> GetChatMeta(const base::Context& ctx, const std::string& chat_id) override;
  base::Result<ChatMeta> GetChatMetaIncludingArchived(const base::Context& ctx,
                                                      const std::string& chat_id) override;
  base::Result<std::vector<ChatSummary>> ListChats(const base::Context& ctx,
                                                   const std::string& session_id) override;
  base::Result<std::vector<ChatSummary>> ListChatsByWorkspace(
      const base::Context& ctx, const std::string& workspace_id) override;
  base::Result<std::vector<ChatSummary>> ListArchivedChatsByWorkspace(
      const base::Context& ctx, const std::string& workspace_id) override;
  base::Status DeleteChat(const base::Context& ctx, const std::string& chat_id) override;
  base::Status RestoreChat(const base::Context& ctx, const std::string& chat_id) override;
  base::Status UpdateChatTitle(const base::Context& ctx, const std::string& chat_id,
                               const std::string& title) override;
  base::Status UpdateChatProvider(const base::Context& ctx, const std::string& chat_id,
                                  const std::string& provider_type,
                                  const std::string& provider_name,
                                  const std::optional<std::string>& model) override;
  base::Result<std::string> GetChatACPPicks(const base::Context& ctx,
                                            const std::string& chat_id) override;
  base::Status SetChatACPPicks(const base::Context& ctx, const std::string& chat_id,
                               const std::string& picks) override;
  base::Status UpdateChatResumeCheckpoint(const base::Context& ctx, const std::string& chat_id,
                                          const ChatResumeCheckpoint& checkpoint) override;
  base::Status UpdateChatWorkflowTransport(const base::Context& ctx, const std::string& chat_id,
                                           const std::string& transport) override;
  persistence::ChatGitActivityRepository* ChatGitActivityRepository() override;
  // In sqlite_store_forks.cc.
  base::Result<int64_t> GetChatForkCount(const base::Context& ctx,
                                         const std::string& chat_id) override;

  // --- chat side records (sqlite_store_chats.cc)
  base::Result<Chat> CreateChat(const base::Context& ctx,
                                const api::CreateChatRequest& request) override;
  base::Result<api::ChatScratchPad> GetChatScratchPad(const base::Context& ctx,
                                                      const std::string& chat_id,
                                                      const std::string& user_id) override;
  base::Result<api::ChatScratchPad> UpdateChatScratchPad(const base::Context& ctx,
                                                         const std::string& chat_id,
                                                         const std::string& user_id,
                                                         const std::string& content) override;
  base::Status AddChatProviderEvent(const base::Context& ctx,
                                    const api::ChatProviderEvent& event) override;
  base::Result<api::ChatAttachmentArtifact> CreateChatAttachmentArtifact(
      const base::Context& ctx, const api::ChatAttachmentArtifact& artifact) override;
  base::Result<api::ChatAttachmentArtifact> GetChatAttachmentArtifact(
      const base::Context& ctx, const std::string& chat_id,
      const std::string& artifact_id) override;
  base::Status TouchChatAttachmentArtifact(const base::Context& ctx, const std::string& chat_id,
                                           const std::string& artifact_id, api::Time at) override;
  base::Result<std::vector<api::ChatAttachmentArtifact>> ListExpiredChatAttachmentArtifacts(
      const base::Context& ctx, api::Time now, int limit) override;
  base::Status DeleteChatAttachmentArtifact(const base::Context& ctx, const std::string& chat_id,
                                            const std::string& artifact_id) override;

  // --- thread tree (sqlite_store_threads.cc)
  base::Result<api::SubthreadsResponse> ListSubthreads(const base::Context& ctx,
                                                       const std::string& chat_id) override;
  base::Result<api::ThreadTreeResponse> GetThreadTree(const base::Context& ctx,
                                                      const std::string& chat_id) override;
  base::Result<api::RootThreadsResponse> ListRootThreads(const base::Context& ctx,
                                                         const std::string& workspace_id) override;

  // --- chat tags --- (sqlite_store_tags.cc)
  base::Result<api::ChatTagMutationResponse> AddChatTag(const base::Context& ctx,
                                                        const std::string& workspace_id,
                                                        const std::string& chat_id,
                                                        const std::string& label,
                                                        const std::string& source) override;
  base::Result<api::ChatTagMutationResponse> RemoveChatTag(const base::Context& ctx,
                                                           const std::string& workspace_id,
                                                           const std::string& chat_id,
                                                           const std::string& label) override;
  base::Result<api::ChatTagMutationResponse> RemoveChatTagByID(const base::Context& ctx,
                                                               const std::string& workspace_id,
                                                               const std::string& chat_id,
                                                               const std::string& tag_id) override;
  base::Result<std::map<std::string, std::vector<api::ChatTagSummary>>> ListTagsForChats(
      const base::Context& ctx, const std::vector<std::string>& chat_ids) override;
  base::Result<api::WorkspaceTagPage> ListWorkspaceTags(
      const base::Context& ctx, const std::string& workspace_id,
      const api::ListWorkspaceTagsOptions& options) override;
  // --- end chat tags ---

  // --- forks and lineage (sqlite_store_forks.cc)
  base::Result<api::ForkChatResponse> ForkChat(const base::Context& ctx,
                                               const std::string& source_chat_id,
                                               const api::ForkChatRequest& request) override;
  base::Result<api::ChatForksResponse> GetChatForks(const base::Context& ctx,
                                                    const std::string& chat_id) override;
  base::Result<api::ChatLineageResponse> GetChatLineage(const base::Context& ctx,
                                                        const std::string& chat_id) override;

  // --- messages (sqlite_store_messages.cc)
  base::Status AddMessage(const base::Context& ctx, const std::string& chat_id,
                          const Message& message) override;
  base::Status UpdateMessage(const base::Context& ctx, const std::string& chat_id,
                             const Message& message) override;
  base::Status SetMessageTurnDuration(const base::Context& ctx, const std::string& chat_id,
                                      const std::string& message_id, int64_t duration_ms) override;
  base::Result<std::string> GetAssistantMessageIDForTurn(const base::Context& ctx,
                                                         const std::string& chat_id,
                                                         const std::string& turn_id) override;
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx,
                                                 const std::string& chat_id) override;
  base::Result<bool> HasMessages(const base::Context& ctx, const std::string& chat_id) override;

  // --- review comments (sqlite_store_review_comments.cc)
  base::Result<api::ReviewComment> CreateReviewComment(
      const base::Context& ctx, const std::string& workspace_id,
      const api::CreateReviewCommentRequest& request) override;
  base::Result<api::ReviewComment> GetReviewComment(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    const std::string& comment_id) override;
  base::Result<std::vector<api::ReviewComment>> ListReviewComments(
      const base::Context& ctx, const std::string& workspace_id,
      const api::ReviewCommentListFilter& filter) override;
  base::Result<api::ReviewComment> UpdateReviewComment(
      const base::Context& ctx, const std::string& workspace_id, const std::string& comment_id,
      const api::UpdateReviewCommentRequest& request) override;
  base::Result<api::ReviewComment> DismissReviewComment(const base::Context& ctx,
                                                        const std::string& workspace_id,
                                                        const std::string& comment_id) override;
  base::Status MarkReviewCommentsSent(const base::Context& ctx, const std::string& workspace_id,
                                      const std::vector<std::string>& comment_ids,
                                      const api::ReviewCommentsSentRecord& record) override;

  // --- application configuration (sqlite_store_config.cc)
  AppConfigResponse GetAppConfig(const base::Context& ctx) override;
  // Validates every member first; then all changed rows are written in one
  // transaction and only then applied, so a refused value saves nothing.
  base::Result<AppConfigResponse> UpdateAppConfig(const base::Context& ctx,
                                                  const api::UpdateAppConfigRequest& req) override;
  void SetProviderConfigured(const base::Context& ctx, const std::string& provider_id,
                             bool configured) override;
  base::Status SetCredential(const base::Context& ctx, const std::string& provider_id,
                             const std::string& value) override;
  base::Result<std::string> GetCredential(const base::Context& ctx,
                                          const std::string& provider_id) override;
  base::Status DeleteCredential(const base::Context& ctx, const std::string& provider_id) override;
  base::Result<std::vector<std::string>> ListCredentialProviders(const base::Context& ctx) override;

  // --- local LLM providers (sqlite_store_credentials.cc)
  base::Result<api::LocalLLMProvider> UpsertLocalLLMProvider(
      const base::Context& ctx, const api::LocalLLMProvider* provider) override;
  base::Result<api::LocalLLMProvider> CreateLocalLLMProvider(
      const base::Context& ctx, const api::LocalLLMProvider* provider) override;
  base::Result<std::vector<api::LocalLLMProvider>> ListLocalLLMProviders(
      const base::Context& ctx) override;
  base::Status DeleteLocalLLMProvider(const base::Context& ctx,
                                      const std::string& provider_id) override;

  // --- custom ACP agents (sqlite_store_custom_agents.cc)
  base::Result<api::CustomACPAgent> CreateCustomACPAgent(const base::Context& ctx,
                                                         const api::CustomACPAgent& agent) override;
  base::Result<api::CustomACPAgent> GetCustomACPAgent(const base::Context& ctx,
                                                      const std::string& name) override;
  base::Result<std::vector<api::CustomACPAgent>> ListCustomACPAgents(
      const base::Context& ctx) override;
  base::Result<api::CustomACPAgent> UpdateCustomACPAgent(
      const base::Context& ctx, const std::string& name,
      const api::UpdateCustomACPAgentRequest& req) override;
  base::Status DeleteCustomACPAgent(const base::Context& ctx, const std::string& name) override;
  base::Status PruneACPProviderReferences(const base::Context& ctx,
                                          const std::string& name) override;

  // --- legacy activity (sqlite_store_activity.cc)
  base::Result<api::LegacyActivitySnapshot> GetAuthorizedLegacyActivity(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id,
      base::TimePoint now) override;

  // --- sign-in bootstrap --- (sqlite_store_auth_bootstrap.cc)
  base::Result<persistence::LocalDatabaseInventorySummary> LocalDatabaseInventorySummary(
      const base::Context& ctx) override;
  base::Result<persistence::LocalClaimCheckpoint> LatestLocalClaimCheckpointForIdentity(
      const base::Context& ctx, const api::RequestIdentity* identity) override;
  base::Result<AuthBootstrapWorkspaceAccessSummary> AuthBootstrapWorkspaceAccess(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) override;
  base::Result<AuthBootstrapPrincipalInfo> AuthBootstrapPrincipal(
      const base::Context& ctx, const api::RequestIdentity* identity) override;
  persistence::ReadStepLease AuthBootstrapReadStep(const base::Context& ctx) override;
  base::Result<int64_t> ClaimLocalDataForIdentity(const base::Context& ctx,
                                                  const api::RequestIdentity* identity,
                                                  const std::string& now) override;
  // --- end sign-in bootstrap ---

 private:
  friend base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                                   SQLiteStoreOptions options);
  SQLiteStore();

  // The user, account, membership and installation of a sign-in page load.
  base::Result<AuthBootstrapPrincipalInfo> readPrincipal(const base::Context& ctx,
                                                         const api::RequestIdentity& identity);

  // --- workspace, session and preset internals
  // The row, with a missing one as ErrNotFound of the store.
  base::Result<storage::Workspace> loadWorkspaceRow(const base::Context& ctx,
                                                    const std::string& workspace_id);
  // Re-inspects every existing project directory and rewrites the rows whose
  // derived facts changed; missing directories keep their stored facts.
  base::Status refreshWorkspaceProjectMetadata(const base::Context& ctx,
                                               const storage::Workspace& ws);
  base::Result<std::vector<Workspace>> listWorkspaces(const base::Context& ctx, bool refresh);
  base::Result<std::vector<Workspace>> listAuthorizedWorkspaces(const base::Context& ctx,
                                                                std::string_view op,
                                                                const std::string& account_id,
                                                                const std::string& user_id,
                                                                bool refresh);
  // Builds and inserts one session row (kind, path and name rules applied).
  base::Result<storage::Session> createSessionRecord(
      const base::Context& ctx, const storage::Workspace& workspace,
      const persistence::WorkspaceProject* project, const std::string& kind,
      const std::string& name, const std::string& worktree_path, const std::string& branch,
      const std::string& baseline, int64_t sequence, const std::string& now);
  // A new workspace of the identity's account with the identity's user as
  // owner member; a failed membership insert leaves the workspace row.
  base::Result<storage::Workspace> createAccountOwnedWorkspaceShell(
      const base::Context& ctx, const std::string& name, const std::string& now,
      const api::RequestIdentity* identity);
  // Inserts a project row; a path already in the workspace answers that row.
  // Nothing (nullopt, no error) without a workspace or for a blank path.
  base::Result<std::optional<persistence::WorkspaceProject>> createWorkspaceProjectRecord(
      const base::Context& ctx, const storage::Workspace* ws, const std::string& now,
      const api::WorkspaceBootstrapProjectPlan& spec);
  // Updates the row of the workspace with that path in place (a stored source
  // is kept), or creates it.
  base::Result<std::optional<persistence::WorkspaceProject>> upsertWorkspaceProjectRecord(
      const base::Context& ctx, const storage::Workspace* ws, const std::string& now,
      const api::WorkspaceBootstrapProjectPlan& spec);
  // Writes the plan's projects and missing sessions into the workspace and
  // answers the attached and duplicate selected paths.
  base::Status materializeWorkspaceBootstrapPlan(const base::Context& ctx,
                                                 const storage::Workspace* ws,
                                                 const api::WorkspaceBootstrapPlan* plan,
                                                 const std::string& now,
                                                 std::vector<std::string>& attached,
                                                 std::vector<std::string>& duplicate);
  // "workspace <id>: not found" when the workspace cannot be loaded.
  base::Status requirePresetWorkspace(const base::Context& ctx, const std::string& workspace_id);

  // --- configuration helpers (sqlite_store_config.cc)
  // One settings row to write: key and value text.
  using SettingRow = std::pair<std::string, std::string>;
  // The stored row value; nullopt when the row is missing.
  base::Result<std::optional<std::string>> readSetting(const base::Context& ctx,
                                                       const std::string& key);
  // Writes every row in one transaction with the current time; "persist
  // <key>: <cause>" names the row that failed, and then nothing is written.
  base::Status persistSettings(const base::Context& ctx, const std::vector<SettingRow>& rows);
  // Construction: the stored default provider (nullopt when none is stored),
  // then every other stored setting into config_ (construction only, no lock).
  base::Result<std::optional<std::string>> loadDefaultProvider(const base::Context& ctx);
  base::Status loadPersistedSettings(const base::Context& ctx);
  // The default provider and model cleared when the default names an LLM
  // provider whose activation was removed or that is disabled; changes
  // `next` and adds the rows to write.
  static void pruneInactiveDefaultLLMProvider(AppConfig& next,
                                              const std::optional<api::ModelLists>& previous,
                                              std::vector<SettingRow>& rows);
  bool localLLMProviderExists(const base::Context& ctx, const std::string& id);
  static std::string enabledLLMModelsText(const std::optional<api::ModelLists>& v);
  static std::string textMapText(const std::optional<api::TextMap>& v);
  static std::string envOverridesText(const std::optional<api::EnvOverrides>& v);
  static std::string acpProvidersText(const std::optional<std::vector<std::string>>& v);

  // --- local LLM provider helpers (sqlite_store_credentials.cc)
  using LocalLLMProviderMap = std::map<std::string, api::LocalLLMProvider>;
  base::Result<LocalLLMProviderMap> loadLocalLLMProviderMap(const base::Context& ctx);
  base::Status persistLocalLLMProviderMap(const base::Context& ctx, const LocalLLMProviderMap& m);
  // Upsert and Create: `create_only` refuses a stored id.
  base::Result<api::LocalLLMProvider> saveLocalLLMProvider(const base::Context& ctx,
                                                           const api::LocalLLMProvider* provider,
                                                           bool create_only);
  base::Status activateLocalLLMProviderSetup(const base::Context& ctx,
                                             const api::LocalLLMProvider& p);
  // The caller holds config_mu_ exclusively.
  base::Status activateLocalLLMProviderSetupLocked(const base::Context& ctx,
                                                   const api::LocalLLMProvider& p);
  base::Status reconcileLocalLLMProviderSetups(const base::Context& ctx,
                                               const std::vector<api::LocalLLMProvider>& providers);
  base::Status pruneLocalLLMProviderSetup(const base::Context& ctx, const std::string& id);

  // --- message helpers (sqlite_store_messages.cc), shared by every message read
  // The working directory of a session, for relative git activity paths.
  base::Result<std::string> resolveWorkspacePathForSession(const base::Context& ctx,
                                                           const std::string& session_id);
  base::Status syncMessageGitActivity(const base::Context& ctx, const std::string& chat_id,
                                      const std::string& message_id, const std::string& role,
                                      const std::optional<std::string>& parts,
                                      const std::string& working_path);
  // A chat row with all its messages, projected (sqlite_store_chats.cc).
  base::Result<Chat> chatWithMessages(const base::Context& ctx, const storage::Chat& row);
  // The last step of every message read: info parts repaired from the durable
  // event log, duplicate info rows dropped, stale steering claims shown as
  // "uncertain". Never fails.
  std::vector<Message> projectRuntimeInfoMessages(const base::Context& ctx,
                                                  const std::string& chat_id,
                                                  std::vector<Message> messages);
  std::vector<Message> projectRuntimeInfoMessageParts(const base::Context& ctx,
                                                      const std::string& chat_id,
                                                      std::vector<Message> messages);
  std::vector<Message> projectInterruptedSteeringClaims(const base::Context& ctx,
                                                        std::vector<Message> messages);
  // A turn's message rebuilt from its durable events, when the rebuild has
  // parts holding at least one info part; none otherwise (problems logged).
  struct RebuiltTurnMessage {
    std::string parts;
    std::string content;
    std::set<std::string> info_ids;
  };
  std::optional<RebuiltTurnMessage> rebuildTurnMessagePartsFromRuntime(const base::Context& ctx,
                                                                       const std::string& turn_id);
  // The turn's durable events, in pages of kRuntimeReplayPageSize.
  base::Result<std::vector<persistence::RuntimeEvent>> replayRuntimeTurnEventsForProjection(
      const base::Context& ctx, const persistence::RuntimeTurn& turn);
  // False on any lookup failure.
  bool chatBelongsToWorkspace(const base::Context& ctx, const std::string& chat_id,
                              const std::string& workspace_id);

  TurnTranscriptRebuilder rebuild_transcript_;

  // The repositories, in construction order; all over db_service_'s pools.
  std::unique_ptr<storage::DatabaseService> db_service_;
  // Diagnostics ports: over db_service_.
  std::unique_ptr<storage::DatabaseDiagnostics> database_diagnostics_;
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
  std::unique_ptr<storage::PermissionRepository> permissions_;
  std::unique_ptr<storage::AuditRepository> audit_;
  std::unique_ptr<storage::PresetRepository> presets_;
  std::unique_ptr<storage::AuthRepository> auth_;
  std::unique_ptr<storage::LocalDatabaseInventoryRepository> local_inventory_;
  std::unique_ptr<storage::LocalClaimCheckpointRepository> local_claim_;
  std::unique_ptr<storage::RuntimeCommandRepository> runtime_commands_;
  std::unique_ptr<storage::RuntimeEventRepository> runtime_events_;
  // The turn event store over the same pools (SQLiteStorePorts hands it out).
  std::shared_ptr<storage::SQLiteTurnEventStore> turn_events_;
  std::unique_ptr<storage::RuntimeTurnRepository> runtime_turns_;
  std::unique_ptr<storage::RuntimePendingPermissionRepository> runtime_pending_permissions_;
  std::unique_ptr<storage::RuntimePayloadRepository> runtime_payloads_;
  std::unique_ptr<storage::ThreadTopologyRepository> thread_topology_;
  std::shared_ptr<storage::TaskRepository> scheduler_tasks_;
  std::shared_ptr<storage::TaskRunRepository> task_runs_;
  std::shared_ptr<storage::TaskLeaseRepository> task_leases_;
  std::shared_ptr<storage::AutomationRepository> automations_;
  std::unique_ptr<storage::AgentRunRepository> agent_runs_;
  std::shared_ptr<executionplane::Repository> execution_plane_;
  std::unique_ptr<storage::ReviewCommentRepository> review_comments_;

  // Seals the API keys kept in settings rows (key file beside the database).
  std::unique_ptr<CredentialSealer> sealer_;

  AppConfig config_;
  std::shared_mutex config_mu_;
  std::mutex local_llm_providers_mu_;

  std::mutex close_mu_;
  bool closed_ = false;

  // --- capabilities (caps) (sqlite_store_capabilities.cc)
 public:
  storage::RuntimeCommandRepository& RuntimeCommandState() { return *runtime_commands_; }
  storage::RuntimeEventRepository& RuntimeEventState() { return *runtime_events_; }
  const std::shared_ptr<storage::SQLiteTurnEventStore>& TurnEventState() { return turn_events_; }
  storage::RuntimePayloadRepository& RuntimePayloadState() { return *runtime_payloads_; }
  storage::RuntimePendingPermissionRepository& RuntimePendingPermissionState() {
    return *runtime_pending_permissions_;
  }
  storage::RuntimeTurnRepository& RuntimeTurnState() { return *runtime_turns_; }
  storage::UsageLogRepository& UsageState() { return *usage_logs_; }
  persistence::SchedulerDiagnosticsRepository& SchedulerDiagnosticsRepository() override;
  persistence::InboxItemRepository& InboxItemRepository() override;
  // --- steering (sqlite_store_steering.cc)
  base::Result<persistence::RuntimeEvent> StoreSteeringTranscript(
      const base::Context& ctx, const SteeringActor& actor, const SteeringCommandScope& command,
      const Message& assistant, const SteeringTranscriptEntry& entry,
      const SteeringTranscriptSettlement* settlement, int64_t turn_seq) override;
  base::Result<std::optional<ReviewCommentSteeringCommand>> FindReviewCommentSteeringCommand(
      const base::Context& ctx, const SteeringActor& actor, const std::string& workspace_id,
      const std::string& root_chat_id, const std::string& chat_id, const std::string& key) override;
  base::Status ClaimReviewCommentDelivery(const base::Context& ctx, const std::string& workspace_id,
                                          const std::string& key,
                                          const std::vector<ReviewComment>& comments) override;
  base::Result<std::vector<std::string>> SettleReviewCommentDelivery(
      const base::Context& ctx, const std::string& workspace_id,
      const std::vector<ReviewComment>& comments, const ReviewCommentsSentRecord& record,
      bool injected) override;
  // Project-source reads; missing rows answer the project-source errors,
  // other database failures come back wrapped with the repository call.
  base::Result<api::WorkspaceProjectSourceBinding> GetActiveWorkspaceProjectSourceBinding(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) override;
  base::Result<api::ProjectSource> GetProjectSource(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    const std::string& project_source_id) override;
  // The opened credential (sqlite_store_source_connections.cc).
  base::Result<api::SourceCredentialSecret> GetSourceCredentialSecret(
      const base::Context& ctx, const std::string& account_id,
      const std::string& source_connection_id, const std::string& kind) override;

 private:
  // Built in sqlite_store.cc in their places of the construction order.
  std::unique_ptr<storage::UsageLogRepository> usage_logs_;
  std::unique_ptr<storage::SchedulerDiagnosticsRepository> scheduler_diagnostics_;
  std::unique_ptr<storage::InboxItemRepository> inbox_items_;
  // --- end capabilities (caps)
};

// Opens the database at `path` ("" = the database service's default
// location, ":memory:" = a private in-memory database) and builds the store.
// The first failing step ends construction, wrapped with that step's
// message ("failed to create database service: ...", "failed to recover
// interrupted runtime turns: ...", ...); what was opened is closed again.
base::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(const std::string& path,
                                                          SQLiteStoreOptions options = {});

// The ports this store serves (store_ports.h): itself as each port it
// implements, and its own repositories. The composition takes them here once;
// so do the tests of a port's consumers.
StorePorts SQLiteStorePorts(SQLiteStore& store);

}  // namespace velmora::api
