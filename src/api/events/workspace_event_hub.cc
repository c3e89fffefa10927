/*
 * Fans out numbered events to the readers attached to a workspace and keeps a bounded replay ring
 * so that a returning reader can resume. The publishing calls meet in publishLocked, which numbers
 * an event, stores it in the ring and offers it to each subscriber's queue while mu_ is held.
 * Waking readers and running the hooks of dropped ones waits in a WakeList until the lock is
 * released. Attaching takes the same lock, so the replay and the queue join without a hole.
 * Surfaces outlive the stream that bound them: they move from live to grace when it ends, and
 * PruneExpiredSurfaces erases them unless an attach claims them first.
 */
#include "api/events/workspace_event_hub.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/serving/json_writer.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::api {

namespace {

// The kDefault values apply when the matching option is below 1, so zero or a negative number
// never means unlimited or off.
constexpr int kDefaultReplayBufferSize = 512;
// A turn's answer of tens of megabytes reaches the workspace stream too; the
// ring keeps the recent small events, not every large answer for good.
constexpr int64_t kDefaultReplayBufferBytes = int64_t{16} << 20;
constexpr int kDefaultSubscriberBufferSize = 512;
// Reaching this bound alone drops nobody; the reader must also have taken nothing for the stall
// period.
constexpr int64_t kDefaultSubscriberBufferBytes = int64_t{16} << 20;
// A reader that keeps taking events may fall far behind a large answer (the
// agent writes faster than a slow link reads); these bound only how long it
// may stop, and how much it may ever have waiting.
constexpr auto kDefaultSubscriberStallPeriod = std::chrono::seconds(5);
// Compared with what waits before an event is added, so one large event can carry a queue past it.
// The reader is then dropped at the next publish unless it has taken enough by then.
constexpr int64_t kDefaultSubscriberHardBufferBytes = int64_t{256} << 20;
// A reader that has just taken a large event is busy writing it, not
// stopped: it gets the time a slow link (64 KiB a second) needs for it, up
// to a minute (past that the server's write stall judges it).
constexpr double kWritingBytesPerSecond = 64 << 10;
// At 64 KiB a second the minute is reached at 3.75 MiB; larger takes earn no more time.
constexpr auto kMaxWritingTime = std::chrono::seconds(60);
constexpr auto kDefaultSurfaceGrace = std::chrono::seconds(90);
// Stats::snapshot divides by a literal 5.0 to get its rates, so the two must change together.
constexpr auto kSampleWindow = std::chrono::seconds(5);
// Above 1000 events a second the ring fills before the five seconds are over, and the recent count
// stops at 5000.
constexpr size_t kMaxSamples = 5000;
constexpr size_t kMaxEventTypes = 12;

// Trims, then drops blanks and repeats while keeping the order of first appearance: " a", "b", "a
// " and "" become "a" and "b". The search is linear for each entry, which suits short lists.
std::vector<std::string> normalizedStringSet(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string v = base::Trimmed(raw);
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// The key is written without escaping and so must be a plain literal; only the value goes through
// DumpJSON. No comma is written, so callers add it first.
void appendJSONString(std::string& out, std::string_view key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":";
  out += base::DumpJSON(nlohmann::ordered_json(value));
}

}  // namespace

// ---- records and their JSON forms ----

base::Result<std::string> MarshalWorkspaceStreamEvent(const WorkspaceStreamEvent& ev) {
  // The object is put together as text because ev.data already holds JSON and must be spliced in
  // as a value, not quoted as a string. The workspace id, workspace_seq and type are written even
  // when empty or zero; the other members are left out then.
  std::string out = "{";
  appendJSONString(out, "workspace_id", ev.workspace_id);
  out += fmt::format(",\"workspace_seq\":{}", ev.workspace_seq);
  // The += returns out itself, so the comma is already in place when the helper starts to append
  // the key.
  if (!ev.stream_epoch.empty()) appendJSONString(out += ',', "stream_epoch", ev.stream_epoch);
  if (!ev.chat_id.empty()) appendJSONString(out += ',', "chat_id", ev.chat_id);
  if (!ev.turn_id.empty()) appendJSONString(out += ',', "turn_id", ev.turn_id);
  if (ev.seq != 0) out += fmt::format(",\"seq\":{}", ev.seq);
  appendJSONString(out += ',', "type", ev.type);
  if (!ev.data.empty()) {
    // A failure here returns the error, so a half-built object never reaches the caller.
    VM_ASSIGN_OR_RETURN(std::string data, compactRawJSON(ev.data));
    out += ",\"data\":";
    out += data;
  }
  out += '}';
  return out;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceReplayGapData& gap) {
  j = nlohmann::ordered_json::object();
  j["requested_from_seq"] = gap.requested_from_seq;
  j["available_from_seq"] = gap.available_from_seq;
}

// Null becomes empty text, which MarshalWorkspaceStreamEvent takes as no data: the member is then
// absent rather than null.
base::Result<std::string> marshalWorkspaceEventData(const nlohmann::ordered_json& data) {
  if (data.is_null()) return std::string();
  return base::DumpJSON(data);
}

// The text is passed on as it stands; compactRawJSON sees it only when the event is marshalled.
base::Result<std::string> marshalWorkspaceEventData(const RawJSON& data) { return data.text; }

// Missing and null members keep their defaults, while a member of the wrong type throws. The actor
// id and client kind are not read from the JSON, so a caller that wants DeclareSurfaceInterest to
// use them must set them afterwards.
void from_json(const nlohmann::json& j, WorkspaceSurfaceDeclaration& d) {
  // Clears a reused object, so that a member absent this time does not keep its value from an
  // earlier declaration.
  d = {};
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "declaration must be an object", &j);
  if (auto it = j.find("surface_id"); it != j.end() && !it->is_null())
    d.surface_id = it->get<std::string>();
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) d.version = it->get<int64_t>();
  if (auto it = j.find("session_ids"); it != j.end() && !it->is_null()) {
    d.session_ids = it->get<std::vector<std::string>>();
  }
  if (auto it = j.find("panels"); it != j.end() && !it->is_null()) {
    d.panels = it->get<std::vector<std::string>>();
  }
}

