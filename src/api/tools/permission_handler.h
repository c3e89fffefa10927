// PermissionHandler: the permission routes. Stored grants (create, list,
// read, delete), what the stored grants say about a tool call (check), the
// workspace's pending permission requests, and the developer's answer to
// one (respond).
//
//   auto h = NewPermissionHandler({.manager = manager, .checker = checker, ...});
//   for (auto& [name, fn] : h->Handlers()) handlers["PermissionHandler." + name] = fn;
//
// The routes exist only when the store keeps stored grants. The route table
// wraps them in the identity guard and, where named, the workspace, chat or
// permission guard; the handlers check access again themselves, so a
// handler is safe on its own.
//
// Answering a live request delivers the option to the waiting agent through
// the registry, whose notifier resolves the durable row; an answer to a
// request that only exists as a durable row (the agent's wait was lost with
// a restart) is accepted once, for one of the row's own options.
//
// Answers to one request are taken one at a time, each delivered and stored
// before the next is looked at: the first answer wins and every later one
// reads "already resolved" (409).
//
// Thread-safety: holds no state between requests but the locks of answers in
// progress; safe for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "api/tools/pending_permission_durable.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "control/authority/authority.h"
#include "control/permissioncommands/permission_commands.h"
#include "permissions/permissions.h"
#include "persistence/runtime_pending_permission_repository.h"
#include "persistence/runtime_turn_repository.h"
#include "providers/acp/permissions/permission_handler.h"
#include "state/permissionstate/repository.h"

namespace velmora::api {

// The in-memory turns, as the respond route announces an answer on them.
struct PermissionTurnEvents {
  // Publishes a live event on the turn; fails when the turn is not held.
  std::function<base::Status(const std::string& turn_id, const std::string& type,
                             const nlohmann::ordered_json& data)>
      publish;
  // The chat's running turn id, or "".
  std::function<std::string(const std::string& chat_id)> active_turn_id;
};

struct PermissionHandlerOptions {
  std::shared_ptr<permissions::Manager> manager;
  std::shared_ptr<permissions::Checker> checker;
  std::shared_ptr<permissionstate::Repository> permission_state;  // reads and deletes
  std::shared_ptr<persistence::RuntimePendingPermissionRepository> runtime_permissions;
  std::shared_ptr<persistence::RuntimeTurnRepository> runtime_turns;
  std::shared_ptr<api::Store> store;
  std::shared_ptr<WorkspaceAuthorizer> authorizer;
  // The caller's access is always asked of this service (built over the
  // store when absent).
  std::shared_ptr<const authority::Service> authority;
  // The agent permission pipeline: its registry of waiting requests and its
  // stored-decision cache.
  std::shared_ptr<acp::PermissionRequestHandler> acp_permissions;
  std::optional<PermissionTurnEvents> turns;
  acp::ChatWorkspaceResolver workspace_resolver;
  std::optional<log::Logger> logger;
  PermissionClock clock;
};

class PermissionHandler : public std::enable_shared_from_this<PermissionHandler> {
 public:
  explicit PermissionHandler(PermissionHandlerOptions options);

  // The eight handlers by route-table name: ListPermissions,
  // CreatePermission, GetPermission, DeletePermission, CheckPermission,
  // ListChatPermissions, ListWorkspacePendingPermissions, RespondToPermission.
  // Each keeps the handler alive; it must be owned by a shared pointer.
  std::map<std::string, http::Handler> Handlers();

  void ListPermissions(http::ResponseWriter& w, http::Request& r);
  void CreatePermission(http::ResponseWriter& w, http::Request& r);
  void GetPermission(http::ResponseWriter& w, http::Request& r);
  void DeletePermission(http::ResponseWriter& w, http::Request& r);
  void CheckPermission(http::ResponseWriter& w, http::Request& r);
  void ListChatPermissions(http::ResponseWriter& w, http::Request& r);
  void ListWorkspacePendingPermissions(http::ResponseWriter& w, http::Request& r);
  void RespondToPermission(http::ResponseWriter& w, http::Request& r);

 private:
  std::shared_ptr<acp::PendingPermissionRegistry> registry() const;
  void persistPermission(const base::Context& ctx, const acp::PendingPermissionRequest& req);
  base::Result<std::optional<persistence::RuntimePendingPermission>>
  resolveRuntimePendingPermission(const base::Context& ctx, const std::string& id,
                                  const std::string& option_id, const std::string& reason);
  void emitPermissionResolvedEvent(const std::string& id, const std::string& chat_id,
                                   const std::string& turn_id);
  std::vector<std::string> liveOnlyPendingJSON(const base::Context& ctx,
                                               const std::string& workspace_id);

  // One lock per request id while an answer to it is in progress, so that
  // delivering and storing an answer is one step for its rivals; and the ids
  // answered lately, so a rival that comes after the winner reads "already
  // resolved" even for a request with no durable row.
  class AnswerLocks {
   public:
    void MarkAnswered(const std::string& id);
    bool Answered(const std::string& id);

    class Hold {
     public:
      Hold(AnswerLocks& locks, std::string id);
      ~Hold();
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;

     private:
      AnswerLocks& locks_;
      std::string id_;
      std::shared_ptr<std::mutex> slot_;
    };

   private:
    static constexpr size_t kRemembered = 4096;
    std::mutex mu_;
    // Dropped when its last holder or waiter leaves.
    std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> slots_;
    std::set<std::string> answered_;          // at most kRemembered
    std::deque<std::string> answered_order_;  // oldest first
  };

  PermissionHandlerOptions o_;
  log::Logger logger_;
  AnswerLocks answering_;
};

std::shared_ptr<PermissionHandler> NewPermissionHandler(PermissionHandlerOptions options);

// The grant as the routes answer it: "id", "scope_level", "workspace_id",
// "chat_id" (when present), "tool_kind", "scope_type", "scope_value",
// "decision", "created_at", "expires_at" and "created_by" (when present).
nlohmann::ordered_json PermissionResponseJSON(const persistence::Permission& p);

// The command layer's two ports over the grant manager and the authority
// service.
std::shared_ptr<permissioncommands::GrantPort> NewAPIPermissionGrantPort(
    std::shared_ptr<permissions::Manager> manager);
std::shared_ptr<permissioncommands::AuthorityPort> NewAPIPermissionCommandAuthority(
    std::shared_ptr<const authority::Service> service);

// A pending request as the "permission_request" payload: "permission_id",
// "chat_id", "session_id", the tool call's "tool_call_id", "tool_title",
// "tool_kind" and "tool_locations" when given, "options", then the raw
// "tool_input" when given.
std::string PendingPermissionRequestJSON(const acp::PendingPermissionRequest& request,
                                         const log::Logger& logger);

// The pipeline's emitter on the server, where no agent process of the chat
// exists to carry the event: publishes "permission_request" with the
// request's payload as a chat event of the chat's workspace. Failures are
// logged ("no-process permission emitter: failed to resolve workspace",
// "no-process permission emitter: publish failed").
acp::PermissionRequestEmitter NewNoProcessPermissionEmitter(acp::ChatWorkspaceResolver resolver,
                                                            std::shared_ptr<WorkspaceEventHub> hub,
                                                            log::Logger logger);

// The server's stored-permission checker for the agent permission pipeline.
std::shared_ptr<acp::StoredPermissionChecker> NewStoredPermissionChecker(
    std::shared_ptr<permissions::Checker> checker);

}  // namespace velmora::api
