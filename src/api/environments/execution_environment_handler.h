// The execution environment routes: where a workspace project's chat runs
// (the local runner or a managed cloud sandbox), the sandbox modes a
// workspace can choose from, the workspace's default preference, and the
// project's materialization operations.
//
//   auto h = NewExecutionEnvironmentHandler({.store = store,
//                                            .project_source_materialization = reads,
//                                            .target_resolver = repo,
//                                            .stores = ExecutionEnvironmentStoresOf(repo),
//                                            .service = creator, .template_id = t,
//                                            .engine_public_url = url,
//                                            .runner_command = {"sh", "-c", script}});
//   for (auto& [name, fn] : h->Handlers()) handlers["ExecutionEnvironmentHandler." + name] = fn;
//
// Choosing "local" removes the chat's binding and records a "local" intent
// (in every execution mode); choosing the cloud adopts the project's newest
// ready environment or creates one within the request, binds the session
// and chat to it and records a "cloud_sandbox" intent. The chat must be of
// the request's session, and a GitHub source's personal token reaches a new
// sandbox only when its owner asks.
//
// Thread-safety: immutable after construction; requests run concurrently
// and nothing is serialised per project (two concurrent creations for one
// project make two environments).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/serving/execution_plane_ports.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/response_writer.h"
#include "executionplane/environment_service.h"
#include "executionplane/materializer.h"
#include "executionplane/records.h"

namespace velmora::api {

// What the handler needs of the environment service: one synchronous
// creation. The environment service offers it through
// executionEnvironmentCreatorOver.
class ExecutionEnvironmentCreator {
 public:
  virtual ~ExecutionEnvironmentCreator() = default;
  virtual base::Result<EnvironmentInstance> CreateEnvironment(
      const base::Context& ctx, const executionplane::CreateEnvironmentRequest& request) = 0;
};

// The environment service as the handler's port; null for null.
std::shared_ptr<ExecutionEnvironmentCreator> executionEnvironmentCreatorOver(
    std::shared_ptr<executionplane::EnvironmentService> service);

// The stores the handler records choices in and lists from, each a port of
// its own (ExecutionEnvironmentStores); the execution plane's repository
// offers all three.
class ExecutionEnvironmentBindingStore {
 public:
  virtual ~ExecutionEnvironmentBindingStore() = default;
  virtual base::Status DeleteEnvironmentBinding(const base::Context& ctx,
                                                const std::string& account_id,
                                                const std::string& workspace_id,
                                                const std::string& workspace_project_id,
                                                const std::string& session_id,
                                                const std::string& chat_id) = 0;
  virtual base::Result<EnvironmentBinding> GetEnvironmentBindingForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) = 0;
  virtual base::Status UpsertEnvironmentBinding(const base::Context& ctx,
                                                const EnvironmentBinding& binding) = 0;
};
class ExecutionTargetIntentStore {
 public:
  virtual ~ExecutionTargetIntentStore() = default;
  virtual base::Result<ExecutionTargetIntent> GetExecutionTargetIntentForChat(
      const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
      const std::string& workspace_project_id, const std::string& session_id,
      const std::string& chat_id) = 0;
  virtual base::Status UpsertExecutionTargetIntent(const base::Context& ctx,
                                                   const ExecutionTargetIntent& intent) = 0;
};
class MaterializationOperationReader {
 public:
  virtual ~MaterializationOperationReader() = default;
  virtual base::Result<std::vector<executionplane::MaterializationOperation>>
  ListMaterializationOperations(const base::Context& ctx,
                                const executionplane::MaterializationOperationListFilter& f) = 0;
};

// The handler's stores, built where the repository is at hand, so a wrapper
// around it cannot silently drop one. A route whose store is absent answers
// as without the execution plane's records.
struct ExecutionEnvironmentStores {
  std::shared_ptr<ExecutionEnvironmentBindingStore> bindings;
  std::shared_ptr<ExecutionTargetIntentStore> intents;
  std::shared_ptr<MaterializationOperationReader> operations;
};

// All three over the execution plane's repository; none without one.
ExecutionEnvironmentStores ExecutionEnvironmentStoresOf(
    std::shared_ptr<executionplane::Repository> repository);

