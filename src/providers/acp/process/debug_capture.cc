/*
 * Feeds a client's lines through redaction into a buffer that can be switched on and off while the
 * process runs. SetEnabled and Attach may come in either order: both go through enableLocked, and
 * the one that first finds capture on with a client present installs the tap. Readers copy the
 * buffer pointer under the lock and use it after release, so a buffer dropped meanwhile stays
 * alive until they finish. Totals and listings put the carry-over ahead of the buffer's own
 * content.
 */
#include "providers/acp/process/debug_capture.h"

#include <mutex>

#include "providers/acp/events.h"

namespace velmora::acp {
namespace {

int64_t bytesOf(const std::vector<DebugMessage>& messages) {
  int64_t n = 0;
  for (const auto& m : messages) n += static_cast<int64_t>(m.data.size());
  return n;
}

}  // namespace

DebugCapture::DebugCapture(std::string process_id, bool on, const config::SystemConfig* config)
    : process_id_(std::move(process_id)), configured_on_(on), configured_(config) {}

bool DebugCapture::enableLocked(const config::SystemConfig* config) {
  // A buffer that exists keeps its size and content, whatever `config` says now.
  if (!buffer_) {
    // A zero (a configuration built in code, not loaded) keeps the default count.
    const int64_t size = config && config->acp.debug_buffer_size > 0 ? config->acp.debug_buffer_size
                                                                     : kDefaultDebugBufferSize;
    const int64_t bytes = config ? config->acp.debug_buffer_max_bytes : 0;
    buffer_ = std::make_shared<DebugBuffer>(size, bytes);
  }
  // The flag is set under the lock, before the caller installs the tap outside it, so two threads
  // enabling at once cannot both get true.
  if (!client_ || tap_installed_) return false;
  tap_installed_ = true;
  return true;
}

void DebugCapture::installTap(Client* client) {
  client->SetDebugCallback([this](std::string_view direction, std::string_view line) {
    // Only empty stdout lines are skipped; an empty stdin line is still recorded.
    if (line.empty() && direction == kDebugDirectionStdout) return;
    std::shared_ptr<DebugBuffer> buffer;
    {
      std::shared_lock l(mu_);
      buffer = buffer_;
    }
    // Captured lines reach every member of the workspace: the bearer
    // headers of mounted tool servers never do.
    if (buffer) (void)buffer->Add(direction, process_id_, RedactDebugLine(line));
  });
}

void DebugCapture::SetEnabled(bool enabled, const config::SystemConfig* config) {
  Client* tap_on = nullptr;
  {
    std::unique_lock l(mu_);
    if (!enabled) {
      buffer_.reset();
      carryover_.clear();
      carryover_bytes_ = 0;
      return;
    }
    if (enableLocked(config)) tap_on = client_;
  }
  if (tap_on) installTap(tap_on);
}

void DebugCapture::Attach(Client* client) {
  {
    std::unique_lock l(mu_);
    client_ = client;
    // The client is already remembered here, so a later SetEnabled can install the tap even when
    // capture is configured off.
    if (!configured_on_ && !buffer_) return;
    if (!enableLocked(configured_)) return;
  }
  installTap(client);
}

void DebugCapture::ClearOnStop() {
  std::shared_ptr<DebugBuffer> buffer;
  {
    std::unique_lock l(mu_);
    // The buffer is emptied, not replaced, so its subscribers and numbering last beyond the stop.
    buffer = buffer_;
    carryover_.clear();
    carryover_bytes_ = 0;
  }
  if (buffer) buffer->Clear();
}

bool DebugCapture::Enabled() const {
  std::shared_lock l(mu_);
  return buffer_ != nullptr;
}

std::function<void()> DebugCapture::Subscribe(DebugSubscriber cb) {
  std::shared_ptr<DebugBuffer> buffer;
  {
    std::shared_lock l(mu_);
    buffer = buffer_;
  }
  if (!buffer) return [] {};
  return buffer->Subscribe(std::move(cb));
}

void DebugCapture::SetStartupCarryover(std::vector<DebugMessage> messages) {
  const int64_t bytes = bytesOf(messages);
  std::unique_lock l(mu_);
  carryover_bytes_ = bytes;
  carryover_ = std::move(messages);
}

std::vector<DebugMessage> DebugCapture::Messages() const {
  std::shared_ptr<DebugBuffer> buffer;
  std::vector<DebugMessage> out;
  {
    std::shared_lock l(mu_);
    out = carryover_;
    buffer = buffer_;
  }
  if (buffer) {
    auto mine = buffer->GetAll();
    out.insert(out.end(), std::make_move_iterator(mine.begin()),
               std::make_move_iterator(mine.end()));
  }
  return out;
}

int64_t DebugCapture::MessageCount() const {
  std::shared_ptr<DebugBuffer> buffer;
  int64_t n;
  {
    std::shared_lock l(mu_);
    n = static_cast<int64_t>(carryover_.size());
    // The buffer is counted after the lock is released, so lines added in between may be included.
    buffer = buffer_;
  }
  return n + (buffer ? static_cast<int64_t>(buffer->Len()) : 0);
}

int64_t DebugCapture::BufferBytes() const {
  std::shared_ptr<DebugBuffer> buffer;
  int64_t n;
  {
    std::shared_lock l(mu_);
    n = carryover_bytes_;
    buffer = buffer_;
  }
  return n + (buffer ? buffer->TotalBytes() : 0);
}

}  // namespace velmora::acp
