// The session of an agent process (see session_ops.h): session/new, loading
// a stored one, and the optimistic setters of mode, model and options.
// SessionState keeps the values; SessionLoadBootstrap reads a load's replay.
#include "providers/acp/process/session_ops.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "providers/acp/session_update.h"

namespace velmora::acp {
namespace {

// Opens the agent's session and carries the client's changes of mode, model and options to it.
// Both ways of opening send their request, pass the answer to adopt, which keeps the id here and
// the values in SessionState, and then ask settle_ready, whose refusal turns an answered request
// into an error. The setters share one path: check support, note the state's generation, send the
// request, take the event-order lock, then apply the value and emit its events, or yield to what
// the agent reported meanwhile. Attach must have supplied the client before any request can go
// out.
base::Error notStarted(std::string_view method) {
  return base::Errorf("{} call: process not started", method);
}

// How long a loaded session must stay quiet after the agent's answer before
// its replay counts as over; how long it may go on replaying is the
// process's bound.
constexpr std::chrono::milliseconds kReplayQuiet{200};

// Measured on the steady clock, so a change of the system time cannot distort a duration. The cast
// drops fractions: 1.9 ms is reported as 1.
int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// The kind is read from d_, not from deps, which has been moved from by then. This relies on d_
// being declared before session_kind_ in the class, since members are initialised in declaration
// order.
SessionOps::SessionOps(Deps deps)
    : d_(std::move(deps)),
      session_kind_(d_.identity.session_kind.empty() ? "regular_chat" : d_.identity.session_kind) {}

// Returns a copy made under the lock, so the caller's string stays valid when adopt replaces the
// id.
std::string SessionOps::SessionID() const {
  std::shared_lock l(mu_);
  return session_id_;
}

// Hands out shared ownership: a request loop that fetched the record can finish writing to it even
// if the load has dropped load_record_ in between.
std::shared_ptr<SessionLoadBootstrap> SessionOps::LoadRecord() const {
  std::shared_lock l(mu_);
  return load_record_;
}

// Absent parts leave what SessionState holds, which matters after a load, where the replay may
// have filled it already. An empty option list counts as absent too, whereas a command list that
// is present but empty does replace the held one.
void SessionOps::adopt(const std::string& session_id, const std::optional<SessionModes>& modes,
                       const std::optional<SessionModels>& models,
                       const std::vector<ConfigOption>& config_options,
                       const std::optional<std::vector<AvailableCommand>>& commands) {
  {
    // Scoped to the id alone, so mu_ is free again before SessionState takes its own locks.
    std::unique_lock l(mu_);
    session_id_ = session_id;
  }
  // Modes go before options, so the option list has the last word. With modes saying "ask" and a
  // "mode" option newly saying "plan", the mode state ends at "plan", provided that is an
  // available mode. The follow-up changes are not emitted as events here, since this is a starting
  // snapshot.
  d_.state->adoptModeSnapshot(modes);
  d_.state->adoptModelSnapshot(models);
  if (!config_options.empty()) d_.state->updateConfigOptions(config_options);
  if (commands) d_.state->updateCommands(normalizeAvailableCommands(*commands));
  // Has to come last: it reads mode, model and options back from the state to record them as the
  // agent's own choice, and would record the earlier values if it ran sooner.
  d_.state->markAgentGiven();
}

void SessionOps::logStartupFailure(std::string_view message,
                                   std::chrono::steady_clock::time_point started,
                                   std::vector<log::Attr> extra) const {
  constexpr size_t kStartupTailLogBytes = 2048;
  std::string tail = d_.child->StderrTail();
  // May be absent; name and version are then logged as empty strings, so the entry keeps the same
  // keys.
  const std::optional<AgentInfo> info = d_.lifecycle->GetAgentInfo();
  std::vector<log::Attr> attrs{log::Int("duration_ms", millisSince(started)),
                               log::String("provider", d_.identity.provider_name),
                               log::String("session_kind", session_kind_),
                               log::String("chat_id", d_.identity.chat_id),
                               log::String("agent_name", base::Trimmed(d_.identity.agent_name)),
                               log::String("agent_info_name", info ? info->name : ""),
                               log::String("agent_info_version", info ? info->version : ""),
                               log::Bool("stderr_tail_present", !tail.empty())};
  if (!tail.empty()) {
    // A tail of exactly 2048 bytes is logged whole; one of 2049 is cut to 2048 and gets the
    // marker, so the logged text can be slightly longer than the limit.
    if (tail.size() > kStartupTailLogBytes) {
      tail = tail.substr(0, kStartupTailLogBytes) + "...[truncated]";
    }
    attrs.push_back(log::String("stderr_tail", tail));
  }
  for (auto& a : extra) attrs.push_back(std::move(a));
  d_.logger.Warn(message, std::move(attrs));
}

base::Error SessionOps::failedWhileOpening() const {
  // Meant for the moment after settle_ready refused. A recorded failure is preferred because it
  // tells the cause; without one, the plain stop is what remains to report.
  if (auto held = d_.lifecycle->currentClassifiedError()) return ClassifiedErrorToError(*held);
  return base::Error::New("process stopped");
}

// ---- making the session ----------------------------------------------------------

base::Status SessionOps::NewSessionWithParams(const base::Context& ctx, const std::string& cwd,
                                              const std::vector<MCPServerConfig>& mcp_servers,
                                              const std::optional<SessionNewMeta>& meta) {
  WireJson p = EncodeSessionNewParams({.cwd = cwd, .mcp_servers = mcp_servers, .meta = meta});
  const auto start = std::chrono::steady_clock::now();
  // Just the presence of the overrides is kept for the logs; the prompt's text does not go there.
  const bool system_prompt = meta && meta->system_prompt.has_value();
  const bool claude_options = meta && meta->claude_code && meta->claude_code->options;
  const ProcessIdentity& who = d_.identity;
  d_.logger.Info("creating ACP session",
                 {log::String("provider", who.provider_name),
                  log::String("session_kind", session_kind_), log::String("chat_id", who.chat_id),
                  log::String("agent_name", base::Trimmed(who.agent_name)),
                  log::String("workflow_instance_id", base::Trimmed(who.workflow_instance_id)),
                  log::String("workflow_id", base::Trimmed(who.workflow_id)),
                  log::String("cwd", cwd), log::Bool("system_prompt_override", system_prompt),
                  log::Bool("claude_code_options", claude_options),
                  log::Uint("mcp_server_count", mcp_servers.size())});
  Client* client = client_.load();
  // Leaves before anything was sent, so no startup failure is logged and no error is recorded on
  // the process.
  if (!client) return base::Fail(base::Error::New("session/new call: process not started"));
  auto r = client->Call(ctx, "session/new", &p);
  if (!r) {
    // A caller that gave up says nothing about the agent's health, so the cancellation is returned
    // as it is, without a warning and without marking the process as failed.
    if (base::Is(r.error(), base::ErrCanceled)) return base::Fail(r.error());
    logStartupFailure("ACP session/new failed", start,
                      {log::String("cwd", cwd), log::Uint("mcp_server_count", mcp_servers.size()),
                       log::Bool("system_prompt_override", system_prompt),
                       log::Bool("claude_code_options", claude_options), log::Err(r.error())});
    // The stage and the agent's advertised auth methods go into the classification. The same
    // classified error is recorded on the process and returned, so both tell the same story.
    ClassifiedError ce =
        ClassifyError(r.error(), kStageSessionNew, d_.lifecycle->AuthMethods(), "");
    d_.set_error(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "session/new call"));
  }
  auto decoded = DecodeSessionNewResult(*r);
  if (!decoded) {
    // An answer that cannot be decoded also fails the process. adopt has not run, so neither the
    // id nor the state has changed.
    ClassifiedError ce =
        ClassifyError(decoded.error(), kStageSessionNew, d_.lifecycle->AuthMethods(), "");
    d_.set_error(ce);
    return base::Fail(base::Wrap(ClassifiedErrorToError(ce), "parse session/new result"));
  }
  // Runs before settle_ready, so whoever reacts to the process becoming ready already finds the
  // session id and its values.
  adopt(decoded->session_id, decoded->modes, decoded->models, decoded->config_options,
        decoded->available_commands);
  if (decoded->modes) {
    d_.logger.Info("session modes available",
                   {log::String("current_mode", decoded->modes->current_mode_id),
                    log::Uint("available_modes", decoded->modes->available_modes.size())});
  }
  if (decoded->models) {
    d_.logger.Warn("session models available (UNSTABLE ACP feature)",
                   {log::String("current_model", decoded->models->current_model_id),
                    log::Uint("available_models", decoded->models->available_models.size())});
  }
  if (!decoded->config_options.empty()) {
    d_.logger.Info("session config options available",
                   {log::Uint("count", decoded->config_options.size())});
  }
  if (decoded->available_commands) {
    d_.logger.Info("session commands available",
                   {log::Uint("count", decoded->available_commands->size())});
  }
  // The agent answered, but a failure or a stop may have come in while the request ran. The call
  // then fails, although the adopted id and values stay stored.
  if (!d_.settle_ready()) {
    base::Error err = failedWhileOpening();
    logStartupFailure("ACP session/new failed", start,
                      {log::String("cwd", cwd), log::Uint("mcp_server_count", mcp_servers.size()),
                       log::Err(err)});
    return base::Fail(base::Wrap(err, "session/new call"));
  }
  d_.logger.Info("session created", {log::String("session_id", decoded->session_id),
                                     log::Int("duration_ms", millisSince(start))});
  return base::Ok();
}

base::Result<LoadSessionOutcome> SessionOps::LoadSessionWithParams(
    const base::Context& ctx, const std::string& session_id, const std::string& cwd,
    const std::vector<MCPServerConfig>& mcp_servers, const std::function<void()>& answered) {
  // None of the failures in this method go to set_error, unlike those of NewSessionWithParams. A
  // recorded error would make settle_ready refuse, and with it the fresh session a caller may open
  // after a failed load.
  if (!d_.lifecycle->SupportsLoadSession()) {
    return base::Fail(NewLoadSessionRecoveryError(kLoadSessionUnsupported));
  }
  // An id of nothing but spaces counts as missing and fails before any request. The trimmed form
  // serves this test alone; the agent gets the id as it was given.
  if (base::TrimSpace(session_id).empty()) {
    return base::Fail(NewLoadSessionRecoveryError(kLoadSessionMissingID));
  }
  d_.logger.Info("loading ACP session", {log::String("session_id", session_id),
                                         log::Uint("mcp_server_count", mcp_servers.size())});
  const auto start = std::chrono::steady_clock::now();

  // Must be in place before the request goes out: the agent may start replaying before it answers,
  // and a replay that finds no record is handled as live updates.
  auto record = std::make_shared<SessionLoadBootstrap>(session_id);
  {
    std::unique_lock l(mu_);
    load_record_ = record;
  }
  // Every way out removes the record; the replay after it goes the live way.
  base::ScopeExit remove_record([this, mine = record.get()] {
    std::unique_lock l(mu_);
    // Compared by address, so that if another load has put its own record here meanwhile, this
    // exit leaves that one alone. The local shared pointer outlives this guard, so the address
    // cannot have been reused.
    if (load_record_.get() == mine) load_record_.reset();
  });

  WireJson params = EncodeLoadSessionParams({session_id, cwd, mcp_servers});
  Client* client = client_.load();
  // A missing client is turned into a failed result rather than an early return, so it shares the
  // logging and the recovery error of a failed request.
  auto r = client ? client->CallResponseWithIncomingBarrier(ctx, "session/load", &params)
                  : base::Result<Response>(base::Fail(base::Error::New("process not started")));
  if (!r) {
    // Returned bare, not as a recovery error: a caller that cancelled did not ask for a fresh
    // session in its place.
    if (base::Is(r.error(), base::ErrCanceled)) return base::Fail(r.error());
    logStartupFailure("ACP session/load failed", start,
                      {log::String("session_id", session_id),
                       log::Uint("mcp_server_count", mcp_servers.size()), log::Err(r.error())});
    return base::Fail(NewLoadSessionRecoveryError(kLoadSessionRPCFailed, r.error()));
  }
  LoadSessionResult result;
  // A missing or null result is a valid answer. The default result then carries no snapshot, and
  // the values gathered from the replay stand.
  if (r->result && !r->result->is_null()) {
    auto decoded = DecodeLoadSessionResult(*r->result);
    if (!decoded) {
      return base::Fail(NewLoadSessionRecoveryError(kLoadSessionParseFailed, decoded.error()));
    }
    result = std::move(*decoded);
  }
  // An agent may answer before its replay is over; what it replays after
  // the answer is still history, not text of the first turn to come. The
  // result's state is adopted after it: the replay's is the history's. A
  // caller that ends meanwhile does not cut the wait short: the record
  // would go with it and the rest of the replay would reach the next turn.
  if (answered) answered();
  // However this wait ends, the load goes on from here; if the process stopped during it,
  // settle_ready below reports that.
  record->AwaitQuiet(d_.stopped, kReplayQuiet, d_.replay_limit);

  // The id is the caller's, as the session being resumed keeps its own.
  adopt(session_id, result.modes, result.models, result.config_options, result.available_commands);
  // Read after the wait, so that what was replayed after the answer is counted as well.
  LoadSessionOutcome outcome = record->Outcome();
  if (!d_.settle_ready()) {
    // Not a recovery error: the fallback to a new session must not run on
    // an agent that is gone.
    base::Error err = failedWhileOpening();
    logStartupFailure("ACP session/load failed", start,
                      {log::String("session_id", session_id), log::Err(err)});
    return base::Fail(base::Wrap(err, "session/load call"));
  }
  // The duration includes the wait for the replay's end, not just the agent's answer.
  d_.logger.Info("session loaded", {log::String("session_id", session_id),
                                    log::Int("duration_ms", millisSince(start))});
  return outcome;
}

// ---- the setters -----------------------------------------------------------------

base::Status SessionOps::SetMode(const base::Context& ctx, const std::string& mode_id) {
  SessionState& state = *d_.state;
  // True only with at least one available mode; an agent that sent an empty mode list takes the
  // option route below. The mode id itself is not checked here, but left for the agent to refuse.
  if (!state.SupportsModes()) {
    // An agent may offer its modes only as the "mode" option, which is the
    // same value: setting the mode is setting that option.
    if (auto option = state.ModeOptionID()) return SetConfigOption(ctx, *option, mode_id);
    return base::Fail(base::Error::New("modes not supported by this agent"));
  }
  Client* client = client_.load();
  if (!client) return base::Fail(notStarted("session/set_mode"));
  // Must be read before the request. If it is 7 here and an agent update raises it to 8 while the
  // request runs, applyClientMode sees the difference and yields; read after the answer, it would
  // let the client's older choice overwrite the agent's.
  const int64_t gen = state.Generation();
  WireJson p = EncodeSetModeParams(SessionID(), mode_id);
  auto r = client->CallResponseWithIncomingBarrier(ctx, "session/set_mode", &p);
  // Nothing was applied before the answer, so a failed request needs no rollback.
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_mode call"));
  // Held from the change through its events, so the events of an agent update cannot slip between
  // them. The yielding return below releases it by leaving the scope.
  auto order = state.OrderEvents();
  SessionState::Follow follow;
  if (state.applyClientMode(gen, mode_id, &follow) == SessionState::Apply::kYielded) {
    // The agent's own update stands, and when it came as the "mode" option
    // the mode state has followed it already.
    d_.logger.Info("mode change yielded to agent canonical update",
                   {log::String("mode_id", mode_id)});
    return base::Ok();
  }
  d_.events->Emit(NewModeChangeEvent(mode_id, kSourceClient));
  // Non-empty when the held "mode" option moved along with the mode. Setting "plan" then emits the
  // mode change first and the updated option list second; if the option already showed "plan" or
  // does not offer it, the mode change goes out alone.
  for (auto& ev : follow.Events(kSourceClient)) d_.events->Emit(std::move(ev));
  // Released before logging, so that agent updates do not wait for the log.
  order.unlock();
  d_.logger.Info("mode changed",
                 {log::String("mode_id", mode_id), log::String("source", kSourceClient)});
  return base::Ok();
}

base::Status SessionOps::SetModel(const base::Context& ctx, const std::string& model_id) {
  SessionState& state = *d_.state;
  // There is no detour through a "model" option here, unlike SetMode with its "mode" option.
  if (!state.SupportsModels()) {
    return base::Fail(base::Error::New("model selection not supported by this agent"));
  }
  const std::vector<std::string> ids = state.availableModelIDs();
  // Checked against a copy of the list, so no state lock is held. With models a and b, asking for
  // c fails without a request, and the message names a and b.
  if (model_id.empty() || std::find(ids.begin(), ids.end(), model_id) == ids.end()) {
    return base::Fail(base::Errorf("model {} is not in available models ({})",
                                   base::Quote(model_id), base::JoinStrings(ids, ", ")));
  }
  Client* client = client_.load();
  if (!client) return base::Fail(notStarted("session/set_model"));
  d_.logger.Warn("using unstable ACP feature: session/set_model");
  const int64_t gen = state.Generation();
  WireJson p = EncodeSetModelParams(SessionID(), model_id);
  auto r = client->CallResponseWithIncomingBarrier(ctx, "session/set_model", &p);
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_model call"));
  auto order = state.OrderEvents();
  // Yields less readily than the mode setter. With generation 4 noted, an option update that
  // raises it to 5 does not stop the model from being applied; a report of the model itself at 5
  // does.
  if (state.applyClientModel(gen, model_id) == SessionState::Apply::kYielded) {
    d_.logger.Info("model change yielded to agent canonical update",
                   {log::String("model_id", model_id)});
    return base::Ok();
  }
  d_.events->Emit(NewModelChangeEvent(model_id, kSourceClient));
  order.unlock();
  d_.logger.Info("model changed",
                 {log::String("model_id", model_id), log::String("source", kSourceClient)});
  return base::Ok();
}

base::Status SessionOps::SetConfigOption(const base::Context& ctx, const std::string& config_id,
                                         const std::string& value) {
  SessionState& state = *d_.state;
  // Support means that a non-empty option list is held. Neither the option's id nor its value is
  // checked against that list before the request.
  if (!state.SupportsConfigOptions()) {
    return base::Fail(base::Error::New("config options not supported by this agent"));
  }
  Client* client = client_.load();
  if (!client) return base::Fail(notStarted("session/set_config_option"));
  // Matters only when the agent answers without an option list; a returned list is judged by its
  // read order instead.
  const int64_t gen = state.Generation();
  WireJson p = EncodeSetConfigOptionParams(SessionID(), config_id, value);
  auto r = client->CallResponseWithIncomingBarrier(ctx, "session/set_config_option", &p);
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_config_option call"));

  std::optional<std::vector<ConfigOption>> returned;
  // Two forms of answer: a list replaces all held options, while a missing or null result leaves
  // it to us to change the one value.
  if (r->result && !r->result->is_null()) {
    auto decoded = DecodeSetConfigOptionResult(*r->result);
    if (!decoded) {
      // Decoding comes before any change, so on this error the held options are still the old
      // ones.
      return base::Fail(base::Wrap(decoded.error(), "parse session/set_config_option result"));
    }
    returned = std::move(*decoded);
  }

  // An agent update read after the reply may be handled at any moment now:
  // from here to the event, it waits, so its event follows this one.
  auto order = state.OrderEvents();
  // Filled under the state's own lock, so the event below carries exactly the list this change
  // produced.
  std::vector<ConfigOption> after;
  SessionState::Follow follow;
  if (returned) {
    // Example: the reply was read as message 12, but an update read as 13 is already applied. The
    // reply's list is older, so it is dropped and the call still succeeds. Mode and model updates
    // raise that number too, not just option updates.
    if (!state.adoptConfigOptionsFromResponse(std::move(*returned), r->read_seq, &after, &follow)) {
      d_.logger.Info("config option response yielded to newer agent canonical update",
                     {log::String("config_id", config_id), log::String("value", value)});
      return base::Ok();
    }
  } else if (state.applyClientConfigValue(gen, config_id, value, &after, &follow) ==
             SessionState::Apply::kYielded) {
    d_.logger.Info("config option set yielded to agent canonical update",
                   {log::String("config_id", config_id), log::String("value", value)});
    return base::Ok();
  }
  // Carries the whole list, not just the changed option, because an answer may have altered others
  // as well.
  d_.events->Emit(NewConfigOptionUpdateEvent(after, kSourceClient));
  // Setting the "mode" option to "plan" can move the mode state too; its mode change then follows
  // the option event, the reverse of the order in SetMode.
  for (auto& ev : follow.Events(kSourceClient)) d_.events->Emit(std::move(ev));
  order.unlock();
  d_.logger.Info("config option changed",
                 {log::String("config_id", config_id), log::String("value", value),
                  log::String("source", kSourceClient)});
  return base::Ok();
}

}  // namespace velmora::acp
