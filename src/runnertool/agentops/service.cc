/*
 * Answers a discovery request by finding each configured agent program and running it for its
 * version. Discover first has FallbackDirs build one directory list, which may itself run npm, and
 * then handles the specs one after another: findExecutable gives a path, runProbe the raw output,
 * NormaliseVersion the text to report. Helpers signal failure with an empty string or nullopt,
 * which looks the same whether a program is absent or the context has ended. So Discover checks
 * the context again after each helper that takes it, before trusting an empty result.
 */
#include "runnertool/agentops/service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/child_env.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "paths/paths.h"

namespace velmora::agentops {
namespace {

// A version line is short; more than this is read and dropped so a chatty
// probe never blocks on a full pipe.
constexpr size_t kMaxProbeOutput = 64 * 1024;

// Purely textual, the disk is not consulted: "/a/b/" and "../c" give "/a/c". An absolute `name`
// replaces `dir` altogether.
std::string joinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).lexically_normal().string();
}

// Runs `argv` with its stdout captured until it exits or `ctx` ends; the
// output only for an exit code 0. The process group is killed when `ctx`
// ends and swept once the probe itself has exited, so nothing it started
// outlives the call.
std::optional<std::string> runProbe(const base::Context& ctx, std::vector<std::string> argv) {
  if (ctx.Done()) return std::nullopt;
  base::SubprocessOptions opts{.argv = std::move(argv),
                               .env = base::ScrubbedChildEnvironment(base::CurrentEnvironment()),
                               .pipe_stdout = true,
                               .new_process_group = true};
  auto started = base::Subprocess::Start(opts);
  if (!started) return std::nullopt;
  std::unique_ptr<base::Subprocess> proc = std::move(*started);

  // poll can't wait on a context, so the OnDone callback writes to this eventfd to wake the loop
  // below.
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return std::nullopt;  // the destructor kills the group
  base::ScopeExit wake_closer([wake_fd] { ::close(wake_fd); });
  // The callback uses `proc` and `wake_fd`. Declared after both, its registration is destroyed
  // before them on every way out.
  base::ContextCallback on_done = ctx.OnDone([&proc, wake_fd] {
    (void)proc->KillGroup(SIGKILL);
    uint64_t one = 1;
    (void)!::write(wake_fd, &one, sizeof one);
  });

  std::string out;
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {proc->stdout_fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;  // ctx ended
    // Any event counts, not just POLLIN: a pipe whose writers are gone may report only POLLHUP,
    // and the read must still happen to see the end.
    if (fds[1].revents == 0) continue;
    ssize_t got = ::read(proc->stdout_fd(), buf, sizeof buf);
    if (got > 0) {
      // `out` never exceeds the cap, so the subtraction can't wrap. With 61440 bytes held and 8192
      // read, 4096 are kept; later reads keep 0 but still drain the pipe.
      size_t keep = std::min(static_cast<size_t>(got), kMaxProbeOutput - out.size());
      out.append(buf, keep);
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  // A probe still writing when the read ends fails instead of blocking.
  proc->CloseStdout();
  // Whatever the probe left behind in its group goes with it, sent before
  // the probe is reaped, while its group's number can't be anyone else's.
  if (proc->AwaitExit()) (void)proc->KillGroup(SIGKILL);
  auto status = proc->Wait(ctx);
  on_done.Release();
  if (!status || !status->Success()) return std::nullopt;
  return out;
}

// Returns the first hit, or "" for a blank name, no match or an ended context.
std::string findExecutable(const base::Context& ctx, const std::string& name,
                           const std::vector<std::string>& fallback_dirs) {
  if (base::TrimSpace(name).empty() || ctx.Done()) return "";
  if (auto hit = base::LookPath(name)) return *hit;
  for (const std::string& dir : fallback_dirs) {
    if (ctx.Done()) return "";
    std::string_view trimmed = base::TrimSpace(dir);
    if (trimmed.empty()) continue;
    std::string candidate = joinPath(trimmed, name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

}  // namespace

const std::vector<AgentSpec>& BuiltinAgents() {
  static const std::vector<AgentSpec> specs = {
      {"claude-acp", "claude", "Claude Code", {"--version"}},
      {"gemini", "gemini", "Gemini CLI", {"--version"}},
      {"opencode", "opencode", "OpenCode", {"--version"}},
  };
  return specs;
}

// Trimming before the cut skips leading blank lines: "\n1.2.3 \nmore" becomes "1.2.3". Blank
// output gives "".
std::string NormaliseVersion(std::string_view output) {
  std::string_view v = base::TrimSpace(output);
  if (size_t nl = v.find('\n'); nl != std::string_view::npos) v = v.substr(0, nl);
  return std::string(base::TrimSpace(v));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// If `ctx` ends during the npm probe, a list still comes back, so the caller has to check the
// context itself.
std::vector<std::string> FallbackDirs(const base::Context& ctx, const Options& options) {
  std::vector<std::string> dirs;
  auto home = paths::HomeDir();
  if (home) {
    dirs.push_back(joinPath(*home, ".local/bin"));
    dirs.push_back(joinPath(*home, ".opencode/bin"));
  }
  dirs.insert(dirs.end(), options.system_dirs.begin(), options.system_dirs.end());

  std::chrono::milliseconds limit = options.npm_timeout;
  if (limit <= std::chrono::milliseconds::zero()) limit = std::chrono::seconds(2);
  std::optional<std::string> prefix;
  if (auto npm = base::LookPath("npm")) {
    auto [npm_ctx, cancel] = base::Context::WithTimeout(ctx, limit);
    prefix = runProbe(npm_ctx, {*npm, "prefix", "-g"});
    cancel();
  }
  // This view points into `prefix`, which must stay unchanged until the join below. "/usr/local\n"
  // ends up as "/usr/local/bin".
  std::string_view trimmed = prefix ? base::TrimSpace(*prefix) : std::string_view{};
  if (!trimmed.empty()) {
    dirs.push_back(joinPath(trimmed, "bin"));
  } else if (home) {
    // A guess used only when npm is missing, fails, times out or prints nothing.
    dirs.push_back(joinPath(*home, ".npm-global/bin"));
  }
  return dirs;
}

base::Result<rp::AgentDiscoverResponse> Service::Discover(const base::Context& ctx,
                                                          const rp::AgentDiscoverRequest&) {
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  std::vector<std::string> dirs = FallbackDirs(ctx, options_);
  if (ctx.Done()) return base::Fail(ctx.Err().error());

  std::vector<rp::DetectedAgent> agents;
  agents.reserve(options_.specs.size());
  // Probes run in sequence, so with the default options the time limits add up to 8 s: 2 for npm
  // and 2 for each of three agents.
  for (const AgentSpec& spec : options_.specs) {
    std::string path = findExecutable(ctx, spec.executable, dirs);
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    std::string version;
    if (!path.empty()) {
      std::vector<std::string> argv{path};
      argv.insert(argv.end(), spec.version_args.begin(), spec.version_args.end());
      auto [probe_ctx, cancel] = base::Context::WithTimeout(ctx, options_.version_timeout);
      if (auto out = runProbe(probe_ctx, std::move(argv))) version = NormaliseVersion(*out);
      cancel();
      // Tells the two endings apart: a probe that hits its own deadline leaves `ctx` open and the
      // agent is still listed, while the caller's end drops the whole reply.
      if (ctx.Done()) return base::Fail(ctx.Err().error());
    }
    // `path` is copied, not moved, because `.detected` reads it afterwards.
    agents.push_back({.name = spec.name,
                      .display_name = spec.display_name,
                      .executable_path = path,
                      .version = std::move(version),
                      .detected = !path.empty()});
  }
  rp::AgentDiscoverResponse resp;
  resp.operation_result.ok = true;
  resp.agents = std::move(agents);
  return resp;
}

Service New(Options options) { return Service(std::move(options)); }

}  // namespace velmora::agentops
