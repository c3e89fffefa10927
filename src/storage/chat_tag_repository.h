// Chat tags: each workspace's tag vocabulary, and which chats carry which tag.
//
// A tag is born the first time a label is applied in a workspace, gets a fixed
// colour from its label, and is shared by every chat of the workspace that
// carries it. Labels are normalised by one rule (NormalizeChatTagLabel), which
// the in-memory store and the thread tools reuse; the lower-case form is the
// tag's identity. A chat carries at most 12 tags.
//
//   auto tags = NewChatTagRepository(svc->db(), svc->rdb());
//   VM_ASSIGN_OR_RETURN(AddChatTagResult added, tags->AddChatTag(ctx, ws, chat, "#Bug", "user"));
//   VM_ASSIGN_OR_RETURN(WorkspaceTagPage page, tags->ListWorkspaceTags(ctx, ws, {.limit = 20}));
//   VM_ASSIGN_OR_RETURN(ChatTagLabel l, NormalizeChatTagLabel("  Bug   Fix "));  // "Bug Fix"
//
// Thread-safety: thread-safe. Mutations are one write transaction each on the
// single write connection, which is what keeps the 12-tag limit exact.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/chat_tag_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

// The label rule and the sentinels live in persistence/chat_tag_repository.h,
// for the thread tools that normalise labels without a repository.
using persistence::ChatTagLabel;
using persistence::ErrChatTagLabelInvalid;
using persistence::ErrChatTagLimitExceeded;
using persistence::ErrChatTagSourceInvalid;
using persistence::kMaxChatTags;
using persistence::NormalizeChatTagLabel;

// One of "slate", "blue", "green", "amber", "rose", "violet", chosen by the
// 32-bit FNV-1a hash of the normalized label modulo 6.
std::string colorKeyForChatTag(std::string_view normalized_label);

// A tag as applied to one chat.
struct ChatTagSummary {
  std::string id;
  std::string label;
  std::string normalized_label;
  std::string color_key;
  std::string applied_at;  // the assignment's created_at
  std::string source;      // "user", "agent" or "system"
};

// A tag of a workspace's vocabulary with its use.
struct WorkspaceTagSummary {
  std::string id;
  std::string label;
  std::string normalized_label;
  std::string color_key;
  int64_t usage_count = 0;      // chats carrying it
  std::string last_applied_at;  // "" when unused
  std::string created_at;
  std::string updated_at;
};

struct WorkspaceTagPage {
  int64_t total_tags = 0;  // all tags that match the search
  std::vector<WorkspaceTagSummary> tags;
  bool has_more = false;
  std::string next_cursor;  // id of the page's last tag when has_more
};

struct ListWorkspaceTagsOptions {
  std::string query;   // matched, lower-cased, against normalized labels
  int limit = 0;       // below 1: 50; above 100: 100
  std::string cursor;  // id of the previous page's last tag
};

struct AddChatTagResult {
  std::string thread_id;
  ChatTagSummary tag;
  bool already_present = false;
  std::vector<ChatTagSummary> tags;  // the chat's tags after the call
};

struct RemoveChatTagResult {
  std::string thread_id;
  std::optional<ChatTagSummary> tag;
  bool removed = false;
  std::vector<ChatTagSummary> tags;  // the chat's tags after the call
};

// The tags of many chats in one query per batch, on `ex` (a read connection or
// an open transaction). Ids are trimmed, blanks and repeats dropped; every
// remaining id has an entry, empty when the chat has no tags. A chat's tags
// come most recently applied first, then by normalized label.
base::Result<std::map<std::string, std::vector<ChatTagSummary>>> listTagsForChats(
    Executor& ex, const std::vector<std::string>& chat_ids);
// The tags of every chat of the workspace's live sessions, archived or live
// as asked: the chats of ChatRepository's workspace listings. Only chats with
// tags have an entry; order within a chat as listTagsForChats.
base::Result<std::map<std::string, std::vector<ChatTagSummary>>> listTagsForWorkspaceChats(
    Executor& ex, std::string_view workspace_id, bool archived);

class ChatTagRepository {
 public:
  // `new_tag_id` makes ids of new workspace tags; `now` gives the current time
  // as stored text. Both pools are required.
  ChatTagRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb,
                    std::function<std::string()> new_tag_id, std::function<std::string()> now);

  // Applies the label to a live chat of the workspace, creating the workspace
  // tag when needed (an existing tag keeps its first display label). The chat
  // already carrying the tag succeeds with already_present and changes
  // nothing. Errors: the label rule's, ErrChatTagSourceInvalid (source not
  // exactly "user", "agent" or "system"), ErrNotFound (chat missing, archived
  // or in another workspace), ErrChatTagLimitExceeded; any failure rolls back.
  base::Result<AddChatTagResult> AddChatTag(const base::Context& ctx, std::string_view workspace_id,
                                            std::string_view chat_id, std::string_view label,
                                            std::string_view source);
  // Removes the tag with that label from the chat; an unknown label succeeds
  // with no tag and removed false.
  base::Result<RemoveChatTagResult> RemoveChatTag(const base::Context& ctx,
                                                  std::string_view workspace_id,
                                                  std::string_view chat_id, std::string_view label);
  // Removes the tag with that id; a blank or unknown id is ErrNotFound.
  base::Result<RemoveChatTagResult> RemoveChatTagByID(const base::Context& ctx,
                                                      std::string_view workspace_id,
                                                      std::string_view chat_id,
                                                      std::string_view tag_id);
  // The workspace's vocabulary, most used first (then by normalized label and
  // id), filtered by the search text and paged after the cursor tag (an
  // unknown cursor starts at the first tag).
  base::Result<WorkspaceTagPage> ListWorkspaceTags(const base::Context& ctx,
                                                   std::string_view workspace_id,
                                                   const ListWorkspaceTagsOptions& options);
  // listTagsForChats on the read pool.
  base::Result<std::map<std::string, std::vector<ChatTagSummary>>> ListTagsForChats(
      const base::Context& ctx, const std::vector<std::string>& chat_ids);
  // listTagsForWorkspaceChats on the read pool.
  base::Result<std::map<std::string, std::vector<ChatTagSummary>>> ListTagsForWorkspaceChats(
      const base::Context& ctx, std::string_view workspace_id, bool archived);

 private:
  base::Result<RemoveChatTagResult> remove(const base::Context& ctx, std::string_view op,
                                           std::string_view workspace_id, std::string_view chat_id,
                                           std::optional<std::string> normalized_label,
                                           std::optional<std::string> tag_id);

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
  std::function<std::string()> newTagID;
  std::function<std::string()> now;
};

// Ids "tag_" + a random UUID, times in whole seconds (UTC). Stops the process
// when either pool is null (a wiring error at start-up).
std::unique_ptr<ChatTagRepository> NewChatTagRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
