/*
 * Serves a workspace's message queue over HTTP, turning requests into manager calls and results
 * into JSON. Every handler first passes one shared gate that checks the path ids, authorization
 * and the workspace's existence; the gate writes its own error response, so on false the handler
 * must return without writing again. Malformed bodies are answered with 400 before the manager is
 * called, and errors the manager returns go through one mapping to status codes.
 */
#include "api/queue/workspace_queue_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/idempotency_key.h"
#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

using ojson = nlohmann::ordered_json;

// Has three outcomes: false for a blank body, with `out` untouched; true once the body parses; an
// error when it doesn't. Any JSON value counts as parsed, so `[1]` gives true and the caller must
// check for an object itself.
base::Result<bool> decodeOptionalJSONObject(const http::Request& r, nlohmann::json& out) {
  if (base::TrimSpace(r.body).empty()) return false;
  auto parsed = base::ParseJSON(r.body);
  if (!parsed) return base::Fail(base::Error::New("invalid JSON"));
  out = std::move(*parsed);
  return true;
}

// Matches with base::Is rather than by text, and one error can match two sentinels, as the
// resolver branch needs. A matched 400 or 409 sends the sentinel's own message, so a full queue
// gives 409 with "workspace queue is full". An error that matches nothing ends as 500.
void writeQueueError(http::ResponseWriter& w, const base::Error& err) {
  for (const base::Error* e :
       {&ErrQueueWorkspaceIDRequired, &ErrQueueChatIDRequired, &ErrQueuePromptRequired,
        &ErrQueueItemIDRequired, &ErrQueueItemKindInvalid, &ErrQueueAgentRunInvalid,
        &ErrQueuePromptTooLarge}) {
    if (base::Is(err, *e)) return writeError(w, 400, e->message());
  }
  for (const base::Error* e :
       {&ErrQueueItemRunning, &ErrQueueChatWorkspaceMismatch, &ErrQueueFull}) {
    if (base::Is(err, *e)) return writeError(w, 409, e->message());
  }
  if (base::Is(err, ErrQueueItemNotFound))
    return writeError(w, 404, ErrQueueItemNotFound.message());
  if (base::Is(err, ErrQueueResolverFailed)) {
    // Only a chat that is not there is "not found"; a store failure is ours.
    if (base::Is(err, ErrNotFound)) return writeError(w, 404, "chat not found");
    return writeError(w, 500, err.message());
  }
  writeError(w, 500, err.message());
}

// `store` is copied into store_ because the authorizer is built from the same pointer; moving it
// could leave one of the two with null.
WorkspaceQueueHandler::WorkspaceQueueHandler(std::shared_ptr<api::Store> store,
                                             std::shared_ptr<WorkspaceQueueManager> manager)
    : store_(store), manager_(std::move(manager)), authorizer_(NewWorkspaceAuthorizer(store)) {}

// Handlers() calls shared_from_this, which needs an instance owned by a shared_ptr, as this one
// is.
std::shared_ptr<WorkspaceQueueHandler> NewWorkspaceQueueHandler(
    std::shared_ptr<api::Store> store, std::shared_ptr<WorkspaceQueueManager> manager) {
  return std::make_shared<WorkspaceQueueHandler>(std::move(store), std::move(manager));
}

// `item_id` is filled only when `with_item` is set, and only checked for being non-blank; whether
// the item exists is left to the manager.
bool WorkspaceQueueHandler::start(http::ResponseWriter& w, http::Request& r, bool with_item,
                                  std::string& workspace_id, std::string& item_id) const {
  workspace_id = base::Trimmed(r.PathValue("id"));
  if (workspace_id.empty()) {
    writeError(w, 400, "workspace id is required");
    return false;
  }
  if (with_item) {
    item_id = base::Trimmed(r.PathValue("itemId"));
    if (item_id.empty()) {
      writeError(w, 400, "item id is required");
      return false;
    }
  }
  // True means an error response has been written. This runs before the existence lookup, so a
  // refused caller never reaches that lookup.
  if (writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeWorkspace(r.context, workspace_id),
                                       "workspace not found")) {
    return false;
  }
  if (!store_->WorkspaceExists(r.context, workspace_id)) {
    writeError(w, 404, "workspace not found");
    return false;
  }
  return true;
}

