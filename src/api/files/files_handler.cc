/*
 * Serves the HTTP routes that list, read, search and save the files of a session's project, and
 * the tasks file of a session or workspace project. A session route checks its query and the
 * caller's access, resolves the session to an execution target and a project reference, and hands
 * both to Provider, which runs the operation in the environment provider or in this process. The
 * list, read, raw and save routes first offer the request to handleHostFileRequest, which answers
 * it when the query asks for host scope. Writes and host operations carry a capability lease
 * issued beforehand. Failure has two layers: a failed Result for a call that did not complete, and
 * an operation_result that is not ok for one that was refused.
 */
#include "api/files/files_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/execution_targets.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/route_authz.h"
#include "api/serving/session_execution_target.h"
#include "base/http/static_content.h"
#include "base/json.h"
#include "base/strings.h"
#include "runnertool/fsops/detect.h"

namespace velmora::api {

namespace rp = runnerproto;
namespace ep = execprovider;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// 1 << 20 is 1,048,576 bytes. Text reads and writes pass it on as max_size_bytes, and project
// saves also compare decoded content with it using a strict greater-than, so exactly 1,048,576
// bytes still passes. The "1MB" error texts describe this value and have to change with it.
constexpr int64_t kMaxContentBytes = 1 << 20;
constexpr std::string_view kHostFilesRequireLocal =
    "host files require the selected session to run locally";
constexpr std::string_view kNoFiles = "files are not available for the selected workspace project";

// Returns nothing, so handlers can write "return fail(...)" and both answer and leave in one
// statement.
void fail(http::ResponseWriter& w, const FileHTTPError& e) { writeError(w, e.status, e.message); }

// A runner operation that did not complete: a session whose execution
// target refuses it (no intent chosen, a cloud environment not ready) is
// answered as such; any other failure with the route's own text.
void failOperation(http::ResponseWriter& w, const base::Error& err, std::string_view fallback) {
  // This test has to come before the fallback, or a refusal the user could act on would be
  // answered as a plain 500.
  if (isExecutionTargetResolutionRefusal(err)) {
    (void)writeExecutionTargetResolutionError(w, base::Fail(err));
    return;
  }
  writeError(w, 500, fallback);
}

// Recurses through the children, so the JSON nests as deep as the reply does. The children key is
// left out when there are none, so a client has to tell an empty directory from a file by its
// type.
OJson entriesJSON(const std::vector<rp::FileEntry>& entries) {
  OJson out = OJson::array();
  for (const auto& e : entries) {
    OJson j{{"name", e.name}, {"path", e.path}, {"type", e.type}};
    if (!e.children.empty()) j["children"] = entriesJSON(e.children);
    out.push_back(std::move(j));
  }
  return out;
}

// Empty content and empty revision are left out instead of being sent as "". An empty file
// therefore arrives with size and the other fields but no content key, and clients must accept its
// absence.
OJson contentJSON(const rp::FSReadResponse& f) {
  OJson j{{"path", f.path}};
  if (!f.content.empty()) j["content"] = f.content;
  j["language"] = f.language;
  j["size"] = f.size;
  j["binary"] = f.binary;
  j["mime_type"] = f.mime_type;
  if (!f.revision.empty()) j["revision"] = f.revision;
  return j;
}

// Both strings start empty and stay so when the body omits them, so callers cannot tell a missing
// member from an empty string.
struct UpdateFileContentRequest {
  std::string content;
  std::string expected_revision;
};

// The body is a few string members under a byte cap sized for file content,
// so its count of values is capped far below what that many bytes can hold.
constexpr base::JSONLimits kUpdateBodyLimits{.max_depth = 64, .max_values = 1024};

// Gives nullopt for a body that does not parse, exceeds the limits, is not an object, or holds a
// non-string in either member. Other members are ignored. For example {"content":5} is refused,
// while {"content":null} decodes to empty content.
std::optional<UpdateFileContentRequest> decodeUpdate(std::string_view body) {
  auto parsed = base::ParseOrderedJSON(body, kUpdateBodyLimits);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const OJson& j = *parsed;
  UpdateFileContentRequest out;
  // Each pair ties a JSON key to the string it fills, so both members go through the same checks;
  // a new string member needs one more pair here.
  for (auto [key, field] : {std::pair{"content", &out.content},
                            std::pair{"expected_revision", &out.expected_revision}}) {
    auto it = j.find(key);
    // A null is treated like an absent member and leaves the field empty, so this test must stay
    // ahead of the string check, which would refuse it.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

ep::ExecutionTarget sessionTarget(const http::Request& r, const SessionPathResolution& res) {
  return executionTargetForSessionRequest(r, &res);
}

rp::ProjectRef sessionRef(const SessionPathResolution& res) { return sessionProjectRef(res); }

// What names one raw read: every member of its target and its request,
// each with its length, so no two reads share a key.
std::string rawReadKey(const ep::ExecutionTarget& t, const rp::FSRawReadRequest& req) {
  const rp::ProjectRef& p = req.fs_operation_request.project;
  std::string key;
  // The target and the project reference hold overlapping ids, such as session_id in both, and
  // both copies go in because they are set separately. A new field that changes which bytes are
  // read must be added here, or two different reads would be answered with one result.
  for (const std::string* part :
       {&t.account_id, &t.runner_id, &t.workspace_id, &t.workspace_project_id, &t.environment_id,
        &t.session_id, &t.chat_id, &t.workdir, &p.workspace_project_id, &p.environment_id,
        &p.session_id, &p.chat_id, &p.workdir_hint, &p.path_mode, &req.fs_operation_request.path}) {
    // The length prefix keeps neighbouring parts apart: "ab","c" becomes 2:ab1:c while "a","bc"
    // becomes 1:a2:bc. Without it both would be abc. Empty parts still add 0: and hold their
    // position.
    key += std::to_string(part->size());
    key += ':';
    key += *part;
  }
  return key;
}

// Turns an access check into a value instead of writing it out, so resolveSessionFileRequest can
// return it like its other errors. An empty optional means access was granted.
std::optional<FileHTTPError> accessError(const base::Status& result, std::string_view not_found) {
  if (result) return std::nullopt;
  WorkspaceAuthorizationStatus s = workspaceAuthorizationStatus(result, not_found);
  return FileHTTPError{s.status, s.message};
}

// Gives "b.txt" for "a/b.txt", the whole string when there is no slash, and an empty view for
// "a/". The result points into the argument, which must outlive it.
std::string_view lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The raw answer of both roads: the type fixed by us, never sniffed, and
// no script of the file running on the API's origin.
void serveRaw(http::ResponseWriter& w, const http::Request& r, const rp::FSRawReadResponse& raw,
              std::string_view name) {
  auto& h = w.Header();
  // The type reported with the content wins; detection from the path is used when that type is
  // empty.
  h.Set("Content-Type", raw.mime_type.empty() ? fsops::detectMimeType(raw.path) : raw.mime_type);
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", std::string(kRawFileCSP));
  // Stays empty when the reply has no modification time, so ServeContent is handed no time instead
  // of an invented one.
  std::optional<std::chrono::system_clock::time_point> modified;
  if (raw.mod_time.time) modified = *raw.mod_time.time;
  http::ServeContent(w, r, name, raw.content, modified);
}

}  // namespace

// Maps the error code of a file operation to a status and text. The caller words not_found and the
// last resort, since the same code may concern a file, a directory or a tasks file. An unlisted
// code becomes 500 with the operation's own error text, or the fallback when that text is blank:
// error "disk full" is sent as it is, error "  " gives the fallback.
FileHTTPError fileOperationHTTPError(const rp::OperationResult& result,
                                     std::string_view not_found_message,
                                     std::string_view fallback_message) {
  const std::string& code = result.error_code;
  if (code == "not_found") return {404, std::string(not_found_message)};
  if (code == "too_large") return {400, "content exceeds 1MB limit"};
  if (code == "path_escape" || code == "invalid_path") return {400, "invalid path"};
  if (code == "is_directory") return {400, "path is a directory"};
  // A pipe, socket or device: refused like a directory, not a server fault.
  if (code == "not_regular_file") return {400, "not a regular file"};
  if (code == "not_directory") return {400, "path is not a directory"};
  if (code == "path_required") return {400, "path is required"};
  if (code == "read_failed") return {500, "failed to read file"};
  if (code == "mkdir_failed") return {500, "failed to create parent directory"};
  if (code == "write_failed") return {500, "failed to write file"};
  // Has to stand above the generic line below, which would otherwise send the operation's own
  // error text for this code.
  if (code == "stat_failed") return {500, std::string(fallback_message)};
  if (!base::TrimSpace(result.error).empty()) return {500, result.error};
  return {500, std::string(fallback_message)};
}

// The table is searched first and its codes answer with the runner's own message. The rest share
// the project mapping. The order matters for too_large, which is 413 here but 400 in
// fileOperationHTTPError.
FileHTTPError hostFileHTTPError(const rp::OperationResult& result) {
  static const std::map<std::string, int, std::less<>> kRunnerMessage = {
      {"too_large", 413},
      {"too_many_entries", 400},
      {"unsupported_file", 400},
      {"revision_required", 400},
      {"revision_conflict", 409},
      {"capability_denied", 403},
      {"permission_denied", 403},
      {"capability_expired", 403},
      {"capability_unsupported", 403},
      {"capability_scope_mismatch", 403},
  };
  if (auto it = kRunnerMessage.find(result.error_code); it != kRunnerMessage.end()) {
    return {it->second, result.error};
  }
  return fileOperationHTTPError(result, "file not found",
                                "could not access the selected host file");
}

// The operations of one request, through the environment provider or,
// without one, the same file service in this process.
struct FilesHandler::Provider {
  // Null when no environment provider was configured. Both pointers are borrowed from the
  // handler's members, so a Provider must not outlive the handler.
  ep::EnvironmentProvider* env;
  fsops::Service* local;

  template <typename T>
  using R = base::Result<T>;
  using Ctx = base::Context;
  using T = ep::ExecutionTarget;

  // The in-process service is not given the target, here or in the methods below, so the request's
  // project reference must by itself be enough to find the files.
  R<rp::FSListResponse> List(const Ctx& c, const T& t, const rp::FSListRequest& q) {
    if (env) return env->FSList(c, t, q);
    return local->List(c, q);
  }
  R<rp::FSReadResponse> Read(const Ctx& c, const T& t, const rp::FSReadRequest& q) {
    if (env) return env->FSRead(c, t, q);
    return local->Read(c, q);
  }
  R<rp::FSRawReadResponse> RawRead(const Ctx& c, const T& t, const rp::FSRawReadRequest& q) {
    if (env) return env->FSRawRead(c, t, q);
    return local->RawRead(c, q);
  }
  R<rp::FSWriteResponse> Write(const Ctx& c, const T& t, const rp::FSWriteRequest& q) {
    if (env) return env->FSWrite(c, t, q);
    return local->Write(c, q);
  }
  R<rp::FSSearchResponse> Search(const Ctx& c, const T& t, const rp::FSSearchRequest& q) {
    if (env) return env->FSSearch(c, t, q);
    return local->Search(c, q);
  }
  R<rp::ProjectTasksReadResponse> ReadTasks(const Ctx& c, const T& t,
                                            const rp::ProjectTasksReadRequest& q) {
    if (env) return env->ReadProjectTasks(c, t, q);
    return local->ReadTasks(c, q);
  }
  R<rp::ProjectTasksWriteResponse> WriteTasks(const Ctx& c, const T& t,
                                              const rp::ProjectTasksWriteRequest& q) {
    if (env) return env->WriteProjectTasks(c, t, q);
    return local->WriteTasks(c, q);
  }
};

// What a session file request becomes once its checks have passed. resolveSessionFileRequest fills
// it, and it is complete only when that method returns no error.
struct FilesHandler::Resolved {
  std::string workspace_id;
  std::string session_id;
  std::string path;  // trimmed
  SessionPathResolution resolution;
  ep::ExecutionTarget target;
  rp::ProjectRef ref;
};

// The resolver dereferences the store, so options must carry one. C++ initializes members in the
// order the class declares them, not the order listed here, so store_ and authorizer_ must be
// declared ahead of path_resolver_ and leases_. The lease issuer is given the members because the
// options they came from have already been moved from.
FilesHandler::FilesHandler(FilesHandlerOptions options)
    : store_(std::move(options.store)),
      path_resolver_(*store_),
      authorizer_(std::move(options.authorizer)),
      environment_provider_(std::move(options.environment_provider)),
      host_files_(std::move(options.host_files)),
      leases_(authorizer_, store_, options.project_stored),
      host_files_enabled_(options.host_files_enabled),
      local_files_(fsops::New()) {}

// Handlers() calls shared_from_this(), which throws std::bad_weak_ptr unless a shared_ptr already
// owns the object. A handler created on the stack would fail there.
std::shared_ptr<FilesHandler> NewFilesHandler(FilesHandlerOptions options) {
  return std::make_shared<FilesHandler>(std::move(options));
}

// Built anew for each operation from two raw pointers, which is cheap and leaves ownership with
// the handler.
FilesHandler::Provider FilesHandler::provider() {
  return Provider{environment_provider_.get(), local_files_.get()};
}

std::map<std::string, http::Handler> FilesHandler::Handlers() {
  // Each handler keeps the handler alive: the route table outlives the
  // caller's pointer.
  auto bind =
      [self = shared_from_this()](void (FilesHandler::*m)(http::ResponseWriter&, http::Request&)) {
        return [self, m](http::ResponseWriter& w, http::Request& r) { ((*self).*m)(w, r); };
      };
  return {
      {"GetFileTree", bind(&FilesHandler::GetFileTree)},
      {"ListFiles", bind(&FilesHandler::ListFiles)},
      {"GetFileContent", bind(&FilesHandler::GetFileContent)},
      {"GetFileRaw", bind(&FilesHandler::GetFileRaw)},
      {"UpdateFileContent", bind(&FilesHandler::UpdateFileContent)},
      {"SearchFiles", bind(&FilesHandler::SearchFiles)},
      {"GetFileCapabilities", bind(&FilesHandler::GetFileCapabilities)},
      {"GetSessionTasksFile", bind(&FilesHandler::GetSessionTasksFile)},
      {"GetWorkspaceProjectTasksFile", bind(&FilesHandler::GetWorkspaceProjectTasksFile)},
      {"UpdateWorkspaceProjectTasksFile", bind(&FilesHandler::UpdateWorkspaceProjectTasksFile)},
  };
}

base::Result<rp::CapabilityLease> FilesHandler::issueLease(const base::Context& ctx,
                                                           const rp::ExecutionScope& scope,
                                                           std::string_view capability,
                                                           std::string_view reason,
                                                           std::chrono::nanoseconds ttl) const {
  // With no authorizer configured the lease comes from a free function and leases_ is not used.
  // Callers attach the result to their request the same way in both cases.
  if (!authorizer_) return IssueNoAuthRunnerCapabilityLease(capability, reason, ttl, scope);
  return leases_.Issue(ctx, {.scope = scope,
                             .capabilities = {std::string(capability)},
                             .reason = std::string(reason),
                             .ttl = ttl});
}

// Returns an error to send, or nothing once out is filled. The order decides which error wins:
// ids, access, path, workspace, session resolution, then file support. On error out may be partly
// filled and must not be used.
std::optional<FileHTTPError> FilesHandler::resolveSessionFileRequest(const http::Request& r,
                                                                     bool path_required,
                                                                     bool trim_workspace,
                                                                     Resolved& out) const {
  const std::string ws_raw = r.Query("workspace_id");
  // With trim_workspace false the id is kept exactly as sent, so " ws1" is authorized and looked
  // up with its space.
  out.workspace_id = trim_workspace ? base::Trimmed(ws_raw) : ws_raw;
  if (out.workspace_id.empty()) return FileHTTPError{400, "workspace_id is required"};
  out.session_id = base::Trimmed(r.Query("session_id"));
  if (out.session_id.empty()) return FileHTTPError{400, "session_id is required"};
  // Without an authorizer both access checks are skipped. With one, the workspace is checked
  // first, so its refusal is the answer when both would refuse.
  if (authorizer_) {
    if (auto e = accessError(authorizer_->AuthorizeWorkspace(r.context, out.workspace_id),
                             "workspace not found")) {
      return e;
    }
    if (auto e = accessError(authorizer_->AuthorizeSession(r.context, out.session_id),
                             "session not found")) {
      return e;
    }
  }
  out.path = base::Trimmed(r.Query("path"));
  if (path_required && out.path.empty()) return FileHTTPError{400, "path is required"};
  auto ws = store_->GetWorkspace(r.context, out.workspace_id);
  if (!ws) return FileHTTPError{404, "workspace not found"};
  auto res = path_resolver_.Resolve(r.context, ws->id, out.session_id, "");
  if (!res) {
    return FileHTTPError{SessionPathResolutionStatusCode(res.error()),
                         SessionPathResolutionMessage(res.error())};
  }
  // A session not tied to a workspace project has no can_files flag to honour, so the empty id
  // lets it through.
  if (!res->workspace_project_id.empty() && !res->workspace_project.can_files) {
    return FileHTTPError{409, std::string(kNoFiles)};
  }
  // The resolution is moved into out first because the target and reference are built from it;
  // *res is moved from after this line and must not be read again.
  out.resolution = std::move(*res);
  out.target = sessionTarget(r, out.resolution);
  out.ref = sessionRef(out.resolution);
  return std::nullopt;
}

void FilesHandler::GetFileTree(http::ResponseWriter& w, http::Request& r) {
  writeDirectoryEntries(w, r);
}
void FilesHandler::ListFiles(http::ResponseWriter& w, http::Request& r) {
  writeDirectoryEntries(w, r);
}

// Serves both GetFileTree and ListFiles. The path is optional for project scope, and an empty one
// is passed on to the file service, which chooses what to list.
void FilesHandler::writeDirectoryEntries(http::ResponseWriter& w, http::Request& r) {
  if (handleHostFileRequest(w, r, "fs/list")) return;
  Resolved s;
  if (auto e = resolveSessionFileRequest(r, false, true, s)) return fail(w, *e);
  rp::FSListRequest req;
  req.fs_operation_request.project = s.ref;
  req.fs_operation_request.path = s.path;
  auto reply = provider().List(r.context, s.target, req);
  // A failed Result means the call itself did not complete and may be an execution target refusal.
  // The ok flag tested next belongs to a call that ran and reports on the directory. The result
  // must be tested first, because the reply exists only when it succeeded.
  if (!reply) return failOperation(w, reply.error(), "failed to read directory");
  if (!reply->operation_result.ok) {
    return fail(w, fileOperationHTTPError(reply->operation_result, "directory not found",
                                          "failed to read directory"));
  }
  // A reply without entries is sent as an empty array, so clients get a list in every successful
  // answer.
  writeJSON(w, 200,
            OJson{{"entries", entriesJSON(reply->entries.value_or(std::vector<rp::FileEntry>{}))}});
}

void FilesHandler::GetFileContent(http::ResponseWriter& w, http::Request& r) {
  if (handleHostFileRequest(w, r, "fs/read")) return;
  Resolved s;
  if (auto e = resolveSessionFileRequest(r, true, true, s)) return fail(w, *e);
  rp::FSReadRequest req;
  req.fs_operation_request.project = s.ref;
  req.fs_operation_request.path = s.path;
  // The limit is enforced by the service that reads the file; its too_large code comes back below
  // as a 400.
  req.max_size_bytes = kMaxContentBytes;
  auto reply = provider().Read(r.context, s.target, req);
  if (!reply) return failOperation(w, reply.error(), "failed to read file");
  if (!reply->operation_result.ok) {
    return fail(w, fileOperationHTTPError(reply->operation_result, "file not found",
                                          "failed to access file"));
  }
  writeJSON(w, 200, contentJSON(*reply));
}

void FilesHandler::GetFileRaw(http::ResponseWriter& w, http::Request& r) {
  if (handleHostFileRequest(w, r, "fs/raw/read")) return;
  Resolved s;
  // Runs for each request before the shared read, so a request that joins a read already under way
  // has still passed its own access checks.
  if (auto e = resolveSessionFileRequest(r, true, true, s)) return fail(w, *e);
  rp::FSRawReadRequest req;
  req.fs_operation_request.project = s.ref;
  req.fs_operation_request.path = s.path;
  // A file is read once for the requests of it that wait together, and held
  // once while it goes out to them.
  auto shared = raw_reads_->Get(rawReadKey(s.target, req),
                                [&] { return provider().RawRead(r.context, s.target, req); });
  if (!shared) return failOperation(w, shared.error(), "failed to read file");
  // The first star opens the Result and the second the pointer to the shared reply. The reference
  // stays valid as long as shared does, which covers the serving below.
  const rp::FSRawReadResponse& reply = **shared;
  if (!reply.operation_result.ok) {
    return fail(
        w, fileOperationHTTPError(reply.operation_result, "file not found", "failed to read file"));
  }
  serveRaw(w, r, reply, lastElement(reply.path));
}

void FilesHandler::UpdateFileContent(http::ResponseWriter& w, http::Request& r) {
  if (handleHostFileRequest(w, r, "fs/write")) return;
  Resolved s;
  if (auto e = resolveSessionFileRequest(r, true, false, s)) return fail(w, *e);
  auto body = decodeUpdate(r.body);
  if (!body) return writeError(w, 400, "invalid JSON payload");
  // Measures the decoded text, not the body: an escaped newline takes two bytes in the JSON and
  // counts as one here.
  if (static_cast<int64_t>(body->content.size()) > kMaxContentBytes) {
    return writeError(w, 400, "content exceeds 1MB limit");
  }
  // One scope value goes into both the lease and the request, so the two agree when the write is
  // carried out.
  const rp::ExecutionScope scope = ep::RunnerCapabilityScopeForTarget(s.target);
  // Asked for only after the path and body have passed, so a malformed save does not obtain a
  // write lease. The empty braces pass a zero ttl.
  auto lease = issueLease(r.context, scope, "fs.write", "file_update", {});
  if (!lease) {
    auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error());
    return writeError(w, answer->status, answer->message);
  }
  rp::FSWriteRequest req;
  req.fs_operation_request.scope = scope;
  req.fs_operation_request.project = s.ref;
  req.fs_operation_request.lease = std::move(*lease);
  req.fs_operation_request.path = r.Query("path");
  req.content = std::move(body->content);
  req.max_size_bytes = kMaxContentBytes;
  auto reply = provider().Write(r.context, s.target, req);
  if (!reply) return failOperation(w, reply.error(), "failed to write file");
  // The outcome of a write sits inside the description of the saved file, so ok is read from
  // there, and the same object supplies the JSON answer.
  const rp::FSReadResponse& file = reply->fs_read_response;
  if (!file.operation_result.ok) {
    return fail(
        w, fileOperationHTTPError(file.operation_result, "file not found", "failed to write file"));
  }
  writeJSON(w, 200, contentJSON(file));
}

// Does the id, access and project checks itself instead of calling resolveSessionFileRequest,
// because an empty query is answered between the access checks and the workspace lookup.
void FilesHandler::SearchFiles(http::ResponseWriter& w, http::Request& r) {
  Resolved s;
  s.workspace_id = r.Query("workspace_id");
  if (s.workspace_id.empty()) return writeError(w, 400, "workspace_id is required");
  s.session_id = base::Trimmed(r.Query("session_id"));
  if (s.session_id.empty()) return writeError(w, 400, "session_id is required");
  if (authorizer_) {
    // Each call writes the reply and returns true when access is refused. The || stops at the
    // first refusal, so one response is written, not two.
    if (writeWorkspaceAuthorizationError(
            w, authorizer_->AuthorizeWorkspace(r.context, s.workspace_id), "workspace not found") ||
        writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeSession(r.context, s.session_id),
                                         "session not found")) {
      return;
    }
  }
  const std::string query = r.Query("query");
  // Placed after the access checks, so a refused caller gets the refusal instead of an empty
  // result. The query is not trimmed: a single space is not empty and is searched for.
  if (query.empty()) return writeJSON(w, 200, OJson{{"results", OJson::array()}});
  auto ws = store_->GetWorkspace(r.context, s.workspace_id);
  if (!ws) return writeError(w, 404, "workspace not found");
  auto res = path_resolver_.Resolve(r.context, ws->id, s.session_id, "");
  if (!res) {
    return writeError(w, SessionPathResolutionStatusCode(res.error()),
                      SessionPathResolutionMessage(res.error()));
  }
  if (!res->workspace_project_id.empty() && !res->workspace_project.can_files) {
    return writeError(w, 409, kNoFiles);
  }
  rp::FSSearchRequest req;
  req.fs_operation_request.project = sessionRef(*res);
  req.query = query;
  // Passed to the search service as the cap on matches; the loop below adds no limit of its own.
  req.limit = 50;
  auto reply = provider().Search(r.context, sessionTarget(r, *res), req);
  if (!reply) return failOperation(w, reply.error(), "failed to search files");
  if (!reply->operation_result.ok) {
    return fail(w, fileOperationHTTPError(reply->operation_result, "directory not found",
                                          "failed to search files"));
  }
  OJson results = OJson::array();
  for (const auto& m : reply->results.value_or(std::vector<rp::FileMatch>{})) {
    results.push_back(OJson{{"name", m.name}, {"path", m.path}, {"type", m.type}});
  }
  writeJSON(w, 200, OJson{{"results", std::move(results)}});
}

