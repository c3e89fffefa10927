// The agent's own requests, answered by the request loop: first while a
// prompt of a real process runs (each reply comes back to us as the text of
// a message chunk), then by a loop built from its parts alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/subprocess.h"
#include "base/task.h"
#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using namespace std::chrono_literals;
using testing::AgentHarness;
using testing::FakeHandler;

// The permission and terminal-wait limits are one second, so a test that lets either run out ends
// quickly. The capability limit stays at 30 so that an ordinary file request doesn't expire on a
// slow machine.
config::SystemConfig FastConfig() {
  config::SystemConfig c;
  c.acp.capability_request_timeout = 30;
  c.acp.permission_request_timeout = 1;
  c.acp.terminal_wait_timeout = 1;
  return c;
}

// The replies the agent reported, in order, as parsed JSON.
std::vector<nlohmann::json> Replies(const std::vector<ACPEventPtr>& events) {
  // The scripted agent echoes each reply as the text of a message chunk, so a token event whose
  // content parses as JSON counts as a reply. Plain words such as "giving up" do not parse and are
  // passed over.
  std::vector<nlohmann::json> out;
  for (const auto& ev : events) {
    if (ev->type != "token") continue;
    auto v = base::ParseJSON(ev->content);
    if (v) out.push_back(*v);
  }
  return out;
}

// Builds one step for the scripted agent. The params text is pasted in as it stands, so it must be
// valid JSON by itself; that is also what lets a test send null, a string or an array.
// LoopRequest("fs/x", "{}") gives {"op":"request","method":"fs/x","params":{}}. With async set,
// the script goes on to its next step before the reply is back.
std::string LoopRequest(std::string_view method, std::string_view params, bool async = false) {
  return std::string(R"({"op":"request","method":")") + std::string(method) + R"(","params":)" +
         std::string(params) + (async ? R"(,"async":true})" : "}");
}

// Plays the steps as one prompt and collects the replies from that turn's events. It reads up to
// "complete", so it suits scripts whose turn ends well; a turn that ends in "error" has to be read
// by the test itself.
std::vector<nlohmann::json> RunSteps(AgentHarness& h, const std::string& steps) {
  auto st = h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps(steps));
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return Replies(h.EventsUntil("complete"));
}

TEST(RequestLoopTest, MethodsAndTheirErrors) {
  auto handler = std::make_shared<FakeHandler>();
  handler->files["/w/a.txt"] = "hello";
  AgentHarness h({.system_config = FastConfig(), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  // The steps run one after the other, each waiting for its reply, so replies[i] below belongs to
  // the i-th request here. The refused requests stand between good ones to show that an error does
  // not end the loop.
  auto replies = RunSteps(
      h, "[" + LoopRequest("fs/unknown", "{}") + "," +
             LoopRequest("FS/read_text_file", R"({"sessionId":"sess_1","path":"/w/a.txt"})") + "," +
             LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":"/w/a.txt"})") + "," +
             LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":5})") + "," +
             LoopRequest("fs/read_text_file", R"({"sessionId":"other","path":"/w/a.txt"})") + "," +
             LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":"/missing"})") + "," +
             LoopRequest("fs/write_text_file",
                         R"({"sessionId":"sess_1","path":"/w/b.txt","content":"x"})") +
             "," + LoopRequest("terminal/release", R"({"sessionId":"sess_1","terminalId":"t"})") +
             "," + LoopRequest("terminal/output", R"({"sessionId":"sess_1","terminalId":"t"})") +
             "]");
  // An ASSERT, since the lines below index up to replies[8] and would read past the end of a
  // shorter vector.
  ASSERT_EQ(replies.size(), 9u);
  // The code tells how far a request got: -32601 means no method is bound under that exact name
  // (letter case counts), -32602 that the params did not decode or name a session not served here,
  // -32603 that the handler ran and failed.
  EXPECT_EQ(replies[0]["error"]["code"], -32601);
  EXPECT_EQ(replies[0]["error"]["message"], "method not found: fs/unknown");
  EXPECT_EQ(replies[1]["error"]["message"], "method not found: FS/read_text_file");
  EXPECT_EQ(replies[2]["result"]["content"], "hello");  // the loop kept serving
  EXPECT_EQ(replies[3]["error"]["code"], -32602);
  EXPECT_EQ(replies[4]["error"]["code"], -32602);
  EXPECT_EQ(replies[4]["error"]["message"], "unknown ACP capability session");
  // The handler's own error text is passed on unchanged as the message of the reply.
  EXPECT_EQ(replies[5]["error"]["code"], -32603);
  EXPECT_EQ(replies[5]["error"]["message"], "open /missing: no such file");
  // A method with nothing to return answers with an empty object, not with null; the release below
  // does the same.
  EXPECT_EQ(replies[6]["result"], nlohmann::json::object());
  EXPECT_EQ(handler->files["/w/b.txt"], "x");
  EXPECT_EQ(replies[7]["result"], nlohmann::json::object());
  EXPECT_EQ(replies[8]["result"], (nlohmann::json{{"output", "out"}, {"truncated", false}}));
}

