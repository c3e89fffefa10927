// Actor: the principal that access checks and command services act for.
//
// Request handlers turn the caller's identity into an `Actor` once and pass
// the actor on; services never look at how the caller signed in beyond
// `auth_mode`.
//
//   Actor actor{.account_id = "acct_1", .user_id = "user_1",
//               .server_installation_id = "srv_1", .auth_mode = "server_session"};
//   VM_RETURN_IF_ERROR(actor.Validate());
//
// Thread-safety: a plain value; Validate is const and pure.
#pragma once

#include <string>

#include "base/error.h"

namespace velmora::actordomain {

// How the actor was authenticated: "server_session", "workos_access_token",
// "mcp_token", "workos_session" or "test_only".
using AuthMode = std::string;

// Wrapped by every failure of Actor::Validate.
inline const base::Error ErrMissingActorIdentity = base::Error::New("missing actor identity");

// The principal of one operation. Thread-safety: plain value.
struct Actor {
  std::string account_id{};
  std::string user_id{};
  std::string server_installation_id{};
  AuthMode auth_mode{};

  // Fails, wrapping ErrMissingActorIdentity, with "missing actor identity:
  // account_id, auth_mode, ..." naming the members that are blank after
  // trimming (user and installation are not needed for "mcp_token"), or with
  // "missing actor identity: unsupported auth mode \"x\"" for an unknown mode
  // (compared untrimmed).
  base::Status Validate() const;
};

// True for the five accepted auth modes (exact, case-sensitive).
bool IsSupportedAuthMode(const std::string& mode);

}  // namespace velmora::actordomain
