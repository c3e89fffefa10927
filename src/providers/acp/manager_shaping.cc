// The Manager's side of session shaping: the start-process decoration, the
// config defaults and remembered chat settings of a new session, and the
// generic workflow bootstrap of a workflow agent's first message.
#include "providers/acp/manager.h"

namespace velmora::acp {

// Packs the start request, the provider and the session params into one record for the registered
// decorators. The working directory comes from its own argument, not from the request.
base::Result<StartProcessDecorationResult> Manager::applyStartProcessDecoration(
    const Provider& provider, const SessionNewParams& params, const std::string& work_dir,
    const StartProcessRequest& req) {
  // The provider and session_params fields are pointers to the caller's arguments, so this record
  // is only good while those arguments live.
  StartProcessDecorationRequest d{.provider = &provider,
                                  .session_kind = req.session_kind,
                                  .agent_name = req.agent_name,
                                  .chat_id = req.chat_id,
                                  .workspace_id = req.workspace_id,
                                  .workflow_instance_id = req.workflow_instance_id,
                                  .workflow_id = req.workflow_id,
                                  .database_path = req.database_path,
                                  .system_prompt = req.system_prompt,
                                  .work_dir = work_dir,
                                  .tool_names = req.tool_names,
                                  .policy = req.acp_policy,
                                  .session_params = &params};
  // The acp:: prefix is needed: inside the class the bare name finds this member first and hides
  // the free function of the same name.
  return acp::applyStartProcessDecoration(&start_process_decorators_, d, logger_);
}

// The lookup uses the workflow-agent kind whatever session is being started, so a decorator
// registered for the provider under another kind does not count by itself.
bool Manager::hasWorkflowDecorator(const std::string& provider_name) const {
  return start_process_decorators_.Lookup(provider_name, kSessionKindWorkflowAgent) != nullptr;
}

base::Status Manager::applyDecoratedConfigOptionDefaults(
    const base::Context& ctx, Process& p, const std::vector<SessionConfigOptionDefault>& defs) {
  return acp::applyDecoratedConfigOptionDefaults(ctx, &p, defs, logger_);
}

// Saving here and restoring below go through the same remembered_config_.
void Manager::rememberChatConfig(Process& p) { remembered_config_.rememberChatConfig(&p); }

// Returns nothing, so a caller cannot tell from here whether any setting was put back.
void Manager::restoreRememberedChatConfig(const base::Context& ctx, Process& p,
                                          const std::string& chat_id,
                                          const std::string& provider_name) {
  remembered_config_.restoreRememberedChatConfig(ctx, &p, chat_id, provider_name, logger_);
}

base::Status Manager::runGenericWorkflowBootstrap(const base::Context& ctx,
                                                  const std::shared_ptr<Process>& p,
                                                  const StartProcessRequest& req) {
  WorkflowBootstrapRequest b{.chat_id = req.chat_id,
                             .provider_name = req.provider_name,
                             .session_kind = req.session_kind,
                             .agent_name = req.agent_name,
                             .workflow_id = req.workflow_id,
                             .workflow_instance_id = req.workflow_instance_id,
                             .system_prompt = req.system_prompt,
                             .tool_names = req.tool_names};
  // The environment lends out addresses of the manager's own members, so whatever uses them needs
  // the manager to be still alive.
  WorkflowBootstrapEnv env{
      .system_config = &sys_config_, .logger = logger_, .host = &bootstrap_host_, .tasks = &tasks_};
  return ensureGenericWorkflowBootstrap(ctx, p, b, env);
}

void Manager::BootstrapHost::RecordChatRuntimeFailure(
    std::string_view chat_id, std::string_view provider_name, const ClassifiedError& failure,
    std::chrono::system_clock::time_point started_at) {
  m_.setRuntimeFailure(std::string(chat_id), std::string(provider_name), failure, started_at);
}

// Stops one given process of a chat. If chat "c1" has moved on from process A to process B, a call
// with A leaves B registered and still stops A.
base::Status Manager::BootstrapHost::StopAndUnregister(std::string_view chat_id,
                                                       const std::shared_ptr<Process>& process) {
  const std::string chat(chat_id);
  // Only this very process leaves the registry: a newer one of the chat stays.
  if (m_.registry_.Get(chat) == process) (void)m_.registry_.Unregister(chat);
  // Runs whether or not the registry entry was dropped, and its status is the result; a null
  // process counts as already stopped.
  return process ? process->Stop() : base::Ok();
}

}  // namespace velmora::acp
