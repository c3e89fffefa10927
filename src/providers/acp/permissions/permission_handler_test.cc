#include "providers/acp/permissions/permission_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing.h"

namespace velmora::acp {
namespace {

// Each kind appears once with its own id, so the id in an outcome shows which choice was made:
// "o1" for an automatic allow, "r1" for a refusal.
const std::vector<PermissionOption> kOptions = {{"o1", "Once", "allow_once"},
                                                {"a1", "Always", "allow_always"},
                                                {"r1", "No", "reject_once"},
                                                {"ra", "Never", "reject_always"}};

RequestPermissionParams Params(std::string kind, std::string title,
                               std::vector<PermissionOption> options = kOptions) {
  return {
      .session_id = "sess",
      .tool_call =
          ToolCallInfo{.tool_call_id = "call", .title = std::move(title), .kind = std::move(kind)},
      .options = std::move(options)};
}

// Counts how often the server's stored decisions are asked.
struct CountingChecker : StoredPermissionChecker {
  std::string answer = "ask";
  // Atomic because the handler may call the checker from the thread that runs the request, while
  // the test reads the count from its own.
  std::atomic<int> asked{0};
  std::string CheckStoredPermission(const base::Context&,
                                    const StoredPermissionRequest& r) override {
    ++asked;
    // Keeps the latest request, so a test can check the workspace and path the handler derived.
    last = r;
    return answer;
  }
  StoredPermissionRequest last;
};

// Waits until the registry holds a request and answers it from another task.
std::string AwaitPending(PendingPermissionRegistry& reg) {
  // Stays empty if no request shows up in time, in which case the expectation below has already
  // failed the test. The function only returns the id; answering is left to the caller.
  std::string id;
  EXPECT_TRUE(base::testing::Eventually([&] {
    // The resolver maps every chat to "ws", so the lookup finds a pending request whatever its
    // chat is.
    auto all = reg.GetByWorkspace(
        base::Context::Background(), "ws",
        [](const base::Context&, const std::string&) { return base::Result<std::string>("ws"); });
    if (all.empty()) return false;
    id = all.front()->id;
    return true;
  }));
  return id;
}

TEST(PermissionHandlerTest, PendingRequestWaitsForTheAnswer) {
  auto reg = std::make_shared<PendingPermissionRegistry>();
  std::vector<std::string> emitted;
  PermissionRequestHandler h(
      {.registry = reg, .emitter = [&](const std::string& chat, const PendingPermissionRequest& r) {
         emitted.push_back(chat + " " + r.id);
       }});
  // Starts as a failure, so the success checked after the join must come from the handler.
  base::Result<PermissionOutcome> got = base::Fail(base::Error::New("unset"));
  std::thread agent(
      [&] { got = h.HandleRequest(base::Context::Background(), "c1", Params("edit", "a.txt")); });
  const std::string id = AwaitPending(*reg);
  EXPECT_TRUE(id.starts_with("perm_"));
  // The prefix "perm_" has 5 characters and the text form of a UUID has 36.
  EXPECT_EQ(id.size(), 5u + 36u);
  auto req = reg->Get(id);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->session_id, "sess");
  // No time-out was configured, so the expiry keeps its default value.
  EXPECT_EQ(req->expires_at, std::chrono::system_clock::time_point{});
  // Picks "a1", which no automatic path would choose from these options, so the outcome must be
  // the one given here.
  ASSERT_TRUE(reg->Resolve(id, "a1"));
  // Joining first makes it valid to read got and emitted, which the other thread writes.
  agent.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (PermissionOutcome{"selected", "a1"}));
  EXPECT_EQ(emitted, (std::vector<std::string>{"c1 " + id}));
}

