/*
 * Pins the JSON form of the notifications about agent processes and audits: ACPDebugEvent,
 * ACPProcessState and AuditEvent. The first two tests pair records with their exact text, and the
 * third goes the other way, from text to a record or to an error. All three build a table and pass
 * it to RunGoldenRows. Two fixed instants are shared by the writing and the reading rows, so both
 * directions are held to the same time texts.
 */
#include <gtest/gtest.h>

#include "runnerproto/acp_debug.h"
#include "runnerproto/audit.h"
#include "runnerproto/golden_test_util.h"

namespace velmora::runnerproto {
namespace {

// The 123 milliseconds are there to show that a fraction of a second survives: the text ends in
// "20.123Z".
const base::TimePoint kStarted = base::FromUnixMilli(1766000000123);  // 2025-12-17T19:33:20.123Z
// A whole second, written without a fraction as "20Z" and not "20.000Z". Together the two instants
// cover both forms, so changing either to the other kind would lose a case.
const base::TimePoint kLast = base::FromUnixMilli(1766000300000);     // 2025-12-17T19:38:20Z

TEST(RunnerProtoGolden, NotificationsAgentDebug) {
  // In a debug event the ids of workspace, chat and process are written even when empty, while id,
  // runner_id, provider_name and session_id are left out. A process state likewise leaves out a
  // zero pid and zero debug counts but writes both flags when false. The data member is a string
  // that happens to hold JSON, so its quotes come out escaped and it is not nested as an object.
  // debug_buffer_bytes is 1 << 20, which the text shows as 1048576.
  const GoldenRow rows[] = {
      Golden("debug event: empty", ACPDebugEvent{},
             R"({"workspace_id":"","chat_id":"","process_id":"",)"
             R"("timestamp":"0001-01-01T00:00:00Z","direction":"","data":""})"),
      Golden("debug event: every member",
             ACPDebugEvent{.id = "dbg_1",
                           .runner_id = "local",
                           .workspace_id = "ws",
                           .chat_id = "c1",
                           .process_id = "p1",
                           .provider_name = "claude",
                           .session_id = "as_1",
                           .timestamp = kStarted,
                           .direction = "outgoing",
                           .data = R"({"jsonrpc":"2.0","method":"session/prompt"})"},
             R"({"id":"dbg_1","runner_id":"local","workspace_id":"ws","chat_id":"c1",)"
             R"("process_id":"p1","provider_name":"claude","session_id":"as_1",)"
             R"("timestamp":"2025-12-17T19:33:20.123Z","direction":"outgoing",)"
             R"("data":"{\"jsonrpc\":\"2.0\",\"method\":\"session/prompt\"}"})"),
      // An unset start is written as the zero instant, never left out.
      Golden("process state: unset start",
             ACPProcessState{
                 .workspace_id = "ws", .chat_id = "c1", .process_id = "p1", .state = "starting"},
             R"({"workspace_id":"ws","chat_id":"c1","process_id":"p1","state":"starting",)"
             R"("started_at":"0001-01-01T00:00:00Z","last_activity_at":"0001-01-01T00:00:00Z",)"
             R"("debug_enabled":false,"active":false})"),
      Golden("process state: every member",
             ACPProcessState{.runner_id = "r1",
                             .workspace_id = "ws",
                             .account_id = "acc",
                             .chat_id = "c1",
                             .process_id = "p1",
                             .provider_name = "claude",
                             .session_id = "as_1",
                             .state = "running",
                             .started_at = kStarted,
                             .last_activity_at = kLast,
                             .debug_enabled = true,
                             .debug_message_count = 42,
                             .debug_buffer_bytes = 1 << 20,
                             .pid = 4242,
                             .active = true},
             R"({"runner_id":"r1","workspace_id":"ws","account_id":"acc","chat_id":"c1",)"
             R"("process_id":"p1","provider_name":"claude","session_id":"as_1",)"
             R"("state":"running","started_at":"2025-12-17T19:33:20.123Z",)"
             R"("last_activity_at":"2025-12-17T19:38:20Z","debug_enabled":true,)"
             R"("debug_message_count":42,"debug_buffer_bytes":1048576,"pid":4242,"active":true})"),
  };
  RunGoldenRows(rows);
}

TEST(RunnerProtoGolden, NotificationsAudit) {
  // The turn id stands in two places, in the scope and at the top level, and neither is filled
  // from the other: the permission row sets only chat_id, and its top-level turn_id stays "".
  // Details are written in key order, not in the order given: the row lists exit_code before cwd,
  // and the text has cwd first. The op and status constants are compared with literal text such as
  // "command_exec", so changing a constant fails the row.
  const GoldenRow rows[] = {
      Golden("empty event", AuditEvent{}, R"({"scope":{},"turn_id":"","chat_id":"","op":""})"),
      Golden("command in a turn",
             AuditEvent{.audit_id = "aud_1",
                        .scope = {.workspace_id = "ws", .runner_id = "local", .turn_id = "t"},
                        .turn_id = "t",
                        .chat_id = "c1",
                        .op = std::string(kAuditOpCommandExec),
                        .command = "make test",
                        .status = std::string(kAuditStatusError),
                        .duration_ms = 1200,
                        .error_message = "exit status 2",
                        .details = {{"exit_code", "2"}, {"cwd", "/src/app"}}},
             R"({"audit_id":"aud_1","scope":{"workspace_id":"ws","runner_id":"local",)"
             R"("turn_id":"t"},"turn_id":"t","chat_id":"c1","op":"command_exec",)"
             R"("command":"make test","status":"error","duration_ms":1200,)"
             R"("error_message":"exit status 2","details":{"cwd":"/src/app","exit_code":"2"}})"),
      // A present error message is written even when empty.
      Golden("present empty error message",
             AuditEvent{.op = "file_write", .path = "a.go", .error_message = ""},
             R"({"scope":{},"turn_id":"","chat_id":"","op":"file_write","path":"a.go",)"
             R"("error_message":""})"),
      Golden("permission decision",
             AuditEvent{.scope = {.workspace_id = "ws"},
                        .chat_id = "c1",
                        .op = std::string(kAuditOpPermissionDecision),
                        .granted = true,
                        .tool_kind = "edit",
                        .scope_type = "path",
                        .scope_value = "src/"},
             R"({"scope":{"workspace_id":"ws"},"turn_id":"","chat_id":"c1",)"
             R"("op":"permission_decision","granted":true,"tool_kind":"edit",)"
             R"("scope_type":"path","scope_value":"src/"})"),
  };
  RunGoldenRows(rows);
}

TEST(RunnerProtoGolden, NotificationsDecoding) {
  // A null text gives the empty record. The zero instant reads back as an unset time, whether
  // written plainly or with nine zeros of fraction, so both forms must compare equal to a default
  // record. An audit error message has three states on the wire: null or no key means absent,
  // while "" is present and empty. An op that has no constant is kept as text, which lets a reader
  // pass on operations it does not know.
  const GoldenRow rows[] = {
      Parses("process state without params", "null", ACPProcessState{}),
      // A runner's unset start must decode, not fail the whole notification.
      Parses("process state: zero instants",
             R"({"process_id":"p1","started_at":"0001-01-01T00:00:00Z",)"
             R"("last_activity_at":"0001-01-01T00:00:00.000000000Z"})",
             ACPProcessState{.process_id = "p1"}),
      Parses(
          "process state: times read back",
          R"({"started_at":"2025-12-17T19:33:20.123Z","last_activity_at":"2025-12-17T19:38:20Z"})",
          ACPProcessState{.started_at = kStarted, .last_activity_at = kLast}),
      Parses("debug event: unknown keys ignored", R"({"process_id":"p1","raw":{"a":1},"seq":3})",
             ACPDebugEvent{.process_id = "p1"}),
      Parses("audit: null error message stays absent", R"({"op":"file_read","error_message":null})",
             AuditEvent{.op = "file_read"}),
      Parses("audit: unknown op kept as it comes", R"({"op":"gpu_reserve","status":"odd"})",
             AuditEvent{.op = "gpu_reserve", .status = "odd"}),
      Refuses<ACPProcessState>("process state: pid as text", R"({"pid":"4242"})",
                               R"(member "pid": want a 64-bit integer, got a string)"),
      Refuses<ACPProcessState>("process state: start that is not a time",
                               R"({"started_at":"2025-13-01T00:00:00Z"})",
                               R"(member "started_at")"),
      Refuses<ACPDebugEvent>("debug event: data as an object", R"({"data":{"jsonrpc":"2.0"}})",
                             R"(member "data": want a string, got an object)"),
      Refuses<AuditEvent>("audit: scope runner of the wrong type", R"({"scope":{"runner_id":7}})",
                          R"(member "scope.runner_id": want a string, got an integer)"),
      Refuses<AuditEvent>("audit: details value of the wrong type",
                          R"({"details":{"exit_code":2}})",
                          R"(member "details.exit_code": want a string, got an integer)"),
      Refuses<AuditEvent>("audit: error message of the wrong type", R"({"error_message":false})",
                          R"(member "error_message": want a string, got a boolean)"),
  };
  // Refused values are not converted: "4242" is no pid and 2 is no details value. A time must also
  // be a real date, so month 13 fails on started_at. Keys of the details map become part of the
  // path, as in details.exit_code, in the same way as the members of a nested record, as in
  // scope.runner_id.
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
