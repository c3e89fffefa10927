/*
 * Clones a workspace project into an environment's runner and keeps a progress record of the
 * attempt. Materialize checks that project and environment belong together, has the source
 * resolver turn the project into a clone URL, then builds a request carrying a scope, a
 * short-lived lease and a target directory. One operation record, local to the call, moves from
 * queued to running to succeeded or failed, and is written and reported at every change. The
 * runner is contacted after the running state is recorded, and its reply is checked before success
 * is. Checks that fail before the queued step return an error and leave no record.
 */
#include "executionplane/materializer.h"

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/ids.h"
#include "base/quote.h"
#include "base/secret_names.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "resources/worktrees/git.h"
#include "sourcecontrol/giturl/giturl.h"

namespace velmora::executionplane {
namespace {

namespace rp = runnerproto;
using base::Trimmed;

// Stage name put on the operation when it is queued; progress events take it from there.
constexpr std::string_view kStage = "workspace_materialize";

// Returns the first value with something other than whitespace, trimmed, so callers list
// candidates in order of preference: {" ", " main "} gives "main". With no usable value the result
// is an empty string.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return Trimmed(v);
  }
  return "";
}

// Replaces from left to right and resumes the search after the inserted text, so a replacement
// that itself contains `from` cannot loop forever.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so without this return the loop would keep
  // inserting text.
  if (from.empty()) return text;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// The remote's URL, or an error; git gets no stdin, its stderr is dropped
// and a stored remote name can never become an option.
base::Result<std::string> gitRemoteURL(const base::Context& ctx, const std::string& dir,
                                       const std::string& remote) {
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, worktrees::kGitTimeout);
  base::SubprocessOptions opts{.argv = {"git", "-C", dir, "remote", "get-url", remote},
                               .env = worktrees::GitChildEnvironment(),
                               .pipe_stdout = true};
  // Output is capped at 64 KiB (65536 bytes). Going over the cap counts as failure below, so a
  // cut-off URL is never returned.
  auto r = base::RunCommand(run_ctx, opts, {}, {.max_out = 64 * 1024, .discard_err = true});
  cancel();
  if (!r) return base::Fail(r.error());
  if (!r->status.Success() || r->out_exceeded) {
    return base::Fail(base::Errorf("git remote get-url {}: exit {}", remote, r->status.code));
  }
  return Trimmed(r->out);
}

// Finds a clone URL for a project known by a local directory by asking git there. The repository
// root is preferred over the project path. Every failure, git's own included, comes back as
// ErrArchiveMaterializationUnsupported, so the caller sees one answer: this project cannot be
// cloned.
base::Result<std::string> resolveLocalGitRemoteURL(const base::Context& ctx,
                                                   const persistence::WorkspaceProject& p) {
  std::string dir = p.repo_root_path ? Trimmed(*p.repo_root_path) : "";
  if (dir.empty()) dir = Trimmed(p.path);
  if (dir.empty()) return base::Fail(ErrArchiveMaterializationUnsupported);
  std::string remote = Trimmed(p.source);
  // These two source values, like a blank one, are not used as remote names; the lookup goes to
  // "origin" instead.
  if (remote.empty() || remote == "bootstrap" || remote == "migration") remote = "origin";
  // A stored name that git could read as an option stops here, before any
  // git runs (no fallback to "origin" either).
  if (!giturl::LooksLikeRemoteName(remote)) return base::Fail(ErrArchiveMaterializationUnsupported);
  auto url = gitRemoteURL(ctx, dir, remote);
  // The second lookup runs when git could not give a URL for the named remote. A URL that was
  // found but is not cloneable gets no second try and is refused below.
  if (!url && remote != "origin") url = gitRemoteURL(ctx, dir, "origin");
  if (!url || !giturl::IsCloneableRemote(*url))
    return base::Fail(ErrArchiveMaterializationUnsupported);
  return *url;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// `err` with `redact` applied to its text and to every cause's, so a secret
// echoed by a peer leaves neither in the answer nor down the chain. Links
// the redaction leaves unchanged are kept as they are, which keeps the
// sentinels recognisable.
template <typename Redact>
base::Error redactError(const base::Error& err, const Redact& redact) {
  std::vector<base::Error> causes = err.Causes();
  // Records whether any cause was rebuilt. If so, this link must be rebuilt too, even when its own
  // text is clean, or it would still point at the old cause.
  bool changed = false;
  for (base::Error& cause : causes) {
    base::Error clean = redactError(cause, redact);
    changed = changed || !clean.SameAs(cause);
    cause = std::move(clean);
  }
  std::string message = redact(err.message());
  if (!changed && message == err.message()) return err;
  // With several causes the error is joined again from the cleaned ones and the separately
  // redacted message is not used; with one cause, that message is wrapped around it.
  if (causes.size() > 1) return base::Error::Join(causes);
  if (causes.size() == 1) return base::Error::WithCause(std::move(message), causes.front());
  return base::Error::New(std::move(message));
}

}  // namespace

