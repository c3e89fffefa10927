/*
 * Runs the permission callback against a real gate, pending registry, pipeline and store, and
 * checks both the reply and the gate entry left behind. Handle blocks until the pipeline has an
 * outcome, so the tests call it on a second thread and answer, cancel or let it time out from
 * outside. The last test calls the payload conversions directly, without a harness.
 */
#include "api/gateway/runner_permission_callback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/store/sqlite/workspace_store_testing.h"
#include "base/hash.h"
#include "base/testing.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;

// A chat in a session of a project (for leases), the runtime turn the
// callback was authorised for, and the real gate and pipeline.
struct Harness {
  // Declared first so that it is destroyed last: the store pointer below refers to an object that
  // this fixture owns.
  testing::StoreFixture f;
  // The empty deleter leaves ownership with the fixture; a default one would delete the store a
  // second time.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  // Shared with the pipeline, which is how a test finds a waiting request and answers it.
  std::shared_ptr<acp::PendingPermissionRegistry> registry =
      std::make_shared<acp::PendingPermissionRegistry>();
  std::shared_ptr<permissiongate::Gate> gate = std::make_shared<permissiongate::Gate>();
  std::shared_ptr<acp::PermissionRequestHandler> pipeline;
  std::shared_ptr<RunnerPermissionCallbackService> service;
  storage::RuntimeTurn turn{.id = "turn_1",
                            .account_id = "acct_a",
                            .workspace_id = "ws_a",
                            .root_chat_id = "c1",
                            .chat_id = "c1",
                            .status = "running",
                            .provider_type = "acp",
                            .provider_name = "claude"};
  // Handle reads just the turn of its call, so default ports are enough.
  RunnerCallbackPorts ports;

  explicit Harness(std::chrono::nanoseconds timeout = {},
                   std::shared_ptr<acp::YoloModeService> yolo = nullptr) {
    // The rows form the chain that issueLease follows: chat c1, session s_a, project wsp_a.
    f.AddAccount("a");
    f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z", "acct_a");
    f.AddProject("wsp_a", "ws_a", f.MakeDir("p"));
    f.AddSession("s_a", "ws_a", "wsp_a", "default", "2025-03-01T09:00:00Z");
    f.Exec(
        "INSERT INTO chats (id, session_id, name, created_at) VALUES ('c1', 's_a', 'c', "
        "'2025-03-01T09:00:00Z')");
    pipeline = std::make_shared<acp::PermissionRequestHandler>(acp::PermissionRequestHandlerOptions{
        .registry = registry, .timeout = timeout, .yolo = yolo});
    service =
        NewRunnerPermissionCallbackService({.gate = gate, .pipeline = pipeline, .store = store});
  }

  // The scope leaves out the project and the session, so a test that expects a lease must set
  // both. The default call id makes the gate entry "turn_1:call_1", and the three options lead to
  // allow, deny and the unknown-kind deny.
  rp::PermissionRequestPayload Payload(std::string call_id = "call_1") {
    rp::PermissionRequestPayload p;
    p.scope = {.account_id = "acct_a",
               .workspace_id = "ws_a",
               .root_chat_id = "c1",
               .chat_id = "c1",
               .turn_id = "turn_1",
               .provider_type = "acp",
               .provider_name = "claude",
               .acp_session_id = "agent-session"};
    p.chat_id = "c1";
    p.tool_name = "edit";
    p.tool_title = "Edit a.txt";
    p.tool_call_id = std::move(call_id);
    p.raw_input = {R"({"path":"a.txt"})"};
    p.options = {
        {"o1", "Allow", "allow_once"}, {"r1", "Reject", "reject_once"}, {"x1", "Odd", "maybe"}};
    return p;
  }

  // Runs the callback on its own task; `answer` (if any) is given through
  // the registry once the request waits there.
  base::Result<rp::PermissionRequestResult> Run(const rp::PermissionRequestPayload& p,
                                                const std::string& answer,
                                                const base::Context& ctx = {}) {
    // Written by the thread and read after the join, so it needs no lock. It starts as an error,
    // so a result that was never assigned cannot pass for a success.
    base::Result<rp::PermissionRequestResult> got = base::Fail(base::Error::New("unset"));
    std::thread t([&] { got = service->Handle(ctx, {turn, ports}, p); });
    // With an empty answer nobody resolves the request. It must then end through
    // approve-everything, the timeout or the context, or the join below would wait forever.
    if (!answer.empty()) {
      std::string id;
      // EXPECT rather than ASSERT: a fatal assertion cannot return from a function with a result,
      // and leaving early would destroy a thread that is still joinable, which terminates the
      // program.
      EXPECT_TRUE(base::testing::Eventually([&] {
        // The lookup function answers "ws" whatever it is asked, so the pending request matches
        // without a real workspace lookup.
        auto all = registry->GetByWorkspace(base::Context::Background(), "ws",
                                            [](const base::Context&, const std::string&) {
                                              return base::Result<std::string>("ws");
                                            });
        if (all.empty()) return false;
        id = all.front()->id;
        return true;
      }));
      EXPECT_TRUE(registry->Resolve(id, answer));
    }
    t.join();
    return got;
  }
};

