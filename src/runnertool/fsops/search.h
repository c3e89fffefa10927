// Fuzzy file path search: the files under a directory whose relative paths
// match a short free-text query ("app", "src/app", "cmp btn"), best first.
//
//   std::vector<rp::FileMatch> hits = searchFiles("/src/app", "button", 50);
//
// Each query word is scored against each candidate in tiers (an exact path,
// a path substring, path segments in order, a scattered subsequence; for
// words without "/" the file name first, then a directory name, then the
// path), and within a tier by how tight and how early the match is. A
// candidate matches when every word does; its score is the sum plus a bonus
// for short paths. The walk does not follow links and skips the ignored
// directory and file names (detect.h).
//
// Thread-safety: pure functions; concurrent searches are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runnerproto/files.h"

namespace velmora::fsops {

struct FileSearchTerm {
  std::string normalized;
  std::vector<std::string> segments;
  bool has_path_separator = false;
};

struct FileSearchCandidate {
  runnerproto::FileMatch match;
  std::string normalized_path;
  std::string normalized_name;
  std::vector<std::string> segments;
  std::vector<std::string> directory_segments;
};

// Trimmed, backslashes as "/", lower-cased.
std::string normalizeSearchPath(std::string_view text);
// The non-empty parts between "/".
std::vector<std::string> splitPathSegments(std::string_view text);
// One term per white-space-separated word of the normalised query.
std::vector<FileSearchTerm> parseFileSearchQuery(std::string_view query);
// The candidate for a path relative to the search root ("/" separators).
FileSearchCandidate buildFileSearchCandidate(std::string_view relative_path);

// The candidate's score; 0 when some term does not match.
int64_t scoreFileSearchCandidate(const std::vector<FileSearchTerm>& terms,
                                 const FileSearchCandidate& candidate);
int64_t scorePathSearchTerm(const FileSearchTerm& term, const FileSearchCandidate& candidate);
int64_t scorePlainSearchTerm(const FileSearchTerm& term, const FileSearchCandidate& candidate);
int64_t scoreOrderedPathSegments(const std::vector<std::string>& term_segments,
                                 const std::vector<std::string>& path_segments);
int64_t scorePathSubstring(std::string_view q, std::string_view path);
int64_t scoreSegmentMatch(std::string_view q, std::string_view segment);
int64_t scoreFuzzySubsequence(std::string_view q, std::string_view text);

// The best matches under `root`, at most `limit` of them (no limit when zero
// or below). Unreadable parts of the tree are skipped; never fails.
std::vector<runnerproto::FileMatch> searchFiles(std::string_view root, std::string_view query,
                                                int64_t limit);

}  // namespace velmora::fsops
