// The stdio stream: its line rules over a plain pipe, and the peer over a
// real child process that misbehaves (tests/fakes/jsonrpc_line_peer.py).
#include "base/jsonrpc/stdio_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/jsonrpc/connection.h"
#include "base/log/testing.h"
#include "base/testing.h"

namespace velmora::jsonrpc {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
const base::Context kStdioStreamBG;
constexpr auto kStdioStreamGuard = std::chrono::seconds(30);  // against hangs only

// What a stream delivered before it ended, and why it ended.
struct Seen {
  std::vector<std::string> messages;
  std::string reason;
};

// Feeds `input` through a pipe and closes it; gives what came out.
Seen ThroughPipe(const std::string& input, StdioStreamOptions o = {}) {
  ::signal(SIGPIPE, SIG_IGN);  // a stream that stopped reading closes its end
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  auto stream = NewStdioStream(in[0], out[1], std::move(o));
  base::Channel<std::string> got(1024);
  base::Channel<std::string> ended(1);
  stream->Start([&](std::string_view m) { (void)got.TrySend(std::string(m)); },
                [&](const base::Error& why) { (void)ended.TrySend(why.message()); });
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t n = ::write(in[1], rest.data(), rest.size());
    if (n <= 0) break;  // the stream ended early (a line over the limit)
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(in[1]);
  Seen s;
  auto why = ended.Receive(kStdioStreamBG, kStdioStreamGuard);
  if (why) s.reason = *why;
  stream->Wait();
  while (auto m = got.TryReceive()) s.messages.push_back(*m);
  ::close(out[0]);
  return s;
}

TEST(StdioStreamTest, CutsLinesByTheLineRules) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"plain lines", "{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"CR LF loses the CR", "x\r\ny\n", {"x", "y"}},
      {"CR CR LF keeps one CR", "x\r\r\n", {"x\r"}},
      {"a lone CR stays", "x\ry\n", {"x\ry"}},
      {"blank lines are skipped", "\n\r\nx\n\n", {"x"}},
      {"a last line without a line feed still counts", "x\ny", {"x", "y"}},
      {"lines across reads", std::string(100000, 'a') + "\nb\n", {std::string(100000, 'a'), "b"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Seen s = ThroughPipe(r.input);
    EXPECT_THAT(s.messages, ElementsAreArray(r.want));
    EXPECT_EQ(s.reason, ErrEndOfInput.message());
  }
}

// The read-end hook runs after every line of a read has been delivered,
// never in the middle of a run, and a line split over reads is delivered
// whole in the later one.
TEST(StdioStreamTest, TheReadEndHookFollowsEachRunOfLines) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto stream = NewStdioStream(in[0], out[1]);
  std::vector<std::string> got;  // reader thread only until it ended
  base::Channel<std::vector<std::string>> runs(16);
  ASSERT_TRUE(stream->SetReadEndHandler([&] {
    (void)runs.TrySend(got);
    got.clear();
  }));
  base::Channel<bool> ended(1);
  stream->Start([&](std::string_view m) { got.emplace_back(m); },
                [&](const base::Error&) { (void)ended.TrySend(true); });
  struct Step {
    std::string write;
    std::vector<std::string> run;  // what the hook sees after that write
  };
  const std::vector<Step> steps = {
      {"a\nb\nc\n", {"a", "b", "c"}},
      {"d\npart", {"d"}},
      {"ial\n\ne\n", {"partial", "e"}},
      {"no line feed yet", {}},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.write);
    // Each write is a read of its own: the hook of the last one came first.
    ASSERT_EQ(::write(in[1], st.write.data(), st.write.size()),
              static_cast<ssize_t>(st.write.size()));
    auto run = runs.Receive(kStdioStreamBG, kStdioStreamGuard);
    ASSERT_TRUE(run.has_value());
    EXPECT_THAT(*run, ElementsAreArray(st.run));
  }
  ::close(in[1]);
  ASSERT_TRUE(ended.Receive(kStdioStreamBG, kStdioStreamGuard).has_value());
  stream->Wait();
  // The end delivers the unfinished line; no hook runs for it.
  EXPECT_THAT(got, ElementsAreArray(std::vector<std::string>{"no line feed yet"}));
  ::close(out[0]);
}

