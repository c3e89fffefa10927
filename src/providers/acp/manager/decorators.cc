// Session decorators, config defaults and the remembered chat settings.
#include "providers/acp/manager/decorators.h"

#include <algorithm>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "providers/acp/manager/mcp_mounts.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {
namespace {

const base::Error& providerRequired() {
  // Built once on first use and then shared by reference, so the decorators below return the same
  // error for a missing provider.
  static const base::Error e = base::Error::New("ACP decorator: provider is required");
  return e;
}

// Every built-in decorator starts from copies, so nothing it writes reaches
// the catalog entry or the caller's parameters.
StartProcessDecorationResult copiedResult(const StartProcessDecorationRequest& r) {
  StartProcessDecorationResult out;
  // Dereferences the provider, so a caller must have ruled out null first; null session params are
  // fine and become an empty set.
  out.provider = std::make_shared<const Provider>(*r.provider);
  out.session_params = cloneSessionNewParams(r.session_params);
  return out;
}

std::string joinValues(const std::vector<std::string>& values) {
  return base::JoinStrings(values, ",");
}

const ConfigOption* findOption(const std::vector<ConfigOption>& options, std::string_view id) {
  for (const auto& o : options) {
    // The result points into `options`, so it must not outlive that vector or a change to it.
    if (o.id == id) return &o;
  }
  return nullptr;
}

bool hasMode(const SessionModes& modes, std::string_view id) {
  return std::any_of(modes.available_modes.begin(), modes.available_modes.end(),
                     [&](const SessionMode& m) { return m.id == id; });
}

bool hasModel(const SessionModels& models, std::string_view id) {
  return std::any_of(models.available_models.begin(), models.available_models.end(),
                     [&](const ModelInfo& m) { return m.model_id == id; });
}

// One setter of the restore, within a bound of its own: an agent that stops
// answering holds the chat's start only briefly.
template <typename Set>
base::Status withinRestoreBound(const base::Context& ctx, Set&& set) {
  // Each call opens a new window, so a slow mode change takes nothing from the time given to the
  // model or an option.
  auto [bounded, release] = base::Context::WithTimeout(ctx, kRestoreSetterWindow);
  base::Status st = set(bounded);
  // The status waits in a local so that the bounded context is released on success and on failure
  // alike.
  release();
  return st;
}

}  // namespace

// ---- registry ----------------------------------------------------------------

base::Status StartProcessDecoratorRegistry::Register(std::string_view provider_name,
                                                     std::string_view session_kind,
                                                     StartProcessDecoratorPtr decorator) {
  // Lookup trims the name the same way, so " x " and "x" reach the same entry. The session kind is
  // not trimmed on either side and has to match exactly.
  const std::string name = base::Trimmed(provider_name);
  if (name.empty()) {
    return base::Fail(base::Error::New("ACP decorator registry: provider name is required"));
  }
  if (!decorator) {
    return base::Fail(base::Error::New("ACP decorator registry: decorator is required"));
  }
  // All checks come before the lock and the write, so a refused registration leaves the registry
  // as it was.
  VM_RETURN_IF_ERROR(agentpolicy::SessionKind{std::string(session_kind)}.Validate());
  std::unique_lock l(mu_);
  // Registering the same provider and kind again replaces the earlier decorator.
  decorators_[{name, std::string(session_kind)}] = std::move(decorator);
  return base::Ok();
}

StartProcessDecoratorPtr StartProcessDecoratorRegistry::Lookup(
    std::string_view provider_name, std::string_view session_kind) const {
  std::shared_lock l(mu_);
  auto it = decorators_.find({base::Trimmed(provider_name), std::string(session_kind)});
  return it == decorators_.end() ? nullptr : it->second;
}

std::vector<SessionConfigOptionDefault> CodexRegularChatConfigDefaults() {
  // The order is the preference: "auto" is taken when the agent offers it, and "full-access" is
  // tried after it.
  return {{.id = "mode", .values = {"auto", "full-access"}}};
}

