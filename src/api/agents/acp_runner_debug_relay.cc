/*
 * Takes in debug messages and process states of runner processes, keeps them in tables under one
 * mutex, and fans them out to subscriber queues. A message that fits its chat's stored state goes
 * into that chat's bounded list and on to subscribers; one that fits none waits in pending_ until
 * a matching state flushes it. Methods whose names end in Locked expect the caller to hold mu_,
 * which is not recursive. Publishers change the tables and pick the queues under the lock, then
 * deliver after releasing it; reads copy what they need under it and look up chat titles
 * afterwards.
 */
#include "api/agents/acp_runner_debug_relay.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/time_text.h"

namespace velmora::api {

namespace rp = runnerproto;
using OJson = nlohmann::ordered_json;

namespace {

// Two ids agree when either is empty or both are equal.
bool agree(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }
// Stricter than agree: an empty id matches nothing here, not even another empty one.
bool bothEqual(const std::string& a, const std::string& b) { return !a.empty() && a == b; }

// The chat id must be present and equal; the other ids may be blank on either side. An event with
// chat "c1" and no process id therefore fits whatever process is stored for "c1", while one naming
// "p2" does not fit a state of "p1".
bool stateMatchesEvent(const rp::ACPProcessState& s, const rp::ACPDebugEvent& e) {
  return bothEqual(s.chat_id, e.chat_id) && agree(s.process_id, e.process_id) &&
         agree(s.workspace_id, e.workspace_id) && agree(s.runner_id, e.runner_id);
}

// Unlike stateMatchesEvent, this also needs the process id on both sides, so a state without one
// is never taken for the same process.
bool statesShareIdentity(const rp::ACPProcessState& a, const rp::ACPProcessState& b) {
  return bothEqual(a.chat_id, b.chat_id) && bothEqual(a.process_id, b.process_id) &&
         agree(a.workspace_id, b.workspace_id) && agree(a.runner_id, b.runner_id);
}

// Repeats are recognised by message id. The other ids can only rule a match out, so the same id
// under two different process ids counts as two messages.
bool eventsDuplicate(const rp::ACPDebugEvent& a, const rp::ACPDebugEvent& b) {
  return agree(a.chat_id, b.chat_id) && agree(a.process_id, b.process_id) &&
         agree(a.workspace_id, b.workspace_id) && agree(a.runner_id, b.runner_id) &&
         bothEqual(a.id, b.id);
}

// A late state of a process other than the chat's known one.
bool isStale(const rp::ACPProcessState* known, const rp::ACPProcessState& in) {
  // An update for the same process is accepted whatever its times say, and so is one where either
  // side lacks a process id, since nothing then shows that the process was replaced.
  if (known == nullptr || known->process_id.empty() || in.process_id.empty() ||
      known->process_id == in.process_id) {
    return false;
  }
  // The end of some other process must not remove the one now stored for the chat.
  if (!in.active) return true;
  // The process that started later wins. With a known start of 10:00, another process started at
  // 09:58 is stale and one started at 10:05 replaces it.
  if (!known->started_at.IsZero() && !in.started_at.IsZero() &&
      *known->started_at.time != *in.started_at.time) {
    return *in.started_at.time < *known->started_at.time;
  }
  // Start times that are equal or missing leave last activity to decide. If that is missing on
  // either side too, the incoming state is accepted.
  return !known->last_activity_at.IsZero() && !in.last_activity_at.IsZero() &&
         *in.last_activity_at.time < *known->last_activity_at.time;
}

// An absent time becomes the fixed zero-time text, so the JSON time fields are strings in either
// case.
std::string formatTime(const rp::WireTime& t) {
  return t.time ? base::FormatTimeTextNano(*t.time) : std::string(rp::kZeroTimeText);
}

int64_t unixMilli(const rp::WireTime& t) { return t.time ? base::UnixMilli(*t.time) : 0; }

}  // namespace

// The object type keeps insertion order, so the order of these assignments is the order of the
// members in the output.
OJson ToJSON(const ACPWorkspaceProcessSummary& s) {
  OJson j = OJson::object();
  if (!s.runner_id.empty()) j["runner_id"] = s.runner_id;
  j["workspace_id"] = s.workspace_id;
  j["chat_id"] = s.chat_id;
  j["chat_title"] = s.chat_title;
  j["process_id"] = s.process_id;
  j["provider_name"] = s.provider_name;
  j["session_id"] = s.session_id;
  j["state"] = s.state;
  j["started_at"] = formatTime(s.started_at);
  j["last_activity_at"] = formatTime(s.last_activity_at);
  j["debug_enabled"] = s.debug_enabled;
  j["message_count"] = s.message_count;
  if (s.pid != 0) j["pid"] = s.pid;
  return j;
}

OJson ToJSON(const ACPWorkspaceDebugMessage& m) {
  return OJson{{"workspace_id", m.workspace_id}, {"chat_id", m.chat_id},
               {"chat_title", m.chat_title},     {"id", m.id},
               {"timestamp", m.timestamp},       {"direction", m.direction},
               {"process_id", m.process_id},     {"data", m.data}};
}

// Carries no chat or workspace id, unlike the workspace form above: ChatMessages builds these for
// a single chat that its caller already named.
OJson ChatDebugMessageObject(const rp::ACPDebugEvent& e) {
  return OJson{{"id", e.id},
               {"timestamp", unixMilli(e.timestamp)},
               {"direction", e.direction},
               {"process_id", e.process_id},
               {"data", e.data}};
}

// The limit is tested while still signed; -1 becomes the default here instead of wrapping to a
// huge size_t.
ACPRunnerDebugRelay::ACPRunnerDebugRelay(std::shared_ptr<Store> store, int limit,
                                         log::Logger logger)
    : store_(std::move(store)),
      limit_(static_cast<size_t>(limit < 1 ? kDefaultRunnerDebugLimit : limit)),
      logger_(std::move(logger)) {}

std::shared_ptr<ACPRunnerDebugRelay> NewACPRunnerDebugRelay(std::shared_ptr<Store> store, int limit,
                                                            log::Logger logger) {
  return std::make_shared<ACPRunnerDebugRelay>(std::move(store), limit, std::move(logger));
}

// ---- delivery -----------------------------------------------------------------

ACPRunnerDebugRelay::Queues ACPRunnerDebugRelay::matchingLocked(const std::string& workspace_id,
                                                                const std::string& chat_id) const {
  // A subscriber's chat id takes precedence and its workspace id is then ignored: one registered
  // with "ws_1" and "c1" receives events of "c1" even if they name "ws_2".
  Queues out;
  for (const auto& [id, sub] : subscribers_) {
    const bool match = !sub.chat_id.empty()
                           ? sub.chat_id == chat_id
                           : sub.workspace_id.empty() || sub.workspace_id == workspace_id;
    // Copying the shared pointer keeps the queue alive for delivery after the lock is released. A
    // subscriber that leaves in between may thus still find one more event in its queue.
    if (match) out.push_back(sub.queue);
  }
  return out;
}

void ACPRunnerDebugRelay::deliver(const Queues& queues, const RunnerDebugRelayEvent& ev) {
  // A full queue loses this event for its subscriber only; the sender never
  // waits on a slow reader.
  for (const auto& q : queues) (void)q->TrySend(ev);
}

RunnerDebugSubscription ACPRunnerDebugRelay::Subscribe(const std::string& workspace_id,
                                                       const std::string& chat_id) {
  auto queue = std::make_shared<RunnerDebugQueue>(kRunnerDebugSubscriberQueue);
  uint64_t id = 0;
  {
    std::lock_guard l(mu_);
    id = ++next_subscriber_;
    subscribers_[id] = Subscriber{workspace_id, chat_id, queue};
  }
  // The callback holds a plain pointer to the relay, so the relay must outlive it, and it takes
  // mu_, so it must not run with that lock held. Ids are not reused, which makes a second call
  // erase nothing.
  return {queue, [this, id] {
            std::lock_guard l(mu_);
            subscribers_.erase(id);
          }};
}

// ---- retention ----------------------------------------------------------------

std::optional<rp::ACPDebugEvent> ACPRunnerDebugRelay::retainMessageLocked(
    const rp::ACPProcessState& state, rp::ACPDebugEvent e) {
  // Returns the message as stored, or nothing when it belongs to another process or is a repeat.
  // Callers deliver the returned copy, because its blank ids have been filled in.
  if (!stateMatchesEvent(state, e)) return std::nullopt;
  // Blanks are filled before the repeat check and before storing, so the comparison and later
  // workspace reads see the fullest ids. Values the message already has are kept.
  if (e.workspace_id.empty()) e.workspace_id = state.workspace_id;
  if (e.runner_id.empty()) e.runner_id = state.runner_id;
  if (e.process_id.empty()) e.process_id = state.process_id;
  if (e.provider_name.empty()) e.provider_name = state.provider_name;
  if (e.session_id.empty()) e.session_id = state.session_id;
  auto& list = messages_[e.chat_id];
  // Repeats are found only among messages still retained; an id that has already been pushed out
  // of the list is accepted again.
  for (const auto& old : list) {
    if (eventsDuplicate(old, e)) return std::nullopt;
  }
  // The new message goes in first and the oldest then leave: with a limit of 3, adding d to a, b,
  // c keeps b, c, d.
  list.push_back(e);
  while (list.size() > limit_) list.pop_front();
  return e;
}

// Retains the message and also refreshes the counters in `state`, then writes `state` to
// processes_ as the chat's entry. Pass only a state that may become the chat's current one; for a
// replaced process use retainMessageLocked.
std::optional<rp::ACPDebugEvent> ACPRunnerDebugRelay::retainLocked(rp::ACPProcessState& state,
                                                                   rp::ACPDebugEvent e) {
  auto kept = retainMessageLocked(state, std::move(e));
  // A rejected message leaves the counters and the last activity as they were.
  if (!kept) return kept;
  const auto& list = messages_[kept->chat_id];
  int64_t bytes = 0;
  // Recounted over the whole list because adding a message may also have evicted one. With a limit
  // of 2 and sizes 10 and 20, a new message of 5 bytes gives count 2 and 25 bytes.
  for (const auto& m : list) bytes += static_cast<int64_t>(m.data.size());
  state.debug_message_count = static_cast<int64_t>(list.size());
  state.debug_buffer_bytes = bytes;
  state.last_activity_at = kept->timestamp;
  processes_[state.chat_id] = state;
  return kept;
}

void ACPRunnerDebugRelay::pushPendingLocked(const rp::ACPDebugEvent& e) {
  // Without both ids the message could never be flushed, since flushPendingLocked demands them on
  // both sides, so it is dropped here.
  if (e.chat_id.empty() || e.process_id.empty()) return;
  // The key uses the ids exactly as received. Messages of one process that differ in a blank
  // runner or workspace id land in separate entries, which the flush brings together again.
  Identity key{e.runner_id, e.workspace_id, e.chat_id, e.process_id};
  auto it = pending_.find(key);
  if (it == pending_.end()) {
    // A runner that names ever new processes without sending their states
    // must not grow the table without end: its oldest held process goes.
    size_t of_runner = 0;
    auto oldest = pending_.end();
    // Counts the runner's entries and finds its oldest in one pass. Messages without a runner id
    // form a group with a limit of its own.
    for (auto p = pending_.begin(); p != pending_.end(); ++p) {
      if (std::get<0>(p->first) != e.runner_id) continue;
      ++of_runner;
      if (oldest == pending_.end() || p->second.created < oldest->second.created) oldest = p;
    }
    // Evicting before inserting holds the runner at the limit: with 256 entries present, one goes
    // and the new one makes 256 again.
    if (of_runner >= kRunnerDebugPendingIdentitiesPerRunner && oldest != pending_.end()) {
      logger_.Warn(
          "runner debug relay: too many processes waiting for a state; dropping the oldest",
          {log::String("runner_id", e.runner_id),
           log::String("chat_id", std::get<2>(oldest->first)),
           log::String("process_id", std::get<3>(oldest->first)),
           log::Uint("dropped_messages", oldest->second.messages.size())});
      pending_.erase(oldest);
    }
    // The growing number records creation order, which the map's order by key does not show; it
    // stays unchanged when later messages join the entry.
    it = pending_.emplace(std::move(key), Pending{++pending_created_, {}}).first;
  }
  auto& held = it->second.messages;
  for (const auto& old : held) {
    if (eventsDuplicate(old, e)) return;
  }
  held.push_back(e);
  // Drops from the front, so the newest messages survive: the 257th pushes out the first.
  if (held.size() > kRunnerDebugPendingPerIdentity) {
    held.erase(held.begin(), held.end() - kRunnerDebugPendingPerIdentity);
  }
}

// Moves held messages that fit `state` into the chat's list and returns those actually kept, for
// the caller to deliver after unlocking.
std::vector<rp::ACPDebugEvent> ACPRunnerDebugRelay::flushPendingLocked(
    const rp::ACPProcessState& state) {
  std::vector<rp::ACPDebugEvent> out;
  if (state.chat_id.empty() || state.process_id.empty()) return out;
  // A running process with capture off gets nothing flushed, and its entries stay for the caller
  // to clear. An ended process passes whatever its capture flag, so its last messages still reach
  // the history.
  if (state.active && !state.debug_enabled) return out;
  // The scan goes on after a hit, because several entries can match one state when some of them
  // lack a runner or workspace id.
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto& [runner, workspace, chat, process] = it->first;
    if (!(bothEqual(chat, state.chat_id) && bothEqual(process, state.process_id) &&
          agree(workspace, state.workspace_id) && agree(runner, state.runner_id))) {
      ++it;
      continue;
    }
    std::vector<rp::ACPDebugEvent> held = std::move(it->second.messages);
    // The messages are moved out first, as erasing the entry destroys it; erase also hands back
    // the iterator the loop continues from.
    it = pending_.erase(it);

    auto known = processes_.find(state.chat_id);
    rp::ACPProcessState ref = state;
    bool counters = false;
    // Decides whether the chat's stored state may be touched. If it is the same process, its
    // counters are updated. If it is another process, messages are retained but the stored state
    // is left alone. If there is none, one is written only for an active, capturing process, so an
    // ended one is not brought back.
    if (known != processes_.end()) {
      if (statesShareIdentity(known->second, state)) {
        ref = known->second;
        counters = true;
      }
    } else {
      counters = state.active && state.debug_enabled;
    }
    for (auto& m : held) {
      auto kept =
          counters ? retainLocked(ref, std::move(m)) : retainMessageLocked(ref, std::move(m));
      if (kept) out.push_back(std::move(*kept));
    }
  }
  return out;
}

