/*
 * Decides whether an actor carries enough identity to act for, in two stages. Blank members are
 * collected first and reported together in one message; the auth mode is matched against the
 * accepted list only when nothing is missing.
 */
#include "domain/actordomain/actor.h"

#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::actordomain {

bool IsSupportedAuthMode(const std::string& mode) {
  return mode == "server_session" || mode == "workos_access_token" || mode == "mcp_token" ||
         mode == "workos_session" || mode == "test_only";
}

base::Status Actor::Validate() const {
  auto blank = [](const std::string& v) { return base::TrimSpace(v).empty(); };
  std::vector<std::string> missing;
  if (blank(account_id)) missing.push_back("account_id");
  if (blank(auth_mode)) missing.push_back("auth_mode");
  // A blank mode takes this branch too, so a default Actor reports all four members: account_id,
  // auth_mode, user_id, server_installation_id.
  if (auth_mode != "mcp_token") {
    if (blank(user_id)) missing.push_back("user_id");
    if (blank(server_installation_id)) missing.push_back("server_installation_id");
  }
  if (!missing.empty()) {
    return base::Fail(base::Error::WithCause(
        ErrMissingActorIdentity.message() + ": " + base::JoinStrings(missing, ", "),
        ErrMissingActorIdentity));
  }
  if (!IsSupportedAuthMode(auth_mode)) {
    return base::Fail(base::Error::WithCause(
        ErrMissingActorIdentity.message() + ": unsupported auth mode " + base::Quote(auth_mode),
        ErrMissingActorIdentity));
  }
  return base::Ok();
}

}  // namespace velmora::actordomain
