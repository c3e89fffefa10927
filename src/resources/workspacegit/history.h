// One page of a repository's commit history with its swim-lane graph, the
// refs pointing at each commit and each commit's short statistics. Both
// programs use it: the runner's git service, and the server when it has no
// runner.
//
//   VM_ASSIGN_OR_RETURN(HistoryPage page, ReadHistoryPage(ctx, workdir, false, 0, 20));
//   for (const HistoryCommit& c : page.commits) draw(c.row);
//
// The log is always read from the top, one commit further than the page
// needs, and the graph is run over every commit above the page, so a page is
// drawn exactly as the same rows are within one long list.
//
// Thread-safety: pure functions over fresh git processes; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::workspacegit {

inline constexpr int64_t kDefaultHistoryPageSize = 20;
inline constexpr int64_t kMaxHistoryPageSize = 100;
inline constexpr int kHistoryLaneColors = 10;

struct HistoryEntry {
  std::string oid, short_oid;
  std::vector<std::string> parent_oids;
  std::string author_name, author_email, authored_at, summary;
  bool operator==(const HistoryEntry&) const = default;
};

struct HistorySwimlane {
  std::string id;  // the commit the lane heads for
  int color = 0;
  bool is_stash = false;
  bool operator==(const HistorySwimlane&) const = default;
};

struct HistoryParentEdge {
  std::string oid;
  int64_t lane = 0;
  bool operator==(const HistoryParentEdge&) const = default;
};

struct HistoryGraphRow {
  int64_t lane = 0;
  std::vector<HistoryParentEdge> parents;
  std::vector<HistorySwimlane> input_swimlanes;
  std::vector<HistorySwimlane> output_swimlanes;
  bool operator==(const HistoryGraphRow&) const = default;
};

// The lanes between two rows; one state serves one walk from the top.
class HistoryGraphState {
 public:
  HistoryGraphRow ProcessCommit(const std::string& oid, const std::vector<std::string>& parents,
                                bool is_stash);

 private:
  int newColor() { return color_counter_++ % kHistoryLaneColors; }
  std::vector<HistorySwimlane> lanes_;
  int color_counter_ = 0;
};

struct HistoryRef {
  std::string name;
  std::string kind;  // "local", "tag", "remote" or "other"
  bool operator==(const HistoryRef&) const = default;
};

struct CommitStats {
  int64_t files_changed = 0, insertions = 0, deletions = 0;
  bool operator==(const CommitStats&) const = default;
};

struct HistoryCommit {
  HistoryEntry entry;
  HistoryGraphRow row;
  std::vector<HistoryRef> refs;
  CommitStats stats;
};

struct HistoryPage {
  bool is_repo = false;
  std::string branch;
  std::vector<HistoryCommit> commits;
  bool has_more = false;
  std::string next_cursor;
};

// The page size a request asks for: 20 for 0 or less, at most 100.
int64_t HistoryPageSize(int64_t limit);

// One page; a directory outside a work tree is is_repo false, not an error.
// Git failures fail the page.
base::Result<HistoryPage> ReadHistoryPage(const base::Context& ctx, std::string_view workdir,
                                          bool all, int64_t cursor, int64_t page_size);

// The parsers, exposed for tests.
std::vector<HistoryEntry> ParseHistoryLog(std::string_view output);
std::map<std::string, CommitStats> ParseCommitShortstats(std::string_view output);
CommitStats ParseShortstat(std::string_view text);
std::map<std::string, std::vector<HistoryRef>> ParseRefsByOID(std::string_view output);
HistoryRef ClassifyRef(std::string_view full_name);

}  // namespace velmora::workspacegit