TEST(StdioStreamTest, LongLinesAreLoggedAndALimitEndsTheStream) {
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  StdioStreamOptions o;
  o.logger = log::Logger(capture);
  const std::string big(3 << 20, 'x');
  Seen s = ThroughPipe(big + "\n", o);
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].size(), big.size());
  std::vector<uint64_t> waiting;
  bool completed = false;
  for (const auto& rec : capture->Records()) {
    if (rec.message == "large JSON-RPC stdout line still waiting for newline") {
      waiting.push_back(log::testing::Attr(rec, "warn_threshold_bytes")->uint64());
    }
    if (rec.message == "large JSON-RPC stdout line completed") {
      completed = true;
      EXPECT_EQ(log::testing::Attr(rec, "line_bytes")->uint64(), big.size());
    }
  }
  EXPECT_THAT(waiting, ElementsAreArray(std::vector<uint64_t>{1 << 20, 2 << 20}));
  EXPECT_TRUE(completed);

  // With a limit the line is refused before more than the limit is kept,
  // whether it ends in the same read or never ends at all.
  for (const std::string& input : {std::string(5000, 'y') + "\n", std::string(3 << 20, 'y')}) {
    Seen limited = ThroughPipe("ok\n" + input, {.max_line_bytes = 4096});
    EXPECT_THAT(limited.messages, ElementsAreArray({"ok"}));
    EXPECT_THAT(limited.reason, HasSubstr("incoming line of more than 4096 bytes"));
  }
}

