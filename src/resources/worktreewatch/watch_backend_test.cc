/*
 * Drives both backends, the snapshot helpers and the service over real temporary directories, git
 * commands and inotify. A typical test builds a Watch, prepares the tree, calls Start, changes
 * files and then reads what the backend's task has put into Batches, whose mutex orders the two
 * threads. Start comes after the preparation, so that what exists by then belongs to the first
 * snapshot and is not reported. Absence is shown with a sentinel file written last: once it has
 * arrived, the earlier changes have had their chance to show up.
 */
#include "resources/worktreewatch/watch_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/log/testing.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "resources/worktreewatch/tree_snapshot.h"

namespace velmora::worktreewatch {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Paths = std::vector<std::string>;

// Collects batches; a gate lets a test hold the watch's task inside the
// handler. Paths of readiness probes ("probe-N") are noted apart and left
// out of the batches.
class Batches {
 public:
  // The handler runs on the watch's task and captures this, so the Batches object must outlive
  // that task; ~Watch ensures it by closing the backend before its members go.
  ChangeHandler Handler() {
    return [this](const Paths& paths) {
      std::unique_lock lock(mu_);
      Paths kept;
      for (const auto& p : paths) {
        // A batch {"a.txt", "probe-3"} is kept as {"a.txt"}, and one of probes alone leaves no
        // entry, so tests can compare whole batches and count them without regard to how many
        // probes Start needed.
        if (p.starts_with("probe-")) {
          probes_.insert(p);
        } else {
          kept.push_back(p);
        }
      }
      if (!kept.empty()) {
        // Both vectors grow under one lock, so index i names the same batch in each.
        batches_.push_back(kept);
        times_.push_back(std::chrono::steady_clock::now());
      }
      // Waiters are told before the gate is checked, so a test can see a batch whose handler call
      // has not returned yet. The wait below gives up mu_ while it blocks, which keeps the other
      // methods usable in the meantime.
      cv_.notify_all();
      cv_.wait(lock, [&] { return !gated_; });
    };
  }
  // False when the patience runs out. Probes are never erased, so one that arrived before the call
  // counts at once.
  bool WaitProbe(const std::string& probe, std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return probes_.contains(probe); });
  }
  // Waits (up to 20 s) until some batch holds `path`; that batch, or empty.
  Paths WaitFor(const std::string& path) {
    std::unique_lock lock(mu_);
    Paths found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& b : batches_) {
        // Takes the oldest batch that holds the path. It is copied under the lock, because the
        // task may append to batches_ as soon as the wait ends.
        if (std::find(b.begin(), b.end(), path) != b.end()) return found = b, true;
      }
      return false;
    });
    return found;
  }
  // Waits until `n` batches arrived; false after 20 s.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return batches_.size() >= n; });
  }
  std::vector<Paths> All() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  // Flattens the batches, for checks that must hold however the debounce happened to split the
  // changes.
  std::set<std::string> Union() {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& b : batches_) out.insert(b.begin(), b.end());
    return out;
  }
  // Throws std::out_of_range when batch i has not arrived, so wait for the batch first.
  std::chrono::steady_clock::time_point TimeOf(size_t i) {
    std::lock_guard lock(mu_);
    return times_.at(i);
  }
  // Closing the gate holds the next handler call, after it has recorded its batch; opening it
  // releases a call that is already held.
  void Gate(bool on) {
    std::lock_guard lock(mu_);
    gated_ = on;
    cv_.notify_all();
  }
  // Forgets only what has been delivered so far. A change made earlier but still being debounced
  // can arrive afterwards.
  void Clear() {
    std::lock_guard lock(mu_);
    batches_.clear();
    times_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Paths> batches_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::set<std::string> probes_;
  bool gated_ = false;
};

// Appends, so writing to an existing file alters its size as well: "0" followed by a write of "1"
// gives "01". The temporary stream is closed at the end of the statement, so the data is in the
// file when the call returns.
void Write(const std::string& path, const std::string& body = "x") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << body;
}

