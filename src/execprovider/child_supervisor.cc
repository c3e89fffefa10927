#include "execprovider/child_supervisor.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/child_env.h"
#include "base/child_group_record.h"
#include "base/env.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/task.h"

namespace velmora::execprovider {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 500ms;
constexpr auto kMaxBackoff = 30s;
constexpr auto kRestartDelay = 500ms;
constexpr auto kBackoffAfterRestart = 1s;

constexpr std::string_view kTokenKey = "VELMORA_RUNNER_TOKEN";
constexpr std::string_view kServerIDKey = "VELMORA_RUNNER_SERVER_ID";

// The exit as a short text ("exit status 3", "signal: killed"); empty for a
// clean exit.
std::string exitText(const base::Result<base::ExitStatus>& r) {
  if (!r) return r.error().message();
  if (r->signal != 0) {
    std::string name = ::strsignal(r->signal);
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  if (r->code != 0) return "exit status " + std::to_string(r->code);
  return "";
}

log::Attr exitAttr(const std::string& text) {
  return text.empty() ? log::Null("error") : log::String("error", text);
}

}  // namespace

std::vector<std::string> RunnerChildArgs(std::string_view engine_url, std::string_view runner_id,
                                         std::string_view mcp_base_url) {
  std::vector<std::string> args = {"--engine-url", std::string(engine_url),
                                   "--runner-id",  std::string(runner_id),
                                   "--acp",        "--trust-all-paths"};
  if (!base::TrimSpace(mcp_base_url).empty()) {
    args.push_back("--mcp-base-url");
    args.emplace_back(mcp_base_url);
  }
  return args;
}

bool IsBlockedRunnerChildEnvKey(std::string_view key) { return base::IsServerSecretEnvKey(key); }

std::vector<std::string> RunnerChildEnvironment(const std::vector<std::string>& environ_entries,
                                                std::string_view token,
                                                std::string_view server_id) {
  std::vector<std::string> out = base::ScrubbedChildEnvironment(environ_entries);
  const std::string id_prefix = std::string(kServerIDKey) + "=";
  if (!server_id.empty()) {
    std::erase_if(out, [&](const std::string& e) { return e.starts_with(id_prefix); });
  }
  out.push_back(std::string(kTokenKey) + "=" + std::string(token));
  if (!server_id.empty()) out.push_back(id_prefix + std::string(server_id));
  return out;
}

std::string RunnerBinaryPath() {
  if (auto bin = base::LookupEnv("VELMORA_RUNNER_BIN"); bin && !bin->empty()) return *bin;
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string beside = (std::filesystem::path(self).parent_path() / "velmora-runner").string();
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return beside;
  }
  return "velmora-runner";
}

std::string MCPBaseURLFromEngineWS(std::string_view engine_url) {
  auto parsed = boost::urls::parse_uri(base::TrimSpace(engine_url));
  if (!parsed) return "";
  const boost::urls::url_view& u = *parsed;
  if (u.encoded_host().empty()) return "";
  std::string scheme = base::ToLowerASCII(std::string_view(u.scheme()));
  if (scheme == "ws") {
    scheme = "http";
  } else if (scheme == "wss") {
    scheme = "https";
  } else if (scheme != "http" && scheme != "https") {
    return "";
  }
  return scheme + "://" + std::string(u.encoded_host_and_port());
}

void SweepRunnerOrphans(pid_t pid, const log::Logger& logger) {
  if (pid <= 0) return;
  if (::killpg(pid, SIGKILL) != 0) {
    logger.Debug("execprovider: orphan sweep group-kill returned",
                 {log::Int("dead_runner_pid", pid), log::String("error", std::strerror(errno))});
  }
}

// ---- ChildSupervisor ------------------------------------------------------------

ChildSupervisor::ChildSupervisor(std::string engine_ws_url, ResolveFunc resolve,
                                 ChildSupervisorOptions options)
    : engine_ws_url_(std::move(engine_ws_url)),
      mcp_base_url_(MCPBaseURLFromEngineWS(engine_ws_url_)),
      resolve_(std::move(resolve)),
      options_(std::move(options)),
      logger_(options_.logger) {
  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  ctx_ = ctx;
  stop_ = stop;
  // A runner killed with the server before has no one else to end what it
  // left until a next one starts, which may be long after.
  sweepRecords();
}

