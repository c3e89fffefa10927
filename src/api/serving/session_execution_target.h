// Where a session's runner work goes and which project directory it names:
// the one rule the files, git and terminal areas share.
//
//   auto target = executionTargetForSessionRequest(r.context, resolution);
//   auto project = sessionProjectRef(resolution);  // path_mode "session_workdir"
//
// Thread-safety: pure functions.
#pragma once

#include "api/serving/session_path_resolver.h"
#include "base/context.h"
#include "execprovider/execution_target.h"
#include "runnerproto/turn.h"

namespace velmora::api {

// The caller's account (from the context's request identity, when there is
// one) and the resolution's workspace, project, session and chat ids; runner,
// environment and work directory are left for a resolver.
execprovider::ExecutionTarget executionTargetForSessionRequest(
    const base::Context& ctx, const SessionPathResolution& resolution);

// The resolution's project, session and chat ids and its worktree as the
// directory hint, in "session_workdir" mode.
runnerproto::ProjectRef sessionProjectRef(const SessionPathResolution& resolution);

}  // namespace velmora::api
