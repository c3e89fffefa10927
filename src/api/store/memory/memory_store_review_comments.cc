// Review comments of the in-memory store: the same validation as the SQLite
// store, workspace-scoped reads and changes, and an all-or-nothing
// MarkReviewCommentsSent.
//
// Every change runs under review_comments_mu_ so that marking a batch sent
// can first check every id and then change every comment with no other
// change in between; the chat and workspace checks run before the lock is
// taken, since they call other store operations.
#include <algorithm>
#include <mutex>

#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "base/strings.h"

namespace velmora::api {

namespace si = api;
using si::ErrConstraintViolation;
using si::ErrNotFound;
using si::ReviewComment;

namespace {

// An unset string and one of only whitespace count the same.
bool isBlank(const std::optional<std::string>& s) { return !s || base::TrimSpace(*s).empty(); }

// A set filter field must equal the comment's; for the optional ids the
// comment must also have one.
bool matchesText(const std::optional<std::string>& want, const std::string& have) {
  // An unset filter field matches any comment.
  return !want || *want == have;
}
bool matchesOptional(const std::optional<std::string>& want,
                     const std::optional<std::string>& have) {
  // With a wanted id of "c1", a comment without an id does not match; with no wanted id, every
  // comment does.
  return !want || (have && *want == *have);
}

bool reviewCommentMatchesFilter(const ReviewComment& c, const si::ReviewCommentListFilter& f) {
  // No workflow artifacts are held here, so an instance filter resolves to nothing.
  if (f.workflow_instance_id) return false;
  // All set fields must match. A comment created without a user has an empty user_id, so it is
  // found by a filter for the empty string but not by one for a named user.
  return matchesText(f.user_id, c.user_id) && matchesText(f.scope_kind, c.scope_kind) &&
         matchesText(f.status, c.status) && matchesText(f.source_kind, c.source_kind) &&
         matchesOptional(f.chat_id, c.chat_id) && matchesOptional(f.artifact_id, c.artifact_id) &&
         matchesOptional(f.delivery_chat_id, c.delivery_chat_id);
}

}  // namespace

// A chat holds no workspace of its own here; it is reached through the chat's session. A chat that
// is not active or a session that cannot be loaded gives false, which callers turn into
// ErrNotFound.
bool MemoryStore::chatBelongsToWorkspace(const base::Context& ctx, const std::string& chat_id,
                                         const std::string& workspace_id) {
  auto chat = loadActiveChat(chat_id);
  if (!chat) return false;
  auto session = GetSession(ctx, chat->session_id);
  return session && session->workspace_id == workspace_id;
}

base::Result<ReviewComment> MemoryStore::CreateReviewComment(
    const base::Context& ctx, const std::string& workspace_id,
    const si::CreateReviewCommentRequest& req) {
  if (!WorkspaceExists(ctx, workspace_id)) return base::Fail(ErrNotFound);

  // Checks in this order: body, chat scope, delivery chat, quote.
  if (base::TrimSpace(req.body).empty()) return base::Fail(ErrConstraintViolation);
  // A comment scoped to a chat must name one in this workspace; a missing chat id and a foreign
  // chat give the same error. Other scopes skip this check.
  if (req.scope_kind == "chat" &&
      (!req.chat_id || !chatBelongsToWorkspace(ctx, *req.chat_id, workspace_id))) {
    return base::Fail(ErrNotFound);
  }
  // The delivery chat is optional at this point, but when given it is checked whatever the scope.
  if (req.delivery_chat_id && !chatBelongsToWorkspace(ctx, *req.delivery_chat_id, workspace_id)) {
    return base::Fail(ErrNotFound);
  }
  // A quote needs both the message it came from and the quoted text; either one blank is refused.
  if (req.source_kind == "agent_message_quote" &&
      (isBlank(req.quote_message_id) || isBlank(req.quote_text))) {
    return base::Fail(ErrConstraintViolation);
  }

  si::Time now = si::NowUTC();
  ReviewComment c;
  c.id = "review_comment_" + si::NewID();
  c.workspace_id = workspace_id;
  c.user_id = req.user_id.value_or("");
  c.project_id = req.project_id;
  c.scope_kind = req.scope_kind;
  c.chat_id = req.chat_id;
  c.artifact_id = req.artifact_id;
  c.delivery_chat_id = req.delivery_chat_id;
  c.source_kind = req.source_kind;
  c.path = req.path;
  c.side = req.side;
  c.start_line = req.start_line;
  c.end_line = req.end_line;
  c.content_hash = req.content_hash;
  c.excerpt = req.excerpt;
  c.quote_message_id = req.quote_message_id;
  c.quote_part_index = req.quote_part_index;
  c.quote_text = req.quote_text;
  c.artifact_field_path = req.artifact_field_path;
  c.body = req.body;
  // Without an author type the comment counts as written by a user.
  c.author_type = req.author_type.value_or("user");
  c.agent_annotation_id = req.agent_annotation_id;
  // Every comment starts queued; MarkReviewCommentsSent and DismissReviewComment move it on.
  c.status = "queued";
  c.created_at = now;
  c.updated_at = now;
  std::lock_guard lock(review_comments_mu_);
  review_comments_.Store(c.id, c);
  return c;
}

base::Result<ReviewComment> MemoryStore::GetReviewComment(const base::Context&,
                                                          const std::string& workspace_id,
                                                          const std::string& comment_id) {
  auto c = review_comments_.Load(comment_id);
  // A comment of another workspace is reported exactly like a missing one.
  if (!c || c->workspace_id != workspace_id) return base::Fail(ErrNotFound);
  return *c;
}

// Filters, sorts, applies the cursor, then cuts by count and last by text size. The order matters:
// the cursor needs the sorted list, and both cuts must drop comments from the end of what follows
// the cursor.
base::Result<std::vector<ReviewComment>> MemoryStore::ListReviewComments(
    const base::Context& ctx, const std::string& workspace_id,
    const si::ReviewCommentListFilter& filter) {
  if (!WorkspaceExists(ctx, workspace_id)) return base::Fail(ErrNotFound);
  std::vector<ReviewComment> out;
  for (auto& [id, c] : review_comments_.Snapshot()) {
    if (c.workspace_id == workspace_id && reviewCommentMatchesFilter(c, filter)) {
      out.push_back(std::move(c));
    }
  }
  // Newest first; `first` is true when `a` comes before `b`.
  auto first = [](const si::Time& a_updated, const std::string& a_id, const si::Time& b_updated,
                  const std::string& b_id) {
    if (a_updated.instant() != b_updated.instant()) {
      return a_updated.instant() > b_updated.instant();
    }
    // Equal times are ordered by id, descending, so each comment has one fixed place that a cursor
    // can refer to.
    return a_id > b_id;
  };
  std::sort(out.begin(), out.end(), [&](const ReviewComment& a, const ReviewComment& b) {
    return first(a.updated_at, a.id, b.updated_at, b.id);
  });
  // Keeps only what sorts strictly after the cursor. For a cursor (10:00, "b"), the comments
  // (10:00, "a") and (09:59, "z") stay, while (10:00, "b") itself and (10:00, "c") go.
  if (filter.after) {
    std::erase_if(out, [&](const ReviewComment& c) {
      return !first(filter.after->updated_at, filter.after->id, c.updated_at, c.id);
    });
  }
  // A limit of zero or less means no limit on the count.
  if (filter.limit > 0 && out.size() > static_cast<size_t>(filter.limit)) {
    out.resize(static_cast<size_t>(filter.limit));
  }
  if (filter.max_text_bytes > 0) {
    size_t text_bytes = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const ReviewComment& c = out[i];
      text_bytes += c.body.size() + c.excerpt.value_or("").size() +
                    c.quote_text.value_or("").size() + c.path.value_or("").size() +
                    c.artifact_field_path.value_or("").size();
      // The comment that reaches the budget is still kept, so a non-empty list never becomes empty
      // here. With a budget of 100 and sizes 40, 70 and 10, the totals run 40, 110, and the first
      // two are returned.
      if (text_bytes >= filter.max_text_bytes) {
        out.resize(i + 1);
        break;
      }
    }
  }
  return out;
}

