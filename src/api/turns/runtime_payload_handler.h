// RuntimePayloadHandler: GET "/api/runtime/payloads/{id}", the full bytes of
// a durable event payload that was too large to keep inline (the event holds
// a small reference record naming it).
//
//   RuntimePayloadHandler payloads(store, ports.runtime_payloads, authorizer);
//   routes.handlers["RuntimePayloadHandler.Get"] = payloads.Handler();
//
// A blob is served only to a caller of the account that owns it and who may
// access the blob's chat; another account's blob answers 404 like a missing
// one. Without an authorizer every request is refused: the account check
// alone would let one account's users read each other's chats' payloads.
// Stored bytes that no longer match their declared length or hash answer
// 500 rather than being served.
//
// Thread-safety: thread-safe; it keeps no state between requests.
#pragma once

#include <memory>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "persistence/runtime_payload_repository.h"

namespace velmora::api {

class RuntimePayloadHandler {
 public:
  // `payloads` is the store's runtime payload port (StorePorts), which
  // belongs to `store`; without it (the in-memory store) every request
  // answers 503.
  RuntimePayloadHandler(std::shared_ptr<api::Store> store,
                        persistence::RuntimePayloadRepository* payloads,
                        std::shared_ptr<const WorkspaceAuthorizer> authorizer);

  void Get(http::ResponseWriter& w, http::Request& r) const;
  http::Handler Handler() const;

 private:
  std::shared_ptr<persistence::RuntimePayloadRepository> payloads_;
  std::shared_ptr<const WorkspaceAuthorizer> authorizer_;
};

}  // namespace velmora::api
