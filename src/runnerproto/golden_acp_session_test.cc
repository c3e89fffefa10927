/*
 * Checks the JSON form of the records for agent sessions by tables of rows. The first test pairs
 * records with their exact text, which fixes key order, omitted members and the difference between
 * null, empty and absent. The second takes the stored form of a chat's picks through writing and
 * parsing, and the third feeds hand-written JSON to the reader, expecting either a record or an
 * error that names the faulty member. Rows for different record types share one row type, and the
 * two tables go through RunGoldenRows, so a new case is usually just one more row.
 */
#include <gtest/gtest.h>

#include "runnerproto/acp_session.h"
#include "runnerproto/golden_test_util.h"

namespace velmora::runnerproto {
namespace {

const base::TimePoint kAt = base::FromUnixMilli(1766000000123);  // 2025-12-17T19:33:20.123Z

// The rows hold three kinds of emptiness apart. A required member is written even in a default
// record, as the three keys of an empty connect request show. An optional member that is unset has
// no key at all. The snapshot's commands and config_options are in between: unset they are written
// as null, and set to an empty vector as []. The same goes for nested records: an unset steering
// is absent, while a default one appears with available false. Changing a member from one kind to
// another changes the wire and breaks a row here.
TEST(RunnerProtoGolden, ACPSessionRecords) {
  // Neighbouring raw strings join into one text without spaces or line breaks, so a split may fall
  // anywhere, and a new member must be put in the text exactly where the writer puts it.
  // Designated initializers must follow the field order of the struct. In the auth discover reply,
  // env is filled with Z_KEY first but expected with A_KEY first, as map keys come out sorted. The
  // data of its first message is JSON carried as a string, hence the escaped quotes. Its second
  // message sets no time, and that is written as year 1 instead of being left out.
  const GoldenRow rows[] = {
      Golden("connect: required members only", ConnectACPSessionRequest{},
             R"({"chat_id":"","workspace_id":"","provider":""})"),
      Golden(
          "connect: workflow agent with launch spec and policy",
          ConnectACPSessionRequest{.chat_id = "chat_1",
                                   .workspace_id = "ws_1",
                                   .account_id = "acc_1",
                                   .provider = "coder",
                                   .mcp_token = "tok",
                                   .working_dir = "/w",
                                   .enable_acp_debug = true,
                                   .resume_acp_session_id = "sess_9",
                                   .acp_provider = ACPProviderSpec{.name = "coder",
                                                                   .command = "npx",
                                                                   .args = {"-y", "coder"},
                                                                   .env_vars = {"A=1"},
                                                                   .channel = "npx"},
                                   .session_kind = "workflow_agent",
                                   .workflow_instance_id = "wi_1",
                                   .workflow_id = "wf_1",
                                   .agent_name = "reviewer",
                                   .system_prompt = "be brief",
                                   .tool_names = {"read", "write"},
                                   .acp_policy = ACPPolicyWire{.builtin_tools_mode = "whitelist",
                                                               .builtin_tools_allow = {"Read"}}},
          R"({"chat_id":"chat_1","workspace_id":"ws_1","account_id":"acc_1","provider":"coder",)"
          R"("mcp_token":"tok","working_dir":"/w","enable_acp_debug":true,)"
          R"("resume_acp_session_id":"sess_9","acp_provider":{"name":"coder","command":"npx",)"
          R"("args":["-y","coder"],"env_vars":["A=1"],"channel":"npx"},)"
          R"("session_kind":"workflow_agent","workflow_instance_id":"wi_1","workflow_id":"wf_1",)"
          R"("agent_name":"reviewer","system_prompt":"be brief","tool_names":["read","write"],)"
          R"("acp_policy":{"builtin_tools_mode":"whitelist","builtin_tools_allow":["Read"]}})"),
      // A chat without an agent process: no process, and both lists null.
      Golden("snapshot: no agent process", ACPSessionStateSnapshot{.chat_id = "chat_1"},
             R"({"chat_id":"chat_1","active":false,"commands":null,"config_options":null})"),
      Golden("snapshot: empty lists are [] and empty nested records are {}",
             ACPSessionStateSnapshot{.chat_id = "c",
                                     .steering = ACPSteeringCapability{},
                                     .modes = ACPSessionModes{},
                                     .commands = std::vector<ACPAvailableCommand>{},
                                     .config_options = std::vector<ACPConfigOption>{}},
             R"({"chat_id":"c","active":false,"steering":{"available":false},)"
             R"("modes":{"current_mode_id":"","available_modes":null},"commands":[],)"
             R"("config_options":[]})"),
      Golden(
          "snapshot: every member",
          ACPSessionStateSnapshot{
              .runner_id = "local",
              .chat_id = "chat_1",
              .workspace_id = "ws_1",
              .seq = 7,
              .active = true,
              .process = ACPSessionProcessStatus{.process_id = "p1",
                                                 .session_id = "s1",
                                                 .provider_name = "coder",
                                                 .state = "ready"},
              .agent_info = ACPAgentInfo{.name = "Coder", .version = "1.2"},
              .steering = ACPSteeringCapability{.available = false, .reason = "no_active_turn"},
              .modes = ACPSessionModes{.current_mode_id = "ask",
                                       .available_modes =
                                           std::vector<ACPSessionMode>{
                                               {.id = "ask", .name = "Ask"},
                                               {.id = "code", .name = "Code", .description = "d"}}},
              .models =
                  ACPSessionModels{.current_model_id = "m1",
                                   .available_models = std::vector<ACPModelInfo>{{.model_id = "m1",
                                                                                  .name = "One"}}},
              .commands =
                  std::vector<ACPAvailableCommand>{
                      {.name = "plan", .description = "make a plan"},
                      {.name = "test",
                       .description = "run tests",
                       .input = ACPAvailableCommandInput{.hint = "filter"}}},
              .config_options =
                  std::vector<ACPConfigOption>{
                      {.id = "effort",
                       .name = "Effort",
                       .category = "model",
                       .type = "select",
                       .current_value = "high",
                       .options = {{.value = "high", .name = "High"},
                                   {.value = "low", .name = "Low", .description = "fast"}}}}},
          R"({"runner_id":"local","chat_id":"chat_1","workspace_id":"ws_1","seq":7,"active":true,)"
          R"("process":{"process_id":"p1","session_id":"s1","provider_name":"coder",)"
          R"("state":"ready"},"agent_info":{"name":"Coder","version":"1.2"},)"
          R"("steering":{"available":false,"reason":"no_active_turn"},)"
          R"("modes":{"current_mode_id":"ask","available_modes":[{"id":"ask","name":"Ask"},)"
          R"({"id":"code","name":"Code","description":"d"}]},)"
          R"("models":{"current_model_id":"m1","available_models":[{"model_id":"m1","name":"One"}]},)"
          R"("commands":[{"name":"plan","description":"make a plan"},{"name":"test",)"
          R"("description":"run tests","input":{"hint":"filter"}}],)"
          R"("config_options":[{"id":"effort","name":"Effort","category":"model","type":"select",)"
          R"("current_value":"high","options":[{"value":"high","name":"High"},)"
          R"({"value":"low","name":"Low","description":"fast"}]}]})"),
      Golden("connect: the chat's picks",
             ConnectACPSessionRequest{
                 .chat_id = "c",
                 .provider = "coder",
                 .chat_picks = ACPChatPicks{.provider = "coder",
                                            .mode_id = "plan",
                                            .config_options = {{"mode", "read-only"}}}},
             R"({"chat_id":"c","workspace_id":"","provider":"coder","chat_picks":)"
             R"({"provider":"coder","mode_id":"plan","config_options":{"mode":"read-only"}}})"),
      Golden("snapshot: the picks the runner holds",
             ACPSessionStateSnapshot{
                 .chat_id = "c", .chat_picks = ACPChatPicks{.provider = "coder", .model_id = "m2"}},
             R"({"chat_id":"c","active":false,"commands":null,"config_options":null,)"
             R"("chat_picks":{"provider":"coder","model_id":"m2"}})"),
      Golden("setters", SetACPSessionConfigOptionRequest{.chat_id = "c", .config_id = "effort"},
             R"({"chat_id":"c","config_id":"effort","value":""})"),
      Golden("mode setter", SetACPSessionModeRequest{.chat_id = "c", .mode_id = "code"},
             R"({"chat_id":"c","mode_id":"code"})"),
      Golden("state request", ACPSessionStateRequest{.chat_id = "c"}, R"({"chat_id":"c"})"),
      // Absent leaves a runner-wide setting as it is, so it must not be
      // confused with false or 0.
      Golden("runtime config: nothing to change", SetACPRuntimeConfigRequest{}, R"({})"),
      Golden("runtime config: debug off and idle reaping off",
             SetACPRuntimeConfigRequest{.debug_enabled = false, .idle_timeout_seconds = 0},
             R"({"debug_enabled":false,"idle_timeout_seconds":0})"),
      Golden("runtime config: a negative idle time travels as sent",
             SetACPRuntimeConfigRequest{.idle_timeout_seconds = -5},
             R"({"idle_timeout_seconds":-5})"),
      Golden("debug switch off is written", SetACPDebugEnabledRequest{}, R"({"enabled":false})"),
      Golden("auth discover: custom agent",
             DiscoverACPAuthMethodsRequest{
                 .provider = "mine",
                 .acp_provider = ACPProviderSpec{.name = "mine", .command = "/bin/a"}},
             R"({"provider":"mine","acp_provider":{"name":"mine","command":"/bin/a"}})"),
      Golden(
          "auth discover reply: methods and captured traffic, the zero time both ways",
          DiscoverACPAuthMethodsResponse{.provider = "coder",
                                         .auth_methods = {{.type = "env_var",
                                                           .args = {"--login"},
                                                           .env = {{"Z_KEY", ""}, {"A_KEY", "x"}},
                                                           .name = "API key"}},
                                         .debug_messages = {{.id = "1",
                                                             .timestamp = kAt,
                                                             .direction = "outgoing",
                                                             .process_id = "p",
                                                             .data = R"({"jsonrpc":"2.0"})"},
                                                            {.id = "2"}}},
          R"({"provider":"coder","auth_methods":[{"type":"env_var","args":["--login"],)"
          R"("env":{"A_KEY":"x","Z_KEY":""},"name":"API key"}],"debug_messages":[{"id":"1",)"
          R"("timestamp":"2025-12-17T19:33:20.123Z","direction":"outgoing","process_id":"p",)"
          R"("data":"{\"jsonrpc\":\"2.0\"}"},{"id":"2","timestamp":"0001-01-01T00:00:00Z",)"
          R"("direction":"","process_id":"","data":""}]})"),
      Golden("auth discover reply: empty", DiscoverACPAuthMethodsResponse{}, R"({"provider":""})"),
      Golden("stop request", StopACPProcessRequest{.chat_id = "c", .expected_provider = "coder"},
             R"({"chat_id":"c","expected_provider":"coder"})"),
      Golden("stop reply: nothing to stop",
             StopACPProcessResponse{.chat_id = "c", .skipped_reason = "no_process"},
             R"({"stopped":false,"chat_id":"c","skipped_reason":"no_process"})"),
      Golden("stop reply: stopped",
             StopACPProcessResponse{.stopped = true,
                                    .chat_id = "c",
                                    .provider_name = "coder",
                                    .process_id = "p",
                                    .acp_session_id = "s",
                                    .state = "stopped"},
             R"({"stopped":true,"chat_id":"c","provider_name":"coder","process_id":"p",)"
             R"("acp_session_id":"s","state":"stopped"})"),
  };
  // The helpers have already turned records of many types into plain GoldenRow values, which is
  // why a single array and a single call can serve them.
  RunGoldenRows(rows);
}

// The stored text of a chat's picks: what it wrote reads back; an empty,
// broken or provider-less text (a chat of before, a hand-edited row) reads
// as no picks.
TEST(RunnerProtoGolden, ChatPicksStoredText) {
  // Provider, mode, model and one option are all filled, so that losing one of them on the way to
  // text or back makes the comparison below fail. The provider is needed for the parse to give a
  // result at all.
  const ACPChatPicks picks{.provider = "coder",
                           .mode_id = "plan",
                           .model_id = "m2",
                           .config_options = {{"effort", "high"}}};
  // The parse result is an optional compared directly with a plain record. That is true only if it
  // holds a value and the value equals picks, so a parse that yields nothing fails here as well
  // and needs no check of its own.
  EXPECT_EQ(ParseACPChatPicks(ACPChatPicksText(picks)), picks);
  // The texts fail at different stages. Some are not JSON, such as the lone brace; the array and
  // null are valid JSON but no object; the rest are objects without a usable provider: the key is
  // missing, holds only spaces, or holds a number. A mode alone is not enough, so picks are kept
  // or dropped as a whole. Null here means no picks, unlike in the decoding table below, where a
  // null in place of a whole snapshot reads as the empty record.
  for (const char* text : {"", "  ", "{", "[]", "null", R"({"mode_id":"plan"})",
                           R"({"provider":"  ","mode_id":"plan"})", R"({"provider":1})"}) {
    // Each round fails on the same source line, so the text is added to the failure message to
    // tell the rounds apart. The trace ends with the loop body and does not leak into the next
    // round.
    SCOPED_TRACE(text);
    // EXPECT and not ASSERT, so one text that is wrongly accepted does not keep the remaining ones
    // from being tried.
    EXPECT_FALSE(ParseACPChatPicks(text).has_value());
  }
}

// Reading is lenient about what is there and strict about its type. Unknown keys are skipped, also
// inside nested records and list elements, and a null member counts as missing, so a peer may send
// more or less than this side knows. A value of the wrong type is refused and not converted: the
// text "7" is no integer for seq, 1.5 is none for the idle time, and the text "false" is no
// boolean.
TEST(RunnerProtoGolden, ACPSessionDecoding) {
  // Parses takes the record type from the expected value; Refuses has no such value, so the type
  // is named in angle brackets. An error gives the path to the bad member, with list positions
  // counted from 0: in the nested case the first option of the second config option is wrong,
  // hence config_options[1].options[0].value. A map entry adds its key, as in env.K. When the
  // outermost value itself is wrong there is no member to name, so that row's message has no path.
  // The zero time is recognised with a fraction and an offset too and leaves the timestamp unset.
  const GoldenRow rows[] = {
      Parses("unknown keys are ignored, at every level",
             R"({"chat_id":"c","future":{"x":[1]},"active":true,)"
             R"("process":{"state":"ready","pid":12},"commands":[{"name":"n","extra":true}]})",
             ACPSessionStateSnapshot{.chat_id = "c",
                                     .active = true,
                                     .process = ACPSessionProcessStatus{.state = "ready"},
                                     .commands = std::vector<ACPAvailableCommand>{{.name = "n"}}}),
      Parses("null members read as absent",
             R"({"chat_id":"c","process":null,"modes":null,"commands":null,"seq":null})",
             ACPSessionStateSnapshot{.chat_id = "c"}),
      Parses("a notification without params is the empty record", "null",
             ACPSessionStateSnapshot{}),
      Parses("an offset or fractional zero time is unset",
             R"({"debug_messages":[{"id":"1","timestamp":"0001-01-01T00:00:00.000+00:00"}]})",
             DiscoverACPAuthMethodsResponse{.debug_messages = {{.id = "1"}}}),
      Parses("runtime config: null is absent", R"({"debug_enabled":null})",
             SetACPRuntimeConfigRequest{}),
      Refuses<ACPSessionStateSnapshot>(
          "wrong type names the nested key",
          R"({"chat_id":"c","config_options":[{"id":"a"},)"
          R"({"id":"b","options":[{"value":1}]}]})",
          R"(member "config_options[1].options[0].value": want a string)"),
      Refuses<ACPSessionStateSnapshot>("seq must be an integer", R"({"seq":"7"})",
                                       R"(member "seq": want a 64-bit integer, got a string)"),
      Refuses<ACPSessionStateSnapshot>("a nested record must be an object", R"({"modes":[]})",
                                       R"(member "modes": want an object, got an array)"),
      Refuses<SetACPRuntimeConfigRequest>(
          "optional boolean type", R"({"debug_enabled":"false"})",
          R"(member "debug_enabled": want a boolean, got a string)"),
      Refuses<SetACPRuntimeConfigRequest>(
          "optional integer type", R"({"idle_timeout_seconds":1.5})",
          R"(member "idle_timeout_seconds": want a 64-bit integer)"),
      Refuses<DiscoverACPAuthMethodsResponse>("map values must be strings",
                                              R"({"auth_methods":[{"type":"t","env":{"K":1}}]})",
                                              R"(member "auth_methods[0].env.K": want a string)"),
      Refuses<DiscoverACPAuthMethodsResponse>("a time that is not a time",
                                              R"({"debug_messages":[{"timestamp":"soon"}]})",
                                              R"(member "debug_messages[0].timestamp")"),
      Refuses<ConnectACPSessionRequest>("params must be an object", R"(["chat_1"])",
                                        "want an object, got an array"),
  };
  // Accepting and refusing rows run through the same call as the exact-text rows of the first
  // test, so what a row expects is settled by the helper that built it and not by the table it
  // stands in.
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
