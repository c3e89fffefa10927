#include "runnertool/commandops/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/child_env.h"
#include "base/lexical_path.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "resources/workspacefs/scoped_fs.h"

namespace velmora::commandops {

namespace {

constexpr int64_t kDefaultMaxOutput = 1 << 20;

rp::CommandRunResponse refusal(rp::OperationResult result, std::string command) {
  rp::CommandRunResponse out;
  out.operation_result = std::move(result);
  out.command = std::move(command);
  return out;
}

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Reads both pipes to their end (or until `wake_fd` fires: the deadline or
// the caller ended the run and the group was killed; a process outside the
// group may still hold a pipe, which must not keep us here).
void drain(int out_fd, int err_fd, int wake_fd, BoundedOutput& out, BoundedOutput& err) {
  bool out_open = out_fd >= 0, err_open = err_fd >= 0;
  char buf[64 * 1024];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = {wake_fd, POLLIN, 0};
    int out_idx = -1, err_idx = -1;
    if (out_open) {
      out_idx = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_open) {
      err_idx = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    auto read_one = [&](int idx, BoundedOutput& into, bool& open) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fds[idx].fd, buf, sizeof buf);
      if (got > 0) {
        into.Write(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    read_one(out_idx, out, out_open);
    read_one(err_idx, err, err_open);
  }
}

}  // namespace

std::chrono::seconds ClampTimeout(int64_t timeout_seconds) {
  if (timeout_seconds < 1) return std::chrono::seconds(60);
  if (timeout_seconds > 600) return std::chrono::seconds(600);
  return std::chrono::seconds(timeout_seconds);
}

int64_t ClampMaxOutput(int64_t max_output_bytes) {
  return max_output_bytes < 1 ? kDefaultMaxOutput : max_output_bytes;
}

void BoundedOutput::Write(std::string_view chunk) {
  const int64_t room = max_ - static_cast<int64_t>(buf_.size());
  if (chunk.empty()) return;
  if (room <= 0) {
    truncated_ = true;
    return;
  }
  if (static_cast<int64_t>(chunk.size()) > room) {
    buf_.append(chunk.substr(0, static_cast<size_t>(room)));
    truncated_ = true;
    return;
  }
  buf_.append(chunk);
}

std::string BoundedOutput::String() const {
  if (!truncated_) return buf_;
  std::string s = buf_;
  s.append(kTruncatedMarker);
  return s;
}

std::string BoundedOutput::Take() {
  std::string s = std::move(buf_);
  buf_.clear();
  if (truncated_) s.append(kTruncatedMarker);
  truncated_ = false;
  return s;
}

rp::OperationResult PathFailure(const base::Error& err) {
  if (base::Is(err, workspacefs::ErrRootRequired) || base::Is(err, workspacefs::ErrPathRequired)) {
    return {.ok = false, .error = "path is required", .error_code = "path_required"};
  }
  if (base::Is(err, workspacefs::ErrPathNotRelative) ||
      base::Is(err, workspacefs::ErrPathOutsideRoot)) {
    return {.ok = false, .error = "invalid path", .error_code = "path_escape"};
  }
  return {.ok = false, .error = err.message(), .error_code = "invalid_path"};
}

std::variant<std::string, rp::OperationResult> ResolveWorkingDirectory(std::string_view root,
                                                                       std::string_view cwd) {
  auto fs = workspacefs::NewScopedFS(root);
  if (!fs) return PathFailure(fs.error());
  std::string_view rel = base::TrimSpace(cwd);
  auto abs = fs->ResolveWritablePath(rel.empty() ? std::string_view(".") : rel);
  if (!abs) return PathFailure(abs.error());
  return base::CleanPath(*abs);
}

Service::Service()
    : guard_(capabilityguard::New({std::string(rp::kCapabilityCommandRun)})),
      env_(base::CurrentEnvironment) {}

Service New(const std::vector<Option>& options) {
  Service svc;
  for (const Option& o : options) o(svc);
  return svc;
}

Option WithTimeLimit(std::chrono::milliseconds limit) {
  return [limit](Service& s) { s.set_time_limit(limit); };
}

base::Result<rp::CommandRunResponse> Service::Run(const base::Context& ctx,
                                                  const rp::CommandRunRequest& req) {
  std::string command = base::Trimmed(req.command);
  if (command.empty()) {
    return refusal({.ok = false, .error = "command is required", .error_code = "command_required"},
                   "");
  }
  rp::OperationResult allowed =
      guard_.Check(rp::kCapabilityCommandRun, req.scope, req.lease, /*lease_required=*/true);
  if (!allowed.ok) return refusal(std::move(allowed), command);

  auto resolved = ResolveWorkingDirectory(req.project.workdir_hint, req.cwd);
  if (auto* failed = std::get_if<rp::OperationResult>(&resolved)) {
    return refusal(std::move(*failed), command);
  }
  const std::string cwd = std::get<std::string>(resolved);

  const std::chrono::milliseconds limit = time_limit_.value_or(ClampTimeout(req.timeout_seconds));
  auto [run_ctx, cancel_run] = base::Context::WithTimeout(ctx, limit);
  base::ScopeExit cancel_at_end(cancel_run);

  const int64_t cap = ClampMaxOutput(req.max_output_bytes);
  BoundedOutput out(cap), err(cap);

  // No provider key reaches a command: the tools a project runs never need
  // one, and the output goes back to the server verbatim.
  base::SubprocessOptions opts{
      .argv = {"/bin/sh", "-c", command},
      .cwd = cwd,
      .env = base::ScrubbedChildEnvironment(env_(), {.drop_api_keys = true}),
      .pipe_stdout = true,
      .pipe_stderr = true,
      .new_process_group = true,
  };
  const auto start = std::chrono::steady_clock::now();
  auto proc = base::Subprocess::Start(opts);
  if (!proc) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    rp::CommandRunResponse r;
    r.operation_result = {.ok = false,
                          .error = fmt::format("execute command: {}", proc.error().message()),
                          .error_code = "start_failed",
                          .duration_ms = millisSince(start)};
    r.cwd = cwd;
    r.command = command;
    return r;
  }

  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    (void)(*proc)->KillGroup(SIGKILL);
    return base::Fail(base::Errorf("eventfd: {}", std::strerror(errno)));
  }
  base::ScopeExit wake_closer([wake_fd] { ::close(wake_fd); });
  base::Subprocess* raw = proc->get();
  base::ContextCallback on_done = run_ctx.OnDone([raw, wake_fd] {
    (void)raw->KillGroup(SIGKILL);
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });

  drain(raw->stdout_fd(), raw->stderr_fd(), wake_fd, out, err);
  auto status = raw->Wait(run_ctx);
  on_done.Release();
  const int64_t elapsed = millisSince(start);

  if (run_ctx.Done() && !ctx.Done()) {
    rp::CommandRunResponse r;
    r.operation_result = {.ok = false,
                          .error = "command exceeded server-side timeout and was killed",
                          .error_code = "timeout",
                          .duration_ms = elapsed};
    r.stdout_text = out.Take();
    r.stderr_text = err.Take();
    r.cwd = cwd;
    r.command = command;
    return r;
  }
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  if (!status) {
    rp::CommandRunResponse r;
    r.operation_result = {.ok = false,
                          .error = fmt::format("execute command: {}", status.error().message()),
                          .error_code = "start_failed",
                          .duration_ms = elapsed};
    r.cwd = cwd;
    r.command = command;
    return r;
  }
  rp::CommandRunResponse r;
  r.operation_result = {.ok = true, .duration_ms = elapsed};
  r.exit_code = status->code;
  r.stdout_text = out.Take();
  r.stderr_text = err.Take();
  r.cwd = cwd;
  r.command = command;
  return r;
}

}  // namespace velmora::commandops
