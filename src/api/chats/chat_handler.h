// ChatHandler: the chat routes. Create, list, read (whole or one history
// page), archive and restore, rename, scratch pads, sub-threads and the
// thread tree, the provider change and the deferred tool details.
//
//   auto chats = NewChatHandler({.store = store, .workspace_events = hub,
//                                .provider_policy = policy, ...});
//   for (auto& [name, h] : chats->Handlers()) handlers["ChatHandler." + name] = h;
//
// Every change is stored first and then announced on the workspace event
// hub; a failed announcement is logged and never changes the answer. Access
// is checked twice: by the route table and again here, with the route's own
// not-found text.
//
// Thread-safety: thread-safe; every collaborator comes at construction.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/chats/thread_command_ports.h"
#include "api/events/workspace_event_hub.h"
#include "api/serving/shared_body.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "control/providerpolicy/service.h"
#include "control/threadcommands/service.h"
#include "control/turncommands/service.h"
#include "execprovider/execution_target.h"
#include "execprovider/interfaces.h"
#include "runnerproto/acp_session.h"
#include "workflows/store.h"

namespace velmora::api {

// The running turn of a chat, as the provider change and the archive see it.
struct ChatActiveTurn {
  std::string turn_id;
};

// Which turn of a chat is running; satisfied by the in-memory turn registry.
class ChatActiveTurnGuard {
 public:
  virtual ~ChatActiveTurnGuard() = default;
  virtual std::optional<ChatActiveTurn> GetActiveTurn(const std::string& chat_id) const = 0;
};

// Stops a chat's agent process on a runner; satisfied by the execution provider.
class ChatRunnerACPStopper {
 public:
  virtual ~ChatRunnerACPStopper() = default;
  virtual base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context& ctx, const execprovider::ExecutionTarget& target,
      const runnerproto::StopACPProcessRequest& request) = 0;
};

// The stopper over an execution provider (the server's local runner).
class ExecutionProviderACPStopper final : public ChatRunnerACPStopper {
 public:
  explicit ExecutionProviderACPStopper(std::shared_ptr<execprovider::ExecutionProvider> provider)
      : provider_(std::move(provider)) {}
  base::Result<runnerproto::StopACPProcessResponse> StopACPProcess(
      const base::Context& ctx, const execprovider::ExecutionTarget& target,
      const runnerproto::StopACPProcessRequest& request) override {
    return provider_->StopACPProcess(ctx, target, request);
  }

 private:
  std::shared_ptr<execprovider::ExecutionProvider> provider_;
};

// Drops a chat's pending permission requests (their waiters are told the
// request was cancelled); satisfied by the pending-permission registry.
class ChatPendingPermissions {
 public:
  virtual ~ChatPendingPermissions() = default;
  virtual void DeleteByChat(const std::string& chat_id) = 0;
};

// What workflow agent chats read of an instance: its workspace and its
// stored configuration (the project scope).
using ChatWorkflowInstance = workflows::WorkflowInstance;
class ChatWorkflowStore {
 public:
  virtual ~ChatWorkflowStore() = default;
  // ErrWorkflowStoreNotFound for an unknown or inactive instance.
  virtual base::Result<ChatWorkflowInstance> GetInstance(const base::Context& ctx,
                                                         const std::string& instance_id) = 0;
  // The agent names of the workflow's definition.
  virtual base::Result<std::vector<std::string>> GetWorkflowAgents(
      const base::Context& ctx, const std::string& workflow_id) = 0;
};

// The chat's workflow reads over the workflow store; null without one.
std::shared_ptr<ChatWorkflowStore> NewChatWorkflowStore(
    std::shared_ptr<workflows::ArtifactStore> store);

// What the chat routes work with. The server gives every member but the
// optional ones; a handler without a collaborator skips what it does (no
// announcement without a hub, every provider refused without a policy).
struct ChatHandlerDeps {
  std::shared_ptr<api::Store> store;
  std::shared_ptr<WorkspaceEventHub> workspace_events;
  std::shared_ptr<const providerpolicy::Service> provider_policy;
  std::shared_ptr<ChatRunnerACPStopper> runner_acp_stopper;
  std::shared_ptr<const ChatActiveTurnGuard> active_turns;
  // The turn commands that cancel a chat's running turn before it is archived.
  std::shared_ptr<turncommands::TurnPort> turn_commands;
  std::shared_ptr<ChatPendingPermissions> pending_permissions;  // optional
  std::shared_ptr<ChatWorkflowStore> workflows;                 // optional
  // The deferred tool details of history pages (optional: without them a
  // page carries its tool output and the details route finds none).
  ChatToolDetailsStore* tool_details = nullptr;
  // Sub-thread creation (optional: without it creation is refused).
  persistence::ThreadTopologyRepository* thread_topology = nullptr;
  log::Logger logger = log::Default();
};

