// Session decorators: how a new agent session is shaped per agent and per
// session kind, the config option defaults applied right after session/new,
// and the chat settings carried across process restarts.
//
// A start-process decorator is registered under a provider name and a
// session kind. Before a process is launched the manager asks the registry
// for the decorator of (provider, kind); the decorator may replace the
// provider record, edit the session/new parameters (Claude's adapter gets
// its system prompt and built-in tool policy in `_meta`), name preferred
// values of config options and the MCP transport the product's mounts
// prefer. A workflow agent whose provider has no "workflow_agent" decorator
// is prepared by the generic bootstrap instead (bootstrap.h).
//
//   StartProcessDecoratorRegistry reg;
//   VM_RETURN_IF_ERROR(registerBuiltinStartProcessDecorators(reg));
//   VM_ASSIGN_OR_RETURN(auto dec, applyStartProcessDecoration(&reg, request, logger));
//   ... launch *dec.provider, initialize, mount with dec.mcp_mount_transport_preference,
//   ... session/new with *dec.session_params, then (new sessions only):
//   VM_RETURN_IF_ERROR(applyDecoratedConfigOptionDefaults(ctx, proc, dec.config_option_defaults,
//                                                        logger));
//   ... and after session/new or a session/load whose replay has settled:
//   remembered.restoreRememberedChatConfig(ctx, proc, chat_id, provider_name, logger);
//   ... and whenever the chat picks a mode (a setter, an agent's change in a turn):
//   remembered.RecordMode(chat_id, provider_name, "plan");
//
// Thread-safety: decorators are stateless and may be called from several
// threads at once; the registry takes a read-write lock (filled while the
// manager is built, only read afterwards); the remembered store takes its
// mutex only around its map, never while a setter request is in flight.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentpolicy/agentpolicy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

class Process;
class SessionState;

inline constexpr std::string_view kClaudeACPProvider = "claude-acp";
inline constexpr std::string_view kCodexACPProvider = "codex-acp";

// The most one setter of the remembered mode, model or option may take
// when it is restored.
inline constexpr std::chrono::seconds kRestoreSetterWindow{3};

// Preferred values of one session config option, the most preferred first.
struct SessionConfigOptionDefault {
  std::string id;
  std::vector<std::string> values;
  bool operator==(const SessionConfigOptionDefault&) const = default;
};

// Takes the chat's permission callback and gives the one to install.
using PermissionCallbackDecorator = std::function<PermissionCallback(PermissionCallback)>;

// What a decorator is told. `provider` and `session_params` are borrowed for
// the call (null: absent).
struct StartProcessDecorationRequest {
  const Provider* provider = nullptr;  // resolved, channel preference applied
  std::string session_kind;            // defaulted by applyStartProcessDecoration
  std::string agent_name;
  std::string chat_id;
  std::string workspace_id;
  std::string workflow_instance_id;
  std::string workflow_id;
  std::string database_path;
  std::string system_prompt;  // the workflow agent's system prompt
  std::string work_dir;       // resolved
  std::vector<std::string> tool_names;
  std::optional<agentpolicy::ACPPolicy> policy;
  const SessionNewParams* session_params = nullptr;
};

// What a decorator gives back. After applyStartProcessDecoration, `provider`
// and `session_params` are always present.
struct StartProcessDecorationResult {
  std::shared_ptr<const Provider> provider;          // null: the given one
  std::optional<SessionNewParams> session_params;    // absent: the given ones
  PermissionCallbackDecorator permission_decorator;  // empty: none
  std::vector<SessionConfigOptionDefault> config_option_defaults;
  std::string mcp_mount_transport_preference;  // "sse", "http" or empty
};

class StartProcessDecorator {
 public:
  virtual ~StartProcessDecorator() = default;
  // An absent result keeps provider and parameters as they are; an error
  // ends the start before anything is launched.
  virtual base::Result<std::optional<StartProcessDecorationResult>> Decorate(
      const StartProcessDecorationRequest& request) const = 0;
  // The decorator's type, for logs.
  virtual std::string_view Name() const = 0;
};
using StartProcessDecoratorPtr = std::shared_ptr<const StartProcessDecorator>;