// Uses the same matching as flushPendingLocked, but discards the messages instead of retaining
// them.
void ACPRunnerDebugRelay::clearPendingLocked(const rp::ACPProcessState& state) {
  if (state.chat_id.empty() || state.process_id.empty()) return;
  std::erase_if(pending_, [&](const auto& p) {
    const auto& [runner, workspace, chat, process] = p.first;
    return bothEqual(chat, state.chat_id) && bothEqual(process, state.process_id) &&
           agree(workspace, state.workspace_id) && agree(runner, state.runner_id);
  });
}

// ---- the sink -----------------------------------------------------------------

base::Status ACPRunnerDebugRelay::PublishRunnerDebug(const base::Context&,
                                                     const rp::ACPDebugEvent& in) {
  if (in.chat_id.empty()) return base::Ok();
  rp::ACPDebugEvent e = in;
  // Stamped on arrival, so a message that is held for a while keeps the time it came in, not the
  // time it was flushed.
  if (e.timestamp.IsZero()) e.timestamp = rp::WireTime(std::chrono::system_clock::now());
  Queues queues;
  std::shared_ptr<const rp::ACPDebugEvent> copy;
  {
    std::lock_guard l(mu_);
    // The id is given before the message is held or stored, since repeats are recognised by it.
    // Two messages that arrive without ids get different ones and are both kept.
    if (e.id.empty()) e.id = "runner-dbg-" + std::to_string(++next_id_);
    auto known = processes_.find(e.chat_id);
    // No state yet, or the state of another process: hold the message. Subscribers hear of it only
    // if a later state flushes it.
    if (known == processes_.end() || !stateMatchesEvent(known->second, e)) {
      pushPendingLocked(e);
      return base::Ok();
    }
    if (!known->second.active || !known->second.debug_enabled) return base::Ok();
    // Works on a copy; retainLocked writes it back with new counters if the message is kept.
    rp::ACPProcessState state = known->second;
    auto kept = retainLocked(state, std::move(e));
    if (!kept) return base::Ok();
    // Uses the kept message, whose workspace id may just have been filled in from the state; the
    // incoming one could be blank and miss the workspace's subscribers.
    queues = matchingLocked(kept->workspace_id, kept->chat_id);
    if (queues.empty()) return base::Ok();
    copy = std::make_shared<const rp::ACPDebugEvent>(std::move(*kept));
  }
  deliver(queues, RunnerDebugRelayEvent{.debug = std::move(copy)});
  return base::Ok();
}

