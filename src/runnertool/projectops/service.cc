/*
 * Carries out project operations on the runner's machine: probing a folder, cloning or adopting a
 * checkout, creating and removing git worktrees, and finding projects below a folder. Request
 * paths first pass through cleanRequiredAbsolutePath, and failures travel back as an
 * OperationResult with a text and a stable code instead of as exceptions. The handlers that
 * materialize a project or change worktrees ask guard_ for a lease before they touch the disk.
 * Service::probe is the shared core: materializing ends with it, and discovery calls it for each
 * candidate to tell repositories and linked worktrees from plain folders. Git runs as a
 * subprocess, so the number of calls per probe matters when many folders are listed.
 */
#include "runnertool/projectops/service.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/lexical_path.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "resources/worktrees/git.h"
#include "resources/worktrees/path_text.h"
#include "resources/worktrees/worktree.h"
#include "sourcecontrol/giturl/giturl.h"

namespace velmora::projectops {

namespace {

namespace wt = worktrees;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time cannot distort a duration.
// Fractions are cut off: 1.9 ms is reported as 1.
int64_t sinceMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

rp::OperationResult failure(std::string error, std::string code) {
  return rp::OperationResult{.ok = false, .error = std::move(error), .error_code = std::move(code)};
}

rp::OperationResult okResult(Clock::time_point start) {
  return rp::OperationResult{.ok = true, .duration_ms = sinceMs(start)};
}

// Folds a failed run into an empty string. Empty output can also come from a successful run, so
// callers must look at *ok and not at the text; `ok` may not be null.
std::string git(const base::Context& ctx, const std::string& dir, std::vector<std::string> args,
                bool* ok) {
  auto r = wt::RunGit(ctx, {.dir = dir, .args = std::move(args)});
  *ok = r.has_value();
  return r ? *r : "";
}

bool startsWithDash(std::string_view s) { return base::TrimSpace(s).starts_with("-"); }

// The owning checkout of a linked worktree: git lists the main checkout first.
std::string owningWorktreePath(const base::Context& ctx, const std::string& dir) {
  // Takes the first listed path that differs from `dir`. With /r as main checkout and /r-wt linked
  // to it, asking for /r-wt yields /r. If `dir` is the sole entry it is returned itself, and an
  // empty string means that git failed or listed nothing. The comparison is by cleaned text, so
  // symbolic links are not resolved.
  auto out = wt::RunGit(ctx, {.dir = dir, .args = {"worktree", "list", "--porcelain"}});
  if (!out) return "";
  std::string self = base::CleanPath(dir);
  bool any = false;
  for (std::string_view line : base::SplitLines(*out)) {
    if (!line.starts_with("worktree ")) continue;
    // Skips the nine characters of "worktree ", keeping any spaces inside the path.
    std::string_view rest = base::TrimSpace(line.substr(9));
    if (rest.empty()) continue;
    std::string p = base::CleanPath(rest);
    any = true;
    if (p != self) return p;
  }
  return any ? self : "";
}

// Git may print the common directory relative to where it ran, so the bases are tried in order and
// the first join that exists wins. For "../.git" with bases /r and /r/src, the join with /r misses
// unless /.git exists, and the join with /r/src names /r/.git. If none exists, the join with the
// first non-blank base is returned.
std::string resolveGitPath(std::string_view value, const std::vector<std::string>& bases) {
  if (value.starts_with("/")) return base::CleanPath(value);
  std::string first;
  for (const std::string& b : bases) {
    if (base::TrimSpace(b).empty()) continue;
    std::string joined = wt::Join(b, value);
    if (first.empty()) first = joined;
    struct stat st;
    if (::stat(joined.c_str(), &st) == 0) return joined;
  }
  return first.empty() ? base::CleanPath(value) : first;
}

// Whether `dir` is a linked worktree, and its owning checkout, from its
// absolute git dir and its common git dir as `git rev-parse` printed them.
std::optional<std::string> linkedWorktreeOwner(const base::Context& ctx, const std::string& dir,
                                               const std::string& repo_root,
                                               const std::string& git_dir,
                                               const std::string& common) {
  std::string resolved = resolveGitPath(common, {repo_root, dir});
  // In a main checkout both directories are the same, for example /r/.git. A linked worktree has
  // its own below the common one, such as /r/.git/worktrees/x. No value therefore means "not
  // linked", while an empty string means "linked, but the owner could not be found".
  if (base::CleanPath(git_dir) == resolved) return std::nullopt;
  return owningWorktreePath(ctx, dir);
}

// Whether `dir` is a linked worktree, and its owning checkout.
std::optional<std::string> inspectLinkedWorktree(const base::Context& ctx, const std::string& dir,
                                                 const std::string& repo_root) {
  // Used by the slower path of probe. If either question fails, the checkout is treated as not
  // linked, so it keeps the plain repository kind.
  bool ok1 = false, ok2 = false;
  std::string git_dir = git(ctx, dir, {"rev-parse", "--absolute-git-dir"}, &ok1);
  std::string common = git(ctx, dir, {"rev-parse", "--git-common-dir"}, &ok2);
  if (!ok1 || !ok2) return std::nullopt;
  return linkedWorktreeOwner(ctx, dir, repo_root, git_dir, common);
}

// What one `git rev-parse` tells about a work tree: the repository facts of
// the probe, with the branch when HEAD names a commit.
struct WorkTreeFacts {
  std::string top, git_dir, common, branch;
  // False when HEAD names no commit yet; probe then asks for the branch separately instead of
  // trusting the empty text.
  bool has_branch = false;
};

// Asks git once for every fact of the probe ("--abbrev-ref HEAD" last: it
// fails on a branch without commits, and then a second call without it
// follows). Nothing when `dir` is in no work tree (a plain folder, a bare
// repository, the inside of a git dir), and also when the output does not
// have one line per fact (a path with a line feed), which the caller answers
// with one git call per fact.
std::optional<WorkTreeFacts> workTreeFacts(const base::Context& ctx, const std::string& dir,
                                           bool* parsed) {
  *parsed = true;
  // Git answers in the order of these arguments, and the lines are read back by index below. A new
  // fact has to be added before "--abbrev-ref" and needs the indexes and the expected counts
  // changed with it.
  std::vector<std::string> args = {"rev-parse",
                                   "--is-inside-work-tree",
                                   "--show-toplevel",
                                   "--absolute-git-dir",
                                   "--git-common-dir",
                                   "--abbrev-ref",
                                   "HEAD"};
  for (bool with_branch : {true, false}) {
    // Drops the last two arguments, "--abbrev-ref" and "HEAD", for the second attempt.
    if (!with_branch) args.resize(args.size() - 2);
    auto out = wt::RunGit(ctx, {.dir = dir, .args = args});
    // After the first attempt this leads to the retry without the branch. After the second it
    // leaves the loop with *parsed still true, which tells probe that this is a plain folder and
    // no further git calls are needed.
    if (!out) continue;
    std::vector<std::string_view> lines = base::SplitLines(*out);
    // Five lines with the branch, four without. A top-level path containing a line feed would add
    // a line and shift the later ones, so a wrong count is rejected instead of being read by
    // index.
    const size_t want = with_branch ? 5 : 4;
    if (lines.size() != want) {
      *parsed = false;
      return std::nullopt;
    }
    if (base::TrimSpace(lines[0]) != "true") return std::nullopt;
    WorkTreeFacts f{.top = base::Trimmed(lines[1]),
                    .git_dir = base::Trimmed(lines[2]),
                    .common = base::Trimmed(lines[3])};
    if (with_branch) {
      f.branch = base::Trimmed(lines[4]);
      f.has_branch = true;
    }
    return f;
  }
  return std::nullopt;
}

// Takes the error number as an argument, so callers can save errno before another call overwrites
// it.
std::string errnoText(const std::string& path, int err) {
  return fmt::format("stat {}: {}", path, std::strerror(err));
}

// The temporary askpass helper of one credentialed clone.
struct Credential {
  // Extra environment for the clone; it stays empty when the request has no credential.
  std::vector<std::string> env;
  std::vector<std::string> secrets;
  std::string dir;
  // Removes the helper directory on every way out of the clone, early returns included. The
  // error_code form keeps a failed removal from throwing out of the destructor. Keep one instance
  // per directory: a copy that ends first would delete the script while git may still need it.
  ~Credential() {
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

// Fills `out` for the clone, or leaves it empty when there is no credential. `out` must live until
// git has finished, since its destructor deletes the script that GIT_ASKPASS points to.
base::Status prepareCredential(const std::optional<rp::ProjectMaterializeCredential>& cred,
                               Credential& out) {
  if (!cred) return base::Ok();
  std::string kind = base::Trimmed(cred->kind);
  if (kind != "http_basic") {
    return base::Fail(base::Errorf("unsupported materialization credential kind: {}", cred->kind));
  }
  std::string user = base::Trimmed(cred->username);
  // The username is used trimmed. The password is trimmed just for this test and passed on
  // unchanged, because spaces at its ends may belong to it.
  if (user.empty() || base::TrimSpace(cred->password).empty()) {
    return base::Fail(
        base::Error::New("materialization credential username and password are required"));
  }
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "velmora-git-askpass-XXXXXX").string();
  // mkdtemp replaces the X's in `tmpl` in place and creates the directory for the current user
  // alone, so parallel clones get separate helpers.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Fail(
        base::Errorf("create temporary git credential helper: {}", std::strerror(errno)));
  }
  // Recorded before the script is written, so a failure in the steps below still has the directory
  // removed by the destructor.
  out.dir = tmpl;
  std::string script = tmpl + "/askpass.sh";
  {
    // The enclosing block closes the stream, so the script is complete on disk before its mode is
    // set and git runs it.
    std::ofstream f(script, std::ios::binary);
    // Git runs the helper with its prompt as the first argument. A prompt that contains "Username"
    // gets the user name and any other prompt gets the password. Both are read from the
    // environment, so neither is written into the script.
    f << "#!/bin/sh\ncase \"$1\" in\n*Username*|*username*) printf '%s\\n' "
         "\"$VELMORA_GIT_USERNAME\" ;;\n*) printf '%s\\n' \"$VELMORA_GIT_PASSWORD\" ;;\nesac\n";
    if (!f) {
      return base::Fail(base::Error::New("write temporary git credential helper: write failed"));
    }
  }
  // Git executes the helper as a program, so the owner's execute bit is required.
  if (::chmod(script.c_str(), 0700) != 0) {
    return base::Fail(
        base::Errorf("write temporary git credential helper: {}", std::strerror(errno)));
  }
  // GIT_TERMINAL_PROMPT=0 makes git fail instead of waiting for input on a terminal when the
  // helper's answer is not enough.
  out.env = {"GIT_ASKPASS=" + script, "GIT_TERMINAL_PROMPT=0", "VELMORA_GIT_USERNAME=" + user,
             "VELMORA_GIT_PASSWORD=" + cred->password};
  // Passed to RunGit with the clone. The clone test expects neither the user name nor the password
  // in the error text of a refused login.
  out.secrets = {script, tmpl, user, cred->password};
  return base::Ok();
}

// Sort rank for discovery, lower first. An unknown kind gets 3 and lands after plain folders.
int kindRank(std::string_view kind) {
  if (kind == "git_repo") return 0;
  if (kind == "linked_worktree") return 1;
  if (kind == "folder") return 2;
  return 3;
}

bool isRepoKind(std::string_view kind) { return kind == "git_repo" || kind == "linked_worktree"; }

// Directory names below `dir` in name order.
base::Result<std::vector<std::pair<std::string, bool>>> listDir(const std::string& dir) {
  // Returns files as well, with the flag set to false; callers filter on it. An unreadable
  // directory is an error, not an empty list.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Errorf("open {}: {}", dir, std::strerror(errno)));
  std::vector<std::pair<std::string, bool>> out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    // lstat does not follow links, so a link to a directory counts as no directory. This keeps the
    // recursive scan from running in circles. An entry that vanished since readdir is also
    // reported as no directory.
    bool is_dir = ::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.emplace_back(std::move(n), is_dir);
  }
  ::closedir(d);
  // Names are unique within a directory, so the order is decided by their bytes: "Zeta" comes
  // before "alpha".
  std::sort(out.begin(), out.end());
  return out;
}

