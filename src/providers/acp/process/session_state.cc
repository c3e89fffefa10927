// Session modes, models, commands and options: the copy a process keeps,
// the agent's updates to it and the client's optimistic setters.
#include "providers/acp/process/session_state.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::acp {

namespace {

// The first option of `category`: for "mode", the one that shows the
// session's mode.
const ConfigOption* optionOf(const std::vector<ConfigOption>& options, std::string_view category) {
  for (const auto& o : options) {
    if (o.category == category) return &o;
  }
  return nullptr;
}

const ConfigOption* modeOption(const std::vector<ConfigOption>& options) {
  return optionOf(options, "mode");
}

// The "mode" option's value in `after` when it differs from the one in
// `before` (an option that was not there before counts as a change).
std::optional<std::string> modeValueChange(const std::vector<ConfigOption>& before,
                                           const std::vector<ConfigOption>& after) {
  const ConfigOption* now = modeOption(after);
  if (now == nullptr || now->current_value.empty()) return std::nullopt;
  const ConfigOption* was = modeOption(before);
  if (was != nullptr && was->id == now->id && was->current_value == now->current_value) {
    return std::nullopt;
  }
  return now->current_value;
}

}  // namespace

// ---- SessionState ------------------------------------------------------------------

std::vector<ACPEvent> SessionState::Follow::Events(std::string_view source) const {
  std::vector<ACPEvent> out;
  if (options) out.push_back(NewConfigOptionUpdateEvent(*options, source));
  if (mode_id) out.push_back(NewModeChangeEvent(*mode_id, source));
  return out;
}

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

std::optional<std::string> SessionState::optionIDOf(std::string_view category) const {
  std::shared_lock l(config_options_mu_);
  const ConfigOption* o = optionOf(config_options_state_, category);
  return o ? std::optional<std::string>(o->id) : std::nullopt;
}

std::optional<std::string> SessionState::ModeOptionID() const { return optionIDOf("mode"); }

std::optional<std::string> SessionState::ModelOptionID() const { return optionIDOf("model"); }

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

std::optional<SessionState::AgentGiven> SessionState::GetAgentGiven() const {
  std::lock_guard l(given_mu_);
  return given_;
}

