/*
 * Tests the attachment spool on a real file system. The fixture points TMPDIR at a fresh
 * directory, and the tests call Prepare and Finish, then read the resulting tree back from disk.
 * Numbering and removal depend on what earlier calls left there, so the order of the steps within
 * a test matters. For locking between processes, Peer runs this same program again, and the Serve
 * test answers its commands over pipes.
 */
#include "runnertool/acpexec/spool.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace velmora::acpexec {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// These ids must agree with the ones ScopeDir uses, or the path helpers would look into another
// chat's directory.
runnerproto::DispatchTurn Dispatch(std::string chat = "chat-1") {
  runnerproto::DispatchTurn d;
  d.turn_id = "turn-1";
  d.chat_id = std::move(chat);
  d.workspace_id = "ws-1";
  d.account_id = "acct-1";
  return d;
}

// The MIME type carries outer white space on purpose, so a test can see that Prepare trims it.
// Size and digest stay at their defaults; a test that wants them checked sets them itself.
runnerproto::AttachmentPayload Payload(std::string name, std::string data) {
  runnerproto::AttachmentPayload p;
  p.name = std::move(name);
  p.mime_type = " text/plain\n";
  p.data = std::move(data);
  return p;
}

// A file that cannot be opened also reads as the empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits, so comparing with 0700 also requires those to be off.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Gives each test a spool tree of its own and puts the process environment back afterwards, since
// TMPDIR is shared by every test in the program.
class AttachmentSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/acpspool-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    // The old value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // An unset TMPDIR is kept apart from an empty one, so the variable is removed again if it was
    // not there before.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    // Removal needs write and search permission on the directory. Errors go to ec, so a failed
    // clean-up does not fail the test.
    fs::permissions(tmp_, fs::perms::owner_all, ec);
    fs::remove_all(tmp_, ec);
  }

  fs::path SpoolDir() const { return tmp_ / AttachmentSpoolDirectoryName(); }
  // Builds the expected path from the public naming functions; the tests compare it with the
  // directory a turn reports.
  fs::path ScopeDir(const std::string& chat = "chat-1") const {
    return SpoolDir() / AttachmentScopeDirectoryName({"acct-1", "ws-1", chat});
  }
  // Lists whatever starts with "batch-", including entries a test planted by hand. Names hold
  // random uuids, so the sorted order makes comparisons stable but says nothing about the order of
  // admission.
  std::vector<std::string> Batches(const std::string& chat = "chat-1") const {
    std::vector<std::string> out;
    // With an error code, a scope directory that does not exist gives an empty list and no
    // exception, which is what a turn refused early leaves behind.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ScopeDir(chat), ec)) {
      std::string n = e.path().filename();
      if (n.starts_with("batch-")) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A failed Prepare is recorded as a test failure and yields a null turn. EXPECT is used because
  // ASSERT returns without a value and so cannot stand in a function that returns one.
  PreparedAttachments MustPrepare(const runnerproto::DispatchTurn& d) {
    auto p = spool_.Prepare(base::Context::Background(), d);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    return std::move(*p);
  }

  fs::path tmp_;
  // Empty when TMPDIR was not set at all.
  std::optional<std::string> old_tmpdir_;
  AttachmentLifetimes spool_;
};

