// The worktree watch service: one file watch per (workspace, worktree) for as
// long as someone holds it, and the "workspace.watch.*" events about it.
//
// Holders are client surfaces (DeclareSurface names the sessions a surface
// shows) and running turns (HoldRuntime/ReleaseRuntime around a turn). At
// most `max_worktrees` (16) watches run at once; a watch whose last holder
// left keeps running for the grace period (60 s) and is picked up again
// without a restart if a holder comes back; a worktree that finds no free
// slot waits "over_cap" and may displace one that only surfaces hold, never
// one that a turn holds.
//
//   auto svc = NewService({.resolver = resolver, .backend = backend, .publisher = pub});
//   svc->DeclareSurface(ctx, "ws_1", "tab-1", "user_1", "", {"sess_1"}, {"files"});
//   svc->HoldRuntime(ctx, "ws_1", turn_id, "sess_1");
//   ...
//   svc->ReleaseRuntime(ctx, turn_id);
//   svc->PruneExpired(ctx);  // every 15 s
//   svc->Close();
//
// Thread-safety: thread-safe. One mutex guards all state and is held while
// the backend is started or stopped and while the publisher runs, so the
// publisher must never call back into the service, and a handle's Stop must
// never wait for its task (the task may be waiting for this mutex to deliver
// a batch). The resolver is called before the mutex is taken. Lock order:
// this service's mutex, then the event hub's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "resources/worktreewatch/watch_records.h"

namespace velmora::worktreewatch {

// Turns a session id into the worktree to watch. Fails with the store's
// not-found error for an unknown session or one of another workspace; an
// empty scope (no path) means the session has nothing to watch.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual base::Result<SessionScope> ResolveSession(const base::Context& ctx,
                                                    const std::string& workspace_id,
                                                    const std::string& session_id) = 0;
};

// One batch of changed paths, relative to the worktree root: never empty,
// distinct, sorted in byte order.
using ChangeHandler = std::function<void(const std::vector<std::string>& paths)>;

// A running watch. Stop only signals the watch's task and returns at once.
class WatchHandle {
 public:
  virtual ~WatchHandle() = default;
  virtual void Stop() = 0;
};

// Watches directory trees. Start returns promptly (the walk happens on the
// watch's own task) and the task calls the handler with batches until the
// context ends or the handle is stopped. Close ends every watch the backend
// started and waits for their tasks; it is called once, by the service that
// owns the backend, without the service's lock held.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<std::shared_ptr<WatchHandle>> Start(const base::Context& ctx,
                                                           const std::string& worktree_path,
                                                           ChangeHandler handler) = 0;
  virtual void Close() {}
};

// Puts watch events on the workspace's event stream. Must not call back into
// the service.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual base::Status PublishWatchEvent(const base::Context& ctx, const WatchEvent& ev) = 0;
};

// What the turn pipeline needs: hold the worktree of a turn's session while
// the turn runs, release it once the turn's results are stored.
class RuntimeHolder {
 public:
  virtual ~RuntimeHolder() = default;
  // Resolver failures come back unchanged; blank ids and sessions without a
  // worktree are no failure and hold nothing.
  virtual base::Status HoldRuntime(const base::Context& ctx, const std::string& workspace_id,
                                   const std::string& owner_id, const std::string& session_id) = 0;
  // Drops every runtime holder of `owner_id` (the turn id).
  virtual void ReleaseRuntime(const base::Context& ctx, const std::string& owner_id) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Construction values; zero or negative sizes and periods take the defaults.
struct ServiceOptions {
  std::shared_ptr<Resolver> resolver;     // none: every declaration is a no-op
  std::shared_ptr<Backend> backend;       // none: watchers run without watching
  std::shared_ptr<Publisher> publisher;   // none: nothing is published
  std::optional<log::Logger> logger;      // default: the process logger
  std::chrono::nanoseconds grace_ttl{0};  // default 60 s
  int max_worktrees = 0;                  // default 16
  Clock now;                              // default: the system clock
};

inline constexpr std::chrono::seconds kDefaultGraceTTL{60};
inline constexpr int kDefaultMaxWorktrees = 16;
inline constexpr size_t kMaxChangedPathsPerEvent = 100;

class Service : public RuntimeHolder {
 public:
  explicit Service(ServiceOptions options);
  // Closes.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Replaces the surface's holders in the workspace by one per declared
  // session that has a worktree. Resolver failures are returned unchanged
  // and change nothing.
  base::Status DeclareSurface(const base::Context& ctx, const std::string& workspace_id,
                              const std::string& surface_id, const std::string& actor_id,
                              const std::string& client_kind,
                              const std::vector<std::string>& session_ids,
                              const std::vector<std::string>& panels);
  // Drops the surface's holders in the workspace (the hub forgot it).
  void SurfaceDisconnected(const base::Context& ctx, const std::string& workspace_id,
                           const std::string& surface_id);

