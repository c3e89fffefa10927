/*
 * Adapts the chat store, the thread topology repository, the workspace event hub and the authority
 * service to the interfaces that the thread command service calls. A caller first resolves a chat
 * id into actor, workspace, chat and session, then hands that scope to the service, which works
 * through the ports built here. Store and repository failures of the commands are translated into
 * the service's own errors on the way back. The adapters are owned by one object, and the service
 * receives plain pointers to them.
 */
#include "api/chats/thread_command_ports.h"

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/serving/workspace_authorizer.h"
#include "base/strings.h"
#include "domain/chatdomain/ids.h"
#include "persistence/agent_run_repository.h"
#include "persistence/errors.h"
#include "persistence/subthread_repository.h"

namespace velmora::api {

// Translates by error identity, not by text. The API layer and the persistence layer each have
// their own not-found error, so both are tested; a success or an unlisted error is returned as
// given, which keeps its message for the caller.
base::Status mapThreadCommandStoreError(const base::Status& result) {
  if (result) return result;
  const base::Error& err = result.error();
  if (base::Is(err, ErrNotFound) || base::Is(err, persistence::ErrNotFound)) {
    return base::Fail(threadcommands::ErrNotFound);
  }
  // These three refusals mean that the records named by a command do not belong together, so they
  // share one error.
  if (base::Is(err, persistence::ErrThreadTopologyOwnershipMismatch) ||
      base::Is(err, persistence::ErrThreadTopologyInvalid) ||
      base::Is(err, persistence::ErrAgentRunOwnershipMismatch)) {
    return base::Fail(threadcommands::ErrScopeMismatch);
  }
  return result;
}

// Works from the chat outwards: the chat's metadata names its session, and the session names the
// workspace. The actor is read first, so a request without one fails before the store is touched.
base::Result<ThreadCommandTarget> resolveThreadCommandTarget(const base::Context& ctx,
                                                             api::Store& store,
                                                             const std::string& chat_id,
                                                             bool include_archived) {
  auto [actor, actor_status] = ActorFromContext(ctx);
  VM_RETURN_IF_ERROR(actor_status);
  std::string id = base::Trimmed(chat_id);
  if (id.empty()) return base::Fail(ErrNotFound);
  // Only the archived variant finds a chat that has been archived, which a restore needs; with the
  // live lookup such a chat could not be resolved.
  auto meta =
      include_archived ? store.GetChatMetaIncludingArchived(ctx, id) : store.GetChatMeta(ctx, id);
  if (!meta) return base::Fail(meta.error());
  VM_ASSIGN_OR_RETURN(Session session, store.GetSession(ctx, meta->session_id));
  std::string workspace = base::Trimmed(session.workspace_id);
  // A session without a workspace gives no scope to check a command against, so the chat is
  // answered as not found.
  if (workspace.empty()) return base::Fail(ErrNotFound);
  return ThreadCommandTarget{
      .actor = actor, .workspace_id = workspace, .chat_id = id, .session_id = session.id};
}

// Passes title changes, archiving and restoring straight to the store. It checks no access itself;
// that is the task of the authority port.
class ThreadCommandPorts::Threads final : public threadcommands::ThreadPort {
 public:
  explicit Threads(std::shared_ptr<api::Store> store) : store_(std::move(store)) {}
  base::Status UpdateTitle(const base::Context& ctx, const std::string& chat_id,
                           const std::string& title) override {
    return mapThreadCommandStoreError(store_->UpdateChatTitle(ctx, chat_id, title));
  }
  base::Status Archive(const base::Context& ctx, const std::string& chat_id) override {
    // Archiving is the store's DeleteChat, and RestoreChat below is its counterpart.
    return mapThreadCommandStoreError(store_->DeleteChat(ctx, chat_id));
  }
  base::Status Restore(const base::Context& ctx, const std::string& chat_id) override {
    return mapThreadCommandStoreError(store_->RestoreChat(ctx, chat_id));
  }

 private:
  std::shared_ptr<api::Store> store_;
};

// Creates child threads through the topology repository, which it borrows and does not own.
class ThreadCommandPorts::Subthreads final : public threadcommands::SubthreadPort {
 public:
  explicit Subthreads(persistence::ThreadTopologyRepository* topology) : topology_(topology) {}
  base::Result<threadcommands::Subthread> CreateSubthread(
      const base::Context& ctx, const threadcommands::CreateSubthreadRecord& r) override {
    if (topology_ == nullptr) return base::Fail(threadcommands::ErrSubthreadsPortUnavailable);
    // The record is copied field by field into the repository's command, so a field added to one
    // must be added here as well to reach the other.
    persistence::CreateSubthreadCommand cmd{
        .account_id = r.account_id,
        .workspace_id = r.workspace_id,
        .parent_chat_id = r.parent_chat_id,
        .relation_kind = r.relation_kind,
        .title = r.title,
        .provider_type = r.provider_type,
        .provider_name = r.provider_name,
        .model = r.model,
        .workspace_project_id = r.workspace_project_id,
        .workflow_instance_id = r.workflow_instance_id,
        .agent_name = r.agent_name,
        .parent_agent_run_id = r.parent_agent_run_id,
        .automation_run_id = r.automation_run_id,
        .task_run_id = r.task_run_id,
        .agent_run_trigger = r.agent_run_trigger,
        .system_actor = r.system_actor,
        .source_artifact_id = r.source_artifact_id,
        .created_by_user_id = r.created_by_user_id,
    };
    auto made = topology_->CreateSubthread(ctx, cmd);
    // The mapper takes and returns a status, so the error is wrapped in a failed one and taken out
    // again. A failed status never maps to a success, so reading the error is valid.
    if (!made) return base::Fail(mapThreadCommandStoreError(base::Fail(made.error())).error());
    // Both chat ids are normalized with the "chat" kind before they leave this layer; the
    // relationship and run ids are passed on as the repository returned them.
    VM_ASSIGN_OR_RETURN(std::string child, chatdomain::normalizeID(made->child_chat_id, "chat"));
    VM_ASSIGN_OR_RETURN(std::string root, chatdomain::normalizeID(made->root_chat_id, "chat"));
    return threadcommands::Subthread{.child_chat_id = child,
                                     .relationship_id = made->relationship_id,
                                     .root_chat_id = root,
                                     .agent_run_id = made->agent_run_id};
  }

