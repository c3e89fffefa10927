/*
 * Checks a caller's identity in three steps, each returning early: a null pointer, then the empty
 * members gathered into one error, then the mode name against a fixed list.
 */
#include "api/store/request_identity.h"

#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {

base::Status validateRequestIdentity(const RequestIdentity* identity) {
  if (identity == nullptr) return base::Fail(ErrMissingRequestIdentity);
  // Zero length only: blank-but-present values are the actor check's concern.
  auto blank = [](const std::string& v) { return v.empty(); };
  const std::string& mode = identity->auth_mode;
  std::vector<std::string> missing;
  if (blank(identity->account_id)) missing.push_back("account_id");
  if (mode.empty()) missing.push_back("auth_mode");
  // An empty mode also enters here, so a wholly empty identity reports all four members at once.
  if (mode != "mcp_token") {
    if (blank(identity->user_id)) missing.push_back("user_id");
    if (blank(identity->server_installation_id)) missing.push_back("server_installation_id");
  }
  if (!missing.empty()) {
    return base::Fail(base::Error::WithCause(
        ErrMissingRequestIdentity.message() + ": missing " + base::JoinStrings(missing, ", "),
        ErrMissingRequestIdentity));
  }
  // The mode is never empty here. A new mode must be added to this list, and it requires user and
  // installation ids unless exempted above too.
  if (mode != "mcp_token" && mode != "test_only" && mode != "server_session" &&
      mode != "workos_session" && mode != "workos_access_token") {
    return base::Fail(base::Errorf("unsupported auth mode {}", base::Quote(mode)));
  }
  return base::Ok();
}

}  // namespace velmora::api
