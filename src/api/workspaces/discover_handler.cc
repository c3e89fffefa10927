/*
 * Serves project discovery over HTTP and converts the runner's replies into the API's own records.
 * The handler decodes the body and calls Discover, which asks the provider's local runner or,
 * without a provider, the base class. A reply that is not ok passes through
 * workspaceDiscoveryOperationError, and the handler then matches the resulting error by identity
 * to pick the status. buildCandidate makes the same runner call but reads only the opened
 * candidate from the reply.
 */
#include "api/workspaces/discover_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

namespace rp = runnerproto;

// The server's own runner child.
execprovider::ExecutionTarget localRunner() { return {.runner_id = "local"}; }

// Text made only of whitespace counts as absent: "  " gives nullopt, while " /top/a " gives
// "/top/a".
std::optional<std::string> trimmedOrAbsent(std::string_view s) {
  std::string t = base::Trimmed(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// A JSON null body gives a request with its defaults, and so does an empty object. An array, a
// bare string or a field of the wrong type, such as {"path": 3}, is an error. An empty path is
// accepted here and left for discovery to judge.
base::Result<WorkspaceDiscoveryRequest> decodeRequest(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Fail(base::Error::New("invalid request body"));
  const nlohmann::json& j = *parsed;
  WorkspaceDiscoveryRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return base::Fail(base::Error::New("invalid request body"));
  // Returns false only for a value that is present, not null and not a string. A missing or null
  // key leaves the default in place and counts as success.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("path", req.path) || !text("origin_path", req.origin_path)) {
    return base::Fail(base::Error::New("invalid request body"));
  }
  if (auto it = j.find("deep_scan"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(base::Error::New("invalid request body"));
    req.deep_scan = it->get<bool>();
  }
  return req;
}

}  // namespace

// Fields are copied as the runner sent them, except the repository root and the branch, which are
// trimmed and dropped when blank.
WorkspaceDiscoveryCandidate workspaceDiscoveryCandidateFromRunner(
    const rp::ProjectDiscoveryCandidate& c) {
  return WorkspaceDiscoveryCandidate{.name = c.name,
                                     .path = c.path,
                                     .relative_path = c.relative_path,
                                     .kind = c.kind,
                                     .description = c.description,
                                     .repo_root_path = trimmedOrAbsent(c.repo_root_path),
                                     .branch = trimmedOrAbsent(c.branch),
                                     .source = c.source,
                                     .outside_origin = c.outside_origin,
                                     .selected_by_default = c.selected_by_default,
                                     .can_git = c.can_git,
                                     .can_worktrees = c.can_worktrees,
                                     .can_terminal = c.can_terminal,
                                     .can_files = c.can_files};
}

WorkspaceDiscoveryResponse workspaceDiscoveryFromRunner(const rp::ProjectDiscoverResponse& r) {
  WorkspaceDiscoveryResponse out{.path = r.path,
                                 .name = r.name,
                                 .path_exists = r.path_exists,
                                 .opened_kind = r.opened_kind,
                                 .suggested_action = r.suggested_action,
                                 .requires_selection = r.requires_selection,
                                 .can_scan_deeper = r.can_scan_deeper,
                                 .deep_scan_performed = r.deep_scan_performed};
  for (const auto& c : r.candidates) {
    out.candidates.push_back(workspaceDiscoveryCandidateFromRunner(c));
  }
  return out;
}

// The code decides first, then the runner's text, then a fixed text. For example, "scan_failed"
// with "walk broke" becomes a plain error saying "walk broke", and the same code with blank text
// becomes "runner project discovery failed". Only the errors tied to a known code can be matched
// with base::Is by the handler.
base::Error workspaceDiscoveryOperationError(const rp::OperationResult& r) {
  if (r.error_code == "path_required") return ErrPathRequired;
  if (r.error_code == "not_directory") return ErrWorkspacePathNotDirectory;
  // The runner's refusals of the path itself: the caller's mistake.
  if (r.error_code == "invalid_path" || r.error_code == "path_escape") {
    // The message is the runner's wording while the cause stays matchable. The handler needs both,
    // since it answers 400 with this very message.
    return base::Error::WithCause(
        base::TrimSpace(r.error).empty() ? ErrWorkspacePathInvalid.message() : r.error,
        ErrWorkspacePathInvalid);
  }
  if (r.error_code == "path_not_found") {
    // The handler replaces this message with its own fixed text, so the runner's wording matters
    // only to code that calls Discover directly.
    return base::Error::WithCause(
        base::TrimSpace(r.error).empty() ? ErrWorkspacePathNotExist.message() : r.error,
        ErrWorkspacePathNotExist);
  }
  if (!base::TrimSpace(r.error).empty()) return base::Error::New(r.error);
  return base::Error::New("runner project discovery failed");
}

base::Result<WorkspaceDiscoveryResponse> ProviderWorkspaceDiscovery::Discover(
    const base::Context& ctx, const std::string& path, const std::string& origin_path,
    bool deep_scan) const {
  if (!provider_) return WorkspaceDiscoveryService::Discover(ctx, path, origin_path, deep_scan);
  rp::ProjectDiscoverRequest req{.path = path, .origin_path = origin_path, .deep_scan = deep_scan};
  // Two layers can fail: the call itself, whose error is returned here as it is, and the
  // operation, which is reported inside a reply that did arrive.
  VM_ASSIGN_OR_RETURN(rp::ProjectDiscoverResponse reply,
                      provider_->DiscoverProject(ctx, localRunner(), req));
  if (!reply.operation_result.ok) {
    return base::Fail(workspaceDiscoveryOperationError(reply.operation_result));
  }
  return workspaceDiscoveryFromRunner(reply);
}

base::Result<WorkspaceDiscoveryCandidate> ProviderWorkspaceDiscovery::buildCandidate(
    const base::Context& ctx, const std::string& path, const std::string& origin_path,
    const std::string& source) const {
  if (!provider_) {
    return WorkspaceDiscoveryService::buildCandidate(ctx, path, origin_path, source);
  }
  // No deep scan is requested, and any candidates listed in the reply are ignored; the folder
  // itself is what the caller wants described.
  rp::ProjectDiscoverRequest req{.path = path, .origin_path = origin_path};
  VM_ASSIGN_OR_RETURN(rp::ProjectDiscoverResponse reply,
                      provider_->DiscoverProject(ctx, localRunner(), req));
  if (!reply.operation_result.ok) {
    return base::Fail(workspaceDiscoveryOperationError(reply.operation_result));
  }
  // A reply can be ok and still lack the opened candidate, so this test must come before the
  // dereference below.
  if (!reply.opened_candidate) {
    return base::Fail(base::Error::New("runner project discovery did not return opened candidate"));
  }
  WorkspaceDiscoveryCandidate c = workspaceDiscoveryCandidateFromRunner(*reply.opened_candidate);
  // These fields depend on how the caller came to the folder, so the runner's values are
  // overwritten. With origin "/other" and path "/top/a" the relative path becomes "../top/a" and
  // the candidate lies outside the origin.
  c.source = source;
  c.relative_path = workspaceDiscoveryRelativePath(origin_path, c.path);
  c.outside_origin = workspaceDiscoveryOutsideOrigin(origin_path, c.path);
  // A folder opened directly is selected whatever its kind; one found another way is selected only
  // as a repository or linked worktree. A "folder" with source "immediate_child" thus starts
  // unselected.
  c.selected_by_default =
      source == "opened_path" || c.kind == "git_repo" || c.kind == "linked_worktree";
  return c;
}

http::Handler DiscoverWorkspaceHandler(
    std::shared_ptr<execprovider::EnvironmentProvider> provider) {
  // The handler owns its discovery object, and with it a share of the provider, so it stays usable
  // after this function returns.
  return [discovery = ProviderWorkspaceDiscovery(std::move(provider))](http::ResponseWriter& w,
                                                                       http::Request& r) {
    auto req = decodeRequest(r.body);
    if (!req) return writeError(w, 400, "invalid request body");
    auto found = discovery.Discover(r.context, req->path, req->origin_path, req->deep_scan);
    if (!found) {
      const base::Error& e = found.error();
      if (base::Is(e, ErrPathRequired)) return writeError(w, 400, "path is required");
      if (base::Is(e, ErrWorkspacePathNotExist)) return writeError(w, 404, "path does not exist");
      if (base::Is(e, ErrWorkspacePathNotDirectory)) {
        return writeError(w, 400, "path must be a directory");
      }
      // Unlike the cases above, this one sends the error's own message, because the runner's text
      // says what is wrong with the path.
      if (base::Is(e, ErrWorkspacePathInvalid)) return writeError(w, 400, e.message());
      // Everything without a known cause ends here, including a failed call to the runner.
      return writeError(w, 500, e.message());
    }
    writeJSON(w, 200, nlohmann::ordered_json(*found));
  };
}

}  // namespace velmora::api