// Empty texts and lists are left out, but state, version and both times are written every time.
void to_json(nlohmann::ordered_json& j, const WorkspaceSurfaceDiagnostics& d) {
  j = nlohmann::ordered_json::object();
  j["surface_id"] = d.surface_id;
  if (!d.actor_id.empty()) j["actor_id"] = d.actor_id;
  if (!d.client_kind.empty()) j["client_kind"] = d.client_kind;
  j["state"] = d.state;
  if (!d.subscription_id.empty()) j["subscription_id"] = d.subscription_id;
  j["version"] = d.version;
  if (!d.session_ids.empty()) j["session_ids"] = d.session_ids;
  if (!d.panels.empty()) j["panels"] = d.panels;
  j["connected_at"] = base::FormatTimeTextNano(d.connected_at);
  j["updated_at"] = base::FormatTimeTextNano(d.updated_at);
}

// Lists inside a workspace are left out when empty, whereas "workspaces" itself is an array even
// with nothing in it.
void to_json(nlohmann::ordered_json& j, const WorkspaceEventHubDiagnosticsSnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["subscriber_count"] = s.subscriber_count;
  auto& list = j["workspaces"] = nlohmann::ordered_json::array();
  for (const auto& w : s.workspaces) {
    nlohmann::ordered_json o;
    o["workspace_id"] = w.workspace_id;
    o["last_seq"] = w.last_seq;
    o["subscriber_count"] = w.subscriber_count;
    o["recent_event_count"] = w.recent_event_count;
    o["recent_payload_bytes"] = w.recent_payload_bytes;
    o["event_rate_per_second"] = w.event_rate_per_second;
    o["payload_bytes_per_second"] = w.payload_bytes_per_second;
    if (!w.event_types.empty()) {
      auto& types = o["event_types"] = nlohmann::ordered_json::array();
      for (const auto& t : w.event_types) {
        // nlohmann turns a brace list made up of pairs that start with a string into an object, so
        // each type becomes one object with three members.
        types.push_back({{"type", t.type}, {"count", t.count}, {"payload_bytes", t.payload_bytes}});
      }
    }
    if (!w.subscribers.empty()) {
      auto& subs = o["subscribers"] = nlohmann::ordered_json::array();
      for (const auto& sub : w.subscribers) {
        nlohmann::ordered_json so;
        so["subscription_id"] = sub.subscription_id;
        if (!sub.surface_id.empty()) so["surface_id"] = sub.surface_id;
        if (!sub.actor_id.empty()) so["actor_id"] = sub.actor_id;
        if (!sub.client_kind.empty()) so["client_kind"] = sub.client_kind;
        so["state"] = sub.state;
        so["queue_depth"] = sub.queue_depth;
        so["queue_capacity"] = sub.queue_capacity;
        so["connected_at"] = base::FormatTimeTextNano(sub.connected_at);
        subs.push_back(std::move(so));
      }
    }
    if (!w.surfaces.empty()) {
      auto& surfaces = o["surfaces"] = nlohmann::ordered_json::array();
      for (const auto& sf : w.surfaces) {
        nlohmann::ordered_json so;
        to_json(so, sf);
        surfaces.push_back(std::move(so));
      }
    }
    list.push_back(std::move(o));
  }
}

// Repeated or simultaneous calls run detach_ once, and a caller that comes second waits until the
// first has finished. A subscription that was never given a detach function is left alone.
void WorkspaceEventSubscription::Detach() {
  if (!detach_once_ || !detach_) return;
  std::call_once(*detach_once_, [this] { detach_(); });
}

// ---- hub state ----

struct WorkspaceEventHub::Subscriber {
  std::string id;
  // Shared with the subscription the reader holds, so the queue outlives this entry when the hub
  // erases it.
  std::shared_ptr<WorkspaceEventQueue> ch;
  // May be null. It runs when the hub drops the reader, not when the reader detaches by itself.
  std::shared_ptr<base::OnceHook> on_drop;
  // The queue's limit in events, kept here for diagnostics; the queue was built with the same
  // number.
  int64_t capacity = 0;
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::chrono::system_clock::time_point connected;
  // The data sizes of the events given to the queue, newest last, and their
  // sum: the queue holds the last of them (the hub alone puts into it), so
  // what still waits is what is left once the ones taken are let go.
  std::deque<size_t> given;
  size_t given_bytes = 0;
  // When the reader was last seen taking an event or with nothing to take,
  // plus the time it needs to write what it took.
  std::chrono::system_clock::time_point last_taken;

