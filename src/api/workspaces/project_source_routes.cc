// The project-source routes of the workspace handler: list and create a
// workspace's sources, and read, set and remove the source bound to one of
// its projects. A GitHub source is checked against GitHub with the caller's
// own credential, and its facts come from GitHub, never from the client.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <string>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/strict_body.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/errors.h"
#include "api/store/project_source_store.h"
#include "api/workspaces/workspace_handler.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// An account or repository name as the provider has them: at most 100 bytes
// of letters, digits, "-", "_" and ".", and never "." or "..".
bool githubNameSegment(std::string_view s) {
  if (s.empty() || s.size() > 100 || s == "." || s == "..") return false;
  // The ranges are spelled out because isalnum depends on the locale and is undefined for negative
  // char values. Characters such as "/", "?" and "%" fail here, so a name cannot add a segment or
  // a query to a request path.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// Create and bind share this answer, so an unreadable body gets the same text and code on both
// routes.
void writeInvalidBody(http::ResponseWriter& w) {
  writeCoded(w, 400, "invalid request body", "invalid_request");
}

}  // namespace

// Answers an error from the store, the credential lookup or GitHub with its status, text and code.
// The table is scanned from the top and the first match answers, so a specific error has to stand
// above a broader one that it also matches.
void writeProjectSourceError(http::ResponseWriter& w, const base::Error& e) {
  struct Row {
    const base::Error* error;
    int status;
    const char* text;  // null: the error's full message
    const char* code;
  };
  static const Row kRows[] = {
      {&ErrProjectSourceBindingNotFound, 404, "project source binding not found",
       "source_binding_missing"},
      {&ErrProjectSourceNotFound, 404, "project source not found", "project_source_missing"},
      {&ErrNotFound, 404, "project source not found", "project_source_missing"},
      {&ErrInvalidProjectSourceRequest, 400, nullptr, "invalid_request"},
      {&ErrInvalidProjectSource, 400, nullptr, "source_kind_invalid"},
      {&ErrGitInitializationConfirmationRequired, 409, nullptr, "git_init_requires_confirmation"},
      {&ErrLocalBridgeProofRequired, 409, nullptr, "local_bridge_proof_required"},
      {&ErrProjectSourceLinkMismatch, 409, nullptr, "source_link_mismatch"},
      {&ErrConstraintViolation, 409, nullptr, "project_source_constraint_failure"},
      {&ErrSourceAuthenticationRequired, 401, "source authentication required",
       "source_auth_required"},
      {&github::ErrAuthenticationRequired, 401, "source authentication required",
       "source_auth_required"},
      {&ErrSourceAuthenticationFailed, 401, "source authentication failed", "source_auth_failed"},
      {&github::ErrRepositoryForbidden, 403, "source repository forbidden",
       "source_repo_forbidden"},
      {&ErrSourceProviderUnavailable, 503, nullptr, "source_provider_unavailable"},
  };
  for (const Row& row : kRows) {
    // The match looks through wrapping, so an error with an operation prefix still finds its row.
    // Where the row has no text of its own, the client gets the message with that prefix included.
    if (base::Is(e, *row.error)) {
      return writeCoded(w, row.status, row.text ? std::string_view(row.text) : e.message(),
                        row.code);
    }
  }
  // An error without a row, such as a disk failure, gets a fixed text and no code, so its detail
  // does not reach the client.
  writeError(w, 500, "project source operation failed");
}

// Reads the trimmed workspace id into id and checks the caller's access to it. False means the
// response has already been written, so the calling route must return at once.
bool WorkspaceHandler::projectSourceWorkspace(http::ResponseWriter& w, http::Request& r,
                                              std::string& id) const {
  id = base::Trimmed(r.PathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "workspace id is required");
    return false;
  }
  return !writeWorkspaceAuthorizationError(w, authz_->AuthorizeWorkspace(r.context, id),
                                           "workspace not found");
}