void SessionState::markAgentGiven() {
  AgentGiven g;
  if (auto modes = GetModeState()) g.mode_id = modes->current_mode_id;
  if (auto models = GetModelState()) g.model_id = models->current_model_id;
  for (const auto& o : GetConfigOptions()) g.options.emplace(o.id, o.current_value);
  std::lock_guard l(given_mu_);
  given_ = std::move(g);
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

SessionState::Follow SessionState::updateCurrentMode(std::string_view mode_id, int64_t read_seq) {
  {
    std::unique_lock l(mode_mu_);
    if (mode_state_) mode_state_->current_mode_id = std::string(mode_id);
    // Even without a mode state: a setter in flight must still yield to it.
    gen_.fetch_add(1);
    raiseSeq(read_seq);
  }
  return Follow{.options = modeOptionFollows(mode_id)};
}

void SessionState::updateCurrentModel(std::string_view model_id, int64_t read_seq) {
  std::unique_lock l(model_mu_);
  if (model_state_) model_state_->current_model_id = std::string(model_id);
  model_reported_at_ = gen_.fetch_add(1) + 1;
  raiseSeq(read_seq);
}

SessionState::Follow SessionState::updateConfigOptions(std::vector<ConfigOption> options,
                                                       int64_t read_seq) {
  std::optional<std::string> moved;
  {
    std::unique_lock l(config_options_mu_);
    moved = modeValueChange(config_options_state_, options);
    config_options_state_ = std::move(options);
    gen_.fetch_add(1);
    raiseSeq(read_seq);
  }
  return Follow{.mode_id = moved ? modeFollowsOption(*moved) : std::nullopt};
}

void SessionState::updateCommands(std::optional<std::vector<AvailableCommand>> commands) {
  std::unique_lock l(commands_mu_);
  commands_state_ = std::move(commands);
}

void SessionState::adoptModeSnapshot(const std::optional<SessionModes>& modes) {
  if (!modes) return;
  {
    std::unique_lock l(mode_mu_);
    mode_state_ = modes;
    gen_.fetch_add(1);
  }
  // A "mode" option held from before (a load's replay) shows the snapshot's
  // mode too, so the two views agree when no option list comes with it.
  (void)modeOptionFollows(modes->current_mode_id);
}

void SessionState::adoptModelSnapshot(const std::optional<SessionModels>& models) {
  if (!models) return;
  std::unique_lock l(model_mu_);
  model_state_ = models;
  model_reported_at_ = gen_.fetch_add(1) + 1;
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

SessionState::Apply SessionState::applyClientMode(int64_t gen, std::string_view mode_id,
                                                  Follow* follow) {
  const Apply got = applyClientUpdateOptimistic(gen_, gen, mode_mu_, [&] {
    if (mode_state_) mode_state_->current_mode_id = std::string(mode_id);
  });
  if (got == Apply::kApplied) {
    auto options = modeOptionFollows(mode_id);
    if (follow) follow->options = std::move(options);
  }
  return got;
}

SessionState::Apply SessionState::applyClientModel(int64_t gen, std::string_view model_id) {
  // Only a report of the model itself outdates the client's model: agents
  // also announce a model change as options (one for the model, one for its
  // effort, values that are no model id) before they answer, and yielding
  // to those would keep the old model in the model state.
  std::unique_lock l(model_mu_);
  if (model_reported_at_ > gen) return Apply::kYielded;
  if (model_state_) model_state_->current_model_id = std::string(model_id);
  return Apply::kApplied;
}

SessionState::Apply SessionState::applyClientConfigValue(int64_t gen, std::string_view config_id,
                                                         std::string_view value,
                                                         std::vector<ConfigOption>* after,
                                                         Follow* follow) {
  std::optional<std::string> moved;
  const Apply got = applyClientUpdateOptimistic(gen_, gen, config_options_mu_, [&] {
    const std::vector<ConfigOption> before = config_options_state_;
    for (auto& o : config_options_state_) {
      if (o.id == config_id) {
        o.current_value = std::string(value);
        break;
      }
    }
    moved = modeValueChange(before, config_options_state_);
    if (after) *after = config_options_state_;
  });
  if (moved) {
    auto mode_id = modeFollowsOption(*moved);
    if (follow) follow->mode_id = std::move(mode_id);
  }
  return got;
}

bool SessionState::adoptConfigOptionsFromResponse(std::vector<ConfigOption> options,
                                                  int64_t read_seq,
                                                  std::vector<ConfigOption>* after,
                                                  Follow* follow) {
  std::optional<std::string> moved;
  {
    std::unique_lock l(config_options_mu_);
    // An agent update read after the reply was applied already: the reply's
    // list is older than what we hold.
    if (read_seq > 0 && read_seq < last_seq_.load()) return false;
    moved = modeValueChange(config_options_state_, options);
    config_options_state_ = std::move(options);
    gen_.fetch_add(1);
    raiseSeq(read_seq);
    if (after) *after = config_options_state_;
  }
  if (moved) {
    auto mode_id = modeFollowsOption(*moved);
    if (follow) follow->mode_id = std::move(mode_id);
  }
  return true;
}

std::optional<std::vector<ConfigOption>> SessionState::modeOptionFollows(std::string_view mode_id) {
  std::unique_lock l(config_options_mu_);
  for (auto& o : config_options_state_) {
    if (o.category != "mode") continue;
    if (o.current_value == mode_id) return std::nullopt;
    const bool known = std::ranges::any_of(
        o.options, [&](const ConfigOptionValue& v) { return v.value == mode_id; });
    if (!known) return std::nullopt;
    o.current_value = std::string(mode_id);
    return config_options_state_;
  }
  return std::nullopt;
}

std::optional<std::string> SessionState::modeFollowsOption(std::string_view value) {
  std::unique_lock l(mode_mu_);
  if (!mode_state_ || mode_state_->current_mode_id == value) return std::nullopt;
  const bool known = std::ranges::any_of(mode_state_->available_modes,
                                         [&](const SessionMode& m) { return m.id == value; });
  if (!known) return std::nullopt;
  mode_state_->current_mode_id = std::string(value);
  return mode_state_->current_mode_id;
}

std::vector<AvailableCommand> SessionState::AvailableCommands() const {
  return GetCommands().value_or(std::vector<AvailableCommand>{});
}

}  // namespace velmora::acp
