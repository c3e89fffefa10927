// LegacyActivitySnapshot: how much of the local database one caller may see,
// and how recently the caller sent user messages (24 hours, 7 and 30 days).
//
//   if (LegacyActivityStore* la = ports.legacy_activity) {  // StorePorts
//     VM_ASSIGN_OR_RETURN(LegacyActivitySnapshot s,
//                         la->GetAuthorizedLegacyActivity(ctx, account, user, now));
//     nlohmann::ordered_json j = s;
//   }
//
// Thread-safety: plain values; the capability is safe for concurrent use.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"

namespace velmora::api {

// The caller's account or user id is missing.
inline const base::Error ErrMissingRequestIdentity = base::Error::New("missing request identity");

struct LegacyActivitySnapshot {
  std::string activity_source = "local_database";
  std::string activity_definition = "user_messages_v1";
  base::TimePoint snapshot_at{};
  std::optional<base::TimePoint> last_user_activity_at;  // null when none was counted
  int64_t total_workspace_count = 0;
  int64_t total_project_count = 0;
  int64_t total_chat_count = 0;
  int64_t user_message_count_24h = 0;
  int64_t user_message_count_7d = 0;
  int64_t user_message_count_30d = 0;
  int64_t active_chat_count_24h = 0;
  int64_t active_chat_count_7d = 0;
  int64_t active_chat_count_30d = 0;
  int64_t active_project_count_24h = 0;
  int64_t active_project_count_7d = 0;
  int64_t active_project_count_30d = 0;
  bool is_active_24h = false;
  bool is_active_7d = false;
  bool is_active_30d = false;
};

// Every member, in field order; times in UTC with the fraction when non-zero.
void to_json(nlohmann::ordered_json& j, const LegacyActivitySnapshot& v);

// The legacy activity capability (SQLite only).
class LegacyActivityStore {
 public:
  virtual ~LegacyActivityStore() = default;
  // ErrMissingRequestIdentity for a blank account or user id; else the
  // snapshot at `now` over the workspaces the user is a member of.
  virtual base::Result<LegacyActivitySnapshot> GetAuthorizedLegacyActivity(
      const base::Context& ctx, const std::string& account_id, const std::string& user_id,
      base::TimePoint now) = 0;
};

}  // namespace velmora::api
