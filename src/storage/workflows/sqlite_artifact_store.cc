// The store object, its shared pieces, definitions, drafts, instances and
// the workspace project listing. Artifacts, claims, relations, chat links and
// runs are in sqlite_artifact_store_artifacts.cc.
#include "storage/workflows/sqlite_artifact_store.h"

#include <algorithm>
#include <set>

#include "base/check.h"
#include "base/ids.h"
#include "base/log/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/errors.h"
#include "storage/workflows/store_rows.h"
#include "workflows/file_tree.h"
#include "workflows/stored_definition.h"

namespace velmora::workflows {

// Turns the four SQLite constraint codes into ErrConstraintViolation, so that callers such as
// CreateInstance can test for it with base::Is. The SQLite text stays in the message, but the
// cause becomes ErrConstraintViolation and no longer err. Other codes pass through unchanged. Most
// callers hand in an error already wrapped by base::Wrap, so the code must be readable through the
// wrapping.
base::Error mapStoreExecError(const base::Error& err) {
  switch (storage::SQLiteErrorCode(err)) {
    case storage::kSQLiteConstraintUnique:
    case storage::kSQLiteConstraintPrimaryKey:
    case storage::kSQLiteConstraintForeignKey:
    case storage::kSQLiteConstraintCheck:
      return base::Error::WithCause(ErrConstraintViolation.message() + ": " + err.message(),
                                    ErrConstraintViolation);
    default:
      return err;
  }
}

namespace {

// An empty source counts as built in. Other values must match exactly, without trimming or case
// folding: "user" passes, while "User" and " user" are refused.
base::Result<std::string> normalizeWorkflowDefinitionSource(const std::string& source) {
  if (source.empty()) return std::string(kWorkflowSourceBuiltin);
  if (source == "user" || source == "builtin" || source == "project" || source == "marketplace") {
    return source;
  }
  return base::Fail(base::Errorf("register workflow: invalid source {}", base::Quote(source)));
}

// The ids of the workflows built into the server: a draft may not take one.
const std::set<std::string>& builtinWorkflowIDs() {
  // Built on the first call and kept for the life of the process; C++ makes this initialization
  // happen once even with concurrent callers. If the definitions directory can't be read, the set
  // is empty and stays empty.
  static const std::set<std::string> ids = [] {
    std::set<std::string> out;
    const FileTree& tree = builtinDefinitionsFS();
    auto entries = tree.ReadDir("definitions");
    if (!entries) return out;
    for (const FileTreeEntry& e : *entries) {
      if (!e.is_dir) continue;
      // The directory name is the id, and it counts only if a workflow.yaml lies inside:
      // definitions/demo/workflow.yaml adds "demo", an empty definitions/demo adds nothing.
      if (tree.Stat("definitions/" + e.name + "/workflow.yaml")) out.insert(e.name);
    }
    return out;
  }();
  return ids;
}

// Text of nothing but white space becomes nullopt, which is stored as NULL. Other text comes back
// untrimmed: " a " stays " a ".
std::optional<std::string> nonBlank(const std::string& s) {
  if (base::TrimSpace(s).empty()) return std::nullopt;
  return s;
}

// Artifact types, phases or other rows of a definition not in `keep`.
base::Status deleteMissingProjectionRows(storage::Executor& tx, const std::string& definition_id,
                                         const char* table, const std::vector<std::string>& keep) {
  // A table name can't be a bound parameter in SQL, so it is joined into the text; the callers
  // pass string literals. The ids are bound.
  std::string sql = std::string("DELETE FROM ") + table + " WHERE workflow_definition_id = ?";
  std::vector<storage::Param> params{definition_id};
  // With an empty keep list the NOT IN clause is left out, so every row of the definition goes.
  // With {"a", "c"} the rows "a" and "c" stay. The definition id is bound first, matching the
  // order of the placeholders.
  if (!keep.empty()) {
    sql += " AND id NOT IN (" + storage::Placeholders(keep.size()) + ")";
    for (const auto& id : keep) params.emplace_back(id);
  }
  auto r = tx.Exec(sql, std::span<const storage::Param>(params));
  if (!r) return base::Fail(mapStoreExecError(r.error()));
  return base::Ok();
}

// The column numbers follow the order of kDraftSelect, so a column added or moved there has to be
// moved here too. The statement must stand on a row.
WorkflowDesignerStoredWorkflow scanDraft(const storage::Statement& st) {
  WorkflowDesignerStoredWorkflow w;
  w.workflow_id = st.Text(0);
  w.workflow_key = st.Text(1);
  w.workspace_id = st.Text(2);
  w.source = st.Text(3);
  w.name = st.Text(4);
  w.version = st.Text(5);
  w.description = st.Text(6);
  w.icon = st.Text(7);
  w.definition = st.Text(8);
  w.created_at = st.Text(9);
  w.updated_at = st.Text(10);
  return w;
}

// The inner join leaves out a workflow that has no definition row. Both timestamps come from the
// definition row, not from the workflows row. The text ends before WHERE, so each caller adds its
// own condition.
constexpr const char* kDraftSelect =
    "SELECT w.id, w.workflow_key, w.workspace_id, w.source, d.name, d.version, d.description, "
    "d.icon, d.definition, d.created_at, d.updated_at FROM workflows w "
    "JOIN workflow_definitions d ON d.workflow_id = w.id";

// Fills the struct by position, so the field order of WorkflowDesignerStoredFile, the column order
// of kFileSelect and these indexes must agree.
WorkflowDesignerStoredFile scanFile(const storage::Statement& st) {
  return WorkflowDesignerStoredFile{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
}

constexpr const char* kFileSelect =
    "SELECT workflow_id, path, content, created_at, updated_at FROM workflow_files";

}  // namespace

// ---- object, clock, ids ------------------------------------------------------

SQLiteArtifactStore::SQLiteArtifactStore(std::shared_ptr<storage::ConnectionPool> db,
                                         std::shared_ptr<storage::ConnectionPool> rdb, Clock now,
                                         IDMaker new_id)
    : db_(std::move(db)), rdb_(std::move(rdb)), now_(std::move(now)), new_id_(std::move(new_id)) {
  // The transactions and single-statement writes here go through db_, the plain reads through
  // rdb_.
  storage::requirePools(db_, rdb_,
                        "NewSQLiteArtifactStore (a single-pool setup passes the same pool twice)");
  // nowString calls now_ without a check, so an empty clock is replaced here.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
  // The default maker joins prefix and ULID with an underscore: "wfi" gives "wfi_" followed by the
  // ULID, and an empty prefix gives the bare ULID.
  if (!new_id_) {
    new_id_ = [](std::string_view prefix) {
      if (prefix.empty()) return base::NewULID();
      return std::string(prefix) + "_" + base::NewULID();
    };
  }
  // Started last, when the members the loop uses are in place. The stop token is not used: the
  // loop ends through closing_, which Close sets.
  worker_.Go("workflow-events", [this](std::stop_token) { workerLoop(); });
}

// Close does its join once, so an earlier explicit Close makes this call harmless.
SQLiteArtifactStore::~SQLiteArtifactStore() { Close(); }

std::string SQLiteArtifactStore::nowStringAt(std::chrono::system_clock::time_point t) const {
  // Nine fraction digits always, so the text order of the columns is time order.
  return base::FormatTimeTextNanoFixed(t);
}

std::string SQLiteArtifactStore::nowString() const { return nowStringAt(now_()); }

// ---- transactions ------------------------------------------------------------

base::Status SQLiteArtifactStore::withTx(const Ctx& ctx,
                                         const std::function<base::Status(Exec&)>& fn,
                                         storage::TxLock lock) {
  // Runs fn inside one transaction: it commits when fn succeeds and rolls back when fn fails. This
  // flag only picks the wording of the errors; the lock mode itself goes to Begin.
  const bool immediate = lock == storage::TxLock::kImmediate;
  auto tx = db_->Begin(ctx, lock);
  if (!tx) {
    return base::Fail(base::Wrap(tx.error(), "{}",
                                 immediate ? "begin immediate transaction" : "begin transaction"));
  }
  // The caller gets fn's own error. If the rollback fails too, its text is added to the message,
  // but fn's error stays the cause, so a test for ErrNotFound or ErrConstraintViolation still
  // works.
  if (auto st = fn(*tx); !st) {
    if (auto rb = tx->Rollback(); !rb) {
      return base::Fail(base::Error::WithCause(
          st.error().message() + " (rollback failed: " + rb.error().message() + ")", st.error()));
    }
    return st;
  }
  // A commit that fails (a busy database) rolls back before it returns.
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(
        c.error(), "{}", immediate ? "commit immediate transaction" : "commit transaction"));
  }
  return base::Ok();
}

