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

constexpr int kDefaultReplayBufferSize = 512;
constexpr int kDefaultSubscriberBufferSize = 512;
constexpr auto kDefaultSurfaceGrace = std::chrono::seconds(90);
constexpr auto kSampleWindow = std::chrono::seconds(5);
constexpr size_t kMaxSamples = 5000;
constexpr size_t kMaxEventTypes = 12;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::vector<std::string> normalizedStringSet(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& raw : in) {
    std::string v = trimmed(raw);
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

void appendJSONString(std::string& out, std::string_view key, const std::string& value) {
  out += '"';
  out += key;
  out += "\":";
  out += base::DumpJSON(nlohmann::ordered_json(value));
}

}  // namespace

// ---- records and their JSON forms ----

base::Result<std::string> MarshalWorkspaceStreamEvent(const WorkspaceStreamEvent& ev) {
  std::string out = "{";
  appendJSONString(out, "workspace_id", ev.WorkspaceID);
  out += fmt::format(",\"workspace_seq\":{}", ev.WorkspaceSeq);
  if (!ev.StreamEpoch.empty()) appendJSONString(out += ',', "stream_epoch", ev.StreamEpoch);
  if (!ev.ChatID.empty()) appendJSONString(out += ',', "chat_id", ev.ChatID);
  if (!ev.TurnID.empty()) appendJSONString(out += ',', "turn_id", ev.TurnID);
  if (ev.Seq != 0) out += fmt::format(",\"seq\":{}", ev.Seq);
  appendJSONString(out += ',', "type", ev.Type);
  if (!ev.Data.empty()) {
    VM_ASSIGN_OR_RETURN(std::string data, compactRawJSON(ev.Data));
    out += ",\"data\":";
    out += data;
  }
  out += '}';
  return out;
}

void to_json(nlohmann::ordered_json& j, const WorkspaceReplayGapData& gap) {
  j = nlohmann::ordered_json::object();
  j["requested_from_seq"] = gap.RequestedFromSeq;
  j["available_from_seq"] = gap.AvailableFromSeq;
}

base::Result<std::string> marshalWorkspaceEventData(const nlohmann::ordered_json& data) {
  if (data.is_null()) return std::string();
  return base::DumpJSON(data);
}

base::Result<std::string> marshalWorkspaceEventData(const RawJSON& data) { return data.text; }

void from_json(const nlohmann::json& j, WorkspaceSurfaceDeclaration& d) {
  d = {};
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "declaration must be an object", &j);
  if (auto it = j.find("surface_id"); it != j.end() && !it->is_null())
    d.SurfaceID = it->get<std::string>();
  if (auto it = j.find("version"); it != j.end() && !it->is_null()) d.Version = it->get<int64_t>();
  if (auto it = j.find("session_ids"); it != j.end() && !it->is_null()) {
    d.SessionIDs = it->get<std::vector<std::string>>();
  }
  if (auto it = j.find("panels"); it != j.end() && !it->is_null()) {
    d.Panels = it->get<std::vector<std::string>>();
  }
}

void to_json(nlohmann::ordered_json& j, const WorkspaceSurfaceDiagnostics& d) {
  j = nlohmann::ordered_json::object();
  j["surface_id"] = d.SurfaceID;
  if (!d.ActorID.empty()) j["actor_id"] = d.ActorID;
  if (!d.ClientKind.empty()) j["client_kind"] = d.ClientKind;
  j["state"] = d.State;
  if (!d.SubscriptionID.empty()) j["subscription_id"] = d.SubscriptionID;
  j["version"] = d.Version;
  if (!d.SessionIDs.empty()) j["session_ids"] = d.SessionIDs;
  if (!d.Panels.empty()) j["panels"] = d.Panels;
  j["connected_at"] = base::FormatTimeTextNano(d.ConnectedAt);
  j["updated_at"] = base::FormatTimeTextNano(d.UpdatedAt);
}

