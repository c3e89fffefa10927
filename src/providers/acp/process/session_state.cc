// Session modes, models, commands and options: the copy a process keeps,
// the agent's updates to it and the client's optimistic setters.
#include "providers/acp/process/session_state.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {

// ---- SessionState ------------------------------------------------------------------

bool SessionState::SupportsModes() const {
  std::shared_lock l(mode_mu_);
  return mode_state_ && !mode_state_->available_modes.empty();
}

bool SessionState::SupportsModels() const {
  std::shared_lock l(model_mu_);
  return model_state_ && !model_state_->available_models.empty();
}

bool SessionState::SupportsConfigOptions() const {
  std::shared_lock l(config_options_mu_);
  return !config_options_state_.empty();
}

std::optional<SessionModes> SessionState::GetModeState() const {
  std::shared_lock l(mode_mu_);
  return mode_state_;
}

std::optional<SessionModels> SessionState::GetModelState() const {
  std::shared_lock l(model_mu_);
  return model_state_;
}

std::optional<std::vector<AvailableCommand>> SessionState::GetCommands() const {
  std::shared_lock l(commands_mu_);
  return commands_state_;
}

std::vector<ConfigOption> SessionState::GetConfigOptions() const {
  std::shared_lock l(config_options_mu_);
  return config_options_state_;
}

std::vector<std::string> SessionState::availableModelIDs() const {
  std::shared_lock l(model_mu_);
  std::vector<std::string> out;
  if (!model_state_) return out;
  for (const auto& m : model_state_->available_models) {
    if (!m.model_id.empty()) out.push_back(m.model_id);
  }
  return out;
}

void SessionState::raiseSeq(int64_t read_seq) {
  if (read_seq <= 0) return;
  int64_t have = last_seq_.load();
  while (have < read_seq && !last_seq_.compare_exchange_weak(have, read_seq)) {
  }
}

void SessionState::updateCurrentMode(std::string_view mode_id, int64_t read_seq) {
  std::unique_lock l(mode_mu_);
  if (mode_state_) mode_state_->current_mode_id = std::string(mode_id);
  // Even without a mode state: a setter in flight must still yield to it.
  gen_.fetch_add(1);
  raiseSeq(read_seq);
}

void SessionState::updateCurrentModel(std::string_view model_id, int64_t read_seq) {
  std::unique_lock l(model_mu_);
  if (model_state_) model_state_->current_model_id = std::string(model_id);
  gen_.fetch_add(1);
  raiseSeq(read_seq);
}

void SessionState::updateConfigOptions(std::vector<ConfigOption> options, int64_t read_seq) {
  std::unique_lock l(config_options_mu_);
  config_options_state_ = std::move(options);
  gen_.fetch_add(1);
  raiseSeq(read_seq);
}

void SessionState::updateCommands(std::optional<std::vector<AvailableCommand>> commands) {
  std::unique_lock l(commands_mu_);
  commands_state_ = std::move(commands);
}

void SessionState::adoptModeSnapshot(const std::optional<SessionModes>& modes) {
  if (!modes) return;
  std::unique_lock l(mode_mu_);
  mode_state_ = modes;
  gen_.fetch_add(1);
}

void SessionState::adoptModelSnapshot(const std::optional<SessionModels>& models) {
  if (!models) return;
  std::unique_lock l(model_mu_);
  model_state_ = models;
  gen_.fetch_add(1);
}

namespace {

// The compare-and-apply step of every setter: under the state's write lock,
// so no agent update of that state can slip between the test and the write.
template <typename Apply>
SessionState::Apply applyClientUpdateOptimistic(const std::atomic<int64_t>& gen, int64_t seen,
                                                std::shared_mutex& mu, Apply&& apply) {
  std::unique_lock l(mu);
  if (gen.load() != seen) return SessionState::Apply::kYielded;
  apply();
  return SessionState::Apply::kApplied;
}

}  // namespace

SessionState::Apply SessionState::applyClientMode(int64_t gen, std::string_view mode_id) {
  return applyClientUpdateOptimistic(gen_, gen, mode_mu_, [&] {
    if (mode_state_) mode_state_->current_mode_id = std::string(mode_id);
  });
}

SessionState::Apply SessionState::applyClientModel(int64_t gen, std::string_view model_id) {
  return applyClientUpdateOptimistic(gen_, gen, model_mu_, [&] {
    if (model_state_) model_state_->current_model_id = std::string(model_id);
  });
}

