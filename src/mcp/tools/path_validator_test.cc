// Path confinement of the tools and the per-path mutation lock table.
#include "mcp/tools/path_validator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/testing.h"

namespace velmora::tools {
namespace {

TEST(BuiltinToolsPathValidator, ErrorMappingTable) {
  base::testing::TempDir t;
  t.Write("ws/a.txt", "a");
  t.Write("ws/sub/b.txt", "b");
  t.Write("out.txt", "o");
  ASSERT_EQ(::symlink("a.txt", t.File("ws/link").c_str()), 0);
  ASSERT_EQ(::symlink(t.File("ws").c_str(), t.File("wslink").c_str()), 0);
  PathValidator v = NewPathValidator(t.File("wslink"));
  const std::string root = v.WorkspacePath();
  EXPECT_EQ(root, workspacefs::EvalSymlinks(t.File("ws")).value());

  struct Case {
    std::string path;
    std::string want;  // absolute result, or the error text
    bool ok;
  } cases[] = {
      {"", root, true},
      {"a.txt", root + "/a.txt", true},
      {"missing/new.txt", root + "/missing/new.txt", true},
      {t.File("wslink/a.txt"), root + "/a.txt", true},
      {root + "/sub/b.txt", root + "/sub/b.txt", true},
      {"../out.txt", "path traversal not allowed", false},
      {t.File("out.txt"), "path traversal not allowed", false},
      {std::string("a\0.txt", 6), "path traversal not allowed", false},
      {"link", "path traversal not allowed", false},
      {"   ", "path is required", false},
  };
  for (const Case& c : cases) {
    auto got = v.Validate(c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().message(), c.want) << c.path;
    }
  }
  EXPECT_EQ(v.ValidateExists("missing/new.txt").error().message(), "file not found");
  EXPECT_EQ(v.ValidateFile("sub").error().message(), "path is not a file");
  EXPECT_EQ(v.ValidateDirectory("a.txt").error().message(), "path is not a directory");
  EXPECT_TRUE(v.ValidateDirectory("").has_value());
  EXPECT_EQ(v.RelativePath(root), ".");
  EXPECT_EQ(v.RelativePath(root + "/sub/b.txt"), "sub/b.txt");
  EXPECT_EQ(v.RelativePath("relative"), "relative");
}

TEST(BuiltinToolsMutationQueue, OnePathWaitsOtherPathsDoNotAndEntriesGoAway) {
  std::atomic<bool> in_first = false, release = false, second_ran = false, other_ran = false;
  std::thread first([&] {
    (void)WithFileMutationQueue("/w/sub/../f.txt", [&]() -> base::Result<mcp::ToolResult> {
      in_first = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return mcp::NewTextResult("");
    });
  });
  while (!in_first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread second([&] {
    (void)WithFileMutationQueue("/w/f.txt", [&]() -> base::Result<mcp::ToolResult> {
      second_ran = true;
      return mcp::NewTextResult("");
    });
  });
  // A different file goes through while the first holds its lock.
  (void)WithFileMutationQueue("/w/g.txt", [&]() -> base::Result<mcp::ToolResult> {
    other_ran = true;
    return mcp::NewTextResult("");
  });
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(second_ran) << "the same file, spelled with a detour, must share one lock";
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(second_ran);
  EXPECT_EQ(FileMutationQueueSize(), 0u);
}

}  // namespace
}  // namespace velmora::tools
