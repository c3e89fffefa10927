// The runner-bridge rules both stores share: token formats and digests,
// request normalisation, capability text and the JSON of the records.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/store/runner_bridge_store.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// Each half gets fresh random bits: a monotonic ULID would make the second
// half predictable from the first.
std::string tokenULID() { return base::NewRandomULID(); }

// Appends two separately drawn ULIDs to the prefix. With the standard 26-character ULID text,
// "rbenrt_" gives 7 + 26 + 26 = 59 characters.
std::string newTwoULIDToken(std::string_view prefix) {
  std::string token(prefix);
  token += tokenULID();
  token += tokenULID();
  return token;
}

// These records hold absent text as "" rather than as an optional, so an empty string means the
// key is left out.
void putIfSet(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Returns the token in plain form; its digest comes from hashRunnerBridgeEnrollmentToken. Only the
// prefix sets it apart from an auth token.
std::string newRunnerBridgeEnrollmentToken() { return newTwoULIDToken("rbenrt_"); }
std::string newRunnerBridgeAuthToken() { return newTwoULIDToken("rbrtok_"); }

// Trims before hashing, so a token pasted with a trailing newline gives the same digest as the
// bare one. The prefix is part of the hashed text. Changing the trimming or the hash would stop
// digests computed earlier from matching.
std::string hashRunnerBridgeEnrollmentToken(std::string_view token) {
  return base::Sha256Hex(base::TrimSpace(token));
}
// Must stay the same for issuing and for looking up a token, since the digest is compared as a
// whole.
std::string hashRunnerBridgeAuthToken(std::string_view token) {
  return base::Sha256Hex(base::TrimSpace(token));
}

// Works on its own copy and trims through pointers to the members, so a new text field is trimmed
// only once it is added to this list. Run it before validateRunnerBridgeEnrollmentRequest, which
// tests for zero length only: a display name of "  " becomes "" here and is then refused there.
CreateRunnerBridgeEnrollmentRequest normalizeRunnerBridgeEnrollmentRequest(
    CreateRunnerBridgeEnrollmentRequest r) {
  for (std::string* s : {&r.account_id, &r.user_id, &r.display_name, &r.device_name, &r.device_kind,
                         &r.requested_at, &r.token_expires_at}) {
    *s = base::Trimmed(*s);
  }
  // Fills in the default only for an empty list. Entries that were given are kept as they are,
  // untrimmed and with duplicates.
  if (r.capabilities.empty()) r.capabilities = {std::string(kRunnerBridgeCapabilityLocalGit)};
  return r;
}

// Expects a normalised request, because blanks count as content here. The two time fields are not
// checked, and an empty capability list passes.
base::Status validateRunnerBridgeEnrollmentRequest(const CreateRunnerBridgeEnrollmentRequest& r) {
  if (r.account_id.empty() || r.user_id.empty() || r.display_name.empty() ||
      r.device_name.empty() || r.device_kind.empty()) {
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  // The match is exact, so one unknown or space-padded entry refuses the whole request.
  for (const std::string& c : r.capabilities) {
    if (c != kRunnerBridgeCapabilityLocalGit) return base::Fail(ErrInvalidProjectSourceRequest);
  }
  return {};
}

// Only trims: no defaults are filled in and nothing is refused, so a blank field comes out as "".
CreateRunnerBridgeApprovedRootRequest normalizeRunnerBridgeApprovedRootRequest(
    CreateRunnerBridgeApprovedRootRequest r) {
  for (std::string* s : {&r.account_id, &r.bridge_id, &r.display_name, &r.display_path,
                         &r.git_remote_url, &r.git_default_branch, &r.created_at}) {
    *s = base::Trimmed(*s);
  }
  return r;
}

// Starting from an explicit array makes an empty list "[]" instead of null.
// parseRunnerBridgeCapabilities reads "[]" back as the default capability, so an empty list does
// not survive the round trip.
std::string runnerBridgeCapabilitiesJSON(const std::vector<std::string>& capabilities) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& c : capabilities) list.push_back(c);
  return base::DumpJSON(list);
}