// The directories a clone made for its target, deepest last; `Undo` removes
// them again after a failed clone. `exists` tells a target someone else
// holds from a failure to create it.
struct CloneTarget {
  std::vector<std::string> made;
  // True only while the last entry of `made` is the target itself; Undo relies on this when it
  // deletes made.back() with its contents.
  bool owns_target = false;
  std::string error;
  bool exists = false;

  // Leaves the struct empty, so a second call does nothing.
  void Undo() {
    if (owns_target) {
      // The target is this request's own: whatever the clone left inside goes.
      std::error_code ec;
      std::filesystem::remove_all(made.back(), ec);
      made.pop_back();
      owns_target = false;
    }
    // Parents made for it go only while empty: another request may be
    // using them by now.
    for (auto it = made.rbegin(); it != made.rend(); ++it) ::rmdir(it->c_str());
    made.clear();
  }
};

// Creates the missing parents and the target one level at a time, so it knows exactly which of
// them are its own. `target` must be absolute and clean, because the walk upwards ends at "/".
CloneTarget makeCloneTarget(const std::string& target) {
  CloneTarget t;
  std::vector<std::string> chain;
  for (std::string p = target; p != "/" && !p.empty(); p = base::CleanPath(p + "/..")) {
    chain.push_back(p);
  }
  // The walk collected /a/b/c, /a/b, /a; reversed, the parents are created before their children.
  std::reverse(chain.begin(), chain.end());
  for (size_t i = 0; i < chain.size(); ++i) {
    const bool last = i + 1 == chain.size();
    // mkdir creates or fails in one step, so of two requests for the same target just one can
    // succeed. A separate existence check could let both through.
    if (::mkdir(chain[i].c_str(), 0755) == 0) {
      t.made.push_back(chain[i]);
      t.owns_target = last;
      continue;
    }
    // Saved at once, because the stat below may change errno.
    const int err = errno;
    // An existing parent is fine if it is a directory. stat follows links here, so a parent that
    // links to a directory is accepted too. Anything else falls through to the creation error.
    if (err == EEXIST && !last) {
      struct stat st {};
      if (::stat(chain[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    }
    // Reached also for a dangling link, which mkdir reports as existing although a check that
    // follows links does not see it.
    if (err == EEXIST && last) {
      t.error = "target workdir already exists: " + target;
      t.exists = true;
    } else {
      t.error = "create target workdir " + chain[i] + ": " + std::strerror(err);
    }
    // Removes the parents created so far. The target is not owned at this point, so nothing is
    // deleted with its contents.
    t.Undo();
    return t;
  }
  return t;
}

}  // namespace

const std::vector<std::string>& EnvironmentCapabilityNames() {
  static const std::vector<std::string> kNames = {
      "project.probe",  "project.discover", "project.materialize", "git.read",      "git.write",
      "git.worktree",   "fs.read",          "fs.search",           "fs.write",      "command.run",
      "agent.discover", "diagnostics.read", "terminal.open",       "terminal.input"};
  return kNames;
}

// The two guarded capabilities are those the materialize and worktree handlers pass to
// guard_.Check. A handler for another guarded operation needs its name added here.
Service::Service()
    : logger_(log::Default()),
      guard_(capabilityguard::New({"project.materialize", "git.worktree"})),
      setup_(std::make_shared<worktrees::SetupRunner>()) {}

// Options run in the given order on a service that already has its defaults, so a later option can
// replace what an earlier one set.
Service New(const std::vector<Option>& options) {
  Service s;
  for (const Option& o : options) o(s);
  return s;
}

// On failure the path is empty and the second value holds the code, so callers must test `ok`
// before they use the path. Cleaning works on the text alone: "/a/../b" becomes "/b" without
// looking at the disk or resolving links.
std::pair<std::string, rp::OperationResult> cleanRequiredAbsolutePath(std::string_view raw,
                                                                      std::string_view label) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty()) return {"", failure(fmt::format("{} is required", label), "path_required")};
  // System calls end a path at the first NUL, so without this check a different path from the one
  // requested would be used.
  if (t.find('\0') != std::string_view::npos) {
    return {"", failure(fmt::format("{} contains invalid NUL byte", label), "invalid_path")};
  }
  std::string cleaned = base::CleanPath(t);
  if (cleaned.starts_with("/")) return {cleaned, rp::OperationResult{.ok = true}};
  return {"", failure(fmt::format("{} must be absolute: {}", label, raw), "path_escape")};
}

