/*
 * Turns a ReviewComment into JSON through the to_json overload that nlohmann::json finds by
 * argument-dependent lookup. An ordered_json keeps insertion order, so the order of the
 * assignments is the order of the keys in the output.
 */
#include "api/store/review_comment_records.h"

#include <nlohmann/json.hpp>

namespace velmora::api {

namespace {

using ojson = nlohmann::ordered_json;

// Tests presence, not content: a start_line holding 0 is written as 0 and a path holding "" as "",
// while an empty optional adds no key at all.
template <typename T>
void putOptional(ojson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Separate from putOptional because a Time must go through FormatTimeJSON, as created_at and
// updated_at do.
void putOptionalTime(ojson& j, const char* key, const std::optional<Time>& v) {
  if (v) j[key] = FormatTimeJSON(*v);
}

}  // namespace

void to_json(ojson& j, const ReviewComment& v) {
  // Replaces whatever j held before, so no old keys survive.
  j = ojson::object();
  j["id"] = v.id;
  j["workspace_id"] = v.workspace_id;
  j["user_id"] = v.user_id;
  putOptional(j, "project_id", v.project_id);
  j["scope_kind"] = v.scope_kind;
  putOptional(j, "chat_id", v.chat_id);
  putOptional(j, "artifact_id", v.artifact_id);
  putOptional(j, "delivery_chat_id", v.delivery_chat_id);
  j["source_kind"] = v.source_kind;
  putOptional(j, "path", v.path);
  putOptional(j, "side", v.side);
  putOptional(j, "start_line", v.start_line);
  putOptional(j, "end_line", v.end_line);
  putOptional(j, "content_hash", v.content_hash);
  putOptional(j, "excerpt", v.excerpt);
  putOptional(j, "quote_message_id", v.quote_message_id);
  putOptional(j, "quote_part_index", v.quote_part_index);
  putOptional(j, "quote_text", v.quote_text);
  putOptional(j, "artifact_field_path", v.artifact_field_path);
  j["body"] = v.body;
  j["author_type"] = v.author_type;
  putOptional(j, "agent_annotation_id", v.agent_annotation_id);
  j["status"] = v.status;
  putOptional(j, "sent_turn_id", v.sent_turn_id);
  putOptional(j, "sent_runtime_command_id", v.sent_runtime_command_id);
  putOptional(j, "send_idempotency_key", v.send_idempotency_key);
  putOptionalTime(j, "sent_at", v.sent_at);
  putOptionalTime(j, "dismissed_at", v.dismissed_at);
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

}  // namespace velmora::api
