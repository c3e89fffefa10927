// The session of an agent process: loading a stored one, the optimistic
// setters of mode, model and options, and adopting the agent's own changes.
// SessionState keeps the values; SessionLoadBootstrap reads a load's replay.
#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {

// Asks the agent to replay a stored session and adopts what its reply says. A cancelled call comes
// back with its own error. The other failures, from an agent that cannot load to a reply that does
// not parse, come back as a load-session recovery error with its own reason, so callers can tell
// the two apart.
base::Result<LoadSessionOutcome> Process::LoadSessionWithParams(
    const base::Context& ctx, const std::string& session_id, const std::string& cwd,
    const std::vector<MCPServerConfig>& mcp_servers) {
  if (!lifecycle_.SupportsLoadSession()) {
    return base::Fail(NewLoadSessionRecoveryError(kLoadSessionUnsupported));
  }
  // An id of spaces alone counts as missing. The trimmed copy serves this test only: the agent is
  // sent the id as given.
  if (base::TrimSpace(session_id).empty()) {
    return base::Fail(NewLoadSessionRecoveryError(kLoadSessionMissingID));
  }
  logger_.Info("loading ACP session", {log::String("session_id", session_id),
                                       log::Uint("mcp_server_count", mcp_servers.size())});
  const auto start = std::chrono::steady_clock::now();

  // Installed before the request goes out, so that a replay arriving ahead of the reply already
  // finds it through loadRecord().
  auto record = std::make_shared<SessionLoadBootstrap>(session_id);
  {
    std::unique_lock l(bootstrap_mu_);
    session_load_bootstrap_ = record;
  }
  // Every way out removes the record; the replay after it goes the live way.
  base::ScopeExit remove_record([this, mine = record.get()] {
    std::unique_lock l(bootstrap_mu_);
    // The slot is cleared only if it still holds this call's record; a later load may have put its
    // own there. The address stays unique for the comparison because the local `record` outlives
    // this guard.
    if (session_load_bootstrap_.get() == mine) session_load_bootstrap_.reset();
  });

  WireJson params = EncodeLoadSessionParams({session_id, cwd, mcp_servers});
  // Without a client the call becomes a failed result, so it is logged and reported in the same
  // way as a request that failed.
  auto r = client_ ? client_->CallResponseWithIncomingBarrier(ctx, "session/load", &params)
                   : base::Result<Response>(base::Fail(base::Error::New("process not started")));
  if (!r) {
    // Cancelling is the caller's choice: it is neither logged as a startup failure nor turned into
    // a recovery error.
    if (base::Is(r.error(), base::ErrCanceled)) return base::Fail(r.error());
    logSessionStartupFailure(
        "ACP session/load failed", start,
        {log::String("session_id", session_id), log::Uint("mcp_server_count", mcp_servers.size()),
         log::Err(r.error())});
    return base::Fail(NewLoadSessionRecoveryError(kLoadSessionRPCFailed, r.error()));
  }
  LoadSessionResult result;
  // A missing or null result is a valid reply. `result` then keeps its defaults, and the load goes
  // on.
  if (r->result && !r->result->is_null()) {
    auto decoded = DecodeLoadSessionResult(*r->result);
    if (!decoded) {
      return base::Fail(NewLoadSessionRecoveryError(kLoadSessionParseFailed, decoded.error()));
    }
    result = std::move(*decoded);
  }

  {
    // Set only once the reply has decoded, so a failed load leaves the earlier id in place for the
    // setters, which send SessionID().
    std::unique_lock l(session_mu_);
    session_id_ = session_id;
  }
  session_state_.adoptModeSnapshot(result.modes);
  session_state_.adoptModelSnapshot(result.models);
  // An empty list leaves the stored options alone. Commands are optional instead: a list that is
  // present but empty still replaces the stored one.
  if (!result.config_options.empty()) session_state_.updateConfigOptions(result.config_options);
  if (result.available_commands) {
    session_state_.updateCommands(normalizeAvailableCommands(*result.available_commands));
  }
  // Read through the local pointer while the record is still installed; the guard removes it only
  // as the function returns.
  LoadSessionOutcome outcome = record->Outcome();
  setState(kStateReady);
  logger_.Info("session loaded",
               {log::String("session_id", session_id),
                log::Int("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count())});
  return outcome;
}

// Null when no load is running. The caller gets a share of the record, so it stays valid even if
// the load ends meanwhile.
std::shared_ptr<SessionLoadBootstrap> Process::loadRecord() const {
  std::shared_lock l(bootstrap_mu_);
  return session_load_bootstrap_;
}

namespace {

base::Error notStarted(std::string_view method) {
  return base::Errorf("{} call: process not started", method);
}

}  // namespace

base::Status Process::SetMode(const base::Context& ctx, const std::string& mode_id) {
  if (!session_state_.SupportsModes()) {
    return base::Fail(base::Error::New("modes not supported by this agent"));
  }
  if (!client_) return base::Fail(notStarted("session/set_mode"));
  // Taken before the request is sent, so that applyClientMode can tell whether the agent changed
  // the mode itself while the call was under way.
  const int64_t gen = session_state_.Generation();
  WireJson p = EncodeSetModeParams(SessionID(), mode_id);
  auto r = client_->CallResponseWithIncomingBarrier(ctx, "session/set_mode", &p);
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_mode call"));
  // Held over both the state change and its event, so that events come out in the order in which
  // the state changed.
  auto order = session_state_.OrderEvents();
  if (session_state_.applyClientMode(gen, mode_id) == SessionState::Apply::kYielded) {
    logger_.Info("mode change yielded to agent canonical update",
                 {log::String("mode_id", mode_id)});
    // Yielding is still success for the caller, but no client event goes out, since the agent's
    // value stands.
    return base::Ok();
  }
  events_.Emit(NewModeChangeEvent(mode_id, kSourceClient));
  order.unlock();
  logger_.Info("mode changed",
               {log::String("mode_id", mode_id), log::String("source", kSourceClient)});
  return base::Ok();
}

base::Status Process::SetModel(const base::Context& ctx, const std::string& model_id) {
  if (!session_state_.SupportsModels()) {
    return base::Fail(base::Error::New("model selection not supported by this agent"));
  }
  const std::vector<std::string> ids = session_state_.availableModelIDs();
  // Unlike a mode, a model is checked here before anything is sent. An empty id is refused
  // outright, and an empty list of models refuses every id. With models a and b, asking for c
  // fails and the message lists "a, b".
  if (model_id.empty() || std::find(ids.begin(), ids.end(), model_id) == ids.end()) {
    return base::Fail(base::Errorf("model {} is not in available models ({})",
                                   base::Quote(model_id), base::JoinStrings(ids, ", ")));
  }
  if (!client_) return base::Fail(notStarted("session/set_model"));
  logger_.Warn("using unstable ACP feature: session/set_model");
  // Read after the checks and just before sending, as in SetMode; an agent update from here on can
  // win over this change.
  const int64_t gen = session_state_.Generation();
  WireJson p = EncodeSetModelParams(SessionID(), model_id);
  auto r = client_->CallResponseWithIncomingBarrier(ctx, "session/set_model", &p);
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_model call"));
  auto order = session_state_.OrderEvents();
  if (session_state_.applyClientModel(gen, model_id) == SessionState::Apply::kYielded) {
    logger_.Info("model change yielded to agent canonical update",
                 {log::String("model_id", model_id)});
    return base::Ok();
  }
  events_.Emit(NewModelChangeEvent(model_id, kSourceClient));
  order.unlock();
  logger_.Info("model changed",
               {log::String("model_id", model_id), log::String("source", kSourceClient)});
  return base::Ok();
}

// There are two ways to the new values. If the reply carries the options, they are adopted as the
// agent states them; if its result is missing or null, the one requested value is applied to the
// stored options.
base::Status Process::SetConfigOption(const base::Context& ctx, const std::string& config_id,
                                      const std::string& value) {
  if (!session_state_.SupportsConfigOptions()) {
    return base::Fail(base::Error::New("config options not supported by this agent"));
  }
  if (!client_) return base::Fail(notStarted("session/set_config_option"));
  const int64_t gen = session_state_.Generation();
  WireJson p = EncodeSetConfigOptionParams(SessionID(), config_id, value);
  auto r = client_->CallResponseWithIncomingBarrier(ctx, "session/set_config_option", &p);
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_config_option call"));

  std::optional<std::vector<ConfigOption>> returned;
  if (r->result && !r->result->is_null()) {
    auto decoded = DecodeSetConfigOptionResult(*r->result);
    if (!decoded) {
      // Returned before any state is touched: the stored options stay as they were and no event is
      // sent.
      return base::Fail(base::Wrap(decoded.error(), "parse session/set_config_option result"));
    }
    returned = std::move(*decoded);
  }

  // An agent update read after the reply may be handled at any moment now:
  // from here to the event, it waits, so its event follows this one.
  auto order = session_state_.OrderEvents();
  // Filled by whichever branch runs, so the event carries the resulting options and not just the
  // one that was set.
  std::vector<ConfigOption> after;
  if (returned) {
    // The reply is placed by the sequence at which it was read, not by `gen`: it loses only to an
    // agent update newer than itself, while a value applied without returned options is judged
    // from the time of sending.
    if (!session_state_.adoptConfigOptionsFromResponse(std::move(*returned), r->read_seq, &after)) {
      logger_.Info("config option response yielded to newer agent canonical update",
                   {log::String("config_id", config_id), log::String("value", value)});
      return base::Ok();
    }
  } else if (session_state_.applyClientConfigValue(gen, config_id, value, &after) ==
             SessionState::Apply::kYielded) {
    logger_.Info("config option set yielded to agent canonical update",
                 {log::String("config_id", config_id), log::String("value", value)});
    return base::Ok();
  }
  events_.Emit(NewConfigOptionUpdateEvent(after, kSourceClient));
  order.unlock();
  logger_.Info("config option changed",
               {log::String("config_id", config_id), log::String("value", value),
                log::String("source", kSourceClient)});
  return base::Ok();
}

}  // namespace velmora::acp
