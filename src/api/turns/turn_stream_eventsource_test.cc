// A real EventSource client (the npm `eventsource` package under Node)
// follows a turn, loses its TCP connection mid-turn, reconnects by itself
// with Last-Event-ID and must end up with every sequence exactly once.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "api/turns/turn_routes_testing.h"
#include "base/subprocess.h"

namespace velmora::api {
namespace {

using testing::TurnRoutesFixture;

// The lines a child writes on its standard output, read as they come.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // Reads until a line equal to `want` (or starting with it, when `prefix`)
  // has arrived; false when the child closed its output first. The poll
  // bound only keeps a broken child from hanging the test.
  bool WaitFor(const std::string& want, bool prefix = false) {
    for (;;) {
      for (; next_ < lines.size(); ++next_) {
        const std::string& l = lines[next_];
        if (l == want || (prefix && l.rfind(want, 0) == 0)) {
          ++next_;
          return true;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t at; (at = partial_.find('\n')) != std::string::npos;) {
        lines.push_back(partial_.substr(0, at));
        partial_.erase(0, at + 1);
      }
    }
  }
  std::vector<std::string> lines;

 private:
  int fd_;
  size_t next_ = 0;
  std::string partial_;
};

TEST(TurnStreamEventSource, ClientCutMidTurnResumesWithEverySequenceOnce) {
  const std::string dir = std::string(VELMORA_FAKES_DIR) + "/eventsource-check";
  if (!std::filesystem::exists(dir + "/node_modules/eventsource/package.json")) {
    GTEST_SKIP() << "npm packages of tests/fakes/eventsource-check not installed "
                    "(scripts/install-deps.sh installs them)";
  }
  if (!std::filesystem::exists("/usr/bin/node") &&
      !std::filesystem::exists("/usr/local/bin/node")) {
    GTEST_SKIP() << "node not installed";
  }

  TurnRoutesFixture f;
  auto turn = f.StartTurn(f.chat);
  ASSERT_TRUE(turn);
  auto w = f.Writer(turn->id);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WriteToken("early"));  // 1..3, before the client
  f.Serve();

  const std::string path = "/api/chats/" + f.chat + "/turns/" + turn->id + "/stream";
  auto node = base::Subprocess::Start(
      {.argv = {"node", dir + "/follow.mjs", std::to_string(f.port()), path, "5"},
       .pipe_stdout = true,
       .inherit_stderr = true});
  ASSERT_TRUE(node) << node.error().message();
  Lines out((*node)->stdout_fd());
  ASSERT_TRUE(out.WaitFor("event 3 token"));
  // Live while connected: tokens and a durable event among them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.WriteToken("live"));    // 4..6
  ASSERT_TRUE(w.WriteEventRaw("steering", R"({"text":"steer"})"));  // 7
  ASSERT_TRUE(out.WaitFor("cut"));
  // While the client is away.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.WriteToken("away"));  // 8..11
  ASSERT_TRUE(w.WriteEventRaw("message_complete", R"({"content":"all","message_id":"m1"})"));
  ASSERT_TRUE(out.WaitFor("done")) << ::testing::PrintToString(out.lines);
  auto exit = (*node)->Wait(base::Context::Background());
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Success());

  // Every sequence once, in order; the reconnect named the last one seen.
  std::vector<int> seqs;
  std::vector<std::string> connects;
  int last_before_reconnect = -1;
  for (const auto& l : out.lines) {
    if (l.rfind("event ", 0) == 0) seqs.push_back(std::stoi(l.substr(6)));
    if (l.rfind("connect ", 0) == 0) {
      connects.push_back(l.substr(8));
      if (connects.size() == 2) last_before_reconnect = seqs.empty() ? 0 : seqs.back();
    }
  }
  std::vector<int> want;
  for (int i = 1; i <= 12; ++i) want.push_back(i);
  EXPECT_EQ(seqs, want) << ::testing::PrintToString(out.lines);
  ASSERT_GE(connects.size(), 2u) << ::testing::PrintToString(out.lines);
  EXPECT_EQ(connects[0], "-");
  EXPECT_EQ(connects[1], std::to_string(last_before_reconnect));
  EXPECT_GE(last_before_reconnect, 5);
  EXPECT_LT(last_before_reconnect, 12);
}

}  // namespace
}  // namespace velmora::api
