// ForkHandler: the fork routes. Fork a chat at one of its messages, list a
// chat's forks, and report its lineage (parent, forks, depth).
//
//   auto forks = NewForkHandler(store);
//   for (auto& [name, h] : forks->Handlers()) handlers["ForkHandler." + name] = h;
//
// The store does the copying, in one transaction; this is the HTTP side.
//
// Thread-safety: keeps no state; serves any number of requests at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"

namespace velmora::api {

class ForkHandler : public std::enable_shared_from_this<ForkHandler> {
 public:
  explicit ForkHandler(std::shared_ptr<api::Store> store);
  // Operation name → endpoint: "ForkChat", "GetForks", "GetLineage".
  std::map<std::string, http::Handler> Handlers();

 private:
  // The common start: a path id and an authorised chat; false when answered.
  bool start(http::ResponseWriter& w, http::Request& r, std::string& id) const;
  void forkChat(http::ResponseWriter& w, http::Request& r) const;
  void getForks(http::ResponseWriter& w, http::Request& r) const;
  void getLineage(http::ResponseWriter& w, http::Request& r) const;

  std::shared_ptr<api::Store> store_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
};

std::shared_ptr<ForkHandler> NewForkHandler(std::shared_ptr<api::Store> store);

}  // namespace velmora::api