base::Status ACPRunnerDebugRelay::PublishRunnerProcessState(const base::Context&,
                                                            const rp::ACPProcessState& in) {
  if (in.chat_id.empty()) return base::Ok();
  rp::ACPProcessState state = in;
  // Filled in before the staleness check, which compares last activity when start times do not
  // decide.
  if (state.last_activity_at.IsZero()) state.last_activity_at = state.started_at;

  std::vector<rp::ACPDebugEvent> flushed;
  Queues state_queues;
  Queues message_queues;
  bool deliver_state = true;
  {
    std::lock_guard l(mu_);
    auto known = processes_.find(state.chat_id);
    // A stale state is neither stored nor announced, yet it names its process, so messages held
    // for that process can still join the chat's history and go out.
    if (isStale(known == processes_.end() ? nullptr : &known->second, state)) {
      flushed = flushPendingLocked(state);
      deliver_state = false;
    } else if (state.active) {
      // Stored before the flush, so that flushPendingLocked finds this process as the known one
      // and updates its counters.
      processes_[state.chat_id] = state;
      if (state.debug_enabled) {
        flushed = flushPendingLocked(state);
        // Read back because the flush may have changed the counters in the table; subscribers then
        // get the state with the flushed messages counted.
        state = processes_[state.chat_id];
      } else {
        // Capture is off: both the held messages of this process and everything retained for the
        // chat are discarded.
        clearPendingLocked(state);
        messages_.erase(state.chat_id);
      }
      state_queues = matchingLocked(state.workspace_id, state.chat_id);
    } else {
      // Flushed before the state is erased. The chat's retained messages stay behind, so they can
      // be read after the process has ended.
      flushed = flushPendingLocked(state);
      processes_.erase(state.chat_id);
      clearPendingLocked(state);
      state_queues = matchingLocked(state.workspace_id, state.chat_id);
    }
    if (!flushed.empty()) message_queues = matchingLocked(state.workspace_id, state.chat_id);
  }
  // The state goes out ahead of the flushed messages, so a subscriber learns of the process before
  // it sees that process's traffic.
  if (deliver_state && !state_queues.empty()) {
    deliver(state_queues,
            RunnerDebugRelayEvent{.process = std::make_shared<const rp::ACPProcessState>(state)});
  }
  if (!message_queues.empty()) {
    for (auto& m : flushed) {
      deliver(
          message_queues,
          RunnerDebugRelayEvent{.debug = std::make_shared<const rp::ACPDebugEvent>(std::move(m))});
    }
  }
  return base::Ok();
}

