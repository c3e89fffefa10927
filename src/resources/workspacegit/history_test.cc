/*
 * Checks the swim-lane graph and the output parsers on fixed input, and the page reader on real
 * git repositories. The graph steps feed one state in log order, so an expected row depends on the
 * rows before it. The repository test reads one history both whole and in pages and requires equal
 * entries and rows, so a page's graph has to carry the lanes of the commits above it.
 */
#include "resources/workspacegit/history.h"

#include <gtest/gtest.h>

#include <fstream>

#include "resources/worktrees/testing.h"

namespace velmora::workspacegit {
namespace {

using namespace std::string_literals;
using Lanes = std::vector<HistorySwimlane>;
using Edges = std::vector<HistoryParentEdge>;

TEST(HistoryGraph, MergeBranchesEndingInOneCommitAndTheColourCycle) {
  HistoryGraphState g;
  struct Step {
    std::string oid;
    std::vector<std::string> parents;
    HistoryGraphRow want;
  };
  // M opens lane 1 for its second parent. A and B both lead to R, so two lanes head for R at once;
  // R's row takes the left one, lane 0, and the two collapse into a single lane to Q. Q has no
  // parent, so its lane ends and none is left.
  for (const Step& s : std::vector<Step>{
           {"M", {"A", "B"}, {0, Edges{{"A", 0}, {"B", 1}}, Lanes{}, Lanes{{"A", 0}, {"B", 1}}}},
           {"A", {"R"}, {0, Edges{{"R", 0}}, Lanes{{"A", 0}, {"B", 1}}, Lanes{{"R", 0}, {"B", 1}}}},
           {"B", {"R"}, {1, Edges{{"R", 1}}, Lanes{{"R", 0}, {"B", 1}}, Lanes{{"R", 0}, {"R", 1}}}},
           {"R", {"Q"}, {0, Edges{{"Q", 0}}, Lanes{{"R", 0}, {"R", 1}}, Lanes{{"Q", 0}}}},
           {"Q", {}, {0, Edges{}, Lanes{{"Q", 0}}, Lanes{}}},
       }) {
    SCOPED_TRACE(s.oid);
    EXPECT_EQ(g.ProcessCommit(s.oid, s.parents, false), s.want);
  }

  // Eleven branch tips side by side: the eleventh new lane reuses colour 0.
  HistoryGraphState tips;
  std::vector<int> colors;
  for (int i = 0; i < 11; ++i) {
    HistoryGraphRow row = tips.ProcessCommit("t" + std::to_string(i), {"base"}, false);
    colors.push_back(row.output_swimlanes.back().color);
    EXPECT_EQ(row.lane, i == 0 ? 0 : static_cast<int64_t>(row.input_swimlanes.size()));
  }
  EXPECT_EQ(colors, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
}

TEST(HistoryParsing, ShortstatsRefsAndLog) {
  struct Stat {
    std::string text;
    CommitStats want;
  };
  for (const Stat& s : std::vector<Stat>{
           {" 3 files changed, 10 insertions(+), 2 deletions(-)", {3, 10, 2}},
           {" 1 file changed, 1 insertion(+)", {1, 1, 0}},
           {" 1 file changed, 3 deletions(-)", {1, 0, 3}},
           {"nothing here", {0, 0, 0}},
       }) {
    EXPECT_EQ(ParseShortstat(s.text), s.want) << s.text;
  }
  // The literal is split after \x1e because a hex escape would go on and take the letters of aaa
  // as digits. bbb has no statistics line and counts as zeros; the two records without an oid are
  // dropped, even the one that has statistics.
  auto table = ParseCommitShortstats(
      "\x1e"
      "aaa\n\n 1 file changed, 2 insertions(+)\n\x1e"
      "bbb\n\x1e\n\x1e  \n 1 file changed\n");
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table["aaa"], (CommitStats{1, 2, 0}));
  EXPECT_EQ(table["bbb"], (CommitStats{}));

  for (auto [full, name, kind] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"refs/heads/main", "main", "local"},
           {"refs/tags/v1", "v1", "tag"},
           {"refs/remotes/origin/HEAD", "origin/HEAD", "remote"},
           {"refs/stash", "stash", "other"},
           {"HEAD", "HEAD", "other"}}) {
    EXPECT_EQ(ClassifyRef(full), (HistoryRef{name, kind})) << full;
  }
  // Three fields a ref: object, peeled object, full name. Tag object t1 peels to c1, so v1 is
  // filed under c1. c2's ref has nothing after refs/heads/ and yields no entry.
  const std::string refs =
      "c1\0\0refs/heads/main\0t1\0c1\0refs/tags/v1\0c2\0\0refs/heads/\0\0\0x\0"s;
  auto by = ParseRefsByOID(refs + "\n");
  EXPECT_EQ(by["c1"], (std::vector<HistoryRef>{{"main", "local"}, {"v1", "tag"}}));
  EXPECT_EQ(by.count("c2"), 0u);
  EXPECT_EQ(by.count("t1"), 0u);

  // Seven fields a commit, with a newline between commits that lands in front of the next oid. The
  // third record stops after two fields and is dropped.
  const std::string log = "a\0ab\0p1 p2\0N\0n@x\0D\0 subj \0\nb\0bb\0\0M\0m@x\0E\0root\0\nc\0c"s;
  auto entries = ParseHistoryLog(log);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (HistoryEntry{"a", "ab", {"p1", "p2"}, "N", "n@x", "D", "subj"}));
  EXPECT_TRUE(entries[1].parent_oids.empty());
  EXPECT_TRUE(ParseHistoryLog("\0\0\0 \0\0\0\0\0"s).empty());
}

