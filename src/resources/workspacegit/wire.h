// The runner-protocol records of the shared git results, so the runner's git
// service and the server's road without a runner answer through one
// conversion.
//
//   rp::GitStatusResponse reply = StatusResponseFrom(ReadWorkingTreeStatus(ctx, dir));
//
// Thread-safety: pure functions.
#pragma once

#include "resources/workspacegit/diff.h"
#include "resources/workspacegit/history.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/status.h"
#include "runnerproto/git.h"

namespace velmora::workspacegit {

// ok true, and the three lists always present.
runnerproto::GitStatusResponse StatusResponseFrom(const WorkingTreeStatus& st);
// ok true; refs, lanes and edges always present.
runnerproto::GitHistoryResponse HistoryResponseFrom(const HistoryPage& page);
// ok true, is_repo true; the files always present.
runnerproto::GitCommitFilesResponse CommitFilesResponseFrom(const CommitReview& review);
// ok true.
runnerproto::GitDiffResponse DiffResponseFrom(const CommitFileDiff& diff);
runnerproto::GitDiffResponse DiffResponseFrom(const WorkingTreeDiff& diff);

}  // namespace velmora::workspacegit