// Keeps the same contract for the binding routes, which need two ids. Both must be non-blank
// before access is checked. Access is decided on the workspace, and the routes then hand the store
// both ids together.
bool WorkspaceHandler::projectSourceBindingPath(http::ResponseWriter& w, http::Request& r,
                                                std::string& ws_id, std::string& project_id) const {
  ws_id = base::Trimmed(r.PathValue("id"));
  if (ws_id.empty()) {
    writeError(w, 400, "workspace id is required");
    return false;
  }
  project_id = base::Trimmed(r.PathValue("workspaceProjectId"));
  if (project_id.empty()) {
    writeError(w, 400, "workspace_project_id is required");
    return false;
  }
  return !writeWorkspaceAuthorizationError(w, authz_->AuthorizeWorkspace(r.context, ws_id),
                                           "workspace not found");
}

void WorkspaceHandler::listProjectSources(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!projectSourceWorkspace(w, r, id)) return;
  // Zero tells the store that no limit was given; a client cannot send it, since values below 1
  // are refused below.
  int limit = 0;
  std::string text = base::Trimmed(r.Query("limit"));
  if (!text.empty()) {
    long long v = 0;
    std::string_view digits = text;
    // from_chars does not accept a plus sign, so one is dropped by hand: "+5" gives 5. A second
    // sign, as in "++5" or "+-5", is refused by the check on the first character.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
    // The whole text has to be the number. For "1.5" parsing stops at the dot, so end falls short
    // and the value is refused. A number too large for long long sets ec and gets this same
    // answer, not the one about 100.
    bool whole = !digits.empty() && digits.front() != '+' && digits.front() != '-' &&
                 ec == std::errc() && end == digits.data() + digits.size();
    if (!whole || v < 1) {
      return writeCoded(w, 400, "limit must be a positive integer", "invalid_request");
    }
    // This bound also makes the narrowing to int below lossless.
    if (v > 100) return writeCoded(w, 400, "limit must be at most 100", "invalid_request");
    limit = static_cast<int>(v);
  }
  auto page = store_->ListProjectSources(
      r.context, id, {.limit = limit, .cursor = base::Trimmed(r.Query("cursor"))});
  if (!page) return writeProjectSourceError(w, page.error());
  writeJSON(w, 200, nlohmann::ordered_json(*page));
}

// Decodes the body, prepares the request and stores it, in that order. Preparation has to come
// before the store call because for a GitHub source it replaces the client's names with the ones
// GitHub reports.
void WorkspaceHandler::createProjectSource(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!projectSourceWorkspace(w, r, id)) return;
  // Keys outside this list and values of the wrong type refuse the whole body, so a new request
  // field must be added here as well as to the struct below.
  auto body = DecodeStrictObject(r.body, {{"kind", StrictKind::kString},
                                          {"source_connection_id", StrictKind::kString},
                                          {"provider", StrictKind::kString},
                                          {"provider_repo_id", StrictKind::kString},
                                          {"owner", StrictKind::kString},
                                          {"repo", StrictKind::kString},
                                          {"clone_url", StrictKind::kString},
                                          {"default_branch", StrictKind::kString},
                                          {"visibility", StrictKind::kString},
                                          {"local_path", StrictKind::kString},
                                          {"bridge_id", StrictKind::kString},
                                          {"approved_root_id", StrictKind::kString},
                                          {"initialize_git_confirmed", StrictKind::kBoolean},
                                          {"initialization_preference", StrictKind::kString}});
  if (!body) return writeInvalidBody(w);
  CreateProjectSourceRequest req{
      .kind = StrictString(*body, "kind"),
      .source_connection_id = StrictString(*body, "source_connection_id"),
      .provider = StrictString(*body, "provider"),
      .provider_repo_id = StrictString(*body, "provider_repo_id"),
      .owner = StrictString(*body, "owner"),
      .repo = StrictString(*body, "repo"),
      .clone_url = StrictString(*body, "clone_url"),
      .default_branch = StrictString(*body, "default_branch"),
      .visibility = StrictString(*body, "visibility"),
      .local_path = StrictString(*body, "local_path"),
      .bridge_id = StrictString(*body, "bridge_id"),
      .approved_root_id = StrictString(*body, "approved_root_id"),
      .initialize_git_confirmed = StrictBool(*body, "initialize_git_confirmed"),
      .initialization_preference = StrictString(*body, "initialization_preference"),
  };
  auto prepared = prepareProjectSourceCreateRequest(r.context, std::move(req));
  if (!prepared) return writeProjectSourceError(w, prepared.error());
  auto source = store_->CreateProjectSource(r.context, id, *prepared);
  if (!source) return writeProjectSourceError(w, source.error());
  writeJSON(w, 201, nlohmann::ordered_json(*source));
}

