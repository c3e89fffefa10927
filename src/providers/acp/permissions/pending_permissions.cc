/*
 * Keeps the permission requests that wait for an answer, by id, and tells a notifier when one is
 * added or removed. Register adds an entry; Delete, DeleteByChat and Resolve take it out under
 * mu_, so just one of them gets a given entry, and they notify after letting the lock go. mu_
 * guards the entries and the notifier, while announce_mu_ guards the count of registrations still
 * being announced. The two locks are never held together.
 */
#include "providers/acp/permissions/pending_permissions.h"

#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/time_text.h"

namespace velmora::acp {
namespace {

// The request whose registration this task announces now, if any.
thread_local const std::string* announcing_here = nullptr;

// What the notifier hears of a request withdrawn unanswered; the shared
// record stays as registered.
PendingPermissionRequest withdrawnCopy(const PendingPermissionRequest& request) {
  PendingPermissionRequest withdrawn = request;
  withdrawn.cancelled = true;
  return withdrawn;
}

}  // namespace

PendingPermissionRegistry::PendingPermissionRegistry(std::optional<log::Logger> logger,
                                                     PendingPermissionChangeNotifier notifier)
    : logger_(
          logger.value_or(log::Default()).With({log::String("component", "pending_permissions")})),
      notifier_(std::move(notifier)) {}

// A call already under way keeps the notifier it copied, so the old one may still be called after
// this returns.
void PendingPermissionRegistry::SetChangeNotifier(PendingPermissionChangeNotifier notifier) {
  std::unique_lock lock(mu_);
  notifier_ = std::move(notifier);
}

void PendingPermissionRegistry::Register(PendingPermissionRequestPtr request) {
  if (!request) return;
  // Announced before it is visible: whoever removes it finds it so.
  {
    // A count rather than a flag: two overlapping registrations of one id make it 2, and a removal
    // waits until both are done.
    std::lock_guard l(announce_mu_);
    ++announcing_[request->id];
  }
  PendingPermissionChangeNotifier notify;
  {
    std::unique_lock lock(mu_);
    pending_[request->id] = request;
    // Copied so that it can be called without mu_; a notifier that calls back into the registry
    // would otherwise block on the lock its own thread holds.
    notify = notifier_;
  }
  logger_.Debug("registered pending permission",
                {log::String("request_id", request->id), log::String("chat_id", request->chat_id),
                 log::String("expires_at", base::FormatTimeTextNano(request->expires_at))});
  if (notify) {
    // Marks this thread as the announcer, so that a notifier which removes the request at once
    // does not wait for itself. The previous mark is put back afterwards because a notifier may
    // register another request from inside its call.
    const std::string* outer = std::exchange(announcing_here, &request->id);
    notify(kPendingPermissionAdded, *request);
    announcing_here = outer;
  }
  {
    std::lock_guard l(announce_mu_);
    // The entry must go at zero, since awaitAnnounced tests for its presence and not for its
    // value.
    if (--announcing_[request->id] == 0) announcing_.erase(request->id);
  }
  announce_cv_.notify_all();
}

// Holds back a removal notice until the added notice for the same id has returned, so that the
// notifier does not hear of the removal first.
void PendingPermissionRegistry::awaitAnnounced(const std::string& request_id) {
  if (announcing_here != nullptr && *announcing_here == request_id) return;
  std::unique_lock l(announce_mu_);
  if (!announcing_.contains(request_id)) return;
  logger_.Debug("pending permission removed while its registration is announced; waiting",
                {log::String("request_id", request_id)});
  // The condition is tested again on each wake-up, because notify_all also wakes those waiting for
  // other ids.
  announce_cv_.wait(l, [&] { return !announcing_.contains(request_id); });
}

// An id that is not pending returns silently, so a second Delete, or one after Resolve, sends no
// second notice. Nothing is put on response_chan here, unlike in DeleteByChat.
void PendingPermissionRegistry::Delete(const std::string& request_id, bool cancelled) {
  PendingPermissionRequestPtr removed;
  PendingPermissionChangeNotifier notify;
  {
    std::unique_lock lock(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return;
    removed = std::move(it->second);
    pending_.erase(it);
    notify = notifier_;
  }
  logger_.Debug("deleted pending permission", {log::String("request_id", request_id)});
  if (notify) {
    awaitAnnounced(request_id);
    notify(kPendingPermissionRemoved, cancelled ? withdrawnCopy(*removed) : *removed);
  }
}

// Gives null for an unknown id. A request that is found may be answered or removed by another
// thread before the caller uses it.
PendingPermissionRequestPtr PendingPermissionRegistry::Get(const std::string& request_id) const {
  std::shared_lock lock(mu_);
  auto it = pending_.find(request_id);
  return it == pending_.end() ? nullptr : it->second;
}

// Works on a snapshot, so the result can hold requests removed in the meantime. A blank workspace
// id or an empty resolver gives an empty list.
std::vector<PendingPermissionRequestPtr> PendingPermissionRegistry::GetByWorkspace(
    const base::Context& ctx, const std::string& workspace_id,
    const ChatWorkspaceResolver& resolver) const {
  std::vector<PendingPermissionRequestPtr> out;
  if (workspace_id.find_first_not_of(" \t\r\n\v\f") == std::string::npos || !resolver) return out;
  std::vector<PendingPermissionRequestPtr> all;
  {
    std::shared_lock lock(mu_);
    all.reserve(pending_.size());
    for (const auto& [id, req] : pending_) all.push_back(req);
  }
  // The resolver may read the database: once per chat, outside the lock.
  std::unordered_map<std::string, std::string> workspace_of;
  // Remembers chats that failed, so three requests of one such chat cost one resolver call and one
  // warning; they are left out and the others still come back.
  std::unordered_set<std::string> failed;
  for (auto& req : all) {
    auto known = workspace_of.find(req->chat_id);
    if (known == workspace_of.end()) {
      if (failed.contains(req->chat_id)) continue;
      auto ws = resolver(ctx, req->chat_id);
      if (!ws) {
        logger_.Warn("workspace filter: failed to resolve chat workspace",
                     {log::String("chat_id", req->chat_id), log::Err(ws.error())});
        failed.insert(req->chat_id);
        continue;
      }
      known = workspace_of.emplace(req->chat_id, std::move(*ws)).first;
    }
    if (known->second == workspace_id) out.push_back(std::move(req));
  }
  return out;
}

// Ends each waiting request of the chat with an error and returns how many there were. Notices go
// out after the whole sweep, when these entries have all left the registry.
size_t PendingPermissionRegistry::DeleteByChat(const std::string& chat_id) {
  std::vector<PendingPermissionRequestPtr> removed;
  PendingPermissionChangeNotifier notify;
  {
    std::unique_lock lock(mu_);
    // The iterator moves on only past entries that stay; erase already returns the next one.
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->chat_id != chat_id) {
        ++it;
        continue;
      }
      // The slot holds one answer; removal under the lock makes this the
      // only one ever offered, so a full slot cannot happen here.
      (void)it->second->response_chan->TrySend(
          {.outcome = std::nullopt, .err = base::Error::New("permission request cancelled")});
      removed.push_back(std::move(it->second));
      it = pending_.erase(it);
    }
    notify = notifier_;
  }
  logger_.Debug("deleted pending permissions for chat",
                {log::String("chat_id", chat_id), log::Int("count", removed.size())});
  if (notify) {
    for (const auto& req : removed) {
      awaitAnnounced(req->id);
      notify(kPendingPermissionRemoved, withdrawnCopy(*req));
    }
  }
  return removed.size();
}

