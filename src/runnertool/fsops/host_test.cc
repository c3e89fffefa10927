/*
 * Exercises the host-path side of the fsops service: access checks, reads, raw reads, listings and
 * saves against real files in a temporary directory. Requests start in the fixture, which builds a
 * header with a freshly issued lease for one path and one operation, hands it to the service and
 * returns the response for the test to inspect. Lease expiry is measured on a clock that the tests
 * move by hand, so it can pass in the middle of a save without waiting. The save tests also swap
 * out the service's write and metadata-copy steps to disturb the target between checks, then look
 * at the disk for the surviving content and leftover staged files.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/testing.h"
#include "resources/workspacefs/beneath.h"
#include "runnertool/fsops/service.h"

namespace velmora::fsops {

using workspacefs::FdResult;
using workspacefs::MkdirAllBeneath;
using workspacefs::OpenBeneath;
using workspacefs::OpenDirectory;
using workspacefs::UniqueFd;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used for both the request and its lease, so the two agree by default. The access tests then
// change one side to force a mismatch; fields left unset here, such as environment_id and chat_id,
// must stay unset for the other requests to pass.
const rp::ExecutionScope kScope{.account_id = "acc",
                                .workspace_id = "ws",
                                .workspace_project_id = "wp",
                                .runner_id = "local",
                                .session_id = "ses"};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view body) {
  std::ofstream(path, std::ios::binary) << body;
}

// Uses lstat, so a symlink reports its own inode rather than its target's. A failed lookup gives
// 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

UniqueFd UniqueFdFor(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Looks at one directory level only, so pass the directory that holds the save target. The prefix
// has to match the one the service gives its staged files, or this check would pass whatever was
// left behind.
bool StagedLeft(const std::string& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".velmora-save-")) return true;
  }
  return false;
}

class HostFilesTest : public ::testing::Test {
 protected:
  HostFilesTest() {
    // The guard reads time through a callback into this fixture, so leases are judged against now_
    // and not the system clock. Advance therefore affects a request that is already running.
    svc_->set_guard(capabilityguard::New({"fs.read", "fs.write"},
                                         {capabilityguard::WithClock([this] { return Now(); })}));
  }
  base::TimePoint Now() const { return base::TimePoint(base::TimePoint::duration(now_.load())); }
  void Advance(std::chrono::seconds s) {
    // now_ holds raw ticks of the TimePoint's duration, so seconds must be converted before they
    // are added.
    now_ += std::chrono::duration_cast<base::TimePoint::duration>(s).count();
  }

  rp::FSOperationRequest Head(std::string path, std::string_view operation) const {
    rp::FSOperationRequest h;
    h.scope = kScope;
    h.project = {.workspace_project_id = "wp", .session_id = "ses", .workdir_hint = "/work"};
    h.path_scope = "host";
    // The lease lasts 60s from the fixture's current time, so Advance(120s) during a call expires
    // it. The next Head issues a new lease from the moved clock, which is why one expired row does
    // not spoil the rows after it.
    h.lease = rp::CapabilityLease{
        .lease_id = "l",
        .capabilities = std::vector<std::string>{operation == "fs/write" ? "fs.write" : "fs.read"},
        .scope = kScope,
        .expires_at = Now() + 60s,
        .file_access = rp::FileAccessGrant{.path = path, .operation = std::string(operation)}};
    // The move has to come last: the grant above copies path, and moving earlier could leave it
    // with an empty one.
    h.path = std::move(path);
    return h;
  }
  // A max of 0 leaves the service's own limit in force, which the limit tests place at 1 MiB
  // (1048576 bytes). Refusals are expected inside operation_result; value() is only for calls that
  // return a response at all.
  rp::FSReadResponse Read(const std::string& path, int64_t max = 0) {
    return svc_->Read(ctx_, {.fs_operation_request = Head(path, "fs/read"), .max_size_bytes = max})
        .value();
  }
  rp::FSReadResponse Save(const std::string& path, std::string content, std::string revision) {
    rp::FSWriteRequest w;
    w.fs_operation_request = Head(path, "fs/write");
    w.content = std::move(content);
    w.expected_revision = std::move(revision);
    return svc_->Write(ctx_, w).value().fs_read_response;
  }
  std::string F(const std::string& name) const { return dir_.File(name); }

  std::atomic<int64_t> now_{std::chrono::duration_cast<base::TimePoint::duration>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()};
  base::Context ctx_ = base::Context::Background();
  base::testing::TempDir dir_;
  // Declared last so that it is destroyed first, while the clock, context and directory it may
  // still use are alive.
  std::unique_ptr<Service> svc_ = New();
};

TEST_F(HostFilesTest, AccessChecksInOrder) {
  dir_.Write("a.txt", "a");
  const std::string path = F("a.txt");
  auto [done, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  // The request is wrong in two ways, a cancelled context and a relative path. Getting "cancelled"
  // shows that the context is checked before the path.
  EXPECT_EQ(svc_->checkHostAccess(done, "fs/read", Head("relative", "fs/read")).error_code,
            "cancelled");

  // The last entry needs its explicit length of 4: built from a plain literal it would stop at the
  // NUL and become "/a", a valid path.
  for (std::string bad :
       {std::string("/tmp/"), std::string("/a//b"), std::string("/a/./b"), std::string("/a/../b"),
        std::string("a/b"), std::string(""), std::string(" /tmp"), std::string("/a\0b", 4)}) {
    auto r = svc_->checkHostAccess(ctx_, "fs/read", Head(bad, "fs/read"));
    EXPECT_EQ(r.error_code, "invalid_path") << bad;
    EXPECT_EQ(r.error, "an exact absolute path without traversal is required");
  }
  // The root is the one path allowed to end in a slash, although "/tmp/" is refused above.
  EXPECT_TRUE(svc_->checkHostAccess(ctx_, "fs/list", Head("/", "fs/list")).ok);

  // Each row spoils one thing in an otherwise valid request, so the code it gets can be traced to
  // that one check.
  struct Scope {
    std::string name;
    std::function<void(rp::FSOperationRequest&)> edit;
    std::string code;
  } scopes[] = {
      {"environment", [](auto& h) { h.scope.environment_id = "env"; }, "capability_scope_mismatch"},
      {"remote runner", [](auto& h) { h.scope.runner_id = "r2"; }, "capability_scope_mismatch"},
      {"relative workdir", [](auto& h) { h.project.workdir_hint = "work"; },
       "capability_scope_mismatch"},
      {"other session", [](auto& h) { h.project.session_id = "x"; }, "capability_scope_mismatch"},
      {"no lease", [](auto& h) { h.lease.reset(); }, "capability_denied"},
      {"lease scope", [](auto& h) { h.lease->scope->chat_id = "c"; }, "capability_scope_mismatch"},
      {"no grant", [](auto& h) { h.lease->file_access.reset(); }, "capability_denied"},
      {"other path", [](auto& h) { h.lease->file_access->path += "x"; }, "capability_denied"},
      {"other op", [](auto& h) { h.lease->file_access->operation = "fs/raw/read"; },
       "capability_denied"},
  };
  for (const auto& s : scopes) {
    auto head = Head(path, "fs/read");
    s.edit(head);
    EXPECT_EQ(svc_->checkHostAccess(ctx_, "fs/read", head).error_code, s.code) << s.name;
  }
  // The grant is for one exact operation.
  auto head = Head(path, "fs/read");
  // Head would give a raw read the same fs.read capability, so the refusal comes from the grant's
  // operation, "fs/read", and not from the capability list.
  EXPECT_EQ(svc_->RawRead(ctx_, {.fs_operation_request = head}).value().operation_result.error,
            "lease does not grant this exact file operation");
}

TEST_F(HostFilesTest, SafeOpenTable) {
  dir_.Write("real/file.txt", "text");
  ASSERT_EQ(::symlink(F("real/file.txt").c_str(), F("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(F("real").c_str(), F("linkdir").c_str()), 0);
  // Nothing ever opens the other end of this FIFO, so a plain blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(F("fifo").c_str(), 0644), 0);
  struct Row {
    std::string path, code, content;
  } rows[] = {
      {F("real/file.txt"), "", "text"},
      {F("linkdir/file.txt"), "", "text"},  // links above the last element are followed
      {F("link.txt"), "unsupported_file", ""},
      {F("fifo"), "unsupported_file", ""},  // refused without blocking
      {F("missing"), "not_found", ""},
  };
  for (const auto& r : rows) {
    auto got = Read(r.path);
    EXPECT_EQ(got.operation_result.error_code, r.code) << r.path;
    EXPECT_EQ(got.content, r.content) << r.path;
    EXPECT_EQ(got.path, r.path);
  }
  // Reading a directory succeeds and is told apart by its MIME type, with the binary flag set so
  // that it is not taken for text.
  auto dir = Read(F("real"));
  EXPECT_TRUE(dir.operation_result.ok && dir.binary);
  EXPECT_EQ(dir.mime_type, "inode/directory");
}

TEST_F(HostFilesTest, ReadLimitsAndRevisions) {
  WriteFile(F("exact"), std::string(1 << 20, 'a'));
  WriteFile(F("over"), std::string((1 << 20) + 1, 'a'));
  std::string late(9000, 'a');
  // A NUL at offset 8500 still reads as text, so the NUL test on reads does not cover the whole
  // file. Saves are stricter about the content they are given.
  late[8500] = '\0';
  WriteFile(F("late-nul"), late);
  // The byte 0xE9 opens a multi-byte UTF-8 sequence that never continues, so the file is not valid
  // UTF-8 and counts as binary even without a NUL.
  WriteFile(F("latin1"), "caf\xe9");
  WriteFile(F("empty"), "");
  auto exact = Read(F("exact"));
  EXPECT_FALSE(exact.binary);
  EXPECT_EQ(exact.content.size(), 1u << 20);
  auto over = Read(F("over"));
  EXPECT_TRUE(over.operation_result.ok && over.binary);
  EXPECT_EQ(over.size, (1 << 20) + 1);
  // A file over the limit reports its size but no revision, unlike the small binary file below.
  // Callers cannot use such a response as the basis for a save.
  EXPECT_TRUE(over.revision.empty());
  EXPECT_FALSE(Read(F("late-nul")).binary);
  auto latin = Read(F("latin1"));
  EXPECT_TRUE(latin.binary);
  EXPECT_EQ(latin.revision, hostRevision("caf\xe9"));  // binary files keep a revision
  auto empty = Read(F("empty"));
  EXPECT_FALSE(empty.binary);
  EXPECT_EQ(empty.revision, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // An explicit maximum of 100 makes the same file, which was text under the default limit, too
  // large to return as text.
  EXPECT_TRUE(Read(F("exact"), 100).binary);

  WriteFile(F("raw16"), std::string(16 << 20, 'b'));
  auto raw = svc_->RawRead(ctx_, {.fs_operation_request = Head(F("raw16"), "fs/raw/read")}).value();
  EXPECT_TRUE(raw.operation_result.ok);
  EXPECT_EQ(raw.size, 16 << 20);
  WriteFile(F("raw16"), std::string((16 << 20) + 1, 'b'));
  raw = svc_->RawRead(ctx_, {.fs_operation_request = Head(F("raw16"), "fs/raw/read")}).value();
  EXPECT_EQ(raw.operation_result.error, "file exceeds the 16MB raw preview limit");
}

TEST_F(HostFilesTest, Listing) {
  fs::create_directories(F("list/b"));
  WriteFile(F("list/a"), "");
  WriteFile(F("list/B.txt"), "");
  WriteFile(F("list/a.txt"), "");
  WriteFile(F("list/node_modules"), "");  // nothing is hidden on the host road
  auto got = svc_->List(ctx_, {.fs_operation_request = Head(F("list"), "fs/list")}).value();
  // Must stop the test on failure, because entries is dereferenced just below.
  ASSERT_TRUE(got.operation_result.ok) << got.operation_result.error;
  std::vector<std::string> names;
  for (const auto& e : *got.entries) names.push_back(e.type + ":" + e.name);
  // Directories come first, then names without regard to case: plain byte order would put "B.txt"
  // before "a".
  EXPECT_EQ(names, (std::vector<std::string>{"dir:b", "file:a", "file:a.txt", "file:B.txt",
                                             "file:node_modules"}));
  EXPECT_EQ(got.entries->front().path, F("list/b"));
  EXPECT_EQ(got.parent_path, dir_.path());
  auto root = svc_->List(ctx_, {.fs_operation_request = Head("/", "fs/list")}).value();
  EXPECT_TRUE(root.operation_result.ok);
  EXPECT_TRUE(root.parent_path.empty());

  fs::create_directories(F("many"));
  // 2000 entries is the largest listing accepted. One more fails the whole request instead of
  // cutting the list short, and entries is then present but empty.
  for (int i = 0; i < 2000; ++i) WriteFile(F("many/f" + std::to_string(i)), "");
  auto full = svc_->List(ctx_, {.fs_operation_request = Head(F("many"), "fs/list")}).value();
  EXPECT_TRUE(full.operation_result.ok);
  EXPECT_EQ(full.entries->size(), 2000u);
  WriteFile(F("many/one-more"), "");
  full = svc_->List(ctx_, {.fs_operation_request = Head(F("many"), "fs/list")}).value();
  EXPECT_EQ(full.operation_result.error_code, "too_many_entries");
  EXPECT_TRUE(full.entries && full.entries->empty());
}

TEST_F(HostFilesTest, SaveChecks) {
  WriteFile(F("t.txt"), "old");
  const std::string rev = hostRevision("old");
  // The first row is both oversized and without a revision, which fixes the order: the revision is
  // required before the size is looked at. The last row really saves, so the file then holds 1 MiB
  // of 'a' and the following saves need a new revision.
  struct Row {
    std::string content, revision, code;
  } rows[] = {
      {std::string((1 << 20) + 1, 'a'), "", "revision_required"},
      {std::string((1 << 20) + 1, 'a'), rev, "too_large"},
      {std::string(1 << 20, 'a'), rev, ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Save(F("t.txt"), r.content, r.revision).operation_result.error_code, r.code);
  }
  const std::string now = hostRevision(std::string(1 << 20, 'a'));
  EXPECT_EQ(Save(F("t.txt"), std::string("a\0b", 3), now).operation_result.error_code,
            "unsupported_file");
  EXPECT_EQ(Save(F("t.txt"), "\xff", now).operation_result.error_code, "unsupported_file");
  // The same content saved again still replaces the file.
  WriteFile(F("t.txt"), "old");
  // The second link lets the test tell replacement from writing in place. It also keeps the old
  // inode in use, so its number cannot be handed to the new file and make the inode comparison
  // fail by chance.
  ASSERT_EQ(::link(F("t.txt").c_str(), F("hard.txt").c_str()), 0);
  const ino_t before = Inode(F("t.txt"));
  auto saved = Save(F("t.txt"), "old", rev);
  ASSERT_TRUE(saved.operation_result.ok) << saved.operation_result.error;
  EXPECT_EQ(saved.revision, rev);
  EXPECT_NE(Inode(F("t.txt")), before);
  ASSERT_TRUE(Save(F("t.txt"), "new", rev).operation_result.ok);
  EXPECT_EQ(ReadAll(F("t.txt")), "new");
  EXPECT_EQ(ReadAll(F("hard.txt")), "old");  // the other name keeps the old file

  struct Bad {
    std::string path, code;
  } targets[] = {{F("missing.txt"), "not_found"}, {dir_.path(), "is_directory"}};
  fs::create_directories(F("d"));
  for (const auto& b : targets) {
    EXPECT_EQ(Save(b.path, "x", rev).operation_result.error_code, b.code) << b.path;
  }
  EXPECT_FALSE(fs::exists(F("missing.txt")));
  WriteFile(F("bin"), std::string("\0\0", 2));
  // The revision given here is the right one, so the refusal is due to the existing content being
  // binary and not to a conflict.
  EXPECT_EQ(Save(F("bin"), "x", hostRevision(std::string("\0\0", 2))).operation_result.error_code,
            "unsupported_file");
  WriteFile(F("big"), std::string((1 << 20) + 1, 'x'));
  // This revision belongs to other content, yet the size error is reported, so an oversized target
  // is refused before revisions are compared.
  EXPECT_EQ(Save(F("big"), "x", rev).operation_result.error, "content exceeds 1MB limit");
  EXPECT_FALSE(StagedLeft(dir_.path()));
}

// Each row acts inside one of the two replaceable steps, between the save's
// checks; every row must leave the target as it was and no staged file.
TEST_F(HostFilesTest, SaveStepFailureTable) {
  const std::string target = F("s.txt");
  // An empty write or copy function selects the service's own step. It also clears the override of
  // the previous row, since all rows share one service.
  struct Row {
    std::string name;
    std::function<base::Status(int, std::string_view)> write;
    std::function<base::Result<HostFileMetadata>(int, int)> copy;
    std::string revision;  // empty: the current one
    std::string code, error, left;
  } rows[] = {
      {"stale revision", nullptr, nullptr, hostRevision("older"), "revision_conflict",
       "file changed on disk; reload it before saving", "orig"},
      {"write step fails",
       [](int, std::string_view) { return base::Status(base::Fail(base::Error::New("disk"))); },
       nullptr, "", "write_failed", "failed to save file; original content is unchanged", "orig"},
      {"inode swapped",
       [&](int fd, std::string_view b) {
         // The replacement has the same bytes but a different inode, so comparing content alone
         // would miss it.
         WriteFile(F("swap"), "orig");
         fs::rename(F("swap"), target);
         return writeAndSyncHostContent(fd, b);
       },
       nullptr, "", "revision_conflict", "file changed while saving; reload it before saving",
       "orig"},
      {"content changed",
       [&](int fd, std::string_view b) {
         // Rewrites the file in place, so the inode stays and only the content differs. The
         // outside edit must survive the refused save.
         WriteFile(target, "edited");
         return writeAndSyncHostContent(fd, b);
       },
       nullptr, "", "revision_conflict", "file changed while saving; reload it before saving",
       "edited"},
      {"lease expired mid-save",
       [&](int fd, std::string_view b) {
         // The lease was valid when the save began, so this row passes only if it is checked again
         // after the write step.
         Advance(120s);
         return writeAndSyncHostContent(fd, b);
       },
       nullptr, "", "capability_expired", "capability lease expired", "orig"},
      {"metadata copy fails", nullptr,
       [](int, int) -> base::Result<HostFileMetadata> {
         return base::Fail(base::Error::New("staged file metadata does not match original"));
       },
       "", "write_failed", "could not preserve file metadata; original content is unchanged",
       "orig"},
      {"metadata changed", nullptr,
       [&](int src, int dst) {
         // The copy runs before the mode changes, so the staged file carries 0644 while the target
         // is now 0600. Changing the mode first would let the copy pick it up and hide the
         // difference.
         auto m = copyHostFileMetadata(src, dst);
         ::chmod(target.c_str(), 0600);
         return m;
       },
       "", "revision_conflict", "file metadata changed while saving; reload it before saving",
       "orig"},
      {"lease expired before rename", nullptr,
       [&](int src, int dst) {
         Advance(120s);
         return copyHostFileMetadata(src, dst);
       },
       "", "capability_expired", "capability lease expired", "orig"},
  };
  for (const auto& r : rows) {
    // Earlier rows may leave other content or mode 0600 behind, so both are reset before each row.
    WriteFile(target, "orig");
    ::chmod(target.c_str(), 0644);
    svc_->set_write_host_content(r.write);
    svc_->set_copy_host_metadata(r.copy);
    auto got = Save(target, "new", r.revision.empty() ? hostRevision("orig") : r.revision);
    EXPECT_EQ(got.operation_result.error_code, r.code) << r.name;
    EXPECT_EQ(got.operation_result.error, r.error) << r.name;
    EXPECT_EQ(ReadAll(target), r.left) << r.name;
    EXPECT_FALSE(StagedLeft(dir_.path())) << r.name;
  }
}

TEST_F(HostFilesTest, SaveKeepsExtendedAttributesAndACL) {
  const std::string target = F("attr.txt");
  WriteFile(target, "v1");
  if (::setxattr(target.c_str(), "user.velmora.test", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes on this file system";
  }
  ::chmod(target.c_str(), 0640);
  const bool have_acl = std::system(("setfacl -m u:65534:r " + target).c_str()) == 0;
  // Taken after the mode, attribute and ACL are all set, so the comparison covers them together.
  // The temporary descriptor stays open until the end of the full statement, long enough for the
  // call.
  HostFileMetadata before = *readHostFileMetadata(UniqueFdFor(target).get());
  auto saved = Save(target, "v2", hostRevision("v1"));
  ASSERT_TRUE(saved.operation_result.ok) << saved.operation_result.error;
  EXPECT_EQ(ReadAll(target), "v2");
  HostFileMetadata after = *readHostFileMetadata(UniqueFdFor(target).get());
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.attributes.at("user.velmora.test"), "kept");
  if (have_acl) {
    EXPECT_TRUE(after.attributes.contains("system.posix_acl_access"));
  }
  // Attributes the staged file gets from elsewhere (a default ACL of the
  // directory) are removed, so a file without an ACL ends without one.
  fs::create_directories(F("inherit"));
  const std::string plain = F("inherit/plain.txt");
  WriteFile(plain, "p");
  // The default ACL is set after plain.txt exists, so that file has none while a new file created
  // in the directory inherits one. Creating plain.txt later would give it the ACL from the start
  // and defeat the check.
  if (std::system(("setfacl -d -m u:65534:rw " + F("inherit")).c_str()) == 0) {
    ASSERT_TRUE(Save(plain, "q", hostRevision("p")).operation_result.ok);
    EXPECT_FALSE(readHostFileMetadata(UniqueFdFor(plain).get())
                     ->attributes.contains("system.posix_acl_access"));
  }
}

TEST_F(HostFilesTest, UnprivilegedRunner) {
  // Root's files in directories the unprivileged runner may or may not
  // write: ownership cannot be carried over, and a locked file or directory
  // is refused.
  ::chmod(dir_.path().c_str(), 0755);
  fs::create_directories(F("open"));
  ::chmod(F("open").c_str(), 0777);
  // Anyone may write this file and its directory, so staging works and the save gets as far as
  // restoring root's ownership, which an unprivileged user cannot do.
  WriteFile(F("open/root.txt"), "mine");
  ::chmod(F("open/root.txt").c_str(), 0666);
  WriteFile(F("locked.txt"), "x");
  ::chmod(F("locked.txt").c_str(), 0600);
  // The file itself is open to all, but its directory is 0755, so the staged file cannot be
  // created beside it. The save therefore stops earlier than the one in "open".
  WriteFile(F("shared.txt"), "shared");
  ::chmod(F("shared.txt").c_str(), 0666);
  // The outcomes come back as one string with a line per attempt, compared below in the same
  // order.
  auto out = base::testing::RunAsNobody([&] {
    std::string s;
    s += Save(F("open/root.txt"), "theirs", hostRevision("mine")).operation_result.error + "\n";
    s += Read(F("locked.txt")).operation_result.error_code + "\n";
    s += Save(F("shared.txt"), "y", hostRevision("shared")).operation_result.error + "\n";
    return s;
  });
  if (!out) GTEST_SKIP() << "not running as root: no user to switch to";
  EXPECT_EQ(*out,
            "could not preserve file metadata; original content is unchanged\n"
            "permission_denied\n"
            "could not prepare file save\n");
  EXPECT_EQ(ReadAll(F("open/root.txt")), "mine");
  // The failure came after staging, so this also checks that the staged file is removed on that
  // path.
  EXPECT_FALSE(StagedLeft(F("open")));
}

}  // namespace
}  // namespace velmora::fsops
