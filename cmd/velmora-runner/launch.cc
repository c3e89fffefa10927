#include "launch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/agent_mark.h"
#include "base/child_group_record.h"
#include "base/context.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/log/log.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/task.h"
#include "flags.h"
#include "paths/paths.h"
#include "providers/llm/factory.h"
#include "runner/client.h"
#include "runnertool/acpexec/runner.h"
#include "runnertool/agentops/service.h"
#include "runnertool/commandops/service.h"
#include "runnertool/diagnosticops/service.h"
#include "runnertool/fsops/service.h"
#include "runnertool/gitops/service.h"
#include "runnertool/mcp_tool_executor.h"
#include "runnertool/projectops/service.h"
#include "runnertool/skillops/service.h"
#include "runnertool/terminalops/service.h"

#ifndef VELMORA_RUNNER_BUILD_VERSION
#define VELMORA_RUNNER_BUILD_VERSION ""
#endif

namespace velmora::runnermain {

namespace {

std::string envOr(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : "";
}

// Which signal or event ended the wait. `cv` wakes the main wait when the
// connection is lost or the run's context ends (`ended`).
struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  int signal = 0;
  std::optional<base::Error> lost;
  bool ended = false;
};

// A sandbox runner's admission lets it present its token again, for as long
// as the token lasts, after a lost connection (a paused sandbox, a reset
// connection): the server's resume waits for that instead of starting a
// second runner beside it.
constexpr auto kAdmissionLifetime = std::chrono::minutes(10);
constexpr auto kFirstRedialDelay = std::chrono::milliseconds(500);
constexpr auto kMaxRedialDelay = std::chrono::seconds(5);

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) { return base::LookupEnv(name); }

void writeFatalRunnerError(std::FILE* out, std::FILE* err, const EnvLookup& env,
                           const base::Error& e) {
  std::string line = "velmora-runner: " + e.message() + "\n";
  std::fputs(line.c_str(), err);
  std::fflush(err);
  if (base::TrimSpace(envOr(env, "VELMORA_RUNNER_STDOUT_ERRORS")) == "1") {
    std::fputs(line.c_str(), out);
    std::fflush(out);
  }
}

base::Result<LaunchConfig> resolveRunnerLaunchConfig(std::string_view engine_url_flag,
                                                     std::string_view runner_id_flag,
                                                     const EnvLookup& env) {
  LaunchConfig c{base::Trimmed(engine_url_flag), base::Trimmed(runner_id_flag)};
  if (c.engine_url.empty()) c.engine_url = base::Trimmed(envOr(env, "VELMORA_ENGINE_WS_URL"));
  if (c.runner_id.empty()) c.runner_id = base::Trimmed(envOr(env, "VELMORA_RUNNER_ID"));
  if (c.engine_url.empty() || c.runner_id.empty()) {
    return base::Fail(base::Error::New("--engine-url and --runner-id are required"));
  }
  return c;
}

