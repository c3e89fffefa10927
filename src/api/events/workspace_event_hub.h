// WorkspaceEventHub: the in-memory bus that gives each workspace one ordered
// event stream, with a replay ring for reconnecting clients, bounded
// per-client queues and the client surfaces that front ends declare.
//
//   auto hub = NewWorkspaceEventHub();
//   auto ev = hub->PublishChatEvent("ws_1", "chat_1", "chat_tags_updated", payload);
//   auto sub = hub->Attach("ws_1", last_seen_seq, epoch, {{.surface_id = "tab-1"}});
//   for (const auto& e : (*sub)->replay) send(*e);
//   while (auto e = (*sub)->events->Receive(ctx)) send(**e);
//   (*sub)->Detach();
//
// Every accepted event gets the next number of its workspace's sequence and
// the hub's stream epoch. One published event is held once, by pointer, for
// the ring and every queue. Publishers never wait: a subscriber whose queue
// is full by count, or that has taken nothing for a while with its bound of
// event data waiting, or whose backlog passes a hard bound, is dropped (its
// queue closed) and must reconnect from its last event id. A reader that
// keeps taking events is not dropped for their bytes below the hard bound:
// what waits for it is shared and costs it only references. Queues grow as
// events arrive, up to their configured bound; nothing is preallocated.
//
// Thread-safety: thread-safe. One lock guards all hub state; the surface
// observer is only ever called with that lock released, so an observer may
// hold its own lock while publishing (its lock first, then the hub's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/late_bound.h"
#include "base/log/log.h"
#include "base/made_once.h"
#include "base/once_hook.h"
#include "base/wake_fanout.h"

namespace velmora::api {

inline const base::Error ErrWorkspaceIDRequired = base::Error::New("workspace id is required");
inline const base::Error ErrWorkspaceEventTypeRequired =
    base::Error::New("workspace event type is required");
inline const base::Error ErrWorkspaceEventInvalid = base::Error::New("workspace event invalid");
inline const base::Error ErrWorkspaceSurfaceActorMismatch =
    base::Error::New("workspace surface is bound to a different actor");
inline const base::Error ErrWorkspaceSurfaceIDRequired =
    base::Error::New("workspace surface id is required");
inline const base::Error ErrWorkspaceSurfaceNotBound =
    base::Error::New("workspace surface is not bound to a live or graced stream");
inline const base::Error ErrWorkspaceSurfaceDeclarationStale =
    base::Error::New("workspace surface declaration version is stale");

using Clock = std::function<std::chrono::system_clock::time_point()>;

// JSON text handed over as it is (it must already be valid JSON).
struct RawJSON {
  std::string text;
};

// An event's stream frame as made once for all the streams that send it:
// the whole frame, or only its head when the payload stands apart (the
// frame is then the head, the payload as the event holds it and a tail), so
// a large payload is not held twice.
struct MadeStreamFrame {
  std::string text;
  bool payload_apart = false;
};

// One event on a workspace stream, on the hub and on the wire.
struct WorkspaceStreamEvent {
  std::string workspace_id;
  int64_t workspace_seq = 0;
  std::string stream_epoch;  // omitted when empty
  std::string chat_id;       // omitted when empty
  std::string turn_id;       // omitted when empty
  int64_t seq = 0;           // omitted when 0
  std::string type;
  std::string data;  // raw JSON text; omitted when empty
  // The event's frame on a workspace stream, made by the first stream that
  // sends it (SSEWriter::WriteWorkspaceEvent); not part of its value.
  base::MadeOnce<base::Result<MadeStreamFrame>> frame;

  bool operator==(const WorkspaceStreamEvent&) const = default;
};
// A published event, shared by the replay ring and every subscriber.
using WorkspaceStreamEventPtr = std::shared_ptr<const WorkspaceStreamEvent>;

// The envelope as compact JSON, keys in field order, the data embedded as
// JSON. Fails ("invalid JSON") when `data` is not valid JSON text.
base::Result<std::string> MarshalWorkspaceStreamEvent(const WorkspaceStreamEvent& ev);

// The payload of a replay gap.
struct WorkspaceReplayGapData {
  int64_t requested_from_seq = 0;
  int64_t available_from_seq = 0;

