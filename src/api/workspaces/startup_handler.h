// GET "/api/startup-state": the caller's workspaces and recent sessions and,
// when the server was started on a folder, the id of the caller's workspace
// for it.
//
//   auto startup = api::NewStartupHandler(store, ports, config.fallback_workspace_path);
//   handlers["StartupHandler.GetStartupState"] = startup->Handler();
//
// The fallback workspace is looked up among the account's workspaces by its
// project path before one is made, so a restart reuses it.
//
// Thread-safety: thread-safe; the fallback step runs under a mutex so one
// account never gets two fallback workspaces.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/workspaces/workspace_ports.h"
#include "base/http/handler.h"

namespace velmora::api {

class StartupHandler : public std::enable_shared_from_this<StartupHandler> {
 public:
  // Of the ports, the authorized listings and the direct bootstrap are used;
  // without the bootstrap no fallback workspace is made.
  StartupHandler(std::shared_ptr<api::Store> store, WorkspaceStorePorts ports,
                 std::string fallback_path);
  // The endpoint; it holds the handler (owned by a shared_ptr).
  http::Handler Handler();

 private:
  void serve(http::ResponseWriter& w, http::Request& r);
  std::string resolveFallbackWorkspace(const base::Context& ctx, const RequestIdentity& identity);
  std::string findExistingFallback(const base::Context& ctx, const RequestIdentity& identity);

  std::shared_ptr<api::Store> store_;
  WorkspaceStorePorts ports_;
  std::shared_ptr<WorkspaceAuthorizer> authz_;
  std::string fallback_path_;
  std::mutex mu_;
  std::map<std::string, std::string> fallback_ids_;  // account id → workspace id
};

std::shared_ptr<StartupHandler> NewStartupHandler(std::shared_ptr<api::Store> store,
                                                  WorkspaceStorePorts ports,
                                                  std::string fallback_path);

}  // namespace velmora::api