// ---- change events -----------------------------------------------------------

void SQLiteArtifactStore::SetEventHook(EventHook hook) {
  // Affects events emitted from now on. Deliveries already queued carry their own copy of the
  // earlier hook. An empty hook makes emitChangeEvents return without queuing.
  std::unique_lock lock(hook_mu_);
  event_hook_ = std::move(hook);
}

// Hands the events to the worker thread and returns without running the hook. The worker delivers
// them in queue order.
void SQLiteArtifactStore::emitChangeEvents(const Ctx& ctx,
                                           std::vector<ArtifactChangeEvent> events) {
  if (events.empty()) return;
  EventHook hook;
  {
    // The hook is copied under a shared lock and the lock is dropped at once, so hook_mu_ is never
    // held together with queue_mu_ or while a hook runs.
    std::shared_lock lock(hook_mu_);
    hook = event_hook_;
  }
  if (!hook) return;
  // The delivery may run after the request has ended, so the request's cancellation must not reach
  // it.
  base::Context delivery = ctx.WithoutCancel();
  bool overflow_began = false;
  {
    std::lock_guard lock(queue_mu_);
    // Once Close has begun, new events are discarded, and they don't count in dropped_events_.
    if (closing_) return;
    for (auto& e : events) {
      // The writing request never waits for a slow hook: the events are
      // announcements, and a reader that missed one reads the store again.
      if (queue_.size() >= kEventQueueCapacity) {
        dropped_events_.fetch_add(1);
        // Must read overflowing_ before the next line sets it. A later call that still finds the
        // queue full sees overflowing_ true and doesn't warn again; only an accepted event starts
        // a new run.
        overflow_began = overflow_began || !overflowing_;
        overflowing_ = true;
        continue;
      }
      overflowing_ = false;
      // Each entry carries its own context and hook, so the worker needs no access to event_hook_.
      queue_.push_back(Delivery{delivery, hook, std::move(e)});
    }
  }
  // Done after queue_mu_ is released, so the woken worker doesn't run straight into a held lock.
  // If every event was dropped the wakeup does no harm, because the worker tests its condition
  // again.
  queue_cv_.notify_one();
  if (overflow_began) {  // once per run of drops, not once per event
    log::Default().Warn("workflow change events dropped: delivery queue full",
                        {log::Uint("capacity", kEventQueueCapacity),
                         log::Uint("dropped_total", dropped_events_.load())});
  }
}

