// The watchers of an agent process: the end of its output, its exit, and
// the tail of its standard error.
//
// When the agent goes away without being asked to, exactly one classified
// "process_io" failure is recorded and emitted: the error watcher and the
// exit watcher both try, and recording is one check-and-set under the state
// lock, so only the first reports. The exit watcher gives the error watcher
// a short grace first, since the end of output usually follows the exit by
// a moment and carries the better text.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "base/jsonrpc/stdio_stream.h"
#include "base/strings.h"
#include "providers/acp/process/process.h"

namespace velmora::acp {
namespace {

constexpr size_t kStderrTailBytes = 8192;
constexpr size_t kStderrLineBytes = size_t{1} << 20;
constexpr size_t kStartupTailLogBytes = 2048;
constexpr auto kExitGrace = std::chrono::milliseconds(50);

bool stoppedOrStoppingOrError(std::string_view s) {
  return s == kStateStopping || s == kStateStopped || s == kStateError;
}

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : ("signal " + std::to_string(sig));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

void Process::handleErrors() {
  while (true) {
    auto entry = client_->Errors().Receive(base::Context::Background());
    if (!entry) return;  // closed: the read loop ended
    const std::string state = State();
    if (stoppedOrStoppingOrError(state)) continue;
    waitStderrDrained(kExitGrace);
    ClassifiedError ce = classifyProcessIOError(*entry);
    failFromWatcher(ce, state, "ACP process I/O ended unexpectedly", *entry);
  }
}

void Process::waitForProcessExit() {
  auto r = child_->Wait(wait_ctx_);
  std::optional<base::Error> result;
  if (!r) {
    result = base::Errorf("signal: {}", signalName(SIGKILL));
  } else if (r->signal != 0) {
    result = base::Errorf("signal: {}", signalName(r->signal));
  } else if (r->code != 0) {
    result = base::Errorf("exit status {}", r->code);
  }
  recordWaitResult(result);
  const std::string state = State();
  if (state == kStateStopping || state == kStateStopped) return;
  if (currentClassifiedError()) return;
  if (waitForClassifiedError(kExitGrace)) return;
  waitStderrDrained(kExitGrace);
  ClassifiedError ce = classifyProcessExitError(result);
  failFromWatcher(ce, state, "ACP process exited unexpectedly",
                  result.value_or(base::Error::New("ACP process exited")));
}

void Process::failFromWatcher(const ClassifiedError& ce, std::string_view state_seen,
                              std::string_view message, const base::Error& detail) {
  if (!recordWatcherFailure(ce)) return;
  emitClassifiedError(ce);
  cancel_();
  kill_child_();  // the agent is gone or its output unusable: end its group
  client_->Stop();
  logger_.Warn(message, {log::String("state", std::string(state_seen)), log::Err(detail)});
}

ClassifiedError Process::classifyProcessIOError(const base::Error& err) {
  base::Error base_err =
      base::Is(err, jsonrpc::ErrEndOfInput) ? base::Error::New("ACP process disconnected") : err;
  const std::string tail = stderrTailString();
  if (!tail.empty()) base_err = base::Error::WithCause(base_err.message() + ": " + tail, base_err);
  return ClassifyError(base_err, kStageProcessIO, AuthMethods(),
                       "ACP process disconnected unexpectedly");
}

ClassifiedError Process::classifyProcessExitError(const std::optional<base::Error>& exit_err) {
  base::Error base_err = exit_err.value_or(base::Error::New("ACP process exited"));
  const std::string tail = stderrTailString();
  if (!tail.empty()) base_err = base::Error::WithCause(base_err.message() + ": " + tail, base_err);
  return ClassifyError(base_err, kStageProcessIO, AuthMethods(), "ACP process exited unexpectedly");
}

bool Process::waitForClassifiedError(std::chrono::milliseconds limit) {
  std::shared_lock l(state_mu_);
  return state_cv_.wait_for(l, limit, [&] { return state_err_.has_value(); });
}

void Process::recordWaitResult(std::optional<base::Error> result) {
  {
    std::lock_guard l(wait_mu_);
    if (exited_) return;
    exited_ = true;
    wait_err_ = std::move(result);
  }
  wait_cv_.notify_all();
}

std::pair<std::optional<base::Error>, bool> Process::awaitProcessExit(
    std::chrono::milliseconds limit) {
  std::unique_lock l(wait_mu_);
  if (!launched_) return {std::nullopt, true};
  if (!wait_cv_.wait_for(l, limit, [&] { return exited_; })) return {std::nullopt, false};
  return {wait_err_, true};
}

bool Process::processExited() const {
  std::lock_guard l(wait_mu_);
  return !launched_ || exited_;
}

void Process::appendStderrTail(std::string_view line) {
  std::unique_lock l(stderr_mu_);
  stderr_tail_.append(line);
  stderr_tail_.push_back('\n');
  if (stderr_tail_.size() > kStderrTailBytes) {
    stderr_tail_ = stderr_tail_.substr(stderr_tail_.size() - kStderrTailBytes);
  }
}

std::string Process::stderrTailString() const {
  std::shared_lock l(stderr_mu_);
  return base::Trimmed(stderr_tail_);
}

void Process::waitStderrDrained(std::chrono::milliseconds limit) {
  std::shared_lock l(stderr_mu_);
  stderr_cv_.wait_for(l, limit, [&] { return stderr_done_; });
}

void Process::captureStderr(int fd) {
  std::string buf(64 * 1024, '\0');
  std::string line;
  std::optional<base::Error> failure;
  auto takeLine = [&](std::string_view l) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (base::TrimSpace(l).empty()) return;
    appendStderrTail(l);
    logger_.Warn("ACP process stderr", {log::String("line", std::string(l))});
  };
  // A line over the limit is dropped, not the reader: the child keeps
  // writing, and a pipe nobody reads would block it for good.
  bool dropping = false;
  size_t dropped = 0;
  auto endDropped = [&] {
    logger_.Warn("ACP process stderr line too long; dropped",
                 {log::Uint("line_bytes", dropped), log::Uint("limit_bytes", kStderrLineBytes)});
    dropping = false;
    dropped = 0;
  };
  while (!failure) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stderr_wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = base::Errorf("poll: {}", ::strerror(errno));
      break;
    }
    if (fds[1].revents != 0 && (fds[0].revents & POLLIN) == 0) {
      failure = base::Error::New("read stderr: file already closed");
      break;
    }
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = base::Errorf("read stderr: {}", ::strerror(errno));
      break;
    }
    if (n == 0) {
      if (dropping) endDropped();
      if (!line.empty()) takeLine(line);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (true) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      if (dropping) {
        dropped += nl;
        endDropped();
      } else if (line.size() + nl > kStderrLineBytes) {
        dropped = line.size() + nl;
        line.clear();
        endDropped();
      } else if (line.empty()) {
        takeLine(chunk.substr(0, nl));
      } else {
        line.append(chunk.substr(0, nl));
        takeLine(line);
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    if (dropping) {
      dropped += chunk.size();
    } else if (line.size() + chunk.size() > kStderrLineBytes) {
      dropping = true;
      dropped = line.size() + chunk.size();
      line.clear();
    } else {
      line.append(chunk);
    }
  }
  if (failure) logger_.Warn("failed to read ACP process stderr", {log::Err(*failure)});
  ::close(fd);
  {
    std::unique_lock l(stderr_mu_);
    stderr_done_ = true;
  }
  stderr_cv_.notify_all();
}

void Process::logSessionStartupFailure(std::string_view message,
                                       std::chrono::steady_clock::time_point started,
                                       std::vector<log::Attr> extra) {
  std::string tail = stderrTailString();
  const std::optional<AgentInfo> info = GetAgentInfo();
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
