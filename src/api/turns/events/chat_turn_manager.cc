#include "api/turns/events/chat_turn_manager.h"

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/events/sse_writer.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_scan.h"
#include "base/log/log.h"
#include "base/memory_release.h"
#include "base/scope_exit.h"
#include "base/task.h"

namespace velmora::api {
namespace {

constexpr size_t kDefaultReplayBufferSize = 2000;
constexpr size_t kDefaultSubscriberBufferSize = 256;
constexpr std::chrono::seconds kDefaultTerminalReplayGrace{60};

}  // namespace

// Below this a payload is copied into its frame: one piece to write.
constexpr size_t kFrameApartBytes = 64 << 10;

const base::Result<ChatTurnMadeFrame>& ChatTurnEvent::MakeStreamFrame(
    std::string_view turn_id_json) const {
  return frame.Get([&]() -> base::Result<ChatTurnMadeFrame> {
    // What the frame would copy unchanged stands apart: this server's own
    // encoding, or a payload found compact (a stored one, read back).
    if (data.size() >= kFrameApartBytes && SSEWriter::FramesTurnEventDirectly(type) &&
        (encoded || base::IsCompactJSON(data))) {
      return ChatTurnMadeFrame{SSEWriter::FormatTurnEventHead(turn_id, turn_id_json, seq, type),
                               true};
    }
    VM_ASSIGN_OR_RETURN(std::string text, SSEWriter::FormatTurnEventQuoted(
                                              turn_id, turn_id_json, seq, type, data, encoded));
    return ChatTurnMadeFrame{std::move(text), false};
  });
}

base::Result<ChatTurnFrame> ChatTurnEvent::StreamFrame() const {
  const base::Result<ChatTurnMadeFrame>& made = MakeStreamFrame({});
  if (!made) return base::Fail(made.error());
  ChatTurnFrame out;
  out.pieces[out.count++] = made->text;
  if (made->payload_apart) {
    out.pieces[out.count++] = data;
    out.pieces[out.count++] = SSEWriter::kTurnFrameTail;
  }
  for (size_t i = 0; i < out.count; ++i) out.size += out.pieces[i].size();
  return out;
}

// One thread that runs the eviction callbacks at their deadlines. Started on
// the first timer, stopped by the manager's destructor.
class ChatTurnManager::TimerThread {
 public:
  ~TimerThread() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    tasks_.Join();
  }

  std::function<void()> After(std::chrono::nanoseconds delay, std::function<void()> fn) {
    uint64_t id;
    {
      std::lock_guard l(mu_);
      if (!started_) {
        started_ = true;
        tasks_.Go("turn-eviction", [this](std::stop_token) { run(); });
      }
      id = ++next_id_;
      auto at = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
      timers_.emplace(at, Entry{id, std::move(fn)});
    }
    cv_.notify_all();
    return [this, id] {
      std::lock_guard l(mu_);
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == id) {
          timers_.erase(it);
          return;
        }
      }
    };
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  void run() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(l, first->first);
        continue;
      }
      std::function<void()> fn = std::move(first->second.fn);
      timers_.erase(first);
      l.unlock();
      fn();  // takes the manager's locks: never under ours
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> timers_;
  uint64_t next_id_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  base::TaskGroup tasks_;
};

std::string MarshalChatTurnEvent(const ChatTurnEvent& event) {
  std::string out = R"({"turn_id":)";
  out += base::DumpJSON(nlohmann::ordered_json(event.turn_id));
  out += R"(,"seq":)";
  out += std::to_string(event.seq);
  out += R"(,"type":)";
  out += base::DumpJSON(nlohmann::ordered_json(event.type));
  if (!event.data.empty()) {
    out += R"(,"data":)";
    out += event.data;
  }
  out += "}";
  return out;
}

bool IsCriticalChatTurnEventType(std::string_view type) {
  return type == "error" || type == "cancelled" || type == "tool_request" ||
         type == "message_complete" || type == "permission_request" ||
         type == "permission_resolved";
}

void appendWithEviction(ChatTurnRing& ring, size_t limit, ChatTurnEventPtr event) {
  if (limit < 1) {
    ring.clear();
    ring.push_back(std::move(event));
    return;
  }
  if (ring.size() < limit) {
    ring.push_back(std::move(event));
    return;
  }
  auto victim = std::find_if(ring.begin(), ring.end(), [](const ChatTurnEventPtr& e) {
    return !IsCriticalChatTurnEventType(e->type);
  });
  if (victim != ring.end()) {
    ring.erase(victim);
    ring.push_back(std::move(event));
    return;
  }
  // Every held event is critical: only another critical one may join.
  if (IsCriticalChatTurnEventType(event->type)) ring.push_back(std::move(event));
}

