// The chat side records (creation request, scratch pads, provider events,
// attachment artifacts) and the fork records of the store.
//
//   CreateChatRequest req{.session_id = sid, .title = "Plan"};
//   VM_ASSIGN_OR_RETURN(Chat chat, store.CreateChat(ctx, req));
//   VM_ASSIGN_OR_RETURN(ForkChatResponse fork,
//                       store.ForkChat(ctx, chat.id, ForkChatRequest{.message_id = mid}));
//   nlohmann::ordered_json j = fork;   // {"id":...,"session_id":...,...}
//
// Plain values built fresh for each call; the caller owns them. Records with
// a JSON form have `to_json` in the API's key order.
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

// The request of chat creation (also the body of the chat-creation route).
struct CreateChatRequest {
  std::string session_id;
  std::string title;          // empty: the default "Chat N"
  std::string provider_type;  // empty: "llm"
  std::string provider_name;  // empty: "anthropic"
  std::string model;          // empty: none
  std::string workflow_instance_id;
  std::string agent_name;
};

// One user's scratch pad of one chat.
struct ChatScratchPad {
  std::string chat_id;
  std::string content;
  Time created_at;
  Time updated_at;
};

// One entry of a chat's provider event log (no JSON form).
struct ChatProviderEvent {
  std::string id;  // given by the caller
  std::string chat_id;
  std::optional<std::string> message_id;
  std::string event_type;
  std::string provider_type;
  std::string provider_name;
  std::string provider_model;
  std::string process_id;      // may be empty
  std::string acp_session_id;  // may be empty
  std::string metadata;        // a JSON document; blank stores "{}"
  Time created_at;             // zero means now
};

// The stored record of one attachment file of a chat; JSON keys are camelCase.
struct ChatAttachmentArtifact {
  std::string id;  // "att_" + ULID unless the caller gives one
  std::string chat_id;
  std::string name;
  std::string mime_type;
  std::string storage_kind;  // only "managed_file" is accepted by the database
  std::string relative_path;
  int64_t size_bytes = 0;
  std::string sha256;
  Time created_at;  // zero means now
  std::optional<Time> last_used_at;
  std::optional<Time> expires_at;  // absent: never expires
};

// The request of a fork (also the body of the fork route).
struct ForkChatRequest {
  std::string message_id;
  std::string title;  // empty: a generated title
};

struct ForkChatResponse {
  std::string id;
  std::string session_id;
  std::string title;
  std::string forked_from_id;
  std::string forked_at_message_id;
  int64_t fork_depth = 0;
  std::optional<std::string> model;
  std::string provider_type;
  std::string provider_name;
  int64_t message_count = 0;
  Time created_at;
  Time updated_at;
};

struct ForkSummary {
  std::string id;
  std::string title;
  Time created_at;
  int64_t message_count = 0;
};

struct ChatForksResponse {
  std::vector<ForkSummary> forks;
  int64_t count = 0;
};

struct ParentSummary {
  std::string id;
  std::string title;
  bool deleted = false;
};

struct ChatLineageResponse {
  std::optional<ParentSummary> parent;  // absent (null) when the chat is not a fork
  std::vector<ForkSummary> forks;
  int64_t fork_depth = 0;
};

void to_json(nlohmann::ordered_json& j, const CreateChatRequest& v);
void to_json(nlohmann::ordered_json& j, const ChatScratchPad& v);
void to_json(nlohmann::ordered_json& j, const ChatAttachmentArtifact& v);
void to_json(nlohmann::ordered_json& j, const ForkChatRequest& v);
void to_json(nlohmann::ordered_json& j, const ForkChatResponse& v);
void to_json(nlohmann::ordered_json& j, const ForkSummary& v);
void to_json(nlohmann::ordered_json& j, const ChatForksResponse& v);
void to_json(nlohmann::ordered_json& j, const ParentSummary& v);
void to_json(nlohmann::ordered_json& j, const ChatLineageResponse& v);

}  // namespace velmora::api
