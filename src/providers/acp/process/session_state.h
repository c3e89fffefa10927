// SessionState: a process's copy of its agent session's modes, models, slash
// commands and configuration options.
//
// Three sources change it: the snapshot of session/new or session/load, the
// agent's own session updates (canonical), and the client's setters, whose
// values are applied optimistically. Every agent-side change of mode, model
// or options bumps one shared generation; a setter reads the generation
// before its request and applies its value only when the generation is
// unchanged after the reply (and everything the agent sent before it) was
// handled, so an agent change made meanwhile wins. The model's setter is
// the one exception: it yields only to a report of the model itself made
// meanwhile (a model update or snapshot), since agents confirm a new model
// with option updates whose values name no model id. Agent messages also carry
// their read sequence: a set_config_option reply whose options were read
// before an already applied agent update is stale and is not adopted.
//
// The mode state and the config option of category "mode" are two views of
// one value: agents confirm a mode through either one alone. When one view
// changes (an agent update or an applied client value) to an id the other
// knows, the other follows, and the change reports it (Follow) so the owner
// can announce it with the same source.
//
//   SessionState s;
//   s.adoptModeSnapshot(result.modes);
//   const int64_t gen = s.Generation();
//   ... request session/set_mode, wait for the incoming barrier ...
//   if (s.applyClientMode(gen, "plan") == SessionState::Apply::kApplied) emit(...);
//
// The owner's events of state changes must go out in the order the state
// changed, whichever side changed it: the owner holds OrderEvents from a
// change to its event.
//
// Thread-safety: thread-safe. Each of the four states has its own
// read-write lock; they are leaves, never held while a request is in flight
// or an event is emitted. Getters return deep copies. The event-order lock
// is the one exception: the owner holds it from a change through the
// emission of its event (and takes no other lock of this part's owner
// under it but the ones the emission takes).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp/events.h"
#include "providers/acp/wire.h"

namespace velmora::acp {

inline constexpr std::string_view kSourceAgent = "agent";
inline constexpr std::string_view kSourceClient = "client";

class SessionState {
 public:
  enum class Apply { kApplied, kYielded };

  // What a change of one view of the mode did to the other.
  struct Follow {
    // The "mode" option took the new mode: the whole list after it did.
    std::optional<std::vector<ConfigOption>> options;
    // The mode state took the "mode" option's new value.
    std::optional<std::string> mode_id;
    // The events that announce the follow, from `source`: the mode option's
    // "config_option_update" or the mode's "mode_change".
    std::vector<ACPEvent> Events(std::string_view source) const;
  };

  // ---- queries
  bool SupportsModes() const;
  bool SupportsModels() const;
  bool SupportsConfigOptions() const;
  // The id of the option that shows the mode (the first of category
  // "mode"); absent when the agent offers none.
  std::optional<std::string> ModeOptionID() const;
  // The id of the option that carries the model (the first of category
  // "model"); absent when the agent offers none.
  std::optional<std::string> ModelOptionID() const;
  std::optional<SessionModes> GetModeState() const;
  std::optional<SessionModels> GetModelState() const;
  // Absent until the agent reported a list; an empty list once it reported one.
  std::optional<std::vector<AvailableCommand>> GetCommands() const;
  std::vector<ConfigOption> GetConfigOptions() const;
  // The non-empty model ids of the available models, in the agent's order.
  std::vector<std::string> availableModelIDs() const;
  // The advertised commands; empty when none were reported.
  std::vector<AvailableCommand> AvailableCommands() const;

  // The mode, model and option values of the session as the agent gave
  // them when it was created or loaded, before any default or restore of
  // ours: what differs from them later is what the chat chose.
  struct AgentGiven {
    std::string mode_id;
    std::string model_id;
    std::map<std::string, std::string> options;  // id to value
  };
  // Absent until a session was adopted.
  std::optional<AgentGiven> GetAgentGiven() const;
  // Takes the values held now as the agent's own (after a session was adopted).
  void markAgentGiven();

