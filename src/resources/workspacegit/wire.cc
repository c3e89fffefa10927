#include "resources/workspacegit/wire.h"

namespace velmora::workspacegit {

namespace rp = runnerproto;

namespace {

rp::GitFileEntry wireEntry(const StatusEntry& e) {
  return {.path = e.path, .status = e.status, .insertions = e.insertions, .deletions = e.deletions};
}

std::vector<rp::GitHistorySwimlane> wireLanes(const std::vector<HistorySwimlane>& lanes) {
  std::vector<rp::GitHistorySwimlane> out;
  for (const auto& l : lanes) out.push_back({.id = l.id, .color = l.color, .is_stash = l.is_stash});
  return out;
}

}  // namespace

rp::GitStatusResponse StatusResponseFrom(const WorkingTreeStatus& st) {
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

rp::GitHistoryResponse HistoryResponseFrom(const HistoryPage& page) {
  rp::GitHistoryResponse out;
  out.operation_result.ok = true;
  out.is_repo = page.is_repo;
  out.branch = page.branch;
  out.has_more = page.has_more;
  out.next_cursor = page.next_cursor;
  out.commits.emplace();
  for (const HistoryCommit& c : page.commits) {
    rp::GitHistoryCommit w{.oid = c.entry.oid,
                           .short_oid = c.entry.short_oid,
                           .parent_oids = c.entry.parent_oids,
                           .lane = c.row.lane};
    w.parents.emplace();
    for (const auto& e : c.row.parents) w.parents->push_back({.oid = e.oid, .lane = e.lane});
    w.input_swimlanes = wireLanes(c.row.input_swimlanes);
    w.output_swimlanes = wireLanes(c.row.output_swimlanes);
    w.summary = c.entry.summary;
    w.author_name = c.entry.author_name;
    w.author_email = c.entry.author_email;
    w.authored_at = c.entry.authored_at;
    for (const auto& r : c.refs) w.refs.push_back({.name = r.name, .kind = r.kind});
    w.files_changed = c.stats.files_changed;
    w.insertions = c.stats.insertions;
    w.deletions = c.stats.deletions;
    out.commits->push_back(std::move(w));
  }
  return out;
}

rp::GitCommitFilesResponse CommitFilesResponseFrom(const CommitReview& review) {
  rp::GitCommitFilesResponse out{.message = review.message,
                                 .parent_oids = review.parent_oids,
                                 .comparison_parent_oid = review.comparison_parent_oid,
                                 .operation_result = {.ok = true},
                                 .is_repo = true,
                                 .oid = review.oid};
  out.files.emplace();
  for (const CommitReviewFile& f : review.files) {
    out.files->push_back({.old_path = f.old_path,
                          .line_metrics_available = f.line_metrics_available,
                          .path = f.path,
                          .status = f.status,
                          .insertions = f.insertions,
                          .deletions = f.deletions});
  }
  return out;
}

rp::GitDiffResponse DiffResponseFrom(const CommitFileDiff& diff) {
  return {.operation_result = {.ok = true},
          .path = diff.path,
          .old_text = diff.old_text,
          .new_text = diff.new_text,
          .is_binary = diff.is_binary,
          .is_too_large = diff.is_too_large};
}

rp::GitDiffResponse DiffResponseFrom(const WorkingTreeDiff& diff) {
  return {.operation_result = {.ok = true},
          .path = diff.path,
          .old_text = diff.old_text,
          .new_text = diff.new_text,
          .is_binary = diff.is_binary,
          .is_too_large = diff.is_too_large,
          .patch_text = diff.patch_text};
}

}  // namespace velmora::workspacegit