nlohmann::ordered_json ChatTurnActiveInfoToJSON(const ChatTurnActiveInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["active"] = info.active;
  if (!info.turn_id.empty()) j["turn_id"] = info.turn_id;
  if (!info.status.empty()) j["status"] = info.status;
  if (info.last_seq != 0) j["last_seq"] = info.last_seq;
  j["started_at"] =
      info.started_at ? base::FormatTimeTextNano(*info.started_at) : "0001-01-01T00:00:00Z";
  if (!info.provider_type.empty()) j["provider_type"] = info.provider_type;
  if (!info.provider_name.empty()) j["provider_name"] = info.provider_name;
  return j;
}

// --- ChatTurn

ChatTurn::ChatTurn(std::string id_, std::string chat_id_, std::string workspace_id_,
                   std::string provider_type_, std::string provider_name_,
                   base::TimePoint started_at_, const base::Context& parent,
                   std::chrono::nanoseconds grace)
    : id(std::move(id_)),
      chat_id(std::move(chat_id_)),
      workspace_id(std::move(workspace_id_)),
      provider_type(std::move(provider_type_)),
      provider_name(std::move(provider_name_)),
      started_at(started_at_),
      id_json_([this] {
        std::string out;
        base::AppendJSONString(out, id);
        return out;
      }()),
      retention_grace_(grace) {
  std::tie(run_ctx_, cancel_) = base::Context::WithCancel(parent);
  std::tie(done_ctx_, mark_done_) = base::Context::WithCancel(base::Context::Background());
}

ChatTurnStatus ChatTurn::Status() const {
  std::lock_guard l(mu_);
  return status_;
}

int64_t ChatTurn::LastSeq() const {
  std::lock_guard l(mu_);
  return seq_;
}

std::optional<base::TimePoint> ChatTurn::CompletedAt() const {
  std::lock_guard l(mu_);
  return completed_at_;
}

std::string TurnErrorPayload(const std::string& message) {
  return base::DumpJSON(nlohmann::ordered_json{{"message", message}, {"code", "TURN_ERROR"}});
}

bool ChatTurn::CompletionTold() const {
  std::lock_guard l(mu_);
  return completion_told_;
}

bool ChatTurn::EndTold() const {
  std::lock_guard l(mu_);
  return completion_told_ || failure_told_;
}

bool ChatTurn::WaitPersistenceComplete(const base::Context& ctx,
                                       std::chrono::nanoseconds max) const {
  // Taking the lock orders the wake-up after the wait's check.
  base::ContextCallback wake = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    persisted_.notify_all();
  });
  std::unique_lock l(mu_);
  persisted_.wait_for(l, max, [&] { return persistence_complete_ || ctx.Done(); });
  return persistence_complete_;
}

ChatTurnActiveInfo ChatTurn::Info() const {
  std::lock_guard l(mu_);
  return ChatTurnActiveInfo{.active = status_ == kChatTurnRunning,
                            .turn_id = id,
                            .status = status_,
                            .last_seq = seq_,
                            .started_at = started_at,
                            .provider_type = provider_type,
                            .provider_name = provider_name};
}

void ChatTurn::MarkDone() { mark_done_(); }

std::shared_ptr<SteeringTranscriptOwner> ChatTurn::transcriptOwner() const {
  std::lock_guard l(mu_);
  return steering_transcript_;
}

void ChatTurn::setSteeringTranscript(std::shared_ptr<SteeringTranscriptOwner> owner) {
  std::lock_guard l(mu_);
  steering_transcript_ = std::move(owner);
}

void ChatTurnSubscription::Detach() {
  if (!detach_fn_) return;
  std::call_once(*detach_once_, detach_fn_);
}

// --- ChatTurnManager

ChatTurnManager::ChatTurnManager(ChatTurnManagerOptions options)
    : replay_buffer_size_(options.replay_buffer_size < 1
                              ? kDefaultReplayBufferSize
                              : static_cast<size_t>(options.replay_buffer_size)),
      subscriber_buffer_size_(options.subscriber_buffer_size < 1
                                  ? kDefaultSubscriberBufferSize
                                  : static_cast<size_t>(options.subscriber_buffer_size)),
      terminal_replay_grace_(options.terminal_replay_grace.count() < 1
                                 ? std::chrono::nanoseconds(kDefaultTerminalReplayGrace)
                                 : options.terminal_replay_grace),
      now_(std::move(options.now)),
      new_turn_id_(std::move(options.new_turn_id)),
      on_event_(std::move(options.on_event)),
      record_sequence_ceiling_(std::move(options.record_sequence_ceiling)),
      sequence_ceiling_step_(options.sequence_ceiling_step < 1 ? 1024
                                                               : options.sequence_ceiling_step),
      before_release_(std::move(options.before_release)),
      streaming_buffers_(std::move(options.streaming_buffers)),
      after_func_(std::move(options.after_func)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  if (!new_turn_id_) new_turn_id_ = [] { return "turn_" + base::NewUUIDv4(); };
  if (streaming_buffers_) {
    streaming_buffers_->Register("turn_subscriber", "engine_to_frontend",
                                 static_cast<int64_t>(subscriber_buffer_size_), "drop_subscriber");
  }
  if (!after_func_) {
    timers_ = std::make_unique<TimerThread>();
    after_func_ = [t = timers_.get()](std::chrono::nanoseconds d, std::function<void()> fn) {
      return t->After(d, std::move(fn));
    };
  }
}

