// The workflow command layer: every workflow change a user asks for over
// HTTP goes through one Service method, which checks the actor, requires a
// workspace, normalises the command, authorises it and carries it out, always
// in that order, through five ports. It knows nothing of HTTP or SQL.
//
//   Service svc(Ports{.authority = a, .artifacts = store_port, ...});
//   VM_ASSIGN_OR_RETURN(ArtifactRecord rec, svc.CreateArtifact(ctx, cmd));
//   if (base::Is(err, ErrInvalidCommand)) ...   // 400 with the message
//
// Thread-safety: a Service keeps nothing but its ports; as thread-safe as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "domain/actordomain/actor.h"

namespace velmora::workflowcommands {

// Covers more than one cause: service_test.cc expects this text for a chat or artifact that
// belongs to another workspace, and also when the workspace scope port is absent. The variable is
// inline, so every translation unit that includes this header shares one object.
inline const base::Error ErrCommandNotFound = base::Error::New("workflow commands: not found");
// Callers see it with a detail appended, as in "workflow commands: invalid command: title is
// required". Match it with base::Is, since comparing the whole message would break on the detail.
inline const base::Error ErrInvalidCommand = base::Error::New("workflow commands: invalid command");
// CreateArtifact reports a missing authority port ahead of a missing artifacts port, because
// authorisation comes before the change itself.
inline const base::Error ErrAuthorityPortUnavailable =
    base::Error::New("workflow commands: authority port unavailable");
inline const base::Error ErrArtifactsPortUnavailable =
    base::Error::New("workflow commands: artifacts port unavailable");

using Actor = actordomain::Actor;

// --- commands (optional: absent, told apart from a present empty value)

struct CreateArtifact {
  Actor actor;
  std::string workspace_id;
  std::string instance_id;
  std::string artifact_type;
  std::optional<std::string> parent_id;
  // Must hold something besides whitespace. " T " goes on as "T", while " " fails as "title is
  // required".
  std::string title;
  std::optional<std::string> description;
  // An absent priority reaches the port as 0, so the port cannot tell an omitted priority from an
  // explicit 0.
  std::optional<int64_t> priority;
  std::optional<std::string> phase;
  std::string data;  // raw JSON
};

struct UpdateArtifact {
  Actor actor;
  std::string workspace_id;
  std::string instance_id;
  std::string artifact_id;
  // From here down nullopt means the caller did not send the field, and UpdateArtifactMutation
  // keeps that distinction. A command with every one of them absent is still authorised and handed
  // to the port.
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<int64_t> priority;
  std::optional<std::string> phase;
  std::optional<std::string> assignee;
  std::optional<std::string> data;  // raw JSON
};

struct ClaimArtifact {
  Actor actor;
  std::string workspace_id;
  std::string instance_id;
  std::string artifact_id;
  // Required. Two spaces fail with "assignee is required" before the authority is asked, and " me
  // " is passed on as "me".
  std::string assignee;
};

struct CompleteArtifact {
  Actor actor;
  std::string workspace_id;
  std::string instance_id;
  std::string artifact_id;
};

struct AddRelation {
  Actor actor;
  std::string workspace_id;
  std::string instance_id;
  std::string artifact_id;  // the source
  // Authorised in its own call, under the same workspace and instance as the source, so both ends
  // of the relation have to pass.
  std::string target_id;
  std::string relation_type;
};

struct DeleteArtifact {
  Actor actor;
  std::string workspace_id;
  // Delete hands on both this id and artifact_id as received. " a" is authorised and deleted as "
  // a", so the caller must supply exact ids.
  std::string instance_id;
  std::string artifact_id;
};

struct DeactivateWorkflowInstance {
  Actor actor;
  std::string workspace_id;
  std::string instance_id;
};

struct LinkChatArtifacts {
  Actor actor;
  std::string workspace_id;
  std::string chat_id;
  // Trimmed and stripped of repeats before use, keeping the order of first appearance: {" a ",
  // "b", "a"} becomes {"a", "b"}. The scope check then walks that order.
  std::vector<std::string> artifact_ids;
  // May be left empty, in which case the mutation carries "initiated_from".
  std::string link_type;
};

struct CreateWorkflowAgentRun {
  Actor actor;
  std::string workspace_id;
  std::string chat_id;
  std::vector<std::string> artifact_ids;
  // Unlike the field in LinkChatArtifacts, an empty value gets no default here and reaches the
  // port still empty.
  std::string link_type;
  std::optional<std::string> summary;
};

// --- what the ports receive

struct CreateArtifactMutation {
  // None of the mutation structs carries the actor or the workspace, so a port cannot repeat the
  // authorisation from its argument. That is why the Service has to finish its checks before it
  // calls a port that changes anything.
  std::string instance_id;
  std::string artifact_type;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  int64_t priority = 0;
  std::string phase;
  std::string data;
  // Compares member by member, so a field added later takes part without further edits.
  // service_test.cc uses it to check a whole mutation at once.
  bool operator==(const CreateArtifactMutation&) const = default;
};

struct UpdateArtifactMutation {
  std::string artifact_id;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> status;
  std::optional<int64_t> priority;
  std::optional<std::string> phase;
  std::optional<std::string> assignee;
  std::optional<std::string> data;
  bool operator==(const UpdateArtifactMutation&) const = default;
};

struct ClaimArtifactMutation {
  std::string artifact_id;
  std::string assignee;
};
struct CompleteArtifactMutation {
  std::string artifact_id;
};
struct AddRelationMutation {
  // Filled from the command's artifact_id; the relation runs from this id to target_id.
  std::string source_id;
  std::string target_id;
  std::string relation_type;
};
struct DeleteArtifactMutation {
  std::string artifact_id;
};
struct DeactivateWorkflowInstanceMutation {
  std::string instance_id;
};
struct LinkChatArtifactsMutation {
  std::string chat_id;
  // Holds at least one id, with no blanks and no repeats, when it comes out of
  // normalizeArtifactIDs.
  std::vector<std::string> artifact_ids;
  std::string link_type;
};
struct CreateWorkflowAgentRunMutation {
  std::string chat_id;
  std::vector<std::string> artifact_ids;
  std::string link_type;
  // Carried over untrimmed: " s " stays " s ".
  std::optional<std::string> summary;
};

// --- what the ports return (the HTTP layer maps them to JSON)

struct ArtifactRecord {
  std::string id;
  std::string display_id;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string artifact_type;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  std::string status;
  int64_t priority = 0;
  std::string phase;
  std::optional<std::string> assignee;
  std::string data;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
};

struct ArtifactRelationRecord {
  std::string id;
  std::string source_id;
  std::string target_id;
  std::string relation_type;
};

struct AgentRunArtifactRecord {
  std::string run_id;
  std::string artifact_id;
  std::string link_type;
  std::string created_at;
};

struct AgentRunRecord {
  std::string id;
  std::string chat_id;
  std::string status;
  std::optional<std::string> blocked_reason_code;
  std::optional<std::string> blocked_reason_text;
  std::string scope_snapshot;  // raw JSON; omitted when empty
  std::optional<std::string> summary;
  std::string started_at;
  std::string last_activity_at;
  std::optional<std::string> completed_at;
  std::string created_at;
  std::string updated_at;
  std::vector<AgentRunArtifactRecord> artifacts;
};

// --- ports

class AuthorityPort {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to its interface; the
  // other ports do the same.
  virtual ~AuthorityPort() = default;
  // Serves the commands that name no existing artifact: create and deactivate.
  virtual base::Status AuthorizeWorkflowInstance(const base::Context& ctx, const Actor& actor,
                                                 const std::string& workspace_id,
                                                 const std::string& instance_id) = 0;
  // Serves update, claim, complete, delete and both ends of a relation. A refusal ends the command
  // with the port's own error: when "a" is denied, CompleteArtifact returns "denied a" and the
  // artifact port is not called.
  virtual base::Status AuthorizeArtifactInWorkflowInstance(const base::Context& ctx,
                                                           const Actor& actor,
                                                           const std::string& workspace_id,
                                                           const std::string& instance_id,
                                                           const std::string& artifact_id) = 0;
};

class ArtifactPort {
 public:
  virtual ~ArtifactPort() = default;
  virtual base::Result<ArtifactRecord> CreateArtifact(const base::Context& ctx,
                                                      const CreateArtifactMutation& m) = 0;
  virtual base::Result<ArtifactRecord> UpdateArtifact(const base::Context& ctx,
                                                      const UpdateArtifactMutation& m) = 0;
  virtual base::Result<ArtifactRecord> ClaimArtifact(const base::Context& ctx,
                                                     const ClaimArtifactMutation& m) = 0;
  virtual base::Result<ArtifactRecord> CompleteArtifact(const base::Context& ctx,
                                                        const CompleteArtifactMutation& m) = 0;
  virtual base::Result<ArtifactRelationRecord> AddRelation(const base::Context& ctx,
                                                           const AddRelationMutation& m) = 0;
  virtual base::Status DeleteArtifact(const base::Context& ctx,
                                      const DeleteArtifactMutation& m) = 0;
};

class ChatLinkPort {
 public:
  virtual ~ChatLinkPort() = default;
  // Link and run commands get here through the workspace scope check, with no call to the
  // authority port.
  virtual base::Status LinkChatArtifacts(const base::Context& ctx,
                                         const LinkChatArtifactsMutation& m) = 0;
  virtual base::Result<AgentRunRecord> CreateWorkflowAgentRun(
      const base::Context& ctx, const CreateWorkflowAgentRunMutation& m) = 0;
};

class WorkspaceScopePort {
 public:
  virtual ~WorkspaceScopePort() = default;
  // Answers with the workspace that owns the chat, which the Service compares with the one in the
  // command. A different workspace turns into ErrCommandNotFound's text, whereas an error from the
  // lookup itself keeps its own text.
  virtual base::Result<std::string> WorkspaceIDForChat(const base::Context& ctx,
                                                       const std::string& chat_id) = 0;
  virtual base::Result<std::string> WorkspaceIDForArtifact(const base::Context& ctx,
                                                           const std::string& artifact_id) = 0;
};

class WorkflowInstancePort {
 public:
  virtual ~WorkflowInstancePort() = default;
  virtual base::Status DeactivateInstance(const base::Context& ctx,
                                          const DeactivateWorkflowInstanceMutation& m) = 0;
};

// Any port may be absent; the operation that needs it then fails.
struct Ports {
  // Shared pointers let one object stand behind several ports, as the test's Recorder does for all
  // five.
  std::shared_ptr<AuthorityPort> authority;
  std::shared_ptr<ArtifactPort> artifacts;
  std::shared_ptr<ChatLinkPort> chat_links;
  std::shared_ptr<WorkspaceScopePort> workspace_scope;
  std::shared_ptr<WorkflowInstancePort> workflow_instances;
};

class Service {
 public:
  // Takes the ports by value, so changing the caller's Ports afterwards has no effect on this
  // Service.
  explicit Service(Ports ports) : ports_(std::move(ports)) {}

