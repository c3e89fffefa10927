// Tool call target rules.
#include "api/turns/events/tool_call_target.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// substr stops at the end of s, so a prefix longer than s compares unequal instead of reading past
// it.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first key whose value is a non-blank JSON string, trimmed.
std::string firstStringField(const nlohmann::json& object,
                             std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = object.find(k);
    if (it != object.end() && it->is_string()) {
      std::string v = base::Trimmed(it->get_ref<const std::string&>());
      if (!v.empty()) return v;
    }
  }
  return "";
}

// The kind must be exactly "execute", ignoring case and outer spaces, whereas the name only has to
// contain one of the words: "RunTerminalCmd" counts as a command tool.
bool isCommandTool(std::string_view name, std::string_view kind) {
  if (base::ToLowerASCII(base::TrimSpace(kind)) == "execute") return true;
  std::string n = base::ToLowerASCII(base::TrimSpace(name));
  return n.find("bash") != std::string::npos || n.find("command") != std::string::npos ||
         n.find("terminal") != std::string::npos;
}

// "Run ls -la" gives "ls -la". A bare "Run" is returned whole, because trimming removes the space
// the prefix needs.
std::string stripRunTitleVerb(std::string_view title) {
  std::string t = base::Trimmed(title);
  if (StartsWith(base::ToLowerASCII(t), "run "))
    return base::Trimmed(std::string_view(t).substr(4));
  return t;
}

