// The runner bridge routes: a signed-in user enrols, lists and revokes
// bridges; a bridge device claims its enrollment with the enrollment token,
// then reports itself alive, disconnects and registers approved roots with
// its bearer bridge token.
//
//   auto bridges = NewRunnerBridgeHandler(store);
//   for (auto& [name, h] : bridges->Handlers()) handlers["RunnerBridgeHandler." + name] = h;
//
// A bridge route compares the token's bridge with the bridge it addresses
// before the authentication marks the bridge connected, so one bridge's
// token cannot stamp its own bridge through another bridge's path.
//
// Thread-safety: stateless; the store orders concurrent requests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/store/store.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/response_writer.h"

namespace velmora::api {

class RunnerBridgeHandler : public std::enable_shared_from_this<RunnerBridgeHandler> {
 public:
  explicit RunnerBridgeHandler(std::shared_ptr<api::Store> store);

  // Operation name -> endpoint, for "RunnerBridgeHandler.<name>".
  std::map<std::string, http::Handler> Handlers();

 private:
  void createEnrollment(http::ResponseWriter& w, http::Request& r) const;
  void claimEnrollment(http::ResponseWriter& w, http::Request& r) const;
  void list(http::ResponseWriter& w, http::Request& r) const;
  void revoke(http::ResponseWriter& w, http::Request& r) const;
  void heartbeat(http::ResponseWriter& w, http::Request& r) const;
  void disconnect(http::ResponseWriter& w, http::Request& r) const;
  void createApprovedRoot(http::ResponseWriter& w, http::Request& r) const;
  // The bridge of the request's bearer token, authenticated, when it is the
  // path's bridge; otherwise the answer is written and nothing is returned.
  std::optional<RunnerBridge> authenticateBridgeRequest(http::ResponseWriter& w,
                                                        http::Request& r) const;

  std::shared_ptr<api::Store> store_;
};

std::shared_ptr<RunnerBridgeHandler> NewRunnerBridgeHandler(std::shared_ptr<api::Store> store);

// The answer for a failed bridge store call: the error's message with its
// status and code; any error not in the table is 500 with the plain body.
void writeRunnerBridgeStoreError(http::ResponseWriter& w, const base::Error& e);

}  // namespace velmora::api
