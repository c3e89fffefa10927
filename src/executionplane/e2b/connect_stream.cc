/*
 * Decides whether a process start succeeded by reading length-prefixed JSON frames.
 * ReadProcessStartStream pulls one frame at a time from FrameReader, which joins the source's
 * chunks in one buffer. Each event goes into Diagnostics before it is judged, so the failing
 * frame's own data reaches the error text. The first start event arms a timer whose callback sets
 * a shared flag and then calls `close`; a stream that stops after that flag is set counts as
 * success. So does a plain close after the start event, while an end event, an error message or an
 * end-of-stream flag fails the start.
 */
#include "executionplane/e2b/connect_stream.h"

#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/base64.h"
#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "executionplane/e2b/client.h"

namespace velmora::e2b {
namespace {

constexpr size_t kDiagnosticLines = 6;
constexpr size_t kDiagnosticBytes = 2048;

const base::Error ErrEndOfStream = base::Error::New("end of stream");

class FrameReader {
 public:
  explicit FrameReader(FrameSource& src) : src_(src) {}

  struct Frame {
    uint8_t flags = 0;
    std::string payload;
  };

  // nullopt at a clean end before a new frame.
  base::Result<std::optional<Frame>> Next() {
    // Fill also succeeds when the stream ends early, so the buffer size is checked after each
    // call. No bytes left is a clean end; 1 to 4 bytes is a head cut off in the middle and becomes
    // an error.
    auto head = Fill(5);
    if (!head) {
      return std::unexpected(
          base::Wrap(head.error(), "e2b process start: malformed connect response"));
    }
    if (buf_.empty()) return std::optional<Frame>();
    if (buf_.size() < 5) {
      return std::unexpected(
          base::Error::New("e2b process start: malformed connect response: unexpected EOF"));
    }
    Frame f;
    f.flags = static_cast<uint8_t>(buf_[0]);
    // Only bit 0x02, the end-of-stream mark, may be set. In the Connect protocol 0x01 marks a
    // compressed payload, which nothing here unpacks, so 0x01 and 0x03 are both refused.
    if ((f.flags & ~0x02) != 0) {
      return std::unexpected(
          base::Errorf("e2b process start: unsupported connect response flags 0x{:x}", f.flags));
    }
    // Big-endian length: bytes 00 00 01 02 give 258. Each byte goes through uint8_t first so that
    // values from 0x80 up are not sign-extended.
    uint64_t n = (uint64_t{static_cast<uint8_t>(buf_[1])} << 24) |
                 (uint64_t{static_cast<uint8_t>(buf_[2])} << 16) |
                 (uint64_t{static_cast<uint8_t>(buf_[3])} << 8) |
                 uint64_t{static_cast<uint8_t>(buf_[4])};
    // Refused before reading, so a hostile length cannot make us buffer it.
    if (n > kMaxConnectPayloadBytes) {
      return std::unexpected(
          base::Errorf("e2b process start: connect response payload too large: {} bytes", n));
    }
    // The head is still at the front of the buffer, so the target counts its 5 bytes too. With n =
    // 0 this reads nothing more and the caller gets an empty payload.
    auto body = Fill(5 + n);
    if (!body) {
      return std::unexpected(
          base::Wrap(body.error(), "e2b process start: malformed connect response payload"));
    }
    if (buf_.size() < 5 + n) {
      return std::unexpected(base::Error::New(
          "e2b process start: malformed connect response payload: unexpected EOF"));
    }
    f.payload = buf_.substr(5, n);
    // Bytes past this frame stay for the next call, as one chunk can hold the end of one frame and
    // the start of another.
    buf_.erase(0, 5 + n);
    return std::optional<Frame>(std::move(f));
  }

 private:
  // Buffers until `n` bytes or the end; an error only for a failed read.
  base::Status Fill(size_t n) {
    while (buf_.size() < n && !eof_) {
      auto chunk = src_.Read();
      if (!chunk) return std::unexpected(chunk.error());
      // An empty chunk means the end, and eof_ keeps Read from being called again afterwards.
      if (chunk->empty()) {
        eof_ = true;
        break;
      }
      buf_.append(*chunk);
    }
    return {};
  }

  FrameSource& src_;
  std::string buf_;
  bool eof_ = false;
};

struct Diagnostics {
  std::string start, end;
  std::deque<std::string> stdout_lines, stderr_lines;

