/*
 * Maps the terminal records to and from JSON: open, input, resize, close, output and exit. Each
 * record has a writer and a reader that must agree on member names, since a name changed on one
 * side alone would lose that value in transit. The writers choose which members may be left out,
 * while the readers use the same plain calls for optional and required ones. Nothing here checks
 * sizes, ids or leases.
 */
#include "runnerproto/terminal.h"

namespace velmora::runnerproto {

void WriteMembers(Encoder& e, const TerminalOpenRequest& v) {
  // Scope and project are written even when they hold nothing, whereas zero cols or rows are left
  // out, so an open request cannot state a size of zero explicitly.
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("terminal_id", v.terminal_id)
      .OmitEmptyStr("cwd", v.cwd)
      .OmitEmptyInt("cols", v.cols)
      .OmitEmptyInt("rows", v.rows)
      .OmitEmptyMap("env", v.env)
      .OmitEmptyStr("permission_mode", v.permission_mode);
}
void ReadMembers(Decoder& d, TerminalOpenRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .OptRecord("lease", v.lease)
      .Str("terminal_id", v.terminal_id)
      .Str("cwd", v.cwd)
      .Int("cols", v.cols)
      .Int("rows", v.rows)
      .Map("env", v.env)
      .Str("permission_mode", v.permission_mode);
}

void WriteMembers(Encoder& e, const TerminalOpenResponse& v) {
  // Embedding puts ok, error and the rest of the head beside terminal_id, not in a nested object,
  // so no member here may reuse one of the head's names.
  e.Embed(v.operation_result)
      .Str("terminal_id", v.terminal_id)
      .OmitEmptyStr("cwd", v.cwd)
      .OmitEmptyInt("pid", v.pid)
      .OmitEmptyBool("buffer_replay", v.buffer_replay);
}
void ReadMembers(Decoder& d, TerminalOpenResponse& v) {
  d.Embed(v.operation_result)
      .Str("terminal_id", v.terminal_id)
      .Str("cwd", v.cwd)
      .Int("pid", v.pid)
      .Bool("buffer_replay", v.buffer_replay);
}

void WriteMembers(Encoder& e, const TerminalInput& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("terminal_id", v.terminal_id)
      .NullableBytes("data", v.data);
}
void ReadMembers(Decoder& d, TerminalInput& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("terminal_id", v.terminal_id)
      .NullableBytes("data", v.data);
}

void WriteMembers(Encoder& e, const TerminalResize& v) {
  // Unlike in the open request, cols and rows are written even when zero.
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("terminal_id", v.terminal_id)
      .Int("cols", v.cols)
      .Int("rows", v.rows);
}
void ReadMembers(Decoder& d, TerminalResize& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("terminal_id", v.terminal_id)
      .Int("cols", v.cols)
      .Int("rows", v.rows);
}

void WriteMembers(Encoder& e, const TerminalCloseRequest& v) {
  e.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("terminal_id", v.terminal_id)
      .OmitEmptyBool("kill", v.kill);
}
void ReadMembers(Decoder& d, TerminalCloseRequest& v) {
  d.Record("scope", v.scope)
      .Record("project", v.project)
      .Str("terminal_id", v.terminal_id)
      .Bool("kill", v.kill);
}

void WriteMembers(Encoder& e, const TerminalCloseResponse& v) {
  // A false closed is still written, so a failed close states it outright.
  e.Embed(v.operation_result).Str("terminal_id", v.terminal_id).Bool("closed", v.closed);
}
void ReadMembers(Decoder& d, TerminalCloseResponse& v) {
  d.Embed(v.operation_result).Str("terminal_id", v.terminal_id).Bool("closed", v.closed);
}

void WriteMembers(Encoder& e, const TerminalOutput& v) {
  e.Record("scope", v.scope).Str("terminal_id", v.terminal_id).NullableBytes("data", v.data);
}
void ReadMembers(Decoder& d, TerminalOutput& v) {
  d.Record("scope", v.scope).Str("terminal_id", v.terminal_id).NullableBytes("data", v.data);
}

void WriteMembers(Encoder& e, const TerminalExit& v) {
  // Exit code 0 is left out: a clean exit of "t1" with an empty scope and no reason becomes
  // {"scope":{},"terminal_id":"t1"}, so an absent exit_code has to be taken as 0.
  e.Record("scope", v.scope)
      .Str("terminal_id", v.terminal_id)
      .OmitEmptyInt("exit_code", v.exit_code)
      .OmitEmptyStr("reason", v.reason);
}
void ReadMembers(Decoder& d, TerminalExit& v) {
  d.Record("scope", v.scope)
      .Str("terminal_id", v.terminal_id)
      .Int("exit_code", v.exit_code)
      .Str("reason", v.reason);
}

}  // namespace velmora::runnerproto