// Each request shape an agent may send, through the real loop: the binder
// answers what no method should have to (an unknown method, params that do
// not decode), and a request method sent as a notification gets nothing.
TEST(RequestLoopTest, RequestShapesAndTheirAnswers) {
  auto handler = std::make_shared<FakeHandler>();
  handler->files["/a"] = "A";
  AgentHarness h({.system_config = FastConfig(), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  struct Case {
    std::string name;
    std::string method;
    std::string params;
    int64_t code;         // 0: a result
    std::string message;  // empty: any text
  };
  // session/update is bound as a notification and not as a request, so sending it with an id is
  // answered like an unknown method. The permission case has an options member, but a string where
  // a list belongs, so it fails at decoding and never reaches the handler.
  const std::vector<Case> cases = {
      {"known method", "fs/read_text_file", R"({"sessionId":"sess_1","path":"/a"})", 0, ""},
      {"unknown method", "fs/delete_file", R"({"sessionId":"sess_1"})", -32601,
       "method not found: fs/delete_file"},
      {"known name in other letter case", "Terminal/Create", R"({"sessionId":"sess_1"})", -32601,
       "method not found: Terminal/Create"},
      {"notification method with an id", "session/update", R"({"sessionId":"sess_1"})", -32601,
       "method not found: session/update"},
      {"params an array", "fs/read_text_file", R"(["sess_1","/a"])", -32602, ""},
      {"params null", "terminal/output", "null", -32602, ""},
      {"params a string", "terminal/create", R"("sess_1")", -32602, ""},
      {"a member of the wrong type", "fs/write_text_file",
       R"({"sessionId":"sess_1","path":"/b","content":7})", -32602, ""},
      {"permission without options", "session/request_permission",
       R"({"sessionId":"sess_1","options":"allow"})", -32602, ""},
      {"an unknown session", "terminal/kill", R"({"sessionId":"nope","terminalId":"t"})", -32602,
       "unknown ACP capability session"},
  };
  std::string steps = "[";
  for (const Case& c : cases) {
    // The text starts as "[", one character long, so a comma goes before every case except the
    // first.
    if (steps.size() > 1) steps += ",";
    steps += LoopRequest(c.method, c.params);
  }
  // A request method sent as a notification (a null id) is not answered.
  steps += R"(,{"op":"request","method":"fs/read_text_file","id":null,
               "params":{"sessionId":"sess_1","path":"/a"}}])";
  auto replies = RunSteps(h, steps);
  // This count is what proves the silence on the notification: eleven messages were sent, ten
  // cases and one null id, and ten replies came back. An answer to the notification would make it
  // eleven.
  ASSERT_EQ(replies.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A zero code asks only that there is no error; the content of the one successful case is
    // checked after the loop.
    if (c.code == 0) {
      EXPECT_FALSE(replies[i].contains("error")) << replies[i].dump();
      continue;
    }
    EXPECT_EQ(replies[i]["error"]["code"], c.code) << replies[i].dump();
    if (c.message.empty()) {
      EXPECT_FALSE(replies[i]["error"]["message"].get<std::string>().empty());
    } else {
      EXPECT_EQ(replies[i]["error"]["message"], c.message);
    }
  }
  EXPECT_EQ(replies[0]["result"]["content"], "A");
  // With its null id the message is looked up as a notification, where fs/read_text_file is not a
  // known name, so it is logged and dropped.
  EXPECT_TRUE(h.Logged("unknown notification"));
}

TEST(RequestLoopTest, WithoutAHandlerOrABinding) {
  {
    // No handler at all: the loop itself has to refuse, because there is nothing to pass the
    // request to.
    AgentHarness h({.system_config = FastConfig()});
    ASSERT_TRUE(h.Handshake());
    auto replies = RunSteps(
        h, "[" + LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":"/a"})") + "]");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"]["message"], "capability handler unavailable");
  }
  {
    // Here a handler is present, but it is a router to which no turn has been bound. The request
    // gets through the session check and fails inside the router, hence the internal error code
    // and the router's own text.
    AgentHarness h(
        {.system_config = FastConfig(), .handler = std::make_shared<CapabilityRouter>()});
    ASSERT_TRUE(h.Handshake());
    auto replies = RunSteps(
        h, "[" + LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":"/a"})") + "]");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["error"]["code"], -32603);
    EXPECT_EQ(replies[0]["error"]["message"], "acp capability router: no active turn binding");
  }
}