void to_json(nlohmann::ordered_json& j, const WorkspaceEventHubDiagnosticsSnapshot& s) {
  j = nlohmann::ordered_json::object();
  j["subscriber_count"] = s.SubscriberCount;
  auto& list = j["workspaces"] = nlohmann::ordered_json::array();
  for (const auto& w : s.Workspaces) {
    nlohmann::ordered_json o;
    o["workspace_id"] = w.WorkspaceID;
    o["last_seq"] = w.LastSeq;
    o["subscriber_count"] = w.SubscriberCount;
    o["recent_event_count"] = w.RecentEventCount;
    o["recent_payload_bytes"] = w.RecentPayloadBytes;
    o["event_rate_per_second"] = w.EventRatePerSecond;
    o["payload_bytes_per_second"] = w.PayloadBytesPerSecond;
    if (!w.EventTypes.empty()) {
      auto& types = o["event_types"] = nlohmann::ordered_json::array();
      for (const auto& t : w.EventTypes) {
        types.push_back({{"type", t.Type}, {"count", t.Count}, {"payload_bytes", t.PayloadBytes}});
      }
    }
    if (!w.Subscribers.empty()) {
      auto& subs = o["subscribers"] = nlohmann::ordered_json::array();
      for (const auto& sub : w.Subscribers) {
        nlohmann::ordered_json so;
        so["subscription_id"] = sub.SubscriptionID;
        if (!sub.SurfaceID.empty()) so["surface_id"] = sub.SurfaceID;
        if (!sub.ActorID.empty()) so["actor_id"] = sub.ActorID;
        if (!sub.ClientKind.empty()) so["client_kind"] = sub.ClientKind;
        so["state"] = sub.State;
        so["queue_depth"] = sub.QueueDepth;
        so["queue_capacity"] = sub.QueueCapacity;
        so["connected_at"] = base::FormatTimeTextNano(sub.ConnectedAt);
        subs.push_back(std::move(so));
      }
    }
    if (!w.Surfaces.empty()) {
      auto& surfaces = o["surfaces"] = nlohmann::ordered_json::array();
      for (const auto& sf : w.Surfaces) {
        nlohmann::ordered_json so;
        to_json(so, sf);
        surfaces.push_back(std::move(so));
      }
    }
    list.push_back(std::move(o));
  }
}

void WorkspaceEventSubscription::Detach() {
  if (!detach_once_ || !detach_) return;
  std::call_once(*detach_once_, [this] { detach_(); });
}

// ---- hub state ----

struct WorkspaceEventHub::Subscriber {
  std::string id;
  std::shared_ptr<WorkspaceEventQueue> ch;
  int64_t capacity = 0;
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::chrono::system_clock::time_point connected;
};

struct WorkspaceEventHub::Surface {
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::string state;  // "live" or "grace"
  std::string subscription_id;
  std::chrono::system_clock::time_point connected;
  std::chrono::system_clock::time_point updated;
  int64_t version = 0;
  std::vector<std::string> session_ids;
  std::vector<std::string> panels;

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
  size_t head = 0;
  size_t count = 0;

  void prune(std::chrono::system_clock::time_point t) {
    auto cutoff = t - kSampleWindow;
    while (count > 0 && events[head].at < cutoff) {
      head = (head + 1) % kMaxSamples;
      --count;
    }
  }