  bool operator==(const WorkspaceReplayGapData&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceReplayGapData& gap);

// Event data as the publishing operations embed it: null gives no payload,
// any other value is encoded as JSON.
base::Result<std::string> marshalWorkspaceEventData(const nlohmann::ordered_json& data);
// Raw JSON text is taken as it is.
base::Result<std::string> marshalWorkspaceEventData(const RawJSON& data);

using WorkspaceEventQueue = base::Channel<WorkspaceStreamEventPtr>;

// The result of attaching. Detach may be called any number of times from any
// thread; the removal runs once.
struct WorkspaceEventSubscription {
  std::string subscription_id;
  std::string workspace_id;
  std::string stream_epoch;
  std::string surface_id;
  int64_t replay_until_seq = 0;
  std::vector<WorkspaceStreamEventPtr> replay;
  std::optional<WorkspaceReplayGapData> replay_gap;
  // Live events after replay_until_seq; closed by the hub on detach or drop.
  std::shared_ptr<WorkspaceEventQueue> events;
  // Run once when the hub drops this subscriber for falling behind (after
  // closing its queue), never on Detach; the stream handler arms it to cut
  // its connection off and disarms it before it returns.
  std::shared_ptr<base::OnceHook> on_drop = std::make_shared<base::OnceHook>();

  void Detach();

  std::shared_ptr<std::once_flag> detach_once_ = std::make_shared<std::once_flag>();
  std::function<void()> detach_;
};

struct WorkspaceAttachOptions {
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::chrono::system_clock::time_point connected_at{};  // zero: now
};

// A client's declaration of what one surface shows.
struct WorkspaceSurfaceDeclaration {
  std::string surface_id;
  int64_t version = 0;
  std::vector<std::string> session_ids;
  std::vector<std::string> panels;
  std::string actor_id;     // set by the server, not in JSON
  std::string client_kind;  // set by the server, not in JSON
};
void from_json(const nlohmann::json& j, WorkspaceSurfaceDeclaration& d);

struct WorkspaceSurfaceDiagnostics {
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::string state;  // "live" or "grace"
  std::string subscription_id;
  int64_t version = 0;
  std::vector<std::string> session_ids;
  std::vector<std::string> panels;
  std::chrono::system_clock::time_point connected_at{};
  std::chrono::system_clock::time_point updated_at{};
};
void to_json(nlohmann::ordered_json& j, const WorkspaceSurfaceDiagnostics& d);

struct WorkspaceEventHubEventTypeDiagnostics {
  std::string type;
  int count = 0;
  int64_t payload_bytes = 0;
};

struct WorkspaceEventHubSubscriberDiagnostics {
  std::string subscription_id;
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::string state = "live";
  int queue_depth = 0;
  int queue_capacity = 0;
  std::chrono::system_clock::time_point connected_at{};
};

struct WorkspaceEventHubWorkspaceDiagnostics {
  std::string workspace_id;
  int64_t last_seq = 0;
  int subscriber_count = 0;
  int recent_event_count = 0;
  int64_t recent_payload_bytes = 0;
  double event_rate_per_second = 0;
  double payload_bytes_per_second = 0;
  std::vector<WorkspaceEventHubEventTypeDiagnostics> event_types;
  std::vector<WorkspaceEventHubSubscriberDiagnostics> subscribers;
  std::vector<WorkspaceSurfaceDiagnostics> surfaces;
};

struct WorkspaceEventHubDiagnosticsSnapshot {
  int subscriber_count = 0;
  std::vector<WorkspaceEventHubWorkspaceDiagnostics> workspaces;
};
void to_json(nlohmann::ordered_json& j, const WorkspaceEventHubDiagnosticsSnapshot& s);

// Told when a surface is gone for good (grace expired, or taken over by
// another actor). Called without the hub's lock held.
class WorkspaceSurfaceLifecycleObserver {
 public:
  virtual ~WorkspaceSurfaceLifecycleObserver() = default;
  virtual void SurfaceDisconnected(const base::Context& ctx, const std::string& workspace_id,
                                   const std::string& surface_id) = 0;
};

// Where streaming buffers announce themselves for diagnostics. The hub
// registers its subscriber queues once, when it is made.
class StreamingBufferRegistry {
 public:
  virtual ~StreamingBufferRegistry() = default;
  virtual void Register(const std::string& name, const std::string& segment, int64_t capacity,
                        const std::string& overflow_policy) = 0;
};

// Settings; a size or a period below 1 takes the default.
struct WorkspaceEventHubOptions {
  int replay_buffer_size = 0;  // default 512
  // What the replay ring of one workspace may hold of event data; default
  // 16 MiB. The oldest events make room; an event larger than the bound is
  // sent live but not kept (nor anything before it), so a reconnecting
  // reader that missed it is told of the gap.
  int64_t replay_buffer_bytes = 0;
  int64_t subscriber_buffer_size = 0;  // default 512
  // What event data may wait in the queue of a reader that has stopped
  // before it is dropped (once this much waits and the reader has taken
  // nothing for `subscriber_stall_period`, the next event or the next
  // DropStalledSubscribers drops it); default 16 MiB, what the replay ring
  // holds by default, so a reader dropped for it finds much of what it
  // missed there. An event larger than the bound still reaches a queue
  // holding less.
  int64_t subscriber_buffer_bytes = 0;
  // How long a reader with `subscriber_buffer_bytes` waiting may take
  // nothing from its queue before it counts as stopped; default 5 s. An
  // empty queue is nothing to take, so it never counts towards it, nor does
  // the time a slow link needs to write a large event the reader took.
  std::chrono::nanoseconds subscriber_stall_period{0};
  // What event data may wait in one queue however its reader takes it
  // (reached, the next event drops it); default 256 MiB, never below
  // `subscriber_buffer_bytes`.
  int64_t subscriber_hard_buffer_bytes = 0;
  // Where the subscriber queues are registered ("workspace_subscriber").
  std::shared_ptr<StreamingBufferRegistry> streaming_buffers;
  // Told when a surface is gone for good; none: nobody.
  std::shared_ptr<WorkspaceSurfaceLifecycleObserver> surface_observer;
  std::chrono::nanoseconds surface_grace_period{0};  // default 90 s
  Clock clock;                                       // default: the system clock
  std::optional<log::Logger> logger;                 // default: the process logger
};

class WorkspaceEventHub : public std::enable_shared_from_this<WorkspaceEventHub> {
 public:
  ~WorkspaceEventHub();
  WorkspaceEventHub(const WorkspaceEventHub&) = delete;
  WorkspaceEventHub& operator=(const WorkspaceEventHub&) = delete;