void ChildSupervisor::sweepRecords() {
  if (options_.process_record_root.empty()) return;
  // No folder is this server's own: a record is judged only where it was
  // written on this machine, under this boot, in our pid namespace.
  const base::ChildGroupSweep swept =
      base::SweepChildGroupRecordFolders(options_.process_record_root, "");
  if (swept.records > 0) {
    logger_.Info(
        "execprovider: ended the processes an ended runner left",
        {log::Int("records", swept.records), log::Int("groups_killed", swept.groups_killed),
         log::Int("processes_killed", swept.processes_killed)});
  }
}

ChildSupervisor::~ChildSupervisor() { Shutdown(); }

bool ChildSupervisor::resolvesLocal() { return resolve_ && resolve_(kLocalRunnerID).has_value(); }

base::Status ChildSupervisor::Ensure(const base::Context& ctx) {
  bool first = false;
  {
    std::lock_guard l(mu_);
    if (shut_down_ || ctx_.Done())
      return base::Fail(base::Error::New(std::string(kSupervisorShutDown)));
    if (!started_) {
      // Once per supervisor; later restarts are the watch task's business.
      started_ = true;
      first = true;
      auto [child_ctx, cancel] = base::Context::WithCancel(ctx_);
      child_cancel_ = cancel;
      tasks_.Go("runner-supervisor", [this, child_ctx](std::stop_token) { watch(child_ctx); });
    }
  }
  if (!first) {
    if (resolvesLocal()) return base::Ok();
    return awaitResolvable(ctx);
  }
  if (auto st = awaitResolvable(ctx); !st) {
    return base::Fail(base::Wrap(st.error(), "execprovider: await runner dial-in"));
  }
  return base::Ok();
}

