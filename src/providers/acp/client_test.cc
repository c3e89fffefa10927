// The line protocol towards an agent, through real pipes: the test plays
// the agent on the far ends.
#include "providers/acp/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/jsonrpc/stdio_stream.h"
#include "base/log/testing.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;

class Peer {
 public:
  explicit Peer(Client::Options o = {}) {
    int to[2], from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    write_fd_ = to[1];
    read_fd_ = from[0];
    capture = std::make_shared<log::testing::SharedCaptureHandler>();
    o.logger = log::Logger(capture);
    client = std::make_unique<Client>(to[0], from[1], o);
  }
  ~Peer() {
    CloseOutput();
    client->Stop();
    client.reset();
    ::close(read_fd_);
  }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = base::WriteNoSigpipe(write_fd_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Writes what the pipe takes until the client stops reading.
  void TryWrite(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = base::WriteNoSigpipe(write_fd_, bytes.data(), bytes.size());
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseOutput() {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }
  // One line the client wrote, without its line feed.
  std::string ReadLine() {
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char tmp[4096];
      ssize_t n = ::read(read_fd_, tmp, sizeof tmp);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  bool Logged(std::string_view message) const {
    for (const auto& r : capture->Records()) {
      if (r.message == message) return true;
    }
    return false;
  }
  std::vector<log::Record> Records(std::string_view message) const {
    std::vector<log::Record> out;
    for (const auto& r : capture->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<log::testing::SharedCaptureHandler> capture;
  std::unique_ptr<Client> client;

 private:
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::string buf_;
};

std::string Notification(int n) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"n":)" + std::to_string(n) + "}}";
}

Request Take(Client& c) {
  auto r = c.Incoming().Receive(base::Context::Background(), 10s);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Request{};
}

TEST(ACPLineFramingTest, LineEndsBlankLinesAndTheLastLine) {
  Peer p;
  std::vector<std::string> seen;
  std::mutex mu;
  p.client->SetDebugCallback([&](std::string_view dir, std::string_view text) {
    std::lock_guard l(mu);
    if (dir == "stdout") seen.emplace_back(text);
  });
  p.client->Start();
  p.Write(Notification(1) + "\r\n\n   \n" + Notification(2) + "\r\r\n" + Notification(3));
  p.CloseOutput();
  Request a = Take(*p.client), b = Take(*p.client), c = Take(*p.client);
  // The blank line takes no number; a line of blanks is no message and
  // takes none either.
  EXPECT_EQ(a.read_seq, 1);
  EXPECT_EQ(b.read_seq, 2);
  EXPECT_EQ(c.read_seq, 3);
  EXPECT_EQ(c.params["n"], 3);
  EXPECT_TRUE(Client::IsNotification(a));
  auto end = p.client->Errors().Receive(base::Context::Background(), 10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(base::Is(*end, jsonrpc::ErrEndOfInput));
  std::lock_guard l(mu);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], Notification(1));      // CR LF: no CR
  EXPECT_EQ(seen.back(), Notification(3));  // the last line without LF
  EXPECT_NE(std::find(seen.begin(), seen.end(), Notification(2) + "\r"), seen.end());
}

TEST(ACPLineFramingTest, MalformedLinesAreSkippedWithAPreview) {
  Peer p;
  p.client->Start();
  const std::string junk(600, 'j');
  p.Write(junk + "\n[1,2]\n" + R"({"no":"method"})" + "\n" + Notification(1) + "\n");
  Request r = Take(*p.client);
  EXPECT_EQ(r.read_seq, 1);  // the bad lines took no number
  auto bad = p.Records("failed to parse message");
  ASSERT_EQ(bad.size(), 3u);
  EXPECT_EQ(log::testing::Attr(bad[0], "preview")->string(), std::string(512, 'j'));
  EXPECT_EQ(log::testing::Attr(bad[0], "line_bytes")->uint64(), 600u);
}

