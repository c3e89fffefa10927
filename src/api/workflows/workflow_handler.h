// The workflow routes for clients: the registered workflows, activation and
// deactivation in a workspace, a workspace's active workflows, and the
// contents of an active instance (artifacts, ready work, claims, completion,
// relations, audit events, chat links, agent runs). Reads go to the stores;
// activation through the activation service; every other change through the
// command layer built for the request.
//
//   auto h = NewWorkflowHandler({.store = store, .workflow_store = ports.artifacts,
//                                .instance_configs = ports.instance_configs,
//                                .loader = loader, .authorizer = authorizer});
//   for (auto& [op, fn] : h->Handlers()) handlers["WorkflowHandler." + op] = fn;
//
// Thread-safety: immutable after construction; serves requests at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/response_writer.h"
#include "workflows/activation.h"
#include "workflows/store.h"

namespace velmora::persistence {
class AgentRunRepository;
}

namespace velmora::api {

// True for the store's and validators' refusals of bad artifact data, types,
// phases, statuses, parents and relations, told by their texts.
bool isWorkflowBadRequest(const base::Error& err);

// The one mapping of workflow errors to answers (404, 409, 400 or 500).
void writeWorkflowError(http::ResponseWriter& w, const base::Error& err);

struct WorkflowHandlerDeps {
  std::shared_ptr<Store> store;
  // The workspaces an identity may use (StorePorts::authorized_workspaces);
  // null: the listing is not narrowed to them.
  AuthorizedWorkspaceLister* authorized_workspaces = nullptr;
  std::shared_ptr<workflows::ArtifactStore> workflow_store;
  // Stores an activation's project scope; without it a scoped activation is
  // refused. The workflow store's own port (WorkflowStorePorts).
  std::shared_ptr<workflows::WorkflowInstanceConfigStore> instance_configs;
  // Built-ins and drafts, for activation.
  std::shared_ptr<workflows::WorkflowDefinitionLoader> loader;
  // The server always gives one; without it every route is refused.
  std::shared_ptr<const WorkspaceAuthorizer> authorizer;
  // The server's own agent runs, listed before the workflow store's; none:
  // only the workflow store's are listed.
  persistence::AgentRunRepository* agent_runs = nullptr;
};

class WorkflowHandler : public std::enable_shared_from_this<WorkflowHandler> {
 public:
  explicit WorkflowHandler(WorkflowHandlerDeps deps);

  // Operation name → endpoint, under the route table's "WorkflowHandler." names.
  std::map<std::string, http::Handler> Handlers();

 private:
  void listWorkflows(http::ResponseWriter& w, http::Request& r) const;
  void getWorkflow(http::ResponseWriter& w, http::Request& r) const;
  void activateWorkflow(http::ResponseWriter& w, http::Request& r) const;
  void listWorkspaceWorkflows(http::ResponseWriter& w, http::Request& r) const;
  void deactivateWorkflow(http::ResponseWriter& w, http::Request& r) const;

  // Artifacts, ready work, claims, completion, relations, events, chat links
  // and agent runs (workflow_handler_artifacts.cc).
  void createArtifact(http::ResponseWriter& w, http::Request& r) const;
  void listArtifacts(http::ResponseWriter& w, http::Request& r) const;
  void getArtifact(http::ResponseWriter& w, http::Request& r) const;
  void updateArtifact(http::ResponseWriter& w, http::Request& r) const;
  void deleteArtifact(http::ResponseWriter& w, http::Request& r) const;
  void listReadyArtifacts(http::ResponseWriter& w, http::Request& r) const;
  void claimArtifact(http::ResponseWriter& w, http::Request& r) const;
  void completeArtifact(http::ResponseWriter& w, http::Request& r) const;
  void addRelation(http::ResponseWriter& w, http::Request& r) const;
  void getRelations(http::ResponseWriter& w, http::Request& r) const;
  void getArtifactEvents(http::ResponseWriter& w, http::Request& r) const;
  void linkChatArtifacts(http::ResponseWriter& w, http::Request& r) const;
  void getChatArtifacts(http::ResponseWriter& w, http::Request& r) const;
  void createChatWorkflowAgentRun(http::ResponseWriter& w, http::Request& r) const;
  void listChatWorkflowAgentRuns(http::ResponseWriter& w, http::Request& r) const;

  // Each writes its own failure answer and gives false.
  bool requireWorkspace(http::ResponseWriter& w, const http::Request& r,
                        const std::string& workspace_id) const;
  std::optional<workflows::WorkflowInstance> requireInstance(http::ResponseWriter& w,
                                                             const http::Request& r,
                                                             const std::string& instance_id) const;
  std::optional<workflows::Artifact> requireArtifact(http::ResponseWriter& w,
                                                     const http::Request& r,
                                                     const std::string& artifact_id) const;
  // The artifact only when it lies in that instance; else 404 "artifact not found".
  std::optional<workflows::Artifact> requireArtifactInInstance(
      http::ResponseWriter& w, const http::Request& r, const std::string& instance_id,
      const std::string& artifact_id) const;
  std::optional<ChatMeta> requireChat(http::ResponseWriter& w, const http::Request& r,
                                      const std::string& chat_id) const;

  // The workspace of the chat's session; store errors unchanged.
  base::Result<std::string> workspaceIDForChat(const base::Context& ctx,
                                               const std::string& chat_id) const;
  // Ok only for a chat of an execution agent defined by its instance's workflow.
  base::Status requireExecutionWorkflowAgentChat(const base::Context& ctx,
                                                 const ChatMeta* chat) const;
  // The server's own agent runs of the chat; nullopt when they do not decide
  // (no repository, no actor, no runs), so the workflow store's are listed.
  std::optional<base::Result<std::vector<workflows::WorkflowAgentRun>>>
  listCanonicalWorkflowAgentRuns(const base::Context& ctx, const std::string& chat_id,
                                 int limit) const;

  std::shared_ptr<Store> store_;
  AuthorizedWorkspaceLister* authorized_workspaces_;
  std::shared_ptr<workflows::ArtifactStore> workflow_store_;
  workflows::WorkflowActivationService activator_;
  const std::shared_ptr<const WorkspaceAuthorizer> authorizer_;
  persistence::AgentRunRepository* const agent_runs_;
};

std::shared_ptr<WorkflowHandler> NewWorkflowHandler(WorkflowHandlerDeps deps);

}  // namespace velmora::api
