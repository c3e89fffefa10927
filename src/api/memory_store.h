// MemoryStore: the API store kept in process memory (driver "memory").
//
// Nothing survives the process; used for tests and for running without a
// database file. Its configuration starts from the same defaults as the
// SQLite store's. The record operations are implemented one file per area
// (memory_store_workspaces.cc, ...); those not built yet answer
// ErrNotImplemented.
//
//   auto store = std::make_shared<MemoryStore>();
//   AppConfigResponse cfg = store->GetAppConfig(ctx);
//
// Thread-safety: safe for concurrent use; `config_mu_` guards the
// configuration record (readers shared, changes exclusive).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/store_interface/store.h"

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

// Declares one object that serves the main store interface and seven narrower capability
// interfaces over the same in-process state. A caller holding the main interface asks for a
// capability through an As method and gets this same object under another base type, so a change
// made through one view belongs to the others too. Failures travel in Result and Status values,
// while methods returning a plain bool, void or bare record cannot report one. The mutex member
// makes the object impossible to copy or move, so it is passed around by pointer or reference.
class MemoryStore : public store_interface::Store,
                    public store_interface::WorkspaceStoredProjectionStore,
                    public store_interface::WorkspaceProjectStoredProjectionStore,
                    public store_interface::workspaceAccountIDResolver,
                    public store_interface::projectSourceWorkspaceAccountResolver,
                    public store_interface::runnerCallbackChatReader,
                    public store_interface::runnerCallbackResumeCheckpointWriter,
                    public store_interface::acpIdleTimeoutDefaultSetter {
 public:
  // Takes no settings: the configuration record is default-constructed, so its first values are
  // those that AppConfig gives its own members.
  MemoryStore() = default;

  // --- lifecycle: nothing to release.
  base::Status Close() override;
  // The literal has static storage, so a caller may keep the pointer even after the store is gone.
  const char* Driver() const override { return "memory"; }

  // --- capabilities offered without a database
  store_interface::WorkspaceStoredProjectionStore* AsWorkspaceStoredProjectionStore() override {
    // The pointer is borrowed: it is valid as long as the store is, and the caller must not delete
    // it. Its address can differ from that of the store, because the conversion selects another
    // base subobject.
    return this;
  }
  store_interface::WorkspaceProjectStoredProjectionStore* AsWorkspaceProjectStoredProjectionStore()
      override {
    return this;
  }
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
  // Adding a capability takes two edits, the base class in the list above and an override here.
  // Returning this compiles just when that base is in the list.
  store_interface::acpIdleTimeoutDefaultSetter* AsACPIdleTimeoutDefaultSetter() override {
    return this;
  }

  // --- workspaces and projects (memory_store_workspaces.cc)
  base::Result<Workspace> GetWorkspace(const base::Context& ctx,
                                       const std::string& workspace_id) override;
  // The vector is returned by value, so the caller owns it and may change it without touching the
  // store.
  base::Result<std::vector<Workspace>> ListWorkspaces(const base::Context& ctx) override;
  // A plain bool leaves no room for an error, so a caller that needs to tell a failed lookup from
  // an absent workspace should use GetWorkspace.
  bool WorkspaceExists(const base::Context& ctx, const std::string& workspace_id) override;
  base::Status TouchWorkspaceLastAccessed(const base::Context& ctx,
                                          const std::string& workspace_id) override;
  base::Status DeleteWorkspace(const base::Context& ctx, const std::string& workspace_id) override;
  // The trailing underscore keeps the parameter apart from the override specifier; it is an
  // argument and not a member.
  base::Result<Workspace> UpdateWorkspaceWorktreePolicyOverride(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& override_) override;
  // GetWorkspaceProjectStoredProjection has the same arguments and result type, so calling one in
  // place of the other compiles without complaint.
  base::Result<WorkspaceProject> GetWorkspaceProject(const base::Context& ctx,
                                                     const std::string& project_id) override;
  base::Result<std::vector<WorkspaceProject>> ListWorkspaceProjects(
      const base::Context& ctx, const std::string& workspace_id) override;
  // A refusal comes back as an error Status, so a caller that drops the result has checked
  // nothing. The order is workspace, account, user; all three are strings, and the compiler cannot
  // catch a swap.
  base::Status AuthorizeWorkspaceAccess(const base::Context& ctx, const std::string& workspace_id,
                                        const std::string& account_id,
                                        const std::string& user_id) override;
  // Takes no user id, unlike the workspace check above, so the decision cannot depend on which
  // member of the account is asking.
  base::Status AuthorizeChatForAccount(const base::Context& ctx, const std::string& chat_id,
                                       const std::string& account_id) override;
  // This method and the next have the same signature but serve different secrets, so a mix-up
  // shows at run time and not when compiling.
  base::Result<std::string> GetOrCreateMCPSigningSecret(const base::Context& ctx) override;
  base::Result<std::string> GetOrCreateRunnerConnectSecret(const base::Context& ctx) override;
  // Same arguments and result type as GetWorkspace; the choice between the two reads is visible in
  // the method name alone.
  base::Result<Workspace> GetWorkspaceStoredProjection(const base::Context& ctx,
                                                       const std::string& workspace_id) override;
  base::Result<std::vector<Workspace>> ListWorkspacesStoredProjection(
      const base::Context& ctx) override;
  base::Result<WorkspaceProject> GetWorkspaceProjectStoredProjection(
      const base::Context& ctx, const std::string& project_id) override;
  // An error and an empty account id are separate outcomes, and a caller has to consider both
  // before using the string.
  base::Result<std::string> WorkspaceAccountID(const base::Context& ctx,
                                               const std::string& workspace_id) override;
  // Here the account comes before the workspace, the reverse of AuthorizeWorkspaceAccess. Both are
  // strings, so arguments copied from one call to the other compile in the wrong order.
  base::Result<store_interface::WorkspaceEnvironmentSettings> GetWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id,
      const std::string& workspace_id) override;
  base::Result<store_interface::WorkspaceEnvironmentSettings> UpdateWorkspaceEnvironmentSettings(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const store_interface::UpdateWorkspaceEnvironmentSettingsRequest& request) override;

  // --- startup state and presets (memory_store_presets.cc)
  base::Result<store_interface::StartupState> GetStartupState(const base::Context& ctx) override;
  // Creating and listing presets take a workspace, but reading, updating and deleting take the
  // preset id alone, so preset ids have to be unique across workspaces.
  base::Result<store_interface::Preset> CreatePreset(
      const base::Context& ctx, const std::string& workspace_id,
      const store_interface::CreatePresetRequest& request) override;
  base::Result<store_interface::Preset> GetPreset(const base::Context& ctx,
                                                  const std::string& preset_id) override;
  base::Result<std::vector<store_interface::Preset>> ListPresets(
      const base::Context& ctx, const std::string& workspace_id) override;
  base::Result<store_interface::Preset> UpdatePreset(
      const base::Context& ctx, const std::string& preset_id,
      const store_interface::UpdatePresetRequest& request) override;
  base::Status DeletePreset(const base::Context& ctx, const std::string& preset_id) override;

  // --- sessions (memory_store_sessions.cc)
  base::Result<Session> CreateSessionForWorkspaceProjectWithKind(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_kind,
      const std::string& name, const std::string& worktree_path, const std::string& worktree_branch,
      const std::string& worktree_baseline, int64_t worktree_sequence) override;
  base::Result<Session> GetSession(const base::Context& ctx,
                                   const std::string& session_id) override;
  // The result has no separate outcome for a workspace without sessions, unlike
  // FindDefaultSession, which wraps its answer in an optional.
  base::Result<Session> GetLastSession(const base::Context& ctx,
                                       const std::string& workspace_id) override;
  base::Result<std::vector<Session>> ListSessions(const base::Context& ctx,
                                                  const std::string& workspace_id,
                                                  const ListSessionsOptions& options) override;
  // There are three outcomes: an error, success with an empty optional, and success with a
  // session. A caller has to check both layers before it reads the session.
  base::Result<std::optional<Session>> FindDefaultSession(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& workspace_project_id) override;
  // The answer is an int64, the type of the worktree_sequence argument of the session creation
  // above, so it can be passed on without narrowing.
  base::Result<int64_t> ReserveNextWorktreeSequence(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    int64_t at_least) override;
  base::Status SoftDeleteSession(const base::Context& ctx, const std::string& session_id) override;
  bool SessionExists(const base::Context& ctx, const std::string& session_id) override;

  // --- chats and forks (memory_store_chats.cc)
  base::Result<Chat> GetChat(const base::Context& ctx, const std::string& chat_id) override;
  // GetChat has the same signature, and so does the ChatMeta pair below within itself. The
  // compiler cannot notice when the wrong variant of a pair is called.
  base::Result<Chat> GetChatIncludingArchived(const base::Context& ctx,
                                              const std::string& chat_id) override;
  base::Result<ChatMeta> GetChatMeta(const base::Context& ctx, const std::string& chat_id) override;
  base::Result<ChatMeta> GetChatMetaIncludingArchived(const base::Context& ctx,
                                                      const std::string& chat_id) override;
  // Keyed by session, while the two listings below are keyed by workspace. All three take a plain
  // string and return the same type, so the wrong kind of id still compiles.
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
  // An empty optional and an empty string are different inputs for the model: the first gives no
  // model at all, the second gives one with no text.
  base::Status UpdateChatProvider(const base::Context& ctx, const std::string& chat_id,
                                  const std::string& provider_type,
                                  const std::string& provider_name,
                                  const std::optional<std::string>& model) override;
  base::Status UpdateChatResumeCheckpoint(const base::Context& ctx, const std::string& chat_id,
                                          const ChatResumeCheckpoint& checkpoint) override;
  base::Status UpdateChatWorkflowTransport(const base::Context& ctx, const std::string& chat_id,
                                           const std::string& transport) override;
  // There is no activity repository in this store, so a caller must test the pointer before using
  // it. Code that works with the SQLite store can otherwise dereference null here.
  storage::ChatGitActivityRepository* ChatGitActivityRepository() override { return nullptr; }
  base::Result<int64_t> GetChatForkCount(const base::Context& ctx,
                                         const std::string& chat_id) override;

  // --- chat side records (memory_store_chats.cc)
  base::Result<Chat> CreateChat(const base::Context& ctx,
                                const store_interface::CreateChatRequest& request) override;
  // Chat and user ids together select the pad, chat first.
  base::Result<store_interface::ChatScratchPad> GetChatScratchPad(
      const base::Context& ctx, const std::string& chat_id, const std::string& user_id) override;
  // Takes the content as one string with no offset or earlier version, so an edit is sent as the
  // whole text, and the call has no means to show that the pad changed in between.
  base::Result<store_interface::ChatScratchPad> UpdateChatScratchPad(
      const base::Context& ctx, const std::string& chat_id, const std::string& user_id,
      const std::string& content) override;
  base::Status AddChatProviderEvent(const base::Context& ctx,
                                    const store_interface::ChatProviderEvent& event) override;
  // The argument is const and stays as the caller built it, so values the store fills in can be
  // seen in the returned record alone.
  base::Result<store_interface::ChatAttachmentArtifact> CreateChatAttachmentArtifact(
      const base::Context& ctx, const store_interface::ChatAttachmentArtifact& artifact) override;
  base::Result<store_interface::ChatAttachmentArtifact> GetChatAttachmentArtifact(
      const base::Context& ctx, const std::string& chat_id,
      const std::string& artifact_id) override;
  // The caller supplies the time, as it does with now in the listing below, so touching and expiry
  // can be driven from one clock and a test can use fixed times.
  base::Status TouchChatAttachmentArtifact(const base::Context& ctx, const std::string& chat_id,
                                           const std::string& artifact_id,
                                           store_interface::Time at) override;
  // Listing and removing are separate steps: a cleanup reads a batch of at most limit records,
  // then deletes them one by one with the chat and artifact ids of each.
  base::Result<std::vector<store_interface::ChatAttachmentArtifact>>
  ListExpiredChatAttachmentArtifacts(const base::Context& ctx, store_interface::Time now,
                                     int limit) override;
  base::Status DeleteChatAttachmentArtifact(const base::Context& ctx, const std::string& chat_id,
                                            const std::string& artifact_id) override;

  // --- thread tree (memory_store_threads.cc)
  base::Result<store_interface::SubthreadsResponse> ListSubthreads(
      const base::Context& ctx, const std::string& chat_id) override;
  base::Result<store_interface::ThreadTreeResponse> GetThreadTree(
      const base::Context& ctx, const std::string& chat_id) override;
  // Starts from a workspace, while the two reads above start from a chat.
  base::Result<store_interface::RootThreadsResponse> ListRootThreads(
      const base::Context& ctx, const std::string& workspace_id) override;

  // --- forks and lineage (memory_store_forks.cc)
  base::Result<store_interface::ForkChatResponse> ForkChat(
      const base::Context& ctx, const std::string& source_chat_id,
      const store_interface::ForkChatRequest& request) override;
  base::Result<store_interface::ChatForksResponse> GetChatForks(
      const base::Context& ctx, const std::string& chat_id) override;
  base::Result<store_interface::ChatLineageResponse> GetChatLineage(
      const base::Context& ctx, const std::string& chat_id) override;

  // --- review comments (memory_store_review_comments.cc)
  base::Result<store_interface::ReviewComment> CreateReviewComment(
      const base::Context& ctx, const std::string& workspace_id,
      const store_interface::CreateReviewCommentRequest& request) override;
  // Comments are addressed by workspace and comment id together, unlike presets, whose own id is
  // enough.
  base::Result<store_interface::ReviewComment> GetReviewComment(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& comment_id) override;
  base::Result<std::vector<store_interface::ReviewComment>> ListReviewComments(
      const base::Context& ctx, const std::string& workspace_id,
      const store_interface::ReviewCommentListFilter& filter) override;
  base::Result<store_interface::ReviewComment> UpdateReviewComment(
      const base::Context& ctx, const std::string& workspace_id, const std::string& comment_id,
      const store_interface::UpdateReviewCommentRequest& request) override;
  base::Result<store_interface::ReviewComment> DismissReviewComment(
      const base::Context& ctx, const std::string& workspace_id,
      const std::string& comment_id) override;
  // One Status answers for the whole list, so a failure does not by itself say which ids were
  // marked. The single record applies to all the ids given.
  base::Status MarkReviewCommentsSent(
      const base::Context& ctx, const std::string& workspace_id,
      const std::vector<std::string>& comment_ids,
      const store_interface::ReviewCommentsSentRecord& record) override;

  // --- messages (memory_store_messages.cc)
  base::Status AddMessage(const base::Context& ctx, const std::string& chat_id,
                          const Message& message) override;
  // There is no separate message id argument, so the message passed in has to carry the id of the
  // one to change.
  base::Status UpdateMessage(const base::Context& ctx, const std::string& chat_id,
                             const Message& message) override;
  // The duration is in milliseconds, while the idle timeout further down is in seconds; both are
  // int64, so the units need care.
  base::Status SetMessageTurnDuration(const base::Context& ctx, const std::string& chat_id,
                                      const std::string& message_id, int64_t duration_ms) override;
  base::Result<std::string> GetAssistantMessageIDForTurn(const base::Context& ctx,
                                                         const std::string& chat_id,
                                                         const std::string& turn_id) override;
  base::Result<std::vector<Message>> GetMessages(const base::Context& ctx,
                                                 const std::string& chat_id) override;
  // The Result itself tests true when the call succeeded, whatever the answer is. A caller has to
  // check for an error first and then read the bool inside; testing the Result alone would take an
  // empty chat for one with messages.
  base::Result<bool> HasMessages(const base::Context& ctx, const std::string& chat_id) override;

  // --- application configuration and credentials (memory_store.cc)
  AppConfigResponse GetAppConfig(const base::Context& ctx) override;
  // One call serves both directions, with true to set the mark and false to clear it. It returns
  // nothing, so a caller that must know the outcome has to read the configuration again.
  void SetProviderConfigured(const base::Context& ctx, const std::string& provider_id,
                             bool configured) override;
  void SetACPIdleTimeoutDefault(int64_t seconds) override;
  base::Status SetCredential(const base::Context& ctx, const std::string& provider_id,
                             const std::string& value) override;
  base::Result<std::string> GetCredential(const base::Context& ctx,
                                          const std::string& provider_id) override;
  base::Status DeleteCredential(const base::Context& ctx, const std::string& provider_id) override;
  // Returns plain strings with no values beside them, so a caller can show which providers have a
  // credential without reading one.
  base::Result<std::vector<std::string>> ListCredentialProviders(const base::Context& ctx) override;

  // --- configuration update, local LLM providers, custom ACP agents
  // (memory_store_providers.cc)
  base::Result<AppConfigResponse> UpdateAppConfig(
      const base::Context& ctx, const store_interface::UpdateAppConfigRequest& req) override;
  // The provider comes as a pointer, unlike the references used elsewhere here, so null is a
  // possible input and has to be tested before the record is read.
  base::Result<store_interface::LocalLLMProvider> UpsertLocalLLMProvider(
      const base::Context& ctx, const store_interface::LocalLLMProvider* provider) override;
  base::Result<std::vector<store_interface::LocalLLMProvider>> ListLocalLLMProviders(
      const base::Context& ctx) override;
  base::Status DeleteLocalLLMProvider(const base::Context& ctx,
                                      const std::string& provider_id) override;
  base::Result<store_interface::CustomACPAgent> CreateCustomACPAgent(
      const base::Context& ctx, const store_interface::CustomACPAgent& agent) override;
  base::Result<store_interface::CustomACPAgent> GetCustomACPAgent(const base::Context& ctx,
                                                                  const std::string& name) override;
  base::Result<std::vector<store_interface::CustomACPAgent>> ListCustomACPAgents(
      const base::Context& ctx) override;
  // The name argument selects the agent, and the changes come in a request type of their own, so a
  // full agent record cannot be passed here by mistake.
  base::Result<store_interface::CustomACPAgent> UpdateCustomACPAgent(
      const base::Context& ctx, const std::string& name,
      const store_interface::UpdateCustomACPAgentRequest& req) override;
  base::Status DeleteCustomACPAgent(const base::Context& ctx, const std::string& name) override;
  // Separate from DeleteCustomACPAgent and with its own Status, so one of the two can succeed
  // while the other fails, and a caller has to look at both.
  base::Status PruneACPProviderReferences(const base::Context& ctx,
                                          const std::string& name) override;

 private:
  // Read and changed under config_mu_. Callers get an AppConfigResponse by value, so no reference
  // to this record needs to leave the lock.
  AppConfig config_;
  // Not mutable, so a const method could not lock it. It is not recursive either: a thread that
  // holds it, even shared, must release it before asking for exclusive access, or it can block
  // itself forever.
  std::shared_mutex config_mu_;
};

}  // namespace velmora::api
