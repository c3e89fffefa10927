/*
 * Writes an activity snapshot as one flat JSON object with a fixed set of keys in a fixed order.
 * It only formats: counts and flags are copied as the snapshot holds them.
 */
#include "api/store/legacy_activity_records.h"

#include <nlohmann/json.hpp>

namespace velmora::api {

void to_json(nlohmann::ordered_json& j, const LegacyActivitySnapshot& v) {
  j = nlohmann::ordered_json::object();
  j["activity_source"] = v.activity_source;
  j["activity_definition"] = v.activity_definition;
  j["snapshot_at"] = base::FormatTimeTextNano(v.snapshot_at);
  // Absence is written as null, not by leaving the key out. Both branches are wrapped in
  // ordered_json because a string and nullptr have no common type for the conditional operator.
  j["last_user_activity_at"] =
      v.last_user_activity_at
          ? nlohmann::ordered_json(base::FormatTimeTextNano(*v.last_user_activity_at))
          : nlohmann::ordered_json(nullptr);
  j["total_workspace_count"] = v.total_workspace_count;
  j["total_project_count"] = v.total_project_count;
  j["total_chat_count"] = v.total_chat_count;
  j["user_message_count_24h"] = v.user_message_count_24h;
  j["user_message_count_7d"] = v.user_message_count_7d;
  j["user_message_count_30d"] = v.user_message_count_30d;
  j["active_chat_count_24h"] = v.active_chat_count_24h;
  j["active_chat_count_7d"] = v.active_chat_count_7d;
  j["active_chat_count_30d"] = v.active_chat_count_30d;
  j["active_project_count_24h"] = v.active_project_count_24h;
  j["active_project_count_7d"] = v.active_project_count_7d;
  j["active_project_count_30d"] = v.active_project_count_30d;
  // Not derived from the counts above, so whoever fills the snapshot must keep the two in
  // agreement.
  j["is_active_24h"] = v.is_active_24h;
  j["is_active_7d"] = v.is_active_7d;
  j["is_active_30d"] = v.is_active_30d;
}

}  // namespace velmora::api
