// Native sub-agent sessions against the scripted agent: the lines a
// codex-acp agent sends for its child sessions are written raw, and what
// the process makes of them is read from its event queue.
#include "providers/acp/process/native_subagents.h"

#include <gtest/gtest.h>

#include "providers/acp/process/agent_testing.h"

namespace velmora::acp {
namespace {

using testing::AgentHarness;
using testing::FakeHandler;
using OJson = nlohmann::ordered_json;

// The turn id is the one field that varies, and it also feeds the scoped ids, so a test's expected
// ids must use the same turn it bound. provider_name stays "codex-acp" even in tests that start
// another provider. What differs there follows from the provider given to the harness.
runtimescope::ExecutionScope Scope(std::string turn) {
  return {.account_id = "acct",
          .workspace_id = "ws",
          .root_chat_id = "chat_1",
          .chat_id = "chat_1",
          .turn_id = std::move(turn),
          .provider_type = "acp",
          .provider_name = "codex-acp"};
}

// A session/update of `session` written as the agent would, one line.
OJson RawUpdate(const std::string& session, OJson update) {
  OJson line{{"jsonrpc", "2.0"},
             {"method", "session/update"},
             {"params", {{"sessionId", session}, {"update", std::move(update)}}}};
  // The message is encoded twice: once as the line itself, then as the string value of "text"
  // inside the step. The newline has to be part of that string, because it ends the line the agent
  // writes.
  return {{"op", "raw"}, {"text", base::DumpJSON(line) + "\n"}};
}
// An empty name or task is still sent as a key with an empty string, not left out. The first spawn
// of the big scenario relies on this to reach the fallback name.
OJson Spawn(const std::string& parent, const std::string& child, const std::string& name = "",
            const std::string& task = "") {
  return RawUpdate(parent, {{"sessionUpdate", "subagent_spawned"},
                            {"subagentSessionId", child},
                            {"name", name},
                            {"task", task}});
}
// `parent` is the session that announces the change, and it has to be the one that spawned the
// child. A state sent from elsewhere is ignored, as the "wrong parent" step shows.
OJson SetState(const std::string& parent, const std::string& child, const std::string& state) {
  return RawUpdate(
      parent,
      {{"sessionUpdate", "subagent_state_update"}, {"subagentSessionId", child}, {"state", state}});
}
OJson Chunk(const std::string& session, const std::string& text) {
  return RawUpdate(session, {{"sessionUpdate", "agent_message_chunk"},
                             {"content", {{"type", "text"}, {"text", text}}}});
}
OJson Call(const std::string& session, const std::string& id, OJson extra = OJson::object()) {
  OJson u{{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "Read " + id}};
  // Merges at the top level, so keys in `extra` are added, or replace one of the three defaults.
  // The parent-claim test adds "_meta" this way.
  u.update(extra);
  return RawUpdate(session, std::move(u));
}
OJson Request(const std::string& method, OJson params) {
  return {{"op", "request"}, {"method", method}, {"params", std::move(params)}};
}
// The path is the one file the fake handler holds, so the reply tells who answered: "hello" means
// the request reached the handler, an error means the session was refused first. Either reply
// comes back as a "token" event.
OJson Read(const std::string& session) {
  return Request("fs/read_text_file", {{"sessionId", session}, {"path", "/w/notes.txt"}});
}

// Computed with the function under test, so matching it proves only that the right turn and child
// went in. The digest itself is pinned by the literal ids in ScopedIdsAndContent.
std::string LaunchID(const std::string& turn, const std::string& child) {
  return ScopedNativeID(kSubagentLaunchPrefix, {turn, child});
}
std::string ChildCallID(const std::string& turn, const std::string& child, const std::string& id) {
  return ScopedNativeID(kSubagentChildCallPrefix, {turn, child, id});
}

// The handler is not given to the harness. It reaches the process only through Bind, so a test
// that expects child requests to be served must bind a turn before it runs a prompt.
struct Codex {
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  AgentHarness h;
  explicit Codex(std::string provider = "codex-acp",
                 std::string scenario = R"({"echo_host_offer":true})")
      : h({.scenario = std::move(scenario), .provider = std::move(provider)}) {
    handler->files["/w/notes.txt"] = "hello";
    // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot be
    // used in a constructor. A failed handshake is recorded and the test goes on.
    EXPECT_TRUE(h.Handshake());
  }
  void Bind(const std::string& turn) {
    EXPECT_TRUE(h.process->BindTurnBinding({.scope = Scope(turn), .handler = handler}));
  }
  // The events of one prompt, its closing "complete" included.
  std::vector<ACPEventPtr> Run(const OJson& steps) {
    auto st = h.process->SendPrompt(base::Context::Background(),
                                    AgentHarness::Steps(base::DumpJSON(steps)));
    // Run returns a value, so this can't be a fatal assertion either. The code still goes on to
    // wait for "complete" when the send failed.
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return h.EventsUntil("complete");
  }
};

OJson InputOf(const ACPEvent& ev) {
  auto v = base::ParseOrderedJSON(ev.tool_input);
  return v ? *v : OJson();
}
// Unparsable content gives null instead of throwing. Indexing null yields null again, so a chain
// such as ["error"]["code"] on the wrong kind of reply ends in a failed comparison, not a crash.
OJson ReplyOf(const ACPEvent& ev) {
  auto v = base::ParseOrderedJSON(ev.content);
  return v ? *v : OJson();
}
// Joins the types with commas, e.g. "token,complete". Tests assert on this string before indexing,
// which fixes both the number and the order of events.
std::string NativeSubagentsTypes(const std::vector<ACPEventPtr>& evs) {
  std::string out;
  for (const auto& e : evs) out += (out.empty() ? "" : ",") + e->type;
  return out;
}

TEST(NativeSubagentTest, ScopedIdsAndContent) {
  // Digests worked out independently of this code.
  EXPECT_EQ(LaunchID("turn_1", "child_1"), "acp-subagent-512d888164fc80428cc2138a");
  EXPECT_EQ(ChildCallID("turn_1", "child_1", "t1"), "acp-child-call-902d89060c929f31a01d00fc");
  // The zero byte between parts keeps these apart.
  EXPECT_EQ(LaunchID("ab", "c"), "acp-subagent-78ddfbb438bd5026d5dfcc30");
  EXPECT_EQ(LaunchID("a", "bc"), "acp-subagent-88f9c865e6348734bdd3fd71");

  EXPECT_TRUE(NativeSubagentContent("").empty());
  // The quote and the angle bracket check that the text is escaped as JSON data and comes back
  // unchanged after parsing.
  auto c = NativeSubagentContent("a\"<b");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].type, "content");
  // ordered_json objects compare in key order, so this also requires "text" to come before "type".
  EXPECT_EQ(*base::ParseOrderedJSON(c[0].content), (OJson{{"text", "a\"<b"}, {"type", "text"}}));
}

