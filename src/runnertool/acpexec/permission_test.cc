/*
 * Tests the permission callback and the audit sink against fake callback ports, without a server.
 * One port returns a scripted reply and keeps what it was sent; the other runs a hook in the
 * middle of the call and then fails or waits for its context to end, which lets a test cancel the
 * turn at an exact moment. Most tests walk a table of cases and compare whole outcomes or JSON
 * text. The last one puts the sink behind a real capability handler working on a temporary
 * directory.
 */
#include "runnertool/acpexec/permission.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "runnerproto/audit.h"
#include "runnerproto/message.h"
#include "runnertool/acpexec/turn_gate.h"

namespace velmora::acpexec {
namespace {

namespace rp = runnerproto;
using acp::PermissionOption;
using acp::PermissionOutcome;
using acp::RequestPermissionParams;

// The server's side of the port: answers each call with a scripted reply
// and keeps what it was asked.
class ScriptedPort final : public runner::CallbackPort {
 public:
  explicit ScriptedPort(base::Result<rp::Json> reply) : reply_(std::move(reply)) {}
  // The context is ignored and the reply comes back at once, so this port cannot show how a
  // waiting call is cut off; CuttingPort does that.
  base::Result<rp::Json> Call(const base::Context&, std::string_view method,
                              const rp::Json& params) override {
    std::lock_guard l(mu_);
    methods.emplace_back(method);
    sent.push_back(params);
    return reply_;
  }
  // Guards the two lists while a call records itself. The tests read them without the lock, after
  // the callback has returned on their own thread.
  std::mutex mu_;
  std::vector<std::string> methods;
  std::vector<rp::Json> sent;

