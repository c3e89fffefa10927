/*
 * Serves git status, staging, history, commit files, file diffs and per-chat summaries as JSON
 * over HTTP. The session handlers validate input, check access, load the workspace and resolve the
 * session to a work tree, then take one of two routes: with no environment provider they read git
 * in this process, otherwise they ask the runner. Both routes end in the same runner response
 * types, which the FromRunner functions turn into JSON, so clients see one shape. Chat summaries
 * resolve a whole batch of chats and take their line counts from recorded activity. Helpers that
 * return false have already written the error answer, so callers only return.
 */
#include "api/git/git_handler.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <nlohmann/json.hpp>
#include <set>

#include "api/serving/execution_targets.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/session_execution_target.h"
#include "api/serving/session_path_resolver.h"
#include "base/json.h"
#include "base/strings.h"
#include "execprovider/execution_target.h"
#include "execprovider/operation_result.h"
#include "persistence/chat_git_activity_repository.h"
#include "resources/workspacegit/diff.h"
#include "resources/workspacegit/history.h"
#include "resources/workspacegit/repository.h"
#include "resources/workspacegit/wire.h"

namespace velmora::api {

namespace {

namespace rp = runnerproto;
using Json = nlohmann::ordered_json;

Json entryJSON(const std::string& path, const std::string& status, int64_t ins, int64_t del) {
  return Json{{"path", path}, {"status", status}, {"insertions", ins}, {"deletions", del}};
}

// Fields appear in the order they are assigned, because ordered_json keeps insertion order. An
// empty branch leaves the key out instead of sending an empty string.
Json statusHead(bool is_repo, const std::string& branch, int64_t files, int64_t unique, int64_t ins,
                int64_t del) {
  Json j{{"is_repo", is_repo}};
  if (!branch.empty()) j["branch"] = branch;
  j["files_changed"] = files;
  j["unique_files_changed"] = unique;
  j["insertions"] = ins;
  j["deletions"] = del;
  return j;
}

// Stands in for a chat that has no usable repository: the counts are zero and
// line_metrics_available is false, so the zeros are not presented as measured values.
Json placeholderSummary(const std::string& chat_id) {
  return Json{{"chat_id", chat_id}, {"is_repo", false}, {"files_changed", 0},
              {"insertions", 0},    {"deletions", 0},   {"line_metrics_available", false}};
}

// Counts distinct ids after trimming and removal of duplicates, so a request may list more than
// 100 entries and still pass.
constexpr size_t kMaxSummaryChats = 100;

// The answers of a session whose project has git switched off.
Json emptyStatus() { return gitStatusFromRunner(workspacegit::StatusResponseFrom({})); }
Json emptyHistory() { return gitHistoryFromRunner({}); }

}  // namespace

// Maps a failed operation to a status and message by its error code. A path error gives up the
// runner's own text for the fallback: invalid_path with the fallback "failed to read git diff"
// becomes 400 with that same text. An unlisted code becomes 500, and there the fallback is used
// only when the runner's error is blank.
std::pair<int, std::string> gitOperationHTTPError(const rp::OperationResult& r,
                                                  std::string_view fallback) {
  if (r.error_code == "not_found") return {404, r.error};
  if (r.error_code == "invalid_path" || r.error_code == "path_required") {
    return {400, std::string(fallback)};
  }
  if (r.error_code == "not_git_repo") return {409, "not a git repository"};
  if (!base::TrimSpace(r.error).empty()) return {500, r.error};
  return {500, std::string(fallback)};
}

namespace {

// Answers a runner operation that failed with its HTTP error; false then.
bool runnerOperationOK(http::ResponseWriter& w, const rp::OperationResult& result,
                       std::string_view fallback) {
  if (result.ok) return true;
  auto [status, message] = gitOperationHTTPError(result, fallback);
  writeError(w, status, message);
  return false;
}

}  // namespace

// Shared by the local route and the runner route, so a key changed here changes for both. The
// counts are copied from the reply and not worked out from the lists, which may be shorter.
Json gitStatusFromRunner(const rp::GitStatusResponse& reply) {
  Json j = statusHead(reply.is_repo, reply.branch, reply.files_changed, reply.unique_files_changed,
                      reply.insertions, reply.deletions);
  auto list = [](const std::optional<std::vector<rp::GitFileEntry>>& entries) {
    // Starting from an explicit array makes an absent or empty list serialize as [] and not as
    // null.
    Json out = Json::array();
    for (const rp::GitFileEntry& e : entries.value_or(std::vector<rp::GitFileEntry>{})) {
      out.push_back(entryJSON(e.path, e.status, e.insertions, e.deletions));
    }
    return out;
  };
  j["staged"] = list(reply.staged);
  j["unstaged"] = list(reply.unstaged);
  j["untracked"] = list(reply.untracked);
  // A status too large for one runner message: the lists hold their leading
  // entries, the counts are those of the whole.
  if (reply.truncated) j["truncated"] = true;
  return j;
}

// Turns one history page into JSON. Optional lists that are absent come out as empty arrays, while
// an empty branch or next_cursor leaves its key out, so clients must test for those two keys.
Json gitHistoryFromRunner(const rp::GitHistoryResponse& reply) {
  Json j{{"is_repo", reply.is_repo}};
  if (!reply.branch.empty()) j["branch"] = reply.branch;
  Json commits = Json::array();
  // Used for the lanes entering and leaving a commit's row, so both carry the same keys.
  auto lanes = [](const std::optional<std::vector<rp::GitHistorySwimlane>>& in) {
    Json out = Json::array();
    for (const auto& l : in.value_or(std::vector<rp::GitHistorySwimlane>{})) {
      out.push_back(Json{{"id", l.id}, {"color", l.color}, {"is_stash", l.is_stash}});
    }
    return out;
  };
  for (const rp::GitHistoryCommit& c :
       reply.commits.value_or(std::vector<rp::GitHistoryCommit>{})) {
    Json parents = Json::array();
    for (const auto& e : c.parents.value_or(std::vector<rp::GitHistoryParentEdge>{})) {
      parents.push_back(Json{{"oid", e.oid}, {"lane", e.lane}});
    }
    Json refs = Json::array();
    for (const auto& ref : c.refs) refs.push_back(Json{{"name", ref.name}, {"kind", ref.kind}});
    commits.push_back(Json{{"oid", c.oid},
                           {"short_oid", c.short_oid},
                           {"parent_oids", c.parent_oids.value_or(std::vector<std::string>{})},
                           {"lane", c.lane},
                           {"parents", std::move(parents)},
                           {"input_swimlanes", lanes(c.input_swimlanes)},
                           {"output_swimlanes", lanes(c.output_swimlanes)},
                           {"summary", c.summary},
                           {"author_name", c.author_name},
                           {"author_email", c.author_email},
                           {"authored_at", c.authored_at},
                           {"refs", std::move(refs)},
                           {"files_changed", c.files_changed},
                           {"insertions", c.insertions},
                           {"deletions", c.deletions}});
  }
  j["commits"] = std::move(commits);
  // has_more is sent in either case, so the end of the history can be told without relying on a
  // missing next_cursor.
  if (!reply.next_cursor.empty()) j["next_cursor"] = reply.next_cursor;
  j["has_more"] = reply.has_more;
  return j;
}

Json gitCommitFilesFromRunner(const rp::GitCommitFilesResponse& reply) {
  Json j = Json::object();
  if (!reply.message.empty()) j["message"] = reply.message;
  // Absent parent_oids become null here, unlike in the history page, where they become an empty
  // array. A present but empty list stays [].
  j["parent_oids"] = reply.parent_oids ? Json(*reply.parent_oids) : Json(nullptr);
  if (!reply.comparison_parent_oid.empty()) {
    j["comparison_parent_oid"] = reply.comparison_parent_oid;
  }
  j["is_repo"] = reply.is_repo;
  if (!reply.oid.empty()) j["oid"] = reply.oid;
  Json files = Json::array();
  for (const auto& f : reply.files.value_or(std::vector<rp::GitHistoryCommitFile>{})) {
    Json e = Json::object();
    // old_path is sent only when the entry has one, so its presence is what tells a client that
    // there is an earlier path.
    if (!f.old_path.empty()) e["old_path"] = f.old_path;
    e["line_metrics_available"] = f.line_metrics_available;
    e["path"] = f.path;
    e["status"] = f.status;
    e["insertions"] = f.insertions;
    e["deletions"] = f.deletions;
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  return j;
}

// is_binary is sent in both cases, but is_too_large appears only when true and patch_text only
// when there is one. Clients must read a missing is_too_large as false.
Json gitFileDiffFromRunner(const rp::GitDiffResponse& reply) {
  Json j{{"path", reply.path}, {"old_text", reply.old_text}, {"new_text", reply.new_text}};
  if (!reply.patch_text.empty()) j["patch_text"] = reply.patch_text;
  j["is_binary"] = reply.is_binary;
  if (reply.is_too_large) j["is_too_large"] = true;
  return j;
}

// Gives errors from local commit reads their HTTP status: 400 for a malformed id or path, 404 for
// a commit that is unavailable or did not change the file, 500 for the rest. The 400 text is fixed
// and names both inputs, since the one error value does not tell which was wrong.
void writeGitHistoryReadError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, workspacegit::ErrInvalidGitPath)) {
    return writeError(w, 400,
                      "a full commit object id and repository-relative file path are required");
  }
  if (base::Is(err, workspacegit::ErrCommitUnavailable) ||
      base::Is(err, workspacegit::ErrFileNotChangedByCommit)) {
    return writeError(w, 404, err.message());
  }
  writeError(w, 500, err.message());
}

