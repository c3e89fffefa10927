// The debug relay, process states, runtime configuration and auth discovery
// against the scripted agent as a real child process.
#include "runnertool/acpexec/debug_relay.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "runnertool/acpexec/runner_test_peer.h"

namespace velmora::acpexec {
namespace {

using namespace testing;
using base::testing::Eventually;

// Adds connect requests with the debug flag set and filters over what a Recorder received. The
// tests use two recorders, "sent" and "other", to tell which emitter a message went through.
class ACPExecDebugRelayTest : public ACPExecFixture {
 protected:
  // The debug flag belongs to the runner, not the chat: connecting with false switches capture off
  // for every chat.
  rp::ConnectACPSessionRequest DebugConnect(const std::string& chat,
                                            const rp::ACPProviderSpec& spec,
                                            const std::string& ws = "ws_1", bool debug = true) {
    auto req = Connect(chat, spec, ws);
    req.enable_acp_debug = debug;
    return req;
  }
  // The debug lines of one chat whose text holds `needle`.
  static std::vector<rp::ACPDebugEvent> Lines(const Recorder& r, const std::string& chat,
                                              const std::string& needle = "") {
    // An empty needle is found at position 0 of any text, so the default keeps every line of the
    // chat.
    std::vector<rp::ACPDebugEvent> out;
    for (auto& e : r.Of<rp::ACPDebugEvent>()) {
      if (e.chat_id == chat && e.data.find(needle) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  // Runs one prompt to its end on the chat's process.
  void RunPrompt(const std::string& chat, const rp::ACPProviderSpec& spec) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    auto p = Prompt(chat, spec, R"([{"op": "updates", "n": 3}])", ctx);
    ASSERT_TRUE(p);
    ASSERT_TRUE(UntilComplete(*p));
  }
  // Inserting an id that is already in the set reports false, which is how a line delivered twice
  // shows up.
  static bool NoDuplicateIDs(const std::vector<rp::ACPDebugEvent>& events) {
    std::set<std::string> ids;
    for (const auto& e : events) {
      if (!ids.insert(e.id).second) return false;
    }
    return true;
  }
};

// The first debug connect must deliver the handshake lines, and a second connect on the same
// process must not deliver them again.
TEST_F(ACPExecDebugRelayTest, ANewSubscriberGetsTheBufferedLinesOnce) {
  const auto spec = Spec();
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_1", spec), sent.Emitter()));
  auto init = Lines(sent, "chat_1", R"("method":"initialize")");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].direction, "stdin");
  EXPECT_EQ(init[0].workspace_id, "ws_1");
  EXPECT_EQ(init[0].process_id, "acp_1");
  EXPECT_EQ(init[0].provider_name, "scripted");
  // The session id is read when the event is built, so even the "initialize" line, sent before
  // there was a session, carries it.
  EXPECT_EQ(init[0].session_id, "sess_1");
  EXPECT_FALSE(init[0].id.empty());
  EXPECT_FALSE(init[0].timestamp.IsZero());
  EXPECT_FALSE(Lines(sent, "chat_1", "sess_1").empty());  // the agent's answers too
  auto state = sent.Of<rp::ACPProcessState>().back();
  EXPECT_TRUE(state.debug_enabled);
  EXPECT_GT(state.debug_message_count, 0);
  EXPECT_GT(state.debug_buffer_bytes, 0);

