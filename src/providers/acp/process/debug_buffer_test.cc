// Debug capture: the bounded buffer, its subscribers, the redaction of tool
// server credentials, and a real agent process switching capture on and off.
#include "providers/acp/process/debug_buffer.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/json.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

std::vector<std::string> Datas(const std::vector<DebugMessage>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.data);
  return out;
}

// Takes the text after the last dash, since an id holds two: "dbg-134502-1" gives "1".
std::string NumberOf(const DebugMessage& m) { return m.id.substr(m.id.rfind('-') + 1); }

TEST(DebugBufferTest, BoundsByCountAndBytes) {
  DebugBuffer count(3, 0);
  // Five lines go into room for three, so "a" and "b" leave. Numbers belong to the additions, not
  // to the places in the buffer: "c" stays 3 and "e" stays 5.
  for (const char* d : {"a", "b", "c", "d", "e"}) (void)count.Add("stdin", "acp_1", d);
  auto all = count.GetAll();
  ASSERT_EQ(Datas(all), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(NumberOf(all[0]), "3");
  EXPECT_EQ(NumberOf(all[2]), "5");
  EXPECT_TRUE(std::regex_match(all[0].id, std::regex("dbg-[0-2][0-9][0-5][0-9][0-5][0-9]-3")));
  // Recomputing the id from the message's own timestamp matches only if id and timestamp come from
  // one reading of the clock; two readings could straddle a second.
  EXPECT_EQ(all[0].id, GenerateDebugID(all[0].timestamp, 3));  // local time of the message
  EXPECT_EQ(all[0].direction, "stdin");
  EXPECT_EQ(all[0].process_id, "acp_1");
  // One byte each for "c", "d" and "e": the size of an evicted line must be taken off the total
  // again.
  EXPECT_EQ(count.TotalBytes(), 3);

  DebugBuffer bytes(100, 10);
  // Two of these lines would make 12 bytes against a limit of 10, so each addition pushes out the
  // line before it, although the count limit of 100 is far away.
  for (const char* d : {"aaaaaa", "bbbbbb", "cccccc"}) {
    (void)bytes.Add("stdout", "p", d);
    EXPECT_EQ(Datas(bytes.GetAll()), (std::vector<std::string>{d}));
    EXPECT_EQ(bytes.TotalBytes(), 6);
  }
  (void)bytes.Add("stdout", "p", std::string(50, 'x'));  // too big alone, kept alone
  EXPECT_EQ(bytes.Len(), 1u);
  EXPECT_EQ(bytes.TotalBytes(), 50);

  bytes.Clear();
  EXPECT_EQ(bytes.Len(), 0u);
  EXPECT_EQ(bytes.TotalBytes(), 0);
  // Four lines were added before Clear, three of 6 bytes and one of 50, so the next number is 5.
  EXPECT_EQ(NumberOf(bytes.Add("stdin", "p", "z")), "5");              // numbering goes on
  EXPECT_EQ(DebugBuffer(0, 0).Add("stdin", "p", "x").id.back(), '1');  // at least one kept
}

TEST(DebugBufferTest, SubscribersHearEachMessageOutsideTheLock) {
  DebugBuffer buf(10, 0);
  std::vector<std::string> heard;
  size_t seen_len = 0;
  auto unsubscribe = buf.Subscribe([&](const DebugMessage& m) {
    heard.push_back(m.data);
    seen_len = buf.Len();  // reading the buffer from a subscriber must not deadlock
  });
  auto noop = buf.Subscribe(nullptr);
  (void)buf.Add("stdin", "p", "one");
  // A length of 1 seen from inside the callback shows that the message is stored before its
  // subscribers are told.
  EXPECT_EQ(seen_len, 1u);
  unsubscribe();
  unsubscribe();
  noop();
  (void)buf.Add("stdin", "p", "two");
  EXPECT_EQ(heard, (std::vector<std::string>{"one"}));
  // An unsubscribe that outlives its buffer does nothing.
  std::function<void()> late;
  {
    DebugBuffer gone(1, 0);
    late = gone.Subscribe([](const DebugMessage&) {});
  }
  late();
}

TEST(DebugBufferTest, RedactsToolServerCredentials) {
  // One header for each way to match: the exact name Authorization, KEY in lower case inside
  // "x-api-key", and TOKEN in mixed case inside "X-Access-Token". Accept matches none and must
  // keep its value.
  const std::string headers =
      R"([{"name":"Authorization","value":"Bearer s3cret"},{"name":"x-api-key","value":"k1"},)"
      R"({"name":"X-Access-Token","value":"t1"},{"name":"Accept","value":"json"}])";
  const std::string redacted =
      R"([{"name":"Authorization","value":"[REDACTED]"},{"name":"x-api-key","value":"[REDACTED]"},)"
      R"({"name":"X-Access-Token","value":"[REDACTED]"},{"name":"Accept","value":"json"}])";
  // Input and expectation differ only in the header array. As whole strings are compared,
  // redaction must also leave member order and spacing as they were.
  auto line = [&](std::string_view method, const std::string& h) {
    return R"({"jsonrpc":"2.0","id":2,"method":")" + std::string(method) +
           R"(","params":{"cwd":"/w","mcpServers":[{"type":"http","name":"velmora-tools","url":"http://x/mcp","headers":)" +
           h + "}]}}";
  };
  struct Case {
    std::string in, want;
  } cases[] = {
      {line("session/new", headers), line("session/new", redacted)},
      {line("session/load", headers), line("session/load", redacted)},
      {line("session/prompt", headers), line("session/prompt", headers)},  // not a session open
      {R"({"jsonrpc":"2.0","method":"session/update","params":{}})",
       R"({"jsonrpc":"2.0","method":"session/update","params":{}})"},
      {R"(not json "mcpServers")", R"(not json "mcpServers")"},
  };
  // The last case holds the word "mcpServers" but does not parse, so finding the word alone must
  // not alter or drop a line.
  for (const auto& c : cases) EXPECT_EQ(RedactDebugLine(c.in), c.want) << c.in;
}

TEST(DebugBufferTest, AProcessCapturesItsLinesWhileSwitchedOn) {
  testing::AgentHarness h;
  auto& p = *h.process;
  EXPECT_FALSE(p.Debug().Enabled());
  int never = 0;
  // Capture is still off, so there is no buffer to subscribe to and the callback is lost;
  // switching capture on later does not revive it, which the check of `never` near the end
  // confirms.
  auto off = p.Debug().Subscribe([&](const DebugMessage&) { ++never; });
  off();
  // Set before capture is switched on: enabling keeps the carry-over, only disabling drops it. Its
  // 2 + 3 bytes count in BufferBytes below.
  p.Debug().SetStartupCarryover(
      {{.id = "dbg-000000-1", .data = "ab"}, {.id = "dbg-000000-2", .data = "cde"}});
  p.Debug().SetEnabled(true, nullptr);  // before Start: the handshake is captured
  // Atomic because subscribers run on whichever thread adds the line, which need not be the
  // test's.
  std::atomic<int> heard{0};
  auto unsubscribe = p.Debug().Subscribe([&](const DebugMessage&) { heard.fetch_add(1); });

  ASSERT_TRUE(p.Start());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(p.Initialize(ctx, ClientInfo{"velmora", "", "test"}));
  ASSERT_TRUE(
      p.Sessions().NewSessionWithParams(ctx, h.Dir(),
                                        {{.name = "velmora-tools",
                                          .type = "http",
                                          .url = "http://127.0.0.1:1/mcp",
                                          .headers = {{"Authorization", "Bearer top-secret"}}}},
                                        std::nullopt));
  ASSERT_TRUE(
      p.SendPrompt(ctx, testing::AgentHarness::Steps(R"([{"op":"raw","text":"not json\n"}])")));
  (void)h.EventsUntil("complete");

  auto all = p.Debug().Messages();
  // Two carried over messages plus three requests and their three answers make 8; notifications
  // and the raw line may add more.
  ASSERT_GE(all.size(), 8u);  // carry-over, then initialize, session/new, prompt both ways
  EXPECT_EQ(all[0].data, "ab");
  EXPECT_EQ(all[1].data, "cde");
  EXPECT_EQ(all[2].direction, "stdin");
  EXPECT_NE(all[2].data.find("\"initialize\""), std::string::npos);
  // The carry-over takes no numbers from this buffer, so the first line captured here is 1
  // although it stands third.
  EXPECT_EQ(NumberOf(all[2]), "1");
  EXPECT_EQ(all[3].direction, "stdout");
  bool redacted = false, raw = false;
  int64_t bytes = 0;
  for (const auto& m : all) {
    EXPECT_EQ(m.data.find("top-secret"), std::string::npos);
    redacted |= m.data.find("[REDACTED]") != std::string::npos;
    raw |= m.direction == "stdout" && m.data == "not json";
    // Sums the lines as kept, after redaction, which is also what BufferBytes has to count.
    bytes += static_cast<int64_t>(m.data.size());
  }
  EXPECT_TRUE(redacted);
  EXPECT_TRUE(raw);  // a line that does not parse is captured too
  EXPECT_EQ(p.Debug().MessageCount(), static_cast<int64_t>(all.size()));
  EXPECT_EQ(p.Debug().BufferBytes(), bytes);
  // The two carried over messages never pass through the buffer's Add, so no subscriber hears
  // them.
  EXPECT_EQ(heard.load(), static_cast<int>(all.size()) - 2);

  // Off and on again: a new buffer, numbered from 1, without the old
  // subscribers or the carry-over.
  p.Debug().SetEnabled(false, nullptr);
  EXPECT_FALSE(p.Debug().Enabled());
  EXPECT_EQ(p.Debug().MessageCount(), 0);
  config::SystemConfig cfg;
  cfg.acp.debug_buffer_size = 2;
  p.Debug().SetEnabled(true, &cfg);
  const int before = heard.load();
  ASSERT_TRUE(p.SendPrompt(ctx, testing::AgentHarness::Steps(R"([{"op":"updates","n":3}])")));
  (void)h.EventsUntil("complete");
  auto again = p.Debug().Messages();
  ASSERT_EQ(again.size(), 2u);  // the configured count
  EXPECT_EQ(heard.load(), before);
  // The request, three updates and the answer are more than two lines. With two kept, the newest
  // must therefore be numbered above 2, which shows that older ones were evicted.
  EXPECT_GT(std::stoi(NumberOf(again[1])), 2);
  EXPECT_EQ(never, 0);

  (void)p.Stop();
  EXPECT_EQ(p.Debug().MessageCount(), 0);
  // Its buffer was dropped when capture was switched off, so this also runs an unsubscribe later
  // than the buffer it came from.
  unsubscribe();
}

}  // namespace
}  // namespace velmora::acp