base::Status registerBuiltinStartProcessDecorators(StartProcessDecoratorRegistry& registry) {
  // The first failure ends the function, and decorators registered before it stay in the registry.
  VM_RETURN_IF_ERROR(registry.Register(kClaudeACPProvider, agentpolicy::kSessionKindWorkflowAgent,
                                       std::make_shared<ClaudeWorkflowDecorator>()));
  VM_RETURN_IF_ERROR(registry.Register(kClaudeACPProvider, agentpolicy::kSessionKindRegularChat,
                                       std::make_shared<ClaudeRegularChatDecorator>()));
  return registry.Register(
      kCodexACPProvider, agentpolicy::kSessionKindRegularChat,
      std::make_shared<SessionConfigDefaultsDecorator>(CodexRegularChatConfigDefaults()));
}

// ---- built-in decorators -----------------------------------------------------

base::Result<std::optional<StartProcessDecorationResult>> ClaudeWorkflowDecorator::Decorate(
    const StartProcessDecorationRequest& request) const {
  if (request.provider == nullptr) return base::Fail(providerRequired());
  // applyStartProcessDecoration lets a workflow session without a policy through to its decorator,
  // so the missing policy is turned down here, before the dereferences below.
  if (!request.policy) {
    return base::Fail(base::Errorf("ACP decorator: policy is required for {} workflow sessions",
                                   base::Quote(request.provider->name)));
  }
  VM_RETURN_IF_ERROR(request.policy->Validate());

  StartProcessDecorationResult out = copiedResult(request);
  SessionNewParams& params = *out.session_params;
  if (!params.meta) params.meta.emplace();
  // A cwd from the caller is kept at this point, but applyStartProcessDecoration later sets it to
  // the work dir in any case; the fallback matters to code that calls the decorator directly.
  if (params.cwd.empty()) params.cwd = request.work_dir;

  const std::string prompt = appendWorkflowRuntimePrompt(request.system_prompt, request);
  // An empty mode makes this a no-op, and the prompt built above is then dropped. On an error here
  // or in the tool policy, the half-edited copy is discarded and the caller's parameters stay
  // untouched.
  VM_RETURN_IF_ERROR(
      applyClaudeSystemPromptPolicy(params, prompt, request.policy->system_prompt.mode));
  VM_RETURN_IF_ERROR(applyClaudeToolPolicy(params, request.tool_names, *request.policy));
  out.mcp_mount_transport_preference = "sse";
  return out;
}

base::Result<std::optional<StartProcessDecorationResult>> ClaudeRegularChatDecorator::Decorate(
    const StartProcessDecorationRequest& request) const {
  if (request.provider == nullptr) return base::Fail(providerRequired());
  StartProcessDecorationResult out = copiedResult(request);
  out.mcp_mount_transport_preference = "sse";
  return out;
}

base::Result<std::optional<StartProcessDecorationResult>> SessionConfigDefaultsDecorator::Decorate(
    const StartProcessDecorationRequest& request) const {
  if (request.provider == nullptr) return base::Fail(providerRequired());
  StartProcessDecorationResult out = copiedResult(request);
  // The defaults just travel in the result here; applyDecoratedConfigOptionDefaults is what sends
  // them, since it needs a process whose session can say which options it offers.
  out.config_option_defaults = defaults_;
  return out;
}

// ---- decoration --------------------------------------------------------------

