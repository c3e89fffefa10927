// The generic workflow bootstrap as the Manager runs it (bootstrap.h), with
// the Manager's runtime records and registry as its host. The other parts
// of session shaping (the decorators and the remembered chat options of
// decorators.h) are owned parts the Manager calls directly.
#include "providers/acp/manager/manager.h"

namespace velmora::acp {
namespace {

// The Manager's side of a rejected bootstrap, over its own members.
class ManagerBootstrapHost final : public WorkflowBootstrapHost {
 public:
  using RecordFn = std::function<void(std::string_view, std::string_view, const ClassifiedError&,
                                      std::chrono::system_clock::time_point)>;
  using StopFn = std::function<base::Status(std::string_view, const std::shared_ptr<Process>&)>;
  ManagerBootstrapHost(RecordFn record, StopFn stop)
      : record_(std::move(record)), stop_(std::move(stop)) {}

  void RecordChatRuntimeFailure(std::string_view chat_id, std::string_view provider_name,
                                const ClassifiedError& failure,
                                std::chrono::system_clock::time_point started_at) override {
    record_(chat_id, provider_name, failure, started_at);
  }
  base::Status StopAndUnregister(std::string_view chat_id,
                                 const std::shared_ptr<Process>& process) override {
    return stop_(chat_id, process);
  }

 private:
  RecordFn record_;
  StopFn stop_;
};

}  // namespace

void Manager::watchAgentSwitches(const std::shared_ptr<Process>& p, const std::string& chat_id,
                                 const std::string& provider_name) {
  if (!p) return;
  // Weak: the process holds its subscribers, which must not hold it.
  std::weak_ptr<Process> weak = p;
  (void)p->Events().Subscribe(
      [weak, store = remembered_config_, chat_id, provider_name](const ACPEvent& ev) {
        const bool mode = ev.mode_change && ev.mode_change->source == kSourceAgent;
        const bool model = ev.model_change && ev.model_change->source == kSourceAgent;
        if (!mode && !model) return;
        auto proc = weak.lock();
        if (!proc || !proc->Prompt().InFlight()) return;
        if (mode) {
          store->RecordModeOf(proc->Session(), chat_id, provider_name, ev.mode_change->mode_id);
        } else {
          store->RecordModelOf(proc->Session(), chat_id, provider_name, ev.model_change->model_id);
        }
      });
}

base::Status Manager::runGenericWorkflowBootstrap(const base::Context& ctx,
                                                  const std::shared_ptr<Process>& p,
                                                  const StartProcessRequest& req) {
  ManagerBootstrapHost host(
      [this, launch = p->Identity().launch_fingerprint](
          std::string_view chat_id, std::string_view provider, const ClassifiedError& ce,
          std::chrono::system_clock::time_point started_at) {
        runtime_.SetFailure(std::string(chat_id), std::string(provider), ce, started_at, launch);
      },
      [this](std::string_view chat_id, const std::shared_ptr<Process>& process) {
        const std::string chat(chat_id);
        // Only the rejected process leaves the registry; a stop always succeeds.
        if (registry_.Get(chat) == process) return registry_.StopAndUnregister(chat);
        return process->Stop();
      });
  WorkflowBootstrapRequest request{.chat_id = req.chat_id,
                                   .provider_name = req.provider_name,
                                   .session_kind = req.session_kind,
                                   .agent_name = req.agent_name,
                                   .workflow_id = req.workflow_id,
                                   .workflow_instance_id = req.workflow_instance_id,
                                   .system_prompt = req.system_prompt,
                                   .tool_names = req.tool_names};
  WorkflowBootstrapEnv env{
      .system_config = &sys_config_, .logger = logger_, .host = &host, .tasks = &tasks_};
  return ensureGenericWorkflowBootstrap(ctx, p, request, env);
}

}  // namespace velmora::acp
