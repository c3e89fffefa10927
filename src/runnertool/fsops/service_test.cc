/*
 * Exercises project-scoped file requests end to end against a real temporary tree, then compares
 * both the reply and what is left on disk. The fixture builds the request head and, for saves, a
 * lease bound to the same scope, and passes them to a service created anew for each test. Refusals
 * arrive inside the reply, so helpers unwrap the result first and tests then look at the error
 * code. Many tests build on files left by their earlier steps, so the order of statements within a
 * test matters. Language and MIME detection is checked on its own, without a service.
 */
#include "runnertool/fsops/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing.h"
#include "runnertool/capabilityguard/testing.h"
#include "runnertool/fsops/detect.h"

namespace velmora::fsops {
namespace {

namespace fs = std::filesystem;

// Shared by the request heads and the leases. The two have to agree, because a lease for another
// workspace is answered with capability_scope_mismatch.
const rp::ExecutionScope kServiceScope{
    .workspace_id = "ws", .workspace_project_id = "wp", .runner_id = "local"};

// A negative ttl gives a lease that has already expired, which is how the refusal test gets
// capability_expired without waiting.
rp::CapabilityLease WriteLease(std::chrono::seconds ttl = std::chrono::hours(1)) {
  return capabilityguard::testing::LeaseFor("fs.write", kServiceScope, ttl);
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ServiceReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The project root is a subdirectory of the temporary directory, not the directory itself, so a
// test can also look for files left beside the root.
class ProjectFilesTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so the temporary directory already exists when
  // the root path is built from it.
  ProjectFilesTest() {
    root_ = dir_.path() + "/project";
    fs::create_directories(root_);
  }
  // An empty hint means the fixture's root. A hint of blanks is not empty and goes through
  // unchanged, which the work directory test relies on.
  rp::FSOperationRequest Head(std::string path, std::string hint = "") const {
    rp::FSOperationRequest h;
    h.scope = kServiceScope;
    h.project.workdir_hint = hint.empty() ? root_ : hint;
    h.path = std::move(path);
    return h;
  }
  // The "project/" prefix has to match the subdirectory that the constructor uses for the root, or
  // files would land outside the project.
  std::string Put(const std::string& rel, std::string_view body) {
    return dir_.Write("project/" + rel, body);
  }
  // A max of 0 stands for no limit named by the request, so the service applies its default of 1
  // MiB.
  rp::FSReadResponse Read(std::string path, int64_t max = 0) {
    return svc_->Read(ctx_, {.fs_operation_request = Head(std::move(path)), .max_size_bytes = max})
        .value();
  }
  // The default lease is built anew on each call and lasts an hour. Passing std::nullopt sends the
  // request with no lease at all, which differs from leaving the argument out.
  rp::FSReadResponse Write(std::string path, std::string content,
                           std::optional<rp::CapabilityLease> lease = WriteLease()) {
    rp::FSWriteRequest w;
    w.fs_operation_request = Head(std::move(path));
    w.fs_operation_request.lease = std::move(lease);
    w.content = std::move(content);
    return svc_->Write(ctx_, w).value().fs_read_response;
  }
  // Gives "type:path" strings in reply order, so callers check the sorting too. A failed listing
  // is recorded as a test failure here and then yields an empty vector, so an expected empty
  // result cannot hide an error.
  std::vector<std::string> Names(const std::string& path) {
    auto r = svc_->List(ctx_, {.fs_operation_request = Head(path)}).value();
    EXPECT_TRUE(r.operation_result.ok) << r.operation_result.error;
    std::vector<std::string> out;
    for (const auto& e : r.entries.value_or(std::vector<rp::FileEntry>{})) {
      out.push_back(e.type + ":" + e.path);
    }
    return out;
  }
  // Looks at the direct entries of one directory only, so each directory that could hold a staged
  // file has to be checked separately.
  bool StagedLeft(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".velmora-save-")) return true;
    }
    return false;
  }

  base::Context ctx_ = base::Context::Background();
  base::testing::TempDir dir_;
  base::testing::TempDir outside_;
  std::string root_;
  std::unique_ptr<Service> svc_ = New();
};