TEST(RequestLoopTest, TerminalWaitRunsBesideLaterRequests) {
  auto handler = std::make_shared<FakeHandler>();
  handler->files["/a"] = "A";
  AgentHarness h({.system_config = FastConfig(), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  // The wait is sent at 0 s and has a limit of 1 s; the read follows at about 0.2 s, while the
  // wait is still running. The join step keeps the prompt open until the asynchronous reply is
  // back, so that it still counts among this turn's replies.
  auto replies =
      RunSteps(h, "[" +
                      LoopRequest("terminal/wait_for_exit",
                                  R"({"sessionId":"sess_1","terminalId":"t"})", true) +
                      R"(,{"op":"sleep","s":0.2},)" +
                      LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":"/a"})") +
                      R"(,{"op":"join"}])");
  ASSERT_EQ(replies.size(), 2u);
  // The order of the replies is the point of the test: the read was sent second and is answered
  // first. If the loop served the wait on its own task, the read would come after the wait's
  // deadline.
  EXPECT_EQ(replies[0]["result"]["content"], "A");  // not held back by the wait
  // A terminal wait that runs out of time is answered with an error, unlike a permission request,
  // which turns the same expiry into a "cancelled" result.
  EXPECT_EQ(replies[1]["error"]["code"], -32603);
  EXPECT_EQ(replies[1]["error"]["message"], "context deadline exceeded");
}

TEST(RequestLoopTest, PermissionRequestsAreEnrichedAndCancelledOnTimeOut) {
  auto handler = std::make_shared<FakeHandler>();
  AgentHarness h({.system_config = FastConfig(), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  const std::string tool_call =
      R"({"op":"update","update":{"sessionUpdate":"tool_call","toolCallId":"call_1",
          "title":"Edit a.txt","kind":"edit",
          "content":[{"type":"diff","path":"/w/a.txt","oldText":"o","newText":"n"}]}})";
  // The request names its tool call by id alone. Title, kind and diff have to come from what the
  // loop recorded of the tool_call update sent just before it, so the order of the two steps
  // matters.
  const std::string ask = LoopRequest("session/request_permission",
                                      R"({"sessionId":"sess_1","toolCall":{"toolCallId":"call_1"},
                                      "options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})");
  auto replies = RunSteps(h, "[" + tool_call + "," + ask + "]");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["result"],
            (nlohmann::json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
  {
    // The handler is called from the loop's task, so its record is read under its mutex. The inner
    // scope gives the lock back before the next prompt runs.
    std::lock_guard l(handler->mu);
    ASSERT_EQ(handler->permission_requests.size(), 1u);
    const auto& got = handler->permission_requests[0];
    EXPECT_EQ(got.tool_call->title, "Edit a.txt");
    EXPECT_EQ(got.tool_call->kind, "edit");
    ASSERT_TRUE(got.diff.has_value());
    EXPECT_EQ(got.diff->file_path, "/w/a.txt");
    // The recorded diff has an old text ("o"), so it is expected to show as a change to an
    // existing file.
    EXPECT_FALSE(got.diff->is_new_file);
  }
  // A wait that ends with its context answers "cancelled", never an error.
  handler->block_permission = true;
  // Nobody answers this time, so the one-second permission limit of FastConfig ends the wait.
  replies = RunSteps(h, "[" + ask + "]");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["result"], (nlohmann::json{{"outcome", {{"outcome", "cancelled"}}}}));
}

