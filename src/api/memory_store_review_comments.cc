// Review comments of the in-memory store: not built yet; every operation
// answers ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

namespace si = store_interface;
using store_interface::NotImplemented;

// Fails the whole life of a review comment, from creation through update and dismissal to being
// marked as sent, with an error naming the step that was called. No step records anything, so a
// comment has no status here that could limit which call may come next.
base::Result<si::ReviewComment> MemoryStore::CreateReviewComment(
    const base::Context&, const std::string&, const si::CreateReviewCommentRequest&) {
  return base::Fail(NotImplemented("CreateReviewComment"));
}
base::Result<si::ReviewComment> MemoryStore::GetReviewComment(const base::Context&,
                                                              const std::string&,
                                                              const std::string&) {
  return base::Fail(NotImplemented("GetReviewComment"));
}
// The filter is not applied, so a narrow filter and a default one fail alike. A filter that
// matches nothing would be a different answer, namely an empty vector.
base::Result<std::vector<si::ReviewComment>> MemoryStore::ListReviewComments(
    const base::Context&, const std::string&, const si::ReviewCommentListFilter&) {
  return base::Fail(NotImplemented("ListReviewComments"));
}
base::Result<si::ReviewComment> MemoryStore::UpdateReviewComment(
    const base::Context&, const std::string&, const std::string&,
    const si::UpdateReviewCommentRequest&) {
  return base::Fail(NotImplemented("UpdateReviewComment"));
}
base::Result<si::ReviewComment> MemoryStore::DismissReviewComment(const base::Context&,
                                                                  const std::string&,
                                                                  const std::string&) {
  return base::Fail(NotImplemented("DismissReviewComment"));
}
// The ID vector is not walked, so an empty list, duplicates and unknown IDs all give the same
// failure. It holds for the batch as a whole: no comment is marked before the error is returned.
base::Status MemoryStore::MarkReviewCommentsSent(const base::Context&, const std::string&,
                                                 const std::vector<std::string>&,
                                                 const si::ReviewCommentsSentRecord&) {
  return base::Fail(NotImplemented("MarkReviewCommentsSent"));
}

}  // namespace velmora::api