base::Result<ReviewComment> MemoryStore::UpdateReviewComment(
    const base::Context&, const std::string& workspace_id, const std::string& comment_id,
    const si::UpdateReviewCommentRequest& req) {
  std::lock_guard lock(review_comments_mu_);
  auto current = review_comments_.Load(comment_id);
  // The workspace is checked on a loaded copy because the update below goes by comment id alone;
  // the lock keeps other changes out between the two.
  if (!current || current->workspace_id != workspace_id) return base::Fail(ErrNotFound);
  // A body that is given but blank is refused; an absent body is allowed and leaves the text as it
  // is.
  if (req.body && base::TrimSpace(*req.body).empty()) return base::Fail(ErrConstraintViolation);
  si::Time now = si::NowUTC();
  auto updated = review_comments_.Update(comment_id, [&](ReviewComment& c) {
    if (req.body) c.body = *req.body;
    // Set even when no body was given, which moves the comment to the front of ListReviewComments.
    c.updated_at = now;
  });
  if (!updated) return base::Fail(ErrNotFound);
  return *updated;
}

base::Result<ReviewComment> MemoryStore::DismissReviewComment(const base::Context&,
                                                              const std::string& workspace_id,
                                                              const std::string& comment_id) {
  std::lock_guard lock(review_comments_mu_);
  auto current = review_comments_.Load(comment_id);
  if (!current || current->workspace_id != workspace_id) return base::Fail(ErrNotFound);
  si::Time now = si::NowUTC();
  // The current status is not looked at, so dismissing again succeeds and renews both times.
  auto updated = review_comments_.Update(comment_id, [&](ReviewComment& c) {
    c.status = "dismissed";
    c.dismissed_at = now;
    c.updated_at = now;
  });
  if (!updated) return base::Fail(ErrNotFound);
  return *updated;
}

