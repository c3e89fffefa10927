/*
 * Keeps file watches running for worktrees that somebody holds, by editing holder lists and then
 * reconciling the workspace they belong to. DeclareSurface and HoldRuntime resolve sessions to
 * paths first, then change holders under mu_ and call reconcileWorkspaceLocked, which starts,
 * resumes or winds down watchers and ends by filling free slots. Batches come back from the
 * backend through recordChangedPaths, which takes the same mutex and matches them to the start
 * that sent them. Nothing here runs a timer, so PruneExpired has to be called at intervals for
 * grace periods to end on time.
 */
#include "resources/worktreewatch/watch_service.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/lexical_path.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::worktreewatch {

// One reason to keep a worktree watched. A runtime holder fills only kind, owner_id and
// session_id. A surface holder carries its surface id in both owner_id and surface_id, because
// surfaces are removed by surface_id and turns by owner_id.
struct Service::Holder {
  std::string kind;
  std::string owner_id;
  std::string surface_id;
  std::string actor_id;
  std::string client_kind;
  std::string session_id;
  std::vector<std::string> panels;
};

// A watcher is in one of four states: over_cap (waiting), watching, grace or error. `active` is
// true in watching and grace only, and is what counts against max_worktrees_, so state and flag
// have to change together.
struct Service::Watcher {
  std::string workspace_id;
  std::string workspace_project_id;
  std::string worktree_path;
  std::string state = kStateOverCap;
  std::map<std::string, Holder> holders;  // key: kind ":" owner ":" session
  // Null while inactive, and also for an active watcher when the service has no backend, so it is
  // checked before each Stop.
  std::shared_ptr<WatchHandle> handle;
  bool active = false;
  // Time of creation or of the last holder change, a lost holder included. Eviction uses it to
  // choose among equals and promotion to choose who comes first; both take the oldest.
  std::chrono::system_clock::time_point last_interest_at{};
  std::chrono::system_clock::time_point last_event_at{};
  std::vector<std::string> last_changed_paths;
  std::chrono::system_clock::time_point grace_expires_at{};
  std::string err;
  // Which start of this watcher a backend task belongs to: a batch from an
  // earlier start (a watch stopped before the key came back) is dropped.
  uint64_t generation = 0;

  // A turn's holder rules the watcher out as an eviction victim, however old its interest is.
  bool hasRuntimeHolder() const {
    return std::any_of(holders.begin(), holders.end(),
                       [](const auto& kv) { return kv.second.kind == kHolderRuntime; });
  }
};

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// A POSIX path cannot contain NUL, so id and path cannot run into each other. The same worktree in
// two workspaces gives two keys, hence two watchers and two slots.
std::string watcherKey(const std::string& workspace_id, const std::string& path) {
  std::string key = workspace_id;
  key.push_back('\0');
  key += path;
  return key;
}

// The session is part of the key, so a surface that shows two sessions of one worktree puts two
// holders on one watcher, while a repeated declaration overwrites its own entry.
std::string holderKey(const std::string& kind, const std::string& owner,
                      const std::string& session) {
  return kind + ":" + owner + ":" + session;
}

// A template because Holder is a private nested type that a free function cannot name, though it
// can deduce it.
template <typename HolderMap>
std::vector<HolderDiagnostics> sortedHolders(const HolderMap& holders) {
  std::vector<HolderDiagnostics> out;
  out.reserve(holders.size());
  for (const auto& [key, h] : holders) {
    out.push_back(HolderDiagnostics{.kind = h.kind,
                                    .owner_id = h.owner_id,
                                    .surface_id = h.surface_id,
                                    .actor_id = h.actor_id,
                                    .client_kind = h.client_kind,
                                    .session_id = h.session_id,
                                    .panels = h.panels});
  }
  // The map's order differs from this one: key "runtime:t1:x" comes before "runtime:t:x", as '1'
  // is less than ':', while here owner t comes before t1.
  std::sort(out.begin(), out.end(), [](const HolderDiagnostics& a, const HolderDiagnostics& b) {
    return std::tie(a.kind, a.owner_id, a.session_id) < std::tie(b.kind, b.owner_id, b.session_id);
  });
  return out;
}

// Every field of every holder, as JSON text: JSON's quoting keeps two
// different holder lists from ever giving the same text.
template <typename HolderMap>
std::string holderSignature(const HolderMap& holders) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const HolderDiagnostics& h : sortedHolders(holders)) {
    list.push_back(nlohmann::ordered_json::array(
        {h.kind, h.owner_id, h.surface_id, h.actor_id, h.client_kind, h.session_id, h.panels}));
  }
  return base::DumpJSON(list);
}

