/*
 * Tests the embedded file tree in two ways: on a tree generated from a test folder at build time,
 * and on one built by hand from entries that include invalid and repeated paths. Directories are
 * never stored, so many checks concern how they are inferred from file paths.
 */
#include "base/embed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::embedded {
// The definition comes from the source generated by the CMake helper, so this name has to match
// the one given there.
const base::EmbeddedFS& TestTree();
}

namespace velmora::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// testdata/embed: a.txt, empty.txt, nested.txt, nested/b.md, nested/deeper/c.bin
TEST(EmbedTest, GeneratedTreeHoldsEveryFileExactly) {
  const EmbeddedFS& fs = embedded::TestTree();
  std::vector<std::string> paths;
  for (const auto& f : fs.Files()) paths.emplace_back(f.path);
  // Order is by whole path: '.' sorts before '/', so "nested.txt" comes ahead of "nested/b.md".
  EXPECT_THAT(
      paths, ElementsAre("a.txt", "empty.txt", "nested.txt", "nested/b.md", "nested/deeper/c.bin"));
  EXPECT_EQ(fs.ReadFile("a.txt"), "hello\n");
  // An empty file must be told apart from a missing one: present, with size 0.
  ASSERT_TRUE(fs.ReadFile("empty.txt"));
  EXPECT_EQ(fs.ReadFile("empty.txt")->size(), 0u);
  // The data starts with a NUL, so the expected view needs its length spelled out.
  EXPECT_EQ(fs.ReadFile("nested/deeper/c.bin"), std::string_view("\x00\x01\xff", 3));
  EXPECT_FALSE(fs.ReadFile("nested"));
  EXPECT_FALSE(fs.ReadFile("missing.txt"));
  EXPECT_FALSE(fs.ReadFile("./a.txt"));
}

TEST(EmbedTest, DirectoriesAndSub) {
  const EmbeddedFS& fs = embedded::TestTree();
  struct Case {
    const char* path;
    bool exists, dir;
  } cases[] = {
      {".", true, true},
      {"a.txt", true, false},
      {"nested", true, true},
      {"nested/deeper", true, true},
      {"nested/b.md", true, false},
      {"nest", false, false},
      {"nested/", false, false},
      {"", false, false},
      {"/nested", false, false},
  };
  // "nest" shows that a directory matches only by whole element: the prefix looked up is "nest/",
  // which no path starts with.
  for (const auto& c : cases) {
    EXPECT_EQ(fs.Exists(c.path), c.exists) << c.path;
    EXPECT_EQ(fs.IsDir(c.path), c.dir) << c.path;
  }
  // "nested" sorts before "nested.txt" as a name though not as a path prefix.
  EXPECT_THAT(fs.ReadDir("."), ElementsAre("a.txt", "empty.txt", "nested", "nested.txt"));
  EXPECT_THAT(fs.ReadDir("nested"), ElementsAre("b.md", "deeper"));
  EXPECT_THAT(fs.ReadDir("a.txt"), IsEmpty());
  EXPECT_THAT(fs.ReadDir("nope"), IsEmpty());

  EmbeddedFS sub = fs.Sub("nested");
  EXPECT_THAT(sub.ReadDir("."), ElementsAre("b.md", "deeper"));
  EXPECT_EQ(sub.ReadFile("b.md"), "inner");
  EXPECT_TRUE(sub.IsDir("deeper"));
  EXPECT_FALSE(sub.Exists("nested.txt"));
  EXPECT_EQ(sub.Sub("deeper").ReadFile("c.bin")->size(), 3u);
  EXPECT_THAT(fs.Sub("a.txt").Files(), IsEmpty());
  EXPECT_EQ(fs.Sub(".").Files().size(), 5u);
}

TEST(EmbedTest, ValidPathAndHandBuiltTrees) {
  // Only whole elements equal to "." or ".." are refused, so ".hidden" and "..b" are ordinary
  // names.
  for (const char* ok : {".", "a", "a/b.txt", "a/.hidden", "a/..b"}) {
    EXPECT_TRUE(EmbeddedFS::ValidPath(ok)) << ok;
  }
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/.", "a/../b", "..", "a/.."}) {
    EXPECT_FALSE(EmbeddedFS::ValidPath(bad)) << bad;
  }
  // Bad and repeated entries are dropped; the first of a repeat wins.
  const EmbeddedFile files[] = {
      {"z/y", "2"}, {"../etc", "x"}, {"b", "1"}, {"b", "dup"}, {".", "r"}};
  // Of the five entries, "../etc" and "." are refused and the second "b" is a repeat, which leaves
  // "b" and "z/y".
  EmbeddedFS fs(files);
  ASSERT_EQ(fs.Files().size(), 2u);
  EXPECT_EQ(fs.ReadFile("b"), "1");
  EXPECT_THAT(fs.ReadDir("."), ElementsAre("b", "z"));
  EmbeddedFS empty({});
  // The root is a directory even when the tree holds no files.
  EXPECT_TRUE(empty.IsDir("."));
  EXPECT_THAT(empty.ReadDir("."), IsEmpty());
}

}  // namespace
}  // namespace velmora::base