bool IsCloneableRemote(std::string_view raw) { return giturl::IsCloneableRemote(raw); }

rp::EnvironmentCapabilitiesResponse Service::environmentCapabilitiesReply(
    const base::Context&, const rp::EnvironmentCapabilitiesRequest&) const {
  rp::EnvironmentCapabilitiesResponse r;
  r.operation_result.ok = true;
  r.protocol = {.major = 1, .minor = 0};
  r.capabilities = EnvironmentCapabilityNames();
  r.runner_bootstrap_ready = true;
  r.environment_ready = true;
  return r;
}

// Being outside a repository is no failure: such a directory comes back as a successful "folder"
// with files and terminal enabled. Errors are kept for paths that are invalid, missing, not
// readable by stat or not directories.
std::pair<rp::OperationResult, rp::ProjectInfo> Service::probe(const base::Context& ctx,
                                                               std::string_view project_id,
                                                               std::string_view workdir) const {
  auto [dir, valid] = cleanRequiredAbsolutePath(workdir, "project workdir");
  if (!valid.ok) return {valid, {}};
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return {failure("project workdir does not exist: " + dir, "path_not_found"), {}};
    }
    return {failure(errnoText(dir, errno), "stat_failed"), {}};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {failure("project workdir is not a directory: " + dir, "not_directory"), {}};
  }
  rp::ProjectInfo info{.workspace_project_id = std::string(project_id),
                       .workdir = dir,
                       .kind = "folder",
                       .can_files = true,
                       .can_terminal = true};
  auto markRepo = [&] {
    info.is_repo = true;
    info.kind = "git_repo";
    info.can_git = true;
    info.can_worktrees = true;
  };
  // Must run after markRepo, since it overrides the kind and switches can_worktrees off again.
  // With an owner, repo_root moves from the worktree's own top to the owning checkout; with an
  // empty owner it stays as it was.
  auto markLinked = [&](const std::optional<std::string>& owner) {
    if (!owner) return;
    info.kind = "linked_worktree";
    info.can_worktrees = false;
    if (!owner->empty()) info.repo_root = *owner;
  };
  // Listings probe every project of every workspace one after another, so
  // the facts come from one git call where they can rather than five.
  bool parsed = true;
  if (auto facts = workTreeFacts(ctx, dir, &parsed)) {
    markRepo();
    info.repo_root = base::CleanPath(facts->top);
    if (facts->has_branch) {
      info.branch = facts->branch;
    } else {
      // The combined call had to drop the branch, so it is asked for once more alone. If that
      // fails as well, the branch stays empty and the probe still succeeds.
      bool ok = false;
      std::string branch = git(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"}, &ok);
      if (ok) info.branch = branch;
    }
    // info.repo_root still holds the work tree's top here and serves as a base for a relative
    // common directory; markLinked may replace it afterwards.
    markLinked(linkedWorktreeOwner(ctx, dir, info.repo_root, facts->git_dir, facts->common));
    return {rp::OperationResult{.ok = true}, info};
  }
  // Entered just when git answered with an unexpected number of lines. A plain folder leaves
  // `parsed` true and skips these extra calls.
  if (!parsed && wt::isGitRepo(ctx, dir)) {
    markRepo();
    bool ok = false;
    std::string top = git(ctx, dir, {"rev-parse", "--show-toplevel"}, &ok);
    if (ok) info.repo_root = base::CleanPath(top);
    std::string branch = git(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"}, &ok);
    if (ok) info.branch = branch;
    markLinked(inspectLinkedWorktree(ctx, dir, info.repo_root));
  }
  return {rp::OperationResult{.ok = true}, info};
}

rp::ProjectProbeResponse Service::probeReply(const base::Context& ctx,
                                             const rp::ProjectProbeRequest& req) const {
  Clock::time_point start = Clock::now();
  auto [head, info] = probe(ctx, req.project.workspace_project_id, req.project.workdir_hint);
  head.duration_ms = sinceMs(start);
  // A failed probe gives an empty project, so the client cannot mistake partial data for a result.
  return rp::ProjectProbeResponse{head, head.ok ? info : rp::ProjectInfo{}};
}

// Setup problems are reported in the result and the log, and do not fail the operation that called
// it. A failed copy also does not keep the setup script from starting.
rp::ProjectSetupResult Service::runProjectSetup(std::string_view source, std::string_view target,
                                                const rp::ProjectSetupOptions& opts) {
  rp::ProjectSetupResult result;
  std::string src = base::CleanPath(source), dst = base::CleanPath(target);
  // Materializing passes the same path twice, so nothing is copied there; a new worktree has a
  // different source and can receive the files.
  if (opts.copy_worktree_includes && src != dst) {
    auto copied = wt::RunWorktreeFileCopy(src, dst);
    if (!copied) {
      logger_.Warn("worktree include copy failed",
                   {log::String("worktree", dst), log::String("error", copied.error().message())});
      result.error = copied.error().message();
    } else {
      result.files_copied = std::move(*copied);
    }
  }
  if (opts.run_worktree_setup) {
    // The callback holds a copy of the logger and not `this`, so it does not depend on the service
    // still existing when the script ends.
    log::Logger logger = logger_;
    result.setup_started = setup_->Start(src, dst, [logger](const wt::SetupOutcome& o) {
      if (o.ok) {
        logger.Info("worktree setup script completed", {log::String("worktree", o.worktree)});
      } else {
        logger.Warn("worktree setup script failed",
                    {log::String("worktree", o.worktree), log::String("error", o.error),
                     log::String("output", o.output)});
      }
    });
  }
  return result;
}

rp::ProjectMaterializeResponse Service::materializeReply(const base::Context& ctx,
                                                         const rp::ProjectMaterializeRequest& req) {
  Clock::time_point start = Clock::now();
  rp::ProjectMaterializeResponse reply;
  auto fail = [&](rp::OperationResult head) {
    head.duration_ms = sinceMs(start);
    reply.operation_result = std::move(head);
    return reply;
  };
  // Checked before any path or git work, so a refused request leaves no trace on disk.
  if (auto g = guard_.Check("project.materialize", req.scope, req.lease, true); !g.ok) {
    return fail(g);
  }
  std::string workdir;
  std::string kind = base::Trimmed(req.source.kind);
  if (kind == "existing_path") {
    // Existence is not tested here; the probe after this block reports a missing path or a file.
    auto [p, v] = cleanRequiredAbsolutePath(req.source.existing_path, "existing path");
    if (!v.ok) return fail(v);
    workdir = p;
  } else if (kind == "git_clone") {
    auto [target, v] = cleanRequiredAbsolutePath(req.target.workdir, "target workdir");
    if (!v.ok) return fail(v);
    std::string url = base::Trimmed(req.source.repo_url);
    if (url.empty()) return fail(failure("repo_url is required", "repo_url_required"));
    if (!IsCloneableRemote(url)) {
      return fail(failure("repo_url must be a credential-free remote git URL", "invalid_repo_url"));
    }
    std::string ref = base::Trimmed(req.source.ref);
    // Refused before it enters git's argument list, where a leading dash could be read as an
    // option.
    if (startsWithDash(ref)) return fail(failure("ref may not begin with \"-\"", "invalid_ref"));
    auto exists = wt::pathExists(target);
    if (!exists) return fail(failure(exists.error().message(), "stat_failed"));
    // An existing target is adopted only if reuse was requested, git accepts it as a checkout and
    // its origin equals the requested URL. No fetch or checkout follows, so the tree stays on the
    // commit it has.
    if (*exists) {
      if (!req.target.reuse) {
        return fail(failure("target workdir already exists: " + target, "target_exists"));
      }
      bool ok = false;
      git(ctx, target, {"rev-parse", "--is-inside-work-tree"}, &ok);
      if (!ok)
        return fail(failure("target workdir is not a git checkout: " + target, "source_mismatch"));
      std::string origin = git(ctx, target, {"remote", "get-url", "origin"}, &ok);
      if (!ok)
        return fail(failure("target workdir has no origin remote: " + target, "source_mismatch"));
      // An exact text comparison: the same address without its ".git" ending is a mismatch, as the
      // clone test checks.
      if (base::Trimmed(origin) != url) {
        return fail(failure("target workdir origin remote does not match requested source",
                            "source_mismatch"));
      }
      workdir = target;
    } else {
      const auto& cred = req.source.credential;
      // Only a new clone gets here, so reuse does not look at the expiry. A credential that
      // expires at this very moment already counts as expired.
      if (cred && cred->expires_at && cred->expires_at->time <= std::chrono::system_clock::now()) {
        return fail(failure("source credential expired", "source_credential_expired"));
      }
      std::vector<std::string> args = {"clone"};
      // With no ref the option is left out and git checks out the remote's default branch.
      if (!ref.empty()) {
        args.push_back("--branch");
        args.push_back(ref);
      }
      // Ends the options, so git takes the URL and the target as plain arguments whatever they
      // begin with.
      args.push_back("--");
      args.push_back(url);
      args.push_back(target);
      // Declared outside the RunGit call so that the script exists for the whole clone; it is
      // deleted when this block is left, on success and on failure.
      Credential helper;
      // Comes before the target is created, so a bad credential leaves no directories to undo.
      if (auto st = prepareCredential(cred, helper); !st) {
        return fail(failure(st.error().message(), "invalid_source_credential"));
      }
      // The target is taken exclusively before the clone: of two requests
      // for one target only one gets it, and a failed clone then removes
      // only what this request made, never a tree another one owns.
      auto made = makeCloneTarget(target);
      if (!made.error.empty()) {
        return fail(failure(made.error, made.exists ? "target_exists" : "git_failed"));
      }
      // The target exists by now but is empty, and git clones into an empty directory.
      auto cloned = wt::RunGit(ctx, {.args = args,
                                     .extra_env = helper.env,
                                     .secrets = helper.secrets,
                                     .timeout = wt::kCloneTimeout});
      if (!cloned) {
        // A partial checkout would make every retry fail with "target_exists".
        made.Undo();
        return fail(failure(cloned.error().message(), "git_failed"));
      }
      workdir = target;
    }
  } else {
    return fail(
        failure("unsupported materialization source: " + req.source.kind, "unsupported_source"));
  }

  auto [head, info] = probe(ctx, req.scope.workspace_project_id, workdir);
  // For example an existing_path that is missing fails here with "path_not_found". The path is
  // still returned so that the client can name it.
  if (!head.ok) {
    reply.workdir = workdir;
    return fail(head);
  }
  // Runs once the probe has confirmed the directory, with the same path as source and target
  // because the checkout is its own source.
  reply.setup = runProjectSetup(info.workdir, info.workdir, req.setup);
  if (info.is_repo) {
    bool ok = false;
    std::string h = git(ctx, info.workdir, {"rev-parse", "HEAD"}, &ok);
    // A repository without commits has no HEAD to resolve; `head` then stays empty and the reply
    // is still a success.
    if (ok) reply.repo.head = h;
  }
  reply.workspace_project_id = req.scope.workspace_project_id;
  reply.workdir = info.workdir;
  reply.repo.is_repo = info.is_repo;
  reply.repo.branch = info.branch;
  reply.project = info;
  reply.operation_result = okResult(start);
  return reply;
}

rp::GitWorktreeCreateResponse Service::createWorktreeReply(
    const base::Context& ctx, const rp::GitWorktreeCreateRequest& req) {
  Clock::time_point start = Clock::now();
  rp::GitWorktreeCreateResponse reply;
  auto fail = [&](rp::OperationResult head) {
    head.duration_ms = sinceMs(start);
    reply.operation_result = std::move(head);
    return reply;
  };
  if (auto g = guard_.Check("git.worktree", req.scope, req.lease, true); !g.ok) return fail(g);
  auto [repo, v] = cleanRequiredAbsolutePath(req.project.workdir_hint, "project workdir");
  if (!v.ok) return fail(v);
  // Sequences start at 1, so zero, the value of an unset number, is refused as well.
  if (req.sequence < 1)
    return fail(failure("worktree sequence must be positive", "invalid_sequence"));
  auto exists = wt::pathExists(repo);
  if (!exists) return fail(failure(exists.error().message(), "stat_failed"));
  if (!*exists) return fail(failure("project workdir does not exist: " + repo, "path_not_found"));
  if (!wt::isGitRepo(ctx, repo)) {
    return fail(failure("project workdir is not a git repository: " + repo, "not_git_repo"));
  }
  auto made = wt::CreateWorktree(ctx, {.repo = repo,
                                       .sequence = req.sequence,
                                       .baseline_mode = wt::NormalizeWorktreeBaseline(req.baseline),
                                       .name_prefix = req.name_prefix,
                                       .branch_prefix = req.branch_prefix});
  if (!made) {
    const base::Error& e = made.error();
    std::string code = "git_failed";
    // The checks are not exclusive: if an error matches several of these, the last one decides the
    // code. An error that matches none keeps "git_failed".
    if (base::Is(e, wt::ErrWorktreeSequenceConflict)) code = "sequence_conflict";
    if (base::Is(e, wt::ErrMkdirFailed)) code = "mkdir_failed";
    if (base::Is(e, wt::ErrStatFailed)) code = "stat_failed";
    if (base::Is(e, wt::ErrInvalidWorktreeName)) code = "invalid_name";
    return fail(failure(e.message(), code));
  }
  // The repository is the source and the new worktree the target, so the included files are copied
  // across before the setup script starts. A setup error is in reply.setup while the operation
  // itself stays successful.
  reply.setup = runProjectSetup(repo, made->worktree_path, req.setup);
  reply.operation_result = okResult(start);
  reply.sequence = req.sequence;
  reply.worktree_path = made->worktree_path;
  reply.branch_name = made->branch;
  reply.baseline = made->baseline;
  return reply;
}

rp::GitWorktreeRemoveResponse Service::removeWorktreeReply(
    const base::Context& ctx, const rp::GitWorktreeRemoveRequest& req) const {
  Clock::time_point start = Clock::now();
  rp::GitWorktreeRemoveResponse reply;
  auto fail = [&](rp::OperationResult head) {
    head.duration_ms = sinceMs(start);
    reply.operation_result = std::move(head);
    return reply;
  };
  if (auto g = guard_.Check("git.worktree", req.scope, req.lease, true); !g.ok) return fail(g);
  auto [repo, v] = cleanRequiredAbsolutePath(req.project.workdir_hint, "project workdir");
  if (!v.ok) return fail(v);
  // The worktree path is only checked for its form. Whether it exists is left to RemoveWorktree,
  // as is the decision about what can be removed.
  auto [path, pv] = cleanRequiredAbsolutePath(req.worktree_path, "worktree path");
  if (!pv.ok) return fail(pv);
  if (!wt::isGitRepo(ctx, repo)) {
    return fail(failure("project workdir is not a git repository: " + repo, "not_git_repo"));
  }
  wt::RemoveResult r = wt::RemoveWorktree(ctx, repo, path, req.branch_name, req.remove_branch);
  // Copied before the error is looked at, so a reply that failed halfway still tells what is gone.
  // If the worktree was removed but its branch was not, the client sees true and false next to
  // "git_failed".
  reply.removed_worktree = r.removed_worktree;
  reply.removed_branch = r.removed_branch;
  if (r.error) return fail(failure(r.error->message(), "git_failed"));
  reply.operation_result = okResult(start);
  return reply;
}

// ---- discovery ----

std::string buildProjectName(std::string_view path, std::string_view fallback) {
  std::string name = base::Trimmed(wt::Base(path));
  // The root directory has no usable last component, so "/" gets the fallback name.
  if (name.empty() || name == "." || name == "/") return std::string(fallback);
  return name;
}

std::string buildDiscoveryDescription(std::string_view kind, std::string_view branch,
                                      std::string_view repo_root, std::string_view path) {
  std::string b = base::Trimmed(branch);
  std::string on = b.empty() ? "" : " on branch " + b;
  if (kind == "git_repo") {
    std::string root = base::Trimmed(repo_root);
    // A repository root that differs from the folder means the folder lies deeper inside the
    // checkout. An empty root cannot be compared and gets the general repository text.
    if (!root.empty() && base::CleanPath(root) != base::CleanPath(path)) {
      return "Folder inside a Git repository" + on +
             ". Velmora will keep repo-aware actions available.";
    }
    return "Git repository" + on +
           ". Velmora can use Git, terminal, and linked worktree features here.";
  }
  if (kind == "linked_worktree") {
    return "Linked worktree" + on + ". This keeps worktree-specific chat and Git context.";
  }
  return "Plain folder. Can be attached without Git-specific actions.";
}

bool shouldSkipDiscoveryEntry(std::string_view raw) {
  std::string_view name = base::TrimSpace(raw);
  // Hidden names such as ".git" are skipped together with common output and dependency folders.
  // The match is exact, so "Build" is still listed. The filter applies to children; a folder the
  // user opened directly is not tested.
  return name.empty() || name.starts_with(".") || name == "dist" || name == "build" ||
         name == "node_modules";
}

void sortDiscoveryCandidates(std::vector<rp::ProjectDiscoveryCandidate>& list) {
  // Kind goes before name: a repository "Zeta" is listed ahead of a plain folder "alpha". Names
  // are compared without regard to ASCII case, and entries equal in both have no guaranteed order.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    int ra = kindRank(a.kind), rb = kindRank(b.kind);
    if (ra != rb) return ra < rb;
    return base::ToLowerASCII(a.name) < base::ToLowerASCII(b.name);
  });
}