std::string mcpBaseURLFromEngineURL(std::string_view engine_url) {
  auto u = boost::urls::parse_uri(base::TrimSpace(engine_url));
  if (!u || u->encoded_host().empty()) return "";
  std::string scheme(u->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (scheme == "ws") {
    scheme = "http";
  } else if (scheme == "wss") {
    scheme = "https";
  } else if (scheme != "http" && scheme != "https") {
    return "";
  }
  return scheme + "://" + std::string(u->encoded_host_and_port());
}

base::Result<std::string> resolveACPRunnerMCPBaseURL(std::string_view engine_url,
                                                     std::string_view mcp_base_url_flag) {
  std::string flag = base::Trimmed(mcp_base_url_flag);
  while (!flag.empty() && flag.back() == '/') flag.pop_back();
  if (!flag.empty()) return flag;
  std::string derived = mcpBaseURLFromEngineURL(engine_url);
  if (derived.empty()) {
    return base::Fail(base::Error::New(
        "--mcp-base-url is required when --acp is enabled and --engine-url cannot be converted "
        "to an HTTP MCP base URL"));
  }
  return derived;
}

std::string resolveAdapterAPIKey(const runnerproto::DispatchTurn& turn, bool allow_env_keys,
                                 const EnvLookup& env) {
  if (!turn.byok_key.empty()) return turn.byok_key;
  if (!allow_env_keys) return "";
  std::string name = turn.provider;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  return envOr(env, name + "_API_KEY");
}

llm::AdapterConfig adapterConfigForDispatch(const runnerproto::DispatchTurn& turn,
                                            bool allow_env_keys, const EnvLookup& env) {
  llm::AdapterConfig c;
  c.provider = turn.llm_adapter ? turn.llm_adapter->provider : turn.provider;
  c.api_key = resolveAdapterAPIKey(turn, allow_env_keys, env);
  if (turn.llm_adapter) {
    c.base_url = turn.llm_adapter->base_url;
    c.protocol = turn.llm_adapter->protocol;
    // Only the server knows whether a provider is a keyless local server;
    // a hosted provider without a key must fail with "API key is required".
    c.allow_missing_api_key = turn.llm_adapter->allow_missing_api_key;
  }
  return c;
}

ChildRecordDirs childGroupRecordDirs(std::string_view cache, const LaunchConfig& launch,
                                     std::string_view server_id) {
  const std::string root = paths::RunnerProcessRecordRoot(cache);
  const std::string key =
      server_id.empty()
          ? base::Sha256Hex(launch.engine_url + "\n" + launch.runner_id)
          : base::Sha256Hex("server\n" + std::string(server_id) + "\n" + launch.runner_id);
  return {.root = root, .dir = root + "/" + key.substr(0, 32)};
}

std::string TakeRunnerServerID() {
  std::string id = base::Trimmed(base::Getenv("VELMORA_RUNNER_SERVER_ID"));
  unsetenv("VELMORA_RUNNER_SERVER_ID");
  return id;
}

std::string TakeConnectToken() {
  std::string token = base::Getenv("VELMORA_RUNNER_TOKEN");
  unsetenv("VELMORA_RUNNER_TOKEN");
  return token;
}

base::Result<std::unique_ptr<runner::Client>> redialWithAdmission(
    const base::Context& ctx, const LaunchConfig& launch, const runner::AdapterFactory& adapters,
    const std::vector<runner::DialOption>& options,
    std::chrono::steady_clock::time_point admission_ends) {
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRedialDelay);
  while (true) {
    if (ctx.WaitFor(delay)) return base::Fail(base::Error::New("runner redial: cancelled"));
    if (std::chrono::steady_clock::now() >= admission_ends) {
      return base::Fail(base::Error::New("runner redial: runner admission expired"));
    }
    auto client = runner::Dial(ctx, launch.engine_url, launch.runner_id, adapters, options);
    if (client) return client;
    if (runner::DialCredentialRefused(client.error())) return base::Fail(client.error());
    if (ctx.Done()) return base::Fail(base::Error::New("runner redial: cancelled"));
    log::Default().Warn("runner redial failed", {log::Err(client.error())});
    delay =
        std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRedialDelay));
  }
}

// Receives SIGINT and SIGTERM (blocked everywhere else) for the whole run:
// the first one cancels the run, later ones are absorbed while the shutdown
// runs. SIGUSR2 from Stop ends the task.
class SignalTask {
 public:
  // `orphaned` runs in place of the orderly end on a SIGTERM that came
  // after our parent ended (the death signal the server arms for us).
  SignalTask(Ending& ending, base::Context::CancelFunc cancel, std::function<void()> orphaned) {
    const pid_t parent = ::getppid();
    tasks_.Go("runner-signals", [this, &ending, parent, cancel = std::move(cancel),
                                 orphaned = std::move(orphaned)](std::stop_token) {
      {
        std::lock_guard l(mu_);
        thread_ = pthread_self();
        started_ = true;
      }
      started_cv_.notify_all();
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGINT);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGUSR2);
      while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR2) {
          if (stop_.load()) return;
          continue;
        }
        if (sig == SIGTERM && ::getppid() != parent && orphaned) orphaned();
        {
          std::lock_guard lock(ending.mu);
          if (ending.signal == 0 && !ending.lost) ending.signal = sig;
        }
        cancel();
      }
    });
  }
  ~SignalTask() {
    stop_.store(true);
    {
      // The wake-up goes to the task's own thread once it is known; a
      // signal sent before its sigwait stays pending (blocked) until then.
      std::unique_lock l(mu_);
      started_cv_.wait(l, [&] { return started_; });
      pthread_kill(thread_, SIGUSR2);
    }
    tasks_.Join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable started_cv_;
  bool started_ = false;
  pthread_t thread_{};
  base::TaskGroup tasks_;  // last: joined before the members the task uses go
};