  // The same process again: no second replay, and live lines arrive once.
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_1", spec), sent.Emitter()));
  EXPECT_EQ(Lines(sent, "chat_1", R"("method":"initialize")").size(), 1u);
  // Clearing here limits the checks below to the prompt's own traffic.
  sent.Clear();
  RunPrompt("chat_1", spec);
  // Waits for the line instead of assuming it was relayed by the time the prompt completed.
  ASSERT_TRUE(Eventually([&] { return !Lines(sent, "chat_1", "session/prompt").empty(); }));
  EXPECT_TRUE(NoDuplicateIDs(Lines(sent, "chat_1")));
  EXPECT_EQ(Lines(sent, "chat_1", R"("method":"session/prompt")").size(), 1u);
}

// Follows two chats through off, on, on again, and a connect that turns debug off. Both start with
// subscriptions that send to "sent", while the switch is worked through "other", so each check
// shows whose emitter is in use.
TEST_F(ACPExecDebugRelayTest, TheSwitchIsRunnerWide) {
  const auto a = Spec("{}", "agent-a");
  const auto b = Spec("{}", "agent-b");
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_1", a), sent.Emitter()));
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_2", b, ""), sent.Emitter()));

  ASSERT_TRUE(runner->SetDebugEnabled(ctx, false, other.Emitter()));
  auto states = other.Of<rp::ACPProcessState>();
  ASSERT_EQ(states.size(), 2u);
  std::map<std::string, rp::ACPProcessState> by_chat;
  // Keyed by chat, so the checks do not depend on the order in which the processes report.
  for (const auto& s : states) by_chat[s.chat_id] = s;
  for (const auto& [chat, s] : by_chat) {
    EXPECT_FALSE(s.debug_enabled) << chat;
    EXPECT_EQ(s.debug_message_count, 0) << chat;
    EXPECT_TRUE(s.active) << chat;
    EXPECT_GT(s.pid, 0) << chat;
  }
  EXPECT_EQ(by_chat["chat_1"].workspace_id + "/" + by_chat["chat_1"].account_id, "ws_1/acct_1");
  // Connected without a workspace: not in the scope memory.
  EXPECT_EQ(by_chat["chat_2"].workspace_id + "/" + by_chat["chat_2"].account_id, "/");
  EXPECT_TRUE(other.Of<rp::ACPDebugEvent>().empty());

  // Capture is off for both chats: their traffic is not relayed.
  sent.Clear();
  RunPrompt("chat_1", a);
  RunPrompt("chat_2", b);
  EXPECT_TRUE(sent.Of<rp::ACPDebugEvent>().empty());
  EXPECT_TRUE(other.Of<rp::ACPDebugEvent>().empty());

  // On twice: states both times, one subscription per chat, no replay.
  ASSERT_TRUE(runner->SetDebugEnabled(ctx, true, other.Emitter()));
  ASSERT_TRUE(runner->SetDebugEnabled(ctx, true, other.Emitter()));
  // Two chats report on each of three calls, one off and two on, which makes 6 since "other" was
  // last empty.
  EXPECT_EQ(other.Of<rp::ACPProcessState>().size(), 6u);
  EXPECT_TRUE(other.Of<rp::ACPDebugEvent>().empty());
  RunPrompt("chat_1", a);
  RunPrompt("chat_2", b);
  ASSERT_TRUE(Eventually([&] { return !Lines(other, "chat_2", "session/prompt").empty(); }));
  // Exactly one copy: the second switch-on found the chat subscribed to the same process and added
  // nothing.
  EXPECT_EQ(Lines(other, "chat_1", R"("method":"session/prompt")").size(), 1u);
  EXPECT_EQ(Lines(other, "chat_2", R"("method":"session/prompt")").size(), 1u);
  EXPECT_TRUE(NoDuplicateIDs(Lines(other, "chat_1")));
  EXPECT_EQ(Lines(other, "chat_2")[0].workspace_id, "");
  // Switching off dropped the subscriptions that led to "sent", and switching on made new ones
  // through "other".
  EXPECT_TRUE(sent.Of<rp::ACPDebugEvent>().empty());

  // A connect of one chat without debug switches capture off for the other.
  other.Clear();
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_2", b, "", false), sent.Emitter()));
  // Only chat_2 connected, yet the flag is off on chat_1's process too.
  EXPECT_FALSE(runner->manager().GetProcess("chat_1")->Debug().Enabled());
  RunPrompt("chat_1", a);
  EXPECT_TRUE(other.Of<rp::ACPDebugEvent>().empty());
}

// States look up the chat's workspace at each reading, while a subscription keeps the one it was
// made with.
TEST_F(ACPExecDebugRelayTest, ALaterWorkspaceReachesStatesButNotTheLiveSubscription) {
  const auto spec = Spec();
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_1", spec, ""), sent.Emitter()));
  auto bare = runner->ActiveProcessStates();
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].workspace_id + "/" + bare[0].account_id, "/");
  EXPECT_EQ(bare[0].state, "ready");

  // The process is the same, so its subscription is kept, still with the empty workspace of the
  // first connect.
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_1", spec, "ws_2"), sent.Emitter()));
  auto later = runner->ActiveProcessStates();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].workspace_id + "/" + later[0].account_id, "ws_2/acct_1");
  sent.Clear();
  RunPrompt("chat_1", spec);
  ASSERT_TRUE(Eventually([&] { return !Lines(sent, "chat_1", "session/prompt").empty(); }));
  // "ws_2" must not show up here, although the states already report it.
  for (const auto& e : Lines(sent, "chat_1")) EXPECT_EQ(e.workspace_id, "") << e.data;
}

// The subscription was made through "sent", but the final state must go to the emitter of the most
// recent debug switch.
TEST_F(ACPExecDebugRelayTest, AStoppedProcessSendsItsLastStateThroughTheLatestSender) {
  const auto spec = Spec();
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_1", spec), sent.Emitter()));
  Recorder& latest = other;
  ASSERT_TRUE(runner->SetRuntimeConfig(ctx, {.debug_enabled = true}, latest.Emitter()));
  // Switching debug on has just sent a state to this recorder; without the clear there would be
  // two states below instead of one.
  latest.Clear();
  auto stop = runner->StopProcess(ctx, {.chat_id = "chat_1"});
  ASSERT_TRUE(stop && stop->stopped);
  auto states = latest.Of<rp::ACPProcessState>();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].chat_id + "/" + states[0].workspace_id + "/" + states[0].process_id,
            "chat_1/ws_1/acp_1");
  EXPECT_FALSE(states[0].active);
  EXPECT_FALSE(states[0].debug_enabled);
  // The two debug counters are zeroed by handleProcessStopped; the pid is 0 because the stopped
  // process reports it so.
  EXPECT_EQ(states[0].debug_message_count + states[0].debug_buffer_bytes + states[0].pid, 0);
  EXPECT_EQ(states[0].state, "stopped");
  EXPECT_TRUE(runner->ActiveProcessStates().empty());
}

