// WorkspaceActivityHandler: GET "/api/workspaces/{id}/activity", one picture
// of what runs in a workspace now: the running commands of the developer's
// terminals (from the activity tracker), the running agent turns (one per
// chat), the turns the workspace queue started, and the chats whose agent
// waits for an approval, with chat titles.
//
//   auto h = NewWorkspaceActivityHandler({.store = store, .tracker = tracker,
//                                         .running_turns = turnsPort, .queue_items = queuePort});
//   handlers["WorkspaceActivityHandler.Get"] = h->Handlers().at("Get");
//
// The turn and queue managers live in another area, so they are read
// through the two ports the composition root fills, and the store's pending
// approvals through a third. Missing sources (no
// port, repository, identity or store) are skipped, never errors. Every
// request builds its own list; each source is read once.
//
// Thread-safety: thread-safe; the handler holds no state between requests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/events/workspace_activity_tracker.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/http/handler.h"
#include "base/time_text.h"

namespace velmora::api {

// A running turn as the turn manager lists it.
struct WorkspaceActivityRunningTurn {
  std::string turn_id;
  std::string chat_id;
  std::string workspace_id;
  std::string provider_type;
  std::string provider_name;
  base::TimePoint started_at{};
};

// A workspace queue item as the queue manager lists it.
struct WorkspaceActivityQueueEntry {
  std::string id;
  std::string workspace_id;
  std::string chat_id;
  std::string prompt;
  std::string status;  // "pending", "running", "completed", "failed"
  std::string provider;
  base::TimePoint created_at{};
  std::optional<base::TimePoint> started_at;
};

// A pending approval of the runtime store, as far as the view reads it.
struct WorkspaceActivityPendingApproval {
  std::string id;
  std::string workspace_id;
  std::string chat_id;
  std::string turn_id;
  std::string status;      // "pending" for the rows that count
  std::string created_at;  // RFC 3339 text
  std::string updated_at;  // RFC 3339 text
};

// The running turns of every workspace.
using WorkspaceActivityTurnsPort = std::function<std::vector<WorkspaceActivityRunningTurn>()>;
// The queue items of one workspace.
using WorkspaceActivityQueuePort =
    std::function<std::vector<WorkspaceActivityQueueEntry>(const std::string& workspace_id)>;
// The pending approvals of one workspace of an account, oldest first.
using WorkspaceActivityApprovalsPort =
    std::function<base::Result<std::vector<WorkspaceActivityPendingApproval>>(
        const base::Context& ctx, const std::string& account_id, const std::string& workspace_id)>;

struct WorkspaceActivityHandlerDeps {
  std::shared_ptr<Store> store;  // workspace check without an authorizer; chat titles
  std::shared_ptr<WorkspaceActivityTracker> tracker;  // a new one when null
  WorkspaceActivityTurnsPort running_turns;           // may be empty
  WorkspaceActivityQueuePort queue_items;             // may be empty
  WorkspaceActivityApprovalsPort pending_approvals;   // may be empty
  std::shared_ptr<WorkspaceAuthorizer> authorizer;    // may be null
  std::function<base::TimePoint()> now;               // the system clock when empty
};

class WorkspaceActivityHandler {
 public:
  explicit WorkspaceActivityHandler(WorkspaceActivityHandlerDeps deps);

  void Get(http::ResponseWriter& w, const http::Request& r) const;

  // {"Get": ...}, under the route table's method names.
  std::map<std::string, http::Handler> Handlers() const;

  const std::shared_ptr<WorkspaceActivityTracker>& tracker() const { return deps_.tracker; }

 private:
  std::vector<WorkspaceActivityItem> activeTurnActivityItems(const std::string& ws) const;
  std::vector<WorkspaceActivityItem> queueActivityItems(const std::string& ws) const;
  base::Status applyPendingPermissionAttention(const base::Context& ctx, const std::string& ws,
                                               std::vector<WorkspaceActivityItem>& items) const;
  void enrichChatTitles(const base::Context& ctx, std::vector<WorkspaceActivityItem>& items) const;

  WorkspaceActivityHandlerDeps deps_;
};

std::shared_ptr<WorkspaceActivityHandler> NewWorkspaceActivityHandler(
    WorkspaceActivityHandlerDeps deps);

// Keeps one running agent entry per chat (else per turn, else per item), in
// the order of first appearance; a later duplicate replaces the kept one when
// it has a turn id the kept lacks, or a start the kept lacks.
std::vector<WorkspaceActivityItem> dedupePublicWorkspaceActivityItems(
    std::vector<WorkspaceActivityItem> items);

// Turns an item into "waiting_permission" for a pending approval of its chat.
void markWorkspaceActivityItemNeedsApproval(WorkspaceActivityItem& item,
                                            const WorkspaceActivityPendingApproval& request);

}  // namespace velmora::api