 private:
  base::Result<rp::Json> reply_;
};

// Ids follow position, so {"allow_once", "reject_once"} gives opt0 and opt1, and an expected
// outcome can be read off the list of kinds. The name simply repeats the kind.
RequestPermissionParams withOptions(std::vector<std::string> kinds) {
  RequestPermissionParams p{.session_id = "s"};
  for (size_t i = 0; i < kinds.size(); ++i) {
    p.options.push_back({.id = "opt" + std::to_string(i), .name = kinds[i], .kind = kinds[i]});
  }
  return p;
}

// No option id is set, so an outcome that is "cancelled" but still carries an id must not compare
// equal.
const PermissionOutcome kCancelled{.outcome = "cancelled"};
PermissionOutcome selected(std::string id) { return {.outcome = "selected", .option_id = id}; }

// The cases separate kind from position: {"reject_always", "reject_once"} must give opt1 because
// the kind outranks the order, while two reject_once options give opt0. "Reject_Once" shows that
// kinds are matched by exact case.
TEST(ACPExecPermissionTest, DenialPicksARejectOptionOrCancels) {
  struct Case {
    const char* name;
    std::vector<std::string> kinds;
    PermissionOutcome want;
  } cases[] = {
      {"reject_once after allows", {"allow_always", "allow_once", "reject_once"}, selected("opt2")},
      {"reject_always when no reject_once", {"allow_once", "reject_always"}, selected("opt1")},
      {"reject_once preferred over an earlier reject_always",
       {"reject_always", "reject_once"},
       selected("opt1")},
      {"first of two reject_once", {"reject_once", "reject_once"}, selected("opt0")},
      {"allows only", {"allow_once", "allow_always"}, kCancelled},
      {"unknown kinds only", {"maybe", "Reject_Once"}, kCancelled},
      {"no options", {}, kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = withOptions(c.kinds);
    EXPECT_EQ(DenyPermission(&params), c.want);
  }
  // A null request is a separate path from an empty option list, though both end in "cancelled".
  EXPECT_EQ(DenyPermission(nullptr), kCancelled);
}

TEST(ACPExecPermissionTest, ServerAnswerBecomesTheAgentsOutcome) {
  // The reject option sits at index 2, so the denial is opt2 and cannot be confused with an answer
  // that names opt0 or opt1.
  auto params = withOptions({"allow_always", "allow_once", "reject_once"});
  // With nothing to reject with, the denial itself falls back to "cancelled".
  auto allows_only = withOptions({"allow_once", "allow_always"});
  auto answer = [](std::string_view outcome, std::string_view id) -> base::Result<rp::Json> {
    // The "lease" member is extra data the callback does not use; a reply that carries it must
    // still parse.
    return rp::Json{{"outcome", outcome}, {"option_id", id}, {"lease", {{"lease_id", "l1"}}}};
  };
  const auto denied = selected("opt2");
  struct Case {
    const char* name;
    base::Result<rp::Json> reply;
    const RequestPermissionParams* params;
    PermissionOutcome want;
  } cases[] = {
      {"selected offered option", answer("selected", "opt1"), &params, selected("opt1")},
      {"selected option never offered", answer("selected", "opt9"), &params, denied},
      {"selected with empty id", answer("selected", ""), &params, denied},
      {"unoffered option, nothing to reject with", answer("selected", "x"), &allows_only,
       kCancelled},
      {"cancelled drops the option id", answer("cancelled", "opt1"), &params, kCancelled},
      {"unknown outcome", answer("approve", "opt0"), &params, denied},
      {"outcome in other case", answer("Selected", "opt0"), &params, denied},
      {"server error", base::Fail(base::Error::New("runner callback: boom")), &params, denied},
      {"malformed reply", rp::Json{{"outcome", 7}}, &params, denied},
      {"reply not an object", rp::Json::array({1, 2}), &params, denied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new port for each case means the comparison of methods below also proves that exactly one
    // call was made.
    auto port = std::make_shared<ScriptedPort>(c.reply);
    auto cb = MakePermissionCallback(port, "c1", "t1");
    auto got = cb(base::Context::Background(), *c.params);
    // This holds for the server error and the malformed replies too, since the callback turns such
    // failures into an outcome.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(port->methods, std::vector<std::string>{"permission/request"});
  }

  // Without a port the agent gets the denial at once.
  auto cb = MakePermissionCallback(nullptr, "c1", "t1");
  auto got = cb(base::Context::Background(), withOptions({"allow_once", "reject_always"}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, selected("opt1"));

  // Called directly because the callback would replace this error with the denial. The quote
  // inside the outcome checks that the message escapes it.
  auto unknown = PermissionOutcomeFromResponse("app\"rove", "", &params);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), R"(acpexec: unknown permission outcome "app\"rove")");
}

// A port whose call first runs `during` (with the call's context), then
// fails as `fail` says: with the context's error once it ends, or at once.
class CuttingPort final : public runner::CallbackPort {
 public:
  // An empty `during` is skipped. Without a `fail` value the call blocks until its context ends.
  CuttingPort(std::function<void()> during, std::optional<base::Error> fail)
      : during_(std::move(during)), fail_(std::move(fail)) {}
  base::Result<rp::Json> Call(const base::Context& ctx, std::string_view,
                              const rp::Json&) override {
    ++calls;
    // The hook runs before the error is returned, so a turn cancelled in it is already over when
    // the callback judges that error.
    if (during_) during_();
    if (fail_) return base::Fail(*fail_);
    // If the callback did not tie the turn's end to the call's context, the case cancelled during
    // the call would hang here rather than fail an expectation.
    ctx.Wait();
    return base::Fail(ctx.Err().error());
  }
  int calls = 0;

 private:
  std::function<void()> during_;
  std::optional<base::Error> fail_;
};

// A request of a cancelled or finished turn is answered "cancelled"; a port
// that cannot answer while the turn runs still gets the denial.
TEST(ACPExecPermissionTest, ARequestOfACancelledTurnIsCancelledNotDenied) {
  // Hides the constant of the same name above and spells out the empty option id.
  const PermissionOutcome kCancelled{.outcome = "cancelled", .option_id = ""};
  const PermissionOutcome denied{.outcome = "selected", .option_id = "opt1"};
  const auto params = withOptions({"allow_once", "reject_once"});
  // This is neither ErrTurnEnded nor ErrCanceled, so it leads to the denial whatever state the
  // turn is in.
  const base::Error lost = base::Error::New("jsonrpc: connection closed");
  struct Case {
    const char* name;
    bool turn_over_before;  // the turn is cancelled before the request
    bool cancel_during;     // the turn is cancelled while the call waits
    std::optional<base::Error> fail;
    PermissionOutcome want;
    int calls;
  };
  // ErrTurnEnded is returned while the turn's context is still live, so there the error alone must
  // give "cancelled". In the last row the turn is over but the error is the lost connection, so
  // the answer is the denial, opt1. The expected call count of 0 in the first row proves that the
  // server was not asked.
  const Case cases[] = {
      {"turn over before the request", true, false, std::nullopt, kCancelled, 0},
      {"turn cancelled while the call waits", false, true, std::nullopt, kCancelled, 1},
      {"call cut off by the turn's end", false, false, ErrTurnEnded, kCancelled, 1},
      {"connection lost while the turn runs", false, false, lost, denied, 1},
      {"connection lost as the turn is cancelled", false, true, lost, denied, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [turn, cancel_turn] = base::Context::WithCancel(base::Context::Background());
    if (c.turn_over_before) cancel_turn();
    // The hook holds a copy of cancel_turn, so the turn ends inside Call, on the same thread, with
    // no timing involved.
    auto port = std::make_shared<CuttingPort>(
        c.cancel_during ? std::function<void()>(cancel_turn) : nullptr, c.fail);
    auto got = MakePermissionCallback(port, "c1", "t1", turn)(base::Context::Background(), params);
    // Ends the turn for the rows that left it running; for the others this is a second cancel.
    cancel_turn();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(port->calls, c.calls);
  }
  // The agent client's own limit on the request is no cancellation of the turn.
  auto [turn, cancel_turn] = base::Context::WithCancel(base::Context::Background());
  // The port stops `limited` during the call while the turn stays live. The error is then a
  // cancellation, but turn.Done() is false, so the callback must deny with opt1.
  auto [limited, stop] = base::Context::WithCancel(base::Context::Background());
  auto port = std::make_shared<CuttingPort>(stop, std::nullopt);
  auto got = MakePermissionCallback(port, "c1", "t1", turn)(limited, params);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, denied);
  cancel_turn();
}

// The payload is compared as complete JSON text, so key order and left-out fields are checked
// along with the values.
TEST(ACPExecPermissionTest, RequestCarriesTheToolCall) {
  auto port = std::make_shared<ScriptedPort>(
      base::Result<rp::Json>(rp::Json{{"outcome", "selected"}, {"option_id", "opt0"}}));
  auto cb = MakePermissionCallback(port, "c1", "t1");
  auto params = withOptions({"allow_once", "reject_once"});
  // The first block has its own "content" and the second has none, which covers both ways through
  // the block copy. Sorting the keys would put "text" before "type" in the inner object, so the
  // expected text also proves that the agent's order survives. Locations of "null" must come out
  // as an empty list plus the null flag.
  params.tool_call =
      acp::ToolCallInfo{.tool_call_id = "call_1",
                        .title = "Run make",
                        .kind = "execute",
                        .content = R"([{"type":"content","content":{"type":"text","text":"hi"}},)"
                                   R"({"type":"diff","path":"a.c","oldText":"x","newText":"y"}])",
                        .raw_input = R"({"command":"make"})",
                        .locations = "null",
                        .mcp_server_name = "velmora",
                        .mcp_tool_name = "run"};
  // is_delete is left unset, and the expected payload has no such key.
  params.diff = acp::DiffContext{
      .file_path = "a.c", .old_content = "x", .new_content = "y", .is_new_file = true};
  // Only the payload matters here, so the outcome is not compared.
  ASSERT_TRUE(cb(base::Context::Background(), params).has_value());
  ASSERT_EQ(port->sent.size(), 1u);
  // The chat id appears twice: the callback puts it in the scope, and the encoder puts it at the
  // top level.
  EXPECT_EQ(base::DumpJSON(port->sent[0]),
            R"({"scope":{"chat_id":"c1","turn_id":"t1"},"chat_id":"c1","tool_name":"execute",)"
            R"("tool_title":"Run make","mcp_server_name":"velmora","mcp_tool_name":"run",)"
            R"("tool_call_id":"call_1","raw_input":{"command":"make"},)"
            R"("tool_content":[{"type":"content","content":{"type":"text","text":"hi"}},)"
            R"({"type":"diff","path":"a.c","old_text":"x","new_text":"y"}],)"
            R"("tool_locations":[],"tool_locations_null":true,)"
            R"("diff":{"file_path":"a.c","old_content":"x","new_content":"y","is_new_file":true},)"
            R"("options":[{"id":"opt0","name":"allow_once","kind":"allow_once"},)"
            R"({"id":"opt1","name":"reject_once","kind":"reject_once"}]})");

  // Each row gives the locations as raw text and the fragment expected in the payload. The "line"
  // of the stated list does not appear in the output, and a stated empty list is still written as
  // [], while an absent or broken one writes no key.
  struct Case {
    const char* name;
    std::optional<std::string> locations;
    std::string want;  // the locations part of the payload, empty: none
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"stated list", R"([{"path":"b.c","line":3}])", R"("tool_locations":[{"path":"b.c"}])"},
      {"stated empty", "[]", R"("tool_locations":[])"},
      {"broken", R"({"not":"a list"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestPermissionParams p;
    // A content list that is broken JSON or of the wrong shape is left out.
    p.tool_call = acp::ToolCallInfo{.tool_call_id = "x",
                                    .content = c.want.empty() ? "[{\"type\":" : "{\"a\":1}",
                                    .locations = c.locations};
    std::string text = base::DumpJSON(rp::ToJSON(EncodePermissionRequest("c1", &p)));
    EXPECT_EQ(text.find("tool_content"), std::string::npos) << text;
    if (c.want.empty()) {
      EXPECT_EQ(text.find("tool_locations"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.want), std::string::npos) << text;
      // The flag belongs to a null value alone; a stated list must not carry it, even when empty.
      EXPECT_EQ(text.find("tool_locations_null"), std::string::npos) << text;
    }
  }
  // The scope is empty because the callback, not the encoder, fills it in.
  EXPECT_EQ(base::DumpJSON(rp::ToJSON(EncodePermissionRequest("c1", nullptr))),
            R"({"scope":{},"chat_id":"c1"})");
}

// The sink behind a real capability handler: what the handler records about
// files and decisions reaches the server as "audit/event" of the turn.
TEST(ACPExecPermissionTest, AuditEventsOfTheTurn) {
  std::vector<std::string> sent;
  std::mutex mu;
  // The lambda refers to `sent` and `mu`, which are declared before the sink and the handler and
  // therefore outlive them.
  runner::MessageEmitter emit = [&](rp::Message m) {
    std::lock_guard l(mu);
    if (const auto* a = std::get_if<rp::AuditEvent>(&m)) {
      auto j = rp::ToJSON(*a);
      j.erase("duration_ms");  // elapsed time is not ours to fix
      sent.push_back(base::DumpJSON(j));
    } else {
      // A message of another type leaves a visible entry, so it would break the size check or the
      // list comparisons.
      sent.push_back("other");
    }
  };
  auto sink = std::make_shared<CallbackAuditSink>(emit, "t1", "c1");
  base::testing::TempDir dir;
  dir.Write("ok.txt", "hello");
  auto handler =
      acp::NewDefaultCapabilityHandlerWithOptions(dir.path(), false, log::Logger(), 0, sink);
  auto ctx = base::Context::Background();
  // One read succeeds and one fails, and each must leave exactly one event.
  ASSERT_TRUE(handler->HandleReadFile(ctx, "s", dir.File("ok.txt"), std::nullopt, std::nullopt)
                  .has_value());
  ASSERT_FALSE(
      handler->HandleReadFile(ctx, "s", dir.File("missing.txt"), std::nullopt, std::nullopt)
          .has_value());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"scope":{},"turn_id":"t1","chat_id":"c1","op":"file_read","path":")" +
                         dir.File("ok.txt") + R"(","status":"success"})");
  // Only the start is compared, up to the opening quote of the error message, because the wording
  // of the error is not fixed by this test.
  EXPECT_TRUE(sent[1].starts_with(R"({"scope":{},"turn_id":"t1","chat_id":"c1","op":"file_read",)"
                                  R"("path":")" +
                                  dir.File("missing.txt") +
                                  R"(","status":"error",)"
                                  R"("error_message":")"))
      << sent[1];

