#include "api/serving/session_execution_target.h"

#include "api/serving/request_identity.h"

namespace velmora::api {

execprovider::ExecutionTarget executionTargetForSessionRequest(const base::Context& ctx,
                                                               const SessionPathResolution& res) {
  execprovider::ExecutionTarget t{.workspace_id = res.workspace_id,
                                  .workspace_project_id = res.workspace_project_id,
                                  .session_id = res.session_id,
                                  .chat_id = res.chat_id};
  if (RequestIdentityPtr id = RequestIdentityFromContext(ctx)) t.account_id = id->account_id;
  return t;
}

runnerproto::ProjectRef sessionProjectRef(const SessionPathResolution& res) {
  return {.workspace_project_id = res.workspace_project_id,
          .session_id = res.session_id,
          .chat_id = res.chat_id,
          .workdir_hint = res.worktree_path,
          .path_mode = "session_workdir"};
}

}  // namespace velmora::api
