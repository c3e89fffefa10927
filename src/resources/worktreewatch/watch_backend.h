// The watch backends: FsnotifyBackend listens to the kernel's inotify
// notifications on every directory of a worktree (up to a cap) and on its
// git directory, merges bursts with a trailing debounce, and compares full
// snapshots on a slower period to catch what notifications missed;
// PollingBackend only compares snapshots. FsnotifyBackend hands a watch to
// its PollingBackend when inotify cannot be opened at all.
//
//   auto backend = NewFsnotifyBackend({});  // 300 ms, 30 s, 20000 entries, 4096 dirs
//   auto handle = backend->Start(ctx, "/repo", [](const std::vector<std::string>& paths) {
//     // {"a.txt", ".git/HEAD"}: relative, distinct, sorted, never empty
//   });
//   (*handle)->Stop();  // returns at once
//   backend->Close();   // waits for every watch task
//
// Each watch runs on one task of the backend's task group and calls its
// handler from there, one batch at a time. Stop never waits for the task,
// since the task may be blocked handing a batch to the one stopping it; the
// task wakes from its poll through an eventfd and ends on its own. Close
// joins every task.
//
// Thread-safety: thread-safe; the configuration is read-only after
// construction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "resources/worktreewatch/watch_service.h"

namespace velmora::worktreewatch {

// Start on a path that exists but is not a directory.
inline const base::Error ErrInvalidArgument = base::Error::New("invalid argument");

inline constexpr std::chrono::milliseconds kDefaultDebounce{300};
inline constexpr std::chrono::seconds kDefaultFallbackInterval{30};
inline constexpr std::chrono::seconds kDefaultPollInterval{2};

// Zero or negative values take the defaults.
struct FsnotifyBackendOptions {
  std::chrono::nanoseconds debounce{0};           // default 300 ms
  std::chrono::nanoseconds fallback_interval{0};  // default 30 s
  int max_entries = 0;                            // default 20000
  int max_watched_dirs = 0;                       // default 4096
  std::optional<log::Logger> logger;              // default: the process logger
  // Opens the notification watcher; inotify_init1 when empty. Tests give
  // one that fails to see the polling fallback.
  std::function<base::Result<int>()> open_watcher;
};

class PollingBackend : public Backend {
 public:
  // interval: 2 s when not positive; max_entries: 20000 when not positive.
  PollingBackend(std::chrono::nanoseconds interval, int max_entries,
                 std::optional<log::Logger> logger = std::nullopt);
  ~PollingBackend() override;

  base::Result<std::shared_ptr<WatchHandle>> Start(const base::Context& ctx,
                                                   const std::string& worktree_path,
                                                   ChangeHandler handler) override;
  void Close() override;

 private:
  std::chrono::nanoseconds interval_;
  int max_entries_;
  log::Logger logger_;
  base::TaskGroup tasks_;
};

class FsnotifyBackend : public Backend {
 public:
  explicit FsnotifyBackend(FsnotifyBackendOptions options);
  ~FsnotifyBackend() override;

  base::Result<std::shared_ptr<WatchHandle>> Start(const base::Context& ctx,
                                                   const std::string& worktree_path,
                                                   ChangeHandler handler) override;
  void Close() override;

 private:
  std::chrono::nanoseconds debounce_;
  std::chrono::nanoseconds fallback_interval_;
  int max_entries_;
  int max_watched_dirs_;
  log::Logger logger_;
  std::function<base::Result<int>()> open_watcher_;
  PollingBackend fallback_;
  base::TaskGroup tasks_;
};

std::shared_ptr<FsnotifyBackend> NewFsnotifyBackend(FsnotifyBackendOptions options = {});

}  // namespace velmora::worktreewatch