// Turns the client's request into one that may be stored. Other kinds than "github_repo" pass
// through with only kind trimmed, and their rules are left to the store. For GitHub the order is
// shape, identity, credential, then GitHub itself, so a malformed request never causes an outbound
// call.
base::Result<CreateProjectSourceRequest> WorkspaceHandler::prepareProjectSourceCreateRequest(
    const base::Context& ctx, CreateProjectSourceRequest r) const {
  r.kind = base::Trimmed(r.kind);
  if (r.kind != "github_repo") return r;
  // Trimming comes before the checks so that a repo of " " counts as missing, and a blank value in
  // a field the client may not set counts as not sent.
  for (std::string* s : {&r.source_connection_id, &r.provider, &r.provider_repo_id, &r.owner,
                         &r.repo, &r.clone_url, &r.default_branch, &r.visibility, &r.local_path,
                         &r.bridge_id, &r.approved_root_id, &r.initialization_preference}) {
    *s = base::Trimmed(*s);
  }
  // An empty provider is accepted, and so is "GitHub" in any letter case; another name is refused
  // just below.
  r.provider = base::ToLowerASCII(r.provider);
  // The client names the connection and the repository; the rest is GitHub's.
  if (r.source_connection_id.empty() || r.owner.empty() || r.repo.empty() ||
      (!r.provider.empty() && r.provider != "github") || !r.provider_repo_id.empty() ||
      !r.clone_url.empty() || !r.default_branch.empty() || !r.visibility.empty() ||
      !r.local_path.empty() || !r.bridge_id.empty() || !r.approved_root_id.empty() ||
      !r.initialization_preference.empty() || r.initialize_git_confirmed) {
    // A missing field and a field the client may not set get the same error: sending
    // default_branch "dev" is a 400 with code source_kind_invalid.
    return base::Fail(ErrInvalidProjectSource);
  }
  // Owner and repository become segments of the provider's request path, so
  // only what such a name can hold gets that far.
  if (!githubNameSegment(r.owner) || !githubNameSegment(r.repo) ||
      r.source_connection_id.size() > 256) {
    // The fields are the right ones but a value has a bad form, so the code is invalid_request
    // instead of source_kind_invalid.
    return base::Fail(ErrInvalidProjectSourceRequest);
  }
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  if (!identity) return base::Fail(ErrSourceAuthenticationRequired);
  // The connector is optional. Without it GitHub sources are answered 503, while other kinds have
  // already returned above.
  if (!source_github_) return base::Fail(ErrSourceProviderUnavailable);
  // The lookup takes the user as well as the account, so a connection made by another user of the
  // same account is refused too.
  VM_ASSIGN_OR_RETURN(
      SourceCredentialSecret secret,
      getRepositoryCredentialSecretForUser(ctx, *store_, identity->account_id, identity->user_id,
                                           r.source_connection_id));
  // A refusal by GitHub returns here, before any field of the request is overwritten.
  VM_ASSIGN_OR_RETURN(github::Repository repo,
                      source_github_->CheckRepositoryAccess(ctx, secret.secret, r.owner, r.repo));
  r.provider = "github";
  // From here on the names are GitHub's and not the ones typed. A client's "octo" or "OCTO" both
  // become "Octo", so a second create for the same repository meets the store's constraint and is
  // answered 409.
  r.provider_repo_id = repo.provider_repo_id;
  r.owner = repo.owner;
  r.repo = repo.repo;
  r.clone_url = repo.clone_url;
  r.default_branch = repo.default_branch;
  r.visibility = repo.visibility;
  // Not among the keys the body may carry; it is set only after GitHub has shown the repository to
  // this caller.
  r.access_status = "ready";
  return r;
}

