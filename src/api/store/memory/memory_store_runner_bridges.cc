// Runner bridges in the in-memory store. Every operation holds
// runner_bridge_mu_ throughout, which also makes a claim single-use.
#include <algorithm>
#include <mutex>
#include <string>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/runner_bridge_store.h"
#include "base/strings.h"
#include "storage/runner_bridge_repository.h"

namespace velmora::api {
namespace {

// Takes a runner bridge from enrollment to revocation. Creating an enrollment stores a pending
// bridge and an enrollment token; claiming with that token issues a bridge token and leaves the
// bridge disconnected; authenticating with the bridge token marks it connected. Tokens are looked
// up by hash, and a hash leads to an id in the enrollment or bridge map. Revocation is a state on
// the bridge that is checked on use; nothing is erased from the maps here. Approved roots sit in
// one ordered map whose composed keys let the listing count them per bridge.
std::string approvedRootKey(std::string_view account, std::string_view bridge,
                            std::string_view root) {
  // NUL characters keep the parts from running together: account "a" with bridge "bc" and account
  // "ab" with bridge "c" give different keys. Account and bridge come first because
  // ListRunnerBridges scans by that prefix, so a new order or separator must be carried over
  // there.
  std::string key = base::Trimmed(account);
  key.push_back('\0');
  key += base::TrimSpace(bridge);
  key.push_back('\0');
  key += base::TrimSpace(root);
  return key;
}

// Either sign is enough: a bridge with a revoked_at time counts as revoked whatever its status
// says.
bool bridgeRevoked(const RunnerBridge& b) { return b.status == "revoked" || !b.revoked_at.empty(); }

}  // namespace

// Builds both records before taking the lock, which then covers just the map writes. The
// enrollment repeats the bridge's fields and links to it by bridge_id, the step a claim follows.
base::Result<RunnerBridgeEnrollment> MemoryStore::CreateRunnerBridgeEnrollment(
    const base::Context&, const CreateRunnerBridgeEnrollmentRequest& request) {
  // Normalising comes first so that validation and the stored records see the same values.
  CreateRunnerBridgeEnrollmentRequest r = normalizeRunnerBridgeEnrollmentRequest(request);
  VM_RETURN_IF_ERROR(validateRunnerBridgeEnrollmentRequest(r));
  const std::string at = r.requested_at.empty() ? NowUTCString() : r.requested_at;
  RunnerBridge bridge{
      .id = "rbr_" + NewID(),
      .account_id = r.account_id,
      .user_id = r.user_id,
      .display_name = r.display_name,
      .device_name = r.device_name,
      .device_kind = r.device_kind,
      .status = "pending",
      .capabilities = r.capabilities,
      .created_at = at,
      .updated_at = at,
  };
  const std::string token = newRunnerBridgeEnrollmentToken();
  RunnerBridgeEnrollment enrollment{
      .id = "rbenr_" + NewID(),
      .bridge_id = bridge.id,
      .account_id = bridge.account_id,
      .user_id = bridge.user_id,
      .display_name = bridge.display_name,
      .device_name = bridge.device_name,
      .device_kind = bridge.device_kind,
      .status = "pending",
      .capabilities = bridge.capabilities,
      .token_expires_at = r.token_expires_at.empty() ? at : r.token_expires_at,
      .created_at = at,
  };
  std::lock_guard lock(runner_bridge_mu_);
  runner_bridges_[bridge.id] = bridge;
  runner_bridges_by_account_[bridge.account_id].push_back(bridge.id);
  runner_bridge_enrollments_[enrollment.id] = enrollment;
  // Keyed by the hash, which a claim computes again from the token it is given.
  runner_bridge_enrollment_tokens_[hashRunnerBridgeEnrollmentToken(token)] = enrollment.id;
  // Set after the record was copied into the map, so the caller's copy carries the plain token and
  // the stored one does not. Moving this above the store would put the token in the map.
  enrollment.enrollment_token = token;
  return enrollment;
}

// Goes from token hash to enrollment id, enrollment and bridge, with ErrNotFound if a link is
// missing. The token entry stays after a claim; leaving the pending status is what makes a second
// claim fail.
base::Result<RunnerBridgeClaimResponse> MemoryStore::ClaimRunnerBridgeEnrollment(
    const base::Context&, const std::string& enrollment_token) {
  if (base::TrimSpace(enrollment_token).empty()) {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  std::lock_guard lock(runner_bridge_mu_);
  auto id =
      runner_bridge_enrollment_tokens_.find(hashRunnerBridgeEnrollmentToken(enrollment_token));
  if (id == runner_bridge_enrollment_tokens_.end()) return base::Fail(ErrNotFound);
  auto e = runner_bridge_enrollments_.find(id->second);
  if (e == runner_bridge_enrollments_.end()) return base::Fail(ErrNotFound);
  auto b = runner_bridges_.find(e->second.bridge_id);
  if (b == runner_bridges_.end()) return base::Fail(ErrNotFound);
  if (bridgeRevoked(b->second)) return base::Fail(storage::ErrRunnerBridgeRevoked);
  const std::string now = NowUTCString();
  // Unlike the SQLite store, expiry is checked before the status, so a late
  // claim of a used enrollment also marks it expired.
  const std::string& expires = e->second.token_expires_at;
  // Times are compared as text, which is right only while both use the same UTC layout with
  // fixed-width fields. An expiry equal to now already counts as expired; an empty one is not
  // checked.
  if (!expires.empty() && expires <= now) {
    e->second.status = "expired";
    return base::Fail(storage::ErrRunnerBridgeEnrollmentExpired);
  }
  if (e->second.status != "pending") {
    return base::Fail(storage::ErrRunnerBridgeEnrollmentUnavailable);
  }
  e->second.status = "claimed";
  // Claimed is not yet connected: the bridge stays disconnected until AuthenticateRunnerBridge
  // sees the new token.
  b->second.status = "disconnected";
  b->second.updated_at = now;
  const std::string bridge_token = newRunnerBridgeAuthToken();
  runner_bridge_auth_tokens_[hashRunnerBridgeAuthToken(bridge_token)] = b->second.id;
  return runnerBridgeClaimResponse(b->second, bridge_token);
}

// Changes state as well as checking it: a valid token marks the bridge connected and stamps
// last_seen_at. Use FindRunnerBridgeByToken for the same lookup without that effect.
base::Result<RunnerBridge> MemoryStore::AuthenticateRunnerBridge(const base::Context&,
                                                                 const std::string& bridge_token) {
  if (base::TrimSpace(bridge_token).empty()) return base::Fail(ErrNotFound);
  std::lock_guard lock(runner_bridge_mu_);
  auto id = runner_bridge_auth_tokens_.find(hashRunnerBridgeAuthToken(bridge_token));
  if (id == runner_bridge_auth_tokens_.end()) return base::Fail(ErrNotFound);
  auto b = runner_bridges_.find(id->second);
  if (b == runner_bridges_.end()) return base::Fail(ErrNotFound);
  // RevokeRunnerBridge leaves token entries in place, so this check is what turns away the token
  // of a revoked bridge.
  if (bridgeRevoked(b->second)) return base::Fail(storage::ErrRunnerBridgeRevoked);
  const std::string now = NowUTCString();
  b->second.status = "connected";
  b->second.last_seen_at = now;
  b->second.updated_at = now;
  return b->second;
}

base::Result<RunnerBridge> MemoryStore::FindRunnerBridgeByToken(const base::Context&,
                                                                const std::string& bridge_token) {
  if (base::TrimSpace(bridge_token).empty()) return base::Fail(ErrNotFound);
  std::lock_guard lock(runner_bridge_mu_);
  auto id = runner_bridge_auth_tokens_.find(hashRunnerBridgeAuthToken(bridge_token));
  if (id == runner_bridge_auth_tokens_.end()) return base::Fail(ErrNotFound);
  auto b = runner_bridges_.find(id->second);
  if (b == runner_bridges_.end()) return base::Fail(ErrNotFound);
  if (bridgeRevoked(b->second)) return base::Fail(storage::ErrRunnerBridgeRevoked);
  return b->second;
}

base::Result<RunnerBridge> MemoryStore::DisconnectRunnerBridge(const base::Context&,
                                                               const std::string& account_id,
                                                               const std::string& bridge_id) {
  std::lock_guard lock(runner_bridge_mu_);
  auto b = runner_bridges_.find(base::Trimmed(bridge_id));
  // A bridge of another account gives the same error as an unknown id.
  if (b == runner_bridges_.end() || b->second.account_id != base::TrimSpace(account_id)) {
    return base::Fail(ErrNotFound);
  }
  // Without this, a disconnect would overwrite the revoked status, which
  // CreateRunnerBridgeApprovedRoot tests without looking at revoked_at.
  if (bridgeRevoked(b->second)) return base::Fail(storage::ErrRunnerBridgeRevoked);
  b->second.status = "disconnected";
  b->second.updated_at = NowUTCString();
  return b->second;
}

base::Result<RunnerBridgePage> MemoryStore::ListRunnerBridges(
    const base::Context&, const std::string& account_id, const RunnerBridgeListOptions& options) {
  // Out-of-range limits fall back to 50 and are not clamped: 0 gives 50, and so does 250.
  const int limit = options.limit < 1 || options.limit > 100 ? 50 : options.limit;
  const std::string account = base::Trimmed(account_id);
  const std::string cursor = base::Trimmed(options.cursor);
  std::lock_guard lock(runner_bridge_mu_);
  std::vector<RunnerBridge> all;
  if (auto ids = runner_bridges_by_account_.find(account);
      ids != runner_bridges_by_account_.end()) {
    for (const std::string& id : ids->second) {
      if (auto b = runner_bridges_.find(id); b != runner_bridges_.end()) all.push_back(b->second);
    }
  }
  // The id breaks ties between equal times, so the order is total and a cursor keeps its place
  // from page to page.
  std::sort(all.begin(), all.end(), [](const RunnerBridge& a, const RunnerBridge& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  size_t start = 0;
  if (!cursor.empty()) {
    auto at =
        std::find_if(all.begin(), all.end(), [&](const RunnerBridge& b) { return b.id == cursor; });
    // An unknown cursor is an error, not a restart from the first page.
    if (at == all.end()) return base::Fail(ErrNotFound);
    start = static_cast<size_t>(at - all.begin()) + 1;
  }
  RunnerBridgePage page;
  for (size_t i = start; i < all.size() && page.bridges.size() < static_cast<size_t>(limit); ++i) {
    RunnerBridge b = all[i];
    // Same layout as approvedRootKey without the root. The closing NUL matters: without it, the
    // prefix for bridge "rbr_1" would also match the roots of "rbr_12".
    std::string prefix = account;
    prefix.push_back('\0');
    prefix += b.id;
    prefix.push_back('\0');
    int count = 0;
    // Keys with one prefix are adjacent in the ordered map, so the scan starts at the first and
    // stops at the first key that differs.
    for (auto it = runner_bridge_approved_roots_.lower_bound(prefix);
         it != runner_bridge_approved_roots_.end() && it->first.starts_with(prefix); ++it) {
      ++count;
    }
    b.approved_root_count = count;
    page.bridges.push_back(std::move(b));
  }
  // With 120 bridges and limit 50, the page from 100 holds 20; 100 + 20 is not below 120, so no
  // cursor is given.
  if (start + page.bridges.size() < all.size() && !page.bridges.empty()) {
    page.next_cursor = page.bridges.back().id;
  }
  return page;
}

base::Status MemoryStore::RevokeRunnerBridge(const base::Context&, const std::string& account_id,
                                             const std::string& bridge_id) {
  std::lock_guard lock(runner_bridge_mu_);
  auto b = runner_bridges_.find(base::Trimmed(bridge_id));
  if (b == runner_bridges_.end() || b->second.account_id != base::TrimSpace(account_id)) {
    return base::Fail(ErrNotFound);
  }
  // Revoking again succeeds here and stamps again; enrollments stay as they
  // are, since a claim fails on the revoked bridge first.
  const std::string now = NowUTCString();
  b->second.status = "revoked";
  b->second.revoked_at = now;
  b->second.updated_at = now;
  return {};
}

base::Result<RunnerBridgeApprovedRoot> MemoryStore::CreateRunnerBridgeApprovedRoot(
    const base::Context&, const CreateRunnerBridgeApprovedRootRequest& request) {
  CreateRunnerBridgeApprovedRootRequest r = normalizeRunnerBridgeApprovedRootRequest(request);
  if (r.account_id.empty() || r.bridge_id.empty() || r.display_name.empty() ||
      r.display_path.empty()) {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  const std::string at = r.created_at.empty() ? NowUTCString() : r.created_at;
  std::lock_guard lock(runner_bridge_mu_);
  auto b = runner_bridges_.find(r.bridge_id);
  // Here a revoked bridge is reported as ErrNotFound, unlike the token calls, which give
  // ErrRunnerBridgeRevoked.
  if (b == runner_bridges_.end() || b->second.account_id != r.account_id ||
      b->second.status == "revoked") {
    return base::Fail(ErrNotFound);
  }
  RunnerBridgeApprovedRoot root{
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
  runner_bridge_approved_roots_[approvedRootKey(root.account_id, root.bridge_id, root.id)] = root;
  return root;
}

// Matches account, bridge and root id together through the composed key, which trims all three.
// The bridge record itself is not consulted.
base::Result<RunnerBridgeApprovedRoot> MemoryStore::GetRunnerBridgeApprovedRoot(
    const base::Context&, const std::string& account_id, const std::string& bridge_id,
    const std::string& approved_root_id) {
  std::lock_guard lock(runner_bridge_mu_);
  auto root =
      runner_bridge_approved_roots_.find(approvedRootKey(account_id, bridge_id, approved_root_id));
  if (root == runner_bridge_approved_roots_.end()) return base::Fail(ErrNotFound);
  return root->second;
}

}  // namespace velmora::api