base::Status ACPRunnerDebugRelay::ClearRunnerDebug(const base::Context&,
                                                   std::string_view runner_id) {
  // A blank id would otherwise match the states and held messages that carry no runner id.
  if (runner_id.empty()) return base::Ok();
  // Each removed state is paired with its queues under the lock, so delivery can wait until the
  // lock is released.
  std::vector<std::pair<std::shared_ptr<const rp::ACPProcessState>, Queues>> rounds;
  {
    std::lock_guard l(mu_);
    for (auto it = processes_.begin(); it != processes_.end();) {
      // An exact comparison, not agree: states that name no runner are left in place.
      if (it->second.runner_id != runner_id) {
        ++it;
        continue;
      }
      rp::ACPProcessState copy = it->second;
      // Subscribers are told that the process is gone through an inactive copy with zeroed
      // counters. The table entry itself is removed, while the chat's retained messages are not
      // touched.
      copy.active = false;
      copy.debug_enabled = false;
      copy.debug_message_count = 0;
      copy.debug_buffer_bytes = 0;
      it = processes_.erase(it);
      Queues queues = matchingLocked(copy.workspace_id, copy.chat_id);
      rounds.emplace_back(std::make_shared<const rp::ACPProcessState>(std::move(copy)),
                          std::move(queues));
    }
    std::erase_if(pending_, [&](const auto& p) { return std::get<0>(p.first) == runner_id; });
  }
  for (const auto& [state, queues] : rounds)
    deliver(queues, RunnerDebugRelayEvent{.process = state});
  return base::Ok();
}