base::Result<StartProcessDecorationResult> applyStartProcessDecoration(
    const StartProcessDecoratorRegistry* registry, const StartProcessDecorationRequest& request,
    const log::Logger& logger) {
  if (request.provider == nullptr) {
    return base::Fail(base::Error::New("acp manager: provider is required"));
  }
  if (request.session_params == nullptr) {
    return base::Fail(base::Error::New("acp manager: session params are required"));
  }
  // Works on a copy so that filling in the default session kind doesn't change the caller's
  // request.
  StartProcessDecorationRequest req = request;
  if (req.session_kind.empty())
    req.session_kind = std::string(agentpolicy::kSessionKindRegularChat);
  VM_RETURN_IF_ERROR(agentpolicy::SessionKind{req.session_kind}.Validate());
  const std::string& kind = req.session_kind;
  const std::string& provider_name = req.provider->name;
  // A policy that is present but zero counts as no policy, so it doesn't trigger the
  // missing-decorator errors below.
  const bool has_policy = req.policy && !req.policy->IsZero();
  const bool workflow = kind == agentpolicy::kSessionKindWorkflowAgent;

  // Used when no decorator runs; the result still owns copies of the provider and parameters, as a
  // decorated one does.
  auto unchanged = [&] {
    StartProcessDecorationResult out;
    out.provider = std::make_shared<const Provider>(*req.provider);
    out.session_params = *req.session_params;
    return out;
  };

  if (registry == nullptr) {
    // With no decorator a regular chat's policy would be dropped silently, so this is an error. A
    // workflow session goes on undecorated instead, and the same rule holds below when the lookup
    // finds nothing.
    if (has_policy && !workflow) {
      return base::Fail(base::Errorf(
          "acp manager: no decorator registry configured for provider {} and session kind {}",
          base::Quote(provider_name), base::Quote(kind)));
    }
    return unchanged();
  }
  StartProcessDecoratorPtr decorator = registry->Lookup(provider_name, kind);
  if (!decorator) {
    if (has_policy && !workflow) {
      return base::Fail(
          base::Errorf("acp manager: no decorator registered for provider {} and session kind {}",
                       base::Quote(provider_name), base::Quote(kind)));
    }
    logger.Info("ACP start process decoration skipped",
                {log::String("provider", provider_name), log::String("session_kind", kind),
                 log::String("chat_id", req.chat_id), log::String("agent_name", req.agent_name),
                 log::String("workflow_instance_id", req.workflow_instance_id),
                 log::String("reason", workflow ? "generic_mcp_bootstrap_candidate"
                                                : "no_registered_decorator")});
    return unchanged();
  }

  VM_ASSIGN_OR_RETURN(std::optional<StartProcessDecorationResult> decorated,
                      decorator->Decorate(req));
  // A decorator may return no result at all; the empty one used instead is filled from the request
  // below, so the start goes on with the original provider and parameters.
  StartProcessDecorationResult out =
      decorated ? std::move(*decorated) : StartProcessDecorationResult{};
  // A decorator may also fill in just part of its result, and what it left out comes from the
  // request. Both have to be set before the cwd is written through `session_params`.
  if (!out.provider) out.provider = std::make_shared<const Provider>(*req.provider);
  if (!out.session_params) out.session_params = *req.session_params;
  // The process runs in the resolved work dir; a session elsewhere would
  // let the agent read and write outside it.
  out.session_params->cwd = req.work_dir;

  const auto& meta = out.session_params->meta;
  // Logs whether a prompt override and options are present and how many tools there are, not the
  // prompt text or the tool names.
  logger.Info(
      "ACP start process decoration applied",
      {log::String("provider", provider_name), log::String("session_kind", kind),
       log::String("chat_id", req.chat_id), log::String("agent_name", req.agent_name),
       log::String("workflow_instance_id", req.workflow_instance_id),
       log::String("workflow_id", req.workflow_id), log::String("decorator", decorator->Name()),
       log::Bool("system_prompt_override", meta && meta->system_prompt.has_value()),
       log::Bool("claude_code_options",
                 meta && meta->claude_code && meta->claude_code->options.has_value()),
       log::Int("tool_count", static_cast<int64_t>(req.tool_names.size()))});
  return out;
}

// ---- the Claude pieces -------------------------------------------------------

SessionNewParams cloneSessionNewParams(const SessionNewParams* params) {
  // Every member is a value, so a copy shares nothing with the input.
  return params == nullptr ? SessionNewParams{} : *params;
}

std::vector<std::string> normalizeDecoratorToolNames(const std::vector<std::string>& names) {
  // The set both drops duplicates and sorts, so the caller's order is lost: {" b", "a", "b", ""}
  // becomes {"a", "b"}. Equal tool lists thus give equal prompts and options whatever order they
  // came in.
  std::set<std::string> seen;
  for (const auto& n : names) {
    std::string t = base::Trimmed(n);
    if (!t.empty()) seen.insert(std::move(t));
  }
  return {seen.begin(), seen.end()};
}