// Tells the batch which failures concern one chat alone and may be answered by a placeholder.
// Matching goes through base::Is, so errors that carry one of these as their cause count too.
// ErrSessionWorkspaceProjectRequired is not in the list, so that error ends the whole batch.
bool isRecoverableBatchChatGitSummaryError(const base::Error& err) {
  for (const base::Error* e :
       {&ErrPathResolutionRequiresChatOrSession, &ErrChatNotFoundForPathResolution,
        &ErrSessionNotFoundForPathResolution, &ErrWorkspaceMismatchForPathResolution,
        &ErrSessionWorktreePathRequired}) {
    if (base::Is(err, *e)) return true;
  }
  return false;
}

// Follows the stored records from chat to session to project and checks that each link is present.
// A missing record is reported under a fixed error, which callers recognise with base::Is, while
// the message adds the id concerned. Other store failures are only wrapped, so they stay distinct
// from "not found".
base::Result<SessionPathResolution> resolveChatGitSummaryRunnerContext(
    const base::Context& ctx, api::Store& store, WorkspaceProjectStoredProjectionStore* stored,
    const std::string& chat_id) {
  auto chat = store.GetChatMeta(ctx, chat_id);
  if (!chat) {
    if (base::Is(chat.error(), ErrNotFound)) {
      // The fixed error is kept as the cause because the batch handler tests for it; a plain
      // formatted message would turn one missing chat into a 500 for the whole request.
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", ErrChatNotFoundForPathResolution.message(), chat_id),
          ErrChatNotFoundForPathResolution));
    }
    return base::Fail(base::Wrap(chat.error(), "resolve chat {}", chat_id));
  }
  // Ids are trimmed before use, so a stored value of blanks only counts as missing and is never
  // looked up.
  const std::string session_id = base::Trimmed(chat->session_id);
  if (session_id.empty()) {
    return base::Fail(
        base::Error::WithCause(fmt::format("{}: chat {} has no session_id",
                                           ErrSessionNotFoundForPathResolution.message(), chat_id),
                               ErrSessionNotFoundForPathResolution));
  }
  auto session = store.GetSession(ctx, session_id);
  if (!session) {
    if (base::Is(session.error(), ErrNotFound)) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}: {}", ErrSessionNotFoundForPathResolution.message(), session_id),
          ErrSessionNotFoundForPathResolution));
    }
    return base::Fail(base::Wrap(session.error(), "resolve session {}", session_id));
  }
  const std::string worktree = base::Trimmed(session->worktree_path);
  // Adds the session id to a fixed error and keeps that error as the cause. It captures the loaded
  // session by reference, so it may only be called once the session lookup has succeeded.
  auto withSession = [&](const base::Error& fixed) {
    return base::Error::WithCause(fmt::format("{}: session {}", fixed.message(), session->id),
                                  fixed);
  };
  if (worktree.empty()) return base::Fail(withSession(ErrSessionWorktreePathRequired));
  const std::string project_id = base::Trimmed(session->workspace_project_id.value_or(""));
  if (project_id.empty()) return base::Fail(withSession(ErrSessionWorkspaceProjectRequired));
  auto project = getWorkspaceProjectStoredProjection(ctx, store, stored, project_id);
  if (!project) {
    // A project id that points at no stored project is treated like a session without a project.
    if (base::Is(project.error(), ErrNotFound)) {
      return base::Fail(withSession(ErrSessionWorkspaceProjectRequired));
    }
    return base::Fail(base::Wrap(project.error(), "resolve workspace project {} for session {}",
                                 project_id, session->id));
  }
  const std::string workspace_id = base::Trimmed(session->workspace_id);
  // A session must not borrow a project from another workspace. Both ids are compared after
  // trimming, so stray blanks do not count as a mismatch, and the message names the workspace that
  // does own the project.
  if (base::Trimmed(project->workspace_id) != workspace_id) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: session {} project {} belongs to workspace {}",
                    ErrSessionWorkspaceProjectRequired.message(), session->id, project_id,
                    base::Trimmed(project->workspace_id)),
        ErrSessionWorkspaceProjectRequired));
  }
  return SessionPathResolution{.workspace_id = workspace_id,
                               .session_id = session->id,
                               .chat_id = chat_id,
                               .workspace_project_id = base::Trimmed(project->id),
                               .workspace_project = *project,
                               .worktree_path = worktree};
}