// ---- reads --------------------------------------------------------------------

std::string ACPRunnerDebugRelay::chatTitle(const base::Context& ctx, const std::string& chat_id) {
  // A missing store, a blank chat id, a failed lookup and an empty title all give the same
  // placeholder, so a title problem never fails a read.
  if (store_ == nullptr || chat_id.empty()) return "Untitled";
  auto meta = store_->GetChatMeta(ctx, chat_id);
  if (!meta || meta->title.empty()) return "Untitled";
  return meta->title;
}

ACPWorkspaceProcessSummary ACPRunnerDebugRelay::WorkspaceProcessSummary(
    const base::Context& ctx, const rp::ACPProcessState& s) {
  return ACPWorkspaceProcessSummary{
      .runner_id = s.runner_id,
      .workspace_id = s.workspace_id,
      .chat_id = s.chat_id,
      .chat_title = chatTitle(ctx, s.chat_id),
      .process_id = s.process_id,
      .provider_name = s.provider_name,
      .session_id = s.session_id,
      .state = s.state,
      .started_at = s.started_at,
      .last_activity_at = s.last_activity_at.IsZero() ? s.started_at : s.last_activity_at,
      .debug_enabled = s.debug_enabled,
      .message_count = s.debug_message_count,
      .pid = s.pid,
  };
}

