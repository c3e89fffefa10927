// The supervisor of the local runner child: the `velmora-runner` process the
// server starts on its own machine.
//
// Nothing starts until the first Ensure. Then one watch task starts the
// child, waits for it to exit, kills what it left in its process group, and
// starts it again (0.5 s after an exit; failed starts back off from 0.5 s,
// doubling up to 30 s). Ensure returns once the child has dialled back into
// the runner gateway and completed its hello under runner id "local".
//
//   ChildSupervisor sup("ws://127.0.0.1:8080/internal/runner/connect", resolve,
//                       {.connect_token = secret});
//   VM_RETURN_IF_ERROR(sup.Ensure(ctx));   // starts it, waits for its hello
//   ...
//   sup.Shutdown();  // SIGTERM, grace, SIGKILL to the group, wait
//
// The child's death signal is SIGTERM, not SIGKILL: a runner whose server
// died ends every process below it before it goes.
//
// Stopping the child: SIGTERM to the runner alone (its ordered shutdown,
// which stops its agents and shells), up to `stop_grace` for it to exit,
// then SIGKILL to its whole process group, then a sweep of the group, so no
// agent process outlives the server. A child that stays alive but has not
// dialled in when a dial-in wait runs out is stopped the same way and
// replaced.
//
// The child runs the binary named by VELMORA_RUNNER_BIN, else the
// `velmora-runner` beside the server's own executable, else the one on the
// search path (looked up at every start). Its environment is the server's
// minus the keys the runner must never see (RunnerChildEnvironment), plus
// its connect token and the server's name for itself; its standard output
// and error are the server's.
//
// The records that runners keep of their processes (child_group_record.h)
// are swept when the supervisor is made and after every exit of its child.
//
// Thread-safety: thread-safe. `mu_` guards the child state and is never
// held while waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "base/task.h"
#include "execprovider/interfaces.h"

namespace velmora::execprovider {

// The error of every Ensure after Shutdown.
inline constexpr std::string_view kSupervisorShutDown = "execprovider: supervisor shut down";

struct ChildSupervisorOptions {
  // The local runner connect secret, handed to the child in its environment.
  std::string connect_token{};
  // The server's name for itself, the same across its restarts whatever
  // port it takes, handed to the child in its environment: the runner keys
  // the record of its processes by it, so the next runner ends what a
  // killed one left. None when empty.
  std::string server_id{};
  // How long Ensure waits for the child to dial in.
  std::chrono::nanoseconds wait_timeout = std::chrono::seconds(15);
  // How often the wait asks the registry.
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(20);
  // How long a stopped child has to exit after SIGTERM before its group is
  // killed.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(5);
  // Called with the dead child's pid after every end of it, while it is
  // not yet reaped (its number still names its group); SweepRunnerOrphans
  // when empty.
  std::function<void(pid_t)> orphan_sweeper{};
  // Where runners keep the records of their processes
  // (paths::RunnerProcessRecordRoot): swept when the supervisor is made and
  // after every exit of its child, so what a killed runner left (an agent's
  // helper, a command in a session of its own) ends without waiting for a
  // next runner. None when empty.
  std::string process_record_root{};
  log::Logger logger = log::Default();
};

class ChildSupervisor : public RunnerEnsurer {
 public:
  // Nothing is started. `resolve` is used only to ask whether "local" is
  // connected.
  ChildSupervisor(std::string engine_ws_url, ResolveFunc resolve,
                  ChildSupervisorOptions options = {});
  // Shuts down.
  ~ChildSupervisor() override;
  ChildSupervisor(const ChildSupervisor&) = delete;
  ChildSupervisor& operator=(const ChildSupervisor&) = delete;

  // Starts the supervision on the first call, then waits until "local"
  // resolves: at once when it does already; "execprovider: await runner
  // dial-in: runner unavailable: <start failure>" within one poll once a
  // start has failed; "... runner did not dial in within 15s" after the
  // wait; "... await cancelled: <ctx error>" when `ctx` ends first; "...
  // supervisor shut down" on Shutdown. Later calls give the same causes
  // without the first prefix. After Shutdown: kSupervisorShutDown.
  base::Status Ensure(const base::Context& ctx) override;