// Decorators by (provider name trimmed, session kind as given). Entries are
// never removed. Thread-safe.
class StartProcessDecoratorRegistry {
 public:
  // "ACP decorator registry: provider name is required", "ACP decorator
  // registry: decorator is required", or the session kind's own check. A
  // later entry of the same key replaces an earlier one.
  base::Status Register(std::string_view provider_name, std::string_view session_kind,
                        StartProcessDecoratorPtr decorator);
  // Null when none. The kind is used as given (not defaulted), so the
  // manager's workflow strategy and the server's provider policy ask with
  // "workflow_agent".
  StartProcessDecoratorPtr Lookup(std::string_view provider_name,
                                  std::string_view session_kind) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::pair<std::string, std::string>, StartProcessDecoratorPtr> decorators_;
};

// claude-acp "workflow_agent", claude-acp "regular_chat", codex-acp
// "regular_chat", in that order; the first failing registration is returned
// (the manager logs "failed to register ACP start-process decorators" and
// goes on without the rest).
base::Status registerBuiltinStartProcessDecorators(StartProcessDecoratorRegistry& registry);

// The built-in decorators (their types are named in logs).
class ClaudeWorkflowDecorator final : public StartProcessDecorator {
 public:
  base::Result<std::optional<StartProcessDecorationResult>> Decorate(
      const StartProcessDecorationRequest& request) const override;
  std::string_view Name() const override { return "claudeWorkflowDecorator"; }
};

class ClaudeRegularChatDecorator final : public StartProcessDecorator {
 public:
  base::Result<std::optional<StartProcessDecorationResult>> Decorate(
      const StartProcessDecorationRequest& request) const override;
  std::string_view Name() const override { return "claudeRegularChatDecorator"; }
};

class SessionConfigDefaultsDecorator final : public StartProcessDecorator {
 public:
  explicit SessionConfigDefaultsDecorator(std::vector<SessionConfigOptionDefault> defaults)
      : defaults_(std::move(defaults)) {}
  base::Result<std::optional<StartProcessDecorationResult>> Decorate(
      const StartProcessDecorationRequest& request) const override;
  std::string_view Name() const override { return "sessionConfigDefaultsDecorator"; }
  const std::vector<SessionConfigOptionDefault>& defaults() const { return defaults_; }

 private:
  std::vector<SessionConfigOptionDefault> defaults_;
};

// The `mode` default of codex-acp regular chats. "auto" comes first: the
// agent keeps asking before it acts, and those requests reach the
// permission road. "full-access" is taken only when "auto" is not offered;
// a chat whose remembered mode is "full-access" gets it back by the restore,
// which runs after the defaults.
std::vector<SessionConfigOptionDefault> CodexRegularChatConfigDefaults();

// Shapes the session of a process about to be launched. `registry` null:
// the manager has none. Errors: "acp manager: provider is required", "acp
// manager: session params are required", the session kind's check, "acp
// manager: no decorator registry configured for provider %q and session
// kind %q", "acp manager: no decorator registered for provider %q and
// session kind %q" (both only for a request with a non-zero policy outside
// "workflow_agent"), and a decorator's own error unchanged. On success the
// result holds the provider and the parameters, whose `cwd` is the work dir
// whatever a decorator wrote.
base::Result<StartProcessDecorationResult> applyStartProcessDecoration(
    const StartProcessDecoratorRegistry* registry, const StartProcessDecorationRequest& request,
    const log::Logger& logger);

// Applies the decorator's config defaults to a newly created session: an
// option the agent does not advertise, or none of whose preferred values it
// offers, is skipped with an info line; an equal current value is not sent.
// Errors: "session config default id is required", "session config default
// values are required for %q", and SetConfigOption's error unchanged.
base::Status applyDecoratedConfigOptionDefaults(
    const base::Context& ctx, Process* process,
    const std::vector<SessionConfigOptionDefault>& defaults, const log::Logger& logger);

// What a chat picked for its agent: the provider it was picked for and, by
// kind, the last value picked (empty: never picked). The mode and the model
// are held in their own member or as their option's value: a pick by one
// route clears the other.
struct RememberedChatConfig {
  std::string provider;
  std::string mode_id;
  std::string model_id;
  std::map<std::string, std::string> config_options;  // id to value
  bool operator==(const RememberedChatConfig&) const = default;
};