  // The bytes of event data still waiting in the queue, as seen at `t`.
  size_t waitingBytes(std::chrono::system_clock::time_point t) {
    // Read once, because the reader may take events at any moment and the steps below must agree
    // on one number. With sizes 10, 20 and 30 in given and one event waiting, 10 and 20 are let go
    // as taken and 30 is returned.
    const size_t waiting = ch->Size();
    const bool took = given.size() > waiting;
    size_t taken = 0;
    while (given.size() > waiting) {
      taken += given.front();
      given_bytes -= given.front();
      given.pop_front();
    }
    // An empty queue counts as activity too, since a reader with nothing to take is not stopped.
    // Taking 128 KiB at t moves last_taken to t plus two seconds.
    if (took || waiting == 0) {
      const auto writing = std::min<std::chrono::system_clock::duration>(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(taken) / kWritingBytesPerSecond)),
          kMaxWritingTime);
      // The larger value wins so that a small take does not shorten the time granted for a big
      // one. After 640 KiB at t the mark is t plus ten seconds, and a tiny event taken a second
      // later leaves it there.
      last_taken = std::max(last_taken, t + writing);
    }
    return given_bytes;
  }
  // Call this once for each successful put, in queue order. A size recorded for an event that
  // never entered the queue would look like one the reader had taken.
  void gave(size_t bytes) {
    given.push_back(bytes);
    given_bytes += bytes;
  }
};

// The binding between a surface and a stream, keyed by surface id within one workspace. It is kept
// after the stream ends so that a reader returning within the grace period finds its declaration
// again.
struct WorkspaceEventHub::Surface {
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::string state;  // "live" or "grace"
  // Empty while in grace. A stream that ends compares this with its own id first, so an old stream
  // cannot send a surface into grace once a newer stream has bound it.
  std::string subscription_id;
  std::chrono::system_clock::time_point connected;
  // In grace, the moment from which the grace period is measured.
  std::chrono::system_clock::time_point updated;
  int64_t version = 0;
  std::vector<std::string> session_ids;
  std::vector<std::string> panels;

  // The values are matched by position, so their order must follow the members of
  // WorkspaceSurfaceDiagnostics.
  WorkspaceSurfaceDiagnostics Diagnostics() const {
    return {surface_id, actor_id,    client_kind, state,     subscription_id,
            version,    session_ids, panels,      connected, updated};
  }
};

// The window of recent events of one workspace, for diagnostics.
struct WorkspaceEventHub::Stats {
  struct Sample {
    std::chrono::system_clock::time_point at;
    std::string event_type;
    int64_t payload_bytes = 0;
  };
  std::vector<Sample> events;  // ring of kMaxSamples, allocated at the first sample
  // The index of the oldest sample; the valid ones run from here for count places and wrap at the
  // end of the vector.
  size_t head = 0;
  size_t count = 0;

  // Removes from the oldest end and stops at the first sample inside the window, so it relies on
  // samples being recorded in time order. A sample exactly five seconds old stays.
  void prune(std::chrono::system_clock::time_point t) {
    auto cutoff = t - kSampleWindow;
    // Testing count first also keeps events[head] from being read while the vector is still
    // unallocated.
    while (count > 0 && events[head].at < cutoff) {
      head = (head + 1) % kMaxSamples;
      --count;
    }
  }

  void record(std::chrono::system_clock::time_point t, const WorkspaceStreamEvent& ev) {
    // A clock that returns the zero time would give samples no usable age, so the system time
    // stands in for it.
    if (t == std::chrono::system_clock::time_point{}) t = std::chrono::system_clock::now();
    if (events.empty()) events.resize(kMaxSamples);
    prune(t);
    // A full ring gives up its oldest sample, which frees the slot the new one is written to.
    if (count == kMaxSamples) {
      head = (head + 1) % kMaxSamples;
      --count;
    }
    // The slot just past the newest sample: with head 4998 and count 3 it is index 1.
    auto& s = events[(head + count) % kMaxSamples];
    s.at = t;
    s.event_type = base::Trimmed(ev.type);
    // The size of the texts themselves, not of the marshalled JSON with its keys and escapes.
    s.payload_bytes = static_cast<int64_t>(ev.workspace_id.size() + ev.chat_id.size() +
                                           ev.turn_id.size() + ev.type.size() + ev.data.size());
    ++count;
  }

  // Prunes as it reads, so it needs the hub's exclusive lock. With no recent samples d is left
  // untouched and its fields keep the values they came with.
  void snapshot(std::chrono::system_clock::time_point t, WorkspaceEventHubWorkspaceDiagnostics& d) {
    if (count == 0) return;
    prune(t);
    if (count == 0) return;
    std::map<std::string, WorkspaceEventHubEventTypeDiagnostics> groups;
    int64_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const auto& s = events[(head + i) % kMaxSamples];
      std::string type = s.event_type.empty() ? "unknown" : s.event_type;
      auto& g = groups[type];
      g.type = type;
      ++g.count;
      g.payload_bytes += s.payload_bytes;
      bytes += s.payload_bytes;
    }
    std::vector<WorkspaceEventHubEventTypeDiagnostics> types;
    for (auto& [_, g] : groups) types.push_back(std::move(g));
    // Most frequent first, then largest; the type name settles ties, so equal types do not change
    // places between snapshots.
    std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) {
      if (a.count != b.count) return a.count > b.count;
      if (a.payload_bytes != b.payload_bytes) return a.payload_bytes > b.payload_bytes;
      return a.type < b.type;
    });
    // Cut only after sorting, and the totals were summed before it, so they still include the
    // types left out here.
    if (types.size() > kMaxEventTypes) types.resize(kMaxEventTypes);
    d.recent_event_count = static_cast<int>(count);
    d.recent_payload_bytes = bytes;
    // Divides by the whole window even if events began a moment ago: 100 samples give 20 a second.
    d.event_rate_per_second = static_cast<double>(count) / 5.0;
    d.payload_bytes_per_second = static_cast<double>(bytes) / 5.0;
    d.event_types = std::move(types);
  }
};

