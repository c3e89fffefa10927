// The runner-protocol records of the shared git results, so the runner's git
// service and the server's road without a runner answer through one
// conversion.
//
//   rp::GitStatusResponse reply = StatusResponseFrom(ReadWorkingTreeStatus(ctx, dir));
//   // The same, its lists cut to what one runner message carries:
//   reply = StatusResponseFrom(ReadWorkingTreeStatus(ctx, dir), room);
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>

#include "resources/workspacegit/diff.h"
#include "resources/workspacegit/history.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/status.h"
#include "runnerproto/git.h"

namespace velmora::workspacegit {

// What one reply may take of a message: values and object members as
// base::JSONLimits counts them, and bytes, of the encoded result.
struct ReplyRoom {
  size_t values = 0;
  size_t bytes = 0;
};

// ok true, and the three lists always present.
runnerproto::GitStatusResponse StatusResponseFrom(const WorkingTreeStatus& st);
// The same within `room`: a reply that would take more keeps the leading
// entries of each list, the same number in each (a shorter list keeps all
// of its own), the largest number that fits, and says `truncated`. The
// counts stay those of the whole status. Linear in the entries.
runnerproto::GitStatusResponse StatusResponseFrom(WorkingTreeStatus st, const ReplyRoom& room);
// ok true; refs, lanes and edges always present.
runnerproto::GitHistoryResponse HistoryResponseFrom(const HistoryPage& page);
// ok true, is_repo true; the files always present.
runnerproto::GitCommitFilesResponse CommitFilesResponseFrom(const CommitReview& review);
// ok true.
runnerproto::GitDiffResponse DiffResponseFrom(const CommitFileDiff& diff);
runnerproto::GitDiffResponse DiffResponseFrom(const WorkingTreeDiff& diff);

}  // namespace velmora::workspacegit
