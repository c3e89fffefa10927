/*
 * Pins the JSON of the terminal records in both directions: open, input, resize, close, output and
 * exit. The first test writes records and reads them back, which fixes member order and which
 * empty members appear. The second feeds wire text that a peer might send and checks the resulting
 * record or the error. Both build their rows locally and pass them to RunGoldenRows.
 */
#include <gtest/gtest.h>

#include "runnerproto/golden_test_util.h"
#include "runnerproto/terminal.h"

namespace velmora::runnerproto {
namespace {

// Zero is treated differently per record: an open request leaves out cols and rows of 0, while a
// resize writes both. The members of operation_result sit at the top level of a reply, beside
// terminal_id, not in a nested object. Output and exit carry a scope but no project, unlike the
// open, input, resize and close requests.
TEST(RunnerProtoGolden, TerminalRecords) {
  // Byte strings with control or non-text bytes are given an explicit length, which must match the
  // literal: "ls -la", a carriage return and \x03 make 8 bytes, hence twelve base64 characters
  // with one pad. The env entries are listed TERM first and expected LANG first, so the row fails
  // if the writer keeps insertion order.
  const GoldenRow rows[] = {
      Golden("open: required members only", TerminalOpenRequest{.terminal_id = "t1"},
             R"({"scope":{},"project":{},"terminal_id":"t1"})"),
      Golden("open: size and environment, keys sorted",
             TerminalOpenRequest{.terminal_id = "t1",
                                 .cwd = "src",
                                 .cols = 120,
                                 .rows = 40,
                                 .env = {{"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
                                 .permission_mode = "ask"},
             R"({"scope":{},"project":{},"terminal_id":"t1","cwd":"src","cols":120,"rows":40,)"
             R"("env":{"LANG":"C.UTF-8","TERM":"xterm-256color"},"permission_mode":"ask"})"),
      Golden("open reply: a reattach replays the buffer",
             TerminalOpenResponse{.operation_result = {.ok = true},
                                  .terminal_id = "t1",
                                  .cwd = "/src/app",
                                  .pid = 4242,
                                  .buffer_replay = true},
             R"({"ok":true,"terminal_id":"t1","cwd":"/src/app","pid":4242,"buffer_replay":true})"),
      Golden("open reply: scope mismatch",
             TerminalOpenResponse{.operation_result = {.ok = false,
                                                       .error = "terminal belongs to another scope",
                                                       .error_code = "terminal_scope_mismatch"},
                                  .terminal_id = "t1"},
             R"({"ok":false,"error":"terminal belongs to another scope",)"
             R"("error_code":"terminal_scope_mismatch","terminal_id":"t1"})"),
      // Terminal bytes are base64 on the wire; absent bytes are null and
      // empty bytes are "".
      Golden("input: keystrokes as base64",
             TerminalInput{.scope = {.chat_id = "c"},
                           .terminal_id = "t1",
                           .data = std::string("ls -la\r\x03", 8)},
             R"({"scope":{"chat_id":"c"},"project":{},"terminal_id":"t1","data":"bHMgLWxhDQM="})"),
      Golden("input: absent data is null", TerminalInput{.terminal_id = "t1"},
             R"({"scope":{},"project":{},"terminal_id":"t1","data":null})"),
      Golden("input: empty data is an empty string",
             TerminalInput{.terminal_id = "t1", .data = std::string()},
             R"({"scope":{},"project":{},"terminal_id":"t1","data":""})"),
      Golden("resize: zero sizes are written", TerminalResize{.terminal_id = "t1"},
             R"({"scope":{},"project":{},"terminal_id":"t1","cols":0,"rows":0})"),
      Golden("resize", TerminalResize{.terminal_id = "t1", .cols = 80, .rows = 24},
             R"({"scope":{},"project":{},"terminal_id":"t1","cols":80,"rows":24})"),
      Golden("close: kill", TerminalCloseRequest{.terminal_id = "t1", .kill = true},
             R"({"scope":{},"project":{},"terminal_id":"t1","kill":true})"),
      Golden("close reply: unknown terminal is ok and not closed",
             TerminalCloseResponse{.operation_result = {.ok = true}, .terminal_id = "t9"},
             R"({"ok":true,"terminal_id":"t9","closed":false})"),
      Golden("output: bytes that are not text",
             TerminalOutput{.scope = {.runner_id = "r1"},
                            .terminal_id = "t1",
                            .data = std::string("\x1b[31m\xff\xfe", 7)},
             R"({"scope":{"runner_id":"r1"},"terminal_id":"t1","data":"G1szMW3//g=="})"),
      Golden("output: absent data is null", TerminalOutput{},
             R"({"scope":{},"terminal_id":"","data":null})"),
      // An empty scope is still written, as {}.
      Golden("exit: empty scope", TerminalExit{.terminal_id = "t1"},
             R"({"scope":{},"terminal_id":"t1"})"),
      Golden("exit: killed with a code",
             TerminalExit{.scope = {.workspace_id = "ws"},
                          .terminal_id = "t1",
                          .exit_code = 137,
                          .reason = "killed"},
             R"({"scope":{"workspace_id":"ws"},"terminal_id":"t1","exit_code":137,)"
             R"("reason":"killed"})"),
  };
  // A fatal assertion inside a row returns from that row's lambda alone, so the later rows still
  // run.
  RunGoldenRows(rows);
}

// A null in place of the whole record yields the default record, but a value of another type, such
// as a string, is refused. That error names no member because the fault is at the top level.
TEST(RunnerProtoGolden, TerminalDecoding) {
  // Values are not converted: "80" is refused for cols, and [108,115] is refused for data even
  // though those numbers are the bytes of "ls". Error paths join nested names with dots, and a map
  // key such as PATH counts as a name. Expected errors match as substrings, so the base64 row
  // fixes just the member and leaves the rest of the wording free.
  const GoldenRow rows[] = {
      // A notification without params is handled as its empty record.
      Parses("notification without params: input", "null", TerminalInput{}),
      Parses("notification without params: resize", "null", TerminalResize{}),
      Parses("notification without params: output", "null", TerminalOutput{}),
      Parses("notification without params: exit", "null", TerminalExit{}),
      Parses("unknown keys ignored, scope missing",
             R"({"terminal_id":"t1","exit_code":1,"signal":9})",
             TerminalExit{.terminal_id = "t1", .exit_code = 1}),
      Refuses<TerminalInput>("data that is not base64", R"({"data":"not base64!"})",
                             R"(member "data")"),
      Refuses<TerminalInput>("data as a list of bytes", R"({"data":[108,115]})",
                             R"(member "data": want a base64 string, got an array)"),
      Refuses<TerminalOutput>("scope member of the wrong type", R"({"scope":{"runner_id":1}})",
                              R"(member "scope.runner_id": want a string, got an integer)"),
      Refuses<TerminalOpenRequest>("environment value of the wrong type",
                                   R"({"env":{"PATH":["/bin"]}})",
                                   R"(member "env.PATH": want a string, got an array)"),
      Refuses<TerminalResize>("size as text", R"({"cols":"80"})",
                              R"(member "cols": want a 64-bit integer, got a string)"),
      Refuses<TerminalExit>("params as a string", R"("t1")", "want an object, got a string"),
  };
  RunGoldenRows(rows);
}

}  // namespace
}  // namespace velmora::runnerproto