namespace {

rp::ProjectDiscoveryCandidate buildDiscoveryCandidate(const Service& svc, const base::Context& ctx,
                                                      std::string_view raw_path,
                                                      std::string_view origin,
                                                      std::string_view source) {
  rp::ProjectDiscoveryCandidate c;
  c.path = base::CleanPath(raw_path);
  c.name = buildProjectName(c.path, "Workspace Project");
  if (!base::TrimSpace(origin).empty()) {
    std::optional<std::string> rel = wt::Rel(origin, c.path);
    if (rel && *rel != ".") c.relative_path = *rel;
    // With origin /w, the path /w/app gives "app" and is inside, while /x gives "../x" and is
    // outside. The slash in the test matters: a folder named "..app" inside the origin is not
    // taken for an outside one. Without a relative path the candidate counts as outside.
    c.outside_origin = !rel || *rel == ".." || rel->starts_with("../");
  }
  // The candidate starts as a complete plain folder and is upgraded only by a successful probe
  // that finds a repository. A failed probe therefore leaves a usable entry instead of dropping
  // it.
  c.kind = "folder";
  c.description = buildDiscoveryDescription("folder", "", "", c.path);
  c.source = std::string(source);
  c.can_terminal = true;
  c.can_files = true;
  c.selected_by_default = source == "opened_path";
  // A cancelled request makes every later probe fail, so the rest stay folders.
  if (ctx.Done()) return c;
  auto [head, info] = svc.probe(ctx, "", c.path);
  if (head.ok && info.is_repo) {
    c.kind = info.kind;
    c.repo_root_path = info.repo_root;
    c.branch = info.branch;
    c.can_git = info.can_git;
    c.can_worktrees = info.can_worktrees;
    c.can_terminal = info.can_terminal;
    c.can_files = info.can_files;
    // Repositories are preselected wherever they were found; a plain folder is preselected only if
    // it is the opened path.
    c.selected_by_default = true;
    c.description = buildDiscoveryDescription(c.kind, c.branch, c.repo_root_path, c.path);
  }
  return c;
}

void scanDescendants(const Service& svc, const base::Context& ctx, const std::string& opened,
                     const std::string& dir, int depth, const std::string& origin,
                     std::map<std::string, rp::ProjectDiscoveryCandidate>& found) {
  // The walk stops when the request ends.
  if (ctx.Done()) return;
  auto entries = listDir(dir);
  // A directory that cannot be read is passed over, so one closed folder does not end the whole
  // scan.
  if (!entries) return;
  for (const auto& [name, is_dir] : *entries) {
    if (ctx.Done()) return;
    if (!is_dir || shouldSkipDiscoveryEntry(name)) continue;
    std::string child = wt::Join(dir, name);
    int child_depth = depth + 1;
    // The opened folder is depth 0, so candidates come from depths 2 to 4. A limit is needed
    // because each folder visited costs at least one git call.
    if (child_depth > 4) continue;
    // discoverReply has already probed the immediate children, so this level is walked through
    // without a second probe.
    if (child_depth == 1) {
      scanDescendants(svc, ctx, opened, child, child_depth, origin, found);
      continue;
    }
    rp::ProjectDiscoveryCandidate c = buildDiscoveryCandidate(svc, ctx, child, origin, "deep_scan");
    // The walk stops at a repository, so its subfolders are not listed as further projects. Plain
    // folders are not recorded, just searched.
    if (isRepoKind(c.kind)) {
      found.emplace(c.path, std::move(c));
      continue;
    }
    scanDescendants(svc, ctx, opened, child, child_depth, origin, found);
  }
}

}  // namespace

