// The watchers of an agent process: the end of its output and its exit
// (the child part reaps it and keeps the tail of its standard error).
//
// When the agent goes away without being asked to, exactly one classified
// "process_io" failure is recorded and emitted: the error watcher and the
// exit watcher both try, and recording is one check-and-set under the state
// lock, so only the first reports. The exit watcher gives the error watcher
// a short grace first, since the end of output usually follows the exit by
// a moment and carries the better text.
#include "base/jsonrpc/stdio_stream.h"
#include "base/strings.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {
namespace {

constexpr size_t kStartupTailLogBytes = 2048;
constexpr auto kExitGrace = std::chrono::milliseconds(50);

bool stoppedOrStoppingOrError(std::string_view s) {
  return s == kStateStopping || s == kStateStopped || s == kStateError;
}

}  // namespace

void Process::handleErrors() {
  while (true) {
    auto entry = client_->Errors().Receive(base::Context::Background());
    if (!entry) return;  // closed: the read loop ended
    const std::string state = lifecycle_.State();
    if (stoppedOrStoppingOrError(state)) continue;
    child_.WaitStderrDrained(kExitGrace);
    ClassifiedError ce = classifyProcessIOError(*entry);
    failFromWatcher(ce, state, "ACP process I/O ended unexpectedly", *entry);
  }
}

void Process::waitForProcessExit() {
  std::optional<base::Error> result = child_.WatchExit();
  const std::string state = lifecycle_.State();
  if (state == kStateStopping || state == kStateStopped) return;
  if (lifecycle_.currentClassifiedError()) return;
  if (lifecycle_.WaitForClassifiedError(kExitGrace)) return;
  child_.WaitStderrDrained(kExitGrace);
  ClassifiedError ce = classifyProcessExitError(result);
  failFromWatcher(ce, state, "ACP process exited unexpectedly",
                  result.value_or(base::Error::New("ACP process exited")));
}

void Process::failFromWatcher(const ClassifiedError& ce, std::string_view state_seen,
                              std::string_view message, const base::Error& detail) {
  if (!recordWatcherFailure(ce)) return;
  emitClassifiedError(ce);
  cancel_();
  child_.Kill();  // the agent is gone or its output unusable: end its group
  client_->Stop();
  logger_.Warn(message, {log::String("state", std::string(state_seen)), log::Err(detail)});
}

ClassifiedError Process::classifyProcessIOError(const base::Error& err) {
  base::Error base_err =
      base::Is(err, jsonrpc::ErrEndOfInput) ? base::Error::New("ACP process disconnected") : err;
  const std::string tail = child_.StderrTail();
  if (!tail.empty()) base_err = base::Error::WithCause(base_err.message() + ": " + tail, base_err);
  return ClassifyError(base_err, kStageProcessIO, lifecycle_.AuthMethods(),
                       "ACP process disconnected unexpectedly");
}

ClassifiedError Process::classifyProcessExitError(const std::optional<base::Error>& exit_err) {
  base::Error base_err = exit_err.value_or(base::Error::New("ACP process exited"));
  const std::string tail = child_.StderrTail();
  if (!tail.empty()) base_err = base::Error::WithCause(base_err.message() + ": " + tail, base_err);
  return ClassifyError(base_err, kStageProcessIO, lifecycle_.AuthMethods(),
                       "ACP process exited unexpectedly");
}

void Process::logSessionStartupFailure(std::string_view message,
                                       std::chrono::steady_clock::time_point started,
                                       std::vector<log::Attr> extra) {
  std::string tail = child_.StderrTail();
  const std::optional<AgentInfo> info = lifecycle_.GetAgentInfo();
  std::vector<log::Attr> attrs{
      log::Int("duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count()),
      log::String("provider", config_.provider_name),
      log::String("session_kind", session_kind_),
      log::String("chat_id", config_.chat_id),
      log::String("agent_name", base::Trimmed(config_.agent_name)),
      log::String("agent_info_name", info ? info->name : ""),
      log::String("agent_info_version", info ? info->version : ""),
      log::Bool("stderr_tail_present", !tail.empty())};
  if (!tail.empty()) {
    if (tail.size() > kStartupTailLogBytes) {
      tail = tail.substr(0, kStartupTailLogBytes) + "...[truncated]";
    }
    attrs.push_back(log::String("stderr_tail", tail));
  }
  for (auto& a : extra) attrs.push_back(std::move(a));
  logger_.Warn(message, std::move(attrs));
}

}  // namespace velmora::acp