class HistoryTest : public worktrees::testing::GitFixture {
 public:
  void SetUp() override {
    GitFixture::SetUp();
    std::ofstream(P("home/.gitconfig"), std::ios::app) << "[log]\n\tshowSignature = true\n";
  }
};

TEST_F(HistoryTest, PagesOfARealRepositoryDrawLikeOneLongList) {
  std::string app = Repo("app");
  for (int i = 0; i < 20; ++i) {
    // The text grows by one x each round, so a file that comes up again differs from its last
    // content; otherwise git commit would fail with nothing to commit.
    Write("app/f" + std::to_string(i % 3) + ".txt", std::string(i + 1, 'x') + "\n");
    Git(app, {"add", "."});
    Git(app, {"commit", "-q", "-m", "commit " + std::to_string(i)});
  }
  // HEAD is commit 19 here, so side leaves main after commit 14 and the merge joins five commits
  // with ten.
  Git(app, {"checkout", "-q", "-b", "side", "HEAD~5"});
  for (int i = 0; i < 10; ++i) {
    Write("app/side.txt", std::to_string(i) + "\n");
    Git(app, {"add", "."});
    Git(app, {"commit", "-q", "-m", "side " + std::to_string(i)});
  }
  Git(app, {"checkout", "-q", "main"});
  Git(app, {"merge", "-q", "--no-edit", "side"});
  Git(app, {"tag", "-a", "v1", "-m", "release"});
  for (int i = 0; i < 13; ++i) {
    Git(app, {"commit", "-q", "--allow-empty", "-m", "later " + std::to_string(i)});
  }
  Git(app, {"update-ref", "refs/remotes/origin/main", "HEAD~1"});
  Git(app, {"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  Write("app/f0.txt", "dirty\n");
  // The stash commits hang off refs/stash and not off main, so the count below stays at 45 until
  // --all is asked for.
  Git(app, {"stash", "-q"});
  // 1 + 20 + 10 + merge + 13 = 45 commits reachable from HEAD.

  auto whole = ReadHistoryPage(ctx_, app, false, 0, 100);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->commits.size(), 45u);
  EXPECT_FALSE(whole->has_more);
  EXPECT_EQ(whole->branch, "main");

  std::vector<HistoryCommit> paged;
  std::string cursor = "0";
  for (int page = 0; page < 3; ++page) {
    // The last page's cursor is empty and std::stoll would throw on it; the loop ends before it is
    // used.
    auto got = ReadHistoryPage(ctx_, app, false, std::stoll(cursor), 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->has_more, page < 2);
    EXPECT_EQ(got->next_cursor, page == 0 ? "20" : page == 1 ? "40" : "");
    for (auto& c : got->commits) paged.push_back(c);
    cursor = got->next_cursor;
  }
  ASSERT_EQ(paged.size(), 45u);
  for (size_t i = 0; i < 45; ++i) {
    EXPECT_EQ(paged[i].entry, whole->commits[i].entry) << i;
    EXPECT_EQ(paged[i].row, whole->commits[i].row) << i;
  }
  auto beyond = ReadHistoryPage(ctx_, app, false, 45, 20);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->is_repo);
  EXPECT_TRUE(beyond->commits.empty());
  EXPECT_FALSE(beyond->has_more);
  // 25 + 20 is exactly 45: the page is full, but the one commit further that would mean more does
  // not exist.
  auto exact = ReadHistoryPage(ctx_, app, false, 25, 20);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->commits.size(), 20u);
  EXPECT_FALSE(exact->has_more);

  // Refs: the tag on the merge, origin/HEAD and origin/main one below the top.
  const auto& top = whole->commits[0];
  EXPECT_EQ(top.refs, (std::vector<HistoryRef>{{"main", "local"}}));
  EXPECT_EQ(whole->commits[1].refs,
            (std::vector<HistoryRef>{{"origin/HEAD", "remote"}, {"origin/main", "remote"}}));
  // Thirteen later commits fill rows 0 to 12, which puts the merge in row 13.
  const HistoryCommit& merge = whole->commits[13];
  EXPECT_EQ(merge.entry.parent_oids.size(), 2u);
  EXPECT_EQ(merge.row.parents.size(), 2u);
  EXPECT_EQ(merge.refs, (std::vector<HistoryRef>{{"v1", "tag"}}));
  bool side_lane = false;
  for (const auto& c : whole->commits) side_lane |= c.row.lane == 1;
  EXPECT_TRUE(side_lane);
  EXPECT_EQ(whole->commits.back().stats, (CommitStats{1, 1, 0}));

  // --all adds the stash commits with their "stash" ref.
  auto all = ReadHistoryPage(ctx_, app, true, 0, 100);
  ASSERT_TRUE(all);
  bool stash = false;
  for (const auto& c : all->commits) {
    for (const auto& r : c.refs) stash |= r == HistoryRef{"stash", "other"};
  }
  EXPECT_TRUE(stash);
  EXPECT_GT(all->commits.size(), 45u);
}

TEST_F(HistoryTest, EmptyAndMissingRepositories) {
  std::string fresh = Dir("fresh");
  Git(fresh, {"init", "-q", "-b", "main"});
  // HEAD names a branch that has no commit yet: the page is empty, but it is still a repository
  // with a branch name.
  auto none = ReadHistoryPage(ctx_, fresh, false, 0, 20);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->is_repo);
  EXPECT_EQ(none->branch, "main");
  EXPECT_TRUE(none->commits.empty());
  auto plain = ReadHistoryPage(ctx_, Dir("plain"), false, 0, 20);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_repo);
  EXPECT_EQ(HistoryPageSize(0), 20);
  EXPECT_EQ(HistoryPageSize(-3), 20);
  EXPECT_EQ(HistoryPageSize(250), 100);
  EXPECT_EQ(HistoryPageSize(7), 7);
}

}  // namespace
}  // namespace velmora::workspacegit