namespace {
// The store whose worker runs on this thread, so Close can tell a store
// destroyed by the delivery its own worker is running.
thread_local const SQLiteArtifactStore* t_worker_store = nullptr;
// Set on a store's worker when the store is destroyed by the delivery the
// worker is running: the store's members are gone once that delivery returns.
thread_local bool t_store_released_during_delivery = false;
}  // namespace

// Takes one delivery at a time from the front of the queue and runs its hook with the lock
// released. It holds queue_mu_ while it looks at the queue or at closing_.
void SQLiteArtifactStore::workerLoop() {
  // Set before the first delivery, so a Close reached from inside a hook can see that it is on the
  // worker's own thread.
  t_worker_store = this;
  std::unique_lock lock(queue_mu_);
  while (true) {
    // The condition is tested before sleeping and after each wakeup, so an event queued before the
    // worker got here isn't missed and a spurious wakeup is ignored.
    queue_cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // closing_ alone doesn't end the loop: events queued before Close are delivered first, and the
    // worker leaves when the queue is empty.
    if (queue_.empty()) return;  // closing with nothing left
    // Moved into a local before the lock is released, because other threads may change the queue
    // during the delivery, and the store itself may be gone after it.
    Delivery d = std::move(queue_.front());
    queue_.pop_front();
    // The hook runs without queue_mu_. A hook that writes to the store reaches emitChangeEvents,
    // which takes this mutex and would deadlock if it were still held.
    lock.unlock();
    d.hook(d.ctx, d.event);
    // The flag is thread_local and d is a local, so both outlive the store. The lock is not held
    // at this point, so its destructor doesn't touch queue_mu_ either.
    if (t_store_released_during_delivery) return;  // touches nothing of the store
    lock.lock();
  }
}

void SQLiteArtifactStore::Close() {
  {
    // closing_ changes under the mutex so that the worker can't test its condition, miss the
    // change and then sleep through the notification.
    std::lock_guard lock(queue_mu_);
    closing_ = true;
  }
  queue_cv_.notify_all();
  // The first caller joins; a concurrent caller waits here until that is done, and later calls do
  // nothing.
  std::call_once(joined_, [this] {
    // On the worker itself, the group keeps (parks) the worker's thread,
    // which cannot join itself, and the worker ends on its own.
    if (t_worker_store == this) t_store_released_during_delivery = true;
    // From another thread this waits until the worker has delivered what was queued. When Close is
    // called from inside a hook, the worker stops after that delivery and leaves the rest of the
    // queue undelivered.
    worker_.Join();
  });
}

// ---- definitions -------------------------------------------------------------

