/*
 * Pins the ranking with exact scores for query and path pairs, without touching the disk, then
 * runs the whole search over small trees in a temporary directory. The score tests go through the
 * same parse and build steps as the search, so a changed bonus or tier shows up as a changed
 * number. The tree tests check what only the walk and the final sort decide: ignored names, links,
 * unreadable directories, ties and the limit.
 */
#include "runnertool/fsops/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing.h"

namespace velmora::fsops {
namespace {

int64_t Score(std::string_view query, std::string_view path) {
  return scoreFileSearchCandidate(parseFileSearchQuery(query), buildFileSearchCandidate(path));
}

// The numbers can be traced by hand. "comp btn" on "src/components/Button.tsx": "comp" starts the
// directory at index 1, 374 + 8 + 220'008 = 220'390; "btn" is scattered in the file name, 350'000
// + 247; the 25-byte path adds 39. Together 570'676.
TEST(FileSearchScoreTest, ScoresOfTheDocumentedExamples) {
  struct Row {
    std::string query, path;
    int64_t score;
  } rows[] = {
      {"app", "app.py", 450'435},
      {"app", "src/app.py", 450'431},
      {"app", "lib/apply.rs", 450'427},
      {"app", "cmd/server/app.py", 450'424},
      {"app", "internal/webapp/x.rs", 190'358},
      {"src/app", "src/app.py", 800'431},
      {"src/app", "app.py", 0},
      {"src/app", "cmd/server/app.py", 0},
      {"src/app", "lib/apply.rs", 0},
      {"src/app", "internal/webapp/x.rs", 0},
      {"SRC\\App", "src/app.py", 800'431},
      {"button", "src/components/Button.tsx", 450'415},
      {"button", "src/components/button/index.ts", 250'458},
      {"cmp/btn", "src/components/Button.tsx", 701'085},
      {"cmp/btn", "src/components/button/index.ts", 700'850},
      {"comp btn", "src/components/Button.tsx", 570'676},
      {"comp btn", "src/components/button/index.ts", 380'695},
      {"comp btn", "src/app.py", 0},
      {"x", "x.rs", 450'437},
      {"x", "a/x.rs", 450'435},
      {"x", "B/x.rs", 450'435},
      {"x", "docs/x_notes.md", 450'420},
      {"   ", "x.rs", 0},
      {"zzz", "x.rs", 0},
  };
  for (const auto& r : rows) EXPECT_EQ(Score(r.query, r.path), r.score) << r.query << " " << r.path;
}

TEST(FileSearchScoreTest, Helpers) {
  EXPECT_EQ(normalizeSearchPath("  A\\B/C "), "a/b/c");
  EXPECT_EQ(normalizeSearchPath("ÄPFEL"), "äpfel");
  EXPECT_EQ(splitPathSegments("/a//b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitPathSegments("").empty());
  auto terms = parseFileSearchQuery(" Comp\t src/x ");
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].normalized, "comp");
  EXPECT_FALSE(terms[0].has_path_separator);
  EXPECT_TRUE(terms[1].has_path_separator);
  EXPECT_EQ(scoreSegmentMatch("", "x"), 0);
  EXPECT_EQ(scoreSegmentMatch("ab", "ab"), 400);
  EXPECT_EQ(scoreFuzzySubsequence("abc", "ab"), 0);
  // Code points, not bytes: "é" is one character of the text.
  EXPECT_EQ(scoreFuzzySubsequence("éa", "éa"), 20 + 10 + 14 + 22);
}

class FileSearchTreeTest : public ::testing::Test {
 protected:
  void File(const std::string& rel) { dir_.Write(rel, "x"); }
  // Keeps the order of the answer, so the tests compare ranking as well as content. The default
  // limit of 0 means no limit.
  std::vector<std::string> Paths(std::string_view query, int64_t limit = 0) {
    std::vector<std::string> out;
    for (const auto& m : searchFiles(dir_.path(), query, limit)) {
      EXPECT_EQ(m.type, "file");
      out.push_back(m.path);
    }
    return out;
  }
  // GoogleTest builds a new fixture for each test, so files of one test are not seen by another.
  base::testing::TempDir dir_;
};

TEST_F(FileSearchTreeTest, OrderTiesIgnoredNamesAndLimit) {
  for (const char* f :
       {"src/app.py", "app.py", "cmd/server/app.py", "lib/apply.rs", "internal/webapp/x.rs",
        "node_modules/app.js", ".git/app", "dist/app.py", "yarn.lock", "tools/dist"}) {
    File(f);
  }
  // "lib/apply.rs" comes before "cmd/server/app.py" although its name fits less tightly: that
  // costs 2 points, while the path that is 5 bytes longer costs 5.
  EXPECT_EQ(Paths("app"), (std::vector<std::string>{"app.py", "src/app.py", "lib/apply.rs",
                                                    "cmd/server/app.py", "internal/webapp/x.rs"}));
  EXPECT_EQ(Paths("app", 3), (std::vector<std::string>{"app.py", "src/app.py", "lib/apply.rs"}));
  // A file named like an ignored directory is found; lock files are not.
  EXPECT_EQ(Paths("dist"), (std::vector<std::string>{"tools/dist"}));
  EXPECT_TRUE(Paths("yarn").empty());
  EXPECT_TRUE(Paths("  ").empty());
  EXPECT_TRUE(Paths("qqq").empty());
}

TEST_F(FileSearchTreeTest, EqualScoresGoByLowerCasedPath) {
  for (const char* f : {"x.rs", "B/x.rs", "a/x.rs", "docs/x_notes.md"}) File(f);
  // "a/x.rs" and "B/x.rs" both score 450'435. Byte order, in which the walk visits them, would put
  // "B" first, so this order comes from the sort.
  EXPECT_EQ(Paths("x"), (std::vector<std::string>{"x.rs", "a/x.rs", "B/x.rs", "docs/x_notes.md"}));
}

TEST_F(FileSearchTreeTest, LinksAreFilesAndNotEntered) {
  base::testing::TempDir outside;
  outside.Write("secret/app.txt", "x");
  File("real/app.md");
  ASSERT_EQ(::symlink((outside.path() + "/secret").c_str(), dir_.File("linked").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir_.File("applink").c_str()), 0);
  // "applink" is listed as an entry itself, but nothing beneath it or beneath "linked" appears.
  EXPECT_EQ(Paths("app"), (std::vector<std::string>{"applink", "real/app.md"}));
}

TEST_F(FileSearchTreeTest, UnreadableDirectoriesAreSkipped) {
  File("open/app.py");
  File("closed/app.py");
  ASSERT_EQ(::chmod(dir_.File("closed").c_str(), 0), 0);
  // Searched while the directory is closed; the mode is restored before the checks, whatever they
  // find.
  auto paths = Paths("app");
  ::chmod(dir_.File("closed").c_str(), 0755);
  // Root may read anything; an unprivileged runner skips the directory.
  if (::geteuid() != 0) {
    EXPECT_EQ(paths, (std::vector<std::string>{"open/app.py"}));
  }
  // Holds for root as well, since "open/app.py" is readable either way.
  EXPECT_FALSE(paths.empty());
  // A missing root answers nothing rather than failing.
  EXPECT_TRUE(searchFiles(dir_.File("missing"), "app", 0).empty());
}

}  // namespace
}  // namespace velmora::fsops