// A permission request the agent gave up while the user has not answered
// it: the agent answers its prompt (with an error, as one whose model
// process died), withdraws the request, or goes away. The request is
// answered "cancelled" at once and the turn ends with what the agent said;
// with no time-out on permissions, nothing else would end the wait.
TEST(RequestLoopTest, APermissionTheAgentGaveUpEndsWithItsTurn) {
  // The id is fixed by the test, which LoopRequest cannot do, so that later "cancel" and "await"
  // steps can name this request. The script does not stop at it: the steps behind it run while it
  // is still unanswered, and "await" is the step that waits for the answer.
  auto ask = [](int id) {
    return R"({"op":"request","method":"session/request_permission","id":)" + std::to_string(id) +
           R"(,"params":{"sessionId":"sess_1","toolCall":{"toolCallId":"call_)" +
           std::to_string(id) + R"(","kind":"edit","title":"a.txt"},
           "options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},
                      {"optionId":"reject","name":"Reject","kind":"reject_once"}]}})";
  };
  auto chunk = [](std::string_view text) {
    return std::string(
               R"({"op":"update","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") +
           std::string(text) + R"("}}})";
  };
  // Answers the running prompt itself with an error, while the permission request is still open on
  // our side.
  const std::string died =
      R"({"op":"reply_error","error":{"code":-32603,"message":"model process died"}})";
  struct Case {
    std::string name;
    std::string steps;
    std::vector<int> asked;  // the requests answered "cancelled"
    std::string last_words;  // the agent's last text of the turn
    std::string end;         // the turn's last event
  };
  // In the third case the loop is still busy with request 7 when 8 is withdrawn, and 8 has not
  // been served yet. The withdrawal must be kept until the loop gets to 8, or 8 would then wait
  // for a user forever. In the last case no answers are listed because no agent is left to read
  // them, yet its last text and the end of the turn must still arrive.
  const std::vector<Case> cases = {
      {"the prompt answered with an error",
       "[" + ask(7) + "," + chunk("giving up") + "," + died + "]",
       {7},
       "giving up",
       "error"},
      {"the request withdrawn",
       "[" + ask(7) + R"(,{"op":"cancel","id":7},{"op":"await","id":7},)" + chunk("went on") + "]",
       {7},
       "went on",
       "complete"},
      {"a request withdrawn while the one before it waits",
       "[" + ask(7) + "," + ask(8) +
           R"(,{"op":"cancel","id":8},{"op":"cancel","id":7},{"op":"await","id":7},
              {"op":"await","id":8},)" +
           chunk("went on") + "]",
       {7, 8},
       "went on",
       "complete"},
      {"the agent gone",
       "[" + ask(7) + "," + chunk("last words") + R"(,{"op":"exit","code":1}])",
       {},
       "last words",
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    // The agent writes the replies it gets to this file. Chunk text would not do here, because an
    // answer can reach the agent after its turn has already ended.
    const std::string answers = dir.File("answers.jsonl");
    auto handler = std::make_shared<FakeHandler>();
    handler->block_permission = true;  // nobody answers
    // FastConfig is left out on purpose of the check: with its one-second permission limit, a
    // "cancelled" answer could come from the time-out, and the test would pass without the loop
    // noticing that the agent gave up.
    AgentHarness h({.env = {"ACP_AGENT_REPLIES=" + answers}, .handler = handler});
    ASSERT_TRUE(h.Handshake());
    // Bounds the test on a loop that never lets the turn end.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    (void)h.process->SendPrompt(ctx, AgentHarness::Steps(c.steps));
    // The prompt's own result is dropped because two of the cases end in an error; the events read
    // below tell how each turn ended.
    cancel();
    std::vector<std::string> texts;
    std::string last;
    for (const auto& ev : h.EventsUntil(c.end)) {
      if (ev->type == "token") texts.push_back(ev->content);
      last = ev->type;
    }
    EXPECT_EQ(last, c.end);
    // The guard is needed because back() on an empty vector is undefined; a turn without text then
    // fails the comparison instead.
    EXPECT_EQ(texts.empty() ? "" : texts.back(), c.last_words);
    // The agent's last chunk is queued behind the blocked permission request. This log line would
    // mean that the turn was closed before the loop had worked through that queue.
    EXPECT_FALSE(h.Logged("prompt completion raced pending notifications"));
    // Each reached the agent as a request it withdrew does: "cancelled",
    // never a choice nobody made.
    std::vector<nlohmann::json> got;
    // Reads the whole file afresh on each try, hence the clear. A last line that is only half
    // written does not parse and is picked up on a later try. With no answers expected it is true
    // at once.
    auto read = [&] {
      got.clear();
      std::ifstream f(answers);
      for (std::string line; std::getline(f, line);) {
        if (auto v = base::ParseJSON(line)) got.push_back(*v);
      }
      return got.size() >= c.asked.size();
    };
    EXPECT_TRUE(base::testing::Eventually(read, 20s));
    EXPECT_EQ(got.size(), c.asked.size());
    // Bounded by the shorter list, so that a missing answer shows up as the count failure above
    // and not as a read past the end.
    for (size_t i = 0; i < std::min(got.size(), c.asked.size()); ++i) {
      EXPECT_EQ(got[i]["id"], c.asked[i]);
      EXPECT_EQ(got[i]["result"], (nlohmann::json{{"outcome", {{"outcome", "cancelled"}}}}));
    }
  }
}

