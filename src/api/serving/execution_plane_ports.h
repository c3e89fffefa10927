// What the turn pipeline and agent discovery need of the cloud execution
// plane, as ports: the target resolver (with the intent and binding lookups
// it may also offer), the environment resumer and the operation lease
// store. The composition root gives the execution plane's repository and
// environment service in the cloud execution mode; in the local mode there
// are none.
//
//   if (auto* intents = dynamic_cast<ExecutionTargetIntentResolver*>(resolver)) ...
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "execprovider/execution_target.h"

namespace velmora::api {

// Failures the execution plane answers with, compared by identity.
inline const base::Error ErrExecutionEnvironmentNotReady =
    base::Error::New("execution environment is not ready");
inline const base::Error ErrExecutionRunnerNotReady =
    base::Error::New("execution runner is not ready");
inline const base::Error ErrExecutionEnvironmentNotFound =
    base::Error::New("execution environment not found");
inline const base::Error ErrExecutionTargetSelectorIncomplete =
    base::Error::New("execution target selector is incomplete");
inline const base::Error ErrExecutionTargetIntentMissing =
    base::Error::New("execution target intent is missing");
inline const base::Error ErrExecutionEnvironmentScopeMismatch =
    base::Error::New("execution environment scope mismatch");
inline const base::Error ErrExecutionBridgeUnavailable =
    base::Error::New("execution bridge is unavailable");

struct TargetSelector {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string session_id;
  std::string chat_id;
  bool operator==(const TargetSelector&) const = default;
};

class ExecutionTargetResolver {
 public:
  virtual ~ExecutionTargetResolver() = default;
  virtual base::Result<execprovider::ExecutionTarget> ResolveTarget(
      const base::Context& ctx, const TargetSelector& selector) = 0;
};

inline constexpr std::string_view kIntentStatusActive = "active";
inline constexpr std::string_view kIntentTargetLocal = "local";
inline constexpr std::string_view kIntentTargetCloudSandbox = "cloud_sandbox";

// Where a chat has chosen to run.
struct ExecutionTargetIntent {
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string session_id;
  std::string chat_id;
  std::string status;       // "active", ...
  std::string target_kind;  // "local" or "cloud_sandbox"
  std::string bridge_id;
  std::string environment_id;
};

// Offered by some target resolvers; asked before the binding lookup.
class ExecutionTargetIntentResolver {
 public:
  virtual ~ExecutionTargetIntentResolver() = default;
  virtual base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) = 0;
};

struct EnvironmentBinding {
  std::string environment_id;
};

// Offered by some target resolvers; ErrExecutionEnvironmentNotFound when the
// chat has no binding.
class ExecutionEnvironmentBindingResolver {
 public:
  virtual ~ExecutionEnvironmentBindingResolver() = default;
  virtual base::Result<EnvironmentBinding> GetEnvironmentBindingForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) = 0;
};

struct ResumeEnvironmentRequest {
  std::string environment_id;
  std::string session_id;
  std::string chat_id;
  bool operator==(const ResumeEnvironmentRequest&) const = default;
};

struct EnvironmentInstance {
  std::string id;
  std::string status;
};

class EnvironmentResumer {
 public:
  virtual ~EnvironmentResumer() = default;
  virtual base::Result<EnvironmentInstance> EnsureEnvironmentReadyForChat(
      const base::Context& ctx, const ResumeEnvironmentRequest& request) = 0;
  virtual base::Result<EnvironmentInstance> ResumeEnvironmentForChat(
      const base::Context& ctx, const ResumeEnvironmentRequest& request) = 0;
};

struct EnvironmentOperationLeaseRequest {
  std::string id;
  std::string account_id;
  std::string workspace_id;
  std::string workspace_project_id;
  std::string environment_id;
  std::string runner_id;
  std::string chat_id;
  std::string turn_id;
  std::string source;
  std::string reason;
  std::chrono::nanoseconds lease_ttl{0};
  std::chrono::system_clock::time_point now{};
};

struct EnvironmentOperationLease {
  std::string id;
  std::chrono::system_clock::time_point expires_at{};
};

class EnvironmentOperationLeaseStore {
 public:
  virtual ~EnvironmentOperationLeaseStore() = default;
  virtual base::Result<EnvironmentOperationLease> StartEnvironmentOperationLease(
      const base::Context& ctx, const EnvironmentOperationLeaseRequest& request) = 0;
  virtual base::Result<EnvironmentOperationLease> RefreshEnvironmentOperationLease(
      const base::Context& ctx, const std::string& lease_id,
      std::chrono::system_clock::time_point now, std::chrono::nanoseconds ttl) = 0;
  virtual base::Status CompleteEnvironmentOperationLease(
      const base::Context& ctx, const std::string& lease_id,
      std::chrono::system_clock::time_point now) = 0;
};

}  // namespace velmora::api
