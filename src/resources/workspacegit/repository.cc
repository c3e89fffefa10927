/*
 * Runs git as child processes in one root directory and turns their output into text, flags or a
 * structured commit review. Commands go through one of three runners: run keeps git's error words,
 * read and readCapped drop them but can accept chosen exit codes, and historyRead pins a command
 * to the content of one commit. A timeout bounds each of these commands. ReviewCommit lists what a
 * commit changed by joining two diff listings on the file path, and ReviewFileDiff starts from
 * that list to load both sides of one file.
 */
#include "resources/workspacegit/repository.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "resources/worktrees/git.h"

namespace velmora::workspacegit {

namespace {

// The small cap is for one-word answers, an object type or a blob size; the large one is for a
// commit's metadata and its two file listings. historyRead fails past its cap and does not shorten
// the text.
constexpr size_t kTypeCap = 64;
constexpr size_t kMetadataCap = 4 * 1024 * 1024;

// The loop runs one step past the end so that the last piece is emitted too. "a\0b\0" therefore
// gives "a", "b" and an empty piece, which is why callers strip one trailing NUL first. The pieces
// are views into s, so its owner must outlive them.
std::vector<std::string_view> splitNUL(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The whole text must be a number that fits: "12" gives 12, while "-", "12x", an empty text or an
// overflow gives 0.
int64_t parseIntOrZero(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Refusals shared by the mutation and status path checks.
bool refusedCleanPath(std::string_view p) {
  // The prefix test includes the slash, so a file named "..foo" passes while "../foo" does not.
  return p.empty() || p == "." || p == ".." || p.starts_with("../");
}

// Gives a path relative to the repository root that does not climb out of it. NUL is refused
// because a process argument ends there. The refusals run again once the final slash is gone: "./"
// would pass the first time and become "." only then.
base::Result<std::string> normalizeMutationPath(std::string_view raw) {
  std::string_view p = base::TrimSpace(raw);
  if (p.empty() || p.find('\0') != std::string_view::npos || p.starts_with("/")) {
    return base::Fail(ErrInvalidGitPath);
  }
  std::string cleaned = base::CleanPath(p);
  if (refusedCleanPath(cleaned)) return base::Fail(ErrInvalidGitPath);
  if (cleaned.ends_with("/")) cleaned.pop_back();
  if (refusedCleanPath(cleaned)) return base::Fail(ErrInvalidGitPath);
  return cleaned;
}

}  // namespace

// These options stand before the subcommand and outrank the user's config files. Colour codes or
// signature lines would otherwise get into text that is parsed. With quotePath on, listings made
// without -z give non-ASCII path bytes as octal escapes in quotes.
std::vector<std::string> GitBaseArgs() {
  return {
      "git", "-c", "color.ui=never", "-c", "core.quotePath=true", "-c", "log.showSignature=false"};
}

std::vector<std::string> GitEnvironment(const std::vector<std::string>& extra) {
  return worktrees::GitChildEnvironment(extra);
}

// Takes whatever git can resolve, such as HEAD or a commit with a path, and refuses what would not
// arrive as an object: a leading dash is read as an option.
base::Status ValidateGitObjectRef(std::string_view object) {
  std::string_view o = base::TrimSpace(object);
  if (o.empty() || o.find('\0') != std::string_view::npos || o.starts_with("-")) {
    return base::Fail(ErrInvalidGitPath);
  }
  return base::Ok();
}

// Full ids only, 40 hex digits for SHA-1 or 64 for SHA-256, so short ids and names like HEAD fail.
// Only the check ignores outer whitespace; ReviewCommit trims its own string before use.
base::Status ValidateGitObjectID(std::string_view oid) {
  std::string_view o = base::TrimSpace(oid);
  if (o.size() != 40 && o.size() != 64) return base::Fail(ErrInvalidGitPath);
  for (char c : o) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return base::Fail(ErrInvalidGitPath);
  }
  return base::Ok();
}

// Lets through the two spellings of the index option, and revisions or paths. Anything else with a
// leading dash fails, "--" included.
base::Status ValidateDiffNumstatArgs(const std::vector<std::string>& args) {
  for (const std::string& raw : args) {
    std::string_view a = base::TrimSpace(raw);
    if (a.empty()) return base::Fail(ErrInvalidGitPath);
    if (a == "--cached" || a == "--staged") continue;
    if (a.find('\0') != std::string_view::npos || a.starts_with("-")) {
      return base::Fail(ErrInvalidGitPath);
    }
  }
  return base::Ok();
}

// One bad path fails the whole list, so a caller does not act on part of it. Duplicates are found
// after cleaning and the first keeps its place: "a" and " a " give a single "a".
base::Result<std::vector<std::string>> NormalizeMutationPaths(
    const std::vector<std::string>& paths) {
  if (paths.empty()) return base::Fail(ErrInvalidGitPath);
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& p : paths) {
    VM_ASSIGN_OR_RETURN(std::string cleaned, normalizeMutationPath(p));
    if (seen.insert(cleaned).second) out.push_back(std::move(cleaned));
  }
  return out;
}

// A relative root is tied to the working directory of this moment, so a later change of directory
// does not move it. Whether the directory exists or is a repository is not looked at here.
base::Result<Repository> NewRepository(std::string_view root) {
  std::string_view r = base::TrimSpace(root);
  if (r.empty()) return base::Fail(ErrRepositoryRootRequired);
  Repository repo;
  if (r.starts_with("/")) {
    repo.root_ = base::CleanPath(r);
  } else {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) return base::Fail(base::Errorf("getwd: {}", ec.message()));
    repo.root_ = base::CleanPath(cwd + "/" + std::string(r));
  }
  return repo;
}