std::vector<std::string> claudeMCPToolNamesForServer(std::string_view server,
                                                     const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : normalizeDecoratorToolNames(names)) {
    // Server "spec-tools" and name "workflow_get" give "mcp__spec-tools__workflow_get", the form
    // the runtime prompt tells the agent to call.
    out.push_back("mcp__" + std::string(server) + "__" + n);
  }
  return out;
}

std::string appendWorkflowRuntimePrompt(std::string_view prompt,
                                        const StartProcessDecorationRequest& request) {
  // No policy reads as an empty transport, which is handled like "mcp".
  const std::string transport = request.policy ? request.policy->custom_tools.workflow : "";
  if (transport.empty() || transport == "mcp") {
    return appendWorkflowMCPRuntimePrompt(prompt, request.tool_names);
  }
  // For another transport the prompt gets no MCP section; in ClaudeWorkflowDecorator such a value
  // then fails in applyClaudeToolPolicy.
  return base::Trimmed(prompt);
}

std::string appendWorkflowMCPRuntimePrompt(std::string_view prompt,
                                           const std::vector<std::string>& tool_names) {
  // The base prompt goes first. When it is blank, the trim at the end removes the empty lines it
  // leaves, so the text starts with the heading.
  std::vector<std::string> lines{
      base::Trimmed(prompt),
      "",
      "## Runtime Workflow Interface",
      "",
      "In this Claude ACP session, workflow artifact operations are exposed through the "
      "`spec-tools` MCP server.",
      "Call the exact namespaced MCP tools listed below. Do not call the bare operation names "
      "from workflow documentation.",
      "For example, call `mcp__spec-tools__workflow_get`, not `workflow_get`; call "
      "`mcp__spec-tools__artifact_create`, not `artifact_create`.",
  };
  const std::vector<std::string> tools =
      claudeMCPToolNamesForServer(kSpecToolsMCPServer, tool_names);
  // Without tools the list and its heading are left out, but the runtime rules still follow.
  if (!tools.empty()) {
    lines.push_back("");
    lines.push_back("Callable workflow MCP tools approved for this session:");
    for (const auto& t : tools) lines.push_back("- `" + t + "`");
  }
  // The leading empty entry puts a blank line between the rules and whatever came before them.
  for (std::string_view l : {
           "",
           "Runtime rules:",
           "- inspect workflow state and schema before mutating artifacts",
           "- validate non-trivial artifact payloads before creation or update when the interface "
           "supports validation",
           "- discover ready execution work before choosing artifacts manually when readiness "
           "inspection is exposed",
           "- claim work only when the workflow interface for this session exposes explicit "
           "coordination",
           "- never invent field names, enum values, phases, statuses, relation types, or "
           "destructive operations",
       }) {
    lines.emplace_back(l);
  }
  return base::Trimmed(base::JoinStrings(lines, "\n"));
}

base::Status applyClaudeSystemPromptPolicy(SessionNewParams& params, std::string_view prompt,
                                           std::string_view mode) {
  // An empty mode means no override: the parameters are not touched, and even a blank prompt is
  // accepted.
  if (mode.empty()) return base::Ok();
  if (mode != "append" && mode != "replace") {
    return base::Fail(
        base::Errorf("acp.system_prompt.mode {} is not supported", base::Quote(mode)));
  }
  // The trimmed copy serves the emptiness check alone; the prompt is stored below as it was passed
  // in.
  const std::string text = base::Trimmed(prompt);
  if (text.empty()) {
    return base::Fail(base::Errorf("acp.system_prompt.mode {} requires a non-empty system prompt",
                                   base::Quote(mode)));
  }
  if (!params.meta) params.meta.emplace();
  SessionSystemPrompt sp;
  // Exactly one of the two fields is filled, and that choice carries the mode: `append` for
  // "append", `text` for "replace".
  if (mode == "append") {
    sp.append = std::string(prompt);
  } else {
    sp.text = std::string(prompt);
  }
  // Assigned as a whole, so a system prompt already in the parameters is replaced, including a
  // field this mode doesn't fill.
  params.meta->system_prompt = std::move(sp);
  return base::Ok();
}

