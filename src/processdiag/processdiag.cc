/*
 * Turns the machine's process table into a report of process groups with memory totals. A
 * snapshot, keyed by pid, comes either from a /proc-like tree or from parsed `top` text;
 * everything after that works on the snapshot alone. BuildEngineProcesses indexes children by
 * parent, finds the runner and desktop roots around the server, flattens the chosen trees with
 * buildGroup and hands the groups to finish, which orders them and totals each pid once. Parent
 * links are read as data that may loop or point nowhere, so the walks keep a set of visited pids
 * and stop at pids the snapshot lacks.
 */
#include "processdiag/processdiag.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include "base/env.h"
#include "base/launch_secrets.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::processdiag {
namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr std::string_view kRunnerBinary = "velmora-runner";
constexpr std::string_view kDesktopRootEnv = "VELMORA_DESKTOP_ROOT_PID";

// Accepts the text only if the whole of it is one int: from_chars skips no whitespace, and the end
// pointer check refuses trailing characters. "42" gives 42, while "42a", " 42", "" and a number
// too large for int give nullopt. Negative numbers pass, so callers needing a real pid check the
// sign themselves.
std::optional<int> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The returned views point into `line`, so the text behind it must outlive them. Runs of
// whitespace count as one separator, and no field is ever empty.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Joins the half-open range [from, to) with single spaces, so the original spacing between fields
// is not kept.
std::string JoinFields(const std::vector<std::string_view>& f, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (!out.empty()) out += ' ';
    out.append(f[i]);
  }
  return out;
}

