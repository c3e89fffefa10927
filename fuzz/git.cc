// Reading git's output: porcelain status, numstat and the worktree list, and
// git's C quoting of paths; the naming of numbered worktrees.
//
// Mode 0: any text: the parsers keep to their contracts (status paths are
// clean relative names, nested worktree paths lie below the root).
// Mode 1: status and numstat lines written from fuzzed paths the way git
// writes them (quoted when git would, or always) read back as those paths;
// a rename's new name wins, also in the "dir/{old => new}/f" form.
// Mode 2: a layout's names read back as its sequence.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/lexical_path.h"
#include "base/strings.h"
#include "fuzz/fuzz_support.h"
#include "resources/workspacegit/status.h"
#include "resources/worktrees/path_text.h"
#include "resources/worktrees/worktree.h"

namespace {

namespace wg = velmora::workspacegit;
namespace wt = velmora::worktrees;
using velmora::fuzz::FuzzReader;

constexpr std::string_view kRoot = "/velmora-fuzz-root";

// git's quote_c_style with core.quotePath=true: named escapes for the usual
// controls, octal for other controls and every byte from 0x80.
std::string gitQuote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

// Whether git quotes the name: a control, a quote, a backslash or a byte
// from 0x80.
bool gitQuotes(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return true;
  }
  return false;
}

void anyText(FuzzReader& in) {
  std::string_view a = in.Part();
  std::string_view b = in.Rest();
  std::vector<std::string> exclusions = wg::NestedWorktreePaths(a, kRoot);
  for (const std::string& p : exclusions) {
    FUZZ_CHECK(!p.empty() && p != "." && !p.starts_with('/') && p != ".." &&
                   !p.starts_with("../") && velmora::base::CleanPath(p) == p,
               "nested worktree path {:?}", p);
    FUZZ_CHECK(wt::Within(kRoot, std::string(kRoot) + "/" + p), "{:?} is outside the root", p);
  }
  std::vector<wg::StatusEntry> staged, unstaged, untracked;
  wg::ParsePorcelain(b, exclusions, staged, unstaged, untracked);
  for (const auto* list : {&staged, &unstaged, &untracked}) {
    for (const wg::StatusEntry& e : *list) {
      FUZZ_CHECK(!wg::ShouldExcludeStatusPath(e.path, exclusions), "excluded {:?} listed", e.path);
      FUZZ_CHECK(e.status.size() == 1, "status {:?}", e.status);
    }
  }
  for (const auto& [path, stats] : wg::ParseNumstatOutput(b)) {
    FUZZ_CHECK(!path.empty(), "an empty numstat path");
  }
  (void)wg::DecodePath(a);
}

// A path git could list: no NUL, not blank at its ends.
std::string pathFrom(std::string_view s) {
  std::string p(velmora::base::TrimSpace(s.substr(0, 200)));
  std::erase(p, '\0');
  return std::string(velmora::base::TrimSpace(p));
}