TEST(ACPLineFramingTest, IllFormedUTF8IsRepairedNotDropped) {
  Peer p;
  p.client->Start();
  p.Write("{\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{\"t\":\"a\xff\xc3(b\"}}\n");
  Request r = Take(*p.client);
  EXPECT_EQ(r.params["t"], "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
  EXPECT_FALSE(p.Logged("failed to parse message"));
}

TEST(ACPLineFramingTest, RepliesIdsAndDrops) {
  Peer p;
  p.client->Start();
  auto ctx = base::Context::Background();
  std::thread agent([&] {
    // Request 1, answered with a "method" member beside "result".
    std::string first = p.ReadLine();
    EXPECT_EQ(first, R"({"jsonrpc":"2.0","id":1,"method":"a","params":{"x":1}})");
    p.Write(R"({"jsonrpc":"2.0","id":1,"method":"odd","result":{"ok":1}})"
            "\n");
    // Request 2: a string id first (dropped), a reply to nobody, then two
    // replies of which the second is dropped.
    std::string second = p.ReadLine();
    EXPECT_EQ(second, R"({"jsonrpc":"2.0","id":2,"method":"b"})");
    p.Write(R"({"jsonrpc":"2.0","id":"2","result":{"v":"string"}})"
            "\n");
    p.Write(R"({"jsonrpc":"2.0","id":99,"result":{}})"
            "\n");
    p.Write(R"({"jsonrpc":"2.0","id":2.0,"result":{"v":"first"}})"
            "\n");
    p.Write(R"({"jsonrpc":"2.0","id":2,"result":{"v":"second"}})"
            "\n");
    // A notification goes without id.
    EXPECT_EQ(p.ReadLine(), R"({"jsonrpc":"2.0","method":"n"})");
  });
  nlohmann::ordered_json params{{"x", 1}};
  auto r1 = p.client->Call(ctx, "a", &params);
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  EXPECT_EQ((*r1)["ok"], 1);
  auto pending = p.client->Send("b", nullptr);
  ASSERT_TRUE(pending.has_value());
  // Both replies are in before anyone takes the first.
  ASSERT_TRUE(base::testing::Eventually([&] { return p.Logged("response channel full"); }));
  auto r2 = p.client->WaitForResponse(ctx, *pending);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ((*r2->result)["v"], "first");
  ASSERT_TRUE(p.client->Notify("n", nullptr));
  agent.join();
  EXPECT_TRUE(p.Logged("response with invalid id"));
  EXPECT_TRUE(p.Logged("response for unknown request"));
  EXPECT_TRUE(p.client->Incoming().TryReceive() == std::nullopt);  // no reply became a request
  p.client->RemovePending(pending->id);
}

TEST(ACPLineFramingTest, AnErrorReplyKeepsItsObject) {
  Peer p;
  p.client->Start();
  std::thread agent([&] {
    p.ReadLine();
    p.Write(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"auth","data":{"k":[1]}}})"
            "\n");
  });
  auto r = p.client->Call(base::Context::Background(), "initialize", nullptr);
  agent.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), R"(RPC error -32000: auth (data: {"k":[1]}))");
  auto obj = jsonrpc::AsRPCError(r.error());
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->code, -32000);
  EXPECT_EQ(obj->data, R"({"k":[1]})");
}

// The reply to a prompt that follows three updates reaches its caller only
// after the request loop has marked all three handled.
TEST(ACPLineFramingTest, BarrierWaitsForTheUpdatesBeforeTheReply) {
  Peer p;
  p.client->Start();
  std::atomic<int> handled{0};
  std::thread agent([&] {
    p.ReadLine();
    p.Write(Notification(1) + "\n" + Notification(2) + "\n" + Notification(3) + "\n" +
            R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})"
            "\n");
  });
  std::thread loop([&] {
    for (int i = 0; i < 3; ++i) {
      Request r = Take(*p.client);
      std::this_thread::sleep_for(20ms);  // slow handling must still come first
      handled.fetch_add(1);
      p.client->MarkIncomingHandled(r.read_seq);
    }
  });
  auto r = p.client->CallResponseWithIncomingBarrier(base::Context::Background(), "session/prompt",
                                                     nullptr);
  EXPECT_EQ(handled.load(), 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->prev_incoming_seq, 3);
  EXPECT_EQ(r->read_seq, 4);
  agent.join();
  loop.join();
}

