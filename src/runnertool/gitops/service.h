// The runner's git service: the working tree's status with line counts,
// staging and unstaging under a "git.write" lease, and per-chat change
// summaries, for the work directory named by each request's project.
//
// Refusals and failures travel in the reply's OperationResult with one of
// the git error codes ("invalid_path", "path_required", "not_git_repo",
// "git_failed", "not_found") or the capability guard's; the methods never
// fail on their own. A directory outside a work tree is `is_repo` false.
// It is the runner client's runner::GitService.
//
//   gitops::Service svc = gitops::New();
//   rp::GitStatusResponse st = svc.Status(ctx, req).value();
//
// Thread-safety: immutable after New; any number of requests at once (two
// stage requests on one directory are not serialised).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "resources/workspacegit/status.h"
#include "resources/workspacegit/wire.h"
#include "runner/services/services.h"
#include "runnerproto/git.h"
#include "runnertool/capabilityguard/guard.h"

namespace velmora::gitops {

namespace rp = runnerproto;

class Service;
using Option = std::function<void(Service&)>;

// What a status reply may take of the runner's message to the server: the
// message's bounds less the JSON-RPC envelope around the result
// ({"jsonrpc":"2.0","id":…,"result":…} with the server's numeric id) and
// what the runner adds to the result head after the service (an audit id
// and a duration), with room to spare.
inline constexpr workspacegit::ReplyRoom kStatusReplyRoom{
    .values = rp::kMaxRunnerMessageValues - 64, .bytes = rp::kMaxRunnerMessageBytes - 4096};

class Service : public runner::GitService {
 public:
  // Never a refusal: outside a repository is_repo is false. A status larger
  // than the reply room carries the leading entries of its lists and says
  // `truncated`.
  base::Result<rp::GitStatusResponse> Status(const base::Context& ctx,
                                             const rp::GitStatusRequest& req) override {
    return statusReply(ctx, req);
  }
  // Checks, in order: the paths, the lease, the root, the work tree; then
  // git. On success the reply is the fresh status, cut as Status cuts it.
  base::Result<rp::GitStageResponse> Stage(const base::Context& ctx,
                                           const rp::GitStageRequest& req) override {
    return stageReply(ctx, req);
  }
  // One page of the history with its graph; git failures are refusals.
  base::Result<rp::GitHistoryResponse> History(const base::Context& ctx,
                                               const rp::GitHistoryRequest& req) override {
    return historyReply(ctx, req);
  }
  // The files one commit changed, against its first parent.
  base::Result<rp::GitCommitFilesResponse> CommitFiles(
      const base::Context& ctx, const rp::GitCommitFilesRequest& req) override {
    return commitFilesReply(ctx, req);
  }
  // Both sides of one file: of a commit with `commit_oid`, else HEAD against
  // the index (`staged`) or the work tree.
  base::Result<rp::GitDiffResponse> Diff(const base::Context& ctx,
                                         const rp::GitDiffRequest& req) override {
    return diffReply(ctx, req);
  }
  // One summary per item, in order; never a refusal.
  base::Result<rp::GitChatSummariesResponse> ChatSummaries(
      const base::Context& ctx, const rp::GitChatSummariesRequest& req) override {
    return chatSummariesReply(ctx, req);
  }

  void set_guard(capabilityguard::Guard guard) { guard_ = std::move(guard); }
  // kStatusReplyRoom unless set.
  void set_status_reply_room(workspacegit::ReplyRoom room) { status_room_ = room; }

 private:
  // The replies; a failure is always inside the reply, never an error.
  rp::GitStatusResponse statusReply(const base::Context& ctx,
                                    const rp::GitStatusRequest& req) const;
  rp::GitStageResponse stageReply(const base::Context& ctx, const rp::GitStageRequest& req) const;
  rp::GitHistoryResponse historyReply(const base::Context& ctx,
                                      const rp::GitHistoryRequest& req) const;
  rp::GitCommitFilesResponse commitFilesReply(const base::Context& ctx,
                                              const rp::GitCommitFilesRequest& req) const;
  rp::GitDiffResponse diffReply(const base::Context& ctx, const rp::GitDiffRequest& req) const;
  rp::GitChatSummariesResponse chatSummariesReply(const base::Context& ctx,
                                                  const rp::GitChatSummariesRequest& req) const;

  friend Service New(const std::vector<Option>& options);
  Service();
  capabilityguard::Guard guard_;
  workspacegit::ReplyRoom status_room_ = kStatusReplyRoom;
};

Service New(const std::vector<Option>& options = {});

// The error code of a git failure; the fixed errors are recognised through
// any wrapping.
std::string GitErrorCode(const base::Error& err);

}  // namespace velmora::gitops