base::Status SQLiteArtifactStore::upsertWorkflowDefinitionTx(
    Exec& tx, const std::string& source, const std::optional<std::string>& workspace_id,
    const WorkflowDefinition& def) {
  // Writes the workflows row, the definition row, the phases and the artifact types, then prunes
  // rows the definition no longer has. It must run inside a transaction, because a failure halfway
  // leaves the undoing to the caller's rollback. The same trimmed id keys both the workflow and
  // its definition.
  const std::string id = base::Trimmed(def.id);
  // Encoded before any statement runs, so a definition that can't be encoded writes nothing. This
  // JSON is what the loading methods decode later.
  auto json = encodeStoredWorkflowDefinition(def);
  if (!json) {
    return base::Fail(
        base::Wrap(json.error(), "register workflow {}: marshal definition JSON", base::Quote(id)));
  }
  // The definition column holds the YAML as it was written, which the draft reads return; without
  // YAML it holds the JSON instead.
  std::string definition = base::Trimmed(def.raw_yaml);
  if (definition.empty()) definition = *json;
  std::string created = nowString();

  std::optional<std::string> existing_created;
  std::optional<std::string> existing_workspace;
  {
    // The inner scope ends this query before the writes below touch the same table.
    auto st = tx.Query("SELECT created_at, workspace_id FROM workflows WHERE id = ?", {id});
    if (!st) return base::Fail(base::Wrap(st.error(), "lookup workflow {}", base::Quote(id)));
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "lookup workflow {}", base::Quote(id)));
    if (*row) {
      existing_created = st->Text(0);
      existing_workspace = st->OptText(1);
    }
  }
  // nullopt means keep the stored workspace. Registering again a workflow stored for "ws1" without
  // a workspace leaves it in "ws1"; for a new id the column becomes NULL, which
  // ListWorkflowsInScope offers to every workspace.
  std::optional<std::string> workspace =
      workspace_id ? std::optional(base::Trimmed(*workspace_id)) : existing_workspace;
  // A workflow already stored keeps its first creation time, also when its definition row has to
  // be inserted anew.
  if (existing_created) created = *existing_created;
  std::string updated = nowString();

  // An upsert changes the row in place, whereas INSERT OR REPLACE would delete it first and
  // disturb rows that refer to it. created_at is left out of the SET list, so it survives. The id
  // is also stored as the workflow_key.
  if (auto r = tx.Exec(
          "INSERT INTO workflows (id, workflow_key, source, workspace_id, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
          "workflow_key = excluded.workflow_key, source = excluded.source, "
          "workspace_id = excluded.workspace_id, updated_at = excluded.updated_at",
          {id, id, source, workspace, created, updated});
      !r) {
    return base::Fail(
        base::Wrap(r.error(), "register workflow {}: upsert workflow", base::Quote(id)));
  }
  // A blank description or icon is stored as NULL. As above, created_at is not updated on
  // conflict.
  if (auto r = tx.Exec(
          "INSERT INTO workflow_definitions (id, workflow_id, name, version, description, icon, "
          "definition, definition_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?) "
          "ON CONFLICT(id) DO UPDATE SET workflow_id = excluded.workflow_id, name = excluded.name, "
          "version = excluded.version, description = excluded.description, icon = excluded.icon, "
          "definition = excluded.definition, definition_json = excluded.definition_json, "
          "updated_at = excluded.updated_at",
          {id, id, def.name, def.version, nonBlank(def.description), nonBlank(def.icon), definition,
           *json, created, updated});
      !r) {
    return base::Fail(
        base::Wrap(r.error(), "register workflow {}: upsert definition", base::Quote(id)));
  }
  std::vector<std::string> phase_ids;
  for (size_t i = 0; i < def.phases.size(); ++i) {
    const PhaseDefinition& p = def.phases[i];
    phase_ids.push_back(p.id);
    // max_concurrency is the literal 1, so six columns take five parameters. sort_order is the
    // position in def.phases: three phases get 0, 1 and 2.
    if (auto r =
            tx.Exec("INSERT INTO workflow_phases (workflow_definition_id, id, name, agent_ref, "
                    "max_concurrency, sort_order) VALUES (?, ?, ?, ?, 1, ?) "
                    "ON CONFLICT(workflow_definition_id, id) DO UPDATE SET name = excluded.name, "
                    "agent_ref = excluded.agent_ref, max_concurrency = excluded.max_concurrency, "
                    "sort_order = excluded.sort_order",
                    {id, p.id, p.name, nonBlank(p.agent_ref), static_cast<int64_t>(i)});
        !r) {
      return base::Fail(base::Wrap(r.error(), "register workflow {}: insert phase {}",
                                   base::Quote(id), base::Quote(p.id)));
    }
  }
  // Phases are already written at this point, so a type's phase_id can name an existing row.
  // sort_order here is the position in this sorted id list.
  std::vector<std::string> type_ids = sortedArtifactIDs(def);
  for (size_t k = 0; k < type_ids.size(); ++k) {
    // The ids come from def itself, so at() finds each of them.
    const ArtifactSchema& t = def.artifacts.at(type_ids[k]);
    std::string schema = jsonschema::Dump(t.schema);
    if (auto r = tx.Exec(
            "INSERT INTO workflow_artifact_types (workflow_definition_id, id, label, phase_id, "
            "field_schema, parent_type_id, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?) "
            "ON CONFLICT(workflow_definition_id, id) DO UPDATE SET label = excluded.label, "
            "phase_id = excluded.phase_id, field_schema = excluded.field_schema, "
            "parent_type_id = excluded.parent_type_id, sort_order = excluded.sort_order",
            {id, type_ids[k], t.name, nonBlank(t.phase_id), schema, nonBlank(t.parent),
             static_cast<int64_t>(k)});
        !r) {
      return base::Fail(base::Wrap(r.error(), "register workflow {}: insert artifact type {}",
                                   base::Quote(id), base::Quote(type_ids[k])));
    }
  }
  // If "a", "b" and "c" are stored and the definition now has "a" and "c", this removes "b". Types
  // go before phases, so a dropped phase is removed after the types that pointed at it.
  if (auto st = deleteMissingProjectionRows(tx, id, "workflow_artifact_types", type_ids); !st) {
    return base::Fail(
        base::Wrap(st.error(), "register workflow {}: prune artifact types", base::Quote(id)));
  }
  if (auto st = deleteMissingProjectionRows(tx, id, "workflow_phases", phase_ids); !st) {
    return base::Fail(
        base::Wrap(st.error(), "register workflow {}: prune phases", base::Quote(id)));
  }
  return base::Ok();
}

base::Status SQLiteArtifactStore::RegisterWorkflow(const Ctx& ctx, const WorkflowDefinition& def,
                                                   const WorkflowDefinitionSource& source) {
  // Both checks run before the transaction opens, so bad input never takes a database lock.
  VM_RETURN_IF_ERROR(validateStoreWorkflowContract(def));
  VM_ASSIGN_OR_RETURN(std::string normal, normalizeWorkflowDefinitionSource(source));
  // Passing nullopt for the workspace keeps the one already stored, if any.
  return withTx(
      ctx, [&](Exec& tx) { return upsertWorkflowDefinitionTx(tx, normal, std::nullopt, def); });
}