// Runs of lines, longer than the reader holds back at once, split over
// writes and ended by the end of input: every message is queued, in order,
// before the end is reported.
TEST(ACPLineFramingTest, RunsOfLinesKeepOrderAndNoneIsLostAtTheEnd) {
  Peer p;
  p.client->Start();
  constexpr int kRun = 700;
  std::string first, second;
  for (int i = 1; i <= kRun; ++i) first += Notification(i) + "\n";
  // An agent request in the run, and a line cut by the write.
  first += R"({"jsonrpc":"2.0","id":"q","method":"fs/read_text_file","params":{"n":701}})"
           "\n";
  const std::string cut = Notification(702);
  first += cut.substr(0, 20);
  second = cut.substr(20) + "\n";
  for (int i = 703; i <= 712; ++i) second += Notification(i) + "\n";
  second += Notification(713);  // the last line, without a line feed
  p.Write(first);
  p.Write(second);
  p.CloseOutput();
  auto end = p.client->Errors().Receive(base::Context::Background(), 10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(base::Is(*end, jsonrpc::ErrEndOfInput));
  EXPECT_EQ(p.client->Incoming().Size(), 713u) << "the end was reported before every message";
  for (int i = 1; i <= 713; ++i) {
    Request r = Take(*p.client);
    ASSERT_EQ(r.read_seq, i);
    ASSERT_EQ(r.params["n"], i);
    EXPECT_EQ(Client::IsNotification(r), i != 701) << i;
  }
}

TEST(ACPLineFramingTest, HandledMarksOnlyRiseAndWaitsEnd) {
  Peer p;
  p.client->Start();
  auto ctx = base::Context::Background();
  p.client->MarkIncomingHandled(7);
  p.client->MarkIncomingHandled(5);
  EXPECT_TRUE(p.client->WaitUntilIncomingHandled(ctx, 7));
  EXPECT_TRUE(p.client->WaitUntilIncomingHandled(ctx, 0));
  auto [short_ctx, cancel] = base::Context::WithTimeout(ctx, 50ms);
  auto timed = p.client->WaitUntilIncomingHandled(short_ctx, 8);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(base::Is(timed.error(), base::ErrDeadlineExceeded));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    p.client->Stop();
  });
  auto stopped = p.client->WaitUntilIncomingHandled(ctx, 8);
  stopper.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(base::Is(stopped.error(), ErrClientStopped));
  cancel();
}

