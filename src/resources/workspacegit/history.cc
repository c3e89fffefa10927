/*
 * Turns git's raw log, shortstat and ref output into one page of history with a lane graph beside
 * it. ReadHistoryPage drives the rest: it reads the log from the top to one commit past the page,
 * lays out the commits up to the page's end, then fetches statistics and refs and joins them by
 * commit id. The parsers keep no state. The graph carries its open lanes from one commit to the
 * next, so commits must be fed to it in log order, starting with the first.
 */
#include "resources/workspacegit/history.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/strings.h"
#include "resources/workspacegit/repository.h"

namespace velmora::workspacegit {

namespace {

// The loop runs one step past the end to emit the last piece. Empty pieces are kept, because the
// parsers find fields by position. The views point into `s`.
std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool isNulOrNewline(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// With `front` false, leading separators stay, since each NUL there marks an empty field whose
// loss would shift those after it.
std::string_view stripEnds(std::string_view s, bool front) {
  while (!s.empty() && isNulOrNewline(s.back())) s.remove_suffix(1);
  while (front && !s.empty() && isNulOrNewline(s.front())) s.remove_prefix(1);
  return s;
}

int64_t parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

int64_t HistoryPageSize(int64_t limit) {
  if (limit <= 0) return kDefaultHistoryPageSize;
  return std::min(limit, kMaxHistoryPageSize);
}

// Each open lane holds the id of the commit it waits for. With lanes [A], commit A with parents B
// and C sits in lane 0; B takes over that lane and its color, and C opens lane 1 with a new color.
HistoryGraphRow HistoryGraphState::ProcessCommit(const std::string& oid,
                                                 const std::vector<std::string>& parents,
                                                 bool is_stash) {
  HistoryGraphRow row;
  row.input_swimlanes = lanes_;
  // A commit no lane waits for, such as a branch tip, goes just right of the open lanes.
  int64_t lane = static_cast<int64_t>(lanes_.size());
  for (size_t i = 0; i < lanes_.size(); ++i) {
    if (lanes_[i].id == oid) {
      lane = static_cast<int64_t>(i);
      break;
    }
  }
  row.lane = lane;
  std::vector<HistorySwimlane> out;
  if (!parents.empty()) {
    bool replaced = false;
    for (const HistorySwimlane& l : lanes_) {
      if (l.id == oid) {
        // The first line into this commit continues to its first parent;
        // any other line into it ends here.
        if (!replaced) {
          out.push_back({.id = parents[0], .color = l.color, .is_stash = is_stash});
          replaced = true;
        }
        continue;
      }
      out.push_back({.id = l.id, .color = l.color, .is_stash = false});
    }
    if (!replaced) out.push_back({.id = parents[0], .color = newColor(), .is_stash = is_stash});
    row.parents.push_back({.oid = parents[0], .lane = lane});
    for (size_t p = 1; p < parents.size(); ++p) {
      // A parent that a lane already waits for shares it, so a merge opens no second lane for it.
      int64_t at = -1;
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].id == parents[p]) {
          at = static_cast<int64_t>(i);
          break;
        }
      }
      if (at < 0) {
        out.push_back({.id = parents[p], .color = newColor(), .is_stash = is_stash});
        at = static_cast<int64_t>(out.size()) - 1;
      }
      row.parents.push_back({.oid = parents[p], .lane = at});
    }
  } else {
    // A commit without parents ends every lane into it, and lanes to its right move left.
    for (const HistorySwimlane& l : lanes_) {
      if (l.id != oid) out.push_back({.id = l.id, .color = l.color, .is_stash = false});
    }
  }
  // Copied first, then moved: the next row's input lanes equal this row's output lanes.
  lanes_ = out;
  row.output_swimlanes = std::move(out);
  return row;
}

std::vector<HistoryEntry> ParseHistoryLog(std::string_view output) {
  std::vector<HistoryEntry> entries;
  std::vector<std::string_view> fields = splitAt(stripEnds(output, true), '\0');
  if (fields.size() <= 6) return entries;
  bool blank = true;
  for (std::string_view f : fields) blank = blank && base::TrimSpace(f).empty();
  if (blank) return entries;
  // Seven fields make a commit, so 15 fields give two entries and the leftover one is ignored.
  for (size_t i = 0; i + 7 <= fields.size(); i += 7) {
    auto t = [&](size_t k) { return base::Trimmed(fields[i + k]); };
    entries.push_back({.oid = t(0),
                       .short_oid = t(1),
                       .parent_oids = base::SplitFields(fields[i + 2]),
                       .author_name = t(3),
                       .author_email = t(4),
                       .authored_at = t(5),
                       .summary = t(6)});
  }
  return entries;
}

// "2 files changed, 5 deletions(-)" gives 2, 0 and 5: the insertion group is optional, and text
// without a match gives default statistics.
CommitStats ParseShortstat(std::string_view text) {
  static const RE2 kPattern(
      R"((\d+) files? changed(?:, (\d+) insertions?\(\+\))?(?:, (\d+) deletions?\(-\))?)");
  re2::StringPiece groups[4];
  if (!kPattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                      groups, 4)) {
    return {};
  }
  // A group that did not take part has no data and reads as 0.
  auto number = [](const re2::StringPiece& g) {
    return g.data() == nullptr ? int64_t{0} : parseDecimal(std::string_view(g.data(), g.size()));
  };
  return {.files_changed = number(groups[1]),
          .insertions = number(groups[2]),
          .deletions = number(groups[3])};
}