base::Status applyClaudeToolPolicy(SessionNewParams& params,
                                   const std::vector<std::string>& tool_names,
                                   const agentpolicy::ACPPolicy& policy) {
  // Each optional level is created just when absent, so other settings already in it survive. This
  // happens before the modes are checked, so a failing call can leave `params` changed;
  // ClaudeWorkflowDecorator passes a copy it drops on error.
  if (!params.meta) params.meta.emplace();
  SessionNewMeta& meta = *params.meta;
  if (!meta.claude_code) meta.claude_code.emplace();
  if (!meta.claude_code->options) meta.claude_code->options.emplace();
  ClaudeCodeOptions& opts = *meta.claude_code->options;

  const std::string& mode = policy.builtin_tools.mode;
  if (mode == "none") {
    // An empty list that is present is not the same as no list: "none" sets the former, while
    // "provider_default" below resets the field so that no list is given.
    opts.tools = std::vector<std::string>{};
    opts.allowed_tools.clear();
    meta.disable_built_in_tools = true;
  } else if (mode == "whitelist") {
    std::vector<std::string> allow = normalizeDecoratorToolNames(policy.builtin_tools.allow);
    // Copied here and moved on the next line; the other order would leave `tools` with a
    // moved-from list.
    opts.tools = allow;
    opts.allowed_tools = std::move(allow);
    meta.disable_built_in_tools = false;
  } else if (mode == "provider_default" || mode.empty()) {
    // Clears what the incoming parameters may have carried, so an earlier tool list doesn't
    // survive as if it were the provider's default.
    opts.tools.reset();
    opts.allowed_tools.clear();
    meta.disable_built_in_tools = false;
  } else {
    return base::Fail(
        base::Errorf("acp.builtin_tools.mode {} is not supported", base::Quote(mode)));
  }

  const std::string& workflow = policy.custom_tools.workflow;
  if (!workflow.empty() && workflow != "mcp") {
    return base::Fail(
        base::Errorf("acp.custom_tools.workflow {} is not supported", base::Quote(workflow)));
  }
  // Runs after the built-in mode has set `allowed_tools`, so it adds to that choice. A whitelist
  // of "Read" with the tool "workflow_get" gives {"Read", "mcp__spec-tools__workflow_get"}, while
  // `tools` stays {"Read"}; under "none" the MCP names are all that is allowed.
  if (!tool_names.empty()) {
    std::vector<std::string> allowed = opts.allowed_tools;
    for (auto& t : claudeMCPToolNamesForServer(kSpecToolsMCPServer, tool_names)) {
      allowed.push_back(std::move(t));
    }
    // Normalizing the merged list removes names that were in it already and gives it a fixed
    // order.
    opts.allowed_tools = normalizeDecoratorToolNames(allowed);
  }
  return base::Ok();
}

// ---- config defaults ---------------------------------------------------------

std::optional<std::string> selectSupportedConfigValue(const std::vector<std::string>& preferred,
                                                      const ConfigOption& option) {
  std::set<std::string, std::less<>> supported;
  // The current value counts as supported even when the agent's choices omit it, so a preference
  // that already holds is selected and the caller can see there is nothing to set.
  if (!option.current_value.empty()) supported.insert(option.current_value);
  for (const auto& choice : option.options) supported.insert(choice.value);
  // The caller's order decides, not the agent's. For {"auto", "full-access"} against choices
  // "read-only" and "full-access", "auto" fails and "full-access" is returned.
  for (const auto& p : preferred) {
    std::string v = base::Trimmed(p);
    if (!v.empty() && supported.contains(v)) return v;
  }
  return std::nullopt;
}

