// The execution plane's repository port: environments and runners, runner
// admissions, operation leases, bindings and target intents, target
// resolution, and materialization operations. The domain's services are
// handed one; the SQL behind it lives in storage
// (storage/executionplane/sqlite_repository.h).
//
//   std::shared_ptr<Repository> repo = ...;  // from the composition root
//   VM_RETURN_IF_ERROR(repo->UpsertEnvironment(ctx, env));
//   VM_ASSIGN_OR_RETURN(execprovider::ExecutionTarget t, repo->ResolveTarget(ctx, selector));
//
// A missing row or a blank key gives the shared not-found error unwrapped;
// other failures read "executionplane.<Operation>(<key>): <cause>".
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "execprovider/execution_target.h"
#include "execprovider/interfaces.h"
#include "executionplane/interfaces.h"
#include "executionplane/records.h"

namespace velmora::executionplane {

// Every part of the execution plane in one port; a component that needs
// only one part takes that part's interface (interfaces.h).
class Repository : public ExecutionTargetResolver,
                   public ExecutionTargetIntentResolver,
                   public ExecutionEnvironmentBindingResolver,
                   public EnvironmentOperationLeaseStore,
                   public RunnerAdmissionIssuer,
                   public RunnerAdmissionRevoker,
                   public AdmissionReaper,
                   public RunnerAdmissionVerifier,
                   public RunnerInstanceRecorder,
                   public MaterializationOperationRecorder,
                   public execprovider::RemoteTargetResolver {
 public:
  ~Repository() override = default;

  // ---- Environments and runners ----

  virtual base::Status UpsertEnvironment(const base::Context& ctx,
                                         const EnvironmentInstance& env) = 0;
  // A new record only: an id already stored fails with ErrRecordIDTaken in
  // the chain and changes nothing.
  virtual base::Status InsertEnvironment(const base::Context& ctx,
                                         const EnvironmentInstance& env) = 0;
  virtual base::Result<EnvironmentInstance> GetEnvironment(const base::Context& ctx,
                                                           std::string_view environment_id) = 0;
  // Changes only status, failure code and message and updated_at, and only
  // while the stored status is still the one the transition was checked
  // against; a concurrent change gives the transition error against the
  // status stored now.
  virtual base::Status UpdateEnvironmentStatus(const base::Context& ctx,
                                               std::string_view environment_id,
                                               std::string_view status,
                                               std::string_view failure_code,
                                               std::string_view failure_message, TimePoint at) = 0;
  // One transaction over both rows: both change or neither.
  virtual base::Status UpdateEnvironmentAndRunnerLease(const base::Context& ctx,
                                                       std::string_view environment_id,
                                                       std::string_view runner_id,
                                                       TimePoint lease_expires_at,
                                                       TimePoint at) = 0;
  virtual base::Result<std::vector<EnvironmentInstance>> ListEnvironmentsForReconciliation(
      const base::Context& ctx) = 0;
  virtual base::Result<std::vector<EnvironmentDiagnosticsRecord>> ListEnvironmentDiagnostics(
      const base::Context& ctx) = 0;
  virtual base::Result<EnvironmentInstance> GetReadyEnvironmentForProject(
      const base::Context& ctx, std::string_view account_id, std::string_view workspace_id,
      std::string_view workspace_project_id) = 0;
  virtual base::Status UpsertRunner(const base::Context& ctx, const RunnerInstance& runner) = 0;
  // As InsertEnvironment, for a runner.
  virtual base::Status InsertRunner(const base::Context& ctx, const RunnerInstance& runner) = 0;
  virtual base::Result<RunnerInstance> GetRunner(const base::Context& ctx,
                                                 std::string_view runner_id) = 0;
  virtual base::Status MarkRunnerBootstrapReady(const base::Context& ctx,
                                                std::string_view runner_id, TimePoint at) = 0;

  // ---- Operation leases ----

  virtual base::Result<EnvironmentOperationLease> GetEnvironmentOperationLease(
      const base::Context& ctx, std::string_view lease_id) = 0;
  virtual base::Result<bool> HasActiveEnvironmentOperationLease(const base::Context& ctx,
                                                                std::string_view environment_id,
                                                                TimePoint now) = 0;
  virtual base::Result<int64_t> ReleaseExpiredEnvironmentOperationLeases(const base::Context& ctx,
                                                                         TimePoint now) = 0;

  // ---- Bindings, intents and target resolution ----

  virtual base::Status UpsertEnvironmentBinding(const base::Context& ctx,
                                                const EnvironmentBinding& binding) = 0;
  virtual base::Result<EnvironmentBinding> GetEnvironmentBindingForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) = 0;
  virtual base::Status DeleteEnvironmentBinding(const base::Context& ctx,
                                                const std::string& account_id,
                                                const std::string& workspace_id,
                                                const std::string& workspace_project_id,
                                                const std::string& session_id,
                                                const std::string& chat_id) = 0;
  virtual base::Status UpsertExecutionTargetIntent(const base::Context& ctx,
                                                   const ExecutionTargetIntent& intent) = 0;
  // ErrTargetSelectorIncomplete when the session has two active intents.
  virtual base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) = 0;

  // ---- Materialization operations ----

  virtual base::Result<std::vector<MaterializationOperation>> ListMaterializationOperations(
      const base::Context& ctx, const MaterializationOperationListFilter& filter) = 0;
};

}  // namespace velmora::executionplane