  // The command types are written with their namespace because, inside the class, the method name
  // CreateArtifact hides the struct of the same name. The other methods need it for the same
  // reason.
  base::Result<ArtifactRecord> CreateArtifact(const base::Context& ctx,
                                              const workflowcommands::CreateArtifact& cmd) const;
  base::Result<ArtifactRecord> UpdateArtifact(const base::Context& ctx,
                                              const workflowcommands::UpdateArtifact& cmd) const;
  base::Result<ArtifactRecord> ClaimArtifact(const base::Context& ctx,
                                             const workflowcommands::ClaimArtifact& cmd) const;
  base::Result<ArtifactRecord> CompleteArtifact(
      const base::Context& ctx, const workflowcommands::CompleteArtifact& cmd) const;
  // Asks about the source first and the target second. A refused source ends the command before
  // the target is looked at.
  base::Result<ArtifactRelationRecord> AddRelation(const base::Context& ctx,
                                                   const workflowcommands::AddRelation& cmd) const;
  base::Status DeleteArtifact(const base::Context& ctx,
                              const workflowcommands::DeleteArtifact& cmd) const;
  base::Status DeactivateWorkflowInstance(
      const base::Context& ctx, const workflowcommands::DeactivateWorkflowInstance& cmd) const;
  base::Status LinkChatArtifacts(const base::Context& ctx,
                                 const workflowcommands::LinkChatArtifacts& cmd) const;
  base::Result<AgentRunRecord> CreateWorkflowAgentRun(
      const base::Context& ctx, const workflowcommands::CreateWorkflowAgentRun& cmd) const;