// Merges stderr into the output so that a failure carries git's own message, which Stage then
// searches. On success the text can hold warnings as well. A command that fails without a word is
// described by its exit status.
base::Result<std::string> Repository::run(const base::Context& ctx,
                                          std::vector<std::string> args) const {
  if (base::TrimSpace(root_).empty()) return base::Fail(ErrRepositoryRootRequired);
  std::vector<std::string> argv = GitBaseArgs();
  argv.insert(argv.end(), args.begin(), args.end());
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  auto r = base::RunCommand(
      run_ctx,
      {.argv = std::move(argv), .cwd = root_, .env = GitEnvironment(), .stderr_to_stdout = true});
  cancel();
  if (!r) return base::Fail(r.error());
  if (r->status.Success()) return std::move(r->out);
  std::string text = base::Trimmed(r->out);
  if (text.empty()) text = worktrees::ExitText(r->status);
  return base::Fail(base::Error::New(std::move(text)));
}

// The largest size_t serves as no cap at all, so the truncated flag can be dropped here.
base::Result<std::string> Repository::read(const base::Context& ctx, std::vector<std::string> args,
                                           std::vector<int> accepted) const {
  VM_ASSIGN_OR_RETURN(CappedOutput out, readCapped(ctx, std::move(args), std::move(accepted),
                                                   static_cast<size_t>(-1)));
  return std::move(out.text);
}

// Reaching the cap is a success with truncated set, so callers have to look at the flag. Exit
// codes in accepted count as success along with 0; for other failures stderr is gone and the error
// tells only how git ended.
base::Result<CappedOutput> Repository::readCapped(const base::Context& ctx,
                                                  std::vector<std::string> args,
                                                  std::vector<int> accepted, size_t cap) const {
  if (base::TrimSpace(root_).empty()) return base::Fail(ErrRepositoryRootRequired);
  std::vector<std::string> argv = GitBaseArgs();
  argv.insert(argv.end(), args.begin(), args.end());
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  auto r =
      base::RunCommand(run_ctx, {.argv = std::move(argv), .cwd = root_, .env = GitEnvironment()},
                       {}, {.max_out = cap, .discard_err = true});
  cancel();
  if (!r) return base::Fail(r.error());
  // Stopped past the cap: its exit says only that we killed it.
  if (r->out_exceeded) return CappedOutput{.text = std::move(r->out), .truncated = true};
  if (r->status.Success()) return CappedOutput{.text = std::move(r->out)};
  // A signal matches no code: its code is -1.
  if (r->status.signal == 0 &&
      std::find(accepted.begin(), accepted.end(), r->status.code) != accepted.end()) {
    return CappedOutput{.text = std::move(r->out)};
  }
  return base::Fail(base::Error::New(worktrees::ExitText(r->status)));
}