TEST(RunnerPermissionCallbackTest, AnswersAreRecordedInTheGate) {
  struct Case {
    std::string answer;
    std::string outcome, reason, status;
    rp::PermissionResponsePayload reply;
    // Turns on approve-everything and clears the options, so the request is answered without
    // anyone resolving it.
    bool auto_allowed_without_options = false;
  } cases[] = {
      {"o1", "allow", "permission_option_allow", "resolved", {"selected", "o1"}},
      {"r1", "deny", "permission_option_deny", "resolved", {"selected", "r1"}},
      {"x1", "deny", "permission_option_unknown_kind", "resolved", {"selected", "x1"}},
      // Approve-everything picks "" for a request that offers nothing: the
      // gate records a refusal, and the agent is told it was cancelled.
      {"", "deny", "permission_option_not_found", "resolved", {"cancelled", ""}, true},
  };
  for (const auto& c : cases) {
    auto yolo = std::make_shared<acp::YoloModeService>();
    if (c.auto_allowed_without_options) yolo->Enable("test");
    // A new harness for each case, because they all use the same gate id and would otherwise meet
    // the entry of the case before.
    Harness h({}, yolo);
    auto p = h.Payload();
    if (c.auto_allowed_without_options) p.options.clear();
    auto got = h.Run(p, c.answer);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->permission_response_payload, c.reply) << c.answer;
    // The payload names no operation, so even the allowed case carries no lease.
    EXPECT_FALSE(got->lease.has_value());
    // Handle has returned, so its guard has already tried to close this entry; a status of
    // resolved shows that the decision was not overwritten.
    auto entry = h.gate->Lookup("turn_1:call_1");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->status, c.status);
    EXPECT_EQ(entry->decision.outcome, c.outcome) << c.answer;
    EXPECT_EQ(entry->decision.reason, c.reason);
    // The gate's scope is the turn's, without the agent session.
    EXPECT_EQ(entry->scope.turn_id, "turn_1");
    EXPECT_EQ(entry->scope.provider_name, "claude");
    EXPECT_EQ(entry->scope.acp_session_id, "");
  }
}

TEST(RunnerPermissionCallbackTest, ACancelledWaitClosesTheEntry) {
  Harness h;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<rp::PermissionRequestResult> got = base::Fail(base::Error::New("unset"));
  // Run would join before the test could cancel, so the thread is started here. The init-capture
  // gives it its own copy of the context.
  std::thread t([&, ctx = ctx] { got = h.service->Handle(ctx, {h.turn, h.ports}, h.Payload()); });
  // Cancelling once the request is pending makes sure that a wait is interrupted, not a call that
  // has yet to start.
  EXPECT_TRUE(base::testing::Eventually([&] { return h.registry->Size() == 1; }));
  cancel();
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "runner callback: permission/request for turn \"turn_1\": context canceled");
  auto entry = h.gate->Lookup("turn_1:call_1");
  EXPECT_EQ(entry->status, "cancelled");
  // The pipeline returned an error, so no decision was made and this reason comes from the scope
  // guard.
  EXPECT_EQ(entry->decision.reason, "permission_callback_closed_before_resolution");
  EXPECT_EQ(h.registry->Size(), 0u);
}

TEST(RunnerPermissionCallbackTest, UnansweredRequestIsRefusedAtTheTimeOut) {
  Harness h(std::chrono::milliseconds(20));
  auto got = h.Run(h.Payload(), "");
  ASSERT_TRUE(got.has_value());
  // At the timeout the pipeline picks the reject option by itself, and decisionFor maps its kind
  // reject_once to the deny checked below.
  EXPECT_EQ(got->permission_response_payload.option_id, "r1");
  EXPECT_EQ(h.gate->Lookup("turn_1:call_1")->decision.outcome, "deny");
}

