/*
 * Checks the status code at two levels: the text parsers against literal git output, and the line
 * counting and whole status read against files and repositories built on disk. The StatusParsing
 * tests start no git process and compare complete entry lists, so an entry in the wrong list fails
 * as surely as a missing one. The StatusTest cases build their state step by step, and the order
 * of writes, adds and moves decides the letters and counts they expect.
 */
#include "resources/workspacegit/status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "resources/worktrees/testing.h"

namespace velmora::workspacegit {
namespace {

using Entries = std::vector<StatusEntry>;

// Each case feeds one line into fresh lists. The first status column fills staged and the second
// unstaged, which is why "MM" yields the same path in both.
TEST(StatusParsing, PorcelainLinesQuotedNamesAndExclusions) {
  struct Case {
    std::string line;
    Entries staged, unstaged, untracked;
  };
  // One exclusion meets three near paths: "sub/wt" and "sub/wt/x" vanish, while "sub/wt2" stays. A
  // plain string prefix test would hide the last one too.
  const std::vector<std::string> ex = {"sub/wt"};
  // The escape \q is not a valid C escape, so that name keeps its quotes and backslash instead of
  // being half decoded. The lone "M" is too short to hold two columns and a path, and must add
  // nothing.
  for (const Case& c : std::vector<Case>{
           {"R  old.txt -> new.txt", {{"new.txt", "R"}}, {}, {}},
           {"MM both.txt", {{"both.txt", "M"}}, {{"both.txt", "M"}}, {}},
           {" D gone.txt", {}, {{"gone.txt", "D"}}, {}},
           {"?? \"caf\\303\\251 menu.txt\"", {}, {}, {{"café menu.txt", "?"}}},
           // An added file whose own name holds the arrow.
           {"A  \"a -> b\"", {{"a -> b", "A"}}, {}, {}},
           {"R  \"old name\" -> \"new name\"", {{"new name", "R"}}, {}, {}},
           {"C  src.txt -> \"copy \\\"q\\\".txt\"", {{"copy \"q\".txt", "C"}}, {}, {}},
           {"?? \"bad\\q\"", {}, {}, {{"\"bad\\q\"", "?"}}},
           {"?? sub/wt", {}, {}, {}},
           {"?? sub/wt/x", {}, {}, {}},
           {"?? sub/wt2", {}, {}, {{"sub/wt2", "?"}}},
           {"M", {}, {}, {}},
       }) {
    SCOPED_TRACE(c.line);
    Entries staged, unstaged, untracked;
    ParsePorcelain(c.line + "\n", ex, staged, unstaged, untracked);
    // StatusEntry's comparison covers the counts as well, so these checks also require the parser
    // to leave insertions and deletions at 0.
    EXPECT_EQ(staged, c.staged);
    EXPECT_EQ(unstaged, c.unstaged);
    EXPECT_EQ(untracked, c.untracked);
  }
}

// Found by fuzzing: a nested worktree's relative name was trimmed, so a
// name that starts with a blank came out as an absolute path ("\v/.b" as
// "/.b") or as another folder (" sub" as "sub", hiding that folder's
// changes), and nothing below the worktree itself was excluded.
TEST(StatusParsing, NestedWorktreesAreExcludedByTheirOwnNames) {
  const std::string root = "/velmora-no-such-root";
  // The first record is the root itself and the last lies elsewhere; neither may come out as
  // nested. The second record has no line break before HEAD, so "HEAD 0" is part of that folder's
  // name and stays in the expected value.
  std::vector<std::string> nested = NestedWorktreePaths(
      "worktree " + root + "\nHEAD 0\n\nworktree " + root + "/\v/.bHEAD 0\n\nworktree " + root +
          "/ sub\n\nworktree " + root + "/in/wt\n\nworktree /elsewhere/wt\n",
      root);
  EXPECT_EQ(nested, (std::vector<std::string>{"\v/.bHEAD 0", " sub", "in/wt"}));
  EXPECT_TRUE(ShouldExcludeStatusPath("\v/.bHEAD 0/x", nested));
  EXPECT_TRUE(ShouldExcludeStatusPath(" sub/x", nested));
  EXPECT_FALSE(ShouldExcludeStatusPath("sub/x", nested));
  EXPECT_FALSE(ShouldExcludeStatusPath("/.bHEAD 0/x", nested));
  EXPECT_TRUE(ShouldExcludeStatusPath("in/wt/f", nested));
}

// Six well-formed rows give five keys, because plain.txt comes twice and the later row replaces
// the earlier: 9 and 9, not 10 and 10. The dashes git prints for a binary file become 0, and rows
// without tabs are skipped.
TEST(StatusParsing, NumstatPathsAndCounts) {
  auto table = ParseNumstatOutput(
      "3\t1\tsrc/{a => b}/f.txt\n"
      "2\t0\told.txt => new.txt\n"
      "-\t-\timage.png\n"
      "\n"
      "5\t5\t\"caf\\303\\251.txt\"\n"
      "1\t1\tplain.txt\n"
      "9\t9\tplain.txt\n"
      "bad line\n");
  // The size must be checked before the lookups: operator[] inserts a zero entry for a missing
  // key, so the image.png check alone would pass even if its row had been dropped.
  EXPECT_EQ(table.size(), 5u);
  EXPECT_EQ(table["src/b/f.txt"], (LineStats{3, 1}));
  EXPECT_EQ(table["new.txt"], (LineStats{2, 0}));
  EXPECT_EQ(table["image.png"], (LineStats{0, 0}));
  EXPECT_EQ(table["café.txt"], (LineStats{5, 5}));
  EXPECT_EQ(table["plain.txt"], (LineStats{9, 9}));
  EXPECT_EQ(NormalizeNumstatPath("{old => new}/x"), "new/x");
  // Found by fuzzing: git writes a move out of a folder with an empty new
  // side, which joined to "dir//new" and so lost the move's counts.
  EXPECT_EQ(NormalizeNumstatPath("dir/{A => }/new"), "dir/new");
  EXPECT_EQ(NormalizeNumstatPath("{a => }/f.txt"), "f.txt");
  EXPECT_EQ(NormalizeNumstatPath("dir/{ => A}/new"), "dir/A/new");
  EXPECT_EQ(DecodePath("  \"\\x41\\u00e9\\t\"  "), "A\xc3\xa9\t");
  EXPECT_EQ(DecodePath("\"unterminated"), "\"unterminated");
}

// Runs the repository tests with log.showSignature switched on in the fixture's home config, a
// user setting that makes git log print extra signature output.
class StatusTest : public worktrees::testing::GitFixture {
 public:
  void SetUp() override {
    GitFixture::SetUp();
    // Appending keeps whatever the file already holds; opening it without ios::app would empty it.
    std::ofstream(P("home/.gitconfig"), std::ios::app) << "[log]\n\tshowSignature = true\n";
  }
};

TEST_F(StatusTest, UntrackedLineCounts) {
  std::string dir = Dir("d");
  struct Case {
    std::string name, body;
    int64_t want;
  };
  // A last line without a line break still counts, so "a\nb\nc" is 3. The NUL in late-nul.txt sits
  // at offset 9000, past the 8192 bytes inspected, so the file counts as text with one open line.
  // nul.bin needs the explicit length 6, or the string would end at its NUL.
  for (const Case& c : std::vector<Case>{{"three.txt", "a\nb\nc\n", 3},
                                         {"three-open.txt", "a\nb\nc", 3},
                                         {"empty.txt", "", 0},
                                         {"nul.bin", std::string("ab\0cd\n", 6), 0},
                                         {"late-nul.txt", std::string(9000, 'x') + '\0', 1}}) {
    Write("d/" + c.name, c.body);
    EXPECT_EQ(CountUntrackedLines(dir, c.name), c.want) << c.name;
  }
  {
    // 17 * 1024 lines of 1024 bytes make 17 MiB, just over the 16 MiB limit. The inner scope
    // closes the stream, so the data is flushed before the file is counted.
    std::ofstream big(P("d/big.log"), std::ios::binary);
    std::string line(1023, 'l');
    line += '\n';
    for (int i = 0; i < 17 * 1024; ++i) big << line;
  }
  EXPECT_EQ(CountUntrackedLines(dir, "big.log"), 0);
  EXPECT_EQ(CountUntrackedLines(dir, "missing.txt"), 0);
  EXPECT_EQ(CountUntrackedLines(dir, "../outside.txt"), 0);
  // A link that leads out of the work directory is not followed.
  Write("outside.txt", "o\no\n");
  // A link target resolves from the link's own folder, so this reaches the two-line file just
  // written; a count of 2 would mean the link was followed.
  std::filesystem::create_symlink("../outside.txt", P("d/link.txt"));
  EXPECT_EQ(CountUntrackedLines(dir, "link.txt"), 0);
  std::filesystem::create_symlink("three.txt", P("d/inner-link.txt"));
  EXPECT_EQ(CountUntrackedLines(dir, "inner-link.txt"), 3);
  // The same for a folder on the way.
  Write("out/o.txt", "o\n");
  std::filesystem::create_directory_symlink("../out", P("d/out-link"));
  EXPECT_EQ(CountUntrackedLines(dir, "out-link/o.txt"), 0);
  Write("d/sub/s.txt", "s\ns\n");
  std::filesystem::create_directory_symlink("sub", P("d/sub-link"));
  EXPECT_EQ(CountUntrackedLines(dir, "sub-link/s.txt"), 2);
  // A ".." that stays inside the work directory is allowed. An absolute path gives 0 though
  // three.txt exists there, and "sub/.." names a folder, not a file.
  EXPECT_EQ(CountUntrackedLines(dir, "sub/../three.txt"), 3);
  EXPECT_EQ(CountUntrackedLines(dir, "/three.txt"), 0);
  EXPECT_EQ(CountUntrackedLines(dir, "sub/.."), 0);
}

TEST_F(StatusTest, WorkingTreeStatusOfARealRepository) {
  std::string app = Repo("app");
  Write("app/mod.txt", "1\n2\n3\n");
  Write("app/old name.txt", "keep\nthese\nlines\n");
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "base"});
  Write("app/mod.txt", "1\n2\n3\n4\n");
  Git(app, {"add", "mod.txt"});
  // The index holds 1 2 3 4 and the file now 1 3 4 5: against HEAD the staged side adds one line,
  // while the unstaged side drops "2" and adds "5".
  Write("app/mod.txt", "1\n3\n4\n5\n");  // MM
  Git(app, {"mv", "old name.txt", "new é.txt"});
  Write("app/untracked.txt", "u1\nu2");
  // The linked worktree inside the repository must not show up as untracked, while its neighbour
  // sub/wt2, which shares the name's beginning, must.
  Git(app, {"worktree", "add", "-q", "-b", "wt", app + "/sub/wt"});
  Write("app/sub/wt2/keep.txt", "k\n");