// Sends an empty request, then requests with one member each, and checks that the other setting
// keeps its value.
TEST_F(ACPExecDebugRelayTest, RuntimeConfigChangesOnlyWhatItNames) {
  const auto spec = Spec();
  ASSERT_TRUE(runner->ConnectSession(ctx, DebugConnect("chat_1", spec), sent.Emitter()));
  auto& m = runner->manager();
  Recorder& r = other;
  const auto idle_before = m.IdleTimeout();
  ASSERT_TRUE(runner->SetRuntimeConfig(ctx, {}, r.Emitter()));
  EXPECT_EQ(m.IdleTimeout(), idle_before);
  EXPECT_TRUE(m.GetProcess("chat_1")->Debug().Enabled());
  // No state was sent, which shows that a request without the debug member never reaches
  // SetDebugEnabled.
  EXPECT_TRUE(r.Of<rp::ACPProcessState>().empty());

  // The -5 row covers the clamp to zero; the empty braces in the last row are a zero duration.
  const struct {
    int64_t seconds;
    std::chrono::nanoseconds want;
  } idle[] = {{30, std::chrono::seconds(30)}, {-5, std::chrono::nanoseconds(0)}, {0, {}}};
  for (const auto& c : idle) {
    ASSERT_TRUE(runner->SetRuntimeConfig(ctx, {.idle_timeout_seconds = c.seconds}, r.Emitter()));
    EXPECT_EQ(m.IdleTimeout(), c.want) << c.seconds;
  }
  EXPECT_TRUE(m.GetProcess("chat_1")->Debug().Enabled());

  ASSERT_TRUE(runner->SetRuntimeConfig(ctx, {.debug_enabled = false}, r.Emitter()));
  EXPECT_FALSE(m.GetProcess("chat_1")->Debug().Enabled());
  // One state for the one process. The recorder was empty before the loop, so this also shows that
  // the three idle time-out requests sent none.
  ASSERT_EQ(r.Of<rp::ACPProcessState>().size(), 1u);
  EXPECT_FALSE(r.Of<rp::ACPProcessState>()[0].debug_enabled);
}

// Without a spec the name must be known already, or the call fails; with one, a name such as
// "mine" works although the catalog does not list it.
TEST_F(ACPExecDebugRelayTest, AuthDiscoveryUsesTheSpecElseTheCatalog) {
  auto unknown = runner->DiscoverAuthMethods(ctx, {.provider = "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown provider: nope");

  // The scripted answer gives neither method an id and leaves different members out of each, so
  // the comparison below also covers missing members, which must come back empty.
  auto spec = Spec(R"({"initialize": {"protocolVersion": 1,
      "agentInfo": {"name": "scripted-agent", "version": "0.1"},
      "authMethods": [{"type": "agent", "name": "Log in", "description": "In a browser"},
                      {"type": "env_var", "args": ["--key"], "env": {"API_KEY": "x"},
                       "url": "https://example.invalid/keys"}]}})",
                   "mine");
  // The spaces around the name are deliberate: discovery still succeeds, and the answer repeats
  // the name untrimmed.
  auto found = runner->DiscoverAuthMethods(ctx, {.provider = " mine ", .acp_provider = spec});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->provider, " mine ");
  EXPECT_EQ(found->auth_methods,
            (std::vector<rp::WireAuthMethod>{
                {.type = "agent", .name = "Log in", .description = "In a browser"},
                {.type = "env_var",
                 .args = {"--key"},
                 .env = {{"API_KEY", "x"}},
                 .url = "https://example.invalid/keys"}}));
  // One discovery starts the agent's handshake once.
  EXPECT_EQ(Calls("initialize", "mine"), 1);
  // What was said comes back too, with the debug panel off.
  bool saw_reply = false;
  // The agent's reply may be any of the lines, so the matches are gathered over all of them;
  // "stdout" is the agent's side of the talk.
  for (const auto& m : found->debug_messages) {
    saw_reply |= m.direction == "stdout" && m.data.find("authMethods") != std::string::npos;
  }
  EXPECT_TRUE(saw_reply) << found->debug_messages.size();
  // The throw-away process is gone and never registered.
  EXPECT_TRUE(runner->ActiveProcessStates().empty());
}

}  // namespace
}  // namespace velmora::acpexec
