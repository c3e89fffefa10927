// Runner bridges: a user's own devices, enrolled once with a one-time
// enrollment token, that then authenticate with their own bridge token and
// register approved roots (local folders with their git facts) that local
// project sources must cite.
//
//   VM_ASSIGN_OR_RETURN(RunnerBridgeEnrollment e, store.CreateRunnerBridgeEnrollment(ctx, req));
//   VM_ASSIGN_OR_RETURN(RunnerBridgeClaimResponse c,
//                       store.ClaimRunnerBridgeEnrollment(ctx, e.enrollment_token));
//   VM_ASSIGN_OR_RETURN(RunnerBridge b, store.AuthenticateRunnerBridge(ctx, c.bridge_token));
//
// Tokens are handed out once, in the reply that makes them; both stores keep
// only the SHA-256 hex of the trimmed token. Times are RFC 3339 UTC text with
// whole seconds.
//
// Errors: ErrInvalidProjectSourceRequest (missing fields, a capability other
// than "local_git", an empty enrollment token), ErrNotFound, the three
// ErrRunnerBridge* values below, ErrConstraintViolation.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/runner_bridge_repository.h"

namespace velmora::api {

// The shared error of malformed bridge and project-source requests.
inline const base::Error ErrInvalidProjectSourceRequest =
    base::Error::New("invalid project source request");

// The storage layer's bridge errors, under the names handlers use; the same
// identities, so one test catches both layers' reports.
inline const base::Error& ErrRunnerBridgeRevoked = storage::ErrRunnerBridgeRevoked;
inline const base::Error& ErrRunnerBridgeEnrollmentExpired =
    storage::ErrRunnerBridgeEnrollmentExpired;
inline const base::Error& ErrRunnerBridgeEnrollmentUnavailable =
    storage::ErrRunnerBridgeEnrollmentUnavailable;

// The one capability a bridge may declare.
inline constexpr std::string_view kRunnerBridgeCapabilityLocalGit = "local_git";

struct RunnerBridge {
  std::string id;
  std::string account_id;
  std::string user_id;
  std::string display_name;
  std::string device_name;
  std::string device_kind;
  std::string status;  // "pending", "connected", "disconnected" or "revoked"
  std::vector<std::string> capabilities;
  std::string last_seen_at;  // omitted when empty
  std::string revoked_at;    // omitted when empty
  int approved_root_count = 0;
  std::string created_at;
  std::string updated_at;
};

struct RunnerBridgeEnrollment {
  std::string id;
  std::string bridge_id;
  std::string account_id;
  std::string user_id;
  std::string display_name;
  std::string device_name;
  std::string device_kind;
  std::string status;  // "pending", "claimed", "revoked" or "expired"
  std::vector<std::string> capabilities;
  std::string enrollment_token;  // only in the creation reply
  std::string token_expires_at;
  std::string created_at;
};

struct RunnerBridgeClaimResponse {
  std::string bridge_id;
  std::string account_id;
  std::string user_id;
  std::string display_name;
  std::string device_name;
  std::string device_kind;
  std::string status;
  std::vector<std::string> capabilities;
  std::string bridge_token;  // only in the claim reply
  std::string last_seen_at;
  std::string created_at;
  std::string updated_at;
};

struct RunnerBridgeApprovedRoot {
  std::string id;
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

struct CreateRunnerBridgeEnrollmentRequest {
  std::string account_id;
  std::string user_id;
  std::string display_name;
  std::string device_name;
  std::string device_kind;
  std::vector<std::string> capabilities;
  std::string requested_at;
  std::string token_expires_at;
};

struct CreateRunnerBridgeApprovedRootRequest {
  std::string account_id;
  std::string bridge_id;
  std::string display_name;
  std::string display_path;
  std::string git_remote_url;
  std::string git_default_branch;
  bool git_is_repo = false;
  std::string created_at;
};

struct RunnerBridgeListOptions {
  int limit = 0;  // outside 1..100: 50
  std::string cursor;
};

class RunnerBridgeStore {
 public:
  virtual ~RunnerBridgeStore() = default;

