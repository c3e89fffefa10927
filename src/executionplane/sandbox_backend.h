// The contract through which the execution plane manages cloud sandboxes:
// create, reconnect, extend the lifetime, pause, resume and kill one, list
// them, and start a background process (the runner) in one. The environment
// service and the reconciler are its callers; e2b::Backend is the one
// implementation.
//
//   VM_ASSIGN_OR_RETURN(SandboxInstance sb, backend->Create(ctx, {.template_id = "base"}));
//   if (auto st = backend->Resume(ctx, sb.id); !st && base::Is(st.error(), ErrSandboxNotFound)) ...
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"

namespace velmora::executionplane {

struct SandboxNetworkPolicy {
  bool allow_public_urls = false;
};

struct CreateSandboxRequest {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string template_id;  // blank: the backend's default
  std::map<std::string, std::string> environment;
  SandboxNetworkPolicy network_policy;
  std::chrono::nanoseconds timeout{0};  // 0 or less: the backend's default
};

struct SandboxInstance {
  std::string id;
  std::string provider;  // "e2b"
  std::string template_id;
  std::string status;  // "ready", "paused" or "orphaned"
  base::TimePoint created_at{};
  base::TimePoint lease_expires_at{};  // may be zero
};

// Only `status` narrows a listing; the ids are carried for the caller.
struct SandboxListFilter {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string status;
};

struct BackgroundCommandRequest {
  std::vector<std::string> command;  // program and arguments
  std::map<std::string, std::string> environment;
  std::chrono::nanoseconds timeout{0};
  std::string purpose;
};

struct CommandHandle {
  std::string id;
  std::string sandbox_id;
  std::vector<std::string> command;
  base::TimePoint started_at{};
};

class SandboxBackend {
 public:
  virtual ~SandboxBackend() = default;
  virtual base::Result<SandboxInstance> Connect(const base::Context& ctx,
                                                const std::string& sandbox_id) = 0;
  virtual base::Result<SandboxInstance> Create(const base::Context& ctx,
                                               const CreateSandboxRequest& req) = 0;
  virtual base::Result<SandboxInstance> ExtendLease(const base::Context& ctx,
                                                    const std::string& sandbox_id,
                                                    std::chrono::nanoseconds duration) = 0;
  // Succeeds for a sandbox that is already gone.
  virtual base::Status Kill(const base::Context& ctx, const std::string& sandbox_id) = 0;
  virtual base::Result<std::vector<SandboxInstance>> List(const base::Context& ctx,
                                                          const SandboxListFilter& filter) = 0;
  virtual base::Status Pause(const base::Context& ctx, const std::string& sandbox_id) = 0;
  virtual base::Status Resume(const base::Context& ctx, const std::string& sandbox_id) = 0;
  virtual base::Result<CommandHandle> RunBackground(const base::Context& ctx,
                                                    const std::string& sandbox_id,
                                                    const BackgroundCommandRequest& req) = 0;
};

}  // namespace velmora::executionplane