// Resolves the session to the provider that can reach host files, and succeeds only for the local
// runner with no environment. Callers need just success or failure from it: they replace the error
// with a fixed answer.
base::Result<ep::HostFileTarget> FilesHandler::localHostFileProvider(
    const base::Context& ctx, const ep::ExecutionTarget& target) const {
  if (!host_files_) return base::Fail(base::Error::New(std::string(kHostFilesRequireLocal)));
  VM_ASSIGN_OR_RETURN(ep::HostFileTarget got, host_files_->ResolveHostFileTarget(ctx, target));
  const ep::ExecutionTarget& t = got.target;
  // The resolver may return a different target from the one asked for, so its ids are compared
  // with the request's. A target on the local runner but with an environment id is refused, as is
  // one for another session or account. The null test matters because handleHostFileRequest
  // dereferences the provider.
  if (got.provider == nullptr || t.runner_id != ep::kLocalRunnerID || !t.environment_id.empty() ||
      t.workspace_id != target.workspace_id ||
      t.workspace_project_id != target.workspace_project_id || t.session_id != target.session_id ||
      t.account_id != target.account_id) {
    return base::Fail(base::Error::New(std::string(kHostFilesRequireLocal)));
  }
  return got;
}

void FilesHandler::GetFileCapabilities(http::ResponseWriter& w, http::Request& r) {
  Resolved s;
  if (auto e = resolveSessionFileRequest(r, false, true, s)) return fail(w, *e);
  // Applies the same two conditions as handleHostFileRequest, so what is advertised matches what
  // that method will accept. When the option is off the resolver is not called.
  const bool available =
      host_files_enabled_ && static_cast<bool>(localHostFileProvider(r.context, s.target));
  writeJSON(w, 200, OJson{{"host_files", available}});
}