// Everything the hub keeps for one workspace. All of it is guarded by mu_, except that a reader
// takes from its own queue without that lock.
struct WorkspaceEventHub::State {
  // The number of the newest live event; the first one gets 1, so 0 means nothing was published
  // yet.
  int64_t seq = 0;
  // The highest durable number accepted by PublishCommittedEvent, counted apart from seq and used
  // only to recognise repeats.
  int64_t committed_seq = 0;
  std::deque<WorkspaceStreamEventPtr> buffer;  // the replay ring, oldest first
  size_t buffer_bytes = 0;                     // the data the ring holds
  Stats event_stats;
  std::unordered_map<std::string, Subscriber> subscribers;
  std::unordered_map<std::string, Surface> surfaces;
};

// ---- construction and settings ----

std::shared_ptr<WorkspaceEventHub> NewWorkspaceEventHub(WorkspaceEventHubOptions options) {
  // The hub must be owned by a shared_ptr, because attach builds its detach function from
  // weak_from_this.
  return std::shared_ptr<WorkspaceEventHub>(new WorkspaceEventHub(std::move(options)));
}

// Each hub gets a new epoch, so Attach can tell numbers given out by another hub from its own. The
// hard bound is raised to at least the ordinary one: with 512 MiB set for the latter and no hard
// bound given, both are 512 MiB. That reads subscriber_buffer_bytes_, which must therefore be
// declared before the hard bound, as members are initialised in declaration order.
WorkspaceEventHub::WorkspaceEventHub(WorkspaceEventHubOptions o)
    : stream_epoch_("ws_epoch_" + base::NewUUIDv4()),
      replay_buffer_size_(o.replay_buffer_size >= 1 ? o.replay_buffer_size
                                                    : kDefaultReplayBufferSize),
      replay_buffer_bytes_(static_cast<size_t>(
          o.replay_buffer_bytes >= 1 ? o.replay_buffer_bytes : kDefaultReplayBufferBytes)),
      subscriber_buffer_size_(o.subscriber_buffer_size >= 1 ? o.subscriber_buffer_size
                                                            : kDefaultSubscriberBufferSize),
      subscriber_buffer_bytes_(static_cast<size_t>(o.subscriber_buffer_bytes >= 1
                                                       ? o.subscriber_buffer_bytes
                                                       : kDefaultSubscriberBufferBytes)),
      subscriber_stall_period_(o.subscriber_stall_period.count() >= 1
                                   ? o.subscriber_stall_period
                                   : std::chrono::nanoseconds(kDefaultSubscriberStallPeriod)),
      subscriber_hard_buffer_bytes_(std::max(
          subscriber_buffer_bytes_, static_cast<size_t>(o.subscriber_hard_buffer_bytes >= 1
                                                            ? o.subscriber_hard_buffer_bytes
                                                            : kDefaultSubscriberHardBufferBytes))),
      surface_grace_ttl_(o.surface_grace_period.count() >= 1
                             ? o.surface_grace_period
                             : std::chrono::nanoseconds(kDefaultSurfaceGrace)),
      clock_(o.clock ? std::move(o.clock) : Clock(&std::chrono::system_clock::now)),
      logger_(o.logger ? *o.logger : log::Default()),
      surface_observer_(std::move(o.surface_observer)),
      streaming_buffers_(std::move(o.streaming_buffers)) {
  if (streaming_buffers_) {
    streaming_buffers_->Register("workspace_subscriber", "engine_to_frontend",
                                 subscriber_buffer_size_, "drop_subscriber");
  }
}

WorkspaceEventHub::~WorkspaceEventHub() {
  // Readers still holding a queue learn that the stream is over.
  for (auto& [_, st] : by_workspace_) {
    // The queue is what hub and reader share, so closing it reaches a reader whose subscription
    // outlives the hub.
    for (auto& [__, sub] : st->subscribers) sub.ch->Close();
  }
}

// system_clock is UTC already; the clock is read through one place so tests
// can drive it.
std::chrono::system_clock::time_point WorkspaceEventHub::now() const { return clock_(); }

int WorkspaceEventHub::ReplayBufferSize() const {
  std::shared_lock lock(mu_);
  return replay_buffer_size_;
}

// May insert, so the caller must hold mu_ exclusively; lookups that must not create a workspace
// use find instead. States are held by pointer, so the reference stays valid when other workspaces
// are added.
WorkspaceEventHub::State& WorkspaceEventHub::stateLocked(const std::string& workspace_id) {
  auto& slot = by_workspace_[workspace_id];
  if (!slot) slot = std::make_unique<State>();
  return *slot;
}

// ---- publishing ----

WorkspaceStreamEventPtr WorkspaceEventHub::publishAndWake(WorkspaceStreamEvent ev) {
  WakeList woken;
  WorkspaceStreamEventPtr published;
  {
    std::unique_lock lock(mu_);
    State& st = stateLocked(ev.workspace_id);  // before ev is moved from
    published = publishLocked(st, std::move(ev), woken);
  }
  // Must follow the end of the locked block: a hook that detaches its reader would otherwise wait
  // for a mutex its own thread holds.
  wakeAndCut(woken);
  return published;
}

// Call without mu_ held, once for each WakeList; the list of sleepers is moved out of it.
void WorkspaceEventHub::wakeAndCut(WakeList& after) {
  wake_.WakeAll(std::move(after.woken));
  for (const auto& hook : after.dropped) hook->Run();
}

