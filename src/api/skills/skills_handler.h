// The skills routes of a workspace: search the skills registry, list the
// skills installed in a session's project, install one.
//
//   auto skills = api::NewSkillsHandler({.store = store, .skills = library,
//                                        .environment_provider = provider});
//   for (auto& [name, h] : skills->Handlers()) handlers["SkillsHandler." + name] = h;
//
// Every route first resolves the session named by `session_id` to its
// workspace project and working tree. Search always runs here; listing and
// installing go to the session's runner ("skill/list", "skill/install"
// under a "skill.write" lease) and run on this server's own skills library
// only when there is no environment provider (tests).
//
// An install's `chat_id` only picks the agent the skill is installed for;
// it is checked with AuthorizeChat before the chat is read, so a caller
// learns nothing of a chat it may not see.
//
// Thread-safety: thread-safe; set everything before serving.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/serving/session_path_resolver.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "execprovider/interfaces.h"
#include "skills/service.h"

namespace velmora::api {

struct SkillsHandlerDeps {
  std::shared_ptr<api::Store> store;  // required
  // The store's stored project read (StorePorts::project_stored); without
  // it no install lease is issued.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  std::shared_ptr<const skills::Service> skills;    // required: search, and the local road
  std::shared_ptr<WorkspaceAuthorizer> authorizer;  // one over the store when null
  // The runner road; without one listing and installing run here.
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
};

class SkillsHandler : public std::enable_shared_from_this<SkillsHandler> {
 public:
  explicit SkillsHandler(SkillsHandlerDeps deps);
  // Operation name ("Search", "ListInstalled", "Install") → endpoint.
  std::map<std::string, http::Handler> Handlers();

 private:
  void search(http::ResponseWriter& w, http::Request& r) const;
  void listInstalled(http::ResponseWriter& w, http::Request& r) const;
  void install(http::ResponseWriter& w, http::Request& r) const;
  base::Result<SessionPathResolution> resolveSkillsSession(http::Request& r) const;
  std::string chatProvider(const base::Context& ctx, const std::string& chat_id) const;

  std::shared_ptr<api::Store> store_;
  WorkspaceProjectStoredProjectionStore* project_stored_;
  std::shared_ptr<const skills::Service> skills_;
  std::shared_ptr<WorkspaceAuthorizer> authz_;
  std::shared_ptr<execprovider::EnvironmentProvider> provider_;
};

std::shared_ptr<SkillsHandler> NewSkillsHandler(SkillsHandlerDeps deps);

// The answer for a failed session resolution of these routes.
void writeSkillsPathResolutionError(http::ResponseWriter& w, const base::Error& err);

}  // namespace velmora::api
