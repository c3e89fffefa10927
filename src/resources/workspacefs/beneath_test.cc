/*
 * Builds real directory trees with symbolic links and checks that opening and creating beneath a
 * root descriptor refuses to follow them.
 */
#include "resources/workspacefs/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>

#include "base/testing.h"

namespace velmora::workspacefs {
namespace {

TEST(BeneathTest, BothRoadsRefuseEveryLinkAndEveryClimb) {
  base::testing::TempDir dir;
  dir.Write("root/a/b.txt", "x");
  dir.Write("outside.txt", "x");
  const std::string root = dir.File("root");
  // Both links point inside the root, so their rows fail for being links and not for leaving it.
  ASSERT_EQ(::symlink("a", (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("a/b.txt", (root + "/file_link").c_str()), 0);
  FdResult r = OpenDirectory(root);
  ASSERT_TRUE(r);
  using Open = std::function<FdResult(int, std::string_view, int, mode_t)>;
  // One table serves both functions, which keeps their results in step. On a kernel without
  // openat2 the first one walks too.
  const Open roads[] = {OpenBeneath, OpenBeneathByWalk};
  struct Row {
    std::string rel;
    // Negative values are groups, not errno numbers: -1 accepts ELOOP or ENOTDIR, -2 accepts EXDEV
    // or ENOENT.
    int error;  // 0: opens
  } rows[] = {{"a/b.txt", 0},    {"", 0},
              {"a", 0},          {"link/b.txt", -1},
              {"file_link", -1}, {"../outside.txt", -2},
              {"a/../../x", -2}, {"missing", ENOENT}};
  for (const auto& open : roads) {
    for (const auto& row : rows) {
      FdResult f = open(r.fd.get(), row.rel, O_RDONLY, 0);
      if (row.error == 0) {
        EXPECT_TRUE(f) << row.rel << " errno " << f.error;
      } else if (row.error == -1) {
        EXPECT_TRUE(f.error == ELOOP || f.error == ENOTDIR) << row.rel << " errno " << f.error;
      } else if (row.error == -2) {
        EXPECT_TRUE(f.error == EXDEV || f.error == ENOENT) << row.rel << " errno " << f.error;
        EXPECT_FALSE(f) << row.rel;
      } else {
        EXPECT_EQ(f.error, row.error) << row.rel;
      }
    }
  }
}

TEST(BeneathTest, MkdirAllCreatesWithModeAndStopsAtLinks) {
  base::testing::TempDir dir;
  dir.Write("root/x", "");
  base::testing::TempDir outside;
  const std::string root = dir.File("root");
  // The link leads to a directory that exists, so a failure below it cannot come from a missing
  // target.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/out").c_str()), 0);
  FdResult r = OpenDirectory(root);
  ASSERT_TRUE(r);
  ::umask(022);
  FdResult made = MkdirAllBeneath(r.fd.get(), "n/m", 0755);
  ASSERT_TRUE(made) << made.error;
  struct stat st {};
  ASSERT_EQ(::stat((root + "/n/m").c_str(), &st), 0);
  // The umask of 022 takes nothing away from 0755; an inherited 077 would have left 0700.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  FdResult through = MkdirAllBeneath(r.fd.get(), "out/new", 0755);
  EXPECT_FALSE(through);
  // Failing is not enough: nothing may have been created behind the link either.
  EXPECT_EQ(::access((outside.path() + "/new").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace velmora::workspacefs
