#include "runnertool/gitops/service.h"

#include <set>

#include "base/strings.h"

namespace velmora::gitops {

namespace {

rp::GitFileEntry wireEntry(const workspacegit::StatusEntry& e) {
  return {.path = e.path, .status = e.status, .insertions = e.insertions, .deletions = e.deletions};
}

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
  for (const Option& o : options) o(svc);
  return svc;
}

std::string GitErrorCode(const base::Error& err) {
  if (base::Is(err, workspacegit::ErrCommitUnavailable) ||
      base::Is(err, workspacegit::ErrFileNotChangedByCommit)) {
    return "not_found";
  }
  if (base::Is(err, workspacegit::ErrInvalidGitPath)) return "invalid_path";
  if (base::Is(err, workspacegit::ErrRepositoryRootRequired)) return "path_required";
  return "git_failed";
}

rp::GitStatusResponse StatusResponseFrom(const workspacegit::WorkingTreeStatus& st) {
  rp::GitStatusResponse out;
  out.operation_result.ok = true;
  out.is_repo = st.is_repo;
  out.branch = st.branch;
  out.files_changed = st.files_changed;
  out.unique_files_changed = st.unique_files_changed;
  out.insertions = st.insertions;
  out.deletions = st.deletions;
  out.staged.emplace();
  out.unstaged.emplace();
  out.untracked.emplace();
  for (const auto& e : st.staged) out.staged->push_back(wireEntry(e));
  for (const auto& e : st.unstaged) out.unstaged->push_back(wireEntry(e));
  for (const auto& e : st.untracked) out.untracked->push_back(wireEntry(e));
  return out;
}

rp::GitStatusResponse Service::Status(const base::Context& ctx,
                                      const rp::GitStatusRequest& req) const {
  return StatusResponseFrom(workspacegit::ReadWorkingTreeStatus(ctx, req.project.workdir_hint));
}

rp::GitStageResponse Service::Stage(const base::Context& ctx,
                                    const rp::GitStageRequest& req) const {
  // The paths first, so a path climbing out is refused before anything
  // else is looked at.
  auto paths = workspacegit::NormalizeMutationPaths(req.paths.value_or(std::vector<std::string>{}));
  if (!paths) return stageFailure("at least one path is required", "invalid_path");
  rp::OperationResult allowed =
      guard_.Check(rp::kCapabilityGitWrite, req.scope, req.lease, /*lease_required=*/true);
  if (!allowed.ok) {
    rp::GitStageResponse out;
    out.git_status_response.operation_result = allowed;
    return out;
  }
  auto repo = workspacegit::NewRepository(req.project.workdir_hint);
  if (!repo) return stageFailure(repo.error().message(), GitErrorCode(repo.error()));
  if (!repo->IsWorkTree(ctx)) return stageFailure("not a git repository", "not_git_repo");
  if (auto done = repo->Stage(ctx, *paths, req.stage); !done) {
    return stageFailure(done.error().message(), GitErrorCode(done.error()));
  }
  return {.git_status_response = StatusResponseFrom(
              workspacegit::ReadWorkingTreeStatus(ctx, req.project.workdir_hint))};
}

rp::GitChatSummariesResponse Service::ChatSummaries(const base::Context& ctx,
                                                    const rp::GitChatSummariesRequest& req) const {
  rp::GitChatSummariesResponse out;
  out.operation_result.ok = true;
  out.summaries.emplace();
  for (const rp::GitChatSummaryItem& item :
       req.items.value_or(std::vector<rp::GitChatSummaryItem>{})) {
    rp::GitChatSummary s{.chat_id = item.chat_id};
    // Only the repository test of a status is needed here.
    auto repo = workspacegit::NewRepository(item.project.workdir_hint);
    if (!repo || !repo->IsWorkTree(ctx)) {
      out.summaries->push_back(std::move(s));
      continue;
    }
    s.is_repo = true;
    std::set<std::string, std::less<>> files;
    for (const rp::GitChatActivityEntry& e : item.activity) {
      std::string path = base::Trimmed(e.path);
      if (path.empty()) continue;
      files.insert(path);
      if (e.insertions) s.insertions += *e.insertions;
      if (e.deletions) s.deletions += *e.deletions;
      if (e.insertions || e.deletions) s.line_metrics_available = true;
    }
    s.files_changed = static_cast<int64_t>(files.size());
    out.summaries->push_back(std::move(s));
  }
  return out;
}

}  // namespace velmora::gitops
