// GET "/api/system/agents": which coding-agent programs are installed on a
// runner's machine, where, and in which version, as that runner's agent
// discovery finds them.
//
//   routes["AgentsHandlerWithTargetResolver"] =
//       AgentsHandlerWithTargetResolver(environment, store, authorizer, resolver);
//
// Without query parameters the local runner is asked and no access check
// runs (the route sits behind the identity requirement). With a scope
// (workspace_id, workspace_project_id, session_id, chat_id, environment_id)
// the caller's access to each named record is checked, the records must
// belong together, and the runner of that scope is asked; a runner can never
// be named directly. An execution environment can be chosen only when the
// server resolves execution targets (not on the desktop surface).
//
// Thread-safety: the handler holds only its collaborators; serves any number
// of requests at once.
#pragma once

#include <memory>
#include <string>

#include "api/serving/execution_plane_ports.h"
#include "api/serving/execution_targets.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "execprovider/execution_target.h"
#include "execprovider/interfaces.h"
#include "runnerproto/operations.h"

namespace velmora::api {

// Any of them may be null: no provider answers 503, no store refuses a
// scope with 500, no authorizer skips the access checks, no resolver
// refuses an environment_id. `stored` are the store's stored-row reads
// (null ones: its live reads).
http::Handler AgentsHandlerWithTargetResolver(
    std::shared_ptr<execprovider::EnvironmentProvider> environment,
    std::shared_ptr<api::Store> store, StoredProjectionPorts stored,
    std::shared_ptr<WorkspaceAuthorizer> authorizer,
    std::shared_ptr<ExecutionTargetResolver> resolver);

}  // namespace velmora::api