TEST(RequestLoopTest, NullIdIsANotificationAndUnknownNotificationsAreIgnored) {
  auto handler = std::make_shared<FakeHandler>();
  handler->files["/a"] = "A";
  AgentHarness h({.system_config = FastConfig(), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  // The first message has a request's name but a null id, the second a name nobody knows. The real
  // request comes last, so its reply also shows that the loop went on after both.
  auto replies = RunSteps(
      h, R"([{"op":"request","method":"fs/read_text_file","id":null,"params":{"path":"/a"}},
             {"op":"request","method":"other/notice","id":null,"params":{}},)" +
             LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":"/a"})") + "]");
  ASSERT_EQ(replies.size(), 1u);  // only the real request got a reply
  EXPECT_EQ(replies[0]["result"]["content"], "A");
  EXPECT_TRUE(h.Logged("unknown notification"));
}

TEST(RequestLoopTest, RouterForwardsToTheBoundTurnAndCleansUpTheLast) {
  // Both handlers serve the same path with different text, so the content of a reply tells which
  // of them was asked.
  auto a = std::make_shared<FakeHandler>();
  auto b = std::make_shared<FakeHandler>();
  a->files["/f"] = "from A";
  b->files["/f"] = "from B";
  AgentHarness h({.system_config = FastConfig(), .handler = a});
  ASSERT_TRUE(h.Handshake());
  auto scope = testing::TurnScope("t1");
  // An empty scope is refused before anything is bound. The next call still gets token 1, so the
  // refused one used up no token.
  auto bad = h.process->BindTurnBinding({.scope = {}, .handler = b});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "runtime scope: incomplete execution scope");
  auto token = h.process->BindTurnBinding({.scope = scope, .handler = b});
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, 1u);
  // The cleanup counts trace who was let go: binding b replaces a (a 1), binding b again changes
  // nothing (b 0), binding a for t2 releases b (b 1), and Stop releases a, bound last (a 2).
  EXPECT_EQ(a->cleanups.load(), 1);  // the handler the router replaced
  auto replies = RunSteps(
      h, "[" + LoopRequest("fs/read_text_file", R"({"sessionId":"sess_1","path":"/f"})") + "]");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["result"]["content"], "from B");
  ASSERT_TRUE(h.process->BindTurnBinding({.scope = scope, .handler = b}));
  EXPECT_EQ(b->cleanups.load(), 0);  // rebinding the same handler cleans up nothing
  scope.turn_id = "t2";
  ASSERT_TRUE(h.process->BindTurnBinding({.scope = scope, .handler = a}));
  EXPECT_EQ(b->cleanups.load(), 1);
  ASSERT_TRUE(h.process->Stop());
  EXPECT_EQ(a->cleanups.load(), 2);  // Stop cleans up the last bound
}

// Tool events of a call first seen under turn t1 are dropped while t2 is
// bound; the origin turn rides on the events.
TEST(RequestLoopTest, ToolEventsCarryTheirTurn) {
  auto handler = std::make_shared<FakeHandler>();
  AgentHarness h({.system_config = FastConfig(), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  auto scope = testing::TurnScope("t1");
  ASSERT_TRUE(h.process->BindTurnBinding({.scope = scope, .handler = handler}));
  // This prompt is what ties call c1 to turn t1; the update sent under t2 below depends on it.
  ASSERT_TRUE(h.process->SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(R"([{"op":"update","update":{"sessionUpdate":"tool_call",
          "toolCallId":"c1","title":"Run"}}])")));
  auto first = h.EventsUntil("complete");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->origin_turn_id, "t1");
  scope.turn_id = "t2";
  ASSERT_TRUE(h.process->BindTurnBinding({.scope = scope, .handler = handler}));
  ASSERT_TRUE(h.process->SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(R"([{"op":"update","update":{"sessionUpdate":"tool_call_update",
          "toolCallId":"c1","status":"completed"}},
          {"op":"update","update":{"sessionUpdate":"tool_call","toolCallId":"c2","title":"x"}},
          {"op":"update","update":{"sessionUpdate":"agent_message_chunk",
           "content":{"type":"text","text":"t"}}}])")));
  auto second = h.EventsUntil("complete");
  // Three updates were sent and three events arrive, but the third is "complete": the update of c1
  // is missing because that call belongs to t1, while c2, first seen under t2, passes.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]->tool_call_id, "c2");
  EXPECT_EQ(second[0]->origin_turn_id, "t2");
  EXPECT_EQ(second[1]->type, "token");
}