// Lines of `text` one by one; false from `fn` or a line over the limit stops.
// Returns false when a line was too long.
bool ForEachLine(std::string_view text, const std::function<void(std::string_view)>& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The limit is measured before a trailing '\r' is dropped. Earlier lines have already reached
    // `fn` by then, so a caller that must not use partial input has to check the result.
    if (line.size() > kMaxLine) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    // The last line may lack a newline; without this break, npos + 1 would wrap to 0 and the same
    // line would be handed out again and again.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// The last path element, as a path base name: trailing slashes dropped.
std::string_view LastElement(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  size_t slash = s.rfind('/');
  // "/usr/bin/" has become "/usr/bin" here and yields "bin". A lone "/" is kept as it is, which
  // lets GuessProcessName recognise it as no usable name.
  if (slash != std::string_view::npos && s.size() > 1) s = s.substr(slash + 1);
  return s;
}

std::string_view FirstField(std::string_view command) {
  auto f = Fields(base::TrimSpace(command));
  return f.empty() ? std::string_view() : f.front();
}

// Either the name or the first word of the command line is enough, so a process whose name differs
// from its executable is still found.
bool IsVelmoraRunnerProcess(const OSProcess& p) {
  return processBaseNameEquals(p.name, kRunnerBinary) ||
         processCommandBaseNameEquals(p.command, kRunnerBinary);
}

// Both texts are lowercased first, so the literals compared here must stay lowercase. The name has
// to match in full, while the command needs only to contain one of the fragments.
bool IsVelmoraDesktopRootCandidate(const OSProcess& p) {
  const std::string name = base::ToLowerASCII(base::TrimSpace(p.name));
  const std::string cmd = base::ToLowerASCII(base::TrimSpace(p.command));
  return cmd.find("velmora.app/contents/macos/velmora") != std::string::npos ||
         cmd.find("velmora-desktop") != std::string::npos || name == "velmora" ||
         name == "velmora.exe" || cmd.find("\\velmora.exe") != std::string::npos;
}

// A value that is not a positive whole number, or that names the server itself, counts as not
// configured. The pid is not checked against the snapshot here; findVelmoraDesktopRootPID does
// that.
std::optional<int> ConfiguredVelmoraDesktopRootPID(int server_pid) {
  auto v = ParseInt(base::EnvTrimmed(kDesktopRootEnv));
  if (!v || *v <= 0 || *v == server_pid) return std::nullopt;
  return v;
}

// Calls `fn` for `start` and each ancestor: each pid once, stopping at an
// unknown pid, a parent of 0 or less, or a process that is its own parent.
void WalkUp(int start, const Snapshot& snap, const std::function<void(const OSProcess&)>& fn) {
  // Remembering visited pids ends the walk when parent links form a loop, for example 5 -> 6 -> 5.
  std::set<int> seen;
  int pid = start;
  while (seen.insert(pid).second) {
    auto it = snap.find(pid);
    if (it == snap.end()) return;
    fn(it->second);
    const int parent = it->second.parent_pid;
    if (parent <= 0 || parent == pid) return;
    pid = parent;
  }
}

// Sort key for finish: lower ranks come first, and a category not listed here goes last.
int CategoryRank(std::string_view c) {
  if (c == "application") return 0;
  if (c == "server") return 1;
  if (c == "runner") return 2;
  if (c == "acp") return 3;
  return 4;
}

// Reads with plain read(2): a /proc file whose process has just exited opens
// and then fails to read (ESRCH), which a stream's buffer reports by throwing.
bool ReadFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // `out` is cleared only once the file has opened, and after a failed read it may hold the part
  // read so far, so its content counts only when the result is true.
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      // A read interrupted by a signal (EINTR) falls through both branches and is tried again.
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// One process from /proc/<pid>; nullopt when it vanished or is unreadable.
std::optional<OSProcess> ReadProcProcess(const std::string& dir, int pid) {
  // Only the stat file is required. If cmdline or status cannot be read, the process is still
  // reported, with its name as the command or with memory left at 0.
  std::string stat;
  if (!ReadFile(dir + "/stat", stat) || stat.empty()) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so it
  // ends at the last ')'.
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  // For "42 (a (b) c) S 7 ..." the name is "a (b) c" and the remaining fields start "S", "7", so
  // index 1 is the parent pid.
  auto rest = Fields(std::string_view(stat).substr(close + 1));
  if (rest.size() < 2) return std::nullopt;
  auto ppid = ParseInt(rest[1]);
  if (!ppid) return std::nullopt;
  OSProcess p;
  p.pid = pid;
  p.parent_pid = *ppid;
  p.name = stat.substr(open + 1, close - open - 1);

  std::string cmdline;
  if (ReadFile(dir + "/cmdline", cmdline)) {
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    // Redacted while the arguments are still apart, so a secret holding a
    // space goes whole.
    std::vector<std::string> args = base::Split(cmdline, std::string_view("\0", 1));
    // The first element, the program itself, is left out of the redaction. The result is copied
    // back over the remaining elements, so redactCommandArgs must not return more arguments than
    // it was given.
    if (args.size() > 1) {
      std::vector<std::string> shown =
          base::redactCommandArgs(std::vector<std::string>(args.begin() + 1, args.end()));
      std::copy(shown.begin(), shown.end(), args.begin() + 1);
    }
    p.command = base::Trimmed(base::JoinStrings(args, " "));
  }
  if (p.command.empty()) p.command = p.name;  // kernel threads and zombies have none

  std::string status;
  if (ReadFile(dir + "/status", status)) {
    // The leading newline ties the match to the start of a line. Skipping 7 characters passes
    // "\nVmRSS:", and the value is in kB: "2048 kB" becomes 2048 * 1024 = 2097152 bytes. A process
    // without this line keeps 0.
    size_t at = status.find("\nVmRSS:");
    if (at != std::string::npos) {
      auto f = Fields(std::string_view(status).substr(at + 7, 64));
      if (!f.empty()) {
        uint64_t kb = 0;
        auto [ptr, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), kb);
        if (ec == std::errc()) p.memory_bytes = kb * 1024;
      }
    }
  }
  if (base::TrimSpace(p.name).empty()) p.name = GuessProcessName(p.command);
  return p;
}

}  // namespace

base::Result<Snapshot> CollectProcSnapshot(const base::Context& ctx, const std::string& proc_root) {
  // A steady clock keeps the limit unaffected by changes to the system time. The limit and `ctx`
  // are checked between processes, so a single slow read is not interrupted.
  const auto limit = std::chrono::steady_clock::now() + kSnapshotTimeLimit;
  // Owning the handle here closes the directory on every return path below.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_root.c_str()), ::closedir);
  if (!dir) {
    return base::Fail(
        base::Errorf("process snapshot: open {}: {}", proc_root, std::strerror(errno)));
  }
  Snapshot snap;
  while (dirent* e = ::readdir(dir.get())) {
    // Process directories have purely numeric names; other entries such as "self" or "meminfo"
    // fail the parse and are skipped before the limits are checked.
    auto pid = ParseInt(e->d_name);
    if (!pid || *pid <= 0) continue;
    if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().error(), "process snapshot"));
    if (std::chrono::steady_clock::now() > limit) {
      return base::Fail(
          base::Errorf("process snapshot: time limit of {}s passed", kSnapshotTimeLimit.count()));
    }
    // A process that could not be read is left out without failing the snapshot.
    if (auto p = ReadProcProcess(proc_root + "/" + e->d_name, *pid)) snap[*pid] = std::move(*p);
  }
  if (snap.empty()) return base::Fail(base::Errorf("process snapshot returned no process rows"));
  return snap;
}

