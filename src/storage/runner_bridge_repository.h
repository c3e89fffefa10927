// Runner bridges: a user's own devices that run a runner and vouch for local
// folders. A bridge is made together with a one-time enrollment; the device
// claims the enrollment and gets its own bearer token; the user can list and
// revoke bridges; each bridge keeps the approved roots it has proven.
//
// Tokens never reach this layer: every token is passed and stored as the
// SHA-256 digest of its trimmed text in 64 lower-case hex digits.
//
//   auto bridges = NewRunnerBridgeRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(bridges->CreateBridgeWithEnrollment(ctx, &bridge, &enrollment));
//   auto claimed = bridges->ClaimEnrollmentWithAuthToken(ctx, enroll_hash, &token, now);
//   auto bridge = bridges->GetBridgeByAuthTokenHash(ctx, bearer_hash, now);
//
// Thread-safety: thread-safe and stateless. Creation, claim, token use and
// revocation each run in one immediate transaction on the single writer, so
// two claims of one enrollment serialise and the second finds it claimed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

// A claim, disconnect or use of a bridge that was revoked.
inline const base::Error ErrRunnerBridgeRevoked = base::Error::New("runner bridge revoked");
// A claim at or after the enrollment's expiry (the enrollment is then marked expired).
inline const base::Error ErrRunnerBridgeEnrollmentExpired =
    base::Error::New("runner bridge enrollment expired");
// A claim of an enrollment that is no longer pending.
inline const base::Error ErrRunnerBridgeEnrollmentUnavailable =
    base::Error::New("runner bridge enrollment unavailable");

// Optional times below are "" when unset, never absent.
struct RunnerBridge {
  std::string id;  // "rbr_" + ULID
  std::string account_id;
  std::string user_id;
  std::string display_name;
  std::string device_name;
  std::string device_kind;
  std::string status;  // "pending", "connected", "disconnected" or "revoked"
  std::string capabilities_json;
  std::string last_seen_at;
  std::string revoked_at;
  std::string created_at;
  std::string updated_at;
};

struct RunnerBridgeEnrollment {
  std::string id;  // "rbenr_" + ULID
  std::string bridge_id;
  std::string account_id;
  std::string user_id;
  std::string token_hash;
  std::string status;  // "pending", "claimed", "revoked" or "expired"
  std::string expires_at;
  std::string claimed_at;
  std::string revoked_at;
  std::string created_at;
  std::string updated_at;
};

struct RunnerBridgeAuthToken {
  std::string id;  // "rbrtok_" + ULID
  std::string account_id;
  std::string bridge_id;
  std::string token_hash;
  std::string status;  // "active" or "revoked"
  std::string last_used_at;
  std::string revoked_at;
  std::string created_at;
  std::string updated_at;
};

struct RunnerBridgeApprovedRoot {
  std::string id;  // "rroot_" + ULID
  std::string account_id;
  std::string bridge_id;
  std::string display_name;
  std::string display_path;
  std::string git_remote_url;
  std::string git_default_branch;
  bool git_is_repo = false;
  std::string created_at;
  std::string updated_at;
};

struct RunnerBridgePage {
  std::vector<RunnerBridge> bridges;
  std::string next_cursor;  // empty on the last page
};

class RunnerBridgeRepository {
 public:
  RunnerBridgeRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts the bridge and its enrollment together, or neither. Trims the
  // account ids (in the records too) and fills the enrollment's empty account,
  // user, update time and status from the bridge. Identity fields must be set
  // and the token hash must be a SHA-256 hex digest. ErrDuplicateKey for a
  // taken id or token hash, ErrForeignKey for an enrollment of another bridge.
  base::Status CreateBridgeWithEnrollment(const base::Context& ctx, RunnerBridge* bridge,
                                          RunnerBridgeEnrollment* enrollment);
  // The bridge of that account (ids trimmed); ErrNotFound otherwise.
  base::Result<RunnerBridge> GetBridge(const base::Context& ctx, std::string_view account_id,
                                       std::string_view bridge_id);
  // One page of the account's bridges, oldest first (then by id). A limit
  // outside 1..100 becomes 50; a cursor must name a bridge of the account.
  base::Result<RunnerBridgePage> ListBridges(const base::Context& ctx, std::string_view account_id,
                                             int limit, std::string_view cursor);
  // Revokes the bridge and its pending enrollments. ErrNotFound for an unknown
  // or already revoked bridge.
  base::Status RevokeBridge(const base::Context& ctx, std::string_view account_id,
                            std::string_view bridge_id, std::string_view revoked_at);
  // Marks a live bridge disconnected and returns it as stored;
  // ErrRunnerBridgeRevoked for a revoked one.
  base::Result<RunnerBridge> DisconnectBridge(const base::Context& ctx, std::string_view account_id,
                                              std::string_view bridge_id,
                                              std::string_view disconnected_at);
  // Claims the pending enrollment whose token digest is `enrollment_token_hash`
  // and stores `token` (completed in place with the enrollment's account and
  // bridge). Checks, in order: unknown digest (ErrNotFound), revoked bridge
  // (ErrRunnerBridgeRevoked), not pending (ErrRunnerBridgeEnrollmentUnavailable),
  // expired (ErrRunnerBridgeEnrollmentExpired; the expiry is committed).
  // Times compare as text: both must be RFC 3339 UTC with whole seconds.
  base::Result<RunnerBridgeEnrollment> ClaimEnrollmentWithAuthToken(
      const base::Context& ctx, std::string_view enrollment_token_hash,
      RunnerBridgeAuthToken* token, std::string_view claimed_at);
  // The live bridge of an active token; ErrNotFound for an unknown token or a
  // revoked bridge. A non-blank `used_at` records the use and makes the bridge
  // connected; a blank one changes nothing.
  base::Result<RunnerBridge> GetBridgeByAuthTokenHash(const base::Context& ctx,
                                                      std::string_view token_hash,
                                                      std::string_view used_at);
  // Inserts the root (account id trimmed). ErrForeignKey when no bridge of that
  // id is in that account, ErrDuplicateKey for a taken id.
  base::Status CreateApprovedRoot(const base::Context& ctx, const RunnerBridgeApprovedRoot* root);
  // The root with exactly that account, bridge and id (all trimmed); ErrNotFound otherwise.
  base::Result<RunnerBridgeApprovedRoot> GetApprovedRoot(const base::Context& ctx,
                                                         std::string_view account_id,
                                                         std::string_view bridge_id,
                                                         std::string_view root_id);

 private:
  base::Result<RunnerBridgeEnrollment> claimEnrollment(const base::Context& ctx,
                                                       std::string_view enrollment_token_hash,
                                                       RunnerBridgeAuthToken& token,
                                                       std::string_view claimed_at);

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<RunnerBridgeRepository> NewRunnerBridgeRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
