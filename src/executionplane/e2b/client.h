// The cloud sandbox service's client.
//
// `Client` speaks the service's REST control API (create, connect, refresh,
// pause, resume, delete, list) with the API key, and starts processes in a
// sandbox over the sandbox's own process API with the sandbox's access
// token (never the API key). The environment filters and `RedactSecrets`
// here are shared by the create request, the process start and the backend.
//
//   auto client = e2b::Client::New({.api_key = key, .api_base_url = url});
//   if (!client) return client.error();
//   auto sb = (*client)->CreateSandbox(ctx, {.template_id = "base",
//                                            .timeout = std::chrono::minutes(10)});
//   if (!sb) ...  // apiError text, transport failure
//
// Thread-safety: a Client is immutable after construction and serves many
// tasks at once; every call runs on the caller's task and context.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/time_text.h"

namespace velmora::e2b {

inline const base::Error ErrAPIKeyRequired = base::Error::New("e2b api key is required");
inline const base::Error ErrAPIBaseURLRequired = base::Error::New("e2b api base url is required");
inline const base::Error ErrE2BSandboxNotFound = base::Error::New("e2b sandbox not found");
inline const base::Error ErrControllerURLInvalid =
    base::Error::New("e2b controller url is invalid");
inline const base::Error ErrControllerURLInsecure =
    base::Error::New("e2b controller url must use https unless it targets loopback for tests");
// In the chain of every apiError, so callers can tell a refusal by the
// service from a transport failure; the second also marks a 5xx answer.
inline const base::Error ErrE2BAPIStatus = base::Error::New("e2b api status");
inline const base::Error ErrE2BAPIServerStatus = base::Error::New("e2b api server status");
// In the chain of an apiError answered 404 (itself an ErrE2BAPIStatus): the
// status, not the answer's text, tells a missing sandbox.
inline const base::Error ErrE2BAPINotFoundStatus =
    base::Error::WithCause("e2b api not found status", ErrE2BAPIStatus);

using StringMap = std::map<std::string, std::string>;

struct Config {
  std::string api_key;
  // Required: the control API address is configuration, never built in.
  std::string api_base_url;
  std::string template_id;
  std::chrono::nanoseconds default_timeout{0};
  bool allow_public_urls = false;
  // The domain of a sandbox whose reply names none; empty: such a sandbox's
  // process API cannot be reached (ErrControllerURLInvalid).
  std::string sandbox_domain;
};

struct Sandbox {
  std::string template_id;
  std::string sandbox_id;
  std::string envd_access_token;  // a secret
  std::string traffic_access_token;
  std::string domain;
  std::string state;
  base::TimePoint started_at{};
  base::TimePoint end_at{};
  std::string environment_status;
};

struct CreateSandboxInput {
  std::string template_id;
  std::chrono::nanoseconds timeout{0};
  StringMap environment;
  StringMap metadata;
  bool allow_public_traffic = false;
  bool allow_internet_access = false;
};

struct StartProcessInput {
  std::string sandbox_id;
  std::string envd_access_token;
  std::string domain;
  std::string command;
  std::vector<std::string> args;
  StringMap envs;
  std::string cwd;
  std::string tag;
  std::chrono::nanoseconds timeout{0};
  std::chrono::nanoseconds observe_after_start{0};
};

struct ProcessHandle {
  std::string id;
};

// Whole seconds, halves away from zero; 0 or less gives 0.
int64_t DurationSeconds(std::chrono::nanoseconds d);

// The environment status a service state maps to: "" and "running" give
// "ready", "paused" "paused", anything else "orphaned" (trimmed, any case).
std::string_view MapSandboxState(std::string_view state);

// True for a key that names a credential (by name or fragment), any case.
bool ForbiddenSandboxEnvironmentKey(std::string_view key);
// The create request's environment: trimmed keys, forbidden ones dropped;
// nullopt when nothing is left.
std::optional<StringMap> SanitizeSandboxEnvironment(const StringMap& env);
// A started process's environment: only the runner's token, engine URL and
// id, with trimmed non-empty values; nullopt when nothing is left.
std::optional<StringMap> SanitizeCommandEnvironment(const StringMap& env);
// Every occurrence of each trimmed non-empty secret replaced by "[REDACTED]".
std::string RedactSecrets(std::string_view text, std::span<const std::string> secrets);

// The service's time-out cap named in an error text, in seconds; nullopt
// when the text names none (or a count that is not a positive number).
std::optional<int64_t> TimeoutCapSeconds(std::string_view error_text);

// Ok for https, and for http only to a loopback host.
base::Status ValidateControllerURL(std::string_view url);

// The operations the backend needs, so another implementation can stand in.
class E2BClient {
 public:
  virtual ~E2BClient() = default;
  virtual base::Result<Sandbox> CreateSandbox(const base::Context& ctx,
                                              const CreateSandboxInput& in) const = 0;
  virtual base::Result<std::optional<Sandbox>> ConnectSandbox(
      const base::Context& ctx, std::string_view id, std::chrono::nanoseconds timeout) const = 0;
  virtual base::Status RefreshSandbox(const base::Context& ctx, std::string_view id,
                                      std::chrono::nanoseconds duration) const = 0;
  virtual base::Status PauseSandbox(const base::Context& ctx, std::string_view id) const = 0;
  virtual base::Status ResumeSandbox(const base::Context& ctx, std::string_view id) const = 0;
  virtual base::Status DeleteSandbox(const base::Context& ctx, std::string_view id) const = 0;
  virtual base::Result<std::vector<Sandbox>> ListSandboxes(const base::Context& ctx) const = 0;
  virtual base::Result<ProcessHandle> StartProcess(const base::Context& ctx,
                                                   const StartProcessInput& in) const = 0;
};

class Client : public E2BClient {
 public:
  // ErrAPIKeyRequired for a blank key; "%w: %q" with ErrAPIBaseURLRequired
  // for a blank base URL or one without scheme and host.
  static base::Result<std::shared_ptr<Client>> New(const Config& config);

