/*
 * Gives the store's records their JSON form and converts between a chat and its metadata. A chat
 * has two routes to the same JSON: to_json builds an ordered value, while AppendChatJSON writes
 * text straight into a string and can free message bodies on the way. Both routes spell out keys,
 * order and omission rules separately, so a change to Chat, Message, AttachmentMetadata or
 * ChatHistory has to be made in both. The other records have only the to_json route.
 */
#include "api/store/records.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "api/store/chat_json.h"
#include "base/json.h"
#include "base/json_reencode.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

void putTime(ojson& j, const char* key, const Time& t) { j[key] = FormatTimeJSON(t); }

// Handles optionals whose value the JSON library can store directly. An absent value adds no key
// at all, not a null.
template <typename T>
void putIfSet(ojson& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// Overload resolution prefers this non-template function for an optional Time, so set times go
// through FormatTimeJSON like the required ones.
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
  // appendJSON for messages passes the same limits to its re-encoder; with different ones the two
  // routes could disagree on which parts are left out.
  auto parsed = base::ParseOrderedJSON(text, base::kOwnJSONLimits);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

// One workflow field alone does not make an agent chat: kind "" with only an instance gives
// "regular", kind " Agent " gives "agent", and kind "regular" with both fields non-blank gives
// "agent". Any other stored kind falls back to "regular".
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
  // Copying into the base type slices the chat, so its messages and history are not copied.
  ChatMeta meta = *chat;  // the metadata part only
  meta.kind = normalizeChatKind(chat->kind, chat->workflow_instance_id, chat->agent_name);
  return meta;
}

std::optional<Chat> chatFromMeta(const ChatMeta* meta, std::vector<Message> messages) {
  if (meta == nullptr) return std::nullopt;
  Chat chat;
  // Assigning through the base reference replaces the inherited fields only; the messages are then
  // moved in from the by-value parameter, and history stays unset.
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
  // The vector is converted element by element through the WorkspaceProject overload above.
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

// Flags and counters follow different rules here: interrupted appears only when true, while
// compaction_version is written even when 0.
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
    // Parts that do not parse drop only this key; the rest of the message is still written.
    if (auto parts = partsValue(*v.parts)) j["parts"] = std::move(*parts);
  }
  if (!v.attachments.empty()) j["attachments"] = v.attachments;
  if (v.interrupted) j["interrupted"] = true;
  putIfSet(j, "turn_duration_ms", v.turn_duration_ms);
  j["compaction_version"] = v.compaction_version;
  putIfSet(j, "original_tool_calls_bytes", v.original_tool_calls_bytes);
  putIfSet(j, "compacted_at", v.compacted_at);
}

// Keep the keys and their order in step with appendChatJSON below, which produces the same object
// as text.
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

namespace {

// A JSON object written member by member into text, as DumpJSON writes the
// ordered value the to_json functions above build.
class ObjectText {
 public:
  // The constructor opens the brace and the destructor closes it, so the object is complete only
  // when the writer goes out of scope. A nested writer on the same string must end before the
  // outer one starts its next member, or the braces and commas interleave.
  explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectText() { out_ += '}'; }
  ObjectText(const ObjectText&) = delete;
  ObjectText& operator=(const ObjectText&) = delete;

  // Starts a member; its value follows.
  std::string& Key(const char* key) {
    // The first member gets no comma and each later one does: "id" then "title" gives
    // {"id":"a","title":"b"}. The caller must append exactly one JSON value to the returned
    // string.
    if (!std::exchange(first_, false)) out_ += ',';
    base::AppendJSONString(out_, key);
    out_ += ':';
    return out_;
  }
  // Key runs while the arguments are evaluated, so the name and colon are in the text before the
  // value is appended.
  void String(const char* key, std::string_view v) { base::AppendJSONString(Key(key), v); }
  void Int(const char* key, int64_t v) { Key(key) += std::to_string(v); }
  void Bool(const char* key, bool v) { Key(key) += v ? "true" : "false"; }
  void Stamp(const char* key, const api::Time& t) { String(key, FormatTimeJSON(t)); }
  void IfSet(const char* key, const std::optional<std::string>& v) {
    if (v) String(key, *v);
  }
  void IfSet(const char* key, const std::optional<int64_t>& v) {
    if (v) Int(key, *v);
  }
  void IfSet(const char* key, const std::optional<api::Time>& v) {
    if (v) Stamp(key, *v);
  }
  void IfNotEmpty(const char* key, const std::string& v) {
    if (!v.empty()) String(key, v);
  }
  // Takes back a member begun at `mark` (the text's size before its Key).
  void Drop(size_t mark, bool was_first) {
    // Cutting at the mark removes the comma, the key and any part of the value. The flag has to go
    // back as well: after dropping a first member, the next one would otherwise start with a comma
    // right behind the brace.
    out_.resize(mark);
    first_ = was_first;
  }
  bool first() const { return first_; }