base::Result<Snapshot> CollectOSProcessSnapshot(const base::Context& ctx) {
  return CollectProcSnapshot(ctx, "/proc");
}

// Trailing change marks go first so that the unit letter becomes the last character: "1.5G+"
// becomes "1.5G", then 1.5 * 1073741824 = 1610612736 bytes. Empty text counts as 0 and a bare
// number as bytes. The unit letter may be in either case; an unlisted one is an error.
base::Result<uint64_t> ParseTopMemoryBytes(std::string_view value) {
  while (!value.empty() && (value.back() == '+' || value.back() == '-')) value.remove_suffix(1);
  value = base::TrimSpace(value);
  if (value.empty()) return uint64_t{0};
  double unit = 1;
  const char last = value.back();
  if (!std::isdigit(static_cast<unsigned char>(last))) {
    switch (std::toupper(static_cast<unsigned char>(last))) {
      case 'K':
        unit = 1024.0;
        break;
      case 'M':
        unit = 1048576.0;
        break;
      case 'G':
        unit = 1073741824.0;
        break;
      case 'T':
        unit = 1099511627776.0;
        break;
      default:
        return base::Fail(base::Errorf("unsupported top memory suffix '{}'", std::string(1, last)));
    }
    value.remove_suffix(1);
  }
  double number = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
  // from_chars also reads "inf" and "nan", so the isfinite check is needed before the value is
  // converted to an integer.
  if (ec != std::errc() || p != value.data() + value.size() || !std::isfinite(number)) {
    return base::Fail(
        base::Errorf("parse top memory value {}: invalid number", base::Quote(value)));
  }
  // A negative amount of memory is no value at all.
  if (number < 0) {
    return base::Fail(base::Errorf("negative top memory value {}", base::Quote(value)));
  }
  return static_cast<uint64_t>(std::round(number * unit));
}

// The first two fields are pid and parent, the last is memory, and everything between is the name,
// which may hold spaces: "120 1 My App 45M" gives the name "My App" and 47185920 bytes. Headings
// and other rows that do not fit are skipped, and a later row for the same pid replaces the
// earlier one.
base::Result<Snapshot> ParseDarwinTopProcessSnapshot(std::string_view text) {
  Snapshot snap;
  const bool whole = ForEachLine(text, [&](std::string_view raw) {
    auto f = Fields(base::TrimSpace(raw));
    if (f.size() < 4) return;
    auto pid = ParseInt(f[0]);
    auto ppid = ParseInt(f[1]);
    if (!pid || !ppid) return;
    auto mem = ParseTopMemoryBytes(f.back());
    if (!mem) return;
    std::string name = JoinFields(f, 2, f.size() - 1);
    if (base::TrimSpace(name).empty()) name = "process";
    // This text carries no arguments, so the name also serves as the command.
    snap[*pid] = OSProcess{*pid, *ppid, name, name, *mem};
  });
  if (!whole) {
    return base::Fail(
        base::Errorf("scan top process snapshot: line longer than {} bytes", kMaxLine));
  }
  if (snap.empty())
    return base::Fail(base::Errorf("top process snapshot returned no process rows"));
  return snap;
}

// Rows without a numeric pid and at least one more field are skipped. A line over the limit ends
// the parse, and the entries read before it are returned.
std::map<int, std::string> ParsePIDCommandLines(std::string_view text) {
  std::map<int, std::string> out;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 2) return;
    auto pid = ParseInt(f[0]);
    if (!pid) return;
    out[*pid] = JoinFields(f, 1, f.size());
  });
  return out;
}

