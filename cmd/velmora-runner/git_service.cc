#include "git_service.h"

#include "runnertool/gitops/service.h"

namespace velmora::runnermain {

namespace {

namespace rp = runnerproto;

// Forwards each request; the service reports every failure inside its reply.
class GitPort final : public runner::GitService {
 public:
  GitPort() : svc_(gitops::New()) {}

  base::Result<rp::GitChatSummariesResponse> ChatSummaries(
      const base::Context& ctx, const rp::GitChatSummariesRequest& req) override {
    return svc_.ChatSummaries(ctx, req);
  }
  base::Result<rp::GitCommitFilesResponse> CommitFiles(
      const base::Context& ctx, const rp::GitCommitFilesRequest& req) override {
    return svc_.CommitFiles(ctx, req);
  }
  base::Result<rp::GitDiffResponse> Diff(const base::Context& ctx,
                                         const rp::GitDiffRequest& req) override {
    return svc_.Diff(ctx, req);
  }
  base::Result<rp::GitHistoryResponse> History(const base::Context& ctx,
                                               const rp::GitHistoryRequest& req) override {
    return svc_.History(ctx, req);
  }
  base::Result<rp::GitStageResponse> Stage(const base::Context& ctx,
                                           const rp::GitStageRequest& req) override {
    return svc_.Stage(ctx, req);
  }
  base::Result<rp::GitStatusResponse> Status(const base::Context& ctx,
                                             const rp::GitStatusRequest& req) override {
    return svc_.Status(ctx, req);
  }

 private:
  gitops::Service svc_;
};

}  // namespace

std::shared_ptr<runner::GitService> NewGitService() { return std::make_shared<GitPort>(); }

}  // namespace velmora::runnermain