// Text chunks, read the short way, keep their place among tool calls, a
// permission request's reply and the session's other updates; another
// session's chunk is not this turn's, and a chunk off the exact shape reads
// the general way to the same event.
TEST(RequestLoopTest, TextChunksKeepTheirPlaceAmongToolCallsAndRequests) {
  auto handler = std::make_shared<FakeHandler>();
  AgentHarness h({.system_config = FastConfig(), .handler = handler});
  ASSERT_TRUE(h.Handshake());
  // The extra text goes inside the content object, right behind the text member; the three closing
  // braces end content, update and step. With annotations added, the chunk no longer has the exact
  // shape that the short way reads.
  auto chunk = [](std::string_view kind, std::string_view text, std::string_view extra = "") {
    return std::string(R"({"op":"update","update":{"sessionUpdate":")") + std::string(kind) +
           R"(","content":{"type":"text","text":")" + std::string(text) + "\"" +
           std::string(extra) + "}}}";
  };
  // Every neighbour of a text chunk here is handled another way (a tool call, a foreign session's
  // chunk, a permission request, a thought), so a chunk that overtook or fell behind one of them
  // would change the list compared below.
  const std::string steps =
      "[" + chunk("agent_message_chunk", "a") + "," +
      R"({"op":"update","update":{"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit",
          "kind":"edit"}},)" +
      R"({"op":"update","session":"other","update":{"sessionUpdate":"agent_message_chunk",
          "content":{"type":"text","text":"not ours"}}},)" +
      chunk("agent_message_chunk", "b", R"(,"annotations":{"priority":1})") + "," +
      LoopRequest("session/request_permission",
                  R"({"sessionId":"sess_1","toolCall":{"toolCallId":"c1"},
                  "options":[{"optionId":"ok","name":"OK","kind":"allow_once"}]})") +
      "," + chunk("agent_thought_chunk", "hm") + "," +
      R"({"op":"update","update":{"sessionUpdate":"tool_call_update","toolCallId":"c1",
          "status":"completed"}},)" +
      chunk("agent_message_chunk", "c") + "]";
  ASSERT_TRUE(h.process->SendPrompt(base::Context::Background(), AgentHarness::Steps(steps)));
  auto events = h.EventsUntil("complete");
  std::vector<std::string> got;
  for (const auto& ev : events) {
    // Each event is reduced to "type:text". Events other than text and thoughts use their tool
    // call id, which is empty for the last one, so it reads "complete:".
    std::string text = ev->type == "token"     ? ev->content
                       : ev->type == "thought" ? ev->thought
                                               : ev->tool_call_id;
    // The agent's echo of the permission reply is also a token event; it is known by its opening
    // brace and shortened so that the expected list need not spell out the JSON.
    if (ev->type == "token" && text.starts_with("{")) text = "reply";
    got.push_back(ev->type + ":" + text);
    if (ev->type == "token" || ev->type == "thought") {
      // Checked for text and thoughts because the short way has to fill in the session id just as
      // the general way does.
      EXPECT_EQ(ev->session_id, "sess_1");
    }
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"token:a", "tool_call:c1", "token:b", "token:reply",
                                      "thought:hm", "tool_update:c1", "token:c", "complete:"}));
  std::lock_guard l(handler->mu);
  ASSERT_EQ(handler->permission_requests.size(), 1u);
  EXPECT_EQ(handler->permission_requests[0].tool_call->title, "Edit");
}