base::Status applyDecoratedConfigOptionDefaults(
    const base::Context& ctx, Process* process,
    const std::vector<SessionConfigOptionDefault>& defaults, const log::Logger& logger) {
  if (process == nullptr || defaults.empty()) return base::Ok();
  // An agent without config options yields an empty list, so well-formed defaults are logged and
  // skipped while malformed ones still fail. The list must outlive the loop, because `option`
  // points into it.
  const std::vector<ConfigOption> advertised = process->Session().SupportsConfigOptions()
                                                   ? process->Session().GetConfigOptions()
                                                   : std::vector<ConfigOption>{};
  const ProcessStatus st = process->GetStatus();

  for (const auto& d : defaults) {
    const std::string id = base::Trimmed(d.id);
    // A blank id or an empty value list is a mistake in the defaults and ends the call with an
    // error, whereas an option or value the agent doesn't offer is logged and passed over.
    // Defaults sent before the error stay in force.
    if (id.empty()) return base::Fail(base::Error::New("session config default id is required"));
    if (d.values.empty()) {
      return base::Fail(
          base::Errorf("session config default values are required for {}", base::Quote(id)));
    }
    const ConfigOption* option = findOption(advertised, id);
    if (option == nullptr) {
      logger.Info(
          "skipping session config default: option not advertised by agent",
          {log::String("provider", st.provider_name), log::String("chat_id", st.chat_id),
           log::String("config_id", id), log::String("preferred_values", joinValues(d.values))});
      continue;
    }
    std::optional<std::string> value = selectSupportedConfigValue(d.values, *option);
    if (!value) {
      logger.Info(
          "skipping session config default: none of the preferred values advertised by "
          "agent",
          {log::String("provider", st.provider_name), log::String("chat_id", st.chat_id),
           log::String("config_id", id), log::String("preferred_values", joinValues(d.values)),
           log::String("current_value", option->current_value)});
      continue;
    }
    // The agent already has this value, so the request is saved.
    if (*value == option->current_value) continue;
    // A refused setter stops the loop and is returned to the caller, unlike in
    // restoreRememberedChatConfig, which logs it and goes on.
    VM_RETURN_IF_ERROR(process->Sessions().SetConfigOption(ctx, id, *value));
  }
  return base::Ok();
}

// ---- remembered settings -----------------------------------------------------

RememberedChatConfig& RememberedChatConfigStore::entryLocked(std::string_view chat_id,
                                                             std::string_view provider) {
  // The caller must hold `mu_`, and must keep it while using the returned reference, which points
  // into the map.
  auto it = by_chat_.find(chat_id);
  if (it == by_chat_.end()) {
    // A new entry has an empty provider, so it also goes through the reset below and gets its
    // provider name there; the Record methods turn away an empty provider before they get here.
    it = by_chat_.emplace(std::string(chat_id), RememberedChatConfig{}).first;
  }
  // Picks made for another agent say nothing about this one.
  if (it->second.provider != provider)
    it->second = RememberedChatConfig{.provider = std::string(provider)};
  return it->second;
}

void RememberedChatConfigStore::RecordMode(std::string_view chat_id, std::string_view provider,
                                           std::string_view mode_id) {
  // Trimming serves to detect a blank value; what is stored is the value as given. A blank pick is
  // ignored and does not erase an earlier one.
  if (chat_id.empty() || provider.empty() || base::TrimSpace(mode_id).empty()) return;
  std::lock_guard l(mu_);
  // Writes this slot alone. A mode also stored as a config option stays there, whereas
  // RecordModeOf keeps the two in step.
  entryLocked(chat_id, provider).mode_id = std::string(mode_id);
}

