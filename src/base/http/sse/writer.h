// Writing of server-sent event frames.
//
// `FormatFrame` gives the bytes of one frame: an "id" line and an "event"
// line when they are set, one "data" line per line of the data, and the blank
// line that ends the frame. `Writer` puts frames on an HTTP response, each
// flushed at once, so a client sees every event as it happens.
//
//   auto sse = sse::Writer::New(w);
//   if (!sse) return answerError(w, 500, "streaming not supported");
//   sse->SetHeaders();
//   if (auto st = sse->Write({.id = "7", .event = "token", .data = json}); !st) return;  // gone
//
// What a frame carries is the caller's business (the product's envelopes are
// built elsewhere); this file only keeps the wire format right.
//
// Thread-safety: FormatFrame is pure. One Writer serves one response, used by
// its request thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/response_writer.h"

namespace velmora::sse {

// One frame; empty `id` and `event` are left out.
struct Frame {
  std::string_view id;
  std::string_view event;
  std::string_view data;
};

// "id: <id>\nevent: <event>\ndata: <line>\n...\n\n". Each LF, CRLF or CR in
// the data starts a new data line, so a reader joins them back to the same
// text. CR and LF in the id and the event are dropped: neither may start a
// field of its own; so is NUL in the id, which would make a reader ignore it.
// An id or event that is empty after that is left out, as an empty one is.
std::string FormatFrame(const Frame& frame);

// The reason a response cannot carry a stream: its writer cannot flush.
inline const base::Error ErrStreamingNotSupported = base::Error::New("streaming not supported");

class Writer {
 public:
  // A writer over `w`, or ErrStreamingNotSupported when `w` cannot flush.
  static base::Result<Writer> New(http::ResponseWriter& w);

  // Sets Content-Type "text/event-stream", Cache-Control "no-cache",
  // Connection "keep-alive" and X-Accel-Buffering "no" (so a buffering proxy
  // passes each frame on at once). Sends nothing: the headers go out with the
  // first frame.
  void SetHeaders();

  // Writes one frame in one write, then flushes it, so frames never
  // interleave. Fails with the connection's error (the client has gone).
  base::Status Write(const Frame& frame);

  // Writes frames already made by FormatFrame, each as Write would (its own
  // write and flush, so the bytes on the wire are the same), but in one send
  // where the response can batch flushes: a reader that fell behind catches
  // up with one write instead of one per frame. Where the response can send
  // parts without waiting (http::NonBlockingPartSender), the frames go out
  // from where they are, never copied into the response's buffer.
  base::Status WriteFormatted(std::span<const std::string_view> frames);

  // The response the frames go on.
  http::ResponseWriter& response() const { return *w_; }

 private:
  Writer(http::ResponseWriter& w, http::Flusher& f, http::FlushBatcher* b,
         http::NonBlockingPartSender* s)
      : w_(&w), flusher_(&f), batcher_(b), sender_(s) {}
  base::Status writeOne(std::string_view frame);

  http::ResponseWriter* w_;
  http::Flusher* flusher_;
  http::FlushBatcher* batcher_;          // null when the response cannot batch
  http::NonBlockingPartSender* sender_;  // null when the response cannot send parts so
};

}  // namespace velmora::sse
