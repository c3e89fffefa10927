/*
 * Checks how the Message variant maps to the wire: the method name for each direction, the params
 * text, and the decoding of params back into records. The method table walks every row through
 * MessageTypeName, ServerMethodFor and RunnerMethodFor, and the later tests cover MessageParams
 * and the two decoders, one for requests and one for notifications. No state is shared between the
 * tests.
 */
#include <gtest/gtest.h>

#include "runnerproto/golden_test_util.h"
#include "runnerproto/message.h"
#include "runnerproto/protocol.h"
#include "runnerproto/steering.h"

namespace velmora::runnerproto {
namespace {

TEST(RunnerProtoGolden, MessageMethodTables) {
  // In each row exactly one of the two methods is set, because a message travels in one direction.
  // The null one makes the loop expect an error from that lookup.
  struct Case {
    Message message;
    const char* type_name;
    const char* server_method;  // nullptr: the server does not send it
    const char* runner_method;  // nullptr: the runner does not send it
  } cases[] = {
      {DispatchTurn{}, "DispatchTurn", "turn/dispatch", nullptr},
      {CancelTurn{}, "CancelTurn", "turn/cancel", nullptr},
      {TerminalInput{}, "TerminalInput", "terminal/input", nullptr},
      {TerminalResize{}, "TerminalResize", "terminal/resize", nullptr},
      {TurnEvent{}, "TurnEvent", nullptr, "turn/update"},
      {TurnLifecycle{}, "TurnLifecycle", nullptr, "turn/lifecycle"},
      {ACPSessionStateSnapshot{}, "ACPSessionStateSnapshot", nullptr, "session/state"},
      {ACPDebugEvent{}, "ACPDebugEvent", nullptr, "session/debug/event"},
      {ACPProcessState{}, "ACPProcessState", nullptr, "session/process/state"},
      {TerminalOutput{}, "TerminalOutput", nullptr, "terminal/output"},
      {TerminalExit{}, "TerminalExit", nullptr, "terminal/exit"},
      {AuditEvent{}, "AuditEvent", nullptr, "audit/event"},
  };
  // Compares the row count with the number of alternatives in the variant, so a message type added
  // to Message stops the test here until it gets a row.
  ASSERT_EQ(std::size(cases), std::variant_size_v<Message>);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type_name);
    EXPECT_EQ(MessageTypeName(tc.message), tc.type_name);
    auto server = ServerMethodFor(tc.message);
    if (tc.server_method) {
      // An assertion rather than an expectation, because the next line dereferences the result,
      // which holds no method name on failure. It ends the whole test, so later rows do not run.
      ASSERT_TRUE(server) << server.error().message();
      EXPECT_EQ(*server, tc.server_method);
    } else {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error().message(),
                std::string("runner endpoint: not an engine→runner message: ") + tc.type_name);
    }
    auto runner = RunnerMethodFor(tc.message);
    if (tc.runner_method) {
      ASSERT_TRUE(runner) << runner.error().message();
      EXPECT_EQ(*runner, tc.runner_method);
    } else {
      ASSERT_FALSE(runner);
      EXPECT_EQ(runner.error().message(),
                std::string("runner client: not a runner→engine message: ") + tc.type_name);
    }
  }
}

TEST(RunnerProtoGolden, MessageParams) {
  struct Case {
    const char* name;
    Message message;
    const char* json;
  } cases[] = {
      {"cancel", CancelTurn{.turn_id = "turn_1"}, R"({"turn_id":"turn_1"})"},
      // An empty scope is still written, as {}.
      {"terminal exit with an empty scope", TerminalExit{.terminal_id = "t1"},
       R"({"scope":{},"terminal_id":"t1"})"},
      {"process state with an unset start", ACPProcessState{.process_id = "p1"},
       R"({"workspace_id":"","chat_id":"","process_id":"p1",)"
       R"("started_at":"0001-01-01T00:00:00Z","last_activity_at":"0001-01-01T00:00:00Z",)"
       R"("debug_enabled":false,"active":false})"},
  };
  // Only the params are compared here, without a method or an envelope around them.
  for (const auto& tc : cases) {
    EXPECT_EQ(DumpText(MessageParams(tc.message)), tc.json) << tc.name;
  }
}

TEST(RunnerProtoGolden, MessageParamsOfRequestsAndNotifications) {
  // A request without params fails to decode; a notification without params
  // is its empty record. An explicit null is the empty record for both.
  auto request = DecodeRequestParams<RunnerHelloRequest>(nullptr);
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(), "runnerproto: request without params");

  auto notification = DecodeNotificationParams<TerminalExit>(nullptr);
  ASSERT_TRUE(notification) << notification.error().message();
  EXPECT_EQ(*notification, TerminalExit{});

  // An explicit null takes another path than the null pointer above: params are present, so even a
  // request accepts them and yields a record with all defaults.
  const Json null_params = ParseWire("null");
  auto null_request = DecodeRequestParams<TurnSteerRequest>(&null_params);
  ASSERT_TRUE(null_request) << null_request.error().message();
  EXPECT_EQ(*null_request, TurnSteerRequest{});

  const Json params = ParseWire(R"({"runner_id":"local","protocol_version":{"major":1}})");
  auto hello = DecodeRequestParams<RunnerHelloRequest>(&params);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->runner_id, "local");
  // The text gives only "major":1, yet the result must equal the whole of kProtocolVersion. A
  // change to that constant therefore needs a change to this text.
  EXPECT_EQ(hello->protocol_version, kProtocolVersion);

  // Params that are not an object fail for both kinds, naming the record.
  const Json list = ParseWire("[1]");
  auto bad_request = DecodeRequestParams<RunnerHelloRequest>(&list);
  ASSERT_FALSE(bad_request);
  EXPECT_NE(bad_request.error().message().find("want an object, got an array"), std::string::npos);
  auto bad_notification = DecodeNotificationParams<TurnEvent>(&list);
  ASSERT_FALSE(bad_notification);
}

}  // namespace
}  // namespace velmora::runnerproto