void RememberedChatConfigStore::recordSetting(std::string_view chat_id, std::string_view provider,
                                              std::string RememberedChatConfig::*slot,
                                              const std::optional<std::string>& option_id,
                                              bool via_option, std::string_view value) {
  // Keeps one pick in one place, either the mode or model slot or the config options, because
  // restoreRememberedChatConfig replays both and two copies could disagree.
  if (chat_id.empty() || provider.empty() || base::TrimSpace(value).empty()) return;
  std::lock_guard l(mu_);
  RememberedChatConfig& e = entryLocked(chat_id, provider);
  // With option id "mode" and value "auto", this stores config_options["mode"] = "auto" and
  // empties `mode_id`, so the restore uses SetConfigOption and doesn't try SetMode.
  if (via_option && option_id) {
    e.config_options[*option_id] = std::string(value);
    e.*slot = "";
    return;
  }
  // Also reached when the pick should go through an option but the session names none; the slot
  // then holds it.
  e.*slot = std::string(value);
  // The restore replays options after the mode and model, so an older entry left here would
  // override the newer pick.
  if (option_id) e.config_options.erase(*option_id);
}

void RememberedChatConfigStore::RecordModeOf(const SessionState& session, std::string_view chat_id,
                                             std::string_view provider, std::string_view mode_id) {
  // The pick goes through the config option when the session has no modes of its own;
  // RecordModelOf applies the same rule to models.
  recordSetting(chat_id, provider, &RememberedChatConfig::mode_id, session.ModeOptionID(),
                !session.SupportsModes(), mode_id);
}

void RememberedChatConfigStore::RecordModelOf(const SessionState& session, std::string_view chat_id,
                                              std::string_view provider,
                                              std::string_view model_id) {
  recordSetting(chat_id, provider, &RememberedChatConfig::model_id, session.ModelOptionID(),
                !session.SupportsModels(), model_id);
}

void RememberedChatConfigStore::RecordConfigOptionOf(const SessionState& session,
                                                     std::string_view chat_id,
                                                     std::string_view provider,
                                                     std::string_view config_id,
                                                     std::string_view value) {
  // An option that is really the session's mode or model has to go through recordSetting, which
  // empties the matching slot. Otherwise an older `mode_id` would be replayed by SetMode although
  // the user has since changed the same setting as an option.
  if (auto mode = session.ModeOptionID(); mode && *mode == config_id) {
    recordSetting(chat_id, provider, &RememberedChatConfig::mode_id, mode, true, value);
  } else if (auto model = session.ModelOptionID(); model && *model == config_id) {
    recordSetting(chat_id, provider, &RememberedChatConfig::model_id, model, true, value);
  } else {
    // An ordinary option has no slot to keep in step, so it is stored directly.
    RecordConfigOption(chat_id, provider, config_id, value);
  }
}

void RememberedChatConfigStore::RecordModel(std::string_view chat_id, std::string_view provider,
                                            std::string_view model_id) {
  if (chat_id.empty() || provider.empty() || base::TrimSpace(model_id).empty()) return;
  std::lock_guard l(mu_);
  entryLocked(chat_id, provider).model_id = std::string(model_id);
}

void RememberedChatConfigStore::RecordConfigOption(std::string_view chat_id,
                                                   std::string_view provider,
                                                   std::string_view config_id,
                                                   std::string_view value) {
  if (chat_id.empty() || provider.empty() || base::TrimSpace(config_id).empty() ||
      base::TrimSpace(value).empty()) {
    return;
  }
  std::lock_guard l(mu_);
  entryLocked(chat_id, provider).config_options[std::string(config_id)] = std::string(value);
}

void RememberedChatConfigStore::Seed(std::string_view chat_id, const RememberedChatConfig& c) {
  if (chat_id.empty() || c.provider.empty()) return;
  // A config without picks is not stored, so it can't take the chat's place and block a later Seed
  // that has some.
  if (c.mode_id.empty() && c.model_id.empty() && c.config_options.empty()) return;
  std::lock_guard l(mu_);
  // Leaves an existing entry alone, even one for another provider, so picks recorded in this
  // process win over seeded ones.
  by_chat_.try_emplace(std::string(chat_id), c);
}

std::optional<RememberedChatConfig> RememberedChatConfigStore::Get(std::string_view chat_id) const {
  std::lock_guard l(mu_);
  auto it = by_chat_.find(chat_id);
  if (it == by_chat_.end()) return std::nullopt;
  // Returns a copy made under the lock, which the caller may read after the lock is gone.
  return it->second;
}

