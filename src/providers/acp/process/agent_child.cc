#include "providers/acp/process/agent_child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::acp {
namespace {

constexpr auto kTermGrace = std::chrono::seconds(2);
constexpr auto kKillGrace = std::chrono::seconds(2);
constexpr size_t kStderrTailBytes = 8192;
constexpr size_t kStderrLineBytes = size_t{1} << 20;
// What one window of standard error may put in the log, and one line of it.
constexpr size_t kStderrLogWindowBytes = 32 * 1024;
constexpr size_t kStderrLogLineBytes = 4 * 1024;
// What a record adds to the log beside its line: the time, level, message
// and key of a JSON-lines record (about 100 bytes) and the attributes the
// process's logger puts on each record, rounded up.
constexpr size_t kStderrLogRecordBytes = 192;

// What logging `line` costs the log: short lines cost mostly the record
// around them, and a control character is six bytes once escaped.
size_t loggedBytes(std::string_view line) {
  std::string escaped;
  escaped.reserve(line.size() + 2);
  base::AppendJSONString(escaped, line);
  return kStderrLogRecordBytes + escaped.size();
}

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : ("signal " + std::to_string(sig));
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace

AgentChild::AgentChild(log::Logger logger) : logger_(std::move(logger)) {}

AgentChild::~AgentChild() {
  // A child still running is killed with its group, which ends the reaper;
  // the reader ends on its wake even while a grandchild holds the pipe.
  Kill();
  WakeStderrReader();
  own_.Join();
  child_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Result<AgentChild::Streams> AgentChild::Launch(std::vector<std::string> argv, std::string cwd,
                                                     std::vector<std::string> env) {
  auto child = base::Subprocess::Start({.argv = std::move(argv),
                                        .cwd = std::move(cwd),
                                        .env = std::move(env),
                                        .pipe_stdin = true,
                                        .pipe_stdout = true,
                                        .pipe_stderr = true,
                                        .new_process_group = true});
  if (!child) return base::Fail(base::Wrap(child.error(), "start process"));

  // Our ends of the pipes, handed over to the client and the stderr reader
  // with no copy left behind: closing one is closing the pipe, so a child
  // writing to a reader that left fails instead of blocking for ever.
  const int out_fd = (*child)->TakeStdout();
  const int in_fd = (*child)->TakeStdin();
  const int err_fd = (*child)->TakeStderr();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (out_fd < 0 || in_fd < 0 || err_fd < 0 || wake_fd_ < 0) {
    for (int fd : {out_fd, in_fd, err_fd}) {
      if (fd >= 0) ::close(fd);
    }
    return base::Fail(base::Errorf("start process: dup: {}", std::strerror(errno)));
  }
  child_ = std::move(*child);
  stderr_fd_ = err_fd;
  pid_.store(child_->pid());
  {
    std::lock_guard l(mu_);
    launched_ = true;
    exited_ = false;
    exit_err_.reset();
  }
  own_.Go("acp-reap", [this](std::stop_token) { reap(); });
  own_.Go("acp-stderr", [this](std::stop_token) { readStderr(); });
  return Streams{out_fd, in_fd};
}

std::optional<base::Error> AgentChild::WatchExit() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return exited_ || watcher_released_; });
  return exited_ ? exit_err_ : std::nullopt;
}

void AgentChild::ReleaseWatcher() {
  {
    std::lock_guard l(mu_);
    watcher_released_ = true;
  }
  cv_.notify_all();
}

std::optional<std::optional<base::Error>> AgentChild::ExitWithin(std::chrono::milliseconds limit) {
  auto [err, done] = awaitExit(limit);
  if (!done) return std::nullopt;
  return err;
}

void AgentChild::reap() {
  // Never cut short: a kill shows in the status it ends with, and an agent
  // that exited as it was killed keeps its own status. The exit is learnt
  // without reaping: the leader is reaped once its group is ended, so the
  // group's number names nobody else's group while we may still signal it.
  auto r = child_->AwaitExit();
  std::optional<base::Error> result;
  if (!r) {
    result = base::Errorf("signal: {}", signalName(SIGKILL));
  } else if (r->signal != 0) {
    result = base::Errorf("signal: {}", signalName(r->signal));
  } else if (r->code != 0) {
    result = base::Errorf("exit status {}", r->code);
  }
  {
    std::lock_guard l(mu_);
    exited_ = true;
    exit_err_ = result;
  }
  cv_.notify_all();
}

std::pair<std::optional<base::Error>, bool> AgentChild::awaitExit(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  if (!launched_) return {std::nullopt, true};
  if (!cv_.wait_for(l, limit, [&] { return exited_; })) return {std::nullopt, false};
  return {exit_err_, true};
}

bool AgentChild::launched() const {
  std::lock_guard l(mu_);
  return launched_;
}

bool AgentChild::exited() const {
  std::lock_guard l(mu_);
  return !launched_ || exited_;
}

void AgentChild::Kill() {
  if (launched()) (void)child_->KillGroup(SIGKILL);
}

void AgentChild::Stop(const base::Context& hurry) {
  Terminate();
  Finish(kTermGrace, hurry);
}