// A default time point stands for "not set" and gives an empty text instead of the clock's epoch.
std::string timeText(TimePoint t) { return t == TimePoint{} ? "" : base::FormatTimeText(t); }

}  // namespace

std::string canonicalPath(const std::string& path) {
  std::string trimmed = base::Trimmed(path);
  if (trimmed.empty()) return "";
  std::string abs = trimmed;
  if (trimmed.front() != '/') {
    std::error_code ec;
    // The error_code form reports a failure, such as an unreadable working directory, without
    // throwing. The path itself need not exist.
    std::filesystem::path made = std::filesystem::absolute(trimmed, ec);
    if (!ec) abs = made.string();
  }
  // "/wt/a/" and "/wt/a" have to give the same text, because that text becomes part of the
  // watcher's key.
  return base::CleanPath(abs);
}

// The std::set both sorts and drops repeats. The fixed order also means that a client sending the
// same panels in another order does not change its holder's signature.
std::vector<std::string> normalizeStringSet(const std::vector<std::string>& values) {
  std::set<std::string> set;
  for (const auto& v : values) {
    std::string t = base::Trimmed(v);
    if (!t.empty()) set.insert(std::move(t));
  }
  return {set.begin(), set.end()};
}

Service::Service(ServiceOptions options)
    : resolver_(std::move(options.resolver)),
      backend_(std::move(options.backend)),
      publisher_(std::move(options.publisher)),
      logger_(options.logger ? *options.logger : log::Default()),
      grace_ttl_(options.grace_ttl > std::chrono::nanoseconds::zero() ? options.grace_ttl
                                                                      : kDefaultGraceTTL),
      max_worktrees_(options.max_worktrees > 0 ? options.max_worktrees : kDefaultMaxWorktrees),
      now_(std::move(options.now)) {
  // This context belongs to the service and lasts until Close cancels it.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  run_ctx_ = ctx;
  run_cancel_ = cancel;
}

// Change handlers hold a bare `this`, so the backend's tasks must have ended before the members
// are destroyed.
Service::~Service() { Close(); }

std::shared_ptr<Service> NewService(ServiceOptions options) {
  return std::make_shared<Service>(std::move(options));
}

TimePoint Service::now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// The cast brings nanoseconds to the clock's own tick, which is coarser on some platforms; a finer
// time point would not convert to TimePoint implicitly.
TimePoint Service::graceExpiry() const {
  return now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(grace_ttl_);
}

// Works as a replacement: old holders go and new ones come under one lock, so no other caller sees
// the surface in between. A list that is empty, or in which no session has a path, therefore
// withdraws the surface.
base::Status Service::DeclareSurface(const base::Context& ctx, const std::string& workspace_id,
                                     const std::string& surface_id, const std::string& actor_id,
                                     const std::string& client_kind,
                                     const std::vector<std::string>& session_ids,
                                     const std::vector<std::string>& panels) {
  const std::string ws = base::Trimmed(workspace_id);
  const std::string surface = base::Trimmed(surface_id);
  if (ws.empty() || surface.empty() || !resolver_) return base::Ok();
  const std::vector<std::string> sessions = normalizeStringSet(session_ids);

  // The store is reached without the lock; any failure leaves the surface's
  // previous declaration in place.
  std::vector<std::pair<std::string, SessionScope>> scopes;
  for (const std::string& session : sessions) {
    auto resolved = resolver_->ResolveSession(ctx, ws, session);
    if (!resolved) return base::Fail(resolved.error());
    SessionScope scope = std::move(*resolved);
    scope.workspace_id = base::Trimmed(scope.workspace_id);
    if (scope.workspace_id.empty()) scope.workspace_id = ws;
    scope.session_id = base::Trimmed(scope.session_id);
    if (scope.session_id.empty()) scope.session_id = session;
    scope.worktree_path = canonicalPath(scope.worktree_path);
    if (scope.worktree_path.empty()) continue;
    scopes.emplace_back(session, std::move(scope));
  }

  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  // Must come before the erase below. Taken later, the old content would be lost and a repeated
  // declaration would look like a change.
  const Signatures signatures = captureHolderSignatures(ws);
  for (auto& [key, w] : watchers_) {
    if (w->workspace_id != ws) continue;
    std::erase_if(w->holders, [&](const auto& kv) {
      return kv.second.kind == kHolderUISurface && kv.second.surface_id == surface;
    });
  }
  const std::vector<std::string> panel_set = normalizeStringSet(panels);
  for (const auto& [session, scope] : scopes) {
    Watcher& w = getOrCreateWatcherLocked(scope);
    w.holders[holderKey(kHolderUISurface, surface, session)] =
        Holder{.kind = kHolderUISurface,
               .owner_id = surface,
               .surface_id = surface,
               .actor_id = base::Trimmed(actor_id),
               .client_kind = base::Trimmed(client_kind),
               .session_id = session,
               .panels = panel_set};
  }
  reconcileWorkspaceLocked(ctx, ws, &signatures);
  return base::Ok();
}