// The caller holds mu_ exclusively and passes the same list to wakeAndCut after releasing it. The
// ring and the queues share one immutable event, so a large answer is held in memory once however
// many readers there are.
WorkspaceStreamEventPtr WorkspaceEventHub::publishLocked(State& st, WorkspaceStreamEvent made,
                                                         WakeList& after) {
  // Replaces any number the event came with, so live numbers in a workspace rise by one without
  // holes.
  made.workspace_seq = ++st.seq;
  made.stream_epoch = stream_epoch_;
  auto shared = std::make_shared<const WorkspaceStreamEvent>(std::move(made));
  const WorkspaceStreamEvent& ev = *shared;
  auto popOldest = [&st] {
    st.buffer_bytes -= st.buffer.front()->data.size();
    st.buffer.pop_front();
  };
  // Makes room by count before the new event is added. The limit is at least 1, so the ring is not
  // empty when this pops.
  if (static_cast<int>(st.buffer.size()) >= replay_buffer_size_) popOldest();
  if (ev.data.size() > replay_buffer_bytes_) {
    // Kept alone it would still hold the bound over; the ring stays whole
    // by starting after it.
    st.buffer.clear();
    st.buffer_bytes = 0;
  } else {
    // With a 16 MiB bound, a ring holding 10 MiB that receives 7 MiB lets old events go until it
    // fits. The new event alone is within the bound, so the loop stops before it would remove that
    // one.
    st.buffer_bytes += ev.data.size();
    st.buffer.push_back(shared);
    while (st.buffer_bytes > replay_buffer_bytes_) popOldest();
  }
  auto t = now();
  st.event_stats.record(t, ev);

  // Collected first, because dropLocked erases from the map that the loop below is walking.
  std::vector<std::string> dropped;
  for (auto& [id, sub] : st.subscribers) {
    // Never waits: a queue full by count, holding its bound of data while
    // its reader takes nothing (a socket that takes nothing), or holding the
    // hard bound, means the reader fell behind and is dropped. A slow reader
    // that keeps taking is only behind, and catches up once the burst ends.
    const size_t waiting = sub.waitingBytes(t);
    const bool over = waiting >= subscriber_hard_buffer_bytes_ || stoppedLocked(sub, t);
    bool asleep = false;
    // A reader that cannot be given the event is dropped rather than made to skip it, so a queue
    // never has a hole in its numbers. The reader can attach again with the last number it saw.
    if (!over && sub.ch->TryPut(shared, &asleep)) {
      sub.gave(ev.data.size());
      if (asleep) after.woken.push_back(sub.ch);  // a busy reader finds it by itself
    } else {
      dropped.push_back(id);
    }
  }
  for (const auto& id : dropped) dropLocked(st, ev.workspace_id, id, t, after);
  return shared;
}

// Both conditions are needed: with 20 MiB waiting and the default bounds, a reader last active at
// t0 counts as stopped from t0 plus five seconds. last_taken may lie in the future while a large
// event is being written; the difference is then negative and the reader is kept.
bool WorkspaceEventHub::stoppedLocked(Subscriber& sub, std::chrono::system_clock::time_point t) {
  const size_t waiting = sub.waitingBytes(t);
  return waiting >= subscriber_buffer_bytes_ && t - sub.last_taken >= subscriber_stall_period_;
}

// The id must be present in st.subscribers and mu_ must be held exclusively. The entry is moved
// out before it is erased, because its queue, hook and ids are still needed below.
void WorkspaceEventHub::dropLocked(State& st, const std::string& workspace_id,
                                   const std::string& id, std::chrono::system_clock::time_point t,
                                   WakeList& after) {
  auto it = st.subscribers.find(id);
  Subscriber sub = std::move(it->second);
  st.subscribers.erase(it);
  if (sub.on_drop) sub.on_drop->MarkDue();  // a reader leaving before the Run still cuts off
  sub.ch->Close();
  if (sub.on_drop) after.dropped.push_back(std::move(sub.on_drop));
  if (!sub.surface_id.empty()) {
    auto sf = st.surfaces.find(sub.surface_id);
    // The surface may already belong to a newer stream; only one that still names this
    // subscription goes into grace.
    if (sf != st.surfaces.end() && sf->second.subscription_id == sub.id) {
      sf->second.state = "grace";
      sf->second.subscription_id.clear();
      sf->second.updated = t;
    }
  }
  logger_.Warn("workspace event subscriber dropped after queue overflow",
               {log::String("workspace_id", workspace_id), log::String("subscription_id", sub.id),
                log::String("surface_id", sub.surface_id), log::String("actor_id", sub.actor_id),
                log::String("client_kind", sub.client_kind)});
}

// Publishing looks at a workspace's readers only when a new event arrives there. This pass finds
// stopped readers in quiet workspaces, so it has to be called from time to time.
void WorkspaceEventHub::DropStalledSubscribers() {
  WakeList after;
  {
    std::unique_lock lock(mu_);
    const auto t = now();
    for (auto& [ws_id, st] : by_workspace_) {
      std::vector<std::string> stalled;
      for (auto& [id, sub] : st->subscribers) {
        // Ids are gathered before dropping, since dropLocked would otherwise erase the entry the
        // loop stands on.
        if (stoppedLocked(sub, t)) stalled.push_back(id);
      }
      for (const auto& id : stalled) dropLocked(*st, ws_id, id, t, after);
    }
  }
  wakeAndCut(after);
}

