// The agent's most frequent line, a session/update notification carrying one
// text chunk of its reply or of its thinking, read straight into a small
// record instead of a JSON tree that is then walked and freed:
//
//   {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s",
//    "update":{"sessionUpdate":"agent_message_chunk",
//              "content":{"type":"text","text":"Hel"}}}}
//
// Only that exact shape is taken (members in any order): any other member,
// a repeated one, another kind or a value of another type gives nothing, and
// the line goes the general way, which reads it to the same event.
//
//   if (auto c = DecodeMessageChunkLine(line)) { ... c->text ... }
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::acp {

struct MessageChunk {
  bool thought = false;  // "agent_thought_chunk" rather than "agent_message_chunk"
  std::string session_id;
  std::string text;
};

// The chunk `line` carries, or nothing when the line is anything else
// (including invalid JSON, which the general reader then reports).
std::optional<MessageChunk> DecodeMessageChunkLine(std::string_view line);

// The params the line had, for a reader that needs the general form.
nlohmann::json MessageChunkParams(const MessageChunk& c);

}  // namespace velmora::acp