  // Decisions: the server picks reject_always; then it cancels.
  sent.clear();
  // The reject_always option is opt1, the id that the first scripted reply selects.
  auto params = withOptions({"allow_once", "reject_always"});
  params.tool_call = acp::ToolCallInfo{.tool_call_id = "k", .kind = "edit"};
  // The second reply has no option_id and must still be accepted as a cancellation.
  for (auto reply : {rp::Json{{"outcome", "selected"}, {"option_id", "opt1"}},
                     rp::Json{{"outcome", "cancelled"}}}) {
    auto port = std::make_shared<ScriptedPort>(base::Result<rp::Json>(reply));
    // Each reply needs its own port, so the handler's callback is replaced on every round.
    handler->SetPermissionCallback(MakePermissionCallback(port, "c1", "t1"));
    ASSERT_TRUE(handler->HandlePermissionRequest(ctx, params).has_value());
  }
  // Without a tool call there is no kind to report, and the handler's record is expected to say
  // "unknown".
  auto no_kind = withOptions({"allow_always"});
  auto port = std::make_shared<ScriptedPort>(
      base::Result<rp::Json>(rp::Json{{"outcome", "selected"}, {"option_id", "opt0"}}));
  handler->SetPermissionCallback(MakePermissionCallback(port, "c1", "t1"));
  ASSERT_TRUE(handler->HandlePermissionRequest(ctx, no_kind).has_value());
  // A refusal shows by the absence of "granted", which appears only in the last event, where
  // allow_always was selected. The scope type follows the option: "always" for the two selected
  // always options, "once" for the cancelled request.
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"scope":{},"turn_id":"t1","chat_id":"c1","op":"permission_decision",)"
                      R"("tool_kind":"edit","scope_type":"always"})",
                      R"({"scope":{},"turn_id":"t1","chat_id":"c1","op":"permission_decision",)"
                      R"("status":"cancelled","tool_kind":"edit","scope_type":"once"})",
                      R"({"scope":{},"turn_id":"t1","chat_id":"c1","op":"permission_decision",)"
                      R"("granted":true,"tool_kind":"unknown","scope_type":"always"})"}));

  // Commands, directly: error text only when there is one.
  sent.clear();
  sink->LogCommandExec(ctx, "make -k", "error", 5, std::string("exit 2"));
  // The error here is an empty string rather than nullopt, and the event must still come out
  // without error_message.
  sink->LogCommandExec(ctx, "true", "success", 1, std::string());
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"({"scope":{},"turn_id":"t1","chat_id":"c1","op":"command_exec",)"
                      R"("command":"make -k","status":"error","error_message":"exit 2"})",
                      R"({"scope":{},"turn_id":"t1","chat_id":"c1","op":"command_exec",)"
                      R"("command":"true","status":"success"})"}));

  // No sender: records are dropped, nothing breaks.
  CallbackAuditSink silent(nullptr, "t1", "c1");
  // Both calls reach the private send, which must return before it uses the empty emitter.
  silent.LogPermission(ctx, true, "read", "once", "", "");
  silent.LogFileOperation(ctx, "file_write", "/x", "denied", 0, std::nullopt);
}

}  // namespace
}  // namespace velmora::acpexec
