// MemoryStore: the API store kept in process memory (driver "memory").
//
// Nothing survives the process; used for tests and for running without a
// database file. It answers the same operations with the same records and,
// as a rule, the same errors as the SQLite store; the differences are kept
// small and listed where they occur (no memberships: a workspace's owner
// record is its only access record; sessions are deleted for good; lists
// keep creation order or no fixed order). The operations are implemented
// one file per area (memory_store_workspaces.cc, ...).
//
//   auto store = std::make_shared<MemoryStore>();
//   auto configured = std::make_shared<MemoryStore>(MemoryStoreOptions{.acp_idle_timeout_default =
//   600}); AppConfigResponse cfg = store->GetAppConfig(ctx);
//
// Records come back as copies: nothing hands out a reference into held
// state, and a change always stores a new version of a record.
//
// Thread-safety: safe for concurrent use. Lock order, which keeps it free of
// deadlock:
//   1. At most one of the store's named mutexes is held at a time
//      (workspaces_mu_, worktree_sequence_mu_, chat_tags_mu_, the two secret
//      mutexes, config_mu_ and those of the chat-extras block); no store
//      operation is called while one is held.
//   2. Every ConcurrentMap has its own leaf lock, taken for one map call
//      only, possibly inside a named mutex, never around another lock.
//   3. Read-modify-write of one entry (appending to an id list, changing a
//      field of a held record) is one ConcurrentMap::Update/Upsert call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "base/concurrent_map.h"

