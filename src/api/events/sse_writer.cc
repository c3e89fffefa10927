#include "api/events/sse_writer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/json.h"
#include "base/json_scan.h"

namespace velmora::api {

namespace {

constexpr std::array<std::string_view, 23> kTurnEventTypes = {"user_message",
                                                              "token",
                                                              "thinking",
                                                              "plan",
                                                              "tool_call",
                                                              "tool_update",
                                                              "tool_result",
                                                              "tool_request",
                                                              "acp_debug",
                                                              "acp_stopped",
                                                              "acp_session_state",
                                                              "mode_change",
                                                              "usage_update",
                                                              "title_update",
                                                              "info_message",
                                                              "chat_event",
                                                              "chat_tags_updated",
                                                              "permission_request",
                                                              "permission_resolved",
                                                              "steering",
                                                              "error",
                                                              "cancelled",
                                                              "message_complete"};

}  // namespace

bool IsTurnEventType(std::string_view type) {
  for (auto t : kTurnEventTypes) {
    if (t == type) return true;
  }
  return false;
}

base::Result<std::string> MarshalTurnStreamEventEnvelope(const TurnStreamEventEnvelope& env) {
  std::string out;
  out.reserve(env.turn_id.size() + env.type.size() + env.data.size() + 48);
  out = "{\"turn_id\":";
  base::AppendJSONString(out, env.turn_id);
  out += ",\"seq\":";
  out += std::to_string(env.seq);
  out += ",\"type\":";
  base::AppendJSONString(out, env.type);
  if (!env.data.empty()) {
    VM_ASSIGN_OR_RETURN(std::string data, compactRawJSON(env.data));
    out += ",\"data\":";
    out += data;
  }
  out += '}';
  return out;
}

base::Result<SSEWriter> NewSSEWriter(http::ResponseWriter& w) {
  VM_ASSIGN_OR_RETURN(sse::Writer writer, sse::Writer::New(w));
  return SSEWriter(writer);
}

void SSEWriter::SetHeaders() { w_.SetHeaders(); }

base::Status SSEWriter::writeFrame(const sse::Frame& frame, std::string_view what) {
  if (auto st = w_.Write(frame); !st) return base::Fail(base::Wrap(st.error(), "{}", what));
  return base::Ok();
}

base::Status SSEWriter::WriteEvent(std::string_view name, const nlohmann::ordered_json& data) {
  std::string json;
  if (data.is_object() && !data.contains("type")) {
    // The name leads the object. An object with its own "type" keeps it
    // alone, which is what clients read from a repeated key anyway.
    nlohmann::ordered_json with_type = nlohmann::ordered_json::object();
    with_type["type"] = std::string(name);
    for (auto it = data.begin(); it != data.end(); ++it) with_type[it.key()] = it.value();
    json = base::DumpJSON(with_type);
  } else {
    json = base::DumpJSON(data);
  }
  return writeFrame({.event = name, .data = json}, "write event");
}

namespace {

// A type written as it is inside quotes: what every type the server
// publishes is. Anything else goes through the JSON string writer.
bool PlainType(std::string_view type) {
  for (unsigned char c : type) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// Compact JSON holds no line break (a string escapes its control
// characters), so the envelope is the frame's one data line and is written
// straight into it, the payload checked and compacted on the way: one buffer
// and one pass over the payload. `turn_id_json`, when not empty, is the id
// already written as a JSON string. `data_bytes` is what the buffer is to
// hold of the payload.
std::string turnFrameHead(const std::string& turn_id, std::string_view turn_id_json, int64_t seq,
                          const std::string& type, size_t data_bytes) {
  char seq_text[24];
  const char* seq_end = std::to_chars(seq_text, seq_text + sizeof(seq_text), seq).ptr;
  const std::string_view seq_view(seq_text, static_cast<size_t>(seq_end - seq_text));
  std::string out;
  out.reserve(turn_id.size() + 2 * type.size() + 2 * seq_view.size() + data_bytes + 64);
  out += "id: ";
  out += seq_view;
  out += "\nevent: ";
  out += type;
  out += "\ndata: {\"turn_id\":";
  if (turn_id_json.empty()) {
    base::AppendJSONString(out, turn_id);
  } else {
    out += turn_id_json;
  }
  out += ",\"seq\":";
  out += seq_view;
  out += ",\"type\":";
  if (PlainType(type)) {
    out += '"';
    out += type;
    out += '"';
  } else {
    base::AppendJSONString(out, type);
  }
  return out;
}

constexpr std::string_view kDataMember = ",\"data\":";

base::Result<std::string> turnFrame(const std::string& turn_id, std::string_view turn_id_json,
                                    int64_t seq, const std::string& type, const std::string& data,
                                    bool data_encoded) {
  std::string out = turnFrameHead(turn_id, turn_id_json, seq, type, data.size());
  if (!data.empty()) {
    out += kDataMember;
    if (data_encoded) {
      out += data;
    } else if (!appendCompactRawJSON(out, data)) {
      return base::Fail(
          base::Wrap(base::Error::New("invalid JSON"), "marshal turn event envelope"));
    }
  }
  out += SSEWriter::kTurnFrameTail;
  return out;
}

// A type the frame would have to clean up (a line break) goes the general
// way.
bool FramesDirectly(const std::string& type) {
  return !type.empty() && type.find_first_of("\r\n") == std::string::npos;
}

base::Result<std::string> generalTurnFrame(const std::string& turn_id, int64_t seq,
                                           const std::string& type, const std::string& data) {
  auto json = MarshalTurnStreamEventEnvelope({turn_id, seq, type, data});
  if (!json) return base::Fail(base::Wrap(json.error(), "marshal turn event envelope"));
  const std::string id = std::to_string(seq);
  return sse::FormatFrame({.id = id, .event = type, .data = *json});
}

}  // namespace

base::Result<std::string> SSEWriter::FormatTurnEvent(const std::string& turn_id, int64_t seq,
                                                     const std::string& type,
                                                     const std::string& data) {
  if (!FramesDirectly(type)) return generalTurnFrame(turn_id, seq, type, data);
  return turnFrame(turn_id, {}, seq, type, data, false);
}

base::Result<std::string> SSEWriter::FormatTurnEventQuoted(const std::string& turn_id,
                                                           std::string_view turn_id_json,
                                                           int64_t seq, const std::string& type,
                                                           const std::string& data,
                                                           bool data_encoded) {
  if (!FramesDirectly(type)) return generalTurnFrame(turn_id, seq, type, data);
  return turnFrame(turn_id, turn_id_json, seq, type, data, data_encoded);
}

bool SSEWriter::FramesTurnEventDirectly(const std::string& type) { return FramesDirectly(type); }

std::string SSEWriter::FormatTurnEventHead(const std::string& turn_id,
                                           std::string_view turn_id_json, int64_t seq,
                                           const std::string& type) {
  std::string out = turnFrameHead(turn_id, turn_id_json, seq, type, kDataMember.size());
  out += kDataMember;
  return out;
}

base::Status SSEWriter::WriteTurnEvent(const std::string& turn_id, int64_t seq,
                                       const std::string& type, const std::string& data) {
  VM_ASSIGN_OR_RETURN(std::string frame, FormatTurnEvent(turn_id, seq, type, data));
  const std::string_view one[] = {frame};
  return WriteTurnFrames(one);
}

base::Status SSEWriter::WriteTurnFrames(std::span<const std::string_view> frames) {
  if (auto st = w_.WriteFormatted(frames); !st) {
    return base::Fail(base::Wrap(st.error(), "write turn event"));
  }
  return base::Ok();
}

namespace {

// A payload at least this large that is compact JSON already stands apart
// from its workspace frame instead of being copied into it.
constexpr size_t kWorkspaceFrameApartBytes = 64 << 10;

base::Result<MadeStreamFrame> workspaceFrame(const WorkspaceStreamEvent& ev) {
  std::string_view name = IsTurnEventType(ev.type) ? std::string_view("chat_turn") : ev.type;
  const std::string id = std::to_string(ev.workspace_seq);
  if (ev.data.size() >= kWorkspaceFrameApartBytes && base::IsCompactJSON(ev.data)) {
    // The envelope up to its data, which comes last: compact JSON holds no
    // line break, so the frame is this head, the data and the tail.
    WorkspaceStreamEvent bare;
    bare.workspace_id = ev.workspace_id;
    bare.workspace_seq = ev.workspace_seq;
    bare.stream_epoch = ev.stream_epoch;
    bare.chat_id = ev.chat_id;
    bare.turn_id = ev.turn_id;
    bare.seq = ev.seq;
    bare.type = ev.type;
    VM_ASSIGN_OR_RETURN(std::string head, MarshalWorkspaceStreamEvent(bare));
    head.back() = ',';  // the envelope's closing brace
    head += "\"data\":";
    std::string text = sse::FormatFrame({.id = id, .event = name, .data = head});
    text.resize(text.size() - 2);  // the blank line: the data and the tail end the frame
    return MadeStreamFrame{std::move(text), true};
  }
  auto json = MarshalWorkspaceStreamEvent(ev);
  if (!json) return base::Fail(base::Wrap(json.error(), "marshal workspace event envelope"));
  return MadeStreamFrame{sse::FormatFrame({.id = id, .event = name, .data = *json}), false};
}

}  // namespace

base::Status SSEWriter::WriteWorkspaceEvent(const WorkspaceStreamEvent& ev) {
  // Made once for every stream that sends the event, and sent from where it
  // is held: a stream whose reader is slow holds no copy of it.
  const base::Result<MadeStreamFrame>& made = ev.frame.Get([&] { return workspaceFrame(ev); });
  if (!made) return base::Fail(made.error());
  std::array<std::string_view, 3> pieces{made->text};
  size_t count = 1;
  if (made->payload_apart) {
    pieces[count++] = ev.data;
    pieces[count++] = kTurnFrameTail;  // the same end: the envelope's brace, the blank line
  }
  if (auto st = w_.WriteFormatted(std::span(pieces.data(), count)); !st) {
    return base::Fail(base::Wrap(st.error(), "write workspace event"));
  }
  return base::Ok();
}

base::Status SSEWriter::WriteWorkspaceReplayGap(const std::string& workspace_id, int64_t seq,
                                                const std::string& stream_epoch,
                                                const WorkspaceReplayGapData& gap) {
  nlohmann::ordered_json gap_json;
  to_json(gap_json, gap);
  WorkspaceStreamEvent ev;
  ev.workspace_id = workspace_id;
  ev.workspace_seq = seq;
  ev.stream_epoch = stream_epoch;
  ev.type = "replay_gap";
  ev.data = base::DumpJSON(gap_json);
  auto json = MarshalWorkspaceStreamEvent(ev);
  if (!json) return base::Fail(base::Wrap(json.error(), "marshal replay gap envelope"));
  return writeFrame({.event = "replay_gap", .data = *json}, "write replay gap event");
}

}  // namespace velmora::api
