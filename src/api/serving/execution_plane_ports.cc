#include "api/serving/execution_plane_ports.h"

#include <utility>

#include "executionplane/repository.h"

namespace velmora::api {

namespace {

// The repository's session-keyed lookups under the provider's interfaces.
class RepositorySessionLookups final : public ExecutionTargetSessionIntentResolver,
                                       public ExecutionEnvironmentSessionBindingResolver {
 public:
  explicit RepositorySessionLookups(std::shared_ptr<executionplane::Repository> repo)
      : repo_(std::move(repo)) {}
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) override {
    return repo_->GetExecutionTargetIntentForSession(ctx, account_id, workspace_id,
                                                     workspace_project_id, session_id);
  }
  base::Result<EnvironmentBinding> GetEnvironmentBindingForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) override {
    return repo_->GetEnvironmentBindingForSession(ctx, account_id, workspace_id,
                                                  workspace_project_id, session_id);
  }

 private:
  std::shared_ptr<executionplane::Repository> repo_;
};

}  // namespace

ExecutionTargetLookups ExecutionTargetLookupsOf(
    const std::shared_ptr<executionplane::Repository>& repository) {
  if (!repository) return {};
  auto sessions = std::make_shared<RepositorySessionLookups>(repository);
  return {.chat_intents = repository,
          .chat_bindings = repository,
          .session_intents = sessions,
          .session_bindings = sessions};
}

}  // namespace velmora::api
