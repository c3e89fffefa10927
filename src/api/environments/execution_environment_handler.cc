/*
 * Serves the HTTP routes that place a chat's execution locally or in a cloud sandbox, list
 * materialization operations, offer the sandbox modes, and read or change a workspace's
 * environment settings. Each route fills a Scope through readScope, and a route given a project
 * also checks that it belongs to the workspace. A member helper that takes the response writer and
 * returns false has already written the error, so its caller must return at once. The ensure route
 * stores a binding and a target intent per chat; the mode listing reads them back, intent first.
 */
#include "api/environments/execution_environment_handler.h"

#include <charconv>
#include <chrono>
#include <climits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "api/environments/environment_events.h"
#include "api/environments/project_source_materialization_resolver.h"
#include "api/serving/execution_targets.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/route_authz.h"
#include "api/serving/session_path_resolver.h"
#include "api/serving/strict_body.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/errors.h"
#include "api/store/project_source_store.h"
#include "api/store/workspace_environment_records.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "executionplane/repository.h"

namespace velmora::api {

namespace ep = executionplane;
using Json = nlohmann::ordered_json;

// The ids every route reads from the path and the caller's identity.
struct ExecutionEnvironmentHandler::Scope {
  base::Context ctx;
  std::string account_id;
  // Stays empty when the request carries an account but no identity; only a missing account is
  // refused.
  std::string user_id;
  std::string workspace_id;
  // May be empty on routes that do not need a project. The mode listing replaces it with the value
  // from the query.
  std::string project_id;
};

// The environment route's body, trimmed.
struct ExecutionEnvironmentHandler::Request {
  std::string mode;
  std::string provider;
  std::string credential_source;
  std::string session_id;
  std::string chat_id;
  bool hasBindingScope() const { return !session_id.empty() && !chat_id.empty(); }
  // True when exactly one of the two ids is given. With both empty the request is complete but
  // binds nothing, so this and hasBindingScope are both false.
  bool hasIncompleteBindingScope() const { return session_id.empty() != chat_id.empty(); }
};

namespace {

// The mode strings are wire values and are also stored in bindings, whose mode the listing returns
// as it stands. Renaming one therefore affects rows already written as well as clients.
constexpr std::string_view kModeLocal = "local";
constexpr std::string_view kModeManaged = "velmora_managed_remote";
constexpr std::string_view kModeBYOK = "byok_remote";
constexpr std::string_view kProviderE2B = "e2b";
constexpr std::string_view kCredentialManaged = "velmora_managed";
constexpr std::string_view kCredentialBYOK = "account_byok";
constexpr std::string_view kBindingScopeNotFound = "execution environment binding scope not found";
// Ten minutes, given as the timeout to each environment created here.
constexpr std::chrono::seconds kSandboxTimeout{600};

// --- the execution plane's repository as the handler's store ports

class RepositoryStores final : public ExecutionEnvironmentBindingStore,
                               public ExecutionTargetIntentStore,
                               public MaterializationOperationReader {
 public:
  explicit RepositoryStores(std::shared_ptr<ep::Repository> repo) : repo_(std::move(repo)) {}
  // The forwarding methods pass the ids on in the order account, workspace, project, session,
  // chat. All five are strings, so a swapped pair would still compile.
  base::Status DeleteEnvironmentBinding(const base::Context& ctx, const std::string& a,
                                        const std::string& w, const std::string& p,
                                        const std::string& s, const std::string& c) override {
    return repo_->DeleteEnvironmentBinding(ctx, a, w, p, s, c);
  }
  base::Result<EnvironmentBinding> GetEnvironmentBindingForChat(
      const base::Context& ctx, const std::string& a, const std::string& w, const std::string& p,
      const std::string& s, const std::string& c) override {
    return repo_->GetEnvironmentBindingForChat(ctx, a, w, p, s, c);
  }
  base::Status UpsertEnvironmentBinding(const base::Context& ctx,
                                        const EnvironmentBinding& b) override {
    return repo_->UpsertEnvironmentBinding(ctx, b);
  }
  base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context& ctx, const std::string& a, const std::string& w, const std::string& p,
      const std::string& s, const std::string& c) override {
    return repo_->GetExecutionTargetIntentForChat(ctx, a, w, p, s, c);
  }
  base::Status UpsertExecutionTargetIntent(const base::Context& ctx,
                                           const ExecutionTargetIntent& i) override {
    return repo_->UpsertExecutionTargetIntent(ctx, i);
  }
  base::Result<std::vector<ep::MaterializationOperation>> ListMaterializationOperations(
      const base::Context& ctx, const ep::MaterializationOperationListFilter& f) override {
    return repo_->ListMaterializationOperations(ctx, f);
  }

 private:
  // Shared ownership keeps the repository alive for as long as one of the ports made from this
  // object is in use.
  std::shared_ptr<ep::Repository> repo_;
};

// Lets the handler depend on the small creator interface and not on the concrete service, whose
// lifetime it shares through the pointer.
class ServiceCreator final : public ExecutionEnvironmentCreator {
 public:
  explicit ServiceCreator(std::shared_ptr<ep::EnvironmentService> s) : s_(std::move(s)) {}
  base::Result<EnvironmentInstance> CreateEnvironment(
      const base::Context& ctx, const ep::CreateEnvironmentRequest& request) override {
    return s_->CreateEnvironment(ctx, request);
  }