base::Result<WorkflowDefinition> SQLiteArtifactStore::loadWorkflowDefinition(
    Exec& ex, const std::string& id_or_key) {
  return loadWorkflowDefinitionExecutor(ex, id_or_key);
}

// Takes an executor rather than a pool, so the same lookup serves a read connection and an open
// transaction, where it sees that transaction's own writes.
base::Result<WorkflowDefinition> loadWorkflowDefinitionExecutor(storage::Executor& ex,
                                                                const std::string& id_or_key) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "load workflow {}", base::Quote(id_or_key)));
  };
  auto st = ex.Query(
      "SELECT d.definition_json FROM workflow_definitions d JOIN workflows w ON w.id = "
      "d.workflow_id "
      "WHERE d.workflow_id = ? OR w.workflow_key = ? LIMIT 1",
      {id_or_key, id_or_key});
  if (!st) return fail(st.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  // Returned as it is, without the "load workflow" text that the other failures get.
  if (!*row) return base::Fail(ErrNotFound);
  std::string json = st->Text(0);
  return decodeWorkflowDefinition(json);
}

base::Result<WorkflowDefinition> SQLiteArtifactStore::GetWorkflow(const Ctx& ctx,
                                                                  const std::string& id_or_key) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn)
    return base::Fail(base::Wrap(conn.error(), "load workflow {}", base::Quote(id_or_key)));
  return loadWorkflowDefinitionExecutor(*conn, id_or_key);
}

base::Result<std::pair<WorkflowDefinition, WorkflowScope>>
SQLiteArtifactStore::GetWorkflowWithScope(const Ctx& ctx, const std::string& id_or_key) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "load workflow scope {}", base::Quote(id_or_key)));
  };
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  auto st = conn->Query(
      "SELECT d.definition_json, w.source, w.workspace_id FROM workflow_definitions d "
      "JOIN workflows w ON w.id = d.workflow_id WHERE d.workflow_id = ? OR w.workflow_key = ? "
      "LIMIT 1",
      {id_or_key, id_or_key});
  if (!st) return fail(st.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return base::Fail(ErrNotFound);
  std::string json = st->Text(0);
  WorkflowScope scope{st->Text(1), std::nullopt};
  // A blank workspace leaves scope.workspace_id unset, which marks a workflow that belongs to no
  // single workspace.
  std::string ws = base::Trimmed(st->Text(2));
  if (!ws.empty()) scope.workspace_id = ws;
  // Ends the query before decoding; the text needed from the row is already held in json and
  // scope.
  st = storage::Statement();
  VM_ASSIGN_OR_RETURN(WorkflowDefinition def, decodeWorkflowDefinition(json));
  return std::pair{std::move(def), std::move(scope)};
}

base::Result<std::vector<WorkflowDefinition>> SQLiteArtifactStore::ListWorkflowsInScope(
    const Ctx& ctx, const std::vector<std::string>& workspace_ids) {
  std::vector<storage::Param> params;
  // Blank ids are skipped: {" ws1 ", ""} leaves the single parameter "ws1". If none remain, only
  // workflows without a workspace are listed.
  for (const auto& raw : workspace_ids) {
    std::string id = base::Trimmed(raw);
    if (!id.empty()) params.emplace_back(id);
  }
  std::string sql =
      "SELECT d.definition_json FROM workflow_definitions d JOIN workflows w ON w.id = "
      "d.workflow_id "
      "WHERE w.workspace_id IS NULL";
  // The OR stands without parentheses because no AND follows it. Another condition added with AND
  // would bind tighter than this OR and need them.
  if (!params.empty())
    sql += " OR w.workspace_id IN (" + storage::Placeholders(params.size()) + ")";
  sql += " ORDER BY w.workflow_key ASC";
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list workflows in scope"));
  auto st = conn->Query(sql, std::span<const storage::Param>(params));
  if (!st) return base::Fail(base::Wrap(st.error(), "list workflows in scope"));
  std::vector<std::string> texts;
  // The rows are read to the end before decoding starts.
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list workflows in scope: rows"));
    texts.push_back(st->Text(0));
  }
  std::vector<WorkflowDefinition> out;
  for (const auto& json : texts) {
    // One stored definition that fails to decode fails the whole list; no partial result is
    // returned.
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def, decodeWorkflowDefinition(json));
    out.push_back(std::move(def));
  }
  return out;
}

// Applies no workspace filter, so the drafts of all workspaces are included, ordered by key.
base::Result<std::vector<WorkflowDefinition>> SQLiteArtifactStore::ListWorkflows(const Ctx& ctx) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list workflows"));
  auto st = conn->Query(
      "SELECT d.definition_json FROM workflow_definitions d JOIN workflows w ON w.id = "
      "d.workflow_id "
      "ORDER BY w.workflow_key ASC");
  if (!st) return base::Fail(base::Wrap(st.error(), "list workflows"));
  std::vector<std::string> texts;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list workflows: rows"));
    texts.push_back(st->Text(0));
  }
  std::vector<WorkflowDefinition> out;
  for (const auto& json : texts) {
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def, decodeWorkflowDefinition(json));
    out.push_back(std::move(def));
  }
  return out;
}