// Reads all, limit and cursor from the query. A missing or empty parameter keeps the default of
// GitHistoryQuery; a malformed one is refused with a message that the handler sends as a 400.
base::Result<GitHistoryQuery> parseGitHistoryQuery(const http::Request& r) {
  GitHistoryQuery q;
  const std::string all = r.Query("all");
  // Only the exact words are accepted: "true" sets the flag, "false" or nothing leaves it alone,
  // and "1" or "True" is an error.
  if (all == "true") {
    q.all = true;
  } else if (!all.empty() && all != "false") {
    return base::Fail(base::Error::New("all must be true or false"));
  }
  // Accepts the text only if the number reaches its very end. "25" and "+25" give 25; "25x" fails
  // because parsing stops at the x, and a value beyond 64 bits fails through the error code. The
  // plus sign is dropped by hand since from_chars does not take one.
  auto integer = [](std::string_view text, int64_t& out) {
    std::string_view t = text;
    if (t.starts_with("+")) t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  // The limit has to be settled before the cursor, because the largest cursor allowed depends on
  // it.
  if (std::string limit = base::Trimmed(r.Query("limit")); !limit.empty()) {
    if (!integer(limit, q.limit)) return base::Fail(base::Error::New("limit must be an integer"));
    if (q.limit <= 0) return base::Fail(base::Error::New("limit must be greater than zero"));
    // A limit above the page maximum is lowered without an error, whereas zero and negative values
    // were refused above.
    q.limit = std::min<int64_t>(q.limit, workspacegit::kMaxHistoryPageSize);
  }
  if (std::string cursor = base::Trimmed(r.Query("cursor")); !cursor.empty()) {
    if (!integer(cursor, q.cursor)) {
      return base::Fail(base::Error::New("cursor must be an integer"));
    }
    if (q.cursor < 0) {
      return base::Fail(base::Error::New("cursor must be greater than or equal to zero"));
    }
    // cursor + limit + 1 must stay a signed 64-bit count.
    if (q.cursor > INT64_MAX - 1 - q.limit) {
      // The test subtracts on the right so that it cannot overflow itself. With a limit of 10, a
      // cursor of INT64_MAX - 11 passes, as the sum is then exactly INT64_MAX, and INT64_MAX - 10
      // is refused.
      return base::Fail(base::Error::New("cursor is too large"));
    }
  }
  return q;
}

// A directory for which no repository object can be made counts as "not a repository", so callers
// that need the reason must call NewRepository themselves.
bool isGitRepo(const base::Context& ctx, std::string_view dir) {
  auto repo = workspacegit::NewRepository(dir);
  return repo && repo->IsWorkTree(ctx);
}

// Returns an empty string when the repository cannot be opened; the error itself is dropped.
std::string getGitBranch(const base::Context& ctx, std::string_view dir) {
  auto repo = workspacegit::NewRepository(dir);
  return repo ? repo->CurrentBranch(ctx) : "";
}

// What one request knows about its session, filled by resolve. The target and the project
// reference are both derived from the resolution, so the three belong together and should not be
// changed separately.
struct GitHandler::Session {
  SessionPathResolution resolution;
  execprovider::ExecutionTarget target;
  rp::ProjectRef project;
  // The project has git switched off: answer the empty record.
  bool git_disabled = false;
};

// Decides access checking once, for the life of the handler: skip_access_checks wins even over a
// supplied authorizer, and without either a default one is built on the store. A null authz_
// afterwards means that no checks are made, and stage also reads it to choose how its lease is
// issued.
GitHandler::GitHandler(GitHandlerDeps deps)
    : store_(deps.store),
      project_stored_(deps.project_stored),
      authz_(deps.skip_access_checks ? nullptr
             : deps.authorizer       ? std::move(deps.authorizer)
                                     : NewWorkspaceAuthorizer(deps.store)),
      provider_(std::move(deps.environment_provider)) {}

// Creates the handler under a shared_ptr, which Handlers depends on: shared_from_this throws on an
// object that no shared_ptr owns.
std::shared_ptr<GitHandler> NewGitHandler(GitHandlerDeps deps) {
  return std::make_shared<GitHandler>(std::move(deps));
}

// Maps operation names to handlers. Each closure holds a shared_ptr to this object, so the routes
// keep it alive even after the creator lets go of its own pointer. The keys must match the names
// used where the routes are registered.
std::map<std::string, http::Handler> GitHandler::Handlers() {
  auto bind = [self = shared_from_this()](auto method) -> http::Handler {
    return [self, method](http::ResponseWriter& w, http::Request& r) { ((*self).*method)(w, r); };
  };
  return {
      {"GetGitStatus", bind(&GitHandler::getStatus)},
      {"StageGitFiles", bind(&GitHandler::stage)},
      {"GetGitHistory", bind(&GitHandler::getHistory)},
      {"GetGitHistoryCommitFiles", bind(&GitHandler::getCommitFiles)},
      {"GetGitFileDiff", bind(&GitHandler::getFileDiff)},
      {"GetChatGitSummaries", bind(&GitHandler::getChatSummaries)},
  };
}

// Checks the workspace first and the session second, stopping at the first refusal so that only
// one error is written. Returns true at once when access checks are off.
bool GitHandler::authorizeWorkspaceAndSession(http::ResponseWriter& w, http::Request& r,
                                              const std::string& workspace_id,
                                              const std::string& session_id) const {
  if (!authz_) return true;
  // The helper returns true when it has written an error, so true means refusal here, the reverse
  // of this method's own result.
  if (writeWorkspaceAuthorizationError(w, authz_->AuthorizeWorkspace(r.context, workspace_id),
                                       "workspace not found")) {
    return false;
  }
  return !writeWorkspaceAuthorizationError(w, authz_->AuthorizeSession(r.context, session_id),
                                           "session not found");
}

// Confirms that the workspace exists and hands back the id from its record. Handlers pass that
// stored id on to resolve, not the text from the URL. On failure stored_id is left untouched.
bool GitHandler::loadWorkspace(http::ResponseWriter& w, http::Request& r, const std::string& id,
                               std::string& stored_id) const {
  auto ws = store_->GetWorkspace(r.context, id);
  if (!ws) {
    if (base::Is(ws.error(), ErrNotFound)) {
      writeError(w, 404, "workspace not found");
    } else {
      writeError(w, 500, ws.error().message());
    }
    return false;
  }
  stored_id = ws->id;
  return true;
}

// Turns the workspace and session ids into a work tree, an execution target and a project
// reference. When resolution fails the error has been answered and out is unchanged.
bool GitHandler::resolve(http::ResponseWriter& w, http::Request& r, const std::string& workspace_id,
                         const std::string& session_id, Session& out) const {
  auto res = SessionPathResolver(*store_).Resolve(r.context, workspace_id, session_id, "");
  if (!res) {
    writeError(w, SessionPathResolutionStatusCode(res.error()),
               SessionPathResolutionMessage(res.error()));
    return false;
  }
  out.resolution = std::move(*res);
  const SessionPathResolution& s = out.resolution;
  // Git counts as switched off only if a project is attached and forbids it. A session without a
  // project has no such setting, so its git requests go ahead.
  out.git_disabled = !s.workspace_project_id.empty() && !s.workspace_project.can_git;
  // Both calls read s, which refers to out.resolution; res has been moved from by now and must not
  // be used.
  out.target = executionTargetForSessionRequest(r.context, s);
  out.project = sessionProjectRef(s);
  return true;
}

// The switched-off answer comes only after the access checks and resolution, so a disabled project
// still gives errors for unknown or refused sessions. The other session handlers keep this rule
// too.
void GitHandler::getStatus(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeError(w, 400, "workspace id is required");
  std::string stored_id;
  if (!loadWorkspace(w, r, workspace_id, stored_id)) return;
  const std::string session_id = base::Trimmed(r.Query("session_id"));
  if (session_id.empty()) return writeError(w, 400, "session_id is required");
  if (!authorizeWorkspaceAndSession(w, r, workspace_id, session_id)) return;
  Session s;
  if (!resolve(w, r, stored_id, session_id, s)) return;
  if (s.git_disabled) return writeJSON(w, 200, emptyStatus());

  // Without a provider the work tree is on this machine and is read directly. The result goes
  // through the runner's response type so that both routes share one JSON conversion.
  if (!provider_) {
    return writeJSON(
        w, 200,
        gitStatusFromRunner(workspacegit::StatusResponseFrom(
            workspacegit::ReadWorkingTreeStatus(r.context, s.resolution.worktree_path))));
  }
  rp::GitStatusRequest req{.project = s.project};
  auto reply = provider_->GitStatus(r.context, s.target, req);
  // Two kinds of failure are told apart: an error in reply means the call itself gave no answer,
  // while a reply may still carry an operation that failed, which the next check handles. The cast
  // drops the helper's result so that this void method can return the expression.
  if (!reply) return (void)writeExecutionTargetResolutionError(w, base::Fail(reply.error()));
  if (!runnerOperationOK(w, reply->operation_result, "failed to read git status")) return;
  writeJSON(w, 200, gitStatusFromRunner(*reply));
}

// Validates the body and the paths before any access check or store lookup, changes the index, and
// answers with the resulting status so that the client needs no second request.
void GitHandler::stage(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeError(w, 400, "workspace id is required");
  auto parsed = base::ParseOrderedJSON(r.body);
  if (!parsed || !parsed->is_object()) return writeError(w, 400, "invalid request body");
  const Json& body = *parsed;
  std::string session_id;
  std::vector<std::string> paths;
  bool stage_flag = false;
  // A field that is missing or null keeps its default, so stage is false unless sent. A wrong type
  // makes get throw: paths of ["a", 3] end in the catch below as a 400 and not as an escaped
  // exception.
  try {
    if (auto it = body.find("session_id"); it != body.end() && !it->is_null()) {
      session_id = it->get<std::string>();
    }
    if (auto it = body.find("paths"); it != body.end() && !it->is_null()) {
      paths = it->get<std::vector<std::string>>();
    }
    if (auto it = body.find("stage"); it != body.end() && !it->is_null()) {
      stage_flag = it->get<bool>();
    }
  } catch (const nlohmann::json::exception&) {
    return writeError(w, 400, "invalid request body");
  }
  session_id = base::Trimmed(session_id);
  if (session_id.empty()) return writeError(w, 400, "session_id is required");
  if (paths.empty()) return writeError(w, 400, "at least one path is required");
  // Both routes must use the cleaned paths and not the raw ones. One path that cannot be
  // normalized refuses the whole request before anything has been staged.
  auto cleaned = workspacegit::NormalizeMutationPaths(paths);
  if (!cleaned) return writeError(w, 400, cleaned.error().message());

  if (!authorizeWorkspaceAndSession(w, r, workspace_id, session_id)) return;
  std::string stored_id;
  if (!loadWorkspace(w, r, workspace_id, stored_id)) return;
  Session s;
  if (!resolve(w, r, stored_id, session_id, s)) return;
  if (s.git_disabled) return writeJSON(w, 200, emptyStatus());

  if (!provider_) {
    const std::string& dir = s.resolution.worktree_path;
    // Tested up front so that a plain directory gives the same 409 and text as the runner's
    // not_git_repo code; otherwise it would surface as a general failure.
    if (!isGitRepo(r.context, dir)) return writeError(w, 409, "not a git repository");
    auto repo = workspacegit::NewRepository(dir);
    if (!repo) return writeError(w, 500, repo.error().message());
    if (auto done = repo->Stage(r.context, *cleaned, stage_flag); !done) {
      // Starts at 500 and is lowered only for the two errors a caller can cause: a path unknown to
      // the repository and an invalid path.
      int status = 500;
      if (base::Is(done.error(), workspacegit::ErrPathNotInRepository)) status = 404;
      if (base::Is(done.error(), workspacegit::ErrInvalidGitPath)) status = 400;
      return writeError(w, status, done.error().message());
    }
    // The work tree is read again after staging, so the lists show the new state and not the one
    // before.
    return writeJSON(w, 200,
                     gitStatusFromRunner(workspacegit::StatusResponseFrom(
                         workspacegit::ReadWorkingTreeStatus(r.context, dir))));
  }

  // Writing through the runner needs a lease for the git write capability, unlike the read
  // handlers, which send none. The same scope goes into the lease and the request, so the two name
  // the same target.
  const rp::ExecutionScope scope = execprovider::RunnerCapabilityScopeForTarget(s.target);
  base::Result<rp::CapabilityLease> lease =
      authz_ ? RunnerCapabilityLeaseService(authz_, store_, project_stored_)
                   .Issue(r.context, {.scope = scope,
                                      .capabilities = {std::string(rp::kCapabilityGitWrite)},
                                      .reason = "git_stage"})
             : IssueNoAuthRunnerCapabilityLease(rp::kCapabilityGitWrite, "git_stage", {}, scope);
  if (!lease) {
    // A lease error with no HTTP status of its own is answered as a 500 with its own message.
    auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error());
    return writeError(w, answer ? answer->status : 500,
                      answer ? answer->message : lease.error().message());
  }
  rp::GitStageRequest req{.scope = scope,
                          .project = s.project,
                          .lease = *lease,
                          .paths = *cleaned,
                          .stage = stage_flag};
  auto reply = provider_->GitStage(r.context, s.target, req);
  if (!reply) return (void)writeExecutionTargetResolutionError(w, base::Fail(reply.error()));
  const rp::GitStatusResponse& st = reply->git_status_response;
  // A path the runner's git refused (one reached through a symbolic link)
  // is the caller's to fix; its reason tells which and why.
  if (!st.operation_result.ok && st.operation_result.error_code == "invalid_path" &&
      !base::TrimSpace(st.operation_result.error).empty()) {
    // This has to come before runnerOperationOK, whose mapping for invalid_path would send only
    // the fallback and lose the reason.
    return writeError(w, 400, "failed to stage git files: " + st.operation_result.error);
  }
  if (!runnerOperationOK(w, st.operation_result, "failed to stage git files")) return;
  writeJSON(w, 200, gitStatusFromRunner(st));
}