// Reports no error: text that is not JSON, not an array, or an empty array yields the default
// single capability. Strings are not checked against the known capabilities, so ["x"] comes back
// as {"x"}.
std::vector<std::string> parseRunnerBridgeCapabilities(std::string_view text) {
  std::vector<std::string> fallback{std::string(kRunnerBridgeCapabilityLocalGit)};
  auto parsed = base::ParseJSON(text);
  // The parse result must be tested first, as the later conditions dereference it.
  if (!parsed || !parsed->is_array() || parsed->empty()) return fallback;
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    // One non-string entry discards those already collected: ["x", 1] gives the default, not
    // {"x"}.
    if (!v.is_string()) return fallback;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The root count is set to 0 whatever the row holds, so a caller that wants the real number must
// fill it in afterwards.
RunnerBridge storageRunnerBridgeToAPI(const storage::RunnerBridge& row) {
  return RunnerBridge{
      .id = row.id,
      .account_id = row.account_id,
      .user_id = row.user_id,
      .display_name = row.display_name,
      .device_name = row.device_name,
      .device_kind = row.device_kind,
      .status = row.status,
      .capabilities = parseRunnerBridgeCapabilities(row.capabilities_json),
      .last_seen_at = row.last_seen_at,
      .revoked_at = row.revoked_at,
      .approved_root_count = 0,
      .created_at = row.created_at,
      .updated_at = row.updated_at,
  };
}

// Joins two rows: ids, status and times come from the enrollment, names and capabilities from the
// bridge. The caller must pass the bridge that e.bridge_id names, as this is not checked. The
// token is left empty, to be set by a caller that has the plain text.
RunnerBridgeEnrollment storageRunnerBridgeEnrollmentToAPI(const storage::RunnerBridgeEnrollment& e,
                                                          const storage::RunnerBridge& b) {
  return RunnerBridgeEnrollment{
      .id = e.id,
      .bridge_id = e.bridge_id,
      .account_id = e.account_id,
      .user_id = e.user_id,
      .display_name = b.display_name,
      .device_name = b.device_name,
      .device_kind = b.device_kind,
      .status = e.status,
      .capabilities = parseRunnerBridgeCapabilities(b.capabilities_json),
      .enrollment_token = "",
      .token_expires_at = e.expires_at,
      .created_at = e.created_at,
  };
}

RunnerBridgeApprovedRoot storageRunnerBridgeApprovedRootToAPI(
    const storage::RunnerBridgeApprovedRoot& r) {
  return RunnerBridgeApprovedRoot{
      .id = r.id,
      .account_id = r.account_id,
      .bridge_id = r.bridge_id,
      .display_name = r.display_name,
      .display_path = r.display_path,
      .git_remote_url = r.git_remote_url,
      .git_default_branch = r.git_default_branch,
      .git_is_repo = r.git_is_repo,
      .created_at = r.created_at,
      .updated_at = r.updated_at,
  };
}

// Takes the token by value and moves it into the response, so a caller can hand over its own
// string without a copy. The revocation time and root count of the bridge are not carried over.
RunnerBridgeClaimResponse runnerBridgeClaimResponse(const RunnerBridge& b,
                                                    std::string bridge_token) {
  return RunnerBridgeClaimResponse{
      .bridge_id = b.id,
      .account_id = b.account_id,
      .user_id = b.user_id,
      .display_name = b.display_name,
      .device_name = b.device_name,
      .device_kind = b.device_kind,
      .status = b.status,
      .capabilities = b.capabilities,
      .bridge_token = std::move(bridge_token),
      .last_seen_at = b.last_seen_at,
      .created_at = b.created_at,
      .updated_at = b.updated_at,
  };
}

// The record's id goes out as "bridge_id", the name the enrollment, claim and root records also
// use for it.
void to_json(nlohmann::ordered_json& j, const RunnerBridge& v) {
  j = nlohmann::ordered_json::object();
  j["bridge_id"] = v.id;
  j["account_id"] = v.account_id;
  j["user_id"] = v.user_id;
  j["display_name"] = v.display_name;
  j["device_name"] = v.device_name;
  j["device_kind"] = v.device_kind;
  j["status"] = v.status;
  j["capabilities"] = v.capabilities;
  putIfSet(j, "last_seen_at", v.last_seen_at);
  putIfSet(j, "revoked_at", v.revoked_at);
  // Written even when 0, unlike the optional texts above.
  j["approved_root_count"] = v.approved_root_count;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
}

void to_json(nlohmann::ordered_json& j, const RunnerBridgeEnrollment& v) {
  j = nlohmann::ordered_json::object();
  j["enrollment_id"] = v.id;
  j["bridge_id"] = v.bridge_id;
  j["account_id"] = v.account_id;
  j["user_id"] = v.user_id;
  j["display_name"] = v.display_name;
  j["device_name"] = v.device_name;
  j["device_kind"] = v.device_kind;
  j["status"] = v.status;
  j["capabilities"] = v.capabilities;
  // An enrollment built from storage rows has "" here, so the key appears only when a caller has
  // set the token on the record.
  putIfSet(j, "enrollment_token", v.enrollment_token);
  j["token_expires_at"] = v.token_expires_at;
  j["created_at"] = v.created_at;
}

void to_json(nlohmann::ordered_json& j, const RunnerBridgeClaimResponse& v) {
  j = nlohmann::ordered_json::object();
  j["bridge_id"] = v.bridge_id;
  j["account_id"] = v.account_id;
  j["user_id"] = v.user_id;
  j["display_name"] = v.display_name;
  j["device_name"] = v.device_name;
  j["device_kind"] = v.device_kind;
  j["status"] = v.status;
  j["capabilities"] = v.capabilities;
  // Left out when empty, so a response without a token has no such key.
  putIfSet(j, "bridge_token", v.bridge_token);
  putIfSet(j, "last_seen_at", v.last_seen_at);
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
}

void to_json(nlohmann::ordered_json& j, const RunnerBridgeApprovedRoot& v) {
  j = nlohmann::ordered_json::object();
  j["approved_root_id"] = v.id;
  j["account_id"] = v.account_id;
  j["bridge_id"] = v.bridge_id;
  j["display_name"] = v.display_name;
  j["display_path"] = v.display_path;
  // A root without a remote or default branch omits these two keys, while git_is_repo is written
  // even when false.
  putIfSet(j, "git_remote_url", v.git_remote_url);
  putIfSet(j, "git_default_branch", v.git_default_branch);
  j["git_is_repo"] = v.git_is_repo;
  j["created_at"] = v.created_at;
  j["updated_at"] = v.updated_at;
}

// Each bridge is converted by the RunnerBridge overload above.
void to_json(nlohmann::ordered_json& j, const RunnerBridgePage& v) {
  j = nlohmann::ordered_json::object();
  // Built as an array first, so a page without bridges gives "bridges": [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RunnerBridge& b : v.bridges) list.push_back(b);
  j["bridges"] = std::move(list);
  // An empty cursor leaves the key out instead of sending "".
  putIfSet(j, "next_cursor", v.next_cursor);
}

}  // namespace velmora::api