// Reads history as the commit recorded it. Replacement refs are switched off, and GIT_ATTR_SOURCE
// makes git take attributes from the commit's tree and not from the work tree. Too much output is
// an error here, because a listing cut short would parse as a smaller commit.
base::Result<std::string> Repository::historyRead(const base::Context& ctx,
                                                  const std::string& commit,
                                                  std::vector<std::string> args, size_t cap) const {
  if (base::TrimSpace(root_).empty()) return base::Fail(ErrRepositoryRootRequired);
  std::vector<std::string> argv = GitBaseArgs();
  argv.push_back("--no-replace-objects");
  argv.insert(argv.end(), args.begin(), args.end());
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, timeout_);
  auto r = base::RunCommand(
      run_ctx,
      {.argv = std::move(argv), .cwd = root_, .env = GitEnvironment({"GIT_ATTR_SOURCE=" + commit})},
      {}, {.max_out = cap, .discard_err = true});
  cancel();
  if (!r) return base::Fail(r.error());
  if (r->out_exceeded) return base::Fail(ErrHistoryOutputTooLarge);
  if (!r->status.Success()) return base::Fail(base::Error::New(worktrees::ExitText(r->status)));
  return std::move(r->out);
}

base::Status Repository::Stage(const base::Context& ctx, const std::vector<std::string>& paths,
                               bool stage) const {
  VM_ASSIGN_OR_RETURN(std::vector<std::string> cleaned, NormalizeMutationPaths(paths));
  std::vector<std::string> args;
  if (stage) {
    args = {"add", "--"};
  } else {
    // Without a first commit there is no HEAD for restore to copy from;
    // removing the entries from the index is the same change there.
    auto has = HasCommits(ctx);
    // If the question itself fails, restore is tried and its error is the one reported. In the
    // other branch, --cached leaves the files on disk and -r lets a directory be named.
    if (has && !*has) {
      args = {"rm", "--cached", "-r", "--quiet", "--"};
    } else {
      args = {"restore", "--staged", "--"};
    }
  }
  args.insert(args.end(), cleaned.begin(), cleaned.end());
  if (auto r = run(ctx, std::move(args)); !r) {
    // git's own words (its locale is fixed to C) for a path the caller got
    // wrong, which is no fault of git's: one that is not there, or one
    // reached through a symbolic link, where git will not follow.
    const std::string& text = r.error().message();
    // "pathspec 'x' did not match any files": the path is named, not git.
    auto named = [&](std::string_view end) {
      // Cuts the path out of git's message: 10 is the length of "pathspec '", and the text runs up
      // to the given ending. Searching for the whole ending and not for the next quote keeps a
      // name like it's in one piece. Empty means the message has another form.
      size_t at = text.find("pathspec '");
      if (at == std::string::npos) return std::string();
      at += 10;
      const size_t stop = text.find(end, at);
      return stop == std::string::npos ? std::string() : text.substr(at, stop - at);
    };
    if (text.find("did not match any file") != std::string::npos) {
      const std::string path = named("' did not match");
      // The sentinel stays the cause, so callers can still recognise the kind of error while the
      // message names the path.
      return base::Fail(base::Error::WithCause(
          path.empty() ? ErrPathNotInRepository.message()
                       : ErrPathNotInRepository.message() + ": " + base::Quote(path),
          ErrPathNotInRepository));
    }
    if (text.find("is beyond a symbolic link") != std::string::npos) {
      const std::string path = named("' is beyond a symbolic link");
      return base::Fail(base::Error::WithCause(ErrInvalidGitPath.message() + ": " +
                                                   (path.empty() ? "a path" : base::Quote(path)) +
                                                   " is beyond a symbolic link",
                                               ErrInvalidGitPath));
    }
    return base::Fail(r.error());
  }
  return base::Ok();
}

// False also covers git failing or running out of time. Inside a .git directory git succeeds but
// prints false, so the text has to be compared too.
bool Repository::IsWorkTree(const base::Context& ctx) const {
  auto r = run(ctx, {"rev-parse", "--is-inside-work-tree"});
  return r && base::Trimmed(*r) == "true";
}