  // A new pending bridge and its enrollment, with the plain enrollment token.
  virtual base::Result<RunnerBridgeEnrollment> CreateRunnerBridgeEnrollment(
      const base::Context& ctx, const CreateRunnerBridgeEnrollmentRequest& request) = 0;
  // Single use: the bridge becomes "disconnected" and gets its bridge token.
  virtual base::Result<RunnerBridgeClaimResponse> ClaimRunnerBridgeEnrollment(
      const base::Context& ctx, const std::string& enrollment_token) = 0;
  // The token's bridge, marked "connected" with a fresh last-seen time.
  virtual base::Result<RunnerBridge> AuthenticateRunnerBridge(const base::Context& ctx,
                                                              const std::string& bridge_token) = 0;
  // The token's bridge as stored, changing nothing (ErrNotFound for an
  // unknown token; a revoked bridge fails as AuthenticateRunnerBridge does).
  // Lets a route compare the bridge with the one it addresses before the
  // authentication stamps it.
  virtual base::Result<RunnerBridge> FindRunnerBridgeByToken(const base::Context& ctx,
                                                             const std::string& bridge_token) = 0;
  virtual base::Result<RunnerBridge> DisconnectRunnerBridge(const base::Context& ctx,
                                                            const std::string& account_id,
                                                            const std::string& bridge_id) = 0;
  virtual base::Result<RunnerBridgePage> ListRunnerBridges(
      const base::Context& ctx, const std::string& account_id,
      const RunnerBridgeListOptions& options) = 0;
  virtual base::Status RevokeRunnerBridge(const base::Context& ctx, const std::string& account_id,
                                          const std::string& bridge_id) = 0;
  virtual base::Result<RunnerBridgeApprovedRoot> CreateRunnerBridgeApprovedRoot(
      const base::Context& ctx, const CreateRunnerBridgeApprovedRootRequest& request) = 0;
  virtual base::Result<RunnerBridgeApprovedRoot> GetRunnerBridgeApprovedRoot(
      const base::Context& ctx, const std::string& account_id, const std::string& bridge_id,
      const std::string& approved_root_id) = 0;
};

// --- rules both stores share (runner_bridge_records.cc)

// "rbenrt_" / "rbrtok_" followed by two fresh ULIDs (59 characters).
std::string newRunnerBridgeEnrollmentToken();
std::string newRunnerBridgeAuthToken();
// SHA-256 hex of the trimmed token.
std::string hashRunnerBridgeEnrollmentToken(std::string_view token);
std::string hashRunnerBridgeAuthToken(std::string_view token);
// Trims the texts (capabilities are kept as given) and defaults the
// capability list to ["local_git"].
CreateRunnerBridgeEnrollmentRequest normalizeRunnerBridgeEnrollmentRequest(
    CreateRunnerBridgeEnrollmentRequest request);
// ErrInvalidProjectSourceRequest unless the identity fields are set and every
// capability is "local_git".
base::Status validateRunnerBridgeEnrollmentRequest(const CreateRunnerBridgeEnrollmentRequest& r);
CreateRunnerBridgeApprovedRootRequest normalizeRunnerBridgeApprovedRootRequest(
    CreateRunnerBridgeApprovedRootRequest request);
std::string runnerBridgeCapabilitiesJSON(const std::vector<std::string>& capabilities);
// ["local_git"] for text that is not a non-empty JSON array of texts.
std::vector<std::string> parseRunnerBridgeCapabilities(std::string_view text);

RunnerBridge storageRunnerBridgeToAPI(const storage::RunnerBridge& row);
RunnerBridgeEnrollment storageRunnerBridgeEnrollmentToAPI(
    const storage::RunnerBridgeEnrollment& enrollment, const storage::RunnerBridge& bridge);
RunnerBridgeApprovedRoot storageRunnerBridgeApprovedRootToAPI(
    const storage::RunnerBridgeApprovedRoot& row);
RunnerBridgeClaimResponse runnerBridgeClaimResponse(const RunnerBridge& bridge,
                                                    std::string bridge_token);

void to_json(nlohmann::ordered_json& j, const RunnerBridge& v);
void to_json(nlohmann::ordered_json& j, const RunnerBridgeEnrollment& v);
void to_json(nlohmann::ordered_json& j, const RunnerBridgeClaimResponse& v);
void to_json(nlohmann::ordered_json& j, const RunnerBridgeApprovedRoot& v);
void to_json(nlohmann::ordered_json& j, const RunnerBridgePage& v);

}  // namespace velmora::api
