// ChatTagStore: the chat tag operations of the store.
//
// Chats of a workspace carry short labels from the workspace's tag
// vocabulary. Both stores answer with the records below and the store error
// values of errors.h: a refused label or source and a 13th tag on one chat
// are ErrConstraintViolation; a chat that is missing, archived or in another
// workspace is ErrNotFound.
//
//   VM_ASSIGN_OR_RETURN(ChatTagMutationResponse r,
//                       store.AddChatTag(ctx, ws_id, chat_id, "#Bug", "user"));
//   VM_ASSIGN_OR_RETURN(WorkspaceTagPage page,
//                       store.ListWorkspaceTags(ctx, ws_id, {.query = "bu", .limit = 20}));
//
// Thread-safety: plain records; implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "api/store/time.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// The answer of adding or removing a tag: the tag concerned (absent when a
// removal named a label the vocabulary does not hold) and the chat's tags
// after the call, most recently applied first.
struct ChatTagMutationResponse {
  std::string chat_id;
  std::optional<ChatTagSummary> tag;  // omitted when absent
  std::vector<ChatTagSummary> tags;
  bool already_present = false;  // omitted when false
  bool removed = false;          // omitted when false
};

// One entry of a workspace's tag vocabulary with its use.
struct WorkspaceTagSummary {
  std::string id;
  std::string label;
  std::string normalized_label;
  std::string color_key;
  int64_t usage_count = 0;
  std::optional<Time> last_applied_at;  // omitted when absent
  Time created_at;
  Time updated_at;
};

struct WorkspaceTagPageInfo {
  bool has_more = false;
  std::string next_cursor;  // URL-safe base64 of the last tag id; omitted when empty
};

struct WorkspaceTagPage {
  int64_t total_tags = 0;  // every tag matching the search
  std::vector<WorkspaceTagSummary> tags;
  WorkspaceTagPageInfo page;
};

struct ListWorkspaceTagsOptions {
  std::string query;   // matched, trimmed and lower-cased, against normalised labels
  int limit = 0;       // below 1: 50; above 100: 100
  std::string cursor;  // the plain id of the previous page's last tag
};

class ChatTagStore {
 public:
  virtual ~ChatTagStore() = default;

  // Applies a label ("user", "agent" or "system" as source) to an active chat
  // of the workspace; a chat already carrying it answers already_present and
  // changes nothing.
  virtual base::Result<ChatTagMutationResponse> AddChatTag(const base::Context& ctx,
                                                           const std::string& workspace_id,
                                                           const std::string& chat_id,
                                                           const std::string& label,
                                                           const std::string& source) = 0;
  // Removes the tag with that label; a label the vocabulary does not hold
  // answers no tag and removed false.
  virtual base::Result<ChatTagMutationResponse> RemoveChatTag(const base::Context& ctx,
                                                              const std::string& workspace_id,
                                                              const std::string& chat_id,
                                                              const std::string& label) = 0;
  // Removes the vocabulary tag with that id; an unknown id is ErrNotFound.
  virtual base::Result<ChatTagMutationResponse> RemoveChatTagByID(const base::Context& ctx,
                                                                  const std::string& workspace_id,
                                                                  const std::string& chat_id,
                                                                  const std::string& tag_id) = 0;
  // The tags of each listed chat, most recently applied first.
  virtual base::Result<std::map<std::string, std::vector<ChatTagSummary>>> ListTagsForChats(
      const base::Context& ctx, const std::vector<std::string>& chat_ids) = 0;
  // One page of the workspace's vocabulary, most used first, then by
  // normalised label and id.
  virtual base::Result<WorkspaceTagPage> ListWorkspaceTags(
      const base::Context& ctx, const std::string& workspace_id,
      const ListWorkspaceTagsOptions& options) = 0;
};

void to_json(nlohmann::ordered_json& j, const ChatTagMutationResponse& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceTagSummary& v);
void to_json(nlohmann::ordered_json& j, const WorkspaceTagPage& v);

}  // namespace velmora::api