SessionState::Apply SessionState::applyClientConfigValue(int64_t gen, std::string_view config_id,
                                                         std::string_view value,
                                                         std::vector<ConfigOption>* after) {
  return applyClientUpdateOptimistic(gen_, gen, config_options_mu_, [&] {
    for (auto& o : config_options_state_) {
      if (o.id == config_id) {
        o.current_value = std::string(value);
        break;
      }
    }
    if (after) *after = config_options_state_;
  });
}

bool SessionState::adoptConfigOptionsFromResponse(std::vector<ConfigOption> options,
                                                  int64_t read_seq,
                                                  std::vector<ConfigOption>* after) {
  std::unique_lock l(config_options_mu_);
  // An agent update read after the reply was applied already: the reply's
  // list is older than what we hold.
  if (read_seq > 0 && read_seq < last_seq_.load()) return false;
  config_options_state_ = std::move(options);
  gen_.fetch_add(1);
  raiseSeq(read_seq);
  if (after) *after = config_options_state_;
  return true;
}

// ---- Process: queries, agent updates, setters ---------------------------------------

std::vector<std::string> Process::AvailableModelIDs() const {
  return session_state_.availableModelIDs();
}

std::vector<AvailableCommand> Process::AvailableCommands() const {
  return session_state_.GetCommands().value_or(std::vector<AvailableCommand>{});
}

void Process::adoptSessionState(const ACPEvent& ev, int64_t read_seq) {
  if (ev.mode_change) {
    session_state_.updateCurrentMode(ev.mode_change->mode_id, read_seq);
  } else if (ev.model_change) {
    session_state_.updateCurrentModel(ev.model_change->model_id, read_seq);
  } else if (ev.commands_update) {
    session_state_.updateCommands(ev.commands_update->commands);
    logger_.Info("commands updated", {log::Uint("count", ev.commands_update->commands.size())});
  } else if (ev.config_option_update) {
    session_state_.updateConfigOptions(ev.config_option_update->config_options, read_seq);
    logger_.Info("config options updated",
                 {log::Uint("count", ev.config_option_update->config_options.size())});
  }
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
  const int64_t gen = session_state_.Generation();
  WireJson p = EncodeSetModeParams(SessionID(), mode_id);
  auto r = client_->CallResponseWithIncomingBarrier(ctx, "session/set_mode", &p);
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_mode call"));
  std::unique_lock order(session_state_events_mu_);
  if (session_state_.applyClientMode(gen, mode_id) == SessionState::Apply::kYielded) {
    logger_.Info("mode change yielded to agent canonical update",
                 {log::String("mode_id", mode_id)});
    return base::Ok();
  }
  emitEvent(NewModeChangeEvent(mode_id, kSourceClient));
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
  if (model_id.empty() || std::find(ids.begin(), ids.end(), model_id) == ids.end()) {
    return base::Fail(base::Errorf("model {} is not in available models ({})",
                                   base::Quote(model_id), base::JoinStrings(ids, ", ")));
  }
  if (!client_) return base::Fail(notStarted("session/set_model"));
  logger_.Warn("using unstable ACP feature: session/set_model");
  const int64_t gen = session_state_.Generation();
  WireJson p = EncodeSetModelParams(SessionID(), model_id);
  auto r = client_->CallResponseWithIncomingBarrier(ctx, "session/set_model", &p);
  if (!r) return base::Fail(base::Wrap(r.error(), "session/set_model call"));
  std::unique_lock order(session_state_events_mu_);
  if (session_state_.applyClientModel(gen, model_id) == SessionState::Apply::kYielded) {
    logger_.Info("model change yielded to agent canonical update",
                 {log::String("model_id", model_id)});
    return base::Ok();
  }
  emitEvent(NewModelChangeEvent(model_id, kSourceClient));
  order.unlock();
  logger_.Info("model changed",
               {log::String("model_id", model_id), log::String("source", kSourceClient)});
  return base::Ok();
}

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
      return base::Fail(base::Wrap(decoded.error(), "parse session/set_config_option result"));
    }
    returned = std::move(*decoded);
  }

  // An agent update read after the reply may be handled at any moment now:
  // from here to the event, it waits, so its event follows this one.
  std::unique_lock order(session_state_events_mu_);
  std::vector<ConfigOption> after;
  if (returned) {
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
  emitEvent(NewConfigOptionUpdateEvent(after, kSourceClient));
  order.unlock();
  logger_.Info("config option changed",
               {log::String("config_id", config_id), log::String("value", value),
                log::String("source", kSourceClient)});
  return base::Ok();
}

}  // namespace velmora::acp
