// The execution plane's repository over the server's SQLite database:
// environments and runners, runner admissions, operation leases, bindings
// and target intents, target resolution, and materialization operations.
//
//   auto repo = std::make_shared<SQLiteRepository>(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(repo->UpsertEnvironment(ctx, env));
//   VM_ASSIGN_OR_RETURN(execprovider::ExecutionTarget t, repo->ResolveTarget(ctx, selector));
//
// Every write goes through the write pool, every read through the read pool;
// nothing is cached. Times are stored as RFC 3339 UTC text with exactly nine
// fraction digits, so comparing and ordering the texts is comparing and
// ordering the times; any RFC 3339 form is still read. A missing row or a
// blank key gives the shared not-found error unwrapped; database failures
// read "executionplane.<Operation>(<key>): <cause>" and keep the cause.
//
// Thread-safety: no state of its own besides the pools; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "execprovider/execution_target.h"
#include "executionplane/records.h"
#include "executionplane/repository.h"
#include "storage/pool.h"

namespace velmora::executionplane {

// The stored form of a time: nine fraction digits, "Z". A zero time gives
// the stored form of `now` instead.
std::string encodeTime(TimePoint t, TimePoint now);
// The stored form, or nullopt (SQL NULL) for a zero time.
std::optional<std::string> encodeNullableTime(TimePoint t);
// Any RFC 3339 text, trimmed; text that does not parse gives the zero time.
TimePoint parseDBTime(std::string_view text);

class SQLiteRepository final : public Repository {
 public:
  using Clock = std::function<TimePoint()>;

  // `now` is the clock every "current time" reads (tests inject one);
  // null means the system clock.
  SQLiteRepository(std::shared_ptr<storage::ConnectionPool> db,
                   std::shared_ptr<storage::ConnectionPool> rdb, Clock now = nullptr);

  // ---- Environments and runners ----

  base::Status UpsertEnvironment(const base::Context& ctx, const EnvironmentInstance& env) override;
  // A new record only: an id already stored fails with ErrRecordIDTaken in
  // the chain and changes nothing.
  base::Status InsertEnvironment(const base::Context& ctx, const EnvironmentInstance& env) override;
  base::Result<EnvironmentInstance> GetEnvironment(const base::Context& ctx,
                                                   std::string_view environment_id) override;
  // Changes only status, failure code and message and updated_at, and only
  // while the stored status is still the one the transition was checked
  // against; a concurrent change gives the transition error against the
  // status stored now.
  base::Status UpdateEnvironmentStatus(const base::Context& ctx, std::string_view environment_id,
                                       std::string_view status, std::string_view failure_code,
                                       std::string_view failure_message, TimePoint at) override;
  // One transaction over both rows: both change or neither.
  base::Status UpdateEnvironmentAndRunnerLease(const base::Context& ctx,
                                               std::string_view environment_id,
                                               std::string_view runner_id,
                                               TimePoint lease_expires_at, TimePoint at) override;
  base::Result<std::vector<EnvironmentInstance>> ListEnvironmentsForReconciliation(
      const base::Context& ctx) override;
  base::Result<std::vector<EnvironmentDiagnosticsRecord>> ListEnvironmentDiagnostics(
      const base::Context& ctx) override;
  base::Result<EnvironmentInstance> GetReadyEnvironmentForProject(
      const base::Context& ctx, std::string_view account_id, std::string_view workspace_id,
      std::string_view workspace_project_id) override;
  base::Status UpsertRunner(const base::Context& ctx, const RunnerInstance& runner) override;
  // As InsertEnvironment, for a runner.
  base::Status InsertRunner(const base::Context& ctx, const RunnerInstance& runner) override;
  base::Result<RunnerInstance> GetRunner(const base::Context& ctx,
                                         std::string_view runner_id) override;
  base::Status MarkRunnerHelloAccepted(const base::Context& ctx, std::string_view runner_id,
                                       const std::vector<std::string>& capabilities,
                                       TimePoint at) override;
  base::Status MarkRunnerDisconnected(const base::Context& ctx,
                                      std::string_view runner_id) override;
  base::Status MarkRunnerBootstrapReady(const base::Context& ctx, std::string_view runner_id,
                                        TimePoint at) override;

