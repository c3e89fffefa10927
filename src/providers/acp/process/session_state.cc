// Session modes, models, commands and options: the copy a process keeps,
// the agent's updates to it and the client's optimistic setters.
#include "providers/acp/process/session_state.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"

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

std::vector<AvailableCommand> SessionState::AvailableCommands() const {
  return GetCommands().value_or(std::vector<AvailableCommand>{});
}

}  // namespace velmora::acp