// A second process of the same user, driven line by line over pipes: this
// very test program re-run with a filter that selects the helper below.
class Peer {
 public:
  Peer() {
    int to[2], from[2];
    // Close-on-exec keeps the original pipe ends out of the peer. If it inherited the write end of
    // its own input, it would never see end of file there; the copies dup2 makes do not carry the
    // flag.
    EXPECT_EQ(::pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from, O_CLOEXEC), 0);
    // The child inherits TMPDIR, so a Peer has to be constructed after SetUp for both processes to
    // share one spool tree.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 3);  // stdout carries the test framework's own lines
      ::setenv("ACPSPOOL_PEER", "1", 1);
      // The filter leaves one test to run, so the new process goes straight into the command loop.
      const char* argv[] = {"/proc/self/exe", "--gtest_filter=AttachmentSpoolPeer.Serve", nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(to[1], "w");
    out_ = ::fdopen(from[0], "r");
  }
  // Does not wait for the peer to finish by itself: it is killed and then reaped, so no zombie is
  // left.
  ~Peer() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    // The check matters beyond tidiness: kill with pid -1 signals every process the user may
    // signal. The value is -1 after Crash and also after a failed fork.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Sends one command and returns the peer's one-line answer.
  std::string Ask(const std::string& cmd) {
    std::fprintf(in_, "%s\n", cmd.c_str());
    // The stream over a pipe is fully buffered; without the flush the command would stay here
    // while fgets waits for an answer.
    std::fflush(in_);
    char line[4096];
    // End of file means that the peer is gone, and the marker makes the caller's comparison fail
    // visibly.
    if (std::fgets(line, sizeof line, out_) == nullptr) return "<eof>";
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Ends the peer as a crash would: no clean-up of its own runs.
  void Crash() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// The peer's main loop, written as a test so that it lives in the same program. It reads one
// command per line and writes exactly one answer line for each, as Ask expects; an unknown command
// also answers "ok".
TEST(AttachmentSpoolPeer, Serve) {
  if (std::getenv("ACPSPOOL_PEER") == nullptr) GTEST_SKIP() << "runs only as a peer process";
  AttachmentLifetimes spool;
  // Lives outside the loop so that the batch and its lease stay held between commands.
  PreparedAttachments held;
  workspacefs::UniqueFd scope_lock;
  // Descriptor 3 is the answer pipe that Peer's constructor put there.
  FILE* answers = ::fdopen(3, "w");
  ASSERT_NE(answers, nullptr);
  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    std::string answer = "ok";
    if (cmd == "prepare") {
      // The default chat, so the peer's batch lands in the same scope directory as the parent's.
      auto d = Dispatch();
      d.attachments.push_back(Payload("peer.txt", "from the peer"));
      auto p = spool.Prepare(base::Context::Background(), d);
      if (p) {
        held = std::move(*p);
        answer = "ok " + std::to_string(held.turn->record().seq);
      } else {
        answer = p.error().message();
      }
    } else if (cmd == "finish 0" || cmd == "finish 1") {
      // "finish 0" ends the turn as kFailed, which puts no mark on the batch.
      auto st = spool.Finish(held.turn.get(), cmd == "finish 1" ? AttachmentTurnEnd::kCompleted
                                                                : AttachmentTurnEnd::kFailed);
      if (!st) answer = st.error().message();
    } else if (cmd.starts_with("lock ")) {
      // Opens without O_CREAT, so an earlier admission must have created the lock file. The flock
      // call has no LOCK_NB and waits until the lock is free.
      scope_lock.reset(::open(cmd.substr(5).c_str(), O_RDWR | O_CLOEXEC));
      if (!scope_lock || ::flock(scope_lock.get(), LOCK_EX) != 0) answer = "lock failed";
    } else if (cmd == "unlock") {
      // Closing the descriptor is what drops the flock.
      scope_lock.reset();
    }
    std::fprintf(answers, "%s\n", answer.c_str());
    std::fflush(answers);
  }
  // Leaves without running destructors or the test framework's own ending, so a lease still held
  // is dropped by the kernel.
  std::_Exit(0);
}

TEST_F(AttachmentSpoolTest, ScopeDigestAndNamesAreFixed) {
  // The digest input is the compact JSON with HTML characters escaped and
  // values kept untrimmed; a change here would orphan every spooled batch.
  AttachmentScope scope{"acct <1>", "ws&2", " chat "};
  EXPECT_EQ(EncodeAttachmentScope(scope),
            R"({"account_id":"acct \u003c1\u003e","workspace_id":"ws\u00262","chat_id":" chat "})");
  EXPECT_EQ(AttachmentScopeDirectoryName(scope),
            "a5bcf27e124bd05be0ecfd1f623686efc43a30267c64ba5c5a4f047082f90c18");
  // An empty account id is still encoded and gets a digest of its own.
  EXPECT_EQ(AttachmentScopeDirectoryName({"", "w", "c"}),
            "088e5f281bba2dc18cbb2ddf9b8194692a6c8976a3260101756c3fdb8e9a45bb");
  // Only the shape is checked, because the digits depend on the user running the test.
  EXPECT_THAT(AttachmentSpoolDirectoryName(),
              ::testing::MatchesRegex("velmora-runner-attachment-spool-[0-9a-f]{16}"));

  // Both slash kinds separate components, and a trailing one is ignored, so "reports/" gives
  // "reports". When nothing usable remains, the index supplies the name: "a/b/.." ends in "..", so
  // with index 3 it becomes "attachment-3".
  struct Case {
    std::string name;
    size_t i;
    std::string want;
  } cases[] = {
      {"report.pdf", 1, "report.pdf"},
      {R"(..\..\notes.txt)", 1, "notes.txt"},
      {"../../notes.txt", 1, "notes.txt"},
      {"reports/", 1, "reports"},
      {"", 1, "attachment-1"},
      {"   ", 1, "attachment-1"},
      {"/", 1, "attachment-1"},
      {".", 1, "attachment-1"},
      {"..", 12, "attachment-12"},
      {"a/b/..", 3, "attachment-3"},
      {"--help", 1, "--help"},
      {"  x y.png ", 2, "x y.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunnerAttachmentName(c.name, c.i), c.want) << c.name;
}

TEST_F(AttachmentSpoolTest, WritesPrivateBatchAndReleasesPastBatches) {
  auto d = Dispatch();
  // Two equal names, one empty body and one empty name: the cases where stored files could collide
  // or go missing.
  d.attachments = {Payload("a.png", "one"), Payload("a.png", ""), Payload("", "three")};
  d.attachments[0].size_bytes = 3;
  // Upper-case digits, while the turn must still be admitted: the digest comparison ignores case.
  d.attachments[0].sha256 = "7692C3AD3540BB803C020B3AEE66CD8887123234EA0C6E7143C0ADD73FF431ED";
  PreparedAttachments first = MustPrepare(d);
  ASSERT_TRUE(first.turn);
  EXPECT_EQ(first.turn->record().seq, 1u);
  EXPECT_EQ(first.turn->dir(), ScopeDir().string());
  ASSERT_EQ(first.files.size(), 3u);
  const fs::path batch = ScopeDir() / first.turn->record().batch;
  EXPECT_EQ(first.files[0].name, "a.png");
  EXPECT_EQ(first.files[1].name, "a.png");
  // The three-digit prefix keeps equal names apart on disk, while the name given to the agent
  // stays "a.png" for both.
  EXPECT_EQ(first.files[0].path, (batch / "001-a.png").string());
  EXPECT_EQ(first.files[1].path, (batch / "002-a.png").string());
  EXPECT_EQ(first.files[2].path, (batch / "003-attachment-3").string());
  EXPECT_EQ(first.files[0].mime_type, "text/plain");
  EXPECT_EQ(ReadFile(first.files[0].path), "one");
  EXPECT_EQ(ReadFile(first.files[1].path), "");
  for (const fs::path& p : {SpoolDir(), ScopeDir(), batch}) EXPECT_EQ(ModeOf(p), 0700u) << p;
  for (const char* f : {".active", ".owner.json", "001-a.png"}) EXPECT_EQ(ModeOf(batch / f), 0600u);
  EXPECT_EQ(ModeOf(ScopeDir() / ".scope.lock"), 0600u);
  EXPECT_EQ(
      ReadFile(batch / ".owner.json"),
      R"({"version":1,"batch":")" + first.turn->record().batch +
          R"(","scope":{"account_id":"acct-1","workspace_id":"ws-1","chat_id":"chat-1"},"seq":1})"
          "\n");