 private:
  // Looks up the chat first, then the artifacts in list order, and stops at the first one outside
  // workspace_id. For ws_1 and {"a", "x", "b"} with x in ws_2, x fails and b is not looked up. It
  // works on ids that are already trimmed.
  base::Status authorizeChatArtifactScope(const base::Context& ctx, const std::string& workspace_id,
                                          const std::string& chat_id,
                                          const std::vector<std::string>& artifact_ids) const;
  // The const member makes a Service copyable but not assignable. It does not reach through the
  // shared pointers, which is how the const methods above can call the ports' non-const functions.
  const Ports ports_;
};

// --- command normalisers: one plain error with the message for people

base::Result<CreateArtifactMutation> NormalizeCreateArtifact(
    const std::string& instance_id, const std::string& artifact_type,
    const std::optional<std::string>& parent_id, const std::string& title,
    const std::optional<std::string>& description, const std::optional<int64_t>& priority,
    const std::optional<std::string>& phase, const std::string& data);

// UpdateArtifactMutation has no room for the instance id, yet the authority call needs it, so the
// trimmed id travels beside the mutation: " wfi_1 " is authorised as "wfi_1".
struct NormalizedUpdate {
  std::string instance_id;
  UpdateArtifactMutation mutation;
};
base::Result<NormalizedUpdate> NormalizeUpdateArtifact(const workflowcommands::UpdateArtifact& cmd);
base::Result<ClaimArtifactMutation> NormalizeClaimArtifact(const std::string& artifact_id,
                                                           const std::string& assignee);
base::Result<CompleteArtifactMutation> NormalizeCompleteArtifact(const std::string& artifact_id);
// A blank source is reported as "artifact id is required", in the terms of the command's
// artifact_id field, and a blank target as "target_id is required".
base::Result<AddRelationMutation> NormalizeAddRelation(const std::string& source_id,
                                                       const std::string& target_id,
                                                       const std::string& relation_type);
// A blank entry is named by its zero-based position in the list as sent: {"a", " "} gives
// "artifact_ids[1] is required". An empty list gives "artifact_ids is required".
base::Result<LinkChatArtifactsMutation> NormalizeLinkChatArtifacts(
    const std::string& chat_id, const std::vector<std::string>& artifact_ids,
    const std::string& link_type);
base::Result<CreateWorkflowAgentRunMutation> NormalizeCreateWorkflowAgentRun(
    const std::string& chat_id, const std::vector<std::string>& artifact_ids,
    const std::string& link_type, const std::optional<std::string>& summary);
// Trimmed, first occurrence kept; a blank entry or an empty list fails.
base::Result<std::vector<std::string>> normalizeArtifactIDs(const std::vector<std::string>& ids);

}  // namespace velmora::workflowcommands