// Returns true when a reply has been written and the caller must stop, false when nothing was
// written and the project route should go on. An absent path_scope or "project" gives false. Any
// operation other than the list, read and raw strings falls through to the save at the end, so a
// new operation needs its own branch before it.
bool FilesHandler::handleHostFileRequest(http::ResponseWriter& w, http::Request& r,
                                         std::string_view operation) {
  const std::string scope_param = r.Query("path_scope");
  if (scope_param.empty() || scope_param == "project") return false;
  if (scope_param != "host") {
    writeError(w, 400, "invalid path scope");
    return true;
  }
  Resolved s;
  // The path is required here for every operation, including a listing, unlike the project route.
  if (auto e = resolveSessionFileRequest(r, true, true, s)) {
    fail(w, *e);
    return true;
  }
  // Host files reach whatever the runner's user may read or write, so a
  // server that others can reach offers them only when told to.
  auto local = host_files_enabled_ ? localHostFileProvider(r.context, s.target)
                                   : base::Result<ep::HostFileTarget>(base::Fail(
                                         base::Error::New(std::string(kHostFilesRequireLocal))));
  if (!local) {
    // The resolver's own error is dropped, so a disabled option and a session that is not local
    // get the same answer.
    writeError(w, 403, kHostFilesRequireLocal);
    return true;
  }
  // Read again untrimmed: s.path has only shown that it is not blank, and a host name that begins
  // or ends with a space must reach the runner unchanged.
  const std::string path = r.Query("path");
  // Taken from the resolved local target, not from s.target, because the local one is where the
  // operation will run.
  const rp::ExecutionScope scope = ep::RunnerCapabilityScopeForTarget(local->target);
  const bool write = operation == "fs/write";
  // The lease lasts 60 seconds and carries the one capability the operation needs. The reason is
  // built from the operation, so a read gives "host_file_fs/read".
  auto lease = issueLease(r.context, scope, write ? "fs.write" : "fs.read",
                          "host_file_" + std::string(operation), 60s);
  if (!lease) {
    auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error());
    writeError(w, answer->status, answer->message);
    return true;
  }
  // Narrows the lease to this one path and operation. It must be set before the lease is moved
  // into head, and its path must stay the same string as head.path.
  lease->file_access = rp::FileAccessGrant{.path = path, .operation = std::string(operation)};
  // The common part of all four operations, copied into each request, so scope, lease and path
  // cannot differ between them.
  rp::FSOperationRequest head;
  head.scope = scope;
  head.project = s.ref;
  head.lease = std::move(*lease);
  head.path = path;
  head.path_scope = "host";
  ep::EnvironmentProvider& env = *local->provider;
  const ep::ExecutionTarget& target = local->target;

  if (operation == "fs/list") {
    auto reply = env.FSList(r.context, target, {.fs_operation_request = head});
    // The comma runs the void reply call and then yields true, which answers and tells the caller
    // to stop. The 502 marks a provider call that failed, as opposed to an operation that ran and
    // was refused.
    if (!reply) return writeError(w, 502, "local file reader is unavailable"), true;
    if (!reply->operation_result.ok)
      return fail(w, hostFileHTTPError(reply->operation_result)), true;
    OJson j{{"entries", entriesJSON(reply->entries.value_or(std::vector<rp::FileEntry>{}))}};
    if (!reply->parent_path.empty()) j["parent_path"] = reply->parent_path;
    writeJSON(w, 200, j);
    return true;
  }
  if (operation == "fs/read") {
    auto reply = env.FSRead(r.context, target,
                            {.fs_operation_request = head, .max_size_bytes = kMaxContentBytes});
    if (!reply) return writeError(w, 502, "local file reader is unavailable"), true;
    if (!reply->operation_result.ok)
      return fail(w, hostFileHTTPError(reply->operation_result)), true;
    writeJSON(w, 200, contentJSON(*reply));
    return true;
  }
  if (operation == "fs/raw/read") {
    auto reply = env.FSRawRead(r.context, target, {.fs_operation_request = head});
    if (!reply) return writeError(w, 502, "local file reader is unavailable"), true;
    if (!reply->operation_result.ok)
      return fail(w, hostFileHTTPError(reply->operation_result)), true;
    serveRaw(w, r, *reply, lastElement(path));
    return true;
  }
  // The save: the body is bounded before it is decoded.
  if (r.body.size() > kHostFileSaveBodyLimit) {
    writeError(w, 413, "invalid or oversized file content");
    return true;
  }
  auto body = decodeUpdate(r.body);
  if (!body) {
    writeError(w, 400, "invalid or oversized file content");
    return true;
  }
  rp::FSWriteRequest req;
  req.fs_operation_request = head;
  req.content = std::move(body->content);
  // Forwarded even when empty. The runner's verdict comes back as a code: revision_required is
  // answered with 400 and revision_conflict with 409.
  req.expected_revision = std::move(body->expected_revision);
  // The decoded content is not measured in this method; a file over the limit is refused by the
  // provider, and too_large becomes 413.
  req.max_size_bytes = kMaxContentBytes;
  auto reply = env.FSWrite(r.context, target, req);
  if (!reply) return writeError(w, 502, "local file writer is unavailable"), true;
  const rp::FSReadResponse& file = reply->fs_read_response;
  if (!file.operation_result.ok) return fail(w, hostFileHTTPError(file.operation_result)), true;
  writeJSON(w, 200, contentJSON(file));
  return true;
}

