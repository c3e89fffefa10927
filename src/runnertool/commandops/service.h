// The runner's command service: runs one shell command ("/bin/sh -c") in a
// directory inside the project's root, under a "command.run" lease, with a
// time limit and each output stream capped, and answers with its exit
// status and output in one reply ("command/run").
//
// The lease is no authentication: it is checked for consistency with the
// request and for expiry only; the runner's connection to the server is the
// trust boundary.
//
// The command starts from the runner's environment without the server's
// secrets and without any "*_API_KEY", in a process group of its own that is
// killed as a whole at the deadline or when the caller gives up. Both pipes
// are read to their end whatever the caps, so the command never sees a short
// write or back-pressure.
//
//   commandops::Service svc = commandops::New();
//   rp::CommandRunResponse r = svc.Run(ctx, req).value();  // refusals inside r
//
// Thread-safety: immutable after New; any number of Run calls at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/services/services.h"
#include "runnerproto/operations.h"
#include "runnertool/capabilityguard/guard.h"

namespace velmora::commandops {

namespace rp = runnerproto;

// The marker appended to a stream that lost bytes (20 bytes, not counted
// toward the cap).
inline constexpr std::string_view kTruncatedMarker = "\n\n[output truncated]";

// The time limit of a request: below 1 s means 60 s, above 600 s means 600 s.
std::chrono::seconds ClampTimeout(int64_t timeout_seconds);
// The cap of each stream: below 1 means 1 MiB.
int64_t ClampMaxOutput(int64_t max_output_bytes);

// One output stream, keeping at most `max` bytes. Write always takes the
// whole chunk; the dropped part only sets `truncated`.
class BoundedOutput {
 public:
  explicit BoundedOutput(int64_t max) : max_(max) {}
  void Write(std::string_view chunk);
  // The kept bytes, with the marker when anything was dropped.
  std::string String() const;
  // String() without the copy; the output is empty afterwards.
  std::string Take();
  bool truncated() const { return truncated_; }

 private:
  int64_t max_;
  std::string buf_;
  bool truncated_ = false;
};

// The shared path-error table of the runner's leased services, applied to a
// failure of NewScopedFS or ResolveWritablePath: "path_required",
// "path_escape" ("invalid path") or "invalid_path" (the error's own text).
rp::OperationResult PathFailure(const base::Error& err);

// The cleaned absolute working directory `cwd` names under `root` (blank is
// the root itself; it need not exist), or the refusal of PathFailure.
std::variant<std::string, rp::OperationResult> ResolveWorkingDirectory(std::string_view root,
                                                                       std::string_view cwd);

class Service;
using Option = std::function<void(Service&)>;

class Service : public runner::CommandService {
 public:
  // An error only when `ctx` was cancelled; every other outcome is a reply.
  base::Result<rp::CommandRunResponse> Run(const base::Context& ctx,
                                           const rp::CommandRunRequest& req) override;

  void set_guard(capabilityguard::Guard guard) { guard_ = std::move(guard); }
  // Replaces every request's time limit (tests: a short deadline).
  void set_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }
  // Replaces the environment the command starts from (before the scrub).
  void set_environment(std::function<std::vector<std::string>()> env) { env_ = std::move(env); }

 private:
  friend Service New(const std::vector<Option>& options);
  Service();

  capabilityguard::Guard guard_;
  std::optional<std::chrono::milliseconds> time_limit_;
  std::function<std::vector<std::string>()> env_;
};

Service New(const std::vector<Option>& options = {});

// An option that replaces the time limit of every request.
Option WithTimeLimit(std::chrono::milliseconds limit);

}  // namespace velmora::commandops
