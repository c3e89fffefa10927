// Path rules: base::CleanPath, the root-confined access of workspacefs and
// base::MatchShellPattern.
//
// A cleaned path is clean (cleaning again changes nothing; no empty, "." or
// inner ".." element) and never climbs above its root; a relative path that
// does not start with ".." joins below the root; RelPath and JoinPath undo
// each other; what the scoped file system resolves, over a real tree with
// links that point out of it, lies inside the root once every link in it is
// followed. The matcher agrees with a plain backtracking reference on ASCII
// text, a malformed pattern matches nothing, and an escaped text matches
// itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/lexical_path.h"
#include "base/shell_pattern.h"
#include "base/strings.h"
#include "fuzz/fuzz_support.h"
#include "resources/workspacefs/scoped_fs.h"

namespace {

namespace wfs = velmora::workspacefs;
using velmora::base::CleanPath;
using velmora::fuzz::FuzzReader;

std::vector<std::string> elements(std::string_view p) { return velmora::base::Split(p, "/"); }

void cleanPath(std::string_view p) {
  const std::string c = CleanPath(p);
  FUZZ_CHECK(CleanPath(c) == c, "cleaning {:?} twice gives {:?} then {:?}", p, c, CleanPath(c));
  FUZZ_CHECK(!c.empty(), "empty");
  const bool rooted = p.starts_with('/');
  FUZZ_CHECK(c.starts_with('/') == rooted, "{:?} cleans to {:?}", p, c);
  if (c == "/" || c == ".") return;
  FUZZ_CHECK(!c.ends_with('/'), "{:?} cleans to {:?}", p, c);
  bool leading = !rooted;  // ".." may only open a relative path
  auto parts = elements(rooted ? std::string_view(c).substr(1) : std::string_view(c));
  for (const std::string& e : parts) {
    FUZZ_CHECK(!e.empty() && e != ".", "{:?} cleans to {:?}", p, c);
    if (e == "..") {
      FUZZ_CHECK(leading, "{:?} cleans to {:?}, which climbs", p, c);
    } else {
      leading = false;
    }
  }
}

void joinAndRel(std::string_view root, std::string_view p) {
  const std::string r = CleanPath(root);
  const std::string joined = wfs::JoinPath(r, p);
  const std::string cp = CleanPath(p);
  if (!p.starts_with('/') && cp != ".." && !cp.starts_with("../")) {
    FUZZ_CHECK(wfs::IsWithinRoot(r, joined), "{:?} joined to {:?} is {:?}, outside", p, r, joined);
  }
  if (auto rel = wfs::RelPath(r, p)) {
    FUZZ_CHECK(wfs::JoinPath(r, *rel) == cp, "RelPath({:?}, {:?}) = {:?} does not join back", r, p,
               *rel);
    bool within = *rel != ".." && !rel->starts_with("../") && !rel->starts_with('/');
    FUZZ_CHECK(within == wfs::IsWithinRoot(r, cp), "RelPath({:?}, {:?}) = {:?}", r, p, *rel);
  }
}

// A tree with links inside and out, made once under the temporary directory
// and removed when the run exits.
struct Tree {
  std::string root;
  std::string real_root;
  wfs::ScopedFS fs;
};

const Tree& tree() {
  static const Tree* t = [] {
    const char* tmp = std::getenv("TMPDIR");
    static std::string made =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/velmora-fuzz-paths-XXXXXX";
    char* tmpl = made.data();
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    std::string root = std::string(tmpl) + "/root";
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/a").c_str(), 0700);
    ::mkdir((root + "/a/b").c_str(), 0700);
    ::mkdir((std::string(tmpl) + "/outside").c_str(), 0700);
    for (const char* f : {"/a/f", "/a/b/g"}) {
      FILE* fp = std::fopen((root + f).c_str(), "w");
      if (fp) std::fclose(fp);
    }
    (void)::symlink("..", (root + "/up").c_str());
    (void)::symlink("../outside", (root + "/out").c_str());
    (void)::symlink("/etc", (root + "/abs").c_str());
    (void)::symlink("a", (root + "/in").c_str());
    (void)::symlink("b/../../..", (root + "/a/sneak").c_str());
    (void)::symlink("loop", (root + "/loop").c_str());
    (void)::symlink("missing/x", (root + "/dangling").c_str());
    (void)::symlink((std::string(tmpl) + "/outside/missing").c_str(), (root + "/escape").c_str());
    (void)::mkfifo((root + "/a/fifo").c_str(), 0600);
    auto fs = wfs::NewScopedFS(root);
    FUZZ_CHECK(fs.has_value(), "scoped fs");
    auto real = wfs::EvalSymlinks(root);
    FUZZ_CHECK(real.has_value(), "root");
    return new Tree{root, *real, *fs};
  }();
  return *t;
}

// The path with every link in it followed, dangling ones included (what a
// later write through them would reach).
std::string resolved(const std::string& p, int depth = 0) {
  std::string head = p, tail;
  for (;;) {
    if (auto real = wfs::EvalSymlinks(head)) return CleanPath(*real + tail);
    struct stat st;
    if (depth < 8 && ::lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(head.c_str(), target, sizeof target);
      if (n > 0) {
        std::string t(target, static_cast<size_t>(n));
        std::string dir = head.substr(0, head.rfind('/'));
        return resolved(CleanPath(t.starts_with('/') ? t + tail : dir + "/" + t + tail), depth + 1);
      }
    }
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return p;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

void scoped(std::string_view p) {
  const Tree& t = tree();
  if (auto w = t.fs.ResolveWritablePath(p)) {
    FUZZ_CHECK(w->starts_with('/'), "writable {:?} as {:?}", p, *w);
    std::string real = resolved(*w);
    FUZZ_CHECK(wfs::IsWithinRoot(t.real_root, real), "writable {:?} as {:?}, really {:?}", p, *w,
               real);
  }
  if (auto r = t.fs.ResolveReadablePath(p)) {
    std::string real = resolved(*r);
    FUZZ_CHECK(wfs::IsWithinRoot(t.real_root, real), "readable {:?} as {:?}, really {:?}", p, *r,
               real);
  }
}

// The reference: the pattern rules written out as plain recursion over
// ASCII, memoised so it stays quick.
struct Reference {
  std::string_view p, s;
  std::vector<signed char> memo;  // -1 unknown

  // Parses one class at p[i] (just past "["); gives the index past "]" or
  // npos when malformed, and whether s[j] is in it.
  size_t classAt(size_t i, char c, bool& in) const {
    bool negated = false;
    if (i < p.size() && p[i] == '^') {
      negated = true;
      ++i;
    }
    bool any = false, hit = false;
    for (;;) {
      if (i < p.size() && p[i] == ']' && any) {
        in = hit != negated;
        return i + 1;
      }
      auto one = [&](char& out) {
        if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
        if (p[i] == '\\' && ++i >= p.size()) return false;
        out = p[i++];
        return true;
      };
      char lo, hi;
      if (!one(lo)) return std::string_view::npos;
      hi = lo;
      if (i < p.size() && p[i] == '-') {
        ++i;
        if (!one(hi)) return std::string_view::npos;
      }
      if (lo <= c && c <= hi) hit = true;
      any = true;
    }
  }

  bool valid(size_t i) const {
    while (i < p.size()) {
      if (p[i] == '\\') {
        if (i + 1 >= p.size()) return false;
        i += 2;
      } else if (p[i] == '[') {
        bool in;
        i = classAt(i + 1, 'a', in);
        if (i == std::string_view::npos) return false;
      } else {
        ++i;
      }
    }
    return true;
  }

  bool match(size_t i, size_t j) {
    signed char& m = memo[i * (s.size() + 1) + j];
    if (m >= 0) return m;
    bool r;
    if (i == p.size()) {
      r = j == s.size();
    } else if (p[i] == '*') {
      r = match(i + 1, j) || (j < s.size() && s[j] != '/' && match(i, j + 1));
    } else if (j == s.size()) {
      r = false;
    } else if (p[i] == '?') {
      r = s[j] != '/' && match(i + 1, j + 1);
    } else if (p[i] == '[') {
      bool in = false;
      size_t next = classAt(i + 1, s[j], in);
      r = in && match(next, j + 1);
    } else if (p[i] == '\\') {
      r = p[i + 1] == s[j] && match(i + 2, j + 1);
    } else {
      r = p[i] == s[j] && match(i + 1, j + 1);
    }
    m = r;
    return r;
  }
};

bool ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void pattern(std::string_view p, std::string_view s) {
  const bool valid = velmora::base::ValidShellPattern(p);
  const bool matched = velmora::base::MatchShellPattern(p, s);
  if (!valid) FUZZ_CHECK(!matched, "malformed {:?} matched {:?}", p, s);
  if (ascii(p) && ascii(s) && p.size() * s.size() < (1 << 20)) {
    Reference ref{p, s, std::vector<signed char>((p.size() + 1) * (s.size() + 1), -1)};
    const bool ref_valid = ref.valid(0);
    FUZZ_CHECK(valid == ref_valid, "{:?}: valid={} reference={}", p, valid, ref_valid);
    if (valid) {
      bool want = ref.match(0, 0);
      FUZZ_CHECK(matched == want, "{:?} on {:?}: {} reference {}", p, s, matched, want);
    }
  }
  if (ascii(s)) {
    std::string escaped;
    for (char c : s) {
      escaped.push_back('\\');
      escaped.push_back(c);
    }
    FUZZ_CHECK(velmora::base::MatchShellPattern(escaped, s), "{:?} escaped misses itself", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  uint8_t mode = in.Byte();
  std::string_view a = in.Part();
  std::string_view b = in.Rest();
  switch (mode % 3) {
    case 0:
      cleanPath(a);
      cleanPath(b);
      joinAndRel(a, b);
      break;
    case 1:
      scoped(a);
      scoped(b);
      break;
    default:
      pattern(a, b);
      break;
  }
  return 0;
}