rp::ProjectDiscoverResponse Service::discoverReply(const base::Context& ctx,
                                                   const rp::ProjectDiscoverRequest& req) const {
  Clock::time_point start = Clock::now();
  rp::ProjectDiscoverResponse reply;
  // Clears path_exists on each failure, which also undoes the true set before the children are
  // listed.
  auto fail = [&](rp::OperationResult head) {
    head.duration_ms = sinceMs(start);
    reply.operation_result = std::move(head);
    reply.path_exists = false;
    return reply;
  };
  auto [path, v] = cleanRequiredAbsolutePath(req.path, "path");
  if (!v.ok) return fail(v);
  // Without an origin the opened path is its own origin, so its candidate has an empty relative
  // path and is not marked as outside.
  std::string origin = path;
  if (!base::TrimSpace(req.origin_path).empty()) {
    auto [o, ov] = cleanRequiredAbsolutePath(req.origin_path, "origin path");
    if (!ov.ok) return fail(ov);
    origin = o;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Saved before errnoText runs, because the code is chosen from it in the same expression.
    int err = errno;
    // A name too long to look up is the caller's mistake, not a failed stat.
    return fail(failure(errnoText(path, err), err == ENOENT         ? "path_not_found"
                                              : err == ENAMETOOLONG ? "invalid_path"
                                                                    : "stat_failed"));
  }
  if (!S_ISDIR(st.st_mode)) return fail(failure("path must be a directory", "not_directory"));

  rp::ProjectDiscoveryCandidate opened =
      buildDiscoveryCandidate(*this, ctx, path, origin, "opened_path");
  reply.path_exists = true;
  reply.path = path;
  reply.name = buildProjectName(path, "Workspace");
  reply.opened_candidate = opened;
  reply.deep_scan_performed = req.deep_scan;
  // A folder that is itself a repository is the answer: its children are neither listed nor
  // scanned, even if a deep scan was requested.
  if (isRepoKind(opened.kind)) {
    reply.opened_kind = opened.kind;
    reply.suggested_action = "open_directly";
    reply.candidates = {opened};
    reply.operation_result = okResult(start);
    return reply;
  }
  auto entries = listDir(path);
  if (!entries) return fail(failure(entries.error().message(), "scan_failed"));
  std::vector<rp::ProjectDiscoveryCandidate> list;
  for (const auto& [name, is_dir] : *entries) {
    if (!is_dir || shouldSkipDiscoveryEntry(name)) continue;
    list.push_back(
        buildDiscoveryCandidate(*this, ctx, wt::Join(path, name), origin, "immediate_child"));
  }
  sortDiscoveryCandidates(list);
  // Offers a deeper scan when there are children but none of them is a repository. A folder
  // without eligible children gets no offer.
  bool deeper =
      !req.deep_scan && !list.empty() &&
      std::none_of(list.begin(), list.end(), [](const auto& c) { return isRepoKind(c.kind); });
  if (req.deep_scan) {
    std::map<std::string, rp::ProjectDiscoveryCandidate> found;
    scanDescendants(*this, ctx, path, path, 0, origin, found);
    std::map<std::string, bool> seen;
    std::vector<rp::ProjectDiscoveryCandidate> merged;
    // The immediate children go in first, so if a path occurs twice, the entry with source
    // "immediate_child" is kept.
    for (auto& c : list) {
      if (seen.emplace(c.path, true).second) merged.push_back(c);
    }
    for (auto& [p, c] : found) {
      if (seen.emplace(p, true).second) merged.push_back(c);
    }
    // The scan results were appended in path order, so the merged list is sorted again to bring
    // repositories to the front.
    sortDiscoveryCandidates(merged);
    list = std::move(merged);
    deeper = false;
  }
  // Any child left after the filter turns the folder into a container from which the user selects,
  // even if all children are plain. With none left, the opened folder is the one candidate and can
  // be opened directly.
  if (!list.empty()) {
    reply.opened_kind = "container_candidate";
    reply.suggested_action = "review_selection";
    reply.requires_selection = true;
    reply.can_scan_deeper = deeper;
    reply.candidates = std::move(list);
  } else {
    reply.opened_kind = "folder";
    reply.suggested_action = "open_directly";
    reply.candidates = {opened};
  }
  reply.operation_result = okResult(start);
  return reply;
}

}  // namespace velmora::projectops
