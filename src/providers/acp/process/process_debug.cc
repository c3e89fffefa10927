// Debug capture of an agent process: the switch that keeps a DebugBuffer
// and installs the client's line tap, and the carry-over of a failed start.
//
// On the capture path the locks are taken one after another, never nested:
// the client's tap lock, then debug_mu_ for reading (released before Add),
// then the buffer's own lock (released while subscribers run).
#include <mutex>

#include "providers/acp/process/process.h"

namespace velmora::acp {

namespace {

int64_t bytesOf(const std::vector<DebugMessage>& messages) {
  int64_t n = 0;
  for (const auto& m : messages) n += static_cast<int64_t>(m.data.size());
  return n;
}

}  // namespace

void Process::setDebugEnabledLocked(bool enabled, const config::SystemConfig* config) {
  if (!enabled) {
    debug_buffer_.reset();
    startup_debug_carryover_.clear();
    startup_debug_carryover_bytes_ = 0;
    if (debug_client_) debug_client_->SetDebugCallback(nullptr);
    return;
  }
  if (!debug_buffer_) {
    // A zero (a configuration built in code, not loaded) keeps the default count.
    const int64_t size = config && config->acp.debug_buffer_size > 0 ? config->acp.debug_buffer_size
                                                                     : kDefaultDebugBufferSize;
    const int64_t bytes = config ? config->acp.debug_buffer_max_bytes : 0;
    debug_buffer_ = std::make_shared<DebugBuffer>(size, bytes);
  }
  if (!debug_client_) return;
  debug_client_->SetDebugCallback([this](std::string_view direction, std::string_view line) {
    if (line.empty() && direction == kDebugDirectionStdout) return;
    std::shared_ptr<DebugBuffer> buffer;
    {
      std::shared_lock l(debug_mu_);
      buffer = debug_buffer_;
    }
    // Captured lines reach every member of the workspace: the bearer
    // headers of mounted tool servers never do.
    if (buffer) (void)buffer->Add(direction, config_.id, RedactDebugLine(line));
  });
}

void Process::SetDebugEnabled(bool enabled, const config::SystemConfig* config) {
  std::unique_lock l(debug_mu_);
  setDebugEnabledLocked(enabled, config);
}

void Process::attachDebugClient() {
  std::unique_lock l(debug_mu_);
  debug_client_ = client_.get();
  if (config_.debug_enabled || debug_buffer_) {
    setDebugEnabledLocked(true, config_.system_config ? &*config_.system_config : nullptr);
  }
}

void Process::clearDebugOnStop() {
  std::unique_lock l(debug_mu_);
  if (debug_buffer_) debug_buffer_->Clear();
  startup_debug_carryover_.clear();
  startup_debug_carryover_bytes_ = 0;
}

bool Process::DebugEnabled() const {
  std::shared_lock l(debug_mu_);
  return debug_buffer_ != nullptr;
}

std::function<void()> Process::SubscribeDebugMessages(DebugSubscriber cb) {
  std::shared_ptr<DebugBuffer> buffer;
  {
    std::shared_lock l(debug_mu_);
    buffer = debug_buffer_;
  }
  if (!buffer) return [] {};
  return buffer->Subscribe(std::move(cb));
}

void Process::SetStartupDebugCarryover(std::vector<DebugMessage> messages) {
  std::unique_lock l(debug_mu_);
  startup_debug_carryover_bytes_ = bytesOf(messages);
  startup_debug_carryover_ = std::move(messages);
}

std::vector<DebugMessage> Process::GetDebugMessages() const {
  std::shared_lock l(debug_mu_);
  std::vector<DebugMessage> out = startup_debug_carryover_;
  if (debug_buffer_) {
    auto mine = debug_buffer_->GetAll();
    out.insert(out.end(), std::make_move_iterator(mine.begin()),
               std::make_move_iterator(mine.end()));
  }
  return out;
}

int64_t Process::DebugMessageCount() const {
  std::shared_lock l(debug_mu_);
  return static_cast<int64_t>(startup_debug_carryover_.size()) +
         (debug_buffer_ ? static_cast<int64_t>(debug_buffer_->Len()) : 0);
}

int64_t Process::DebugBufferBytes() const {
  std::shared_lock l(debug_mu_);
  return startup_debug_carryover_bytes_ + (debug_buffer_ ? debug_buffer_->TotalBytes() : 0);
}

}  // namespace velmora::acp
