#include "runnertool/terminalops/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "base/agent_mark.h"
#include "base/child_env.h"
#include "base/pty.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/task.h"
#include "runnertool/commandops/service.h"

namespace velmora::terminalops {

namespace {

constexpr std::string_view kScopeKeys[] = {"VELMORA_WORKSPACE_ID", "VELMORA_SESSION_ID",
                                           "VELMORA_CHAT_ID", "VELMORA_WORKTREE_PATH"};

std::string_view envName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The most recent output, at most kReplayBufferBytes, in a fixed ring so a
// flood costs one copy per byte and no reallocation.
class Ring {
 public:
  void Append(std::string_view data) {
    if (buf_.empty()) buf_.resize(kReplayBufferBytes);
    if (data.size() >= buf_.size()) {
      data = data.substr(data.size() - buf_.size());
      std::memcpy(buf_.data(), data.data(), data.size());
      start_ = 0;
      size_ = buf_.size();
      return;
    }
    size_t end = (start_ + size_) % buf_.size();
    size_t first = std::min(data.size(), buf_.size() - end);
    std::memcpy(buf_.data() + end, data.data(), first);
    std::memcpy(buf_.data(), data.data() + first, data.size() - first);
    size_ += data.size();
    if (size_ > buf_.size()) {
      start_ = (start_ + size_ - buf_.size()) % buf_.size();
      size_ = buf_.size();
    }
  }
  std::string Copy() const {
    std::string out;
    out.reserve(size_);
    size_t first = std::min(size_, buf_.size() - start_);
    out.append(buf_.data() + start_, first);
    out.append(buf_.data(), size_ - first);
    return out;
  }

 private:
  std::string buf_;
  size_t start_ = 0;
  size_t size_ = 0;
};

rp::OperationResult fail(std::string error, std::string code) {
  return {.ok = false, .error = std::move(error), .error_code = std::move(code)};
}

base::Error closedPipe(std::string_view op) {
  return base::Errorf("{}: io: read/write on closed pipe", op);
}

}  // namespace

struct Session {
  std::string id;
  rp::ExecutionScope scope;
  std::string cwd;
  std::unique_ptr<base::Pty> pty;
  int64_t pid = 0;
  int wake_r = -1, wake_w = -1;

  // Guarded by Impl::mu: set once the shell runs (or failed to start).
  bool starting = true;
  // A close (true: with kill) asked for while the shell was starting; the
  // opener applies it as soon as the shell runs.
  std::optional<bool> close_while_starting;

  // Held around every emit, so a replay goes out whole before any later
  // output reaches the new opener. Taken before `mu`, never after.
  std::mutex emit_mu;
  mutable std::mutex mu;  // guards what follows
  runner::MessageEmitter emit;
  Ring buffer;
  bool dead = false;
  bool kill = false;
  std::string close_reason;
  std::string pending_input;
  // Input was refused since the queue last drained: a flood is reported
  // once, not once per message past the bound.
  bool input_refused = false;
  std::optional<std::pair<int, int>> pending_resize;

  ~Session() {
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }
  void Wake() const {
    char one = 1;
    (void)!::write(wake_w, &one, 1);
  }
};

struct Service::Impl {
  capabilityguard::Guard guard = capabilityguard::New({std::string(rp::kCapabilityTerminalOpen)});
  log::Logger logger;
  std::string shell;
  std::function<std::vector<std::string>()> environ = base::CurrentEnvironment;
  std::chrono::milliseconds close_grace{3000};

  // Lock order: a session's emit_mu, then this, then a session's mu; never
  // held while calling the PTY (its kill aside) or an emit callback.
  mutable std::mutex mu;
  std::condition_variable cv;  // a placeholder resolved, or a read loop ended
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
  int loops = 0;
  // One read loop per terminal; joined by the service's destructor.
  base::TaskGroup read_loops;

  // Marks the session dead with its reason and wakes its loop; at most once
  // (shared with the shell ending on its own).
  static void closeStep(const std::shared_ptr<Session>& s, bool kill) {
    {
      std::lock_guard l(s->mu);
      if (s->dead) return;
      s->dead = true;
      s->kill = kill;
      s->close_reason = kill ? "killed" : "closed";
    }
    if (kill) (void)s->pty->KillGroup(SIGKILL);
    s->Wake();
  }