// Accepts git projects alone. A blank kind counts as "git_repo" when can_git is set, while an
// explicit kind of another sort is refused even with can_git. The path is used directly when it is
// already a cloneable URL; otherwise it is treated as a local directory whose git remote is looked
// up.
base::Result<WorkspaceMaterializationSource>
DefaultMaterializationSourceResolver::ResolveMaterializationSource(
    const base::Context& ctx, const persistence::WorkspaceProject& project) {
  std::string kind = Trimmed(project.kind);
  if (kind.empty() && project.can_git) kind = "git_repo";
  if (kind != "git_repo" || !project.can_git)
    return base::Fail(ErrArchiveMaterializationUnsupported);
  std::string url = Trimmed(project.path);
  if (!giturl::IsCloneableRemote(url)) {
    VM_ASSIGN_OR_RETURN(url, resolveLocalGitRemoteURL(ctx, project));
  }
  return WorkspaceMaterializationSource{.kind = "git_clone", .repo_url = url};
}

// Makes a value usable as a single path segment or part of an id. Bytes outside ASCII letters,
// digits, '-', '.' and '_' become '-', then dots and dashes are stripped from both ends: "/org/My
// App." becomes "-org-My-App." and then "org-My-App".
std::string SafeMaterializationName(std::string_view value) {
  std::string out;
  for (char c : base::TrimSpace(value)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(keep ? c : '-');
  }
  const size_t first = out.find_first_not_of(".-");
  // Nothing but dots and dashes is left, as with blank input, "..", or "//". The fixed name keeps
  // the result from being empty or a parent-directory step.
  if (first == std::string::npos) return "project";
  const size_t last = out.find_last_not_of(".-");
  return out.substr(first, last - first + 1);
}

// Builds the lease that accompanies one materialize request. All five ids must be non-blank, and a
// zero `now` means the current time.
base::Result<rp::CapabilityLease> IssueMaterializationLease(const rp::ExecutionScope& scope,
                                                            TimePoint now) {
  if (blank(scope.account_id) || blank(scope.workspace_id) || blank(scope.workspace_project_id) ||
      blank(scope.environment_id) || blank(scope.runner_id)) {
    return base::Fail(ErrTargetSelectorIncomplete);
  }
  if (now == TimePoint{}) now = std::chrono::system_clock::now();
  rp::CapabilityLease lease;
  // The id is derived from environment and runner, not random, so repeated calls for the same pair
  // give the same id: "env 1" and "run/2" give "cap_project_materialize_env-1_run-2".
  lease.lease_id = "cap_project_materialize_" + SafeMaterializationName(scope.environment_id) +
                   "_" + SafeMaterializationName(scope.runner_id);
  lease.capabilities = std::vector<std::string>{"project.materialize"};
  lease.scope = scope;
  lease.issued_at = now;
  // The lease is valid for five minutes from issue, and it grants the single capability set above.
  lease.expires_at = now + std::chrono::minutes(5);
  lease.reason = "environment_bootstrap_project_materialize";
  lease.policy_version = "2026-06-30";
  return lease;
}