// Marks a batch as delivered to one chat, under a single lock for check and change. An empty id
// list passes once the workspace and chat checks do, and changes nothing.
base::Status MemoryStore::MarkReviewCommentsSent(const base::Context& ctx,
                                                 const std::string& workspace_id,
                                                 const std::vector<std::string>& comment_ids,
                                                 const si::ReviewCommentsSentRecord& record) {
  if (!WorkspaceExists(ctx, workspace_id) || record.delivery_chat_id.empty() ||
      !chatBelongsToWorkspace(ctx, record.delivery_chat_id, workspace_id)) {
    return base::Fail(ErrNotFound);
  }
  // One time is taken for the whole batch, so its comments share sent_at and updated_at and are
  // listed among themselves by id.
  si::Time sent = record.sent_at ? *record.sent_at : si::NowUTC();

  std::lock_guard lock(review_comments_mu_);
  // Every id is checked before any comment changes: one unknown id marks none.
  for (const auto& id : comment_ids) {
    auto c = review_comments_.Load(id);
    if (!c || c->workspace_id != workspace_id) return base::Fail(ErrNotFound);
  }
  for (const auto& id : comment_ids) {
    // An id that appears twice is written twice with the same values, which changes nothing
    // further. The delivery chat replaces any chosen when the comment was created.
    review_comments_.Update(id, [&](ReviewComment& c) {
      c.status = "sent";
      c.delivery_chat_id = record.delivery_chat_id;
      c.sent_turn_id = record.sent_turn_id;
      c.sent_runtime_command_id = record.sent_runtime_command_id;
      c.send_idempotency_key = record.send_idempotency_key;
      c.sent_at = sent;
      c.updated_at = sent;
    });
  }
  return base::Ok();
}

}  // namespace velmora::api
