/*
 * The command layer's ports are implemented here over the workflow store, the chat store and the
 * workspace authorizer. Authority checks and workspace lookups read the stored records, and answer
 * most misses and refusals with the command layer's not-found. Changes are handed to the workflow
 * store and its results copied into command records, with its errors passed on as they are. The
 * change methods do no access check of their own, so authorization has to come before them. Each
 * port accepts a null store and reports it per call.
 */
#include "api/workflows/workflow_command_ports.h"

#include <utility>

#include "api/workflows/workflow_artifact_reader_adapter.h"
#include "base/strings.h"
#include "domain/chatdomain/ids.h"

namespace velmora::api {
namespace {

namespace wc = workflowcommands;

base::Error notFound() { return wc::ErrCommandNotFound; }

// The store's not found reads as the command layer's; other errors unchanged.
base::Error storeError(const base::Error& err) {
  return base::Is(err, workflows::ErrNotFound) ? notFound() : err;
}

// The record is filled by position, so this order must follow the member order of ArtifactRecord.
// Swapping two members of the same type there would still compile and mix up their values.
wc::ArtifactRecord record(const workflows::Artifact& a) {
  return wc::ArtifactRecord{a.id,          a.display_id,    a.workflow_instance_id,
                            a.workflow_id, a.artifact_type, a.parent_id,
                            a.title,       a.description,   a.status,
                            a.priority,    a.phase,         a.assignee,
                            a.data,        a.created_at,    a.updated_at,
                            a.completed_at};
}

// The store's error goes through unchanged, without storeError, so a change to a missing artifact
// keeps the store's own not-found.
base::Result<wc::ArtifactRecord> artifactResult(base::Result<workflows::Artifact> a) {
  if (!a) return base::Fail(a.error());
  return record(*a);
}

const base::Error kArtifactsStoreUnavailable = base::Error::New("artifacts store unavailable");

}  // namespace

// A missing resource, a denied workspace and a request without identity all become the same
// not-found, so the caller can't learn from the answer that something exists but is closed to
// them. Success and other errors pass through.
base::Status mapWorkflowCommandAuthorityError(const base::Status& err) {
  if (err) return err;
  const base::Error& e = err.error();
  if (base::Is(e, ErrNotFound) || base::Is(e, ErrWorkspaceAccessDenied) ||
      base::Is(e, ErrMissingRequestIdentity)) {
    return base::Fail(notFound());
  }
  return err;
}

// Removes the sentinel's text and the ": " after it, leaving the detail meant for the client. A
// message without that exact prefix, including the bare sentinel, is returned whole.
std::string workflowCommandValidationMessage(const base::Error& err) {
  const std::string prefix = wc::ErrInvalidCommand.message() + ": ";
  const std::string& text = err.message();
  if (text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

base::Status APIWorkflowCommandAuthority::AuthorizeWorkflowInstance(
    const base::Context& ctx, const wc::Actor&, const std::string& workspace_id,
    const std::string& instance_id) {
  // Without a store no instance can be confirmed, so access is refused as not found.
  if (!workflow_store_) return base::Fail(notFound());
  auto inst = workflow_store_->GetInstance(ctx, base::Trimmed(instance_id));
  if (!inst) return base::Fail(storeError(inst.error()));
  // The workspace named by the caller must be the one stored on the instance. This is checked
  // before the authorizer is asked, and a mismatch looks the same as a missing instance.
  if (inst->workspace_id != workspace_id) return base::Fail(notFound());
  // Without an authorizer nobody's access can be checked: that is a server
  // fault, never a grant.
  if (!authorizer_) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
  // The reader lives on the stack and is lent to the authorizer for this one call. It wraps the
  // same store, and the id passed on is the stored one, not the caller's text.
  WorkflowArtifactReaderAdapter reader(workflow_store_);
  return mapWorkflowCommandAuthorityError(
      authorizer_->AuthorizeWorkflowInstance(ctx, &reader, inst->id).status);
}

base::Status APIWorkflowCommandAuthority::AuthorizeArtifactInWorkflowInstance(
    const base::Context& ctx, const wc::Actor& actor, const std::string& workspace_id,
    const std::string& instance_id, const std::string& artifact_id) {
  if (!workflow_store_) return base::Fail(notFound());
  auto art = workflow_store_->GetArtifact(ctx, base::Trimmed(artifact_id));
  if (!art) return base::Fail(storeError(art.error()));
  // The artifact must belong to the named instance. Otherwise access to one instance could be used
  // to reach an artifact of another.
  if (art->workflow_instance_id != base::Trimmed(instance_id)) return base::Fail(notFound());
  // The instance check then runs in full on the artifact's own instance, which is loaded there to
  // compare its workspace.
  return AuthorizeWorkflowInstance(ctx, actor, workspace_id, art->workflow_instance_id);
}

// Goes from chat to session to workspace, since the workspace id is read from the session.
base::Result<std::string> APIWorkflowWorkspaceScopePort::WorkspaceIDForChat(
    const base::Context& ctx, const std::string& chat_id) {
  if (!store_) return base::Fail(notFound());
  auto meta = store_->GetChatMeta(ctx, base::Trimmed(chat_id));
  if (!meta) {
    // The mapping turns a failure into a failure, never into success, so this macro always returns
    // here and the code below doesn't read an empty result.
    VM_RETURN_IF_ERROR(mapWorkflowCommandAuthorityError(base::Fail(meta.error())));
  }
  auto session = store_->GetSession(ctx, meta->session_id);
  if (!session) {
    VM_RETURN_IF_ERROR(mapWorkflowCommandAuthorityError(base::Fail(session.error())));
  }
  // A stored workspace id that can't be normalized is reported as not found, as if the chat had no
  // workspace.
  auto ws = chatdomain::normalizeID(session->workspace_id, "workspace");
  if (!ws) return base::Fail(notFound());
  return *ws;
}

base::Result<std::string> APIWorkflowWorkspaceScopePort::WorkspaceIDForArtifact(
    const base::Context& ctx, const std::string& artifact_id) {
  if (!workflow_store_) return base::Fail(notFound());
  auto art = workflow_store_->GetArtifact(ctx, base::Trimmed(artifact_id));
  if (!art) return base::Fail(storeError(art.error()));
  // The workspace is read from the artifact's instance, so an artifact whose instance can't be
  // loaded has no scope and gives an error.
  auto inst = workflow_store_->GetInstance(ctx, art->workflow_instance_id);
  if (!inst) return base::Fail(storeError(inst.error()));
  auto ws = chatdomain::normalizeID(inst->workspace_id, "workspace");
  if (!ws) return base::Fail(notFound());
  return *ws;
}

base::Result<wc::ArtifactRecord> APIWorkflowArtifactCommandPort::CreateArtifact(
    const base::Context& ctx, const wc::CreateArtifactMutation& m) {
  if (!workflow_store_) return base::Fail(wc::ErrArtifactsPortUnavailable);
  return artifactResult(workflow_store_->CreateArtifact(
      ctx, m.instance_id,
      workflows::CreateArtifactParams{m.artifact_type, m.parent_id, m.title, m.description,
                                      m.priority, m.phase, m.data}));
}

base::Result<wc::ArtifactRecord> APIWorkflowArtifactCommandPort::UpdateArtifact(
    const base::Context& ctx, const wc::UpdateArtifactMutation& m) {
  if (!workflow_store_) return base::Fail(wc::ErrArtifactsPortUnavailable);
  return artifactResult(workflow_store_->UpdateArtifact(
      ctx, m.artifact_id,
      workflows::UpdateArtifactParams{m.title, m.description, m.status, m.priority, m.phase,
                                      m.assignee, m.data}));
}

base::Result<wc::ArtifactRecord> APIWorkflowArtifactCommandPort::ClaimArtifact(
    const base::Context& ctx, const wc::ClaimArtifactMutation& m) {
  if (!workflow_store_) return base::Fail(wc::ErrArtifactsPortUnavailable);
  return artifactResult(workflow_store_->ClaimArtifact(ctx, m.artifact_id, m.assignee));
}

base::Result<wc::ArtifactRecord> APIWorkflowArtifactCommandPort::CompleteArtifact(
    const base::Context& ctx, const wc::CompleteArtifactMutation& m) {
  if (!workflow_store_) return base::Fail(wc::ErrArtifactsPortUnavailable);
  return artifactResult(workflow_store_->CompleteArtifact(ctx, m.artifact_id));
}

base::Result<wc::ArtifactRelationRecord> APIWorkflowArtifactCommandPort::AddRelation(
    const base::Context& ctx, const wc::AddRelationMutation& m) {
  if (!workflow_store_) return base::Fail(wc::ErrArtifactsPortUnavailable);
  // A failed store call returns here, so the record below is built only for a relation the store
  // accepted.
  VM_RETURN_IF_ERROR(workflow_store_->AddRelation(ctx, m.source_id, m.target_id, m.relation_type));
  // The store returns no record: the id stays empty.
  return wc::ArtifactRelationRecord{"", m.source_id, m.target_id, m.relation_type};
}

base::Status APIWorkflowArtifactCommandPort::DeleteArtifact(const base::Context& ctx,
                                                            const wc::DeleteArtifactMutation& m) {
  if (!workflow_store_) return base::Fail(wc::ErrArtifactsPortUnavailable);
  return workflow_store_->DeleteArtifact(ctx, m.artifact_id);
}

base::Status APIWorkflowArtifactCommandPort::LinkChatArtifacts(
    const base::Context& ctx, const wc::LinkChatArtifactsMutation& m) {
  if (!workflow_store_) return base::Fail(kArtifactsStoreUnavailable);
  // Links are made one at a time, in the order given, and the first failure ends the loop. Links
  // made before it are not undone here. An empty list succeeds without touching the store.
  for (const auto& id : m.artifact_ids) {
    VM_RETURN_IF_ERROR(workflow_store_->LinkChatArtifact(ctx, m.chat_id, id, m.link_type));
  }
  return base::Ok();
}

base::Result<wc::AgentRunRecord> APIWorkflowArtifactCommandPort::CreateWorkflowAgentRun(
    const base::Context& ctx, const wc::CreateWorkflowAgentRunMutation& m) {
  if (!workflow_store_) return base::Fail(kArtifactsStoreUnavailable);
  VM_ASSIGN_OR_RETURN(auto run, workflow_store_->CreateWorkflowAgentRun(
                                    ctx, m.chat_id,
                                    workflows::CreateWorkflowAgentRunParams{
                                        m.artifact_ids, m.link_type, "", m.summary}));
  // Also filled by position. The last member, the artifact list, starts empty and is filled by the
  // loop below, which converts each linked artifact.
  wc::AgentRunRecord out{run.id,
                         run.chat_id,
                         run.status,
                         run.blocked_reason_code,
                         run.blocked_reason_text,
                         run.scope_snapshot,
                         run.summary,
                         run.started_at,
                         run.last_activity_at,
                         run.completed_at,
                         run.created_at,
                         run.updated_at,
                         {}};
  for (const auto& a : run.artifacts) {
    out.artifacts.push_back({a.run_id, a.artifact_id, a.link_type, a.created_at});
  }
  return out;
}

base::Status APIWorkflowArtifactCommandPort::DeactivateInstance(
    const base::Context& ctx, const wc::DeactivateWorkflowInstanceMutation& m) {
  if (!workflow_store_) return base::Fail(base::Error::New("workflow store unavailable"));
  return workflow_store_->DeactivateInstance(ctx, m.instance_id);
}

// One APIWorkflowArtifactCommandPort serves as the artifact, chat link and instance port. It holds
// no state here beyond the store, so sharing it costs nothing. The workflow store is copied into
// all three objects, so it must not be moved in any of these calls, while the authorizer and chat
// store each have one taker and are moved.
workflowcommands::Ports WorkflowCommandPortsFor(
    std::shared_ptr<const WorkspaceAuthorizer> authorizer, std::shared_ptr<Store> store,
    std::shared_ptr<workflows::ArtifactStore> workflow_store) {
  auto changes = std::make_shared<APIWorkflowArtifactCommandPort>(workflow_store);
  return workflowcommands::Ports{
      .authority =
          std::make_shared<APIWorkflowCommandAuthority>(std::move(authorizer), workflow_store),
      .artifacts = changes,
      .chat_links = changes,
      .workspace_scope =
          std::make_shared<APIWorkflowWorkspaceScopePort>(std::move(store), workflow_store),
      .workflow_instances = changes,
  };
}

}  // namespace velmora::api
