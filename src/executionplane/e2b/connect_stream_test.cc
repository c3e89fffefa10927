/*
 * Runs the start-stream reader over hand-built byte streams and checks the result and the error
 * text. Frame, Head and Event build the bytes; ByteSource replays them in small pieces and can
 * then stay silent until the reader's timer closes it, as with a process that keeps running. One
 * table covers the outcomes, and a second test checks how long diagnostics are cut.
 */
#include "executionplane/e2b/connect_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace velmora::e2b {
namespace {

using namespace std::chrono_literals;

// Builds one whole frame: flag byte, big-endian length, payload. The casts keep the low 8 bits, so
// a length of 258 becomes 00 00 01 02.
std::string Frame(std::string_view payload, uint8_t flags = 0) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(flags);
  uint32_t n = static_cast<uint32_t>(payload.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  return f + std::string(payload);
}
// A frame head announcing `n` bytes, without them.
std::string Head(uint32_t n, uint8_t flags = 0) {
  // The announced length is independent of what follows, so Head(10) + "{}" is a frame that stops
  // 8 bytes short.
  return std::string{static_cast<char>(flags), static_cast<char>(n >> 24),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
std::string Event(const nlohmann::json& ev) { return Frame(nlohmann::json{{"event", ev}}.dump()); }

// Hands out the bytes in small chunks; then a clean end, or (silent) blocks
// until closed and fails as a cancelled transfer does.
class ByteSource : public FrameSource {
 public:
  ByteSource(std::string bytes, bool silent) : bytes_(std::move(bytes)), silent_(silent) {}
  base::Result<std::string_view> Read() override {
    ++reads_;
    if (pos_ < bytes_.size()) {
      // The first chunk of a longer stream is the 5-byte head plus 2 payload bytes, so the reader
      // has to join chunks and keep leftovers between frames.
      size_t n = std::min<size_t>(7, bytes_.size() - pos_);
      std::string_view out(bytes_.data() + pos_, n);
      pos_ += n;
      return out;
    }
    if (!silent_) return std::string_view{};
    std::unique_lock lock(mu_);
    // Testing closed_ in the wait means that a Close which came before this point is still seen.
    // The 10s limit turns a missing close into an error instead of a hang.
    if (!cv_.wait_for(lock, 10s, [&] { return closed_; })) {
      return std::unexpected(base::Error::New("test source: never closed"));
    }
    // The close shows up as a failed read, so the reader can tell it from a real failure only by
    // its own flag.
    return std::unexpected(base::Error::New("context canceled"));
  }
  void Close() {
    // Close comes from the timer's thread while Read may be waiting, so closed_ is changed under
    // the lock.
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  bool silent_;
  size_t pos_ = 0;
  int reads_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(ConnectStreamReaderTest, ByteStreams) {
  const std::string start = Event({{"start", {{"pid", 7}}}});
  std::string exits = start;
  // Eight entries against a limit of six: err 1 and err 2 fall out, err 3 to err 8 stay.
  for (int i = 1; i <= 8; ++i) {
    exits += Event({{"data", {{"stderr", base::Base64Encode("err " + std::to_string(i))}}}});
  }
  // This does not decode as base64, so it is kept as plain text, and the secret inside it must
  // come out redacted.
  exits += Event({{"data", {{"stdout", "not base64 tok-1!"}}}});
  // The blank line field makes the reader fall back to data.
  exits += Event({{"stdout", {{"line", ""}, {"data", "raw line"}}}});
  exits += Event({{"end", {{"exitCode", 1}}}});
  // The two quotes added below bring the payload to exactly 1048576 bytes, which the size check
  // still accepts; the case then fails because a JSON string is not an object.
  const std::string big(kMaxConnectPayloadBytes - 2, 'x');
  const std::string exactly_max = Frame("\"" + big + "\"");  // a JSON string: no event

  struct Case {
    std::string name;
    std::string bytes;
    bool silent;
    // Matters only once a start event is seen. The silent case with a window waits it out in real
    // time, so a long value there slows the test.
    std::chrono::nanoseconds observe;
    bool want_ok;
    // Each entry must appear somewhere in the message, and no entry of not_in_error may. Both
    // lists are looked at only when the call fails.
    std::vector<std::string> want_in_error;
    std::vector<std::string> not_in_error = {};
  } cases[] = {
      {"compressed flags",
       Frame("{}", 0x01),
       false,
       1s,
       false,
       {"e2b process start: unsupported connect response flags 0x1"}},
      {"too large",
       Head(kMaxConnectPayloadBytes + 1) + "{",
       false,
       1s,
       false,
       {"e2b process start: connect response payload too large: 1048577 bytes"}},
      {"exactly the limit then a clean end",
       exactly_max,
       false,
       1s,
       false,
       {"e2b process start: decode connect response"}},
      {"partial prefix",
       std::string("\x00\x00\x00", 3),
       false,
       1s,
       false,
       {"e2b process start: malformed connect response: "}},
      {"short payload",
       Head(10) + "{}",
       false,
       1s,
       false,
       {"e2b process start: malformed connect response payload: "}},
      {"error with code only",
       Frame(R"({"error":{"code":"unavailable","message":""}})"),
       false,
       1s,
       false,
       {"e2b process start: unavailable:"}},
      {"error with message only",
       Frame(R"({"error":{"code":"","message":"no tok-1 here"}})"),
       false,
       1s,
       false,
       {"e2b process start: no [REDACTED] here"},
       {":  no", "tok-1"}},
      {"empty error",
       Frame(R"({"error":{}})"),
       false,
       1s,
       false,
       {"e2b process start: connect error"}},
      {"empty payload", Frame(""), false, 1s, false, {"e2b process start: empty connect response"}},
      {"start then end",
       exits,
       false,
       5s,
       false,
       {"e2b process start: process exited during startup: start: {\"pid\":7}",
        "stderr: err 3\nerr 4\nerr 5\nerr 6\nerr 7\nerr 8", "raw line", "[REDACTED]",
        "end: {\"exitCode\":1}"},
       {"err 2", "tok-1"}},
      {"end before start",
       Event({{"end", {{"exitCode", 2}}}}),
       false,
       1s,
       false,
       {"e2b process start: process exited before start"}},
      {"start then silence", start, true, 50ms, true, {}},
      {"start with no window", start, true, 0s, true, {}},
      {"start then clean close", start, false, 1s, true, {}},
      {"start in the end-of-stream frame",
       Frame(R"({"event":{"start":{}}})", 0x02),
       false,
       1s,
       false,
       {"e2b process start: process stream ended during startup"}},
      {"output then end of stream",
       Event({{"stdout", {{"line", "hello"}}}}) + Frame("{}", 0x02),
       false,
       1s,
       false,
       {"e2b process start: missing process start event: stdout: hello"}},
      {"output then clean close",
       Event({{"stdout", {{"line", "hello"}}}}),
       false,
       1s,
       false,
       {"e2b process start: missing process start event"}},
      {"close before any frame",
       "",
       false,
       1s,
       false,
       {"e2b process start: missing connect response"}},
      {"not an object",
       Frame("[1]"),
       false,
       1s,
       false,
       {"e2b process start: decode connect response"}},
  };
  // tok-1 is planted in an error message and in process output; api-key appears in none of the
  // inputs.
  std::vector<std::string> secrets = {"api-key", "tok-1"};
  for (auto& c : cases) {
    ByteSource src(c.bytes, c.silent);
    auto st = ReadProcessStartStream(src, c.observe, secrets, [&src] { src.Close(); });
    EXPECT_EQ(st.has_value(), c.want_ok) << c.name << ": " << (st ? "" : st.error().message());
    if (st) continue;
    for (const auto& want : c.want_in_error) {
      EXPECT_THAT(st.error().message(), ::testing::HasSubstr(want)) << c.name;
    }
    for (const auto& bad : c.not_in_error) {
      EXPECT_THAT(st.error().message(), ::testing::Not(::testing::HasSubstr(bad))) << c.name;
    }
    // A refused length is refused before its payload is read.
    if (c.name == "too large") {
      EXPECT_LT(src.consumed(), 7u);
    }
  }
}

TEST(ConnectStreamReaderTest, DiagnosticsAreCut) {
  // The outer spaces go first, so the 3000 letters are cut to 2048 and the suffix follows
  // directly.
  std::string cut = TruncateDiagnostics("  " + std::string(3000, 'a') + "  ");
  EXPECT_EQ(cut, std::string(2048, 'a') + "...[truncated]");
  EXPECT_EQ(TruncateDiagnostics(" short "), "short");
}

}  // namespace
}  // namespace velmora::e2b
