/*
 * Pins the JSON of everything that carries a turn: the dispatch that starts it, its cancel, its
 * events and their batches, and its lifecycle record. Four tests write records and compare the
 * exact text, then read that text back. The last one starts from wire text, to fix what the reader
 * tolerates and what it refuses. Rows go through RunGoldenRows, which holds no state between them,
 * so rows can be added or moved freely. The rule for which statuses end a turn is checked beside
 * the lifecycle rows.
 */
#include <gtest/gtest.h>

#include "runnerproto/golden_test_util.h"
#include "runnerproto/turn.h"

namespace velmora::runnerproto {
namespace {

// The nine members a default dispatch writes before messages, in wire order. The text ends in a
// comma and is not valid JSON by itself: a row must append messages and the closing brace, as in
// the head plus "messages":null}. It fits only records that leave all nine members at their
// defaults. Rows wrap it in std::string because two character pointers cannot be added with +.
constexpr const char* kEmptyDispatchHead =
    R"({"turn_id":"","chat_id":"","root_chat_id":"","workspace_id":"","account_id":"",)"
    R"("scope":{},"project":{},"provider":"","model":"",)";

// Covers the two shapes of a dispatch, which differ in the optional members they set. The ids,
// scope, project, provider and model are written even when empty, so the agent turn still shows
// "account_id":"" and "model":"". Optional nested records are different: absent ones are left out,
// while present but empty ones are written with their required members. An empty ACPProviderSpec
// gives {"name":"","command":""}, and an empty ACPPolicyWire gives {}. Since every Golden row also
// reads its text back, that {} must come back as a present policy, not as an absent one.
TEST(RunnerProtoGolden, TurnDispatch) {
  // Tool call arguments are held as JSON text but written as a nested value, so
  // {"limit":5,"tags":["a"]} appears without quotes around it, and a call without arguments writes
  // null. The picture's data is built with length 5 because a plain literal would stop at the zero
  // byte. Its base64 is iVBORwA=. Attachments come in two kinds: one inside a message writes
  // "data":"" when it has no bytes, while an empty one on the dispatch itself shrinks to {}. In a
  // tool result, the result member is written even when empty, but an empty error is left out.
  const GoldenRow rows[] = {
      // Scope and project always written; messages null when absent, [] when empty.
      Golden("empty dispatch", DispatchTurn{},
             std::string(kEmptyDispatchHead) + R"("messages":null})"),
      Golden("messages present and empty", DispatchTurn{.messages = std::vector<LLMMessage>{}},
             std::string(kEmptyDispatchHead) + R"("messages":[]})"),
      // A direct-LLM turn: no acp_provider, acp_policy or session_kind.
      Golden(
          "direct-LLM turn",
          DispatchTurn{
              .turn_id = "turn_1",
              .chat_id = "c1",
              .root_chat_id = "c1",
              .workspace_id = "ws",
              .account_id = "acc",
              .scope = {.account_id = "acc",
                        .workspace_id = "ws",
                        .runner_id = "local",
                        .root_chat_id = "c1",
                        .chat_id = "c1",
                        .turn_id = "turn_1",
                        .provider_type = "llm",
                        .provider_name = "openai"},
              .project = {.workspace_project_id = "wp", .workdir_hint = "/src/app"},
              .provider = "openai",
              .model = "gpt-4o",
              .messages =
                  std::vector<LLMMessage>{
                      {.role = "system", .content = "You are helpful."},
                      {.role = "user",
                       .content = "What is in this picture?",
                       .attachments = {{.name = "a.png",
                                        .mime_type = "image/png",
                                        .data = std::string("\x89PNG\0", 5)},
                                       {.name = "empty.txt", .mime_type = "text/plain"}}},
                      {.role = "assistant",
                       .content = "",
                       .tool_calls = {{.id = "call_1",
                                       .name = "list_threads",
                                       .arguments = {R"({"limit":5,"tags":["a"]})"}},
                                      {.id = "call_2", .name = "list_projects"}}},
                      {.role = "tool",
                       .content = "[]",
                       .tool_call_id = "call_1",
                       .tool_result = LLMToolResultData{.tool_call_id = "call_1", .result = "[]"}},
                      {.role = "tool",
                       .content = "",
                       .tool_result =
                           LLMToolResultData{
                               .tool_call_id = "call_2", .result = "", .error = "denied"}}},
              .byok_key = "sk-test",
              .mcp_token = "tok",
              .working_dir = "/src/app",
              .provider_family = "llm",
              .llm_adapter = LLMAdapterSpec{.provider = "openai", .protocol = "openai"}},
          R"({"turn_id":"turn_1","chat_id":"c1","root_chat_id":"c1","workspace_id":"ws",)"
          R"("account_id":"acc","scope":{"account_id":"acc","workspace_id":"ws",)"
          R"("runner_id":"local","root_chat_id":"c1","chat_id":"c1","turn_id":"turn_1",)"
          R"("provider_type":"llm","provider_name":"openai"},)"
          R"("project":{"workspace_project_id":"wp","workdir_hint":"/src/app"},)"
          R"("provider":"openai","model":"gpt-4o","messages":[)"
          R"({"role":"system","content":"You are helpful."},)"
          R"({"role":"user","content":"What is in this picture?","attachments":[)"
          R"({"name":"a.png","mime_type":"image/png","data":"iVBORwA="},)"
          R"({"name":"empty.txt","mime_type":"text/plain","data":""}]},)"
          R"({"role":"assistant","content":"","tool_calls":[)"
          R"({"id":"call_1","name":"list_threads","arguments":{"limit":5,"tags":["a"]}},)"
          R"({"id":"call_2","name":"list_projects","arguments":null}]},)"
          R"({"role":"tool","content":"[]","tool_call_id":"call_1",)"
          R"("tool_result":{"tool_call_id":"call_1","result":"[]"}},)"
          R"({"role":"tool","content":"","tool_result":{"tool_call_id":"call_2","result":"",)"
          R"("error":"denied"}}],)"
          R"("byok_key":"sk-test","mcp_token":"tok","working_dir":"/src/app",)"
          R"("provider_family":"llm","llm_adapter":{"provider":"openai","protocol":"openai"}})"),
      // An agent turn: one user message, the launch spec and the session plan;
      // no llm_adapter.
      Golden("agent turn of a workflow agent",
             DispatchTurn{
                 .turn_id = "turn_2",
                 .chat_id = "c2",
                 .root_chat_id = "c2",
                 .workspace_id = "ws",
                 .provider = "claude",
                 .messages = std::vector<LLMMessage>{{.role = "user", .content = "fix the build"}},
                 .attachments = {{.artifact_id = "art_1",
                                  .name = "log.txt",
                                  .mime_type = "text/plain",
                                  .data = "ok\n",
                                  .size_bytes = 3,
                                  .sha256 = "ab12"},
                                 {}},
                 .enable_acp_debug = true,
                 .resume_acp_session_id = "sess_9",
                 .provider_family = "acp",
                 .acp_provider = ACPProviderSpec{.name = "claude",
                                                 .command = "npx",
                                                 .args = {"-y", "claude-acp"},
                                                 .env_vars = {"DEBUG=1"},
                                                 .channel = "npx"},
                 .session_kind = "workflow_agent",
                 .workflow_instance_id = "wi_1",
                 .workflow_id = "wf_1",
                 .agent_name = "reviewer",
                 .system_prompt = "Review carefully.",
                 .tool_names = {"submit_review"},
                 .acp_policy = ACPPolicyWire{.system_prompt_mode = "append",
                                             .builtin_tools_mode = "whitelist",
                                             .builtin_tools_allow = {"Read"},
                                             .custom_tools_workflow = "mcp"}},
             R"({"turn_id":"turn_2","chat_id":"c2","root_chat_id":"c2","workspace_id":"ws",)"
             R"("account_id":"","scope":{},"project":{},"provider":"claude","model":"",)"
             R"("messages":[{"role":"user","content":"fix the build"}],)"
             R"("attachments":[{"artifact_id":"art_1","name":"log.txt","mime_type":"text/plain",)"
             R"("data":"b2sK","size_bytes":3,"sha256":"ab12"},{}],)"
             R"("enable_acp_debug":true,"resume_acp_session_id":"sess_9","provider_family":"acp",)"
             R"("acp_provider":{"name":"claude","command":"npx","args":["-y","claude-acp"],)"
             R"("env_vars":["DEBUG=1"],"channel":"npx"},"session_kind":"workflow_agent",)"
             R"("workflow_instance_id":"wi_1","workflow_id":"wf_1","agent_name":"reviewer",)"
             R"("system_prompt":"Review carefully.","tool_names":["submit_review"],)"
             R"("acp_policy":{"system_prompt_mode":"append","builtin_tools_mode":"whitelist",)"
             R"("builtin_tools_allow":["Read"],"custom_tools_workflow":"mcp"}})"),
      Golden("empty nested records that are present are written",
             DispatchTurn{.acp_provider = ACPProviderSpec{},
                          .acp_policy = ACPPolicyWire{},
                          .llm_adapter = LLMAdapterSpec{}},
             std::string(kEmptyDispatchHead) +
                 R"("messages":null,"acp_provider":{"name":"","command":""},"acp_policy":{},)"
                 R"("llm_adapter":{"provider":"","protocol":""}})"),
      // A local provider the server lets run without a key says so; the
      // member is left out otherwise, so older runners read the same record.
      Golden("adapter of a keyless local provider",
             LLMAdapterSpec{.provider = "lab",
                            .protocol = "openai",
                            .base_url = "http://127.0.0.1:11434/v1",
                            .allow_missing_api_key = true},
             R"({"provider":"lab","protocol":"openai","base_url":"http://127.0.0.1:11434/v1",)"
             R"("allow_missing_api_key":true})"),
      Golden("cancel", CancelTurn{.turn_id = "turn_1"}, R"({"turn_id":"turn_1"})"),
      Golden("cancel: empty id is written", CancelTurn{}, R"({"turn_id":""})"),
  };
  // The rows hold their records and texts by value, so they do not depend on the temporaries they
  // were built from.
  RunGoldenRows(rows);
}

// One record serves all event types, and the writer goes by which members are set, not by the
// type: the plan event also carries mode_id and title. Only turn_id, seq and type are written when
// empty, so the whole-cost row, which sets no seq, still shows "seq":0. Marks such as
// tool_input_set, tool_locations_null and has_total_cost are separate booleans, written when true.
// They state what the value member alone cannot, so a writer has to set them along with the value.
TEST(RunnerProtoGolden, TurnEvents) {
  // Large numbers guard the integer width: 5000000000 in context_used and 1766000000123 in
  // tool_started_at_ms do not fit in 32 bits. A total_cost of 2 is written as 2, not 2.0. The
  // content block with a < b fixes that the sign is not escaped. Range positions are written even
  // when 0, as in "character":0, whereas a location without a range has no range member at all.
  // Tool content blocks write just the members they use, so the terminal block has no path. In the
  // plan, the second entry sets content alone and leaves out priority and status.
  const GoldenRow rows[] = {
      Golden("empty event", TurnEvent{}, R"({"turn_id":"","seq":0,"type":""})"),
      Golden("token", TurnEvent{.turn_id = "t", .seq = 1, .type = "token", .token = "Hel"},
             R"({"turn_id":"t","seq":1,"type":"token","token":"Hel"})"),
      // An agent's tool call always carries its (here empty) location list.
      Golden("agent tool call",
             TurnEvent{.parent_tool_call_id = "task_1",
                       .turn_id = "t",
                       .seq = 2,
                       .type = "tool_call",
                       .tool_call_id = "tc_1",
                       .tool_name = "edit",
                       .tool_input = {R"({"path":"a.go","edits":[{"old":"x","new":"y"}]})"},
                       .tool_title = "Edit a.go",
                       .tool_kind = "edit",
                       .tool_status = "pending",
                       .tool_input_set = true,
                       .tool_started_at_ms = 1766000000123,
                       .tool_content =
                           {{.type = "content", .content = {R"({"type":"text","text":"a < b"})"}},
                            {.type = "diff", .path = "a.go", .old_text = "x", .new_text = "y"},
                            {.type = "terminal", .terminal_id = "term_1"}},
                       .tool_locations = std::vector<ToolLocationBlock>{}},
             R"({"parent_tool_call_id":"task_1","turn_id":"t","seq":2,"type":"tool_call",)"
             R"("tool_call_id":"tc_1","tool_name":"edit",)"
             R"("tool_input":{"path":"a.go","edits":[{"old":"x","new":"y"}]},)"
             R"("tool_title":"Edit a.go","tool_kind":"edit","tool_status":"pending",)"
             R"("tool_input_set":true,"tool_started_at_ms":1766000000123,"tool_content":[)"
             R"({"type":"content","content":{"type":"text","text":"a < b"}},)"
             R"({"type":"diff","path":"a.go","old_text":"x","new_text":"y"},)"
             R"({"type":"terminal","terminal_id":"term_1"}],"tool_locations":[]})"),
      // Locations absent (unchanged), cleared ([] with the null mark), replaced.
      Golden("update without locations",
             TurnEvent{.turn_id = "t", .seq = 3, .type = "tool_update", .tool_status = "running"},
             R"({"turn_id":"t","seq":3,"type":"tool_update","tool_status":"running"})"),
      Golden("update clearing locations",
             TurnEvent{.turn_id = "t",
                       .seq = 4,
                       .type = "tool_update",
                       .tool_locations = std::vector<ToolLocationBlock>{},
                       .tool_locations_null = true},
             R"({"turn_id":"t","seq":4,"type":"tool_update","tool_locations":[],)"
             R"("tool_locations_null":true})"),
      Golden("update replacing locations",
             TurnEvent{.turn_id = "t",
                       .seq = 5,
                       .type = "tool_update",
                       .tool_locations =
                           std::vector<ToolLocationBlock>{
                               {.path = "a.go",
                                .range = ToolTextRange{.start = {.line = 3, .character = 0},
                                                       .end = {.line = 3, .character = 12}}},
                               {.path = "b.go"}}},
             R"({"turn_id":"t","seq":5,"type":"tool_update","tool_locations":[)"
             R"({"path":"a.go","range":{"start":{"line":3,"character":0},)"
             R"("end":{"line":3,"character":12}}},{"path":"b.go"}]})"),
      // An explicitly empty input: the mark without the member.
      Golden("input set without input",
             TurnEvent{.turn_id = "t", .seq = 6, .type = "tool_call", .tool_input_set = true},
             R"({"turn_id":"t","seq":6,"type":"tool_call","tool_input_set":true})"),
      Golden("direct-LLM tool result",
             TurnEvent{.turn_id = "t",
                       .seq = 7,
                       .type = "tool_result",
                       .tool_call_id = "call_1",
                       .tool_result = "done",
                       .tool_error = "partly"},
             R"({"turn_id":"t","seq":7,"type":"tool_result","tool_call_id":"call_1",)"
             R"("tool_result":"done","tool_error":"partly"})"),
      Golden("plan, mode and title",
             TurnEvent{.turn_id = "t",
                       .seq = 8,
                       .type = "plan",
                       .mode_id = "code",
                       .title = "Fix build",
                       .plan = {{.content = "read logs", .priority = "high", .status = "done"},
                                {.content = "patch"}}},
             R"({"turn_id":"t","seq":8,"type":"plan","mode_id":"code","title":"Fix build",)"
             R"("plan":[{"content":"read logs","priority":"high","status":"done"},)"
             R"({"content":"patch"}]})"),
      // Floats as the JSON dump writes them: shortest form.
      Golden("usage with cost",
             TurnEvent{.turn_id = "t",
                       .seq = 9,
                       .type = "usage_update",
                       .context_used = 5000000000,
                       .context_size = 200000,
                       .total_cost = 0.0125,
                       .has_total_cost = true},
             R"({"turn_id":"t","seq":9,"type":"usage_update","context_used":5000000000,)"
             R"("context_size":200000,"total_cost":0.0125,"has_total_cost":true})"),
      Golden(
          "usage with a whole cost",
          TurnEvent{
              .turn_id = "t", .type = "usage_update", .total_cost = 2, .has_total_cost = true},
          R"({"turn_id":"t","seq":0,"type":"usage_update","total_cost":2,"has_total_cost":true})"),
      Golden("error with the structured error",
             TurnEvent{.turn_id = "t",
                       .seq = 10,
                       .type = "error",
                       .error = "rate limited",
                       .wire_error =
                           WireError{.message = "rate limited",
                                     .normalized = WireNormalizedError{.name = "rate_limit",
                                                                       .issue_kind = "rate_limit"},
                                     .provider_name = "claude"}},
             R"({"turn_id":"t","seq":10,"type":"error","error":"rate limited",)"
             R"("wire_error":{"message":"rate limited","normalized":{"name":"rate_limit",)"
             R"("issue_kind":"rate_limit"},"provider_name":"claude"}})"),
  };
  // Expected texts are compared byte for byte, so moving a member within the record's wire order
  // breaks each row that writes it.
  RunGoldenRows(rows);
}

// A batch is an object with an events list, and the list is written even when empty. Unlike
// messages in a dispatch, it has no null form: missing and empty lists both read as the default
// batch. Events use the same encoding as single ones, so a change to the event record changes the
// batch text too.
TEST(RunnerProtoGolden, TurnEventBatches) {
  // The mixed row has t with seq 1, then u with seq 1, then t with seq 2. Numbers therefore repeat
  // across turns, and the list must be neither sorted by seq nor grouped by turn. In the last row
  // the first event lacks seq and type, which is accepted, so the error points at the second event
  // by its zero-based index, events[1].seq.
  const GoldenRow rows[] = {
      Golden("empty list", TurnEventBatch{.events = {}}, R"({"events":[]})"),
      // Each event exactly as "turn/update" carries it, in emit order, turns
      // mixed.
      Golden("events of two turns",
             TurnEventBatch{
                 .events = {{.turn_id = "t", .seq = 1, .type = "token", .token = "a"},
                            {.turn_id = "u", .seq = 1, .type = "token", .token = "b"},
                            {.turn_id = "t", .seq = 2, .type = "thinking", .thinking = "c"}}},
             R"({"events":[{"turn_id":"t","seq":1,"type":"token","token":"a"},)"
             R"({"turn_id":"u","seq":1,"type":"token","token":"b"},)"
             R"({"turn_id":"t","seq":2,"type":"thinking","thinking":"c"}]})"),
      Parses("absent list", R"({})", TurnEventBatch{}),
      Refuses<TurnEventBatch>("list as an object", R"({"events":{}})",
                              R"(member "events": want an array)"),
      Refuses<TurnEventBatch>("event member of the wrong type",
                              R"({"events":[{"turn_id":"t"},{"seq":"2"}]})",
                              R"(member "events[1].seq": want a 64-bit integer)"),
  };
  RunGoldenRows(rows);
}

// Covers the record that reports a turn's status, and the test for statuses that end the turn. The
// two are independent: the writer emits whatever status text it is given, and IsFinalTurnStatus
// alone judges it. Only turn_id and status are written when empty, so a turn without usage shows
// no token counts at all.
TEST(RunnerProtoGolden, TurnLifecycleRecords) {
  // The reasoning_tokens row uses the largest 64-bit value, 9223372036854775807. It has to survive
  // writing and reading exactly; a detour through a double would round it to 9223372036854775808
  // and fail. In the failed row, wire_error holds just its message, because an unset normalized
  // record and provider name are left out. The error text is repeated in both places, so a reader
  // of either member finds it.
  const GoldenRow rows[] = {
      Golden("empty", TurnLifecycle{}, R"({"turn_id":"","status":""})"),
      Golden("completed with usage",
             TurnLifecycle{.turn_id = "t",
                           .status = "completed",
                           .input_tokens = 1200,
                           .output_tokens = 340,
                           .cache_read_tokens = 1000,
                           .cache_write_tokens = 200,
                           .reasoning_tokens = INT64_MAX,
                           .process_id = "p1"},
             R"({"turn_id":"t","status":"completed","input_tokens":1200,"output_tokens":340,)"
             R"("cache_read_tokens":1000,"cache_write_tokens":200,)"
             R"("reasoning_tokens":9223372036854775807,"process_id":"p1"})"),
      Golden("completed in an agent session",
             TurnLifecycle{.turn_id = "t",
                           .status = "completed",
                           .process_id = "acp_1",
                           .acp_session_id = "sess_1"},
             R"({"turn_id":"t","status":"completed","process_id":"acp_1",)"
             R"("acp_session_id":"sess_1"})"),
      Golden("failed with the structured error",
             TurnLifecycle{.turn_id = "t",
                           .status = "failed",
                           .error = "ACP turn failed",
                           .wire_error = WireError{.message = "ACP turn failed"}},
             R"({"turn_id":"t","status":"failed","error":"ACP turn failed",)"
             R"("wire_error":{"message":"ACP turn failed"}})"),
      // Written as sent; whether it ends the turn is decided by the reader.
      Golden("status with one l", TurnLifecycle{.turn_id = "t", .status = "canceled"},
             R"({"turn_id":"t","status":"canceled"})"),
  };
  RunGoldenRows(rows);

  // The match is exact, with no trimming and no case folding: " failed" and "Completed" are not
  // final. "canceled" is not final either, although "cancelled" is, so a sender that uses the
  // short spelling does not end the turn by this test. Empty and unfinished statuses such as
  // "running" count as not final.
  struct Case {
    const char* status;
    // C++ reserves final only in certain declarations, so it is a legal field name here.
    bool final;
  } statuses[] = {{"completed", true},  {"cancelled", true}, {"failed", true}, {"canceled", false},
                  {"Completed", false}, {" failed", false},  {"", false},      {"running", false}};
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong statuses.
  for (const auto& tc : statuses) EXPECT_EQ(IsFinalTurnStatus(tc.status), tc.final) << tc.status;
}

// Fixes what the reader forgives and what it rejects. Unknown keys, missing members and null are
// accepted, and each leaves the default in place. A null tool_locations therefore reads as absent,
// not as an empty list, while "messages":[] stays present and empty. A value of the wrong type is
// refused even where a conversion looks obvious: "12" for a count, "true" for a flag, or a single
// message object where a list is wanted.
TEST(RunnerProtoGolden, TurnDecoding) {
  // Raw members lose their spacing but keep their key order: { "b" : 1, "a" : [true, null] }
  // becomes {"b":1,"a":[true,null]}. This relies on ParseWire using the ordered parser, since
  // sorted keys would put a first. Number checks are one-sided: an integer 3 is fine for
  // total_cost, but 1.5 is refused for seq. Reading a cost does not set has_total_cost, as the
  // expected record shows. Error paths mix list indexes and names, as in
  // tool_locations[0].range.start.line, so a fault deep in a record can be located from the
  // message.
  const GoldenRow rows[] = {
      Parses("notification without params: dispatch", "null", DispatchTurn{}),
      Parses("notification without params: event", "null", TurnEvent{}),
      Parses("unknown keys and a null list",
             R"({"turn_id":"t","seq":1,"type":"token","token":"a","future":{"x":[1]},)"
             R"("tool_locations":null,"plan":null})",
             TurnEvent{.turn_id = "t", .seq = 1, .type = "token", .token = "a"}),
      Parses("dispatch with an empty message list and null records",
             R"({"turn_id":"t","messages":[],"scope":null,"project":null,"acp_provider":null})",
             DispatchTurn{.turn_id = "t", .messages = std::vector<LLMMessage>{}}),
      // Raw members are read back as their compact JSON text.
      Parses("raw input in other spacing", R"({"tool_input": { "b" : 1, "a" : [true, null] }})",
             TurnEvent{.tool_input = {R"({"b":1,"a":[true,null]})"}}),
      Parses("cost sent as an integer", R"({"total_cost":3})", TurnEvent{.total_cost = 3}),
      Refuses<DispatchTurn>("scope member of the wrong type", R"({"scope":{"turn_id":1}})",
                            R"(member "scope.turn_id": want a string, got an integer)"),
      Refuses<DispatchTurn>("messages as an object", R"({"messages":{"role":"user"}})",
                            R"(member "messages": want an array, got an object)"),
      Refuses<DispatchTurn>("attachment data that is not base64",
                            R"({"messages":[{"role":"user","attachments":[{"data":"%%"}]}]})",
                            R"(member "messages[0].attachments[0].data")"),
      Refuses<DispatchTurn>("project as a string", R"({"project":"wp"})",
                            R"(member "project": want an object, got a string)"),
      Refuses<DispatchTurn>("debug flag as text", R"({"enable_acp_debug":"true"})",
                            R"(member "enable_acp_debug": want a boolean, got a string)"),
      Refuses<TurnEvent>("seq as a float", R"({"seq":1.5})",
                         R"(member "seq": want a 64-bit integer, got a number)"),
      Refuses<TurnEvent>("location position of the wrong type",
                         R"({"tool_locations":[{"path":"a","range":{"start":{"line":"3"}}}]})",
                         R"(member "tool_locations[0].range.start.line": want a 64-bit integer)"),
      Refuses<TurnEvent>("cost as text", R"({"total_cost":"0.5"})",
                         R"(member "total_cost": want a number, got a string)"),
      Refuses<TurnLifecycle>("structured error message of the wrong type",
                             R"({"wire_error":{"message":["x"]}})",
                             R"(member "wire_error.message": want a string, got an array)"),
      Refuses<TurnLifecycle>("tokens as text", R"({"input_tokens":"12"})",
                             R"(member "input_tokens": want a 64-bit integer, got a string)"),
  };
  // Each refused text must be well-formed JSON. ParseWire reports malformed text as a failure of
  // its own and passes on null, which would then decode to a default record.
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
