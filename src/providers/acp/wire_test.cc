/*
 * Feeds literal JSON to the wire decoders and compares encoder output with exact text, so that
 * member names, member order and presence rules are all pinned. Most tests walk a table of cases,
 * with SCOPED_TRACE naming the row that failed. Checks that guard a later dereference use ASSERT
 * and the rest use EXPECT, so one wrong field does not hide the others. The last test leaves the
 * codecs and drives a running Client over two pipes to read the bytes it writes.
 */
#include "providers/acp/wire.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json.h"
#include "providers/acp/client.h"

namespace velmora::acp {
namespace {

// A literal that does not parse records a failure with its text and yields a JSON null. The test
// then goes on with that null, since a helper that returns a value cannot use ASSERT.
nlohmann::json WireJ(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

// WireJson keeps members in the order the encoder added them, so comparing this text checks order
// as well as content.
std::string Dump(const WireJson& j) { return base::DumpJSON(j); }

// The current member replaces the legacy one whole and the two are not merged. In the second row
// "mcp" has http and "mcpCapabilities" has sse, and the result is http false, sse true. A null
// "mcpCapabilities" counts as missing, so the third row falls back to "mcp".
TEST(ACPWireCodecTest, AgentCapabilitiesTakeLegacyMCP) {
  struct Case {
    const char* json;
    bool has_mcp;
    bool http;
    bool sse;
  };
  const Case cases[] = {
      {R"({"mcp":{"http":true}})", true, true, false},
      {R"({"mcp":{"http":true},"mcpCapabilities":{"sse":true}})", true, false, true},
      {R"({"mcp":{"http":true},"mcpCapabilities":null})", true, true, false},
      {R"({})", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto caps = DecodeAgentCapabilities(WireJ(c.json));
    ASSERT_TRUE(caps.has_value());
    // Must stop the test on a mismatch, because the checks below dereference the optional when the
    // row expects one.
    ASSERT_EQ(caps->mcp_capabilities.has_value(), c.has_mcp);
    if (c.has_mcp) {
      EXPECT_EQ(caps->mcp_capabilities->http, c.http);
      EXPECT_EQ(caps->mcp_capabilities->sse, c.sse);
    }
  }
  // A string where a boolean belongs fails the whole decode, even inside the legacy member.
  EXPECT_FALSE(DecodeAgentCapabilities(WireJ(R"({"mcp":{"http":"yes"}})")).has_value());
}

// The "list" member accepts several shapes: null, false or no member mean the agent cannot list,
// while true or an object, empty or with unknown members, means it can. A number, a string or an
// array is an error rather than a "no".
TEST(ACPWireCodecTest, SessionListCapabilityAndItsFailure) {
  struct Case {
    const char* list;  // nullptr: member absent
    bool ok;
    bool present;
  };
  const Case cases[] = {
      {nullptr, true, false}, {"null", true, false},    {"false", true, false},
      {"true", true, true},   {"{}", true, true},       {R"({"x":1})", true, true},
      {"1", false, false},    {R"("x")", false, false}, {"[]", false, false},
  };
  for (const Case& c : cases) {
    // The row's text is spliced in unquoted, so "1" gives {"sessionCapabilities":{"list":1}} and
    // the string case has to bring its own quotes. The nullptr row builds an object without the
    // member, which is a different input from "null".
    std::string caps = c.list ? std::string(R"({"sessionCapabilities":{"list":)") + c.list + "}}"
                              : std::string(R"({"sessionCapabilities":{}})");
    std::string result = R"({"protocolVersion":1,"agentCapabilities":)" + caps + "}";
    SCOPED_TRACE(result);
    auto r = DecodeInitializeResult(WireJ(result));
    // Decoding goes through the whole initialize result, so this also shows that an error two
    // levels down reaches the outer caller and is not dropped on the way.
    ASSERT_EQ(r.has_value(), c.ok);
    // A failed result holds no value, so the row must end before the dereference below.
    if (!c.ok) continue;
    EXPECT_EQ(r->agent_capabilities->session_capabilities->list.has_value(), c.present);
  }
}

// Decoding leaves a missing type empty, and filling in "agent" is the separate job of
// NormalizeAuthMethods. A caller that skips that step sees the empty type.
TEST(ACPWireCodecTest, AuthMethodsAndSteeringFlag) {
  auto r =
      DecodeInitializeResult(WireJ(R"({"authMethods":[{"type":"   ","name":"a"},{"type":"x"}]})"));
  ASSERT_TRUE(r.has_value());
  auto norm = NormalizeAuthMethods(r->auth_methods);
  ASSERT_EQ(norm.size(), 2u);
  // The input type was three spaces, so a type of nothing but whitespace counts as blank, not just
  // an empty one.
  EXPECT_EQ(norm[0].type, "agent");
  EXPECT_EQ(norm[1].type, "x");
  EXPECT_TRUE(NormalizeAuthMethods({}).empty());

  // The method's id is what names it to the agent: it is kept both ways.
  auto with_id = DecodeInitializeResult(
      WireJ(R"({"authMethods":[{"id":"claude-login","name":"Log in with Claude"}]})"));
  ASSERT_TRUE(with_id.has_value());
  ASSERT_EQ(with_id->auth_methods.size(), 1u);
  EXPECT_EQ(with_id->auth_methods[0].id, "claude-login");
  // "type" is written even when empty, while the next check shows that an empty id and name are
  // left out.
  EXPECT_EQ(AuthMethodToJSON(with_id->auth_methods[0]).dump(),
            R"({"id":"claude-login","type":"","name":"Log in with Claude"})");
  EXPECT_EQ(AuthMethodToJSON({.type = "agent"}).dump(), R"({"type":"agent"})");

  // Only a JSON true turns steering on. The string "yes", or a "_meta" that is not an object,
  // gives false without an error.
  EXPECT_TRUE(DecodeSteeringSupported(WireJ(R"({"_meta":{"steering":{"supported":true}}})")));
  EXPECT_FALSE(DecodeSteeringSupported(WireJ(R"({"_meta":"nope"})")));
  EXPECT_FALSE(DecodeSteeringSupported(WireJ(R"({"_meta":{"steering":{"supported":"yes"}}})")));
  // A _meta that does not decode leaves steering off, the result stays good.
  EXPECT_TRUE(DecodeInitializeResult(WireJ(R"({"protocolVersion":1,"_meta":"nope"})")).has_value());
}

// Each row holds the finished encoding beside the complete text expected, so an added, missing or
// reordered member fails the row. A deliberate change to the wire form has to be made here as
// well.
TEST(ACPWireCodecTest, GoldenEncodings) {
  struct Case {
    const char* what;
    WireJson got;
    const char* want;
  };
  // Fields set to "ignored" prove that the server type picks the form: the sse row drops its
  // command, and the local row drops its url. Empty lists are told apart from unset ones: `tools`
  // set to an empty list gives "tools":[], while unset tools leave "options" as {}. In the
  // initialize row the empty title disappears.
  const Case cases[] = {
      {"remote http without headers",
       EncodeMCPServerConfig({.name = "t", .type = "http", .url = "http://h/x"}),
       R"({"type":"http","name":"t","url":"http://h/x","headers":[]})"},
      {"remote sse with a header",
       EncodeMCPServerConfig({.name = "t",
                              .type = "sse",
                              .command = "ignored",
                              .url = "u",
                              .headers = {{"Authorization", "Bearer x"}}}),
       R"({"type":"sse","name":"t","url":"u","headers":[{"name":"Authorization","value":"Bearer x"}]})"},
      {"local stdio", EncodeMCPServerConfig({.name = "l", .type = "stdio", .command = "run"}),
       R"({"name":"l","command":"run","args":[],"env":[]})"},
      {"local without type",
       EncodeMCPServerConfig(
           {.name = "l", .command = "run", .args = {"-v"}, .env = {{"A", "1"}}, .url = "ignored"}),
       R"({"name":"l","command":"run","args":["-v"],"env":[{"name":"A","value":"1"}]})"},
      {"prompt text wins", EncodeSessionSystemPrompt({"A", "B"}), R"("A")"},
      {"prompt append", EncodeSessionSystemPrompt({"", "B"}), R"({"append":"B"})"},
      {"prompt empty", EncodeSessionSystemPrompt({"", ""}), R"("")"},
      {"session/new without servers", EncodeSessionNewParams({.cwd = "/w"}),
       R"({"cwd":"/w","mcpServers":[]})"},
      {"session/new meta",
       EncodeSessionNewParams(
           {.cwd = "/w",
            .meta = SessionNewMeta{.system_prompt = SessionSystemPrompt{"", "more"},
                                   .disable_built_in_tools = true,
                                   .claude_code = ClaudeCodeMeta{ClaudeCodeOptions{
                                       .tools = std::vector<std::string>{}}}}}),
       R"({"cwd":"/w","mcpServers":[],"_meta":{"systemPrompt":{"append":"more"},"disableBuiltInTools":true,"claudeCode":{"options":{"tools":[]}}}})"},
      {"claude options without tools",
       EncodeSessionNewParams(
           {.cwd = "/w",
            .meta = SessionNewMeta{.claude_code = ClaudeCodeMeta{ClaudeCodeOptions{}}}}),
       R"({"cwd":"/w","mcpServers":[],"_meta":{"claudeCode":{"options":{}}}})"},
      {"cancelled permission outcome", EncodeRequestPermissionResult({.outcome = "cancelled"}),
       R"({"outcome":{"outcome":"cancelled"}})"},
      {"selected permission outcome",
       EncodeRequestPermissionResult({.outcome = "selected", .option_id = "allow"}),
       R"({"outcome":{"outcome":"selected","optionId":"allow"}})"},
      {"initialize",
       EncodeInitializeParams(
           {.client_capabilities =
                ClientCapabilities{.fs = FSCapabilities{true, true}, .terminal = true},
            .client_info = ClientInfo{"velmora", "", "1"}}),
       R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true},"clientInfo":{"name":"velmora","version":"1"}})"},
      {"set mode", EncodeSetModeParams("s", "code"), R"({"sessionId":"s","modeId":"code"})"},
      {"set model", EncodeSetModelParams("s", "m"), R"({"sessionId":"s","modelId":"m"})"},
      {"set option", EncodeSetConfigOptionParams("s", "effort", "high"),
       R"({"sessionId":"s","configId":"effort","value":"high"})"},
      {"load", EncodeLoadSessionParams({.session_id = "s", .cwd = "/w"}),
       R"({"sessionId":"s","cwd":"/w","mcpServers":[]})"},
      {"terminal output", EncodeTerminalOutputResult({.output = "o"}),
       R"({"output":"o","truncated":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Dump(c.got), c.want);
  }
}

// Covers the difference between a member that is absent and one that is there but empty, which the
// session results keep for available commands.
TEST(ACPWireCodecTest, SessionResultsAndHostSupport) {
  auto n =
      DecodeSessionNewResult(WireJ(R"({"sessionId":"s","availableCommands":[],"configOptions":[],
      "models":{"currentModelId":"m","availableModels":[{"modelId":"m","name":"M"}]}})"));
  ASSERT_TRUE(n.has_value());
  ASSERT_TRUE(n->available_commands.has_value());  // present though empty
  EXPECT_TRUE(n->available_commands->empty());
  EXPECT_EQ(n->models->available_models.size(), 1u);
  // The same field without the member in the reply: no value at all, where the reply above gave an
  // empty list.
  EXPECT_FALSE(
      DecodeSessionNewResult(WireJ(R"({"sessionId":"s"})"))->available_commands.has_value());
  // A load result has no session id to require, so a reply with only "modes" decodes.
  auto load =
      DecodeLoadSessionResult(WireJ(R"({"modes":{"currentModeId":"a","availableModes":[]}})"));
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(load->modes->current_mode_id, "a");

  // The arrow goes through the Result, so has_value() here asks the inner optional. Null and {}
  // both decode without error and say that no options were sent.
  EXPECT_FALSE(DecodeSetConfigOptionResult(WireJ("null"))->has_value());
  EXPECT_FALSE(DecodeSetConfigOptionResult(WireJ("{}"))->has_value());
  auto opts = DecodeSetConfigOptionResult(WireJ(R"({"configOptions":[{"id":"effort"}]})"));
  // The outer result is tested first, since asking the inner optional of a failed result would not
  // be valid.
  ASSERT_TRUE(opts.has_value() && opts->has_value());
  // The first star opens the Result and the second the optional, which leaves the vector to index.
  EXPECT_EQ((**opts)[0].id, "effort");

  auto host = DecodeNativeSubagentHost(WireJ(
      R"({"_meta":{"velmora":{"host":{"version":1,"capabilities":["nativeSubagentSessions"]}}}})"));
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->version, 1);
  EXPECT_EQ(host->capabilities, std::vector<std::string>{"nativeSubagentSessions"});
  // A host of the wrong type reads the same as no host at all. The decoder returns a plain
  // optional, so a caller cannot tell the two apart.
  EXPECT_FALSE(
      DecodeNativeSubagentHost(WireJ(R"({"_meta":{"velmora":{"host":"x"}}})")).has_value());
  EXPECT_FALSE(DecodeNativeSubagentHost(WireJ(R"({})")).has_value());
}

// A command's input is decoded leniently and its name strictly. An unusable input must not cost
// the user the command, so those rows still decode and merely have no input.
TEST(ACPWireCodecTest, AvailableCommandInput) {
  struct Case {
    const char* json;
    std::optional<std::string> hint;
  };
  // A hint is trimmed, so "  file  " becomes "file", and a hint of three spaces trims to nothing
  // and counts as no hint. A number in place of the input object or of the hint is passed over in
  // the same way.
  const Case cases[] = {
      {R"({"name":"a","input":null})", std::nullopt},
      {R"({"name":"a","input":3})", std::nullopt},
      {R"({"name":"a","input":{"hint":"   "}})", std::nullopt},
      {R"({"name":"a","input":{"hint":7}})", std::nullopt},
      {R"({"name":"a","input":{"hint":"  file  "}})", "file"},
      {R"({"name":"a"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cmd = DecodeAvailableCommand(WireJ(c.json));
    ASSERT_TRUE(cmd.has_value());
    // Without a usable hint the whole input is absent, rather than present with an empty hint.
    EXPECT_EQ(cmd->input.has_value(), c.hint.has_value());
    if (c.hint) {
      EXPECT_EQ(cmd->input->hint, *c.hint);
    }
  }
  // The name gets no such leniency: a number there fails the command.
  EXPECT_FALSE(DecodeAvailableCommand(WireJ(R"({"name":1})")).has_value());
}

// An update has to tell "locations not mentioned" from "locations cleared" and from a new list,
// which the plain vector cannot show because it is empty in the first two cases and for [] as
// well.
TEST(ACPWireCodecTest, ThreeStateLocations) {
  struct Case {
    const char* json;
    bool set;
    bool null;
    size_t n;
  };
  // `set` means the member was there, so a null gives set and null both true, while [] gives set
  // alone. Only the last row has entries.
  const Case cases[] = {
      {R"({"toolCallId":"t"})", false, false, 0},
      {R"({"toolCallId":"t","locations":null})", true, true, 0},
      {R"({"toolCallId":"t","locations":[]})", true, false, 0},
      {R"({"toolCallId":"t","locations":[{"path":"/a"},{"path":"/b"}]})", true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto u = DecodeToolCallRecord(WireJ(c.json), true);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->location_state.set, c.set);
    EXPECT_EQ(u->location_state.null, c.null);
    EXPECT_EQ(u->location_state.value.size(), c.n);
    // For an update the plain list is filled along with the state, so both must hold the same
    // number of entries.
    EXPECT_EQ(u->locations.size(), c.n);
    // The permission record keeps the same three states for its event.
    auto info = DecodeToolCallInfo(WireJ(c.json));
    ASSERT_TRUE(info.has_value());
    // Compares the whole state, so the permission path and the update path must agree on the paths
    // as well as on the flags.
    EXPECT_EQ(DecodeToolCallLocations(info->locations), u->location_state);
  }
  // Wrong types still fail: first a path that is a number, then an object where the list belongs.
  EXPECT_FALSE(DecodeToolCallRecord(WireJ(R"({"locations":[{"path":1}]})"), true).has_value());
  EXPECT_FALSE(DecodeToolCallInfo(WireJ(R"({"locations":{"path":"a"}})")).has_value());
}

// Decodes a full request and follows its parts into the record: the options, the tool call and the
// diff that sits beside the tool call rather than inside it.
TEST(ACPWireCodecTest, PermissionRequestCarriesTheWireDiff) {
  auto p = DecodeRequestPermissionParams(WireJ(R"({"sessionId":"s","options":[
      {"optionId":"ok","name":"Allow","kind":"allow_once"}],
      "toolCall":{"toolCallId":"t","title":"Edit","status":"pending",
                  "content":[{"type":"diff","path":"/a","newText":"n"}],"rawInput":null},
      "diff":{"filePath":"/a","oldContent":"","newContent":"n","isNewFile":true}})"));
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->diff.has_value());
  EXPECT_EQ(p->diff->file_path, "/a");
  EXPECT_TRUE(p->diff->is_new_file);
  ASSERT_EQ(p->options.size(), 1u);
  // The wire calls this member "optionId", and the record keeps it as `id`.
  EXPECT_EQ(p->options[0].id, "ok");
  ASSERT_TRUE(p->tool_call.has_value());
  EXPECT_EQ(p->tool_call->status, "pending");
  // The member was present with a null value, so the raw text is the four letters null and not an
  // empty string.
  EXPECT_EQ(p->tool_call->raw_input, "null");
  // The content is kept as JSON text, but not byte for byte. nlohmann::json sorts object members
  // by name, so type, path, newText comes back as newText, path, type.
  EXPECT_EQ(p->tool_call->content, R"([{"newText":"n","path":"/a","type":"diff"}])");
  EXPECT_FALSE(DecodeRequestPermissionParams(WireJ(R"({"options":"x"})")).has_value());
}

// Respond through a real pipe: without result or error the result is an
// empty object; with an error there is no result member.
TEST(ACPWireCodecTest, RespondWritesAnEmptyObjectOrTheErrorAlone) {
  // In each pair index 0 is the read end and 1 the write end. The client therefore gets
  // to_client[0] to read from and from_client[1] to write to, and the test holds the opposite
  // ends.
  int to_client[2], from_client[2];
  ASSERT_EQ(::pipe(to_client), 0);
  ASSERT_EQ(::pipe(from_client), 0);
  {
    Client c(to_client[0], from_client[1], {});
    c.Start();
    // A string id must come back quoted and the number id of the next call bare, since the agent
    // matches replies by the id it sent.
    ASSERT_TRUE(c.Respond(nlohmann::json("req-1"), nullptr, std::nullopt));
    ASSERT_TRUE(c.Respond(nlohmann::json(7), nullptr,
                          jsonrpc::ErrorObject{-32601, "method not found: x", ""}));
    ::close(to_client[1]);
    // The test's write end is closed before this call, so the client's input is at end of file by
    // the time it is stopped.
    c.Stop();
  }
  std::string out;
  char buf[4096];
  // The loop ends when read returns 0, which needs each write end of this pipe closed. The test
  // does not close from_client[1] itself, so it depends on the client having done so by the end of
  // the block above.
  ssize_t n;
  while ((n = ::read(from_client[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(from_client[0]);
  // Replies appear in call order, one JSON object to a line with a closing newline. The empty last
  // field of the error leaves no member behind.
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":\"req-1\",\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"method not "
            "found: x\"}}\n");
}

}  // namespace
}  // namespace velmora::acp