class ChatHandler : public std::enable_shared_from_this<ChatHandler> {
 public:
  explicit ChatHandler(ChatHandlerDeps deps);

  // Operation name → endpoint, under the route table's "ChatHandler." names.
  std::map<std::string, http::Handler> Handlers();

  // Whether the provider policy routes that type and name; false without one.
  bool isValidProvider(const base::Context& ctx, const std::string& type,
                       const std::string& name) const;
  // No error for a chat that is no workflow agent chat; else the first
  // refusal of the workflow agent rules.
  base::Status validateWorkflowAgentChat(const base::Context& ctx, const std::string& session_id,
                                         const std::string& provider_type,
                                         const std::string& provider_name, const std::string& model,
                                         const std::string& workflow_instance_id,
                                         const std::string& agent_name) const;

 private:
  void createChat(http::ResponseWriter& w, http::Request& r) const;
  void listChats(http::ResponseWriter& w, http::Request& r) const;
  void getChat(http::ResponseWriter& w, http::Request& r) const;
  void deleteChat(http::ResponseWriter& w, http::Request& r) const;
  void restoreChat(http::ResponseWriter& w, http::Request& r) const;
  void listArchivedChats(http::ResponseWriter& w, http::Request& r) const;
  void updateChatTitle(http::ResponseWriter& w, http::Request& r) const;
  void getScratchPad(http::ResponseWriter& w, http::Request& r) const;
  void updateScratchPad(http::ResponseWriter& w, http::Request& r) const;
  void listSubthreads(http::ResponseWriter& w, http::Request& r) const;
  void createSubthread(http::ResponseWriter& w, http::Request& r) const;
  void getThreadTree(http::ResponseWriter& w, http::Request& r) const;
  void listRootThreads(http::ResponseWriter& w, http::Request& r) const;
  void updateChatProvider(http::ResponseWriter& w, http::Request& r) const;
  void getChatToolDetails(http::ResponseWriter& w, http::Request& r) const;

  void publishChatLifecycleEvent(const std::string& workspace_id, const std::string& type,
                                 const std::string& chat_id, const std::string& session_id) const;
  void publishChatTitleUpdateEvent(const std::string& workspace_id, const std::string& chat_id,
                                   const std::string& title) const;
  void publishChatProviderUpdateEvent(const std::string& workspace_id, const std::string& chat_id,
                                      const std::string& type, const std::string& name,
                                      const std::optional<std::string>& model) const;
  void stopRunnerACPProcess(const base::Context& ctx, const std::string& workspace_id,
                            const std::string& chat_id, const std::string& reason,
                            const std::string& expected, const std::string& requested) const;
  void cancelRunningTurnForArchive(const base::Context& ctx,
                                   const ThreadCommandTarget& target) const;

  std::shared_ptr<api::Store> store_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
  log::Logger logger_;
  std::shared_ptr<WorkspaceEventHub> hub_;
  std::shared_ptr<const providerpolicy::Service> policy_;
  std::shared_ptr<ChatRunnerACPStopper> stopper_;
  std::shared_ptr<const ChatActiveTurnGuard> active_turns_;
  std::shared_ptr<turncommands::TurnPort> turn_commands_;
  std::shared_ptr<ChatPendingPermissions> pending_;
  std::shared_ptr<ChatWorkflowStore> workflows_;
  ChatToolDetailsStore* tool_details_;
  std::unique_ptr<ThreadCommandPorts> thread_ports_;
  std::unique_ptr<threadcommands::Service> threads_;
  // The chat reads' texts, shared by the requests that read one at once.
  std::unique_ptr<SharedMade<std::string>> chat_bodies_ =
      std::make_unique<SharedMade<std::string>>();
};

std::shared_ptr<ChatHandler> NewChatHandler(ChatHandlerDeps deps);

}  // namespace velmora::api
