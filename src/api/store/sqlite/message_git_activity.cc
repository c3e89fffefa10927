#include "api/store/sqlite/message_git_activity.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "chatpayload/block.h"

namespace velmora::api {

namespace {

using nlohmann::json;

// The members of a stored tool call that the derivation reads.
struct ToolCallView {
  std::string kind;
  std::string name;
  std::string title;
  std::vector<chatpayload::Block> content;
  std::vector<std::string> location_uris;
};

struct PathStats {
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool has_figures = false;
};

bool readString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The tool call as stored; nullopt when a member read here has the wrong type
// (the whole document then counts as undecodable).
std::optional<ToolCallView> decodeToolCall(const json& tc) {
  ToolCallView v;
  if (!readString(tc, "kind", v.kind) || !readString(tc, "name", v.name) ||
      !readString(tc, "title", v.title)) {
    return std::nullopt;
  }
  if (auto it = tc.find("content"); it != tc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      if (item.is_null()) {
        v.content.emplace_back();
        continue;
      }
      auto b = chatpayload::BlockFromJSON(nlohmann::ordered_json(item));
      if (!b) return std::nullopt;
      v.content.push_back(std::move(*b));
    }
  }
  if (auto it = tc.find("locations"); it != tc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& loc : *it) {
      if (loc.is_null()) {
        v.location_uris.emplace_back();
        continue;
      }
      if (!loc.is_object()) return std::nullopt;
      std::string uri;
      if (!readString(loc, "uri", uri)) return std::nullopt;
      v.location_uris.push_back(std::move(uri));
    }
  }
  return v;
}

bool isEditOrWriteToolCall(const ToolCallView& tc) {
  std::string kind = base::ToLowerASCII(base::TrimSpace(tc.kind));
  if (kind == "edit" || kind == "write") return true;
  std::string name = base::ToLowerASCII(base::TrimSpace(tc.name));
  if (name == "edit" || name == "write" || name == "multi_edit" || name == "write_file") {
    return true;
  }
  std::string title = base::ToLowerASCII(base::TrimSpace(tc.title));
  return title.starts_with("edit ") || title.starts_with("write ");
}

// --- paths

// Lexical cleaning: duplicate separators, "." and ".." resolved; "" is ".".
std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(i, slash - i);
    i = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  if (out.empty()) return ".";
  return out;
}

bool escapesRoot(const std::string& rel) {
  return rel == "." || rel == ".." || rel.starts_with("../");
}

std::optional<std::string> normalizePathToWorkspace(std::string_view root, std::string_view path) {
  std::string clean = CleanPath(path);
  if (!clean.starts_with('/')) {
    if (escapesRoot(clean)) return std::nullopt;
    return clean;
  }
  // An absolute path is only made relative to an absolute root.
  std::string base = CleanPath(root);
  if (!base.starts_with('/')) return std::nullopt;
  std::string rel;
  if (clean == base) {
    rel = ".";
  } else if (base == "/") {
    rel = clean.substr(1);
  } else if (clean.starts_with(base + "/")) {
    rel = clean.substr(base.size() + 1);
  } else {
    return std::nullopt;  // outside the root
  }
  if (escapesRoot(rel)) return std::nullopt;
  return rel;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX decoding; nullopt on a malformed escape. '+' stays '+'.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool validHost(std::string_view host) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"%";
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || std::isalnum(b) || kAllowed.find(c) != std::string_view::npos) continue;
    return false;
  }
  if (!host.starts_with('[')) {
    if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
      }
    }
  }
  return percentDecode(host).has_value();
}

struct ParsedURI {
  std::string scheme;  // lower-cased; empty when there is none
  std::string path;    // decoded path
};

// A URI split the usual way (scheme ":" ["//" authority] path ["?" query]
// ["#" fragment]); nullopt when it is malformed.
std::optional<ParsedURI> parseURI(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return std::nullopt;
  }
  ParsedURI out;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) return out;  // no scheme: only the text matters
  out.scheme = base::ToLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!percentDecode(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with('/')) return out;  // opaque: no path
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view host = authority.substr(0, slash);
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (!validHost(host)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
  }
  auto path = percentDecode(rest);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

std::string pathFromLocationURI(std::string_view uri) {
  std::string text = base::Trimmed(uri);
  if (text.empty()) return "";
  auto parsed = parseURI(text);
  if (!parsed || parsed->scheme.empty()) return text;  // a plain path
  if (parsed->scheme != "file") return "";
  // Clients escape file URIs once more than needed; a second decoding undoes it.
  return percentDecode(parsed->path).value_or(parsed->path);
}

bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The path in a title like "Edit `src/a.cc`" or "write notes.md".
std::string pathFromToolTitle(std::string_view title) {
  std::string first = base::Trimmed(title.substr(0, title.find('\n')));
  if (first.empty()) return "";
  std::string lower = base::ToLowerASCII(first);
  size_t verb = lower.starts_with("edit") ? 4 : lower.starts_with("write") ? 5 : 0;
  if (verb == 0 || verb + 1 >= first.size() || !isRegexSpace(first[verb])) return "";
  std::string path = base::Trimmed(std::string_view(first).substr(verb + 1));
  size_t b = path.find_first_not_of("`\"'");
  if (b == std::string::npos) return "";
  size_t e = path.find_last_not_of("`\"'");
  return path.substr(b, e - b + 1);
}

