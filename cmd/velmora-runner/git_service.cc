#include "git_service.h"

#include "runnertool/gitops/service.h"

namespace velmora::runnermain {

namespace {

namespace rp = runnerproto;

// The answer of an operation this runner does not offer yet: a refusal in
// the reply, so the server maps it like any other git failure.
rp::OperationResult notOffered(std::string_view what) {
  return {.ok = false,
          .error = std::string(what) + " is not available on this runner",
          .error_code = "git_failed",
          .unsupported = true};
}

// Forwards each request; the service reports every failure inside its reply.
class GitPort final : public runner::GitService {
 public:
  GitPort() : svc_(gitops::New()) {}

  base::Result<rp::GitChatSummariesResponse> ChatSummaries(
      const base::Context& ctx, const rp::GitChatSummariesRequest& req) override {
    return svc_.ChatSummaries(ctx, req);
  }
  base::Result<rp::GitCommitFilesResponse> CommitFiles(const base::Context&,
                                                       const rp::GitCommitFilesRequest&) override {
    return rp::GitCommitFilesResponse{.operation_result = notOffered("git commit files")};
  }
  base::Result<rp::GitDiffResponse> Diff(const base::Context&, const rp::GitDiffRequest&) override {
    return rp::GitDiffResponse{.operation_result = notOffered("git diff")};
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
