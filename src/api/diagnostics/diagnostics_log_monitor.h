// Writes a compact summary of the diagnostics snapshot into the server's
// log: "startup" when started, "interval" every interval, and "shutdown"
// before Close returns.
//
//   DiagnosticsLogMonitor monitor(logger, handler, std::chrono::minutes(15));
//   monitor.Start(ctx);   // right after "server started"
//   monitor.Close();      // before the cleanup steps
//
// Thread-safety: Start and Close are called by the server's start and
// shutdown only, never at the same time; the task shares the handler with
// the diagnostics routes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "api/diagnostics/diagnostics_handler.h"
#include "base/context.h"
#include "base/log/log.h"
#include "base/task.h"

namespace velmora::api {

// The record's attributes: the 24 fixed ones, then the top-entry groups the
// snapshot has.
std::vector<log::Attr> diagnosticsLogAttrs(std::string_view reason, const DiagnosticsResponse& s);

class DiagnosticsLogMonitor {
 public:
  DiagnosticsLogMonitor(log::Logger logger, std::shared_ptr<DiagnosticsHandler> handler,
                        std::chrono::nanoseconds interval);
  ~DiagnosticsLogMonitor();

  void Start(const base::Context& ctx);
  // Ends the task after it wrote the "shutdown" record; may start again.
  void Close();

 private:
  void logSnapshot(std::string_view reason);

  log::Logger logger_;
  std::shared_ptr<DiagnosticsHandler> handler_;
  std::chrono::nanoseconds interval_;
  std::function<void()> cancel_;
  std::unique_ptr<base::TaskGroup> task_;
};

}  // namespace velmora::api