// The query is parsed before the session is resolved, so a bad limit or cursor costs no session
// lookup. Both routes receive the same capped limit and checked cursor.
void GitHandler::getHistory(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeError(w, 400, "workspace id is required");
  std::string stored_id;
  if (!loadWorkspace(w, r, workspace_id, stored_id)) return;
  const std::string session_id = base::Trimmed(r.Query("session_id"));
  if (session_id.empty()) return writeError(w, 400, "session_id is required");
  auto q = parseGitHistoryQuery(r);
  if (!q) return writeError(w, 400, q.error().message());
  if (!authorizeWorkspaceAndSession(w, r, workspace_id, session_id)) return;
  Session s;
  if (!resolve(w, r, stored_id, session_id, s)) return;
  if (s.git_disabled) return writeJSON(w, 200, emptyHistory());

  if (!provider_) {
    auto page = workspacegit::ReadHistoryPage(r.context, s.resolution.worktree_path, q->all,
                                              q->cursor, q->limit);
    if (!page) return writeError(w, 500, page.error().message());
    return writeJSON(w, 200, gitHistoryFromRunner(workspacegit::HistoryResponseFrom(*page)));
  }
  rp::GitHistoryRequest req{
      .all = q->all, .project = s.project, .cursor = q->cursor, .limit = q->limit};
  auto reply = provider_->GitHistory(r.context, s.target, req);
  if (!reply) return (void)writeExecutionTargetResolutionError(w, base::Fail(reply.error()));
  if (!runnerOperationOK(w, reply->operation_result, "failed to read git history")) return;
  writeJSON(w, 200, gitHistoryFromRunner(*reply));
}