base::Status ChildSupervisor::awaitResolvable(const base::Context& ctx) {
  const auto deadline = std::chrono::steady_clock::now() + options_.wait_timeout;
  // One wait that ends with the caller's context or with the supervisor.
  auto [wait_ctx, cancel_wait] = base::Context::WithCancel(ctx);
  base::ContextCallback on_stop = ctx_.OnDone(cancel_wait);
  base::Status out;
  for (;;) {
    if (resolvesLocal()) break;
    {
      std::lock_guard l(mu_);
      if (start_err_) {
        out = base::Fail(base::Wrap(*start_err_, "runner unavailable"));
        break;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      requestReplace();
      out = base::Fail(base::Errorf("runner did not dial in within {}",
                                    base::FormatDuration(options_.wait_timeout)));
      break;
    }
    wait_ctx.WaitFor(std::min<std::chrono::nanoseconds>(options_.poll_interval, deadline - now));
    if (ctx_.Done()) {
      out = base::Fail(base::Error::New("supervisor shut down"));
      break;
    }
    if (ctx.Done()) {
      out = base::Fail(base::Wrap(ctx.Err().error(), "await cancelled"));
      break;
    }
  }
  on_stop.Release();
  cancel_wait();
  return out;
}

void ChildSupervisor::requestReplace() {
  std::lock_guard l(mu_);
  // A child that has had at least half a wait to dial in is deaf; one that
  // started late in the wait (a restart) gets a wait of its own.
  auto alive = std::chrono::steady_clock::now() - child_started_;
  if (!child_running_ || replace_requested_ || alive < options_.wait_timeout / 2) return;
  replace_requested_ = true;
  cv_.notify_all();
}

bool ChildSupervisor::pause(const base::Context& child_ctx, std::chrono::nanoseconds d) {
  return !child_ctx.WaitFor(d);
}

void ChildSupervisor::watch(const base::Context& child_ctx) {
  auto sweep = [this](pid_t pid) {
    if (options_.orphan_sweeper) {
      options_.orphan_sweeper(pid);
    } else {
      SweepRunnerOrphans(pid, logger_);
    }
  };
  // Wakes the waits below when the supervision ends.
  base::ContextCallback wake = child_ctx.OnDone([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });

  std::chrono::nanoseconds backoff = kFirstBackoff;
  while (!child_ctx.Done()) {
    const std::string binary = RunnerBinaryPath();
    base::SubprocessOptions opts;
    opts.argv = {binary};
    for (std::string& a : RunnerChildArgs(engine_ws_url_, kLocalRunnerID, mcp_base_url_)) {
      opts.argv.push_back(std::move(a));
    }
    opts.env = RunnerChildEnvironment(base::CurrentEnvironment(), options_.connect_token,
                                      options_.server_id);
    opts.inherit_stdout = true;
    opts.inherit_stderr = true;
    opts.new_process_group = true;
    // Handled by the runner: it ends every process below it before it goes.
    opts.death_signal = SIGTERM;
    auto started = base::Subprocess::Start(opts);
    if (!started) {
      base::Error err =
          base::Wrap(started.error(), "runner binary could not be started ({})", binary);
      {
        std::lock_guard l(mu_);
        start_err_ = err;
      }
      logger_.Error(
          "execprovider: failed to start runner child",
          {log::String("binary", binary), log::Duration("backoff", backoff), log::Err(err)});
      if (!pause(child_ctx, backoff)) break;
      backoff = std::min<std::chrono::nanoseconds>(backoff * 2, kMaxBackoff);
      continue;
    }
    std::unique_ptr<base::Subprocess> proc = std::move(*started);
    const pid_t pid = proc->pid();
    {
      std::lock_guard l(mu_);
      start_err_.reset();
      child_running_ = true;
      child_started_ = std::chrono::steady_clock::now();
      replace_requested_ = false;
    }
    // "pid" is the server's own, among the program logger's attributes.
    logger_.Info("execprovider: spawned runner child", {log::Int("runner_pid", pid)});

    // The one place that waits for this child. It learns of the exit
    // without reaping: the child is reaped only after the sweep below, so
    // the group number it sweeps can't have gone to anyone else by then.
    std::optional<base::Result<base::ExitStatus>> exit;
    base::TaskGroup reaper;
    reaper.Go("runner-reaper", [&](std::stop_token) {
      auto r = proc->AwaitExit();
      std::lock_guard l(mu_);
      exit = std::move(r);
      child_running_ = false;
      cv_.notify_all();
    });

    RunEnd end;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return exit.has_value() || child_ctx.Done() || replace_requested_; });
      end = child_ctx.Done() ? RunEnd::kStopped
                             : (exit.has_value() ? RunEnd::kExited : RunEnd::kReplaced);
    }
    if (end != RunEnd::kExited) {
      // The runner's own ordered shutdown first; its whole group if it is
      // still there after the grace.
      (void)proc->Signal(SIGTERM);
      std::unique_lock l(mu_);
      if (!cv_.wait_for(l, options_.stop_grace, [&] { return exit.has_value(); })) {
        l.unlock();
        (void)proc->KillGroup(SIGKILL);
        l.lock();
        cv_.wait(l, [&] { return exit.has_value(); });
      }
    }
    reaper.Join();
    const std::string exit_text = exitText(*exit);
    // Whatever the runner left in its group goes with it, and what it had
    // on record elsewhere. A failed wait says nothing of whose the number
    // is now, so nothing is sent to it.
    if (exit->has_value()) sweep(pid);
    (void)proc->Wait(base::Context::Background());
    sweepRecords();

    if (end == RunEnd::kStopped) {
      logger_.Info("execprovider: runner child stopped", {exitAttr(exit_text)});
      break;
    }
    if (end == RunEnd::kReplaced) {
      logger_.Warn("execprovider: runner child never dialled in; replaced it",
                   {log::Int("dead_runner_pid", pid), log::Duration("wait", options_.wait_timeout),
                    log::Duration("backoff", kRestartDelay), exitAttr(exit_text)});
    } else {
      logger_.Warn("execprovider: runner child exited; sweeping orphans then restarting",
                   {log::Int("dead_runner_pid", pid), log::Duration("backoff", kRestartDelay),
                    exitAttr(exit_text)});
    }
    if (!pause(child_ctx, kRestartDelay)) break;
    backoff = kBackoffAfterRestart;
  }
}

void ChildSupervisor::Shutdown() {
  {
    std::lock_guard l(mu_);
    shut_down_ = true;
  }
  stop_();
  tasks_.Join();
  std::lock_guard l(mu_);
  if (child_cancel_) {
    child_cancel_();
    child_cancel_ = nullptr;
  }
}

}  // namespace velmora::execprovider