 private:
  // Held by reference, so the string must outlive the writer, whose destructor still appends to
  // it.
  std::string& out_;
  bool first_ = true;
};

// Must match the to_json overload for AttachmentMetadata in keys, order and omissions.
void appendJSON(std::string& out, const AttachmentMetadata& v) {
  ObjectText o(out);
  o.IfSet("artifactId", v.artifact_id);
  o.String("name", v.name);
  o.String("mimeType", v.mime_type);
  o.IfNotEmpty("storageKind", v.storage_kind);
  o.IfSet("path", v.path);
  o.IfSet("sizeBytes", v.size_bytes);
  o.IfSet("sha256", v.sha256);
}

// `release`, when set, is `v` itself, whose text and parts are let go as
// soon as they are written.
void appendJSON(std::string& out, const Message& v, Message* release) {
  ObjectText o(out);
  o.String("id", v.id);
  o.IfNotEmpty("turn_id", v.turn_id);
  o.String("role", v.role);
  o.String("content", v.content);
  // Swapping with a temporary frees the buffer at once, where clear() may keep the capacity. Since
  // v is the same object, v.content is empty from here on and must not be read below.
  if (release) std::string().swap(release->content);
  o.String("provider_type", v.provider_type);
  o.String("provider_name", v.provider_name);
  o.Stamp("created_at", v.created_at);
  o.IfNotEmpty("model", v.model);
  if (v.parts) {
    // As partsValue gives them: blank text is [], text that is not JSON
    // leaves the member out.
    const size_t mark = out.size();
    // Read before Key, which sets the flag to false; the mark likewise has to precede the comma
    // that Key may write.
    const bool was_first = o.first();
    std::string& to = o.Key("parts");
    if (base::TrimSpace(*v.parts).empty()) {
      to += "[]";
    } else if (!base::AppendReencodedJSON(to, *v.parts, base::kOwnJSONLimits)) {
      // The key is already in the text at this point, so a failed re-encoding has to take it back
      // instead of just skipping the value.
      o.Drop(mark, was_first);
    }
    // Comes after the last read of v.parts, which is the same optional.
    if (release) release->parts.reset();
  }
  if (!v.attachments.empty()) {
    std::string& to = o.Key("attachments");
    // ObjectText covers objects only, so the array's brackets and commas are written by hand. Each
    // attachment's writer ends when appendJSON returns, which closes its brace before the next
    // comma.
    to += '[';
    for (size_t i = 0; i < v.attachments.size(); ++i) {
      if (i > 0) to += ',';
      appendJSON(to, v.attachments[i]);
    }
    to += ']';
  }
  if (v.interrupted) o.Bool("interrupted", true);
  o.IfSet("turn_duration_ms", v.turn_duration_ms);
  o.Int("compaction_version", v.compaction_version);
  o.IfSet("original_tool_calls_bytes", v.original_tool_calls_bytes);
  o.IfSet("compacted_at", v.compacted_at);
}

}  // namespace

namespace {

// With release null the chat is only read. Otherwise release must point to v itself, because its
// messages are emptied by index while v is being written.
void appendChatJSON(std::string& out, const Chat& v, Chat* release) {
  // Room for the whole text at once, with some for escapes: growing a text
  // of a large answer by doubling would copy it, holding both for a moment.
  // Room never written takes no memory.
  size_t room = out.size() + 4096;
  for (const Message& m : v.messages) {
    // Adds one eighth for escapes to content and parts. A message with 8000 bytes of content and
    // 1600 of parts counts 1024 + 8000 + 1000 + 1600 + 200 = 11824. This is an estimate, not a
    // limit: a text that needs more still grows.
    room += 1024 + m.content.size() + m.content.size() / 8 + (m.parts ? m.parts->size() : 0) +
            (m.parts ? m.parts->size() / 8 : 0);
  }
  out.reserve(room);
  // Created after the reserve, because its constructor already appends. Its closing brace arrives
  // only when this function returns.
  ObjectText o(out);
  o.String("id", v.id);
  o.String("session_id", v.session_id);
  o.String("title", v.title);
  o.String("provider_type", v.provider_type);
  o.String("provider_name", v.provider_name);
  o.IfSet("model", v.model);
  o.IfSet("workflow_instance_id", v.workflow_instance_id);
  o.IfSet("agent_name", v.agent_name);
  o.String("kind", v.kind);
  o.IfSet("acp_process_id", v.acp_process_id);
  o.IfSet("acp_provider_name", v.acp_provider_name);
  o.IfSet("forked_from_id", v.forked_from_id);
  o.IfSet("forked_at_message_id", v.forked_at_message_id);
  if (v.fork_depth != 0) o.Int("fork_depth", v.fork_depth);
  o.Stamp("created_at", v.created_at);
  o.Stamp("updated_at", v.updated_at);
  o.IfSet("archived_at", v.archived_at);
  std::string& to = o.Key("messages");
  to += '[';
  for (size_t i = 0; i < v.messages.size(); ++i) {
    if (i > 0) to += ',';
    // Releasing empties a message's strings but never removes the element, so the indexes of both
    // references stay aligned.
    appendJSON(to, v.messages[i], release ? &release->messages[i] : nullptr);
  }
  to += ']';
  if (v.history) {
    // The inner writer lives in this block alone, so the history object closes before the outer
    // one does.
    ObjectText h(o.Key("history"));
    h.Bool("has_more", v.history->has_more);
    h.IfNotEmpty("next_cursor", v.history->next_cursor);
  }
}

}  // namespace

// Leaves the chat unchanged; lvalues and const chats come here.
void AppendChatJSON(std::string& out, const Chat& v) { appendChatJSON(out, v, nullptr); }

// Chosen for an rvalue chat. Inside, v is a named lvalue, so it serves both as the source and as
// the object to release. Afterwards the messages are still there, but with empty content and null
// parts, so the caller should not use them again.
void AppendChatJSON(std::string& out, Chat&& v) { appendChatJSON(out, v, &v); }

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
  // The key is present in each case, which is why putIfSet is not used: absent tags give null, an
  // empty list gives [], and a filled one gives the tag objects.
  if (v.tags) {
    j["tags"] = *v.tags;
  } else {
    j["tags"] = nullptr;
  }
}

}  // namespace velmora::api