// Checks at bind time that the user who binds can reach the source now, whatever access_status was
// stored when it was created. The credential comes from the source's own connection, so a user who
// has no right to that connection cannot bind the source.
base::Status WorkspaceHandler::validateWorkspaceProjectSourceBinding(
    const base::Context& ctx, const std::string& workspace_id,
    const std::string& project_source_id) const {
  VM_ASSIGN_OR_RETURN(ProjectSource source,
                      store_->GetProjectSource(ctx, workspace_id, project_source_id));
  // The lookup above has already refused a source this workspace does not have; other kinds need
  // no credential, so nothing more is checked for them.
  if (source.kind != "github_repo") return {};
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  if (!identity) return base::Fail(ErrSourceAuthenticationRequired);
  if (!source_github_) return base::Fail(ErrSourceProviderUnavailable);
  VM_ASSIGN_OR_RETURN(
      SourceCredentialSecret secret,
      getRepositoryCredentialSecretForUser(ctx, *store_, identity->account_id, identity->user_id,
                                           source.source_connection_id));
  // Only success counts. The facts GitHub returns are dropped, so a bind does not refresh the
  // stored source.
  VM_RETURN_IF_ERROR(
      source_github_->CheckRepositoryAccess(ctx, secret.secret, source.owner, source.repo));
  return {};
}

void WorkspaceHandler::getActiveWorkspaceProjectSourceBinding(http::ResponseWriter& w,
                                                              http::Request& r) const {
  std::string ws_id, project_id;
  if (!projectSourceBindingPath(w, r, ws_id, project_id)) return;
  auto binding = store_->GetActiveWorkspaceProjectSourceBinding(r.context, ws_id, project_id);
  if (!binding) return writeProjectSourceError(w, binding.error());
  writeJSON(w, 200, nlohmann::ordered_json(*binding));
}

// Binds a source to the project. Validation runs before the store is written, so a refusal leaves
// an existing binding as it was.
void WorkspaceHandler::bindWorkspaceProjectSource(http::ResponseWriter& w, http::Request& r) const {
  std::string ws_id, project_id;
  if (!projectSourceBindingPath(w, r, ws_id, project_id)) return;
  // Unknown keys are ignored here, unlike the create body.
  auto body = base::ParseJSON(r.body);
  // A body of null is let through as if it were an empty object and ends in the "is required"
  // answer below; an array, a string or a number is refused as invalid.
  if (!body || !(body->is_object() || body->is_null())) return writeInvalidBody(w);
  std::string source_id;
  if (body->is_object()) {
    auto it = body->find("project_source_id");
    // A null member counts as absent, while a number or another type is an invalid body.
    if (it != body->end() && !it->is_null()) {
      if (!it->is_string()) return writeInvalidBody(w);
      source_id = it->get<std::string>();
    }
  }
  // The trimmed copy serves only this test; the id goes on to the lookups as the client sent it.
  if (base::TrimSpace(source_id).empty()) {
    return writeCoded(w, 400, "project_source_id is required", "invalid_request");
  }
  if (auto ok = validateWorkspaceProjectSourceBinding(r.context, ws_id, source_id); !ok) {
    return writeProjectSourceError(w, ok.error());
  }
  auto binding = store_->BindWorkspaceProjectSource(r.context, ws_id, project_id,
                                                    {.project_source_id = source_id});
  if (!binding) return writeProjectSourceError(w, binding.error());
  writeJSON(w, 200, nlohmann::ordered_json(*binding));
}

// Removes the active binding. This is not idempotent: a second call finds no active binding and is
// answered 404 with source_binding_missing.
void WorkspaceHandler::unbindWorkspaceProjectSource(http::ResponseWriter& w,
                                                    http::Request& r) const {
  std::string ws_id, project_id;
  if (!projectSourceBindingPath(w, r, ws_id, project_id)) return;
  auto done = store_->UnbindWorkspaceProjectSource(r.context, ws_id, project_id);
  if (!done) return writeProjectSourceError(w, done.error());
  w.WriteHeader(204);
}

}  // namespace velmora::api