std::string GuessProcessName(std::string_view command) {
  command = base::TrimSpace(command);
  if (command.empty()) return "process";
  // Bundle paths may contain spaces, so the first-word rule below would cut them. The lazy group
  // runs to the first whitespace followed by "--" or to the end: ".../Contents/MacOS/My App
  // --flag" gives "My App". The pattern is compiled once, on first use.
  static const re2::RE2 kBundle(R"((?i)Contents/MacOS/(.+?)(?:\s--|$))");
  std::string exe;
  if (re2::RE2::PartialMatch(command, kBundle, &exe)) {
    std::string name = base::Trimmed(exe);
    if (!name.empty()) return name;
  }
  // Ordinary commands use the base name of their first word: "/usr/bin/tool -x" gives "tool".
  std::string_view base = LastElement(StripQuotes(FirstField(command)));
  if (base.empty() || base == "." || base == "/") return "process";
  return std::string(base);
}

// Case and surrounding whitespace are ignored, and an ".exe" ending on the process side is
// accepted, so "Velmora-Runner.EXE" matches "velmora-runner".
bool baseNameMatchesBinary(std::string_view base_name, std::string_view binary) {
  const std::string b = base::ToLowerASCII(base::TrimSpace(base_name));
  const std::string want = base::ToLowerASCII(base::TrimSpace(binary));
  return b == want || b == want + ".exe";
}

// The whole name is taken as one path, spaces included, whereas processCommandBaseNameEquals looks
// only at the first word, since arguments follow it.
bool processBaseNameEquals(std::string_view name, std::string_view binary) {
  return baseNameMatchesBinary(LastElement(base::TrimSpace(name)), binary);
}

bool processCommandBaseNameEquals(std::string_view command, std::string_view binary) {
  return baseNameMatchesBinary(LastElement(StripQuotes(FirstField(command))), binary);
}

// Keys are parent pids and need not be in the snapshot themselves, as with parent 0. Since
// buildGroup and the runner search follow the lists in order, the sorting here (largest memory
// first, then name, then pid) decides the order of their results; the pid makes it the same on
// every run.
ChildIndex indexChildProcesses(const Snapshot& snapshot) {
  ChildIndex idx;
  for (const auto& [pid, p] : snapshot) idx[p.parent_pid].push_back(pid);
  for (auto& [parent, kids] : idx) {
    std::sort(kids.begin(), kids.end(), [&](int a, int b) {
      const OSProcess& x = snapshot.at(a);
      const OSProcess& y = snapshot.at(b);
      if (x.memory_bytes != y.memory_bytes) return x.memory_bytes > y.memory_bytes;
      if (x.name != y.name) return x.name < y.name;
      return x.pid < y.pid;
    });
  }
  return idx;
}

// Searches depth-first from the server and stops at the first runner on each branch, so a runner
// below another runner is not returned separately. The server itself never counts as a runner. The
// result is empty when the server is not in the snapshot.
std::vector<int> findVelmoraRunnerRootPIDs(int server_pid, const Snapshot& snapshot,
                                           const ChildIndex& children) {
  std::vector<int> roots;
  if (!snapshot.contains(server_pid)) return roots;
  std::set<int> seen;
  std::function<void(int)> walk = [&](int pid) {
    if (!seen.insert(pid).second) return;
    auto it = snapshot.find(pid);
    if (it == snapshot.end()) return;
    if (pid != server_pid && IsVelmoraRunnerProcess(it->second)) {
      roots.push_back(pid);
      return;
    }
    if (auto kids = children.find(pid); kids != children.end()) {
      for (int kid : kids->second) walk(kid);
    }
  };
  walk(server_pid);
  return roots;
}

std::optional<int> findVelmoraDesktopRootPID(int server_pid, const Snapshot& snapshot) {
  if (auto configured = ConfiguredVelmoraDesktopRootPID(server_pid)) {
    bool reached = false;
    // The configured pid is used only if it is the pid of an ancestor of the server in this
    // snapshot, so a leftover value naming an unrelated process falls back to the search below.
    WalkUp(server_pid, snapshot, [&](const OSProcess& p) { reached |= p.pid == *configured; });
    if (reached) return configured;
  }
  std::optional<int> candidate;
  WalkUp(server_pid, snapshot, [&](const OSProcess& p) {
    // Each match overwrites the one before, so the topmost wins: with desktop 10 -> helper 20 ->
    // server 30, where both 10 and 20 match, the result is 10.
    if (IsVelmoraDesktopRootCandidate(p)) candidate = p.pid;
  });
  // The walk begins at the server, which may match the rules itself; if nothing above it matches,
  // there is no separate desktop root.
  if (candidate == server_pid) return std::nullopt;
  return candidate;
}

