// WorkspaceQueueManager: messages lined up for the chats of a workspace,
// turned into chat turns by the server itself, one turn per chat at a time.
//
// Items wait "pending" in one ordered list per workspace. A single pump
// claims, for every chat whose lane is free, the longest run of that chat's
// ready items that share one caller and one agent run (an item with
// attachments runs alone; "one_at_a_time" mode takes one item per turn),
// starts one turn for the batch with the prompts joined by blank lines,
// follows the turn's events and marks the items "completed" or "failed". A
// chat busy with a turn started elsewhere sends the batch back to
// "pending" for another try after the retry delay.
//
//   auto queue = NewWorkspaceQueueManager({.resolve_chat_workspace =
//   ResolveQueueChatWorkspace(store),
//                                          .runtime = runtime,
//                                          .publish_event = publish});
//   VM_ASSIGN_OR_RETURN(WorkspaceQueueItem item, queue->Enqueue(ctx, ws_id, key, request));
//
// The queue is in memory only; it is lost with the process. Every change is
// published as "queue_item_added", "queue_item_updated",
// "queue_item_removed" or "queue_item_cleared".
//
// Thread-safety: thread-safe. One lock guards all state; the resolver and
// validator run before it is taken, events are published, turns started and
// subscriptions read with it released. Close stops the pump and joins every
// task (dispatches end with their turns or when their subscription closes).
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
#include <vector>

#include "api/serving/request_identity.h"
#include "api/store/attachment_records.h"
#include "api/store/records.h"
#include "api/store/store.h"
#include "api/turns/events/chat_turn_manager.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "base/time_text.h"

namespace velmora::api {

inline const base::Error ErrQueueWorkspaceIDRequired = base::Error::New("workspace_id is required");
inline const base::Error ErrQueueChatIDRequired = base::Error::New("chat_id is required");
inline const base::Error ErrQueuePromptRequired = base::Error::New("prompt is required");
inline const base::Error ErrQueueItemIDRequired = base::Error::New("queue item id is required");
inline const base::Error ErrQueueItemNotFound = base::Error::New("queue item not found");
inline const base::Error ErrQueueItemRunning = base::Error::New("queue item is currently running");
inline const base::Error ErrQueueItemKindInvalid = base::Error::New("queue item kind is invalid");
inline const base::Error ErrQueueChatWorkspaceMismatch =
    base::Error::New("chat does not belong to workspace");
inline const base::Error ErrQueueAgentRunInvalid =
    base::Error::New("queue item agent_run_id is invalid");
inline const base::Error ErrQueueRuntimeNotConfigured =
    base::Error::New("queue runtime is not configured");
inline const base::Error ErrQueueResolverFailed =
    base::Error::New("queue workspace resolver failed");
// Bounds the queue adds for safety: a prompt as large as a steering text,
// and a generous number of items per workspace.
inline const base::Error ErrQueuePromptTooLarge = base::Error::New("prompt exceeds 1048576 bytes");
inline const base::Error ErrQueueFull = base::Error::New("workspace queue is full");
inline constexpr size_t kMaxQueuePromptBytes = 1048576;
inline constexpr size_t kDefaultMaxQueueItemsPerWorkspace = 1000;

struct WorkspaceQueueItem {
  std::string id;  // "queue_" + ULID
  std::string workspace_id;
  std::string chat_id;
  std::string prompt;
  std::string kind;    // "message" or "context"
  std::string status;  // "pending", "running", "completed", "failed"
  std::string provider;
  std::string model;
  std::string agent_run_id;
  std::vector<AttachmentMetadata> attachments;
  base::TimePoint created_at{};
  std::optional<base::TimePoint> started_at;
  std::optional<base::TimePoint> completed_at;
  std::string error;
  int progress = 0;  // 100 once completed
};
void to_json(nlohmann::ordered_json& j, const WorkspaceQueueItem& v);

struct WorkspaceQueueCreateItemRequest {
  std::string chat_id;
  std::string prompt;
  std::string kind;
  std::string provider;
  std::string model;
  std::string agent_run_id;
  std::vector<AttachmentInput> attachments;
  std::string idempotency_key;
};
// Throws nlohmann's errors on members of the wrong type.
void from_json(const nlohmann::json& j, WorkspaceQueueCreateItemRequest& v);

struct WorkspaceQueueWorkspaceDiagnostics {
  std::string workspace_id;
  int64_t total_count = 0, pending_count = 0, running_count = 0, completed_count = 0,
          failed_count = 0;
};
struct WorkspaceQueueDiagnostics {
  int64_t total_count = 0, pending_count = 0, running_count = 0, completed_count = 0,
          failed_count = 0;
  std::vector<WorkspaceQueueWorkspaceDiagnostics> workspaces;
};

// What the queue asks the turn pipeline to start: the call shape of the
// reply handler's turn start. Provider and model stay empty, so the turn
// uses the chat's own.
struct QueueReplyRequest {
  std::string chat_id;
  std::string prompt;
  std::string model;
  std::string provider;
  std::vector<AttachmentInput> attachments;
  std::string agent_run_id;
  std::string latency_correlation_id;
};

// The turn pipeline as the queue uses it.
class QueueTurnRuntime {
 public:
  virtual ~QueueTurnRuntime() = default;
  virtual base::Result<std::shared_ptr<ChatTurn>> StartTurn(const base::Context& ctx,
                                                            const QueueReplyRequest& request) = 0;
  virtual base::Result<ChatTurnSubscription> AttachTurn(const std::string& chat_id,
                                                        const std::string& turn_id,
                                                        int64_t after) = 0;
};

using QueueResolveWorkspaceFunc =
    std::function<base::Result<std::string>(const base::Context&, const std::string& chat_id)>;
using QueueValidateAgentRunFunc =
    std::function<base::Status(const base::Context&, const std::string& workspace_id,
                               const std::string& chat_id, const std::string& agent_run_id)>;
using QueuePublishEventFunc = std::function<base::Status(
    const std::string& workspace_id, const std::string& type, const nlohmann::ordered_json& data)>;

struct WorkspaceQueueManagerOptions {
  QueueResolveWorkspaceFunc resolve_chat_workspace;
  QueueValidateAgentRunFunc validate_agent_run;
  std::shared_ptr<QueueTurnRuntime> runtime;
  QueuePublishEventFunc publish_event;
  std::function<base::TimePoint()> now;         // the system clock when absent
  std::function<std::string()> new_item_id;     // "queue_" + ULID when absent
  std::chrono::nanoseconds retry_delay{0};      // 500 ms below 1 ns
  std::chrono::nanoseconds idempotency_ttl{0};  // 15 minutes below 1 ns
  bool auto_dispatch = true;
  std::function<std::string()> consumption_mode;  // "all" when absent
  size_t max_items_per_workspace = 0;             // kDefaultMaxQueueItemsPerWorkspace when 0
  log::Logger logger = log::Default();
};

class WorkspaceQueueManager {
 public:
  explicit WorkspaceQueueManager(WorkspaceQueueManagerOptions options);
  ~WorkspaceQueueManager();

