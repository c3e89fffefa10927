#include "api/store/records.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

void putTime(ojson& j, const char* key, const Time& t) { j[key] = FormatTimeJSON(t); }

template <typename T>
void putIfSet(ojson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

void putIfSet(ojson& j, const char* key, const std::optional<Time>& v) {
  if (v) putTime(j, key, *v);
}

void putIfNotEmpty(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putIfNotZero(ojson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

// The stored parts as a JSON value. Blank text (a zero-length parts value
// stored as such) becomes an empty list, so the answer stays valid JSON;
// text that is not JSON at all is left out rather than breaking the answer.
std::optional<ojson> partsValue(const std::string& text) {
  if (base::TrimSpace(text).empty()) return ojson::array();
  auto parsed = base::ParseOrderedJSON(text, base::kOwnJSONLimits);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::string normalizeChatKind(const std::string& kind, const std::optional<std::string>& instance,
                              const std::optional<std::string>& agent) {
  bool has_instance = instance && !base::TrimSpace(*instance).empty();
  bool has_agent = agent && !base::TrimSpace(*agent).empty();
  if (has_instance && has_agent) return "agent";
  if (base::EqualFoldASCII(base::TrimSpace(kind), "agent")) return "agent";
  return "regular";
}

std::optional<ChatMeta> chatMetaFromChat(const Chat* chat) {
  if (chat == nullptr) return std::nullopt;
  ChatMeta meta = *chat;  // the metadata part only
  meta.kind = normalizeChatKind(chat->kind, chat->workflow_instance_id, chat->agent_name);
  return meta;
}

std::optional<Chat> chatFromMeta(const ChatMeta* meta, std::vector<Message> messages) {
  if (meta == nullptr) return std::nullopt;
  Chat chat;
  static_cast<ChatMeta&>(chat) = *meta;
  chat.messages = std::move(messages);
  return chat;
}

void to_json(ojson& j, const WorkspaceProject& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["workspace_id"] = v.workspace_id;
  j["name"] = v.name;
  j["path"] = v.path;
  j["path_exists"] = v.path_exists;
  j["kind"] = v.kind;
  j["source"] = v.source;
  putIfSet(j, "repo_root_path", v.repo_root_path);
  j["can_git"] = v.can_git;
  j["can_worktrees"] = v.can_worktrees;
  j["can_terminal"] = v.can_terminal;
  j["can_files"] = v.can_files;
  putTime(j, "created_at", v.created_at);
  putTime(j, "updated_at", v.updated_at);
}

void to_json(ojson& j, const Workspace& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["name"] = v.name;
  if (!v.workspace_projects.empty()) j["workspace_projects"] = v.workspace_projects;
  j["worktree_policy_override"] = v.worktree_policy_override;
  putTime(j, "created_at", v.created_at);
  putTime(j, "last_accessed_at", v.last_accessed_at);
}

void to_json(ojson& j, const Session& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["workspace_id"] = v.workspace_id;
  putIfSet(j, "workspace_project_id", v.workspace_project_id);
  putIfNotEmpty(j, "session_kind", v.session_kind);
  putIfNotEmpty(j, "worktree_path", v.worktree_path);
  j["worktree_path_exists"] = v.worktree_path_exists;
  putIfNotEmpty(j, "worktree_branch", v.worktree_branch);
  putIfNotEmpty(j, "worktree_baseline", v.worktree_baseline);
  putIfNotEmpty(j, "name", v.name);
  putIfNotEmpty(j, "display_name", v.display_name);
  j["has_chats"] = v.has_chats;
  putTime(j, "created_at", v.created_at);
  putTime(j, "last_accessed_at", v.last_accessed_at);
}

void to_json(ojson& j, const AttachmentMetadata& v) {
  j = ojson::object();
  putIfSet(j, "artifactId", v.artifact_id);
  j["name"] = v.name;
  j["mimeType"] = v.mime_type;
  putIfNotEmpty(j, "storageKind", v.storage_kind);
  putIfSet(j, "path", v.path);
  putIfSet(j, "sizeBytes", v.size_bytes);
  putIfSet(j, "sha256", v.sha256);
}

void to_json(ojson& j, const ChatTagSummary& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["normalized_label"] = v.normalized_label;
  j["color_key"] = v.color_key;
  putTime(j, "applied_at", v.applied_at);
  j["source"] = v.source;
}

void to_json(ojson& j, const ChatHistory& v) {
  j = ojson::object();
  j["has_more"] = v.has_more;
  putIfNotEmpty(j, "next_cursor", v.next_cursor);
}

void to_json(ojson& j, const Message& v) {
  j = ojson::object();
  j["id"] = v.id;
  putIfNotEmpty(j, "turn_id", v.turn_id);
  j["role"] = v.role;
  j["content"] = v.content;
  j["provider_type"] = v.provider_type;
  j["provider_name"] = v.provider_name;
  putTime(j, "created_at", v.created_at);
  putIfNotEmpty(j, "model", v.model);
  if (v.parts) {
    if (auto parts = partsValue(*v.parts)) j["parts"] = std::move(*parts);
  }
  if (!v.attachments.empty()) j["attachments"] = v.attachments;
  if (v.interrupted) j["interrupted"] = true;
  putIfSet(j, "turn_duration_ms", v.turn_duration_ms);
  j["compaction_version"] = v.compaction_version;
  putIfSet(j, "original_tool_calls_bytes", v.original_tool_calls_bytes);
  putIfSet(j, "compacted_at", v.compacted_at);
}

void to_json(ojson& j, const Chat& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["session_id"] = v.session_id;
  j["title"] = v.title;
  j["provider_type"] = v.provider_type;
  j["provider_name"] = v.provider_name;
  putIfSet(j, "model", v.model);
  putIfSet(j, "workflow_instance_id", v.workflow_instance_id);
  putIfSet(j, "agent_name", v.agent_name);
  j["kind"] = v.kind;
  putIfSet(j, "acp_process_id", v.acp_process_id);
  putIfSet(j, "acp_provider_name", v.acp_provider_name);
  putIfSet(j, "forked_from_id", v.forked_from_id);
  putIfSet(j, "forked_at_message_id", v.forked_at_message_id);
  putIfNotZero(j, "fork_depth", v.fork_depth);
  putTime(j, "created_at", v.created_at);
  putTime(j, "updated_at", v.updated_at);
  putIfSet(j, "archived_at", v.archived_at);
  j["messages"] = v.messages;  // [] rather than null for a chat without messages
  if (v.history) j["history"] = *v.history;
}

void to_json(ojson& j, const ChatSummary& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["session_id"] = v.session_id;
  j["title"] = v.title;
  j["provider_type"] = v.provider_type;
  j["provider_name"] = v.provider_name;
  putIfSet(j, "model", v.model);
  putIfSet(j, "workflow_instance_id", v.workflow_instance_id);
  putIfSet(j, "agent_name", v.agent_name);
  putIfSet(j, "root_chat_id", v.root_chat_id);
  putIfSet(j, "parent_chat_id", v.parent_chat_id);
  putIfSet(j, "relation_kind", v.relation_kind);
  j["kind"] = v.kind;
  putIfSet(j, "acp_process_id", v.acp_process_id);
  putIfSet(j, "acp_provider_name", v.acp_provider_name);
  putIfNotEmpty(j, "execution_environment_mode", v.execution_environment_mode);
  putIfSet(j, "forked_from_id", v.forked_from_id);
  putIfSet(j, "forked_at_message_id", v.forked_at_message_id);
  putIfNotZero(j, "fork_depth", v.fork_depth);
  putIfNotZero(j, "fork_count", v.fork_count);
  putTime(j, "created_at", v.created_at);
  putTime(j, "updated_at", v.updated_at);
  putIfSet(j, "archived_at", v.archived_at);
  if (v.tags) {
    j["tags"] = *v.tags;
  } else {
    j["tags"] = nullptr;
  }
}

}  // namespace velmora::api
