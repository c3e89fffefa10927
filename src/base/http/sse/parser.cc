#include "base/http/sse/parser.h"

#include <cstring>

namespace velmora::sse {
namespace {

// Consumed bytes are dropped from the front of the buffer once they pass this
// size, so a long stream does not keep everything it ever received.
constexpr size_t kCompactAfter = 64 * 1024;

constexpr std::string_view kDataPrefix = "data: ";

}  // namespace

Parser::Parser(ParserOptions options) : options_(options) {}

void Parser::Feed(std::string_view bytes) {
  if (failed_ || finished_ || bytes.empty()) return;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= kCompactAfter) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

void Parser::Finish() { finished_ = true; }

// Takes the next complete line (without its line end) from the buffer. A line
// that cannot fit under the cap marks the parser failed.
bool Parser::takeLine(std::string_view& line) {
  if (last_was_cr_ && pos_ < buf_.size()) {
    // A CR ended the previous line; an LF right after it belongs to it.
    if (buf_[pos_] == '\n') ++pos_;
    last_was_cr_ = false;
  }
  const char* begin = buf_.data() + pos_;
  size_t avail = buf_.size() - pos_;
  size_t len = 0;
  size_t end_len = 0;
  if (options_.mode == Mode::kDataLines) {
    const void* nl = avail ? std::memchr(begin, '\n', avail) : nullptr;
    if (nl) {
      len = static_cast<const char*>(nl) - begin;
      end_len = 1;
    }
  } else {
    for (size_t i = 0; i < avail; ++i) {
      char c = begin[i];
      if (c == '\n' || c == '\r') {
        len = i;
        if (c == '\r') {
          if (i + 1 < avail) {
            end_len = begin[i + 1] == '\n' ? 2 : 1;
          } else if (!finished_ && i + 2 > options_.max_line_bytes) {
            // Whether the line fits depends on an LF after the CR: wait
            // for the next byte, so the cap holds however the bytes came.
            return false;
          } else {
            end_len = 1;
            last_was_cr_ = true;
          }
        } else {
          end_len = 1;
        }
        break;
      }
    }
  }
  if (end_len == 0) {
    // No line end buffered yet.
    if (avail >= options_.max_line_bytes) {
      failed_ = true;
      return false;
    }
    if (!finished_ || avail == 0) return false;
    len = avail;  // the stream ended on a line without its end
  }
  if (len + end_len > options_.max_line_bytes) {
    failed_ = true;
    return false;
  }
  line = std::string_view(begin, len);
  pos_ += len + end_len;
  if (options_.mode == Mode::kDataLines && !line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return true;
}

// Applies one line; true when it completed a record in `out`.
bool Parser::handleLine(std::string_view line, Event& out) {
  if (options_.mode == Mode::kDataLines) {
    if (line.size() < kDataPrefix.size() || line.substr(0, kDataPrefix.size()) != kDataPrefix) {
      return false;
    }
    out = Event{.event = "", .data = std::string(line.substr(kDataPrefix.size())), .id = ""};
    return true;
  }
  if (line.empty()) {
    if (!pending_has_data_) {
      pending_.event.clear();
      return false;
    }
    pending_.id = last_id_;
    out = std::move(pending_);
    pending_ = Event{};
    pending_has_data_ = false;
    return true;
  }
  if (line.front() == ':') return false;  // comment
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (pending_has_data_) pending_.data.push_back('\n');
    pending_.data.append(value);
    pending_has_data_ = true;
  } else if (field == "event") {
    pending_.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  }
  return false;
}

base::Result<std::optional<Event>> Parser::Next() {
  if (failed_) return base::Fail(base::Error::New(std::string(kLineTooLongText)));
  Event out;
  std::string_view line;
  while (takeLine(line)) {
    if (handleLine(line, out)) return std::optional<Event>(std::move(out));
  }
  if (failed_) return base::Fail(base::Error::New(std::string(kLineTooLongText)));
  if (finished_ && pending_has_data_) {
    // The stream ended inside an event: deliver what it carried.
    pending_.id = last_id_;
    out = std::move(pending_);
    pending_ = Event{};
    pending_has_data_ = false;
    return std::optional<Event>(std::move(out));
  }
  return std::optional<Event>();
}

}  // namespace velmora::sse