  // Failed: the batch stays, unmarked, and the next turn counts past it.
  ASSERT_TRUE(spool_.Finish(first.turn.get(), AttachmentTurnEnd::kFailed));
  EXPECT_TRUE(fs::exists(batch));
  EXPECT_FALSE(fs::exists(batch / ".completed"));
  // The first call has already set the turn's finished flag, so this one returns success without
  // writing a mark.
  ASSERT_TRUE(spool_.Finish(first.turn.get(),
                            AttachmentTurnEnd::kCompleted));  // a second call settles nothing
  EXPECT_FALSE(fs::exists(batch / ".completed"));
  ASSERT_TRUE(spool_.Finish(nullptr, AttachmentTurnEnd::kCompleted));

  // A turn without attachments still gets a batch, and with it a number and a lease.
  PreparedAttachments second = MustPrepare(Dispatch());
  EXPECT_TRUE(second.files.empty());
  // The failed batch 1 is still on disk, so the next number is 2.
  EXPECT_EQ(second.turn->record().seq, 2u);
  EXPECT_EQ(Batches().size(), 2u);
  // Another chat's completion never touches this chat's batches.
  PreparedAttachments other = MustPrepare(Dispatch("chat-2"));
  ASSERT_TRUE(spool_.Finish(other.turn.get(), AttachmentTurnEnd::kCompleted));
  EXPECT_EQ(Batches().size(), 2u);
  EXPECT_TRUE(Batches("chat-2").empty());

