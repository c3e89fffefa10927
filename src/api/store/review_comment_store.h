// ReviewCommentStore: the review comment operations of the store.
//
//   VM_ASSIGN_OR_RETURN(ReviewComment c, store.CreateReviewComment(ctx, ws_id, req));
//   VM_RETURN_IF_ERROR(store.MarkReviewCommentsSent(ctx, ws_id, {c.id}, sent));
//
// Errors: ErrNotFound for a missing workspace, comment or chat of the
// workspace; ErrConstraintViolation for a blank body or an incomplete quote;
// repository errors (the table's refusals) unchanged.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "api/store/review_comment_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class ReviewCommentStore {
 public:
  virtual ~ReviewCommentStore() = default;

  // A new "queued" comment of the workspace.
  virtual base::Result<ReviewComment> CreateReviewComment(
      const base::Context& ctx, const std::string& workspace_id,
      const CreateReviewCommentRequest& request) = 0;
  // ErrNotFound also for a comment of another workspace.
  virtual base::Result<ReviewComment> GetReviewComment(const base::Context& ctx,
                                                       const std::string& workspace_id,
                                                       const std::string& comment_id) = 0;
  // Newest update first.
  virtual base::Result<std::vector<ReviewComment>> ListReviewComments(
      const base::Context& ctx, const std::string& workspace_id,
      const ReviewCommentListFilter& filter) = 0;
  // Without a body nothing is written; any status can be edited.
  virtual base::Result<ReviewComment> UpdateReviewComment(
      const base::Context& ctx, const std::string& workspace_id, const std::string& comment_id,
      const UpdateReviewCommentRequest& request) = 0;
  virtual base::Result<ReviewComment> DismissReviewComment(const base::Context& ctx,
                                                           const std::string& workspace_id,
                                                           const std::string& comment_id) = 0;
  // Marks the listed comments sent to the delivery chat; ErrNotFound when the
  // chat is not of the workspace or an id names no comment of it.
  virtual base::Status MarkReviewCommentsSent(const base::Context& ctx,
                                              const std::string& workspace_id,
                                              const std::vector<std::string>& comment_ids,
                                              const ReviewCommentsSentRecord& record) = 0;
};

}  // namespace velmora::api
