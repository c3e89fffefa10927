// PendingPermissionRegistry: the permission requests an agent waits on until
// a person answers them.
//
// The permission pipeline registers a request it cannot decide and waits on
// the request's one-slot answer queue; the server answers it (Resolve),
// cancels a chat's requests (DeleteByChat), or the waiter gives up and
// removes it (Delete). A change notifier hears of every registration (kind
// 1) and every removal (kind 2), exactly once each:
//
//   auto reg = std::make_shared<PendingPermissionRegistry>(
//       logger, [](PendingPermissionChangeKind k, const auto& req) { ... });
//   reg->Register(req);                        // notifier(1, req)
//   auto s = reg->Resolve(req->id, "opt_allow");  // waiter gets "selected"; notifier(2, req)
//
// Records are shared, not copied: Get and GetByWorkspace hand out the
// registry's own records, which callers only read.
//
// A request is answerable as soon as it is registered, while the notifier
// may still be taking its registration in (writing a durable copy); the
// notifier hears its removal only after that returned, so the removal
// never lands before the registration it undoes. A removal in the meantime
// delivers its answer (or error) to the waiter at once, then waits for the
// registration's notification.
//
// Thread-safety: thread-safe. One lock guards the requests and the
// notifier, a second the registrations being announced; the notifier is
// always called with both released, on the task that changed the
// registry, so it may use the registry again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/permission_request.h"

namespace velmora::acp {

// What a waiter receives: exactly one of the two.
struct PermissionOutcomeMsg {
  std::optional<PermissionOutcome> outcome;
  std::optional<base::Error> err;
};

using PermissionAnswerQueue = base::Channel<PermissionOutcomeMsg>;

struct PendingPermissionRequest {
  std::string id;  // "perm_" + UUID
  std::string chat_id;
  std::string session_id;
  std::vector<PermissionOption> options;
  std::optional<ToolCallInfo> tool_call;
  // The file change the agent asked about; kept in memory for the
  // permission_request event, never stored.
  std::optional<DiffContext> diff;
  std::chrono::system_clock::time_point created_at{};
  std::chrono::system_clock::time_point expires_at{};  // the zero time: no time-out
  // Holds one answer; only the registering task reads it.
  std::shared_ptr<PermissionAnswerQueue> response_chan = std::make_shared<PermissionAnswerQueue>(1);
  // The option the waiter was given; set only on the record the notifier
  // hears when Resolve delivered an answer, so whoever stores the removal
  // can store the answer with it.
  std::string answered_option_id;
  // Set only on the record the notifier hears when the request was withdrawn
  // unanswered (its chat's requests were cancelled, or its waiter stopped
  // waiting), so whoever stores the removal stores a cancellation.
  bool cancelled = false;
};

using PendingPermissionRequestPtr = std::shared_ptr<const PendingPermissionRequest>;

using PendingPermissionChangeKind = int64_t;
inline constexpr PendingPermissionChangeKind kPendingPermissionAdded = 1;
inline constexpr PendingPermissionChangeKind kPendingPermissionRemoved = 2;

using PendingPermissionChangeNotifier =
    std::function<void(PendingPermissionChangeKind, const PendingPermissionRequest&)>;

// Chat id to its workspace id, for GetByWorkspace.
using ChatWorkspaceResolver =
    std::function<base::Result<std::string>(const base::Context&, const std::string& chat_id)>;

class PendingPermissionRegistry {
 public:
  // `notifier` hears every change (null: none).
  explicit PendingPermissionRegistry(std::optional<log::Logger> logger = std::nullopt,
                                     PendingPermissionChangeNotifier notifier = nullptr);

  // Replaces any earlier notifier (null: none).
  void SetChangeNotifier(PendingPermissionChangeNotifier notifier);

  // Stores the request under its id (replacing one of the same id); the
  // notifier hears kind 1.
  void Register(PendingPermissionRequestPtr request);
  // Removes the request; an unknown id changes nothing and notifies nobody.
  // `cancelled`: the request is withdrawn unanswered, and the notifier's
  // record says so.
  void Delete(const std::string& request_id, bool cancelled = false);

  // The request, or null.
  PendingPermissionRequestPtr Get(const std::string& request_id) const;
  // The requests whose chat lies in the workspace. The resolver runs outside
  // the lock, at most once per chat per call; a chat it fails for is logged
  // once and left out. A blank workspace or no resolver gives nothing.
  std::vector<PendingPermissionRequestPtr> GetByWorkspace(
      const base::Context& ctx, const std::string& workspace_id,
      const ChatWorkspaceResolver& resolver) const;
  // Cancels every request of the chat: each waiter gets the error
  // "permission request cancelled"; the notifier hears kind 2 for each, in
  // removal order, with `cancelled` set. Answers how many were removed.
  size_t DeleteByChat(const std::string& chat_id);
  // Delivers the chosen option. "permission request not found: <id>" for an
  // unknown id; "invalid option ID: <option>" for an option the request does
  // not offer (the request stays answerable); "permission request channel
  // closed" when the waiter can no longer take it (the request is removed).
  base::Status Resolve(const std::string& request_id, const std::string& option_id);

  size_t Size() const;

 private:
  // Returns once no registration of `request_id` is being announced (at
  // once on the task announcing it).
  void awaitAnnounced(const std::string& request_id);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, PendingPermissionRequestPtr> pending_;
  log::Logger logger_;
  PendingPermissionChangeNotifier notifier_;

  std::mutex announce_mu_;
  std::condition_variable announce_cv_;
  // Request id to the number of its registrations whose notification runs.
  std::unordered_map<std::string, int> announcing_;
};

}  // namespace velmora::acp