// A request loop built from its parts alone, with no process around it: the
// test plays the agent on the far ends of the client's two pipes, writing
// what the agent sends and reading the loop's replies.
class LoopOverParts {
 public:
  explicit LoopOverParts(CapabilityHandlerPtr handler)
      : capture_(std::make_shared<log::testing::SharedCaptureHandler>()),
        logger_(capture_),
        subagents_("scripted", logger_),
        events_(64, logger_, stop_, open_) {
    // The test writes to[1] and the client reads to[0]; the client writes from[1] and the test
    // reads from[0]. The client is handed its two ends below, and the destructor closes the test's
    // two by itself.
    int to[2], from[2];
    EXPECT_EQ(::pipe(to), 0);
    EXPECT_EQ(::pipe(from), 0);
    write_fd_ = to[1];
    read_fd_ = from[0];
    client_ = std::make_unique<Client>(to[0], from[1], Client::Options{.logger = logger_});
    client_->Start();
    // cancel_notice and permission_waits stay null, so a "cancelled" answer goes out without
    // waiting for a notice, and a permission wait ends only with its context.
    loop_ = std::make_unique<RequestLoop>(RequestLoop::Deps{
        .logger = logger_,
        .ctx = stop_,
        .client = client_.get(),
        .system_config = &config_,
        .subagents = &subagents_,
        .session_state = &state_,
        .events = &events_,
        .prompt = &prompt_,
        .tracker = &tracker_,
        .session_id = [] { return std::string("sess_1"); },
        .handler = [handler] { return handler; },
        .load_record =
            [this] {
              // The loop's task calls this getter while the test may be setting the record, so
              // both go through mu_.
              std::lock_guard l(mu_);
              return load_record_;
            },
        .spawn =
            [this](std::string name, std::function<void()> fn) {
              // The stop token is ignored: what ends these tasks is the stop context, cancelled in
              // the destructor.
              tasks_.Go(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
            }});
    // Started last, once everything that Run uses is in place.
    tasks_.Go("loop", [this](std::stop_token) { loop_->Run(); });
  }
  // The order matters: cancelling ends Run, closing the write end gives the client end-of-file,
  // and Stop comes before the join so that no task is left waiting on the client. The read end is
  // closed after the join, so a reply still being written has a reader until then.
  ~LoopOverParts() {
    cancel_();
    ::close(write_fd_);
    client_->Stop();
    tasks_.Join();
    ::close(read_fd_);
  }

  // One message as the agent writes it: on one line, whatever its layout here.
  void Send(const std::string& message) {
    // Messages are told apart by their newlines, so those of a raw string literal would cut one
    // message into several. A space can take their place because they stand between JSON tokens,
    // never inside a string.
    std::string bytes = message;
    std::replace(bytes.begin(), bytes.end(), '\n', ' ');
    bytes += '\n';
    // A write to a pipe may take only part of the bytes, so it repeats with the rest. A failed
    // write, or one of zero bytes, ends the send and fails the test.
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = base::WriteNoSigpipe(write_fd_, rest.data(), rest.size());
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line the loop wrote, parsed; null when none came in time.
  nlohmann::json Reply() {
    // One read may bring half a line or several. What follows the first newline stays in buf_ for
    // the next call, and poll is reached only when no whole line is buffered.
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto v = base::ParseJSON(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return v ? *v : nlohmann::json();
      }
      pollfd p{.fd = read_fd_, .events = POLLIN, .revents = 0};
      // Waits up to 20 seconds for each piece; a time-out (0) and a failure (-1) both give null.
      if (::poll(&p, 1, 20000) != 1) return nullptr;
      char tmp[4096];
      ssize_t n = ::read(read_fd_, tmp, sizeof tmp);
      if (n <= 0) return nullptr;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // Sends one request and returns its reply.
  nlohmann::json Ask(int id, std::string_view method, std::string_view params) {
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}");
    nlohmann::json r = Reply();
    // The object check has to come first, since value() throws on anything else, such as the null
    // of a missing reply. The next line is taken as the answer, so one request is sent at a time.
    EXPECT_TRUE(r.is_object() && r.value("id", -1) == id) << r.dump();
    return r;
  }

  void SetLoadRecord(std::shared_ptr<SessionLoadBootstrap> r) {
    std::lock_guard l(mu_);
    load_record_ = std::move(r);
  }
  EventStream& Events() { return events_; }
  SessionState& State() { return state_; }

 private:
  std::shared_ptr<log::testing::SharedCaptureHandler> capture_;
  log::Logger logger_;
  const config::SystemConfig config_ = FastConfig();
  // Must stay declared before stop_: members are built in the order of their declaration, and the
  // initializer of stop_ assigns to this one.
  base::Context::CancelFunc cancel_;
  base::Context stop_ = [this] {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = std::move(cancel);
    return ctx;
  }();
  std::atomic<bool> open_{true};
  SubagentRouter subagents_;
  SessionState state_;
  EventStream events_;
  PromptSlot prompt_;
  ToolCallTracker tracker_;
  std::mutex mu_;  // guards load_record_, read by the loop
  std::shared_ptr<SessionLoadBootstrap> load_record_;
  int write_fd_ = -1;
  int read_fd_ = -1;
  std::string buf_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<RequestLoop> loop_;
  // Declared last, so it is built after the client and the loop that its tasks use, and destroyed
  // before them.
  base::TaskGroup tasks_;
};

// The binder's answers and the handler's, with nothing but the loop's parts.
TEST(RequestLoopOverPartsTest, AnswersTheAgentWithoutAProcess) {
  auto handler = std::make_shared<FakeHandler>();
  handler->files["/w/a.txt"] = "hello";
  LoopOverParts loop(handler);
  struct Case {
    std::string name;
    std::string method;
    std::string params;
    nlohmann::json result;  // null: an error
    int64_t code = 0;
    std::string message;  // empty: any text
  };
  const std::vector<Case> cases = {
      {"an unknown method", "fs/delete_file", R"({"sessionId":"sess_1"})", nullptr, -32601,
       "method not found: fs/delete_file"},
      {"params that do not decode", "fs/read_text_file", R"({"sessionId":"sess_1","path":5})",
       nullptr, -32602, ""},
      {"params not an object", "terminal/output", R"(["sess_1","t"])", nullptr, -32602, ""},
      {"a session the loop does not serve", "fs/read_text_file",
       R"({"sessionId":"other","path":"/w/a.txt"})", nullptr, -32602,
       "unknown ACP capability session"},
      {"a file the handler has",
       "fs/read_text_file",
       R"({"sessionId":"sess_1","path":"/w/a.txt"})",
       {{"content", "hello"}}},
      {"a file the handler lacks", "fs/read_text_file",
       R"({"sessionId":"sess_1","path":"/missing"})", nullptr, -32603,
       "open /missing: no such file"},
      {"a write", "fs/write_text_file", R"({"sessionId":"sess_1","path":"/w/b.txt","content":"x"})",
       nlohmann::json::object()},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json r = loop.Ask(++id, c.method, c.params);
    // A null result marks a case that expects an error, so this table cannot express a method that
    // succeeds with null.
    if (!c.result.is_null()) {
      EXPECT_EQ(r["result"], c.result) << r.dump();
      continue;
    }
    ASSERT_TRUE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["error"]["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r["error"]["message"], c.message);
    }
  }
  EXPECT_EQ(handler->files["/w/b.txt"], "x");
}

// What the agent sends on its own reaches each part: a tool call goes to the
// tracker (a later permission request borrows its title and diff) and the
// event stream, a mode change to the session state, a load's replay to the
// load record instead of the stream.
TEST(RequestLoopOverPartsTest, UpdatesAndRequestsReachTheirParts) {
  auto handler = std::make_shared<FakeHandler>();
  LoopOverParts loop(handler);
  // Starts the mode at "default", so that finding "plan" later can only come from the update sent
  // below.
  loop.State().adoptModeSnapshot(SessionModes{.current_mode_id = "default"});
  auto update = [](std::string_view u) {
    return std::string(
               R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":)") +
           std::string(u) + "}}";
  };
  loop.Send(update(R"({"sessionUpdate":"tool_call","toolCallId":"call_1","title":"Edit a.txt",
      "kind":"edit","content":[{"type":"diff","path":"/w/a.txt","oldText":"o","newText":"n"}]})"));
  loop.Send(update(R"({"sessionUpdate":"current_mode_update","currentModeId":"plan"})"));
  // The permission request doubles as a barrier. The loop handles messages in read order, so once
  // its reply is here, both updates before it have reached their parts and can be checked without
  // waiting.
  nlohmann::json r = loop.Ask(1, "session/request_permission",
                              R"({"sessionId":"sess_1","toolCall":{"toolCallId":"call_1"},
                                  "options":[{"optionId":"allow","name":"Allow","kind":"allow_once"}]})");
  EXPECT_EQ(r["result"],
            (nlohmann::json{{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}));
  {
    std::lock_guard l(handler->mu);
    ASSERT_EQ(handler->permission_requests.size(), 1u);
    const auto& got = handler->permission_requests[0];
    EXPECT_EQ(got.tool_call->title, "Edit a.txt");
    ASSERT_TRUE(got.diff.has_value());
    EXPECT_EQ(got.diff->file_path, "/w/a.txt");
  }
  // The reply was written after both updates were handled.
  std::vector<std::string> types;
  for (const auto& ev : loop.Events().Drain()) types.push_back(ev->type);
  // The permission request itself leaves no event in the stream, just the two updates.
  EXPECT_EQ(types, (std::vector<std::string>{"tool_call", "mode_change"}));
  ASSERT_TRUE(loop.State().GetModeState().has_value());
  EXPECT_EQ(loop.State().GetModeState()->current_mode_id, "plan");

  auto record = std::make_shared<SessionLoadBootstrap>("sess_1");
  // Set while the loop has nothing left to read, so none of the earlier updates can end up in this
  // record.
  loop.SetLoadRecord(record);
  loop.Send(
      update(R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})"));
  // Any request that gets an answer would do as the barrier; its error is not looked at.
  loop.Ask(2, "fs/delete_file", "{}");  // everything before it was handled
  EXPECT_EQ(record->Outcome().loaded_visible_messages, 1);
  EXPECT_EQ(record->Outcome().last_visible_content, "hi");
  EXPECT_TRUE(loop.Events().Drain().empty());
}

}  // namespace
}  // namespace velmora::acp