  // ---- agent-side changes; `read_seq` 0: not from a read message
  // Sets the current mode of an existing mode state (the id is not checked
  // against the list); the generation grows even without a mode state. The
  // "mode" option follows when the id is one of its values.
  Follow updateCurrentMode(std::string_view mode_id, int64_t read_seq = 0);
  void updateCurrentModel(std::string_view model_id, int64_t read_seq = 0);
  // Replaces the whole list; an empty list clears it. When the "mode"
  // option's value changed to an available mode, the mode state follows.
  Follow updateConfigOptions(std::vector<ConfigOption> options, int64_t read_seq = 0);
  // Replaces the list (absent makes it absent); generation and sequence stay.
  void updateCommands(std::optional<std::vector<AvailableCommand>> commands);
  // Nothing when given nothing; otherwise replaces the state, and the
  // "mode" option held follows its current mode when it offers that id.
  void adoptModeSnapshot(const std::optional<SessionModes>& modes);
  void adoptModelSnapshot(const std::optional<SessionModels>& models);

  // ---- the setters' steps
  int64_t Generation() const { return gen_.load(); }
  int64_t LastAgentSessionStateSeq() const { return last_seq_.load(); }
  // The client's value, applied only while the generation is still `gen`;
  // the other view of the mode follows an applied value (`follow`, when
  // given, says how). A follow is part of the client's change: it leaves
  // the generation alone.
  Apply applyClientMode(int64_t gen, std::string_view mode_id, Follow* follow = nullptr);
  // Yields only when the agent reported the model (an update or a snapshot)
  // after `gen`; changes of modes or options leave it applied.
  Apply applyClientModel(int64_t gen, std::string_view model_id);
  // Sets currentValue of the first option with `config_id` (none: nothing
  // changes, still applied). `after` receives the list as it stands when
  // applied.
  Apply applyClientConfigValue(int64_t gen, std::string_view config_id, std::string_view value,
                               std::vector<ConfigOption>* after, Follow* follow = nullptr);
  // A set_config_option reply's options, adopted unless an agent update read
  // after the reply (`read_seq`) was already applied. `after` receives the
  // adopted list.
  bool adoptConfigOptionsFromResponse(std::vector<ConfigOption> options, int64_t read_seq,
                                      std::vector<ConfigOption>* after, Follow* follow = nullptr);

  // ---- the owner's event order
  // Held from a change of mode, model or options to its event; `take`
  // false gives the lock unlocked (a change that needs no order).
  std::unique_lock<std::mutex> OrderEvents(bool take = true) {
    return take ? std::unique_lock(events_mu_) : std::unique_lock(events_mu_, std::defer_lock);
  }

 private:
  void raiseSeq(int64_t read_seq);
  std::optional<std::string> optionIDOf(std::string_view category) const;
  // The other view's step of a change, taken after the first view's lock
  // was released; the owner's event-order lock keeps the two steps whole.
  std::optional<std::vector<ConfigOption>> modeOptionFollows(std::string_view mode_id);
  std::optional<std::string> modeFollowsOption(std::string_view value);

  std::mutex events_mu_;

  mutable std::shared_mutex mode_mu_;
  std::optional<SessionModes> mode_state_;
  mutable std::shared_mutex model_mu_;
  std::optional<SessionModels> model_state_;
  // The generation the agent's last report of the model raised it to;
  // under model_mu_.
  int64_t model_reported_at_ = 0;
  mutable std::shared_mutex commands_mu_;
  std::optional<std::vector<AvailableCommand>> commands_state_;
  mutable std::shared_mutex config_options_mu_;
  std::vector<ConfigOption> config_options_state_;
  mutable std::mutex given_mu_;
  std::optional<AgentGiven> given_;
  std::atomic<int64_t> gen_{0};
  std::atomic<int64_t> last_seq_{0};
};

}  // namespace velmora::acp
