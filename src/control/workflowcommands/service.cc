/*
 * Takes workflow commands through a series of gates before a port changes anything: actor and
 * workspace first, then the command's own fields where it has a normaliser, then authorisation.
 * The first gate that fails ends the call. Commands on artifacts and instances ask the authority
 * port about the actor, while chat links and agent runs compare workspaces through the scope port.
 * Where a command is normalised, the artifact ids in the mutation are the ones both authorised and
 * passed on, so the two cannot differ. Each port is tested for null just before its use, which
 * lets a service run with only some of them.
 */
#include "control/workflowcommands/service.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/strings.h"
#include "domain/chatdomain/ids.h"

namespace velmora::workflowcommands {
namespace {

// A plain error without the invalid-command sentinel; normalised() adds that when a normaliser
// fails inside the service.
base::Error required(std::string_view what) { return base::Error::New(std::string(what)); }

// "%w: %v" around the invalid-command sentinel.
base::Error invalid(const base::Error& cause) {
  // The cause survives only as text after the colon. ErrInvalidCommand is the wrapped error, so
  // callers can test for the kind of failure but have to read the message for the field.
  return base::Error::WithCause(ErrInvalidCommand.message() + ": " + cause.message(),
                                ErrInvalidCommand);
}

// Actor, then workspace: the first two steps of every operation.
base::Status checkActorAndWorkspace(const Actor& actor, const std::string& workspace_id) {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (base::Trimmed(workspace_id).empty()) {
    return base::Fail(chatdomain::EmptyIDError("workspace"));
  }
  return base::Ok();
}

// Success passes through untouched. A failure such as "title is required" comes out behind the
// sentinel's message, so bad input can be told from authority and port errors, which are returned
// without this wrapping.
template <typename T>
base::Result<T> normalised(base::Result<T> r) {
  if (!r) return base::Fail(invalid(r.error()));
  return r;
}

}  // namespace

// The artifact has no id yet, so the workflow instance it will join is what gets authorised.
base::Result<ArtifactRecord> Service::CreateArtifact(
    const base::Context& ctx, const workflowcommands::CreateArtifact& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  VM_ASSIGN_OR_RETURN(auto m, normalised(NormalizeCreateArtifact(
                                  cmd.instance_id, cmd.artifact_type, cmd.parent_id, cmd.title,
                                  cmd.description, cmd.priority, cmd.phase, cmd.data)));
  // Without an authority port the command is refused; it must not go on unauthorised.
  if (!ports_.authority) return base::Fail(ErrAuthorityPortUnavailable);
  VM_RETURN_IF_ERROR(
      ports_.authority->AuthorizeWorkflowInstance(ctx, cmd.actor, cmd.workspace_id, m.instance_id));
  // Tested only after authorisation, so a caller without rights gets the authority's refusal
  // whether or not this port exists.
  if (!ports_.artifacts) return base::Fail(ErrArtifactsPortUnavailable);
  return ports_.artifacts->CreateArtifact(ctx, m);
}

base::Result<ArtifactRecord> Service::UpdateArtifact(
    const base::Context& ctx, const workflowcommands::UpdateArtifact& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  // The instance id travels beside the mutation because only the authority check needs it; the
  // artifacts port receives the mutation alone.
  VM_ASSIGN_OR_RETURN(auto n, normalised(NormalizeUpdateArtifact(cmd)));
  if (!ports_.authority) return base::Fail(ErrAuthorityPortUnavailable);
  VM_RETURN_IF_ERROR(ports_.authority->AuthorizeArtifactInWorkflowInstance(
      ctx, cmd.actor, cmd.workspace_id, n.instance_id, n.mutation.artifact_id));
  if (!ports_.artifacts) return base::Fail(ErrArtifactsPortUnavailable);
  return ports_.artifacts->UpdateArtifact(ctx, n.mutation);
}

base::Result<ArtifactRecord> Service::ClaimArtifact(
    const base::Context& ctx, const workflowcommands::ClaimArtifact& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  VM_ASSIGN_OR_RETURN(auto m, normalised(NormalizeClaimArtifact(cmd.artifact_id, cmd.assignee)));
  if (!ports_.authority) return base::Fail(ErrAuthorityPortUnavailable);
  // The mutation has no instance id, so the command's is trimmed here for the authority check.
  VM_RETURN_IF_ERROR(ports_.authority->AuthorizeArtifactInWorkflowInstance(
      ctx, cmd.actor, cmd.workspace_id, base::Trimmed(cmd.instance_id), m.artifact_id));
  if (!ports_.artifacts) return base::Fail(ErrArtifactsPortUnavailable);
  return ports_.artifacts->ClaimArtifact(ctx, m);
}

base::Result<ArtifactRecord> Service::CompleteArtifact(
    const base::Context& ctx, const workflowcommands::CompleteArtifact& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  // Completion takes nothing but the artifact id, so a blank one is the only input fault this step
  // can report.
  VM_ASSIGN_OR_RETURN(auto m, normalised(NormalizeCompleteArtifact(cmd.artifact_id)));
  if (!ports_.authority) return base::Fail(ErrAuthorityPortUnavailable);
  VM_RETURN_IF_ERROR(ports_.authority->AuthorizeArtifactInWorkflowInstance(
      ctx, cmd.actor, cmd.workspace_id, base::Trimmed(cmd.instance_id), m.artifact_id));
  if (!ports_.artifacts) return base::Fail(ErrArtifactsPortUnavailable);
  return ports_.artifacts->CompleteArtifact(ctx, m);
}

base::Result<ArtifactRelationRecord> Service::AddRelation(
    const base::Context& ctx, const workflowcommands::AddRelation& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  // The command's artifact_id becomes the source of the relation.
  VM_ASSIGN_OR_RETURN(
      auto m, normalised(NormalizeAddRelation(cmd.artifact_id, cmd.target_id, cmd.relation_type)));
  if (!ports_.authority) return base::Fail(ErrAuthorityPortUnavailable);
  // Both ends must lie in the instance; the source is asked first.
  VM_RETURN_IF_ERROR(ports_.authority->AuthorizeArtifactInWorkflowInstance(
      ctx, cmd.actor, cmd.workspace_id, cmd.instance_id, m.source_id));
  // Runs only if the source was allowed. Nothing has been written yet, so a refused target leaves
  // no half-made relation.
  VM_RETURN_IF_ERROR(ports_.authority->AuthorizeArtifactInWorkflowInstance(
      ctx, cmd.actor, cmd.workspace_id, cmd.instance_id, m.target_id));
  if (!ports_.artifacts) return base::Fail(ErrArtifactsPortUnavailable);
  return ports_.artifacts->AddRelation(ctx, m);
}

// There is no normaliser here: the authority port and the mutation both receive the artifact id
// exactly as sent, so the id authorised is the id deleted.
base::Status Service::DeleteArtifact(const base::Context& ctx,
                                     const workflowcommands::DeleteArtifact& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  if (!ports_.authority) return base::Fail(ErrAuthorityPortUnavailable);
  VM_RETURN_IF_ERROR(ports_.authority->AuthorizeArtifactInWorkflowInstance(
      ctx, cmd.actor, cmd.workspace_id, cmd.instance_id, cmd.artifact_id));
  if (!ports_.artifacts) return base::Fail(ErrArtifactsPortUnavailable);
  return ports_.artifacts->DeleteArtifact(ctx, DeleteArtifactMutation{cmd.artifact_id});
}

base::Status Service::DeactivateWorkflowInstance(
    const base::Context& ctx, const workflowcommands::DeactivateWorkflowInstance& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  if (!ports_.authority) return base::Fail(ErrAuthorityPortUnavailable);
  VM_RETURN_IF_ERROR(ports_.authority->AuthorizeWorkflowInstance(ctx, cmd.actor, cmd.workspace_id,
                                                                 cmd.instance_id));
  // Deactivation has a port of its own and does not depend on the artifacts port being there.
  if (!ports_.workflow_instances) {
    return base::Fail(base::Error::New("workflow commands: workflow instances port unavailable"));
  }
  return ports_.workflow_instances->DeactivateInstance(
      ctx, DeactivateWorkflowInstanceMutation{cmd.instance_id});
}

base::Status Service::LinkChatArtifacts(const base::Context& ctx,
                                        const workflowcommands::LinkChatArtifacts& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  VM_ASSIGN_OR_RETURN(
      auto m, normalised(NormalizeLinkChatArtifacts(cmd.chat_id, cmd.artifact_ids, cmd.link_type)));
  // Runs on the normalised ids, in which repeats are gone, so each artifact is looked up once. It
  // must come before the links port, which is handed the mutation without the workspace id.
  VM_RETURN_IF_ERROR(authorizeChatArtifactScope(ctx, cmd.workspace_id, m.chat_id, m.artifact_ids));
  if (!ports_.chat_links) {
    return base::Fail(base::Error::New("workflow commands: chat links port unavailable"));
  }
  return ports_.chat_links->LinkChatArtifacts(ctx, m);
}

// Passes the same gates as LinkChatArtifacts and uses the same port; the mutation differs in
// carrying a summary and in leaving link_type as sent.
base::Result<AgentRunRecord> Service::CreateWorkflowAgentRun(
    const base::Context& ctx, const workflowcommands::CreateWorkflowAgentRun& cmd) const {
  VM_RETURN_IF_ERROR(checkActorAndWorkspace(cmd.actor, cmd.workspace_id));
  VM_ASSIGN_OR_RETURN(auto m, normalised(NormalizeCreateWorkflowAgentRun(
                                  cmd.chat_id, cmd.artifact_ids, cmd.link_type, cmd.summary)));
  VM_RETURN_IF_ERROR(authorizeChatArtifactScope(ctx, cmd.workspace_id, m.chat_id, m.artifact_ids));
  if (!ports_.chat_links) {
    return base::Fail(base::Error::New("workflow commands: chat links port unavailable"));
  }
  return ports_.chat_links->CreateWorkflowAgentRun(ctx, m);
}

// Something of another workspace is reported as not found, never as a
// refusal, so a caller cannot probe which chats and artifacts exist.
base::Status Service::authorizeChatArtifactScope(
    const base::Context& ctx, const std::string& workspace_id, const std::string& chat_id,
    const std::vector<std::string>& artifact_ids) const {
  // With no scope port membership cannot be shown, so the answer is the same not-found as for
  // another workspace.
  if (!ports_.workspace_scope) return base::Fail(ErrCommandNotFound);
  VM_ASSIGN_OR_RETURN(std::string chat_ws,
                      ports_.workspace_scope->WorkspaceIDForChat(ctx, chat_id));
  // The chat is settled first, so no artifact is looked up for a chat of another workspace. The
  // comparison is exact.
  if (chat_ws != workspace_id) return base::Fail(ErrCommandNotFound);
  // One lookup per artifact, ending at the first that fails or lies elsewhere. A single foreign id
  // therefore refuses the whole command, and nothing is linked in part.
  for (const auto& id : artifact_ids) {
    VM_ASSIGN_OR_RETURN(std::string ws, ports_.workspace_scope->WorkspaceIDForArtifact(ctx, id));
    if (ws != workspace_id) return base::Fail(ErrCommandNotFound);
  }
  return base::Ok();
}

// --- command normalisers

base::Result<CreateArtifactMutation> NormalizeCreateArtifact(
    const std::string& instance_id, const std::string& artifact_type,
    const std::optional<std::string>& parent_id, const std::string& title,
    const std::optional<std::string>& description, const std::optional<int64_t>& priority,
    const std::optional<std::string>& phase, const std::string& data) {
  // Fields are tested in the order instance, type, title, and the first blank one is returned:
  // with both type and title blank the error is "artifact_type is required".
  CreateArtifactMutation m;
  m.instance_id = base::Trimmed(instance_id);
  if (m.instance_id.empty()) return base::Fail(required("workflow instance id is required"));
  m.artifact_type = base::Trimmed(artifact_type);
  if (m.artifact_type.empty()) return base::Fail(required("artifact_type is required"));
  m.title = base::Trimmed(title);
  if (m.title.empty()) return base::Fail(required("title is required"));
  // An absent description and an empty one become the same; the text itself is not trimmed.
  m.description = description.value_or("");
  m.priority = priority.value_or(0);
  // Absent and blank both become an empty phase, so the port cannot tell which was sent.
  m.phase = phase ? base::Trimmed(*phase) : "";
  // Stays optional and untrimmed, so an absent parent is still distinct from an empty one.
  m.parent_id = parent_id;
  m.data = data;
  return m;
}

base::Result<NormalizedUpdate> NormalizeUpdateArtifact(
    const workflowcommands::UpdateArtifact& cmd) {
  NormalizedUpdate n;
  n.instance_id = base::Trimmed(cmd.instance_id);
  if (n.instance_id.empty()) return base::Fail(required("workflow instance id is required"));
  n.mutation.artifact_id = base::Trimmed(cmd.artifact_id);
  if (n.mutation.artifact_id.empty()) return base::Fail(required("artifact id is required"));
  // From here on the fields are copied as sent, with no trimming or blank check; only the two ids
  // are required of an update.
  n.mutation.title = cmd.title;
  n.mutation.description = cmd.description;
  n.mutation.status = cmd.status;
  n.mutation.priority = cmd.priority;
  n.mutation.phase = cmd.phase;
  n.mutation.assignee = cmd.assignee;
  n.mutation.data = cmd.data;
  return n;
}

base::Result<ClaimArtifactMutation> NormalizeClaimArtifact(const std::string& artifact_id,
                                                           const std::string& assignee) {
  // Trimming comes before the tests below, so an id or assignee of spaces counts as missing.
  ClaimArtifactMutation m{base::Trimmed(artifact_id), base::Trimmed(assignee)};
  if (m.artifact_id.empty()) return base::Fail(required("artifact id is required"));
  if (m.assignee.empty()) return base::Fail(required("assignee is required"));
  return m;
}

base::Result<CompleteArtifactMutation> NormalizeCompleteArtifact(const std::string& artifact_id) {
  CompleteArtifactMutation m{base::Trimmed(artifact_id)};
  if (m.artifact_id.empty()) return base::Fail(required("artifact id is required"));
  return m;
}

base::Result<AddRelationMutation> NormalizeAddRelation(const std::string& source_id,
                                                       const std::string& target_id,
                                                       const std::string& relation_type) {
  AddRelationMutation m{base::Trimmed(source_id), base::Trimmed(target_id),
                        base::Trimmed(relation_type)};
  // Worded as "artifact id" because the service fills source_id from the command's artifact_id.
  if (m.source_id.empty()) return base::Fail(required("artifact id is required"));
  if (m.target_id.empty()) return base::Fail(required("target_id is required"));
  // Only presence is checked; whether the type is a known one is not decided here.
  if (m.relation_type.empty()) return base::Fail(required("relation_type is required"));
  return m;
}

// Trims the ids and drops repeats, keeping the order in which they first appear: " a1", "b2", "a1"
// gives "a1", "b2". Repeats are compared after trimming. One blank id refuses the whole list, so
// nothing is skipped silently.
base::Result<std::vector<std::string>> normalizeArtifactIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string id = base::Trimmed(ids[i]);
    // The index counts from zero in the list as sent, repeats included, so the caller can find the
    // entry: "a1", " " gives "artifact_ids[1] is required".
    if (id.empty()) return base::Fail(base::Errorf("artifact_ids[{}] is required", i));
    // The set stores its own copy, so id can be moved into the output afterwards; second is false
    // for an id already seen.
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  // Reached only when the caller sent an empty list, since a blank entry has already returned
  // above.
  if (out.empty()) return base::Fail(required("artifact_ids is required"));
  return out;
}

