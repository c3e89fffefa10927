/*
 * Turns the git results into runner-protocol replies by copying field by field, and for a status
 * can also keep the reply within a given room. That bounded form first measures the reply without
 * entries, then adds up the encoded size of each entry while moving it in. If the total is too
 * large, it searches those running sums for the largest common list length that fits. The lists
 * are created even when empty, so a reader can tell "none" from "absent".
 */
#include "resources/workspacegit/wire.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/json.h"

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

// ok is true even when is_repo is false: a folder outside a repository is an answer, not a
// failure.
rp::GitStatusResponse StatusResponseFrom(const WorkingTreeStatus& st) {
  rp::GitStatusResponse out;
  out.operation_result.ok = true;
  out.is_repo = st.is_repo;
  out.branch = st.branch;
  out.files_changed = st.files_changed;
  out.unique_files_changed = st.unique_files_changed;
  out.insertions = st.insertions;
  out.deletions = st.deletions;
  // The bounded overload below dereferences these lists without a check, so they must be set here
  // even when there is nothing to put in them.
  out.staged.emplace();
  out.unstaged.emplace();
  out.untracked.emplace();
  for (const auto& e : st.staged) out.staged->push_back(wireEntry(e));
  for (const auto& e : st.unstaged) out.unstaged->push_back(wireEntry(e));
  for (const auto& e : st.untracked) out.untracked->push_back(wireEntry(e));
  return out;
}

namespace {

// The values and members of `j` as base::JSONLimits counts them.
size_t countValues(const rp::Json& j) {
  size_t n = 1;
  if (j.is_object()) {
    // A member costs one for its key plus the cost of its value: {"a":[1,2]} counts 1 + 1 + 3 = 5.
    for (const auto& [key, v] : j.items()) n += 1 + countValues(v);
  } else if (j.is_array()) {
    for (const rp::Json& v : j) n += countValues(v);
  }
  return n;
}

// Builds and writes the whole JSON to measure it, so it is called only on replies with empty
// lists; entries are measured one at a time instead.
rp::WireSize encodedSize(const rp::GitStatusResponse& reply) {
  const rp::Json j = rp::ToJSON(reply);
  return {.values = countValues(j), .bytes = base::DumpJSON(j).size()};
}

// Both bounds are inclusive: a reply that takes exactly the room fits.
bool fits(const rp::WireSize& s, const ReplyRoom& room) {
  return s.values <= room.values && s.bytes <= room.bytes;
}

}  // namespace

rp::GitStatusResponse StatusResponseFrom(WorkingTreeStatus st, const ReplyRoom& room) {
  // The head is measured alone, then the entries move in.
  std::array<std::vector<StatusEntry>, 3> lists;
  std::array<std::vector<StatusEntry>*, 3> from = {&st.staged, &st.unstaged, &st.untracked};
  // After the swap st holds empty lists but still its totals, so the reply built from it is the
  // bare head with the counts of the whole status.
  for (size_t i = 0; i < 3; ++i) std::swap(lists[i], *from[i]);
  rp::GitStatusResponse out = StatusResponseFrom(st);
  // A set truncated flag takes room of its own, so the head is measured both ways. The flag then
  // goes back to false, because the uncut reply may still be the one returned.
  const rp::WireSize whole_head = encodedSize(out);
  out.truncated = true;
  const rp::WireSize cut_head = encodedSize(out);
  out.truncated = false;

  // prefix[i][k]: what the first k entries of list i add to the reply.
  std::array<std::vector<rp::GitFileEntry>*, 3> to = {&*out.staged, &*out.unstaged,
                                                      &*out.untracked};
  std::array<std::vector<rp::WireSize>, 3> prefix;
  rp::WireSize whole = whole_head;
  size_t longest = 0;
  for (size_t i = 0; i < 3; ++i) {
    to[i]->reserve(lists[i].size());
    prefix[i].reserve(lists[i].size() + 1);
    // The leading zero makes prefix[i][k] valid for k = 0 and gives each prefix one element more
    // than its list.
    prefix[i].push_back({});
    for (StatusEntry& e : lists[i]) {
      to[i]->push_back({.path = std::move(e.path),
                        .status = std::move(e.status),
                        .insertions = e.insertions,
                        .deletions = e.deletions});
      // ListElementSize includes the separating comma, hence the correction for the first entry.
      // Two elements of 50 and 60 bytes give the running sums 0, 49 and 109.
      rp::WireSize s = rp::ListElementSize(to[i]->back());
      if (to[i]->size() == 1) --s.bytes;  // no comma before the first
      const rp::WireSize before = prefix[i].back();
      prefix[i].push_back({.values = before.values + s.values, .bytes = before.bytes + s.bytes});
    }
    whole.values += prefix[i].back().values;
    whole.bytes += prefix[i].back().bytes;
    longest = std::max(longest, lists[i].size());
    // Swapping with a temporary releases the list's storage before the next one is converted;
    // clear() would keep the capacity.
    std::vector<StatusEntry>().swap(lists[i]);
  }
  if (fits(whole, room)) return out;

  auto withLeading = [&](size_t k) {
    rp::WireSize s = cut_head;
    for (const auto& p : prefix) {
      // A list shorter than k contributes all of its entries: with 2, 5 and 4000 entries, k = 100
      // takes 2, 5 and 100.
      const rp::WireSize& part = p[std::min(k, p.size() - 1)];
      s.values += part.values;
      s.bytes += part.bytes;
    }
    return s;
  };
  // The cost grows with k and `longest` entries do not fit: the largest k
  // below it that fits, or none.
  size_t lo = 0, hi = longest;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (fits(withLeading(mid), room) ? lo : hi) = mid;
  }
  for (auto* list : to) {
    if (list->size() > lo) list->erase(list->begin() + static_cast<ptrdiff_t>(lo), list->end());
  }
  out.truncated = true;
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
    // Set before the loop so that a root commit, which has no parents, carries an empty list.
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
  // Designated initializers must follow the declaration order of the protocol struct, or the code
  // does not compile; that fixes the order here and in the other replies.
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

// Differs from the commit form by also carrying patch_text, which that one leaves at its default.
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
