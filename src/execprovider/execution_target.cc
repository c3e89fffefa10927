#include "execprovider/execution_target.h"

#include "base/strings.h"

namespace velmora::execprovider {

std::string RunnerIDForTarget(const ExecutionTarget& target) {
  return target.runner_id.empty() ? std::string(kLocalRunnerID) : target.runner_id;
}

runnerproto::ExecutionScope RunnerCapabilityScopeForTarget(const ExecutionTarget& target) {
  runnerproto::ExecutionScope scope;
  scope.account_id = target.account_id;
  scope.workspace_id = target.workspace_id;
  scope.workspace_project_id = target.workspace_project_id;
  scope.environment_id = target.environment_id;
  scope.runner_id = base::Trimmed(target.runner_id);
  if (scope.runner_id.empty()) scope.runner_id = kLocalRunnerID;
  scope.session_id = target.session_id;
  scope.chat_id = target.chat_id;
  return scope;
}

}  // namespace velmora::execprovider
