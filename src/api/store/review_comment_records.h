// Review comments: notes pinned to a diff line, a document block, an artifact
// field or a quoted passage of an agent's answer, queued until a chat turn
// carries them, and the requests and filters of their operations.
//
//   CreateReviewCommentRequest req{.scope_kind = "chat", .chat_id = chat_id,
//                                  .source_kind = "code_line", .body = "rename this"};
//   req.user_id = user_id;
//   VM_ASSIGN_OR_RETURN(ReviewComment c, store.CreateReviewComment(ctx, ws_id, req));
//   nlohmann::ordered_json j = c;   // {"id":"review_comment_...","workspace_id":...}
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "api/store/time.h"

namespace velmora::api {

using ReviewCommentScopeKind = std::string;   // "chat", "project", "artifact"
using ReviewCommentSourceKind = std::string;  // "git_diff", "markdown_block", "code_line",
                                              // "artifact_field", "agent_message_quote",
                                              // "agent_annotation"
using ReviewCommentAuthorType = std::string;  // "user", "agent"
using ReviewCommentStatus = std::string;      // "queued", "sent", "dismissed"

// A review comment; optional members are left out of JSON when absent.
struct ReviewComment {
  std::string id;  // "review_comment_" + ULID
  std::string workspace_id;
  std::string user_id;  // "" when none was given
  std::optional<std::string> project_id;
  ReviewCommentScopeKind scope_kind;
  std::optional<std::string> chat_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> delivery_chat_id;
  ReviewCommentSourceKind source_kind;
  std::optional<std::string> path;
  std::optional<std::string> side;
  std::optional<int64_t> start_line;
  std::optional<int64_t> end_line;
  std::optional<std::string> content_hash;
  std::optional<std::string> excerpt;
  std::optional<std::string> quote_message_id;
  std::optional<int64_t> quote_part_index;
  std::optional<std::string> quote_text;
  std::optional<std::string> artifact_field_path;
  std::string body;
  ReviewCommentAuthorType author_type;
  std::optional<std::string> agent_annotation_id;  // unique within a workspace
  ReviewCommentStatus status;
  std::optional<std::string> sent_turn_id;
  std::optional<std::string> sent_runtime_command_id;
  std::optional<std::string> send_idempotency_key;
  std::optional<Time> sent_at;
  std::optional<Time> dismissed_at;
  Time created_at;
  Time updated_at;
};

struct CreateReviewCommentRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> user_id;  // not in JSON: the caller sets the requesting user
  ReviewCommentScopeKind scope_kind;
  std::optional<std::string> chat_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> delivery_chat_id;
  ReviewCommentSourceKind source_kind;
  std::optional<std::string> path;
  std::optional<std::string> side;
  std::optional<int64_t> start_line;
  std::optional<int64_t> end_line;
  std::optional<std::string> content_hash;
  std::optional<std::string> excerpt;
  std::optional<std::string> quote_message_id;
  std::optional<std::string> quote_turn_id;  // resolved by the caller; never stored
  std::optional<int64_t> quote_part_index;
  std::optional<std::string> quote_text;
  std::optional<std::string> artifact_field_path;
  std::string body;
  std::optional<ReviewCommentAuthorType> author_type;  // "user" when absent
  std::optional<std::string> agent_annotation_id;
};

struct UpdateReviewCommentRequest {
  std::optional<std::string> body;  // absent: nothing changes
};

// A place in the list's order (update time, creation time, id, each newest or
// highest first): a page continues with the comments after it.
struct ReviewCommentListPosition {
  Time updated_at;
  Time created_at;
  std::string id;
};

// Every member is optional; a set one must match.
struct ReviewCommentListFilter {
  std::optional<std::string> user_id;  // not in JSON: the caller sets it
  std::optional<ReviewCommentScopeKind> scope_kind;
  std::optional<std::string> chat_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> delivery_chat_id;
  std::optional<ReviewCommentStatus> status;
  std::optional<ReviewCommentSourceKind> source_kind;
  // Paging, not filters: at most `limit` comments (0: no bound), those after
  // `after` when set, and no comment past the one whose texts (body,
  // excerpt, quote, paths) bring the list's total to `max_text_bytes` or more
  // (0: no bound).
  int limit = 0;
  std::optional<ReviewCommentListPosition> after;
  size_t max_text_bytes = 0;
};

// The delivery that MarkReviewCommentsSent records on each comment.
struct ReviewCommentsSentRecord {
  std::string delivery_chat_id;
  std::optional<std::string> sent_turn_id;
  std::optional<std::string> sent_runtime_command_id;
  std::string send_idempotency_key;
  std::optional<Time> sent_at;  // now when absent
};

void to_json(nlohmann::ordered_json& j, const ReviewComment& v);

}  // namespace velmora::api