// Gives nullopt when the root is not in the snapshot, so callers add a group only if its root was
// seen. The group's total covers its own entries alone, and the same pid may also appear in
// another group.
std::optional<Group> buildGroup(const GroupDescription& d, const Snapshot& snapshot,
                                const ChildIndex& children) {
  auto root = snapshot.find(d.root_pid);
  if (root == snapshot.end()) return std::nullopt;
  Group g;
  g.group_id = d.group_id;
  g.label = d.label;
  g.category = d.category;
  g.root_pid = d.root_pid;
  g.root_name = root->second.name;
  g.root_command = root->second.command;
  g.process_id = d.process_id;
  g.provider_name = d.provider_name;
  g.chat_id = d.chat_id;
  g.session_id = d.session_id;
  g.state = d.state;
  std::set<int> seen;
  std::function<void(int, int)> flattenTree = [&](int pid, int depth) {
    if (!seen.insert(pid).second) return;
    // Exclusion applies only below the root, so a root listed in its own `excluded` set still
    // appears. Returning here drops the whole subtree, not just the one process.
    if (depth > 0 && d.excluded.contains(pid)) return;
    auto it = snapshot.find(pid);
    if (it == snapshot.end()) return;
    const OSProcess& p = it->second;
    g.processes.push_back(Entry{p.pid, p.parent_pid, p.name, p.command, depth, p.memory_bytes});
    g.total_memory_bytes += p.memory_bytes;
    if (auto kids = children.find(pid); kids != children.end()) {
      for (int kid : kids->second) flattenTree(kid, depth + 1);
    }
  };
  flattenTree(d.root_pid, 0);
  g.process_count = static_cast<int>(g.processes.size());
  return g;
}

// No groups means an unavailable report with an error text rather than an available one with
// zeros. Otherwise groups are ordered by category, then by larger total, then by label.
Report finish(std::vector<Group> groups) {
  Report r;
  if (groups.empty()) {
    r.collection_error = "no process groups matched snapshot";
    return r;
  }
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const int ra = CategoryRank(a.category), rb = CategoryRank(b.category);
    if (ra != rb) return ra < rb;
    if (a.total_memory_bytes != b.total_memory_bytes) {
      return a.total_memory_bytes > b.total_memory_bytes;
    }
    return a.label < b.label;
  });
  std::set<int> counted;
  for (const Group& g : groups) {
    for (const Entry& e : g.processes) {
      // If pid 7 with 100 bytes is in two groups, both group totals include it but the report adds
      // 100 once.
      if (counted.insert(e.pid).second) r.unique_memory_bytes += e.memory_bytes;
    }
  }
  r.unique_process_count = static_cast<int>(counted.size());
  r.available = true;
  // Moved only after the loop above, which still reads `groups`.
  r.groups = std::move(groups);
  return r;
}

// The exclusions divide one tree between the groups. With desktop 10 -> server 20 -> runner 30 and
// helper 40, where 30 and 40 are children of 20, the desktop group holds 10 and the server group
// 20 and 40; 30 and its descendants are in neither. If the server is not in the snapshot, neither
// group can be built and finish reports that nothing matched.
Report BuildEngineProcesses(int server_pid, const Snapshot& snapshot) {
  if (snapshot.empty()) return Report{.collection_error = "process snapshot was empty"};
  const ChildIndex children = indexChildProcesses(snapshot);
  const std::vector<int> runners = findVelmoraRunnerRootPIDs(server_pid, snapshot, children);
  std::vector<Group> groups;
  if (auto desktop = findVelmoraDesktopRootPID(server_pid, snapshot);
      desktop && *desktop != server_pid) {
    GroupDescription d{.group_id = "application:velmora-desktop",
                       .label = "velmora desktop",
                       .category = "application",
                       .root_pid = *desktop,
                       .excluded = {server_pid}};
    if (auto g = buildGroup(d, snapshot, children)) groups.push_back(std::move(*g));
  }
  GroupDescription server{.group_id = "server:velmora-server",
                          .label = "velmora-server",
                          .category = "server",
                          .root_pid = server_pid,
                          .excluded = std::set<int>(runners.begin(), runners.end())};
  if (auto g = buildGroup(server, snapshot, children)) groups.push_back(std::move(*g));
  return finish(std::move(groups));
}

}  // namespace velmora::processdiag
