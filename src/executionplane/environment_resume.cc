// Ensuring and resuming a chat's environment before its turn runs.
#include <mutex>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "executionplane/environment_service.h"

namespace velmora::executionplane {

std::unique_lock<std::mutex> EnvironmentService::lockEnvironmentResume(
    std::string_view environment_id) {
  std::string id(base::TrimSpace(environment_id));
  if (id.empty()) return {};
  std::mutex* mu = nullptr;
  {
    std::lock_guard<std::mutex> g(resume_locks_mu_);
    auto& slot = resume_locks_[id];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

base::Result<EnvironmentInstance> EnvironmentService::EnsureEnvironmentReadyForChat(
    const base::Context& ctx, const ResumeEnvironmentRequest& request) {
  (void)ctx;
  (void)request;
  return std::unexpected(base::Error::New("execution environment ensure is not implemented"));
}

base::Result<EnvironmentInstance> EnvironmentService::ResumeEnvironmentForChat(
    const base::Context& ctx, const ResumeEnvironmentRequest& request) {
  (void)ctx;
  (void)request;
  return std::unexpected(base::Error::New("execution environment resume is not implemented"));
}

}  // namespace velmora::executionplane
