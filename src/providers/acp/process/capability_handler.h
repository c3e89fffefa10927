// DefaultCapabilityHandler: the host side of an agent's requests for files,
// terminals and permission, for one working directory.
//
// Files are read and written inside the work directory unless the handler
// trusts all paths. The confinement resolves links: the path (its nearest
// existing ancestor for a new file) and the work directory are made
// canonical before the prefix test, and the file is then opened beneath the
// work directory opened once, so neither a link inside the tree nor a
// directory swapped for a link after the check leads outside. Reads refuse
// anything but a regular file at once (a named pipe is never waited on) and
// whole-file reads stop at 64 MiB. Writes stage a file beside the target and
// rename it over, keeping an existing file's mode (new files 0644, new
// directories 0755). Commands run in terminals (terminals.h) without the
// runner's provider keys in their environment. Permission requests go to
// the permission callback; without one the request is refused. Every
// operation is told to the audit sink, when there is one.
//
//   auto h = std::make_shared<DefaultCapabilityHandler>("/w", false, logger, 0, audit);
//   h->SetPermissionCallback(pipeline.CreatePermissionCallback(chat_id));
//   router->Bind({.scope = scope, .handler = h});
//
// Thread-safety: thread-safe. The permission callback is set before the
// handler is bound and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/process/capability_router.h"
#include "providers/acp/process/terminals.h"

namespace velmora::acp {

inline constexpr std::string_view kAuditSuccess = "success";
inline constexpr std::string_view kAuditError = "error";
inline constexpr std::string_view kAuditDenied = "denied";
inline constexpr std::string_view kAuditCancelled = "cancelled";
inline constexpr std::string_view kAuditFileRead = "file_read";
inline constexpr std::string_view kAuditFileWrite = "file_write";

// The largest file a whole-file read returns.
inline constexpr int64_t kMaxReadFileBytes = int64_t{64} << 20;
// The longest line, line end included, of a line-wise read.
inline constexpr size_t kMaxReadLineBytes = 65536;

inline const base::Error ErrPathEscapesWorkDir = base::Error::New("path escapes work directory");

// Where a turn's file operations, commands and permission decisions are
// recorded (the runner's turn executor). Durations are whole milliseconds;
// `error` is absent when there is none. A permission decision's `status` is
// "cancelled" when the request was answered cancelled, else empty.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void LogCommandExec(const base::Context& ctx, const std::string& command,
                              std::string_view status, int64_t duration_ms,
                              const std::optional<std::string>& error) = 0;
  virtual void LogFileOperation(const base::Context& ctx, std::string_view operation,
                                const std::string& path, std::string_view status,
                                int64_t duration_ms, const std::optional<std::string>& error) = 0;
  virtual void LogPermission(const base::Context& ctx, bool granted, const std::string& tool_kind,
                             const std::string& scope_type, const std::string& scope_value,
                             std::string_view status) = 0;
};

// The capability the manager looks for on a handler to install its
// permission callback.
class PermissionCallbackHolder {
 public:
  virtual ~PermissionCallbackHolder() = default;
  virtual void SetPermissionCallback(acp::PermissionCallback callback) = 0;
  // The callback set, or an empty one.
  virtual acp::PermissionCallback PermissionCallback() const = 0;
};

class DefaultCapabilityHandler final : public CapabilityHandler, public PermissionCallbackHolder {
 public:
  // `terminal_output_max_bytes` zero or below keeps the 1 MiB default;
  // `audit` may be null.
  DefaultCapabilityHandler(std::string work_dir, bool trust_all_paths, const log::Logger& logger,
                           int64_t terminal_output_max_bytes, std::shared_ptr<AuditSink> audit);

  void SetPermissionCallback(acp::PermissionCallback callback) override;
  acp::PermissionCallback PermissionCallback() const override;

  // Kills every terminal of the handler and forgets them.
  void Cleanup() override;
  base::Result<std::string> HandleCreateTerminal(const base::Context& ctx,
                                                 const CreateTerminalParams& params) override;
  base::Result<PermissionOutcome> HandlePermissionRequest(
      const base::Context& ctx, const RequestPermissionParams& params) override;
  base::Result<std::string> HandleReadFile(const base::Context& ctx, const std::string& session_id,
                                           const std::string& path, std::optional<int64_t> line,
                                           std::optional<int64_t> limit) override;
  base::Status HandleTerminalKill(const base::Context& ctx, const std::string& session_id,
                                  const std::string& terminal_id) override;
  base::Result<TerminalOutputResult> HandleTerminalOutput(const base::Context& ctx,
                                                          const std::string& session_id,
                                                          const std::string& terminal_id) override;
  base::Status HandleTerminalRelease(const base::Context& ctx, const std::string& session_id,
                                     const std::string& terminal_id) override;
  base::Result<TerminalWaitResult> HandleTerminalWait(const base::Context& ctx,
                                                      const std::string& session_id,
                                                      const std::string& terminal_id) override;
  base::Status HandleWriteFile(const base::Context& ctx, const std::string& session_id,
                               const std::string& path, const std::string& content) override;

  TerminalRegistry& Terminals() { return terminals_; }

 private:
  struct Resolved;
  using Clock = std::chrono::steady_clock;

  base::Result<Resolved> resolve(const base::Context& ctx, std::string_view op,
                                 const std::string& path, Clock::time_point start);
  void auditFile(const base::Context& ctx, std::string_view op, const std::string& path,
                 std::string_view status, Clock::time_point start,
                 const std::optional<base::Error>& err);
  void auditCommand(const base::Context& ctx, const std::string& command, std::string_view status,
                    Clock::time_point start, std::optional<std::string> message);

  const std::string work_dir_;
  const bool trust_all_paths_;
  log::Logger logger_;
  TerminalRegistry terminals_;
  acp::PermissionCallback permission_callback_;
  std::shared_ptr<AuditSink> audit_;
};

// NewDefaultCapabilityHandlerWithOptions of the manager and the runner.
std::shared_ptr<DefaultCapabilityHandler> NewDefaultCapabilityHandlerWithOptions(
    std::string work_dir, bool trust_all_paths, const log::Logger& logger,
    int64_t terminal_output_max_bytes, std::shared_ptr<AuditSink> audit);

}  // namespace velmora::acp
