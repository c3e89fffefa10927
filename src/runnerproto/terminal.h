// The records of interactive terminals on a runner: open (or reattach),
// keystrokes and resizes as notifications from the server, close, and the
// runner's output and exit notifications. Terminal bytes travel as base64.
//
//   TerminalInput in{.terminal_id = "term_1", .data = std::string("ls\r")};
//   // {"scope":{},"project":{},"terminal_id":"term_1","data":"bHMN"}
//
// Records are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runnerproto/protocol.h"
#include "runnerproto/turn.h"
#include "runnerproto/wire.h"

namespace velmora::runnerproto {

// Params of "terminal/open". A live terminal with this id and a matching
// scope is reattached (its buffered output is sent again); one with another
// scope is refused as "terminal_scope_mismatch".
struct TerminalOpenRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::optional<CapabilityLease> lease;
  std::string terminal_id;
  std::string cwd;
  int64_t cols = 0;
  int64_t rows = 0;
  StringMap env;  // extra environment variables for the shell
  std::string permission_mode;
  bool operator==(const TerminalOpenRequest&) const = default;
};
void WriteMembers(Encoder& e, const TerminalOpenRequest& v);
void ReadMembers(Decoder& d, TerminalOpenRequest& v);

// Reply of "terminal/open".
struct TerminalOpenResponse {
  OperationResult operation_result;
  std::string terminal_id;
  std::string cwd;
  int64_t pid = 0;
  bool buffer_replay = false;
  bool operator==(const TerminalOpenResponse&) const = default;
};
void WriteMembers(Encoder& e, const TerminalOpenResponse& v);
void ReadMembers(Decoder& d, TerminalOpenResponse& v);

// Params of the notification "terminal/input": bytes for the terminal; absent
// data is written as null.
struct TerminalInput {
  ExecutionScope scope;
  ProjectRef project;
  std::string terminal_id;
  std::optional<std::string> data;
  bool operator==(const TerminalInput&) const = default;
};
void WriteMembers(Encoder& e, const TerminalInput& v);
void ReadMembers(Decoder& d, TerminalInput& v);

// Params of the notification "terminal/resize".
struct TerminalResize {
  ExecutionScope scope;
  ProjectRef project;
  std::string terminal_id;
  int64_t cols = 0;
  int64_t rows = 0;
  bool operator==(const TerminalResize&) const = default;
};
void WriteMembers(Encoder& e, const TerminalResize& v);
void ReadMembers(Decoder& d, TerminalResize& v);

// Params of "terminal/close".
struct TerminalCloseRequest {
  ExecutionScope scope;
  ProjectRef project;
  std::string terminal_id;
  bool kill = false;  // kill the terminal's shell
  bool operator==(const TerminalCloseRequest&) const = default;
};
void WriteMembers(Encoder& e, const TerminalCloseRequest& v);
void ReadMembers(Decoder& d, TerminalCloseRequest& v);

// Reply of "terminal/close"; an unknown terminal id answers ok with `closed`
// false.
struct TerminalCloseResponse {
  OperationResult operation_result;
  std::string terminal_id;
  bool closed = false;
  bool operator==(const TerminalCloseResponse&) const = default;
};
void WriteMembers(Encoder& e, const TerminalCloseResponse& v);
void ReadMembers(Decoder& d, TerminalCloseResponse& v);

// Params of the runner's notification "terminal/output": a chunk of the
// terminal's output.
struct TerminalOutput {
  ExecutionScope scope;
  std::string terminal_id;
  std::optional<std::string> data;
  bool operator==(const TerminalOutput&) const = default;
};
void WriteMembers(Encoder& e, const TerminalOutput& v);
void ReadMembers(Decoder& d, TerminalOutput& v);

// Params of the runner's notification "terminal/exit"; `scope` is written
// also when empty.
struct TerminalExit {
  ExecutionScope scope;
  std::string terminal_id;
  int64_t exit_code = 0;
  std::string reason;  // "exited", "killed" or "closed"
  bool operator==(const TerminalExit&) const = default;
};
void WriteMembers(Encoder& e, const TerminalExit& v);
void ReadMembers(Decoder& d, TerminalExit& v);

}  // namespace velmora::runnerproto