// Has the effect of declaring an empty session list, but needs no resolver and so cannot fail on
// one. Runtime holders stay.
void Service::SurfaceDisconnected(const base::Context& ctx, const std::string& workspace_id,
                                  const std::string& surface_id) {
  const std::string ws = base::Trimmed(workspace_id);
  const std::string surface = base::Trimmed(surface_id);
  if (ws.empty() || surface.empty()) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  const Signatures signatures = captureHolderSignatures(ws);
  for (auto& [key, w] : watchers_) {
    if (w->workspace_id != ws) continue;
    std::erase_if(w->holders, [&](const auto& kv) {
      return kv.second.kind == kHolderUISurface && kv.second.surface_id == surface;
    });
  }
  reconcileWorkspaceLocked(ctx, ws, &signatures);
}

// Adds a holder and removes none, so one turn may hold several sessions until ReleaseRuntime drops
// them together. The same ids again overwrite the same entry, which counts as no change.
base::Status Service::HoldRuntime(const base::Context& ctx, const std::string& workspace_id,
                                  const std::string& owner_id, const std::string& session_id) {
  const std::string ws = base::Trimmed(workspace_id);
  const std::string owner = base::Trimmed(owner_id);
  const std::string session = base::Trimmed(session_id);
  if (ws.empty() || owner.empty() || session.empty() || !resolver_) return base::Ok();
  auto resolved = resolver_->ResolveSession(ctx, ws, session);
  if (!resolved) return base::Fail(resolved.error());
  SessionScope scope = std::move(*resolved);
  scope.workspace_id = base::Trimmed(scope.workspace_id);
  if (scope.workspace_id.empty()) scope.workspace_id = ws;
  scope.worktree_path = canonicalPath(scope.worktree_path);
  if (scope.worktree_path.empty()) return base::Ok();

  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  // The workspace is the one in the resolved scope, since the watcher is filed under that one.
  const Signatures signatures = captureHolderSignatures(scope.workspace_id);
  Watcher& w = getOrCreateWatcherLocked(scope);
  w.holders[holderKey(kHolderRuntime, owner, session)] =
      Holder{.kind = kHolderRuntime, .owner_id = owner, .session_id = session};
  reconcileWorkspaceLocked(ctx, scope.workspace_id, &signatures);
  return base::Ok();
}

// A turn's holders may lie in several workspaces, so all watchers are searched, and each workspace
// that lost a holder is reconciled once.
void Service::ReleaseRuntime(const base::Context& ctx, const std::string& owner_id) {
  const std::string owner = base::Trimmed(owner_id);
  if (owner.empty()) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  std::set<std::string> touched;
  for (auto& [key, w] : watchers_) {
    const size_t removed = std::erase_if(w->holders, [&](const auto& kv) {
      return kv.second.kind == kHolderRuntime && kv.second.owner_id == owner;
    });
    if (removed > 0) touched.insert(w->workspace_id);
  }
  // Without signatures every watcher of the workspace counts as changed: its interest time is
  // renewed, an active one with holders publishes again, and a waiting one may evict. If t1
  // releases a while t2 holds b and c waits at a cap of 2, a enters grace, b publishes, then c
  // takes a's slot.
  for (const std::string& ws : touched) reconcileWorkspaceLocked(ctx, ws, nullptr);
}

void Service::PruneExpired(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const TimePoint at = now();
  std::vector<std::string> expired;
  for (const auto& [key, w] : watchers_) {
    // The deadline itself counts as expired: with the default of 60 s a watcher survives a prune
    // at 59 s and goes at 60 s.
    if (w->state == kStateGrace && w->grace_expires_at != TimePoint{} &&
        w->grace_expires_at <= at) {
      expired.push_back(key);
    }
  }
  // Keys were gathered first because removal would invalidate the loop's iterator. Promotion
  // follows, once the expired watchers have given up their slots.
  for (const std::string& key : expired) removeWatcherLocked(ctx, key);
  promoteOverCapLocked(ctx);
}

