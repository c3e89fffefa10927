// Local-data claim checkpoints: one per (account, user), recording how far
// the last claim of unowned local data got, so the sign-in bootstrap can tell
// the client whether a claim is running, done, or failed and may be retried.
//
//   if (checkpoint.state == kLocalClaimStateClaimed) { ... }
//
// Thread-safety: values and constants.
#pragma once

#include <string>
#include <string_view>

namespace velmora::persistence {

// One of "not_started", "needs_user_confirmation", "claiming", "claimed",
// "blocked_conflict" or "failed_recoverable". Only the three named below are
// ever written; the others are read back as stored.
using LocalClaimState = std::string;

inline constexpr std::string_view kLocalClaimStateClaiming = "claiming";
inline constexpr std::string_view kLocalClaimStateClaimed = "claimed";
inline constexpr std::string_view kLocalClaimStateFailedRecoverable = "failed_recoverable";

struct LocalClaimCheckpoint {
  std::string id;
  std::string account_id;
  std::string user_id;
  LocalClaimState state;
  std::string conflict_account_id;
  std::string created_at;
  std::string updated_at;
};

}  // namespace velmora::persistence
