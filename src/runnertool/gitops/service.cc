/*
 * Turns each git request into a reply by opening or reading the directory in its `workdir_hint`,
 * running the matching workspacegit call and converting the outcome. Nothing about a repository is
 * kept between requests, so each reply reflects the disk at that moment. Errors from workspacegit
 * calls get their code from GitErrorCode, while staging also consults `guard_` before it touches
 * the repository. Status and stage replies share `status_room_` as their size bound.
 */
#include "runnertool/gitops/service.h"

#include <set>

#include "base/strings.h"
#include "resources/workspacegit/history.h"
#include "resources/workspacegit/wire.h"

namespace velmora::gitops {

namespace {

// Only the result is filled in. The status lists stay unset, which lets a client tell a refusal
// from a tree with no changes.
rp::GitStageResponse stageFailure(std::string error, std::string code) {
  rp::GitStageResponse out;
  out.git_status_response.operation_result = {
      .ok = false, .error = std::move(error), .error_code = std::move(code)};
  return out;
}

}  // namespace

Service::Service() : guard_(capabilityguard::New({std::string(rp::kCapabilityGitWrite)})) {}

Service New(const std::vector<Option>& options) {
  Service svc;
  // Options run on a service that already has its default guard and room, in list order, so a
  // later one overrides an earlier one.
  for (const Option& o : options) o(svc);
  return svc;
}

std::string GitErrorCode(const base::Error& err) {
  if (base::Is(err, workspacegit::ErrCommitUnavailable) ||
      base::Is(err, workspacegit::ErrFileNotChangedByCommit) ||
      base::Is(err, workspacegit::ErrPathNotInRepository)) {
    return "not_found";
  }
  if (base::Is(err, workspacegit::ErrInvalidGitPath)) return "invalid_path";
  if (base::Is(err, workspacegit::ErrRepositoryRootRequired)) return "path_required";
  // An error that matches none of the above ends here, so a new fixed error needs its own test
  // before clients can tell it apart.
  return "git_failed";
}

using workspacegit::StatusResponseFrom;

rp::GitStatusResponse Service::statusReply(const base::Context& ctx,
                                           const rp::GitStatusRequest& req) const {
  return StatusResponseFrom(workspacegit::ReadWorkingTreeStatus(ctx, req.project.workdir_hint),
                            status_room_);
}

rp::GitStageResponse Service::stageReply(const base::Context& ctx,
                                         const rp::GitStageRequest& req) const {
  // The paths first, so a path climbing out is refused before anything
  // else is looked at.
  auto paths = workspacegit::NormalizeMutationPaths(req.paths.value_or(std::vector<std::string>{}));
  // The text is the same for a missing list, an empty one and a path that is refused.
  if (!paths) return stageFailure("at least one path is required", "invalid_path");
  rp::OperationResult allowed =
      guard_.Check(rp::kCapabilityGitWrite, req.scope, req.lease, /*lease_required=*/true);
  if (!allowed.ok) {
    rp::GitStageResponse out;
    // The guard's result is passed on whole, so its own code reaches the client without going
    // through GitErrorCode.
    out.git_status_response.operation_result = allowed;
    return out;
  }
  auto repo = workspacegit::NewRepository(req.project.workdir_hint);
  if (!repo) return stageFailure(repo.error().message(), GitErrorCode(repo.error()));
  // IsWorkTree answers yes or no and gives no error to map, so the code is written out here.
  if (!repo->IsWorkTree(ctx)) return stageFailure("not a git repository", "not_git_repo");
  if (auto done = repo->Stage(ctx, *paths, req.stage); !done) {
    return stageFailure(done.error().message(), GitErrorCode(done.error()));
  }
  // Read after Stage has succeeded, so the reply shows the new index. It covers the whole tree,
  // not just the requested paths.
  return {.git_status_response = StatusResponseFrom(
              workspacegit::ReadWorkingTreeStatus(ctx, req.project.workdir_hint), status_room_)};
}

rp::GitChatSummariesResponse Service::chatSummariesReply(
    const base::Context& ctx, const rp::GitChatSummariesRequest& req) const {
  rp::GitChatSummariesResponse out;
  out.operation_result.ok = true;
  // Makes the list present even when the request has no items.
  out.summaries.emplace();
  for (const rp::GitChatSummaryItem& item :
       req.items.value_or(std::vector<rp::GitChatSummaryItem>{})) {
    rp::GitChatSummary s{.chat_id = item.chat_id};
    // Only the repository test of a status is needed here.
    auto repo = workspacegit::NewRepository(item.project.workdir_hint);
    // A root that cannot be opened and a plain directory are treated alike: the item keeps its
    // place in the list with zero counts, and its activity is ignored.
    if (!repo || !repo->IsWorkTree(ctx)) {
      out.summaries->push_back(std::move(s));
      continue;
    }
    s.is_repo = true;
    // Holds distinct trimmed paths, so "a" and " a " count as one file while the line counts of
    // both entries are still added.
    std::set<std::string, std::less<>> files;
    for (const rp::GitChatActivityEntry& e : item.activity) {
      std::string path = base::Trimmed(e.path);
      // Skipped before the sums, so the line counts of a blank path are dropped too.
      if (path.empty()) continue;
      files.insert(path);
      if (e.insertions) s.insertions += *e.insertions;
      if (e.deletions) s.deletions += *e.deletions;
      // Set by the presence of a count, not its size: a reported zero still makes the metrics
      // available.
      if (e.insertions || e.deletions) s.line_metrics_available = true;
    }
    s.files_changed = static_cast<int64_t>(files.size());
    out.summaries->push_back(std::move(s));
  }
  return out;
}

rp::GitHistoryResponse Service::historyReply(const base::Context& ctx,
                                             const rp::GitHistoryRequest& req) const {
  auto page = workspacegit::ReadHistoryPage(ctx, req.project.workdir_hint, req.all, req.cursor,
                                            workspacegit::HistoryPageSize(req.limit));
  if (!page) {
    return {.operation_result = {.ok = false,
                                 .error = page.error().message(),
                                 .error_code = GitErrorCode(page.error())}};
  }
  return workspacegit::HistoryResponseFrom(*page);
}

rp::GitCommitFilesResponse Service::commitFilesReply(const base::Context& ctx,
                                                     const rp::GitCommitFilesRequest& req) const {
  rp::GitCommitFilesResponse out{.operation_result = {.ok = true}};
  out.files.emplace();
  auto repo = workspacegit::NewRepository(req.project.workdir_hint);
  // Unlike staging, a directory that is no repository is a success here, with an empty file list.
  if (!repo || !repo->IsWorkTree(ctx)) return out;
  auto review = repo->ReviewCommit(ctx, req.oid);
  if (!review) {
    return {.operation_result = {.ok = false,
                                 .error = review.error().message(),
                                 .error_code = GitErrorCode(review.error())}};
  }
  return workspacegit::CommitFilesResponseFrom(*review);
}

rp::GitDiffResponse Service::diffReply(const base::Context& ctx,
                                       const rp::GitDiffRequest& req) const {
  auto fail = [](const base::Error& err) {
    return rp::GitDiffResponse{
        .operation_result = {.ok = false, .error = err.message(), .error_code = GitErrorCode(err)}};
  };
  // A commit id takes precedence: `staged` is not read on this branch, and the path goes to
  // ReviewFileDiff as sent.
  if (!req.commit_oid.empty()) {
    auto repo = workspacegit::NewRepository(req.project.workdir_hint);
    if (!repo) return fail(repo.error());
    auto diff = repo->ReviewFileDiff(ctx, req.commit_oid, req.path);
    if (!diff) return fail(diff.error());
    return workspacegit::DiffResponseFrom(*diff);
  }
  // Uses the same path rules as staging, with a list of one. The front() below relies on a
  // successful result never being empty.
  auto cleaned = workspacegit::NormalizeMutationPaths({req.path});
  if (!cleaned) {
    rp::GitDiffResponse out = fail(workspacegit::ErrInvalidGitPath);
    // There is no cleaned form to report, so the client gets back the path it sent.
    out.path = req.path;
    return out;
  }
  return workspacegit::DiffResponseFrom(workspacegit::ReadWorkingTreeDiff(
      ctx, req.project.workdir_hint, cleaned->front(), req.staged));
}

}  // namespace velmora::gitops
