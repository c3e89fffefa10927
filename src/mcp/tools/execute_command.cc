// execute_command: one shell command line in its own process group, with a
// time-out, combined output capped while reading, and a bounded wait for
// children that keep the output pipe after the shell has exited.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/child_env.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/task.h"
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

namespace {

constexpr std::string_view kTruncated = "\n\n[output truncated]";

// Our environment without our own secrets and without the provider keys
// (every *_API_KEY, in any case), so a command a model was talked into
// cannot read or send them.
std::vector<std::string> CommandEnvironment() {
  return base::ScrubbedChildEnvironment(base::CurrentEnvironment(), {.drop_api_keys = true});
}

// Reads the pipe until end of file or until told to stop; keeps the first
// `cap` bytes and counts the rest. The reader sleeps in poll on the pipe and
// a wake-up descriptor, so a stop ends it at once instead of at its next
// look.
class OutputReader {
 public:
  OutputReader(int fd, int64_t cap)
      : fd_(fd), cap_(cap), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    tasks_.Go("command-output", [this](std::stop_token) { run(); });
  }
  ~OutputReader() {
    stop();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  // True when end of file came within `d`.
  bool WaitEOF(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return eof_; });
  }
  // Stops reading (after end of file or not) and gives what was kept.
  std::pair<std::string, int64_t> Finish() {
    stop();
    return {std::move(out_), dropped_};
  }

 private:
  void stop() {
    stop_ = true;
    if (wake_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
    }
    tasks_.Join();
  }

  void run() {
    char buf[1 << 16];
    while (!stop_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      // Without a wake-up descriptor (none could be made) a stop is seen
      // within a tenth of a second.
      int rc = ::poll(p, wake_fd_ >= 0 ? 2 : 1, wake_fd_ >= 0 ? -1 : 100);
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0 || p[0].revents == 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      int64_t room = cap_ - static_cast<int64_t>(out_.size());
      int64_t keep = std::min<int64_t>(room, n);
      if (keep > 0) out_.append(buf, static_cast<size_t>(keep));
      dropped_ += n - std::max<int64_t>(keep, 0);
    }
    std::lock_guard l(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  int fd_;
  int64_t cap_;
  int wake_fd_;
  std::string out_;
  int64_t dropped_ = 0;
  std::atomic<bool> stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool eof_ = false;
  base::TaskGroup tasks_;  // last: joined before the members the reader uses go
};

}  // namespace

mcp::ToolHandler MakeExecuteCommandHandler(PathValidator v, CommandOptions opts) {
  return [v, opts](const base::Context& ctx,
                   std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string command, working_directory;
    int64_t timeout_seconds = 0;
    InputDecoder d(args);
    d.String("command", command);
    d.String("working_directory", working_directory);
    d.Int("timeout_seconds", timeout_seconds);
    VM_RETURN_IF_ERROR(d.Ok());
    if (command.empty()) return base::Fail(base::Error::New("command is required"));
    std::string cwd = v.WorkspacePath();
    if (!working_directory.empty()) {
      auto dir = v.ValidateDirectory(working_directory);
      if (!dir) return base::Fail(base::Wrap(dir.error(), "working directory"));
      cwd = *dir;
    }
    if (timeout_seconds <= 0) timeout_seconds = 60;
    if (timeout_seconds > 600) timeout_seconds = 600;
    auto [tctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(timeout_seconds));

    base::SubprocessOptions so{.argv = {"/bin/sh", "-c", command},
                               .cwd = cwd,
                               .env = CommandEnvironment(),
                               .pipe_stdout = true,
                               .stderr_to_stdout = true,
                               .new_process_group = true};
    auto proc = base::Subprocess::Start(so);
    if (!proc) {
      cancel();
      return base::Fail(base::Wrap(proc.error(), "execute command"));
    }
    const pid_t pgid = (*proc)->pid();
    OutputReader reader((*proc)->stdout_fd(), opts.max_output);
    base::Result<base::ExitStatus> waited = (*proc)->Wait(tctx);
    if (waited) {
      // The shell is gone; a child it left behind may still hold the pipe.
      if (!reader.WaitEOF(opts.pipe_grace)) {
        // The group outlives its reaped leader only while members remain, so
        // its id cannot have been reused.
        ::kill(-pgid, SIGKILL);
        reader.WaitEOF(std::chrono::milliseconds(500));
      }
    } else {
      reader.WaitEOF(std::chrono::milliseconds(500));
    }
    auto [output, dropped] = reader.Finish();
    const bool timed_out =
        !waited && tctx.Done() && base::Is(tctx.Err().error(), base::ErrDeadlineExceeded);
    cancel();
    if (!waited) {
      if (timed_out) return base::Fail(base::Error::New("command timed out"));
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(base::Wrap(waited.error(), "execute command"));
    }
    if (dropped > 0) output += kTruncated;
    nlohmann::ordered_json result = {{"output", output}, {"exit_code", waited->code}};
    return mcp::NewTextResult(base::DumpJSON(result));
  };
}

}  // namespace velmora::tools