// On a detached HEAD this returns the word HEAD, since that is what git prints. An empty result
// means both questions failed.
std::string Repository::CurrentBranch(const base::Context& ctx) const {
  auto r = run(ctx, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (r) return base::Trimmed(*r);
  // A repository without commits has no HEAD to abbreviate, but its unborn
  // branch has a name.
  auto unborn = read(ctx, {"symbolic-ref", "--short", "HEAD"});
  if (unborn) return base::Trimmed(*unborn);
  return "";
}

// With no commit to resolve, git prints nothing on stdout and exits 128; accepting that code turns
// the failure into an empty text and so into false. A directory that is no repository exits the
// same way and also reads as false.
base::Result<bool> Repository::HasCommits(const base::Context& ctx) const {
  VM_ASSIGN_OR_RETURN(std::string out, read(ctx, {"rev-parse", "--verify", "HEAD"}, {1, 128}));
  return !base::TrimSpace(out).empty();
}

base::Result<std::string> Repository::StatusPorcelain(const base::Context& ctx) const {
  return read(ctx, {"status", "--porcelain", "-uall"});
}

base::Result<std::string> Repository::WorktreeList(const base::Context& ctx) const {
  return read(ctx, {"worktree", "list", "--porcelain"});
}

base::Result<std::string> Repository::LogHistoryScope(const base::Context& ctx, int64_t count,
                                                      int64_t skip, bool all) const {
  if (count < 1 || skip < 0) return base::Fail(ErrInvalidGitPath);
  // Topological order puts a commit after all its children, which a graph drawn from the top
  // relies on. Seven fields each end in NUL, so a subject may hold any other character without
  // upsetting the split.
  std::vector<std::string> args = {
      "--no-replace-objects", "log",
      "--no-color",           "--topo-order",
      "--date=iso-strict",    "--max-count",
      std::to_string(count),  "--skip",
      std::to_string(skip),   "--pretty=format:%H%x00%h%x00%P%x00%an%x00%ae%x00%aI%x00%s%x00"};
  if (all) args.push_back("--all");
  return read(ctx, std::move(args));
}

base::Result<std::string> Repository::AllRefs(const base::Context& ctx) const {
  // The second field is empty except for annotated tags, where it holds the object the tag points
  // at.
  return read(ctx, {"for-each-ref", "--format=%(objectname)%00%(*objectname)%00%(refname)%00"});
}

base::Result<std::string> Repository::CommitShortstats(const base::Context& ctx,
                                                       const std::vector<std::string>& oids) const {
  // git show without an object shows HEAD, so an empty list must not reach it. The \x1e before
  // each oid marks where a commit's record starts, as the statistics line may be absent.
  if (oids.empty()) return std::string();
  std::vector<std::string> args = {"--no-replace-objects", "show",           "--shortstat",
                                   "--format=%x1e%H",      "--find-renames", "--no-ext-diff",
                                   "--no-textconv"};
  for (const std::string& id : oids) {
    VM_RETURN_IF_ERROR(ValidateGitObjectID(id));
    args.push_back(id);
  }
  return read(ctx, std::move(args));
}

base::Result<std::string> Repository::DiffNumstat(const base::Context& ctx,
                                                  const std::vector<std::string>& extra) const {
  VM_RETURN_IF_ERROR(ValidateDiffNumstatArgs(extra));
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("--numstat");
  return read(ctx, std::move(args));
}

// With cached, finds files deleted in the index against HEAD; without it, files gone from the work
// tree but still in the index.
base::Result<std::string> Repository::DiffDeletedNames(const base::Context& ctx,
                                                       const std::string& path, bool cached) const {
  std::vector<std::string> args = {"diff"};
  if (cached) args.push_back("--cached");
  args.insert(args.end(), {"--name-only", "--diff-filter=D", "--", path});
  return read(ctx, std::move(args));
}

base::Result<CappedOutput> Repository::DiffPatch(const base::Context& ctx, const std::string& path,
                                                 bool cached, size_t cap) const {
  // One path in gives exactly one out on success, so front() below is valid.
  VM_ASSIGN_OR_RETURN(std::vector<std::string> p, NormalizeMutationPaths({path}));
  std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff", "--unified=4"};
  if (cached) args.push_back("--cached");
  args.insert(args.end(), {"--", p.front()});
  return readCapped(ctx, std::move(args), {}, cap);
}

base::Result<CappedOutput> Repository::DiffNewFilePatch(const base::Context& ctx,
                                                        const std::string& path, size_t cap) const {
  VM_ASSIGN_OR_RETURN(std::vector<std::string> p, NormalizeMutationPaths({path}));
  // Comparing with /dev/null shows the whole file as added, which works for a file git does not
  // track yet. --no-index exits 1 when the two differ, the normal result here, so 1 is accepted.
  return readCapped(ctx,
                    {"diff", "--no-color", "--no-ext-diff", "--no-index", "--unified=4", "--",
                     "/dev/null", p.front()},
                    {1}, cap);
}

base::Result<CappedOutput> Repository::Show(const base::Context& ctx, const std::string& object,
                                            size_t cap) const {
  VM_RETURN_IF_ERROR(ValidateGitObjectRef(object));
  return readCapped(ctx, {"show", object}, {}, cap);
}

base::Result<std::string> Repository::CheckAttrBinary(const base::Context& ctx,
                                                      const std::string& path) const {
  return read(ctx, {"check-attr", "binary", "--", path});
}

base::Result<CommitReview> Repository::ReviewCommit(const base::Context& ctx,
                                                    const std::string& raw_oid) const {
  VM_RETURN_IF_ERROR(ValidateGitObjectID(raw_oid));
  const std::string oid = base::Trimmed(raw_oid);
  // Asked first so that a tree, a blob or an annotated tag is turned away. Any failure of this
  // command, a timeout included, is reported as an unavailable commit.
  auto type = historyRead(ctx, oid, {"cat-file", "-t", oid}, kTypeCap);
  if (!type || base::Trimmed(*type) != "commit") return base::Fail(ErrCommitUnavailable);

  VM_ASSIGN_OR_RETURN(
      std::string meta,
      historyRead(ctx, oid, {"show", "--no-patch", "--format=%H%x00%P%x00%B", oid, "--"},
                  kMetadataCap));
  // Only the first two NULs are separators; what follows the second is the message.
  size_t a = meta.find('\0');
  size_t b = a == std::string::npos ? a : meta.find('\0', a + 1);
  if (b == std::string::npos) return base::Fail(base::Error::New("invalid commit metadata"));
  CommitReview review;
  review.oid = meta.substr(0, a);
  review.parent_oids = base::SplitFields(std::string_view(meta).substr(a + 1, b - a - 1));
  review.message = meta.substr(b + 1);
  if (review.message.ends_with("\n")) review.message.pop_back();
  // A merge is compared with its first parent alone. A root commit leaves this empty, and --root
  // below then lists its files as added.
  if (!review.parent_oids.empty()) review.comparison_parent_oid = review.parent_oids.front();

  // Both listings share these options. The same rename detection gives them the same paths, which
  // the join by path further down needs.
  std::vector<std::string> base_args = {"diff-tree",      "--root",        "--no-commit-id", "-r",
                                        "--find-renames", "--no-ext-diff", "--no-textconv",  "-z"};
  if (!review.comparison_parent_oid.empty()) base_args.push_back(review.comparison_parent_oid);
  base_args.push_back(oid);

  std::vector<std::string> raw_args = base_args;
  raw_args.insert(raw_args.end(), {"--raw", "--"});
  VM_ASSIGN_OR_RETURN(std::string raw, historyRead(ctx, oid, raw_args, kMetadataCap));
  std::string_view rv = raw;
  if (rv.ends_with('\0')) rv.remove_suffix(1);
  std::vector<std::string_view> fields = splitNUL(rv);
  for (size_t i = 0; i < fields.size();) {
    // A commit that changes nothing gives empty output, which splits into one empty field.
    if (fields[i].empty()) break;
    std::vector<std::string> head = base::SplitFields(fields[i]);
    // An entry is a header field and then its path. ":100644 100644 a1 b2 R087" followed by
    // "old.txt" and "new.txt" gives status R, with the score cut off, old_path old.txt and path
    // new.txt, and moves i by three.
    if (head.size() != 5 || head[4].empty() || i + 1 >= fields.size()) {
      return base::Fail(base::Error::New("invalid commit tree diff"));
    }
    CommitReviewFile f;
    f.old_mode = head[0].starts_with(":") ? head[0].substr(1) : head[0];
    f.new_mode = head[1];
    f.old_oid = head[2];
    f.new_oid = head[3];
    f.status = head[4].substr(0, 1);
    f.path = std::string(fields[i + 1]);
    i += 2;
    if (f.status == "R" || f.status == "C") {
      if (i >= fields.size()) return base::Fail(base::Error::New("invalid renamed file in commit"));
      // git writes the old name first, so what was taken as the path is really the old one.
      f.old_path = std::move(f.path);
      f.path = std::string(fields[i]);
      ++i;
    }
    review.files.push_back(std::move(f));
  }
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < review.files.size(); ++i) index[review.files[i].path] = i;

  std::vector<std::string> num_args = base_args;
  num_args.insert(num_args.end(), {"--numstat", "--"});
  VM_ASSIGN_OR_RETURN(std::string num, historyRead(ctx, oid, num_args, kMetadataCap));
  std::string_view nv = num;
  if (nv.ends_with('\0')) nv.remove_suffix(1);
  fields = splitNUL(nv);
  for (size_t i = 0; i < fields.size();) {
    std::string_view field = fields[i];
    size_t t1 = field.find('\t');
    size_t t2 = t1 == std::string_view::npos ? t1 : field.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string_view ins = field.substr(0, t1), del = field.substr(t1 + 1, t2 - t1 - 1);
    std::string_view path = field.substr(t2 + 1);
    size_t step = 1;
    // With -z a rename leaves the path after the second tab empty and puts both names in the next
    // two fields. "5\t2\t", "old.txt", "new.txt" gives 5, 2 and new.txt, the key the index uses,
    // and skips three fields.
    if (path.empty() && i + 2 < fields.size()) {
      path = fields[i + 2];
      step = 3;
    }
    if (auto it = index.find(path); it != index.end()) {
      CommitReviewFile& f = review.files[it->second];
      f.insertions = parseIntOrZero(ins);
      f.deletions = parseIntOrZero(del);
      // Binary files have "-" for both counts. They are stored as 0, and this flag tells them from
      // a file with no changed lines.
      f.line_metrics_available = ins != "-" && del != "-";
    }
    i += step;
  }
  return review;
}

