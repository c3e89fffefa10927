/*
 * Pins the JSON text of the command, skill, agent and diagnostics records, and the way selected
 * JSON inputs are decoded or refused. Both tests build a local array of rows through small helpers
 * and end by handing the array to RunGoldenRows. A row pairs a record with literal JSON, or a bad
 * input with the error text it should give. The tests share no state. Adjacent raw string pieces
 * are joined without a separator, so commas and member order belong to the expected text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "runnerproto/golden_test_util.h"
#include "runnerproto/operations.h"

namespace velmora::runnerproto {
namespace {

// The rows separate members written at their default from members left out. A request with only a
// command still writes scope and project as {}, but no lease, cwd or timeout_seconds. An install
// reply writes install_ref, stdout and stderr as "" yet drops empty warnings. The result head is
// flattened: operation_result with ok true and duration_ms 1200 puts both keys at the top level of
// the reply, before exit_code, not under a key of its own. The members stdout_text and stderr_text
// travel as "stdout" and "stderr".
TEST(RunnerProtoGolden, OperationsRecords) {
  const GoldenRow rows[] = {
      Golden("command: only the command", CommandRunRequest{.command = "true"},
             R"({"scope":{},"project":{},"command":"true"})"),
      Golden(
          "command: every member",
          CommandRunRequest{.scope = {.runner_id = "local"},
                            .project = {.workdir_hint = "/src/app"},
                            .lease = CapabilityLease{.lease_id = "cap_1"},
                            .command = "make test && echo '<done>'",
                            .cwd = "build",
                            .timeout_seconds = 3600,
                            .max_output_bytes = 4096,
                            .purpose = "checks",
                            .audit_mode = "engine",
                            .permission_mode = "ask"},
          R"({"scope":{"runner_id":"local"},"project":{"workdir_hint":"/src/app"},)"
          R"("lease":{"lease_id":"cap_1","capabilities":null,"issued_at":"0001-01-01T00:00:00Z",)"
          R"("expires_at":"0001-01-01T00:00:00Z"},)"
          R"("command":"make test \u0026\u0026 echo '\u003cdone\u003e'","cwd":"build",)"
          R"("timeout_seconds":3600,"max_output_bytes":4096,"purpose":"checks",)"
          R"("audit_mode":"engine","permission_mode":"ask"})"),
      // The exit code is always written, also 0.
      Golden("command reply: refused before start",
             CommandRunResponse{.operation_result = {.ok = false,
                                                     .error = "command is required",
                                                     .error_code = "invalid_command"}},
             R"({"ok":false,"error":"command is required","error_code":"invalid_command",)"
             R"("exit_code":0})"),
      Golden("command reply: output of both streams",
             CommandRunResponse{.operation_result = {.ok = true, .duration_ms = 1200},
                                .exit_code = 2,
                                .stdout_text = "out\n",
                                .stderr_text = "err\n",
                                .cwd = "/src/app/build",
                                .command = "make"},
             R"({"ok":true,"duration_ms":1200,"exit_code":2,"stdout":"out\n","stderr":"err\n",)"
             R"("cwd":"/src/app/build","command":"make"})"),
      Golden("skill list request", SkillListRequest{}, R"({"scope":{},"project":{}})"),
      Golden(
          "skill list reply: skills null when absent, agents null and []",
          SkillListResponse{
              .operation_result = {.ok = true},
              .skills =
                  std::vector<InstalledSkill>{
                      {.name = "a", .path = "/s/a"},
                      {.name = "b", .path = "/s/b", .agents = std::vector<std::string>{}},
                      {.name = "c", .path = "/s/c", .agents = std::vector<std::string>{"coder"}}}},
          R"({"ok":true,"skills":[{"name":"a","path":"/s/a","agents":null},)"
          R"({"name":"b","path":"/s/b","agents":[]},)"
          R"({"name":"c","path":"/s/c","agents":["coder"]}]})"),
      Golden("skill list reply: empty", SkillListResponse{}, R"({"ok":false,"skills":null})"),
      Golden("skill resolve", SkillResolveRequest{.skill_name = "review"},
             R"({"scope":{},"project":{},"skill_name":"review"})"),
      Golden("skill resolve reply: content always written",
             SkillResolveResponse{.operation_result = {.ok = true}, .name = "review"},
             R"({"ok":true,"name":"review","path":"","content":""})"),
      Golden("skill install",
             SkillInstallRequest{.source = "org/skills",
                                 .skill_id = "review",
                                 .chat_provider = "coder",
                                 .global = true,
                                 .permission_mode = "ask"},
             R"({"scope":{},"project":{},"source":"org/skills","skill_id":"review",)"
             R"("chat_provider":"coder","global":true,"permission_mode":"ask"})"),
      Golden("skill install reply: empty streams written, warnings left out",
             SkillInstallResponse{.operation_result = {.ok = true}, .success = true},
             R"({"ok":true,"success":true,"install_ref":"","agents":null,"stdout":"","stderr":"",)"
             R"("skills":null})"),
      Golden(
          "skill install reply: warnings and skills",
          SkillInstallResponse{
              .operation_result = {.ok = true},
              .success = true,
              .install_ref = "org/skills@review",
              .agents = std::vector<std::string>{"coder"},
              .stdout_text = "installed",
              .warnings = {"old format"},
              .skills = std::vector<InstalledSkill>{{.name = "review",
                                                     .path = "/s/review",
                                                     .agents = std::vector<std::string>{"coder"}}}},
          R"({"ok":true,"success":true,"install_ref":"org/skills@review","agents":["coder"],)"
          R"("stdout":"installed","stderr":"","warnings":["old format"],)"
          R"("skills":[{"name":"review","path":"/s/review","agents":["coder"]}]})"),
      Golden("agent discover", AgentDiscoverRequest{.scope = {.account_id = "acc"}},
             R"({"scope":{"account_id":"acc"}})"),
      Golden("agent discover reply: found and not found",
             AgentDiscoverResponse{
                 .operation_result = {.ok = true},
                 .agents = std::vector<DetectedAgent>{{.name = "coder",
                                                       .display_name = "Coder",
                                                       .executable_path = "/usr/bin/coder",
                                                       .version = "1.0",
                                                       .detected = true},
                                                      {.name = "other", .display_name = "Other"}}},
             R"({"ok":true,"agents":[{"name":"coder","display_name":"Coder",)"
             R"("executable_path":"/usr/bin/coder","version":"1.0","detected":true},)"
             R"({"name":"other","display_name":"Other","executable_path":"","version":"",)"
             R"("detected":false}]})"),
      Golden("diagnostics request", DiagnosticsProcessesRequest{}, R"({"scope":{}})"),
      Golden("diagnostics reply: no snapshot",
             DiagnosticsProcessesResponse{.operation_result = {.ok = true},
                                          .collection_error = "process snapshot was empty"},
             R"({"ok":true,"available":false,"unique_process_count":0,"unique_memory_bytes":0,)"
             R"("collection_error":"process snapshot was empty","groups":null})"),
      // Memory sizes are unsigned 64-bit and keep their full range.
      Golden(
          "diagnostics reply: an agent group, memory at the top of the range",
          DiagnosticsProcessesResponse{
              .operation_result = {.ok = true},
              .available = true,
              .unique_process_count = 2,
              .unique_memory_bytes = std::numeric_limits<uint64_t>::max(),
              .groups =
                  std::vector<DiagnosticsProcessGroup>{
                      {.group_id = "acp:coder",
                       .label = "Coder",
                       .category = "acp",
                       .root_pid = 100,
                       .root_name = "node",
                       .root_command = "node coder.js",
                       .process_count = 2,
                       .total_memory_bytes = 3000000000,
                       .process_id = "p1",
                       .provider_name = "coder",
                       .chat_id = "c",
                       .session_id = "s",
                       .state = "ready",
                       .processes =
                           std::vector<DiagnosticsProcessEntry>{
                               {.pid = 100,
                                .parent_pid = 1,
                                .name = "node",
                                .command = "node coder.js",
                                .memory_bytes = 2000000000},
                               {.pid = 101,
                                .parent_pid = 100,
                                .name = "sh",
                                .command = "sh",
                                .depth = 1,
                                .memory_bytes = 1000000000}}},
                      {.group_id = "server:velmora", .category = "server"}}},
          R"({"ok":true,"available":true,"unique_process_count":2,)"
          R"("unique_memory_bytes":18446744073709551615,"groups":[{"group_id":"acp:coder",)"
          R"("label":"Coder","category":"acp","root_pid":100,"root_name":"node",)"
          R"("root_command":"node coder.js","process_count":2,"total_memory_bytes":3000000000,)"
          R"("process_id":"p1","provider_name":"coder","chat_id":"c","session_id":"s",)"
          R"("state":"ready","processes":[{"pid":100,"parent_pid":1,"name":"node",)"
          R"("command":"node coder.js","depth":0,"memory_bytes":2000000000},{"pid":101,)"
          R"("parent_pid":100,"name":"sh","command":"sh","depth":1,"memory_bytes":1000000000}]},)"
          R"({"group_id":"server:velmora","label":"","category":"server","root_pid":0,)"
          R"("root_name":"","root_command":"","process_count":0,"total_memory_bytes":0,)"
          R"("processes":null}]})"),
  };
  // The figures in the diagnostics rows are not checked against each other by the encoder. The
  // group total of 3000000000 does equal its two processes, 2000000000 and 1000000000, but
  // unique_memory_bytes is set to the type's maximum and is still written as given. The second
  // group sets just group_id and category, so its other members show their defaults, with
  // processes as null.
  RunGoldenRows(rows);
}

// Decoding is lenient about which members appear and strict about their types. The unknown key
// "signal" is skipped, and {"exit_code":-1} is accepted without "ok", which then stays false. The
// exit code is signed, whereas the same -1 is refused for unique_memory_bytes because that member
// is unsigned. No value is converted to fit: a command given as the array ["ls"] is refused, not
// joined into a string.
TEST(RunnerProtoGolden, OperationsDecoding) {
  // Refuses takes the record type as a template argument because there is no expected value to
  // deduce it from. Error paths count from zero and run through nested lists: in ["a",1] the bad
  // entry is warnings[1], and a bad size inside the first process of the first group is
  // groups[0].processes[0].memory_bytes. The texts tell "an integer" (-1 or 1) from "a number"
  // (0.5), so the reader must keep that distinction when it reports what it got.
  const GoldenRow rows[] = {
      Parses("unknown keys ignored", R"({"ok":true,"exit_code":1,"signal":"KILL"})",
             CommandRunResponse{.operation_result = {.ok = true}, .exit_code = 1}),
      Parses("a negative exit code", R"({"exit_code":-1})", CommandRunResponse{.exit_code = -1}),
      Refuses<CommandRunRequest>("command of the wrong type", R"({"command":["ls"]})",
                                 R"(member "command": want a string, got an array)"),
      Refuses<CommandRunRequest>(
          "time limit as a fraction", R"({"timeout_seconds":0.5})",
          R"(member "timeout_seconds": want a 64-bit integer, got a number)"),
      Refuses<SkillInstallResponse>("a warning of the wrong type", R"({"warnings":["a",1]})",
                                    R"(member "warnings[1]": want a string, got an integer)"),
      Refuses<DiagnosticsProcessesResponse>(
          "a negative memory size", R"({"unique_memory_bytes":-1})",
          R"(member "unique_memory_bytes": want an unsigned 64-bit integer, got an integer)"),
      Refuses<DiagnosticsProcessesResponse>(
          "memory size of a nested process", R"({"groups":[{"processes":[{"memory_bytes":1.5}]}]})",
          R"(member "groups[0].processes[0].memory_bytes": want an unsigned 64-bit integer)"),
      Refuses<AgentDiscoverResponse>("agents as an object", R"({"agents":{"coder":{}}})",
                                     R"(member "agents": want an array, got an object)"),
  };
  // Rows for different record types can sit in one array because GoldenRow itself is not a
  // template; the row helpers hide the record type. A new case therefore needs just another row
  // above, not another call. The refused inputs are all well-formed JSON, so the expected failures
  // come from a member's type or range and not from syntax.
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
