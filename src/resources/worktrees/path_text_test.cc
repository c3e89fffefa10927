/*
 * Pins the path rules with tables of inputs and wanted results, from cleaning up to containment.
 */
#include "resources/worktrees/path_text.h"

#include <gtest/gtest.h>

#include "base/lexical_path.h"

namespace velmora::worktrees {
namespace {

TEST(PathText, CleanJoinRelWithin) {
  // Rel and Within build on CleanPath, so its rules come first: ".." above the root is dropped,
  // while a relative path keeps a ".." it cannot resolve.
  struct {
    std::string in, want;
  } cleans[] = {{"", "."},
                {"/", "/"},
                {"/a//b/./c/", "/a/b/c"},
                {"/a/../..", "/"},
                {"a/../../b", "../b"},
                {"/a/b/../c", "/a/c"},
                {"./", "."}};
  for (const auto& c : cleans) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(Join("/a", "b/../c"), "/a/c");
  EXPECT_EQ(Base("/a/b/"), "b");
  EXPECT_EQ(Base("/"), "/");

  struct {
    std::string base, target;
    std::optional<std::string> want;
  } rels[] = {{"/a", "/a/b/c", "b/c"},   {"/a/b", "/a/c", "../c"}, {"/a", "/a", "."},
              {"/a", "b", std::nullopt}, {"/", "/x", "x"},         {"/a/b", "/", "../.."}};
  for (const auto& r : rels) EXPECT_EQ(Rel(r.base, r.target), r.want) << r.base << " " << r.target;

  EXPECT_TRUE(Within("/repo", "/repo"));
  EXPECT_TRUE(Within("/repo", "/repo/x/../y"));
  EXPECT_FALSE(Within("/repo", "/repo/../other"));
  // Rel gives "../repository" here; a plain text prefix test would wrongly accept it.
  EXPECT_FALSE(Within("/repo", "/repository"));
}

}  // namespace
}  // namespace velmora::worktrees