// Lists the files changed by one commit. The commit id comes from the URL and is only tested for
// being non-empty here; its form is judged by whoever reads the commit, and both routes answer a
// malformed one with 400.
void GitHandler::getCommitFiles(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeError(w, 400, "workspace id is required");
  const std::string oid = base::Trimmed(r.PathValue("oid"));
  if (oid.empty()) return writeError(w, 400, "commit oid is required");
  std::string stored_id;
  if (!loadWorkspace(w, r, workspace_id, stored_id)) return;
  const std::string session_id = base::Trimmed(r.Query("session_id"));
  if (session_id.empty()) return writeError(w, 400, "session_id is required");
  if (!authorizeWorkspaceAndSession(w, r, workspace_id, session_id)) return;
  Session s;
  if (!resolve(w, r, stored_id, session_id, s)) return;
  if (s.git_disabled) return writeJSON(w, 200, gitCommitFilesFromRunner({}));

  if (!provider_) {
    const std::string& dir = s.resolution.worktree_path;
    // A directory that is not a repository gets a 200 with an empty record, unlike stage, which
    // answers 409 because it was asked to change something.
    if (!isGitRepo(r.context, dir)) return writeJSON(w, 200, gitCommitFilesFromRunner({}));
    auto repo = workspacegit::NewRepository(dir);
    if (!repo) return writeGitHistoryReadError(w, repo.error());
    auto review = repo->ReviewCommit(r.context, oid);
    if (!review) return writeGitHistoryReadError(w, review.error());
    return writeJSON(w, 200,
                     gitCommitFilesFromRunner(workspacegit::CommitFilesResponseFrom(*review)));
  }
  rp::GitCommitFilesRequest req{.project = s.project, .oid = oid};
  auto reply = provider_->GitCommitFiles(r.context, s.target, req);
  if (!reply) return (void)writeExecutionTargetResolutionError(w, base::Fail(reply.error()));
  const rp::OperationResult& result = reply->operation_result;
  // The request holds no file path, so invalid_path can only concern the commit id. Answering here
  // gives the caller that reason in place of the general fallback.
  if (!result.ok && result.error_code == "invalid_path") {
    return writeError(w, 400, "commit oid must be a full git object id");
  }
  if (!runnerOperationOK(w, result, "failed to read commit files")) return;
  writeJSON(w, 200, gitCommitFilesFromRunner(*reply));
}

