// Session shaping as the Manager sees it: the start-process decoration, the
// config option defaults, the remembered chat options, the workflow shim
// clean-up and the generic workflow bootstrap. These are the plain forms (no
// decorator registered, no bootstrap needed); the agent-specific decorators
// and the workflow bootstrap replace this file with their own definitions.
#include "providers/acp/manager.h"

namespace velmora::acp {

base::Status Manager::registerBuiltinStartProcessDecorators() { return base::Ok(); }

bool Manager::hasWorkflowDecorator(const std::string&) const { return false; }

base::Result<StartProcessDecorationResult> Manager::applyStartProcessDecoration(
    const Provider& provider, const SessionNewParams& params, const std::string& work_dir,
    const StartProcessRequest& req) {
  const std::string kind = req.session_kind.empty() ? "regular_chat" : req.session_kind;
  if (req.acp_policy && !req.acp_policy->IsZero() && kind != kSessionKindWorkflowAgent) {
    return base::Fail(base::Errorf(
        "acp manager: no decorator registered for provider \"{}\" and session kind \"{}\"",
        provider.name, kind));
  }
  StartProcessDecorationResult out;
  out.provider = std::make_shared<const Provider>(provider);
  out.session_params = params;
  out.session_params.cwd = work_dir;
  return out;
}

base::Status Manager::applyDecoratedConfigOptionDefaults(
    const base::Context& ctx, Process& p, const std::vector<SessionConfigOptionDefault>& defs) {
  for (const auto& d : defs) {
    for (const auto& option : p.GetConfigOptions()) {
      if (option.id != d.id) continue;
      if (!d.values.empty()) VM_RETURN_IF_ERROR(p.SetConfigOption(ctx, d.id, d.values.front()));
    }
  }
  return base::Ok();
}

void Manager::rememberChatConfig(Process& p) {
  RememberedChatConfig c{.provider = p.ProviderName()};
  if (auto m = p.GetModeState()) c.mode_id = m->current_mode_id;
  if (auto m = p.GetModelState()) c.model_id = m->current_model_id;
  std::lock_guard l(remembered_mu_);
  remembered_config_[p.ChatID()] = std::move(c);
}

void Manager::restoreRememberedChatConfig(const base::Context& ctx, Process& p,
                                          const std::string& chat_id,
                                          const std::string& provider_name) {
  RememberedChatConfig c;
  {
    std::lock_guard l(remembered_mu_);
    auto it = remembered_config_.find(chat_id);
    if (it == remembered_config_.end() || it->second.provider != provider_name) return;
    c = it->second;
  }
  // Best effort: the agent may no longer offer what the chat had.
  if (!c.mode_id.empty()) (void)p.SetMode(ctx, c.mode_id);
  if (!c.model_id.empty()) (void)p.SetModel(ctx, c.model_id);
}

base::Status Manager::cleanupStaleWorkflowShims(const std::string&) { return base::Ok(); }

base::Status Manager::runGenericWorkflowBootstrap(const base::Context&,
                                                  const std::shared_ptr<Process>&,
                                                  const StartProcessRequest&) {
  return base::Ok();
}

}  // namespace velmora::acp