// Shared by the session and the workspace project routes, which differ only in how they obtain
// target and ref. Access must already have been checked, as nothing here does it.
void FilesHandler::readTasks(http::ResponseWriter& w, const http::Request& r,
                             const ep::ExecutionTarget& target, const rp::ProjectRef& ref) {
  rp::ProjectTasksReadRequest req;
  req.fs_operation_request.project = ref;
  // May be empty, in which case the request has only the candidate names below to go by.
  req.fs_operation_request.path = base::Trimmed(r.Query("path"));
  req.candidates = fsops::kDefaultTaskCandidates;
  req.max_size_bytes = kMaxContentBytes;
  auto reply = provider().ReadTasks(r.context, target, req);
  if (!reply) return failOperation(w, reply.error(), "failed to read tasks file");
  const rp::OperationResult& head = reply->operation_result;
  if (!head.ok) {
    FileHTTPError e =
        fileOperationHTTPError(head, "tasks file not found", "failed to read tasks file");
    // The shared mapping words path_required as "path is required". Here all three path codes give
    // the one text "invalid path", and the status stays 400.
    if (head.error_code == "path_required" || head.error_code == "path_escape" ||
        head.error_code == "invalid_path") {
      e.message = "invalid path";
    }
    return fail(w, e);
  }
  OJson j{{"path", reply->path}};
  if (!reply->content.empty()) j["content"] = reply->content;
  // Clients should rely on this flag and not on a missing content key, since content is also left
  // out for an empty file.
  j["exists"] = reply->exists;
  j["binary"] = reply->binary;
  writeJSON(w, 200, j);
}

