#include "providers/acp/process/capability_router.h"

#include <mutex>

namespace velmora::acp {

BindingToken CapabilityRouter::Bind(TurnBinding binding) {
  const BindingToken token = seq_.fetch_add(1) + 1;
  CapabilityHandlerPtr previous;
  const CapabilityHandler* next = binding.handler.get();
  {
    std::unique_lock l(mu_);
    if (cur_) previous = std::move(cur_->handler);
    token_ = token;
    cur_ = std::move(binding);
  }
  if (previous && previous.get() != next) previous->Cleanup();
  return token;
}

std::optional<TurnBinding> CapabilityRouter::current() const {
  std::shared_lock l(mu_);
  if (!cur_ || !cur_->handler) return std::nullopt;
  return cur_;
}

CapabilityHandlerPtr CapabilityRouter::bound() const {
  std::shared_lock l(mu_);
  return cur_ ? cur_->handler : nullptr;
}

void CapabilityRouter::Cleanup() {
  if (auto h = bound()) h->Cleanup();
}

base::Result<std::string> CapabilityRouter::HandleCreateTerminal(
    const base::Context& ctx, const CreateTerminalParams& params) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandleCreateTerminal(ctx, params);
}

base::Result<PermissionOutcome> CapabilityRouter::HandlePermissionRequest(
    const base::Context& ctx, const RequestPermissionParams& params) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandlePermissionRequest(ctx, params);
}

base::Result<std::string> CapabilityRouter::HandleReadFile(const base::Context& ctx,
                                                           const std::string& session_id,
                                                           const std::string& path,
                                                           std::optional<int64_t> line,
                                                           std::optional<int64_t> limit) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandleReadFile(ctx, session_id, path, line, limit);
}

base::Status CapabilityRouter::HandleTerminalKill(const base::Context& ctx,
                                                  const std::string& session_id,
                                                  const std::string& terminal_id) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandleTerminalKill(ctx, session_id, terminal_id);
}

base::Result<TerminalOutputResult> CapabilityRouter::HandleTerminalOutput(
    const base::Context& ctx, const std::string& session_id, const std::string& terminal_id) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandleTerminalOutput(ctx, session_id, terminal_id);
}

base::Status CapabilityRouter::HandleTerminalRelease(const base::Context& ctx,
                                                     const std::string& session_id,
                                                     const std::string& terminal_id) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandleTerminalRelease(ctx, session_id, terminal_id);
}

base::Result<TerminalWaitResult> CapabilityRouter::HandleTerminalWait(
    const base::Context& ctx, const std::string& session_id, const std::string& terminal_id) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandleTerminalWait(ctx, session_id, terminal_id);
}

base::Status CapabilityRouter::HandleWriteFile(const base::Context& ctx,
                                               const std::string& session_id,
                                               const std::string& path,
                                               const std::string& content) {
  auto h = bound();
  if (!h) return base::Fail(ErrNoActiveTurnBinding);
  return h->HandleWriteFile(ctx, session_id, path, content);
}

}  // namespace velmora::acp