// A full incoming queue holds the reader (and with it every reply) until
// the loop takes a message; Stop frees a reader stuck there.
TEST(ACPLineFramingTest, FullQueueBlocksTheReaderAndStopIsBounded) {
  Peer p({.incoming_buffer = 2});
  p.client->Start();
  std::thread agent([&] {
    p.ReadLine();
    p.Write(Notification(1) + "\n" + Notification(2) + "\n" + Notification(3) + "\n" +
            R"({"jsonrpc":"2.0","id":1,"result":{}})"
            "\n");
  });
  auto pending = p.client->Send("x", nullptr);
  ASSERT_TRUE(pending.has_value());
  agent.join();
  auto [short_ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
  EXPECT_FALSE(p.client->WaitForResponse(short_ctx, *pending).has_value());
  cancel();
  Take(*p.client);  // room again: the third update goes in, then the reply comes
  auto reply = p.client->WaitForResponse(base::Context::Background(), *pending);
  EXPECT_TRUE(reply.has_value());

  // Fill it again and stop while the reader waits for room.
  p.Write(Notification(4) + "\n" + Notification(5) + "\n" + Notification(6) + "\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return p.client->Incoming().Size() == 2; }));
  EXPECT_TRUE(base::testing::FinishesWithin(
      std::chrono::milliseconds(1500), [&] { p.client->Stop(); }, [] {}));
  EXPECT_FALSE(p.client->Send("late", nullptr).has_value());
}

TEST(ACPLineFramingTest, ALongLinePassesWithWarnings) {
  {
    Peer p;
    p.client->Start();
    const size_t size = size_t{3} << 20;
    std::string line = R"({"jsonrpc":"2.0","method":"big","params":")";
    line += std::string(size - line.size() - 2, 'x');
    line += "\"}";
    std::thread writer([&] { p.Write(line + "\n"); });
    Request r = Take(*p.client);
    writer.join();
    EXPECT_EQ(r.method, "big");
    auto waits = p.Records("large JSON-RPC stdout line still waiting for newline");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(log::testing::Attr(waits[0], "warn_threshold_bytes")->uint64(), 1u << 20);
    EXPECT_EQ(log::testing::Attr(waits[1], "warn_threshold_bytes")->uint64(), 2u << 20);
    EXPECT_TRUE(p.Logged("large JSON-RPC stdout line completed"));
  }
}

// A line over the bound costs only itself: it is read through without being
// kept and dropped with a warning, an agent request among them is answered
// with an error, a notification is counted as dropped, and the lines after
// it are read as before. Only a reply that a caller waits for, which can
// never come now, ends the stream. The line's own members count wherever
// they stand in it; those of its params never do.
TEST(ACPLineFramingTest, ALineOverTheBoundCostsOnlyItself) {
  const std::string pad(1 << 20, 'y');  // more than one read of the stream
  struct Case {
    std::string name;
    std::string overlong;    // the line over the bound, without its line feed
    std::string after;       // what the agent writes after it
    size_t piece = 0;        // the agent's writes, in bytes; 0: all at once
    bool awaited = false;    // a call with id 1 waits for its reply
    std::vector<int> taken;  // the notifications the request loop gets
    std::string answer;      // the client's answer to the agent, if any
    std::string end;         // the first error the stream reports
    uint64_t dropped = 0;    // counted as dropped notifications
    std::string method;      // the method the warning names
  };
  const std::string eof = jsonrpc::ErrEndOfInput.message();
  const std::string too_long = "read error: JSON-RPC line exceeds 4096 bytes";
  const std::string update =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"text":")" + pad + R"("}})";
  const std::string refused = R"("error":{"code":-32600,"message":"invalid request: )"
                              R"(message exceeds the limit of 4096 bytes"}})";
  // Params that spell top-level members deeper down and in strings.
  const std::string decoys =
      R"({"id":1,"method":"decoy","result":{},"list":[{"id":4},"\"id\":5,"],)"
      R"("text":"\\\"}],\"method\":\"decoy\",\"id\":6,)" +
      pad + R"("})";
  const Case cases[] = {
      {.name = "notification",
       .overlong = update,
       .after = "\n" + Notification(2) + "\n" + Notification(3) + "\n",
       .taken = {1, 2, 3},
       .end = eof,
       .dropped = 1,
       .method = "session/update"},
      {.name = "notification split across many small writes",
       .overlong = update,
       .after = "\n" + Notification(2) + "\n",
       .piece = 1000,
       .taken = {1, 2},
       .end = eof,
       .dropped = 1,
       .method = "session/update"},
      {.name = "notification whose method comes after the cut",
       .overlong =
           R"({"jsonrpc":"2.0","params":{"text":")" + pad + R"("},"method":"session/update"})",
       .after = "\n" + Notification(2) + "\n",
       .piece = 1000,
       .taken = {1, 2},
       .end = eof,
       .dropped = 1,
       .method = "session/update"},
      {.name = "agent request",
       .overlong =
           R"({"jsonrpc":"2.0","id":7,"method":"fs/write_text_file","params":{"content":")" + pad +
           R"("}})",
       .after = "\n" + Notification(2) + "\n",
       .taken = {1, 2},
       .answer = R"({"jsonrpc":"2.0","id":7,)" + refused,
       .end = eof,
       .method = "fs/write_text_file"},
      {.name = "agent request whose id comes after the cut",
       .overlong = R"({"jsonrpc":"2.0","method":"fs/write_text_file","params":{"content":")" + pad +
                   R"("},"id":8})",
       .after = "\n" + Notification(2) + "\n",
       .taken = {1, 2},
       .answer = R"({"jsonrpc":"2.0","id":8,)" + refused,
       .end = eof,
       .method = "fs/write_text_file"},
      {.name = "agent request in odd order among decoys",
       .overlong = R"( { "params" : )" + decoys +
                   R"( , "id" : "r-\"9\"" , "jsonrpc":"2.0", "method" : "fs/read_text_file" } )",
       .after = "\n" + Notification(2) + "\n",
       .piece = 4096,
       .taken = {1, 2},
       .answer = R"({"jsonrpc":"2.0","id":"r-\"9\"",)" + refused,
       .end = eof,
       .method = "fs/read_text_file"},
      {.name = "notification among decoys while a call waits",
       .overlong = R"({"params":)" + decoys + R"(,"jsonrpc":"2.0","method":"session/update"})",
       .after = "\n" + Notification(2) + "\n",
       .awaited = true,
       .taken = {1, 2},
       .end = eof,
       .dropped = 1,
       .method = "session/update"},
      {.name = "reply nobody waits for",
       .overlong = R"({"jsonrpc":"2.0","id":99,"result":")" + pad + R"("})",
       .after = "\n" + Notification(2) + "\n",
       .taken = {1, 2},
       .end = eof},
      {.name = "reply to the pending call",
       .overlong = R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":")" + pad + R"("}})",
       .after = "\n" + Notification(2) + "\n",
       .awaited = true,
       .taken = {1},
       .end = too_long},
      {.name = "reply whose id comes after the cut",
       .overlong = R"({"jsonrpc":"2.0","result":{"stopReason":")" + pad + R"("},"id":1})",
       .after = "\n" + Notification(2) + "\n",
       .awaited = true,
       .taken = {1},
       .end = too_long},
      {.name = "reply whose id comes after the cut, to nobody",
       .overlong = R"({"jsonrpc":"2.0","result":{"stopReason":")" + pad + R"("},"id":99})",
       .after = "\n" + Notification(2) + "\n",
       .awaited = true,
       .taken = {1, 2},
       .end = eof},
      {.name = "end of input inside the line",
       .overlong = update,
       .after = "",
       .taken = {1},
       .end = eof,
       .dropped = 1,
       .method = "session/update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p({.max_line_bytes = 4096});
    p.client->Start();
    std::optional<Client::Pending> call;
    if (c.awaited) {
      auto sent = p.client->Send("session/prompt", nullptr);
      ASSERT_TRUE(sent.has_value());
      call = *sent;
      EXPECT_NE(p.ReadLine().find(R"("id":1)"), std::string::npos);
    }
    const uint64_t count = p.client->OpenDropCount();
    const std::string input = Notification(1) + "\n" + c.overlong + c.after;
    std::thread writer([&] {
      std::string_view rest = input;
      while (!rest.empty()) {
        const size_t n = c.piece == 0 ? rest.size() : std::min(c.piece, rest.size());
        p.TryWrite(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      p.CloseOutput();
    });
    std::vector<int> taken;
    int64_t seq = 0;
    while (auto r = p.client->Incoming().Receive(base::Context::Background(), 10s)) {
      taken.push_back(r->params.value("n", 0));
      EXPECT_EQ(r->read_seq, ++seq);  // the dropped line takes no number
    }
    writer.join();
    EXPECT_EQ(taken, c.taken);
    auto err = p.client->Errors().Receive(base::Context::Background(), 10s);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.end);
    EXPECT_EQ(base::Is(*err, jsonrpc::ErrLineTooLong), c.end == too_long);
    EXPECT_FALSE(p.client->Errors().Receive(base::Context::Background(), 10s).has_value());
    if (!c.answer.empty()) {
      EXPECT_EQ(p.ReadLine(), c.answer);
    }
    EXPECT_EQ(p.client->DroppedNotifications(count), c.dropped);
    const auto dropped = p.Records("agent message exceeds the line limit; dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(log::testing::Attr(dropped[0], "size_bytes")->uint64(), c.overlong.size());
    EXPECT_EQ(log::testing::Attr(dropped[0], "limit_bytes")->uint64(), 4096u);
    EXPECT_EQ(log::testing::Attr(dropped[0], "method")->string(), c.method);
    if (call) {
      // The caller is woken by the stop that follows the report.
      p.client->Stop();
      auto answered = p.client->WaitForResponse(base::Context::Background(), *call);
      ASSERT_FALSE(answered.has_value());
      EXPECT_TRUE(base::Is(answered.error(), ErrClientStopped));
    }
  }
}

// The receiver hands each handled batch back while the agent goes on
// writing: later reads free them, and every later message arrives whole
// and in order, whether or not the read loop collected the last batch yet.
TEST(ACPLineFramingTest, RecycledRequestsLeaveLaterMessagesWhole) {
  Peer p;
  p.client->Start();
  int n = 0;
  for (int round = 0; round < 40; ++round) {
    std::string run;
    for (int i = 0; i < 50; ++i) run += Notification(n + i + 1) + "\n";
    p.Write(run);
    std::vector<Request> batch;
    for (int i = 0; i < 50; ++i) {
      batch.push_back(Take(*p.client));
      ++n;
      ASSERT_EQ(batch.back().read_seq, n);
      ASSERT_EQ(batch.back().params["n"], n);
    }
    p.client->Recycle(batch);
    EXPECT_TRUE(batch.empty());
  }
  p.CloseOutput();
  auto end = p.client->Errors().Receive(base::Context::Background(), 10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(base::Is(*end, jsonrpc::ErrEndOfInput));
}

// With chunk reading on, text chunk lines arrive as their records and every
// other line whole, all numbered in read order; a broken line that names a
// chunk is still reported and takes no number.
TEST(ACPLineFramingTest, TextChunksArriveAsRecordsInTheirPlace) {
  Peer p({.read_message_chunks = true});
  p.client->Start();
  auto chunk = [](std::string_view kind, std::string_view text, std::string_view extra = "") {
    return std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s",)") +
           R"("update":{"sessionUpdate":")" + std::string(kind) +
           R"(","content":{"type":"text","text":")" + std::string(text) + "\"}" +
           std::string(extra) + "}}}\n";
  };
  p.Write(
      chunk("agent_message_chunk", "a") + Notification(2) + "\n" +
      R"({"jsonrpc":"2.0","id":9,"method":"session/update","params":{"sessionId":"s",)" +
      R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"q"}}}})" +
      "\n" + R"({"method":"session/update","params":{"x":"agent_message_chunk"})" + "\n" +
      chunk("agent_message_chunk", "b", R"(,"_meta":{})") + chunk("agent_thought_chunk", "c"));
  Request a = Take(*p.client), n = Take(*p.client), q = Take(*p.client), b = Take(*p.client),
          c = Take(*p.client);
  EXPECT_EQ(a.read_seq, 1);
  ASSERT_TRUE(a.chunk.has_value());
  EXPECT_EQ(a.method, "session/update");
  EXPECT_TRUE(Client::IsNotification(a));
  EXPECT_TRUE(a.params.is_null());
  EXPECT_EQ(a.chunk->text, "a");
  EXPECT_FALSE(a.chunk->thought);
  EXPECT_EQ(n.read_seq, 2);
  EXPECT_EQ(n.params["n"], 2);
  EXPECT_FALSE(n.chunk.has_value());
  EXPECT_EQ(q.read_seq, 3);  // a request with an id is never a chunk record
  EXPECT_FALSE(q.chunk.has_value());
  EXPECT_EQ(q.params["update"]["content"]["text"], "q");
  EXPECT_EQ(b.read_seq, 4);  // the broken line took no number
  EXPECT_FALSE(b.chunk.has_value());
  EXPECT_EQ(b.params["update"]["content"]["text"], "b");
  EXPECT_EQ(c.read_seq, 5);
  ASSERT_TRUE(c.chunk.has_value());
  EXPECT_TRUE(c.chunk->thought);
  EXPECT_EQ(c.chunk->text, "c");
  EXPECT_EQ(p.Records("failed to parse message").size(), 1u);
}

}  // namespace
}  // namespace velmora::acp