void written(FuzzReader& in) {
  const uint8_t flags = in.Byte();
  std::string porcelain, numstat;
  struct Want {
    std::string path;
    char x, y;
  };
  std::vector<Want> want;
  std::map<std::string, wg::LineStats> want_stats;
  static constexpr std::string_view kCodes = " MADRCU?";
  while (!in.empty() && want.size() < 16) {
    std::string path = pathFrom(in.Part());
    std::string old = pathFrom(in.Part());
    uint8_t code = in.Byte();
    if (path.empty()) continue;
    // The arrow of a rename is found outside quotes only, so a name holding
    // one is quoted here; git itself never lists such names unquoted in a
    // rename line.
    bool quote = (flags & 1) || gitQuotes(path) || path.find(" -> ") != std::string::npos ||
                 path.front() == '"';
    std::string shown = quote ? gitQuote(path) : path;
    char x = kCodes[code % kCodes.size()];
    char y = kCodes[(code / 8) % kCodes.size()];
    if (x == '?' || y == '?') x = y = '?';
    std::string line = std::string{x, y, ' '};
    if (x == 'R' && !old.empty()) line += gitQuote(old) + " -> ";
    porcelain += line + shown + "\n";
    want.push_back({path, x, y});

    // numstat, with git's "{old => new}" form when asked and possible.
    int64_t ins = code, del = code / 3;
    bool braces =
        (flags & 2) && !gitQuotes(path) && !path.starts_with('/') &&
        velmora::base::CleanPath(path) == path && path.find_first_of("{}") == std::string::npos &&
        path.find("=>") == std::string::npos && old.find_first_of("{}\"\\") == std::string::npos &&
        !gitQuotes(old) && old.find("=>") == std::string::npos;  // git's form is ambiguous then
    std::string numstat_path;
    if (braces && (flags & 4)) {
      // A move out of a folder: git writes "top/{old => }/rest" for
      // "top/old/rest" moved to "top/rest".
      size_t slash = path.find('/');
      if (slash == std::string::npos || slash == 0 || slash + 1 == path.size() || old.empty() ||
          old.find('/') != std::string::npos) {
        continue;
      }
      numstat_path = path.substr(0, slash) + "/{" + old + " => }" + path.substr(slash);
    } else if (braces) {
      // A move between folders that keeps the name: "{old => dir}/base".
      size_t slash = path.rfind('/');
      std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
      std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
      numstat_path = "{" + old + " => " + dir + "}/" + base;
      if (dir.empty() || base.empty()) continue;
    } else {
      if (path.find_first_of("{}") != std::string::npos || path.find(" => ") != std::string::npos) {
        continue;
      }
      numstat_path = quote ? gitQuote(path) : path;
    }
    numstat += fmt::format("{}\t{}\t{}\n", ins, del, numstat_path);
    want_stats[path] = {ins, del};
  }
  std::vector<wg::StatusEntry> staged, unstaged, untracked;
  wg::ParsePorcelain(porcelain, {}, staged, unstaged, untracked);
  size_t s = 0, u = 0, n = 0;
  for (const Want& w : want) {
    if (w.x == '?') {
      FUZZ_CHECK(n < untracked.size() && untracked[n].path == w.path, "untracked {:?} not read",
                 w.path);
      ++n;
      continue;
    }
    if (w.x != ' ') {
      FUZZ_CHECK(s < staged.size() && staged[s].path == w.path, "staged {:?} read as {:?}", w.path,
                 s < staged.size() ? staged[s].path : "");
      ++s;
    }
    if (w.y != ' ') {
      FUZZ_CHECK(u < unstaged.size() && unstaged[u].path == w.path, "unstaged {:?} read as {:?}",
                 w.path, u < unstaged.size() ? unstaged[u].path : "");
      ++u;
    }
  }
  FUZZ_CHECK(s == staged.size() && u == unstaged.size() && n == untracked.size(),
             "more entries than lines");
  auto stats = wg::ParseNumstatOutput(numstat);
  FUZZ_CHECK(stats == want_stats, "numstat of {} paths read as {} from {:?}", want_stats.size(),
             stats.size(), numstat.substr(0, 400));
}

void layout(FuzzReader& in) {
  std::string_view repo = in.Part();
  std::string_view name_prefix = in.Part();
  std::string_view branch_prefix = in.Part();
  int64_t seq = 1 + in.Byte() * 1000 + in.Byte();
  auto l = wt::ComputeLayout(repo, seq, name_prefix, branch_prefix);
  if (!l) return;
  FUZZ_CHECK(wt::Within(l->root, l->path) && l->path != wt::Join(l->root, ""),
             "{:?} is not below {:?}", l->path, l->root);
  FUZZ_CHECK(wt::Base(l->path) == l->dir_name, "{:?} is not named {:?}", l->path, l->dir_name);
  if (velmora::base::TrimSpace(name_prefix).empty() &&
      velmora::base::TrimSpace(branch_prefix).empty()) {
    FUZZ_CHECK(wt::parseWorktreeSequenceFromPath(l->path) == seq, "{:?}", l->path);
    FUZZ_CHECK(wt::parseWorktreeSequenceFromBranch(l->branch) == seq, "{:?}", l->branch);
    FUZZ_CHECK(wt::parseWorktreeSequenceFromName(l->dir_name) == seq, "{:?}", l->dir_name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  switch (in.Byte() % 3) {
    case 0:
      anyText(in);
      break;
    case 1:
      written(in);
      break;
    default:
      layout(in);
      break;
  }
  return 0;
}