// The timer thread goes first: its callbacks use the maps.
ChatTurnManager::~ChatTurnManager() {
  timers_.reset();
  // An agent turn's steering owner holds its turn: dropped here, or the two
  // would keep each other alive after the manager is gone.
  for (const auto& [id, turn] : turns_by_id_) {
    std::shared_ptr<SteeringTranscriptOwner> owner;
    {
      std::lock_guard l(turn->mu_);
      owner = std::move(turn->steering_transcript_);
    }
  }
}

int ChatTurnManager::ReplayBufferSize() const {
  std::shared_lock l(mu_);
  return static_cast<int>(replay_buffer_size_);
}

base::Result<std::shared_ptr<ChatTurn>> ChatTurnManager::StartTurn(const std::string& chat_id,
                                                                   const std::string& workspace_id,
                                                                   const std::string& provider_type,
                                                                   const std::string& provider_name,
                                                                   const base::Context& parent) {
  if (chat_id.empty()) return base::Fail(base::Error::New("chat_id is required"));
  std::unique_lock l(mu_);
  if (auto it = active_by_chat_.find(chat_id); it != active_by_chat_.end()) {
    auto held = turns_by_id_.find(it->second);
    if (held != turns_by_id_.end() && held->second->Status() == kChatTurnRunning) {
      return base::Fail(ErrChatAlreadyHasActiveTurn);
    }
    active_by_chat_.erase(it);  // stale entry
  }
  auto turn = std::make_shared<ChatTurn>(new_turn_id_(), chat_id, workspace_id, provider_type,
                                         provider_name, now_(), parent, terminal_replay_grace_);
  turns_by_id_[turn->id] = turn;
  active_by_chat_[chat_id] = turn->id;
  return turn;
}

std::shared_ptr<ChatTurn> ChatTurnManager::GetTurn(const std::string& turn_id) const {
  std::shared_lock l(mu_);
  auto it = turns_by_id_.find(turn_id);
  return it == turns_by_id_.end() ? nullptr : it->second;
}

ChatTurnActiveInfo ChatTurnManager::GetActiveTurn(const std::string& chat_id) const {
  std::shared_ptr<ChatTurn> turn;
  {
    std::shared_lock l(mu_);
    auto it = active_by_chat_.find(chat_id);
    if (it == active_by_chat_.end()) return {};
    auto held = turns_by_id_.find(it->second);
    if (held == turns_by_id_.end()) return {};
    turn = held->second;
  }
  ChatTurnActiveInfo info = turn->Info();
  if (!info.active) return {};
  return info;
}

base::Result<std::shared_ptr<ChatTurn>> ChatTurnManager::getTurnForChat(const std::string& chat_id,
                                                                        const std::string& turn_id,
                                                                        size_t* capacity) const {
  std::shared_lock l(mu_);
  auto it = turns_by_id_.find(turn_id);
  if (it == turns_by_id_.end()) return base::Fail(ErrChatTurnNotFound);
  if (it->second->chat_id != chat_id) return base::Fail(ErrChatTurnChatMismatch);
  if (capacity != nullptr) *capacity = subscriber_buffer_size_;
  return it->second;
}

base::Result<ChatTurnSubscription> ChatTurnManager::Attach(const std::string& chat_id,
                                                           const std::string& turn_id,
                                                           int64_t after) {
  size_t capacity = 0;
  VM_ASSIGN_OR_RETURN(std::shared_ptr<ChatTurn> turn, getTurnForChat(chat_id, turn_id, &capacity));
  ChatTurnSubscription sub;
  sub.subscription_id = "sub_" + base::NewUUIDv4();
  sub.turn_id = turn->id;
  // The channel is a bound, not an allocation: it grows as events wait.
  sub.events = std::make_shared<ChatTurnEventChannel>(capacity);
  sub.waker = std::make_shared<ChatTurnWaker>(sub.events);

  // Replay copy and registration under the publishers' mutex: every later
  // event reaches the channel, none already replayed does.
  std::lock_guard l(turn->mu_);
  sub.replay_until_seq = turn->seq_;
  for (const auto& ev : turn->buffer_) {
    if (ev->seq > after) sub.replay.push_back(ev);
  }
  if (turn->status_ != kChatTurnRunning && !turn->closing_deferred_) {
    sub.events->Close();
  } else {
    turn->subscribers_.push_back({sub.subscription_id, sub.events, sub.on_drop, sub.waker});
  }
  std::weak_ptr<ChatTurn> weak = turn;
  sub.detach_fn_ = [this, weak, id = sub.subscription_id] {
    if (auto t = weak.lock()) detach(t, id);
  };
  return sub;
}

