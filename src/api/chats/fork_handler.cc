/*
 * Answers the fork routes: each checks the path id and the caller's access to the chat, makes one
 * store call and writes the result as JSON. The shared first part is start, which has already
 * answered when it returns false, so a route must then return without writing. Store failures
 * become 404 for a missing chat or fork message, and 500 with the store's text otherwise.
 */
#include "api/chats/fork_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/store/request_decoding.h"

namespace velmora::api {

// `store` is copied, not moved, into store_ because the authorizer is built from it as well.
ForkHandler::ForkHandler(std::shared_ptr<api::Store> store)
    : store_(store), authorizer_(NewWorkspaceAuthorizer(store)) {}

std::shared_ptr<ForkHandler> NewForkHandler(std::shared_ptr<api::Store> store) {
  return std::make_shared<ForkHandler>(std::move(store));
}

std::map<std::string, http::Handler> ForkHandler::Handlers() {
  // Each endpoint holds this pointer, so the handler lives as long as its routes. The object must
  // already be owned by a shared_ptr when Handlers is called.
  auto self = shared_from_this();
  auto bind = [self](void (ForkHandler::*fn)(http::ResponseWriter&, http::Request&) const) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  return {{"ForkChat", bind(&ForkHandler::forkChat)},
          {"GetForks", bind(&ForkHandler::getForks)},
          {"GetLineage", bind(&ForkHandler::getLineage)}};
}

bool ForkHandler::start(http::ResponseWriter& w, http::Request& r, std::string& id) const {
  id = r.PathValue("id");
  if (id.empty()) {
    writeError(w, 400, "chat id is required");
    return false;
  }
  // The helper returns true when it wrote an error, hence the negation.
  return !writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeChat(r.context, id),
                                           "chat not found");
}

void ForkHandler::forkChat(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  // Decoded only after the access check, so a caller without access learns nothing from body
  // errors.
  auto req = DecodeForkChatRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  if (req->message_id.empty()) return writeError(w, 400, "message_id is required");
  auto fork = store_->ForkChat(r.context, id, *req);
  if (!fork) {
    // Still possible after start succeeded, since the chat can disappear between the two calls.
    if (base::Is(fork.error(), ErrNotFound)) return writeError(w, 404, "chat not found");
    // A message the chat does not hold is the caller's mistake, not a
    // server failure: answer it as missing, with the store's own text.
    if (base::Is(fork.error(), ErrForkMessageNotFound)) {
      return writeError(w, 404, fork.error().message());
    }
    return writeError(w, 500, fork.error().message());
  }
  writeJSON(w, 201, nlohmann::ordered_json(*fork));
}

void ForkHandler::getForks(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  auto forks = store_->GetChatForks(r.context, id);
  if (!forks) {
    if (base::Is(forks.error(), ErrNotFound)) return writeError(w, 404, "chat not found");
    return writeError(w, 500, forks.error().message());
  }
  writeJSON(w, 200, nlohmann::ordered_json(*forks));
}

void ForkHandler::getLineage(http::ResponseWriter& w, http::Request& r) const {
  std::string id;
  if (!start(w, r, id)) return;
  auto lineage = store_->GetChatLineage(r.context, id);
  if (!lineage) {
    if (base::Is(lineage.error(), ErrNotFound)) return writeError(w, 404, "chat not found");
    return writeError(w, 500, lineage.error().message());
  }
  writeJSON(w, 200, nlohmann::ordered_json(*lineage));
}

}  // namespace velmora::api