TEST(RunnerPermissionCallbackTest, AnAllowedOperationCarriesItsLease) {
  Harness h;
  auto p = h.Payload();
  p.operation = rp::PermissionOperation{.capability = "fs.write"};
  // Both ids must equal those of the chat's own rows, or issueLease refuses.
  p.scope.workspace_project_id = "wsp_a";
  p.scope.session_id = "s_a";
  auto got = h.Run(p, "o1");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->lease.has_value());
  EXPECT_EQ(got->lease->capabilities, (std::vector<std::string>{"fs.write"}));
  EXPECT_EQ(got->lease->reason, "permission_request:fs.write");
  ASSERT_TRUE(got->lease->scope.has_value());
  EXPECT_EQ(got->lease->scope->session_id, "s_a");

  // A session the chat is not in gets no lease; the gate still says allow.
  Harness other;
  auto q = other.Payload();
  q.operation = rp::PermissionOperation{.capability = "fs.write"};
  q.scope.workspace_project_id = "wsp_a";
  q.scope.session_id = "s_elsewhere";
  auto refused = other.Run(q, "o1");
  // The user's allow does not save the call: a lease that cannot be issued fails it as a whole.
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(
      refused.error().message(),
      ::testing::HasSubstr("capability lease requires explicit workspace and project scope"));
  // The decision was resolved before the lease was tried, so it outlasts the failure.
  EXPECT_EQ(other.gate->Lookup("turn_1:call_1")->decision.outcome, "allow");
  // A refused operation carries none.
  Harness denied;
  auto d = denied.Payload();
  // The scope still lacks project and session, so an attempt to issue a lease would fail the call.
  // The success below shows that a deny never gets that far.
  d.operation = rp::PermissionOperation{.capability = "fs.write"};
  auto no_lease = denied.Run(d, "r1");
  ASSERT_TRUE(no_lease.has_value());
  EXPECT_FALSE(no_lease->lease.has_value());
}

TEST(RunnerPermissionCallbackTest, IdsAndParameters) {
  rp::PermissionRequestPayload p;
  p.chat_id = " c1 ";
  p.tool_name = "edit";
  p.tool_title = "T";
  p.description = "D";
  // The padded turn and chat ids must hash like trimmed ones. The NULs are added as single
  // characters, since a NUL inside a plain literal would end the text there.
  EXPECT_EQ(runnerPermissionGateID(" turn_1 ", p),
            "turn_1:" + base::Sha256Hex(std::string("turn_1") + '\0' + "c1" + '\0' + "edit" + '\0' +
                                        "T" + '\0' + "D"));
  // Once a tool call id is present, the other fields no longer affect the id.
  p.tool_call_id = " call ";
  EXPECT_EQ(runnerPermissionGateID("turn_1", p), "turn_1:call");

  rp::PermissionRequestPayload bare;
  bare.description = "only a description";
  bare.options = {{"o", "O", "allow_once"}};
  auto params = permissionParamsFromPayload(bare);
  EXPECT_FALSE(params.tool_call.has_value());
  EXPECT_EQ(params.options, (std::vector<acp::PermissionOption>{{"o", "O", "allow_once"}}));
  EXPECT_EQ(params.session_id, "");
  // The MCP tool name or the locations would each be enough to make this a tool call; with no
  // title set, the description takes its place.
  bare.mcp_tool_name = "set_thread_title";
  bare.tool_locations = std::vector<rp::ToolLocationBlock>{{.path = "a.txt"}};
  params = permissionParamsFromPayload(bare);
  ASSERT_TRUE(params.tool_call.has_value());
  EXPECT_EQ(params.tool_call->title, "only a description");
  EXPECT_EQ(params.tool_call->mcp_tool_name, "set_thread_title");
  EXPECT_EQ(params.tool_call->locations, std::optional<std::string>(R"([{"path":"a.txt"}])"));
  // The list from above is still set, so this shows that the null flag takes precedence over it.
  bare.tool_locations_null = true;
  EXPECT_EQ(permissionParamsFromPayload(bare).tool_call->locations,
            std::optional<std::string>("null"));

  EXPECT_EQ(runnerPermissionOperationLeaseReason(std::nullopt), "permission_request");
  EXPECT_EQ(runnerPermissionOperationLeaseReason(rp::PermissionOperation{.capability = " "}),
            "permission_request");
}

}  // namespace
}  // namespace velmora::api
