// DebugCapture: the debug panel's copy of the JSON-RPC lines one agent
// process exchanges, while capture is on.
//
// Capture keeps a DebugBuffer (sized by the system configuration, or 1000
// lines without a byte limit) and a line tap on the process's client; the
// tap redacts each line before it is kept, since captured lines reach every
// member of the workspace. The messages of an earlier failed start of the
// same chat are carried over and reported ahead of this start's own.
//
//   DebugCapture& d = process->Debug();
//   d.SetEnabled(true, &system_config);           // before Start: the handshake is kept too
//   auto off = d.Subscribe([](const DebugMessage& m) { relay(m); });
//   for (const DebugMessage& m : d.Messages()) ...;  // carried over first, then this start's
//
// Switching capture off drops the buffer, its subscribers and the carried
// over messages; switching it on again starts an empty buffer. The tap is
// installed once, the first time capture is on with a client attached, and
// stays: switched off, it finds no buffer and keeps nothing.
//
// Thread-safety: thread-safe. One read-write lock guards the buffer, the
// carry-over and the client pointer; it is a leaf: the client is never
// called and no buffer is filled or subscriber run while it is held (the
// tap takes it only to copy the buffer pointer).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/system_config.h"
#include "providers/acp/client.h"
#include "providers/acp/process/debug_buffer.h"

namespace velmora::acp {

class DebugCapture {
 public:
  // `process_id` names the lines' process; `on` is the configured default,
  // applied when the client is attached.
  DebugCapture(std::string process_id, bool on, const config::SystemConfig* config);
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  // On: a buffer sized by `config` (null: 1000 lines, no byte limit), an
  // existing one kept. Off: buffer, subscribers and carry-over dropped.
  void SetEnabled(bool enabled, const config::SystemConfig* config);
  bool Enabled() const;
  // Subscribes to the current buffer; while capture is off, nothing (an
  // unsubscribe that does nothing).
  std::function<void()> Subscribe(DebugSubscriber cb);
  // The messages of an earlier failed start, reported ahead of this one's.
  void SetStartupCarryover(std::vector<DebugMessage> messages);
  std::vector<DebugMessage> Messages() const;
  int64_t MessageCount() const;
  int64_t BufferBytes() const;

  // The process's client, before it starts reading (its handshake is then
  // captured). The tap it is given points here: the client must be
  // destroyed before this part, as the process does.
  void Attach(Client* client);
  // The process stopped: messages dropped, capture left as it was.
  void ClearOnStop();

 private:
  // Under mu_: makes the buffer; true when the tap is still to be installed.
  bool enableLocked(const config::SystemConfig* config);
  void installTap(Client* client);

  const std::string process_id_;
  const bool configured_on_;
  const config::SystemConfig* const configured_;  // the process's own, or null

  mutable std::shared_mutex mu_;
  std::shared_ptr<DebugBuffer> buffer_;
  std::vector<DebugMessage> carryover_;
  int64_t carryover_bytes_ = 0;
  Client* client_ = nullptr;
  bool tap_installed_ = false;
};

}  // namespace velmora::acp