// Serves two kinds of diff: with an oid in the URL, the file as changed by that commit; without
// one, the work tree's diff. Only the exact value "true" sets staged, and the local commit diff
// does not use it.
void GitHandler::getFileDiff(http::ResponseWriter& w, http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return writeError(w, 400, "workspace id is required");
  const std::string path = r.Query("path");
  if (path.empty()) return writeError(w, 400, "path query parameter is required");
  const bool staged = r.Query("staged") == "true";
  const std::string oid = r.PathValue("oid");
  const std::string session_id = base::Trimmed(r.Query("session_id"));
  if (session_id.empty()) return writeError(w, 400, "session_id is required");
  if (!authorizeWorkspaceAndSession(w, r, workspace_id, session_id)) return;
  std::string stored_id;
  if (!loadWorkspace(w, r, workspace_id, stored_id)) return;
  Session s;
  if (!resolve(w, r, stored_id, session_id, s)) return;
  // The empty diff still repeats the requested path, so the client can match the answer to its
  // file.
  if (s.git_disabled) return writeJSON(w, 200, gitFileDiffFromRunner({.path = path}));

  if (!provider_) {
    const std::string& dir = s.resolution.worktree_path;
    if (!oid.empty()) {
      auto repo = workspacegit::NewRepository(dir);
      if (!repo) return writeError(w, 400, repo.error().message());
      auto diff = repo->ReviewFileDiff(r.context, oid, path);
      if (!diff) return writeGitHistoryReadError(w, diff.error());
      return writeJSON(w, 200, gitFileDiffFromRunner(workspacegit::DiffResponseFrom(*diff)));
    }
    // The same cleaning and refusal as the runner's, so a path that climbs
    // out of the work tree never reaches git or the file system here either.
    auto cleaned = workspacegit::NormalizeMutationPaths({path});
    // Uses the status and text that the runner route gives for invalid_path, so a refused path
    // looks the same to the client on either route.
    if (!cleaned) return writeError(w, 400, "failed to read git diff");
    return writeJSON(
        w, 200,
        gitFileDiffFromRunner(workspacegit::DiffResponseFrom(
            workspacegit::ReadWorkingTreeDiff(r.context, dir, cleaned->front(), staged))));
  }
  rp::GitDiffRequest req{.commit_oid = oid, .project = s.project, .path = path, .staged = staged};
  auto reply = provider_->GitDiff(r.context, s.target, req);
  if (!reply) return (void)writeExecutionTargetResolutionError(w, base::Fail(reply.error()));
  if (!runnerOperationOK(w, reply->operation_result, "failed to read git diff")) return;
  writeJSON(w, 200, gitFileDiffFromRunner(*reply));
}

