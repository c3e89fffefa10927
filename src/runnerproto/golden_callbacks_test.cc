#include <gtest/gtest.h>

#include "runnerproto/callbacks.h"
#include "runnerproto/golden_test_util.h"

namespace velmora::runnerproto {
namespace {

const base::TimePoint kIssued = base::FromUnixMilli(1766000000123);   // 2025-12-17T19:33:20.123Z
const base::TimePoint kExpires = base::FromUnixMilli(1766000300000);  // 2025-12-17T19:38:20Z

TEST(RunnerProtoGolden, CallbacksPermission) {
  const GoldenRow rows[] = {
      Golden("request: empty", PermissionRequestPayload{}, R"({"scope":{},"chat_id":""})"),
      // The runner's own operation: capability as the tool, the two fixed
      // options and the operation.
      Golden("request: a runner operation",
             PermissionRequestPayload{
                 .scope = {.workspace_id = "ws", .session_id = "s1", .turn_id = "t"},
                 .chat_id = "c1",
                 .tool_name = "command.run",
                 .tool_title = "Run make test",
                 .description = "Run a command in the project",
                 .options = {{.id = "allow_once", .name = "Allow once", .kind = "allow_once"},
                             {.id = "reject_once", .name = "Reject", .kind = "reject_once"}},
                 .operation =
                     PermissionOperation{
                         .capability = "command.run", .command = "make test", .cwd = "/src/app"}},
             R"({"scope":{"workspace_id":"ws","session_id":"s1","turn_id":"t"},"chat_id":"c1",)"
             R"("tool_name":"command.run","tool_title":"Run make test",)"
             R"("description":"Run a command in the project","options":[)"
             R"({"id":"allow_once","name":"Allow once","kind":"allow_once"},)"
             R"({"id":"reject_once","name":"Reject","kind":"reject_once"}],)"
             R"("operation":{"capability":"command.run","command":"make test","cwd":"/src/app"}})"),
      Golden("request: an agent's edit with a diff and explicit null locations",
             PermissionRequestPayload{
                 .chat_id = "c1",
                 .tool_name = "edit",
                 .mcp_server_name = "velmora",
                 .mcp_tool_name = "write_file",
                 .tool_call_id = "tc_1",
                 .raw_input = {R"({"path":"a.go"})"},
                 .tool_content = {{.type = "diff", .path = "a.go", .new_text = "y"}},
                 .tool_locations = std::vector<ToolLocationBlock>{},
                 .tool_locations_null = true,
                 .diff = PermissionDiffContext{.file_path = "a.go", .is_new_file = true},
                 .options = {{.id = "o1"}}},
             R"({"scope":{},"chat_id":"c1","tool_name":"edit","mcp_server_name":"velmora",)"
             R"("mcp_tool_name":"write_file","tool_call_id":"tc_1","raw_input":{"path":"a.go"},)"
             R"("tool_content":[{"type":"diff","path":"a.go","new_text":"y"}],)"
             R"("tool_locations":[],"tool_locations_null":true,)"
             R"("diff":{"file_path":"a.go","old_content":"","new_content":"","is_new_file":true},)"
             R"("options":[{"id":"o1"}]})"),
      Golden("request: a location list and a deletion",
             PermissionRequestPayload{
                 .chat_id = "c1",
                 .tool_locations = std::vector<ToolLocationBlock>{{.path = "/src/app/a.go"}},
                 .diff =
                     PermissionDiffContext{
                         .file_path = "a.go", .old_content = "x", .is_delete = true}},
             R"({"scope":{},"chat_id":"c1","tool_locations":[{"path":"/src/app/a.go"}],)"
             R"("diff":{"file_path":"a.go","old_content":"x","new_content":"","is_delete":true}})"),
      // The answer's members stand at the top of the reply.
      Golden("result: cancelled",
             PermissionRequestResult{.permission_response_payload = {.outcome = "cancelled"}},
             R"({"outcome":"cancelled"})"),
      Golden("result: allowed operation with its lease",
             PermissionRequestResult{
                 .permission_response_payload = {.outcome = "selected", .option_id = "allow_once"},
                 .lease = CapabilityLease{.lease_id = "cap_1",
                                          .capabilities = std::vector<std::string>{"command.run"},
                                          .scope = ExecutionScope{.workspace_id = "ws",
                                                                  .session_id = "s1"},
                                          .issued_at = kIssued,
                                          .expires_at = kExpires,
                                          .reason = "permission_request:command.run",
                                          .policy_version = "2026-06-30"}},
             R"({"outcome":"selected","option_id":"allow_once","lease":{"lease_id":"cap_1",)"
             R"("capabilities":["command.run"],"scope":{"workspace_id":"ws","session_id":"s1"},)"
             R"("issued_at":"2025-12-17T19:33:20.123Z","expires_at":"2025-12-17T19:38:20Z",)"
             R"("reason":"permission_request:command.run","policy_version":"2026-06-30"}})"),
      Golden("response payload: outcome always written", PermissionResponsePayload{},
             R"({"outcome":""})"),
  };
  RunGoldenRows(rows);
}

TEST(RunnerProtoGolden, CallbacksToolAndSession) {
  const GoldenRow rows[] = {
      Golden("tool execute: no input",
             ToolExecuteRequest{.chat_id = "c1", .tool_name = "list_threads"},
             R"({"scope":{},"chat_id":"c1","tool_name":"list_threads"})"),
      Golden("tool execute: input kept as sent",
             ToolExecuteRequest{.scope = {.turn_id = "t"},
                                .chat_id = "c1",
                                .tool_name = "set_thread_title",
                                .tool_input = {R"({"title":"Build <fix>","n":1.25})"}},
             R"({"scope":{"turn_id":"t"},"chat_id":"c1","tool_name":"set_thread_title",)"
             R"("tool_input":{"title":"Build <fix>","n":1.25}})"),
      Golden("tool result: empty is {}", ToolExecuteResult{}, "{}"),
      Golden("tool result: a failed tool", ToolExecuteResult{.error = "title is empty"},
             R"({"error":"title is empty"})"),
      Golden("tool result: output", ToolExecuteResult{.result = "ok"}, R"({"result":"ok"})"),
      Golden("provider event: required members",
             ProviderEventPayload{.chat_id = "c1", .event_type = "process_started"},
             R"({"scope":{},"chat_id":"c1","event_type":"process_started","provider_type":"",)"
             R"("provider_name":""})"),
      Golden("provider event: every member, metadata keys sorted",
             ProviderEventPayload{.scope = {.turn_id = "t"},
                                  .chat_id = "c1",
                                  .message_id = "msg_1",
                                  .event_type = "session_resumed",
                                  .provider_type = "acp",
                                  .provider_name = "claude",
                                  .provider_model = "sonnet",
                                  .process_id = "p1",
                                  .acp_session_id = "as_1",
                                  .metadata = {{"reason", "resume"}, {"attempt", "2"}}},
             R"({"scope":{"turn_id":"t"},"chat_id":"c1","message_id":"msg_1",)"
             R"("event_type":"session_resumed","provider_type":"acp","provider_name":"claude",)"
             R"("provider_model":"sonnet","process_id":"p1","acp_session_id":"as_1",)"
             R"("metadata":{"attempt":"2","reason":"resume"}})"),
      Golden("checkpoint", SessionCheckpointPayload{.chat_id = "c1", .acp_session_id = "as_1"},
             R"({"scope":{},"chat_id":"c1","acp_session_id":"as_1"})"),
      Golden("checkpoint: empty members written", SessionCheckpointPayload{},
             R"({"scope":{},"chat_id":"","acp_session_id":""})"),
      Golden("history request", SessionHistoryRequestPayload{.chat_id = "c1"},
             R"({"scope":{},"chat_id":"c1"})"),
      // A chat's first turn has no history: the empty object.
      Golden("history reply: empty", SessionHistoryResponsePayload{}, "{}"),
      Golden("history reply",
             SessionHistoryResponsePayload{.history = {{.role = "user", .content = "hi"},
                                                       {.role = "assistant", .content = ""}}},
             R"({"history":[{"role":"user","content":"hi"},{"role":"assistant","content":""}]})"),
      Golden("empty result", EmptyResult{}, "{}"),
  };
  RunGoldenRows(rows);
}

TEST(RunnerProtoGolden, CallbacksDecoding) {
  const GoldenRow rows[] = {
      Parses("permission: unknown keys ignored, null locations absent",
             R"({"chat_id":"c1","tool_locations":null,"urgency":"high","diff":null})",
             PermissionRequestPayload{.chat_id = "c1"}),
      Parses("permission: an empty location list stays present", R"({"tool_locations":[]})",
             PermissionRequestPayload{.tool_locations = std::vector<ToolLocationBlock>{}}),
      Parses("result: lease missing", R"({"outcome":"selected","option_id":"x"})",
             PermissionRequestResult{
                 .permission_response_payload = {.outcome = "selected", .option_id = "x"}}),
      Parses("history: null history", R"({"history":null})", SessionHistoryResponsePayload{}),
      Refuses<PermissionRequestPayload>("permission: option id of the wrong type",
                                        R"({"options":[{"id":1}]})",
                                        R"(member "options[0].id": want a string, got an integer)"),
      Refuses<PermissionRequestPayload>("permission: diff flag as text",
                                        R"({"diff":{"is_delete":"yes"}})",
                                        R"(member "diff.is_delete": want a boolean, got a string)"),
      Refuses<PermissionRequestPayload>("permission: operation as a list", R"({"operation":[]})",
                                        R"(member "operation": want an object, got an array)"),
      Refuses<PermissionRequestResult>("result: lease time that is not a time",
                                       R"({"outcome":"selected","lease":{"expires_at":"soon"}})",
                                       R"(member "lease.expires_at")"),
      Refuses<PermissionRequestResult>("result: outcome of the wrong type", R"({"outcome":true})",
                                       R"(member "outcome": want a string, got a boolean)"),
      Refuses<ProviderEventPayload>("provider event: metadata value of the wrong type",
                                    R"({"metadata":{"attempt":2}})",
                                    R"(member "metadata.attempt": want a string, got an integer)"),
      Refuses<ToolExecuteRequest>("tool execute: name of the wrong type", R"({"tool_name":{}})",
                                  R"(member "tool_name": want a string, got an object)"),
      Refuses<SessionHistoryResponsePayload>(
          "history: entry that is not an object", R"({"history":["hi"]})",
          R"(member "history[0]": want an object, got a string)"),
  };
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