// Each closure holds `self`, so the handler lives as long as any of the returned functions does.
std::map<std::string, http::Handler> WorkspaceQueueHandler::Handlers() {
  auto self = shared_from_this();
  std::map<std::string, http::Handler> out;
  out["CreateItem"] = [self](http::ResponseWriter& w, http::Request& r) {
    std::string ws, item;
    if (!self->start(w, r, false, ws, item)) return;
    WorkspaceQueueCreateItemRequest req;
    auto parsed = base::ParseJSON(r.body);
    if (!parsed) return writeError(w, 400, "invalid request body");
    // Valid JSON with a member of the wrong type throws during conversion; uncaught, it would
    // leave the handler without a response.
    try {
      req = parsed->get<WorkspaceQueueCreateItemRequest>();
    } catch (const nlohmann::json::exception&) {
      return writeError(w, 400, "invalid request body");
    }
    auto made = self->manager_->Enqueue(r.context, ws,
                                        runtimeCommandIdempotencyKey(r, req.idempotency_key), req);
    if (!made) return writeQueueError(w, made.error());
    writeJSON(w, 201, ojson(*made));
  };
  out["ListItems"] = [self](http::ResponseWriter& w, http::Request& r) {
    std::string ws, item;
    if (!self->start(w, r, false, ws, item)) return;
    // Starting from an explicit array makes an empty queue answer `[]` instead of `null`.
    ojson list = ojson::array();
    for (const auto& i : self->manager_->List(ws)) list.push_back(ojson(i));
    writeJSON(w, 200, list);
  };
  out["SendNow"] = [self](http::ResponseWriter& w, http::Request& r) {
    std::string ws, item;
    if (!self->start(w, r, true, ws, item)) return;
    nlohmann::json body;
    auto decoded = decodeOptionalJSONObject(r, body);
    std::string key;
    if (!decoded) return writeError(w, 400, "invalid request body");
    if (*decoded) {
      if (!body.is_object()) return writeError(w, 400, "invalid request body");
      auto it = body.find("idempotency_key");
      // A null key counts as absent, while any other non-string, such as 5, is refused with 400.
      if (it != body.end() && !it->is_null()) {
        if (!it->is_string()) return writeError(w, 400, "invalid request body");
        key = it->get<std::string>();
      }
    }
    auto sent = self->manager_->SendNow(r.context, ws, item, runtimeCommandIdempotencyKey(r, key));
    if (!sent) return writeQueueError(w, sent.error());
    writeJSON(w, 200, ojson(*sent));
  };
  out["Retry"] = [self](http::ResponseWriter& w, http::Request& r) {
    std::string ws, item;
    if (!self->start(w, r, true, ws, item)) return;
    auto retried = self->manager_->Retry(r.context, ws, item);
    if (!retried) return writeQueueError(w, retried.error());
    writeJSON(w, 200, ojson(*retried));
  };
  out["DeleteItem"] = [self](http::ResponseWriter& w, http::Request& r) {
    std::string ws, item;
    if (!self->start(w, r, true, ws, item)) return;
    if (auto removed = self->manager_->Remove(r.context, ws, item); !removed) {
      return writeQueueError(w, removed.error());
    }
    w.WriteHeader(204);
  };
  // "all" is registered as ClearAll and "completed" as ClearCompleted. Each closure keeps its own
  // copy of the scope, and clearing nothing still answers 200 with a count of 0.
  for (const char* scope : {"completed", "all"}) {
    out[std::string(scope) == "all" ? "ClearAll" : "ClearCompleted"] =
        [self, scope = std::string(scope)](http::ResponseWriter& w, http::Request& r) {
          std::string ws, item;
          if (!self->start(w, r, false, ws, item)) return;
          writeJSON(w, 200, ojson{{"removed", self->manager_->clearByScope(ws, scope)}});
        };
  }
  return out;
}

}  // namespace velmora::api
