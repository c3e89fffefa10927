/*
 * Reports changed worktree paths to a handler, either by comparing snapshots at an interval or by
 * reading inotify events with that comparison as a periodic backstop. Start checks the root, then
 * leaves the work to a task that runs until its context is cancelled. In the inotify loop, events
 * become paths in a pending set, a debounce timer flushes the set to the handler, and each flush
 * updates the stored snapshot so that the next comparison does not repeat it. If the inotify or
 * wake descriptor cannot be opened, the polling backend takes over at the fallback interval.
 */
#include "resources/worktreewatch/watch_backend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/lexical_path.h"
#include "resources/worktreewatch/tree_snapshot.h"

namespace velmora::worktreewatch {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Directory watches; links are never followed.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB |
                                IN_DONT_FOLLOW | IN_ONLYDIR;

// Stop cancels the watch's context and does not join the task, so a handler call may still be
// running when it returns. The task holds its own copy of the cancel function.
class CancelHandle : public WatchHandle {
 public:
  explicit CancelHandle(base::Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void Stop() override {
    if (cancel_) cancel_();
  }

 private:
  base::Context::CancelFunc cancel_;
};

base::Error errnoError(std::string_view op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

// The checks both backends make before a watch starts: a canonical path
// (empty: nothing to watch) that names a directory.
base::Result<std::string> checkedRoot(const std::string& worktree_path) {
  std::string root = canonicalPath(worktree_path);
  if (root.empty()) return root;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::Fail(errnoError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(ErrInvalidArgument);
  return root;
}

// `path` relative to `base` when it lies within it ("" for `base` itself);
// nullopt when it lies outside. Both are clean absolute paths.
std::optional<std::string> relativeWithin(const std::string& base, const std::string& path) {
  if (path == base) return std::string();
  // The trailing slash keeps "/a/bc" from counting as inside "/a/b". The root "/" already ends in
  // one, and adding another would match nothing.
  const std::string prefix = base == "/" ? base : base + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

std::string lastPathElement(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Tests every segment, the last one included, whether it names a file or a directory:
// "src/build/x.o" is checked as "src", then "build", which matches. An empty path gives one empty
// segment and false.
bool hasSkippedSegment(const std::string& rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (isSkippedName(std::string_view(rel).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// A deadline already passed gives 0, so poll returns at once; 1.2 ms gives 2.
int timeoutMillis(SteadyClock::time_point now, SteadyClock::time_point at) {
  if (at <= now) return 0;
  // Rounded up, so the loop never wakes just before its deadline and spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  // The 60 s ceiling keeps the cast within int. A longer wait only means that the loop wakes,
  // finds nothing due and polls again.
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// The numbers arrive with defaults already applied by FsnotifyBackend. InotifyWatch keeps only a
// reference to this struct, so it must outlive Run.
struct InotifyConfig {
  std::chrono::nanoseconds debounce;
  std::chrono::nanoseconds fallback_interval;
  int max_entries;
  int max_watched_dirs;
  log::Logger logger;
};

// One watch's state; it belongs to the watch's task alone.
class InotifyWatch {
 public:
  // Both descriptors are borrowed: the task that calls Run closes them after it returns.
  InotifyWatch(const InotifyConfig& cfg, int fd, int wake_fd, std::string root,
               ChangeHandler handler)
      : cfg_(cfg),
        fd_(fd),
        wake_fd_(wake_fd),
        root_(std::move(root)),
        handler_(std::move(handler)) {}

  void Run(const base::Context& ctx) {
    if (ctx.Done()) return;
    git_dir_ = resolveGitDir(root_);
    // Watches come before the snapshot, so a change made between the two steps is already queued
    // as an event. In the other order it would wait for the next periodic comparison.
    dir_count_ = registerTreeWatches(root_, 0);
    registerGitDirWatches();
    if (auto s = snapshotTree(root_, git_dir_, cfg_.max_entries, snapshot_); !s) {
      cfg_.logger.Warn("session watch initial snapshot failed",
                       {log::String("worktree", root_), log::Err(s.error())});
      // With an empty baseline, the first comparison that succeeds reports every entry it finds as
      // added.
      snapshot_.clear();
    }
    auto next_tick = SteadyClock::now() + cfg_.fallback_interval;
    // The debounce timer: armed while paths are pending.
    bool debounce_armed = false;
    SteadyClock::time_point debounce_at{};
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    while (!ctx.Done()) {
      auto now = SteadyClock::now();
      auto wake_at = next_tick;
      // Sleeps until the earlier deadline: with the tick 30 s away and the debounce due in 200 ms,
      // poll waits 200 ms.
      if (debounce_armed && debounce_at < wake_at) wake_at = debounce_at;
      const int n = ::poll(fds, 2, timeoutMillis(now, wake_at));
      if (ctx.Done()) break;
      if (n < 0) {
        // Both deadlines are absolute times, so starting over after a signal neither loses nor
        // extends them.
        if (errno == EINTR) continue;
        osError(base::Errorf("poll: {}", std::strerror(errno)));
        break;
      }
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
        osError(base::Error::New("notification descriptor closed"));
        break;
      }
      if (fds[0].revents & POLLIN) {
        bool overflow = false;
        bool added = false;
        if (!readEvents(overflow, added)) break;
        if (added) {
          debounce_armed = true;
          // Each new batch moves the deadline back, so a burst of writes ends in one flush after
          // it goes quiet. The periodic comparison keeps its own deadline and still runs during a
          // long burst.
          debounce_at = SteadyClock::now() + cfg_.debounce;
        }
        // Events were lost: compare now instead of waiting for the period.
        if (overflow) compareSnapshots("session watch fallback snapshot failed");
      }
      // The clock is read again because the poll and the event handling above took time.
      now = SteadyClock::now();
      // The flush runs before the comparison when both are due, because it refreshes the
      // fingerprints of the paths it delivers. The other way round, the handler would get the same
      // changes twice.
      if (debounce_armed && now >= debounce_at) {
        debounce_armed = false;
        flushPending();
      }
      if (now >= next_tick) {
        compareSnapshots("session watch fallback snapshot failed");
        // Counted from this round and not from the missed deadline, so a long stall leads to one
        // comparison and not a series of them.
        next_tick = now + cfg_.fallback_interval;
      }
    }
    // Paths still pending are not delivered: the watch has ended.
  }

 private:
  void osError(const base::Error& err) {
    cfg_.logger.Warn("session watch os watcher error",
                     {log::String("worktree", root_), log::Err(err)});
  }

  // Reads every queued event. False when the stream can no longer be read.
  bool readEvents(bool& overflow, bool& added) {
    // The buffer is read through inotify_event pointers, hence the alignment. The kernel returns
    // whole events only, so none is split between two reads.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // This is the normal way out and needs a non-blocking descriptor. With a blocking one the
        // read after the last event would hang, and cancellation would go unnoticed.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        osError(base::Errorf("read: {}", std::strerror(errno)));
        return false;
      }
      if (n == 0) return true;
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // An event is a fixed header plus `len` bytes of name padded with zeros. "a.txt" comes
        // with len 16, so the step is 16 + 16 = 32 bytes, and strnlen cuts the padding off the
        // name.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // An overflow event carries the descriptor -1, so it has to be caught before the lookup in
        // dirs_, which would drop it.
        if (ev->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        auto dir = dirs_.find(ev->wd);
        if (dir == dirs_.end()) continue;
        std::string path = dir->second;
        if (ev->len > 0) {
          path += "/";
          path += std::string(ev->name, ::strnlen(ev->name, ev->len));
        }
        // The kernel sends this once a watch is gone, for instance after its directory was
        // deleted; the descriptor will bring no more events.
        if (ev->mask & IN_IGNORED) {
          dirs_.erase(dir);
          continue;
        }
        if (translateEvent(path, ev->mask)) added = true;
      }
    }
  }

  // Adds the paths the event stands for to the pending set; true when any.
  bool translateEvent(const std::string& raw, uint32_t mask) {
    const bool create = mask & (IN_CREATE | IN_MOVED_TO);
    const bool write = mask & (IN_MODIFY | IN_CLOSE_WRITE);
    const bool remove = mask & (IN_DELETE | IN_DELETE_SELF);
    const bool rename = mask & (IN_MOVED_FROM | IN_MOVE_SELF);
    // A permission change alone is not a change of the tree.
    if (!create && !write && !remove && !rename) return false;
    const std::string path = base::CleanPath(raw);
    // The git directory is tested before the root: inside the root its ".git" segment would be
    // skipped below, and outside the root the path would be dropped as foreign.
    if (!git_dir_.empty()) {
      if (auto rel = relativeWithin(git_dir_, path)) {
        if (*rel == "logs" && create) {
          registerGitDirWatches();  // the reflog directory was just made
          return false;
        }
        for (const std::string& name : kGitMetadataFiles) {
          if (*rel == name) {
            pending_.insert(".git/" + name);
            return true;
          }
        }
        // Other files in the git directory, such as "index.lock", are not reported. When git
        // renames that one to "index", the move arrives as an event for "index".
        return false;
      }
    }
    auto rel = relativeWithin(root_, path);
    // An empty relative path is an event on the root itself, which has no key in the snapshot.
    if (!rel || rel->empty() || hasSkippedSegment(*rel)) return false;
    // Recorded before the lstat below, so a path that has already vanished again is still
    // reported.
    pending_.insert(*rel);
    struct stat st;
    if (create && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // A directory created or moved in: watch it, and report what it already
      // holds, since its files may have been made before its watch existed.
      dir_count_ = registerTreeWatches(path, dir_count_);
      // The walk follows the registration: a file made in between is seen by the walk, by its
      // event or by both, and the set folds doubles into one.
      size_t collected = 0;
      const size_t cap = static_cast<size_t>(cfg_.max_entries);
      (void)walkTree(path, [&](const std::string& sub, const struct stat& sst) {
        if (S_ISDIR(sst.st_mode) && isSkippedName(lastPathElement(sub))) return WalkStep::kSkipDir;
        // The cap applies to this one directory's contents, not to the pending set as a whole.
        if (collected >= cap) return WalkStep::kStop;
        pending_.insert(*rel + "/" + sub);
        ++collected;
        return WalkStep::kContinue;
      });
    }
    return true;
  }

  // `count` goes up only when the watch was added, so a failed directory uses none of the cap.
  void addDir(const std::string& dir, int& count) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) {
      // ENOSPC is the user's watch limit; the periodic comparison covers
      // the directories left out.
      cfg_.logger.Debug("session watch add dir failed",
                        {log::String("dir", dir), log::Err(errnoError("add watch", dir, errno))});
      return;
    }
    // inotify returns the same descriptor for a directory it already watches. Registering a
    // directory again after a move within the tree therefore replaces its old path here.
    dirs_[wd] = dir;
    ++count;
  }

  // Takes the number of watches so far and returns the new one, so the cap spans all calls. With a
  // cap of 3 and subdirectories a, b and c, the directory itself, a and b are watched, and c sets
  // `hit` and ends the walk.
  int registerTreeWatches(const std::string& dir, int count) {
    bool hit = false;
    if (count >= cfg_.max_watched_dirs) {
      hit = true;
    } else {
      // walkTree visits only what lies below `dir`, so `dir` itself is added separately.
      addDir(dir, count);
      auto walked = walkTree(dir, [&](const std::string& rel, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) return WalkStep::kContinue;
        // Checked before the cap, so a skipped directory alone does not cause the warning.
        if (isSkippedName(lastPathElement(rel))) return WalkStep::kSkipDir;
        if (count >= cfg_.max_watched_dirs) {
          hit = true;
          return WalkStep::kStop;
        }
        addDir(dir + "/" + rel, count);
        return WalkStep::kContinue;
      });
      if (!walked) {
        cfg_.logger.Debug("session watch registration walk failed",
                          {log::String("dir", dir), log::Err(walked.error())});
      }
    }
    if (hit) {
      cfg_.logger.Warn(
          "session watch directory cap reached, uncovered subtrees rely on fallback poll",
          {log::String("worktree", dir), log::Int("max_watched_dirs", cfg_.max_watched_dirs),
           log::Duration("fallback_interval", cfg_.fallback_interval)});
    }
    return count;
  }

  // These watches do not count towards the cap. It can run again at any time, because adding an
  // existing watch yields the same descriptor; translateEvent relies on this when "logs" appears.
  void registerGitDirWatches() {
    if (git_dir_.empty()) return;
    // Directories are watched and not the files, since git replaces files such as HEAD and index
    // by renaming, and a watch on the old file would not see the new one.
    for (const std::string& dir : {git_dir_, git_dir_ + "/logs"}) {
      struct stat st;
      if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
      if (wd < 0) {
        cfg_.logger.Debug("session watch add git dir failed",
                          {log::String("dir", dir), log::Err(errnoError("add watch", dir, errno))});
        continue;
      }
      dirs_[wd] = dir;
    }
  }

  // Keeps the periodic comparison from reporting again what a batch did.
  void refreshFingerprint(const std::string& rel) {
    std::string file;
    // Snapshot keys start with ".git/" wherever the git directory lies: with git_dir_
    // "/r/.git/worktrees/x", the key ".git/HEAD" is looked up as "/r/.git/worktrees/x/HEAD".
    if (rel.starts_with(".git/")) {
      if (git_dir_.empty()) return;
      file = git_dir_ + "/" + rel.substr(5);
    } else {
      file = root_ + "/" + rel;
    }
    struct stat st;
    if (::lstat(file.c_str(), &st) == 0) {
      snapshot_[rel] = fingerprintOf(st);
    } else {
      // A deleted path leaves the snapshot as well, or the next comparison would report the
      // removal again.
      snapshot_.erase(rel);
    }
  }

  void flushPending() {
    if (pending_.empty()) return;
    std::vector<std::string> paths(pending_.begin(), pending_.end());  // sorted, distinct
    pending_.clear();
    // Fingerprints are taken before the handler runs, so a file written during the call differs
    // from the snapshot and is found by a later comparison.
    for (const std::string& p : paths) refreshFingerprint(p);
    handler_(paths);
  }

  void compareSnapshots(std::string_view failure_message) {
    TreeSnapshot next;
    if (auto s = snapshotTree(root_, git_dir_, cfg_.max_entries, next); !s) {
      cfg_.logger.Warn(failure_message, {log::String("worktree", root_), log::Err(s.error())});
      // The old snapshot stays in place, so the next comparison that succeeds covers the whole
      // time since.
      return;
    }
    std::vector<std::string> changed = diffSnapshots(snapshot_, next);
    snapshot_ = std::move(next);
    if (!changed.empty()) handler_(changed);
  }

  const InotifyConfig& cfg_;
  const int fd_;
  const int wake_fd_;
  const std::string root_;
  // Runs on the watch's own task, so no events are read during a call. If the kernel's queue fills
  // up meanwhile, the overflow event triggers a comparison.
  const ChangeHandler handler_;
  // Resolved once when Run starts; empty when there is no git directory, which turns off the git
  // handling.
  std::string git_dir_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor → directory
  int dir_count_ = 0;
  TreeSnapshot snapshot_;
  // A set, so the several events of one save become a single path.
  std::set<std::string> pending_;
};

base::Result<int> openInotify() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("inotify_init1: {}", std::strerror(errno)));
  return fd;
}

}  // namespace

// An interval or cap of zero or less selects the default.
PollingBackend::PollingBackend(std::chrono::nanoseconds interval, int max_entries,
                               std::optional<log::Logger> logger)
    : interval_(interval > std::chrono::nanoseconds::zero()
                    ? interval
                    : std::chrono::nanoseconds(kDefaultPollInterval)),
      max_entries_(max_entries > 0 ? max_entries : kDefaultMaxEntries),
      logger_(logger ? *logger : log::Default()) {}

PollingBackend::~PollingBackend() { Close(); }

void PollingBackend::Close() { tasks_.Join(); }

base::Result<std::shared_ptr<WatchHandle>> PollingBackend::Start(const base::Context& ctx,
                                                                 const std::string& worktree_path,
                                                                 ChangeHandler handler) {
  VM_ASSIGN_OR_RETURN(std::string root, checkedRoot(worktree_path));
  // An empty root is success with a null handle, so callers test the handle before they use it.
  if (root.empty()) return std::shared_ptr<WatchHandle>();
  auto [watch_ctx, cancel] = base::Context::WithCancel(ctx);
  // The task gets copies of everything it needs and does not touch the backend object.
  tasks_.Go("worktree-poll",
            [watch_ctx = watch_ctx, cancel = cancel, root, interval = interval_, cap = max_entries_,
             logger = logger_, handler = std::move(handler)](std::stop_token st) {
              // Turns a stop request for the task into a cancel of the context, which is what the
              // wait below watches. If the stop was already requested, the callback runs right
              // here.
              std::stop_callback on_stop(st, cancel);
              const std::string git_dir = resolveGitDir(root);
              TreeSnapshot current;
              // The baseline is taken on the task, so changes made before this point belong to it
              // and are not reported.
              if (auto s = snapshotTree(root, git_dir, cap, current); !s) {
                logger.Warn("session watch initial snapshot failed",
                            {log::String("worktree", root), log::Err(s.error())});
                current.clear();
              }
              while (!watch_ctx.WaitFor(interval)) {
                TreeSnapshot next;
                if (auto s = snapshotTree(root, git_dir, cap, next); !s) {
                  logger.Warn("session watch snapshot failed",
                              {log::String("worktree", root), log::Err(s.error())});
                  // Keeping `current` means that a root unreadable for a while does not look as if
                  // every path had been removed.
                  continue;
                }
                std::vector<std::string> changed = diffSnapshots(current, next);
                current = std::move(next);
                if (!changed.empty()) handler(changed);
              }
            });
  return std::shared_ptr<WatchHandle>(std::make_shared<CancelHandle>(cancel));
}

// Settings of zero or less select the defaults. fallback_ is built from other members, which
// requires them to be declared before it in the class, since members are initialised in that
// order.
FsnotifyBackend::FsnotifyBackend(FsnotifyBackendOptions options)
    : debounce_(options.debounce > std::chrono::nanoseconds::zero()
                    ? options.debounce
                    : std::chrono::nanoseconds(kDefaultDebounce)),
      fallback_interval_(options.fallback_interval > std::chrono::nanoseconds::zero()
                             ? options.fallback_interval
                             : std::chrono::nanoseconds(kDefaultFallbackInterval)),
      max_entries_(options.max_entries > 0 ? options.max_entries : kDefaultMaxEntries),
      max_watched_dirs_(options.max_watched_dirs > 0 ? options.max_watched_dirs
                                                     : kDefaultMaxWatchedDirs),
      logger_(options.logger ? *options.logger : log::Default()),
      open_watcher_(options.open_watcher ? std::move(options.open_watcher) : openInotify),
      fallback_(fallback_interval_, max_entries_, logger_) {}

FsnotifyBackend::~FsnotifyBackend() { Close(); }

// Watches that degraded to polling run in the fallback's tasks, so both groups have to be ended.
void FsnotifyBackend::Close() {
  fallback_.Close();
  tasks_.Join();
}

std::shared_ptr<FsnotifyBackend> NewFsnotifyBackend(FsnotifyBackendOptions options) {
  return std::make_shared<FsnotifyBackend>(std::move(options));
}

base::Result<std::shared_ptr<WatchHandle>> FsnotifyBackend::Start(const base::Context& ctx,
                                                                  const std::string& worktree_path,
                                                                  ChangeHandler handler) {
  VM_ASSIGN_OR_RETURN(std::string root, checkedRoot(worktree_path));
  if (root.empty()) return std::shared_ptr<WatchHandle>();
  base::Result<int> fd = open_watcher_();
  int wake_fd = -1;
  if (fd) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
      const int err = errno;
      ::close(*fd);
      // Stored in `fd` so that a missing eventfd takes the same way to the fallback as a missing
      // inotify descriptor.
      fd = base::Fail(base::Errorf("eventfd: {}", std::strerror(err)));
    }
  }
  if (!fd) {
    logger_.Warn("session watch os watcher unavailable, degrading to fallback poll",
                 {log::String("worktree", root), log::Duration("interval", fallback_interval_),
                  log::Err(fd.error())});
    // The caller gets the fallback's own handle. Moving the handler is fine because this branch
    // returns.
    return fallback_.Start(ctx, root, std::move(handler));
  }
  auto [watch_ctx, cancel] = base::Context::WithCancel(ctx);
  InotifyConfig cfg{.debounce = debounce_,
                    .fallback_interval = fallback_interval_,
                    .max_entries = max_entries_,
                    .max_watched_dirs = max_watched_dirs_,
                    .logger = logger_};
  tasks_.Go("worktree-watch", [watch_ctx = watch_ctx, cancel = cancel, cfg, fd = *fd, wake_fd, root,
                               handler = std::move(handler)](std::stop_token st) {
    std::stop_callback on_stop(st, cancel);
    {
      // Stop and Close end the watch by waking its poll.
      base::ContextCallback wake = watch_ctx.OnDone([wake_fd] {
        // An eventfd write takes exactly eight bytes. Nothing reads the value back, so the
        // descriptor stays readable and a wake sent before the loop reaches poll is not lost.
        const uint64_t one = 1;
        (void)!::write(wake_fd, &one, sizeof one);
      });
      InotifyWatch(cfg, fd, wake_fd, root, handler).Run(watch_ctx);
      // Has to come before wake_fd is closed: a callback running later would write to a number the
      // system may have given to another file.
      wake.Release();
    }
    // Closing the inotify descriptor also drops all its watches, so they are not removed one by
    // one.
    if (::close(fd) != 0) {
      cfg.logger.Debug("session watch watcher close failed",
                       {log::String("worktree", root), log::Err(errnoError("close", root, errno))});
    }
    ::close(wake_fd);
  });
  return std::shared_ptr<WatchHandle>(std::make_shared<CancelHandle>(cancel));
}

}  // namespace velmora::worktreewatch
