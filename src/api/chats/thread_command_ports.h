// The thread command service's ports over the API layer: the store (rename,
// archive, restore), the thread topology repository (sub-threads), the
// workspace event hub ("subthread_created") and the authority service; and
// the resolution of a chat id from a URL into the scope of a command.
//
//   ThreadCommandPorts ports(store, ports.thread_topology, [this] { return hub_; });
//   threadcommands::Service threads(ports.Ports());
//   VM_ASSIGN_OR_RETURN(ThreadCommandTarget t, resolveThreadCommandTarget(ctx, *store, id, false));
//   VM_RETURN_IF_ERROR(threads.ArchiveThread(ctx, t.actor, t.workspace_id, t.chat_id));
//
// Store and repository errors reach the service through
// mapThreadCommandStoreError, so callers only tell the service's not-found
// and scope-mismatch errors apart from the rest.
//
// Thread-safety: immutable after construction; the store, the repository,
// the authority service and the hub do their own locking.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/events/workspace_event_hub.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "control/authority/authority.h"
#include "control/threadcommands/service.h"
#include "domain/actordomain/actor.h"

namespace velmora::persistence {
class ThreadTopologyRepository;
}

namespace velmora::api {

// The scope of one thread command, resolved from a chat id.
struct ThreadCommandTarget {
  actordomain::Actor actor;
  std::string workspace_id;  // trimmed
  std::string chat_id;       // trimmed
  std::string session_id;    // as stored
};

// Not found (either layer) → "thread commands: not found"; the topology's
// ownership and shape refusals and the agent run's ownership refusal →
// "thread commands: scope mismatch"; anything else unchanged.
base::Status mapThreadCommandStoreError(const base::Status& result);

// The request's actor, the trimmed chat id, the chat (live only, or archived
// too) and its session's workspace. A blank id or workspace is ErrNotFound;
// store errors come back unchanged.
base::Result<ThreadCommandTarget> resolveThreadCommandTarget(const base::Context& ctx,
                                                             api::Store& store,
                                                             const std::string& chat_id,
                                                             bool include_archived);

using HubFunc = std::function<std::shared_ptr<WorkspaceEventHub>()>;

// The five ports; the sub-thread ones exist only with a thread topology
// (the in-memory store has none).
class ThreadCommandPorts {
 public:
  // `topology` (null: none) must outlive the ports. A failed
  // "subthread_created" announcement is logged on `logger`.
  ThreadCommandPorts(std::shared_ptr<api::Store> store,
                     persistence::ThreadTopologyRepository* topology, HubFunc hub,
                     log::Logger logger = log::Default());
  ThreadCommandPorts(const ThreadCommandPorts&) = delete;
  ThreadCommandPorts& operator=(const ThreadCommandPorts&) = delete;
  ~ThreadCommandPorts();

  threadcommands::Ports Ports() const;

 private:
  class Threads;
  class Subthreads;
  class SubthreadEvents;
  class Authority;
  std::unique_ptr<Threads> threads_;
  std::unique_ptr<Subthreads> subthreads_;
  std::unique_ptr<SubthreadEvents> events_;
  std::unique_ptr<Authority> authority_;
};

}  // namespace velmora::api