  const std::string& StreamEpoch() const { return stream_epoch_; }

  int ReplayBufferSize() const;

  // Workspace-level events. The type must not be blank; it is stored as given.
  base::Result<WorkspaceStreamEvent> PublishEvent(const std::string& workspace_id,
                                                  const std::string& type,
                                                  const nlohmann::ordered_json& data);
  base::Result<WorkspaceStreamEvent> PublishEvent(const std::string& workspace_id,
                                                  const std::string& type, const RawJSON& data);
  // Chat-scoped events; the chat id is taken as given.
  base::Result<WorkspaceStreamEvent> PublishChatEvent(const std::string& workspace_id,
                                                      const std::string& chat_id,
                                                      const std::string& type,
                                                      const nlohmann::ordered_json& data);
  base::Result<WorkspaceStreamEvent> PublishChatEvent(const std::string& workspace_id,
                                                      const std::string& chat_id,
                                                      const std::string& type, const RawJSON& data);
  // A live turn event; `data` is raw JSON (or empty for none). The event as
  // its readers share it: a large answer is not copied for the caller.
  base::Result<WorkspaceStreamEventPtr> PublishTurnEvent(const std::string& workspace_id,
                                                         const std::string& chat_id,
                                                         const std::string& turn_id, int64_t seq,
                                                         const std::string& type, std::string data);
  // A stored event whose workspace_seq is its durable number: published under
  // the next live number when that durable number is above every one
  // accepted so far; otherwise returned unchanged without publishing.
  base::Result<WorkspaceStreamEvent> PublishCommittedEvent(WorkspaceStreamEvent ev);

  // Subscribes to a workspace. With the hub's own epoch, the events after
  // `after_seq` still in the ring are replayed (with a gap report when some
  // already left it); any other epoch is treated as a new client.
  base::Result<std::shared_ptr<WorkspaceEventSubscription>> Attach(
      const std::string& workspace_id, int64_t after_seq, const std::string& stream_epoch,
      const std::vector<WorkspaceAttachOptions>& options = {});
  // Subscribes from the current end: no replay and no gap.
  base::Result<std::shared_ptr<WorkspaceEventSubscription>> AttachLatest(
      const std::string& workspace_id, const std::vector<WorkspaceAttachOptions>& options = {});

  base::Result<WorkspaceSurfaceDiagnostics> DeclareSurfaceInterest(
      const std::string& workspace_id, const WorkspaceSurfaceDeclaration& declaration);

