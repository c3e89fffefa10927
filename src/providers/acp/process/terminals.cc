#include "providers/acp/process/terminals.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::acp {

size_t CappedBuffer::Write(std::string_view data) {
  std::lock_guard l(mu_);
  buf_.append(data);
  const size_t cap = static_cast<size_t>(max_bytes_ > 0 ? max_bytes_ : 0);
  if (buf_.size() > cap) {
    size_t cut = buf_.size() - cap;
    // Never start the kept text inside a character: skip continuation bytes.
    while (cut < buf_.size() && (static_cast<unsigned char>(buf_[cut]) & 0xC0) == 0x80) ++cut;
    buf_.erase(0, cut);
    overflow_ = true;
  }
  return data.size();
}

std::string CappedBuffer::String() const {
  std::lock_guard l(mu_);
  return buf_;
}

bool CappedBuffer::Overflow() const {
  std::lock_guard l(mu_);
  return overflow_;
}

ExitStatus ExitStatusOf(const base::ExitStatus& status) {
  if (status.signal == 0) return {.exit_code = status.code, .signal = std::nullopt};
  const char* abbrev = ::sigabbrev_np(status.signal);
  return {.exit_code = std::nullopt,
          .signal = abbrev ? std::string("SIG") + abbrev : "SIG" + std::to_string(status.signal)};
}

struct TerminalRegistry::Terminal {
  std::string id;
  std::string command;
  std::optional<std::chrono::steady_clock::time_point> start_time;
  std::unique_ptr<base::Subprocess> cmd;
  CappedBuffer output;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::ExitStatus status;

  explicit Terminal(int64_t cap) : output(cap) {}

  bool waitDone(std::chrono::nanoseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return done; });
  }
  bool isDone() {
    std::lock_guard l(mu);
    return done;
  }
};

TerminalRegistry::TerminalRegistry(int64_t output_max_bytes)
    : output_max_bytes_(output_max_bytes > 0 ? output_max_bytes : kDefaultTerminalOutputMaxBytes) {}

TerminalRegistry::~TerminalRegistry() {
  KillAll();
  tasks_.Join();
}

std::string TerminalRegistry::CommandLine(const CreateTerminalParams& params) {
  std::string line = params.command;
  for (const auto& a : params.args) {
    line += " '";
    for (char c : a) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line.push_back(c);
      }
    }
    line += "'";
  }
  return line;
}

base::Result<std::string> TerminalRegistry::Create(const CreateTerminalParams& params,
                                                   const std::string& cwd,
                                                   std::vector<std::string> env) {
  const std::string id = "term_" + std::to_string(next_id_.fetch_add(1) + 1);
  int64_t cap;
  {
    std::shared_lock l(mu_);
    cap = output_max_bytes_;
  }
  if (params.output_byte_limit && *params.output_byte_limit > 0) {
    cap = std::min(cap, *params.output_byte_limit);
  }
  auto t = std::make_shared<Terminal>(cap);
  t->id = id;
  t->command = CommandLine(params);
  auto child = base::Subprocess::Start({.argv = {"/bin/sh", "-c", t->command},
                                        .cwd = cwd,
                                        .env = std::move(env),
                                        .pipe_stdout = true,
                                        .stderr_to_stdout = true,
                                        .new_process_group = true});
  if (!child) return base::Fail(base::Wrap(child.error(), "start command"));
  t->cmd = std::move(*child);
  // The task owns the child's reading and its Wait, so every child is
  // reaped whoever forgets the terminal first.
  tasks_.Go("acp-terminal", [t](std::stop_token stop) {
    const int fd = t->cmd->stdout_fd();
    char buf[16384];
    bool draining = false;  // after a stop request: what is there, then leave
    while (true) {
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, draining ? 0 : 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (draining) break;
        if (stop.stop_requested()) draining = true;
        continue;
      }
      if (ready < 0) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      t->output.Write(std::string_view(buf, static_cast<size_t>(n)));
    }
    // Nobody reads on: a command still writing fails instead of blocking.
    t->cmd->CloseStdout();
    auto st = t->cmd->Wait(base::Context::Background());
    std::lock_guard l(t->mu);
    if (st) t->status = *st;
    t->done = true;
    t->cv.notify_all();
  });
  std::unique_lock l(mu_);
  terminals_[id] = std::move(t);
  return id;
}

std::shared_ptr<TerminalRegistry::Terminal> TerminalRegistry::find(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = terminals_.find(id);
  return it == terminals_.end() ? nullptr : it->second;
}

namespace {

base::Error notFound(const std::string& id) { return base::Errorf("terminal not found: {}", id); }

}  // namespace

base::Result<TerminalOutputResult> TerminalRegistry::GetOutput(const std::string& id) const {
  auto t = find(id);
  if (!t) return base::Fail(notFound(id));
  TerminalOutputResult r{.output = t->output.String(), .truncated = t->output.Overflow()};
  std::lock_guard l(t->mu);
  if (t->done) r.exit_status = ExitStatusOf(t->status);
  return r;
}

base::Result<ExitStatus> TerminalRegistry::WaitForExit(const base::Context& ctx,
                                                       const std::string& id) {
  auto t = find(id);
  if (!t) return base::Fail(notFound(id));
  base::ContextCallback wake = ctx.OnDone([t] {
    std::lock_guard l(t->mu);
    t->cv.notify_all();
  });
  std::unique_lock l(t->mu);
  t->cv.wait(l, [&] { return t->done || ctx.Done(); });
  if (!t->done) return base::Fail(ctx.Err().error());
  return ExitStatusOf(t->status);
}

base::Status TerminalRegistry::stop(Terminal& t) {
  // KillGroup treats a reaped child as done, which covers "already finished".
  if (auto s = t.cmd->KillGroup(SIGTERM); !s) VM_RETURN_IF_ERROR(t.cmd->Signal(SIGTERM));
  if (t.waitDone(kTerminalKillGrace)) return base::Ok();
  if (auto s = t.cmd->KillGroup(SIGKILL); !s) VM_RETURN_IF_ERROR(t.cmd->Signal(SIGKILL));
  return base::Ok();
}

base::Status TerminalRegistry::Kill(const std::string& id) {
  auto t = find(id);
  if (!t) return base::Fail(notFound(id));
  return stop(*t);
}

base::Status TerminalRegistry::Release(const std::string& id) {
  auto t = find(id);
  if (!t) return base::Fail(notFound(id));
  base::Status stopped = base::Ok();
  if (!t->isDone()) stopped = stop(*t);
  std::unique_lock l(mu_);
  terminals_.erase(id);
  return stopped;
}

void TerminalRegistry::KillAll() {
  std::unique_lock l(mu_);
  for (auto& [id, t] : terminals_) {
    if (auto s = t->cmd->KillGroup(SIGKILL); !s) (void)t->cmd->Signal(SIGKILL);  // best effort
  }
  terminals_.clear();
}

void TerminalRegistry::SetStartTime(const std::string& id,
                                    std::chrono::steady_clock::time_point t) {
  std::unique_lock l(mu_);
  if (auto it = terminals_.find(id); it != terminals_.end()) it->second->start_time = t;
}

std::pair<std::string, std::optional<std::chrono::steady_clock::time_point>>
TerminalRegistry::GetCommandInfo(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return {"", std::nullopt};
  return {it->second->command, it->second->start_time};
}

void TerminalRegistry::SetOutputMaxBytes(int64_t n) {
  std::unique_lock l(mu_);
  output_max_bytes_ = n > 0 ? n : kDefaultTerminalOutputMaxBytes;
}

}  // namespace velmora::acp