// ---- drafts ------------------------------------------------------------------

base::Status SQLiteArtifactStore::refuseDraftTakeover(Exec& tx, const std::string& workspace_id,
                                                      const std::string& workflow_id) {
  // A draft shares the rows keyed by its id; taking over a built-in's id, a
  // workflow offered everywhere or another workspace's draft would rewrite
  // what other workspaces' instances resolve.
  auto refuse = [&](std::string_view why) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: create workflow draft {}: {}", ErrConstraintViolation.message(),
                    base::Quote(workflow_id), why),
        ErrConstraintViolation));
  };
  // Tested against the built-in files rather than the table, so the id is refused even when that
  // workflow has no row yet.
  if (builtinWorkflowIDs().count(workflow_id)) return refuse("the id of a built-in workflow");
  // Matches on id or key, so two different rows can come back. The loop checks each one, and a
  // single foreign row is enough to refuse.
  auto st = tx.Query("SELECT workspace_id FROM workflows WHERE id = ? OR workflow_key = ?",
                     {workflow_id, workflow_id});
  if (!st)
    return base::Fail(base::Wrap(st.error(), "lookup workflow {}", base::Quote(workflow_id)));
  for (base::Status row : storage::Rows(*st)) {
    if (!row)
      return base::Fail(base::Wrap(row.error(), "lookup workflow {}", base::Quote(workflow_id)));
    auto ws = st->OptText(0);
    if (!ws) return refuse("registered for every workspace");
    // An exact comparison, so the caller has to pass the workspace id trimmed, as
    // CreateWorkflowDraft does. A row of the same workspace passes, and the upsert then updates
    // it.
    if (*ws != workspace_id) return refuse("registered for another workspace");
  }
  return base::Ok();
}

base::Result<WorkflowDesignerStoredWorkflow> SQLiteArtifactStore::CreateWorkflowDraft(
    const Ctx& ctx, const std::string& workspace_id, const WorkflowDefinition& def,
    const WorkflowDefinitionSource& source, const std::map<std::string, std::string>& files) {
  VM_RETURN_IF_ERROR(validateStoreWorkflowContract(def));
  VM_ASSIGN_OR_RETURN(std::string normal, normalizeWorkflowDefinitionSource(source));
  const std::string ws = base::Trimmed(workspace_id);
  const std::string id = base::Trimmed(def.id);
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    // Runs in the same transaction as the writes and before the first of them, so a refused draft
    // changes nothing.
    VM_RETURN_IF_ERROR(refuseDraftTakeover(tx, ws, id));
    if (auto st = upsertWorkflowDefinitionTx(tx, normal, ws, def); !st) {
      return base::Fail(mapStoreExecError(st.error()));
    }
    // One timestamp is shared by all the files of the draft.
    std::string now = nowString();
    for (const auto& [path, content] : files) {
      // A plain INSERT, not an upsert: a path the table refuses as a duplicate ends in
      // ErrConstraintViolation, and the rollback takes the definition back too.
      if (auto r = tx.Exec(
              "INSERT INTO workflow_files (workflow_id, path, content, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?)",
              {id, base::Trimmed(path), content, now, now});
          !r) {
        return base::Fail(mapStoreExecError(
            base::Wrap(r.error(), "create workflow draft: insert file {}", base::Quote(path))));
      }
    }
    return base::Ok();
  }));
  // Read after the commit, because the read pool can't see the rows of an open transaction on
  // another connection.
  return GetWorkflowDraft(ctx, workspace_id, def.id);
}

base::Status SQLiteArtifactStore::ReplaceWorkflowDraftDefinition(
    const Ctx& ctx, const std::string& workspace_id, const WorkflowDefinition& def,
    const WorkflowDefinitionSource& source) {
  VM_RETURN_IF_ERROR(validateStoreWorkflowContract(def));
  VM_ASSIGN_OR_RETURN(std::string normal, normalizeWorkflowDefinitionSource(source));
  const std::string ws = base::Trimmed(workspace_id);
  const std::string id = base::Trimmed(def.id);
  return withTx(ctx, [&](Exec& tx) -> base::Status {
    // Confirms that the draft exists in this workspace, so replacing never creates one. An id held
    // by another workspace gives ErrNotFound. The draft's files are left alone.
    auto st =
        tx.Query(std::string(kDraftSelect) + " WHERE w.workspace_id = ? AND w.id = ?", {ws, id});
    if (!st) return base::Fail(base::Wrap(st.error(), "scan workflow draft"));
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "scan workflow draft"));
    if (!*row) return base::Fail(ErrNotFound);
    // Ends the lookup before the upsert writes to the tables it was reading.
    st = storage::Statement();
    return upsertWorkflowDefinitionTx(tx, normal, ws, def);
  });
}

base::Result<std::vector<WorkflowDesignerStoredWorkflow>> SQLiteArtifactStore::ListWorkflowDrafts(
    const Ctx& ctx, const std::string& workspace_id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list workflow drafts"));
  // In SQL, NULL equals nothing, so workflows offered to every workspace don't appear among the
  // drafts.
  auto st = conn->Query(
      std::string(kDraftSelect) + " WHERE w.workspace_id = ? ORDER BY w.workflow_key ASC",
      {base::Trimmed(workspace_id)});
  if (!st) return base::Fail(base::Wrap(st.error(), "list workflow drafts"));
  std::vector<WorkflowDesignerStoredWorkflow> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list workflow drafts: rows"));
    out.push_back(scanDraft(*st));
  }
  return out;
}

