// Parsing of server-sent event streams as they arrive.
//
// Bytes go in with `Feed` in whatever pieces the network delivers; complete
// records come out of `Next` in stream order. Two readings of the same line
// format:
//
// - `Mode::kEvents`, the event-stream format: lines end at LF, CRLF or CR;
//   "field: value" or "field:value" (one blank after the colon is dropped); a
//   line starting with ":" is a comment; several "data" lines join with "\n";
//   "event" names the event; "id" is kept; a blank line ends the event. An
//   event without any data line is not delivered.
// - `Mode::kDataLines`, the stricter reading one model API is read with: a
//   line ends at LF (a CR before it is dropped); only a line that begins with
//   exactly "data: " (the blank included) counts, and each such line is one
//   record whose data is the rest of the line; every other line is ignored.
//
// In both modes a line that with its line end does not fit in
// `max_line_bytes` fails the stream (the buffer never grows past it).
//
//   sse::Parser parser({.mode = sse::Mode::kEvents});
//   parser.Feed(chunk);
//   while (true) {
//     auto ev = parser.Next();
//     if (!ev) return ev.error();       // line too long
//     if (!*ev) break;                  // needs more bytes
//     handle((*ev)->event, (*ev)->data);
//   }
//   // after the last chunk: parser.Finish(), then drain Next() once more.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::sse {

enum class Mode { kEvents, kDataLines };

struct ParserOptions {
  Mode mode = Mode::kEvents;
  // A line with its line end must fit in this many bytes.
  size_t max_line_bytes = 1024 * 1024;
};

// One record of the stream.
struct Event {
  std::string event;  // the "event" field, "" when none (kDataLines: always "")
  std::string data;   // the data lines joined with "\n"
  std::string id;     // the last "id" field seen, "" when none
};

// The error text of a line over the cap.
inline constexpr std::string_view kLineTooLongText = "sse: line too long";

class Parser {
 public:
  explicit Parser(ParserOptions options = {});

  // Appends bytes of the stream. Cheap: parsing happens in Next.
  void Feed(std::string_view bytes);

  // Marks the end of the stream: a last line without its line end is taken as
  // complete, and in kEvents mode an event not closed by a blank line is
  // delivered (a stream cut mid-event still yields what it carried).
  void Finish();

  // The next complete record, nullopt when more bytes are needed (or, after
  // Finish, when the stream is exhausted). Fails with kLineTooLongText once a
  // line passes the cap; the parser stays failed.
  base::Result<std::optional<Event>> Next();

 private:
  bool takeLine(std::string_view& line);
  bool handleLine(std::string_view line, Event& out);

  ParserOptions options_;
  std::string buf_;
  size_t pos_ = 0;  // start of the unparsed bytes in buf_
  bool finished_ = false;
  bool failed_ = false;
  bool last_was_cr_ = false;  // a CR ended the last line; a following LF belongs to it
  // The event being assembled (kEvents).
  Event pending_;
  bool pending_has_data_ = false;
  std::string last_id_;
};

}  // namespace velmora::sse
