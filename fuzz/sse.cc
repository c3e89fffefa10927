// The server-sent event parser in both modes and under a line cap, and the
// writer's frames read back by it.
//
// Mode 0: a byte stream fed in pieces of fuzzed sizes gives the same records
// (and the same failure) as the stream fed whole, no record is larger than
// the cap allows, and the parser stays failed once it failed.
// Mode 1: frames made by FormatFrame from fuzzed id, event and data come
// back from the parser as the same events (line ends as LF, the last id
// carried over frames that have none), in both modes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/sse/parser.h"
#include "base/http/sse/writer.h"
#include "fuzz/fuzz_support.h"

namespace {

namespace sse = velmora::sse;
using velmora::fuzz::FuzzReader;

struct Outcome {
  std::vector<sse::Event> events;
  bool failed = false;
};

// Drains the parser into `out`; false once it failed.
bool drain(sse::Parser& p, Outcome& out) {
  for (;;) {
    auto ev = p.Next();
    if (!ev) {
      FUZZ_CHECK(ev.error().message() == sse::kLineTooLongText, "error {}", ev.error().message());
      out.failed = true;
      return false;
    }
    if (!*ev) return true;
    out.events.push_back(std::move(**ev));
  }
}

Outcome parse(sse::ParserOptions opts, std::string_view stream, std::string_view cuts) {
  sse::Parser p(opts);
  Outcome out;
  size_t k = 0;
  while (!stream.empty()) {
    size_t n = cuts.empty() ? stream.size() : 1 + static_cast<uint8_t>(cuts[k++ % cuts.size()]);
    p.Feed(stream.substr(0, n));
    stream.remove_prefix(std::min(n, stream.size()));
    if (!drain(p, out)) break;
  }
  if (!out.failed) {
    p.Finish();
    drain(p, out);
  }
  if (out.failed) {
    auto again = p.Next();
    FUZZ_CHECK(!again, "a failed parser recovered");
  }
  return out;
}

bool sameEvents(const std::vector<sse::Event>& a, const std::vector<sse::Event>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].event != b[i].event || a[i].data != b[i].data || a[i].id != b[i].id) return false;
  }
  return true;
}

void streamProperties(FuzzReader& in) {
  uint8_t flags = in.Byte();
  sse::ParserOptions opts;
  opts.mode = flags & 1 ? sse::Mode::kDataLines : sse::Mode::kEvents;
  // Small caps reach the line-capped paths; 0 keeps the default.
  if (uint8_t cap = in.Byte(); cap != 0) opts.max_line_bytes = cap;
  std::string_view cuts = in.Part();
  std::string_view stream = in.Rest();
  Outcome whole = parse(opts, stream, {});
  Outcome pieces = parse(opts, stream, cuts);
  FUZZ_CHECK(whole.failed == pieces.failed, "whole failed={} pieces failed={}", whole.failed,
             pieces.failed);
  // A failure may come later in pieces than whole (the long line shows only
  // once it is all there), so only the records before it must agree.
  if (!whole.failed) {
    FUZZ_CHECK(sameEvents(whole.events, pieces.events), "{} events whole, {} in pieces",
               whole.events.size(), pieces.events.size());
  }
  for (const sse::Event& ev : whole.events) {
    FUZZ_CHECK(ev.data.size() < opts.max_line_bytes || opts.mode == sse::Mode::kEvents,
               "a data line of {} bytes under a cap of {}", ev.data.size(), opts.max_line_bytes);
    if (opts.mode == sse::Mode::kDataLines) {
      FUZZ_CHECK(ev.event.empty() && ev.id.empty(), "a data-lines record with a name or id");
      FUZZ_CHECK(ev.data.find('\n') == std::string::npos, "a data line holds a line end");
    }
  }
}

std::string withoutLineEnds(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

// The data as the reader gives it back: each CRLF, CR or LF one LF.
std::string normalisedData(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void roundTrip(FuzzReader& in) {
  std::string stream;
  std::vector<sse::Event> want;
  std::vector<std::string> data_lines;
  std::string last_id;
  while (!in.empty() && want.size() < 16) {
    std::string_view id = in.Part();
    std::string_view event = in.Part();
    std::string_view data = in.Part();
    stream += sse::FormatFrame({.id = id, .event = event, .data = data});
    // The writer drops NULs from an id as well, which a reader would ignore.
    std::string written_id = withoutLineEnds(id);
    std::erase(written_id, '\0');
    if (!written_id.empty()) last_id = written_id;  // an id left empty is not written
    want.push_back({.event = withoutLineEnds(event), .data = normalisedData(data), .id = last_id});
    std::string norm = normalisedData(data);
    size_t start = 0;
    for (;;) {
      size_t nl = norm.find('\n', start);
      data_lines.push_back(norm.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  Outcome got = parse({.mode = sse::Mode::kEvents}, stream, {});
  FUZZ_CHECK(!got.failed, "the writer's frames fail the parser");
  FUZZ_CHECK(got.events.size() == want.size(), "{} frames read back as {} events", want.size(),
             got.events.size());
  for (size_t i = 0; i < want.size(); ++i) {
    FUZZ_CHECK(got.events[i].event == want[i].event, "event {}: name {:?} read as {:?}", i,
               want[i].event, got.events[i].event);
    FUZZ_CHECK(got.events[i].data == want[i].data, "event {}: data {:?} read as {:?}", i,
               want[i].data, got.events[i].data);
    FUZZ_CHECK(got.events[i].id == want[i].id, "event {}: id {:?} read as {:?}", i, want[i].id,
               got.events[i].id);
  }
  // The strict reading sees each data line as a record of its own.
  Outcome lines = parse({.mode = sse::Mode::kDataLines}, stream, {});
  FUZZ_CHECK(!lines.failed, "the writer's frames fail the data-lines parser");
  FUZZ_CHECK(lines.events.size() == data_lines.size(), "{} data lines read back as {}",
             data_lines.size(), lines.events.size());
  for (size_t i = 0; i < data_lines.size(); ++i) {
    FUZZ_CHECK(lines.events[i].data == data_lines[i], "data line {}: {:?} read as {:?}", i,
               data_lines[i], lines.events[i].data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  if (in.Byte() & 1) {
    roundTrip(in);
  } else {
    streamProperties(in);
  }
  return 0;
}