// One table over a real tree: links pointing in, out and nowhere, a linked
// directory inside and one outside, a FIFO and a hard link.
TEST_F(ProjectFilesTest, PathConfinementTable) {
  Put("a/b.txt", "inside");
  Put("top.txt", "top");
  outside_.Write("secret.txt", "secret");
  ASSERT_EQ(::symlink((outside_.path() + "/secret.txt").c_str(), (root_ + "/out_link").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.path().c_str(), (root_ + "/out_dir").c_str()), 0);
  // The target is absolute but lies inside the root, so an absolute link target alone is no reason
  // for refusal.
  ASSERT_EQ(::symlink((root_ + "/a/b.txt").c_str(), (root_ + "/in_abs").c_str()), 0);
  ASSERT_EQ(::symlink("a", (root_ + "/in_dir").c_str()), 0);
  // The target does not exist yet. A save that simply followed this link would create a file
  // outside, so the write table tries it too.
  ASSERT_EQ(::symlink((outside_.path() + "/not-yet").c_str(), (root_ + "/dangling_out").c_str()),
            0);
  // Also dangling, but its target is inside the root, so a save through it is expected to create
  // a/new.txt.
  ASSERT_EQ(::symlink("a/new.txt", (root_ + "/dangling_in").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  // Hard links cannot cross file systems, so both temporary directories have to be on the same
  // one.
  ASSERT_EQ(::link((outside_.path() + "/secret.txt").c_str(), (root_ + "/hard").c_str()), 0);

  // An empty code means the read succeeds. The path is a std::string because one row holds a zero
  // byte: built from a plain literal, "a\0b" would be cut to "a" and test something else.
  struct Row {
    std::string path, code, content;
  } reads[] = {
      {"a/b.txt", "", "inside"},
      {"a/../top.txt", "", "top"},
      {"./a//b.txt", "", "inside"},
      {"in_abs", "", "inside"},
      {"in_dir/b.txt", "", "inside"},
      // A hard link is the same file under a name inside the root.
      {"hard", "", "secret"},
      {"out_link", "path_escape", ""},
      {"out_dir/secret.txt", "path_escape", ""},
      {"dangling_out", "path_escape", ""},
      {"..", "path_escape", ""},
      {"../x", "path_escape", ""},
      {"a/../../x", "path_escape", ""},
      {"/etc/hosts", "path_escape", ""},
      {std::string("a\0b", 3), "path_escape", ""},
      {"missing.txt", "not_found", ""},
      {"top.txt/x", "invalid_path", ""},
      {"fifo", "not_regular_file", ""},
      {"", "path_required", ""},
      {".", "is_directory", ""},
      {"./", "is_directory", ""},
  };
  for (const auto& r : reads) {
    auto got = Read(r.path);
    EXPECT_EQ(got.operation_result.error_code, r.code)
        << r.path << ": " << got.operation_result.error;
    EXPECT_EQ(got.operation_result.ok, r.code.empty()) << r.path;
    EXPECT_EQ(got.content, r.content) << r.path;
    // Escapes of every kind in the table share one message, whether the path climbs out, is
    // absolute or passes through a link.
    if (r.code == "path_escape") {
      EXPECT_EQ(got.operation_result.error, "invalid path");
    }
  }

  // These saves change the tree, and the checks after the loop, including the last listing, depend
  // on the two that succeed.
  struct WriteRow {
    std::string path, code;
  } writes[] = {
      {"out_link", "path_escape"},
      {"out_dir/new.txt", "path_escape"},
      {"dangling_out", "path_escape"},
      {"in_dir/written.txt", ""},
      {"dangling_in", ""},
  };
  for (const auto& w : writes) {
    auto got = Write(w.path, "w");
    EXPECT_EQ(got.operation_result.error_code, w.code)
        << w.path << ": " << got.operation_result.error;
  }
  EXPECT_EQ(ServiceReadAll(root_ + "/a/written.txt"), "w");
  EXPECT_EQ(ServiceReadAll(root_ + "/a/new.txt"), "w");  // through the link inside
  // The refused save through the dangling link must not have created its target.
  EXPECT_FALSE(fs::exists(outside_.path() + "/not-yet"));
  EXPECT_EQ(ServiceReadAll(outside_.path() + "/secret.txt"), "secret");
  EXPECT_FALSE(StagedLeft(root_));

  // Listing through links.
  EXPECT_EQ(svc_->List(ctx_, {.fs_operation_request = Head("out_dir")})
                .value()
                .operation_result.error_code,
            "path_escape");
  // Entries carry the path as requested, in_dir, and not the directory a that the link leads to.
  // Two of the three files come from the saves above.
  EXPECT_EQ(Names("in_dir"), (std::vector<std::string>{"file:in_dir/b.txt", "file:in_dir/new.txt",
                                                       "file:in_dir/written.txt"}));
}

// What a command or terminal can leave in a project: each read and save
// answers at once with its own code, and a save keeps what shares the file
// (a hard-linked twin, the owner, extended attributes).
TEST_F(ProjectFilesTest, HostileEntriesAndSavesThatKeepTheFile) {
  ASSERT_TRUE(base::testing::MakeFifo(root_ + "/fifo"));
  ASSERT_TRUE(base::testing::MakeSocketFile(root_ + "/sock"));
  Put("kept.txt", "v1");
  ASSERT_EQ(::link((root_ + "/kept.txt").c_str(), (root_ + "/twin.txt").c_str()), 0);
  // The directory sub does not exist here, yet saving to "sub/.." is expected to get the same
  // answer as saving to the root itself.
  struct Row {
    std::string path;
    bool write;
    std::string code;
  } rows[] = {
      {"fifo", false, "not_regular_file"}, {"sock", false, "not_regular_file"},
      {"fifo", true, "not_regular_file"},  {"sock", true, "not_regular_file"},
      {".", true, "write_failed"},         {"sub/..", true, "write_failed"},
  };
  for (const Row& r : rows) {
    rp::OperationResult got, raw;
    // Opening a FIFO normally blocks until the other end is opened, so a careless open would hang
    // the test. The time limit turns that into a failure, and the last callback is there to
    // release the FIFO.
    EXPECT_TRUE(base::testing::FinishesWithin(
        std::chrono::seconds(1),
        [&] {
          if (r.write) {
            // A save has just one result. Storing it in both variables lets the two checks after
            // the call serve read and write rows alike.
            got = raw = Write(r.path, "x").operation_result;
            return;
          }
          raw =
              svc_->RawRead(ctx_, {.fs_operation_request = Head(r.path)}).value().operation_result;
          got = Read(r.path).operation_result;
        },
        [&] { base::testing::UnblockFifo(root_ + "/fifo"); }))
        << r.path;
    EXPECT_EQ(got.error_code, r.code) << r.path << (r.write ? " (write)" : "");
    EXPECT_EQ(raw.error_code, r.code) << r.path << (r.write ? " (write)" : " (raw)");
  }
  struct stat st {};
  // The refused saves must leave the FIFO in place, not replace it with a regular file of the same
  // name.
  ASSERT_EQ(::lstat((root_ + "/fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(StagedLeft(root_));
  EXPECT_FALSE(StagedLeft(dir_.path()));  // nothing beside the root either

  // A hard-linked file is written in place: both names see the save.
  ASSERT_EQ(::stat((root_ + "/kept.txt").c_str(), &st), 0);
  // Replacing a file by rename would give the name a new inode, so an unchanged number shows that
  // the save wrote into the existing file.
  const ino_t ino = st.st_ino;
  // Some file systems do not support user attributes. The result is remembered so that the later
  // check runs only where the attribute could be set.
  const bool xattrs = ::setxattr((root_ + "/kept.txt").c_str(), "user.velmora", "x", 1, 0) == 0;
  ASSERT_TRUE(Write("kept.txt", "v2").operation_result.ok);
  EXPECT_EQ(ServiceReadAll(root_ + "/twin.txt"), "v2");
  ASSERT_EQ(::stat((root_ + "/kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);

  // A file of its own is replaced whole, with its attributes carried over.
  ASSERT_EQ(::unlink((root_ + "/twin.txt").c_str()), 0);
  ASSERT_TRUE(Write("kept.txt", "v3").operation_result.ok);
  EXPECT_EQ(ServiceReadAll(root_ + "/kept.txt"), "v3");
  if (xattrs) {
    char value[4] = {};
    // getxattr returns the length of the value, so 1 matches the single byte "x" set earlier.
    EXPECT_EQ(::getxattr((root_ + "/kept.txt").c_str(), "user.velmora", value, sizeof value), 1);
  }
  EXPECT_FALSE(StagedLeft(root_));
}

// As an unprivileged runner: a read-only file is refused although its
// directory would let a rename replace it, and a file whose owner cannot be
// kept is left whole rather than handed to the runner's user.
TEST_F(ProjectFilesTest, UnprivilegedSavesRefuseWhatTheyCannotKeep) {
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(root_.c_str(), 0777);
  // The files are created before the switch of user, so under a root run they belong to root.
  Put("readonly.txt", "ro");
  ::chmod((root_ + "/readonly.txt").c_str(), 0444);
  Put("roots.txt", "root's");
  ::chmod((root_ + "/roots.txt").c_str(), 0666);
  // Three cases run as the other user. The first file denies writing by its mode. The second
  // allows it with 0666, but a replacement would belong to the new user, who may not give it back
  // to root. The third does not exist, and the 0777 root directory lets that user create it.
  auto out = base::testing::RunAsNobody([&] {
    std::string s;
    for (const char* p : {"readonly.txt", "roots.txt", "theirs.txt"}) {
      auto got = Write(p, "changed").operation_result;
      s += std::string(p) + ":" + (got.ok ? "ok" : got.error_code) + "\n";
    }
    return s;
  });
  // An empty result means the user could not be switched, and the checks below would then prove
  // nothing.
  if (!out) GTEST_SKIP() << "not running as root: no user to switch to";
  EXPECT_EQ(*out, "readonly.txt:write_failed\nroots.txt:write_failed\ntheirs.txt:ok\n");
  EXPECT_EQ(ServiceReadAll(root_ + "/readonly.txt"), "ro");
  EXPECT_EQ(ServiceReadAll(root_ + "/roots.txt"), "root's");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/roots.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(StagedLeft(root_));
}

TEST_F(ProjectFilesTest, WorkdirHints) {
  // A hint of blanks counts as missing, and a relative one gets the same code. Surrounding spaces
  // and a trailing slash are tolerated around a valid absolute path.
  struct Row {
    std::string hint, code;
  } rows[] = {{"relative/dir", "path_required"},
              {"   ", "path_required"},
              {root_ + "/missing", "invalid_path"},
              {" " + root_ + "/ ", ""}};
  for (const auto& r : rows) {
    rp::FSStatRequest req{.fs_operation_request = Head("", r.hint)};
    if (r.hint == "   ") req.fs_operation_request.project.workdir_hint = r.hint;
    auto got = svc_->Stat(ctx_, req).value();
    EXPECT_EQ(got.operation_result.error_code, r.code) << r.hint;
  }
  // The root itself through every spelling.
  for (const char* p : {"", ".", "./"}) {
    auto st = svc_->Stat(ctx_, {.fs_operation_request = Head(p)}).value();
    EXPECT_TRUE(st.operation_result.ok && st.exists && st.is_dir) << p;
    EXPECT_EQ(st.path, "");
  }
  // A stat of a missing file succeeds with exists false, whereas a read of one fails with
  // not_found.
  auto missing = svc_->Stat(ctx_, {.fs_operation_request = Head("nope.txt")}).value();
  EXPECT_TRUE(missing.operation_result.ok);
  EXPECT_FALSE(missing.exists);
  EXPECT_TRUE(missing.path_in_root);
}

TEST_F(ProjectFilesTest, ReadLimitsAndBinaryTests) {
  // The limit is inclusive: 1048576 bytes are returned as text, and one byte more is not.
  Put("exact.txt", std::string(1 << 20, 'a'));
  Put("over.txt", std::string((1 << 20) + 1, 'a'));
  // The zero-byte check covers indexes 0 to 7999. A zero at 7999 is the last that makes the file
  // binary, and one at 8000 is the first that does not.
  std::string nul7999(9000, 'a'), nul8000(9000, 'a');
  nul7999[7999] = '\0';
  nul8000[8000] = '\0';
  Put("nul7999.txt", nul7999);
  Put("nul8000.txt", nul8000);
  // In UTF-8 the byte 0xE9 opens a three-byte sequence. A newline follows instead of a
  // continuation byte, so the content is invalid and counts as binary.
  Put("latin1.txt", "caf\xe9\n");
  Put("empty.txt", "");
  // A file over the limit is not an error: the reply is ok, marked binary and without content,
  // just as for real binary data. A negative limit behaves like 0 and selects the default.
  struct Row {
    std::string path;
    int64_t max;
    bool binary;
    size_t content_size;
  } rows[] = {
      {"exact.txt", 0, false, 1 << 20}, {"exact.txt", -5, false, 1 << 20},
      {"over.txt", 0, true, 0},         {"exact.txt", 10, true, 0},
      {"nul7999.txt", 0, true, 0},      {"nul8000.txt", 0, false, 9000},
      {"latin1.txt", 0, true, 0},       {"empty.txt", 0, false, 0},
  };
  for (const auto& r : rows) {
    auto got = Read(r.path, r.max);
    EXPECT_TRUE(got.operation_result.ok) << r.path;
    EXPECT_EQ(got.binary, r.binary) << r.path << " max " << r.max;
    EXPECT_EQ(got.content.size(), r.content_size) << r.path;
    EXPECT_TRUE(got.revision.empty());
  }
  // The size is that of the file on disk, even when the content is withheld.
  EXPECT_EQ(Read("over.txt").size, (1 << 20) + 1);
  // Empty content is left out of the JSON, so whoever parses the reply has to take a missing key
  // on a text file as empty text.
  EXPECT_EQ(rp::ToJSON(Read("empty.txt")).contains("content"), false);
}

TEST_F(ProjectFilesTest, WritesAreLeasedSizedAndAtomic) {
  // Refused before any directory is created.
  auto expired = WriteLease(std::chrono::seconds(-1));
  // Only the workspace differs and the lease is still in date, so the refusal can come from the
  // scope comparison alone.
  auto other = WriteLease();
  other.scope->workspace_id = "another";
  struct Row {
    std::optional<rp::CapabilityLease> lease;
    std::string code;
  } refusals[] = {{std::nullopt, "capability_denied"},
                  {expired, "capability_expired"},
                  {other, "capability_scope_mismatch"}};
  for (const auto& r : refusals) {
    EXPECT_EQ(Write("new/dir/file.txt", "x", r.lease).operation_result.error_code, r.code);
    EXPECT_FALSE(fs::exists(root_ + "/new"));
  }

  EXPECT_TRUE(Write("limit.txt", std::string(1 << 20, 'a')).operation_result.ok);
  // Unlike an oversized read, which answers ok without content, an oversized save is an error.
  auto big = Write("limit.txt", std::string((1 << 20) + 1, 'a'));
  EXPECT_EQ(big.operation_result.error_code, "too_large");
  EXPECT_EQ(big.operation_result.error, "content exceeds 1MB limit");

  ::umask(022);
  // The mask of 022 set just before fixes the expected modes: 0755 for both new directories and
  // 0644 for the file, whatever mask the test run was started with.
  auto made = Write("new/dir/file.txt", "hello");
  ASSERT_TRUE(made.operation_result.ok) << made.operation_result.error;
  EXPECT_EQ(made.path, "new/dir/file.txt");
  EXPECT_EQ(made.size, 5);
  EXPECT_EQ(made.language, "plaintext");
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ + "/new/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ + "/new/dir/file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Rewriting keeps the mode, replaces the content whole and leaves no
  // staged file behind.
  ASSERT_EQ(::chmod((root_ + "/new/dir/file.txt").c_str(), 0600), 0);
  // 0600 differs from the 0644 a new file gets, so finding it afterwards shows that the mode was
  // carried over and not set afresh.
  ASSERT_TRUE(Write("new/dir/file.txt", "second").operation_result.ok);
  ASSERT_EQ(::stat((root_ + "/new/dir/file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ServiceReadAll(root_ + "/new/dir/file.txt"), "second");
  EXPECT_FALSE(StagedLeft(root_ + "/new/dir"));

  // A write onto a directory fails and leaves it alone.
  EXPECT_EQ(Write("new", "x").operation_result.error_code, "write_failed");
  // A parent that is a file cannot be created.
  EXPECT_EQ(Write("limit.txt/child", "x").operation_result.error_code, "invalid_path");
}

TEST_F(ProjectFilesTest, ListingOrderAndIgnoredNames) {
  // Here yarn.lock is a directory, and below dist is a plain file. Both are expected in the
  // listing, while node_modules, .git, .DS_Store and package-lock.json are not.
  for (const char* d : {"node_modules", "zeta", "yarn.lock", ".git"}) {
    fs::create_directories(root_ + "/" + d);
  }
  for (const char* f : {"alpha.txt", "Beta", "alpha", "dist", ".DS_Store", "package-lock.json"}) {
    Put(f, "x");
  }
  Put("node_modules/x.js", "x");
  ASSERT_EQ(::symlink("zeta", (root_ + "/zlink").c_str()), 0);
  // Directories come first, then files, each group sorted without regard to case: in byte order
  // Beta would precede alpha, as 'B' is 66 and 'a' is 97. The link to a directory is reported as a
  // file and sorts among the files.
  EXPECT_EQ(Names(""),
            (std::vector<std::string>{"dir:yarn.lock", "dir:zeta", "file:alpha", "file:alpha.txt",
                                      "file:Beta", "file:dist", "file:zlink"}));
  EXPECT_TRUE(Names("zeta").empty());
  auto file = svc_->List(ctx_, {.fs_operation_request = Head("alpha")}).value();
  EXPECT_EQ(file.operation_result.error_code, "not_directory");
  auto missing = svc_->List(ctx_, {.fs_operation_request = Head("nope")}).value();
  EXPECT_EQ(missing.operation_result.error_code, "not_found");
}

TEST_F(ProjectFilesTest, PathScopes) {
  // Scope names are matched exactly, so the upper-case form is unknown and not a synonym for
  // "host".
  auto head = Head("x");
  head.path_scope = "HOST";
  EXPECT_EQ(svc_->List(ctx_, {.fs_operation_request = head}).value().operation_result.error,
            "invalid path scope");
  // The path is relative and no lease is given, yet the expected message names the scope: stat,
  // search and tasks turn down host scope whatever the rest of the request holds.
  head.path_scope = "host";
  auto stat = svc_->Stat(ctx_, {.fs_operation_request = head}).value();
  EXPECT_EQ(stat.operation_result.error_code, "invalid_path");
  EXPECT_EQ(stat.operation_result.error, "unsupported path scope for file stat");
  EXPECT_EQ(svc_->Search(ctx_, {.fs_operation_request = head, .query = "x"})
                .value()
                .operation_result.error,
            "unsupported path scope for search");
  EXPECT_EQ(svc_->ReadTasks(ctx_, {.fs_operation_request = head}).value().operation_result.error,
            "unsupported path scope for tasks");
}

TEST_F(ProjectFilesTest, Search) {
  Put("src/app.py", "x");
  Put("app.py", "x");
  auto blank = svc_->Search(ctx_, {.fs_operation_request = Head(""), .query = "   "}).value();
  EXPECT_TRUE(blank.operation_result.ok);
  // A blank query gives a list that is present but empty, which differs from an absent one.
  ASSERT_TRUE(blank.results.has_value());
  EXPECT_TRUE(blank.results->empty());
  // The spaces around the query are ignored. Both files match by name, and with a limit of 1 the
  // one at the root must win over src/app.py.
  auto got =
      svc_->Search(ctx_, {.fs_operation_request = Head(""), .query = " app ", .limit = 1}).value();
  ASSERT_TRUE(got.results && got.results->size() == 1u);
  EXPECT_EQ(got.results->front().path, "app.py");
}

TEST_F(ProjectFilesTest, TasksFile) {
  // With neither a path nor candidates, the service falls back to its default list,
  // .velmora/tasks.json before .vscode/tasks.json.
  auto read = [&](std::string path = "", std::vector<std::string> candidates = {}) {
    rp::ProjectTasksReadRequest r{.fs_operation_request = Head(std::move(path)),
                                  .candidates = std::move(candidates)};
    return svc_->ReadTasks(ctx_, r).value();
  };
  auto none = read();
  EXPECT_TRUE(none.operation_result.ok);
  EXPECT_FALSE(none.exists);
  // When no candidate exists the reply still names the first one.
  EXPECT_EQ(none.path, ".velmora/tasks.json");

  Put(".vscode/tasks.json", "{\"v\":1}");
  auto vscode = read();
  EXPECT_TRUE(vscode.exists);
  EXPECT_EQ(vscode.path, ".vscode/tasks.json");
  EXPECT_EQ(vscode.content, "{\"v\":1}");

  // A named path is the only one tried: .vscode/tasks.json exists by now but is not used in its
  // place.
  auto named_missing = read("other/tasks.json");
  EXPECT_TRUE(named_missing.operation_result.ok && !named_missing.exists);
  EXPECT_EQ(named_missing.path, "other/tasks.json");

  // A directory under the first candidate's name ends the search with an error. The service does
  // not move on to the valid .vscode file, as it does when the first candidate is missing.
  fs::create_directories(root_ + "/.velmora/tasks.json");
  auto dir = read();
  EXPECT_EQ(dir.operation_result.error_code, "is_directory");
  EXPECT_TRUE(dir.path.empty());

  rp::ProjectTasksWriteRequest w;
  // Saving has no default candidates, so a blank path is refused even with a valid lease.
  w.fs_operation_request = Head("  ");
  w.fs_operation_request.lease = WriteLease();
  w.content = "{}";
  auto blank = svc_->WriteTasks(ctx_, w).value();
  EXPECT_EQ(blank.operation_result.error_code, "path_required");
  // The outcome appears both on the reply and on the file record inside it, and the two have to
  // agree.
  EXPECT_EQ(blank.file.operation_result, blank.operation_result);
  w.fs_operation_request.path = ".vscode/tasks.json";
  auto saved = svc_->WriteTasks(ctx_, w).value();
  EXPECT_TRUE(saved.operation_result.ok && saved.file.operation_result.ok);
  EXPECT_EQ(ServiceReadAll(root_ + "/.vscode/tasks.json"), "{}");
}

TEST(DetectTest, LanguagesAndTypes) {
  // Case is ignored, as App.TSX shows. Only the last path component counts, so the dot in dir.d
  // gives no extension. The name .env is matched whole, which leaves .env.local as plain text.
  struct Row {
    std::string path, language;
  } rows[] = {{"Dockerfile", "docker"},
              {"src/App.TSX", "typescript"},
              {"dir.d/file", "plaintext"},
              {"notes.markdown", "markdown"},
              {".env", "dotenv"},
              {".env.local", "plaintext"},
              {"x/.gitignore", "gitignore"},
              {"Makefile", "makefile"},
              {"a.hpp", "cpp"},
              {"a.h", "c"},
              {"run.zsh", "bash"},
              {"q.gql", "graphql"}};
  for (const auto& r : rows) EXPECT_EQ(detectLanguage(r.path), r.language) << r.path;
  // Only our own web types and the language fallback are machine-independent.
  EXPECT_EQ(detectMimeType("a/index.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(detectMimeType("logo.svg"), "image/svg+xml");
  EXPECT_EQ(detectMimeType("Makefile"), "text/plain");
  // The exact type may depend on the machine, so only its presence is checked.
  EXPECT_EQ(detectMimeType("x.graphql").empty(), false);
}

}  // namespace
}  // namespace velmora::fsops

namespace velmora::fsops {
namespace {

// A process in the tree swaps a checked directory for a link to the outside
// right after the check: the read, listing and write that follow are refused
// instead of reaching the outside.
TEST_F(ProjectFilesTest, DirectorySwappedForALinkAfterTheCheckNeverLeadsOutside) {
  // The same file name exists on both sides of the swap, so a read that followed the link would
  // succeed and return "OUTSIDE" instead of merely failing to find the file.
  Put("d/secret.txt", "inside");
  outside_.Write("secret.txt", "OUTSIDE");
  const std::string d = root_ + "/d";
  // Runs inside each request below, between the path check and the use. The early return makes a
  // repeated call harmless once the link is in place.
  svc_->set_after_path_check([&] {
    if (fs::is_symlink(d)) return;
    fs::rename(d, root_ + "/d_real");
    fs::create_directory_symlink(outside_.path(), d);
  });
  // Needed after each request: with the link still there, the next path check would refuse it at
  // once and the moment after the check would go untested. fs::remove deletes the link itself, not
  // the directory it points to.
  auto restore = [&] {
    fs::remove(d);
    fs::rename(root_ + "/d_real", d);
  };
  auto read = Read("d/secret.txt");
  EXPECT_EQ(read.operation_result.error_code, "path_escape");
  EXPECT_TRUE(read.content.empty());
  restore();
  auto list = svc_->List(ctx_, {.fs_operation_request = Head("d")}).value();
  EXPECT_EQ(list.operation_result.error_code, "path_escape");
  restore();
  auto write = Write("d/new.txt", "w");
  EXPECT_EQ(write.operation_result.error_code, "path_escape");
  restore();
  // The error code alone would not show that nothing was written, so the outside directory is
  // inspected as well.
  EXPECT_FALSE(fs::exists(outside_.path() + "/new.txt"));
  EXPECT_EQ(ServiceReadAll(outside_.path() + "/secret.txt"), "OUTSIDE");
}

}  // namespace
}  // namespace velmora::fsops
