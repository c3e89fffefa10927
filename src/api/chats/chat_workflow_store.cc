// The chat routes' workflow reads over the server's workflow store.
#include <utility>

#include "api/chats/chat_handler.h"
#include "api/serving/workflow_artifact_reader.h"

namespace velmora::api {
namespace {

// Narrows the artifact store to the reads the chat routes use and translates its not-found error
// into theirs.
class StoreChatWorkflows final : public ChatWorkflowStore {
 public:
  explicit StoreChatWorkflows(std::shared_ptr<workflows::ArtifactStore> store)
      : store_(std::move(store)) {}

  base::Result<ChatWorkflowInstance> GetInstance(const base::Context& ctx,
                                                 const std::string& instance_id) override {
    auto inst = store_->GetInstance(ctx, instance_id);
    if (!inst) return base::Fail(notFound(inst.error()));
    // The store hides deactivated instances already; a stale row must not slip through.
    if (inst->deactivated_at) return base::Fail(ErrWorkflowStoreNotFound);
    return std::move(*inst);
  }

  base::Result<std::vector<std::string>> GetWorkflowAgents(
      const base::Context& ctx, const std::string& workflow_id) override {
    auto def = store_->GetWorkflow(ctx, workflow_id);
    if (!def) return base::Fail(notFound(def.error()));
    std::vector<std::string> names;
    names.reserve(def->agents.size());
    // Only the keys of the agents map are returned, in the map's own order.
    for (const auto& [name, agent] : def->agents) names.push_back(name);
    return names;
  }

 private:
  // Callers can test for one not-found error without knowing the workflow package; any other error
  // passes through unchanged.
  static base::Error notFound(const base::Error& err) {
    return base::Is(err, workflows::ErrNotFound) ? ErrWorkflowStoreNotFound : err;
  }
  std::shared_ptr<workflows::ArtifactStore> store_;
};

}  // namespace

std::shared_ptr<ChatWorkflowStore> NewChatWorkflowStore(
    std::shared_ptr<workflows::ArtifactStore> store) {
  // A null store gives a null result, never an adapter around null. The methods can therefore use
  // store_ unchecked, while the caller has to test the returned pointer.
  if (!store) return nullptr;
  return std::make_shared<StoreChatWorkflows>(std::move(store));
}

}  // namespace velmora::api