// Joins the prefix, or "mat" when it is blank, to 16 random bytes in URL-safe base64.
std::string NewMaterializationOperationID(std::string_view prefix) {
  std::string p = Trimmed(prefix);
  if (p.empty()) p = "mat";
  std::array<unsigned char, 16> raw{};
  base::RandomBytes(raw);
  return p + "_" +
         base::Base64URLEncode(
             std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Fills in defaults for the resolver, clock, id source and root directory, so Materialize can use
// them unchecked. The recorder and reporter have no default; Materialize tests for them before
// use.
RunnerWorkspaceMaterializer::RunnerWorkspaceMaterializer(WorkspaceMaterializerOptions options)
    : o_(std::move(options)) {
  if (!o_.source_resolver)
    o_.source_resolver = std::make_shared<DefaultMaterializationSourceResolver>();
  if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
  if (!o_.new_id) o_.new_id = [] { return NewMaterializationOperationID("mat"); };
  if (o_.workdir_root.empty()) o_.workdir_root = "/workspace";
}

// Runs one attempt and returns what the runner reports. Ids are compared and sent trimmed, so
// stray whitespace in stored values does not cause a mismatch.
base::Result<MaterializationResult> RunnerWorkspaceMaterializer::Materialize(
    const base::Context& ctx, const EnvironmentInstance& env,
    const persistence::WorkspaceProject& project, execprovider::EnvironmentProvider* runner) const {
  if (runner == nullptr)
    return base::Fail(base::Error::New("workspace materializer runner is required"));
  const std::string project_id = Trimmed(project.id);
  if (project_id.empty()) return base::Fail(ErrWorkspaceProjectRequired);
  if (blank(env.runner_id) || blank(env.id)) return base::Fail(ErrRunnerNotReady);
  if (blank(env.account_id) || blank(env.workspace_id) || blank(env.workspace_project_id)) {
    return base::Fail(ErrTargetSelectorIncomplete);
  }
  // A project without a workspace id passes this check, whereas a filled one must equal the
  // environment's. The project id check that follows allows no such gap.
  if (!blank(project.workspace_id) && Trimmed(project.workspace_id) != Trimmed(env.workspace_id)) {
    return base::Fail(base::Error::WithCause(
        fmt::format(
            "{}: workspace_project workspace_id {} does not match environment workspace_id {}",
            ErrEnvironmentScopeMismatch.message(), base::Quote(project.workspace_id),
            base::Quote(env.workspace_id)),
        ErrEnvironmentScopeMismatch));
  }
  if (project_id != Trimmed(env.workspace_project_id)) {
    return base::Fail(base::Error::WithCause(
        fmt::format(
            "{}: workspace_project_id {} does not match environment workspace_project_id {}",
            ErrEnvironmentScopeMismatch.message(), base::Quote(project_id),
            base::Quote(Trimmed(env.workspace_project_id))),
        ErrEnvironmentScopeMismatch));
  }
  VM_ASSIGN_OR_RETURN(WorkspaceMaterializationSource source,
                      o_.source_resolver->ResolveMaterializationSource(ctx, project));
  // Refused before any record is made or the runner is called: a source may supply a credential
  // for the clone, but may not ask for it to be kept.
  if (source.persist_credentials) return base::Fail(ErrPersistentGitCredentials);

  // The runner request.
  const std::string kind = Trimmed(source.kind);
  const std::string repo_url = Trimmed(source.repo_url);
  if (kind == "git_clone") {
    // Checked again here because the resolver can be replaced through the options, so its URL
    // cannot be assumed to be cloneable.
    if (!giturl::IsCloneableRemote(repo_url)) {
      return base::Fail(
          base::Error::WithCause(ErrMaterializationSourceUnsupported.message() +
                                     ": git_clone requires a cloneable remote repo_url",
                                 ErrMaterializationSourceUnsupported));
    }
  } else if (kind == "existing_path") {
    return base::Fail(ErrArchiveMaterializationUnsupported);
  } else {
    return base::Fail(
        base::Error::WithCause(ErrMaterializationSourceUnsupported.message() + ": " + source.kind,
                               ErrMaterializationSourceUnsupported));
  }
  rp::ProjectMaterializeRequest req;
  req.scope = rp::ExecutionScope{.account_id = Trimmed(env.account_id),
                                 .workspace_id = Trimmed(env.workspace_id),
                                 .workspace_project_id = project_id,
                                 .environment_id = Trimmed(env.id),
                                 .runner_id = Trimmed(env.runner_id)};
  // The lease copies the scope just built, so both name the same runner and project.
  VM_ASSIGN_OR_RETURN(rp::CapabilityLease lease, IssueMaterializationLease(req.scope, o_.now()));
  req.lease = std::move(lease);
  req.source = rp::ProjectMaterializeSource{.kind = "git_clone",
                                            .repo_url = repo_url,
                                            .ref = Trimmed(source.ref),
                                            .credential = source.credential};
  // Trailing slashes go, but a lone "/" stays and is turned into an empty prefix below. With
  // project id "p 1", "/srv/ws//" gives "/srv/ws/p-1" and "/" gives "/p-1", with no doubled slash.
  std::string root = o_.workdir_root;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  req.target = rp::ProjectMaterializeTarget{
      .workdir = (root == "/" ? "" : root) + "/" + SafeMaterializationName(project_id),
      .reuse = true};

  // Each step is written, then reported, before the next one starts.
  MaterializationOperation op;
  // Appends to the operation's history and writes nothing itself. Callers set the state, add the
  // event and then call upsert, so each write carries all events so far.
  auto event = [&](TimePoint t, std::string_view state, std::string_view message,
                   std::string_view code) {
    op.progress_events.push_back({.stage = Trimmed(op.stage.empty() ? kStage : op.stage),
                                  .state = Trimmed(state),
                                  .message = Trimmed(message),
                                  .failure_code = Trimmed(code),
                                  .at = t});
  };
  // The recorder comes first, and its error skips the reporter, so with a recorder set, a state is
  // not reported unless it was stored. Either may be absent.
  auto upsert = [&]() -> base::Status {
    if (o_.recorder != nullptr)
      VM_RETURN_IF_ERROR(o_.recorder->UpsertMaterializationOperation(ctx, op));
    if (o_.reporter) o_.reporter(ctx, op);
    return base::Ok();
  };
  auto sanitize = [&](std::string text) {
    if (source.credential) {
      // The password is replaced before the username. If the username occurs inside the password,
      // the other order would break up the password and leave its remainder in the text.
      for (const std::string& secret :
           {Trimmed(source.credential->password), Trimmed(source.credential->username)}) {
        if (!secret.empty()) text = replaceAll(std::move(text), secret, base::kRedacted);
      }
    }
    return text;
  };
  // The runner's or the transport's text may echo the clone credential: what
  // is stored and what is returned (into the environment's failure and the
  // HTTP answer) are both redacted here, where the secret is known.
  auto fail = [&](const base::Error& raw, std::string_view code) -> base::Error {
    // Redaction comes first because the cleaned text is used for the failure message, the event
    // and the returned error alike.
    const base::Error cause = redactError(raw, sanitize);
    const TimePoint t = o_.now();
    op.state = std::string(kMaterializationFailed);
    op.failure_code = Trimmed(code);
    op.failure_message = cause.message();
    op.completed_at = op.updated_at = t;
    event(t, kMaterializationFailed, op.failure_message, op.failure_code);
    // When the failure cannot be recorded either, the caller receives both errors, so the original
    // cause is not lost.
    if (auto st = upsert(); !st) return base::Error::Join({cause, st.error()});
    return cause;
  };

  {
    const TimePoint t = o_.now();
    op.id = o_.new_id();
    op.account_id = Trimmed(env.account_id);
    op.workspace_id = Trimmed(env.workspace_id);
    op.runner_id = Trimmed(env.runner_id);
    op.environment_id = Trimmed(env.id);
    op.workspace_project_id = project_id;
    op.project_source_id = Trimmed(source.id);
    op.source_kind = kind;
    op.source_revision = firstNonBlank({source.source_revision, source.ref});
    op.state = std::string(kMaterializationQueued);
    op.stage = std::string(kStage);
    op.created_at = op.updated_at = t;
    event(t, kMaterializationQueued, "Queued project materialization", "");
    // A recorder error here or at the running step ends the call before the runner is contacted.
    VM_RETURN_IF_ERROR(upsert());
  }
  {
    const TimePoint t = o_.now();
    op.state = std::string(kMaterializationRunning);
    op.started_at = op.updated_at = t;
    event(t, kMaterializationRunning, "Materializing project in runner", "");
    VM_RETURN_IF_ERROR(upsert());
  }

  execprovider::ExecutionTarget target{.runner_id = Trimmed(env.runner_id),
                                       .workspace_id = Trimmed(env.workspace_id),
                                       .workspace_project_id = project_id,
                                       .environment_id = Trimmed(env.id)};
  auto reply = runner->MaterializeProject(ctx, target, req);
  // No reply at all gets its own failure code, which sets it apart from a runner that answered and
  // reported that the work failed.
  if (!reply) return base::Fail(fail(reply.error(), "runner_materialize_failed"));
  if (!reply->operation_result.ok) {
    // The runner's text is added to the message when there is any, and the shared error remains
    // the cause, so callers can still match on it.
    base::Error err = reply->operation_result.error.empty()
                          ? ErrProjectMaterializationFailed
                          : base::Error::WithCause(ErrProjectMaterializationFailed.message() +
                                                       ": " + reply->operation_result.error,
                                                   ErrProjectMaterializationFailed);
    return base::Fail(fail(err, "materialization_failed"));
  }
  // The runner must name the project it handled. A blank or different id fails the operation even
  // though the runner reported success.
  const std::string got_id = Trimmed(reply->workspace_project_id);
  if (got_id.empty() || got_id != project_id) {
    return base::Fail(
        fail(base::Error::WithCause(fmt::format("{}: materialized workspace_project_id {} does not "
                                                "match requested workspace_project_id {}",
                                                ErrProjectMaterializationFailed.message(),
                                                base::Quote(got_id), base::Quote(project_id)),
                                    ErrProjectMaterializationFailed),
             "materialization_response_invalid"));
  }
  const std::string workdir = Trimmed(reply->workdir);
  if (workdir.empty()) {
    return base::Fail(fail(base::Error::WithCause(ErrProjectMaterializationFailed.message() +
                                                      ": materialized workdir is required",
                                                  ErrProjectMaterializationFailed),
                           "materialization_response_invalid"));
  }

  // The commit the runner reports is preferred as the revision, then the source's revision, then
  // its ref; the result thus names what was checked out when that is known.
  MaterializationResult result{
      .workspace_project_id = project_id,
      .source_kind = kind,
      .source_revision = firstNonBlank({reply->repo.head, source.source_revision, source.ref}),
      .workdir = workdir,
      .repo_is_repo = reply->repo.is_repo,
      .repo_root = Trimmed(reply->project.repo_root),
      .repo_branch = Trimmed(reply->repo.branch),
      .repo_head = Trimmed(reply->repo.head),
      .credentials_transient = source.credentials_transient,
      .materialized_at = o_.now(),
  };
  // A repository reported without a root is taken to be rooted at the working directory; for a
  // directory that is not a repository the root stays empty.
  if (result.repo_root.empty() && result.repo_is_repo) result.repo_root = workdir;

  const TimePoint t = o_.now();
  op.state = std::string(kMaterializationSucceeded);
  op.source_revision = firstNonBlank({result.source_revision, op.source_revision});
  op.workdir = result.workdir;
  op.repo_root = result.repo_root;
  op.repo_branch = result.repo_branch;
  op.repo_head = result.repo_head;
  op.completed_at = op.updated_at = t;
  event(t, kMaterializationSucceeded, "Project materialized", "");
  // An error storing the success is returned in place of the result, although the runner has
  // already done its work.
  VM_RETURN_IF_ERROR(upsert());
  return result;
}

}  // namespace velmora::executionplane
