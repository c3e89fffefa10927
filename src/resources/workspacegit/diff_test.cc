#include "resources/workspacegit/diff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string_view>

#include "resources/workspacegit/wire.h"
#include "resources/worktrees/testing.h"

namespace velmora::workspacegit {
namespace {

class DiffTest : public worktrees::testing::GitFixture {
 public:
  void SetUp() override {
    GitFixture::SetUp();
    std::ofstream(P("home/.gitconfig"), std::ios::app) << "[log]\n\tshowSignature = true\n";
  }
};

TEST_F(DiffTest, StagedWorkTreeDeletedNewBinaryAndOversize) {
  std::string app = Repo("app");
  Write("app/mod.txt", "old\n");
  Write("app/gone.txt", "bye\n");
  Write("app/idx-gone.txt", "bye too\n");
  Write("app/art.psd", "looks like text\n");
  Write("app/.gitattributes", "*.psd binary\n");
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i) + std::string(40, '.') + "\n";
  Write("app/big.txt", lines);
  Write("app/piped.txt", "tracked\n");
  Write("app/sock.txt", "tracked too\n");
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "base"});
  Write("app/mod.txt", "staged\n");
  Git(app, {"add", "mod.txt"});
  Write("app/mod.txt", "work tree\n");
  std::filesystem::remove(P("app/gone.txt"));
  Git(app, {"rm", "-q", "idx-gone.txt"});
  Write("app/new.txt", "fresh\n");
  Write("app/nul.txt", std::string("a\0b", 3));
  Write("app/art.psd", "changed\n");
  Write("app/big.txt", lines + "one more line\n");
  Write("app/huge-new.txt", std::string(300000, 'n') + "\n");
  // What a terminal can leave in place of a tracked file: the diff shows the
  // old text instead of waiting on the pipe or failing.
  std::filesystem::remove(P("app/piped.txt"));
  ASSERT_TRUE(base::testing::MakeFifo(P("app/piped.txt")));
  std::filesystem::remove(P("app/sock.txt"));
  ASSERT_TRUE(base::testing::MakeSocketFile(P("app/sock.txt")));

  struct Case {
    std::string path;
    bool staged;
    std::string old_text, new_text;
    bool binary = false, too_large = false;
    std::string patch_has;
  };
  for (const Case& c : std::vector<Case>{
           {"mod.txt", true, "old\n", "staged\n"},
           {"mod.txt", false, "old\n", "work tree\n"},
           {"README", true, "hello\n", "hello\n"},
           {"gone.txt", false, "bye\n", ""},
           {"idx-gone.txt", true, "bye too\n", ""},
           {"new.txt", false, "", "fresh\n"},
           {"nul.txt", false, "", "", true},
           {"art.psd", false, "", "", true},
           // Too large together; the patch itself is small.
           {"big.txt", false, "", "", false, true, "+one more line"},
           // A new file's patch holds the whole file, so it cannot fit either.
           {"huge-new.txt", false, "", "", false, true, ""},
           {"piped.txt", false, "tracked\n", "tracked\n"},
           {"sock.txt", false, "tracked too\n", "tracked too\n"},
       }) {
    SCOPED_TRACE(c.path + (c.staged ? " staged" : ""));
    WorkingTreeDiff d;
    EXPECT_TRUE(base::testing::FinishesWithin(
        std::chrono::seconds(10), [&] { d = ReadWorkingTreeDiff(ctx_, app, c.path, c.staged); },
        [&] { base::testing::UnblockFifo(P("app/piped.txt")); }));
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.old_text, c.old_text);
    EXPECT_EQ(d.new_text, c.new_text);
    EXPECT_EQ(d.is_binary, c.binary);
    EXPECT_EQ(d.is_too_large, c.too_large);
    if (c.patch_has.empty()) {
      EXPECT_EQ(d.patch_text, "");
    } else {
      EXPECT_NE(d.patch_text.find(c.patch_has), std::string::npos);
      EXPECT_LE(d.patch_text.size(), 262144u);
      EXPECT_EQ(d.patch_text.find('\x1b'), std::string::npos);
    }
  }
}

// A figure of ours in /proc/self/status, in KiB; -1 when absent.
int64_t statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// How far our peak resident size rose while `fn` ran, in KiB. The peak is
// reset first where the kernel allows it, so an earlier test's peak can't
// hide the rise; else the rise above the old peak is what is measured.
int64_t peakGrowthKiB(const std::function<void()>& fn) {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  const bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  const int64_t before = reset ? statusKiB("VmRSS:") : statusKiB("VmHWM:");
  fn();
  return statusKiB("VmHWM:") - before;
}

// A file far past the cap is never held by us, on any road: git is stopped
// once what it prints passes the cap, and the answer is the usual too-large
// one (a patch only when it fits).
TEST_F(DiffTest, AFileFarPastTheCapIsNotReadIntoMemory) {
  std::string app = Repo("app");
  constexpr size_t kBig = size_t{32} << 20;
  const std::string line = std::string(99, 'x') + "\n";
  auto writeBig = [&](const std::string& rel, std::string_view extra) {
    std::ofstream out(P(rel), std::ios::binary);
    std::string block;
    for (size_t i = 0; i < (size_t{1} << 20) / line.size(); ++i) block += line;
    for (size_t n = 0; n < kBig; n += block.size()) out << block;
    out << extra;
  };
  writeBig("app/untracked.txt", "");
  writeBig("app/staged.txt", "");
  writeBig("app/tracked.txt", "");
  Git(app, {"add", "tracked.txt"});
  Git(app, {"commit", "-q", "-m", "big"});
  Git(app, {"add", "staged.txt"});
  writeBig("app/tracked.txt", "one more line\n");

  struct Case {
    std::string path;
    bool staged;
    std::string patch_has;  // empty: no patch
  };
  for (const Case& c : std::vector<Case>{
           // The patch against the empty file holds the whole file.
           {"untracked.txt", false, ""},
           // The index side is read from git, as is the patch of a new file.
           {"staged.txt", true, ""},
           // HEAD's side is past the cap; the change itself fits.
           {"tracked.txt", false, "+one more line"},
       }) {
    SCOPED_TRACE(c.path);
    WorkingTreeDiff d;
    const int64_t growth =
        peakGrowthKiB([&] { d = ReadWorkingTreeDiff(ctx_, app, c.path, c.staged); });
    EXPECT_LT(growth, 8 * 1024) << "KiB";
    EXPECT_TRUE(d.is_too_large);
    if (c.patch_has.empty()) {
      EXPECT_EQ(DiffResponseFrom(d),
                (runnerproto::GitDiffResponse{
                    .operation_result = {.ok = true}, .path = c.path, .is_too_large = true}));
    } else {
      EXPECT_EQ(d.old_text, "");
      EXPECT_EQ(d.new_text, "");
      EXPECT_FALSE(d.is_binary);
      EXPECT_NE(d.patch_text.find(c.patch_has), std::string::npos);
      EXPECT_LE(d.patch_text.size(), 262144u);
    }
  }
}

}  // namespace
}  // namespace velmora::workspacegit
