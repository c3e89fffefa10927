/*
 * Turns a chat id and a skill name into the skill's content. The chat is first resolved to its
 * session and worktree, then the skill is looked up there, by the runner behind the environment
 * provider or by the server's own library. Each failure is returned as an error whose text can be
 * shown to the chat's user.
 */
#include "api/turns/skills/skill_reply_resolver.h"

#include "api/serving/request_identity.h"
#include "api/serving/session_path_resolver.h"
#include "execprovider/operation_result.h"

namespace velmora::api {

base::Result<skills::ResolvedSkill> resolveSkillForReply(const base::Context& ctx,
                                                         const SkillReplyResolverDeps& deps,
                                                         const std::string& chat_id,
                                                         const std::string& skill_name) {
  // Checked before the resolution, which dereferences the store.
  if (!deps.store) return base::Fail(base::Error::New("skills are not available on this server"));
  auto resolved =
      resolveSessionPathStoredProjection(ctx, *deps.store, deps.project_stored, "", "", chat_id);
  // The text reaches the chat's user: the kind's client message, never the
  // resolver's record ids and paths.
  if (!resolved) {
    return base::Fail(base::Error::New(SessionPathResolutionMessage(resolved.error())));
  }
  const SessionPathResolution& s = *resolved;
  // The provider wins when both are set, and its failure is returned as it is: the library is no
  // fallback for it.
  if (!deps.environment_provider) {
    if (!deps.library) {
      return base::Fail(base::Error::New("skills are not available on this server"));
    }
    return deps.library->ResolveSkill(s.worktree_path, skill_name);
  }
  execprovider::ExecutionTarget target{.workspace_id = s.workspace_id,
                                       .workspace_project_id = s.workspace_project_id,
                                       .session_id = s.session_id,
                                       .chat_id = s.chat_id};
  // The identity is optional. Without one in the context the target's account_id keeps its default
  // and the call still goes out.
  if (RequestIdentityPtr id = RequestIdentityFromContext(ctx)) target.account_id = id->account_id;
  runnerproto::SkillResolveRequest req{.project = {.workspace_project_id = s.workspace_project_id,
                                                   .session_id = s.session_id,
                                                   .chat_id = s.chat_id,
                                                   .workdir_hint = s.worktree_path,
                                                   .path_mode = "session_workdir"},
                                       .skill_name = skill_name};
  VM_ASSIGN_OR_RETURN(runnerproto::SkillResolveResponse reply,
                      deps.environment_provider->SkillResolve(ctx, target, req));
  // A call that failed has already returned through the macro above. This is the second kind of
  // failure, a reply that arrived and reports that the operation did not succeed.
  if (!reply.operation_result.ok) {
    return base::Fail(execprovider::operationResultError(reply.operation_result));
  }
  return skills::ResolvedSkill{
      .name = reply.name, .path = reply.path, .content = std::move(reply.content)};
}

}  // namespace velmora::api