ACPWorkspaceDebugMessage ACPRunnerDebugRelay::WorkspaceDebugMessage(const base::Context& ctx,
                                                                    const std::string& workspace_id,
                                                                    const rp::ACPDebugEvent& e) {
  return ACPWorkspaceDebugMessage{
      .workspace_id = workspace_id.empty() ? e.workspace_id : workspace_id,
      .chat_id = e.chat_id,
      .chat_title = chatTitle(ctx, e.chat_id),
      .id = e.id,
      .timestamp = unixMilli(e.timestamp),
      .direction = e.direction,
      .process_id = e.process_id,
      .data = e.data,
  };
}

std::vector<rp::ACPProcessState> ACPRunnerDebugRelay::ActiveProcessStates() {
  std::vector<rp::ACPProcessState> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [chat, s] : processes_) {
      if (s.active) out.push_back(s);
    }
  }
  // Sorting works on the copies, after the lock is released. A state without a start time counts
  // as the earliest possible and comes first.
  std::ranges::stable_sort(out, [](const rp::ACPProcessState& a, const rp::ACPProcessState& b) {
    const auto ta = a.started_at.time.value_or(base::TimePoint::min());
    const auto tb = b.started_at.time.value_or(base::TimePoint::min());
    return std::tie(ta, a.chat_id, a.process_id) < std::tie(tb, b.chat_id, b.process_id);
  });
  return out;
}