 private:
  std::shared_ptr<ep::EnvironmentService> s_;
};

// --- wire forms

std::string timeText(const Time& t) {
  // An unset time gets this fixed year-one text and is not formatted from its instant.
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  return base::FormatTimeTextNano(t.instant());
}

// Leaves the key out for an empty text, so clients see an absent key and not an empty string.
void putNonEmpty(Json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

// One entry of the mode listing. The flags start as false, so a mode is offered only where code
// turns selectable on, and disabled_reason tells the client why it is not.
struct SandboxModeOption {
  std::string mode;
  std::string label;
  std::string provider;
  std::string provider_label;
  std::string credential_source;
  std::string execution_scope;
  std::string billing_scope;
  std::string lifecycle;
  bool requires_workspace_project = false;
  bool selectable = false;
  std::string disabled_reason;
  bool requires_credential = false;
  bool configured = false;
};

// Scope, billing, lifecycle and the flags are present in each entry, while the provider,
// credential and reason texts appear only when filled. The local entry therefore has no provider
// keys. The ordered JSON type sends the keys in the order of these lines.
Json sandboxModeJSON(const SandboxModeOption& o) {
  Json j = Json::object();
  j["mode"] = o.mode;
  j["label"] = o.label;
  putNonEmpty(j, "provider", o.provider);
  putNonEmpty(j, "provider_label", o.provider_label);
  putNonEmpty(j, "credential_source", o.credential_source);
  j["execution_scope"] = o.execution_scope;
  j["billing_scope"] = o.billing_scope;
  j["lifecycle"] = o.lifecycle;
  j["requires_workspace_project"] = o.requires_workspace_project;
  j["selectable"] = o.selectable;
  putNonEmpty(j, "disabled_reason", o.disabled_reason);
  j["requires_credential"] = o.requires_credential;
  j["configured"] = o.configured;
  return j;
}

// Needs no provider, credential or project, so it is configured and selectable without a check.
SandboxModeOption localMode() {
  return {.mode = std::string(kModeLocal),
          .label = "Local",
          .execution_scope = "local_machine",
          .billing_scope = "none",
          .lifecycle = "local_process",
          .selectable = true,
          .configured = true};
}
// Leaves configured and selectable at false. The listing sets them once it knows the server's
// configuration and whether the project can be materialized remotely.
SandboxModeOption managedMode() {
  return {.mode = std::string(kModeManaged),
          .label = "Cloud",
          .provider = std::string(kProviderE2B),
          .provider_label = "E2B",
          .credential_source = std::string(kCredentialManaged),
          .execution_scope = std::string(kModeManaged),
          .billing_scope = "velmora_account",
          .lifecycle = "ephemeral_cloud_sandbox",
          .requires_workspace_project = true};
}
// No route makes this entry selectable: the listing shows it with a reason, and the ensure route
// refuses its mode.
SandboxModeOption byokMode() {
  return {.mode = std::string(kModeBYOK),
          .label = "BYOK",
          .provider = std::string(kProviderE2B),
          .provider_label = "E2B",
          .credential_source = std::string(kCredentialBYOK),
          .execution_scope = "customer_managed_remote",
          .billing_scope = "external_provider_account",
          .lifecycle = "ephemeral_cloud_sandbox",
          .requires_workspace_project = true,
          .requires_credential = true};
}

// The mode's descriptive labels with the caller's three values, refused.
SandboxModeOption disabledSandboxMode(const std::string& mode, const std::string& provider,
                                      const std::string& credential_source, std::string reason) {
  // A mode that is neither of the two remote ones also starts from the managed labels. The
  // caller's mode, provider and credential source then replace the built-in ones, so the result
  // describes what was asked for.
  SandboxModeOption o = mode == kModeBYOK ? byokMode() : managedMode();
  o.mode = mode;
  o.provider = provider;
  o.credential_source = credential_source;
  o.selectable = false;
  o.disabled_reason = std::move(reason);
  return o;
}

// These three errors mean that there is just no usable environment to adopt, so the ensure route
// goes on to create one. With another resolver error the request ends, because creating a second
// environment on top of an unknown failure could duplicate one that exists.
bool isUnavailableEnvironmentAdoption(const base::Error& err) {
  return base::Is(err, ep::ErrEnvironmentNotFound) || base::Is(err, ep::ErrEnvironmentNotReady) ||
         base::Is(err, ep::ErrRunnerNotReady);
}

// A store write's failure: the resolution answer when it is one, else 500.
void writeStoreWriteError(http::ResponseWriter& w, const base::Error& err) {
  if (isExecutionTargetResolutionRefusal(err)) {
    (void)writeExecutionTargetResolutionError(w, base::Fail(err));
    return;
  }
  writeError(w, 500, err.message());
}

// Converts to the form that the source resolver and the environment service take: texts are
// trimmed and times become text. An absent repo root leaves the field at its default.
persistence::WorkspaceProject storageWorkspaceProjectFromAPI(const WorkspaceProject& p) {
  persistence::WorkspaceProject out;
  out.id = base::Trimmed(p.id);
  out.workspace_id = base::Trimmed(p.workspace_id);
  out.name = base::Trimmed(p.name);
  out.path = base::Trimmed(p.path);
  out.kind = base::Trimmed(p.kind);
  out.source = base::Trimmed(p.source);
  if (p.repo_root_path) out.repo_root_path = base::Trimmed(*p.repo_root_path);
  out.can_git = p.can_git;
  out.can_worktrees = p.can_worktrees;
  out.can_terminal = p.can_terminal;
  out.can_files = p.can_files;
  out.created_at = timeText(p.created_at);
  out.updated_at = timeText(p.updated_at);
  return out;
}

}  // namespace

ExecutionEnvironmentStores ExecutionEnvironmentStoresOf(
    std::shared_ptr<executionplane::Repository> repository) {
  // Without a repository the three ports stay null. The routes that must write or list then answer
  // 503, while reading the current mode treats a null port as nothing recorded.
  if (!repository) return {};
  // One adapter object stands behind all three ports, so bindings, intents and operations come
  // from the same repository.
  auto stores = std::make_shared<RepositoryStores>(std::move(repository));
  return {.bindings = stores, .intents = stores, .operations = stores};
}

std::shared_ptr<ExecutionEnvironmentCreator> executionEnvironmentCreatorOver(
    std::shared_ptr<ep::EnvironmentService> service) {
  // Null has to stay null: the handler takes a null service to mean that cloud environments are
  // unavailable. An adapter around a null service would pass that test and fail only when called.
  if (!service) return nullptr;
  return std::make_shared<ServiceCreator>(std::move(service));
}

// Turns a failure of source resolution or environment creation into a status. The rows are
// searched from the top and the first match decides; for example ErrRunnerNotReady gives 503 and
// ErrProjectSourceNotFound gives 409. An error in no row becomes 500. The message is sent
// unchanged in each case.
void writeExecutionEnvironmentError(http::ResponseWriter& w, const base::Error& err) {
  struct Row {
    std::initializer_list<const base::Error*> errors;
    int status;
  };
  const Row rows[] = {
      {{&ep::ErrWorkspaceProjectRequired, &ep::ErrTargetSelectorIncomplete,
        &ep::ErrEnvironmentScopeMismatch},
       400},
      {{&ErrSourceAuthenticationRequired, &ErrSourceAuthenticationFailed}, 401},
      {{&ErrProjectSourceBindingNotFound, &ErrProjectSourceNotFound,
        &ep::ErrMaterializationSourceUnsupported},
       409},
      {{&ep::ErrProjectMaterializationFailed}, 409},
      {{&ep::ErrRunnerNotReady, &ep::ErrEnvironmentNotReady}, 503},
  };
  for (const Row& row : rows) {
    for (const base::Error* e : row.errors) {
      // Returning from inside both loops makes sure that only one response is written.
      if (base::Is(err, *e)) return writeError(w, row.status, err.message());
    }
  }
  writeError(w, 500, err.message());
}

ExecutionEnvironmentHandler::ExecutionEnvironmentHandler(ExecutionEnvironmentHandlerOptions options)
    : o_(std::move(options)) {
  // Trimmed once here, so that a setting made of blanks counts as missing when managedE2BAvailable
  // tests for empty.
  o_.template_id = base::Trimmed(o_.template_id);
  o_.engine_public_url = base::Trimmed(o_.engine_public_url);
  bindings_ = o_.stores.bindings;
  intents_ = o_.stores.intents;
  operations_ = o_.stores.operations;
  // When this gives null, resolveRemoteMaterializationSource falls back to the execution plane's
  // default resolver.
  source_resolver_ =
      newProjectSourceMaterializationResolver(o_.store, o_.project_source_materialization);
}

std::shared_ptr<ExecutionEnvironmentHandler> NewExecutionEnvironmentHandler(
    ExecutionEnvironmentHandlerOptions options) {
  // The handler must be owned by a shared_ptr, because Handlers calls shared_from_this, which
  // throws for an object that no shared_ptr owns.
  return std::make_shared<ExecutionEnvironmentHandler>(std::move(options));
}

// Returns the routes keyed by operation name. A new route needs an entry in this table and a const
// method of the same signature.
std::map<std::string, http::Handler> ExecutionEnvironmentHandler::Handlers() {
  using Method =
      void (ExecutionEnvironmentHandler::*)(http::ResponseWriter&, const http::Request&) const;
  std::map<std::string, http::Handler> out;
  const std::pair<const char*, Method> routes[] = {
      {"EnsureWorkspaceProjectEnvironment",
       &ExecutionEnvironmentHandler::EnsureWorkspaceProjectEnvironment},
      {"ListWorkspaceProjectMaterializationOperations",
       &ExecutionEnvironmentHandler::ListWorkspaceProjectMaterializationOperations},
      {"ListWorkspaceSandboxModes", &ExecutionEnvironmentHandler::ListWorkspaceSandboxModes},
      {"GetWorkspaceEnvironmentSettings",
       &ExecutionEnvironmentHandler::GetWorkspaceEnvironmentSettings},
      {"UpdateWorkspaceEnvironmentSettings",
       &ExecutionEnvironmentHandler::UpdateWorkspaceEnvironmentSettings},
  };
  for (const auto& [name, method] : routes) {
    // Each closure holds its own shared pointer to the handler, so the routes stay valid after the
    // code that built them lets go of it.
    out[name] = [self = shared_from_this(), method](
                    http::ResponseWriter& w, const http::Request& r) { ((*self).*method)(w, r); };
  }
  return out;
}

// Looks only at configuration and contacts nothing, so true does not promise that a sandbox can be
// created. The engine URL, for one, may still fail to convert in the ensure route.
bool ExecutionEnvironmentHandler::managedE2BAvailable() const {
  return o_.service != nullptr && !o_.template_id.empty() && !o_.engine_public_url.empty();
}

// An injected clock takes precedence, which lets the times written to bindings and intents be
// controlled from outside.
ep::TimePoint ExecutionEnvironmentHandler::now() const {
  return o_.now ? o_.now() : std::chrono::system_clock::now();
}

base::Status ExecutionEnvironmentHandler::resolveRemoteMaterializationSource(
    const base::Context& ctx, const persistence::WorkspaceProject& project) const {
  base::Result<ep::WorkspaceMaterializationSource> source =
      source_resolver_
          ? source_resolver_->ResolveMaterializationSource(ctx, project)
          : ep::DefaultMaterializationSourceResolver().ResolveMaterializationSource(ctx, project);
  // Only success or failure matters here, and the resolved source is dropped. The ensure route
  // passes the project itself to the environment service.
  if (!source) return base::Fail(source.error());
  return base::Ok();
}

// Loads the project and makes sure that it belongs to the workspace of the path. `out` is changed
// only on success.
bool ExecutionEnvironmentHandler::loadProject(http::ResponseWriter& w, const http::Request& r,
                                              const std::string& workspace_id,
                                              const std::string& project_id,
                                              WorkspaceProject& out) const {
  auto project =
      getWorkspaceProjectStoredProjection(r.context, *o_.store, o_.project_stored, project_id);
  if (!project) {
    if (base::Is(project.error(), ErrNotFound)) {
      writeError(w, 404, "workspace project not found");
    } else {
      // The underlying error is not sent; the client gets a fixed text.
      writeError(w, 500, "failed to load workspace project");
    }
    return false;
  }
  // A project of another workspace gets the same status and text as one that does not exist, so
  // the answer does not reveal that the id is in use elsewhere.
  if (base::Trimmed(project->workspace_id) != workspace_id) {
    writeError(w, 404, "workspace project not found");
    return false;
  }
  out = std::move(*project);
  return true;
}

bool ExecutionEnvironmentHandler::readScope(http::ResponseWriter& w, const http::Request& r,
                                            bool needs_project, std::string_view ids_message,
                                            Scope& out) const {
  out.ctx = r.context;
  // The account is checked before the ids, so a caller without one gets 401 even when the path is
  // incomplete.
  auto account = requestAccountID(r);
  if (!account) {
    writeError(w, 401, "authentication required");
    return false;
  }
  out.account_id = *account;
  if (auto identity = RequestIdentityFromContext(r.context)) {
    out.user_id = base::Trimmed(identity->user_id);
  }
  // The workspace id is looked up under two names, so a route may use either of them.
  out.workspace_id = base::Trimmed(idFrom(r, {"workspaceId", "id"}));
  out.project_id = base::Trimmed(r.PathValue("workspaceProjectId"));
  // `needs_project` decides whether an empty project id is an error. The message comes from the
  // caller because the required ids differ between routes.
  if (out.workspace_id.empty() || (needs_project && out.project_id.empty())) {
    writeError(w, 400, ids_message);
    return false;
  }
  return true;
}

// The chat must exist, belong to the request's session (a chat of another
// session would get bindings and intents for a pair that does not exist,
// and that session's lookups would then turn ambiguous), and the session
// to the path's workspace and project. Chat and session are read as
// stored: the session's working tree plays no part in where it may run.
bool ExecutionEnvironmentHandler::validateRequestBindingScope(http::ResponseWriter& w,
                                                              const Scope& s,
                                                              const Request& req) const {
  // All refusals go out through this one call with one message. A mismatch is passed as
  // ErrNotFound, so a chat of another session is not told apart from a missing one by the text.
  auto refuse = [&](const base::Error& err) {
    (void)writeWorkspaceAuthorizationError(w, base::Fail(err), kBindingScopeNotFound);
    return false;
  };
  auto meta = o_.store->GetChatMeta(s.ctx, req.chat_id);
  if (!meta) return refuse(meta.error());
  const std::string session_id = base::Trimmed(meta->session_id);
  // Callers have already made sure that both request ids are non-empty. A chat stored without a
  // session is refused as well.
  if (session_id.empty() || session_id != req.session_id) return refuse(ErrNotFound);
  auto session = o_.store->GetSession(s.ctx, session_id);
  if (!session) return refuse(session.error());
  // A session without a project gives an empty text here. That can never equal the path's project
  // id, which readScope required to be non-empty, so such a session is refused.
  const std::string project_id =
      session->workspace_project_id ? base::Trimmed(*session->workspace_project_id) : "";
  if (base::Trimmed(session->workspace_id) != s.workspace_id || project_id != s.project_id) {
    return refuse(ErrNotFound);
  }
  return true;
}

bool ExecutionEnvironmentHandler::clearEnvironmentBindingForRequestScope(http::ResponseWriter& w,
                                                                         const Scope& s,
                                                                         const Request& req) const {
  // A missing store is an error and not a step to skip: without it nobody can tell whether an
  // older cloud binding for the chat remains.
  if (!bindings_) {
    writeError(w, 503, "execution environment binding is unavailable");
    return false;
  }
  auto deleted = bindings_->DeleteEnvironmentBinding(s.ctx, s.account_id, s.workspace_id,
                                                     s.project_id, req.session_id, req.chat_id);
  if (!deleted) {
    writeStoreWriteError(w, deleted.error());
    return false;
  }
  return true;
}

bool ExecutionEnvironmentHandler::bindEnvironmentToRequestScope(
    http::ResponseWriter& w, const Scope& s, const Request& req,
    const std::string& environment_id) const {
  // Without a session and chat there is nothing to record, and that counts as success. The
  // environment then simply serves the project.
  if (!req.hasBindingScope()) return true;
  if (!bindings_) {
    writeError(w, 503, "execution environment binding is unavailable");
    return false;
  }
  // Read once, so that both times of the record are equal and it does not look changed right after
  // its creation.
  const ep::TimePoint at = now();
  // Mode, provider and credential source are constants because the ensure route has refused each
  // other combination before it gets here.
  EnvironmentBinding binding{.id = "env_binding_" + base::NewULID(),
                             .account_id = s.account_id,
                             .workspace_id = s.workspace_id,
                             .workspace_project_id = s.project_id,
                             .session_id = req.session_id,
                             .chat_id = req.chat_id,
                             .environment_id = environment_id,
                             .mode = std::string(kModeManaged),
                             .provider = std::string(kProviderE2B),
                             .credential_source = std::string(kCredentialManaged),
                             .created_at = at,
                             .updated_at = at};
  auto written = bindings_->UpsertEnvironmentBinding(s.ctx, binding);
  if (!written) {
    writeStoreWriteError(w, written.error());
    return false;
  }
  // The intent follows only after the binding is stored. In the other order a failed binding would
  // leave an intent that names an environment the chat is not bound to.
  return writeExecutionTargetIntentForRequestScope(w, s, req, ep::kTargetKindCloudSandbox,
                                                   environment_id);
}

// Records which kind of target the chat is to run on, together with the user who chose it. The
// environment id is empty for the local target.
bool ExecutionEnvironmentHandler::writeExecutionTargetIntentForRequestScope(
    http::ResponseWriter& w, const Scope& s, const Request& req, std::string_view target_kind,
    const std::string& environment_id) const {
  // The same rule as for bindings: a request without a chat succeeds without writing anything.
  if (!req.hasBindingScope()) return true;
  if (!intents_) {
    writeError(w, 503, "execution target intent is unavailable");
    return false;
  }
  const ep::TimePoint at = now();
  ExecutionTargetIntent intent{.id = "target_intent_" + base::NewULID(),
                               .account_id = s.account_id,
                               .workspace_id = s.workspace_id,
                               .workspace_project_id = s.project_id,
                               .session_id = req.session_id,
                               .chat_id = req.chat_id,
                               .target_kind = std::string(target_kind),
                               .status = std::string(ep::kIntentStatusActive),
                               .environment_id = environment_id,
                               .created_by_user_id = s.user_id,
                               .created_at = at,
                               .updated_at = at};
  auto written = intents_->UpsertExecutionTargetIntent(s.ctx, intent);
  if (!written) {
    writeStoreWriteError(w, written.error());
    return false;
  }
  return true;
}

// A new sandbox clones with the token of the source's connection. A
// personal access token speaks for its owner only, so another member of
// the workspace may not have it cloned into a sandbox for them.
bool ExecutionEnvironmentHandler::checkSourceCredentialOwner(http::ResponseWriter& w,
                                                             const Scope& s) const {
  // Reached only when a new environment is about to be created, as the last check before it.
  auto binding =
      o_.store->GetActiveWorkspaceProjectSourceBinding(s.ctx, s.workspace_id, s.project_id);
  if (!binding) {
    // No binding: the materialization check already decided the source.
    if (base::Is(binding.error(), ErrProjectSourceBindingNotFound)) return true;
    writeExecutionEnvironmentError(w, binding.error());
    return false;
  }
  // The binding holds just the source's id, so the kind and the connection have to be read from
  // the source itself.
  auto source =
      o_.store->GetProjectSource(s.ctx, s.workspace_id, base::Trimmed(binding->project_source_id));
  if (!source) {
    writeExecutionEnvironmentError(w, source.error());
    return false;
  }
  // Sources of another kind need no credential lookup here and pass.
  if (source->kind != "github_repo") return true;
  // Asks for the credential on behalf of this user. Only success or failure counts; the secret is
  // not kept or handed on.
  auto secret = getRepositoryCredentialSecretForUser(s.ctx, *o_.store, s.account_id, s.user_id,
                                                     base::Trimmed(source->source_connection_id));
  if (!secret) {
    writeExecutionEnvironmentError(w, secret.error());
    return false;
  }
  return true;
}

// Gives the project an execution target and, when a session and chat are named, points them at it.
// Local selection only writes records. The cloud path adopts a ready environment and answers 200,
// or creates one and answers 201. On each path the request is fully checked before the first
// record is written.
void ExecutionEnvironmentHandler::EnsureWorkspaceProjectEnvironment(http::ResponseWriter& w,
                                                                    const http::Request& r) const {
  if (!o_.store) return writeError(w, 503, "execution environments are unavailable");
  Scope s;
  if (!readScope(w, r, true, "workspace_id and workspace_project_id are required", s)) return;

  Request req;
  // An empty body, or one declared empty, is the all-empty request; a body
  // left unread for its size is not.
  if (r.body_over_limit) return writeError(w, 400, "invalid execution environment request");
  if (!r.body.empty() && r.content_length != 0) {
    auto body = DecodeStrictObject(r.body, {{"mode", StrictKind::kString},
                                            {"provider", StrictKind::kString},
                                            {"credential_source", StrictKind::kString},
                                            {"session_id", StrictKind::kString},
                                            {"chat_id", StrictKind::kString}});
    if (!body) return writeError(w, 400, "invalid execution environment request");
    // Trimming turns a value of only blanks into an empty one, which the cloud path then replaces
    // with its default.
    req.mode = base::Trimmed(StrictString(*body, "mode"));
    req.provider = base::Trimmed(StrictString(*body, "provider"));
    req.credential_source = base::Trimmed(StrictString(*body, "credential_source"));
    req.session_id = base::Trimmed(StrictString(*body, "session_id"));
    req.chat_id = base::Trimmed(StrictString(*body, "chat_id"));
  }

  WorkspaceProject project;
  // Comes before the mode is looked at, so a local selection also needs a project that exists in
  // this workspace.
  if (!loadProject(w, r, s.workspace_id, s.project_id, project)) return;

  // Only the exact text selects local execution. An empty mode means the managed cloud mode
  // further down.
  if (req.mode == kModeLocal) {
    // Local execution has neither provider nor credential, so naming one contradicts the mode and
    // is refused whatever its value.
    if (!req.provider.empty() || !req.credential_source.empty()) {
      return writeError(w, 403, "sandbox mode unavailable: unsupported_provider");
    }
    // Selecting local only changes records kept per chat. Without a chat there would be nothing to
    // write, so both ids are required here although the cloud path can do without them.
    if (!req.hasBindingScope()) {
      return writeError(w, 400,
                        "session_id and chat_id are required when selecting local execution");
    }
    if (!validateRequestBindingScope(w, s, req)) return;
    // The cloud binding goes first and the local intent is written only if that worked, so a chat
    // is not recorded as local while its old binding could not be removed.
    if (!clearEnvironmentBindingForRequestScope(w, s, req)) return;
    if (!writeExecutionTargetIntentForRequestScope(w, s, req, ep::kTargetKindLocal, "")) return;
    Json out = Json::object();
    // There is no environment behind a local run, so the id is an empty string and the runner is
    // the fixed word local.
    out["environment_id"] = "";
    out["runner_id"] = "local";
    out["workspace_id"] = s.workspace_id;
    out["workspace_project_id"] = s.project_id;
    out["status"] = "ready";
    return writeJSON(w, 200, out);
  }

  // Tested only after the local branch, so a server without cloud support can still switch chats
  // to local execution.
  if (!o_.service) return writeError(w, 503, "execution environments are unavailable");

  // The cloud mode: every comparison exact, empty values defaulted.
  const std::string mode = req.mode.empty() ? std::string(kModeManaged) : req.mode;
  const std::string provider = req.provider.empty() ? std::string(kProviderE2B) : req.provider;
  const std::string credential =
      req.credential_source.empty() ? std::string(kCredentialManaged) : req.credential_source;
  std::string disabled;
  // Only a fully matching BYOK request gets the reason about the missing credential. For example,
  // byok_remote with no credential_source takes the default velmora_managed, fails this test and
  // is reported as unsupported_mode. With mode and provider both right, a wrong credential source
  // is the next thing named.
  if (mode == kModeBYOK && provider == kProviderE2B && credential == kCredentialBYOK) {
    disabled = "byok_credential_missing";
  } else if (mode != kModeManaged) {
    disabled = "unsupported_mode";
  } else if (provider != kProviderE2B) {
    disabled = "unsupported_provider";
  } else if (credential != kCredentialManaged) {
    disabled = "unsupported_credential_source";
  } else if (!managedE2BAvailable()) {
    // Tested last, so a request with a wrong mode, provider or credential source is told so even
    // on a server where the cloud is not configured.
    disabled = "provider_unavailable";
  }
  if (!disabled.empty()) {
    SandboxModeOption decision = disabledSandboxMode(mode, provider, credential, disabled);
    return writeError(w, 403, "sandbox mode unavailable: " + decision.disabled_reason);
  }

  // Exactly one of the two ids is an error, since a binding needs both. Leaving out both is
  // allowed and binds nothing.
  if (req.hasIncompleteBindingScope()) {
    return writeError(w, 400,
                      "session_id and chat_id are both required when binding an execution "
                      "environment");
  }
  if (req.hasBindingScope() && !validateRequestBindingScope(w, s, req)) return;

  const persistence::WorkspaceProject stored = storageWorkspaceProjectFromAPI(project);
  // Runs ahead of adoption as well as creation, so a project whose source cannot be resolved is
  // refused even if an earlier environment is still ready.
  if (auto source = resolveRemoteMaterializationSource(s.ctx, stored); !source) {
    return writeExecutionEnvironmentError(w, source.error());
  }

  // The project's newest ready environment, when the repository has one.
  if (o_.target_resolver) {
    // The selector carries only account, workspace and project, so the environment found is not
    // tied to the chat of this request.
    auto target = o_.target_resolver->ResolveTarget(
        s.ctx, TargetSelector{.account_id = s.account_id,
                              .workspace_id = s.workspace_id,
                              .workspace_project_id = s.project_id});
    if (target) {
      // Bound before the answer is built, so a client that names a chat gets the ids only once the
      // binding and the intent are stored.
      if (!bindEnvironmentToRequestScope(w, s, req, target->environment_id)) return;
      Json out = Json::object();
      out["environment_id"] = target->environment_id;
      out["runner_id"] = target->runner_id;
      out["workspace_id"] = target->workspace_id;
      out["workspace_project_id"] = target->workspace_project_id;
      out["status"] = std::string(ep::kEnvironmentStatusReady);
      putNonEmpty(out, "workdir", target->workdir);
      return writeJSON(w, 200, out);
    }
    // Not found and not ready fall through to the creation below; other failures are answered
    // here.
    if (!isUnavailableEnvironmentAdoption(target.error())) {
      (void)writeExecutionTargetResolutionError(w, base::Fail(target.error()));
      return;
    }
  }

  // Needed only for a new sandbox, so an adopted one does not depend on it. A URL that cannot be
  // converted is a matter of server configuration, hence 503 and not 400.
  auto gateway = engineWebSocketURLFromPublicURL(o_.engine_public_url);
  if (!gateway) return writeError(w, 503, gateway.error().message());
  if (!checkSourceCredentialOwner(w, s)) return;

  ep::CreateEnvironmentRequest create;
  create.account_id = s.account_id;
  create.workspace_id = s.workspace_id;
  create.workspace_project_id = s.project_id;
  create.template_id = o_.template_id;
  create.network_policy.allow_public_urls = false;
  create.timeout = kSandboxTimeout;
  create.runner_command = o_.runner_command;
  create.engine_websocket_url = *gateway;
  create.project = stored;
  // Both ids may be empty, since an environment can be created for the project alone.
  create.session_id = req.session_id;
  create.chat_id = req.chat_id;
  auto env = o_.service->CreateEnvironment(s.ctx, create);
  if (!env) return writeExecutionEnvironmentError(w, env.error());

  if (!bindEnvironmentToRequestScope(w, s, req, env->id)) return;
  Json out = Json::object();
  out["environment_id"] = env->id;
  out["runner_id"] = env->runner_id;
  out["workspace_id"] = env->workspace_id;
  out["workspace_project_id"] = env->workspace_project_id;
  // The status comes from the created record, unlike in the adoption branch, where the resolver's
  // success already means ready.
  out["status"] = env->status;
  putNonEmpty(out, "workdir", env->materialized_workdir);
  // 201 tells the client that the environment is new; an adopted one is answered with 200.
  writeJSON(w, 201, out);
}

void ExecutionEnvironmentHandler::ListWorkspaceProjectMaterializationOperations(
    http::ResponseWriter& w, const http::Request& r) const {
  // Two dependencies are needed: the store to check the project and the execution plane's reader
  // for the operations.
  if (!o_.store || !operations_) {
    return writeError(w, 503, "materialization operations are unavailable");
  }
  Scope s;
  if (!readScope(w, r, true, "workspace_id and workspace_project_id are required", s)) return;
  WorkspaceProject project;
  if (!loadProject(w, r, s.workspace_id, s.project_id, project)) return;

  // Zero means that no limit was given and is passed on like that. A client cannot send it,
  // because an explicit 0 is refused below.
  int limit = 0;
  if (auto text = r.QueryValue("limit")) {
    const std::string v = base::Trimmed(*text);
    if (!v.empty()) {
      // Decimal only; a value past the int range still means "more than
      // the repository gives", which is its rule to apply.
      long long n = 0;
      // from_chars skips no blanks and takes no plus sign, so +5 is an error, and for 5x it stops
      // before the x. Both leave n at 0 and are answered with 400, as is -3. The value 20 is read
      // whole and used.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc::result_out_of_range && end == v.data() + v.size())
        n = LLONG_MAX;
      else if (ec != std::errc() || end != v.data() + v.size())
        n = 0;
      if (n <= 0) return writeError(w, 400, "limit must be a positive integer");
      // Clamps before the cast, which could otherwise give a wrong value: 3000000000 fits into
      // long long but not into a 32-bit int, and becomes 2147483647.
      limit = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    }
  }
  ep::MaterializationOperationListFilter filter{
      .account_id = s.account_id,
      .workspace_id = s.workspace_id,
      .workspace_project_id = s.project_id,
      .environment_id = base::Trimmed(r.Query("environment_id")),
      .limit = limit};
  auto ops = operations_->ListMaterializationOperations(s.ctx, filter);
  if (!ops) {
    // An incomplete selector is blamed on the request and keeps its message; other failures get a
    // fixed text.
    if (base::Is(ops.error(), ep::ErrTargetSelectorIncomplete)) {
      return writeError(w, 400, ops.error().message());
    }
    return writeError(w, 500, "failed to list materialization operations");
  }
  // Created as an array explicitly, so that no operations gives an empty list and not null.
  Json list = Json::array();
  for (const ep::MaterializationOperation& op : *ops) {
    list.push_back(materializationOperationResponseData(op));
  }
  writeJSON(w, 200, Json{{"operations", std::move(list)}});
}

// Finds where the chat runs. A recorded intent wins; without one the binding's mode counts, and
// with neither the answer is local. An error other than "nothing recorded" is written to the
// response, and the method returns false.
bool ExecutionEnvironmentHandler::currentMode(http::ResponseWriter& w, const Scope& s,
                                              const std::string& session_id,
                                              const std::string& chat_id, std::string& mode) const {
  // Set first, so that each successful return that found no cloud target leaves local in place.
  mode = std::string(kModeLocal);
  // A handler without an intent store behaves as if the chat had no intent and goes on to the
  // binding.
  base::Result<ExecutionTargetIntent> intent =
      intents_ ? intents_->GetExecutionTargetIntentForChat(s.ctx, s.account_id, s.workspace_id,
                                                           s.project_id, session_id, chat_id)
               : base::Result<ExecutionTargetIntent>(base::Fail(ep::ErrTargetIntentMissing));
  if (intent) {
    // An intent of another kind leaves the mode at local and still ends the search, so an older
    // binding cannot override it.
    if (intent->target_kind == ep::kTargetKindCloudSandbox) mode = std::string(kModeManaged);
    return true;
  }
  if (!base::Is(intent.error(), ep::ErrTargetIntentMissing)) {
    (void)writeExecutionTargetResolutionError(w, base::Fail(intent.error()));
    return false;
  }
  // Starts as not found, which is the result that stands when there is no binding store.
  base::Result<EnvironmentBinding> binding = base::Fail(ep::ErrEnvironmentNotFound);
  if (auto account = accountIDFromContext(s.ctx); !account) {
    // Without an account in the context the lookup would be incomplete. Using this error keeps the
    // case from passing as a chat that has no binding.
    binding = base::Fail(ep::ErrTargetSelectorIncomplete);
  } else if (bindings_) {
    binding = bindings_->GetEnvironmentBindingForChat(s.ctx, *account, s.workspace_id, s.project_id,
                                                      session_id, chat_id);
  }
  if (binding) {
    mode = binding->mode;
    return true;
  }
  if (base::Is(binding.error(), ep::ErrEnvironmentNotFound)) return true;
  (void)writeExecutionTargetResolutionError(w, base::Fail(binding.error()));
  return false;
}

// Lists the modes with their availability, the workspace's default and the chat's current mode.
// Project, session and chat are optional query values, and each one given makes the answer more
// specific.
void ExecutionEnvironmentHandler::ListWorkspaceSandboxModes(http::ResponseWriter& w,
                                                            const http::Request& r) const {
  if (!o_.store) return writeError(w, 503, "sandbox modes are unavailable");
  Scope s;
  if (!readScope(w, r, false, "workspace_id is required", s)) return;
  s.project_id = base::Trimmed(r.Query("workspace_project_id"));
  const std::string session_id = base::Trimmed(r.Query("session_id"));
  const std::string chat_id = base::Trimmed(r.Query("chat_id"));

  // Without a project there is no source to judge, so the cloud mode then depends on the server's
  // configuration alone.
  bool remotely_materializable = true;
  if (!s.project_id.empty()) {
    WorkspaceProject project;
    if (!loadProject(w, r, s.workspace_id, s.project_id, project)) return;
    // A source that cannot be resolved is no error here. It only makes the cloud mode
    // unselectable, so the listing still succeeds.
    remotely_materializable =
        resolveRemoteMaterializationSource(s.ctx, storageWorkspaceProjectFromAPI(project))
            .has_value();
  }

  auto settings = o_.store->GetWorkspaceEnvironmentSettings(s.ctx, s.account_id, s.workspace_id);
  if (!settings) {
    if (base::Is(settings.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, "failed to load workspace environment settings");
  }
  const std::string preference = settings->default_preference;

  std::string current = std::string(kModeLocal);
  // The records are kept per project, session and chat. If one of the ids is missing, nothing is
  // looked up and local is reported.
  if (!s.project_id.empty() && !session_id.empty() && !chat_id.empty()) {
    if (!currentMode(w, s, session_id, chat_id, current)) return;
  }

  SandboxModeOption managed = managedMode();
  managed.configured = managedE2BAvailable();
  managed.selectable = managed.configured && remotely_materializable;
  // When both conditions fail, the missing configuration is the reason shown, since no change to
  // the project could make the mode selectable.
  if (!managed.configured) {
    managed.disabled_reason = "provider_unavailable";
  } else if (!remotely_materializable) {
    managed.disabled_reason = "project_not_remote_materializable";
  }
  SandboxModeOption byok = byokMode();
  byok.disabled_reason = "byok_credential_missing";

  // The cloud becomes the default only if it can be chosen now. With the preference cloud and a
  // project that cannot be materialized, default_mode is local while default_preference still
  // reports the stored preference.
  const std::string default_mode =
      NormalizeWorkspaceEnvironmentDefaultPreference(preference) == "cloud" && managed.selectable
          ? std::string(kModeManaged)
          : std::string(kModeLocal);
  Json out = Json::object();
  out["default_mode"] = default_mode;
  out["default_preference"] = preference;
  out["current_mode"] = current;
  // The order is fixed as local, managed, BYOK.
  out["modes"] =
      Json::array({sandboxModeJSON(localMode()), sandboxModeJSON(managed), sandboxModeJSON(byok)});
  writeJSON(w, 200, out);
}

// Reads the settings for the caller's account and the workspace, and sends the record in its own
// JSON form. An unknown workspace is 404; another failure gets a fixed text.
void ExecutionEnvironmentHandler::GetWorkspaceEnvironmentSettings(http::ResponseWriter& w,
                                                                  const http::Request& r) const {
  if (!o_.store) return writeError(w, 503, "workspace environment settings are unavailable");
  Scope s;
  if (!readScope(w, r, false, "workspace_id is required", s)) return;
  auto settings = o_.store->GetWorkspaceEnvironmentSettings(s.ctx, s.account_id, s.workspace_id);
  if (!settings) {
    if (base::Is(settings.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, "failed to load workspace environment settings");
  }
  writeJSON(w, 200, Json(*settings));
}

// Changes the workspace's default preference, the one field that the body may carry, and answers
// with the record the store returns after the write.
void ExecutionEnvironmentHandler::UpdateWorkspaceEnvironmentSettings(http::ResponseWriter& w,
                                                                     const http::Request& r) const {
  if (!o_.store) return writeError(w, 503, "workspace environment settings are unavailable");
  Scope s;
  if (!readScope(w, r, false, "workspace_id is required", s)) return;
  auto body = DecodeStrictObject(r.body, {{"default_preference", StrictKind::kString}});
  // The size flag is tested besides the decoding result, because a body over the limit was not
  // read and its decoding says nothing about what was sent. This test also comes before *body is
  // used.
  if (!body || r.body_over_limit) {
    return writeError(w, 400, "invalid workspace environment settings request");
  }
  const UpdateWorkspaceEnvironmentSettingsRequest request{
      .default_preference = StrictString(*body, "default_preference")};
  const std::string preference = base::Trimmed(request.default_preference);
  // The comparison is case-sensitive, so Cloud is refused. An empty or missing value matches none
  // of the three and is refused too, so this route cannot clear the preference.
  if (preference != "ask" && preference != "local" && preference != "cloud") {
    return writeError(w, 400, "default_preference must be one of [ask, local, cloud]");
  }
  auto updated =
      o_.store->UpdateWorkspaceEnvironmentSettings(s.ctx, s.account_id, s.workspace_id, request);
  if (!updated) {
    if (base::Is(updated.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, updated.error().message());
  }
  writeJSON(w, 200, Json(*updated));
}

}  // namespace velmora::api