void RememberedChatConfigStore::restoreRememberedChatConfig(const base::Context& ctx,
                                                            Process* process,
                                                            std::string_view chat_id,
                                                            std::string_view provider_name,
                                                            const log::Logger& logger) {
  if (process == nullptr || chat_id.empty()) return;
  // Works from a copy so that `mu_` is not held during the agent calls below, each of which may
  // take its full window; a pick recorded meanwhile doesn't change this run.
  std::optional<RememberedChatConfig> c = Get(chat_id);
  // Mode, model and option ids picked for another provider are not sent to this one.
  if (!c || c->provider != provider_name) return;
  const std::string provider(provider_name);
  const std::string chat(chat_id);

  auto notOffered = [&](std::string_view what, std::string_view value) {
    logger.Info("config restore: picked value not offered, skipped",
                {log::String("provider", provider), log::String("chat_id", chat),
                 log::String("kind", what), log::String("value", value)});
  };
  if (!c->mode_id.empty()) {
    // `modes` stays in scope for the else branch. A missing mode state is handled like a mode that
    // isn't listed: the pick is logged and skipped, but stays remembered.
    if (auto modes = process->Session().GetModeState(); !modes || !hasMode(*modes, c->mode_id)) {
      notOffered("mode", c->mode_id);
    } else if (modes->current_mode_id != c->mode_id) {
      // A setter that fails or runs out of time is logged and the restore moves on, so a refused
      // mode costs neither the model nor the options, and the caller sees no error.
      if (auto st = withinRestoreBound(
              ctx,
              [&](const base::Context& b) { return process->Sessions().SetMode(b, c->mode_id); });
          !st) {
        logger.Info("config restore: set_mode skipped",
                    {log::String("provider", provider), log::String("chat_id", chat),
                     log::String("mode", c->mode_id), log::Err(st.error())});
      }
    }
  }
  if (!c->model_id.empty()) {
    // The model state is read after the mode was set, so the check sees what the session reports
    // by then.
    if (auto models = process->Session().GetModelState();
        !models || !hasModel(*models, c->model_id)) {
      notOffered("model", c->model_id);
    } else if (models->current_model_id != c->model_id) {
      if (auto st = withinRestoreBound(
              ctx,
              [&](const base::Context& b) { return process->Sessions().SetModel(b, c->model_id); });
          !st) {
        logger.Info("config restore: set_model skipped",
                    {log::String("provider", provider), log::String("chat_id", chat),
                     log::String("model", c->model_id), log::Err(st.error())});
      }
    }
  }
  if (c->config_options.empty()) return;
  // The picks are logged one by one as not offered and remain in the store.
  if (!process->Session().SupportsConfigOptions()) {
    for (const auto& [id, value] : c->config_options) notOffered("config_option " + id, value);
    return;
  }
  for (const auto& [id, value] : c->config_options) {
    // Read afresh: a mode or an earlier option may have changed the list.
    const std::vector<ConfigOption> options = process->Session().GetConfigOptions();
    // Points into this round's `options`, which lives to the end of the loop body and so covers
    // the comparison with the current value below.
    const ConfigOption* option = findOption(options, id);
    std::optional<std::string> picked;
    // Passing the pick as the sole preference reuses the trimming and the support check: a stored
    // " auto " matches the choice "auto", and the trimmed form is what gets sent.
    if (option != nullptr) picked = selectSupportedConfigValue({value}, *option);
    if (!picked) {
      notOffered("config_option " + id, value);
      continue;
    }
    // Also catches a value that setting the mode or an earlier option has already brought about.
    if (*picked == option->current_value) continue;
    if (auto st = withinRestoreBound(ctx,
                                     [&](const base::Context& b) {
                                       return process->Sessions().SetConfigOption(b, id, *picked);
                                     });
        !st) {
      logger.Info("config restore: set_config_option skipped",
                  {log::String("provider", provider), log::String("chat_id", chat),
                   log::String("config_id", id), log::Err(st.error())});
    }
  }
}

}  // namespace velmora::acp
