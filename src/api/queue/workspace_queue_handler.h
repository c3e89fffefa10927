// WorkspaceQueueHandler: the workspace message queue over HTTP: create and
// list items, send one now, retry, delete, and clear finished ones.
//
//   auto queue_routes = NewWorkspaceQueueHandler(store, queue);
//   for (auto& [name, h] : queue_routes->Handlers())
//     handlers["WorkspaceQueueHandler." + name] = h;
//
// Thread-safety: keeps no state; serves any number of requests at once.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "api/queue/workspace_queue.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"

namespace velmora::api {

class WorkspaceQueueHandler : public std::enable_shared_from_this<WorkspaceQueueHandler> {
 public:
  WorkspaceQueueHandler(std::shared_ptr<api::Store> store,
                        std::shared_ptr<WorkspaceQueueManager> manager);
  // "CreateItem", "ListItems", "SendNow", "Retry", "DeleteItem",
  // "ClearCompleted", "ClearAll".
  std::map<std::string, http::Handler> Handlers();

 private:
  // Path ids and the workspace check; false when answered.
  bool start(http::ResponseWriter& w, http::Request& r, bool with_item, std::string& workspace_id,
             std::string& item_id) const;

  std::shared_ptr<api::Store> store_;
  std::shared_ptr<WorkspaceQueueManager> manager_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
};

std::shared_ptr<WorkspaceQueueHandler> NewWorkspaceQueueHandler(
    std::shared_ptr<api::Store> store, std::shared_ptr<WorkspaceQueueManager> manager);

// The queue's errors as HTTP answers.
void writeQueueError(http::ResponseWriter& w, const base::Error& err);

// The body as JSON: false (no error) when it is absent or only white space,
// true with `out` set when it parses, an error otherwise.
base::Result<bool> decodeOptionalJSONObject(const http::Request& r, nlohmann::json& out);

}  // namespace velmora::api