// Identity and signing are given on the command line so that commits work whatever the machine's
// git configuration says. A failed ASSERT leaves only this function; the calling test records the
// failure and runs on.
void Git(const std::string& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   dir,
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@example.test",
                                   "-c",
                                   "commit.gpgsign=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), {.argv = argv});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->err;
}

bool Contains(const Paths& batch, const std::string& path) {
  return std::find(batch.begin(), batch.end(), path) != batch.end();
}

// Every batch: non-empty, distinct, sorted.
void ExpectWellFormed(const std::vector<Paths>& batches) {
  for (const auto& b : batches) {
    EXPECT_FALSE(b.empty());
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
    // The sort check alone would accept {"a", "a"}; the set drops the repeat, and the sizes 1 and
    // 2 then differ.
    EXPECT_EQ(std::set<std::string>(b.begin(), b.end()).size(), b.size());
  }
}

// One backend with one watch, its captured log and its batches. The constructor only builds the
// backend, which leaves the test free to fill the directory before Start.
struct Watch {
  explicit Watch(FsnotifyBackendOptions opts = {}, std::string root = "") {
    // An hour outlasts any test, so a change that arrives must have come from notifications. Tests
    // about the comparison or about polling set a short interval themselves.
    if (opts.fallback_interval == std::chrono::nanoseconds::zero()) {
      opts.fallback_interval = std::chrono::hours(1);  // notifications only
    }
    opts.logger = log::Logger(capture);
    backend = NewFsnotifyBackend(std::move(opts));
    this->root = root.empty() ? dir.path() : root;
  }
  // Starts the watch and returns once it reports changes: a probe file is
  // written until one comes back, so the watch has registered its
  // directories and taken its first snapshot.
  void Start() {
    auto h = backend->Start(base::Context::Background(), root, batches.Handler());
    ASSERT_TRUE(h.has_value()) << h.error().message();
    handle = *h;
    // A probe written before the first snapshot becomes part of it and is never reported, so each
    // try uses a new name. 40 tries of 500 ms give the watch up to 20 s, and each try is longer
    // than the default debounce of 300 ms.
    for (int i = 0; i < 40; ++i) {
      const std::string probe = "probe-" + std::to_string(i);
      Write(root + "/" + probe);
      if (batches.WaitProbe(probe, milliseconds(500))) return;
    }
    FAIL() << "the watch never reported a change";
  }
  // Matches the complete message text, so rewording a log line in the backend breaks the tests
  // that ask for it.
  bool Logged(const std::string& message) {
    for (const auto& r : capture->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }
  // The gate has to open first: Close joins the task, and a task held in the handler would never
  // end. The batches are checked after the join, when no more can be added.
  ~Watch() {
    batches.Gate(false);
    backend->Close();
    ExpectWellFormed(batches.All());
  }

  base::testing::TempDir dir;
  // The watched directory: the own temporary one, or another that the test passed in.
  std::string root;
  std::shared_ptr<log::testing::CaptureHandler> capture =
      std::make_shared<log::testing::CaptureHandler>();
  std::shared_ptr<FsnotifyBackend> backend;
  std::shared_ptr<WatchHandle> handle;
  Batches batches;
};

TEST(WatchBackendTest, StartRefusesWhatIsNotADirectory) {
  base::testing::TempDir dir;
  const std::string file = dir.Write("f.txt", "x");
  auto fsnotify = NewFsnotifyBackend({});
  PollingBackend polling(milliseconds(50), 0);
  for (Backend* b : {static_cast<Backend*>(fsnotify.get()), static_cast<Backend*>(&polling)}) {
    auto missing = b->Start(base::Context::Background(), dir.File("nope"), [](const Paths&) {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("No such file or directory"), std::string::npos);
    auto regular = b->Start(base::Context::Background(), file, [](const Paths&) {});
    ASSERT_FALSE(regular);
    EXPECT_TRUE(base::Is(regular.error(), ErrInvalidArgument));
    // A blank path is no error: Start succeeds with a null handle, so a caller must test the
    // pointer before it calls Stop.
    auto empty = b->Start(base::Context::Background(), "  ", [](const Paths&) {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, nullptr);
  }
}

TEST(WatchBackendTest, ABurstOfWritesIsOneBatchOneDebounceAfterTheLastWrite) {
  Watch w;
  w.dir.Write("a.txt", "0");
  w.Start();
  const auto first_write = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_write;
  for (int i = 0; i < 3; ++i) {
    // Taken before the write, so the interval measured below includes the write itself and cannot
    // come out shorter than the real pause.
    last_write = std::chrono::steady_clock::now();
    Write(w.dir.File("a.txt"), std::to_string(i));
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(w.batches.WaitFor("a.txt"), Paths{"a.txt"});
  // Trailing: never before one debounce after the last write.
  EXPECT_GE(w.batches.TimeOf(0) - last_write, kDefaultDebounce);
  // Had the burst been split, its second part would be delivered ahead of this file or together
  // with it. Waiting for the sentinel therefore makes the count below final: one batch for the
  // burst and one for the sentinel.
  Write(w.dir.File("zz-sentinel"));
  w.batches.WaitFor("zz-sentinel");
  // One batch for the burst, unless a stalled machine spread the writes
  // over more than a debounce period.
  if (last_write - first_write < kDefaultDebounce - milliseconds(50)) {
    EXPECT_EQ(w.batches.All().size(), 2u);
  }
}

TEST(WatchBackendTest, CreatedDirectoriesArriveWholeAndAreWatchedAfterwards) {
  Watch w;
  base::testing::TempDir outside;
  w.Start();
  // The files follow so quickly that they may exist before the new directories have a watch of
  // their own. Their paths must be reported all the same.
  fs::create_directories(w.dir.File("d/sub"));
  Write(w.dir.File("d/x"));
  Write(w.dir.File("d/sub/y"));
  fs::create_directories(w.dir.File("d/node_modules/pkg"));
  Paths batch = w.batches.WaitFor("d/sub/y");
  for (const char* p : {"d", "d/x", "d/sub", "d/sub/y"}) EXPECT_TRUE(Contains(batch, p)) << p;
  for (const auto& p : batch) EXPECT_EQ(p.find("node_modules"), std::string::npos) << p;

  w.batches.Clear();
  // An exact match shows that d/sub now has its own watch: the edit brings just the file, not its
  // parent directories again.
  Write(w.dir.File("d/sub/y"), "again");
  EXPECT_EQ(w.batches.WaitFor("d/sub/y"), Paths{"d/sub/y"});

  // A directory moved in from outside counts as created.
  Write(outside.File("m/inner.txt"));
  // The kernel announces the move of the directory, not the files that came along in it, so the
  // backend has to find inner.txt by itself.
  fs::rename(outside.File("m"), w.dir.File("moved"));
  batch = w.batches.WaitFor("moved/inner.txt");
  EXPECT_TRUE(Contains(batch, "moved"));
  w.batches.Clear();
  Write(w.dir.File("moved/inner.txt"), "edit");
  EXPECT_EQ(w.batches.WaitFor("moved/inner.txt"), Paths{"moved/inner.txt"});

  // A removal and a rename away are reported.
  w.batches.Clear();
  fs::remove(w.dir.File("d/x"));
  fs::rename(w.dir.File("moved/inner.txt"), outside.File("gone.txt"));
  Write(w.dir.File("zz-sentinel"));
  std::set<std::string> seen;
  ASSERT_FALSE(w.batches.WaitFor("zz-sentinel").empty());
  // The removal and the rename may fall into separate batches, hence the union and not a single
  // batch.
  seen = w.batches.Union();
  EXPECT_TRUE(seen.contains("d/x"));
  EXPECT_TRUE(seen.contains("moved/inner.txt"));
}

TEST(WatchBackendTest, SkippedNamesInAnyCaseAndPermissionChangesReportNothing) {
  Watch w({.debounce = milliseconds(50)});
  // Made before Start, so the creation of src and the others belongs to the first snapshot. The
  // pairs that differ only in case need a case-sensitive file system.
  for (const char* d :
       {"node_modules", "NODE_MODULES", "Dist", ".Next", "BUILD", ".cache", ".turbo", "src"}) {
    fs::create_directories(w.dir.File(d));
  }
  const std::string script = w.dir.Write("src/run.sh", "echo");
  w.Start();
  for (const char* p : {"node_modules/a.js", "NODE_MODULES/b.js", "Dist/c", ".Next/d", "BUILD/e",
                        ".cache/f", ".turbo/g"}) {
    Write(w.dir.File(p));
  }
  fs::create_directories(w.dir.File("src/Node_Modules"));
  Write(w.dir.File("src/Node_Modules/deep.js"));
  // Notifications stay silent about such a file, while snapshotTree records it. No comparison gets
  // in the way here, since the periodic one is an hour off.
  Write(w.dir.File("build"));  // a file named like a skipped directory
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // Twice the debounce, so a path reported by mistake would get out before the sentinel is even
  // written.
  std::this_thread::sleep_for(milliseconds(100));
  Write(w.dir.File("zz-sentinel"));
  ASSERT_FALSE(w.batches.WaitFor("zz-sentinel").empty());
  EXPECT_EQ(w.batches.Union(), (std::set<std::string>{"zz-sentinel"}));
}

TEST(WatchBackendTest, GitMetadataChangesAppearUnderDotGitAndNothingElseOfIt) {
  Watch w({.debounce = milliseconds(100)});
  Git(w.dir.path(), {"init", "-q", "-b", "main"});
  Write(w.dir.File("a.txt"));
  Git(w.dir.path(), {"add", "a.txt"});
  Git(w.dir.path(), {"commit", "-q", "-m", "first"});
  w.Start();

  // Each git step touches a different metadata file: add rewrites the index, commit appends to
  // logs/HEAD, and checkout of a new branch rewrites HEAD. Waiting after each step keeps them from
  // merging into one burst.
  Write(w.dir.File("a.txt"), "change");
  Git(w.dir.path(), {"add", "a.txt"});
  EXPECT_TRUE(Contains(w.batches.WaitFor(".git/index"), ".git/index"));
  Git(w.dir.path(), {"commit", "-q", "-m", "second"});
  EXPECT_FALSE(w.batches.WaitFor(".git/logs/HEAD").empty());
  Git(w.dir.path(), {"checkout", "-q", "-b", "topic"});
  EXPECT_FALSE(w.batches.WaitFor(".git/HEAD").empty());
  // Git also writes objects, refs and lock files during these steps. Anything like .git/index.lock
  // or .git/refs/heads/topic in a batch fails here.
  for (const std::string& p : w.batches.Union()) {
    if (!p.starts_with(".git")) continue;
    EXPECT_TRUE(p == ".git/HEAD" || p == ".git/index" || p == ".git/logs/HEAD" ||
                p == ".git/ORIG_HEAD")
        << p;
  }
}

TEST(WatchBackendTest, ALinkedWorktreeWatchesItsOwnGitDirectory) {
  base::testing::TempDir repo_dir;
  const std::string repo = repo_dir.File("repo");
  fs::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  Write(repo + "/a.txt");
  Git(repo, {"add", "a.txt"});
  Git(repo, {"commit", "-q", "-m", "first"});
  const std::string linked = repo_dir.File("repo.worktrees/worktree-session-1");
  // In a linked worktree .git is a file that points to a directory inside the main repository,
  // named after the last part of the worktree's path.
  Git(repo, {"worktree", "add", "-q", "-b", "velmora/worktrees/worktree-session-1", linked});
  EXPECT_EQ(resolveGitDir(linked), repo + "/.git/worktrees/worktree-session-1");

  Watch w({.debounce = milliseconds(100)}, linked);
  w.Start();
  Write(linked + "/b.txt");
  Git(linked, {"add", "b.txt"});
  Git(linked, {"commit", "-q", "-m", "in the worktree"});
  // The metadata lies outside the watched root, yet it is reported under .git/, just as for an
  // ordinary repository.
  EXPECT_FALSE(w.batches.WaitFor(".git/logs/HEAD").empty());
  EXPECT_TRUE(w.batches.Union().contains("b.txt"));
  EXPECT_TRUE(w.batches.Union().contains(".git/index"));
}

TEST(WatchBackendTest, GitDirResolution) {
  base::testing::TempDir dir;
  struct Case {
    std::string dot_git;  // file content; "<dir>" makes a directory; "" none
    std::string want;     // relative to the temp dir; "" none
  } cases[] = {
      {"", ""},
      {"<dir>", "w/.git"},
      {"gitdir: /abs/x/.git/worktrees/w\n", "/abs/x/.git/worktrees/w"},
      {"  gitdir:   ../main/.git/worktrees/w  \n", "main/.git/worktrees/w"},
      {"gitdir:   ", ""},
      {"not a gitdir line", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets a parent directory of its own, so a "../" target stays apart from the other
    // cases. For the fourth one, root is c3/w and "../main/.git/worktrees/w" becomes
    // c3/main/.git/worktrees/w.
    const std::string root = dir.File("c" + std::to_string(i++) + "/w");
    fs::create_directories(root);
    if (c.dot_git == "<dir>") {
      fs::create_directories(root + "/.git");
    } else if (!c.dot_git.empty()) {
      Write(root + "/.git", c.dot_git);
    }
    std::string want = c.want;
    if (!want.empty() && want.front() != '/')
      want = fs::path(root).parent_path().string() + "/" + want;
    EXPECT_EQ(resolveGitDir(root), want) << c.dot_git;
  }
}

TEST(WatchBackendTest, SnapshotsRecordTypesSizesAndTimesButNotPermissionsWithinTheCap) {
  base::testing::TempDir dir;
  for (int i = 0; i < 10; ++i) dir.Write("f" + std::to_string(i), "x");
  dir.Write("node_modules/skip.js", "x");
  dir.Write("build", "a file named like a skipped directory is recorded");
  dir.Write(".git/HEAD", "ref: refs/heads/main\n");
  dir.Write(".git/objects/ab/cd", "x");
  fs::create_symlink("/etc", dir.File("link"));

  TreeSnapshot all;
  ASSERT_TRUE(snapshotTree(dir.path(), dir.File(".git"), 0, all));
  EXPECT_TRUE(all.contains("build"));
  EXPECT_TRUE(all.contains(".git/HEAD"));
  EXPECT_FALSE(all.contains("node_modules"));
  EXPECT_FALSE(all.contains(".git/objects/ab/cd"));
  // The mode holds the file type without permission bits, which is why the chmod further down
  // yields no difference.
  EXPECT_EQ(all.at("link").mode, static_cast<uint32_t>(S_IFLNK));  // not followed
  EXPECT_EQ(all.size(), 13u);  // 10 files, build, link, .git/HEAD... and nothing below /etc

  TreeSnapshot capped;
  // The walk goes in name order, so "build" comes before f0 to f3 and uses up one of the five
  // entries. Git metadata is added on top of the cap.
  ASSERT_TRUE(snapshotTree(dir.path(), dir.File(".git"), 5, capped));
  EXPECT_EQ(capped.size(), 6u);  // the first five of the walk and the git metadata
  for (const char* p : {"build", "f0", "f1", "f2", "f3", ".git/HEAD"}) {
    EXPECT_TRUE(capped.contains(p)) << p;
  }

  ASSERT_EQ(::chmod(dir.File("f0").c_str(), 0600), 0);
  TreeSnapshot after;
  ASSERT_TRUE(snapshotTree(dir.path(), dir.File(".git"), 0, after));
  EXPECT_TRUE(diffSnapshots(all, after).empty());

  // The new content changes the size from the single byte, so the difference shows even if both
  // writes get the same timestamp. With the removal and the new file, all three kinds of change
  // end up in one sorted list.
  dir.Write("f1", "longer");
  fs::remove(dir.File("f2"));
  dir.Write("new", "x");
  TreeSnapshot changed;
  ASSERT_TRUE(snapshotTree(dir.path(), dir.File(".git"), 0, changed));
  EXPECT_EQ(diffSnapshots(all, changed), (Paths{"f1", "f2", "new"}));

  // A root that cannot be read must give false, not an empty snapshot, which would compare as the
  // deletion of every file.
  TreeSnapshot missing;
  EXPECT_FALSE(snapshotTree(dir.File("nope"), "", 0, missing));
}

TEST(WatchBackendTest, DirectoryCapLeavesTheRestToThePeriodicComparison) {
  Watch w({.debounce = milliseconds(50),
           .fallback_interval = milliseconds(300),
           .max_watched_dirs = 2});
  for (const char* d : {"d1", "d2", "d3"}) fs::create_directories(w.dir.File(d));
  w.Start();
  EXPECT_TRUE(
      w.Logged("session watch directory cap reached, uncovered subtrees rely on fallback poll"));
  Write(w.dir.File("d3/late.txt"));  // d3 has no watch
  // Creating the file also changes the modification time of d3, so the comparison lists the
  // directory along with it.
  EXPECT_EQ(w.batches.WaitFor("d3/late.txt"), (Paths{"d3", "d3/late.txt"}));

  // A deletion reported by notifications leaves the snapshot too, so the
  // periodic comparison does not report it again.
  Write(w.dir.File("d1/x"));
  ASSERT_FALSE(w.batches.WaitFor("d1/x").empty());
  // Longer than the 300 ms period, so a comparison has taken d1/x into the snapshot before it is
  // deleted.
  std::this_thread::sleep_for(milliseconds(400));
  w.batches.Clear();
  fs::remove(w.dir.File("d1/x"));
  ASSERT_FALSE(w.batches.WaitFor("d1/x").empty());
  std::this_thread::sleep_for(milliseconds(700));  // two comparisons
  // A comparison that ran before the debounce may report it too; none
  // after the deletion's own batch does.
  const auto all = w.batches.All();
  // The batch from the notification is exactly {"d1/x"}. One from a comparison would name d1 too,
  // because the deletion changes that directory's modification time.
  auto own = std::find(all.begin(), all.end(), Paths{"d1/x"});
  ASSERT_NE(own, all.end());
  for (auto it = own + 1; it != all.end(); ++it) EXPECT_FALSE(Contains(*it, "d1/x"));
}

// The failure to open the watcher must not reach the caller: Start still has to return a working
// handle.
TEST(WatchBackendTest, FallsBackToPollingWhenNotificationsCannotOpen) {
  Watch w({.fallback_interval = milliseconds(100), .open_watcher = []() -> base::Result<int> {
             return base::Fail(base::Error::New("too many open files"));
           }});
  w.Start();
  EXPECT_TRUE(w.Logged("session watch os watcher unavailable, degrading to fallback poll"));
  Write(w.dir.File("p.txt"));
  // The root's own modification time changes as well, but the root is never named in a batch.
  EXPECT_EQ(w.batches.WaitFor("p.txt"), Paths{"p.txt"});
}

TEST(WatchBackendTest, StopNeverWaitsForATaskBusyInItsHandler) {
  for (bool polling : {false, true}) {
    SCOPED_TRACE(polling ? "polling" : "inotify");
    FsnotifyBackendOptions opts{.debounce = milliseconds(20),
                                .fallback_interval = milliseconds(50)};
    if (polling)
      opts.open_watcher = [] { return base::Result<int>(base::Fail(base::Error::New("no"))); };
    Watch w(std::move(opts));
    w.Start();
    w.batches.Gate(true);
    Write(w.dir.File("x"));
    ASSERT_TRUE(w.batches.WaitCount(1));  // the task now sits in the handler
    // Were Stop to wait for the task, the test would hang here, as the gate opens only after it.
    // The second call shows that Stop may be repeated.
    w.handle->Stop();                     // returns although the task is busy
    w.handle->Stop();
    w.batches.Gate(false);
    w.backend->Close();  // joins: nothing left running
    // Counted after the join, so the number can grow only if a task outlived Close. ~Watch closes
    // the backend once more, so Close has to bear repetition too.
    const size_t n = w.batches.All().size();
    Write(w.dir.File("y"));
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(w.batches.All().size(), n);
  }
}

TEST(WatchBackendTest, LostEventsAreRecoveredByAnImmediateComparison) {
  // The value stays in place if the file below cannot be opened.
  long max_queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued > 60000) GTEST_SKIP() << "queue too large to overflow quickly";
  Watch w({.debounce = milliseconds(20)});  // the periodic comparison is an hour away
  w.Start();
  w.batches.Gate(true);
  Write(w.dir.File("trigger"));
  ASSERT_TRUE(w.batches.WaitCount(1));  // the task is held; events queue up in the kernel
  // Each new file queues three events (create, modify, close), so this
  // overflows the kernel's queue several times over.
  const int files = static_cast<int>(max_queued);
  // With a limit of 16384 this makes 49152 events, three times what the queue holds, and the
  // kernel drops the surplus.
  for (int i = 0; i < files; ++i) std::ofstream(w.dir.File("f" + std::to_string(i))) << "x";
  w.batches.Gate(false);
  // The events of the last file are among those dropped, so only a full comparison can find it.
  // The periodic one being an hour away, its arrival within 20 s shows that the overflow itself
  // started a comparison.
  EXPECT_FALSE(w.batches.WaitFor("f" + std::to_string(files - 1)).empty());
  EXPECT_FALSE(w.batches.WaitFor("f0").empty());
}

// The service over real watches: a watch task that waits for the service's
// lock to deliver a batch while Close runs must neither deadlock Close nor
// be left running.
class TwoDirResolver : public Resolver {
 public:
  explicit TwoDirResolver(std::string base) : base_(std::move(base)) {}
  base::Result<SessionScope> ResolveSession(const base::Context&, const std::string& ws,
                                            const std::string& session) override {
    // Session "a" resolves to <base>/a; the other members keep their defaults.
    return SessionScope{
        .workspace_id = ws, .session_id = session, .worktree_path = base_ + "/" + session};
  }

 private:
  std::string base_;
};

// Holds the first "changed" event (and so the service's lock) until opened.
class GatedPublisher : public Publisher {
 public:
  // Runs on the watch's task. Only the first "changed" event blocks; other types and later changes
  // return at once. The wait gives up mu_, so WaitHolding and Open can proceed meanwhile.
  base::Status PublishWatchEvent(const base::Context&, const WatchEvent& ev) override {
    std::unique_lock lock(mu_);
    if (ev.type == kWatchChanged && !held_once_) {
      held_once_ = true;
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    return base::Ok();
  }
  // The flag stays set once an event has been held, even after Open.
  bool WaitHolding(std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [&] { return holding_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_once_ = false, holding_ = false, open_ = false;
};

TEST(WatchBackendTest, ServiceCloseWhileAWatchWaitsToDeliver) {
  base::testing::TempDir dir;
  fs::create_directories(dir.File("a"));
  fs::create_directories(dir.File("b"));
  auto publisher = std::make_shared<GatedPublisher>();
  auto backend = NewFsnotifyBackend({.debounce = milliseconds(20),
                                     .fallback_interval = std::chrono::hours(1),
                                     .logger = log::Logger()});
  auto svc = NewService({.resolver = std::make_shared<TwoDirResolver>(dir.path()),
                         .backend = backend,
                         .publisher = publisher,
                         .logger = log::Logger()});
  ASSERT_TRUE(svc->DeclareSurface(base::Context(), "ws", "tab", "u", "", {"a", "b"}, {}));
  // Until a's watch reports, it may still be registering.
  bool holding = false;
  for (int i = 0; i < 40 && !holding; ++i) {
    // Every pass appends to the same file, so each is a fresh change once the watch is registered.
    Write(dir.File("a/x"));
    holding = publisher->WaitHolding(milliseconds(500));
  }
  ASSERT_TRUE(holding);    // a's task holds the service lock
  Write(dir.File("b/y"));  // b's task will wait for that lock
  // Ten times the debounce, enough for b's task to reach the service's lock.
  std::this_thread::sleep_for(milliseconds(200));
  // Close needs a thread of its own, because it cannot finish before the publisher opens, and this
  // thread has to do that.
  std::thread closer([&] { svc->Close(); });
  std::this_thread::sleep_for(milliseconds(50));
  publisher->Open();
  // A deadlock between Close and b's task would show as a hang at this join.
  closer.join();  // Close has stopped and joined both watches
  EXPECT_TRUE(svc->Snapshot().empty());
}

}  // namespace
}  // namespace velmora::worktreewatch
