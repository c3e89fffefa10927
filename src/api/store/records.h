// The core records of the store: workspaces, projects, sessions, chats and
// messages, as they cross the HTTP API.
//
// Records are plain values built fresh for each call; the caller owns them.
// Their JSON forms (`to_json`) keep the API's key order and omission rules:
//
//   nlohmann::ordered_json j = chat;   // {"id":...,"session_id":...,"messages":[...]}
//   std::string body = base::DumpJSON(j);
//
// Optional values are std::optional; "omitted when empty" members are left
// out of JSON when empty, zero or false; fields marked "not in JSON" never
// appear there.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/store/time.h"

namespace velmora::api {

// One project of a workspace.
struct WorkspaceProject {
  std::string id;  // "wsp_" + ULID
  std::string workspace_id;
  std::string name;  // last element of the path
  // An absolute directory, or a project-source locator URL ("github:...").
  std::string path;
  // Computed at read time: a local path naming an existing directory. False
  // in stored projections.
  bool path_exists = false;
  std::string kind;                           // "folder" or "git_repo"
  std::string source;                         // "opened_path", "immediate_child", "deep_scan", ...
  std::optional<std::string> repo_root_path;  // omitted when null
  bool can_git = false;
  bool can_worktrees = false;
  bool can_terminal = false;
  bool can_files = false;
  Time created_at;
  Time updated_at;
};

// A workspace with its projects.
struct Workspace {
  std::string id;    // "ws_" + ULID
  std::string name;  // never empty ("Workspace" for a blank stored name)
  // In creation order, ties by path; omitted when empty.
  std::vector<WorkspaceProject> workspace_projects;
  std::string worktree_policy_override;  // "inherit", "enabled" or "disabled"
  int64_t last_worktree_sequence = 0;    // not in JSON
  Time created_at;
  Time last_accessed_at;
};

// A working copy of a workspace project.
struct Session {
  std::string id;  // "sess_" + ULID
  std::string workspace_id;
  std::optional<std::string> workspace_project_id;  // omitted when null
  std::string session_kind;           // "default" or "linked_worktree"; omitted when empty
  std::string worktree_path;          // omitted when empty
  bool worktree_path_exists = false;  // filled by the session routes
  std::string worktree_branch;        // omitted when empty
  std::string worktree_baseline;      // "default_branch" or "head"; omitted when empty
  int64_t worktree_sequence = 0;      // not in JSON
  std::string name;                   // omitted when empty
  std::string display_name;           // filled by the session routes; omitted when empty
  bool has_chats = false;             // filled by the session routes
  Time created_at;
  Time last_accessed_at;
};

// Files attached to a user message; JSON keys are camelCase.
struct AttachmentMetadata {
  std::optional<std::string> artifact_id;  // "artifactId", omitted when null
  std::string name;
  std::string mime_type;     // "mimeType"
  std::string storage_kind;  // "storageKind", omitted when empty
  std::optional<std::string> path;
  std::optional<int64_t> size_bytes;  // "sizeBytes"
  std::optional<std::string> sha256;
};

// A tag as applied to one chat.
struct ChatTagSummary {
  std::string id;
  std::string label;
  std::string normalized_label;
  std::string color_key;
  Time applied_at;
  std::string source;  // "user", "agent" or "system"
};

// Paging state of one chat-history page.
struct ChatHistory {
  bool has_more = false;
  std::string next_cursor;  // omitted when empty
};

// One stored message of a chat.
struct Message {
  std::string id;       // "msg_" + ULID unless the caller gave one
  std::string turn_id;  // omitted when empty
  std::string role;
  std::string content;
  std::string provider_type;
  std::string provider_name;
  Time created_at;
  std::string model;  // omitted when empty
  // The ordered message parts as JSON array text, written into the output as
  // JSON; omitted when null. Present but blank parts are written as [].
  std::optional<std::string> parts;
  std::vector<AttachmentMetadata> attachments;  // omitted when empty
  bool interrupted = false;                     // omitted when false
  std::optional<int64_t> turn_duration_ms;
  int compaction_version = 0;  // 0 when the message has no parts
  std::optional<int64_t> original_tool_calls_bytes;
  std::optional<Time> compacted_at;
};

// A chat without its messages: never written as JSON.
struct ChatMeta {
  std::string id;  // "chat_" + ULID
  std::string session_id;
  std::string title;
  std::string provider_type;  // "llm" or "acp"
  std::string provider_name;
  std::optional<std::string> model;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> agent_name;
  std::string kind;                               // "agent" or "regular"
  std::optional<std::string> workflow_transport;  // not in JSON
  std::optional<int64_t> acp_process_id;          // never set; always absent
  std::optional<std::string> acp_provider_name;   // never set; always absent
  // The resume checkpoint (not in JSON).
  std::optional<std::string> last_completed_message_id;
  std::string last_completed_provider_type;
  std::string last_completed_provider_name;
  std::optional<std::string> last_completed_provider_model;
  std::optional<Time> last_completed_at;
  std::optional<std::string> last_completed_acp_session_id;
  std::optional<std::string> forked_from_id;
  std::optional<std::string> forked_at_message_id;
  int64_t fork_depth = 0;  // omitted when 0
  Time created_at;
  Time updated_at;
  std::optional<Time> archived_at;  // set while archived
};

// A chat with its messages: the record of the chat routes. It carries every
// field of ChatMeta, in the same order.
struct Chat : ChatMeta {
  std::vector<Message> messages;
  std::optional<ChatHistory> history;  // set only by the history read
};

// One row of a chat listing.
struct ChatSummary {
  std::string id;
  std::string session_id;
  std::string title;
  std::string provider_type;
  std::string provider_name;
  std::optional<std::string> model;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> agent_name;
  std::optional<std::string> root_chat_id;
  std::optional<std::string> parent_chat_id;
  std::optional<std::string> relation_kind;
  std::string kind;
  std::optional<std::string> workflow_transport;  // not in JSON
  std::optional<int64_t> acp_process_id;
  std::optional<std::string> acp_provider_name;
  std::string execution_environment_mode;  // omitted when empty
  std::optional<std::string> forked_from_id;
  std::optional<std::string> forked_at_message_id;
  int64_t fork_depth = 0;  // omitted when 0
  int64_t fork_count = 0;  // omitted when 0
  Time created_at;
  Time updated_at;
  std::optional<Time> archived_at;
  // Listings always fill it (an empty list for a chat without tags); a
  // sub-thread's child summary leaves it absent, written as null.
  std::optional<std::vector<ChatTagSummary>> tags;
};

// A new ChatMeta with the chat's metadata; the kind is recomputed by the
// chat-kind rule ("agent" when workflow instance and agent name are both
// non-blank, or the trimmed kind is "agent" in any case; else "regular").
// A null chat gives nullopt.
std::optional<ChatMeta> chatMetaFromChat(const Chat* chat);

// A new Chat with the meta's fields as they are (the kind is not recomputed)
// and `messages`; no history. A null meta gives nullopt.
std::optional<Chat> chatFromMeta(const ChatMeta* meta, std::vector<Message> messages);

void to_json(nlohmann::ordered_json& j, const WorkspaceProject& v);
void to_json(nlohmann::ordered_json& j, const Workspace& v);
void to_json(nlohmann::ordered_json& j, const Session& v);
void to_json(nlohmann::ordered_json& j, const AttachmentMetadata& v);
void to_json(nlohmann::ordered_json& j, const ChatTagSummary& v);
void to_json(nlohmann::ordered_json& j, const ChatHistory& v);
void to_json(nlohmann::ordered_json& j, const Message& v);
void to_json(nlohmann::ordered_json& j, const Chat& v);
void to_json(nlohmann::ordered_json& j, const ChatSummary& v);

// The chat kind: "agent" when both workflow fields are non-blank or the
// trimmed stored kind is "agent" in any letter case; otherwise "regular".
std::string normalizeChatKind(const std::string& kind, const std::optional<std::string>& instance,
                              const std::optional<std::string>& agent);

}  // namespace velmora::api