base::Result<WorkflowDesignerStoredWorkflow> SQLiteArtifactStore::GetWorkflowDraft(
    const Ctx& ctx, const std::string& workspace_id, const std::string& id_or_key) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "get workflow draft {}", base::Quote(id_or_key)));
  };
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  std::string id = base::Trimmed(id_or_key);
  // The parentheses keep the workspace condition on both alternatives. AND binds tighter than OR,
  // so without them a matching workflow_key from another workspace would be returned.
  auto st =
      conn->Query(std::string(kDraftSelect) +
                      " WHERE w.workspace_id = ? AND (w.id = ? OR w.workflow_key = ?) LIMIT 1",
                  {base::Trimmed(workspace_id), id, id});
  if (!st) return fail(st.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return base::Fail(ErrNotFound);
  return scanDraft(*st);
}

base::Result<std::vector<WorkflowDesignerStoredFile>> SQLiteArtifactStore::ListWorkflowDraftFiles(
    const Ctx& ctx, const std::string& workflow_id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list workflow draft files"));
  auto st = conn->Query(std::string(kFileSelect) + " WHERE workflow_id = ? ORDER BY path ASC",
                        {base::Trimmed(workflow_id)});
  if (!st) return base::Fail(base::Wrap(st.error(), "list workflow draft files"));
  // An unknown workflow gives an empty list, not ErrNotFound.
  std::vector<WorkflowDesignerStoredFile> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list workflow draft files: rows"));
    out.push_back(scanFile(*st));
  }
  return out;
}

base::Result<WorkflowDesignerStoredFile> SQLiteArtifactStore::GetWorkflowDraftFile(
    const Ctx& ctx, const std::string& workflow_id, const std::string& path) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "get workflow draft file {}", base::Quote(path)));
  };
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return fail(conn.error());
  // The path is trimmed here just as it is when files are stored, so the same spelling finds the
  // row again.
  auto st = conn->Query(std::string(kFileSelect) + " WHERE workflow_id = ? AND path = ?",
                        {base::Trimmed(workflow_id), base::Trimmed(path)});
  if (!st) return fail(st.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return base::Fail(ErrNotFound);
  return scanFile(*st);
}

base::Result<WorkflowDesignerStoredFile> SQLiteArtifactStore::CreateWorkflowDraftFile(
    const Ctx& ctx, const std::string& workflow_id, const std::string& path,
    const std::string& content) {
  std::string now = nowString();
  // A single statement is its own transaction in SQLite, so withTx isn't needed. Once it returns,
  // the row is committed and the read below can see it.
  auto r =
      db_->Exec(ctx,
                "INSERT INTO workflow_files (workflow_id, path, content, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?)",
                {base::Trimmed(workflow_id), base::Trimmed(path), content, now, now});
  if (!r) {
    return base::Fail(mapStoreExecError(
        base::Wrap(r.error(), "create workflow draft file {}", base::Quote(path))));
  }
  return GetWorkflowDraftFile(ctx, workflow_id, path);
}

base::Result<WorkflowDesignerStoredFile> SQLiteArtifactStore::SaveWorkflowDraftFile(
    const Ctx& ctx, const std::string& workflow_id, const std::string& path,
    const std::string& content) {
  auto r = db_->Exec(ctx,
                     "UPDATE workflow_files SET content = ?, updated_at = ? "
                     "WHERE workflow_id = ? AND path = ?",
                     {content, nowString(), base::Trimmed(workflow_id), base::Trimmed(path)});
  if (!r) {
    return base::Fail(
        mapStoreExecError(base::Wrap(r.error(), "save workflow draft file {}", base::Quote(path))));
  }
  // An UPDATE that matches no row is not an error in SQLite, so a missing file shows only in this
  // count. Saving the same content again still counts the row.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return GetWorkflowDraftFile(ctx, workflow_id, path);
}

// ---- instances ---------------------------------------------------------------

base::Result<WorkflowInstance> SQLiteArtifactStore::CreateInstance(
    const Ctx& ctx, const std::string& workflow_id, const std::string& workspace_id) {
  if (workflow_id.empty())
    return base::Fail(base::Error::New("create instance: workflowID is required"));
  if (workspace_id.empty()) {
    return base::Fail(base::Error::New("create instance: workspaceID is required"));
  }
  // Made before the insert is known to succeed. If an active instance already exists, this id is
  // dropped and the read at the end returns the existing one.
  std::string id = newID("wfi");
  std::string now = nowString();
  // When two callers ask for the same pair, the first inserts its row. The second's insert is
  // refused, its callback still reports success, the transaction commits without a new row, and
  // both callers read the same instance.
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    auto r = tx.Exec(
        "INSERT INTO workflow_instances (id, workflow_id, workspace_id, config, created_at, "
        "updated_at) VALUES (?, ?, ?, NULL, ?, ?)",
        {id, workflow_id, workspace_id, now, now});
    if (!r) {
      base::Error mapped = mapStoreExecError(base::Wrap(r.error(), "create instance"));
      // Another active instance won, or the workflow or workspace is unknown:
      // the read below answers either way.
      if (base::Is(mapped, ErrConstraintViolation)) return base::Ok();
      return base::Fail(mapped);
    }
    return base::Ok();
  }));
  return GetInstanceByWorkspace(ctx, workflow_id, workspace_id);
}