  // Removes surfaces whose grace period has passed and tells the observer.
  void PruneExpiredSurfaces(const base::Context& ctx);
  // Drops the subscribers that have stopped with their bound of data
  // waiting, as the next event would: a reader that stopped after the last
  // event of a burst does not hold it until the next one comes.
  void DropStalledSubscribers();

  WorkspaceEventHubDiagnosticsSnapshot DiagnosticsSnapshot();
  // The live subscribers of one workspace; 0 for a workspace nobody follows.
  int SubscriberCount(const std::string& workspace_id) const;

 private:
  friend std::shared_ptr<WorkspaceEventHub> NewWorkspaceEventHub(WorkspaceEventHubOptions);
  explicit WorkspaceEventHub(WorkspaceEventHubOptions options);

  struct Subscriber;
  struct Surface;
  struct Stats;
  struct State;

  State& stateLocked(const std::string& workspace_id);
  std::chrono::system_clock::time_point now() const;
  // What a publish leaves to do once the lock is released: the readers to
  // wake and the drop hooks of subscribers that fell behind.
  struct WakeList {
    std::vector<std::shared_ptr<base::Wakeable>> woken;
    std::vector<std::shared_ptr<base::OnceHook>> dropped;
  };
  // Under the lock: numbers, stores and queues one event, noting in `after`
  // the queues given it and the subscribers dropped.
  WorkspaceStreamEventPtr publishLocked(State& st, WorkspaceStreamEvent ev, WakeList& after);
  // Under the lock: whether `sub` has taken nothing for the stall period
  // with its bound of data waiting.
  bool stoppedLocked(Subscriber& sub, std::chrono::system_clock::time_point t);
  // Under the lock: removes the subscriber `id` for falling behind, noting
  // its drop hook in `after`.
  void dropLocked(State& st, const std::string& workspace_id, const std::string& id,
                  std::chrono::system_clock::time_point t, WakeList& after);
  // With no lock held: wakes the readers, then cuts the dropped ones off.
  void wakeAndCut(WakeList& after);
  // Takes the lock, publishes, releases it, wakes the readers.
  WorkspaceStreamEventPtr publishAndWake(WorkspaceStreamEvent ev);
  base::Result<std::shared_ptr<WorkspaceEventSubscription>> attach(
      const std::string& workspace_id, std::optional<int64_t> after_seq,
      const std::string& stream_epoch, const std::vector<WorkspaceAttachOptions>& options);
  void detach(const std::string& workspace_id, const std::string& subscription_id);
  base::Result<WorkspaceStreamEvent> publishData(const std::string& workspace_id,
                                                 const std::string& chat_id,
                                                 const std::string& type,
                                                 base::Result<std::string> data);

  mutable std::shared_mutex mu_;
  const std::string stream_epoch_;
  int replay_buffer_size_;
  size_t replay_buffer_bytes_;
  int64_t subscriber_buffer_size_;
  size_t subscriber_buffer_bytes_;
  std::chrono::nanoseconds subscriber_stall_period_;
  size_t subscriber_hard_buffer_bytes_;
  std::chrono::nanoseconds surface_grace_ttl_;
  Clock clock_;
  log::Logger logger_;
  std::unordered_map<std::string, std::unique_ptr<State>> by_workspace_;
  const std::shared_ptr<WorkspaceSurfaceLifecycleObserver> surface_observer_;
  const std::shared_ptr<StreamingBufferRegistry> streaming_buffers_;
  // Wakes a workspace's stream readers in parallel, so with many of them the
  // last does not wait for all the others to be woken first.
  base::WakeFanOut wake_;
};

std::shared_ptr<WorkspaceEventHub> NewWorkspaceEventHub(WorkspaceEventHubOptions options = {});

// The hub's surface observer when the observer exists only after the hub
// (the worktree watch service publishes through the hub): given to the hub
// at construction and filled once, during composition. Until then nobody
// is told.
class LateSurfaceLifecycleObserver final : public WorkspaceSurfaceLifecycleObserver {
 public:
  base::LateBound<WorkspaceSurfaceLifecycleObserver>& slot() { return slot_; }
  void SurfaceDisconnected(const base::Context& ctx, const std::string& workspace_id,
                           const std::string& surface_id) override {
    if (auto observer = slot_.Get()) observer->SurfaceDisconnected(ctx, workspace_id, surface_id);
  }

 private:
  base::LateBound<WorkspaceSurfaceLifecycleObserver> slot_{"surface lifecycle observer"};
};

}  // namespace velmora::api