  base::Result<WorkspaceQueueItem> Enqueue(const base::Context& ctx,
                                           const std::string& workspace_id,
                                           const std::string& idempotency_key,
                                           const WorkspaceQueueCreateItemRequest& request);
  base::Result<WorkspaceQueueItem> SendNow(const base::Context& ctx,
                                           const std::string& workspace_id,
                                           const std::string& item_id,
                                           const std::string& idempotency_key);
  base::Result<WorkspaceQueueItem> Retry(const base::Context& ctx, const std::string& workspace_id,
                                         const std::string& item_id);
  base::Status Remove(const base::Context& ctx, const std::string& workspace_id,
                      const std::string& item_id);
  int clearByScope(const std::string& workspace_id, const std::string& scope);
  std::vector<WorkspaceQueueItem> List(const std::string& workspace_id) const;
  WorkspaceQueueDiagnostics DiagnosticsSnapshot() const;

  // Stops the pump and timers, ends the waits on running turns and joins
  // every task the queue started. The destructor calls it.
  void Close();

 private:
  struct ItemState;
  struct WorkspaceState;
  struct Claim;

  void schedulePump();
  void runPump();
  void dispatchClaim(Claim claim);
  void watchTurn(const Claim& claim, ChatTurnSubscription sub);
  void failClaim(const Claim& claim, const std::string& message, const std::string& reason);
  void resolveClaim(const Claim& claim, const std::string& status, const std::string& message);
  void requeueClaim(const Claim& claim, const std::string& message);
  // Applies `change` to each of the claim's items still running and frees
  // the chat's lane, under the lock; gives the changed items to publish, or
  // none when the workspace is gone.
  std::optional<std::vector<WorkspaceQueueItem>> settleRunningItems(
      const Claim& claim, const std::function<void(ItemState&)>& change);
  void scheduleAfter(std::chrono::nanoseconds delay);
  std::vector<Claim> claimReadyItemsLocked(base::TimePoint now,
                                           std::vector<WorkspaceQueueItem>& started);
  std::optional<Claim> claimReadyBatchLocked(WorkspaceState& ws, const std::string& workspace_id,
                                             const std::string& chat_id, base::TimePoint now,
                                             std::vector<WorkspaceQueueItem>& started);
  // True, or the earliest wait (zero time: nothing waits).
  std::pair<bool, base::TimePoint> hasReadyItemsLocked(base::TimePoint now) const;
  void pruneIdempotencyLocked(WorkspaceState& ws, base::TimePoint now);
  void publish(const std::string& workspace_id, const std::string& type,
               const nlohmann::ordered_json& data);
  base::TimePoint now() const;

  WorkspaceQueueManagerOptions opts_;
  mutable std::shared_mutex mu_;
  bool pump_in_flight_ = false;
  bool closed_ = false;
  // Ends the dispatches' waits on Close; their tasks never hold the manager.
  base::Context ctx_;
  std::function<void()> cancel_;
  std::map<std::string, std::unique_ptr<WorkspaceState>> by_workspace_;
  base::TaskGroup tasks_;
};

std::shared_ptr<WorkspaceQueueManager> NewWorkspaceQueueManager(
    WorkspaceQueueManagerOptions options);

// The chat's workspace: its session's workspace id; store errors unchanged.
QueueResolveWorkspaceFunc ResolveQueueChatWorkspace(std::shared_ptr<api::Store> store);

// True for a start refused because the chat already runs a turn.
bool isRetryableTurnStartBusyError(const base::Error& err);

}  // namespace velmora::api