  ASSERT_TRUE(spool_.Finish(second.turn.get(), AttachmentTurnEnd::kCompleted));
  // Batch 2 is marked completed, and the release takes every batch up to that number, including
  // the failed batch 1.
  EXPECT_TRUE(Batches().empty());
  PreparedAttachments third = MustPrepare(Dispatch());
  // Numbers come only from the batches on disk; with none left, counting starts at 1 again.
  EXPECT_EQ(third.turn->record().seq, 1u);
  ASSERT_TRUE(spool_.Finish(third.turn.get(), AttachmentTurnEnd::kFailed));
}

// A cancelled turn's batch goes as a completed one's does, with every older
// batch of the chat; while another batch of the chat is in use it stays,
// marked, and the next release takes it.
TEST_F(AttachmentSpoolTest, ACancelledTurnsBatchIsRemovedAsACompletedOnesIs) {
  PreparedAttachments failed = MustPrepare(Dispatch());
  ASSERT_TRUE(spool_.Finish(failed.turn.get(), AttachmentTurnEnd::kFailed));
  auto d = Dispatch();
  d.attachments = {Payload("a.txt", "one")};
  PreparedAttachments cancelled = MustPrepare(d);
  ASSERT_EQ(Batches().size(), 2u);
  ASSERT_TRUE(spool_.Finish(cancelled.turn.get(), AttachmentTurnEnd::kCancelled));
  EXPECT_TRUE(Batches().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(SpoolDir())) {
    left.push_back(fs::relative(e.path(), SpoolDir()));
  }
  // The lock file outlives the batches. If it were unlinked, a process already waiting on the old
  // file and one that creates a new file would hold locks on different files.
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(ScopeDir().filename().string(),
                                                    (ScopeDir().filename() / ".scope.lock")));

  // The scope is empty again, so this batch gets number 1 and the next one, which stays in use,
  // gets 2.
  PreparedAttachments early = MustPrepare(d);
  PreparedAttachments busy = MustPrepare(Dispatch());
  ASSERT_TRUE(spool_.Finish(early.turn.get(), AttachmentTurnEnd::kCancelled));
  ASSERT_EQ(Batches().size(), 2u);
  EXPECT_TRUE(fs::exists(ScopeDir() / early.turn->record().batch / ".cancelled"));
  EXPECT_FALSE(fs::exists(ScopeDir() / early.turn->record().batch / ".completed"));
  ASSERT_TRUE(spool_.Finish(busy.turn.get(), AttachmentTurnEnd::kFailed));
  // A failed end still runs the release. The highest mark is on batch 1, so that one goes, while
  // batch 2 is unmarked and above it and stays.
  EXPECT_EQ(Batches(), std::vector<std::string>{busy.turn->record().batch});
}