void ChatTurnManager::detach(const std::shared_ptr<ChatTurn>& turn,
                             const std::string& subscription_id) {
  std::lock_guard l(turn->mu_);
  auto& subs = turn->subscribers_;
  auto it = std::find_if(subs.begin(), subs.end(),
                         [&](const ChatTurn::Subscriber& s) { return s.id == subscription_id; });
  if (it == subs.end()) return;  // already dropped or closed
  it->channel->Close();
  subs.erase(it);
}

void ChatTurnManager::endSubscribersLocked(ChatTurn& turn) {
  for (auto& s : turn.subscribers_) s.channel->Close();
  turn.subscribers_.clear();
}

base::Result<ChatTurnEventPtr> ChatTurnManager::PublishEvent(
    const std::string& turn_id, const std::string& type, const nlohmann::ordered_json& payload) {
  std::string data = payload.is_null() ? std::string() : base::DumpJSON(payload);
  return publishTurnEvent(turn_id, 0, type, std::move(data), true, true);
}

base::Result<ChatTurnEventPtr> ChatTurnManager::PublishEventEncoded(const std::string& turn_id,
                                                                    const std::string& type,
                                                                    std::string data) {
  return publishTurnEvent(turn_id, 0, type, std::move(data), true, true);
}

base::Result<ChatTurnEventPtr> ChatTurnManager::PublishEventRaw(const std::string& turn_id,
                                                                const std::string& type,
                                                                std::string data) {
  return publishTurnEvent(turn_id, 0, type, std::move(data), true);
}

base::Result<ChatTurnEventPtr> ChatTurnManager::PublishCommittedEvent(const std::string& turn_id,
                                                                      int64_t seq,
                                                                      const std::string& type,
                                                                      std::string data) {
  if (turn_id.empty() || seq <= 0) return base::Fail(ErrChatTurnEventInvalid);
  return publishTurnEvent(turn_id, seq, type, std::move(data), false);
}

ChatTurnEventPtr ChatTurnManager::publishLocked(ChatTurn& turn, int64_t seq,
                                                const std::string& type, std::string data,
                                                bool encoded, Delivery& out) {
  const int64_t n = seq > 0 ? seq : std::max(turn.seq_, turn.reserved_until_) + 1;
  auto ev = std::make_shared<const ChatTurnEvent>(
      ChatTurnEvent{turn.id, n, type, std::move(data), encoded});
  publishMadeLocked(turn, ev, out);
  return ev;
}