// The heap bytes malloc has handed out and not had back.
size_t heapInUse() {
  struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A line of 8 MiB grows the stream's line buffer while it comes in; once
// the line is delivered the buffer goes back, so an agent session that once
// sent a large answer does not keep its size for the rest of its life.
TEST(StdioStreamTest, GivesALargeLineBufferBackOnceTheLineIsDelivered) {
  if (!base::testing::kFiguresHold) GTEST_SKIP() << "a sanitizer's allocator stands in for malloc";
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  auto stream = NewStdioStream(in[0], out[1]);
  base::Channel<size_t> got(16);
  stream->Start([&](std::string_view m) { (void)got.TrySend(m.size()); },
                [](const base::Error&) {});
  const std::string input = std::string(8 << 20, 'x') + "\n{}\n";
  const size_t before = heapInUse();
  for (std::string_view rest = input; !rest.empty();) {
    ssize_t n = ::write(in[1], rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  EXPECT_EQ(got.Receive(kStdioStreamBG, kStdioStreamGuard), size_t{8} << 20);
  EXPECT_EQ(got.Receive(kStdioStreamBG, kStdioStreamGuard), 2u);
  // The reader waits for more input now, holding what it kept of the lines.
  const size_t after = heapInUse();
  EXPECT_LT(after, before + (1 << 20)) << "the stream kept " << (after - before) << " bytes";
  ::close(in[1]);
  stream->Wait();
  ::close(out[0]);
}

// A line over the bound is read through to its line feed keeping only its
// head: the stream holds nothing of a 64 MiB line beyond what it had when
// the line passed the bound, and the line after it arrives as before.
TEST(StdioStreamTest, ReadsAnOverlongLineThroughWithoutKeepingIt) {
  if (!base::testing::kFiguresHold) GTEST_SKIP() << "a sanitizer's allocator stands in for malloc";
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  struct Overlong {
    std::string head;
    size_t bytes = 0;
  };
  base::Channel<Overlong> overlong(4);
  auto stream = NewStdioStream(in[0], out[1],
                               {.max_line_bytes = 4096,
                                .on_overlong_line =
                                    [&](const OverlongLine& l) {
                                      (void)overlong.TrySend({std::string(l.head), l.bytes});
                                    },
                                .overlong_head_bytes = 100});
  base::Channel<std::string> got(16);
  stream->Start([&](std::string_view m) { (void)got.TrySend(std::string(m)); },
                [](const base::Error&) {});
  const std::string line = "{" + std::string(64 << 20, 'x');
  const std::string input = line + "\n{}\n";
  const size_t before = heapInUse();
  for (std::string_view rest = input; !rest.empty();) {
    ssize_t n = ::write(in[1], rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  EXPECT_EQ(got.Receive(kStdioStreamBG, kStdioStreamGuard), "{}");
  auto dropped = overlong.TryReceive();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->head, line.substr(0, 100));
  EXPECT_EQ(dropped->bytes, line.size());
  const size_t after = heapInUse();
  EXPECT_LT(after, before + (1 << 20)) << "the stream kept " << (after - before) << " bytes";
  ::close(in[1]);
  stream->Wait();
  ::close(out[0]);
}

// A connection to the fake peer run with `steps`, which then echoes.
struct Child {
  explicit Child(std::vector<std::string> steps, Connection::Options o = {}) {
    std::vector<std::string> argv = {"python3",
                                     std::string(VELMORA_FAKES_DIR) + "/jsonrpc_line_peer.py"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    auto child = base::Subprocess::Start({.argv = argv, .pipe_stdin = true, .pipe_stdout = true});
    EXPECT_TRUE(child) << child.error().message();
    pid = (*child)->pid();
    o.skip_invalid_messages = true;
    o.logger = log::Logger(capture);
    if (!o.handler) {
      o.handler = [this](Connection& c, Incoming& in) {
        (void)seen.TrySend(in.method());
        if (!in.IsNotification())
          (void)c.Reply(kStdioStreamBG, in.id(), Json{{"echo", in.method()}});
      };
    }
    o.on_disconnect = [this](const base::Error& why) { (void)ended.TrySend(why); };
    StdioStreamOptions so;
    so.logger = log::Logger(capture);
    conn = Connection::Start(NewChildStdioStream(std::move(*child), so), std::move(o));
  }
  bool Logged(const std::string& message) const {
    for (const auto& r : capture->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }
  std::shared_ptr<log::testing::CaptureHandler> capture =
      std::make_shared<log::testing::CaptureHandler>();
  base::Channel<std::string> seen{16};
  base::Channel<base::Error> ended{1};
  pid_t pid = -1;
  std::unique_ptr<Connection> conn;
};

TEST(StdioPeerTest, SkipsBadLinesAndKeepsServing) {
  const std::string not_json(600, '#');
  Child c({"say:" + not_json, "deep:100000", "say:[1,2]", "say:{\"id\":3}",
           "say:{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}", "big:3145728"});
  // The 3 MiB notification comes through whole.
  auto big = c.seen.Receive(kStdioStreamBG, kStdioStreamGuard);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, "big");
  // The echo answers our call through our own handler: the connection is
  // whole after every bad line.
  auto r = c.conn->Call(kStdioStreamBG, "ping", nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, Json({{"echo", "ping"}}));
  EXPECT_FALSE(c.conn->Disconnected().Done());
  size_t skipped = 0;
  bool preview_cut = false;
  for (const auto& rec : c.capture->Records()) {
    if (rec.message != "failed to parse message") continue;
    ++skipped;
    if (log::testing::Attr(rec, "line_bytes")->uint64() == 600) {
      preview_cut = log::testing::Attr(rec, "preview")->string().size() == 512;
    }
  }
  EXPECT_EQ(skipped, 4u);  // not JSON, too deep, a batch, neither kind
  EXPECT_TRUE(preview_cut);
  EXPECT_TRUE(c.Logged("large JSON-RPC stdout line completed"));
}

TEST(StdioPeerTest, AChildThatDiesMidLineEndsTheConnection) {
  Child c({"partial:{\"jsonrpc\":\"2.0\",\"meth"});
  auto why = c.ended.Receive(kStdioStreamBG, kStdioStreamGuard);
  ASSERT_TRUE(why);
  EXPECT_TRUE(base::Is(*why, ErrEndOfInput)) << why->message();
  EXPECT_TRUE(c.Logged("failed to parse message"));  // the torn last line
  auto r = c.conn->Call(kStdioStreamBG, "ping", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrClosed));
}

TEST(StdioPeerTest, ASilentChildCostsOnlyTheCallersDeadline) {
  auto c = std::make_unique<Child>(std::vector<std::string>{"silent"});
  auto [ctx, cancel] = base::Context::WithTimeout(kStdioStreamBG, std::chrono::milliseconds(200));
  auto r = c->conn->Call(ctx, "ping", nullptr);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // Closing gives the child the end of its input; the stream's end reaps it.
  pid_t pid = c->pid;
  auto start = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace velmora::jsonrpc
