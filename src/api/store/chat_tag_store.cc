/*
 * Renders the tag records as ordered JSON, keeping keys in the order they are assigned. Assigning
 * a vector runs the overload for its element type, so a page builds its entries through the
 * WorkspaceTagSummary one.
 */
#include "api/store/chat_tag_store.h"

#include <nlohmann/json.hpp>

namespace velmora::api {

using ojson = nlohmann::ordered_json;

void to_json(ojson& j, const ChatTagMutationResponse& v) {
  j = ojson::object();
  j["chat_id"] = v.chat_id;
  if (v.tag) j["tag"] = *v.tag;
  j["tags"] = v.tags;
  if (v.already_present) j["already_present"] = true;
  if (v.removed) j["removed"] = true;
}

void to_json(ojson& j, const WorkspaceTagSummary& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["normalized_label"] = v.normalized_label;
  j["color_key"] = v.color_key;
  j["usage_count"] = v.usage_count;
  if (v.last_applied_at) j["last_applied_at"] = FormatTimeJSON(*v.last_applied_at);
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(ojson& j, const WorkspaceTagPage& v) {
  j = ojson::object();
  j["totalTags"] = v.total_tags;
  j["tags"] = v.tags;
  ojson page = ojson::object();
  // Written even when false, so a page with no cursor still carries {"hasMore": false} and clients
  // can read the flag without a presence test.
  page["hasMore"] = v.page.has_more;
  if (!v.page.next_cursor.empty()) page["nextCursor"] = v.page.next_cursor;
  j["page"] = std::move(page);
}

}  // namespace velmora::api
