/*
 * Turns a query into lower-cased terms, walks a directory tree, scores each file path against the
 * terms and returns the hits sorted. The walk first drops paths with a cheap byte check, then
 * builds a candidate and adds up one score per term; a single term without a match drops the file.
 * Terms with "/" are scored against the whole path, the others against the file name, then the
 * directories, then the path. Large base values keep the kinds of match apart, and small bonuses
 * order hits within a kind. Query and paths must go through the same normalisation, since the
 * scorers compare text exactly.
 */
#include "runnertool/fsops/search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "runnertool/fsops/detect.h"

namespace velmora::fsops {

namespace {

bool isASCII(std::string_view s) {
  // Where char is signed, bytes from 0x80 up would be negative and pass the test below; unsigned
  // char prevents that.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string lowerText(std::string_view s) {
  // Nearly every path is ASCII; the Unicode mapping is only paid for the rest.
  if (isASCII(s)) return base::ToLowerASCII(s);
  return base::ToLowerUnicode(s);
}

std::u32string runes(std::string_view s) {
  std::u32string out;
  // The byte count is enough room, as no code point takes less than one byte. The loop below
  // relies on a decoded width of at least 1, for malformed input too, or it would not end.
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

// A match right after one of these counts as the start of a word. Text arrives lower-cased, so a
// capital inside a name ("fooBar") gives no boundary.
bool isBoundary(char32_t c) {
  return c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == '\\' || c == '_';
}

// Takes the earliest place for each character, which finds a subsequence whenever there is one,
// though not always its best-scoring placement. "btn" in "button": b at 0 gives 20, t at 2 gives
// 10 + 5, n at 5 gives 10 + 4, and the span of 5 adds 23 - 5 = 18, so 67.
int64_t fuzzyOverRunes(const std::u32string& q, const std::u32string& text) {
  if (q.empty() || text.empty() || q.size() > text.size()) return 0;
  int64_t score = 0;
  int64_t first = -1, prev = -1;
  size_t from = 0;
  for (char32_t c : q) {
    size_t k = text.find(c, from);
    if (k == std::u32string::npos) return 0;
    const int64_t pos = static_cast<int64_t>(k);
    score += (k == 0 || isBoundary(text[k - 1])) ? 20 : 10;
    // Adjacent characters earn 14; a gap earns less the wider it is, but at least 1.
    if (prev >= 0) score += (pos == prev + 1) ? 14 : std::max<int64_t>(1, 7 - (pos - prev));
    if (first < 0) first = pos;
    prev = pos;
    from = k + 1;
  }
  return score + std::max<int64_t>(0, 23 - (prev - first));
}

// True when the bytes of `q` (its "/" left out) occur in `text` in order: no
// tier matches otherwise, so the walk can drop most files without scoring.
bool mayMatch(std::string_view q, std::string_view text) {
  size_t from = 0;
  for (char c : q) {
    if (c == '/') continue;
    size_t k = text.find(c, from);
    if (k == std::string_view::npos) return false;
    from = k + 1;
  }
  return true;
}

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string normalizeSearchPath(std::string_view text) {
  std::string t = base::Trimmed(text);
  if (t.empty()) return t;
  // Done before any splitting, so a query typed as "src\app" is treated as a path like "src/app".
  std::replace(t.begin(), t.end(), '\\', '/');
  return lowerText(t);
}

std::vector<std::string> splitPathSegments(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    // Skips the empty parts that leading, doubled and trailing slashes leave.
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<FileSearchTerm> parseFileSearchQuery(std::string_view query) {
  std::vector<FileSearchTerm> terms;
  const std::string q = normalizeSearchPath(query);
  size_t i = 0;
  // Splits at ASCII white space only; the bytes of multi-byte UTF-8 characters never equal one of
  // these.
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < q.size()) {
    while (i < q.size() && space(q[i])) ++i;
    size_t j = i;
    while (j < q.size() && !space(q[j])) ++j;
    // Trailing white space leaves an empty word at the end, which must not become a term.
    if (j > i) {
      FileSearchTerm t;
      t.normalized = q.substr(i, j - i);
      t.segments = splitPathSegments(t.normalized);
      t.has_path_separator = t.normalized.find('/') != std::string::npos;
      terms.push_back(std::move(t));
    }
    i = j;
  }
  return terms;
}

FileSearchCandidate buildFileSearchCandidate(std::string_view relative_path) {
  FileSearchCandidate c;
  auto slash = relative_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  // The answer keeps the original spelling; only the normalised fields below are lower-cased, and
  // only those are scored.
  c.match = {.name = std::string(name), .path = std::string(relative_path), .type = "file"};
  c.normalized_path = normalizeSearchPath(relative_path);
  c.normalized_name = lowerText(name);
  c.segments = splitPathSegments(c.normalized_path);
  // A path of nothing but slashes or blanks has no segments, and end() - 1 would then be invalid.
  if (!c.segments.empty()) {
    c.directory_segments.assign(c.segments.begin(), c.segments.end() - 1);
  }
  return c;
}

int64_t scoreFuzzySubsequence(std::string_view q, std::string_view text) {
  if (q.empty() || text.empty()) return 0;
  return fuzzyOverRunes(runes(q), runes(text));
}

// Tries the strictest match first: equal 400, prefix up to 379, inside up to 306, scattered 180
// plus the fuzzy score. "app" against "app.py" gives 340 + 40 - 3 = 377; against "webapp", found
// at 3, it gives 280 + 30 - 12 = 298.
int64_t scoreSegmentMatch(std::string_view q, std::string_view segment) {
  if (q.empty() || segment.empty()) return 0;
  if (segment == q) return 400;
  if (startsWith(segment, q)) {
    // The sizes are made signed before subtracting, so a very long segment goes negative and is
    // clamped to 0 rather than wrapping around.
    return 340 + std::max<int64_t>(0, 40 - (static_cast<int64_t>(segment.size()) -
                                            static_cast<int64_t>(q.size())));
  }
  if (auto a = segment.find(q); a != std::string_view::npos) {
    return 280 + std::max<int64_t>(0, 30 - 4 * static_cast<int64_t>(a));
  }
  int64_t f = scoreFuzzySubsequence(q, segment);
  return f > 0 ? 180 + f : 0;
}

// Scores the first occurrence only. "app" in "src/app.py" starts a segment (240) but does not end
// one, begins at 4 (80 - 8) and leaves 3 bytes after it (60 - 3), so 369.
int64_t scorePathSubstring(std::string_view q, std::string_view path) {
  if (q.empty()) return 0;
  auto found = path.find(q);
  if (found == std::string_view::npos) return 0;
  const int64_t a = static_cast<int64_t>(found);
  const int64_t end = a + static_cast<int64_t>(q.size());
  const int64_t len = static_cast<int64_t>(path.size());
  int64_t score = (a == 0 || path[found - 1] == '/') ? 240 : 180;
  if (end == len || path[static_cast<size_t>(end)] == '/') score += 60;
  score += std::max<int64_t>(0, 80 - 2 * a);
  score += std::max<int64_t>(0, 60 - (len - end));
  return score;
}

// Gives each term segment its own path segment, in order, and keeps the best total. "cmp/btn" on
// "src/components/button/index.ts": 259 for "components", 247 + 180 for the adjacent "button", and
// 190 - 60 = 130 for ending one short of the file name, so 816.
int64_t scoreOrderedPathSegments(const std::vector<std::string>& term_segments,
                                 const std::vector<std::string>& path_segments) {
  if (term_segments.empty() || path_segments.empty()) return 0;
  const int64_t n = static_cast<int64_t>(path_segments.size());
  const size_t t = term_segments.size();
  int64_t best = 0;
  // The segment matches are computed once; the search tries every
  // admissible assignment.
  std::vector<std::vector<int64_t>> match(t, std::vector<int64_t>(path_segments.size()));
  for (size_t i = 0; i < t; ++i) {
    for (size_t j = 0; j < path_segments.size(); ++j) {
      match[i][j] = scoreSegmentMatch(term_segments[i], path_segments[j]);
    }
  }
  // A greedy choice would not do: an early segment that matches well may cost the adjacency bonus
  // of the next one. `prev` starts at -1 so the first term segment may take index 0.
  std::function<void(size_t, int64_t, int64_t)> dfs = [&](size_t ti, int64_t prev, int64_t acc) {
    if (ti == t) {
      const int64_t k = prev;
      acc += (k == n - 1) ? 220 : std::max<int64_t>(40, 190 - 30 * (n - k));
      best = std::max(best, acc);
      return;
    }
    for (int64_t j = prev + 1; j < n; ++j) {
      const int64_t m = match[ti][static_cast<size_t>(j)];
      if (m <= 0) continue;
      int64_t v = m;
      if (ti > 0) {
        // Skipping one segment earns 145 - 50 = 95; from a distance of 5 on it stays at 20.
        const int64_t g = j - prev;
        v += (g == 1) ? 180 : std::max<int64_t>(20, 145 - 25 * g);
      }
      if (j == n - 1) v += 140;
      dfs(ti + 1, j, acc + v);
    }
  };
  dfs(0, -1, 0);
  return best;
}

// The best tier wins, not the sum. A lone "/" has no segments, so the segment tier gives 0, yet it
// still matches nested paths as a substring.
int64_t scorePathSearchTerm(const FileSearchTerm& term, const FileSearchCandidate& candidate) {
  const std::string& q = term.normalized;
  if (candidate.normalized_path == q) return 1'000'000;
  int64_t best = 0;
  if (int64_t s = scorePathSubstring(q, candidate.normalized_path); s > 0) {
    best = std::max(best, 800'000 + s);
  }
  if (int64_t o = scoreOrderedPathSegments(term.segments, candidate.segments); o > 0) {
    best = std::max(best, 700'000 + o);
  }
  if (int64_t f = scoreFuzzySubsequence(q, candidate.normalized_path); f > 0) {
    best = std::max(best, 600'000 + f);
  }
  return best;
}

// The file name outranks any directory, and a directory outranks the path as a whole. The last
// step catches letters spread over segments: "sap" on "src/app.py" fits neither name nor directory
// but scores 90'000 + 85.
int64_t scorePlainSearchTerm(const FileSearchTerm& term, const FileSearchCandidate& candidate) {
  const std::string& q = term.normalized;
  const std::string& name = candidate.normalized_name;
  const int64_t n = scoreSegmentMatch(q, name);
  int64_t best = 0;
  if (name == q) {
    best = 500'000 + n;
  } else if (startsWith(name, q)) {
    best = 450'000 + n;
  } else if (name.find(q) != std::string::npos) {
    best = 400'000 + n;
  } else if (n > 0) {
    best = 350'000 + n;
  }
  for (size_t i = 0; i < candidate.directory_segments.size(); ++i) {
    const std::string& d = candidate.directory_segments[i];
    const int64_t s = scoreSegmentMatch(q, d);
    if (s <= 0) continue;
    // Of equally good directories the deeper one, nearer the file, gets 8 more per level.
    int64_t v = s + 8 * static_cast<int64_t>(i);
    if (d == q) {
      v += 250'008;
    } else if (startsWith(d, q)) {
      v += 220'008;
    } else if (d.find(q) != std::string::npos) {
      v += 190'008;
    } else {
      v += 160'008;
    }
    best = std::max(best, v);
  }
  if (int64_t p = scorePathSubstring(q, candidate.normalized_path); p > 0) {
    return std::max(best, 120'000 + p);
  }
  if (int64_t f = scoreFuzzySubsequence(q, candidate.normalized_path); f > 0) {
    return std::max(best, 90'000 + f);
  }
  return best;
}

int64_t scoreFileSearchCandidate(const std::vector<FileSearchTerm>& terms,
                                 const FileSearchCandidate& candidate) {
  if (terms.empty()) return 0;  // an empty query matches nothing
  int64_t total = 0;
  for (const auto& term : terms) {
    const int64_t s = term.has_path_separator ? scorePathSearchTerm(term, candidate)
                                              : scorePlainSearchTerm(term, candidate);
    if (s == 0) return 0;
    total += s;
  }
  // Added only once every term has matched, so a short path cannot turn a miss into a hit.
  return total + std::max<int64_t>(0, 64 - static_cast<int64_t>(candidate.normalized_path.size()));
}

namespace {

struct Scored {
  runnerproto::FileMatch match;
  std::string lower_path;
  int64_t score;
};

// Holds references only, so the terms and the output list must outlive the walk.
struct Walker {
  const std::vector<FileSearchTerm>& terms;
  std::vector<Scored>& out;

  void consider(const std::string& rel) {
    const std::string lowered = normalizeSearchPath(rel);
    for (const auto& t : terms) {
      if (!mayMatch(t.normalized, lowered)) return;
    }
    FileSearchCandidate c = buildFileSearchCandidate(rel);
    const int64_t s = scoreFileSearchCandidate(terms, c);
    // The lower-cased path is kept for breaking ties between equal scores.
    if (s > 0) out.push_back({std::move(c.match), base::ToLowerUnicode(rel), s});
  }

  // Lists `fd` (which it closes), visiting entries in byte order of names.
  void walk(int fd, const std::string& prefix) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(dir)) {
      std::string_view name = e->d_name;
      // Entering these would walk the same directory or its parent again.
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report the type. The status call does not follow links, so a link
      // counts as a file here as well.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        is_dir = S_ISDIR(st.st_mode);
      }
      entries.emplace_back(std::string(name), is_dir);
    }
    // Makes the visiting order independent of the file system, which settles ties the final sort
    // leaves open.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (is_dir) {
        if (isIgnoredDirectoryName(name)) continue;
        // Opened relative to the parent's descriptor, which therefore stays open during the
        // recursion: one descriptor per level. O_NOFOLLOW refuses a directory that became a link
        // after it was listed.
        int child =
            ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child, rel);
        continue;
      }
      if (isIgnoredFileName(name)) continue;
      consider(rel);
    }
    ::closedir(dir);
  }
};

}  // namespace

std::vector<runnerproto::FileMatch> searchFiles(std::string_view root, std::string_view query,
                                                int64_t limit) {
  std::vector<runnerproto::FileMatch> results;
  const std::vector<FileSearchTerm> terms = parseFileSearchQuery(query);
  if (terms.empty()) return results;
  std::vector<Scored> scored;
  // The root itself is searched even when its own name is an ignored one (a
  // project kept in a folder named "build" still finds its files).
  int fd = ::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return results;
  // walk takes over the descriptor and closes it, so it must not be closed here.
  Walker{terms, scored}.walk(fd, "");
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.lower_path != b.lower_path) return a.lower_path < b.lower_path;
    // Reached with different lengths only when lower-casing changed the byte length of a path.
    return a.match.path.size() < b.match.path.size();
  });
  // Cut after sorting, so the best hits are the ones that stay.
  if (limit > 0 && static_cast<size_t>(limit) < scored.size()) {
    scored.resize(static_cast<size_t>(limit));
  }
  results.reserve(scored.size());
  for (auto& s : scored) results.push_back(std::move(s.match));
  return results;
}

}  // namespace velmora::fsops