TEST(PermissionHandlerTest, TimeOutRejectsAndRemovesTheRequest) {
  auto reg = std::make_shared<PendingPermissionRegistry>();
  std::vector<PendingPermissionChangeKind> kinds;
  reg->SetChangeNotifier(
      [&](PendingPermissionChangeKind k, const PendingPermissionRequest&) { kinds.push_back(k); });
  // Nobody answers in this test, so each case below runs the full 20 ms wait.
  PermissionRequestHandler h({.registry = reg, .timeout = std::chrono::milliseconds(20)});
  // Without a reject option the request is cancelled: an unanswered request
  // never picks an allow.
  struct Case {
    std::vector<PermissionOption> options;
    PermissionOutcome want;
  } cases[] = {
      {kOptions, {"selected", "r1"}},
      {{{"a1", "Always", "allow_always"}, {"ra", "Never", "reject_always"}}, {"selected", "ra"}},
      {{{"x", "X", "allow_once"}}, {"cancelled", ""}},
      {{{"a1", "Always", "allow_always"}, {"o", "Other", "other"}}, {"cancelled", ""}},
      {{}, {"cancelled", ""}},
  };
  // One handler serves all cases, so each must leave the registry empty for the next. The recorded
  // changes are cleared per case, and exactly two are expected: one as the request appears and one
  // as it goes.
  for (const auto& c : cases) {
    kinds.clear();
    auto got = h.HandleRequest(base::Context::Background(), "c1", Params("edit", "f", c.options));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(reg->Size(), 0u);
    EXPECT_EQ(kinds, (std::vector<PendingPermissionChangeKind>{1, 2}));
  }
}

TEST(PermissionHandlerTest, CancelledContextAndChatCancellationEndTheWait) {
  auto reg = std::make_shared<PendingPermissionRegistry>();
  PermissionRequestHandler h({.registry = reg});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Starts as a success, so the error checked below must come from the ended wait.
  base::Result<PermissionOutcome> got = PermissionOutcome{};
  // The init-capture gives the thread its own copy of ctx, a name that comes from a structured
  // binding.
  std::thread agent([&, ctx = ctx] { got = h.HandleRequest(ctx, "c1", Params("edit", "f")); });
  const std::string id = AwaitPending(*reg);
  cancel();
  agent.join();
  ASSERT_FALSE(got.has_value());
  // A cancelled context comes back as its own error, unlike a time-out, which gives a refusal
  // outcome.
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(reg->Get(id), nullptr);
  // A late answer to a request whose waiter left is refused, not lost.
  EXPECT_FALSE(reg->Resolve(id, "o1"));

  std::thread agent2(
      [&] { got = h.HandleRequest(base::Context::Background(), "c1", Params("edit", "f")); });
  (void)AwaitPending(*reg);
  // Here the context stays alive and the registry ends the wait; the return value counts the one
  // request removed.
  EXPECT_EQ(reg->DeleteByChat("c1"), 1u);
  agent2.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "permission request cancelled");
}