// Tries the input first, as a plain JSON string or an object, then the title. An empty result, as
// for a tool that runs no commands, sends NormalizeToolCall on to the path rules.
std::string extractToolTargetCommand(std::string_view name, std::string_view title,
                                     std::string_view kind, std::string_view input,
                                     bool input_set) {
  if (!isCommandTool(name, kind)) return "";
  if (input_set) {
    // base::ParseJSON bounds the nesting depth of outside input.
    if (auto v = base::ParseJSON(input); v) {
      if (v->is_string()) {
        std::string c = base::Trimmed(v->get_ref<const std::string&>());
        if (!c.empty()) return c;
      } else if (v->is_object()) {
        // Here "cmd" goes before "command", the reverse of commandTargetFromToolUpdateInput, so
        // input holding both keys gives different commands for a call and an update.
        std::string c = firstStringField(*v, {"cmd", "command"});
        if (!c.empty()) return c;
      }
    }
  }
  return stripRunTitleVerb(title);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a path; none on a broken escape.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two more characters: "a%4" ends too soon and gives none, while "a%41"
    // decodes to "aA".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]);
    int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The lowered copy is used only for matching; the text returned is cut from the title itself, so
// the case of the path survives.
std::string stripToolTitleVerb(std::string_view title) {
  std::string lower = base::ToLowerASCII(title);
  for (std::string_view p : {"read ", "reading ", "edit ", "editing ", "write ", "writing "}) {
    if (!StartsWith(lower, p)) continue;
    std::string rest = base::Trimmed(title.substr(p.size()));
    // The word "file" is dropped only before a quote: "Read file 'src/a.go'" gives 'src/a.go' with
    // its quotes, but "Read file src/a.go" keeps "file src/a.go".
    if (StartsWith(base::ToLowerASCII(rest), "file ")) {
      std::string after = base::Trimmed(std::string_view(rest).substr(5));
      if (!after.empty() && (after[0] == '\'' || after[0] == '"' || after[0] == '`')) {
        return after;
      }
    }
    return rest;
  }
  return std::string(title);
}

// Cuts a trailing line range made of digits, spaces and dashes: "main.go (1 - 20)" becomes
// "main.go", while "main.go (copy)" stays whole.
std::string stripToolTitleRange(std::string_view text) {
  size_t open = text.rfind(" (");
  if (open != std::string_view::npos && !text.empty() && text.back() == ')' &&
      open + 2 <= text.size() - 1) {
    std::string_view inside = text.substr(open + 2, text.size() - 1 - (open + 2));
    bool ok = true;
    for (char c : inside) {
      if (c != ' ' && c != '-' && (c < '0' || c > '9')) ok = false;
    }
    if (ok) return base::Trimmed(text.substr(0, open));
  }
  return base::Trimmed(text);
}

std::string stripToolPathQuoteWrapper(std::string_view text) {
  std::string t = base::Trimmed(text);
  // The length test keeps a lone quote character from being taken for both its opening and its
  // closing quote.
  if (t.size() >= 2 && t.front() == t.back() &&
      (t.front() == '"' || t.front() == '\'' || t.front() == '`')) {
    return base::Trimmed(std::string_view(t).substr(1, t.size() - 2));
  }
  return t;
}

// Sources are tried in a fixed order: input fields, content blocks, locations, title. A non-blank
// path field in the input settles it alone, even if normalizing leaves it empty; an empty content
// or location path just moves on to the next.
std::string extractToolTargetPath(std::string_view title, std::string_view input, bool input_set,
                                  const std::vector<chatpayload::Block>& content,
                                  const std::vector<ToolCallLocationBlock>& locations) {
  if (input_set) {
    if (auto v = base::ParseJSON(input); v && v->is_object()) {
      std::string raw = firstStringField(*v, {"file_path", "filePath", "filepath", "path", "uri"});
      if (!raw.empty()) return normalizeRawToolPath(raw);
    }
  }
  for (const auto& b : content) {
    std::string p = normalizeRawToolPath(b.path);
    if (!p.empty()) return p;
  }
  for (const auto& l : locations) {
    std::string p = normalizeRawToolPath(l.uri);
    if (!p.empty()) return p;
  }
  return normalizeRawToolPath(targetPathFromToolTitle(title));
}

// The root itself (".") counts as outside, since it leaves no file name to show. A name such as
// "..foo" is inside, because only ".." alone or followed by a slash climbs out.
bool IsOutside(std::string_view rel) { return rel == "." || rel == ".." || StartsWith(rel, "../"); }

// An absolute path is made relative to the root; a relative one is taken as already relative to it
// and only cleaned. Either gives none if it ends outside, or if the root or the path is blank.
std::optional<std::string> relativeDisplayPath(std::string_view root, std::string_view path) {
  std::string r = base::Trimmed(root);
  std::string p = base::Trimmed(path);
  if (r.empty() || p.empty()) return std::nullopt;
  std::string rel;
  if (p[0] == '/') {
    auto got = relPath(r, p);
    if (!got) return std::nullopt;
    rel = CleanPath(*got);
  } else {
    rel = CleanPath(p);
  }
  if (IsOutside(rel)) return std::nullopt;
  return rel;
}

// The views point into p, so the string behind it must outlive them. Empty elements from a leading
// or doubled slash are dropped.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

ToolCallTargetNormalizer::ToolCallTargetNormalizer(std::string worktree_path,
                                                   std::string project_path)
    : worktree_path_(std::move(worktree_path)), project_path_(std::move(project_path)) {}

// Trims the roots. A blank one matches no path, so with both blank even "main.go" is shown as
// "external".
ToolCallTargetNormalizer NewToolCallTargetNormalizer(std::string_view worktree_path,
                                                     std::string_view project_path) {
  return ToolCallTargetNormalizer(base::Trimmed(worktree_path), base::Trimmed(project_path));
}

// A command wins over a path: once one is found, locations and content are not looked at. None
// means that neither rule found anything.
std::optional<ToolCallTarget> ToolCallTargetNormalizer::NormalizeToolCall(
    std::string_view name, std::string_view title, std::string_view kind, bool input_set,
    std::string_view input, const std::vector<chatpayload::Block>& content,
    const std::vector<ToolCallLocationBlock>& locations) const {
  std::string command = extractToolTargetCommand(name, title, kind, input, input_set);
  if (!command.empty()) return ToolCallTarget{.kind = "command", .command = std::move(command)};
  std::string path = extractToolTargetPath(title, input, input_set, content, locations);
  if (path.empty()) return std::nullopt;
  // Must run before path is moved into the result below.
  auto [display, root] = displayPathFor(path);
  return ToolCallTarget{.kind = "file",
                        .raw_path = std::move(path),
                        .display_path = std::move(display),
                        .root = std::move(root)};
}

// The worktree goes first because it can lie inside the project path. With /w/s1 and /w, the file
// /w/s1/a.go is "a.go" in "project"; the other order would give "s1/a.go" in "workspace". The path
// /w/s1 itself is not inside the worktree, so it becomes "s1" in "workspace".
std::pair<std::string, std::string> ToolCallTargetNormalizer::displayPathFor(
    std::string_view path) const {
  if (auto rel = relativeDisplayPath(worktree_path_, path)) return {*rel, "project"};
  if (auto rel = relativeDisplayPath(project_path_, path)) return {*rel, "workspace"};
  std::string cleaned = base::Trimmed(path);
  if (!cleaned.empty()) cleaned = CleanPath(cleaned);
  return {cleaned, "external"};
}

std::string normalizeRawToolPath(std::string_view raw) {
  std::string t = base::Trimmed(raw);
  if (t.empty()) return "";
  auto parsed = boost::urls::parse_uri(t);
  // Text that does not parse as a URI is taken as a plain path and returned without decoding, so
  // /w/a%20b keeps its escape. A URI with a scheme other than file names no local path and gives
  // an empty string.
  if (!parsed || !parsed->has_scheme()) return t;
  if (base::ToLowerASCII(parsed->scheme()) != "file") return "";
  std::string once = parsed->path();  // decoded by the parser
  // Decodes a second time, so a%2520b ends as "a b". If the once-decoded text is not valid
  // escaping, as with a name ending in a bare percent sign, that text is kept.
  auto twice = PathUnescape(once);
  return base::Trimmed(twice ? *twice : once);
}

std::string targetPathFromToolTitle(std::string_view title) {
  std::string t = base::Trimmed(title);
  if (t.empty()) return "";
  // The order matters: the range stands outside the quotes, so it has to go before the quotes can
  // be seen as a pair. Edit "src/a.go" (1-5) gives src/a.go.
  t = stripToolPathQuoteWrapper(stripToolTitleRange(stripToolTitleVerb(t)));
  if (t.find('/') != std::string::npos || t.find('\\') != std::string::npos) return t;
  size_t slash = t.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(t) : std::string_view(t).substr(slash + 1);
  // Without a slash the text must contain a dot and no space, so "main.go" passes while "main.go
  // now" and "file" do not.
  if (last.find('.') != std::string_view::npos && t.find(' ') == std::string::npos) return t;
  return "";
}

// Works on the text alone and does not touch the disk. From /w/s1 to /w/x/a.go the shared part is
// "w", so one step up and the rest give ../x/a.go.
std::optional<std::string> relPath(std::string_view base, std::string_view target) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(target);
  if (b == t) return ".";
  if (b == ".") b.clear();
  bool b_rooted = !b.empty() && b[0] == '/';
  bool t_rooted = t[0] == '/';
  // A rooted and an unrooted path share no known starting point, so no relative path can be given.
  if (b_rooted != t_rooted) return std::nullopt;
  std::vector<std::string_view> be = Elements(b);
  std::vector<std::string_view> te = Elements(t);
  // A target of "." stands for no elements; left in, it would be appended to the result as a name.
  if (t == ".") te.clear();
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) ++i;
  std::string out;
  for (size_t k = i; k < be.size(); ++k) {
    // Climbing out of a ".." of the base would need to know what it names.
    if (be[k] == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append("..");
  }
  for (size_t k = i; k < te.size(); ++k) {
    if (!out.empty()) out.push_back('/');
    out.append(te[k]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace velmora::api
