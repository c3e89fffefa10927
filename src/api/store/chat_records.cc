/*
 * Turns chat and fork records into ordered JSON objects, where the order of the assignments is the
 * order of the keys. The JSON library finds these overloads by argument type, so a record nested
 * in another, such as a fork in a list, goes through its own overload. Each overload first
 * replaces j with an empty object, dropping whatever it held.
 */
#include "api/store/chat_records.h"

#include <nlohmann/json.hpp>

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

// An empty string and a missing key thus look the same to a reader of the JSON.
void putIfNotEmpty(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(ojson& j, const CreateChatRequest& v) {
  j = ojson::object();
  // Written even when empty, unlike the optional fields after it.
  j["session_id"] = v.session_id;
  putIfNotEmpty(j, "title", v.title);
  putIfNotEmpty(j, "provider_type", v.provider_type);
  putIfNotEmpty(j, "provider_name", v.provider_name);
  putIfNotEmpty(j, "model", v.model);
  putIfNotEmpty(j, "workflow_instance_id", v.workflow_instance_id);
  putIfNotEmpty(j, "agent_name", v.agent_name);
}

void to_json(ojson& j, const ChatScratchPad& v) {
  j = ojson::object();
  j["chat_id"] = v.chat_id;
  j["content"] = v.content;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(ojson& j, const ChatAttachmentArtifact& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["chatId"] = v.chat_id;
  j["name"] = v.name;
  j["mimeType"] = v.mime_type;
  j["storageKind"] = v.storage_kind;
  j["relativePath"] = v.relative_path;
  j["sizeBytes"] = v.size_bytes;
  j["sha256"] = v.sha256;
  j["createdAt"] = FormatTimeJSON(v.created_at);
  // An absent time leaves its key out instead of writing null.
  if (v.last_used_at) j["lastUsedAt"] = FormatTimeJSON(*v.last_used_at);
  if (v.expires_at) j["expiresAt"] = FormatTimeJSON(*v.expires_at);
}

void to_json(ojson& j, const ForkChatRequest& v) {
  j = ojson::object();
  j["message_id"] = v.message_id;
  putIfNotEmpty(j, "title", v.title);
}

void to_json(ojson& j, const ForkChatResponse& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["session_id"] = v.session_id;
  j["title"] = v.title;
  j["forked_from_id"] = v.forked_from_id;
  j["forked_at_message_id"] = v.forked_at_message_id;
  j["fork_depth"] = v.fork_depth;
  // Presence decides here, not content: a model holding "" is still written.
  if (v.model) j["model"] = *v.model;
  j["provider_type"] = v.provider_type;
  j["provider_name"] = v.provider_name;
  j["message_count"] = v.message_count;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(ojson& j, const ForkSummary& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["message_count"] = v.message_count;
}

void to_json(ojson& j, const ChatForksResponse& v) {
  j = ojson::object();
  // An empty list is written as [], not null. The count below comes from its own field and is not
  // derived from the list.
  j["forks"] = v.forks;
  j["count"] = v.count;
}

void to_json(ojson& j, const ParentSummary& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["deleted"] = v.deleted;
}

void to_json(ojson& j, const ChatLineageResponse& v) {
  j = ojson::object();
  // The key is there in both cases, with null for no parent. Both branches are wrapped in ojson
  // because the conditional needs one common type.
  j["parent"] = v.parent ? ojson(*v.parent) : ojson(nullptr);
  j["forks"] = v.forks;
  j["fork_depth"] = v.fork_depth;
}

}  // namespace velmora::api