// Answers up to 100 chats in one request, in the order they were first named. The result is all or
// nothing: one refused chat or one unrecoverable error replaces the whole list.
void GitHandler::getChatSummaries(http::ResponseWriter& w, http::Request& r) const {
  auto parsed = base::ParseOrderedJSON(r.body);
  if (!parsed || !parsed->is_object()) return writeError(w, 400, "invalid request body");
  const Json& body = *parsed;
  std::vector<std::string> raw;
  try {
    if (auto it = body.find("chat_ids"); it != body.end() && !it->is_null()) {
      raw = it->get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception&) {
    return writeError(w, 400, "invalid request body");
  }
  std::vector<std::string> ids;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : raw) {
    std::string cleaned = base::Trimmed(id);
    // insert reports false for an id already seen, which drops repeats while keeping the first
    // position: " a ", "a", "" and "b" become a and b. Comparing after trimming is what catches
    // the first pair.
    if (cleaned.empty() || !seen.insert(cleaned).second) continue;
    ids.push_back(std::move(cleaned));
    // One past the cap is enough to refuse; the rest need not be cleaned.
    if (ids.size() > kMaxSummaryChats) break;
  }
  if (ids.empty()) return writeError(w, 400, "at least one chat id is required");
  // The loop above stops at 101 ids, which is enough to tell a list over the cap from one of
  // exactly 100.
  if (ids.size() > kMaxSummaryChats) return writeError(w, 400, "too many chat ids requested");
  // Every chat is checked before any runner is asked about any of them.
  if (authz_) {
    // The first refusal is answered and ends the request, so no partial list is built for the
    // chats that were allowed.
    for (const std::string& id : ids) {
      if (writeWorkspaceAuthorizationError(w, authz_->AuthorizeChat(r.context, id),
                                           "chat not found")) {
        return;
      }
    }
  }
  // Summaries are gathered before anything is written, so a failure on a late chat can still be
  // sent as a clean 500.
  Json out = Json::array();
  for (const std::string& id : ids) {
    auto summary = buildChatGitSummary(r.context, id);
    if (summary) {
      out.push_back(std::move(*summary));
    } else if (isRecoverableBatchChatGitSummaryError(summary.error())) {
      out.push_back(placeholderSummary(id));
    } else {
      return writeError(w, 500, summary.error().message());
    }
  }
  writeJSON(w, 200, out);
}