  base::Status HoldRuntime(const base::Context& ctx, const std::string& workspace_id,
                           const std::string& owner_id, const std::string& session_id) override;
  void ReleaseRuntime(const base::Context& ctx, const std::string& owner_id) override;

  // Stops watchers whose grace has run out, then promotes waiting ones.
  void PruneExpired(const base::Context& ctx);

  // Every watcher, sorted by worktree path, then workspace id; [] after Close.
  std::vector<WatcherDiagnostics> Snapshot();

  // Stops every watch and forgets every watcher without publishing, then
  // waits (with the lock released) for every backend task to end. Later
  // calls of any operation are harmless no-ops.
  void Close();

 private:
  struct Holder;
  struct Watcher;
  using Signatures = std::map<std::string, std::string>;

  std::chrono::system_clock::time_point now() const;
  std::chrono::system_clock::time_point graceExpiry() const;
  Signatures captureHolderSignatures(const std::string& workspace_id) const;
  Watcher& getOrCreateWatcherLocked(const SessionScope& scope);
  void reconcileWorkspaceLocked(const base::Context& ctx, const std::string& workspace_id,
                                const Signatures* signatures);
  void reconcileWatcherLocked(const base::Context& ctx, const std::string& key, bool changed);
  bool acquireWatchSlotLocked(const base::Context& ctx, const std::string& key);
  void startWatcherLocked(const base::Context& ctx, const std::string& key);
  void removeWatcherLocked(const base::Context& ctx, const std::string& key);
  void demoteWatcherLocked(const base::Context& ctx, const std::string& key);
  void promoteOverCapLocked(const base::Context& ctx);
  int activeCountLocked() const;
  void recordChangedPaths(const std::string& key, uint64_t generation,
                          const std::vector<std::string>& paths);
  void publishLocked(const base::Context& ctx, const Watcher& w, const std::string& type,
                     std::vector<std::string> changed = {}, int count = 0, bool truncated = false);

  std::mutex mu_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<Publisher> publisher_;
  log::Logger logger_;
  std::chrono::nanoseconds grace_ttl_;
  int max_worktrees_;
  Clock now_;
  base::Context run_ctx_;
  base::Context::CancelFunc run_cancel_;
  bool closed_ = false;
  uint64_t next_generation_ = 0;
  // Key: workspace id, NUL, canonical worktree path. Ordered, so passes over
  // a workspace visit its watchers in a stable order.
  std::map<std::string, std::unique_ptr<Watcher>> watchers_;
};

std::shared_ptr<Service> NewService(ServiceOptions options);

// Trimmed, made absolute against the working directory (kept as it is when
// that fails) and cleaned lexically; blank stays empty.
std::string canonicalPath(const std::string& path);

// Trimmed, without empty elements and repeats, sorted in byte order.
std::vector<std::string> normalizeStringSet(const std::vector<std::string>& values);

}  // namespace velmora::worktreewatch