// One entry per chat for the life of the manager; the server keeps the same
// picks with the chat and seeds a manager that holds none. Thread-safe.
class RememberedChatConfigStore {
 public:
  // A pick of the chat, when it is made: a successful setter, or a mode or
  // model change the agent reported during a turn. Never a value an agent merely
  // reported for a new or loaded session: that is the agent's own, and a
  // process launched otherwise may have another. A pick holds until the
  // next of its kind, also when it is the agent's own default. A pick for
  // another provider than the entry's starts a new entry. Blank values and
  // a blank chat id are ignored.
  //
  // These three write one kind each and know nothing of the session: a
  // value that another route also carries is written by the `...Of` forms.
  void RecordMode(std::string_view chat_id, std::string_view provider, std::string_view mode_id);
  void RecordModel(std::string_view chat_id, std::string_view provider, std::string_view model_id);
  void RecordConfigOption(std::string_view chat_id, std::string_view provider,
                          std::string_view config_id, std::string_view value);
  // A pick as `session` carries it. The mode is one setting whether it was
  // picked as the mode, as the option of category "mode", or switched by the
  // agent; the model likewise with the option of category "model". Each
  // such pick replaces the setting's value by the other route, so the
  // restore sets the last pick alone. An agent that offers its modes (or
  // models) only as an option gets the pick as that option's value, which
  // is how the restore sets it again. Any other option is recorded as is.
  void RecordModeOf(const SessionState& session, std::string_view chat_id,
                    std::string_view provider, std::string_view mode_id);
  void RecordModelOf(const SessionState& session, std::string_view chat_id,
                     std::string_view provider, std::string_view model_id);
  void RecordConfigOptionOf(const SessionState& session, std::string_view chat_id,
                            std::string_view provider, std::string_view config_id,
                            std::string_view value);
  // Takes `c` as the chat's entry when the store holds none for it (a
  // manager started after the picks were made); an entry of its own is
  // newer and is kept. An entry without a provider or a pick is ignored.
  void Seed(std::string_view chat_id, const RememberedChatConfig& c);
  // After the defaults of a newly created session, or after a loaded one
  // (whose agent may be back in its own defaults, or in the mode its last
  // message ran in): sets what was picked for `chat_id` when it was picked
  // for `provider_name`, where it differs and is offered. A value not
  // offered and a refused setter are logged at info level and skipped;
  // restoring never fails the start. Each setter has kRestoreSetterWindow.
  void restoreRememberedChatConfig(const base::Context& ctx, Process* process,
                                   std::string_view chat_id, std::string_view provider_name,
                                   const log::Logger& logger);
  std::optional<RememberedChatConfig> Get(std::string_view chat_id) const;

 private:
  RememberedChatConfig& entryLocked(std::string_view chat_id, std::string_view provider);
  // One setting with two routes: its own slot (`slot`) and the option
  // `option_id`. The route the pick came by takes the value, the other is
  // emptied.
  void recordSetting(std::string_view chat_id, std::string_view provider,
                     std::string RememberedChatConfig::*slot,
                     const std::optional<std::string>& option_id, bool via_option,
                     std::string_view value);

  mutable std::mutex mu_;
  std::map<std::string, RememberedChatConfig, std::less<>> by_chat_;
};

// ---- the pieces, for the manager and tests -------------------------------------

// The first preferred value (trimmed, not empty) that is the option's
// current value or one of its choices.
std::optional<std::string> selectSupportedConfigValue(const std::vector<std::string>& preferred,
                                                      const ConfigOption& option);
// A copy (null: new parameters); `mcpServers` stays a list.
SessionNewParams cloneSessionNewParams(const SessionNewParams* params);
// Trimmed, blanks and repeats dropped, sorted by byte value; a new list.
std::vector<std::string> normalizeDecoratorToolNames(const std::vector<std::string>& names);
// "mcp__<server>__<tool>" for each normalised name.
std::vector<std::string> claudeMCPToolNamesForServer(std::string_view server,
                                                     const std::vector<std::string>& names);
// The agent prompt with the workflow runtime section (the policy's custom
// tools workflow empty or "mcp"), else the agent prompt trimmed alone.
std::string appendWorkflowRuntimePrompt(std::string_view prompt,
                                        const StartProcessDecorationRequest& request);
std::string appendWorkflowMCPRuntimePrompt(std::string_view prompt,
                                           const std::vector<std::string>& tool_names);
// Writes `_meta.systemPrompt` by the policy's mode: empty leaves it,
// "append" and "replace" need a prompt that is not blank.
base::Status applyClaudeSystemPromptPolicy(SessionNewParams& params, std::string_view prompt,
                                           std::string_view mode);
// Writes the built-in tool policy and the approved workflow tools into
// `_meta.disableBuiltInTools` and `_meta.claudeCode.options`.
base::Status applyClaudeToolPolicy(SessionNewParams& params,
                                   const std::vector<std::string>& tool_names,
                                   const agentpolicy::ACPPolicy& policy);

}  // namespace velmora::acp
