// StartupStore: the startup state a client reads when it opens, and the
// capability that reads it for one signed-in user.
//
//   VM_ASSIGN_OR_RETURN(StartupState s, store.GetStartupState(ctx));
//   if (AuthorizedStartupStateStore* a = ports.authorized_startup)  // StorePorts
//     VM_ASSIGN_OR_RETURN(s, a->GetAuthorizedStartupState(ctx, account_id, user_id));
//
// Fails only on a database error; a missing project directory only counts
// as missing.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string>

#include "api/store/startup_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class StartupStore {
 public:
  virtual ~StartupStore() = default;

  // Every workspace and every live session (inactive worktrees included),
  // summarised by buildStartupState.
  virtual base::Result<StartupState> GetStartupState(const base::Context& ctx) = 0;
};

// The startup state limited to the workspaces and sessions the user of the
// account may open.
class AuthorizedStartupStateStore {
 public:
  virtual ~AuthorizedStartupStateStore() = default;
  virtual base::Result<StartupState> GetAuthorizedStartupState(const base::Context& ctx,
                                                               const std::string& account_id,
                                                               const std::string& user_id) = 0;
};

}  // namespace velmora::api