base::Result<LinkChatArtifactsMutation> NormalizeLinkChatArtifacts(
    const std::string& chat_id, const std::vector<std::string>& artifact_ids,
    const std::string& link_type) {
  LinkChatArtifactsMutation m;
  m.chat_id = base::Trimmed(chat_id);
  if (m.chat_id.empty()) return base::Fail(required("chat id is required"));
  VM_ASSIGN_OR_RETURN(m.artifact_ids, normalizeArtifactIDs(artifact_ids));
  m.link_type = base::Trimmed(link_type);
  // A missing or blank link type falls back to this value, so the links port does not receive an
  // empty one from this path.
  if (m.link_type.empty()) m.link_type = "initiated_from";
  return m;
}

// Applies the same chat and artifact id rules as linking but hands link_type on untouched: a blank
// one stays blank here, where linking would turn it into "initiated_from".
base::Result<CreateWorkflowAgentRunMutation> NormalizeCreateWorkflowAgentRun(
    const std::string& chat_id, const std::vector<std::string>& artifact_ids,
    const std::string& link_type, const std::optional<std::string>& summary) {
  CreateWorkflowAgentRunMutation m;
  m.chat_id = base::Trimmed(chat_id);
  if (m.chat_id.empty()) return base::Fail(required("chat id is required"));
  VM_ASSIGN_OR_RETURN(m.artifact_ids, normalizeArtifactIDs(artifact_ids));
  m.link_type = link_type;  // the store decides about an empty one
  // Copied with its optionality, so an absent summary stays distinct from an empty one.
  m.summary = summary;
  return m;
}

}  // namespace velmora::workflowcommands
