// Review comments: remarks a developer or an agent pins to something under
// review (a diff range, a markdown block, a code line, an artifact field, a
// quote from an agent's message, an agent's annotation), queued until they are
// delivered to an agent or dismissed.
//
// Delivery as steering is two-step: ClaimDelivery reserves comments for one
// steering request's idempotency key, all or none; SettleDelivery then marks
// them sent or releases them once the outcome is known. Both only touch a
// comment whose user and body still equal the version the sender saw, so an
// edit made after the sender read the comment stops its delivery.
//
//   auto comments = NewReviewCommentRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(comments->ClaimDelivery(ctx, ws, key, versions));
//   VM_ASSIGN_OR_RETURN(std::vector<std::string> retained,
//       comments->SettleDelivery(ctx, versions, /*delivered=*/true, ws, chat, turn, std::nullopt,
//                                key, now, now));
//
// Thread-safety: thread-safe; claims and settlements are transactions on the
// single write connection, so they never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

// A claim found a comment edited, not queued, or claimed by another key.
inline const base::Error ErrReviewCommentDeliveryConflict =
    base::Error::New("review comment changed or already has a delivery");

using ReviewCommentScopeKind = std::string;   // "chat", "project", "artifact"
using ReviewCommentSourceKind = std::string;  // "git_diff", "markdown_block", "code_line",
                                              // "artifact_field", "agent_message_quote",
                                              // "agent_annotation"
using ReviewCommentAuthorType = std::string;  // "user", "agent"
using ReviewCommentStatus = std::string;      // "queued", "sent", "dismissed"

struct ReviewComment {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> project_id;
  std::string user_id;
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
  std::optional<std::string> agent_annotation_id;
  ReviewCommentStatus status;
  std::optional<std::string> sent_turn_id;
  std::optional<std::string> sent_runtime_command_id;
  std::optional<std::string> send_idempotency_key;
  std::optional<std::string> sent_at;
  std::optional<std::string> dismissed_at;
  std::string created_at;
  std::string updated_at;
};

// The comment as the sender saw it.
struct ReviewCommentDeliveryVersion {
  std::string id;
  std::string user_id;
  std::string body;
};

// Optional filters of List; each applies only when set.
struct ReviewCommentListFilter {
  std::optional<ReviewCommentScopeKind> scope_kind;
  std::optional<std::string> chat_id;
  std::optional<std::string> artifact_id;
  std::optional<std::string> workflow_instance_id;  // the comment's artifact's instance
  std::optional<std::string> delivery_chat_id;
  std::optional<ReviewCommentStatus> status;
  std::optional<ReviewCommentSourceKind> source_kind;
  // Paging: at most `limit` rows (0: no bound), and only those after the row
  // with these stored times and id in the list's order, when set.
  int limit = 0;
  struct Position {
    std::string updated_at, created_at, id;
  };
  std::optional<Position> after;
  // Rows stop after the one whose texts (body, excerpt, quote, paths) bring
  // the total to this many bytes or more (0: no bound); the rest is not read.
  size_t max_text_bytes = 0;
};

class ReviewCommentRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  ReviewCommentRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts all columns; the table's checks answer bad data.
  // Failure: "reviewComment.Create(<id>): <cause>".
  base::Status Create(const base::Context& ctx, const ReviewComment& c);
  // By id alone; ErrNotFound when unknown.
  base::Result<ReviewComment> Get(const base::Context& ctx, std::string_view id);
  // The workspace's comments (of `user_id` when not empty) matching the
  // filters, newest update first, then newest creation, then greatest id.
  base::Result<std::vector<ReviewComment>> List(const base::Context& ctx,
                                                std::string_view workspace_id,
                                                std::string_view user_id,
                                                const ReviewCommentListFilter& filter);
  // Replaces the body of any comment of the workspace, whatever its status, and
  // returns it re-read; ErrNotFound when none has the id.
  base::Result<ReviewComment> UpdateBody(const base::Context& ctx, std::string_view workspace_id,
                                         std::string_view id, std::string_view body,
                                         std::string_view updated_at);
  // Dismisses any comment of the workspace and returns it re-read; ErrNotFound
  // when none has the id.
  base::Result<ReviewComment> Dismiss(const base::Context& ctx, std::string_view workspace_id,
                                      std::string_view id, std::string_view at);
  // Marks every listed comment of the workspace sent, all or nothing: when any
  // id names no comment of the workspace, nothing changes and the result is
  // ErrNotFound. An empty list does nothing.
  base::Status MarkSent(const base::Context& ctx, const std::vector<std::string>& ids,
                        std::string_view workspace_id, std::string_view delivery_chat_id,
                        const std::optional<std::string>& sent_turn_id,
                        const std::optional<std::string>& sent_runtime_command_id,
                        std::string_view idempotency_key, std::string_view sent_at,
                        std::string_view updated_at);
  // Reserves every version's comment for `idempotency_key`: each must be
  // queued, unchanged, and unclaimed or claimed by the same key. Otherwise
  // nothing is claimed and the result is ErrReviewCommentDeliveryConflict.
  base::Status ClaimDelivery(const base::Context& ctx, std::string_view workspace_id,
                             std::string_view idempotency_key,
                             const std::vector<ReviewCommentDeliveryVersion>& versions);
  // Delivered: marks every intact claimed comment sent and returns the ids it
  // could not mark (a repeat of itself is not listed). Not delivered: releases
  // every claim of the key and returns only the ids that no longer exist. Any
  // failure rolls the whole call back.
  base::Result<std::vector<std::string>> SettleDelivery(
      const base::Context& ctx, const std::vector<ReviewCommentDeliveryVersion>& versions,
      bool delivered, std::string_view workspace_id, std::string_view delivery_chat_id,
      const std::optional<std::string>& sent_turn_id,
      const std::optional<std::string>& sent_runtime_command_id, std::string_view idempotency_key,
      std::string_view sent_at, std::string_view updated_at);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<ReviewCommentRepository> NewReviewCommentRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