  WorkingTreeStatus st = ReadWorkingTreeStatus(ctx_, app);
  EXPECT_TRUE(st.is_repo);
  EXPECT_EQ(st.branch, "main");
  EXPECT_EQ(st.staged, (Entries{{"mod.txt", "M", 1, 0}, {"new é.txt", "R", 0, 0}}));
  EXPECT_EQ(st.unstaged, (Entries{{"mod.txt", "M", 1, 1}}));
  EXPECT_EQ(st.untracked, (Entries{{"sub/wt2/keep.txt", "?", 1, 0}, {"untracked.txt", "?", 2, 0}}));
  // mod.txt is staged and unstaged, so five entries make four distinct paths. Insertions add up as
  // 1 + 0 + 1 + 1 + 2.
  EXPECT_EQ(st.files_changed, 5);
  EXPECT_EQ(st.unique_files_changed, 4);
  EXPECT_EQ(st.insertions, 5);
  EXPECT_EQ(st.deletions, 1);

  WorkingTreeStatus none = ReadWorkingTreeStatus(ctx_, Dir("plain"));
  EXPECT_FALSE(none.is_repo);
  EXPECT_TRUE(none.staged.empty() && none.unstaged.empty() && none.untracked.empty());
}

// git's numstat names a move out of a folder "dir/{A => }/new"; its counts
// belong to the status entry "dir/new".
TEST_F(StatusTest, AMoveOutOfAFolderKeepsItsLineCounts) {
  std::string app = Repo("app");
  Write("app/dir/A/new", "a\nb\n");
  Git(app, {"add", "."});
  Git(app, {"commit", "-q", "-m", "base"});
  Git(app, {"mv", "dir/A/new", "dir/new"});
  Write("app/dir/new", "a\nb\nc\n");
  // Staging the edit together with the move gives one rename entry that carries the added line;
  // two of the three lines are unchanged, enough for git to pair the files.
  Git(app, {"add", "-A"});

  WorkingTreeStatus st = ReadWorkingTreeStatus(ctx_, app);
  EXPECT_EQ(st.staged, (Entries{{"dir/new", "R", 1, 0}}));
}

}  // namespace
}  // namespace velmora::workspacegit