  // Stops the child (see the header comment) and waits for the supervision
  // to end. Idempotent; returns at once when nothing was started.
  void Shutdown();

  const std::string& engine_ws_url() const { return engine_ws_url_; }
  const std::string& mcp_base_url() const { return mcp_base_url_; }

 private:
  enum class RunEnd { kExited, kStopped, kReplaced };

  base::Status awaitResolvable(const base::Context& ctx);
  bool resolvesLocal();
  void watch(const base::Context& child_ctx);
  // Waits `d` or until the supervision ends; false when it ended.
  bool pause(const base::Context& child_ctx, std::chrono::nanoseconds d);
  // A dial-in wait ran out: replace the running child unless it started
  // late in the wait.
  void requestReplace();
  // Ends what runners that have ended left on record.
  void sweepRecords();

  const std::string engine_ws_url_;
  const std::string mcp_base_url_;
  const ResolveFunc resolve_;
  const ChildSupervisorOptions options_;
  const log::Logger logger_;

  // The supervisor's own lifetime, not derived from any request.
  base::Context ctx_;
  base::Context::CancelFunc stop_;

  std::mutex mu_;               // guards what follows
  std::condition_variable cv_;  // the watch task waits on it for exits and replacements
  bool started_ = false;
  bool shut_down_ = false;
  base::Context::CancelFunc child_cancel_;
  std::optional<base::Error> start_err_;
  bool child_running_ = false;
  std::chrono::steady_clock::time_point child_started_{};
  bool replace_requested_ = false;

  base::TaskGroup tasks_;  // the watch task
};

// The child's command line: "--engine-url" URL, "--runner-id" ID, "--acp",
// "--trust-all-paths", then "--mcp-base-url" URL when it is not blank.
std::vector<std::string> RunnerChildArgs(std::string_view engine_url, std::string_view runner_id,
                                         std::string_view mcp_base_url);

// Whether an environment key is kept from the runner child: compared trimmed
// and upper-cased with the sandbox and runner keys ("E2B_API_KEY",
// "VELMORA_E2B_API_KEY", "VELMORA_RUNNER_TOKEN") and the server's own
// credentials that the runner never reads ("WORKOS_API_KEY",
// "VELMORA_SOURCE_CREDENTIAL_KEY", "VELMORA_SOURCE_CREDENTIAL_KEY_ID").
bool IsBlockedRunnerChildEnvKey(std::string_view key);

// `environ` in its order without the blocked entries (an entry without "="
// stays), then exactly one "VELMORA_RUNNER_TOKEN=<token>". A deny-list: the
// agents the runner starts need PATH, HOME, proxies and the developer's own
// provider keys. A `server_id` that is not empty replaces any
// "VELMORA_RUNNER_SERVER_ID" entry with "VELMORA_RUNNER_SERVER_ID=<id>",
// after the token.
std::vector<std::string> RunnerChildEnvironment(const std::vector<std::string>& environ,
                                                std::string_view token,
                                                std::string_view server_id = "");

// The runner executable to start (see the header comment).
std::string RunnerBinaryPath();

// The MCP base URL for an engine URL: scheme "ws" -> "http", "wss" ->
// "https" ("http"/"https" kept), host and port only; empty for an
// unparsable URL, an empty host or another scheme.
std::string MCPBaseURLFromEngineWS(std::string_view engine_url);

// SIGKILL to the process group `pid` led; nothing for pid <= 0. A failure
// (the group already empty) is logged at DEBUG and otherwise ignored. Only
// while that leader is ours and not yet reaped: after that the number may
// lead a stranger's group.
void SweepRunnerOrphans(pid_t pid, const log::Logger& logger);

}  // namespace velmora::execprovider