  void Add(std::deque<std::string>& lines, std::string text) {
    // Blank text is dropped so that it can't push real output out of the six kept entries. An
    // entry is one captured text, which may itself hold several lines.
    if (base::TrimSpace(text).empty()) return;
    lines.push_back(std::move(text));
    while (lines.size() > kDiagnosticLines) lines.pop_front();
  }

  static std::string MaybeBase64(std::string_view raw) {
    std::string text = base::Trimmed(raw);
    if (text.empty()) return text;
    auto decoded = base::Base64Decode(text);
    if (decoded) return base::Trimmed(*decoded);
    return text;
  }

  std::deque<std::string>* Stream(std::string_view name) {
    if (name == "stdout") return &stdout_lines;
    if (name == "stderr") return &stderr_lines;
    return nullptr;
  }

  // Output can arrive as data.stdout or data.stderr, as data.output with a case and a value, or as
  // a top-level stdout or stderr object. The first two go through MaybeBase64, which keeps text
  // that does not decode; the last is taken as plain text. Fields of another type are skipped.
  void Capture(const nlohmann::json& event) {
    if (auto it = event.find("data"); it != event.end() && it->is_object()) {
      for (const char* name : {"stdout", "stderr"}) {
        auto s = it->find(name);
        if (s != it->end() && s->is_string())
          Add(*Stream(name), MaybeBase64(s->get<std::string>()));
      }
      auto out = it->find("output");
      if (out != it->end() && out->is_object()) {
        auto c = out->find("case");
        auto v = out->find("value");
        if (c != out->end() && c->is_string() && v != out->end() && v->is_string()) {
          if (auto* lines = Stream(base::Trimmed(c->get<std::string>()))) {
            Add(*lines, MaybeBase64(v->get<std::string>()));
          }
        }
      }
    }
    for (const char* name : {"stdout", "stderr"}) {
      auto it = event.find(name);
      if (it == event.end() || !it->is_object()) continue;
      auto line = it->find("line");
      std::string text =
          line != it->end() && line->is_string() ? base::Trimmed(line->get<std::string>()) : "";
      if (text.empty()) {
        auto data = it->find("data");
        if (data != it->end() && data->is_string()) text = base::Trimmed(data->get<std::string>());
      }
      Add(*Stream(name), std::move(text));
    }
    // A later start or end replaces the earlier one; a null leaves it as it was.
    for (auto [name, slot] : {std::pair{"start", &start}, std::pair{"end", &end}}) {
      auto it = event.find(name);
      if (it == event.end() || it->is_null()) continue;
      std::string raw = base::Trimmed(base::DumpJSON(*it));
      if (!raw.empty() && raw != "null") *slot = raw;
    }
  }

  std::string String() const {
    std::vector<std::string> parts;
    auto join = [](const std::deque<std::string>& lines) {
      std::vector<std::string> v(lines.begin(), lines.end());
      return base::JoinStrings(v, "\n");
    };
    if (!start.empty()) parts.push_back("start: " + start);
    if (!stderr_lines.empty()) parts.push_back("stderr: " + join(stderr_lines));
    if (!stdout_lines.empty()) parts.push_back("stdout: " + join(stdout_lines));
    if (!end.empty()) parts.push_back("end: " + end);
    return TruncateDiagnostics(base::JoinStrings(parts, "; "));
  }
};

// An explicit null or a blank string counts as absent, but an empty object counts as present, so
// {"start":{}} is a start event.
bool Carries(const nlohmann::json& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || it->is_null()) return false;
  if (it->is_string() && base::TrimSpace(it->get<std::string>()).empty()) return false;
  return true;
}

}  // namespace

std::string TruncateDiagnostics(std::string text) {
  text = base::Trimmed(text);
  // Trimming comes first, so outer whitespace does not use up the limit. The suffix comes on top:
  // a cut text is 2048 + 14 = 2062 bytes long.
  if (text.size() > kDiagnosticBytes) {
    text.resize(kDiagnosticBytes);
    text += "...[truncated]";
  }
  return text;
}