  void record(std::chrono::system_clock::time_point t, const WorkspaceStreamEvent& ev) {
    if (t == std::chrono::system_clock::time_point{}) t = std::chrono::system_clock::now();
    if (events.empty()) events.resize(kMaxSamples);
    prune(t);
    if (count == kMaxSamples) {
      head = (head + 1) % kMaxSamples;
      --count;
    }
    auto& s = events[(head + count) % kMaxSamples];
    s.at = t;
    s.event_type = trimmed(ev.Type);
    s.payload_bytes = static_cast<int64_t>(ev.WorkspaceID.size() + ev.ChatID.size() +
                                           ev.TurnID.size() + ev.Type.size() + ev.Data.size());
    ++count;
  }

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
      g.Type = type;
      ++g.Count;
      g.PayloadBytes += s.payload_bytes;
      bytes += s.payload_bytes;
    }
    std::vector<WorkspaceEventHubEventTypeDiagnostics> types;
    for (auto& [_, g] : groups) types.push_back(std::move(g));
    std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) {
      if (a.Count != b.Count) return a.Count > b.Count;
      if (a.PayloadBytes != b.PayloadBytes) return a.PayloadBytes > b.PayloadBytes;
      return a.Type < b.Type;
    });
    if (types.size() > kMaxEventTypes) types.resize(kMaxEventTypes);
    d.RecentEventCount = static_cast<int>(count);
    d.RecentPayloadBytes = bytes;
    d.EventRatePerSecond = static_cast<double>(count) / 5.0;
    d.PayloadBytesPerSecond = static_cast<double>(bytes) / 5.0;
    d.EventTypes = std::move(types);
  }
};

struct WorkspaceEventHub::State {
  int64_t seq = 0;
  int64_t committed_seq = 0;
  std::deque<WorkspaceStreamEvent> buffer;  // the replay ring, oldest first
  Stats event_stats;
  std::unordered_map<std::string, Subscriber> subscribers;
  std::unordered_map<std::string, Surface> surfaces;
};

// ---- construction and settings ----

std::shared_ptr<WorkspaceEventHub> NewWorkspaceEventHub(WorkspaceEventHubOptions options) {
  return std::shared_ptr<WorkspaceEventHub>(new WorkspaceEventHub(std::move(options)));
}

WorkspaceEventHub::WorkspaceEventHub(WorkspaceEventHubOptions o)
    : stream_epoch_("ws_epoch_" + base::NewUUIDv4()),
      replay_buffer_size_(o.replay_buffer_size >= 1 ? o.replay_buffer_size
                                                    : kDefaultReplayBufferSize),
      subscriber_buffer_size_(o.subscriber_buffer_size >= 1 ? o.subscriber_buffer_size
                                                            : kDefaultSubscriberBufferSize),
      surface_grace_ttl_(o.surface_grace_period.count() >= 1
                             ? o.surface_grace_period
                             : std::chrono::nanoseconds(kDefaultSurfaceGrace)),
      clock_(o.clock ? std::move(o.clock) : Clock(&std::chrono::system_clock::now)),
      logger_(o.logger ? *o.logger : log::Default()),
      streaming_buffers_(std::move(o.streaming_buffers)) {}

WorkspaceEventHub::~WorkspaceEventHub() {
  // Readers still holding a queue learn that the stream is over.
  for (auto& [_, st] : by_workspace_) {
    for (auto& [__, sub] : st->subscribers) sub.ch->Close();
  }
}

// system_clock is UTC already; the clock is read through one place so tests
// can drive it.
std::chrono::system_clock::time_point WorkspaceEventHub::now() const { return clock_(); }

void WorkspaceEventHub::SetStreamingBuffers(std::shared_ptr<StreamingBufferRegistry> registry,
                                            int64_t subscriber_buffer_size) {
  int64_t size;
  {
    std::unique_lock lock(mu_);
    streaming_buffers_ = registry;
    if (subscriber_buffer_size > 0) subscriber_buffer_size_ = subscriber_buffer_size;
    size = subscriber_buffer_size_;
  }
  if (registry) {
    registry->Register("workspace_subscriber", "engine_to_frontend", size, "drop_subscriber");
  }
}

int WorkspaceEventHub::ReplayBufferSize() const {
  std::shared_lock lock(mu_);
  return replay_buffer_size_;
}