// The common path of the PublishEvent and PublishChatEvent overloads. It takes the marshalled data
// as a Result so that a blank type is reported before a data error, and a data error before an
// empty workspace id.
base::Result<WorkspaceStreamEvent> WorkspaceEventHub::publishData(const std::string& workspace_id,
                                                                  const std::string& chat_id,
                                                                  const std::string& type,
                                                                  base::Result<std::string> data) {
  if (base::TrimSpace(type).empty()) return base::Fail(ErrWorkspaceEventTypeRequired);
  if (!data) return base::Fail(data.error());
  if (workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  WorkspaceStreamEvent ev;
  ev.workspace_id = workspace_id;
  ev.chat_id = chat_id;
  ev.type = type;
  ev.data = std::move(*data);
  // Returns a copy, data included, that carries the number and epoch assigned while publishing.
  return *publishAndWake(std::move(ev));
}

// An event of the workspace as a whole: the chat id stays empty and is therefore absent from the
// JSON.
base::Result<WorkspaceStreamEvent> WorkspaceEventHub::PublishEvent(
    const std::string& workspace_id, const std::string& type, const nlohmann::ordered_json& data) {
  return publishData(workspace_id, "", type, marshalWorkspaceEventData(data));
}

base::Result<WorkspaceStreamEvent> WorkspaceEventHub::PublishEvent(const std::string& workspace_id,
                                                                   const std::string& type,
                                                                   const RawJSON& data) {
  return publishData(workspace_id, "", type, marshalWorkspaceEventData(data));
}

base::Result<WorkspaceStreamEvent> WorkspaceEventHub::PublishChatEvent(
    const std::string& workspace_id, const std::string& chat_id, const std::string& type,
    const nlohmann::ordered_json& data) {
  return publishData(workspace_id, chat_id, type, marshalWorkspaceEventData(data));
}

base::Result<WorkspaceStreamEvent> WorkspaceEventHub::PublishChatEvent(
    const std::string& workspace_id, const std::string& chat_id, const std::string& type,
    const RawJSON& data) {
  return publishData(workspace_id, chat_id, type, marshalWorkspaceEventData(data));
}

// seq is the caller's own number for the event and travels beside the workspace_seq assigned here.
// The data is moved in and the shared event is returned, so a large answer is not copied.
base::Result<WorkspaceStreamEventPtr> WorkspaceEventHub::PublishTurnEvent(
    const std::string& workspace_id, const std::string& chat_id, const std::string& turn_id,
    int64_t seq, const std::string& type, std::string data) {
  if (type.empty()) return base::Fail(ErrWorkspaceEventTypeRequired);
  if (workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  WorkspaceStreamEvent ev;
  ev.workspace_id = workspace_id;
  ev.chat_id = chat_id;
  ev.turn_id = turn_id;
  ev.seq = seq;
  ev.type = type;
  ev.data = std::move(data);
  return publishAndWake(std::move(ev));
}

// Expects durable numbers in rising order. After 7 is accepted, 7 or 5 comes back unpublished,
// still with its own number; 9 is published under the next live number, and an 8 arriving later
// counts as a repeat.
base::Result<WorkspaceStreamEvent> WorkspaceEventHub::PublishCommittedEvent(
    WorkspaceStreamEvent ev) {
  if (ev.workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  if (base::TrimSpace(ev.type).empty()) return base::Fail(ErrWorkspaceEventTypeRequired);
  if (ev.workspace_seq <= 0) return base::Fail(ErrWorkspaceEventInvalid);
  WakeList woken;
  WorkspaceStreamEventPtr published;
  {
    std::unique_lock lock(mu_);
    State& st = stateLocked(ev.workspace_id);
    // Durable numbers only drop repeats; the live sequence numbers the event.
    if (st.committed_seq >= ev.workspace_seq) return ev;
    // Has to be read before the event is moved away, because publishLocked overwrites
    // workspace_seq with the live number.
    st.committed_seq = ev.workspace_seq;
    published = publishLocked(st, std::move(ev), woken);
  }
  wakeAndCut(woken);
  return *published;
}

// ---- attaching and detaching ----

base::Result<std::shared_ptr<WorkspaceEventSubscription>> WorkspaceEventHub::Attach(
    const std::string& workspace_id, int64_t after_seq, const std::string& stream_epoch,
    const std::vector<WorkspaceAttachOptions>& options) {
  // Zero asks for everything the ring still holds. A reader that names another epoch with number
  // 900 starts from there, because its 900 says nothing about this hub's numbering.
  int64_t effective = 0;
  if (!base::TrimSpace(stream_epoch).empty() && stream_epoch == stream_epoch_ && after_seq >= 0) {
    effective = after_seq;
  }
  return attach(workspace_id, effective, stream_epoch, options);
}

base::Result<std::shared_ptr<WorkspaceEventSubscription>> WorkspaceEventHub::AttachLatest(
    const std::string& workspace_id, const std::vector<WorkspaceAttachOptions>& options) {
  // With no number given, attach uses the newest one it finds under the lock, so there is neither
  // a replay nor a gap.
  return attach(workspace_id, std::nullopt, "", options);
}

base::Result<std::shared_ptr<WorkspaceEventSubscription>> WorkspaceEventHub::attach(
    const std::string& workspace_id, std::optional<int64_t> after, const std::string&,
    const std::vector<WorkspaceAttachOptions>& options) {
  if (workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  // Only the first entry counts; with an empty list the reader attaches without a surface.
  WorkspaceAttachOptions opt = options.empty() ? WorkspaceAttachOptions{} : options.front();
  std::string surface_id = base::Trimmed(opt.surface_id);
  std::string actor_id = base::Trimmed(opt.actor_id);
  std::string client_kind = base::Trimmed(opt.client_kind);

  auto sub = std::make_shared<WorkspaceEventSubscription>();
  std::shared_ptr<WorkspaceSurfaceLifecycleObserver> observer;
  bool taken_over = false;
  {
    std::unique_lock lock(mu_);
    State& st = stateLocked(workspace_id);

    // A surface stays with its actor while a stream holds it; once in grace
    // another actor may take it over, starting from a clean declaration.
    if (!surface_id.empty() && !actor_id.empty()) {
      auto it = st.surfaces.find(surface_id);
      if (it != st.surfaces.end() && !it->second.actor_id.empty() &&
          it->second.actor_id != actor_id) {
        Surface& sf = it->second;
        // Refused before anything is registered, so the stream that holds the surface goes on
        // undisturbed.
        if (sf.state == "live" && !sf.subscription_id.empty()) {
          logger_.Warn(
              "workspace surface rebind rejected for actor mismatch",
              {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id),
               log::String("bound_actor_id", sf.actor_id),
               log::String("attempted_actor_id", actor_id)});
          return base::Fail(ErrWorkspaceSurfaceActorMismatch);
        }
        logger_.Info(
            "workspace surface taken over by new actor",
            {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id),
             log::String("previous_actor_id", sf.actor_id), log::String("new_actor_id", actor_id)});
        // Without the reset, a new actor starting at version 1 would be refused as stale if the
        // previous one had reached 12.
        sf.version = 0;
        sf.session_ids.clear();
        sf.panels.clear();
        taken_over = true;
      }
    }

    int64_t after_seq = after ? *after : st.seq;
    // Replay, the until-number and the registration happen under one lock
    // with publishing: each event is in the replay or in the queue, exactly once.
    for (const auto& ev : st.buffer) {
      // With events 5 to 9 in the ring and after_seq 7, the replay is 8 and 9.
      if (ev->workspace_seq > after_seq) sub->replay.push_back(ev);
    }
    // The next event published gets the number after this one and goes to the queue, so replay and
    // queue never overlap.
    sub->replay_until_seq = st.seq;
    sub->subscription_id = "ws_sub_" + base::NewUUIDv4();
    sub->events =
        std::make_shared<WorkspaceEventQueue>(static_cast<size_t>(subscriber_buffer_size_));

    auto connected =
        opt.connected_at == std::chrono::system_clock::time_point{} ? now() : opt.connected_at;
    // Filled by position, so the order must follow the members of Subscriber. The hook is shared
    // with the subscription, so both sides refer to the same one.
    Subscriber s{sub->subscription_id, sub->events, sub->on_drop, subscriber_buffer_size_,
                 surface_id,           actor_id,    client_kind,  connected};
    // Counted from the hub's clock and not from connected, which the caller may have set to an
    // earlier time.
    s.last_taken = now();
    st.subscribers.emplace(sub->subscription_id, std::move(s));

    if (!surface_id.empty()) {
      // Only the binding fields are written, so the same actor coming back within the grace period
      // keeps its version, sessions and panels.
      Surface& sf = st.surfaces[surface_id];
      sf.surface_id = surface_id;
      sf.actor_id = actor_id;
      sf.client_kind = client_kind;
      sf.state = "live";
      sf.subscription_id = sub->subscription_id;
      sf.connected = connected;
      sf.updated = connected;
    }
    logger_.Info("workspace event subscriber attached",
                 {log::String("workspace_id", workspace_id),
                  log::String("subscription_id", sub->subscription_id),
                  log::String("surface_id", surface_id), log::String("actor_id", actor_id),
                  log::String("client_kind", client_kind)});

    // The ring starts after what the reader saw, or (emptied by an event
    // too large to keep) holds nothing of what it missed.
    const int64_t available = st.buffer.empty() ? st.seq + 1 : st.buffer.front()->workspace_seq;
    // With a ring starting at 5, a reader that saw 2 gets the gap 2 and 5, as 3 and 4 are lost;
    // one that saw 4 gets none. With the ring emptied at number 9, available is 10, so a reader
    // that saw 8 is told of a gap and one that saw 9 is not.
    if (after_seq < available - 1) {
      sub->replay_gap = WorkspaceReplayGapData{after_seq, available};
    }
    sub->workspace_id = workspace_id;
    sub->stream_epoch = stream_epoch_;
    sub->surface_id = surface_id;
    // Weak, so that a subscription does not keep the hub alive; once the hub is gone, detaching
    // does nothing.
    std::weak_ptr<WorkspaceEventHub> weak = weak_from_this();
    sub->detach_ = [weak, workspace_id, id = sub->subscription_id] {
      if (auto hub = weak.lock()) hub->detach(workspace_id, id);
    };
    observer = surface_observer_;
  }
  // A surface taken over does not expire through PruneExpiredSurfaces, so the end of the previous
  // actor's hold is reported here. The call is made without mu_, which lets the observer use the
  // hub.
  if (taken_over && observer) {
    observer->SurfaceDisconnected(base::Context::Background(), workspace_id, surface_id);
  }
  return sub;
}

void WorkspaceEventHub::detach(const std::string& workspace_id,
                               const std::string& subscription_id) {
  std::unique_lock lock(mu_);
  auto ws = by_workspace_.find(workspace_id);
  if (ws == by_workspace_.end()) return;
  State& st = *ws->second;
  auto it = st.subscribers.find(subscription_id);
  if (it == st.subscribers.end()) return;  // already dropped on overflow
  Subscriber sub = std::move(it->second);
  st.subscribers.erase(it);
  // The reader is leaving by its own wish, so the queue is closed but on_drop is neither marked
  // nor run.
  sub.ch->Close();
  if (!sub.surface_id.empty()) {
    auto sf = st.surfaces.find(sub.surface_id);
    if (sf != st.surfaces.end() && sf->second.subscription_id == subscription_id) {
      sf->second.state = "grace";
      sf->second.subscription_id.clear();
      // The grace period starts now; an attach with the same surface id before it ends makes the
      // surface live again.
      sf->second.updated = now();
    }
  }
  logger_.Info("workspace event subscriber detached",
               {log::String("workspace_id", workspace_id), log::String("subscription_id", sub.id),
                log::String("surface_id", sub.surface_id), log::String("actor_id", sub.actor_id),
                log::String("client_kind", sub.client_kind)});
}

// ---- surfaces ----

base::Result<WorkspaceSurfaceDiagnostics> WorkspaceEventHub::DeclareSurfaceInterest(
    const std::string& workspace_id, const WorkspaceSurfaceDeclaration& d) {
  if (workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  std::string surface_id = base::Trimmed(d.surface_id);
  if (surface_id.empty()) return base::Fail(ErrWorkspaceSurfaceIDRequired);
  std::unique_lock lock(mu_);
  State& st = stateLocked(workspace_id);
  // A declaration cannot create a surface: an attach must have bound it first. One in grace still
  // accepts declarations.
  auto it = st.surfaces.find(surface_id);
  if (it == st.surfaces.end()) {
    logger_.Warn(
        "workspace surface declaration rejected without binding",
        {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id)});
    return base::Fail(ErrWorkspaceSurfaceNotBound);
  }
  Surface& sf = it->second;
  std::string actor_id = base::Trimmed(d.actor_id);
  if (!actor_id.empty() && !sf.actor_id.empty() && actor_id != sf.actor_id) {
    return base::Fail(ErrWorkspaceSurfaceActorMismatch);
  }
  // An equal version passes, so the same declaration can be sent again. After version 5, a 4 is
  // refused, while 5 and 6 replace what is stored.
  if (d.version < sf.version) {
    logger_.Warn("workspace surface declaration rejected as stale",
                 {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id),
                  log::Int("version", d.version), log::Int("current_version", sf.version)});
    return base::Fail(ErrWorkspaceSurfaceDeclarationStale);
  }
  sf.version = d.version;
  // Both lists are replaced, not merged, so an empty list clears what was declared before.
  sf.session_ids = normalizedStringSet(d.session_ids);
  sf.panels = normalizedStringSet(d.panels);
  if (!actor_id.empty()) sf.actor_id = actor_id;
  // A blank kind leaves the one from the attach or an earlier declaration in place.
  if (std::string kind = base::Trimmed(d.client_kind); !kind.empty()) sf.client_kind = kind;
  // For a surface in grace this also starts the grace period again.
  sf.updated = now();
  logger_.Debug("workspace surface declaration applied",
                {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id),
                 log::Int("version", sf.version), log::Int("session_count", sf.session_ids.size()),
                 log::Int("panel_count", sf.panels.size())});
  return sf.Diagnostics();
}

