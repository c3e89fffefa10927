/*
 * Runs the replacement against a real directory under /tmp, made afresh for each test and removed
 * after it. Directory listings count as much as file contents here, because a leftover temporary
 * file would show up as an extra name.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::base {
namespace {

// The order is whatever readdir gives, so compare whole listings only when at most one name is
// expected.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-atomic-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndAppliesMode) {
  std::string path = dir_ + "/config.json";
  // This umask would cut 0644 down to 0600 if the mode were left to file creation.
  mode_t old_umask = ::umask(077);
  ASSERT_TRUE(WriteFileAtomic(path, "first"));
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // exact, whatever the umask

  // The length of 7 keeps the NUL in the middle; a writer that stopped there would leave 3 bytes.
  ASSERT_TRUE(WriteFileAtomic(path, std::string("sec\0ond", 7), 0600));
  EXPECT_EQ(Read(path), std::string("sec\0ond", 7));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(List(dir_), std::vector<std::string>{"config.json"});
}

TEST_F(AtomicFileTest, FailureLeavesNothingBehind) {
  // Missing directory: nothing created anywhere.
  auto missing = WriteFileAtomic(dir_ + "/absent/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(dir_ + "/absent/file"), std::string::npos);
  EXPECT_TRUE(List(dir_).empty());

  // The rename fails (target is a non-empty directory): temp file removed,
  // target untouched.
  std::string target = dir_ + "/target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileAtomic(target + "/keep", "kept"));
  // A file cannot be renamed over a directory, so this fails after the temporary file is complete
  // and exercises the last cleanup.
  ASSERT_FALSE(WriteFileAtomic(target, "x"));
  EXPECT_EQ(List(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(Read(target + "/keep"), "kept");
}

}  // namespace
}  // namespace velmora::base