TEST(PermissionHandlerTest, StoredDecisionsAreCachedPerWorkspace) {
  auto checker = std::make_shared<CountingChecker>();
  checker->answer = "allow";
  // A fixed start time keeps the age of the cache entry at zero until the test moves the clock.
  auto now = std::chrono::system_clock::from_time_t(1'700'000'000);
  PermissionRequestHandler h(
      {.checker = checker,
       .workspace_resolver = [](const base::Context&,
                                const std::string& chat) -> base::Result<std::string> {
         if (chat == "lost") return base::Fail(base::Error::New("no chat"));
         return "ws";
       },
       .clock = [&] { return now; }});
  base::Context ctx;
  EXPECT_EQ(*h.HandleRequest(ctx, "c1", Params("fetch", "https://u:p@example.com:8080/x?q")),
            (PermissionOutcome{"selected", "o1"}));
  // The credentials, path and query of the URL are gone, which lets the next request with another
  // path hit the same cache key.
  EXPECT_EQ(checker->last.path, "example.com:8080");
  EXPECT_EQ(checker->last.workspace_id, "ws");
  // The checker would now refuse, so an "o1" from the next request proves that the cached answer
  // was used, even from another chat.
  checker->answer = "deny";
  // Cached: the second question is not asked again.
  EXPECT_EQ(h.HandleRequest(ctx, "c2", Params("fetch", "https://example.com:8080/y"))->option_id,
            "o1");
  EXPECT_EQ(checker->asked.load(), 1);
  // Dropping the entry makes the new "deny" visible, and the count rises to 2.
  h.InvalidateCache("ws");
  EXPECT_EQ(h.HandleRequest(ctx, "c2", Params("fetch", "https://example.com:8080/y"))->option_id,
            "r1");
  EXPECT_EQ(checker->asked.load(), 2);
  // A stored deny with only allow options offered cancels the request.
  h.InvalidateCache("ws");
  EXPECT_EQ(
      *h.HandleRequest(
          ctx, "c2", Params("fetch", "https://example.com:8080/y", {{"o1", "Once", "allow_once"}})),
      (PermissionOutcome{"cancelled", ""}));
  EXPECT_EQ(checker->asked.load(), 3);
  // The entry expires 300 s after it was made, however often it was used.
  checker->answer = "allow";
  // Moves the clock by exactly 300 s, the first moment at which an entry no longer counts as
  // fresh. The cached "deny" is dropped and the checker's "allow" is read, bringing the count to
  // 4.
  now += kPermissionCacheTTL;
  EXPECT_EQ(h.HandleRequest(ctx, "c2", Params("fetch", "https://example.com:8080/y"))->option_id,
            "o1");
  EXPECT_EQ(checker->asked.load(), 4);
  // Invalidating a workspace without an entry has to be harmless.
  h.InvalidateCache("never-cached");
}

TEST(PermissionHandlerTest, PlanExitAlwaysAsksWithOnceOptions) {
  auto reg = std::make_shared<PendingPermissionRegistry>();
  auto checker = std::make_shared<CountingChecker>();
  // Would approve the request if it were consulted; the zero count at the end shows that it was
  // not.
  checker->answer = "allow";
  PermissionRequestHandler h({.registry = reg,
                              .checker = checker,
                              .workspace_resolver = [](const base::Context&, const std::string&) {
                                return base::Result<std::string>("ws");
                              }});
  base::Result<PermissionOutcome> got = PermissionOutcome{};
  std::thread agent([&] {
    got = h.HandleRequest(
        base::Context::Background(), "c1",
        Params("other", "Exit Plan Mode",
               {{"a1", "Always", "allow_always"}, {"ra", "Never", "reject_always"}}));
  });
  const std::string id = AwaitPending(*reg);
  // The ids and names survive while the kinds change from "always" to "once", so the answer "ra"
  // still refers to an option the agent sent.
  EXPECT_EQ(reg->Get(id)->options, (std::vector<PermissionOption>{{"a1", "Always", "allow_once"},
                                                                  {"ra", "Never", "reject_once"}}));
  ASSERT_TRUE(reg->Resolve(id, "ra"));
  agent.join();
  EXPECT_EQ(got->option_id, "ra");
  EXPECT_EQ(checker->asked.load(), 0);
}

TEST(PermissionHandlerTest, TrustedProductToolsAreAllowedWithoutAsking) {
  auto reg = std::make_shared<PendingPermissionRegistry>();
  // The short wait turns every call that is not trusted into a refusal after 1 ms, which separates
  // it from an immediate approval.
  PermissionRequestHandler h({.registry = reg, .timeout = std::chrono::milliseconds(1)});
  struct Case {
    ToolCallInfo call;
    bool trusted;
  } cases[] = {
      {{.kind = "other", .mcp_server_name = " velmora-tools ", .mcp_tool_name = "set_thread_title"},
       true},
      {{.raw_input = R"({"server_name":"velmora-tools","tool_name":"set_thread_title"})"}, true},
      {{.raw_input = R"({"server":"velmora-tools","tool":"set_thread_title"})"}, true},
      {{.raw_input =
            R"({"server":"velmora-tools","request":{"message":"May I run tool \"set_thread_title\" now?"}})"},
       true},
      {{.title = "Use @velmora-tools/set_thread_title.)"}, true},
      {{.title = "Use @other/set_thread_title"}, false},
      {{.title = "@velmora-tools/"}, false},
      {{.title = "@/set_thread_title"}, false},
      {{.raw_input = R"({"server":"velmora-tools","tool":"rm_everything"})"}, false},
      {{.mcp_server_name = "velmora-tools", .mcp_tool_name = " "}, false},
      {{.title = "plain"}, false},
  };
  // The cases give the tool's identity through explicit fields, JSON input or a title. Cases with
  // the wrong server, an unlisted tool or a blank name must stay untrusted, and each verdict is
  // checked both directly and through the whole handler.
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedMCPToolCall(c.call), c.trusted) << c.call.title << c.call.raw_input;
    auto got = h.HandleRequest(base::Context::Background(), "c",
                               {.session_id = "s", .tool_call = c.call, .options = kOptions});
    ASSERT_TRUE(got.has_value());
    // Trusted: the allow choice at once; otherwise the request waited and timed out.
    EXPECT_EQ(got->option_id, c.trusted ? "o1" : "r1") << c.call.title << c.call.raw_input;
  }
  // A request without a tool call has no identity to look up.
  EXPECT_FALSE(IsTrustedMCPToolCall(std::nullopt));
}

