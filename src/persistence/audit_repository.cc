/*
 * Turns audit records into JSON objects whose keys come out in the order they are assigned here,
 * because ordered_json keeps insertion order; reordering the assignments changes the output.
 */
#include "persistence/audit_repository.h"

#include <nlohmann/json.hpp>

namespace velmora::persistence {

void to_json(nlohmann::ordered_json& j, const AuditEntry& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["workspace_id"] = e.workspace_id;
  if (e.session_id) j["session_id"] = *e.session_id;
  if (e.chat_id) j["chat_id"] = *e.chat_id;
  j["timestamp"] = e.timestamp;
  j["operation"] = e.operation;
  if (e.tool_name) j["tool_name"] = *e.tool_name;
  j["status"] = e.status;
  j["actor"] = e.actor;
  if (e.duration_ms) j["duration_ms"] = *e.duration_ms;
  // Tests the pointer, not the value: a null pointer leaves the key out, while a pointer to JSON
  // null writes the key with null.
  if (e.details) j["details"] = nlohmann::ordered_json(*e.details);
  if (e.error_message) j["error_message"] = *e.error_message;
}

void to_json(nlohmann::ordered_json& j, const DayCount& d) {
  j = nlohmann::ordered_json{{"date", d.date}, {"count", d.count}};
}

void to_json(nlohmann::ordered_json& j, const AuditStats& s) {
  j = nlohmann::ordered_json::object();
  j["total"] = s.total;
  // Set before the loop so that an empty map still gives an empty object.
  j["by_operation"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.by_operation) j["by_operation"][k] = v;
  j["by_status"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.by_status) j["by_status"][k] = v;
  j["by_day"] = nlohmann::ordered_json::array();
  for (const DayCount& d : s.by_day) j["by_day"].push_back(d);
}

}  // namespace velmora::persistence
