// The runner program's start-up, its single long wait and its ending.
//
// `mainExit` parses the command line, resolves the launch configuration,
// takes the connect token out of the environment, dials the server and
// serves until SIGINT or SIGTERM (status 0 after an ordered shutdown) or
// until the connection is lost (status 1 with "velmora-runner: connection to
// the server lost: <cause>"). A runner with a connect token and a sandbox
// scope in its engine URL dials again instead, with the same token, 0.5 s
// doubling to 5 s between tries, until the server refuses the token (401),
// its 10 minutes are over or a signal comes; then it shuts down as on SIGINT.
// The process makes itself non-dumpable first thing. Every start-up failure is status 1 with one
// fatal line "velmora-runner: <error>" on standard error, and also on
// standard output when VELMORA_RUNNER_STDOUT_ERRORS is "1".
//
// SIGINT and SIGTERM must be blocked in every thread before mainExit runs
// (main does it first thing), so that only its signal task receives them.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "providers/llm/providers.h"
#include "runner/client.h"
#include "runnerproto/turn.h"

namespace velmora::runnermain {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Runs the program; gives its exit status.
int mainExit(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
             const EnvLookup& env);

// The fatal line, on `err` and, when asked for, on `out`.
void writeFatalRunnerError(std::FILE* out, std::FILE* err, const EnvLookup& env,
                           const base::Error& e);

struct LaunchConfig {
  std::string engine_url;
  std::string runner_id;
};
// Flag values trimmed, blank ones replaced by their environment variable
// (trimmed). "--engine-url and --runner-id are required" when either stays
// empty.
base::Result<LaunchConfig> resolveRunnerLaunchConfig(std::string_view engine_url_flag,
                                                     std::string_view runner_id_flag,
                                                     const EnvLookup& env);

// scheme://host[:port] of a ws, wss, http or https engine URL (ws maps to
// http, wss to https); empty when it cannot be derived.
std::string mcpBaseURLFromEngineURL(std::string_view engine_url);

// The flag without trailing slashes when anything is left, else the derived
// base URL, else the error naming --mcp-base-url.
base::Result<std::string> resolveACPRunnerMCPBaseURL(std::string_view engine_url,
                                                     std::string_view mcp_base_url_flag);

// The dispatched key when set; else, only with `allow_env_keys`, the
// variable <PROVIDER>_API_KEY of the dispatch's provider id.
std::string resolveAdapterAPIKey(const runnerproto::DispatchTurn& turn, bool allow_env_keys,
                                 const EnvLookup& env);

// The adapter configuration of a direct-model turn. A turn whose adapter
// spec names an OpenAI-compatible endpoint of its own (a local model server)
// may go without a key, as the server's configuration of such providers
// allows: those servers often need none, and one that does answers 401.
llm::AdapterConfig adapterConfigForDispatch(const runnerproto::DispatchTurn& turn,
                                            bool allow_env_keys, const EnvLookup& env);

// Reads VELMORA_RUNNER_TOKEN once, exactly as set, and removes it from the
// process environment so no child the runner starts can read it.
std::string TakeConnectToken();

// Reads VELMORA_RUNNER_SERVER_ID once (trimmed) and removes it from the
// process environment: the server's name for itself is the runner's alone.
std::string TakeRunnerServerID();

// Where a runner records the process groups its children lead: `dir`, one
// directory per server and runner id under `root` (`cache`/velmora/
// runner-processes), so the next runner of the same server finds what a
// killed one left. A server names itself (`server_id`) the same across its
// restarts, whatever port it listens on; a runner without that name
// (started by hand against some engine) goes by its engine URL. A runner
// sweeps the whole `root` as it starts, so a killed runner's record is
// found whatever it was keyed by.
struct ChildRecordDirs {
  std::string root;
  std::string dir;
};
ChildRecordDirs childGroupRecordDirs(std::string_view cache, const LaunchConfig& launch,
                                     std::string_view server_id);

// After a lost connection: dials again with the same options (the same
// token), 0.5 s doubling to 5 s between tries, until the server takes the
// runner. Fails with the dial's error when the server refuses the token
// (401), with "runner redial: runner admission expired" once
// `admission_ends` passed, and with "runner redial: cancelled" when `ctx`
// ends.
base::Result<std::unique_ptr<runner::Client>> redialWithAdmission(
    const base::Context& ctx, const LaunchConfig& launch, const runner::AdapterFactory& adapters,
    const std::vector<runner::DialOption>& options,
    std::chrono::steady_clock::time_point admission_ends);

}  // namespace velmora::runnermain