// On the local route the summary starts as the placeholder and is filled step by step. Git itself
// only decides is_repo; the counts come from the activity recorded for the chat, so changes not
// recorded there are not counted.
base::Result<Json> GitHandler::buildChatGitSummary(const base::Context& ctx,
                                                   const std::string& chat_id) const {
  if (provider_) return buildChatGitSummaryViaRunner(ctx, chat_id);
  VM_ASSIGN_OR_RETURN(SessionPathResolution res,
                      SessionPathResolver(*store_).Resolve(ctx, "", "", chat_id));
  Json summary = placeholderSummary(chat_id);
  // Both early returns are successes: the client gets is_repo false with zero counts and no error.
  if (!res.workspace_project_id.empty() && !res.workspace_project.can_git) return summary;
  if (!isGitRepo(ctx, res.worktree_path)) return summary;
  summary["is_repo"] = true;
  persistence::ChatGitActivityRepository* activity = store_->ChatGitActivityRepository();
  if (activity == nullptr) {
    return base::Fail(base::Error::New("chat git activity repository is not available"));
  }
  VM_ASSIGN_OR_RETURN(persistence::ChatGitActivitySummary s,
                      activity->SummarizeByChat(ctx, chat_id));
  summary["files_changed"] = s.files_changed;
  summary["insertions"] = s.insertions;
  summary["deletions"] = s.deletions;
  summary["line_metrics_available"] = s.line_metrics_available;
  return summary;
}

// On the runner route the recorded activity is read here and sent along, and the runner's reply
// supplies is_repo and the counts. The session is resolved from stored records by
// resolveChatGitSummaryRunnerContext and not by SessionPathResolver.
base::Result<Json> GitHandler::buildChatGitSummaryViaRunner(const base::Context& ctx,
                                                            const std::string& chat_id) const {
  VM_ASSIGN_OR_RETURN(SessionPathResolution res,
                      resolveChatGitSummaryRunnerContext(ctx, *store_, project_stored_, chat_id));
  persistence::ChatGitActivityRepository* activity = store_->ChatGitActivityRepository();
  if (activity == nullptr) {
    return base::Fail(base::Error::New("chat git activity repository is not available"));
  }
  VM_ASSIGN_OR_RETURN(std::vector<persistence::ChatGitActivityEntry> rows,
                      activity->ListByChat(ctx, chat_id));
  // Stays empty when the request carries no identity, and the target and scope are then sent
  // without an account.
  std::string account;
  if (RequestIdentityPtr id = RequestIdentityFromContext(ctx)) account = id->account_id;
  const execprovider::ExecutionTarget target{.account_id = account,
                                             .workspace_id = res.workspace_id,
                                             .workspace_project_id = res.workspace_project_id,
                                             .session_id = res.session_id,
                                             .chat_id = res.chat_id};
  // Holds the same ids as the target above: the target goes to the provider call, the scope
  // travels inside the request. A change to one must be made in the other.
  const rp::ExecutionScope scope{.account_id = account,
                                 .workspace_id = res.workspace_id,
                                 .workspace_project_id = res.workspace_project_id,
                                 .chat_id = res.chat_id,
                                 .session_id = res.session_id};
  rp::GitChatSummaryItem item{.scope = scope,
                              .project = {.workspace_project_id = res.workspace_project_id,
                                          .session_id = res.session_id,
                                          .chat_id = res.chat_id,
                                          .workdir_hint = res.worktree_path,
                                          .path_mode = "session_workdir"},
                              .chat_id = chat_id};
  for (const auto& row : rows) {
    item.activity.push_back(
        {.path = row.path, .insertions = row.insertions, .deletions = row.deletions});
  }
  // The batch message is used for a single chat, so the request and its one item share the same
  // scope.
  rp::GitChatSummariesRequest req{.scope = scope,
                                  .items = std::vector<rp::GitChatSummaryItem>{std::move(item)}};
  VM_ASSIGN_OR_RETURN(rp::GitChatSummariesResponse reply,
                      provider_->GitChatSummaries(ctx, target, req));
  // A failed operation becomes an error and not a placeholder; the batch handler then decides
  // whether it is one it can recover from.
  if (!reply.operation_result.ok)
    return base::Fail(execprovider::operationResultError(reply.operation_result));
  // The reply is a list, so the entry is picked by chat id and not by position. With no matching
  // entry the loop falls through to the placeholder.
  for (const auto& s : reply.summaries.value_or(std::vector<rp::GitChatSummary>{})) {
    if (s.chat_id != chat_id) continue;
    return Json{{"chat_id", s.chat_id},
                {"is_repo", s.is_repo},
                {"files_changed", s.files_changed},
                {"insertions", s.insertions},
                {"deletions", s.deletions},
                {"line_metrics_available", s.line_metrics_available}};
  }
  return placeholderSummary(chat_id);
}

}  // namespace velmora::api
