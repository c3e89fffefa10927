#include "resources/workspacegit/diff.h"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace velmora::workspacegit
