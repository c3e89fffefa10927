// The workflow command layer's five ports over the server: the authority over
// the workspace authorizer and the workflow store, the workspace scope over
// the API store (chats) and the workflow store (artifacts), and the artifact,
// chat-link and instance changes over the workflow store.
//
//   workflowcommands::Service svc(
//       WorkflowCommandPortsFor(authorizer, store, workflow_store));  // one per request
//   if (base::Is(err, workflowcommands::ErrInvalidCommand))
//     writeError(w, 400, workflowCommandValidationMessage(err));
//
// Thread-safety: the adapters keep no state; as safe as the stores they use.
#pragma once

#include <memory>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "control/workflowcommands/service.h"
#include "workflows/store.h"

namespace velmora::api {

// Every "no access" (not found, denied, no identity) reads as the command
// layer's not found, so a caller cannot tell a foreign record from none.
base::Status mapWorkflowCommandAuthorityError(const base::Status& err);

// The error's text without the invalid-command prefix, for a 400 answer.
std::string workflowCommandValidationMessage(const base::Error& err);

class APIWorkflowCommandAuthority final : public workflowcommands::AuthorityPort {
 public:
  APIWorkflowCommandAuthority(std::shared_ptr<const WorkspaceAuthorizer> authorizer,
                              std::shared_ptr<workflows::ArtifactStore> workflow_store)
      : authorizer_(std::move(authorizer)), workflow_store_(std::move(workflow_store)) {}
  base::Status AuthorizeWorkflowInstance(const base::Context& ctx,
                                         const workflowcommands::Actor& actor,
                                         const std::string& workspace_id,
                                         const std::string& instance_id) override;
  base::Status AuthorizeArtifactInWorkflowInstance(const base::Context& ctx,
                                                   const workflowcommands::Actor& actor,
                                                   const std::string& workspace_id,
                                                   const std::string& instance_id,
                                                   const std::string& artifact_id) override;

 private:
  std::shared_ptr<const WorkspaceAuthorizer> authorizer_;
  std::shared_ptr<workflows::ArtifactStore> workflow_store_;
};

class APIWorkflowWorkspaceScopePort final : public workflowcommands::WorkspaceScopePort {
 public:
  APIWorkflowWorkspaceScopePort(std::shared_ptr<Store> store,
                                std::shared_ptr<workflows::ArtifactStore> workflow_store)
      : store_(std::move(store)), workflow_store_(std::move(workflow_store)) {}
  base::Result<std::string> WorkspaceIDForChat(const base::Context& ctx,
                                               const std::string& chat_id) override;
  base::Result<std::string> WorkspaceIDForArtifact(const base::Context& ctx,
                                                   const std::string& artifact_id) override;

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<workflows::ArtifactStore> workflow_store_;
};

class APIWorkflowArtifactCommandPort final : public workflowcommands::ArtifactPort,
                                             public workflowcommands::ChatLinkPort,
                                             public workflowcommands::WorkflowInstancePort {
 public:
  explicit APIWorkflowArtifactCommandPort(std::shared_ptr<workflows::ArtifactStore> workflow_store)
      : workflow_store_(std::move(workflow_store)) {}
  using ArtifactRecord = workflowcommands::ArtifactRecord;

  base::Result<ArtifactRecord> CreateArtifact(
      const base::Context& ctx, const workflowcommands::CreateArtifactMutation& m) override;
  base::Result<ArtifactRecord> UpdateArtifact(
      const base::Context& ctx, const workflowcommands::UpdateArtifactMutation& m) override;
  base::Result<ArtifactRecord> ClaimArtifact(
      const base::Context& ctx, const workflowcommands::ClaimArtifactMutation& m) override;
  base::Result<ArtifactRecord> CompleteArtifact(
      const base::Context& ctx, const workflowcommands::CompleteArtifactMutation& m) override;
  base::Result<workflowcommands::ArtifactRelationRecord> AddRelation(
      const base::Context& ctx, const workflowcommands::AddRelationMutation& m) override;
  base::Status DeleteArtifact(const base::Context& ctx,
                              const workflowcommands::DeleteArtifactMutation& m) override;
  base::Status LinkChatArtifacts(const base::Context& ctx,
                                 const workflowcommands::LinkChatArtifactsMutation& m) override;
  base::Result<workflowcommands::AgentRunRecord> CreateWorkflowAgentRun(
      const base::Context& ctx, const workflowcommands::CreateWorkflowAgentRunMutation& m) override;
  base::Status DeactivateInstance(
      const base::Context& ctx,
      const workflowcommands::DeactivateWorkflowInstanceMutation& m) override;

 private:
  std::shared_ptr<workflows::ArtifactStore> workflow_store_;
};

// The ports as the workflow routes fill them for one request.
workflowcommands::Ports WorkflowCommandPortsFor(
    std::shared_ptr<const WorkspaceAuthorizer> authorizer, std::shared_ptr<Store> store,
    std::shared_ptr<workflows::ArtifactStore> workflow_store);

}  // namespace velmora::api
