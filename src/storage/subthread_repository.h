// Sub-thread creation: a chat that hangs below another chat of the same
// workspace, the way an agent's delegated work hangs below the conversation
// that started it. The tree is kept in `thread_roots` (one row per chat that
// heads a tree) and `chat_relationships` (one row per parent-to-child link,
// carrying its root). `CreateSubthread` checks the request against parent
// chat, workspace, membership, project, workflow instance and parent agent
// run, and writes root, child chat, link and (for agent sub-threads) an agent
// run and its edge, all in one write transaction.
//
//   auto topo = NewThreadTopologyRepository(svc->db(), svc->rdb());
//   auto made = topo->CreateSubthread(ctx, cmd);
//   if (!made && base::Is(made.error(), ErrThreadTopologyOwnershipMismatch)) { /* 404 */ }
//
// Thread-safety: thread-safe; creation is serialised with every other writer
// by the single write connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "persistence/subthread_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

// The command, its result and sentinels, and the port the areas use live in
// persistence/subthread_repository.h; storage code keeps spelling them here.
using persistence::CreateSubthreadCommand;
using persistence::CreateSubthreadResult;
using persistence::ErrThreadTopologyChildHasActiveParent;
using persistence::ErrThreadTopologyInvalid;
using persistence::ErrThreadTopologyOwnershipMismatch;
using persistence::ThreadRelationKind;

// The id makers ("chat_", "rel_", "run_", "edge_" and a v4 UUID) and the
// clock (RFC 3339 UTC, whole seconds); replaceable for tests.
struct ThreadTopologyGenerators {
  std::function<std::string()> new_chat_id;
  std::function<std::string()> new_relationship_id;
  std::function<std::string()> new_agent_run_id;
  std::function<std::string()> new_agent_run_edge_id;
  std::function<std::string()> now;
};

ThreadTopologyGenerators DefaultThreadTopologyGenerators();

class ThreadTopologyRepository final : public persistence::ThreadTopologyRepository {
 public:
  // Both pools are required; missing generators get the defaults.
  ThreadTopologyRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb,
                           ThreadTopologyGenerators gen = DefaultThreadTopologyGenerators());

  // Creates the sub-thread, or returns the one an earlier call made for the
  // same task run, parent and relation kind. All or nothing. Errors:
  // ErrThreadTopologyInvalid, ErrThreadTopologyOwnershipMismatch,
  // ErrThreadTopologyChildHasActiveParent, ErrNotFound (parent chat missing,
  // archived or in a deleted session), the agent run errors, or a query
  // failure behind its step's prefix.
  base::Result<CreateSubthreadResult> CreateSubthread(const base::Context& ctx,
                                                      const CreateSubthreadCommand& cmd) override;

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
  ThreadTopologyGenerators gen_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<ThreadTopologyRepository> NewThreadTopologyRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

// Maps a thread-root or relationship write failure: the triggers' text to
// ErrThreadTopologyOwnershipMismatch, the one-active-parent index to
// ErrThreadTopologyChildHasActiveParent; anything else unchanged.
base::Error mapThreadTopologyWriteError(const base::Error& err);

}  // namespace velmora::storage
