// DebugBuffer: the JSON-RPC lines one agent process exchanged, kept for the
// debug panel while capture is on.
//
// Oldest first, bounded by a count and (when above zero) by the summed size
// of the lines; a single line larger than the byte limit is kept alone.
// Subscribers hear each new message on the adding thread, after the lock is
// released, so they may read the buffer again; they must return quickly and
// never write to the agent (the writer's lock is held around them).
//
//   DebugBuffer buf(1000, 50 << 20);
//   auto unsubscribe = buf.Subscribe([](const DebugMessage& m) { relay(m); });
//   buf.Add("stdin", "acp_1", line);  // id "dbg-134502-1"
//
// Thread-safety: thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "providers/acp/events.h"

namespace velmora::acp {

inline constexpr std::string_view kDebugDirectionStdin = "stdin";
inline constexpr std::string_view kDebugDirectionStdout = "stdout";

// Without a system configuration: 1000 messages, no byte limit.
inline constexpr int64_t kDefaultDebugBufferSize = 1000;

using DebugSubscriber = std::function<void(const DebugMessage&)>;

class DebugBuffer {
 public:
  // `max_size` below 1 counts as 1; `max_bytes` zero or below: no byte limit.
  DebugBuffer(int64_t max_size, int64_t max_bytes);

  DebugMessage Add(std::string_view direction, std::string_view process_id, std::string_view data);
  std::vector<DebugMessage> GetAll() const;
  // Drops the messages; numbering and subscribers stay.
  void Clear();
  size_t Len() const;
  int64_t TotalBytes() const;
  // A null callback gets an unsubscribe that does nothing. Unsubscribing
  // twice does nothing.
  std::function<void()> Subscribe(DebugSubscriber callback);

 private:
  struct State;
  // Shared with unsubscribe functions, which may outlive the buffer.
  std::shared_ptr<State> s_;
};

// "dbg-HHMMSS-n": the local time of `t` and the message number.
std::string GenerateDebugID(std::chrono::system_clock::time_point t, int64_t n);

// A line as the debug panel may show it: inside "mcpServers" of a
// session/new or session/load request, the value of every header named
// Authorization (any case) or whose name holds TOKEN or KEY (any case) is
// "[REDACTED]". Other lines come back unchanged.
std::string RedactDebugLine(std::string_view line);

}  // namespace velmora::acp
