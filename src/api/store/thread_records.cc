/*
 * Writes the thread-tree records as ordered JSON and maps a turn's status to its attention state.
 * Nested sub-threads are written by recursion, so converting one ThreadTreeResponse emits the tree
 * at its full depth. Empty optional strings lose their key, while the lists of the three responses
 * always keep theirs.
 */
#include "api/store/thread_records.h"

#include <nlohmann/json.hpp>

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

// Unset and empty strings are treated alike: neither writes the key.
void putIfNotEmpty(ojson& j, const char* key, const std::optional<std::string>& v) {
  if (v && !v->empty()) j[key] = *v;
}

template <typename T>
ojson listOrNull(const std::optional<std::vector<T>>& v) {
  // Keeps absent and empty apart: an unset list gives null, a set list with no elements gives [].
  if (!v) return nullptr;
  ojson out = ojson::array();
  for (const auto& e : *v) out.push_back(ojson(e));
  return out;
}

}  // namespace

std::string AttentionStateForTurnStatus(const std::optional<std::string>& status) {
  // The match is exact and case-sensitive, so "Running" would give "idle".
  if (status && *status == "running") return "active";
  if (status && *status == "waiting_for_permission") return "needs_permission";
  return "idle";
}

void to_json(ojson& j, const ThreadRootSummary& v) {
  j = ojson::object();
  j["root_chat_id"] = v.root_chat_id;
  j["chat"] = v.chat;
  putIfNotEmpty(j, "active_turn_status", v.active_turn_status);
  j["attention_state"] = v.attention_state;
  j["child_count"] = v.child_count;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(ojson& j, const SubthreadSummary& v) {
  j = ojson::object();
  j["relationship_id"] = v.relationship_id;
  j["root_chat_id"] = v.root_chat_id;
  j["parent_chat_id"] = v.parent_chat_id;
  j["child_chat_id"] = v.child_chat_id;
  j["relation_kind"] = v.relation_kind;
  j["chat"] = v.chat;
  putIfNotEmpty(j, "workflow_instance_id", v.workflow_instance_id);
  putIfNotEmpty(j, "agent_name", v.agent_name);
  putIfNotEmpty(j, "source_artifact_id", v.source_artifact_id);
  putIfNotEmpty(j, "active_turn_status", v.active_turn_status);
  putIfNotEmpty(j, "run_status", v.run_status);
  j["attention_state"] = v.attention_state;
  j["created_at"] = FormatTimeJSON(v.created_at);
  // Each ojson(c) calls this overload again for the child's own children. A leaf ends the
  // recursion and has no "children" key, whereas the responses write null or [] there.
  if (!v.children.empty()) {
    ojson kids = ojson::array();
    for (const auto& c : v.children) kids.push_back(ojson(c));
    j["children"] = std::move(kids);
  }
}

void to_json(ojson& j, const SubthreadsResponse& v) {
  j = ojson::object();
  j["parent_chat_id"] = v.parent_chat_id;
  j["children"] = listOrNull(v.children);
}

void to_json(ojson& j, const ThreadTreeResponse& v) {
  j = ojson::object();
  j["root_chat_id"] = v.root_chat_id;
  j["root"] = v.root;
  j["children"] = listOrNull(v.children);
}

void to_json(ojson& j, const RootThreadsResponse& v) {
  j = ojson::object();
  j["workspace_id"] = v.workspace_id;
  j["roots"] = listOrNull(v.roots);
}

}  // namespace velmora::api
