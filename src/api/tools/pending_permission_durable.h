// Durable copies of pending permission requests, kept in step with the
// in-memory registry.
//
// A change notifier on the registry writes a runtime_pending_permissions row
// when a request is added (the chat's runtime turn then waits for
// permission) and resolves it when the request leaves the registry (the turn
// runs again once no pending row of it is left), announcing both on the
// workspace event hub. A client that opens a workspace stream first gets one
// "permission_pending_added" per question still open
// (writeWorkspacePendingPermissionSnapshot).
//
//   auto registry = std::make_shared<acp::PendingPermissionRegistry>(logger,
//       NewRunnerPermissionDurableNotifier({.pending = pending_repo, .turns = turn_repo,
//           .store = store, .workspace_resolver = ChatWorkspaceResolverForStore(store),
//           .hub = hub}));
//
//   // In the workspace stream, after attaching and before the hub's replay:
//   writeWorkspacePendingPermissionSnapshot(r.context, sse, workspace_id,
//                                           sub->stream_epoch, snapshot_source);
//
// The notifier never reports an error to the registry: failures are logged
// and the live request stays answerable. It runs on whatever task changed
// the registry, with a background context, so a cancelled HTTP request does
// not cut the durable writes short.
//
// Thread-safety: the notifier and the functions are safe for concurrent use;
// each repository call is its own transaction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/events/sse_writer.h"
#include "api/events/workspace_event_hub.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "persistence/runtime_pending_permission_repository.h"
#include "persistence/runtime_turn_repository.h"
#include "providers/acp/permissions/pending_permissions.h"

namespace velmora::api {

using PermissionClock = std::function<std::chrono::system_clock::time_point()>;

// How long a durable pending row counts as fresh for a reconnecting client.
inline constexpr std::chrono::seconds kPendingPermissionTTL{300};

// The chat's workspace through its session (chat meta, then session).
acp::ChatWorkspaceResolver ChatWorkspaceResolverForStore(std::shared_ptr<api::Store> store);

struct RunnerPermissionDurableDeps {
  std::shared_ptr<persistence::RuntimePendingPermissionRepository> pending;
  std::shared_ptr<persistence::RuntimeTurnRepository> turns;
  std::shared_ptr<api::Store> store;
  // The workspace's owning account (StorePorts::workspace_accounts); null:
  // no durable copy of a pending request.
  api::WorkspaceAccountIDResolver* workspace_accounts = nullptr;
  acp::ChatWorkspaceResolver workspace_resolver;
  std::shared_ptr<WorkspaceEventHub> hub;
  std::optional<log::Logger> logger;  // default: the process logger
  PermissionClock clock;              // default: the system clock
};

// The change notifier the registry is made with. It keeps what `deps` holds
// alive, and never the registry itself.
acp::PendingPermissionChangeNotifier NewRunnerPermissionDurableNotifier(
    RunnerPermissionDurableDeps deps);

// Returns the row's turn from "waiting_for_permission" to "running" once no
// pending row of that turn is left; nothing to do without both
// repositories and a row. Pending rows past their expiry still hold the
// turn. Listing and reading errors are returned.
base::Status markRuntimeTurnRunningIfUnblocked(
    const base::Context& ctx, persistence::RuntimeTurnRepository* turns,
    persistence::RuntimePendingPermissionRepository* pending,
    const persistence::RuntimePendingPermission* row, const PermissionClock& clock = nullptr);

// True when the trimmed text parses as RFC 3339 and is not after `now`; an
// expiry that does not parse never expires.
bool pendingPermissionExpired(std::string_view expires_at,
                              std::chrono::system_clock::time_point now);

// {"permission_id", "chat_id", "tool_kind" and "tool_title" when not empty}
// for "permission_pending_added"; {"permission_id", "chat_id"} for
// "permission_pending_resolved".
nlohmann::ordered_json BuildPermissionPendingChangeEvent(const std::string& type,
                                                         const std::string& permission_id,
                                                         const std::string& chat_id,
                                                         const std::string& tool_kind,
                                                         const std::string& tool_title);
// {"permission_id"} for "permission_resolved".
nlohmann::ordered_json BuildPermissionResolvedEvent(const std::string& permission_id);

// What the stream snapshot reads. Every member may be null; without the
// durable repository and the registry nothing is written.
struct PendingPermissionSnapshotSource {
  std::shared_ptr<persistence::RuntimePendingPermissionRepository> pending;
  std::shared_ptr<acp::PendingPermissionRegistry> registry;
  acp::ChatWorkspaceResolver workspace_resolver;
  std::optional<log::Logger> logger;
  PermissionClock clock;
};

using WorkspaceEventSink = std::function<base::Status(const WorkspaceStreamEvent&)>;

// Writes one "permission_pending_added" (workspace sequence 0, the given
// epoch, the chat, no turn) per question open in the workspace for the
// stream's caller: each "pending" row of the caller's account that has not
// expired or whose request still waits in the registry, oldest first, then
// each request waiting in the registry for this workspace that has no
// durable row. Without a request identity in `ctx` nothing is written. The
// first failed write ends the snapshot.
void writeWorkspacePendingPermissionSnapshot(const base::Context& ctx,
                                             const WorkspaceEventSink& sink,
                                             const std::string& workspace_id,
                                             const std::string& stream_epoch,
                                             const PendingPermissionSnapshotSource& source);
void writeWorkspacePendingPermissionSnapshot(const base::Context& ctx, SSEWriter& writer,
                                             const std::string& workspace_id,
                                             const std::string& stream_epoch,
                                             const PendingPermissionSnapshotSource& source);

// The durable options text of a request: [{"id","label","kind"}], "kind"
// left out when empty.
std::string marshalPendingPermissionOptions(const std::vector<acp::PermissionOption>& options);

}  // namespace velmora::api