namespace {

// Every process group the runner's children lead is on record while it
// runs, and what it starts carries its mark (an agent's own, or the
// runner's for its other children; a user's terminal none), so the next
// runner on the machine, or the server once it sees this one die, ends what
// a killed one left, wherever it went and whether or not it was on record
// yet (the children themselves die with the runner). Opened before any
// child starts; an orderly end kills what is still listed and every process
// carrying the runner's mark, and removes the record. What a user started in
// a terminal to outlive it runs on, and so does what cleared its environment
// outside every group and session it was seen in beside a marked process.
class ChildGroups {
 public:
  ChildGroups(const LaunchConfig& launch, std::string_view server_id) {
    auto cache = paths::UserCacheDir();
    if (!cache) return;
    const ChildRecordDirs dirs = childGroupRecordDirs(*cache, launch, server_id);
    // Every runner's folder, not ours alone: one the server did not name
    // kept its record under the engine URL, port and all, which a server
    // back on another port does not hand its next runner. What a runner
    // still running recorded stays, and so does what one on another host or
    // in another container (a shared home) recorded.
    const base::ChildGroupSweep swept = base::SweepChildGroupRecordFolders(dirs.root, dirs.dir);
    if (swept.records > 0) {
      log::Default().Info(
          "ended the processes a previous runner left",
          {log::Int("records", swept.records), log::Int("groups_killed", swept.groups_killed),
           log::Int("processes_killed", swept.processes_killed)});
    }
    auto opened = base::ChildGroupRecord::Open(dirs.dir);
    if (!opened) {
      log::Default().Warn("runner process record unavailable", {log::Err(opened.error())});
    } else {
      record_ = std::move(*opened);
      base::SetChildGroupObserver(record_.get());
    }
    watch_.emplace(record_.get(), kDescendantLook);
  }
  ~ChildGroups() {
    if (record_) base::SetChildGroupObserver(nullptr);
    EndAll();
  }

  // Ends every process of ours at once: what is listed and what is marked.
  void EndAll() {
    if (record_) record_->KillAll();
    (void)base::EndMarkedInstance(base::MarkInstance());
  }

 private:
  // How often the processes below the runner are looked at for marked
  // sessions and groups and their members (the fallback for a job that
  // clears its environment; the mark itself needs no look).
  static constexpr std::chrono::milliseconds kDescendantLook{250};