void FilesHandler::GetSessionTasksFile(http::ResponseWriter& w, http::Request& r) {
  const std::string id = base::Trimmed(r.PathValue("id"));
  if (id.empty()) return writeError(w, 400, "session_id is required");
  if (authorizer_ && writeWorkspaceAuthorizationError(
                         w, authorizer_->AuthorizeSession(r.context, id), "session not found")) {
    return;
  }
  // The route carries no workspace id, so the session is resolved by its own id with an empty
  // workspace.
  auto res = path_resolver_.Resolve(r.context, "", id, "");
  if (!res) {
    return writeError(w, SessionPathResolutionStatusCode(res.error()),
                      SessionPathResolutionMessage(res.error()));
  }
  if (!res->workspace_project_id.empty() && !res->workspace_project.can_files) {
    return writeError(w, 409, kNoFiles);
  }
  readTasks(w, r, sessionTarget(r, *res), sessionRef(*res));
}

void FilesHandler::GetWorkspaceProjectTasksFile(http::ResponseWriter& w, http::Request& r) {
  UpdateOrGetProjectTasks(w, r, false);
}

void FilesHandler::UpdateWorkspaceProjectTasksFile(http::ResponseWriter& w, http::Request& r) {
  UpdateOrGetProjectTasks(w, r, true);
}

