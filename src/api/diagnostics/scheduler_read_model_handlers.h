// The scheduler's read models for one project of a workspace: GET
// /api/workspaces/{id}/scheduler/diagnostics (running and failed runs,
// overdue tasks, the last success per task type) and .../scheduler/inbox
// (unread items). Nothing here starts, changes or acknowledges work.
//
//   handlers["SchedulerDiagnosticsHandler.Get"] =
//       SchedulerDiagnosticsHandler(ports.scheduler_diagnostics, store, authz);
//
// Thread-safety: read-only; the capabilities belong to the store, which
// the handlers keep alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"

namespace velmora::api {

using SchedulerClock = std::function<std::chrono::system_clock::time_point()>;

// `capability` belongs to `owner`; a null clock is the system clock.
http::Handler SchedulerDiagnosticsHandler(SchedulerDiagnosticsStore* capability,
                                          std::shared_ptr<Store> owner,
                                          std::shared_ptr<WorkspaceAuthorizer> authorizer,
                                          SchedulerClock now = nullptr);
http::Handler SchedulerInboxHandler(SchedulerInboxStore* capability, std::shared_ptr<Store> owner,
                                    std::shared_ptr<WorkspaceAuthorizer> authorizer);

}  // namespace velmora::api