 private:
  persistence::ThreadTopologyRepository* topology_;
};

// Announces a new child thread to the workspace. Its publish method returns Ok on every path, so
// an announcement cannot turn a finished creation into a failure.
class ThreadCommandPorts::SubthreadEvents final : public threadcommands::SubthreadEventPort {
 public:
  SubthreadEvents(HubFunc hub, log::Logger logger)
      : hub_(std::move(hub)), logger_(std::move(logger)) {}
  base::Status PublishSubthreadCreated(const base::Context&,
                                       const threadcommands::SubthreadCreatedEvent& e) override {
    // The hub is read at each call: it is assigned after the ports exist.
    std::shared_ptr<WorkspaceEventHub> hub = hub_ ? hub_() : nullptr;
    // Without a hub function, or while it yields no hub, there is nobody to tell and the event is
    // dropped without a log line.
    if (!hub) return base::Ok();
    // The ordered JSON type keeps the members in the order written here.
    nlohmann::ordered_json data{{"root_chat_id", e.root_chat_id},
                                {"parent_chat_id", e.parent_chat_id},
                                {"child_chat_id", e.child_chat_id},
                                {"relationship_id", e.relationship_id},
                                {"relation_kind", e.relation_kind}};
    auto published =
        hub->PublishChatEvent(e.workspace_id, e.child_chat_id, "subthread_created", data);
    // The child is stored by now: a failed announcement is logged, as every
    // other publish of the chat routes, so the client is answered 201 and
    // never retries into a duplicate child.
    if (!published) {
      logger_.Warn("failed to publish subthread created workspace event",
                   {log::String("workspace_id", e.workspace_id),
                    log::String("chat_id", e.child_chat_id), log::Err(published.error())});
    }
    return base::Ok();
  }

 private:
  HubFunc hub_;
  log::Logger logger_;
};

// Answers whether an actor may act on a thread, by one path for live chats and another for
// archived ones.
class ThreadCommandPorts::Authority final : public threadcommands::AuthorityPort {
 public:
  // The store is copied, not moved, because the second initializer still needs it.
  explicit Authority(std::shared_ptr<api::Store> store)
      : store_(store), service_{.port = NewAPIAuthorityPort(store)} {}

  base::Status AuthorizeThread(const base::Context& ctx, const actordomain::Actor& actor,
                               const std::string& workspace_id,
                               const std::string& chat_id) override {
    if (!store_) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
    return mapAuthorityError(service_.AuthorizeChatInWorkspace(ctx, actor, chat_id, workspace_id));
  }

  // The authority service sees live chats only, so this check reads the
  // store itself. A chat of another workspace is "not found", never
  // "access denied", so the answer does not reveal that it exists.
  base::Status AuthorizeArchivedThread(const base::Context& ctx, const actordomain::Actor& actor,
                                       const std::string& workspace_id,
                                       const std::string& chat_id) override {
    if (!store_) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
    VM_ASSIGN_OR_RETURN(ChatMeta meta, store_->GetChatMetaIncludingArchived(ctx, chat_id));
    VM_ASSIGN_OR_RETURN(Session session, store_->GetSession(ctx, meta.session_id));
    std::string workspace = base::Trimmed(session.workspace_id);
    // The workspace given is compared as it stands with the trimmed stored one, so it must arrive
    // trimmed, as resolveThreadCommandTarget delivers it.
    if (workspace.empty() || workspace != workspace_id) return base::Fail(ErrNotFound);
    // Belonging to the workspace is not enough: the actor's account and user must also have access
    // to it. The store's error is translated first, then the authority error that results.
    return mapAuthorityError(mapStoreAuthorityError(
        store_->AuthorizeWorkspaceAccess(ctx, workspace, actor.account_id, actor.user_id)));
  }

 private:
  std::shared_ptr<api::Store> store_;
  authority::Service service_;
};

// The store is shared by the thread and authority ports, while the hub function and logger are
// moved into the event port.
ThreadCommandPorts::ThreadCommandPorts(std::shared_ptr<api::Store> store,
                                       persistence::ThreadTopologyRepository* topology, HubFunc hub,
                                       log::Logger logger)
    : threads_(std::make_unique<Threads>(store)), authority_(std::make_unique<Authority>(store)) {
  // Creation and announcement come as a pair: either both ports exist or both stay null.
  if (store && topology != nullptr) {
    subthreads_ = std::make_unique<Subthreads>(topology);
    events_ = std::make_unique<SubthreadEvents>(std::move(hub), std::move(logger));
  }
}

// Defined here because the nested classes are complete only in this file, and unique_ptr needs the
// complete type to delete them.
ThreadCommandPorts::~ThreadCommandPorts() = default;

// The pointers stay owned by this object, so it must outlive any service built from them. The two
// sub-thread pointers are null when those ports were not built.
threadcommands::Ports ThreadCommandPorts::Ports() const {
  return {.threads = threads_.get(),
          .subthreads = subthreads_.get(),
          .subthread_events = events_.get(),
          .authority = authority_.get()};
}

}  // namespace velmora::api
