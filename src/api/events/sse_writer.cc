#include "api/events/sse_writer.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/json.h"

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
  std::string out = "{\"turn_id\":";
  out += base::DumpJSON(nlohmann::ordered_json(env.TurnID));
  out += fmt::format(",\"seq\":{},\"type\":", env.Seq);
  out += base::DumpJSON(nlohmann::ordered_json(env.Type));
  if (!env.Data.empty()) {
    VM_ASSIGN_OR_RETURN(std::string data, compactRawJSON(env.Data));
    out += ",\"data\":";
    out += data;
  }
  out += '}';
  return out;
}

base::Result<SSEWriter> NewSSEWriter(http::ResponseWriter& w) {
  auto* f = dynamic_cast<http::Flusher*>(&w);
  if (!f) return base::Fail(ErrStreamingNotSupported);
  return SSEWriter(w, *f);
}

void SSEWriter::SetHeaders() {
  auto& h = w_->Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

base::Status SSEWriter::writeFrame(const std::string& frame, std::string_view what) {
  // One write per frame, then its flush, so frames never interleave.
  auto n = w_->Write(frame);
  if (!n) return base::Fail(base::Wrap(n.error(), "{}", what));
  flusher_->Flush();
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
  return writeFrame(fmt::format("event: {}\ndata: {}\n\n", name, json), "write event");
}

base::Status SSEWriter::WriteTurnEvent(const std::string& turn_id, int64_t seq,
                                       const std::string& type, const std::string& data) {
  auto json = MarshalTurnStreamEventEnvelope({turn_id, seq, type, data});
  if (!json) return base::Fail(base::Wrap(json.error(), "marshal turn event envelope"));
  return writeFrame(fmt::format("id: {}\nevent: {}\ndata: {}\n\n", seq, type, *json),
                    "write turn event");
}

base::Status SSEWriter::WriteWorkspaceEvent(const WorkspaceStreamEvent& ev) {
  auto json = MarshalWorkspaceStreamEvent(ev);
  if (!json) return base::Fail(base::Wrap(json.error(), "marshal workspace event envelope"));
  std::string_view name = IsTurnEventType(ev.Type) ? std::string_view("chat_turn") : ev.Type;
  return writeFrame(fmt::format("id: {}\nevent: {}\ndata: {}\n\n", ev.WorkspaceSeq, name, *json),
                    "write workspace event");
}

base::Status SSEWriter::WriteWorkspaceReplayGap(const std::string& workspace_id, int64_t seq,
                                                const std::string& stream_epoch,
                                                const WorkspaceReplayGapData& gap) {
  nlohmann::ordered_json gap_json;
  to_json(gap_json, gap);
  WorkspaceStreamEvent ev;
  ev.WorkspaceID = workspace_id;
  ev.WorkspaceSeq = seq;
  ev.StreamEpoch = stream_epoch;
  ev.Type = "replay_gap";
  ev.Data = base::DumpJSON(gap_json);
  auto json = MarshalWorkspaceStreamEvent(ev);
  if (!json) return base::Fail(base::Wrap(json.error(), "marshal replay gap envelope"));
  return writeFrame(fmt::format("event: replay_gap\ndata: {}\n\n", *json),
                    "write replay gap event");
}

}  // namespace velmora::api
