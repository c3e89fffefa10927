// Creating a cloud execution environment.
#include "executionplane/environment_service.h"

#include <string>
#include <utility>

#include "base/strings.h"

namespace velmora::executionplane {

EnvironmentService::EnvironmentService(EnvironmentServiceOptions options) : o_(std::move(options)) {
  o_.engine_websocket_url = base::Trimmed(o_.engine_websocket_url);
  revoker_ = dynamic_cast<RunnerAdmissionRevoker*>(o_.admissions.get());
  checker_ = dynamic_cast<RunnerReadinessChecker*>(o_.runners.get());
  resetter_ = dynamic_cast<RunnerConnectionResetter*>(o_.runners.get());
}

base::Result<EnvironmentInstance> EnvironmentService::CreateEnvironment(
    const base::Context& ctx, const CreateEnvironmentRequest& request) {
  (void)ctx;
  (void)request;
  return std::unexpected(base::Error::New("execution environment creation is not implemented"));
}

}  // namespace velmora::executionplane
