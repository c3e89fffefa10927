/*
 * Judges a path by its last element alone, without opening the file. Fixed name lists say what
 * listings and searches skip, and a table of extensions gives the editor language. The media type
 * is looked up in the shared web table, then in the system's mime files, and is otherwise derived
 * from the language. The skip lists compare exact names, while the language and media type lookups
 * work on lower-cased ones.
 */
#include "runnertool/fsops/detect.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/http/media_type.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace velmora::fsops {

namespace {

// The size must be kept in step with the list: too many names do not compile, but too few leave
// empty names at the end, which would match an empty `name`.
constexpr std::array<std::string_view, 20> kIgnoredDirectoryNames = {
    "node_modules",  ".git",        "__pycache__", ".venv",    "venv",
    ".next",         ".nuxt",       "dist",        "build",    ".cache",
    ".pytest_cache", ".mypy_cache", ".ruff_cache", "coverage", ".coverage",
    "vendor",        "target",      ".turbo",      ".vercel",  ".output"};

constexpr std::array<std::string_view, 9> kIgnoredFileNames = {
    ".DS_Store",  "Thumbs.db",   ".gitkeep", "package-lock.json", "pnpm-lock.yaml", "yarn.lock",
    "Cargo.lock", "poetry.lock", "uv.lock"};

struct LanguageRow {
  std::string_view extension;
  std::string_view language;
};

// Searched from the top for the exact lower-cased extension, so a new row must be in lower case
// with its dot. A file named just ".env" matches the last row, because its whole name counts as
// the extension.
constexpr LanguageRow kLanguages[] = {{".c", "c"},
                                      {".h", "c"},
                                      {".cc", "cpp"},
                                      {".cpp", "cpp"},
                                      {".cxx", "cpp"},
                                      {".hpp", "cpp"},
                                      {".cs", "csharp"},
                                      {".go", "go"},
                                      {".rs", "rust"},
                                      {".py", "python"},
                                      {".rb", "ruby"},
                                      {".ts", "typescript"},
                                      {".tsx", "typescript"},
                                      {".js", "javascript"},
                                      {".mjs", "javascript"},
                                      {".cjs", "javascript"},
                                      {".jsx", "javascript"},
                                      {".kt", "kotlin"},
                                      {".kts", "kotlin"},
                                      {".java", "java"},
                                      {".swift", "swift"},
                                      {".php", "php"},
                                      {".ps1", "powershell"},
                                      {".sh", "bash"},
                                      {".bash", "bash"},
                                      {".zsh", "bash"},
                                      {".sql", "sql"},
                                      {".htm", "html"},
                                      {".html", "html"},
                                      {".css", "css"},
                                      {".scss", "scss"},
                                      {".sass", "scss"},
                                      {".less", "less"},
                                      {".json", "json"},
                                      {".yml", "yaml"},
                                      {".yaml", "yaml"},
                                      {".toml", "toml"},
                                      {".xml", "xml"},
                                      {".md", "markdown"},
                                      {".markdown", "markdown"},
                                      {".gql", "graphql"},
                                      {".graphql", "graphql"},
                                      {".env", "dotenv"}};

// /etc/mime.types: "type ext ext ...", '#' comments; the first type named
// for an extension wins.
const std::map<std::string, std::string, std::less<>>& systemTypes() {
  // Initialization of a function static runs once even when several threads arrive together. The
  // map is not deleted, so a lookup during program exit still finds it.
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>();
    // A file that cannot be opened yields no lines and is passed over, so the table may end up
    // empty.
    for (const char* file : {"/etc/mime.types", "/usr/share/misc/mime.types"}) {
      std::ifstream in(file);
      std::string line;
      while (std::getline(in, line)) {
        if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, ext;
        // Blank and comment-only lines have no first word. On the others `emplace` leaves an
        // existing key alone, which makes the first type win, also between the two files.
        if (!(words >> type)) continue;
        while (words >> ext) m->emplace("." + base::ToLowerASCII(ext), type);
      }
    }
    return m;
  }();
  return *table;
}

// A path that ends in a slash has an empty last element: "src/" gives "", which has no extension
// and ends as "plaintext".
std::string_view lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isIgnoredDirectoryName(std::string_view name) {
  return std::find(kIgnoredDirectoryNames.begin(), kIgnoredDirectoryNames.end(), name) !=
         kIgnoredDirectoryNames.end();
}

bool isIgnoredFileName(std::string_view name) {
  return std::find(kIgnoredFileNames.begin(), kIgnoredFileNames.end(), name) !=
         kIgnoredFileNames.end();
}

// Only the last dot counts: "a/b.tar.GZ" gives ".gz". In "x.d/readme" the dot belongs to the
// directory, which is cut off first, so the result is empty.
std::string lowerExtension(std::string_view path) {
  std::string_view base = lastElement(path);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerASCII(base.substr(dot));
}

std::string detectLanguage(std::string_view path) {
  // Whole names are tried first, since "Dockerfile" has no extension and that of ".gitignore" is
  // in no row. "Dockerfile.dev" is not matched here and ends as "plaintext".
  const std::string base = base::ToLowerASCII(lastElement(path));
  if (base == ".gitignore" || base == ".dockerignore") return "gitignore";
  if (base == "dockerfile") return "docker";
  if (base == "makefile") return "makefile";
  const std::string ext = lowerExtension(path);
  for (const auto& row : kLanguages) {
    if (row.extension == ext) return std::string(row.language);
  }
  return "plaintext";
}

std::string detectMimeType(std::string_view path) {
  const std::string ext = lowerExtension(path);
  if (!ext.empty()) {
    // Web types that do not depend on the machine win over the system
    // table, which on some systems maps common source extensions to odd types.
    if (std::string_view t = http::TypeByExtension(ext); !t.empty()) return std::string(t);
    const auto& system = systemTypes();
    if (auto it = system.find(ext); it != system.end() && !it->second.empty()) return it->second;
  }
  // Reached without an extension or with one that neither table knows. "Makefile" has the language
  // "makefile", which no branch below names, so it gives "text/plain".
  const std::string language = detectLanguage(path);
  if (language == "css") return "text/css";
  if (language == "xml") return "application/xml";
  if (language == "html") return "text/html";
  if (language == "json") return "application/json";
  if (language == "yaml") return "application/yaml";
  if (language == "graphql") return "application/graphql-response+json";
  if (language == "markdown") return "text/markdown";
  return "text/plain";
}

void sortFileEntries(std::vector<runnerproto::FileEntry>& entries) {
  // Any type other than "dir" sorts as a file. Names that differ only in case, such as "A" and
  // "a", compare as equal, and `std::sort` may leave those in either order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const bool a_dir = a.type == "dir", b_dir = b.type == "dir";
    if (a_dir != b_dir) return a_dir;
    return base::ToLowerUnicode(a.name) < base::ToLowerUnicode(b.name);
  });
}

}  // namespace velmora::fsops