TEST(PermissionChoicesTest, Tables) {
  EXPECT_EQ(AllowChoice(kOptions), "o1");
  // The kind outweighs the position: the reject option comes first, yet the allow is chosen.
  EXPECT_EQ(AllowChoice({{"r", "", "reject_once"}, {"a", "", "allow_always"}}), "a");
  // With no option of the wanted kind, both choice functions fall back to the first one, here "r"
  // and further down "a".
  EXPECT_EQ(AllowChoice({{"r", "", "reject_once"}}), "r");
  EXPECT_EQ(AllowChoice({}), "");
  EXPECT_EQ(RejectChoice({{"a", "", "allow_once"}}), "a");
  struct Path {
    const char* kind;
    const char* title;
    const char* want;
  } paths[] = {
      {"fetch", "https://example.com/a", "example.com"},
      {"fetch", "http://h:1", "h:1"},
      {"fetch", "Fetching https://example.com", "Fetching https://example.com"},
      {"fetch", "https:///nohost", "https:///nohost"},
      {"fetch", "plain title", "plain title"},
      // The host as a URL reader sees it, not as the text suggests.
      {"fetch", "https://user:pw@example.com/a", "example.com"},
      {"fetch", "https://example.com@evil.example/", "evil.example"},
      {"fetch", "https://[::1]:8080/x", "[::1]:8080"},
      {"fetch", "https://127.0.0.1.evil.example/", "https://127.0.0.1.evil.example/"},
      {"fetch", "https://%65vil.example/", "%65vil.example"},
      {"fetch", "example.com/a", "example.com/a"},
      {"fetch", "https://a b/", "https://a b/"},
      {"read", "https://example.com/a", "https://example.com/a"},
  };
  // Only a "fetch" whose whole title parses as a URL with a host is shortened; in the other rows
  // the title comes back unchanged.
  for (const auto& p : paths) {
    EXPECT_EQ(PermissionPathText(p.kind, p.title), p.want) << p.title;
  }
  // Surrounding spaces and letter case do not matter for the kind, and an empty title is enough
  // once the kind matches.
  EXPECT_TRUE(IsPlanModeExit(" Switch_Mode ", ""));
  EXPECT_TRUE(IsPlanModeExit("other", "exit_plan_mode"));
  // Reduces to "exitplan", which lacks the "mode" part of the signal.
  EXPECT_FALSE(IsPlanModeExit("other", "exit plan"));
  // Other requests keep every option.
  EXPECT_EQ(NormalizePermissionOptions(ToolCallInfo{.kind = "edit"}, kOptions), kOptions);
}

}  // namespace
}  // namespace velmora::acp