namespace velmora::api {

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

// What the store is made with.
struct MemoryStoreOptions {
  // The server's configured ACP idle time-out in place of the built-in
  // default (a negative value counts as 0). None: the built-in default.
  std::optional<int64_t> acp_idle_timeout_default;
};

class MemoryStore : public api::Store,
                    public api::WorkspaceStoredProjectionStore,
                    public api::WorkspaceProjectStoredProjectionStore,
                    public api::WorkspaceAccountIDResolver,
                    public api::RunnerCallbackChatReader,
                    public api::ChatToolDetailsStore,
                    public api::RunnerCallbackResumeCheckpointWriter,
                    public api::WorkspaceAttachPlanStore,
                    public api::AccountOwnedWorkspaceBootstrapPlanStore,
                    public api::AccountOwnedWorkspaceBootstrapStore,
                    public api::ProjectSourceMaterializationStore {
 public:
  MemoryStore() = default;
  explicit MemoryStore(MemoryStoreOptions options);

  // --- lifecycle: nothing to release.
  base::Status Close() override;
  const char* Driver() const override { return "memory"; }

  // --- capabilities offered without a database (MemoryStorePorts)
  // Provider events go to AddChatProviderEvent.
  api::RunnerCallbackProviderEventWriter& RunnerProviderEventWriter() {
    return caps_provider_event_writer_;
  }

 private:
  api::ChatStoreProviderEventWriter caps_provider_event_writer_{*this};

 public:
  // --- end capabilities (caps)

  // --- workspaces and projects (memory_store_workspaces.cc)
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
  base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                               const std::string& workspace_id) override;
  base::Result<api::WorkspaceEnvironmentSettings> GetWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id,
      const std::string& workspace_id) override;
  base::Result<api::WorkspaceEnvironmentSettings> UpdateWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const api::UpdateWorkspaceEnvironmentSettingsRequest& request) override;

  // --- bootstrap and attach (memory_store_workspaces.cc)
  // A new workspace owned by the identity's account and user, made from a
  // ready plan. A failed materialisation leaves the workspace held without
  // an owner, so nobody is granted access to it.
  base::Result<Workspace> BootstrapWorkspacePlanForIdentity(
      const base::Context& ctx, const api::WorkspaceBootstrapPlan* plan,
      const api::RequestIdentity* identity, const api::BootstrapWorkspaceRequest& request) override;
  // The same, building the plan from the request first (on the local disk).
  base::Result<Workspace> BootstrapWorkspaceForIdentity(
      const base::Context& ctx, const api::RequestIdentity* identity,
      const api::BootstrapWorkspaceRequest& request) override;
  // Applies a ready plan to an existing workspace; the answer carries the
  // stored projection of the workspace.
  base::Result<api::AttachWorkspaceProjectsResponse> AttachWorkspaceProjectsPlan(
      const base::Context& ctx, const std::string& workspace_id,
      const api::WorkspaceBootstrapPlan* plan) override;
  // The same, building the plan from the request; the answer carries the
  // workspace as GetWorkspace reads it.
  base::Result<api::AttachWorkspaceProjectsResponse> AttachWorkspaceProjects(
      const base::Context& ctx, const std::string& workspace_id,
      const api::AttachWorkspaceProjectsRequest& request) override;

  // --- runner bridges (memory_store_runner_bridges.cc)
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

  // --- project sources and bindings (memory_store_project_sources.cc; the two reads in the same
  // file)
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
  base::Result<api::ProjectSource> GetProjectSource(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    const std::string& project_source_id) override;
  base::Result<api::WorkspaceProjectSourceBinding> GetActiveWorkspaceProjectSourceBinding(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) override;
  // --- end project sources and bindings
  // --- source connections (memory_store_source_connections.cc)
  base::Result<api::SourceConnection> CreateSourceConnectionWithCredential(
      const base::Context& ctx, const api::CreateSourceConnectionRequest& connection,
      const api::StoreSourceCredentialRequest& credential) override;
  base::Result<api::SourceConnection> GetSourceConnection(
      const base::Context& ctx, const std::string& account_id,
      const std::string& connection_id) override;
  base::Result<std::vector<api::SourceConnection>> ListSourceConnections(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id) override;
  base::Result<api::SourceCredentialSecret> GetSourceCredentialSecret(
      const base::Context& ctx, const std::string& account_id,
      const std::string& source_connection_id, const std::string& kind) override;
  // --- end source connections
  // The first project of the workspace whose path equals the trimmed path
  // (paths compared cleaned); a blank path or none is ErrNotFound.
  base::Result<WorkspaceProject> GetWorkspaceProjectByPath(const base::Context& ctx,
                                                           const std::string& workspace_id,
                                                           const std::string& path);

  // --- startup state and presets (memory_store_presets.cc)
  base::Result<api::StartupState> GetStartupState(const base::Context& ctx) override;
  base::Result<api::Preset> CreatePreset(const base::Context& ctx, const std::string& workspace_id,
                                         const api::CreatePresetRequest& request) override;
  base::Result<api::Preset> GetPreset(const base::Context& ctx,
                                      const std::string& preset_id) override;
  base::Result<std::vector<api::Preset>> ListPresets(const base::Context& ctx,
                                                     const std::string& workspace_id) override;
  base::Result<api::Preset> UpdatePreset(const base::Context& ctx, const std::string& preset_id,
                                         const api::UpdatePresetRequest& request) override;
  base::Status DeletePreset(const base::Context& ctx, const std::string& preset_id) override;

  // --- sessions (memory_store_sessions.cc)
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

  // --- chats and forks (memory_store_chats.cc)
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
  base::Status UpdateChatResumeCheckpoint(const base::Context& ctx, const std::string& chat_id,
                                          const ChatResumeCheckpoint& checkpoint) override;
  base::Status UpdateChatWorkflowTransport(const base::Context& ctx, const std::string& chat_id,
                                           const std::string& transport) override;
  persistence::ChatGitActivityRepository* ChatGitActivityRepository() override { return nullptr; }
  base::Result<int64_t> GetChatForkCount(const base::Context& ctx,
                                         const std::string& chat_id) override;

  // --- chat side records (memory_store_chats.cc)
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

  // --- thread tree (memory_store_threads.cc)
  base::Result<api::SubthreadsResponse> ListSubthreads(const base::Context& ctx,
                                                       const std::string& chat_id) override;
  base::Result<api::ThreadTreeResponse> GetThreadTree(const base::Context& ctx,
                                                      const std::string& chat_id) override;
  base::Result<api::RootThreadsResponse> ListRootThreads(const base::Context& ctx,
                                                         const std::string& workspace_id) override;

  // --- chat tags (memory_store_tags.cc)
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

  // --- forks and lineage (memory_store_forks.cc)
  base::Result<api::ForkChatResponse> ForkChat(const base::Context& ctx,
                                               const std::string& source_chat_id,
                                               const api::ForkChatRequest& request) override;
  base::Result<api::ChatForksResponse> GetChatForks(const base::Context& ctx,
                                                    const std::string& chat_id) override;
  base::Result<api::ChatLineageResponse> GetChatLineage(const base::Context& ctx,
                                                        const std::string& chat_id) override;

  // --- review comments (memory_store_review_comments.cc)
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

  // --- messages (memory_store_messages.cc)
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

  // --- application configuration and credentials (memory_store.cc)
  AppConfigResponse GetAppConfig(const base::Context& ctx) override;
  void SetProviderConfigured(const base::Context& ctx, const std::string& provider_id,
                             bool configured) override;
  base::Status SetCredential(const base::Context& ctx, const std::string& provider_id,
                             const std::string& value) override;
  base::Result<std::string> GetCredential(const base::Context& ctx,
                                          const std::string& provider_id) override;
  base::Status DeleteCredential(const base::Context& ctx, const std::string& provider_id) override;
  base::Result<std::vector<std::string>> ListCredentialProviders(const base::Context& ctx) override;

  // --- configuration update, local LLM providers, custom ACP agents
  // (memory_store_providers.cc)
  base::Result<AppConfigResponse> UpdateAppConfig(const base::Context& ctx,
                                                  const api::UpdateAppConfigRequest& req) override;
  base::Result<api::LocalLLMProvider> UpsertLocalLLMProvider(
      const base::Context& ctx, const api::LocalLLMProvider* provider) override;
  base::Result<api::LocalLLMProvider> CreateLocalLLMProvider(
      const base::Context& ctx, const api::LocalLLMProvider* provider) override;
  base::Result<std::vector<api::LocalLLMProvider>> ListLocalLLMProviders(
      const base::Context& ctx) override;
  base::Status DeleteLocalLLMProvider(const base::Context& ctx,
                                      const std::string& provider_id) override;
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

 private:
  // Who may use a workspace: written once, when a bootstrap has materialised
  // its plan; both ids trimmed.
  struct MemoryWorkspaceOwner {
    std::string account_id;
    std::string user_id;
  };
  using IDList = std::vector<std::string>;
  // A workspace's tag vocabulary: normalised label -> entry.
  using WorkspaceTagVocabulary = std::map<std::string, api::WorkspaceTagSummary>;

  // --- internal steps of workspaces, projects and sessions
  // The workspace's projects in creation order (copies), each path tested on
  // disk when `refresh` is set.
  std::vector<WorkspaceProject> listWorkspaceProjectsByWorkspaceIDWithPathRefresh(
      const std::string& workspace_id, bool refresh) const;
  // Re-derives kind, repo root and flags of every existing project directory.
  void refreshWorkspaceProjectMetadata(const base::Context& ctx, const Workspace& workspace);
  // The workspace read shared by GetWorkspace, the stored projection and the
  // listings, run under workspaces_mu_: re-derives project metadata when
  // `refresh_metadata`, stores the normalised override and the project list
  // (paths tested on disk when `test_paths`) and answers a copy.
  base::Result<Workspace> readWorkspaceLocked(const base::Context& ctx,
                                              const std::string& workspace_id,
                                              bool refresh_metadata, bool test_paths);
  base::Result<std::optional<WorkspaceProject>> upsertWorkspaceProject(
      const base::Context& ctx, const std::string& workspace_id, api::Time now,
      const api::WorkspaceBootstrapProjectPlan& spec);
  // Holds a new session (kind, path and name rules as in the SQLite store)
  // and answers the held version.
  Session createSessionRecord(const Workspace& workspace, const WorkspaceProject* project,
                              const std::string& kind, const std::string& name,
                              const std::string& worktree_path, const std::string& branch,
                              const std::string& baseline, int64_t sequence, api::Time now);
  base::Status materializeWorkspaceBootstrapPlan(const base::Context& ctx,
                                                 const Workspace& workspace,
                                                 const api::WorkspaceBootstrapPlan& plan,
                                                 api::Time now, std::vector<std::string>& attached,
                                                 std::vector<std::string>& duplicate);
  base::Result<api::AttachWorkspaceProjectsResponse> attachWorkspaceProjectsPlan(
      const base::Context& ctx, const std::string& workspace_id,
      const api::WorkspaceBootstrapPlan* plan, bool from_request);
  // Removes a session's chats (with their archive entries), its chat list
  // and the session.
  void deleteSessionInternal(const std::string& session_id);
  void setWorkspaceLastAccessed(const std::string& workspace_id, api::Time at);

  // --- internal steps of chats (memory_store_chats.cc)
  bool isChatArchived(const std::string& chat_id) const;
  std::optional<Chat> loadChat(const std::string& chat_id) const;
  std::optional<Chat> loadActiveChat(const std::string& chat_id) const;
  // Records the archive time; false when the chat is not held or already archived.
  bool archiveChat(const std::string& chat_id, api::Time at);
  // The session's chats without an archive entry.
  int64_t countChatsBySession(const std::string& session_id) const;
  ChatSummary chatSummaryFromMemoryChat(const Chat& chat) const;

  // --- internal steps of tags (memory_store_tags.cc)
  base::Status validateMemoryChatTagScope(const std::string& chat_id,
                                          const std::string& workspace_id) const;
  api::ChatTagMutationResponse removeMemoryChatTagLocked(const std::string& chat_id,
                                                         const std::string& workspace_id,
                                                         const api::WorkspaceTagSummary& tag);

  // --- state of workspaces, projects, sessions, chats and tags
  base::ConcurrentMap<Workspace>
      workspaces_;  // workspace id -> workspace (project list as last read)
  base::ConcurrentMap<MemoryWorkspaceOwner> workspace_owners_;  // workspace id -> owner
  base::ConcurrentMap<WorkspaceProject> workspace_projects_;    // project id -> project
  base::ConcurrentMap<IDList> projects_by_workspace_;           // workspace id -> project ids
  base::ConcurrentMap<Session> sessions_;                       // session id -> session
  base::ConcurrentMap<IDList> sessions_by_workspace_;           // workspace id -> session ids
  // chat id -> chat; its message list holds the chat's messages. The chat's
  // own archived_at is never set: archived_chats_ says whether it is archived.
  base::ConcurrentMap<Chat> chats_;
  base::ConcurrentMap<api::Time> archived_chats_;  // chat id -> archive time
  base::ConcurrentMap<IDList> chats_by_session_;   // session id -> chat ids, archived included
  std::mutex chat_tags_mu_;                        // every tag change and tag listing
  // chat id -> tags, newest first; replaced whole, never changed in place.
  base::ConcurrentMap<std::vector<api::ChatTagSummary>> chat_tags_;
  base::ConcurrentMap<WorkspaceTagVocabulary> workspace_tags_;  // workspace id -> vocabulary
  // trimmed account id + NUL + trimmed workspace id -> settings
  base::ConcurrentMap<api::WorkspaceEnvironmentSettings> workspace_environment_settings_;
  // Presets, kept with the workspace state because DeleteWorkspace removes
  // them: preset id -> preset, workspace id -> preset ids.
  base::ConcurrentMap<api::Preset> presets_;
  base::ConcurrentMap<IDList> presets_by_workspace_;
  std::mutex worktree_sequence_mu_;  // ReserveNextWorktreeSequence
  std::mutex workspaces_mu_;         // the whole of each workspace read
  std::mutex mcp_signing_secret_mu_;
  std::string mcp_signing_secret_;  // empty until first asked for
  std::mutex runner_connect_secret_mu_;
  std::string runner_connect_secret_;  // empty until first asked for

  // --- configuration (memory_store.cc)
  AppConfig config_;
  std::shared_mutex config_mu_;

  // --- state of chat extras, messages, configuration, presets and forks ---
  // (presets_ and presets_by_workspace_ are declared above.)
  // Active, and its session is of the workspace.
  bool chatBelongsToWorkspace(const base::Context& ctx, const std::string& chat_id,
                              const std::string& workspace_id);
  // Active chats whose ForkedFromID is `chat_id`.
  std::vector<Chat> activeForksOf(const std::string& chat_id) const;
  bool localLLMProviderExists(const std::string& id) const {
    return local_llm_providers_.Contains(id);
  }
  // Marks a saved provider configured with its models enabled.
  void activateLocalLLMProvider(const api::LocalLLMProvider& saved);

  base::ConcurrentMap<api::ChatScratchPad> scratch_pads_;    // chat id -> the chat's one pad
  base::ConcurrentMap<api::ReviewComment> review_comments_;  // comment id -> comment
  // Every review-comment change, so MarkReviewCommentsSent can check all its
  // ids and then change all of them as one step.
  std::mutex review_comments_mu_;
  // chat id -> the chat's provider events, in append order
  base::ConcurrentMap<std::vector<api::ChatProviderEvent>> chat_provider_events_;
  // chat id + NUL + artifact id -> artifact
  base::ConcurrentMap<api::ChatAttachmentArtifact> chat_attachment_artifacts_;
  base::ConcurrentMap<api::CustomACPAgent> custom_acp_agents_;  // name -> agent
  std::mutex custom_acp_agents_mu_;  // the name check and store of CreateCustomACPAgent
  base::ConcurrentMap<std::string> credentials_;  // provider name -> API key, as given
  base::ConcurrentMap<api::LocalLLMProvider> local_llm_providers_;  // id -> provider
  // The name check and store of CreatePreset and UpdatePreset, and the
  // change of a workspace's preset list.
  std::mutex presets_mu_;
  // Source connections; a connection is stored before its credential.
  struct MemorySourceCredentialRecord {
    api::SourceCredential credential;
    secrets::EncryptedPayload payload;
  };
  base::ConcurrentMap<api::SourceConnection> source_connections_;  // connection id -> connection
  // account NUL connection NUL kind -> credential
  base::ConcurrentMap<MemorySourceCredentialRecord> source_credentials_;
  // Runner bridges: every bridge operation holds runner_bridge_mu_ from start
  // to end, so bridge operations are serialised and the maps are plain.
  std::mutex runner_bridge_mu_;
  std::map<std::string, api::RunnerBridge> runner_bridges_;  // bridge id -> bridge
  std::map<std::string, std::vector<std::string>> runner_bridges_by_account_;  // creation order
  std::map<std::string, api::RunnerBridgeEnrollment> runner_bridge_enrollments_;
  std::map<std::string, std::string> runner_bridge_enrollment_tokens_;  // digest -> enrollment id
  std::map<std::string, std::string> runner_bridge_auth_tokens_;        // digest -> bridge id
  // account NUL bridge NUL root (each trimmed) -> root
  std::map<std::string, api::RunnerBridgeApprovedRoot> runner_bridge_approved_roots_;
  // Project sources and bindings, all under project_sources_mu_ (held for
  // map work only, never around another store call).
  std::mutex project_sources_mu_;
  std::map<std::string, api::ProjectSource> project_sources_;   // source id -> source
  std::map<std::string, IDList> project_sources_by_workspace_;  // creation order
  // workspace project id -> its one current binding, active or not
  std::map<std::string, api::WorkspaceProjectSourceBinding> project_source_bindings_;
};

// The ports this store serves from its own tables (store_ports.h): the
// runner callbacks' chat reads; it has none of the database ports, so those
// stay null.
StorePorts MemoryStorePorts(MemoryStore& store);

}  // namespace velmora::api