std::vector<WatcherDiagnostics> Service::Snapshot() {
  std::lock_guard lock(mu_);
  std::vector<WatcherDiagnostics> out;
  out.reserve(watchers_.size());
  for (const auto& [key, w] : watchers_) {
    out.push_back(WatcherDiagnostics{.workspace_id = w->workspace_id,
                                     .workspace_project_id = w->workspace_project_id,
                                     .worktree_path = w->worktree_path,
                                     .state = w->state,
                                     .holders = sortedHolders(w->holders),
                                     .last_event_at = timeText(w->last_event_at),
                                     .last_changed_paths = w->last_changed_paths,
                                     .grace_expires_at = timeText(w->grace_expires_at),
                                     .error = w->err});
  }
  // The map is ordered by workspace first, so ordering by path needs its own sort.
  std::sort(out.begin(), out.end(), [](const WatcherDiagnostics& a, const WatcherDiagnostics& b) {
    return std::tie(a.worktree_path, a.workspace_id) < std::tie(b.worktree_path, b.workspace_id);
  });
  return out;
}

void Service::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set under the lock before the teardown, so an operation that was waiting for mu_ sees it and
    // returns.
    closed_ = true;
    for (auto& [key, w] : watchers_) {
      if (w->handle) w->handle->Stop();
    }
    watchers_.clear();
    run_cancel_();
  }
  // A watch task may be waiting for the lock to deliver a batch; it finds
  // the service closed, drops the batch and ends, so the join below cannot
  // wait on us.
  if (backend_) backend_->Close();
}

// A repeated declaration erases its holders and adds them again, so only the content before and
// after tells whether anything changed. reconcileWorkspaceLocked makes that comparison.
Service::Signatures Service::captureHolderSignatures(const std::string& workspace_id) const {
  Signatures out;
  for (const auto& [key, w] : watchers_) {
    if (w->workspace_id == workspace_id) out[key] = holderSignature(w->holders);
  }
  return out;
}

// A new watcher has no holders and is not started. The caller adds a holder and reconciles before
// it lets go of mu_. A project id that arrives later fills a blank one but does not replace a
// known one.
Service::Watcher& Service::getOrCreateWatcherLocked(const SessionScope& scope) {
  const std::string ws = base::Trimmed(scope.workspace_id);
  const std::string path = canonicalPath(scope.worktree_path);
  const std::string project = base::Trimmed(scope.workspace_project_id);
  auto& slot = watchers_[watcherKey(ws, path)];
  if (slot) {
    if (slot->workspace_project_id.empty() && !project.empty()) {
      slot->workspace_project_id = project;
    }
    return *slot;
  }
  slot = std::make_unique<Watcher>();
  slot->workspace_id = ws;
  slot->workspace_project_id = project;
  slot->worktree_path = path;
  slot->last_interest_at = now();
  return *slot;
}

void Service::reconcileWorkspaceLocked(const base::Context& ctx, const std::string& workspace_id,
                                       const Signatures* signatures) {
  // The pass runs over a copy of the keys, because a step may erase its own entry or evict
  // another.
  std::vector<std::string> keys;
  for (const auto& [key, w] : watchers_) {
    if (w->workspace_id == workspace_id) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    auto it = watchers_.find(key);
    if (it == watchers_.end()) continue;  // evicted earlier in this pass
    bool changed = signatures == nullptr;
    if (!changed) {
      // A key without a signature belongs to a watcher created during this call, which counts as
      // changed.
      auto sig = signatures->find(key);
      changed = sig == signatures->end() || sig->second != holderSignature(it->second->holders);
    }
    if (changed) it->second->last_interest_at = now();
    reconcileWatcherLocked(ctx, key, changed);
  }
  // Comes last so that it sees the slots freed in this pass; it considers waiting watchers of all
  // workspaces.
  promoteOverCapLocked(ctx);
}