void AgentChild::Terminate() {
  const bool was_launched = launched();
  {
    std::lock_guard l(mu_);
    term_sent_ = std::chrono::steady_clock::now();
  }
  if (was_launched && !exited()) {
    if (!child_->KillGroup(SIGTERM)) (void)child_->Signal(SIGKILL);
  }
}

void AgentChild::Finish(std::chrono::milliseconds grace, const base::Context& hurry) {
  const bool was_launched = launched();
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard l(mu_);
    deadline = term_sent_ + grace;
  }
  // A hurry wakes the wait below at once.
  base::ContextCallback woken = hurry.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  bool done;
  std::optional<base::Error> exit_err;
  {
    std::unique_lock l(mu_);
    done = !launched_ ||
           (cv_.wait_until(l, deadline, [&] { return exited_ || hurry.Done(); }) && exited_);
    exit_err = exit_err_;
  }
  if (!done && was_launched) {
    Kill();
    std::tie(exit_err, done) = awaitExit(kKillGrace);
  }
  if (done) {
    logger_.Info("process stopped",
                 {log::String("error", exit_err ? exit_err->message() : std::string())});
  } else {
    logger_.Warn("timed out waiting for process exit");
  }
  if (was_launched && done) endGroup(deadline, hurry);
}

void AgentChild::endGroup(std::chrono::steady_clock::time_point deadline,
                          const base::Context& hurry) {
  // What the leader left behind in its group (a helper that ignored
  // SIGTERM) gets the rest of the grace, then SIGKILL.
  const pid_t pgid = child_->pid();
  while (base::ProcessGroupHasLiveMembers(pgid) && std::chrono::steady_clock::now() < deadline &&
         !hurry.Done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (base::ProcessGroupHasLiveMembers(pgid)) {
    // The leader is not reaped yet, so the number is still its group's.
    if (auto st = child_->KillGroup(SIGKILL); !st) {
      logger_.Warn("failed to kill process group", {log::Err(st.error())});
    } else {
      // SIGKILL is delivered after kill() returns: wait for the members to
      // die, so that nothing of the agent runs once Stop has returned.
      const auto kill_sent = std::chrono::steady_clock::now();
      while (base::ProcessGroupHasLiveMembers(pgid) &&
             std::chrono::steady_clock::now() < kill_sent + kKillGrace) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  // The group is ended: nothing is sent to its number from here on.
  (void)child_->Wait(base::Context::Background());
}

void AgentChild::WakeStderrReader() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void AgentChild::takeStderrLine(std::string_view line) {
  const std::string_view shown = base::TruncateUTF8(line, kStderrLogLineBytes);
  const size_t cost = loggedBytes(shown);
  {
    std::lock_guard l(mu_);
    tail_.append(line);
    tail_.push_back('\n');
    if (tail_.size() > kStderrTailBytes) tail_ = tail_.substr(tail_.size() - kStderrTailBytes);
    if (window_logged_ >= kStderrLogWindowBytes) {
      window_truncated_bytes_ += line.size();
      ++window_truncated_lines_;
      return;
    }
    window_logged_ += cost;
    if (shown.size() < line.size()) {
      window_truncated_bytes_ += line.size() - shown.size();
      ++window_truncated_lines_;
    }
  }
  logger_.Warn("ACP process stderr", {log::String("line", std::string(shown))});
}

void AgentChild::noteTruncated(size_t bytes, size_t lines) const {
  if (bytes == 0 && lines == 0) return;
  logger_.Warn("ACP process stderr truncated",
               {log::Uint("truncated_bytes", bytes), log::Uint("truncated_lines", lines),
                log::Uint("limit_bytes", kStderrLogWindowBytes)});
}

void AgentChild::NewStderrLogWindow() {
  size_t bytes, lines;
  {
    std::lock_guard l(mu_);
    bytes = std::exchange(window_truncated_bytes_, 0);
    lines = std::exchange(window_truncated_lines_, 0);
    window_logged_ = 0;
  }
  noteTruncated(bytes, lines);
}

std::string AgentChild::StderrTail() const {
  std::lock_guard l(mu_);
  return base::Trimmed(tail_);
}

void AgentChild::WaitStderrDrained(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, limit, [&] { return stderr_done_; });
}

void AgentChild::readStderr() {
  const int fd = stderr_fd_;
  std::string buf(64 * 1024, '\0');
  std::string line;
  std::optional<base::Error> failure;
  auto takeLine = [&](std::string_view l) {
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (base::TrimSpace(l).empty()) return;
    takeStderrLine(l);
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
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = base::Errorf("poll: {}", ::strerror(errno));
      break;
    }
    if (fds[1].revents != 0 && (fds[0].revents & POLLIN) == 0) {
      // Woken by the stop with nothing left to read: the pipe has not shown
      // its end yet, or something outside the group still holds it. The
      // stop ends the reading; that is no fault to warn of.
      if (dropping) endDropped();
      if (!line.empty()) takeLine(line);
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
  NewStderrLogWindow();  // tells what the last window left out
  {
    std::lock_guard l(mu_);
    stderr_done_ = true;
  }
  cv_.notify_all();
}

}  // namespace velmora::acp