base::Result<CommitFileDiff> Repository::ReviewFileDiff(const base::Context& ctx,
                                                        const std::string& oid,
                                                        const std::string& path) const {
  // The path must already be in clean form, as it is compared byte for byte with git's own. A
  // renamed file is found by its new name.
  if (path.empty() || path.find('\0') != std::string::npos || path.starts_with("/") ||
      path != base::CleanPath(path) || path == ".." || path.starts_with("../")) {
    return base::Fail(ErrInvalidGitPath);
  }
  VM_ASSIGN_OR_RETURN(CommitReview review, ReviewCommit(ctx, oid));
  const CommitReviewFile* file = nullptr;
  for (const CommitReviewFile& f : review.files) {
    if (f.path == path) {
      file = &f;
      break;
    }
  }
  if (file == nullptr) return base::Fail(ErrFileNotChangedByCommit);
  const std::string commit = review.oid;

  struct Side {
    std::string oid, mode, text;
    int64_t size = 0;
    bool blob = false;
  };
  Side sides[2] = {{file->old_oid, file->old_mode, "", 0, false},
                   {file->new_oid, file->new_mode, "", 0, false}};
  for (Side& s : sides) {
    // Mode 000000 marks a side that does not exist, as in an added or deleted file, and its text
    // stays empty. Mode 160000 is a submodule: its id names a commit of another repository, so
    // there is no blob to read and the text is the line git's own diffs show.
    if (s.mode == "000000") continue;
    if (s.mode == "160000") {
      s.text = "Subproject commit " + s.oid + "\n";
      continue;
    }
    s.blob = true;
    auto size = historyRead(ctx, commit, {"cat-file", "-s", s.oid}, kTypeCap);
    if (!size) return base::Fail(base::Wrap(size.error(), "read historical blob size"));
    std::string text = base::Trimmed(*size);
    int64_t n = -1;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n < 0) {
      return base::Fail(base::Error::New("invalid historical blob size"));
    }
    s.size = n;
  }
  CommitFileDiff diff{.path = path};
  // Sizes are known before any content is loaded. Two sides that fit singly can still be too large
  // together. Testing each alone first also keeps the sum from overflowing.
  if (sides[0].size > kMaxReviewBlobBytes || sides[1].size > kMaxReviewBlobBytes ||
      sides[0].size + sides[1].size > kMaxReviewBlobBytes) {
    diff.is_too_large = true;
    return diff;
  }
  for (Side& s : sides) {
    if (!s.blob) continue;
    auto blob = historyRead(ctx, commit, {"cat-file", "blob", s.oid},
                            static_cast<size_t>(kMaxReviewBlobBytes));
    if (!blob) return base::Fail(base::Wrap(blob.error(), "read historical blob"));
    // One binary side is enough. The texts are still in sides at this point, so the result carries
    // the flag and no text, even if the old side was read.
    if (blob->find('\0') != std::string::npos || !base::IsValidUTF8(*blob)) {
      diff.is_binary = true;
      return diff;
    }
    s.text = std::move(*blob);
  }
  diff.old_text = std::move(sides[0].text);
  diff.new_text = std::move(sides[1].text);
  return diff;
}

}  // namespace velmora::workspacegit
