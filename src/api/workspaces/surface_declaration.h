// Surface declarations and the worktree watch service's adapters.
//
// A client surface (one window or view, named by a surface id of its own
// choosing) first opens the workspace event stream with its surface id,
// which binds the surface to the caller in the hub; then it declares, and
// declares again whenever that changes, which sessions and panels it shows.
// The declaration is recorded in the hub and handed to the watch service,
// which watches those sessions' worktrees while the surface lives.
//
//   auto watch = worktreewatch::NewService({
//       .resolver = std::make_shared<SessionWatchResolver>(store),
//       .backend = worktreewatch::NewFsnotifyBackend(),
//       .publisher = std::make_shared<WorkspaceWatchPublisher>(hub)});
//   VM_RETURN_IF_ERROR(late_observer->slot().Fill(NewWatchSurfaceObserver(watch)));
//   auto decl = std::make_shared<SurfaceDeclarationHandler>(store, authorizer, hub, watch);
//   handlers["ReplyHandler.HandleWorkspaceSurfaceDeclaration"] = decl->Handler();
//
// Thread-safety: all types here are safe for concurrent use; they hold only
// shared services that do their own locking.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "resources/worktreewatch/watch_service.h"

namespace velmora::api {

inline const base::Error ErrWatchEventMissingWorkspaceID =
    base::Error::New("workspace watch event missing workspace id");
inline const base::Error ErrWatchEventMissingType =
    base::Error::New("workspace watch event missing type");

// The watch service's resolver over the store: a session of the given
// workspace to its worktree (the session's own path, else its project's).
// A session or project of another workspace is the store's not-found error,
// so the service can tell a foreign session from a transient failure.
class SessionWatchResolver : public worktreewatch::Resolver {
 public:
  explicit SessionWatchResolver(std::shared_ptr<api::Store> store) : store_(std::move(store)) {}
  base::Result<worktreewatch::SessionScope> ResolveSession(const base::Context& ctx,
                                                           const std::string& workspace_id,
                                                           const std::string& session_id) override;

 private:
  std::shared_ptr<api::Store> store_;
};

// The watch service's publisher: each watch event goes on its workspace's
// event stream, named by its type, with no chat. The hub may be absent.
class WorkspaceWatchPublisher : public worktreewatch::Publisher {
 public:
  explicit WorkspaceWatchPublisher(std::shared_ptr<WorkspaceEventHub> hub) : hub_(std::move(hub)) {}
  base::Status PublishWatchEvent(const base::Context& ctx,
                                 const worktreewatch::WatchEvent& ev) override;

 private:
  std::shared_ptr<WorkspaceEventHub> hub_;
};

// Makes the watch service the hub's surface lifecycle observer. It refers to
// the service weakly: the service's publisher holds the hub, which holds
// this observer.
std::shared_ptr<WorkspaceSurfaceLifecycleObserver> NewWatchSurfaceObserver(
    const std::shared_ptr<worktreewatch::Service>& service);

// POST "/api/workspaces/{id}/surfaces/declarations". The authorizer and the
// watch service may be absent.
class SurfaceDeclarationHandler {
 public:
  SurfaceDeclarationHandler(std::shared_ptr<api::Store> store,
                            std::shared_ptr<WorkspaceAuthorizer> authorizer,
                            std::shared_ptr<WorkspaceEventHub> hub,
                            std::shared_ptr<worktreewatch::Service> watch,
                            std::optional<log::Logger> logger = std::nullopt);

  void HandleWorkspaceSurfaceDeclaration(http::ResponseWriter& w, http::Request& r);
  // The endpoint as a route handler; it shares this object's ownership.
  static http::Handler Handler(std::shared_ptr<SurfaceDeclarationHandler> self);

 private:
  std::shared_ptr<api::Store> store_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
  std::shared_ptr<WorkspaceEventHub> hub_;
  std::shared_ptr<worktreewatch::Service> watch_;
  log::Logger logger_;
};

}  // namespace velmora::api