base::Status ReadProcessStartStream(FrameSource& source,
                                    std::chrono::nanoseconds observe_after_start,
                                    std::span<const std::string> secrets,
                                    std::function<void()> close) {
  FrameReader reader(source);
  Diagnostics diag;
  bool start_seen = false;
  // Counts the frames that passed without settling the outcome; zero at a clean end means that no
  // reply came at all.
  size_t handled = 0;
  // Written by the timer before it closes the body, so a read that fails
  // because of the close sees it set.
  auto window_passed = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::pair<base::Context, base::Context::CancelFunc>> timer;
  base::ContextCallback timer_cb;
  // Runs before each return from the loop. The callback is released before the context is
  // cancelled, because cancelling also ends the context and could otherwise trigger the callback.
  auto stop_timer = [&] {
    timer_cb.Release();
    if (timer) timer->second();
  };
  auto fail = [&](std::string_view message, bool with_diagnostics) -> base::Status {
    stop_timer();
    std::string text = with_diagnostics ? RedactSecrets(diag.String(), secrets) : "";
    if (text.empty()) return std::unexpected(base::Error::New(std::string(message)));
    return std::unexpected(base::Errorf("{}: {}", message, text));
  };

  while (true) {
    auto frame = reader.Next();
    if (!frame || !frame->has_value()) {
      // Checked before the read error is looked at: the timer's own close can surface as a failed
      // read, and that is a success.
      if (start_seen && window_passed->load()) {
        stop_timer();
        return {};
      }
      if (frame) {  // clean end
        if (start_seen) {
          stop_timer();
          return {};
        }
        if (handled > 0) return fail("e2b process start: missing process start event", true);
        return fail("e2b process start: missing connect response", false);
      }
      stop_timer();
      return std::unexpected(frame.error());
    }
    const auto& f = **frame;
    if (f.payload.empty()) return fail("e2b process start: empty connect response", false);
    auto parsed = base::ParseJSON(f.payload);
    if (!parsed || !parsed->is_object()) {
      stop_timer();
      base::Error cause = parsed ? base::Error::New("not a JSON object") : parsed.error();
      return std::unexpected(base::Error::WithCause(
          RedactSecrets(
              fmt::format("e2b process start: decode connect response: {}", cause.message()),
              secrets),
          cause));
    }
    if (auto err = parsed->find("error"); err != parsed->end() && !err->is_null()) {
      std::string code, message;
      if (err->is_object()) {
        if (auto c = err->find("code"); c != err->end() && c->is_string())
          code = base::Trimmed(c->get<std::string>());
        if (auto m = err->find("message"); m != err->end() && m->is_string()) {
          message = base::Trimmed(m->get<std::string>());
        }
      }
      // With no code the leading colon is cut, so ": no space" becomes "no space"; with no message
      // the text ends as "unavailable:".
      std::string text = code + ": " + message;
      if (code.empty()) text = text.substr(1);
      text = RedactSecrets(base::Trimmed(text), secrets);
      stop_timer();
      if (code.empty() && message.empty()) {
        return std::unexpected(base::Error::New("e2b process start: connect error"));
      }
      return std::unexpected(base::Errorf("e2b process start: {}", text));
    }
    bool has_start = false, has_end = false;
    if (auto ev = parsed->find("event"); ev != parsed->end() && ev->is_object()) {
      diag.Capture(*ev);
      has_start = Carries(*ev, "start");
      has_end = Carries(*ev, "end");
    }
    bool end_of_stream = (f.flags & 0x02) != 0;
    // Tested before the start, so a frame that carries both is reported as an exit during startup.
    if (has_end) {
      return fail(has_start || start_seen ? "e2b process start: process exited during startup"
                                          : "e2b process start: process exited before start",
                  true);
    }
    if (has_start) {
      if (end_of_stream)
        return fail("e2b process start: process stream ended during startup", true);
      if (observe_after_start.count() <= 0) {
        stop_timer();
        return {};
      }
      // A repeated start event keeps the first timer, so the window is not extended.
      if (!timer) {
        timer = base::Context::WithTimeout(base::Context::Background(), observe_after_start);
        timer_cb = timer->first.OnDone([window_passed, close] {
          window_passed->store(true);
          close();
        });
      }
      start_seen = true;
    } else if (end_of_stream) {
      return fail(start_seen ? "e2b process start: process stream ended during startup"
                             : "e2b process start: missing process start event",
                  true);
    }
    ++handled;
  }
}

}  // namespace velmora::e2b