void ChatTurnManager::publishMadeLocked(ChatTurn& turn, const ChatTurnEventPtr& ev, Delivery& out) {
  turn.seq_ = ev->seq;
  turn.reserved_until_ = std::max(turn.reserved_until_, turn.seq_);
  appendWithEviction(turn.buffer_, replay_buffer_size_, ev);
  // A full subscriber is dropped, never waited for. The readers are woken
  // after the mutex is released, by the fan-out.
  auto& subs = turn.subscribers_;
  if (!subs.empty()) {
    if (!out.first) {
      out.first = ev;
    } else {
      out.more.push_back(ev);
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < subs.size(); ++i) {
    bool asleep = false;
    if (subs[i].channel->TryPut(ev, &asleep)) {
      // A stream still busy sending finds the event by itself.
      if (asleep) out.woken.push_back(subs[i].waker);
      if (kept != i) subs[kept] = std::move(subs[i]);
      ++kept;
    } else {
      // Due before the close: a reader that sees its channel end and leaves
      // before the hook's Run still cuts its connection off, instead of
      // finishing a stream that misses events as if the turn had ended.
      if (subs[i].on_drop) subs[i].on_drop->MarkDue();
      subs[i].channel->Close();
      if (subs[i].on_drop) out.dropped.push_back(std::move(subs[i].on_drop));
    }
  }
  subs.resize(kept);
}

namespace {
// The innermost WakeHold of this thread, of whichever manager.
thread_local ChatTurnManager::WakeHold* t_wake_hold = nullptr;
}  // namespace

ChatTurnManager::WakeHold::WakeHold(ChatTurnManager& manager)
    : manager_(manager), outer_(t_wake_hold) {
  t_wake_hold = this;
}

ChatTurnManager::WakeHold::~WakeHold() {
  Release();
  t_wake_hold = outer_;
}

void ChatTurnManager::WakeHold::Release() {
  if (!held_.empty()) manager_.wake_.WakeAll(std::exchange(held_, {}));
}

void ChatTurnManager::deliver(const ChatTurn& turn, Delivery& d) {
  // Made here, once, rather than by the first of many woken streams while
  // the others wait for it. A stream already awake may find the event
  // first; it then waits for this encoding instead of making its own. The
  // turn's id is quoted once for all its frames (the same bytes as
  // ChatTurnEvent::StreamFrame makes).
  auto frame = [&](const ChatTurnEventPtr& ev) { (void)ev->MakeStreamFrame(turn.id_json_); };
  if (d.first) frame(d.first);
  for (const auto& ev : d.more) frame(ev);
  if (WakeHold* hold = t_wake_hold; hold != nullptr && &hold->manager_ == this) {
    for (auto& w : d.woken) {
      if (std::find(hold->held_.begin(), hold->held_.end(), w) == hold->held_.end()) {
        hold->held_.push_back(std::move(w));
      }
    }
  } else {
    wake_.WakeAll(std::move(d.woken));
  }
  for (const auto& hook : d.dropped) hook->Run();
}

namespace {
// Under the turn's mutex: whether an event of `type` may still be numbered.
// "cancelled" says the turn ended, so it seals the turn whenever it comes;
// an ended turn takes only its closing event ("cancelled" of a cancelled
// turn, "error" of a failed one, "message_complete" of a turn completing
// with it, while its closing step runs), once, but for the errors a failed
// turn's closing step tells (its own, then the turn's). A cancelled turn
// whose "cancelled" could not be stored tells the "error" that says so in
// its place (FailUnsavedTurn). Once "message_complete" is
// numbered the stream has told how the turn ends: no other ending
// ("cancelled", "error", a second completion) may follow it; once a failing
// "error" is being written, only errors.
bool takeNumberLocked(const ChatTurnStatus& status, bool& sealed, bool& completion_told,
                      bool failure_told, bool closing_step, std::string_view type) {
  if (sealed) return false;
  if (status == kChatTurnRunning) {
    const bool ending = type == "cancelled" || type == "error" || type == "message_complete";
    if (completion_told && ending) return false;
    if (failure_told && (type == "cancelled" || type == "message_complete")) return false;
    sealed = type == "cancelled";
    if (type == "message_complete") completion_told = true;
    return true;
  }
  const bool closing =
      (status == kChatTurnCancelled && type == "cancelled") ||
      (status == kChatTurnCancelled && type == "error" && closing_step && failure_told) ||
      (status == kChatTurnError && type == "error") ||
      (status == kChatTurnCompleted && type == "message_complete" && closing_step &&
       !completion_told);
  // The end of a failed turn's closing step seals it (closeSubscribers).
  if (closing && !(closing_step && status == kChatTurnError)) sealed = true;
  if (closing && type == "message_complete") completion_told = true;
  return closing;
}
}  // namespace

base::Result<ChatTurnEventPtr> ChatTurnManager::publishTurnEvent(const std::string& turn_id,
                                                                 int64_t seq,
                                                                 const std::string& type,
                                                                 std::string data, bool live,
                                                                 bool encoded) {
  std::shared_ptr<ChatTurn> turn = GetTurn(turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  if (type.empty()) return base::Fail(ErrChatTurnEventInvalid);
  ChatTurnEventPtr ev;
  bool hooked = false;
  Delivery delivery;
  for (int64_t want = 0;; raiseCeiling(*turn, want)) {
    std::lock_guard l(turn->mu_);
    if (seq < 0) return base::Fail(ErrChatTurnEventInvalid);
    if (seq > 0 && seq <= turn->seq_) {
      // Already delivered live or replayed: a duplicate of the durable log.
      return std::make_shared<const ChatTurnEvent>(
          ChatTurnEvent{turn->id, seq, type, std::move(data)});
    }
    // A number of the log's own is stored already; one taken here is
    // recorded first.
    if (seq == 0 && (want = ceilingNeededLocked(*turn)) > 0) continue;
    if (!takeNumberLocked(turn->status_, turn->sealed_, turn->completion_told_, turn->failure_told_,
                          turn->closing_deferred_, type)) {
      return base::Fail(ErrChatTurnEnded);
    }
    if (turn->pending_.empty()) {
      ev = publishLocked(*turn, seq, type, std::move(data), encoded, delivery);
      hooked = live;
    } else {
      // An earlier reservation is outstanding: wait behind it, in number order.
      auto& q = turn->pending_;
      int64_t n = seq > 0 ? seq : ++turn->reserved_until_;
      turn->reserved_until_ = std::max(turn->reserved_until_, n);
      auto at = std::find_if(q.begin(), q.end(),
                             [n](const ChatTurn::PendingEvent& p) { return p.seq >= n; });
      if (at != q.end() && at->seq == n) {
        return std::make_shared<const ChatTurnEvent>(
            ChatTurnEvent{turn->id, n, type, std::move(data)});  // that number is taken
      }
      ev = std::make_shared<const ChatTurnEvent>(
          ChatTurnEvent{turn->id, n, type, std::move(data), encoded});
      q.insert(at, ChatTurn::PendingEvent{n, true, ev, live});
    }
    break;
  }
  deliver(*turn, delivery);
  if (hooked && on_event_) on_event_(turn, ev);
  return ev;
}

std::vector<ChatTurnEventPtr> ChatTurnManager::drainPendingLocked(ChatTurn& turn, Delivery& out) {
  std::vector<ChatTurnEventPtr> hooked;
  auto& q = turn.pending_;
  while (!q.empty() && q.front().settled) {
    ChatTurn::PendingEvent p = std::move(q.front());
    q.pop_front();
    if (!p.event) {
      turn.seq_ = std::max(turn.seq_, p.seq);  // a released number stays unused
      continue;
    }
    // Made under its number when it was settled: published as it is, its
    // payload not copied.
    publishMadeLocked(turn, p.event, out);
    if (p.live) hooked.push_back(std::move(p.event));
  }
  return hooked;
}

base::Result<ChatTurnSequenceReservation> ChatTurnManager::ReserveEventSequence(
    const std::string& turn_id, std::string_view type) {
  std::shared_ptr<ChatTurn> turn = GetTurn(turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  std::unique_lock l(turn->mu_);
  while (int64_t want = ceilingNeededLocked(*turn)) {
    l.unlock();
    raiseCeiling(*turn, want);
    l.lock();
  }
  // Without a type the caller names the event only when it publishes it:
  // a sealed turn still refuses.
  const bool was_sealed = turn->sealed_;
  if (type.empty() ? turn->sealed_
                   : !takeNumberLocked(turn->status_, turn->sealed_, turn->completion_told_,
                                       turn->failure_told_, turn->closing_deferred_, type)) {
    return base::Fail(ErrChatTurnEnded);
  }
  int64_t n = std::max(turn->seq_, turn->reserved_until_) + 1;
  turn->reserved_until_ = n;
  // A closing event whose append fails unseals the turn again.
  if (!was_sealed && turn->sealed_) turn->seal_reservation_ = n;
  turn->pending_.push_back(ChatTurn::PendingEvent{n, false, nullptr, false});
  return ChatTurnSequenceReservation{turn->id, n};
}

int64_t ChatTurnManager::ceilingNeededLocked(const ChatTurn& turn) const {
  if (!record_sequence_ceiling_) return 0;
  const int64_t next = std::max(turn.seq_, turn.reserved_until_) + 1;
  if (next <= turn.seq_ceiling_) return 0;
  return next + sequence_ceiling_step_ - 1;
}

void ChatTurnManager::raiseCeiling(ChatTurn& turn, int64_t want) {
  std::lock_guard c(turn.ceiling_mu_);
  {
    std::lock_guard l(turn.mu_);
    if (want <= turn.seq_ceiling_) return;  // another publisher recorded it meanwhile
  }
  if (auto st = record_sequence_ceiling_(turn.id, want); !st) {
    log::Default().Warn(
        "turn sequence ceiling not recorded",
        {log::String("turn_id", turn.id), log::Int("ceiling", want), log::Err(st.error())});
  }
  std::lock_guard l(turn.mu_);
  turn.seq_ceiling_ = std::max(turn.seq_ceiling_, want);
}

base::Status ChatTurnManager::settleReservation(const ChatTurnSequenceReservation& r,
                                                const std::string* type, std::string data,
                                                ChatTurnEventPtr* out) {
  std::shared_ptr<ChatTurn> turn = GetTurn(r.turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  if (type != nullptr && type->empty()) return base::Fail(ErrChatTurnEventInvalid);
  std::vector<ChatTurnEventPtr> hooked;
  Delivery delivery;
  {
    std::lock_guard l(turn->mu_);
    auto& q = turn->pending_;
    auto it = std::find_if(q.begin(), q.end(), [&](const ChatTurn::PendingEvent& p) {
      return p.seq == r.seq && !p.settled;
    });
    if (it == q.end()) return base::Fail(ErrChatTurnEventInvalid);
    it->settled = true;
    if (type == nullptr && turn->sealed_ && turn->seal_reservation_ == r.seq) {
      turn->sealed_ = false;
    }
    if (turn->seal_reservation_ == r.seq) turn->seal_reservation_ = 0;
    // A reserved "cancelled" ends the stream as a live one does, and a
    // reserved "message_complete" tells the completion as a live one does.
    if (type != nullptr && *type == "cancelled") turn->sealed_ = true;
    if (type != nullptr && *type == "message_complete" && turn->status_ == kChatTurnRunning) {
      turn->completion_told_ = true;
    }
    if (type != nullptr) {
      it->event = std::make_shared<const ChatTurnEvent>(
          ChatTurnEvent{turn->id, r.seq, *type, std::move(data)});
      if (out != nullptr) *out = it->event;
    }
    hooked = drainPendingLocked(*turn, delivery);
  }
  deliver(*turn, delivery);
  if (on_event_) {
    for (const auto& e : hooked) on_event_(turn, e);
  }
  return base::Ok();
}

base::Result<ChatTurnEventPtr> ChatTurnManager::PublishReservedEvent(
    const ChatTurnSequenceReservation& r, const std::string& type, std::string data) {
  ChatTurnEventPtr ev;
  VM_RETURN_IF_ERROR(settleReservation(r, &type, std::move(data), &ev));
  return ev;
}

base::Status ChatTurnManager::ReleaseEventSequence(const ChatTurnSequenceReservation& r) {
  return settleReservation(r, nullptr, "", nullptr);
}

bool ChatTurnManager::markTerminal(const std::shared_ptr<ChatTurn>& turn, const char* status,
                                   bool keep_subscribers, bool keep_if_told,
                                   base::Context::CancelFunc* cancel_run) {
  if (before_release_ && turn->Status() == kChatTurnRunning) before_release_(*turn);
  base::Context::CancelFunc cancel;
  {
    std::lock_guard l(turn->mu_);
    if (turn->status_ != kChatTurnRunning) return false;
    if (keep_if_told && turn->failure_told_) return false;
    if (turn->completion_told_) {
      if (keep_if_told) return false;
      status = kChatTurnCompleted;
    }
    turn->completed_at_ = now_();
    turn->status_ = status;
    if (keep_subscribers) {
      turn->closing_deferred_ = true;
    } else {
      endSubscribersLocked(*turn);
    }
    if (turn->persistence_complete_) scheduleTerminalEvictionLocked(*turn);
    cancel = turn->cancel_;
  }
  if (cancel_run != nullptr) {
    *cancel_run = std::move(cancel);
  } else {
    cancel();
  }
  std::unique_lock l(mu_);
  if (auto it = active_by_chat_.find(turn->chat_id);
      it != active_by_chat_.end() && it->second == turn->id) {
    active_by_chat_.erase(it);
  }
  return true;
}

void ChatTurnManager::closeSubscribers(const std::shared_ptr<ChatTurn>& turn) {
  std::lock_guard l(turn->mu_);
  turn->closing_deferred_ = false;
  if (turn->status_ == kChatTurnError) turn->sealed_ = true;
  endSubscribersLocked(*turn);
  if (turn->persistence_complete_) scheduleTerminalEvictionLocked(*turn);
}

base::Result<bool> ChatTurnManager::CancelTurn(const std::string& turn_id, const std::string&,
                                               const std::function<void()>& before_close) {
  auto turn = GetTurn(turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  if (!before_close) return markTerminal(turn, kChatTurnCancelled, false, true);
  if (!markTerminal(turn, kChatTurnCancelled, true, true)) return false;
  // Closed whatever the hook does: a reader must never wait on a turn that ended.
  base::ScopeExit close_on_exit([this, &turn] { closeSubscribers(turn); });
  before_close();
  return true;
}

base::Status ChatTurnManager::CompleteTurn(const std::string& turn_id) {
  auto turn = GetTurn(turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  markTerminal(turn, kChatTurnCompleted);
  return base::Ok();
}

base::Status ChatTurnManager::CompleteTurn(const std::string& turn_id,
                                           const std::function<void()>& closing,
                                           base::Context::CancelFunc* end_run) {
  return endTurnWith(turn_id, kChatTurnCompleted, closing, end_run);
}

base::Status ChatTurnManager::FailTurn(const std::string& turn_id,
                                       const std::function<void()>& closing,
                                       base::Context::CancelFunc* end_run) {
  return endTurnWith(turn_id, kChatTurnError, closing, end_run);
}

base::Status ChatTurnManager::TellFailure(const std::string& turn_id) {
  auto turn = GetTurn(turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  std::lock_guard l(turn->mu_);
  if (turn->status_ != kChatTurnRunning || turn->sealed_ || turn->completion_told_) {
    return base::Fail(ErrChatTurnEnded);
  }
  turn->failure_told_ = true;
  return base::Ok();
}

base::Status ChatTurnManager::FailUnsavedTurn(const std::string& turn_id,
                                              const std::function<void()>& closing,
                                              base::Context::CancelFunc* end_run) {
  if (auto turn = GetTurn(turn_id)) {
    std::lock_guard l(turn->mu_);
    if (turn->status_ == kChatTurnRunning) turn->completion_told_ = false;
    // A cancel whose "cancelled" was refused: its closing step tells the
    // error instead.
    if (turn->status_ == kChatTurnCancelled && turn->closing_deferred_ && !turn->sealed_) {
      turn->failure_told_ = true;
    }
  }
  return endTurnWith(turn_id, kChatTurnError, closing, end_run);
}

base::Status ChatTurnManager::endTurnWith(const std::string& turn_id, const char* status,
                                          const std::function<void()>& closing,
                                          base::Context::CancelFunc* end_run) {
  auto turn = GetTurn(turn_id);
  if (!turn) {
    closing();
    return base::Fail(ErrChatTurnNotFound);
  }
  base::Context::CancelFunc cancel_run;
  const bool moved = markTerminal(turn, status, true, false, &cancel_run);
  {
    // Closed whatever `closing` does: a reader must never wait on a turn
    // that ended. The run context ends last: what its end sets off must not
    // hold up the event.
    base::ScopeExit close_on_exit([this, &turn, moved, &cancel_run, end_run] {
      if (moved) closeSubscribers(turn);
      if (!cancel_run) return;
      if (end_run != nullptr) {
        *end_run = std::move(cancel_run);
      } else {
        cancel_run();
      }
    });
    closing();
  }
  return base::Ok();
}

base::Status ChatTurnManager::FailTurn(const std::string& turn_id, const std::string& message) {
  auto turn = GetTurn(turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  if (!message.empty()) {
    (void)publishTurnEvent(turn_id, 0, "error", TurnErrorPayload(message), true, true);
  }
  markTerminal(turn, kChatTurnError);
  return base::Ok();
}

base::Status ChatTurnManager::MarkPersistenceComplete(const std::string& turn_id) {
  auto turn = GetTurn(turn_id);
  if (!turn) return base::Fail(ErrChatTurnNotFound);
  {
    std::lock_guard l(turn->mu_);
    turn->persistence_complete_ = true;
    scheduleTerminalEvictionLocked(*turn);
  }
  turn->persisted_.notify_all();
  return base::Ok();
}

void ChatTurnManager::scheduleTerminalEvictionLocked(ChatTurn& turn) {
  if (turn.status_ == kChatTurnRunning || !turn.persistence_complete_ || turn.retention_timer_) {
    return;
  }
  auto grace = turn.retention_grace_.count() < 1
                   ? std::chrono::nanoseconds(kDefaultTerminalReplayGrace)
                   : turn.retention_grace_;
  turn.retention_timer_ = after_func_(grace, [this, id = turn.id] { evictTerminalTurn(id); });
}

void ChatTurnManager::evictTerminalTurn(const std::string& turn_id) {
  auto turn = GetTurn(turn_id);
  if (!turn) return;
  {
    std::lock_guard l(turn->mu_);
    turn->retention_timer_ = nullptr;
    if (turn->status_ == kChatTurnRunning || !turn->persistence_complete_) return;
    // A reader still on the ended turn is not cut off: one that reads goes
    // on until it has the whole answer, holding only the events it has not
    // sent yet, and one whose socket takes nothing is closed by the
    // server's write stall. Its channel ends after what is queued in it.
    endSubscribersLocked(*turn);
  }
  {
    std::unique_lock l(mu_);
    if (auto it = turns_by_id_.find(turn_id); it != turns_by_id_.end() && it->second == turn) {
      turns_by_id_.erase(it);
    }
    if (auto it = active_by_chat_.find(turn->chat_id);
        it != active_by_chat_.end() && it->second == turn_id) {
      active_by_chat_.erase(it);
    }
  }
  // The steering owner holds the turn: released with the ring (outside the
  // mutex, as its last holder may be this), so an evicted agent turn is
  // freed rather than kept alive by its own owner. Its task, which alone
  // used the owner, ended before the turn's messages were acknowledged.
  std::shared_ptr<SteeringTranscriptOwner> owner;
  ChatTurnRing ring;
  {
    std::lock_guard l(turn->mu_);
    ring.swap(turn->buffer_);
    owner = std::move(turn->steering_transcript_);
  }
  size_t bytes = 0;
  for (const ChatTurnEventPtr& ev : ring) bytes += ev->data.size();
  ring.clear();
  owner.reset();
  turn.reset();
  // A large answer's events are gone now, and the copies its turn made went
  // with the turn's end: what malloc kept of them goes back to the system.
  base::ReleaseFreedMemory(bytes);
}

void ChatTurnManager::Close() {
  std::vector<std::shared_ptr<ChatTurn>> held;
  {
    std::shared_lock l(mu_);
    held.reserve(turns_by_id_.size());
    for (const auto& [id, turn] : turns_by_id_) held.push_back(turn);
  }
  for (const auto& turn : held) markTerminal(turn, kChatTurnCancelled);
}

ChatTurnDiagnostics ChatTurnManager::DiagnosticsSnapshot() const {
  ChatTurnDiagnostics out;
  std::shared_lock l(mu_);
  for (const auto& [chat, turn_id] : active_by_chat_) {
    auto it = turns_by_id_.find(turn_id);
    if (it == turns_by_id_.end()) continue;
    const ChatTurn& t = *it->second;
    std::lock_guard tl(t.mu_);
    if (t.status_ != kChatTurnRunning) continue;
    out.entries.push_back({t.id, t.chat_id, t.workspace_id, t.provider_type, t.provider_name,
                           t.status_, t.started_at, t.seq_,
                           static_cast<int>(t.subscribers_.size())});
    out.subscribers += static_cast<int>(t.subscribers_.size());
  }
  out.running_turns = static_cast<int>(out.entries.size());
  return out;
}

}  // namespace velmora::api
