// RequestIdentity: who is calling, as the store needs it to own and open
// workspaces, and the check that an identity is complete.
//
//   RequestIdentity id{.account_id = "acct_1", .user_id = "user_1",
//                      .auth_mode = "server_session", .server_installation_id = "inst_1"};
//   VM_RETURN_IF_ERROR(validateRequestIdentity(&id));
//
// Thread-safety: plain values; the check is pure.
#pragma once

#include <string>

#include "api/store/legacy_activity_records.h"  // ErrMissingRequestIdentity
#include "base/error.h"

namespace velmora::api {

// Read-only once it travels in a request context.
struct RequestIdentity {
  std::string account_id{};
  std::string user_id{};
  std::string auth_mode{};  // "mcp_token", "test_only", "server_session", "workos_session", ...
  std::string server_installation_id{};
  std::string workspace_id{};  // only for "mcp_token" callers: the token's workspace (may be empty)
};

// ErrMissingRequestIdentity for no identity; "missing request identity:
// missing account_id, ..." naming the empty members (user and installation
// are not needed for "mcp_token"; a value of blanks counts as present);
// "unsupported auth mode \"x\"" for an unknown mode.
base::Status validateRequestIdentity(const RequestIdentity* identity);

}  // namespace velmora::api
