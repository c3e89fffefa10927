#include "base/regular_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "base/testing.h"

namespace velmora::base {
namespace {

using testing::TempDir;

// Every entry that is not a regular file is refused at once, whatever it
// is; the pipe never gets a writer, so a blocking open would hang here.
TEST(RegularFile, RefusesEverythingButARegularFileWithoutBlocking) {
  TempDir dir;
  dir.Write("plain.txt", "hello\n");
  dir.Write("sub/inner.txt", "x");
  ASSERT_TRUE(testing::MakeFifo(dir.File("pipe")));
  ASSERT_TRUE(testing::MakeSocketFile(dir.File("sock")));
  ASSERT_EQ(::symlink("plain.txt", dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink("pipe", dir.File("link-to-pipe").c_str()), 0);
  struct Case {
    std::string path;
    FileFault kind;
    int err;
  };
  const Case cases[] = {
      {dir.File("pipe"), FileFault::kNotRegular, 0},
      {dir.File("sock"), FileFault::kNotRegular, 0},
      {dir.File("sub"), FileFault::kNotRegular, 0},
      {"/dev/null", FileFault::kNotRegular, 0},
      {dir.File("link"), FileFault::kSystem, ELOOP},  // a final link is never followed
      {dir.File("link-to-pipe"), FileFault::kSystem, ELOOP},
      {dir.File("missing"), FileFault::kSystem, ENOENT},
      {dir.File("plain.txt/x"), FileFault::kSystem, ENOTDIR},
      {"", FileFault::kSystem, ENOENT},
      {std::string("plain.txt\0x", 11), FileFault::kSystem, ENOENT},
  };
  for (const Case& c : cases) {
    std::expected<std::string, FileReadError> r;
    EXPECT_TRUE(testing::FinishesWithin(
        std::chrono::seconds(1), [&] { r = ReadRegularFile(c.path, 1 << 20); },
        [&] { testing::UnblockFifo(dir.File("pipe")); }))
        << c.path;
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path;
    EXPECT_EQ(r.error().err, c.err) << c.path;
  }
  EXPECT_EQ(ReadRegularFile(dir.File("plain.txt"), 1 << 20).value_or("?"), "hello\n");
  EXPECT_EQ(ReadRegularFile(dir.File("pipe"), 10).error().Text(), "not a regular file");
}

TEST(RegularFile, CapIsExactAndAGrowingFileIsCaught) {
  TempDir dir;
  std::string path = dir.Write("f", "12345");
  struct Case {
    int64_t cap;
    bool ok;
  };
  for (Case c : {Case{5, true}, Case{6, true}, Case{4, false}, Case{0, false}}) {
    auto r = ReadRegularFile(path, c.cap);
    EXPECT_EQ(r.has_value(), c.ok) << c.cap;
    if (!r) {
      EXPECT_EQ(r.error().kind, FileFault::kTooLarge) << c.cap;
    }
  }
  EXPECT_EQ(ReadRegularFile(dir.Write("empty", ""), 0).value_or("?"), "");

  // Opened at 5 bytes, grown to 1 MiB before the read: the read stops one
  // byte past the cap instead of taking the whole file.
  auto f = OpenRegularFile(path);
  ASSERT_TRUE(f);
  std::ofstream(path, std::ios::app) << std::string(1 << 20, 'x');
  auto r = ReadAtMost(*f, f->status().st_size);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileFault::kTooLarge);
  EXPECT_EQ(ReadAtMost(*f, (1 << 20) + 5).value_or("").size(), size_t{(1 << 20) + 5});
}

TEST(RegularFile, OpensRelativeToADirectory) {
  TempDir dir;
  dir.Write("a/b.txt", "beneath");
  int d = ::open(dir.File("a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  EXPECT_EQ(ReadRegularFile("b.txt", 100, d).value_or("?"), "beneath");
  ::close(d);
}

}  // namespace
}  // namespace velmora::base
