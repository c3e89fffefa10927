// Runner bridges in the SQLite store, over the runner-bridge repository. The
// repository runs each change in one transaction; this layer makes ids,
// tokens and times and turns repository rows into API records.
#include <string>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/runner_bridge_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/strings.h"
#include "storage/errors.h"
#include "storage/runner_bridge_repository.h"

namespace velmora::api {
namespace {

base::Error constraintOr(const base::Error& e) {
  if (base::Is(e, storage::ErrDuplicateKey)) return ErrConstraintViolation;
  return e;
}

}  // namespace

base::Result<RunnerBridgeEnrollment> SQLiteStore::CreateRunnerBridgeEnrollment(
    const base::Context& ctx, const CreateRunnerBridgeEnrollmentRequest& request) {
  CreateRunnerBridgeEnrollmentRequest r = normalizeRunnerBridgeEnrollmentRequest(request);
  VM_RETURN_IF_ERROR(validateRunnerBridgeEnrollmentRequest(r));
  const std::string at = r.requested_at.empty() ? NowUTCString() : r.requested_at;
  storage::RunnerBridge bridge{
      .id = "rbr_" + NewID(),
      .account_id = r.account_id,
      .user_id = r.user_id,
      .display_name = r.display_name,
      .device_name = r.device_name,
      .device_kind = r.device_kind,
      .status = "pending",
      .capabilities_json = runnerBridgeCapabilitiesJSON(r.capabilities),
      .last_seen_at = "",
      .revoked_at = "",
      .created_at = at,
      .updated_at = at,
  };
  const std::string token = newRunnerBridgeEnrollmentToken();
  storage::RunnerBridgeEnrollment enrollment{
      .id = "rbenr_" + NewID(),
      .bridge_id = bridge.id,
      .account_id = bridge.account_id,
      .user_id = bridge.user_id,
      .token_hash = hashRunnerBridgeEnrollmentToken(token),
      .status = "pending",
      .expires_at = r.token_expires_at.empty() ? at : r.token_expires_at,
      .claimed_at = "",
      .revoked_at = "",
      .created_at = at,
      .updated_at = at,
  };
  auto done = runner_bridges_->CreateBridgeWithEnrollment(ctx, &bridge, &enrollment);
  if (!done) return base::Fail(constraintOr(done.error()));
  RunnerBridgeEnrollment out = storageRunnerBridgeEnrollmentToAPI(enrollment, bridge);
  out.enrollment_token = token;
  return out;
}

base::Result<RunnerBridgeClaimResponse> SQLiteStore::ClaimRunnerBridgeEnrollment(
    const base::Context& ctx, const std::string& enrollment_token) {
  if (base::TrimSpace(enrollment_token).empty()) {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  const std::string now = NowUTCString();
  const std::string bridge_token = newRunnerBridgeAuthToken();
  storage::RunnerBridgeAuthToken token{
      .id = "rbrtok_" + NewID(),
      .account_id = "",
      .bridge_id = "",
      .token_hash = hashRunnerBridgeAuthToken(bridge_token),
      .status = "active",
      .last_used_at = "",
      .revoked_at = "",
      .created_at = now,
      .updated_at = now,
  };
  VM_ASSIGN_OR_RETURN(storage::RunnerBridgeEnrollment claimed,
                      runner_bridges_->ClaimEnrollmentWithAuthToken(
                          ctx, hashRunnerBridgeEnrollmentToken(enrollment_token), &token, now));
  VM_ASSIGN_OR_RETURN(storage::RunnerBridge bridge,
                      runner_bridges_->GetBridge(ctx, claimed.account_id, claimed.bridge_id));
  return runnerBridgeClaimResponse(storageRunnerBridgeToAPI(bridge), bridge_token);
}

base::Result<RunnerBridge> SQLiteStore::AuthenticateRunnerBridge(const base::Context& ctx,
                                                                 const std::string& bridge_token) {
  if (base::TrimSpace(bridge_token).empty()) return base::Fail(ErrNotFound);
  VM_ASSIGN_OR_RETURN(storage::RunnerBridge bridge,
                      runner_bridges_->GetBridgeByAuthTokenHash(
                          ctx, hashRunnerBridgeAuthToken(bridge_token), NowUTCString()));
  return storageRunnerBridgeToAPI(bridge);
}

base::Result<RunnerBridge> SQLiteStore::FindRunnerBridgeByToken(const base::Context& ctx,
                                                                const std::string& bridge_token) {
  if (base::TrimSpace(bridge_token).empty()) return base::Fail(ErrNotFound);
  // A blank use time reads the bridge without recording a use.
  VM_ASSIGN_OR_RETURN(
      storage::RunnerBridge bridge,
      runner_bridges_->GetBridgeByAuthTokenHash(ctx, hashRunnerBridgeAuthToken(bridge_token), ""));
  return storageRunnerBridgeToAPI(bridge);
}

base::Result<RunnerBridge> SQLiteStore::DisconnectRunnerBridge(const base::Context& ctx,
                                                               const std::string& account_id,
                                                               const std::string& bridge_id) {
  VM_ASSIGN_OR_RETURN(
      storage::RunnerBridge bridge,
      runner_bridges_->DisconnectBridge(ctx, account_id, bridge_id, NowUTCString()));
  return storageRunnerBridgeToAPI(bridge);
}

base::Result<RunnerBridgePage> SQLiteStore::ListRunnerBridges(
    const base::Context& ctx, const std::string& account_id,
    const RunnerBridgeListOptions& options) {
  const int limit = options.limit < 1 || options.limit > 100 ? 50 : options.limit;
  VM_ASSIGN_OR_RETURN(
      storage::RunnerBridgePage rows,
      runner_bridges_->ListBridges(ctx, account_id, limit, base::TrimSpace(options.cursor)));
  RunnerBridgePage page;
  page.bridges.reserve(rows.bridges.size());
  for (const storage::RunnerBridge& row : rows.bridges) {
    page.bridges.push_back(storageRunnerBridgeToAPI(row));
  }
  page.next_cursor = rows.next_cursor;
  return page;
}

base::Status SQLiteStore::RevokeRunnerBridge(const base::Context& ctx,
                                             const std::string& account_id,
                                             const std::string& bridge_id) {
  return runner_bridges_->RevokeBridge(ctx, account_id, bridge_id, NowUTCString());
}

base::Result<RunnerBridgeApprovedRoot> SQLiteStore::CreateRunnerBridgeApprovedRoot(
    const base::Context& ctx, const CreateRunnerBridgeApprovedRootRequest& request) {
  CreateRunnerBridgeApprovedRootRequest r = normalizeRunnerBridgeApprovedRootRequest(request);
  if (r.account_id.empty() || r.bridge_id.empty() || r.display_name.empty() ||
      r.display_path.empty()) {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  const std::string at = r.created_at.empty() ? NowUTCString() : r.created_at;
  storage::RunnerBridgeApprovedRoot root{
      .id = "rroot_" + NewID(),
      .account_id = r.account_id,
      .bridge_id = r.bridge_id,
      .display_name = r.display_name,
      .display_path = r.display_path,
      .git_remote_url = r.git_remote_url,
      .git_default_branch = r.git_default_branch,
      .git_is_repo = r.git_is_repo,
      .created_at = at,
      .updated_at = at,
  };
  auto done = runner_bridges_->CreateApprovedRoot(ctx, &root);
  if (!done) {
    if (base::Is(done.error(), storage::ErrForeignKey)) return base::Fail(ErrNotFound);
    return base::Fail(constraintOr(done.error()));
  }
  return storageRunnerBridgeApprovedRootToAPI(root);
}

base::Result<RunnerBridgeApprovedRoot> SQLiteStore::GetRunnerBridgeApprovedRoot(
    const base::Context& ctx, const std::string& account_id, const std::string& bridge_id,
    const std::string& approved_root_id) {
  VM_ASSIGN_OR_RETURN(
      storage::RunnerBridgeApprovedRoot root,
      runner_bridges_->GetApprovedRoot(ctx, account_id, bridge_id, approved_root_id));
  return storageRunnerBridgeApprovedRootToAPI(root);
}

}  // namespace velmora::api