std::vector<WorkspaceProcessRecord> ACPRunnerDebugRelay::WorkspaceProcessRecords(
    const base::Context& ctx, const std::string& workspace_id) {
  std::vector<WorkspaceProcessRecord> out;
  // A blank workspace id would match processes that name no workspace, so it yields nothing
  // instead.
  if (workspace_id.empty()) return out;
  std::vector<rp::ACPProcessState> states;
  {
    std::lock_guard l(mu_);
    for (const auto& [chat, s] : processes_) {
      if (s.active && s.workspace_id == workspace_id) states.push_back(s);
    }
  }
  // Building a summary may read the store for the title, which is why the states were copied out
  // first.
  for (const auto& s : states) out.push_back({WorkspaceProcessSummary(ctx, s)});
  std::ranges::stable_sort(
      out, [](const WorkspaceProcessRecord& a, const WorkspaceProcessRecord& b) {
        const auto ta = a.summary.last_activity_at.time.value_or(base::TimePoint::min());
        const auto tb = b.summary.last_activity_at.time.value_or(base::TimePoint::min());
        // Descending, so a record with no time at all, counted as the earliest possible, ends up
        // last.
        if (ta != tb) return ta > tb;
        return a.summary.chat_id < b.summary.chat_id;
      });
  return out;
}

std::vector<ACPWorkspaceDebugMessage> ACPRunnerDebugRelay::WorkspaceMessages(
    const base::Context& ctx, const std::string& workspace_id) {
  std::vector<ACPWorkspaceDebugMessage> out;
  if (workspace_id.empty()) return out;
  std::vector<rp::ACPDebugEvent> kept;
  {
    std::lock_guard l(mu_);
    for (const auto& [chat, list] : messages_) {
      auto known = processes_.find(chat);
      const bool has_state = known != processes_.end();
      // A stored state decides for the whole chat: if it names another workspace, the chat is
      // skipped even where older messages carry this one. Without a state, each message's own
      // workspace id decides.
      if (has_state && known->second.workspace_id != workspace_id) continue;
      for (const auto& m : list) {
        if (m.workspace_id == workspace_id ||
            (m.workspace_id.empty() && has_state && known->second.workspace_id == workspace_id)) {
          kept.push_back(m);
        }
      }
    }
  }
  out.reserve(kept.size());
  for (const auto& m : kept) out.push_back(WorkspaceDebugMessage(ctx, workspace_id, m));
  return out;
}

ChatDebugMessages ACPRunnerDebugRelay::ChatMessages(const base::Context&,
                                                    const std::string& chat_id,
                                                    const std::string& since) {
  ChatDebugMessages out;
  if (chat_id.empty()) return out;
  std::vector<rp::ACPDebugEvent> list;
  {
    std::lock_guard l(mu_);
    if (auto it = processes_.find(chat_id); it != processes_.end()) {
      out.known = true;
      out.enabled = it->second.debug_enabled;
    }
    // Messages can be present while `known` stays false, since they outlive the state of an ended
    // process.
    if (auto it = messages_.find(chat_id); it != messages_.end()) {
      list.assign(it->second.begin(), it->second.end());
    }
  }
  if (!out.known && list.empty()) return out;
  size_t from = 0;
  if (!since.empty()) {
    for (size_t i = 0; i < list.size(); ++i) {
      // With a, b, c retained, since "b" starts at index 2 and returns c, and since "c" returns
      // nothing. An id that is not found leaves `from` at 0, so a reader that fell too far behind
      // gets the whole list.
      if (list[i].id == since) {
        from = i + 1;
        break;
      }
    }
  }
  for (size_t i = from; i < list.size(); ++i)
    out.messages.push_back(ChatDebugMessageObject(list[i]));
  return out;
}

}  // namespace velmora::api