TEST_F(AttachmentSpoolTest, RefusesBadIdentityTmpdirAndMismatchedBytes) {
  struct Case {
    std::string what;
    std::function<void(runnerproto::DispatchTurn&)> edit;
    std::string want;
  } cases[] = {
      {"blank chat", [](auto& d) { d.chat_id = " \t"; },
       "attachment lifetime requires workspace and thread identity"},
      {"no workspace", [](auto& d) { d.workspace_id.clear(); },
       "attachment lifetime requires workspace and thread identity"},
      {"short bytes",
       [](auto& d) {
         // The first attachment is valid, so the error has to name the second one; the message
         // counts from 1.
         d.attachments.push_back(Payload("ok.txt", "fine"));
         d.attachments.push_back(Payload("cut.bin", "abc"));
         d.attachments[1].size_bytes = 5;
       },
       R"(attachment 2 "cut.bin": size_bytes 5 but 3 bytes received)"},
      {"changed bytes",
       [](auto& d) {
         // No size is given here, so only the digest can reveal the change.
         d.attachments.push_back(Payload("x", "abd"));
         d.attachments[0].sha256 =
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
       },
       R"(attachment 1 "x": sha256 does not match the bytes received)"},
  };
  for (const auto& c : cases) {
    auto d = Dispatch();
    c.edit(d);
    auto p = spool_.Prepare(base::Context::Background(), d);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().message(), c.want) << c.what;
    EXPECT_TRUE(Batches().empty()) << c.what << ": a refused turn leaves no batch";
  }
  // Names the system refuses fail the turn after admission; the new batch
  // goes again and the earlier one stays.
  PreparedAttachments earlier = MustPrepare(Dispatch());
  ASSERT_TRUE(spool_.Finish(earlier.turn.get(), AttachmentTurnEnd::kFailed));
  const std::vector<std::string> before = Batches();
  ASSERT_EQ(before.size(), 1u);
  // 300 bytes exceed the usual limit of 255 for one file name. The second string is built with its
  // length, 11, because the constructor would otherwise stop at the NUL inside it.
  for (const std::string& name : {std::string(300, 'n'), std::string("x/evil\0.txt", 11)}) {
    auto d = Dispatch();
    // The valid file comes first, so the batch already has content when the second write fails and
    // must be removed.
    d.attachments = {Payload("fine.txt", "ok"), Payload(name, "x")};
    auto p = spool_.Prepare(base::Context::Background(), d);
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), HasSubstr("002-"));
    EXPECT_EQ(Batches(), before);
  }
  // A scope whose numbers have run out admits nothing more.
  const std::string last = "batch-00000000-0000-4000-8000-0000000000ff";
  fs::create_directory(ScopeDir() / last);
  // The number is 2^64 - 1, the largest a uint64_t holds; one more would wrap to 0.
  std::ofstream(ScopeDir() / last / ".owner.json")
      << R"({"version":1,"batch":")" << last
      << R"(","scope":{"account_id":"acct-1","workspace_id":"ws-1","chat_id":"chat-1"},)"
      << R"("seq":18446744073709551615})"
      << "\n";
  auto exhausted = spool_.Prepare(base::Context::Background(), Dispatch());
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "attachment admission sequence exhausted");
  // The earlier batch and the one planted here, and nothing from the refused admission.
  EXPECT_EQ(Batches().size(), before.size() + 1);

  ::setenv("TMPDIR", "relative/tmp", 1);
  auto p = spool_.Prepare(base::Context::Background(), Dispatch());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "temporary directory is not absolute");
}

TEST_F(AttachmentSpoolTest, RefusesPlantedSpoolAndScopeDirectories) {
  const fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directory(elsewhere);
  // The target gets mode 0700, so the link itself is the only reason left to refuse.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);

  // A link in the spool directory's place, even to a private directory of
  // ours, could be re-pointed later: refused, and nothing written through it.
  fs::create_directory_symlink(elsewhere, SpoolDir());
  auto p = spool_.Prepare(base::Context::Background(), Dispatch());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "attachment spool directory is not a real directory: " +
                                     AttachmentSpoolDirectoryName());
  EXPECT_TRUE(fs::is_empty(elsewhere));
  fs::remove(SpoolDir());

  // A readable spool directory is refused and left as it was found.
  ASSERT_EQ(::mkdir(SpoolDir().c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, so chmod sets the exact bits.
  ASSERT_EQ(::chmod(SpoolDir().c_str(), 0755), 0);
  p = spool_.Prepare(base::Context::Background(), Dispatch());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "attachment spool directory is not private: " + AttachmentSpoolDirectoryName());
  // The mode is unchanged: Prepare refuses such a directory and does not repair it.
  EXPECT_EQ(ModeOf(SpoolDir()), 0755u);
  EXPECT_TRUE(fs::is_empty(SpoolDir()));
  ASSERT_EQ(::chmod(SpoolDir().c_str(), 0700), 0);

  // The same rules one level down, and a file in the place of the scope.
  const std::string scope_name = ScopeDir().filename();
  std::ofstream(ScopeDir()) << "not a directory";
  p = spool_.Prepare(base::Context::Background(), Dispatch());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "attachment spool directory is not a real directory: " + scope_name);
  fs::remove(ScopeDir());
  ASSERT_EQ(::mkdir(ScopeDir().c_str(), 0770), 0);
  // With a umask of 022, mkdir alone would give 0750; chmod makes the group write bit certain.
  ASSERT_EQ(::chmod(ScopeDir().c_str(), 0770), 0);
  p = spool_.Prepare(base::Context::Background(), Dispatch());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "attachment spool directory is not private: " + scope_name);
  ASSERT_EQ(::chmod(ScopeDir().c_str(), 0700), 0);

  // Someone else's directory, even a private one, is not ours to use.
  if (::geteuid() == 0) {
    // Only root can give a directory away, so other users skip this part. The owner is put back
    // below, since the next steps need a scope directory that is accepted.
    ASSERT_EQ(::chown(ScopeDir().c_str(), 12345, 12345), 0);
    p = spool_.Prepare(base::Context::Background(), Dispatch());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(),
              "attachment spool directory is not owned by the current user (set TMPDIR to "
              "choose another folder)");
    ASSERT_EQ(::chown(ScopeDir().c_str(), 0, 0), 0);
  }

  // A scope lock that is a FIFO must neither block nor be taken as a lease.
  ASSERT_EQ(::mkfifo((ScopeDir() / ".scope.lock").c_str(), 0600), 0);
  p = spool_.Prepare(base::Context::Background(), Dispatch());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "attachment lease is not a regular file");
  fs::remove(ScopeDir() / ".scope.lock");
  // With the FIFO gone the same scope admits a turn, so the refusals above left nothing behind
  // that blocks it.
  EXPECT_TRUE(MustPrepare(Dispatch()).turn);
}

