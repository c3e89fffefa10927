// Chat tags of the SQLite store: the tag repository does the work; this
// file turns its rows into the store's records and its errors into the
// store's error values (a refused label, source or 13th tag is a constraint
// violation), and gives the vocabulary page cursor its transport form.
#include "api/store/errors.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/base64.h"
#include "storage/chat_tag_repository.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

using api::ChatTagMutationResponse;
using api::ErrConstraintViolation;
using api::ErrNotFound;

// Translates storage errors for adding and removing tags. The three refusals collapse into one
// value, so a caller cannot tell a bad label from a full chat, and anything unrecognised is
// returned as it came. The two list methods below do not use this mapping and pass repository
// errors on unchanged.
base::Error tagError(const base::Error& err) {
  if (base::Is(err, storage::ErrNotFound)) return ErrNotFound;
  if (base::Is(err, storage::ErrChatTagLabelInvalid) ||
      base::Is(err, storage::ErrChatTagSourceInvalid) ||
      base::Is(err, storage::ErrChatTagLimitExceeded)) {
    return ErrConstraintViolation;
  }
  return err;
}

api::ChatTagSummary apiTag(const storage::ChatTagSummary& t) {
  // The values are matched by position, so their order must follow the member order of
  // api::ChatTagSummary. Swapping neighbours of the same type, such as label and normalized_label,
  // would still compile.
  return {t.id,    t.label, t.normalized_label, t.color_key, api::ParseStoredTime(t.applied_at),
          t.source};
}

std::vector<api::ChatTagSummary> apiTagList(const std::vector<storage::ChatTagSummary>& tags) {
  std::vector<api::ChatTagSummary> out;
  out.reserve(tags.size());
  for (const auto& t : tags) out.push_back(apiTag(t));
  return out;
}

// Shared by both ways of removing a tag, so they answer alike. The tag is filled in only if the
// repository returned one, and removed carries its verdict: a response can be a success and still
// report that nothing was removed.
ChatTagMutationResponse removalResponse(const storage::RemoveChatTagResult& r) {
  ChatTagMutationResponse out{
      .chat_id = r.thread_id, .tags = apiTagList(r.tags), .removed = r.removed};
  if (r.tag) out.tag = apiTag(*r.tag);
  return out;
}

}  // namespace

base::Result<ChatTagMutationResponse> SQLiteStore::AddChatTag(const base::Context& ctx,
                                                              const std::string& workspace_id,
                                                              const std::string& chat_id,
                                                              const std::string& label,
                                                              const std::string& source) {
  auto added = chat_tags_->AddChatTag(ctx, workspace_id, chat_id, label, source);
  if (!added) return base::Fail(tagError(added.error()));
  // Storage calls the chat a thread, hence thread_id. A label the chat already carries is reported
  // through already_present in a successful response, not as a constraint violation.
  return ChatTagMutationResponse{.chat_id = added->thread_id,
                                 .tag = apiTag(added->tag),
                                 .tags = apiTagList(added->tags),
                                 .already_present = added->already_present};
}

base::Result<ChatTagMutationResponse> SQLiteStore::RemoveChatTag(const base::Context& ctx,
                                                                 const std::string& workspace_id,
                                                                 const std::string& chat_id,
                                                                 const std::string& label) {
  auto removed = chat_tags_->RemoveChatTag(ctx, workspace_id, chat_id, label);
  if (!removed) return base::Fail(tagError(removed.error()));
  return removalResponse(*removed);
}

base::Result<ChatTagMutationResponse> SQLiteStore::RemoveChatTagByID(
    const base::Context& ctx, const std::string& workspace_id, const std::string& chat_id,
    const std::string& tag_id) {
  auto removed = chat_tags_->RemoveChatTagByID(ctx, workspace_id, chat_id, tag_id);
  if (!removed) return base::Fail(tagError(removed.error()));
  return removalResponse(*removed);
}

// Only chats for which the repository returns an entry appear in the map. No empty list is added
// for the others, so a caller should look an id up with find and treat a miss as "no tags".
base::Result<std::map<std::string, std::vector<api::ChatTagSummary>>> SQLiteStore::ListTagsForChats(
    const base::Context& ctx, const std::vector<std::string>& chat_ids) {
  VM_ASSIGN_OR_RETURN(auto rows, chat_tags_->ListTagsForChats(ctx, chat_ids));
  std::map<std::string, std::vector<api::ChatTagSummary>> out;
  for (const auto& [id, tags] : rows) out[id] = apiTagList(tags);
  return out;
}

base::Result<api::WorkspaceTagPage> SQLiteStore::ListWorkspaceTags(
    const base::Context& ctx, const std::string& workspace_id,
    const api::ListWorkspaceTagsOptions& options) {
  // The page is requested with the caller's query and limit untouched; no default or upper bound
  // is applied at this level.
  VM_ASSIGN_OR_RETURN(
      storage::WorkspaceTagPage rows,
      chat_tags_->ListWorkspaceTags(
          ctx, workspace_id,
          {.query = options.query, .limit = options.limit, .cursor = options.cursor}));
  api::WorkspaceTagPage out;
  out.total_tags = rows.total_tags;
  out.tags.reserve(rows.tags.size());
  for (const auto& t : rows.tags) {
    api::WorkspaceTagSummary tag{
        .id = t.id,
        .label = t.label,
        .normalized_label = t.normalized_label,
        .color_key = t.color_key,
        .usage_count = t.usage_count,
        .created_at = api::ParseStoredTime(t.created_at),
        .updated_at = api::ParseStoredTime(t.updated_at),
    };
    // A tag without a recorded application time keeps last_applied_at unset. Parsing the blank
    // text instead would give callers a time value where there is none.
    if (!t.last_applied_at.empty()) {
      tag.last_applied_at = api::ParseStoredTime(t.last_applied_at);
    }
    out.tags.push_back(std::move(tag));
  }
  out.page.has_more = rows.has_more;
  // The repository pages after a plain tag id; callers see it URL-safe encoded.
  if (rows.has_more && !rows.next_cursor.empty()) {
    // A cursor is handed out only together with has_more. On the last page it stays unset even if
    // the repository supplied one, so a client that follows cursors stops there.
    out.page.next_cursor = base::Base64URLEncode(rows.next_cursor);
  }
  return out;
}

}  // namespace velmora::api