std::map<std::string, CommitStats> ParseCommitShortstats(std::string_view output) {
  std::map<std::string, CommitStats> table;
  for (std::string_view record : splitAt(output, '\x1e')) {
    record = stripEnds(record, true);
    if (record.empty()) continue;
    // The first line is the commit id, the rest its shortstat. A commit without one, where `nl` is
    // npos, still gets an entry.
    size_t nl = record.find('\n');
    std::string id = base::Trimmed(record.substr(0, nl));
    if (id.empty()) continue;
    std::string_view rest = nl == std::string_view::npos ? "" : record.substr(nl + 1);
    table[id] = ParseShortstat(rest);
  }
  return table;
}

HistoryRef ClassifyRef(std::string_view name) {
  struct Prefix {
    std::string_view prefix, kind;
  };
  // Order matters: "refs/" also matches the three before it and must come last. refs/heads/main
  // becomes main, local; refs/stash becomes stash, other.
  for (const Prefix& p : {Prefix{"refs/heads/", "local"}, Prefix{"refs/tags/", "tag"},
                          Prefix{"refs/remotes/", "remote"}, Prefix{"refs/", "other"}}) {
    if (name.starts_with(p.prefix)) {
      return {std::string(name.substr(p.prefix.size())), std::string(p.kind)};
    }
  }
  return {std::string(name), "other"};
}

std::map<std::string, std::vector<HistoryRef>> ParseRefsByOID(std::string_view output) {
  std::map<std::string, std::vector<HistoryRef>> table;
  std::string_view rest = stripEnds(output, false);
  if (base::TrimSpace(rest).empty()) return table;
  std::vector<std::string_view> fields = splitAt(rest, '\0');
  for (size_t i = 0; i + 3 <= fields.size(); i += 3) {
    std::string oid = base::Trimmed(fields[i]);
    std::string peeled = base::Trimmed(fields[i + 1]);
    std::string name = base::Trimmed(fields[i + 2]);
    // An annotated tag belongs to the commit it tags.
    const std::string& target = peeled.empty() ? oid : peeled;
    if (target.empty() || name.empty()) continue;
    HistoryRef ref = ClassifyRef(name);
    if (ref.name.empty()) continue;
    table[target].push_back(std::move(ref));
  }
  return table;
}

base::Result<HistoryPage> ReadHistoryPage(const base::Context& ctx, std::string_view workdir,
                                          bool all, int64_t cursor, int64_t page_size) {
  HistoryPage page;
  auto repo = NewRepository(workdir);
  if (!repo || !repo->IsWorkTree(ctx)) return page;
  page.is_repo = true;
  page.branch = repo->CurrentBranch(ctx);
  VM_ASSIGN_OR_RETURN(bool has_commits, repo->HasCommits(ctx));
  if (!has_commits && !all) return page;
  // A negative cursor reads from the top; no count may overflow.
  cursor = std::max<int64_t>(cursor, 0);
  page_size = HistoryPageSize(page_size);
  // Tested by subtraction because adding first could already overflow; the 1 leaves room for end +
  // 1 below.
  if (cursor > INT64_MAX - page_size - 1) return base::Fail(ErrInvalidGitPath);
  const int64_t end = cursor + page_size;
  // One extra commit tells whether more follow. With cursor 20 and an effective page size of 10,
  // `end` is 30; if 31 come back, the page stops at 30 and next_cursor is "30".
  VM_ASSIGN_OR_RETURN(std::string log, repo->LogHistoryScope(ctx, end + 1, 0, all));
  std::vector<HistoryEntry> entries = ParseHistoryLog(log);
  const int64_t n0 = static_cast<int64_t>(entries.size());
  if (cursor >= n0) return page;
  const int64_t n = std::min(n0, end);
  if (n < n0) {
    page.has_more = true;
    page.next_cursor = std::to_string(n);
  }
  HistoryGraphState graph;
  std::vector<HistoryGraphRow> rows;
  rows.reserve(static_cast<size_t>(n));
  // Starts at 0, not at `cursor`: a row's lanes depend on all the commits above it. Rows before
  // the page are computed and dropped.
  for (int64_t i = 0; i < n; ++i) {
    rows.push_back(graph.ProcessCommit(entries[i].oid, entries[i].parent_oids, false));
  }
  std::vector<std::string> ids;
  for (int64_t i = cursor; i < n; ++i) ids.push_back(entries[i].oid);
  VM_ASSIGN_OR_RETURN(std::string shortstats, repo->CommitShortstats(ctx, ids));
  std::map<std::string, CommitStats> stats = ParseCommitShortstats(shortstats);
  VM_ASSIGN_OR_RETURN(std::string refs_out, repo->AllRefs(ctx));
  std::map<std::string, std::vector<HistoryRef>> refs = ParseRefsByOID(refs_out);
  for (int64_t i = cursor; i < n; ++i) {
    // The entry is moved out here, so the lookups below use c.entry.oid; entries[i] can no longer
    // be relied on for the id.
    HistoryCommit c{.entry = std::move(entries[i]), .row = std::move(rows[i])};
    if (auto it = refs.find(c.entry.oid); it != refs.end()) c.refs = it->second;
    if (auto it = stats.find(c.entry.oid); it != stats.end()) c.stats = it->second;
    page.commits.push_back(std::move(c));
  }
  return page;
}

}  // namespace velmora::workspacegit
