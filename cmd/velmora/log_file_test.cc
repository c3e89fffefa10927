/*
 * Checks the rotating log file, the logger built over it, the database-path warning and the choice
 * of log path, using real files on disk. The rotation tests write records of a known length and
 * tag, so both the moment of rotation and the backup each record ends up in can be worked out
 * beforehand. Most use a limit of a few bytes; two use the server's real limit to pin its exact
 * edge. The last two tests need no directory and set environment variables instead.
 */
#include "cmd/velmora/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "base/log/handlers.h"
#include "base/testing.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a new directory of its own, so `files()` lists only what that test made and no
// backups are left over from another.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velmora-logfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "server.log.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file reads as "", just like an empty one, so absence has to be checked with
  // `fs::exists`.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string backup(int n) const { return path_ + "." + std::to_string(n); }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  // A record of exactly `size` bytes, ending in "\n", naming `tag`.
  static std::string record(const std::string& tag, size_t size) {
    // `size` must be at least 1, and a tag longer than `size - 1` is cut. For "rec0" and 100 the
    // result is the tag, 95 dots and the newline.
    std::string r = tag;
    r.resize(size - 1, '.');
    return r + "\n";
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(LogFileTest, FillsExactlyTheLimitThenRotates) {
  auto w = openLogFile(path_);
  ASSERT_TRUE(w) << w.error().message();
  const std::string kib(1023, 'x');
  const std::string rec = kib + "\n";
  // 10240 records of 1024 bytes make 10485760, exactly the limit, which still fits.
  for (int i = 0; i < 10240; ++i) ASSERT_EQ(*(*w)->Write(rec), 1024u);
  EXPECT_EQ(fs::file_size(path_), 10485760u);
  EXPECT_FALSE(fs::exists(backup(1)));

  // Any further byte is too much: the full file becomes the first backup and this record starts
  // the new one.
  ASSERT_EQ(*(*w)->Write(record("next", 1024)), 1024u);
  EXPECT_EQ(fs::file_size(backup(1)), 10485760u);
  EXPECT_EQ(read(path_), record("next", 1024));
  EXPECT_TRUE((*w)->Close());
}

TEST_F(LogFileTest, SevenRotationsKeepFiveBackups) {
  auto w = RotatingFileWriter::Open(path_, 100, 5);
  ASSERT_TRUE(w);
  // Each record fills the file, so every write but the first rotates: eight writes, seven
  // rotations. "rec7" is current, "rec6" to "rec2" are the backups, and "rec0" and "rec1" have
  // been pushed out.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE((*w)->Write(record("rec" + std::to_string(i), 100)));
  EXPECT_EQ(files(), (std::set<std::string>{"server.log.jsonl", "server.log.jsonl.1",
                                            "server.log.jsonl.2", "server.log.jsonl.3",
                                            "server.log.jsonl.4", "server.log.jsonl.5"}));
  EXPECT_EQ(read(path_), record("rec7", 100));
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(read(backup(n)), record("rec" + std::to_string(7 - n), 100));
}

TEST_F(LogFileTest, MissingBackupDoesNotStopTheChain) {
  auto w = RotatingFileWriter::Open(path_, 10, 5);
  ASSERT_TRUE(w);
  // After these six writes "cur" is in the file and "A" to "E" are in backups 1 to 5.
  for (const char* tag : {"E", "D", "C", "B", "A", "cur"})
    ASSERT_TRUE((*w)->Write(record(tag, 10)));
  ASSERT_TRUE(fs::remove(backup(3)));  // was "C"
  // "E" is deleted and "D" moves to 5. Nothing is there to move from 3 to 4, so 4 stays empty,
  // while "B", "A" and "cur" each move one place down.
  ASSERT_TRUE((*w)->Write(record("new", 10)));
  EXPECT_EQ(read(path_), record("new", 10));
  EXPECT_EQ(read(backup(1)), record("cur", 10));
  EXPECT_EQ(read(backup(2)), record("A", 10));
  EXPECT_EQ(read(backup(3)), record("B", 10));
  EXPECT_FALSE(fs::exists(backup(4)));
  EXPECT_EQ(read(backup(5)), record("D", 10));
}

TEST_F(LogFileTest, ExistingFileIsAppendedAndRotatedOnTheCrossingWrite) {
  const size_t existing = 10475274;  // about 9.99 MiB
  {
    std::ofstream out(path_, std::ios::binary);
    out << "old-start";
    // "old-start" is 9 bytes long, which the filler makes up for.
    out << std::string(existing - 9, 'o');
  }
  auto w = openLogFile(path_);
  ASSERT_TRUE(w);
  // 10 records of 1 KiB fit (10475274 + 10240 = 10485514); the 11th crosses.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*w)->Write(record("r", 1024)));
  EXPECT_EQ(fs::file_size(path_), existing + 10240);
  EXPECT_FALSE(fs::exists(backup(1)));
  // 10485514 + 1024 = 10486538, above the limit of 10485760. The old content and the ten new
  // records move together into the backup.
  ASSERT_TRUE((*w)->Write(record("crossing", 1024)));
  EXPECT_EQ(fs::file_size(backup(1)), existing + 10240);
  EXPECT_THAT(read(backup(1)), StartsWith("old-start"));
  EXPECT_EQ(read(path_), record("crossing", 1024));
}

TEST_F(LogFileTest, OversizedRecordAndNoBackups) {
  auto w = RotatingFileWriter::Open(path_, 100, 0);
  ASSERT_TRUE(w);
  ASSERT_EQ(*(*w)->Write(record("big", 300)), 300u);  // empty file: no rotation
  EXPECT_EQ(fs::file_size(path_), 300u);
  ASSERT_TRUE((*w)->Write(record("small", 10)));  // 0 backups: the full file is dropped
  EXPECT_EQ(read(path_), record("small", 10));
  ASSERT_TRUE((*w)->Write(record("big2", 300)));  // rotated first, then written whole
  EXPECT_EQ(read(path_), record("big2", 300));
  EXPECT_EQ(files(), std::set<std::string>{"server.log.jsonl"});

  auto unlimited = RotatingFileWriter::Open(path_, 0, 5);
  ASSERT_TRUE(unlimited);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*unlimited)->Write(record("u", 300)));
  // The new writer starts from the 300 bytes of "big2" already in the file, and five more records
  // of 300 make 1800. A limit of 0 never rotates.
  EXPECT_EQ(fs::file_size(path_), 1800u);
  EXPECT_FALSE(fs::exists(backup(1)));
}

