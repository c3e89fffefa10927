// The server's answer to a runner's "permission/request": the turn's agent
// (or one of the runner's own guarded operations) asks for consent, and the
// server runs the same permission pipeline as for its own agents, keeping a
// permission gate entry for the life of the request.
//
//   auto service = NewRunnerPermissionCallbackService(
//       {.gate = gate, .pipeline = pipeline, .store = store});
//   RunnerCallbackServices services{.permission = service};
//
// The gate entry's scope comes from the authorised runtime turn, never from
// the payload. A request that ends any way other than with the pipeline's
// answer closes its entry as cancelled. An allowed request for one of the
// runner's own operations carries a capability lease for that one
// capability, scoped to the chat's session and project.
//
// Thread-safety: stateless; callbacks of one connection run concurrently.
#pragma once

#include <memory>
#include <string>

#include "api/gateway/runner_callbacks.h"
#include "api/store/store.h"
#include "providers/acp/permissions/permission_handler.h"
#include "runnerproto/callbacks.h"
#include "runtime/permissiongate/gate.h"

namespace velmora::api {

struct RunnerPermissionCallbackDeps {
  std::shared_ptr<permissiongate::Gate> gate;
  std::shared_ptr<acp::PermissionRequestHandler> pipeline;
  // Resolves the chat's session and project for operation leases.
  std::shared_ptr<api::Store> store;
};

std::shared_ptr<RunnerPermissionCallbackService> NewRunnerPermissionCallbackService(
    RunnerPermissionCallbackDeps deps);

// The gate entry id: "<turn>:<tool call id>", or, without a tool call id,
// "<turn>:" and the SHA-256 hex of turn, chat, tool name, title and
// description (each trimmed) joined by NUL bytes.
std::string runnerPermissionGateID(const std::string& turn_id,
                                   const runnerproto::PermissionRequestPayload& payload);

// The pipeline's parameters for a runner's request: options as sent; a tool
// call only when the payload names something of one (the title falls back
// to the description); no session id.
acp::RequestPermissionParams permissionParamsFromPayload(
    const runnerproto::PermissionRequestPayload& payload);

// "permission_request:<capability>", or "permission_request" without one.
std::string runnerPermissionOperationLeaseReason(
    const std::optional<runnerproto::PermissionOperation>& operation);

}  // namespace velmora::api
