// SSEWriter: server-sent event frames on an HTTP response, each flushed at
// once.
//
//   auto sse = NewSSEWriter(w);
//   if (!sse) return writeError(w, 500, "streaming not supported");
//   sse->SetHeaders();
//   if (auto s = sse->WriteWorkspaceEvent(ev); !s) return;  // the client has gone
//
// Frames end with an empty line; the data line holds one compact JSON text.
// Headers go out with the first frame, so a handler may still answer with
// writeError after SetHeaders as long as it wrote no frame.
//
// Thread-safety: one writer serves one response, used by its request thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>

#include "api/events/workspace_event_hub.h"
#include "base/error.h"
#include "base/http/response_writer.h"
#include "base/http/sse/writer.h"

namespace velmora::api {

inline const base::Error& ErrStreamingNotSupported = sse::ErrStreamingNotSupported;

// The data of a turn frame.
struct TurnStreamEventEnvelope {
  std::string turn_id;
  int64_t seq = 0;
  std::string type;
  std::string data;  // raw JSON; omitted when empty
};

// The envelope as compact JSON ("turn_id", "seq", "type", "data").
base::Result<std::string> MarshalTurnStreamEventEnvelope(const TurnStreamEventEnvelope& env);

// True for the turn event types that the workspace stream sends under the
// event name "chat_turn" (exact comparison).
bool IsTurnEventType(std::string_view type);

class SSEWriter {
 public:
  // Sets Content-Type "text/event-stream", Cache-Control "no-cache",
  // Connection "keep-alive" and X-Accel-Buffering "no". Sends nothing.
  void SetHeaders();

  // "event: <name>\ndata: <json>\n\n". An object gets "type": name as its
  // first member; other JSON is written unchanged.
  base::Status WriteEvent(std::string_view name, const nlohmann::ordered_json& data);
  // "id: <seq>\nevent: <type>\ndata: <envelope>\n\n".
  base::Status WriteTurnEvent(const std::string& turn_id, int64_t seq, const std::string& type,
                              const std::string& data);
  // The bytes WriteTurnEvent writes, so one event's frame can be made once
  // for every stream that sends it; fails when `data` is not valid JSON.
  static base::Result<std::string> FormatTurnEvent(const std::string& turn_id, int64_t seq,
                                                   const std::string& type,
                                                   const std::string& data);
  // The same bytes, given also `turn_id_json`, the turn id as
  // base::AppendJSONString writes it: a publisher framing many events of one
  // turn quotes its id once. `data_encoded`: `data` is compact JSON as
  // base::DumpJSON writes it, which goes in unchecked (never bytes from
  // outside: a line break in them would end the frame).
  static base::Result<std::string> FormatTurnEventQuoted(const std::string& turn_id,
                                                         std::string_view turn_id_json, int64_t seq,
                                                         const std::string& type,
                                                         const std::string& data,
                                                         bool data_encoded = false);
  // What FormatTurnEventQuoted makes for `data` this server encoded, up to
  // the data: the frame is this, the data, then kTurnFrameTail. A frame kept
  // beside a large payload then need not hold a copy of it. Only for a type
  // that FramesTurnEventDirectly.
  static std::string FormatTurnEventHead(const std::string& turn_id, std::string_view turn_id_json,
                                         int64_t seq, const std::string& type);
  static constexpr std::string_view kTurnFrameTail = "}\n\n";
  // Whether a turn event of `type` is framed directly around its payload
  // (what every type the server publishes is), not the general way that
  // cleans up a line break in the type.
  static bool FramesTurnEventDirectly(const std::string& type);
  // Turn frames made by FormatTurnEvent, each flushed as WriteTurnEvent
  // does, sent together where the response allows (sse::Writer).
  base::Status WriteTurnFrames(std::span<const std::string_view> frames);
  // The response the frames go on.
  http::ResponseWriter& response() const { return w_.response(); }
  // "id: <workspace_seq>\nevent: <name>\ndata: <envelope>\n\n", the name
  // "chat_turn" for turn event types, else the type.
  base::Status WriteWorkspaceEvent(const WorkspaceStreamEvent& ev);
  // "event: replay_gap\ndata: <envelope>\n\n", without an id line.
  base::Status WriteWorkspaceReplayGap(const std::string& workspace_id, int64_t seq,
                                       const std::string& stream_epoch,
                                       const WorkspaceReplayGapData& gap);

 private:
  friend base::Result<SSEWriter> NewSSEWriter(http::ResponseWriter& w);
  explicit SSEWriter(sse::Writer w) : w_(w) {}
  base::Status writeFrame(const sse::Frame& frame, std::string_view what);

  sse::Writer w_;
};

// A writer over `w`, or ErrStreamingNotSupported when `w` cannot flush.
base::Result<SSEWriter> NewSSEWriter(http::ResponseWriter& w);

}  // namespace velmora::api
