// The small interfaces through which a component is given only the part of
// the execution plane it needs. The repository port (repository.h) gathers
// all but the resumer, which the environment service implements; a
// component that needs two of them is handed each as its own port.
//
//   auto intent = intents->GetExecutionTargetIntentForChat(ctx, a, w, p, s, chat);
//   VM_ASSIGN_OR_RETURN(execprovider::ExecutionTarget t, resolver->ResolveTarget(ctx, sel));
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "execprovider/execution_target.h"
#include "executionplane/records.h"

namespace velmora::executionplane {

// A selector to a ready cloud target, or one of the shared errors.
class ExecutionTargetResolver {
 public:
  virtual ~ExecutionTargetResolver() = default;
  virtual base::Result<execprovider::ExecutionTarget> ResolveTarget(
      const base::Context& ctx, const TargetSelector& selector) = 0;
};

// The active intent of one chat; ErrTargetIntentMissing when there is none,
// ErrTargetSelectorIncomplete for a blank key.
class ExecutionTargetIntentResolver {
 public:
  virtual ~ExecutionTargetIntentResolver() = default;
  virtual base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) = 0;
};

// The binding of one chat; ErrEnvironmentNotFound when the chat has none.
class ExecutionEnvironmentBindingResolver {
 public:
  virtual ~ExecutionEnvironmentBindingResolver() = default;
  virtual base::Result<EnvironmentBinding> GetEnvironmentBindingForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) = 0;
};

// Makes a chat's environment usable for a turn (the environment service).
class EnvironmentResumer {
 public:
  virtual ~EnvironmentResumer() = default;
  virtual base::Result<EnvironmentInstance> EnsureEnvironmentReadyForChat(
      const base::Context& ctx, const ResumeEnvironmentRequest& request) = 0;
  virtual base::Result<EnvironmentInstance> ResumeEnvironmentForChat(
      const base::Context& ctx, const ResumeEnvironmentRequest& request) = 0;
};

// What the turn pipeline holds while a turn runs on a cloud runner.
class EnvironmentOperationLeaseStore {
 public:
  virtual ~EnvironmentOperationLeaseStore() = default;
  virtual base::Result<EnvironmentOperationLease> StartEnvironmentOperationLease(
      const base::Context& ctx, const EnvironmentOperationLeaseRequest& request) = 0;
  // A zero `now` means the current time.
  virtual base::Result<EnvironmentOperationLease> RefreshEnvironmentOperationLease(
      const base::Context& ctx, const std::string& lease_id, TimePoint now,
      std::chrono::nanoseconds ttl) = 0;
  virtual base::Status CompleteEnvironmentOperationLease(const base::Context& ctx,
                                                         const std::string& lease_id,
                                                         TimePoint now) = 0;
};

class RunnerAdmissionIssuer {
 public:
  virtual ~RunnerAdmissionIssuer() = default;
  virtual base::Result<RunnerAdmissionGrant> MintRunnerAdmission(
      const base::Context& ctx, const RunnerAdmissionRequest& request) = 0;
};

class RunnerAdmissionRevoker {
 public:
  virtual ~RunnerAdmissionRevoker() = default;
  // The number of admissions revoked; a zero `now` means the current time.
  virtual base::Result<int64_t> RevokeRunnerAdmissionsForEnvironment(
      const base::Context& ctx, const std::string& environment_id, TimePoint now) = 0;
};

class AdmissionReaper {
 public:
  virtual ~AdmissionReaper() = default;
  virtual base::Result<int64_t> ReleaseExpiredRunnerAdmissions(const base::Context& ctx,
                                                               TimePoint now) = 0;
};

// The check of a cloud runner's admission token when it connects. Every
// refusal is ErrRunnerAdmissionRejected; any other failure is an
// infrastructure fault. A zero `now` means the current time.
class RunnerAdmissionVerifier {
 public:
  virtual ~RunnerAdmissionVerifier() = default;
  virtual base::Result<RunnerAdmissionRecord> AuthenticateRunnerAdmission(
      const base::Context& ctx, std::string_view runner_id, std::string_view token,
      TimePoint now) = 0;
};

// Records a cloud runner's accepted hello and its disconnect; a runner
// without a row gives ErrEnvironmentNotFound.
class RunnerInstanceRecorder {
 public:
  virtual ~RunnerInstanceRecorder() = default;
  virtual base::Status MarkRunnerHelloAccepted(const base::Context& ctx, std::string_view runner_id,
                                               const std::vector<std::string>& capabilities,
                                               TimePoint at) = 0;
  virtual base::Status MarkRunnerDisconnected(const base::Context& ctx,
                                              std::string_view runner_id) = 0;
};

class MaterializationOperationRecorder {
 public:
  virtual ~MaterializationOperationRecorder() = default;
  virtual base::Status UpsertMaterializationOperation(const base::Context& ctx,
                                                      const MaterializationOperation& op) = 0;
};

}  // namespace velmora::executionplane