// Brings one watcher in line with its holder list. With holders it is started, resumed or left
// waiting; without any, an inactive one is forgotten at once and an active one goes into grace.
void Service::reconcileWatcherLocked(const base::Context& ctx, const std::string& key,
                                     bool changed) {
  // Evicting another watcher leaves this reference valid. Erasing this key does not, so w must not
  // be used after that.
  Watcher& w = *watchers_.at(key);
  if (!w.holders.empty()) {
    w.grace_expires_at = {};
    if (!w.active) {
      // Only changed interest may evict. Otherwise two waiting watchers could push each other out
      // on every unrelated call; an unchanged one waits for promotion into a free slot.
      if (changed && acquireWatchSlotLocked(ctx, key)) {
        startWatcherLocked(ctx, key);
      } else {
        w.state = kStateOverCap;
      }
    } else if (w.state == kStateGrace) {
      w.state = kStateWatching;
      publishLocked(ctx, w, kWatchInterestChanged);
    } else if (changed) {
      publishLocked(ctx, w, kWatchInterestChanged);
    }
    return;
  }
  if (!w.active) {
    watchers_.erase(key);
  } else if (w.state == kStateGrace) {
    // A deadline that is already set stays as it is, or frequent passes would keep an unheld watch
    // alive.
    if (w.grace_expires_at == TimePoint{}) w.grace_expires_at = graceExpiry();
  } else {
    w.state = kStateGrace;
    w.grace_expires_at = graceExpiry();
    publishLocked(ctx, w, kWatchInterestChanged);
  }
}

// Watchers in grace count too, as their watch is still running.
int Service::activeCountLocked() const {
  return static_cast<int>(std::count_if(watchers_.begin(), watchers_.end(),
                                        [](const auto& kv) { return kv.second->active; }));
}

// Returns whether `key` may start, evicting at most one watcher. One is enough, because starts
// happen only with a free slot and the active count cannot pass the cap.
bool Service::acquireWatchSlotLocked(const base::Context& ctx, const std::string& key) {
  if (activeCountLocked() < max_worktrees_) return true;
  const Watcher* victim = nullptr;
  std::string victim_key;
  for (const auto& [k, w] : watchers_) {
    if (!w->active || k == key || w->hasRuntimeHolder()) continue;
    if (victim == nullptr) {
      victim = w.get();
      victim_key = k;
      continue;
    }
    // A watcher in grace goes first; then the oldest interest.
    const bool w_idle = w->holders.empty();
    const bool v_idle = victim->holders.empty();
    // Grace outranks age: with a held since 0 s and b in grace since 1 s, b goes. On equal times
    // the first in key order stays the choice.
    if ((w_idle && !v_idle) ||
        (w_idle == v_idle && w->last_interest_at < victim->last_interest_at)) {
      victim = w.get();
      victim_key = k;
    }
  }
  if (victim == nullptr) {
    const Watcher& w = *watchers_.at(key);
    logger_.Warn(
        "session watch cap reached with no evictable watcher",
        {log::String("workspace_id", w.workspace_id), log::String("worktree", w.worktree_path),
         log::Int("max_worktrees", max_worktrees_)});
    return false;
  }
  // With no holders nobody waits for the victim, so it is forgotten; otherwise it stays listed and
  // can be promoted later. `victim` may dangle after this, which is why the key was copied.
  if (victim->holders.empty()) {
    removeWatcherLocked(ctx, victim_key);
  } else {
    demoteWatcherLocked(ctx, victim_key);
  }
  return true;
}

// Expects the caller to have secured a slot. A failed start leaves the watcher inactive in the
// error state, without an event and without using a slot, and promotion passes over that state.
void Service::startWatcherLocked(const base::Context& ctx, const std::string& key) {
  Watcher& w = *watchers_.at(key);
  if (!backend_) {
    w.active = true;
    w.state = kStateWatching;
    w.err.clear();
    publishLocked(ctx, w, kWatchStarted);
    return;
  }
  // The handler carries this number. A batch that arrives before Start returns waits on mu_ until
  // the number is stored below; a backend that called the handler from inside Start, on this
  // thread, would deadlock.
  const uint64_t generation = ++next_generation_;
  // Uses the service's context, not the caller's ctx, because the watch has to outlive the call
  // that started it.
  auto handle = backend_->Start(run_ctx_, w.worktree_path,
                                [this, key, generation](const std::vector<std::string>& paths) {
                                  recordChangedPaths(key, generation, paths);
                                });
  if (!handle) {
    w.state = kStateError;
    w.err = handle.error().message();
    logger_.Error("session watch start failed",
                  {log::String("workspace_id", w.workspace_id),
                   log::String("workspace_project_id", w.workspace_project_id),
                   log::String("worktree", w.worktree_path), log::Err(handle.error())});
    return;
  }
  w.handle = *handle;
  w.generation = generation;
  w.active = true;
  w.state = kStateWatching;
  w.err.clear();
  logger_.Info("session watch started",
               {log::String("workspace_id", w.workspace_id),
                log::String("workspace_project_id", w.workspace_project_id),
                log::String("worktree", w.worktree_path),
                log::Int("holder_count", static_cast<int64_t>(w.holders.size()))});
  publishLocked(ctx, w, kWatchStarted);
}