  base::Result<Sandbox> CreateSandbox(const base::Context& ctx,
                                      const CreateSandboxInput& in) const override;
  // The reply's sandbox; nullopt for a 2xx without a body to decode (204).
  base::Result<std::optional<Sandbox>> ConnectSandbox(
      const base::Context& ctx, std::string_view id,
      std::chrono::nanoseconds timeout) const override;
  base::Status RefreshSandbox(const base::Context& ctx, std::string_view id,
                              std::chrono::nanoseconds duration) const override;
  base::Status PauseSandbox(const base::Context& ctx, std::string_view id) const override;
  base::Status ResumeSandbox(const base::Context& ctx, std::string_view id) const override;
  base::Status DeleteSandbox(const base::Context& ctx, std::string_view id) const override;
  base::Result<std::vector<Sandbox>> ListSandboxes(const base::Context& ctx) const override;
  base::Result<ProcessHandle> StartProcess(const base::Context& ctx,
                                           const StartProcessInput& in) const override;

  // The control URL of `path` under the base URL (its query kept).
  std::string URLFor(std::string_view path) const;
  // The process API URL of `procedure` for a sandbox.
  base::Result<std::string> ControllerURLFor(std::string_view sandbox_id, std::string_view domain,
                                             std::string_view procedure) const;

 private:
  Client(std::string api_key, std::string base_without_query, std::string query,
         std::string sandbox_domain);
  base::Result<std::optional<std::string>> DoControl(const base::Context& ctx,
                                                     std::string_view method, std::string_view path,
                                                     const std::string* body, int accepted_status,
                                                     bool want_reply) const;
  base::Result<Sandbox> CreateOnce(const base::Context& ctx, const CreateSandboxInput& in,
                                   int64_t timeout_seconds) const;

  std::string api_key_;
  std::string base_;   // scheme://host[:port]/path, no trailing "/"
  std::string query_;  // without "?"; empty when none
  std::string sandbox_domain_;
  http::Client http_;
};

// One sandbox id as a single percent-escaped path segment.
std::string PathSegment(std::string_view s);

}  // namespace velmora::e2b