struct ExecutionEnvironmentHandlerOptions {
  std::shared_ptr<Store> store;  // required by every route
  // The store's project-source reads (StorePorts); null: a remote project
  // is checked against the default materialization source.
  ProjectSourceMaterializationStore* project_source_materialization = nullptr;
  // The store's stored project read (StorePorts); null: GetWorkspaceProject.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  // Adoption of ready environments. May be null.
  std::shared_ptr<ExecutionTargetResolver> target_resolver;
  ExecutionEnvironmentStores stores;
  // Null outside a fully configured cloud mode: cloud requests answer 503.
  std::shared_ptr<ExecutionEnvironmentCreator> service;
  std::string template_id;        // trimmed here
  std::string engine_public_url;  // trimmed here
  // How a new sandbox starts its runner: program, then arguments.
  std::vector<std::string> runner_command;
  std::function<executionplane::TimePoint()> now;  // null: the wall clock
};

class ExecutionEnvironmentHandler
    : public std::enable_shared_from_this<ExecutionEnvironmentHandler> {
 public:
  explicit ExecutionEnvironmentHandler(ExecutionEnvironmentHandlerOptions options);

  // The routes under their names; each holds the handler alive. Only for a
  // handler made by NewExecutionEnvironmentHandler (shared).
  // "EnsureWorkspaceProjectEnvironment",
  // "ListWorkspaceProjectMaterializationOperations",
  // "ListWorkspaceSandboxModes", "GetWorkspaceEnvironmentSettings",
  // "UpdateWorkspaceEnvironmentSettings".
  std::map<std::string, http::Handler> Handlers();

  void EnsureWorkspaceProjectEnvironment(http::ResponseWriter& w, const http::Request& r) const;
  void ListWorkspaceProjectMaterializationOperations(http::ResponseWriter& w,
                                                     const http::Request& r) const;
  void ListWorkspaceSandboxModes(http::ResponseWriter& w, const http::Request& r) const;
  void GetWorkspaceEnvironmentSettings(http::ResponseWriter& w, const http::Request& r) const;
  void UpdateWorkspaceEnvironmentSettings(http::ResponseWriter& w, const http::Request& r) const;

 private:
  struct Scope;
  struct Request;

  bool managedE2BAvailable() const;
  executionplane::TimePoint now() const;
  base::Status resolveRemoteMaterializationSource(
      const base::Context& ctx, const persistence::WorkspaceProject& project) const;
  // Each writes the answer of its failure and returns false.
  // The caller and the path's ids (the project's only when `needs_project`).
  bool readScope(http::ResponseWriter& w, const http::Request& r, bool needs_project,
                 std::string_view ids_message, Scope& out) const;
  bool loadProject(http::ResponseWriter& w, const http::Request& r, const std::string& workspace_id,
                   const std::string& project_id, WorkspaceProject& out) const;
  bool validateRequestBindingScope(http::ResponseWriter& w, const Scope& s,
                                   const Request& req) const;
  bool clearEnvironmentBindingForRequestScope(http::ResponseWriter& w, const Scope& s,
                                              const Request& req) const;
  bool bindEnvironmentToRequestScope(http::ResponseWriter& w, const Scope& s, const Request& req,
                                     const std::string& environment_id) const;
  bool writeExecutionTargetIntentForRequestScope(http::ResponseWriter& w, const Scope& s,
                                                 const Request& req, std::string_view target_kind,
                                                 const std::string& environment_id) const;
  bool checkSourceCredentialOwner(http::ResponseWriter& w, const Scope& s) const;
  // The chat's current mode for the sandbox-mode listing.
  bool currentMode(http::ResponseWriter& w, const Scope& s, const std::string& session_id,
                   const std::string& chat_id, std::string& mode) const;

  ExecutionEnvironmentHandlerOptions o_;
  std::shared_ptr<ExecutionEnvironmentBindingStore> bindings_;
  std::shared_ptr<ExecutionTargetIntentStore> intents_;
  std::shared_ptr<MaterializationOperationReader> operations_;
  std::shared_ptr<executionplane::WorkspaceMaterializationSourceResolver> source_resolver_;
};

// Never fails.
std::shared_ptr<ExecutionEnvironmentHandler> NewExecutionEnvironmentHandler(
    ExecutionEnvironmentHandlerOptions options);

// The HTTP answer of an environment failure, always with the error's own
// text: 400 missing project, incomplete selector or scope mismatch; 401
// source authentication required or failed; 409 no binding, no source,
// unsupported source or failed materialization; 503 runner or environment
// not ready; 500 anything else. Matched through any wrapping.
void writeExecutionEnvironmentError(http::ResponseWriter& w, const base::Error& err);

}  // namespace velmora::api
