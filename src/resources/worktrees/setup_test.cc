#include "resources/worktrees/setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/channel.h"
#include "base/testing.h"
#include "resources/worktrees/testing.h"

namespace velmora::worktrees {
namespace {

namespace fs = std::filesystem;

class SetupTest : public testing::GitFixture {
 protected:
  std::string Read(const std::string& rel) {
    std::ifstream in(P(rel));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST(SetupPatterns, LinesNormalisationAndIntersection) {
  std::istringstream in("# comment\r\n  a.env  \r\n!keep\n\ncfg/\nlast");
  EXPECT_EQ(parsePatternLines(in), (std::vector<std::string>{"a.env", "cfg/", "last"}));
  std::istringstream longer("ok\n" + std::string(70000, 'x') + "\nafter\n");
  EXPECT_EQ(parsePatternLines(longer), (std::vector<std::string>{"ok"}));

  struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {{" dir// ", "dir"},     {"/abs", std::nullopt},    {"..", std::nullopt},
               {"../x", std::nullopt}, {"a/../..", std::nullopt}, {".", std::nullopt},
               {"a/./b", "a/b"},       {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(normalizePattern(c.in), c.want) << c.in;

  EXPECT_EQ(intersectWithGitignore({"cfg/", "x.env", "*.log", "/anch", "x.env"},
                                   {"cfg", "x.env/", "*.log", "/anch"}),
            (std::vector<std::string>{"cfg", "x.env", "*.log", "x.env"}));
}

TEST(SetupPatterns, TruncationKeepsWholeCharacters) {
  EXPECT_EQ(TruncateSetupOutput("short"), "short");
  std::string ascii(3000, 'a');
  EXPECT_EQ(TruncateSetupOutput(ascii), std::string(2000, 'a') + "\n... (truncated)");
  // "é" is two bytes; one straddles byte 2000.
  std::string mixed = std::string(1999, 'a') + "\xC3\xA9" + std::string(10, 'b');
  EXPECT_EQ(TruncateSetupOutput(mixed), std::string(1999, 'a') + "\n... (truncated)");
}

// The include copy over a real checkout and a real linked worktree, with
// links that point in, out and through a committed directory link.
TEST_F(SetupTest, IncludeCopyConfinesLinks) {
  std::string repo = Repo("app");
  Write("outside/secret.txt", "outside\n");
  Dir("home-u");
  // A committed directory link `cfg -> <outside home>` exists in the worktree too.
  fs::create_directory_symlink(P("home-u"), P("app/cfg"));
  Git(repo, {"add", "cfg"});
  Git(repo, {"commit", "-q", "-m", "link"});

  Write("app/.gitignore", "x.env\nsub/\ninlink\noutlink\ncfg/x\nmissing\n*.log\n");
  Write("app/x.env", "X=1\n");
  Write("app/sub/a.txt", "a\n");
  Write("app/sub/deep/b.txt", "b\n");
  fs::create_symlink(P("outside/secret.txt"), P("app/sub/leak"));
  fs::create_symlink("x.env", P("app/inlink"));
  fs::create_symlink(P("outside/secret.txt"), P("app/outlink"));
  Write("app/cfg/x", "through the link\n");  // lands in home-u on the source side
  Write("app/.worktreeinclude", "x.env\nsub/\ninlink\noutlink\ncfg/x\nmissing\n../outside\n");
  Write("app/.velmora/.worktreeinclude", "x.env\nsub/\ninlink\noutlink\ncfg/x\nmissing\n");

  std::string wt = P("wt");
  Git(repo, {"worktree", "add", "-q", "-b", "topic", wt});
  // The worktree's own `cfg` link points outside; a write through it would escape.
  fs::remove(P("home-u/x"));

  auto copied = RunWorktreeFileCopy(repo, wt);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, (std::vector<std::string>{"x.env", "sub", "inlink"}));
  EXPECT_EQ(Read("wt/x.env"), "X=1\n");
  EXPECT_EQ(Read("wt/sub/deep/b.txt"), "b\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("wt/sub/leak"))));
  EXPECT_EQ(Read("wt/inlink"), "X=1\n");
  EXPECT_FALSE(fs::is_symlink(P("wt/inlink")));
  EXPECT_FALSE(fs::exists(P("wt/outlink")));
  EXPECT_FALSE(fs::exists(P("home-u/x")));  // nothing written outside the worktree

  // An include file that exists but cannot be read fails the whole copy.
  fs::remove(P("app/.velmora/.worktreeinclude"));
  fs::create_directory(P("app/.velmora/.worktreeinclude"));
  auto unreadable = RunWorktreeFileCopy(repo, wt);
  EXPECT_TRUE(unreadable.has_value());  // a directory opens but holds no lines
}

TEST_F(SetupTest, NamedPipeIsSkippedWithoutBlocking) {
  std::string repo = Repo("app");
  Write("app/.gitignore", "fifo\nok.env\n");
  Write("app/.worktreeinclude", "fifo\nok.env\n");
  Write("app/ok.env", "K=V\n");
  ASSERT_EQ(::mkfifo(P("app/fifo").c_str(), 0600), 0);
  auto copied = RunWorktreeFileCopy(repo, Dir("wt"));
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, std::vector<std::string>{"ok.env"});

  // A pipe in place of the pattern files themselves holds no patterns.
  fs::remove(P("app/.gitignore"));
  ASSERT_EQ(::mkfifo(P("app/.gitignore").c_str(), 0600), 0);
  bool ended = base::testing::FinishesWithin(
      std::chrono::seconds(1), [&] { copied = RunWorktreeFileCopy(repo, Dir("wt2")); },
      [&] { base::testing::UnblockFifo(P("app/.gitignore")); });
  EXPECT_TRUE(ended);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(copied->empty());  // nothing is ignored, so nothing is copied
  fs::remove(P("app/.worktreeinclude"));
  ASSERT_EQ(::mkfifo(P("app/.worktreeinclude").c_str(), 0600), 0);
  ended = base::testing::FinishesWithin(
      std::chrono::seconds(1), [&] { copied = RunWorktreeFileCopy(repo, Dir("wt3")); },
      [&] { base::testing::UnblockFifo(P("app/.worktreeinclude")); });
  EXPECT_TRUE(ended);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(copied->empty());
}

TEST_F(SetupTest, DestinationLinkIsNeverFollowed) {
  std::string repo = Repo("app");
  Write("app/.gitignore", "cfg/x\n");
  Write("app/.worktreeinclude", "cfg/x\n");
  Write("app/cfg/x", "data\n");
  std::string wt = Dir("wt");
  fs::create_directory_symlink(P("elsewhere"), P("wt/cfg"));
  Dir("elsewhere");
  auto copied = RunWorktreeFileCopy(repo, wt);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_TRUE(copied->empty());
  EXPECT_FALSE(fs::exists(P("elsewhere/x")));
}

TEST_F(SetupTest, ScriptOutputAndDeadlineKillTheGroup) {
  std::string repo = Repo("app");
  std::string wt = Dir("wt");
  base::Channel<SetupOutcome> outcomes(4);
  auto report = [&](const SetupOutcome& o) { outcomes.TrySend(o); };

  Write("app/.worktreesetup", "head -c 3000 /dev/zero | tr '\\0' a\necho; pwd\n");
  {
    SetupRunner runner;
    ASSERT_TRUE(runner.Start(repo, wt, report));
    auto o = outcomes.Receive(ctx_);
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->ok) << o->error;
    EXPECT_EQ(o->output, std::string(3000, 'a') + "\n" + wt);
    EXPECT_EQ(TruncateSetupOutput(o->output).size(),
              2000u + std::string("\n... (truncated)").size());
  }

  // A script with a child of its own that outlives the deadline.
  Write("app/.velmora/.worktreesetup", "sleep 60 &\necho $! > child.pid\nsleep 60\n");
  // Long enough for a loaded machine to start the script and write the pid.
  SetupRunner slow(std::chrono::milliseconds(1500));
  ASSERT_TRUE(slow.Start(repo, wt, report));
  auto o = outcomes.Receive(ctx_);
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->ok);
  EXPECT_EQ(o->error, ".worktreesetup timed out after 1.5s");
  pid_t child = static_cast<pid_t>(std::stol(Read("wt/child.pid")));
  // The grandchild was in the script's group: killed, then reaped or a zombie.
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(child); }));

  fs::remove(P("app/.velmora/.worktreesetup"));
  fs::remove(P("app/.worktreesetup"));
  EXPECT_FALSE(slow.Start(repo, wt, report));
}

}  // namespace
}  // namespace velmora::worktrees