void WorkspaceEventHub::SetSurfaceLifecycleObserver(
    std::shared_ptr<WorkspaceSurfaceLifecycleObserver> observer) {
  std::unique_lock lock(mu_);
  surface_observer_ = std::move(observer);
}

WorkspaceEventHub::State& WorkspaceEventHub::stateLocked(const std::string& workspace_id) {
  auto& slot = by_workspace_[workspace_id];
  if (!slot) slot = std::make_unique<State>();
  return *slot;
}

// ---- publishing ----

WorkspaceStreamEvent WorkspaceEventHub::publishLocked(State& st, WorkspaceStreamEvent ev) {
  ev.WorkspaceSeq = ++st.seq;
  ev.StreamEpoch = stream_epoch_;
  if (static_cast<int>(st.buffer.size()) >= replay_buffer_size_) st.buffer.pop_front();
  st.buffer.push_back(ev);
  auto t = now();
  st.event_stats.record(t, ev);

  std::vector<std::string> dropped;
  for (auto& [id, sub] : st.subscribers) {
    // Never waits: a full queue means the reader fell behind and is dropped.
    if (!sub.ch->TrySend(ev)) dropped.push_back(id);
  }
  for (const auto& id : dropped) {
    auto it = st.subscribers.find(id);
    Subscriber sub = std::move(it->second);
    st.subscribers.erase(it);
    sub.ch->Close();
    if (!sub.surface_id.empty()) {
      auto sf = st.surfaces.find(sub.surface_id);
      if (sf != st.surfaces.end() && sf->second.subscription_id == sub.id) {
        sf->second.state = "grace";
        sf->second.subscription_id.clear();
        sf->second.updated = t;
      }
    }
    logger_.Warn(
        "workspace event subscriber dropped after queue overflow",
        {log::String("workspace_id", ev.WorkspaceID), log::String("subscription_id", sub.id),
         log::String("surface_id", sub.surface_id), log::String("actor_id", sub.actor_id),
         log::String("client_kind", sub.client_kind)});
  }
  return ev;
}