  // ---- Runner admissions ----

  base::Result<RunnerAdmissionGrant> MintRunnerAdmission(
      const base::Context& ctx, const RunnerAdmissionRequest& request) override;
  base::Result<RunnerAdmissionRecord> AuthenticateRunnerAdmission(const base::Context& ctx,
                                                                  std::string_view runner_id,
                                                                  std::string_view token,
                                                                  TimePoint now) override;
  base::Result<int64_t> RevokeRunnerAdmissionsForEnvironment(const base::Context& ctx,
                                                             const std::string& environment_id,
                                                             TimePoint now) override;
  base::Result<int64_t> ReleaseExpiredRunnerAdmissions(const base::Context& ctx,
                                                       TimePoint now) override;

  // ---- Operation leases ----

  base::Result<EnvironmentOperationLease> StartEnvironmentOperationLease(
      const base::Context& ctx, const EnvironmentOperationLeaseRequest& request) override;
  base::Result<EnvironmentOperationLease> RefreshEnvironmentOperationLease(
      const base::Context& ctx, const std::string& lease_id, TimePoint now,
      std::chrono::nanoseconds ttl) override;
  base::Status CompleteEnvironmentOperationLease(const base::Context& ctx,
                                                 const std::string& lease_id,
                                                 TimePoint now) override;
  base::Result<EnvironmentOperationLease> GetEnvironmentOperationLease(
      const base::Context& ctx, std::string_view lease_id) override;
  base::Result<bool> HasActiveEnvironmentOperationLease(const base::Context& ctx,
                                                        std::string_view environment_id,
                                                        TimePoint now) override;
  base::Result<int64_t> ReleaseExpiredEnvironmentOperationLeases(const base::Context& ctx,
                                                                 TimePoint now) override;

  // ---- Bindings, intents and target resolution ----

  base::Status UpsertEnvironmentBinding(const base::Context& ctx,
                                        const EnvironmentBinding& binding) override;
  base::Result<EnvironmentBinding> GetEnvironmentBindingForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) override;
  base::Result<EnvironmentBinding> GetEnvironmentBindingForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) override;
  base::Status DeleteEnvironmentBinding(const base::Context& ctx, const std::string& account_id,
                                        const std::string& workspace_id,
                                        const std::string& workspace_project_id,
                                        const std::string& session_id,
                                        const std::string& chat_id) override;
  base::Status UpsertExecutionTargetIntent(const base::Context& ctx,
                                           const ExecutionTargetIntent& intent) override;
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) override;
  // ErrTargetSelectorIncomplete when the session has two active intents.
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForSession(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id) override;
  base::Result<execprovider::ExecutionTarget> ResolveTarget(
      const base::Context& ctx, const TargetSelector& selector) override;
  // ResolveTarget of the target's six scope ids (runner id and workdir unused).
  base::Result<execprovider::ExecutionTarget> ResolveExecutionTarget(
      const base::Context& ctx, const execprovider::ExecutionTarget& target) override;

  // ---- Materialization operations ----

  base::Status UpsertMaterializationOperation(const base::Context& ctx,
                                              const MaterializationOperation& op) override;
  base::Result<std::vector<MaterializationOperation>> ListMaterializationOperations(
      const base::Context& ctx, const MaterializationOperationListFilter& filter) override;

 private:
  base::Status writeEnvironment(const base::Context& ctx, const EnvironmentInstance& env,
                                bool replace);
  base::Status writeRunner(const base::Context& ctx, const RunnerInstance& runner, bool replace);
  TimePoint now() const;
  bool isExpired(TimePoint t) const;

  std::shared_ptr<storage::ConnectionPool> db_;
  std::shared_ptr<storage::ConnectionPool> rdb_;
  Clock now_;
};

}  // namespace velmora::executionplane