TEST_F(LogFileTest, FailedRotationWritesNothingAndIsRetried) {
  auto w = RotatingFileWriter::Open(path_, 100, 1);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(record("first", 80)));
  // A non-empty directory where the backup goes cannot be deleted.
  fs::create_directory(backup(1));
  std::ofstream(backup(1) + "/blocker") << "x";

  // 80 + 80 is above 100, so a rotation starts. It fails at deleting the oldest backup, before any
  // rename, which is why "first" is still under the main path.
  auto failed = (*w)->Write(record("second", 80));
  ASSERT_FALSE(failed);
  EXPECT_EQ(read(path_), record("first", 80));

  // With the obstacle gone, the next write can finish the rotation. 80 + 10 is below the limit,
  // but the failed attempt left the file closed, and that alone forces it.
  fs::remove_all(backup(1));
  // A small record would fit by size alone; the writer still rotates.
  ASSERT_EQ(*(*w)->Write(record("third", 10)), 10u);
  EXPECT_EQ(read(backup(1)), record("first", 80));
  EXPECT_EQ(read(path_), record("third", 10));
}

TEST_F(LogFileTest, CloseEmptyWritesAndModes) {
  // A mask of 0 makes the modes on disk the ones the code asked for. The mask belongs to the whole
  // process, so it is put back right after the open.
  const mode_t old_mask = ::umask(0);
  auto w = openLogFile((dir_ / "a" / "b" / "x.log").string());
  ::umask(old_mask);
  ASSERT_TRUE(w) << w.error().message();
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  // 07777 also covers the set-id and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dir_ / "a" / "b" / "x.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  EXPECT_EQ(*(*w)->Write(""), 0u);
  EXPECT_TRUE((*w)->Close());
  // The second close must succeed without touching the descriptor again.
  EXPECT_TRUE((*w)->Close());
  auto after = (*w)->Write("late\n");
  ASSERT_FALSE(after);
  EXPECT_THAT(after.error().message(), HasSubstr("file already closed"));
}