// A deactivated instance is not returned, even though its row is still in the table.
base::Result<WorkflowInstance> SQLiteArtifactStore::GetInstance(const Ctx& ctx,
                                                                const std::string& id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "get workflow instance"));
  return getWorkflowInstanceExecutor(
      *conn, std::string(kInstanceSelect) + " WHERE id = ? AND deactivated_at IS NULL", {id});
}

base::Result<WorkflowInstance> SQLiteArtifactStore::GetInstanceByWorkspace(
    const Ctx& ctx, const std::string& workflow_id, const std::string& workspace_id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "get workflow instance"));
  return getWorkflowInstanceExecutor(*conn,
                                     std::string(kInstanceSelect) +
                                         " WHERE workflow_id = ? AND workspace_id = ? AND "
                                         "deactivated_at IS NULL",
                                     {workflow_id, workspace_id});
}

base::Result<std::vector<WorkflowInstance>> SQLiteArtifactStore::ListInstancesByWorkspace(
    const Ctx& ctx, const std::string& workspace_id) {
  if (workspace_id.empty())
    return base::Fail(base::Error::New("list instances: workspaceID is required"));
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list instances"));
  // The id breaks ties between instances created at the same time, so the order is the same on
  // every call.
  auto st = conn->Query(std::string(kInstanceSelect) +
                            " WHERE workspace_id = ? AND deactivated_at IS NULL "
                            "ORDER BY created_at ASC, id ASC",
                        {workspace_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "list instances"));
  std::vector<WorkflowInstance> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list instances: rows"));
    out.push_back(scanInstance(*st));
  }
  return out;
}

base::Result<WorkflowInstance> SQLiteArtifactStore::UpdateInstanceConfig(
    const base::Context& ctx, const std::string& instance_id,
    const WorkflowInstanceConfigPayload& payload) {
  if (base::TrimSpace(instance_id).empty()) {
    return base::Fail(base::Error::New("update instance config: instanceID is required"));
  }
  std::string id = base::Trimmed(instance_id);
  VM_ASSIGN_OR_RETURN(std::string config, MarshalWorkflowInstanceConfig(payload.project_scope));
  // A blank config is stored as NULL, the same value a new instance starts with.
  std::optional<std::string> stored = nonBlank(config);
  auto r = db_->Exec(ctx,
                     "UPDATE workflow_instances SET config = ?, updated_at = ? "
                     "WHERE id = ? AND deactivated_at IS NULL",
                     {stored, nowString(), id});
  if (!r) {
    return base::Fail(
        mapStoreExecError(base::Wrap(r.error(), "update instance config {}", base::Quote(id))));
  }
  // A missing instance and a deactivated one both end here, since the UPDATE matches active rows
  // only.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return GetInstance(ctx, id);
}

base::Status SQLiteArtifactStore::DeactivateInstance(const Ctx& ctx, const std::string& id) {
  if (id.empty()) return base::Fail(base::Error::New("deactivate instance: id is required"));
  // Marks the row instead of deleting it; the instance reads above filter on deactivated_at. A
  // second call matches nothing and gives ErrNotFound, so the first deactivation time is kept.
  auto r = db_->Exec(ctx,
                     "UPDATE workflow_instances SET deactivated_at = ? "
                     "WHERE id = ? AND deactivated_at IS NULL",
                     {nowString(), id});
  if (!r) {
    return base::Fail(
        mapStoreExecError(base::Wrap(r.error(), "deactivate instance {}", base::Quote(id))));
  }
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

// ---- workspace projects ------------------------------------------------------

base::Result<std::vector<WorkspaceProjectSummary>> SQLiteArtifactStore::ListWorkspaceProjects(
    const Ctx& ctx, const std::string& workspace_id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list workspace projects"));
  // Path breaks ties between projects with the same creation time.
  auto st = conn->Query(
      "SELECT id, name, path, kind, repo_root_path, can_git, can_worktrees, can_terminal, "
      "can_files FROM workspace_projects WHERE workspace_id = ? ORDER BY created_at ASC, path ASC",
      {base::Trimmed(workspace_id)});
  if (!st) return base::Fail(base::Wrap(st.error(), "list workspace projects"));
  std::vector<WorkspaceProjectSummary> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list workspace projects rows"));
    // Filled by position, so the SELECT list and the fields of WorkspaceProjectSummary must keep
    // the same order. repo_root_path may be NULL and stays optional; the four can_ columns are
    // integers, where anything but 0 means true.
    out.push_back(WorkspaceProjectSummary{st->Text(0), st->Text(1), st->Text(2), st->Text(3),
                                          st->OptText(4), st->Int64(5) != 0, st->Int64(6) != 0,
                                          st->Int64(7) != 0, st->Int64(8) != 0});
  }
  return out;
}

}  // namespace velmora::workflows
