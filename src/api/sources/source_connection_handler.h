// The source connection routes: a signed-in user connects a GitHub account
// with a personal access token, lists their connections, and lists the
// repositories a connection reaches.
//
//   auto h = NewSourceConnectionHandler(store, github::NewClientFromEnvironment());
//   for (auto& [name, fn] : h->Handlers()) handlers["SourceConnectionHandler." + name] = fn;
//
// The token is checked with GitHub before anything is stored, stored only
// sealed, and never part of a reply. Without a GitHub client (no configured
// API address) the GitHub routes answer 503.
//
// Thread-safety: stateless; store and client are shared by all requests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/store/store.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/response_writer.h"
#include "sourcecontrol/github/client.h"

namespace velmora::api {

class SourceConnectionHandler : public std::enable_shared_from_this<SourceConnectionHandler> {
 public:
  SourceConnectionHandler(std::shared_ptr<Store> store,
                          std::shared_ptr<github::SourceGitHubConnector> github);

  // Operation name -> endpoint, for "SourceConnectionHandler.<name>".
  std::map<std::string, http::Handler> Handlers();

 private:
  void list(http::ResponseWriter& w, http::Request& r) const;
  void createGitHubPAT(http::ResponseWriter& w, http::Request& r) const;
  void listRepositories(http::ResponseWriter& w, http::Request& r) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<github::SourceGitHubConnector> github_;
};

// `github` may be null: the GitHub routes then answer 503.
std::shared_ptr<SourceConnectionHandler> NewSourceConnectionHandler(
    std::shared_ptr<Store> store, std::shared_ptr<github::SourceGitHubConnector> github);

// 401 "source_auth_required" for github::ErrAuthenticationRequired, 502
// "source_provider_unavailable" for every other GitHub failure.
void writeSourceConnectionProviderError(http::ResponseWriter& w, const base::Error& e);
// The store's errors by the table of their codes; 500 with the plain body
// for anything else.
void writeSourceConnectionStoreError(http::ResponseWriter& w, const base::Error& e);

}  // namespace velmora::api
