// Review comments of the SQLite store: validation and workspace scope checks
// over the review comment repository.
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/message_rows.h"
#include "api/store/sqlite/sqlite_store.h"
#include "api/store/sqlite/sqlite_store_chat_rows.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/chat_repository.h"
#include "storage/errors.h"
#include "storage/review_comment_repository.h"
#include "storage/session_repository.h"
#include "storage/workspace_repository.h"

namespace velmora::api {

namespace si = api;

using chat_rows::mapNotFound;

namespace {

// Unset, "" and "  " all count as blank. The unset test comes first because dereferencing an empty
// optional is undefined.
bool isBlank(const std::optional<std::string>& s) { return !s || base::TrimSpace(*s).empty(); }

// Copies field by field. sent_at and dismissed_at may be absent and go through the optional
// parser, while the created and updated times are expected on every row.
si::ReviewComment storageReviewCommentToAPI(const storage::ReviewComment& r) {
  si::ReviewComment c;
  c.id = r.id;
  c.workspace_id = r.workspace_id;
  c.user_id = r.user_id;
  c.project_id = r.project_id;
  c.scope_kind = r.scope_kind;
  c.chat_id = r.chat_id;
  c.artifact_id = r.artifact_id;
  c.delivery_chat_id = r.delivery_chat_id;
  c.source_kind = r.source_kind;
  c.path = r.path;
  c.side = r.side;
  c.start_line = r.start_line;
  c.end_line = r.end_line;
  c.content_hash = r.content_hash;
  c.excerpt = r.excerpt;
  c.quote_message_id = r.quote_message_id;
  c.quote_part_index = r.quote_part_index;
  c.quote_text = r.quote_text;
  c.artifact_field_path = r.artifact_field_path;
  c.body = r.body;
  c.author_type = r.author_type;
  c.agent_annotation_id = r.agent_annotation_id;
  c.status = r.status;
  c.sent_turn_id = r.sent_turn_id;
  c.sent_runtime_command_id = r.sent_runtime_command_id;
  c.send_idempotency_key = r.send_idempotency_key;
  c.sent_at = parseOptionalTime(r.sent_at);
  c.dismissed_at = parseOptionalTime(r.dismissed_at);
  c.created_at = si::ParseStoredTime(r.created_at);
  c.updated_at = si::ParseStoredTime(r.updated_at);
  return c;
}

// filter.user_id is not carried over here; ListReviewComments passes it to the repository as a
// separate argument.
storage::ReviewCommentListFilter storageReviewCommentListFilter(
    const si::ReviewCommentListFilter& f) {
  storage::ReviewCommentListFilter out;
  out.scope_kind = f.scope_kind;
  out.chat_id = f.chat_id;
  out.artifact_id = f.artifact_id;
  out.workflow_instance_id = f.workflow_instance_id;
  out.delivery_chat_id = f.delivery_chat_id;
  out.status = f.status;
  out.source_kind = f.source_kind;
  out.limit = f.limit;
  out.max_text_bytes = f.max_text_bytes;
  // The position to continue after consists of three values that belong together. The times are
  // turned into text like that in the stored columns, and the id can separate comments whose two
  // times are equal, which whole-second text makes likely.
  if (f.after) {
    out.after = storage::ReviewCommentListFilter::Position{
        .updated_at = base::FormatTimeText(f.after->updated_at.instant()),
        .created_at = base::FormatTimeText(f.after->created_at.instant()),
        .id = f.after->id};
  }
  return out;
}

}  // namespace

// A chat is placed through its session: the chat row gives the session id, and the session gives
// the workspace id to compare. Creating a comment and marking comments sent both rely on this to
// keep chats of other workspaces out.
bool SQLiteStore::chatBelongsToWorkspace(const base::Context& ctx, const std::string& chat_id,
                                         const std::string& workspace_id) {
  // The chat row and its session decide; the chat's messages are not needed.
  auto chat = chats_->GetByID(ctx, chat_id);  // archived chats are not found
  if (!chat) return false;
  auto session = sessions_->GetByID(ctx, chat->session_id);  // nor deleted sessions
  if (!session) return false;
  return session->workspace_id == workspace_id;
}

base::Result<si::ReviewComment> SQLiteStore::CreateReviewComment(
    const base::Context& ctx, const std::string& workspace_id,
    const si::CreateReviewCommentRequest& req) {
  if (!workspaces_->GetByID(ctx, workspace_id)) return base::Fail(si::ErrNotFound);

  // Checks in this order: body, chat scope, delivery chat, quote.
  if (base::TrimSpace(req.body).empty()) return base::Fail(si::ErrConstraintViolation);
  // The order inside the condition matters: isBlank must rule out an unset chat_id before it is
  // dereferenced. Other scope kinds skip this check, and their chat_id is stored as given.
  if (req.scope_kind == "chat" &&
      (isBlank(req.chat_id) || !chatBelongsToWorkspace(ctx, *req.chat_id, workspace_id))) {
    return base::Fail(si::ErrNotFound);
  }
  // An unset delivery chat is fine at this stage, since MarkReviewCommentsSent names one later. If
  // it is set, it must belong to this workspace.
  if (req.delivery_chat_id && !chatBelongsToWorkspace(ctx, *req.delivery_chat_id, workspace_id)) {
    return base::Fail(si::ErrNotFound);
  }
  // A quote needs both the message it came from and its text; quote_part_index stays optional.
  if (req.source_kind == "agent_message_quote" &&
      (isBlank(req.quote_message_id) || isBlank(req.quote_text))) {
    return base::Fail(si::ErrConstraintViolation);
  }

  std::string now = si::NowUTCString();
  storage::ReviewComment row;
  row.id = "review_comment_" + si::NewID();
  row.workspace_id = workspace_id;
  row.project_id = req.project_id;
  // An absent user becomes empty text, the same value ListReviewComments passes when its filter
  // names no user.
  row.user_id = req.user_id.value_or("");
  row.scope_kind = req.scope_kind;
  row.chat_id = req.chat_id;
  row.artifact_id = req.artifact_id;
  row.delivery_chat_id = req.delivery_chat_id;
  row.source_kind = req.source_kind;
  row.path = req.path;
  row.side = req.side;
  row.start_line = req.start_line;
  row.end_line = req.end_line;
  row.content_hash = req.content_hash;
  row.excerpt = req.excerpt;
  row.quote_message_id = req.quote_message_id;
  row.quote_part_index = req.quote_part_index;
  row.quote_text = req.quote_text;
  row.artifact_field_path = req.artifact_field_path;
  row.body = req.body;
  // Comments count as written by a user unless the request names another author type.
  row.author_type = req.author_type.value_or("user");
  row.agent_annotation_id = req.agent_annotation_id;
  // A new comment starts out queued whatever the request holds. The sent and dismissed fields are
  // left unset here, because they belong to the later steps below.
  row.status = "queued";
  row.created_at = now;
  row.updated_at = now;
  if (auto st = review_comments_->Create(ctx, row); !st) {
    // An artifact or project that is not there is the caller's mistake.
    if (storage::isForeignKeyConstraintError(st.error())) {
      return base::Fail(si::ErrConstraintViolation);
    }
    return base::Fail(st.error());
  }
  // Built from the row just written, without a second read.
  return storageReviewCommentToAPI(row);
}

base::Result<si::ReviewComment> SQLiteStore::GetReviewComment(const base::Context& ctx,
                                                              const std::string& workspace_id,
                                                              const std::string& comment_id) {
  auto row = review_comments_->Get(ctx, comment_id);
  if (!row) return base::Fail(mapNotFound(row.error()));
  // The row is fetched by id alone, so this comparison is what limits the read to the workspace. A
  // comment from elsewhere looks the same as a missing one.
  if (row->workspace_id != workspace_id) return base::Fail(si::ErrNotFound);
  return storageReviewCommentToAPI(*row);
}

base::Result<std::vector<si::ReviewComment>> SQLiteStore::ListReviewComments(
    const base::Context& ctx, const std::string& workspace_id,
    const si::ReviewCommentListFilter& filter) {
  if (!workspaces_->GetByID(ctx, workspace_id)) return base::Fail(si::ErrNotFound);
  // The workspace id is passed separately from the filter, so no filter setting can widen the list
  // beyond this workspace.
  VM_ASSIGN_OR_RETURN(std::vector<storage::ReviewComment> rows,
                      review_comments_->List(ctx, workspace_id, filter.user_id.value_or(""),
                                             storageReviewCommentListFilter(filter)));
  std::vector<si::ReviewComment> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(storageReviewCommentToAPI(r));
  return out;
}

base::Result<si::ReviewComment> SQLiteStore::UpdateReviewComment(
    const base::Context& ctx, const std::string& workspace_id, const std::string& comment_id,
    const si::UpdateReviewCommentRequest& req) {
  // The comment itself is discarded; the call is there to stop on a missing comment or one from
  // another workspace before any write.
  VM_RETURN_IF_ERROR(GetReviewComment(ctx, workspace_id, comment_id));
  // With no body there is nothing to change, so the stored comment is returned and its updated_at
  // does not move.
  if (!req.body) return GetReviewComment(ctx, workspace_id, comment_id);
  // The workspace id goes along with the write as well, and the returned row already holds the new
  // body and time.
  auto row =
      review_comments_->UpdateBody(ctx, workspace_id, comment_id, *req.body, si::NowUTCString());
  if (!row) return base::Fail(mapNotFound(row.error()));
  return storageReviewCommentToAPI(*row);
}

base::Result<si::ReviewComment> SQLiteStore::DismissReviewComment(const base::Context& ctx,
                                                                  const std::string& workspace_id,
                                                                  const std::string& comment_id) {
  // Unlike the body update there is no read first: the workspace id travels with the write, and a
  // not-found error from the repository is mapped for the caller.
  auto row = review_comments_->Dismiss(ctx, workspace_id, comment_id, si::NowUTCString());
  if (!row) return base::Fail(mapNotFound(row.error()));
  return storageReviewCommentToAPI(*row);
}

// Records one delivery for a whole batch: all the comments share the same chat, turn, command,
// idempotency key and time.
base::Status SQLiteStore::MarkReviewCommentsSent(const base::Context& ctx,
                                                 const std::string& workspace_id,
                                                 const std::vector<std::string>& comment_ids,
                                                 const si::ReviewCommentsSentRecord& record) {
  // Here the delivery chat is required, though it is optional at creation. An empty id is refused
  // without a look-up.
  if (record.delivery_chat_id.empty() ||
      !chatBelongsToWorkspace(ctx, record.delivery_chat_id, workspace_id)) {
    return base::Fail(si::ErrNotFound);
  }
  // A sent time given by the caller wins; the clock is read only when there is none.
  si::Time sent = record.sent_at ? *record.sent_at : si::NowUTC();
  std::string sent_text = base::FormatTimeText(sent.instant());  // UTC, whole seconds
  // The last two arguments are the same text, so both times handed to the repository agree
  // exactly.
  auto st = review_comments_->MarkSent(ctx, comment_ids, workspace_id, record.delivery_chat_id,
                                       record.sent_turn_id, record.sent_runtime_command_id,
                                       record.send_idempotency_key, sent_text, sent_text);
  if (!st) return base::Fail(mapNotFound(st.error()));
  return base::Ok();
}

}  // namespace velmora::api