// Handles reading and saving for a project without any session. The project is loaded first
// because the workspace to authorize is known only from it.
void FilesHandler::UpdateOrGetProjectTasks(http::ResponseWriter& w, http::Request& r, bool save) {
  const std::string id = base::Trimmed(r.PathValue("id"));
  if (id.empty()) return writeError(w, 400, "workspace_project_id is required");
  auto project = store_->GetWorkspaceProject(r.context, id);
  if (!project) return writeError(w, 404, "workspace project not found");
  // When access is refused the helper has already written the answer, so the handler just returns.
  if (authorizer_ &&
      !authorizeInHandler(w, r, authorizer_->AuthorizeWorkspace(r.context, project->workspace_id),
                          "workspace authorization denied", "workspace not found")) {
    return;
  }
  if (!project->can_files) return writeError(w, 409, kNoFiles);
  // No session is named: the target is identified by workspace and project alone, and its other
  // fields keep their defaults.
  ep::ExecutionTarget target{.workspace_id = project->workspace_id,
                             .workspace_project_id = project->id};
  // Has to be set before the scope is derived from the target below; without a request identity
  // the account stays empty.
  if (auto who = RequestIdentityFromContext(r.context)) target.account_id = who->account_id;
  // With no session to supply a working directory, the stored project path is given as the hint
  // and the mode is project_root.
  const rp::ProjectRef ref{.workspace_project_id = project->id,
                           .workdir_hint = project->path,
                           .path_mode = "project_root"};
  // Reading ends here, so the required path, the body and the lease below concern saves only.
  if (!save) return readTasks(w, r, target, ref);

  const std::string path = base::Trimmed(r.Query("path"));
  if (path.empty()) return writeError(w, 400, "path is required");
  auto body = decodeUpdate(r.body);
  if (!body) return writeError(w, 400, "invalid JSON payload");
  if (static_cast<int64_t>(body->content.size()) > kMaxContentBytes) {
    return writeError(w, 400, "content exceeds 1MB limit");
  }
  const rp::ExecutionScope scope = ep::RunnerCapabilityScopeForTarget(target);
  auto lease = issueLease(r.context, scope, "fs.write", "project_tasks_write", {});
  if (!lease) {
    auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error());
    return writeError(w, answer->status, answer->message);
  }
  rp::ProjectTasksWriteRequest req;
  req.fs_operation_request.scope = scope;
  req.fs_operation_request.project = ref;
  req.fs_operation_request.lease = std::move(*lease);
  req.fs_operation_request.path = path;
  req.content = std::move(body->content);
  req.max_size_bytes = kMaxContentBytes;
  auto reply = provider().WriteTasks(r.context, target, req);
  if (!reply) return failOperation(w, reply.error(), "failed to write file");
  // Unlike a plain file write, this reply has an operation_result of its own beside the file
  // description, so ok is tested on the reply and the JSON is built from its file member.
  if (!reply->operation_result.ok) {
    return fail(w, fileOperationHTTPError(reply->operation_result, "file not found",
                                          "failed to write file"));
  }
  writeJSON(w, 200, contentJSON(reply->file));
}

}  // namespace velmora::api