TEST_F(AttachmentSpoolTest, ReleaseSkipsForeignEntriesAndRemovesLinksNotTargets) {
  PreparedAttachments first = MustPrepare(Dispatch());
  ASSERT_TRUE(spool_.Finish(first.turn.get(), AttachmentTurnEnd::kFailed));
  const fs::path scope = ScopeDir();
  const fs::path batch = scope / first.turn->record().batch;
  // What an agent might leave in its batch: a link to a file of the user's.
  const fs::path precious = tmp_ / "precious.txt";
  std::ofstream(precious) << "keep me";
  fs::create_symlink(precious, batch / "link");
  // Nested directories, so the removal has to work recursively.
  fs::create_directories(batch / "sub" / "deeper");
  std::ofstream(batch / "sub" / "deeper" / "f") << "x";

  // Entries that are not the spool's own, or whose owner record it refuses.
  const std::vector<std::string> foreign = {
      "batch-XYZ", "batch-6F9619FF-8B86-4011-B42D-00C04FC964FF",
      "batch-00000000-0000-4000-8000-000000000001", "batch-00000000-0000-4000-8000-000000000002"};
  // The first name holds no uuid and the second one has upper-case digits; neither gets an owner
  // record.
  for (const auto& n : foreign) fs::create_directory(scope / n);
  // Carries seq 0, below 1, the first number an admission hands out.
  std::ofstream(scope / foreign[2] / ".owner.json")
      << R"({"version":1,"batch":")" << foreign[2]
      << R"(","scope":{"account_id":"acct-1","workspace_id":"ws-1","chat_id":"chat-1"},"seq":0})";
  // The trailing spaces leave the JSON valid but make the file far longer than a record for this
  // scope.
  std::ofstream(scope / foreign[3] / ".owner.json")
      << R"({"version":1,"batch":")" << foreign[3]
      << R"(","scope":{"account_id":"acct-1","workspace_id":"ws-1","chat_id":"chat-1"},"seq":1})"
      << std::string(20000, ' ');

  PreparedAttachments second = MustPrepare(Dispatch());
  EXPECT_EQ(second.turn->record().seq, 2u) << "only the real batch counts";
  ASSERT_TRUE(spool_.Finish(second.turn.get(), AttachmentTurnEnd::kCompleted));
  EXPECT_FALSE(fs::exists(batch));
  EXPECT_FALSE(fs::exists(scope / second.turn->record().batch));
  EXPECT_EQ(ReadFile(precious), "keep me");
  for (const auto& n : foreign) EXPECT_TRUE(fs::exists(scope / n)) << n;
}

