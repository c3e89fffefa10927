#include "base/pty.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "base/testing.h"

namespace velmora::base {
namespace {

// Everything the master gives until EIO (all holders of the terminal side
// gone), or what came within `patience`.
std::string ReadToEnd(Pty& pty, std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  char buf[32768];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pty.master_fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(pty.master_fd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      EXPECT_TRUE(n == 0 || errno == EIO) << std::strerror(errno);
      break;
    }
  }
  return out;
}

std::unique_ptr<Pty> StartShell(const std::string& script) {
  auto pty = Pty::Open();
  EXPECT_TRUE(pty.has_value()) << pty.error().message();
  if (!pty) return nullptr;
  Status st = (*pty)->Start({.argv = {"/bin/sh", "-c", script}, .env = {"PATH=/usr/bin:/bin"}});
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return std::move(*pty);
}

TEST(PtyTest, ShellOnTheTerminalSideAsSessionLeader) {
  // The terminal turns the LF of echo into CR LF; the shell leads its own
  // session and its stdin is a terminal.
  auto pty = StartShell("echo hi; test -t 0 && echo tty; cut -d' ' -f6 /proc/$$/stat");
  ASSERT_NE(pty, nullptr);
  std::string out = ReadToEnd(*pty);
  EXPECT_NE(out.find("hi\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tty\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(pty->pid()) + "\r\n"), std::string::npos) << out;
  auto st = pty->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
}

TEST(PtyTest, ResizeReachesTheTerminal) {
  auto pty = Pty::Open();
  ASSERT_TRUE(pty.has_value());
  ASSERT_TRUE((*pty)->Resize(132, 43).has_value());
  ASSERT_TRUE((*pty)
                  ->Start({.argv = {"/bin/sh", "-c", "stty size"}, .env = {"PATH=/usr/bin:/bin"}})
                  .has_value());
  EXPECT_NE(ReadToEnd(**pty).find("43 132"), std::string::npos);
}

TEST(PtyTest, ExitStatusAndSignal) {
  struct Case {
    std::string script;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"exit 3", 3}, {"kill -9 $$", -1}}) {
    auto pty = StartShell(c.script);
    ASSERT_NE(pty, nullptr);
    (void)ReadToEnd(*pty);
    auto st = pty->Wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, c.code) << c.script;
    // The exit is also visible on exit_fd, and Wait is repeatable.
    pollfd p{pty->exit_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(pty->Wait()->code, c.code);
  }
}

TEST(PtyTest, InputReachesTheShellAndBadStartsFail) {
  auto pty = StartShell("read line; echo got:$line");
  ASSERT_NE(pty, nullptr);
  ASSERT_EQ(::write(pty->master_fd(), "abc\r", 4), 4);
  EXPECT_NE(ReadToEnd(*pty).find("got:abc"), std::string::npos);

  auto other = Pty::Open();
  ASSERT_TRUE(other.has_value());
  Status st = (*other)->Start({.argv = {"/no/such/shell"}});
  EXPECT_FALSE(st.has_value());
  st = (*other)->Start({.argv = {"/bin/sh"}, .cwd = "/no/such/dir"});
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("/no/such/dir"), std::string::npos);
}

TEST(PtyTest, DestructorKillsTheWholeSession) {
  pid_t child = 0;
  {
    auto pty = StartShell("sleep 30 & echo child $!; wait");
    ASSERT_NE(pty, nullptr);
    std::string seen;
    ASSERT_TRUE(testing::Eventually([&] {
      char buf[256];
      ssize_t n = ::read(pty->master_fd(), buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
      return seen.find("\r\n", seen.find("child ")) != std::string::npos;
    }));
    child = std::stoi(seen.substr(seen.find("child ") + 6));
  }
  EXPECT_TRUE(testing::Eventually([child] { return testing::ProcessEnded(child); }));
}

}  // namespace
}  // namespace velmora::base
