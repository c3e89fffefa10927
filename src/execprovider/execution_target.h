// Which runner serves one runner operation, and on whose behalf.
//
// An `ExecutionTarget` names the account, runner, workspace, project,
// environment, session and chat of one operation. The HTTP layer builds one
// from a session or a workspace project; the turn pipeline and the remote
// target resolver build complete ones for cloud environments (with runner
// id, environment id and working directory).
//
//   ExecutionTarget t{.account_id = "acc_1", .workspace_id = "ws_1",
//                     .session_id = "ses_1"};
//   auto reply = provider.GitStatus(ctx, t, rp::GitStatusRequest{});
//
// A target with a `workdir` is authoritative: its ids replace those of the
// request it is applied to; without one it only fills the request's gaps.
//
// Thread-safety: a plain value, copied freely.
#pragma once

#include <string>
#include <string_view>

#include "runnerproto/protocol.h"

namespace velmora::execprovider {

// The runner id of the server's own runner child.
inline constexpr std::string_view kLocalRunnerID = "local";

// Every field is text; an empty field is not given.
struct ExecutionTarget {
  std::string account_id;
  std::string runner_id;  // empty or "local": the server's local runner child
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;  // a cloud sandbox; empty for the local runner
  std::string session_id;
  std::string chat_id;
  // Set only by a resolver that fixed the target completely (a ready remote
  // environment's materialized directory).
  std::string workdir;
  bool operator==(const ExecutionTarget&) const = default;
};

// The runner id whose connection serves `target`: its own, or "local" when
// it has none. The scope's runner id never decides the connection.
std::string RunnerIDForTarget(const ExecutionTarget& target);

// The scope of a capability lease for `target`: account, workspace,
// workspace project, environment, session and chat copied; the runner id
// trimmed, "local" when blank; every other member empty.
runnerproto::ExecutionScope RunnerCapabilityScopeForTarget(const ExecutionTarget& target);

}  // namespace velmora::execprovider