base::Result<WorkspaceStreamEvent> WorkspaceEventHub::publishData(const std::string& workspace_id,
                                                                  const std::string& chat_id,
                                                                  const std::string& type,
                                                                  base::Result<std::string> data) {
  if (base::TrimSpace(type).empty()) return base::Fail(ErrWorkspaceEventTypeRequired);
  if (!data) return base::Fail(data.error());
  if (workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  WorkspaceStreamEvent ev;
  ev.WorkspaceID = workspace_id;
  ev.ChatID = chat_id;
  ev.Type = type;
  ev.Data = std::move(*data);
  std::unique_lock lock(mu_);
  return publishLocked(stateLocked(workspace_id), std::move(ev));
}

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

base::Result<WorkspaceStreamEvent> WorkspaceEventHub::PublishTurnEvent(
    const std::string& workspace_id, const std::string& chat_id, const std::string& turn_id,
    int64_t seq, const std::string& type, std::string data) {
  if (type.empty()) return base::Fail(ErrWorkspaceEventTypeRequired);
  if (workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  WorkspaceStreamEvent ev;
  ev.WorkspaceID = workspace_id;
  ev.ChatID = chat_id;
  ev.TurnID = turn_id;
  ev.Seq = seq;
  ev.Type = type;
  ev.Data = std::move(data);
  std::unique_lock lock(mu_);
  return publishLocked(stateLocked(workspace_id), std::move(ev));
}

base::Result<WorkspaceStreamEvent> WorkspaceEventHub::PublishCommittedEvent(
    WorkspaceStreamEvent ev) {
  if (ev.WorkspaceID.empty()) return base::Fail(ErrWorkspaceIDRequired);
  if (base::TrimSpace(ev.Type).empty()) return base::Fail(ErrWorkspaceEventTypeRequired);
  if (ev.WorkspaceSeq <= 0) return base::Fail(ErrWorkspaceEventInvalid);
  std::unique_lock lock(mu_);
  State& st = stateLocked(ev.WorkspaceID);
  // Durable numbers only drop repeats; the live sequence numbers the event.
  if (st.committed_seq >= ev.WorkspaceSeq) return ev;
  st.committed_seq = ev.WorkspaceSeq;
  return publishLocked(st, std::move(ev));
}

// ---- attaching and detaching ----

base::Result<std::shared_ptr<WorkspaceEventSubscription>> WorkspaceEventHub::Attach(
    const std::string& workspace_id, int64_t after_seq, const std::string& stream_epoch,
    const std::vector<WorkspaceAttachOptions>& options) {
  int64_t effective = 0;
  if (!base::TrimSpace(stream_epoch).empty() && stream_epoch == stream_epoch_ && after_seq >= 0) {
    effective = after_seq;
  }
  return attach(workspace_id, effective, stream_epoch, options);
}

base::Result<std::shared_ptr<WorkspaceEventSubscription>> WorkspaceEventHub::AttachLatest(
    const std::string& workspace_id, const std::vector<WorkspaceAttachOptions>& options) {
  return attach(workspace_id, std::nullopt, "", options);
}

base::Result<std::shared_ptr<WorkspaceEventSubscription>> WorkspaceEventHub::attach(
    const std::string& workspace_id, std::optional<int64_t> after, const std::string&,
    const std::vector<WorkspaceAttachOptions>& options) {
  if (workspace_id.empty()) return base::Fail(ErrWorkspaceIDRequired);
  WorkspaceAttachOptions opt = options.empty() ? WorkspaceAttachOptions{} : options.front();
  std::string surface_id = trimmed(opt.surface_id);
  std::string actor_id = trimmed(opt.actor_id);
  std::string client_kind = trimmed(opt.client_kind);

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
      if (ev.WorkspaceSeq > after_seq) sub->Replay.push_back(ev);
    }
    sub->ReplayUntilSeq = st.seq;
    sub->SubscriptionID = "ws_sub_" + base::NewUUIDv4();
    sub->Events =
        std::make_shared<WorkspaceEventQueue>(static_cast<size_t>(subscriber_buffer_size_));

    auto connected =
        opt.connected_at == std::chrono::system_clock::time_point{} ? now() : opt.connected_at;
    Subscriber s{sub->SubscriptionID, sub->Events, subscriber_buffer_size_, surface_id, actor_id,
                 client_kind,         connected};
    st.subscribers.emplace(sub->SubscriptionID, std::move(s));

    if (!surface_id.empty()) {
      Surface& sf = st.surfaces[surface_id];
      sf.surface_id = surface_id;
      sf.actor_id = actor_id;
      sf.client_kind = client_kind;
      sf.state = "live";
      sf.subscription_id = sub->SubscriptionID;
      sf.connected = connected;
      sf.updated = connected;
    }
    logger_.Info(
        "workspace event subscriber attached",
        {log::String("workspace_id", workspace_id),
         log::String("subscription_id", sub->SubscriptionID), log::String("surface_id", surface_id),
         log::String("actor_id", actor_id), log::String("client_kind", client_kind)});

    if (!st.buffer.empty() && after_seq < st.buffer.front().WorkspaceSeq - 1) {
      sub->ReplayGap = WorkspaceReplayGapData{after_seq, st.buffer.front().WorkspaceSeq};
    }
    sub->WorkspaceID = workspace_id;
    sub->StreamEpoch = stream_epoch_;
    sub->SurfaceID = surface_id;
    std::weak_ptr<WorkspaceEventHub> weak = weak_from_this();
    sub->detach_ = [weak, workspace_id, id = sub->SubscriptionID] {
      if (auto hub = weak.lock()) hub->detach(workspace_id, id);
    };
    observer = surface_observer_;
  }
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
  sub.ch->Close();
  if (!sub.surface_id.empty()) {
    auto sf = st.surfaces.find(sub.surface_id);
    if (sf != st.surfaces.end() && sf->second.subscription_id == subscription_id) {
      sf->second.state = "grace";
      sf->second.subscription_id.clear();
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
  std::string surface_id = trimmed(d.SurfaceID);
  if (surface_id.empty()) return base::Fail(ErrWorkspaceSurfaceIDRequired);
  std::unique_lock lock(mu_);
  State& st = stateLocked(workspace_id);
  auto it = st.surfaces.find(surface_id);
  if (it == st.surfaces.end()) {
    logger_.Warn(
        "workspace surface declaration rejected without binding",
        {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id)});
    return base::Fail(ErrWorkspaceSurfaceNotBound);
  }
  Surface& sf = it->second;
  std::string actor_id = trimmed(d.ActorID);
  if (!actor_id.empty() && !sf.actor_id.empty() && actor_id != sf.actor_id) {
    return base::Fail(ErrWorkspaceSurfaceActorMismatch);
  }
  if (d.Version < sf.version) {
    logger_.Warn("workspace surface declaration rejected as stale",
                 {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id),
                  log::Int("version", d.Version), log::Int("current_version", sf.version)});
    return base::Fail(ErrWorkspaceSurfaceDeclarationStale);
  }
  sf.version = d.Version;
  sf.session_ids = normalizedStringSet(d.SessionIDs);
  sf.panels = normalizedStringSet(d.Panels);
  if (!actor_id.empty()) sf.actor_id = actor_id;
  if (std::string kind = trimmed(d.ClientKind); !kind.empty()) sf.client_kind = kind;
  sf.updated = now();
  logger_.Debug("workspace surface declaration applied",
                {log::String("workspace_id", workspace_id), log::String("surface_id", surface_id),
                 log::Int("version", sf.version), log::Int("session_count", sf.session_ids.size()),
                 log::Int("panel_count", sf.panels.size())});
  return sf.Diagnostics();
}