// An unknown id or an option that was not offered fails before anything changes. With options "a"
// and "b", answering "c" leaves the request pending, "a" then resolves it, and a further "a" is
// not found.
base::Status PendingPermissionRegistry::Resolve(const std::string& request_id,
                                                const std::string& option_id) {
  PendingPermissionRequestPtr req;
  PendingPermissionChangeNotifier notify;
  {
    std::unique_lock lock(mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) {
      return base::Fail(base::Errorf("permission request not found: {}", request_id));
    }
    bool offered = false;
    for (const auto& o : it->second->options) {
      if (o.id == option_id) offered = true;
    }
    if (!offered) return base::Fail(base::Errorf("invalid option ID: {}", option_id));
    req = std::move(it->second);
    pending_.erase(it);
    notify = notifier_;
  }
  const bool taken = req->response_chan->TrySend(
      {.outcome = PermissionOutcome{.outcome = "selected", .option_id = option_id},
       .err = std::nullopt});
  // The entry has already left the registry, so its removal is still announced, but without an
  // answered option.
  if (!taken) {
    if (notify) {
      awaitAnnounced(request_id);
      notify(kPendingPermissionRemoved, *req);
    }
    return base::Fail(base::Error::New("permission request channel closed"));
  }
  logger_.Info("resolved permission request",
               {log::String("request_id", request_id), log::String("option_id", option_id)});
  // The answer was sent before this point, so a slow announcement delays the notice and not the
  // one waiting for the answer.
  if (notify) {
    awaitAnnounced(request_id);
    // The shared record stays as registered; the notifier hears the answer.
    PendingPermissionRequest answered = *req;
    answered.answered_option_id = option_id;
    notify(kPendingPermissionRemoved, answered);
  }
  return base::Ok();
}

size_t PendingPermissionRegistry::Size() const {
  std::shared_lock lock(mu_);
  return pending_.size();
}

}  // namespace velmora::acp