  std::unique_ptr<base::ChildGroupRecord> record_;
  std::optional<base::DescendantWatch> watch_;  // ended after EndAll, still adopting
};

runner::AdapterFactory adapterFactory(bool allow_env_keys, EnvLookup env) {
  return [allow_env_keys, env](
             const runnerproto::DispatchTurn& turn) -> base::Result<std::unique_ptr<llm::Adapter>> {
    return llm::NewAdapter(adapterConfigForDispatch(turn, allow_env_keys, env));
  };
}

base::Status run(const std::vector<std::string>& args, std::FILE* err, const EnvLookup& env,
                 int& status) {
  status = 1;
  const auto started = std::chrono::steady_clock::now();
  FlagSet fs("velmora-runner");
  fs.String("engine-url", "Engine WS URL, e.g. ws://127.0.0.1:8080/internal/runner/connect");
  fs.String("runner-id", "Runner dial-in connection id (the connection identity, not a workspace)");
  fs.Bool("acp", "Enable ACP turn execution (stateful agents: claude-code-acp, codex, …)");
  fs.String("mcp-base-url",
            "Base URL the runner exposes its MCP tool servers on (for ACP agents); defaults to "
            "the Engine URL base");
  fs.Bool("trust-all-paths",
          "Disable the ACP capability handler's work-dir path security check (trusted "
          "single-tenant runs)");
  fs.Bool("allow-env-keys",
          "Allow falling back to the provider's API-key environment variable when a dispatched "
          "turn carries no key (manual/dev runners only; the supervisor never sets this)");
  std::string usage_out;
  base::Status parsed = fs.Parse(args, usage_out);
  std::fputs(usage_out.c_str(), err);
  if (!parsed) return parsed;

  VM_ASSIGN_OR_RETURN(
      LaunchConfig launch,
      resolveRunnerLaunchConfig(fs.StringValue("engine-url"), fs.StringValue("runner-id"), env));
  std::string mcp_base;
  if (fs.BoolValue("acp")) {
    VM_ASSIGN_OR_RETURN(
        mcp_base, resolveACPRunnerMCPBaseURL(launch.engine_url, fs.StringValue("mcp-base-url")));
  }

  // Out of the environment before any service or child starts.
  std::string token = TakeConnectToken();
  const std::string server_id = TakeRunnerServerID();
  // Into it, before any thread: what the runner starts carries its mark
  // (an agent's launch and a terminal put their own in its place).
  ::setenv(std::string(base::kAgentMarkVariable).c_str(),
           base::AgentMark(base::kRunnerMarkAgent).c_str(), 1);
  // Outlives every service below, so their children are on record.
  ChildGroups child_groups(launch, server_id);

  auto [run_ctx, cancel_run] = base::Context::WithCancel(base::Context::Background());
  Ending ending;
  // The server gone, no one takes what the agents do any more, nor waits
  // for an orderly end: every process of ours ends at once, and so do we
  // (the next sweep removes our record).
  SignalTask signals(ending, cancel_run, [&child_groups] {
    log::Default().Warn("runner: the server has ended; ending every process of the runner");
    child_groups.EndAll();
    ::_exit(1);
  });

  // Built after the token left the environment, so no agent inherits it.
  std::shared_ptr<acpexec::Runner> acp_runner;
  if (fs.BoolValue("acp")) {
    acp_runner = acpexec::Runner::New(
        {.mcp_base_url = mcp_base, .trust_all_paths = fs.BoolValue("trust-all-paths")});
  }
  // Every agent process ends with the runner, also when the dial fails.
  base::ScopeExit acp_shutdown([&acp_runner] {
    if (acp_runner) acp_runner->Shutdown();
  });

  std::vector<runner::DialOption> options;
  if (acp_runner) options.push_back(runner::WithACPTurnRunner(acp_runner));
  if (!token.empty()) options.push_back(runner::WithConnectToken(token));
  options.push_back(runner::WithBuildVersion(VELMORA_RUNNER_BUILD_VERSION));
  // The project service ends the setup scripts still running when it goes.
  options.push_back(runner::WithProjectService(std::shared_ptr<projectops::Service>(
      new projectops::Service(projectops::New()), [](projectops::Service* s) {
        s->Close();
        delete s;
      })));
  options.push_back(runner::WithFileService(fsops::New()));
  options.push_back(runner::WithGitService(std::make_shared<gitops::Service>(gitops::New())));
  // Discovery and process diagnostics need no lease; the diagnostics show
  // the agent processes beside the runner's own.
  options.push_back(runner::WithAgentService(std::make_shared<agentops::Service>(agentops::New())));
  diagnosticops::Options diag;
  if (acp_runner) {
    diag.process_states = [r = std::weak_ptr<acpexec::Runner>(acp_runner)] {
      auto live = r.lock();
      return live ? live->ActiveProcessStates() : std::vector<runnerproto::ACPProcessState>{};
    };
  }
  options.push_back(runner::WithDiagnosticsService(
      std::make_shared<diagnosticops::Service>(diagnosticops::New(std::move(diag)))));
  options.push_back(
      runner::WithCommandService(std::make_shared<commandops::Service>(commandops::New())));
  // The client shuts the terminals down when its connection ends.
  options.push_back(runner::WithTerminalService(
      terminalops::New({[](terminalops::Service& s) { s.set_logger(log::Default()); }})));
  options.push_back(runner::WithSkillService(std::make_shared<skillops::Service>(skillops::New())));
  options.push_back(
      runner::WithToolExecutorFactory([](std::string_view working_dir, runner::CallbackPort& port,
                                         std::string_view turn_id, std::string_view chat_id) {
        return runnertool::NewMCPToolExecutor(working_dir, &port, turn_id, chat_id);
      }));
  // Only a runner admitted into a sandbox dials again; the local child keeps
  // ending with its connection (its supervisor starts a fresh one).
  const bool redials =
      !token.empty() &&
      runner::RunnerHelloIdentityFromEngineURL(launch.engine_url).connection_kind == "e2b";
  options.push_back(runner::WithConnectionLostHandler(
      [&ending, redials, cancel = cancel_run](const base::Error& why) {
        {
          std::lock_guard lock(ending.mu);
          if (ending.signal == 0 && !ending.lost) ending.lost = why;
        }
        ending.cv.notify_all();
        if (!redials) cancel();
      }));

  const runner::AdapterFactory adapters = adapterFactory(fs.BoolValue("allow-env-keys"), env);
  auto dialled = runner::Dial(run_ctx, launch.engine_url, launch.runner_id, adapters, options);
  if (!dialled) return base::Fail(dialled.error());
  std::unique_ptr<runner::Client> client = std::move(*dialled);

  base::ContextCallback on_end = run_ctx.OnDone([&ending] {
    {
      std::lock_guard lock(ending.mu);
      ending.ended = true;
    }
    ending.cv.notify_all();
  });
  std::optional<base::Error> redial_stopped;
  while (true) {
    {
      std::unique_lock lock(ending.mu);
      ending.cv.wait(lock, [&] { return ending.ended || ending.lost.has_value(); });
      if (ending.ended || !redials) break;
      log::Default().Warn("runner connection lost; dialling again", {log::Err(*ending.lost)});
      ending.lost.reset();
    }
    // The old connection's requests and turns end before the next one opens.
    (void)client->Close();
    client.reset();
    auto next =
        redialWithAdmission(run_ctx, launch, adapters, options, started + kAdmissionLifetime);
    if (!next) {
      // Refused or lapsed: the same ordered shutdown as on SIGINT.
      if (!run_ctx.Done()) redial_stopped = next.error();
      cancel_run();
      break;
    }
    client = std::move(*next);
  }
  if (client) (void)client->Close();
  // After the client: its turns have ended and nothing calls the executor.
  if (acp_runner) acp_runner->Shutdown();
  client.reset();

  std::lock_guard lock(ending.mu);
  // A redialling runner's loss is never its ending: a signal that came just
  // after it must still end the run in order.
  if (!redials && ending.signal == 0 && ending.lost) {
    return base::Fail(base::Wrap(*ending.lost, "connection to the server lost"));
  }
  if (redial_stopped) {
    log::Default().Warn("runner admission ended; shutting down", {log::Err(*redial_stopped)});
  }
  status = 0;
  return base::Ok();
}

}  // namespace

int mainExit(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
             const EnvLookup& env) {
  // Before anything starts: unsetenv leaves the connect token in
  // /proc/<pid>/environ, which a non-dumpable process closes to the other
  // processes of its user (the agents it starts among them).
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    writeFatalRunnerError(out, err, env,
                          base::Errorf("prctl(PR_SET_DUMPABLE): {}", std::strerror(errno)));
    return 1;
  }
  int status = 1;
  if (auto st = run(args, err, env, status); !st) {
    writeFatalRunnerError(out, err, env, st.error());
    return 1;
  }
  return status;
}

}  // namespace velmora::runnermain