TEST_F(LogFileTest, OpenFailsOnBadPath) {
  // A regular file stands where a directory is needed, so creating the directories fails and the
  // log file is never opened.
  std::ofstream(dir_ / "file") << "x";
  auto w = openLogFile((dir_ / "file" / "sub" / "x.log").string());
  EXPECT_FALSE(w);
}

TEST_F(LogFileTest, FileLinesCarryBaseAttributesInOrder) {
  auto w = openLogFile(path_);
  ASSERT_TRUE(w);
  log::Logger logger =
      withBaseAttrs(newLogger(log::Level::kInfo, w->get()), paths::kTest, "api", "v1.2.3");
  logger.Debug("hidden");
  logger.Info("API server listening (no frontend)",
              {log::Int("port", 8080), log::String("url", "http://127.0.0.1:8080")});
  ASSERT_TRUE((*w)->Close());
  logger.Info("after close");  // reaches standard error only; the file error is dropped

  const std::string content = read(path_);
  // One line proves two things: the debug record was filtered out, and the one logged after Close
  // did not reach the file.
  ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
  // The time changes from run to run, so only the text before and after its value is compared.
  EXPECT_THAT(content, StartsWith("{\"time\":\""));
  // The base attributes come ahead of those of the single call, and the pid is a number without
  // quotes.
  EXPECT_THAT(content, HasSubstr("\",\"level\":\"INFO\",\"msg\":\"API server listening (no "
                                 "frontend)\",\"service\":\"velmora-server\",\"surface\":"
                                 "\"server\",\"env\":\"test\",\"command\":\"api\",\"version\":"
                                 "\"v1.2.3\",\"pid\":" +
                                 std::to_string(::getpid()) +
                                 ",\"port\":8080,\"url\":\"http://127.0.0.1:8080\"}\n"));

  // Without a file the logger still works and follows the level it was given.
  EXPECT_TRUE(newLogger(log::Level::kDebug, nullptr).Enabled(log::Level::kDebug));
  EXPECT_FALSE(newLogger(log::Level::kInfo, nullptr).Enabled(log::Level::kDebug));
}

using base::testing::ScopedEnv;

TEST(DBPathOverrideWarningTest, OnlyInProduction) {
  // A value of one blank already counts as an override, and the warning shows it untrimmed.
  ScopedEnv db("VELMORA_DB_PATH", " ");
  for (const paths::Environment& env : {paths::kProduction, paths::kDevelopment, paths::kTest}) {
    // A new writer for each environment, so the production warning cannot show up in the checks
    // that expect no output.
    log::StringWriter out;
    log::Logger logger(std::make_shared<log::JSONHandler>(out, log::Level::kInfo));
    emitDBPathOverrideWarning(logger, env);
    if (env == paths::kProduction) {
      EXPECT_THAT(out.str(),
                  HasSubstr(R"("level":"WARN","msg":"VELMORA_DB_PATH override active in )"
                            R"(production","override_path":" ","remediation":"unset )"
                            R"(VELMORA_DB_PATH or change VELMORA_ENV if this is unintentional"})"));
    } else {
      EXPECT_EQ(out.str(), "") << env.value;
    }
  }
  emitDBPathOverrideWarning(log::Logger(), paths::kProduction);  // no logger: nothing
}

TEST(ResolveLogFilePathTest, FlagOrEnvironmentDefault) {
  // The default paths lie under HOME; a fixed value makes them predictable.
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(*resolveLogFilePath(" logs/x.jsonl ", paths::kTest), " logs/x.jsonl ");
  EXPECT_EQ(*resolveLogFilePath(" \t", paths::kTest),
            "/home/tester/.velmora-test/logs/velmora-server.test.log.jsonl");
  EXPECT_EQ(*resolveLogFilePath("", paths::kProduction),
            "/home/tester/.velmora/logs/velmora-server.log.jsonl");
  // An environment outside the known ones has no default file, and that error is passed on.
  EXPECT_FALSE(resolveLogFilePath("", paths::Environment{"staging"}));
}

}  // namespace
}  // namespace velmora::cli