TEST_F(AttachmentSpoolTest, ReclaimsBatchesAbandonedBeforeTheirOwnerRecord) {
  // Run only to create the scope directory; its clean end leaves no batch behind.
  PreparedAttachments warm = MustPrepare(Dispatch());
  ASSERT_TRUE(spool_.Finish(warm.turn.get(), AttachmentTurnEnd::kCompleted));
  const fs::path scope = ScopeDir();
  const std::string stale = "batch-00000000-0000-4000-8000-00000000000a";
  const std::string fresh = "batch-00000000-0000-4000-8000-00000000000b";
  const std::string held = "batch-00000000-0000-4000-8000-00000000000c";
  for (const auto& n : {stale, fresh, held}) {
    fs::create_directory(scope / n);
    std::ofstream(scope / n / ".active");
  }
  // An empty record file counts as no record, so this batch is judged by age and lease.
  std::ofstream(scope / stale / ".owner.json");  // created, never written
  // flock belongs to the open file description, so this lease conflicts with a separate open of
  // the file even within one process.
  workspacefs::UniqueFd lease(::open((scope / held / ".active").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(lease.get(), LOCK_EX | LOCK_NB), 0);
  // 7200 seconds is past kOrphanAge, which is 3600.
  const struct timespec two_hours_ago[2] = {{::time(nullptr) - 7200, 0},
                                            {::time(nullptr) - 7200, 0}};
  // Must come after the files are created, because adding an entry sets the directory's
  // modification time to now. The fresh batch keeps its current time, and the held one is old, so
  // only its lease protects it.
  for (const auto& n : {stale, held}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (scope / n).c_str(), two_hours_ago, 0), 0);
  }

  PreparedAttachments turn = MustPrepare(Dispatch());
  EXPECT_EQ(turn.turn->record().seq, 1u) << "ownerless batches are not counted";
  // A failed turn marks nothing, yet its release still reclaims orphans.
  ASSERT_TRUE(spool_.Finish(turn.turn.get(), AttachmentTurnEnd::kFailed));
  EXPECT_FALSE(fs::exists(scope / stale));
  EXPECT_TRUE(fs::exists(scope / fresh)) << "its admitter may still be writing";
  EXPECT_TRUE(fs::exists(scope / held)) << "someone holds its lease";
  EXPECT_TRUE(fs::exists(scope / turn.turn->record().batch));
}

TEST_F(AttachmentSpoolTest, TwoProcessesShareTheSpoolThroughTheirLocks) {
  Peer peer;
  ASSERT_EQ(peer.Ask("prepare"), "ok 1");
  const std::vector<std::string> peer_batch = Batches();
  ASSERT_EQ(peer_batch.size(), 1u);

  // The peer holds its lease: a completed turn here removes nothing, not
  // even its own batch.
  PreparedAttachments mine = MustPrepare(Dispatch());
  EXPECT_EQ(mine.turn->record().seq, 2u);
  // The batch is marked completed even though nothing can be removed yet; the peer's release below
  // relies on that mark.
  ASSERT_TRUE(spool_.Finish(mine.turn.get(), AttachmentTurnEnd::kCompleted));
  EXPECT_EQ(Batches().size(), 2u);

  // The peer's cancelled turn then releases both: its seq is the lower one.
  ASSERT_EQ(peer.Ask("finish 0"), "ok");
  EXPECT_TRUE(Batches().empty());

  // While the peer holds the scope lock, admission waits as long as the
  // turn allows, and goes on once the peer lets go.
  ASSERT_EQ(peer.Ask("lock " + (ScopeDir() / ".scope.lock").string()), "ok");
  // The background context has no deadline, so without this one Prepare would wait for the lock
  // without end.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  auto blocked = spool_.Prepare(ctx, Dispatch());
  cancel();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::ErrDeadlineExceeded)) << blocked.error().message();
  // The scope lock comes before the batch is created, so a timed-out wait leaves nothing.
  EXPECT_TRUE(Batches().empty());
  ASSERT_EQ(peer.Ask("unlock"), "ok");

  // A peer that dies holding its lease loses it with its life: the next
  // completed turn removes the dead turn's batch with its own.
  ASSERT_EQ(peer.Ask("prepare"), "ok 1");
  // Crash also waits for the process to end, so its lease is gone before the next step.
  peer.Crash();
  PreparedAttachments after = MustPrepare(Dispatch());
  // The dead peer's batch still has its owner record and therefore counts as number 1.
  EXPECT_EQ(after.turn->record().seq, 2u);
  ASSERT_TRUE(spool_.Finish(after.turn.get(), AttachmentTurnEnd::kCompleted));
  EXPECT_TRUE(Batches().empty());
}

}  // namespace
}  // namespace velmora::acpexec