void Service::removeWatcherLocked(const base::Context& ctx, const std::string& key) {
  auto it = watchers_.find(key);
  if (it == watchers_.end()) return;
  // The entry leaves the map first, while this local owner keeps the watcher alive for the log
  // line and the event.
  std::unique_ptr<Watcher> w = std::move(it->second);
  watchers_.erase(it);
  if (w->handle) w->handle->Stop();
  w->handle.reset();
  w->active = false;
  logger_.Info("session watch stopped",
               {log::String("workspace_id", w->workspace_id),
                log::String("workspace_project_id", w->workspace_project_id),
                log::String("worktree", w->worktree_path)});
  publishLocked(ctx, *w, kWatchStopped);
}

// Ends the watch but keeps the entry, so the stopped event still lists the holders.
// last_interest_at is left alone and so keeps the watcher's place in the promotion order.
void Service::demoteWatcherLocked(const base::Context& ctx, const std::string& key) {
  Watcher& w = *watchers_.at(key);
  if (w.handle) w.handle->Stop();
  w.handle.reset();
  w.active = false;
  w.state = kStateOverCap;
  w.grace_expires_at = {};
  logger_.Warn("session watch demoted over cap",
               {log::String("workspace_id", w.workspace_id),
                log::String("workspace_project_id", w.workspace_project_id),
                log::String("worktree", w.worktree_path),
                log::Int("holder_count", static_cast<int64_t>(w.holders.size()))});
  publishLocked(ctx, w, kWatchStopped);
}

// Fills free slots across all workspaces, oldest interest first, and never evicts.
void Service::promoteOverCapLocked(const base::Context& ctx) {
  while (activeCountLocked() < max_worktrees_) {
    std::string best_key;
    const Watcher* best = nullptr;
    for (const auto& [k, w] : watchers_) {
      if (w->active || w->state != kStateOverCap || w->holders.empty()) continue;
      if (best == nullptr || w->last_interest_at < best->last_interest_at) {
        best = w.get();
        best_key = k;
      }
    }
    if (best == nullptr) return;
    startWatcherLocked(ctx, best_key);
    // The failed watcher is now in the error state. The pass ends here, and others still waiting
    // get their turn at the next reconcile or prune.
    if (!watchers_.at(best_key)->active) return;
  }
}

void Service::recordChangedPaths(const std::string& key, uint64_t generation,
                                 const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = watchers_.find(key);
  // The generation tells a restarted watch from its predecessor. The `active` test covers a
  // demoted watcher, which stays in the map with its old generation.
  if (it == watchers_.end() || it->second->generation != generation || !it->second->active) {
    return;  // the watch this batch came from is gone
  }
  std::vector<std::string> set = normalizeStringSet(paths);
  if (set.empty()) return;
  Watcher& w = *it->second;
  // Counted before the cut: 150 distinct paths publish 100 paths, a count of 150 and the truncated
  // flag.
  const size_t n = set.size();
  if (n > kMaxChangedPathsPerEvent) set.resize(kMaxChangedPathsPerEvent);
  w.last_event_at = now();
  w.last_changed_paths = set;
  publishLocked(base::Context::Background(), w, kWatchChanged, std::move(set), static_cast<int>(n),
                n > kMaxChangedPathsPerEvent);
}

// A failed publish is logged and nothing more: the state change that led here stands, and the
// event is not sent again.
void Service::publishLocked(const base::Context& ctx, const Watcher& w, const std::string& type,
                            std::vector<std::string> changed, int count, bool truncated) {
  if (!publisher_) return;
  WatchEvent ev{.workspace_id = w.workspace_id,
                .workspace_project_id = w.workspace_project_id,
                .type = type,
                .worktree_path = w.worktree_path,
                .changed_paths = std::move(changed),
                .changed_path_count = count,
                .changed_paths_truncated = truncated};
  ev.holders = sortedHolders(w.holders);
  if (auto s = publisher_->PublishWatchEvent(ctx, ev); !s) {
    logger_.Warn("session watch publish failed", {log::String("workspace_id", w.workspace_id),
                                                  log::String("worktree", w.worktree_path),
                                                  log::String("type", type), log::Err(s.error())});
  }
}

}  // namespace velmora::worktreewatch