void WorkspaceEventHub::PruneExpiredSurfaces(const base::Context& ctx) {
  std::vector<std::pair<std::string, std::string>> expired;
  std::shared_ptr<WorkspaceSurfaceLifecycleObserver> observer;
  {
    std::unique_lock lock(mu_);
    auto t = now();
    for (auto& [ws_id, st] : by_workspace_) {
      for (auto it = st->surfaces.begin(); it != st->surfaces.end();) {
        const Surface& sf = it->second;
        if (sf.state == "grace" && t - sf.updated >= surface_grace_ttl_) {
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
  for (const auto& [ws_id, surface_id] : expired)
    observer->SurfaceDisconnected(ctx, ws_id, surface_id);
}

// ---- diagnostics ----

WorkspaceEventHubDiagnosticsSnapshot WorkspaceEventHub::DiagnosticsSnapshot() {
  WorkspaceEventHubDiagnosticsSnapshot snap;
  std::unique_lock lock(mu_);
  auto t = now();
  for (auto& [ws_id, st] : by_workspace_) {
    WorkspaceEventHubWorkspaceDiagnostics d;
    d.WorkspaceID = ws_id;
    d.LastSeq = st->seq;
    d.SubscriberCount = static_cast<int>(st->subscribers.size());
    st->event_stats.snapshot(t, d);
    for (const auto& [_, sub] : st->subscribers) {
      d.Subscribers.push_back({sub.id, sub.surface_id, sub.actor_id, sub.client_kind, "live",
                               static_cast<int>(sub.ch->Size()), static_cast<int>(sub.capacity),
                               sub.connected});
    }
    for (const auto& [_, sf] : st->surfaces) d.Surfaces.push_back(sf.Diagnostics());
    snap.SubscriberCount += d.SubscriberCount;
    snap.Workspaces.push_back(std::move(d));
  }
  return snap;
}

}  // namespace velmora::api