// Expiry happens only when this is called, so a surface may stay in grace longer than its period.
// The ids are gathered under the lock and reported after it, so the observer may call back into
// the hub.
void WorkspaceEventHub::PruneExpiredSurfaces(const base::Context& ctx) {
  std::vector<std::pair<std::string, std::string>> expired;
  std::shared_ptr<WorkspaceSurfaceLifecycleObserver> observer;
  {
    std::unique_lock lock(mu_);
    auto t = now();
    for (auto& [ws_id, st] : by_workspace_) {
      for (auto it = st->surfaces.begin(); it != st->surfaces.end();) {
        const Surface& sf = it->second;
        // With the default 90 seconds, a surface that entered grace at t0 is kept at t0 plus 89
        // and erased from t0 plus 90.
        if (sf.state == "grace" && t - sf.updated >= surface_grace_ttl_) {
          // Copied before the erase below, since sf refers to the entry that goes away.
          expired.emplace_back(ws_id, sf.surface_id);
          logger_.Info(
              "workspace surface grace expired",
              {log::String("workspace_id", ws_id), log::String("surface_id", sf.surface_id),
               log::String("actor_id", sf.actor_id), log::String("client_kind", sf.client_kind)});
          it = st->surfaces.erase(it);
        } else {
          ++it;
        }
      }
    }
    observer = surface_observer_;
  }
  if (!observer) return;
  // The surfaces are already erased at this point, so an observer that looks at the hub no longer
  // finds them unless they were bound again.
  for (const auto& [ws_id, surface_id] : expired)
    observer->SurfaceDisconnected(ctx, ws_id, surface_id);
}

