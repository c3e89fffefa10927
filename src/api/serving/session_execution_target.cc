/*
 * Turns a finished path resolution into the two values runner work needs: an execution target,
 * delegated to the session-context builder, and a project reference copied field by field.
 */
#include "api/serving/session_execution_target.h"

#include "api/serving/execution_targets.h"

namespace velmora::api {

execprovider::ExecutionTarget executionTargetForSessionRequest(const base::Context& ctx,
                                                               const SessionPathResolution& res) {
  return executionTargetForSessionContext(ctx, &res);
}

runnerproto::ProjectRef sessionProjectRef(const SessionPathResolution& res) {
  // A resolution made by session has an empty chat_id, which is passed on as it is.
  return {.workspace_project_id = res.workspace_project_id,
          .session_id = res.session_id,
          .chat_id = res.chat_id,
          .workdir_hint = res.worktree_path,
          .path_mode = "session_workdir"};
}

}  // namespace velmora::api