  void output(const std::shared_ptr<Session>& s, std::string_view data) {
    std::lock_guard el(s->emit_mu);
    runner::MessageEmitter emit;
    {
      std::lock_guard l(s->mu);
      s->buffer.Append(data);
      emit = s->emit;
    }
    if (emit)
      emit(rp::TerminalOutput{.scope = s->scope, .terminal_id = s->id, .data = std::string(data)});
  }

  // Whether the shell exited within `limit`.
  static bool exitedWithin(base::Pty& pty, std::chrono::milliseconds limit) {
    if (pty.exit_fd() >= 0) {
      pollfd p{pty.exit_fd(), POLLIN, 0};
      int rc;
      while ((rc = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
      }
      return rc > 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      siginfo_t info{};
      if (::waitid(P_PID, pty.pid(), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  void readLoop(const std::shared_ptr<Session>& s) {
    base::Pty& pty = *s->pty;
    const int master = pty.master_fd();
    std::string buf(kReadBytes, '\0');
    std::optional<base::Error> read_error;
    // Reads what the master holds now; false at its end (EIO).
    auto drainNow = [&]() -> bool {
      for (;;) {
        ssize_t n = ::read(master, buf.data(), buf.size());
        if (n > 0) {
          output(s, std::string_view(buf.data(), static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        // EIO: the last holder of the terminal side left; the end of output.
        if (n < 0 && errno != EIO) read_error = base::Errorf("read pty: {}", std::strerror(errno));
        return false;
      }
    };
    for (;;) {
      std::string chunk;
      {
        std::lock_guard l(s->mu);
        if (s->dead) break;
        if (s->pending_resize) {
          auto [cols, rows] = *s->pending_resize;
          s->pending_resize.reset();
          (void)pty.Resize(cols, rows);  // the notification's sender has no one to tell
        }
        chunk = s->pending_input.substr(0, kReadBytes);
      }
      const bool want_out = !chunk.empty();
      pollfd fds[3] = {{master, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0},
                       {s->wake_r, POLLIN, 0},
                       {pty.exit_fd(), POLLIN, 0}};
      int rc = ::poll(fds, pty.exit_fd() >= 0 ? 3 : 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        read_error = base::Errorf("poll pty: {}", std::strerror(errno));
        break;
      }
      if (fds[1].revents != 0) {
        char sink[64];
        while (::read(s->wake_r, sink, sizeof sink) > 0) {
        }
      }
      if ((fds[0].revents & POLLOUT) != 0 && want_out) {
        ssize_t put = ::write(master, chunk.data(), chunk.size());
        if (put > 0) {
          std::lock_guard l(s->mu);
          s->pending_input.erase(0, static_cast<size_t>(put));
          if (s->pending_input.empty()) s->input_refused = false;
        }
      }
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !drainNow()) break;
      if (pty.exit_fd() >= 0 && fds[2].revents != 0) {
        // The shell is gone; a background job may still hold the terminal,
        // but the terminal ends with its shell.
        (void)drainNow();
        break;
      }
    }
    if (read_error) {
      logger.Debug("runner terminal read ended",
                   {log::String("terminal_id", s->id), log::Err(*read_error)});
    }
    // The master is ours: closing it hangs the terminal up.
    pty.CloseMaster();
    if (!exitedWithin(pty, close_grace)) (void)pty.KillGroup(SIGKILL);
    auto status = pty.Wait();

    std::string reason;
    runner::MessageEmitter emit;
    {
      std::lock_guard l(s->mu);
      if (!s->dead) {
        s->dead = true;
        s->close_reason = "exited";
      }
      reason = s->close_reason.empty() ? "exited" : s->close_reason;
      emit = s->emit;
    }
    int64_t code = status ? status->code : 0;
    if (!status && code == 0) code = 1;
    {
      std::lock_guard l(mu);
      auto it = sessions.find(s->id);
      if (it != sessions.end() && it->second == s) sessions.erase(it);
    }
    std::lock_guard el(s->emit_mu);
    {
      std::lock_guard l(s->mu);
      emit = s->emit;  // a reattach may have replaced it meanwhile
    }
    if (emit) {
      emit(rp::TerminalExit{
          .scope = s->scope, .terminal_id = s->id, .exit_code = code, .reason = reason});
    }
    {
      std::lock_guard l(mu);
      --loops;
    }
    cv.notify_all();
  }

  // The live session for input, resize and close, a starting one included
  // (its input and resize wait in the session for its read loop); nullptr
  // when unknown, dead or already closed while starting.
  base::Result<std::shared_ptr<Session>> lookup(const rp::ExecutionScope& scope,
                                                std::string_view raw_id) const {
    std::string id = base::Trimmed(raw_id);
    std::lock_guard l(mu);
    auto it = sessions.find(id);
    if (it == sessions.end() || it->second->close_while_starting) {
      return std::shared_ptr<Session>();
    }
    {
      std::lock_guard sl(it->second->mu);
      if (it->second->dead) return std::shared_ptr<Session>();
    }
    if (!SameTerminalScope(it->second->scope, scope)) {
      return base::Fail(base::Errorf("terminal scope mismatch for terminal {}", base::Quote(id)));
    }
    return it->second;
  }

  // Closes a session found by lookup; one still starting is closed by its
  // opener once its shell runs, so no shell is left without its loop.
  void close(const std::shared_ptr<Session>& s, bool kill) {
    {
      std::lock_guard l(mu);
      if (s->starting) {
        s->close_while_starting = kill || s->close_while_starting.value_or(false);
        return;
      }
    }
    closeStep(s, kill);
  }
};

bool SameTerminalScope(const rp::ExecutionScope& a, const rp::ExecutionScope& b) {
  auto eq = [](std::string_view x, std::string_view y) {
    return base::TrimSpace(x) == base::TrimSpace(y);
  };
  return eq(a.account_id, b.account_id) && eq(a.runner_id, b.runner_id) &&
         eq(a.workspace_id, b.workspace_id) && eq(a.workspace_project_id, b.workspace_project_id) &&
         eq(a.environment_id, b.environment_id) && eq(a.session_id, b.session_id) &&
         eq(a.chat_id, b.chat_id);
}

std::vector<std::string> TerminalEnvironment(const std::vector<std::string>& inherited,
                                             const rp::ExecutionScope& scope,
                                             const std::string& cwd, const rp::StringMap& extra) {
  std::vector<std::string> entries;
  for (std::string& e : base::ScrubbedChildEnvironment(inherited)) {
    std::string_view name = envName(e);
    bool scope_key = false;
    for (std::string_view k : kScopeKeys) scope_key = scope_key || name == k;
    // What a user starts here is the user's: it carries no mark of the
    // runner's, so no end of an agent or of the runner ends it.
    if (name == base::kAgentMarkVariable) scope_key = true;
    if (!scope_key) entries.push_back(std::move(e));
  }
  entries.emplace_back("TERM=xterm-256color");
  entries.emplace_back("VELMORA_TERMINAL=1");
  const std::string* values[] = {&scope.workspace_id, &scope.session_id, &scope.chat_id, &cwd};
  for (size_t i = 0; i < std::size(kScopeKeys); ++i) {
    if (!base::TrimSpace(*values[i]).empty()) {
      entries.push_back(fmt::format("{}={}", kScopeKeys[i], *values[i]));
    }
  }
  for (const auto& [raw_name, value] : extra) {
    std::string_view name = base::TrimSpace(raw_name);
    // A name holding "=" would set another variable than it says.
    if (name.empty() || name.find('=') != std::string_view::npos) continue;
    entries.push_back(fmt::format("{}={}", name, value));
  }
  // The last occurrence of each name wins, in the order of those last ones.
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) last[envName(entries[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (last[envName(entries[i])] == i) out.push_back(entries[i]);
  }
  return out;
}

Service::Service() : impl_(std::make_shared<Impl>()) {}

Service::~Service() {
  (void)Shutdown(base::Context::Background());
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->loops == 0; });
  l.unlock();
  impl_->read_loops.Join();
}

std::unique_ptr<Service> New(const std::vector<Option>& options) {
  std::unique_ptr<Service> svc(new Service());
  for (const Option& o : options) o(*svc);
  return svc;
}

void Service::set_guard(capabilityguard::Guard guard) { impl_->guard = std::move(guard); }
void Service::set_logger(log::Logger logger) { impl_->logger = std::move(logger); }
void Service::set_shell(std::string shell) { impl_->shell = std::move(shell); }
void Service::set_environment(std::function<std::vector<std::string>()> env) {
  impl_->environ = std::move(env);
}
void Service::set_close_grace(std::chrono::milliseconds grace) { impl_->close_grace = grace; }

size_t Service::size() const {
  std::lock_guard l(impl_->mu);
  return impl_->sessions.size();
}

base::Result<rp::TerminalOpenResponse> Service::Open(const base::Context& ctx,
                                                     const rp::TerminalOpenRequest& req,
                                                     runner::MessageEmitter emit) {
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  rp::TerminalOpenResponse out;
  out.terminal_id = base::Trimmed(req.terminal_id);
  if (out.terminal_id.empty()) {
    out.operation_result = fail("terminal_id is required", "terminal_id_required");
    return out;
  }
  out.operation_result = impl_->guard.Check(rp::kCapabilityTerminalOpen, req.scope, req.lease,
                                            /*lease_required=*/true);
  if (!out.operation_result.ok) return out;
  auto resolved = commandops::ResolveWorkingDirectory(req.project.workdir_hint, req.cwd);
  if (auto* failed = std::get_if<rp::OperationResult>(&resolved)) {
    out.operation_result = std::move(*failed);
    return out;
  }
  const std::string cwd = std::get<std::string>(resolved);

  std::shared_ptr<Session> live;
  auto fresh = std::make_shared<Session>();
  // Made before the placeholder is visible, so input to a starting
  // terminal can wake its loop-to-be.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    out.operation_result = fail(fmt::format("start terminal: pipe: {}", std::strerror(errno)),
                                "terminal_start_failed");
    out.cwd = cwd;
    return out;
  }
  fresh->wake_r = wake[0];  // closed with the session, also when the start fails
  fresh->wake_w = wake[1];
  {
    std::unique_lock l(impl_->mu);
    for (;;) {
      auto it = impl_->sessions.find(out.terminal_id);
      if (it == impl_->sessions.end()) break;
      // Another open of this id is starting its shell: wait for it, so at
      // most one shell exists per id and each has its map entry.
      if (it->second->starting) {
        impl_->cv.wait(l);
        continue;
      }
      std::lock_guard sl(it->second->mu);
      if (!it->second->dead) live = it->second;
      break;
    }
    if (!live) {
      fresh->id = out.terminal_id;
      fresh->scope = req.scope;
      fresh->cwd = cwd;
      impl_->sessions[out.terminal_id] = fresh;
    }
  }

  if (live) {
    if (!SameTerminalScope(live->scope, req.scope)) {
      out.operation_result = fail("terminal scope mismatch", "terminal_scope_mismatch");
      return out;
    }
    std::lock_guard el(live->emit_mu);
    std::string replay;
    {
      std::lock_guard sl(live->mu);
      live->emit = emit;
      replay = live->buffer.Copy();
    }
    if (emit) {
      for (size_t at = 0; at < replay.size(); at += kReplayChunkBytes) {
        emit(rp::TerminalOutput{.scope = live->scope,
                                .terminal_id = live->id,
                                .data = replay.substr(at, kReplayChunkBytes)});
      }
    }
    out.operation_result = {.ok = true};
    out.cwd = live->cwd;
    out.pid = live->pid;
    out.buffer_replay = true;
    return out;
  }

  // Drops the placeholder of a start that failed.
  auto abandon = [&] {
    {
      std::lock_guard l(impl_->mu);
      auto it = impl_->sessions.find(out.terminal_id);
      if (it != impl_->sessions.end() && it->second == fresh) impl_->sessions.erase(it);
      fresh->starting = false;
    }
    impl_->cv.notify_all();
  };

  auto pty = base::Pty::Open();
  if (!pty) {
    abandon();
    out.operation_result =
        fail(fmt::format("create pty: {}", pty.error().message()), "pty_create_failed");
    return out;
  }
  const std::vector<std::string> inherited = impl_->environ();
  std::string shell = base::Trimmed(impl_->shell);
  if (shell.empty()) {
    for (const std::string& e : inherited) {
      if (envName(e) == "SHELL") shell = base::Trimmed(std::string_view(e).substr(6));
    }
  }
  if (shell.empty()) shell = "/bin/sh";
  std::vector<std::string> argv = {shell};
  if (shell != "/bin/sh") argv.emplace_back("-l");

  base::Status started = (*pty)->Start(
      {.argv = argv, .cwd = cwd, .env = TerminalEnvironment(inherited, req.scope, cwd, req.env)});
  if (!started) {
    abandon();
    out.operation_result =
        fail(fmt::format("start terminal: {}", started.error().message()), "terminal_start_failed");
    out.cwd = cwd;
    return out;
  }
  if (req.cols > 0 && req.rows > 0) {
    (void)(*pty)->Resize(static_cast<int>(req.cols), static_cast<int>(req.rows));
  }
  fresh->pid = (*pty)->pid();
  fresh->pty = std::move(*pty);
  fresh->emit = std::move(emit);

  std::optional<bool> closed_while_starting;
  {
    std::lock_guard l(impl_->mu);
    fresh->starting = false;
    closed_while_starting = fresh->close_while_starting;
    ++impl_->loops;
  }
  impl_->cv.notify_all();
  impl_->logger.Debug("runner terminal session started",
                      {log::String("terminal_id", fresh->id), log::String("cwd", cwd),
                       log::Int("pid", fresh->pid)});
  impl_->read_loops.Go("terminal-read",
                       [impl = impl_, fresh](std::stop_token) { impl->readLoop(fresh); });
  if (closed_while_starting) Impl::closeStep(fresh, *closed_while_starting);

  out.operation_result = {.ok = true};
  out.cwd = cwd;
  out.pid = fresh->pid;
  return out;
}

base::Status Service::Input(const base::Context& ctx, const rp::TerminalInput& req) {
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  if (!req.data || req.data->empty()) return base::Ok();
  VM_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, impl_->lookup(req.scope, req.terminal_id));
  if (!s) {
    return base::Fail(
        base::Errorf("terminal input: unknown terminal {}", base::Quote(req.terminal_id)));
  }
  {
    std::lock_guard l(s->mu);
    if (s->dead) return base::Fail(closedPipe("terminal input"));
    // A shell that never reads must not make us hold without bound. The
    // first refusal of a flood is the error its caller logs; the rest of the
    // same flood go quietly, or one flood would fill the log.
    if (s->pending_input.size() + req.data->size() > kMaxPendingInput) {
      if (std::exchange(s->input_refused, true)) return base::Ok();
      return base::Fail(base::Errorf("terminal input: {} bytes pending for terminal {}",
                                     s->pending_input.size(), base::Quote(s->id)));
    }
    s->pending_input.append(*req.data);
  }
  s->Wake();
  return base::Ok();
}

base::Status Service::Resize(const base::Context& ctx, const rp::TerminalResize& req) {
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  if (req.cols <= 0 || req.rows <= 0) return base::Ok();
  VM_ASSIGN_OR_RETURN(std::shared_ptr<Session> s, impl_->lookup(req.scope, req.terminal_id));
  if (!s) {
    return base::Fail(
        base::Errorf("terminal resize: unknown terminal {}", base::Quote(req.terminal_id)));
  }
  {
    std::lock_guard l(s->mu);
    if (s->dead) return base::Fail(closedPipe("terminal resize"));
    s->pending_resize = {static_cast<int>(std::min<int64_t>(req.cols, 0xffff)),
                         static_cast<int>(std::min<int64_t>(req.rows, 0xffff))};
  }
  s->Wake();
  return base::Ok();
}

base::Result<rp::TerminalCloseResponse> Service::Close(const base::Context& ctx,
                                                       const rp::TerminalCloseRequest& req) {
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  rp::TerminalCloseResponse out;
  out.terminal_id = base::Trimmed(req.terminal_id);
  if (out.terminal_id.empty()) {
    out.operation_result = fail("terminal_id is required", "terminal_id_required");
    return out;
  }
  auto s = impl_->lookup(req.scope, out.terminal_id);
  if (!s) {
    out.operation_result = fail("terminal scope mismatch", "terminal_scope_mismatch");
    return out;
  }
  out.operation_result = {.ok = true};
  if (*s) {
    // It stays in the map, dead, until its loop has seen the shell gone.
    impl_->close(*s, req.kill);
    out.closed = true;
  }
  return out;
}

base::Status Service::Shutdown(const base::Context& ctx) {
  (void)ctx;  // the client calls it with a context that never ends
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard l(impl_->mu);
    for (auto& [id, s] : impl_->sessions) {
      if (s->starting) {
        s->close_while_starting = true;
      } else {
        all.push_back(s);
      }
    }
    impl_->sessions.clear();
  }
  for (const auto& s : all) Impl::closeStep(s, /*kill=*/true);
  return base::Ok();
}

}  // namespace velmora::terminalops
