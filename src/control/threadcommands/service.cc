/*
 * Carries out the commands that rename, archive, restore and create chat threads, on top of ports
 * that do the storage, authorisation and event work. A command first validates its input, which
 * touches no port, and calls the authority before anything is changed. Port pointers may be null,
 * and each is tested before use, giving an error of its own. Creating a sub-thread is the longest
 * path: the stored result supplies the ids for the event that is published last.
 */
#include "control/threadcommands/service.h"

#include <array>

#include "base/strings.h"
#include "domain/chatdomain/ids.h"

namespace velmora::threadcommands {

namespace {

bool blank(const std::string& s) { return base::TrimSpace(s).empty(); }
// An empty string counts as canonical, so a required value needs the blank test as well.
bool canonical(const std::string& s) { return base::Trimmed(s) == s; }

// Rejects blank ids but does not trim them; the commands pass them on exactly as given.
base::Status validateCommandContext(const actordomain::Actor& actor,
                                    const std::string& workspace_id, const std::string& chat_id) {
  VM_RETURN_IF_ERROR(actor.Validate());
  if (blank(workspace_id)) return base::Fail(chatdomain::EmptyIDError("workspace"));
  if (blank(chat_id)) return base::Fail(chatdomain::EmptyIDError("chat"));
  return base::Ok();
}

// An optional value that is given must be its own trimmed form.
bool optionalCanonical(const std::optional<std::string>& v) { return !v || canonical(*v); }

}  // namespace

// Matches the whole string exactly, so "Subthread" or " subthread" is not a known kind.
bool IsRelationKind(const std::string& kind) {
  static constexpr std::array<std::string_view, 7> kKinds = {
      "subthread",      "coordinator",    "agent_planner",   "agent_executor",
      "agent_reviewer", "workflow_agent", "third_party_flow"};
  for (std::string_view k : kKinds) {
    if (k == kind) return true;
  }
  return false;
}

// Returns the trimmed title, the one value that is tidied rather than refused: "  Plan " yields
// "Plan", while a padded provider name is an error. The checks run in order and the first failure
// is the one reported.
base::Result<std::string> validateCreateSubthread(const CreateSubthreadRequest& r) {
  VM_RETURN_IF_ERROR(validateCommandContext(r.actor, r.workspace_id, r.parent_chat_id));
  if (blank(r.workspace_project_id)) {
    return base::Fail(chatdomain::EmptyIDError("workspace_project"));
  }
  std::string title = base::Trimmed(r.title);
  if (title.empty()) return base::Fail(ErrMissingTitle);
  if (blank(r.provider_type) || !canonical(r.provider_type)) {
    return base::Fail(chatdomain::EmptyIDError("provider_type"));
  }
  if (blank(r.provider_name) || !canonical(r.provider_name)) {
    return base::Fail(chatdomain::EmptyIDError("provider_name"));
  }
  // An empty model is allowed. One made only of spaces is not, because its trimmed form is empty
  // and so differs from it.
  if (!r.model.empty() && !canonical(r.model)) return base::Fail(chatdomain::EmptyIDError("model"));
  // A parent run needs an agent name. An empty run id skips this rule and passes the later loop
  // too; one of only spaces also skips it but is refused in that loop.
  if (r.parent_agent_run_id && !blank(*r.parent_agent_run_id) &&
      (!r.agent_name || blank(*r.agent_name))) {
    return base::Fail(chatdomain::EmptyIDError("agent_name"));
  }
  if (!IsRelationKind(r.relation_kind)) {
    // The message gains the rejected kind, while the shared error stays attached as the cause.
    return base::Fail(base::Error::WithCause(
        ErrUnknownRelationKind.message() + ": " + r.relation_kind, ErrUnknownRelationKind));
  }
  // Loops over pointers so that the optionals are not copied. All six share one error label, so
  // the error does not tell which field was padded.
  for (const auto* v : {&r.workflow_instance_id, &r.agent_name, &r.parent_agent_run_id,
                        &r.automation_run_id, &r.task_run_id, &r.source_artifact_id}) {
    if (!optionalCanonical(*v)) return base::Fail(chatdomain::EmptyIDError("optional"));
  }
  if (!canonical(r.agent_run_trigger)) {
    return base::Fail(chatdomain::EmptyIDError("agent_run_trigger"));
  }
  if (!canonical(r.system_actor)) return base::Fail(chatdomain::EmptyIDError("system_actor"));
  return title;
}

// A missing authority port is an error, never a pass. The archived flag picks which of the two
// authority checks is asked.
base::Status Service::authorize(const base::Context& ctx, const actordomain::Actor& actor,
                                const std::string& workspace_id, const std::string& chat_id,
                                bool archived) const {
  if (ports_.authority == nullptr) return base::Fail(ErrAuthorityPortUnavailable);
  if (archived) return ports_.authority->AuthorizeArchivedThread(ctx, actor, workspace_id, chat_id);
  return ports_.authority->AuthorizeThread(ctx, actor, workspace_id, chat_id);
}

base::Status Service::RenameThread(const base::Context& ctx, const actordomain::Actor& actor,
                                   const std::string& workspace_id, const std::string& chat_id,
                                   const std::string& title) const {
  VM_RETURN_IF_ERROR(validateCommandContext(actor, workspace_id, chat_id));
  std::string trimmed = base::Trimmed(title);
  if (trimmed.empty()) return base::Fail(ErrMissingTitle);
  // Authorisation comes before the test of the threads port, so a refused actor gets the refusal
  // even when that port is missing.
  VM_RETURN_IF_ERROR(authorize(ctx, actor, workspace_id, chat_id, false));
  if (ports_.threads == nullptr) return base::Fail(ErrThreadsPortUnavailable);
  return ports_.threads->UpdateTitle(ctx, chat_id, trimmed);
}

base::Status Service::ArchiveThread(const base::Context& ctx, const actordomain::Actor& actor,
                                    const std::string& workspace_id,
                                    const std::string& chat_id) const {
  VM_RETURN_IF_ERROR(validateCommandContext(actor, workspace_id, chat_id));
  VM_RETURN_IF_ERROR(authorize(ctx, actor, workspace_id, chat_id, false));
  if (ports_.threads == nullptr) return base::Fail(ErrThreadsPortUnavailable);
  return ports_.threads->Archive(ctx, chat_id);
}

base::Status Service::RestoreThread(const base::Context& ctx, const actordomain::Actor& actor,
                                    const std::string& workspace_id,
                                    const std::string& chat_id) const {
  VM_RETURN_IF_ERROR(validateCommandContext(actor, workspace_id, chat_id));
  // Passes true because the target is expected to be archived already; the other commands here ask
  // for the ordinary thread check.
  VM_RETURN_IF_ERROR(authorize(ctx, actor, workspace_id, chat_id, true));
  if (ports_.threads == nullptr) return base::Fail(ErrThreadsPortUnavailable);
  return ports_.threads->Restore(ctx, chat_id);
}

base::Result<Subthread> Service::CreateSubthread(const base::Context& ctx,
                                                 const CreateSubthreadRequest& r) const {
  VM_ASSIGN_OR_RETURN(std::string title, validateCreateSubthread(r));
  if (ports_.subthreads == nullptr) return base::Fail(ErrSubthreadsPortUnavailable);
  // Both ports are tested before the create call, so a missing event port cannot leave a stored
  // sub-thread that nobody was told about.
  if (ports_.subthread_events == nullptr) return base::Fail(ErrSubthreadEventsPortUnavailable);
  // The check is made on the parent chat, since the child has no id yet.
  VM_RETURN_IF_ERROR(authorize(ctx, r.actor, r.workspace_id, r.parent_chat_id, false));

  // Account and creating user are taken from the validated actor. Trimming the model, trigger and
  // system actor changes nothing here, as validation has already refused padded values; the title
  // is the trimmed one.
  CreateSubthreadRecord record{
      .account_id = r.actor.account_id,
      .workspace_id = r.workspace_id,
      .workspace_project_id = r.workspace_project_id,
      .parent_chat_id = r.parent_chat_id,
      .relation_kind = r.relation_kind,
      .title = title,
      .provider_type = r.provider_type,
      .provider_name = r.provider_name,
      .model = base::Trimmed(r.model),
      .workflow_instance_id = r.workflow_instance_id,
      .agent_name = r.agent_name,
      .parent_agent_run_id = r.parent_agent_run_id,
      .automation_run_id = r.automation_run_id,
      .task_run_id = r.task_run_id,
      .agent_run_trigger = base::Trimmed(r.agent_run_trigger),
      .system_actor = base::Trimmed(r.system_actor),
      .source_artifact_id = r.source_artifact_id,
      .created_by_user_id = r.actor.user_id,
  };
  VM_ASSIGN_OR_RETURN(Subthread made, ports_.subthreads->CreateSubthread(ctx, record));
  // Has to follow the create call, which yields the root, child and relationship ids. If
  // publishing fails, the caller gets that error instead of the ids, although the create call has
  // succeeded, so an error from this method does not prove that nothing was stored.
  VM_RETURN_IF_ERROR(ports_.subthread_events->PublishSubthreadCreated(
      ctx, SubthreadCreatedEvent{.account_id = r.actor.account_id,
                                 .workspace_id = r.workspace_id,
                                 .root_chat_id = made.root_chat_id,
                                 .parent_chat_id = r.parent_chat_id,
                                 .child_chat_id = made.child_chat_id,
                                 .relationship_id = made.relationship_id,
                                 .relation_kind = r.relation_kind}));
  return made;
}

}  // namespace velmora::threadcommands