std::optional<std::string> normalizeToolPathCandidate(std::string_view root,
                                                      std::string_view candidate) {
  std::string c = base::Trimmed(candidate);
  if (c.empty()) return std::nullopt;
  if (base::ToLowerASCII(c).starts_with("file://")) {
    c = pathFromLocationURI(c);
    if (c.empty()) return std::nullopt;
  }
  return normalizePathToWorkspace(root, c);
}

std::string extractToolCallPath(const ToolCallView& tc, std::string_view root) {
  for (const auto& b : tc.content) {
    if (auto p = normalizeToolPathCandidate(root, b.path)) return *p;
  }
  for (const auto& uri : tc.location_uris) {
    if (auto p = normalizeToolPathCandidate(root, pathFromLocationURI(uri))) return *p;
  }
  if (auto p = normalizeToolPathCandidate(root, pathFromToolTitle(tc.title))) return *p;
  return "";
}

// --- line figures

// Above this many line comparisons an edit gets no figures: the count runs
// on every save of a message (every 2 s while edits stream), and two texts
// of a few thousand changed lines each would otherwise cost seconds.
constexpr size_t kMaxLineDiffCells = size_t{1} << 22;

// (insertions, deletions), or none when the texts differ in too many lines
// to count.
std::optional<std::pair<int64_t, int64_t>> countLineDiff(std::string_view old_text,
                                                         std::string_view new_text) {
  auto olds = base::SplitLines(old_text);
  auto news = base::SplitLines(new_text);
  auto n_old = static_cast<int64_t>(olds.size());
  auto n_new = static_cast<int64_t>(news.size());
  if (olds.empty()) return std::pair{n_new, int64_t{0}};
  if (news.empty()) return std::pair{int64_t{0}, n_old};
  // Equal leading and trailing lines belong to every longest common
  // subsequence, so only the middle is compared: a small edit of a large
  // file stays cheap.
  size_t head = 0;
  while (head < olds.size() && head < news.size() && olds[head] == news[head]) ++head;
  size_t tail = 0;
  while (tail < olds.size() - head && tail < news.size() - head &&
         olds[olds.size() - 1 - tail] == news[news.size() - 1 - tail]) {
    ++tail;
  }
  const size_t mid_old = olds.size() - head - tail;
  const size_t mid_new = news.size() - head - tail;
  if (mid_old != 0 && mid_new > kMaxLineDiffCells / mid_old) return std::nullopt;
  // Longest common subsequence of the middle lines, one row at a time.
  std::vector<int64_t> row(mid_new + 1, 0);
  for (size_t i = 0; i < mid_old; ++i) {
    const auto& o = olds[head + i];
    int64_t diag = 0;  // row[j] of the previous old line
    for (size_t j = 1; j <= mid_new; ++j) {
      int64_t up = row[j];
      row[j] = (o == news[head + j - 1]) ? diag + 1 : std::max(up, row[j - 1]);
      diag = up;
    }
  }
  const int64_t lcs = static_cast<int64_t>(head + tail) + row.back();
  return std::pair{n_new - lcs, n_old - lcs};
}

struct LineMetrics {
  int64_t insertions = 0;
  int64_t deletions = 0;
  bool found = false;
};

LineMetrics extractToolCallLineMetrics(const ToolCallView& tc) {
  LineMetrics m;
  for (const auto& b : tc.content) {
    if (b.type == "file_diff_preview") {
      m.insertions += b.additions;
      m.deletions += b.removals;
      m.found = true;
    } else if (b.type == "file_diff" || !b.old_text.empty() || !b.new_text.empty()) {
      auto diff = countLineDiff(b.old_text, b.new_text);
      if (!diff) continue;  // too large to count: this edit shows no figures
      m.insertions += diff->first;
      m.deletions += diff->second;
      m.found = true;
    }
  }
  return m;
}

}  // namespace

std::vector<storage::ChatGitActivityEntry> deriveMessageGitActivityEntries(
    std::string_view role, const std::optional<std::string>& parts, std::string_view root) {
  if (role != "assistant" || !parts || parts->empty()) return {};
  // Only tool calls make entries. The parts are this server's own encoding,
  // whose keys are never escaped, so a message without the key has none:
  // a long text answer is not parsed whole into a document for nothing.
  if (parts->find("\"toolCall\"") == std::string::npos) return {};
  auto doc = base::ParseJSON(*parts, base::kOwnJSONLimits);
  if (!doc || !(doc->is_array() || doc->is_null())) return {};

  std::vector<ToolCallView> edits;
  for (const auto& part : *doc) {
    if (part.is_null()) continue;
    if (!part.is_object()) return {};
    std::string type;
    if (!readString(part, "type", type)) return {};
    auto tc = part.find("toolCall");
    if (tc == part.end() || tc->is_null()) continue;
    if (!tc->is_object()) return {};
    auto view = decodeToolCall(*tc);
    if (!view) return {};
    if (type == "tool_call" && isEditOrWriteToolCall(*view)) edits.push_back(std::move(*view));
  }

  std::map<std::string, PathStats> by_path;  // byte order
  for (const auto& tc : edits) {
    std::string path = extractToolCallPath(tc, root);
    if (path.empty()) continue;
    PathStats& stats = by_path[path];
    LineMetrics m = extractToolCallLineMetrics(tc);
    if (!m.found) continue;
    stats.insertions += m.insertions;
    stats.deletions += m.deletions;
    stats.has_figures = true;
  }

  std::vector<storage::ChatGitActivityEntry> out;
  out.reserve(by_path.size());
  for (const auto& [path, stats] : by_path) {
    storage::ChatGitActivityEntry e{.path = path};
    if (stats.has_figures) {
      e.insertions = stats.insertions;
      e.deletions = stats.deletions;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace velmora::api