// ---- diagnostics ----

int WorkspaceEventHub::SubscriberCount(const std::string& workspace_id) const {
  // A shared lock forbids inserting, hence find; an unknown workspace simply has no subscribers.
  std::shared_lock lock(mu_);
  auto it = by_workspace_.find(workspace_id);
  return it == by_workspace_.end() ? 0 : static_cast<int>(it->second->subscribers.size());
}

WorkspaceEventHubDiagnosticsSnapshot WorkspaceEventHub::DiagnosticsSnapshot() {
  WorkspaceEventHubDiagnosticsSnapshot snap;
  // Exclusive although this only reports, because the statistics drop their old samples while
  // being read.
  std::unique_lock lock(mu_);
  auto t = now();
  for (auto& [ws_id, st] : by_workspace_) {
    WorkspaceEventHubWorkspaceDiagnostics d;
    d.workspace_id = ws_id;
    d.last_seq = st->seq;
    d.subscriber_count = static_cast<int>(st->subscribers.size());
    st->event_stats.snapshot(t, d);
    for (const auto& [_, sub] : st->subscribers) {
      // Dropped and detached readers are erased from the map, so any entry found here is live. The
      // queue depth is a momentary value, as the reader may take events meanwhile.
      d.subscribers.push_back({sub.id, sub.surface_id, sub.actor_id, sub.client_kind, "live",
                               static_cast<int>(sub.ch->Size()), static_cast<int>(sub.capacity),
                               sub.connected});
    }
    // Includes surfaces in grace, so a workspace can list surfaces without having a subscriber.
    for (const auto& [_, sf] : st->surfaces) d.surfaces.push_back(sf.Diagnostics());
    snap.subscriber_count += d.subscriber_count;
    snap.workspaces.push_back(std::move(d));
  }
  return snap;
}

}  // namespace velmora::api
