/*
 * Pins the wire form of the hello handshake, heartbeat, shutdown, scope, lease, result and error
 * records, and also the rules that turn a runner's capability report into accepted names. The
 * first three tests hand arrays of rows to RunGoldenRows; the last two loop over local cases and
 * compare values directly. A report travels in the hello as families of words, and
 * HelloResponseFor answers with dotted names such as "fs.read". Two fixed instants and one full
 * report are shared between tests, so a change to them reaches several expectations.
 */
#include <gtest/gtest.h>

#include "runnerproto/golden_test_util.h"
#include "runnerproto/protocol.h"

namespace velmora::runnerproto {
namespace {

// The milliseconds test that a fraction survives in both directions. The decoding test reads
// 20:33:20.123+01:00 and expects this same value, since one hour is taken off to reach UTC.
const base::TimePoint kIssued = base::FromUnixMilli(1766000000123);   // 2025-12-17T19:33:20.123Z
// Falls on a whole second, so the text has no fraction at all: 19:38:20Z, not 19:38:20.000Z. It is
// 299877 ms after kIssued, which keeps the lease row's expiry later than its issue time.
const base::TimePoint kExpires = base::FromUnixMilli(1766000300000);  // 2025-12-17T19:38:20Z

// What a runner with every service reports.
RunnerCapabilityReport fullReport() {
  // Used twice with different results. The sandbox hello writes these words unchanged and in this
  // order, while the accepted-capabilities test reduces them to 16 names. Several words can give
  // one name, and some give none: the three agent words yield just agent.discover, and the four
  // diagnostics words just diagnostics.read. The family order also differs, as skill comes before
  // agent here but after diagnostics in the accepted list.
  return {
      .project = {"probe", "discover", "materialize"},
      .fs = {"stat", "list", "read", "raw_read", "write", "search", "tasks_read", "tasks_write"},
      .git = {"worktree", "status", "history", "diff", "stage"},
      .terminal = {"open", "input", "resize", "close", "buffer_replay"},
      .command = {"run"},
      .skill = {"list", "resolve", "install"},
      .agent = {"llm", "acp", "discover"},
      .diagnostics = {"session_state", "debug", "project", "processes"}};
}

// An empty hello still writes runner_id, the version and the report, but leaves out the runner
// version, environment, sandbox and connection kind. Inside the report a family without words is
// dropped, so an empty report is {} and the local runner shows just fs and agent. The minor
// version 0 is written, because a version is a pair of numbers with no omitted half.
TEST(RunnerProtoGolden, ProtocolHelloRecords) {
  // HelloResponseFor supplies the heartbeat interval and turn_updates itself: a reply built by
  // hand with just a protocol has neither key, since 0 and false are left out there. It also
  // translates words, so git "status" comes back as "git.read". A runtime config is optional, but
  // once present it writes both of its members, even false and 0. The largest sequence,
  // 9223372036854775807, must be written exactly; going through a double would turn it into
  // ...808.
  const GoldenRow rows[] = {
      // The version and the report are records held by value: always written.
      Golden("hello: empty", RunnerHelloRequest{},
             R"({"runner_id":"","protocol_version":{"major":0,"minor":0},"capabilities":{}})"),
      Golden(
          "hello: local runner",
          RunnerHelloRequest{.runner_id = "local",
                             .protocol_version = kProtocolVersion,
                             .runner_version = "dev",
                             .environment_id = "build-host",
                             .connection_kind = "local",
                             .capabilities = {.fs = {"read", "raw_read"}, .agent = {"llm", "acp"}}},
          R"({"runner_id":"local","protocol_version":{"major":1,"minor":0},)"
          R"("runner_version":"dev","environment_id":"build-host","connection_kind":"local",)"
          R"("capabilities":{"fs":["read","raw_read"],"agent":["llm","acp"]}})"),
      Golden(
          "hello: sandbox runner, every family in order",
          RunnerHelloRequest{.runner_id = "r_9",
                             .protocol_version = kProtocolVersion,
                             .runner_version = "1.4.2",
                             .environment_id = "env_1",
                             .sandbox_id = "sbx_1",
                             .connection_kind = "e2b",
                             .capabilities = fullReport()},
          R"({"runner_id":"r_9","protocol_version":{"major":1,"minor":0},)"
          R"("runner_version":"1.4.2","environment_id":"env_1","sandbox_id":"sbx_1",)"
          R"("connection_kind":"e2b","capabilities":{)"
          R"("project":["probe","discover","materialize"],)"
          R"("fs":["stat","list","read","raw_read","write","search","tasks_read","tasks_write"],)"
          R"("git":["worktree","status","history","diff","stage"],)"
          R"("terminal":["open","input","resize","close","buffer_replay"],)"
          R"("command":["run"],"skill":["list","resolve","install"],)"
          R"("agent":["llm","acp","discover"],)"
          R"("diagnostics":["session_state","debug","project","processes"]}})"),
      // The reply the server sends: 1.0, 30 and never a runtime_config.
      Golden("hello reply: as the server sends it",
             HelloResponseFor({.fs = {"read"}, .git = {"status"}}),
             R"({"protocol":{"major":1,"minor":0},"heartbeat_interval_seconds":30,)"
             R"("accepted_capabilities":["fs.read","git.read"],"turn_updates":true})"),
      Golden("hello reply: nothing accepted leaves the list out", HelloResponseFor({}),
             R"({"protocol":{"major":1,"minor":0},"heartbeat_interval_seconds":30,)"
             R"("turn_updates":true})"),
      // A server that reads one event per notification leaves the member out.
      Parses("hello reply of an older server", R"({"protocol":{"major":1,"minor":0}})",
             RunnerHelloResponse{.protocol = kProtocolVersion}),
      Golden("hello reply: declared runtime config, members always written",
             RunnerHelloResponse{.protocol = kProtocolVersion,
                                 .runtime_config = RunnerRuntimeConfig{}},
             R"({"protocol":{"major":1,"minor":0},)"
             R"("runtime_config":{"debug_enabled":false,"idle_timeout_seconds":0}})"),
      // Times are always written; unset is the zero instant.
      Golden("heartbeat: unset time", RunnerHeartbeat{.runner_id = "r1"},
             R"({"runner_id":"r1","protocol":{"major":0,"minor":0},"sequence":0,)"
             R"("sent_at":"0001-01-01T00:00:00Z"})"),
      Golden("heartbeat: every member",
             RunnerHeartbeat{.runner_id = "r1",
                             .environment_id = "env_1",
                             .protocol = kProtocolVersion,
                             .sequence = INT64_MAX,
                             .sent_at = kIssued,
                             .health = "ok",
                             .capability_checksum = "sha256:ab"},
             R"({"runner_id":"r1","environment_id":"env_1","protocol":{"major":1,"minor":0},)"
             R"("sequence":9223372036854775807,"sent_at":"2025-12-17T19:33:20.123Z",)"
             R"("health":"ok","capability_checksum":"sha256:ab"})"),
      Golden("shutdown: unset time", RunnerShutdown{.runner_id = "r1"},
             R"({"runner_id":"r1","sent_at":"0001-01-01T00:00:00Z"})"),
      Golden("shutdown: every member",
             RunnerShutdown{.runner_id = "r1",
                            .environment_id = "env_1",
                            .reason = "sandbox_stopping",
                            .message = "bye",
                            .sent_at = kExpires},
             R"({"runner_id":"r1","environment_id":"env_1","reason":"sandbox_stopping",)"
             R"("message":"bye","sent_at":"2025-12-17T19:38:20Z"})"),
  };
  // The Parses row for the older server belongs with these rows because it shows the reading side
  // of the same rule: a reply with just a protocol leaves turn_updates false and the interval 0.
  RunGoldenRows(rows);
}

// The same kind of value is treated differently by record. ExecutionScope omits its empty strings,
// so an empty scope is {}, whereas a lease always writes lease_id. A lease's scope is optional:
// unset it disappears, but a present empty scope is written as "scope":{}. The message of a
// WireError is written even when empty, while the message inside its normalized record is left
// out, together with a zero code.
TEST(RunnerProtoGolden, ProtocolSharedRecords) {
  // The environment of an auth method is written in key order, not in the order given: Z_MODE is
  // listed first but A_MODE comes out first, which keeps the text stable. The data member is a
  // string that happens to hold JSON, so its quotes are escaped and it does not become a nested
  // object. The second auth method sets just a type, and its empty args, env and name are left
  // out.
  const GoldenRow rows[] = {
      Golden("scope: empty", ExecutionScope{}, "{}"),
      Golden("scope: all twelve in order",
             ExecutionScope{.account_id = "a",
                            .workspace_id = "w",
                            .workspace_project_id = "wp",
                            .environment_id = "e",
                            .runner_id = "r",
                            .root_chat_id = "rc",
                            .chat_id = "c",
                            .session_id = "s",
                            .turn_id = "t",
                            .provider_type = "acp",
                            .provider_name = "claude",
                            .acp_session_id = "as"},
             R"({"account_id":"a","workspace_id":"w","workspace_project_id":"wp",)"
             R"("environment_id":"e","runner_id":"r","root_chat_id":"rc","chat_id":"c",)"
             R"("session_id":"s","turn_id":"t","provider_type":"acp","provider_name":"claude",)"
             R"("acp_session_id":"as"})"),
      Golden("result head: ok false is written", OperationResult{}, R"({"ok":false})"),
      Golden("result head: every member",
             OperationResult{.ok = false,
                             .error = "runner has no git service",
                             .error_code = "capability_unsupported",
                             .unsupported = true,
                             .duration_ms = 12,
                             .audit_id = "aud_1"},
             R"({"ok":false,"error":"runner has no git service",)"
             R"("error_code":"capability_unsupported","unsupported":true,"duration_ms":12,)"
             R"("audit_id":"aud_1"})"),
      // A lease's capability list is not omitted: null when absent.
      Golden("lease: empty", CapabilityLease{},
             R"({"lease_id":"","capabilities":null,"issued_at":"0001-01-01T00:00:00Z",)"
             R"("expires_at":"0001-01-01T00:00:00Z"})"),
      Golden("lease: empty capability list is []",
             CapabilityLease{.lease_id = "cap_1", .capabilities = std::vector<std::string>{}},
             R"({"lease_id":"cap_1","capabilities":[],"issued_at":"0001-01-01T00:00:00Z",)"
             R"("expires_at":"0001-01-01T00:00:00Z"})"),
      Golden("lease: scope and host file",
             CapabilityLease{
                 .lease_id = "cap_01JH",
                 .capabilities = std::vector<std::string>{"fs.read", "git.write"},
                 .scope = ExecutionScope{},
                 .issued_at = kIssued,
                 .expires_at = kExpires,
                 .reason = "git_stage",
                 .policy_version = "2026-06-30",
                 .file_access = FileAccessGrant{.path = "/etc/hosts", .operation = "fs/read"}},
             R"({"lease_id":"cap_01JH","capabilities":["fs.read","git.write"],"scope":{},)"
             R"("issued_at":"2025-12-17T19:33:20.123Z","expires_at":"2025-12-17T19:38:20Z",)"
             R"("reason":"git_stage","policy_version":"2026-06-30",)"
             R"("file_access":{"path":"/etc/hosts","operation":"fs/read"}})"),
      Golden("wire error: message only", WireError{}, R"({"message":""})"),
      Golden(
          "wire error: every member",
          WireError{.message = "authentication required",
                    .normalized = WireNormalizedError{.name = "authentication_required",
                                                      .code = -32000,
                                                      .message = "login first",
                                                      .data = "{\"hint\":1}",
                                                      .stage = "session_new",
                                                      .issue_kind = "authentication_required",
                                                      .display_summary = "Sign in"},
                    .recovery = WireRecovery{.kind = "authenticate", .user_actionable = true},
                    .auth_methods = {{.type = "terminal",
                                      .args = {"login"},
                                      .env = {{"Z_MODE", "1"}, {"A_MODE", "2"}},
                                      .name = "Log in"},
                                     {.type = "agent"}},
                    .provider_name = "claude"},
          R"({"message":"authentication required","normalized":{)"
          R"("name":"authentication_required","code":-32000,"message":"login first",)"
          R"("data":"{\"hint\":1}","stage":"session_new","issue_kind":"authentication_required",)"
          R"("display_summary":"Sign in"},"recovery":{"kind":"authenticate",)"
          R"("user_actionable":true},"auth_methods":[{"type":"terminal","args":["login"],)"
          R"("env":{"A_MODE":"2","Z_MODE":"1"},"name":"Log in"},{"type":"agent"}],)"
          R"("provider_name":"claude"})"),
      Golden("wire error: empty normalized and recovery records are written",
             WireError{
                 .message = "x", .normalized = WireNormalizedError{}, .recovery = WireRecovery{}},
             R"({"message":"x","normalized":{},"recovery":{"kind":"","user_actionable":false}})"),
  };
  RunGoldenRows(rows);
}

// Times are compared as instants, not as text. The zero instant with ".000" equals a heartbeat
// whose sent_at was never set, so a peer's spelling cannot make an unset time look set. For a
// lease, null leaves both capabilities and scope absent, the same as when the keys are missing.
TEST(RunnerProtoGolden, ProtocolDecoding) {
  // Unknown keys are skipped at three depths in one input: "patch" in the version, the family
  // "gpu" in the report, and "labels" at the top. A newer runner can thus send more than this side
  // knows. A version sent as "1.0" is refused, as it must be an object. Paths use an index for
  // lists and the key for maps, so a bad value gives auth_methods[0].env.KEY.
  const GoldenRow rows[] = {
      Parses("hello: unknown keys ignored",
             R"({"runner_id":"r1","protocol_version":{"major":1,"minor":0,"patch":3},)"
             R"("capabilities":{"fs":["read"],"gpu":["cuda"]},"labels":{"a":"b"}})",
             RunnerHelloRequest{.runner_id = "r1",
                                .protocol_version = kProtocolVersion,
                                .capabilities = {.fs = {"read"}}}),
      Parses("hello: missing members stay empty", "{}", RunnerHelloRequest{}),
      // A runner's unset time in another spelling of the zero instant.
      Parses("heartbeat: zero instant with a fraction is unset",
             R"({"runner_id":"r1","sent_at":"0001-01-01T00:00:00.000Z"})",
             RunnerHeartbeat{.runner_id = "r1"}),
      Parses("heartbeat: an offset is read as the same instant",
             R"({"sent_at":"2025-12-17T20:33:20.123+01:00"})", RunnerHeartbeat{.sent_at = kIssued}),
      Parses("lease: null capabilities stay absent", R"({"capabilities":null,"scope":null})",
             CapabilityLease{}),
      Refuses<RunnerHelloRequest>("hello: version as text", R"({"protocol_version":"1.0"})",
                                  R"(member "protocol_version": want an object, got a string)"),
      Refuses<RunnerHelloRequest>("hello: major of the wrong type",
                                  R"({"protocol_version":{"major":"1"}})",
                                  R"(member "protocol_version.major": want a 64-bit integer)"),
      Refuses<RunnerHelloRequest>("hello: report entry of the wrong type",
                                  R"({"capabilities":{"fs":["read",7]}})",
                                  R"(member "capabilities.fs[1]": want a string, got an integer)"),
      Refuses<RunnerHelloResponse>("hello reply: accepted list as an object",
                                   R"({"accepted_capabilities":{}})",
                                   R"(member "accepted_capabilities": want an array)"),
      Refuses<RunnerHeartbeat>("heartbeat: time that is not a time", R"({"sent_at":"yesterday"})",
                               R"(member "sent_at")"),
      Refuses<RunnerHeartbeat>("heartbeat: time as a number", R"({"sent_at":1766000000})",
                               R"(member "sent_at": want a time string, got an integer)"),
      Refuses<CapabilityLease>("lease: scope member of the wrong type",
                               R"({"scope":{"turn_id":false}})",
                               R"(member "scope.turn_id": want a string, got a boolean)"),
      Refuses<WireError>("wire error: code as text", R"({"normalized":{"code":"-32000"}})",
                         R"(member "normalized.code": want a 64-bit integer, got a string)"),
      Refuses<WireError>("wire error: auth method env value",
                         R"({"auth_methods":[{"type":"env","env":{"KEY":1}}]})",
                         R"(member "auth_methods[0].env.KEY": want a string, got an integer)"),
  };
  // Some expected texts stop after the path or after the wanted type, for example the one for
  // "yesterday". Such rows fix where the error was found and leave the rest of its wording open.
  RunGoldenRows(rows);
}

// A word is trimmed, compared without regard to case and looked up in its own family; the
// resulting names appear once each, in catalogue order. So {"read", "list", "READ", "stat"} gives
// just fs.read, and git's worktree and summaries come back as git.read, git.worktree. Trimming
// covers the no-break space, which takes two bytes in UTF-8 and would escape a byte-wise ASCII
// check. Inner blanks stay, so "read write" matches nothing.
TEST(RunnerProtoGolden, ProtocolAcceptedCapabilities) {
  struct Case {
    const char* name;
    RunnerCapabilityReport report;
    // The order counts, since vectors are compared element by element. An empty list is a normal
    // result for a report without known words, not an error.
    std::vector<std::string> want;
  } cases[] = {
      {"empty report", {}, {}},
      {"blanks and case around one entry", {.fs = {" Raw_Read "}}, {"fs.read"}},
      {"white space beyond ASCII", {.fs = {"\u00a0search\n"}}, {"fs.search"}},
      {"catalogue order, not the report's",
       {.git = {"worktree", "summaries"}},
       {"git.read", "git.worktree"}},
      {"families reported out of order",
       {.project = {"materialize"}, .fs = {"write"}, .skill = {"install", "list"}},
       {"project.materialize", "fs.write", "skill.read", "skill.write"}},
      {"each name once", {.fs = {"read", "list", "READ", "stat"}}, {"fs.read"}},
      {"words count only in their own family",
       {.project = {"read"}, .fs = {"probe"}, .command = {"open"}},
       {}},
      {"unknown and empty entries", {.fs = {"", "  ", "delete", "read write"}}, {}},
      {"tool.engine_execute is never derived",
       {.agent = {"engine_execute", "tool.engine_execute", "execute"}},
       {}},
      {"every word of a family",
       {.git = {"commit"}, .terminal = {"close"}, .diagnostics = {"processes"}},
       {"git.write", "terminal.input", "diagnostics.read"}},
      {"a runner with every service: the first 16 names",
       fullReport(),
       {"project.probe", "project.discover", "project.materialize", "fs.read", "fs.search",
        "fs.write", "git.read", "git.write", "git.worktree", "terminal.open", "terminal.input",
        "command.run", "agent.discover", "diagnostics.read", "skill.read", "skill.write"}},
  };
  for (const auto& tc : cases) {
    // A failed expectation does not end the loop, so one run reports all failing cases; the
    // streamed name tells which one it was.
    EXPECT_EQ(AcceptedCapabilitiesFromReport(tc.report), tc.want) << tc.name;
  }
  // ASSERT stops the test here when the size is wrong, so back() below is not reached on an empty
  // catalogue. The 17 entries are the 16 names a full report yields plus one that no report can
  // yield.
  ASSERT_EQ(kCapabilityCatalogue.size(), 17u);
  // Being last, this entry lets the full report's result equal the start of the catalogue without
  // a gap. Reporting the name in the agent family, with or without its prefix, does not grant it,
  // as the case above shows.
  EXPECT_EQ(kCapabilityCatalogue.back(), "tool.engine_execute");
}

// Compares complete messages, so a change in wording fails here. The unknown-method messages put
// the method in quotes and escape it: the newline at the end of "fs/nuke\n" comes out as a
// backslash and an n, which keeps the message on one line. The hello-required message inserts the
// method name without quotes. Version 2.1 is built from major 2 and minor 1.
TEST(RunnerProtoGolden, ProtocolErrorTexts) {
  struct Case {
    // Holds its own copy of the text, so messages built by a function and the two constants,
    // converted explicitly, go through the same comparison.
    std::string got;
    std::string want;
  } cases[] = {
      {HelloRequiredMessage("fs/read"), "runner endpoint: runner/hello required before fs/read"},
      {EndpointUnknownMethodMessage("fs/nuke\n"),
       R"(runner endpoint: unknown request method "fs/nuke\n")"},
      {ClientUnknownMethodMessage("x"), R"(runner client: unknown request method "x")"},
      {UnsupportedProtocolMessage({.major = 2, .minor = 1}),
       "runner dial: runner/hello negotiated unsupported protocol 2.1"},
      {std::string(kHelloAlreadyCompletedMessage),
       "runner endpoint: runner/hello already completed or in progress"},
      {std::string(kTypedRequestsNotSupportedMessage),
       "runner endpoint: typed requests not supported (no handler registered)"},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.got, tc.want);
  // These four values are the predefined JSON-RPC 2.0 error codes. Peers recognize them by number,
  // so they must not change even if the messages do.
  EXPECT_EQ(kErrorCodeInvalidRequest, -32600);
  EXPECT_EQ(kErrorCodeMethodNotFound, -32601);
  EXPECT_EQ(kErrorCodeInvalidParams, -32602);
  EXPECT_EQ(kErrorCodeInternalError, -32603);
}

}  // namespace
}  // namespace velmora::runnerproto
