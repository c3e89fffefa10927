// The cloud sandbox backend over the sandbox service's client.
//
// Carries each SandboxBackend operation out with the client and keeps, in
// memory only, the credentials that reach each sandbox's process API (the
// access token is never stored, logged or returned; after a restart the
// first background start reconnects to the sandbox).
//
//   auto backend = e2b::NewBackend({.api_key = key, .api_base_url = url,
//                                   .template_id = "base",
//                                   .default_timeout = std::chrono::minutes(10)});
//   if (!backend) return backend.error();
//
// Thread-safety: safe for concurrent use; the credentials map's mutex is held
// for one map access, never across a call to the service.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/log/log.h"
#include "executionplane/e2b/client.h"
#include "executionplane/sandbox_backend.h"

namespace velmora::e2b {

inline const base::Error ErrSecureSandboxAccessRequired =
    base::Error::New("e2b secure sandbox access is required");
inline const base::Error ErrPublicTrafficDisabled =
    base::Error::New("e2b public traffic is disabled");
inline const base::Error ErrTemplateIDRequired = base::Error::New("e2b template id is required");

struct BackendOptions {
  std::optional<log::Logger> logger;
  // Replaces the service client (tests); the config then only configures.
  std::shared_ptr<const E2BClient> client;
  std::function<base::TimePoint()> now;
};

class Backend : public executionplane::SandboxBackend {
 public:
  Backend(Config cfg, std::shared_ptr<const E2BClient> client, log::Logger logger,
          std::function<base::TimePoint()> now);

  base::Result<executionplane::SandboxInstance> Connect(const base::Context& ctx,
                                                        const std::string& sandbox_id) override;
  base::Result<executionplane::SandboxInstance> Create(
      const base::Context& ctx, const executionplane::CreateSandboxRequest& req) override;
  base::Result<executionplane::SandboxInstance> ExtendLease(
      const base::Context& ctx, const std::string& sandbox_id,
      std::chrono::nanoseconds duration) override;
  base::Status Kill(const base::Context& ctx, const std::string& sandbox_id) override;
  base::Result<std::vector<executionplane::SandboxInstance>> List(
      const base::Context& ctx, const executionplane::SandboxListFilter& filter) override;
  base::Status Pause(const base::Context& ctx, const std::string& sandbox_id) override;
  base::Status Resume(const base::Context& ctx, const std::string& sandbox_id) override;
  base::Result<executionplane::CommandHandle> RunBackground(
      const base::Context& ctx, const std::string& sandbox_id,
      const executionplane::BackgroundCommandRequest& req) override;

  // Whether credentials are cached for the sandbox (tests).
  bool HasController(std::string_view sandbox_id) const;

 private:
  struct Credentials {
    std::string template_id, sandbox_id, envd_access_token, traffic_access_token, domain;
  };
  void StoreController(const Sandbox& sb);
  std::optional<Credentials> Controller(std::string_view sandbox_id) const;
  void RemoveController(std::string_view sandbox_id);
  base::TimePoint CreatedAt(const Sandbox& sb) const;
  base::TimePoint LeaseExpiresAt(const Sandbox& sb, std::chrono::nanoseconds d) const;

  Config cfg_;
  std::shared_ptr<const E2BClient> client_;
  log::Logger logger_;
  std::function<base::TimePoint()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Credentials> controllers_;  // guarded by mu_
};

base::Result<std::shared_ptr<Backend>> NewBackend(const Config& cfg, BackendOptions options = {});

// ErrSandboxNotFound for a missing sandbox, ErrSandboxProviderUnavailable for
// a 5xx, a transport failure or a passed deadline (both wrapping the cause);
// anything else unchanged.
base::Error ClassifyResumeError(const base::Error& err);

}  // namespace velmora::e2b