TEST(NativeSubagentTest, OfferedToCodexAndTakenOnlyWhenAnswered) {
  // An unknown capability sits beside the known one. The list is searched, so extra entries must
  // not spoil an otherwise valid answer.
  const std::string v1 =
      R"({"velmora":{"host":{"version":1,"capabilities":["x","nativeSubagentSessions"]}}})";
  // Puts `meta` in as the "_meta" of a fixed initialize reply, and the two closing braces end that
  // reply and the scenario. These cases thus choose the agent's answer themselves instead of
  // echoing the offer.
  auto init = [](const std::string& meta) {
    return R"({"initialize":{"protocolVersion":1,"agentCapabilities":{},"_meta":)" + meta + "}}";
  };
  struct Case {
    std::string name, provider, scenario;
    bool enabled;
  } cases[] = {
      {"codex answers the offer", "codex-acp", R"({"echo_host_offer":true})", true},
      {"another agent is not offered", "scripted", R"({"echo_host_offer":true})", false},
      {"another agent claiming it", "claude-acp", init(v1), false},
      {"codex, version 2", "codex-acp",
       init(R"({"velmora":{"host":{"version":2,"capabilities":["nativeSubagentSessions"]}}})"),
       false},
      {"codex, capability missing", "codex-acp",
       init(R"({"velmora":{"host":{"version":1,"capabilities":["other"]}}})"), false},
      {"codex, host of the wrong shape", "codex-acp",
       init(R"({"velmora":{"host":{"version":"1","capabilities":["nativeSubagentSessions"]}}})"),
       false},
      {"codex, no host", "codex-acp", init(R"({"steering":{"supported":true}})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Codex x(c.provider, c.scenario);
    EXPECT_EQ(x.h.process->NativeSubagentsEnabled(), c.enabled);
    if (c.enabled) continue;
    // Disabled: lifecycle updates and child events give nothing, and a
    // child's request is refused.
    x.Bind("turn_1");
    auto evs = x.Run(OJson::array({Spawn("sess_1", "child_a", "w"), Chunk("child_a", "hi"),
                                   Call("child_a", "t1"), Read("child_a")}));
    // Four steps, one event besides "complete": the spawn, the chunk and the call vanish, while
    // the read must be answered because it is a request. Its refusal shows as the "token".
    ASSERT_EQ(NativeSubagentsTypes(evs), "token,complete");
    EXPECT_EQ(ReplyOf(*evs[0])["error"]["code"], -32602);
    EXPECT_EQ(ReplyOf(*evs[0])["error"]["message"], "inactive ACP child session");
  }
}

// Follows one child from spawn to end, with a nested child started midway. The ignored steps are
// mixed in among the effective ones, so a wrongly accepted step shifts the event list and fails
// the type check before any field is read.
TEST(NativeSubagentTest, SpawnOutputChildCallsRequestsAndEnd) {
  Codex x;
  x.Bind("turn_1");
  const std::string a = LaunchID("turn_1", "child_a");
  const std::string b = LaunchID("turn_1", "child_b");
  const std::string t1 = ChildCallID("turn_1", "child_a", "t1");
  auto evs = x.Run(OJson::array({
      Spawn("sess_1", "child_a", "", "  review the diff \n"),
      Spawn("sess_1", "child_a", "again"),  // repeated: ignored
      Spawn("sess_1", " \t"),               // blank child: ignored
      Spawn("sess_1", "sess_1"),            // the main session itself: ignored
      Chunk("child_a", "ab"),
      Chunk("child_a", "c"),
      SetState("sess_1", "child_a", "running"),  // not terminal: no event
      SetState("sess_1", "nobody", "completed"),
      Call("child_a", "t1"),
      RawUpdate(
          "child_a",
          {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}}),
      RawUpdate("child_a", {{"sessionUpdate", "agent_thought_chunk"},
                            {"content", {{"type", "text"}, {"text", "hmm"}}}}),
      Read("child_a"),
      Request("session/request_permission",
              {{"sessionId", "child_a"},
               {"toolCall", {{"toolCallId", "t1"}}},
               {"options", {{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}}}}),
      Spawn("child_a", "child_b", " inner "),  // nested
      Read("ghost"),
      SetState("child_b", "child_a", "completed"),  // wrong parent: ignored
      SetState("sess_1", "child_a", "completed"),
      Chunk("child_a", "late"),  // terminal: dropped
      Read("child_a"),
  }));
  // Steps to events: the first spawn gives 0, the two chunks 1 and 2, the child's call and its
  // update 3 and 4, the read 5, the permission request 6, the nested spawn 7, the ghost read 8,
  // the completion 9, the read after it 10, and the end of the prompt 11 and 12. The child's
  // thought chunk gives none.
  ASSERT_EQ(NativeSubagentsTypes(evs),
            "tool_call,native_subagent_output,native_subagent_output,tool_call,tool_update,token,"
            "token,tool_call,token,tool_update,token,tool_update,complete");

  const ACPEvent& launch = *evs[0];
  EXPECT_TRUE(launch.native_subagent_launch);
  EXPECT_EQ(launch.tool_call_id, a);
  EXPECT_EQ(launch.tool_name, "Agent");
  // The title is "Sub-agent " followed by the name. The name was empty, so it falls back to
  // "Sub-agent" and the word appears twice.
  EXPECT_EQ(launch.tool_title, "Sub-agent Sub-agent");
  EXPECT_EQ(launch.tool_kind, "other");
  EXPECT_EQ(launch.tool_status, "in_progress");
  EXPECT_EQ(launch.origin_turn_id, "turn_1");
  EXPECT_EQ(launch.session_id, "sess_1");
  EXPECT_TRUE(launch.tool_content.empty());
  // Compared as text, so key order and spacing count too. The task "  review the diff \n" arrives
  // trimmed as the prompt.
  EXPECT_EQ(launch.tool_input,
            R"({"activityKind":"started","agentPath":"Sub-agent","agentThreadId":"child_a",)"
            R"("prompt":"review the diff","subagentState":"running"})");
  EXPECT_TRUE(launch.parent_tool_call_id.empty());

  // Output carries the launch call's id but keeps the child's own session id. Each chunk is passed
  // on as it comes, not as the text so far.
  for (int i : {1, 2}) {
    EXPECT_EQ(evs[i]->tool_call_id, a);
    EXPECT_EQ(evs[i]->session_id, "child_a");
    EXPECT_EQ(evs[i]->origin_turn_id, "turn_1");
  }
  EXPECT_EQ(evs[1]->content, "ab");
  EXPECT_EQ(evs[2]->content, "c");

  // The child's call, re-homed: same scoped id for the call and its update.
  for (int i : {3, 4}) {
    EXPECT_EQ(evs[i]->tool_call_id, t1);
    EXPECT_EQ(evs[i]->parent_tool_call_id, a);
    EXPECT_EQ(evs[i]->origin_turn_id, "turn_1");
  }
  EXPECT_EQ(evs[4]->tool_status, "completed");

  // The child's read went to the turn's handler; its permission request
  // names the re-homed call.
  EXPECT_EQ(ReplyOf(*evs[5])["result"]["content"], "hello");
  EXPECT_EQ(ReplyOf(*evs[6])["result"]["outcome"]["optionId"], "allow");
  ASSERT_EQ(x.handler->permission_requests.size(), 1u);
  EXPECT_EQ(x.handler->permission_requests[0].session_id, "child_a");
  // The request named the call by the child's raw id "t1". It must be mapped to the same scoped id
  // as the events, or the permission would point at a call that was never emitted.
  EXPECT_EQ(x.handler->permission_requests[0].tool_call->tool_call_id, t1);
  EXPECT_EQ(x.handler->permission_requests[0].tool_call->title, "Read t1");  // from the tracker

  const ACPEvent& nested = *evs[7];
  EXPECT_EQ(nested.tool_call_id, b);
  EXPECT_EQ(nested.tool_title, "Sub-agent inner");
  // A launch event belongs to the session that announced it, here child_a, and its parent is that
  // session's launch call. This is what nests the inner sub-agent under the outer one.
  EXPECT_EQ(nested.session_id, "child_a");
  EXPECT_EQ(nested.parent_tool_call_id, a);

  EXPECT_EQ(ReplyOf(*evs[8])["error"]["code"], -32602);
  EXPECT_EQ(ReplyOf(*evs[8])["error"]["message"], "inactive ACP child session");

  const ACPEvent& done = *evs[9];
  EXPECT_EQ(done.tool_call_id, a);
  EXPECT_EQ(done.tool_status, "completed");
  EXPECT_EQ(InputOf(done)["subagentState"], "completed");
  // The closing event carries the whole output, "ab" + "c" = "abc". The chunk "late" came after
  // the terminal state and must not show up anywhere.
  ASSERT_EQ(done.tool_content.size(), 1u);
  EXPECT_EQ(*base::ParseOrderedJSON(done.tool_content[0].content),
            (OJson{{"text", "abc"}, {"type", "text"}}));

  EXPECT_EQ(ReplyOf(*evs[10])["error"]["message"], "inactive ACP child session");

  // The prompt ended while the nested one ran: closed as disconnected.
  EXPECT_EQ(evs[11]->tool_call_id, b);
  // The nested child outlived its parent: child_a's completion at event 9 did not end it, only the
  // end of the prompt did. "disconnected" is reported as a failed call, as "cancelled" is in the
  // next test.
  EXPECT_EQ(evs[11]->tool_status, "failed");
  EXPECT_EQ(InputOf(*evs[11])["subagentState"], "disconnected");
  EXPECT_EQ(evs[11]->parent_tool_call_id, a);
}

TEST(NativeSubagentTest, PromptEndClosesEveryRunningOneAndTheNextTurnForgetsThem) {
  Codex x;
  x.Bind("turn_1");
  auto first =
      x.Run(OJson::array({Spawn("sess_1", "child_a", "one"), Spawn("sess_1", "child_b", "two"),
                          SetState("sess_1", "child_b", "cancelled")}));
  // child_b has already ended when the prompt does, so the second update closes child_a alone. A
  // finished sub-agent gets no second closing event.
  ASSERT_EQ(NativeSubagentsTypes(first), "tool_call,tool_call,tool_update,tool_update,complete");
  EXPECT_EQ(first[2]->tool_status, "failed");
  EXPECT_EQ(InputOf(*first[2])["subagentState"], "cancelled");
  EXPECT_EQ(first[3]->tool_call_id, LaunchID("turn_1", "child_a"));
  EXPECT_EQ(InputOf(*first[3])["subagentState"], "disconnected");

  x.Bind("turn_2");
  auto second = x.Run(OJson::array({Read("child_a"), Chunk("child_a", "x"),
                                    SetState("sess_1", "child_a", "completed"),
                                    Spawn("sess_1", "child_a", "one again")}));
  // The chunk and the state change for the forgotten child give no event. The update after the new
  // spawn is its closing at the end of this prompt.
  ASSERT_EQ(NativeSubagentsTypes(second), "token,tool_call,tool_update,complete");
  EXPECT_EQ(ReplyOf(*second[0])["error"]["message"], "inactive ACP child session");
  // Forgotten at the bind, so the same id is a new sub-agent of this turn.
  EXPECT_EQ(second[1]->tool_call_id, LaunchID("turn_2", "child_a"));
  EXPECT_EQ(second[1]->origin_turn_id, "turn_2");
}

TEST(NativeSubagentTest, BrokenLifecycleLinesChangeNothing) {
  Codex x;
  x.Bind("turn_1");
  // Unlike RawUpdate, this sends the text as it stands, so it can carry invalid JSON and wrongly
  // typed envelopes.
  auto raw = [](std::string text) { return OJson{{"op", "raw"}, {"text", text + "\n"}}; };
  auto evs = x.Run(OJson::array({
      raw("{broken"),
      raw(R"({"jsonrpc":"2.0","method":"session/update","params":[1]})"),
      raw(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":5,)"
          R"("update":{"sessionUpdate":"subagent_spawned","subagentSessionId":"c"}}})"),
      RawUpdate("sess_1", {{"sessionUpdate", "subagent_spawned"}, {"subagentSessionId", 7}}),
      RawUpdate("sess_1", {{"sessionUpdate", "subagent_spawned"},
                           {"subagentSessionId", "c"},
                           {"name", {{"deep", {{"er", 1}}}}}}),
      Spawn("ghost", "c"),      // announced by a session nobody tracks
      Chunk("c", "too early"),  // not spawned yet
      Spawn("sess_1", "c", "late but fine"),
  }));
  ASSERT_EQ(NativeSubagentsTypes(evs), "tool_call,tool_update,complete");
  EXPECT_EQ(evs[0]->tool_call_id, LaunchID("turn_1", "c"));
  // The title shows which spawn took effect. Several broken lines also use the child id "c"; had
  // one of them registered it, this last spawn would have been ignored as a repeat and the title
  // would differ.
  EXPECT_EQ(evs[0]->tool_title, "Sub-agent late but fine");
  EXPECT_EQ(evs[1]->tool_status, "failed");
}

// A child "w:generation:N" takes over the thread id of generation N-1, where generation 1 is plain
// "w", if that one has ended and has the same parent. Otherwise its own session id is its thread
// id. So generation 3 finds generation 2, whose thread is already "w", and reports "w" as well.
TEST(NativeSubagentTest, RespawnKeepsTheThreadIdentity) {
  Codex x;
  x.Bind("turn_1");
  auto evs = x.Run(OJson::array({
      Spawn("sess_1", "w"), SetState("sess_1", "w", "failed"), Spawn("sess_1", "w:generation:2"),
      SetState("sess_1", "w:generation:2", "completed"),
      Spawn("sess_1", "w:generation:3"),                        // continues generation 2
      Spawn("sess_1", "w:generation:9"),                        // no predecessor of generation 8
      Spawn("sess_1", "x"), Spawn("sess_1", "x:generation:2"),  // x still runs: not a predecessor
      Spawn("w:generation:3", "y"), SetState("w:generation:3", "y", "completed"),
      Spawn("sess_1", "y:generation:2"),  // y's parent is not this one's
  }));
  std::vector<std::pair<std::string, std::string>> spawned;  // child launch id, thread id
  for (const auto& e : evs) {
    // Closing updates also carry an agentThreadId, so only the launch events are collected, one
    // per spawn.
    if (e->type == kEventToolCall) {
      spawned.emplace_back(e->tool_call_id, InputOf(*e)["agentThreadId"].get<std::string>());
    }
  }
  const std::vector<std::pair<std::string, std::string>> want{
      {LaunchID("turn_1", "w"), "w"},
      {LaunchID("turn_1", "w:generation:2"), "w"},
      {LaunchID("turn_1", "w:generation:3"), "w"},
      {LaunchID("turn_1", "w:generation:9"), "w:generation:9"},
      {LaunchID("turn_1", "x"), "x"},
      {LaunchID("turn_1", "x:generation:2"), "x:generation:2"},
      {LaunchID("turn_1", "y"), "y"},
      {LaunchID("turn_1", "y:generation:2"), "y:generation:2"},
  };
  EXPECT_EQ(spawned, want);
}

TEST(NativeSubagentTest, RequestsOfOtherSessionsWithoutARouter) {
  // A process handler that is not the router serves its own session only.
  auto handler = std::make_shared<FakeHandler>();
  handler->files["/w/notes.txt"] = "hello";
  // The handler is given at construction and no turn is bound, unlike in the Codex fixture.
  AgentHarness h(
      {.scenario = R"({"echo_host_offer":true})", .provider = "codex-acp", .handler = handler});
  ASSERT_TRUE(h.Handshake());
  ASSERT_TRUE(h.process->SendPrompt(
      base::Context::Background(),
      AgentHarness::Steps(base::DumpJSON(OJson::array({Read("child_a"), Read("sess_1")})))));
  auto evs = h.EventsUntil("complete");
  ASSERT_EQ(NativeSubagentsTypes(evs), "token,token,complete");
  EXPECT_EQ(ReplyOf(*evs[0])["error"]["code"], -32602);
  // The code is the same as for an inactive child, so only the message tells the two refusals
  // apart.
  EXPECT_EQ(ReplyOf(*evs[0])["error"]["message"], "unknown ACP capability session");
  EXPECT_EQ(ReplyOf(*evs[1])["result"]["content"], "hello");
}

TEST(NativeSubagentTest, ClaudeParentClaim) {
  // Builds the extra keys for Call, with the claim under "_meta"."claudeCode". The argument may be
  // any JSON value, so a test can also pass one that is not an object.
  auto claim = [](OJson claude_code) { return OJson{{"_meta", {{"claudeCode", claude_code}}}}; };
  for (std::string provider : {"claude-acp", "scripted"}) {
    SCOPED_TRACE(provider);
    // The empty scenario does not echo the offer, so parent claims are shown to work without
    // native child sessions.
    Codex x(provider, "{}");
    x.Bind("turn_1");
    auto evs = x.Run(OJson::array({
        Call("sess_1", "p1"),
        Call("sess_1", "c1", claim({{"parentToolUseId", "p1"}})),
        Call("sess_1", "c2", claim({{"parentToolUseId", 5}})),
        Call("sess_1", "c3", claim("not an object")),
        Call("sess_1", "c4", claim({{"parentToolUseId", "c4"}})),  // itself
        Call("sess_1", "c5", claim({{"parentToolUseId", nullptr}})),
        Call("sess_1", "c6", claim({{"parentToolUseId", "  "}})),
    }));
    ASSERT_EQ(evs.size(), 8u);
    const bool claude = provider == "claude-acp";
    // In the main session ids stay as the agent sent them, so the parent is the raw "p1" and not a
    // scoped id.
    EXPECT_EQ(evs[1]->parent_tool_call_id, claude ? "p1" : "");
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(evs[i]->parent_tool_call_id, "") << i;
    // Several calls carry an unusable claim, yet the warning is logged once per process. For
    // another provider the claims are not read at all, so nothing is logged.
    EXPECT_EQ(x.h.CountLogged("ignoring malformed Claude sub-agent parent claim"),
              claude ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velmora::acp
