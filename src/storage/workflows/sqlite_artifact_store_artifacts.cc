// Artifacts, display ids, audit events, claims, completion, relations, ready
// work, chat links and workflow agent runs of the SQLite workflow store.
#include <algorithm>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/hash.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/workflows/sqlite_artifact_store.h"
#include "storage/workflows/store_rows.h"
#include "workflows/artifact_schema.h"
#include "workflows/lifecycle.h"
#include "workflows/stored_definition.h"

namespace velmora::workflows {
namespace {

using storage::Param;

// Blank text becomes NULL on its way into a column: "  " gives nullopt, while " x " is kept with
// its spaces. Descriptions, phases and audit actors pass through here when they are written, so
// the same rule holds for inserts and updates.
std::optional<std::string> nullIfBlank(const std::string& s) {
  if (base::TrimSpace(s).empty()) return std::nullopt;
  return s;
}

// Stricter than nullIfBlank: whitespace counts as a value and just the empty string becomes
// nullopt. It serves the old and new payload text in "data" audit events.
std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The pointer refers into `def`, so it is good only while `def` lives and its status list stays
// unchanged. The first match wins if an id occurs twice. An unknown id gives nullptr, which
// UpdateArtifact, ClaimArtifact and CompleteArtifact turn into an error of their own.
const StatusDefinition* findStatus(const WorkflowDefinition& def, std::string_view id) {
  for (const auto& s : def.statuses.statuses) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// A status that the definition does not list counts as not terminal, so ClaimArtifact does not
// turn such an artifact away at its terminal check.
bool isTerminal(const WorkflowDefinition& def, std::string_view id) {
  const StatusDefinition* s = findStatus(def, id);
  return s && s->terminal;
}

bool hasPhase(const WorkflowDefinition& def, std::string_view id) {
  return std::any_of(def.phases.begin(), def.phases.end(),
                     [&](const PhaseDefinition& p) { return p.id == id; });
}

// ReadyArtifacts binds this list up to twice in one statement, for the artifact's own status and
// for its blockers, and its size sets the number of placeholders. Sorting and removing duplicates
// keeps the SQL short and its binding order stable: "done", "cancelled", "done" comes out as
// "cancelled", "done".
std::vector<std::string> terminalStatuses(const WorkflowDefinition& def) {
  std::vector<std::string> out;
  for (const auto& s : def.statuses.statuses) {
    if (s.terminal) out.push_back(s.id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Created and deleted events leave `fields` empty; updates name the changed fields. Callers build
// the event from a record they hold outside the table, so a deleted artifact can still be
// described after its row is gone.
ArtifactChangeEvent changeEvent(std::string_view type, const Artifact& a,
                                std::vector<std::string> fields = {}) {
  return ArtifactChangeEvent{std::string(type), a, std::move(fields)};
}

// Columns are read by position and must stay in the order of the SELECT in GetRelations. Column 4,
// the metadata, is optional because AddRelation stores NULL there.
ArtifactRelation scanRelation(const storage::Statement& st) {
  return ArtifactRelation{st.Text(0), st.Text(1),    st.Text(2),
                          st.Text(3), st.OptText(4), st.Text(5)};
}

// The positions match the SELECT in GetArtifactEvents. Field name, old value and new value are
// optional: a "created" event has none of them, and "relation_added" has no old value.
ArtifactEvent scanEvent(const storage::Statement& st) {
  return ArtifactEvent{st.Text(0),    st.Text(1),    st.Text(2),    st.Text(3),
                       st.OptText(4), st.OptText(5), st.OptText(6), st.Text(7)};
}

// Reads one row of kRunSelect by position and leaves `artifacts` empty. Those sit in a table of
// their own, so both callers fill them in afterwards from listRunArtifacts.
WorkflowAgentRun scanRun(const storage::Statement& st) {
  WorkflowAgentRun r;
  r.id = st.Text(0);
  r.chat_id = st.Text(1);
  r.status = st.Text(2);
  r.blocked_reason_code = st.OptText(3);
  r.blocked_reason_text = st.OptText(4);
  r.scope_snapshot = st.Text(5);
  r.summary = st.OptText(6);
  r.started_at = st.Text(7);
  r.last_activity_at = st.Text(8);
  r.completed_at = st.OptText(9);
  r.created_at = st.Text(10);
  r.updated_at = st.Text(11);
  return r;
}

// Shared by the read-back in CreateWorkflowAgentRun and by ListWorkflowAgentRuns, each adding its
// own WHERE. Adding or moving a column here means changing the indexes in scanRun as well.
constexpr const char* kRunSelect =
    "SELECT id, chat_id, status, blocked_reason_code, blocked_reason_text, scope_snapshot, "
    "summary, started_at, last_activity_at, completed_at, created_at, updated_at "
    "FROM workflow_agent_runs";

// Loads the artifacts of several runs with one query and groups them by run id, so a page of 20
// runs costs one extra query and not 20. A run without artifacts has no entry in the map; callers
// index it with [], which then yields an empty vector.
base::Result<std::map<std::string, std::vector<WorkflowAgentRunArtifact>>> listRunArtifacts(
    storage::Executor& ex, const std::vector<std::string>& run_ids) {
  std::map<std::string, std::vector<WorkflowAgentRunArtifact>> out;
  // With no ids there is nothing to look up, and the IN list below would have no placeholders.
  if (run_ids.empty()) return out;
  std::vector<Param> params(run_ids.begin(), run_ids.end());
  // CreateWorkflowAgentRun gives the artifacts of one run the same created_at, so within such a
  // run the artifact id decides the order, not the order in which the caller passed the ids.
  auto st = ex.Query(
      "SELECT run_id, artifact_id, link_type, created_at FROM "
      "workflow_agent_run_artifacts WHERE run_id IN (" +
          storage::Placeholders(run_ids.size()) + ") ORDER BY created_at ASC, artifact_id ASC",
      std::span<const Param>(params));
  if (!st) return base::Fail(base::Wrap(st.error(), "list workflow agent run artifacts"));
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list workflow agent run artifacts: rows"));
    WorkflowAgentRunArtifact a{st->Text(0), st->Text(1), st->Text(2), st->Text(3)};
    // The key is looked up before the move takes effect: std::move is just a cast, and `a` is
    // emptied inside push_back, after operator[] has used a.run_id.
    out[a.run_id].push_back(std::move(a));
  }
  return out;
}

// The workspace of a chat's session, or of an artifact's instance.
base::Result<std::string> oneText(storage::Executor& ex, const char* sql, const std::string& arg,
                                  std::string_view what) {
  // The SQL must take one parameter and select one text column; rows after the first are ignored.
  // Query failures are wrapped with `what` and the quoted argument, while a missing row gives the
  // plain ErrNotFound.
  auto st = ex.Query(sql, {arg});
  if (!st) return base::Fail(base::Wrap(st.error(), "{} {}", what, base::Quote(arg)));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "{} {}", what, base::Quote(arg)));
  if (!*row) return base::Fail(ErrNotFound);
  return st->Text(0);
}

}  // namespace

// ---- shared rows ---------------------------------------------------------------

WorkflowInstance scanInstance(const storage::Statement& st) {
  // Positional like the other scan functions, so the order must stay in step with the instance
  // SELECT that the caller passes on. Column 6 may be NULL.
  return WorkflowInstance{st.Text(0), st.Text(1), st.Text(2),   st.Text(3),
                          st.Text(4), st.Text(5), st.OptText(6)};
}

// The caller supplies the whole statement, which must select the columns scanInstance expects.
// CreateArtifact uses this to add "deactivated_at IS NULL", so a deactivated instance looks the
// same as a missing one: ErrNotFound. Just the first row is read.
base::Result<WorkflowInstance> getWorkflowInstanceExecutor(storage::Executor& ex,
                                                           const std::string& sql,
                                                           std::initializer_list<Param> args) {
  auto st = ex.Query(sql, args);
  if (!st) return base::Fail(base::Wrap(st.error(), "get workflow instance"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get workflow instance"));
  if (!*row) return base::Fail(ErrNotFound);
  return scanInstance(*st);
}

// The sixteen indexes follow kArtifactColumns, which the queries here select from a table aliased
// `a`. Parent, assignee and completion time are optional, so "no parent" stays distinct from a
// parent with an empty id.
Artifact scanArtifact(const storage::Statement& st) {
  Artifact a;
  a.id = st.Text(0);
  a.display_id = st.Text(1);
  a.workflow_instance_id = st.Text(2);
  a.workflow_id = st.Text(3);
  a.artifact_type = st.Text(4);
  a.parent_id = st.OptText(5);
  a.title = st.Text(6);
  a.description = st.Text(7);
  a.status = st.Text(8);
  a.priority = st.Int64(9);
  a.phase = st.Text(10);
  a.assignee = st.OptText(11);
  a.data = st.Text(12);
  a.created_at = st.Text(13);
  a.updated_at = st.Text(14);
  a.completed_at = st.OptText(15);
  return a;
}

// Works on whatever executor it is given. On a write transaction it sees that transaction's own
// uncommitted changes; on a read pool connection it sees committed rows. The write methods rely on
// the first to check and change one consistent state. No row gives the plain ErrNotFound.
base::Result<Artifact> getArtifactExecutor(storage::Executor& ex, const std::string& id) {
  auto st = ex.Query(std::string("SELECT ") + kArtifactColumns + " FROM artifacts a WHERE a.id = ?",
                     {id});
  if (!st) return base::Fail(base::Wrap(st.error(), "get artifact {}", base::Quote(id)));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "get artifact {}", base::Quote(id)));
  if (!*row) return base::Fail(ErrNotFound);
  return scanArtifact(*st);
}

// The statement must select kArtifactColumns, because scanArtifact reads by position. No rows is a
// success with an empty vector. A failure halfway through drops the rows read so far and returns
// the error, so a caller does not mistake a partial list for a full one.
base::Result<std::vector<Artifact>> listArtifactsExecutor(storage::Executor& ex,
                                                          const std::string& sql,
                                                          const std::vector<Param>& args) {
  auto st = ex.Query(sql, std::span<const Param>(args));
  if (!st) return base::Fail(base::Wrap(st.error(), "list artifacts"));
  std::vector<Artifact> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "list artifacts: rows"));
    out.push_back(scanArtifact(*st));
  }
  return out;
}

// Builds the WHERE clause step by step. Each "?" is added together with its argument, so the order
// of `args` stays the order of the placeholders; a new filter has to add both in the same place.
// Filter values are bound and not written into the SQL text.
base::Result<std::vector<Artifact>> queryArtifactsExecutor(storage::Executor& ex,
                                                           const ArtifactQuery& q) {
  if (q.instance_id.empty()) {
    return base::Fail(base::Error::New("query artifacts: instanceID is required"));
  }
  std::string sql = std::string("SELECT ") + kArtifactColumns +
                    " FROM artifacts a WHERE a.workflow_instance_id = ?";
  std::vector<Param> args{q.instance_id};
  if (!q.artifact_type.empty()) {
    sql += " AND a.artifact_type = ?";
    args.emplace_back(q.artifact_type);
  }
  // Three cases: an unset parent_id means no filter, a set but blank one asks for top-level
  // artifacts, and other text asks for the children of that parent. "= NULL" matches no row in
  // SQL, hence the separate IS NULL. The assignee filter below works the same way, with blank
  // meaning unassigned.
  if (q.parent_id) {
    std::string p = base::Trimmed(*q.parent_id);
    if (p.empty()) {
      sql += " AND a.parent_id IS NULL";
    } else {
      sql += " AND a.parent_id = ?";
      args.emplace_back(p);
    }
  }
  if (q.status) {
    sql += " AND a.status = ?";
    args.emplace_back(base::Trimmed(*q.status));
  }
  if (q.phase) {
    sql += " AND a.phase = ?";
    args.emplace_back(base::Trimmed(*q.phase));
  }
  if (q.assignee) {
    std::string as = base::Trimmed(*q.assignee);
    if (as.empty()) {
      sql += " AND a.assignee IS NULL";
    } else {
      sql += " AND a.assignee = ?";
      args.emplace_back(as);
    }
  }
  // Lower priority numbers come first, and older artifacts come first among equals.
  sql += " ORDER BY a.priority ASC, a.created_at ASC";
  if (q.limit > 0) {
    sql += " LIMIT ?";
    args.emplace_back(q.limit);
  } else if (q.offset > 0) {
    // SQLite accepts OFFSET only after a LIMIT, and a negative limit means no limit. With limit 0
    // and offset 20 the statement ends in "LIMIT -1 OFFSET ?" and returns everything after the
    // first 20 rows. With neither set, no LIMIT is added at all.
    sql += " LIMIT -1";
  }
  if (q.offset > 0) {
    sql += " OFFSET ?";
    args.emplace_back(q.offset);
  }
  return listArtifactsExecutor(ex, sql, args);
}

// Writes the mutable columns in one go, so the record must be complete: start from the stored row
// and change fields on that copy, or the other columns are overwritten. Identity, type, parent and
// creation time are not touched. An id without a row still returns Ok, which is why the callers
// read the artifact first in the same transaction. The error is returned bare; callers wrap and
// map it.
base::Status writeArtifactSnapshot(storage::Executor& ex, const Artifact& a) {
  auto r = ex.Exec(
      "UPDATE artifacts SET title = ?, description = ?, status = ?, priority = ?, phase = ?, "
      "assignee = ?, data = ?, updated_at = ?, completed_at = ? WHERE id = ?",
      {a.title, nullIfBlank(a.description), a.status, a.priority, nullIfBlank(a.phase), a.assignee,
       a.data, a.updated_at, a.completed_at, a.id});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Must run on the transaction that makes the change, so that the change and its audit row are
// committed or rolled back together. Unlike writeArtifactSnapshot it wraps and maps its own error,
// and callers pass that on as it is.
base::Status insertArtifactEvent(storage::Executor& ex, const ArtifactEvent& e) {
  auto r = ex.Exec(
      "INSERT INTO artifact_events (id, artifact_id, event_type, actor, field_name, old_value, "
      "new_value, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {e.id, e.artifact_id, e.event_type, nullIfBlank(e.actor), e.field_name, e.old_value,
       e.new_value, e.created_at});
  if (!r) return base::Fail(mapStoreExecError(base::Wrap(r.error(), "insert artifact event")));
  return base::Ok();
}

// std::set iterates in order, so the list is alphabetical whatever the order of the edits:
// "status" then "completed_at" gives {"completed_at", "status"}. The lists written out in
// ClaimArtifact and CompleteArtifact keep the same order.
std::vector<std::string> sortedChangedFields(const std::set<std::string>& fields) {
  return std::vector<std::string>(fields.begin(), fields.end());
}

// Hashes the five parts joined by NUL bytes. The separator keeps the parts apart: without it, type
// "ab" with title "c" would give the same text as type "a" with title "bc".
std::string displayIDHash(const std::string& type, const std::string& title,
                          const std::string& description, const std::string& instant,
                          const std::string& workspace_id) {
  std::string text;
  for (const std::string* part : {&type, &title, &description, &instant, &workspace_id}) {
    // A separator goes before each part but the first, even when what came before is empty.
    // Testing text.empty() alone would skip the separator after an empty type. The parts are
    // compared by address, so two parts with equal text are still told apart.
    if (!text.empty() || part != &type) text.push_back('\0');
    text += *part;
  }
  return base::Sha256Hex(text);
}

// Takes the shortest free prefix of the digest, starting at six characters. For type "task" and
// digest "3fa9c1d2..." it tries "task-3fa9c1", then "task-3fa9c1d" if that is taken, and so on. An
// empty type gives the digits without a dash. If `taken` says yes to everything, the full digest
// comes back although it was reported as taken, so the caller must be ready for that.
std::string generateDisplayID(const std::string& type, const std::string& digest,
                              const std::function<bool(const std::string&)>& taken) {
  auto candidate = [&](size_t n) {
    std::string digits = digest.substr(0, n);
    return type.empty() ? digits : type + "-" + digits;
  };
  for (size_t n = 6; n <= digest.size(); ++n) {
    std::string c = candidate(n);
    if (!taken(c)) return c;
  }
  return candidate(digest.size());
}

// ---- artifacts -------------------------------------------------------------------

base::Result<Artifact> SQLiteArtifactStore::CreateArtifact(const Ctx& ctx,
                                                           const std::string& instance_id,
                                                           const CreateArtifactParams& params) {
  // These checks need no database, so bad input is turned away before a connection or the write
  // lock is taken.
  if (instance_id.empty())
    return base::Fail(base::Error::New("create artifact: instanceID is required"));
  if (params.artifact_type.empty()) {
    return base::Fail(base::Error::New("create artifact: artifact type is required"));
  }
  if (base::TrimSpace(params.title).empty()) {
    return base::Fail(base::Error::New("create artifact: title is required"));
  }
  // Declared outside the lambda because it is still needed after the commit, for the change event
  // and the return value. If the transaction fails, the macro returns early and the half-filled
  // record goes nowhere.
  Artifact record;
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    // The instance, its definition and the parent are read on the write transaction, so what is
    // checked here is still true when the row is inserted.
    VM_ASSIGN_OR_RETURN(
        WorkflowInstance inst,
        getWorkflowInstanceExecutor(
            tx, std::string(kInstanceSelect) + " WHERE id = ? AND deactivated_at IS NULL",
            {instance_id}));
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def,
                        loadWorkflowDefinitionExecutor(tx, inst.workflow_id));
    auto type_it = def.artifacts.find(params.artifact_type);
    if (type_it == def.artifacts.end()) {
      return base::Fail(base::Errorf("create artifact: unknown artifact type {}",
                                     base::Quote(params.artifact_type)));
    }
    const ArtifactSchema& type = type_it->second;
    std::optional<std::string> parent_id;
    // A blank parent id counts as no parent. That satisfies a type without a parent and fails a
    // type that needs one.
    std::string p = params.parent_id ? base::Trimmed(*params.parent_id) : "";
    if (!type.parent.empty()) {
      if (p.empty()) {
        return base::Fail(
            base::Errorf("create artifact: artifact type {} requires a parent of type {}",
                         base::Quote(type.id), base::Quote(type.parent)));
      }
      // A type that names a parent type needs an existing artifact of exactly that type in the
      // same instance. So with "task" under "epic", an epic of another instance is refused, and so
      // is a story of this one.
      VM_ASSIGN_OR_RETURN(Artifact parent, getArtifactExecutor(tx, p));
      if (parent.workflow_instance_id != inst.id) {
        return base::Fail(base::Errorf(
            "create artifact: parent artifact {} belongs to a different workflow instance",
            base::Quote(parent.id)));
      }
      if (parent.artifact_type != type.parent) {
        return base::Fail(base::Errorf(
            "create artifact: parent artifact type {} does not match required parent {}",
            base::Quote(parent.artifact_type), base::Quote(type.parent)));
      }
      parent_id = p;
    } else if (!p.empty()) {
      return base::Fail(base::Errorf("create artifact: artifact type {} does not support a parent",
                                     base::Quote(type.id)));
    }
    // The payload is first decoded as a JSON object, and its normalized text is what gets
    // validated and stored. UpdateArtifact compares normalized text with the stored text, so
    // storing the raw input here would make unchanged data look changed later.
    auto decoded = decodeJSONObject(params.data);
    if (!decoded) return base::Fail(payloadFailure(decoded.error()));
    if (auto v = ValidateArtifactDataDetailed(decoded->normalized, type); !v) {
      return base::Fail(payloadFailure(v.error()));
    }
    std::string phase = base::Trimmed(params.phase);
    // A blank phase falls back to the one of the artifact type. The check below runs on the
    // result, so a type that names a phase missing from the definition fails here too.
    if (phase.empty()) phase = type.phase_id;
    if (!hasPhase(def, phase)) {
      return base::Fail(base::Errorf("create artifact: unknown phase {}", base::Quote(phase)));
    }
    // One reading of the clock serves the timestamps and the display id, so created_at, updated_at
    // and the hashed instant describe the same moment. The hash uses the nanosecond text so that
    // artifacts with equal type, title and description can still get different digests.
    auto instant = now_();
    std::string now = nowStringAt(instant);
    record.id = newID("art");
    // Each candidate is looked up on its own (the ids are indexed): reading
    // every id of the type made each create slower than the last. The type
    // stays a bound value: it may come from a user's draft.
    base::Status looked = base::Ok();
    auto taken = [&](const std::string& candidate) {
      // After a failed lookup the answer is "taken" without another query. generateDisplayID has
      // no way to report an error, so it runs through the remaining lengths cheaply, and the check
      // after the call returns the stored error in place of the unusable id.
      if (!looked) return true;
      auto st = tx.Query("SELECT 1 FROM artifacts WHERE display_id = ?", {candidate});
      if (!st) {
        looked = base::Fail(base::Wrap(st.error(), "look up a display ID"));
        return true;
      }
      auto row = st->Step();
      if (!row) {
        looked = base::Fail(base::Wrap(row.error(), "look up a display ID"));
        return true;
      }
      return *row;
    };
    record.display_id =
        generateDisplayID(params.artifact_type,
                          displayIDHash(params.artifact_type, params.title, params.description,
                                        base::FormatTimeTextNano(instant), inst.workspace_id),
                          taken);
    VM_RETURN_IF_ERROR(looked);
    record.workflow_instance_id = inst.id;
    record.workflow_id = inst.workflow_id;
    record.artifact_type = params.artifact_type;
    record.parent_id = parent_id;
    record.title = params.title;
    record.description = params.description;
    // The first status marked initial wins. A caller cannot choose the status of a new artifact;
    // it has to move it with a later update, claim or completion.
    for (const auto& s : def.statuses.statuses) {
      if (s.initial) {
        record.status = s.id;
        break;
      }
    }
    record.priority = params.priority;
    record.phase = phase;
    record.data = decoded->normalized;
    record.created_at = now;
    record.updated_at = now;
    // The lookup wraps the open transaction, so the lifecycle rules see the same rows as the
    // checks above. They run on the finished record and before the INSERT, so a refusal leaves
    // nothing behind.
    ExecutorLifecycleLookup lookup(tx);
    VM_RETURN_IF_ERROR(validateCreateLifecycle(ctx, lookup, &def, record));
    auto r = tx.Exec(
        "INSERT INTO artifacts (id, display_id, workflow_instance_id, workflow_id, artifact_type, "
        "parent_id, title, description, status, priority, phase, assignee, data, created_at, "
        "updated_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {record.id, record.display_id, record.workflow_instance_id, record.workflow_id,
         record.artifact_type, record.parent_id, record.title, nullIfBlank(record.description),
         record.status, record.priority, nullIfBlank(record.phase), record.assignee, record.data,
         record.created_at, record.updated_at, record.completed_at});
    if (!r)
      return base::Fail(
          mapStoreExecError(base::Wrap(r.error(), "create artifact: insert artifact")));
    return insertArtifactEvent(
        tx, ArtifactEvent{newID("evt"), record.id, "created", "system", std::nullopt, std::nullopt,
                          std::nullopt, nowString()});
  }));
  // Reached only after the commit, since a failed transaction has already returned. A listener
  // that reads the artifact on hearing of it will therefore find it, even through the read pool,
  // which sees committed rows only.
  emitChangeEvents(ctx, {changeEvent(kArtifactCreated, record)});
  return record;
}

base::Result<Artifact> SQLiteArtifactStore::GetArtifact(const Ctx& ctx, const std::string& id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "get artifact {}", base::Quote(id)));
  return getArtifactExecutor(*conn, id);
}

base::Result<std::vector<Artifact>> SQLiteArtifactStore::QueryArtifacts(const Ctx& ctx,
                                                                        const ArtifactQuery& q) {
  // Checked here as well as in queryArtifactsExecutor, so that a missing instance id does not cost
  // a pooled connection.
  if (q.instance_id.empty()) {
    return base::Fail(base::Error::New("query artifacts: instanceID is required"));
  }
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list artifacts"));
  return queryArtifactsExecutor(*conn, q);
}

// An empty artifact type adds no filter, so it lists the artifacts of the whole instance, in
// priority order and without a limit.
base::Result<std::vector<Artifact>> SQLiteArtifactStore::ListArtifacts(
    const Ctx& ctx, const std::string& instance_id, const std::string& artifact_type) {
  ArtifactQuery q;
  q.instance_id = instance_id;
  q.artifact_type = artifact_type;
  return QueryArtifacts(ctx, q);
}

// Applies the set fields to a copy of the stored artifact, collecting an audit event and a field
// name for each real difference, then validates the result as a whole and writes it. Order
// matters: nothing is written until the last check has passed. An update that changes nothing
// still stores a new updated_at but raises no change event.
base::Result<Artifact> SQLiteArtifactStore::UpdateArtifact(const Ctx& ctx, const std::string& id,
                                                           const UpdateArtifactParams& params) {
  Artifact next;
  std::set<std::string> changed;
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    VM_ASSIGN_OR_RETURN(Artifact stored, getArtifactExecutor(tx, id));
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def,
                        loadWorkflowDefinitionExecutor(tx, stored.workflow_id));
    auto type_it = def.artifacts.find(stored.artifact_type);
    if (type_it == def.artifacts.end()) {
      return base::Fail(base::Errorf("update artifact {}: unknown artifact type {}",
                                     base::Quote(id), base::Quote(stored.artifact_type)));
    }
    // `stored` stays untouched as the old state for comparisons, audit events and the lifecycle
    // check, while edits go to `next`.
    next = stored;
    next.updated_at = nowString();
    std::vector<ArtifactEvent> events;
    // Events are collected and not inserted at once, because a later field may still be refused.
    // One update can produce several: a new title and a new priority give two audit rows but one
    // change event naming both fields.
    auto field_event = [&](const char* type, const char* field, std::optional<std::string> old_v,
                           std::optional<std::string> new_v) {
      events.push_back(ArtifactEvent{newID("evt"), stored.id, type, "system", std::string(field),
                                     std::move(old_v), std::move(new_v), nowString()});
    };
    if (params.title && *params.title != stored.title) {
      field_event("field_updated", "title", stored.title, *params.title);
      next.title = *params.title;
      changed.insert("title");
    }
    // Description, priority, phase and assignee count as changes too, so a
    // board that shows them hears of the update.
    if (params.description && *params.description != stored.description) {
      field_event("field_updated", "description", stored.description, *params.description);
      next.description = *params.description;
      changed.insert("description");
    }
    if (params.priority && *params.priority != stored.priority) {
      field_event("field_updated", "priority", std::to_string(stored.priority),
                  std::to_string(*params.priority));
      next.priority = *params.priority;
      changed.insert("priority");
    }
    if (params.phase && *params.phase != stored.phase) {
      if (!hasPhase(def, *params.phase)) {
        return base::Fail(base::Errorf("update artifact {}: unknown phase {}", base::Quote(id),
                                       base::Quote(*params.phase)));
      }
      field_event("field_updated", "phase", nullIfBlank(stored.phase), *params.phase);
      next.phase = *params.phase;
      changed.insert("phase");
    }
    if (params.assignee) {
      // A blank assignee means unassign. An unset stored assignee compares as "", so clearing an
      // artifact that nobody holds is no change. The result is stored as NULL, which is what the
      // "assignee IS NULL" filter of queryArtifactsExecutor looks for.
      std::string as = base::Trimmed(*params.assignee);
      if (as != stored.assignee.value_or("")) {
        next.assignee = as.empty() ? std::nullopt : std::optional(as);
        field_event("field_updated", "assignee", stored.assignee, next.assignee);
        changed.insert("assignee");
      }
    }
    if (params.status && *params.status != stored.status) {
      const StatusDefinition* s = findStatus(def, *params.status);
      if (!s) {
        return base::Fail(base::Errorf("update artifact {}: unknown status {}", base::Quote(id),
                                       base::Quote(*params.status)));
      }
      // A status change has its own event type, unlike the "field_updated" of the other fields, so
      // the audit trail can tell the two apart.
      field_event("status_changed", "status", stored.status, *params.status);
      next.status = *params.status;
      // Completion time follows the status: entering a terminal status sets it to this update's
      // timestamp, and moving to a non-terminal one clears it, so a reopened artifact does not
      // keep an old time. "completed_at" is reported with the status in either case.
      next.completed_at = s->terminal ? std::optional(next.updated_at) : std::nullopt;
      changed.insert("status");
      changed.insert("completed_at");
    }
    if (params.data) {
      auto decoded = decodeJSONObject(*params.data);
      if (!decoded) return base::Fail(payloadFailure(decoded.error()));
      // The comparison uses normalized text, so a payload that differs just in ways that
      // normalizing removes produces no audit event and no change.
      if (decoded->normalized != stored.data) {
        field_event("field_updated", "data", nullIfEmpty(stored.data),
                    nullIfEmpty(decoded->normalized));
        next.data = decoded->normalized;
        changed.insert("data");
      }
    }
    // Always re-validated: the schema may have changed since the data was stored.
    if (auto v = ValidateArtifactDataDetailed(next.data, type_it->second); !v) {
      return base::Fail(payloadFailure(v.error()));
    }
    ExecutorLifecycleLookup lookup(tx);
    // The rules get both states, since whether a move is allowed can depend on where the artifact
    // comes from.
    VM_RETURN_IF_ERROR(validateUpdateLifecycle(ctx, lookup, &def, stored, next));
    if (auto w = writeArtifactSnapshot(tx, next); !w) {
      return base::Fail(
          mapStoreExecError(base::Wrap(w.error(), "update artifact {}", base::Quote(id))));
    }
    for (const auto& e : events) VM_RETURN_IF_ERROR(insertArtifactEvent(tx, e));
    return base::Ok();
  }));
  if (!changed.empty()) {
    emitChangeEvents(ctx, {changeEvent(kArtifactUpdated, next, sortedChangedFields(changed))});
  }
  return next;
}

base::Status SQLiteArtifactStore::DeleteArtifact(const Ctx& ctx, const std::string& id) {
  Artifact before;
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    // Read first so that the change event can carry the artifact as it was. An unknown id ends
    // here with ErrNotFound. No audit event is written for a deletion.
    VM_ASSIGN_OR_RETURN(before, getArtifactExecutor(tx, id));
    auto r = tx.Exec("DELETE FROM artifacts WHERE id = ?", {id});
    if (!r)
      return base::Fail(
          mapStoreExecError(base::Wrap(r.error(), "delete artifact {}", base::Quote(id))));
    if (r->rows_affected == 0) return base::Fail(ErrNotFound);
    return base::Ok();
  }));
  emitChangeEvents(ctx, {changeEvent(kArtifactDeleted, before)});
  return base::Ok();
}

// ---- claims and completion ---------------------------------------------------------

base::Result<Artifact> SQLiteArtifactStore::ClaimArtifact(const Ctx& ctx, const std::string& id,
                                                          const std::string& assignee) {
  // A claim needs a name, because an artifact without an assignee is one that others may still
  // claim. The checks come before the transaction, so a bad call does not hold up other writers.
  if (id.empty()) return base::Fail(base::Error::New("claim artifact: id is required"));
  if (base::TrimSpace(assignee).empty()) {
    return base::Fail(base::Error::New("claim artifact: assignee is required"));
  }
  Artifact next;
  std::vector<std::string> fields;
  // Immediate: the write lock before the assignee is read, so of two claims
  // at once the second reads the first one's assignee.
  VM_RETURN_IF_ERROR(withTx(
      ctx,
      [&](Exec& tx) -> base::Status {
        VM_ASSIGN_OR_RETURN(Artifact stored, getArtifactExecutor(tx, id));
        VM_ASSIGN_OR_RETURN(WorkflowDefinition def,
                            loadWorkflowDefinitionExecutor(tx, stored.workflow_id));
        if (isTerminal(def, stored.status)) {
          return base::Fail(
              base::Errorf("claim artifact {}: artifact is already terminal", base::Quote(id)));
        }
        // Somebody else's claim is refused, whatever the non-terminal status. An empty stored
        // assignee counts as unclaimed. The names are compared exactly, so case and spaces matter.
        if (stored.assignee && !stored.assignee->empty() && *stored.assignee != assignee) {
          return base::Fail(ErrArtifactAlreadyClaimed);
        }
        // Claiming again what one already holds succeeds without a write: `fields` stays empty, so
        // there is no audit row, no new updated_at and no change event. That lets a caller repeat
        // a claim after a lost reply. An artifact assigned to the caller but still in another
        // status goes on to the full claim.
        if (stored.assignee && *stored.assignee == assignee && stored.status == "in_progress") {
          next = stored;
          return base::Ok();
        }
        // The status name is fixed here, so a definition that does not declare it cannot support
        // claims. Without this check the artifact would end up in a status its own workflow does
        // not know.
        if (!findStatus(def, "in_progress")) {
          return base::Fail(base::Errorf(
              "claim artifact {}: workflow {} is missing required status {}", base::Quote(id),
              base::Quote(stored.workflow_id), base::Quote("in_progress")));
        }
        next = stored;
        next.assignee = assignee;
        next.status = "in_progress";
        next.updated_at = nowString();
        next.completed_at.reset();
        ExecutorLifecycleLookup lookup(tx);
        // Runs after assignee and status are set, and may alter `next`: the comparison further
        // down finds out whether the payload was changed along the way. It has to come before the
        // write, or such changes would not reach the row.
        VM_RETURN_IF_ERROR(applyClaimLifecycle(ctx, lookup, &def, stored, next));
        if (auto w = writeArtifactSnapshot(tx, next); !w) {
          return base::Fail(
              mapStoreExecError(base::Wrap(w.error(), "claim artifact {}", base::Quote(id))));
        }
        // The claimer is recorded as the actor, while the event's field is the status. For an
        // artifact in "open" claimed by "ann" the row reads: claimed, ann, status, open,
        // in_progress.
        VM_RETURN_IF_ERROR(insertArtifactEvent(
            tx, ArtifactEvent{newID("evt"), id, "claimed", assignee, std::string("status"),
                              stored.status, std::string("in_progress"), nowString()}));
        fields = {"assignee", "status"};
        // A payload change made by the lifecycle step is recorded as a separate event with
        // "system" as the actor, since the claimer did not ask for it.
        if (next.data != stored.data) {
          VM_RETURN_IF_ERROR(insertArtifactEvent(
              tx, ArtifactEvent{newID("evt"), id, "field_updated", "system", std::string("data"),
                                nullIfEmpty(stored.data), nullIfEmpty(next.data), nowString()}));
          fields = {"assignee", "data", "status"};
        }
        return base::Ok();
      },
      storage::TxLock::kImmediate));
  if (!fields.empty()) emitChangeEvents(ctx, {changeEvent(kArtifactUpdated, next, fields)});
  return next;
}

// Completes the artifact together with whatever else the lifecycle rules return, in one
// transaction, so a failure on one record undoes them all. Completing an artifact that is already
// completed returns it unchanged, with no audit row or change event.
base::Result<Artifact> SQLiteArtifactStore::CompleteArtifact(const Ctx& ctx,
                                                             const std::string& id) {
  if (id.empty()) return base::Fail(base::Error::New("complete artifact: id is required"));
  Artifact result;
  std::vector<ArtifactChangeEvent> events;
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    VM_ASSIGN_OR_RETURN(Artifact stored, getArtifactExecutor(tx, id));
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def,
                        loadWorkflowDefinitionExecutor(tx, stored.workflow_id));
    if (!findStatus(def, "completed")) {
      return base::Fail(
          base::Errorf("complete artifact {}: workflow {} is missing required status {}",
                       base::Quote(id), base::Quote(stored.workflow_id), base::Quote("completed")));
    }
    // Checks for the status "completed" itself and not for any terminal status. An artifact in
    // another terminal status, such as a cancelled one, goes on to the lifecycle rules, which
    // decide.
    if (stored.status == "completed") {
      result = stored;
      return base::Ok();
    }
    std::string now = nowString();
    ExecutorLifecycleLookup lookup(tx);
    // The result is a list of full records ready to be written, and can hold artifacts other than
    // the requested one. They share the one timestamp passed in.
    VM_ASSIGN_OR_RETURN(std::vector<Artifact> records,
                        resolveCompletionLifecycle(ctx, lookup, &def, stored, now));
    for (const Artifact& rec : records) {
      // The row is read again for its present status, which the audit event needs as the old
      // value. `rec` already carries the new state, and an earlier pass of this loop may have
      // changed the row. A record whose row is missing fails here and does not slip through the
      // UPDATE unnoticed.
      VM_ASSIGN_OR_RETURN(Artifact current, getArtifactExecutor(tx, rec.id));
      if (auto w = writeArtifactSnapshot(tx, rec); !w) {
        return base::Fail(
            mapStoreExecError(base::Wrap(w.error(), "complete artifact {}", base::Quote(rec.id))));
      }
      VM_RETURN_IF_ERROR(insertArtifactEvent(
          tx, ArtifactEvent{newID("evt"), rec.id, "completed", "system", std::string("status"),
                            current.status, std::string("completed"), nowString()}));
      events.push_back(changeEvent(kArtifactUpdated, rec, {"completed_at", "status"}));
      // Of the records written, the caller gets back the one it asked for; the others are reported
      // through their change events, in the order in which they were written.
      if (rec.id == id) result = rec;
    }
    return base::Ok();
  }));
  // Sent as one batch after the commit, so listeners do not hear of a completion that was rolled
  // back.
  emitChangeEvents(ctx, std::move(events));
  return result;
}

// ---- relations and events ------------------------------------------------------------

base::Status SQLiteArtifactStore::AddRelation(const Ctx& ctx, const std::string& source_id,
                                              const std::string& target_id,
                                              const std::string& relation_type) {
  if (base::TrimSpace(source_id).empty() || base::TrimSpace(target_id).empty()) {
    return base::Fail(base::Error::New("add relation: sourceID and targetID are required"));
  }
  if (base::TrimSpace(relation_type).empty()) {
    return base::Fail(base::Error::New("add relation: relationType is required"));
  }
  // Tested on the ids alone, before the database is involved. A blocking relation to itself would
  // keep an artifact out of the ready list until it was finished.
  if (source_id == target_id) {
    return base::Fail(base::Error::New("add relation: self-relations are not allowed"));
  }
  Artifact source;
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    VM_ASSIGN_OR_RETURN(source, getArtifactExecutor(tx, source_id));
    VM_ASSIGN_OR_RETURN(Artifact target, getArtifactExecutor(tx, target_id));
    // Relations stay within one instance. The workflow check that follows matters because the
    // allowed relation types are taken from the source's definition, and that has to be the
    // target's definition too.
    if (source.workflow_instance_id != target.workflow_instance_id) {
      return base::Fail(
          base::Error::New("add relation: artifacts must belong to the same workflow instance"));
    }
    if (source.workflow_id != target.workflow_id) {
      return base::Fail(
          base::Error::New("add relation: artifacts must belong to the same workflow"));
    }
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def,
                        loadWorkflowDefinitionExecutor(tx, source.workflow_id));
    auto types = def.relation_types.AllTypes();
    if (std::find(types.begin(), types.end(), relation_type) == types.end()) {
      return base::Fail(ErrInvalidRelationType);
    }
    auto r = tx.Exec(
        "INSERT INTO artifact_relations (id, source_id, target_id, relation_type, metadata, "
        "created_at) VALUES (?, ?, ?, ?, NULL, ?)",
        {newID("rel"), source_id, target_id, relation_type, nowString()});
    if (!r) return base::Fail(mapStoreExecError(base::Wrap(r.error(), "add relation")));
    // The audit row is written for the source alone, with type and target joined: a "blocks"
    // relation to "art_2" is stored as "blocks:art_2". The change event after the commit likewise
    // names the source and not the target.
    return insertArtifactEvent(tx,
                               ArtifactEvent{newID("evt"), source_id, "relation_added", "system",
                                             std::string("relation_type"), std::nullopt,
                                             relation_type + ":" + target_id, nowString()});
  }));
  emitChangeEvents(ctx, {changeEvent(kArtifactUpdated, source, {"relations"})});
  return base::Ok();
}

base::Result<std::vector<ArtifactRelation>> SQLiteArtifactStore::GetRelations(
    const Ctx& ctx, const std::string& id, const std::string& direction) {
  // Case and surrounding spaces are ignored, and a blank direction means the relations that start
  // at this artifact. Other words are refused before a connection is taken.
  std::string d = base::ToLowerASCII(base::TrimSpace(direction));
  std::string where;
  // The first "?" is covered here; "both" has two placeholders and adds the id a second time.
  // `where` is chosen from fixed texts, so caller input does not reach the SQL. Its OR stands
  // alone in the WHERE clause, so a further condition would need parentheses around it.
  std::vector<Param> args{id};
  if (d.empty() || d == "source" || d == "outgoing") {
    where = "source_id = ?";
  } else if (d == "target" || d == "incoming") {
    where = "target_id = ?";
  } else if (d == "both") {
    where = "source_id = ? OR target_id = ?";
    args.emplace_back(id);
  } else {
    return base::Fail(ErrInvalidRelationDirection);
  }
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "get relations"));
  auto st = conn->Query(
      "SELECT id, source_id, target_id, relation_type, metadata, created_at FROM "
      "artifact_relations WHERE " +
          where + " ORDER BY created_at ASC, id ASC",
      std::span<const Param>(args));
  if (!st) return base::Fail(base::Wrap(st.error(), "get relations"));
  std::vector<ArtifactRelation> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "get relations: rows"));
    out.push_back(scanRelation(*st));
  }
  return out;
}

base::Result<std::vector<ArtifactEvent>> SQLiteArtifactStore::GetArtifactEvents(
    const Ctx& ctx, const std::string& id, int limit) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "get artifact events"));
  // Newest first, so the limit cuts off the oldest events. The id breaks ties between events with
  // the same time text and keeps the order stable. A limit of zero or less means 50. An unknown
  // artifact gives an empty list and not ErrNotFound.
  auto st = conn->Query(
      "SELECT id, artifact_id, event_type, actor, field_name, old_value, new_value, created_at "
      "FROM artifact_events WHERE artifact_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
      {id, limit > 0 ? limit : 50});
  if (!st) return base::Fail(base::Wrap(st.error(), "get artifact events"));
  std::vector<ArtifactEvent> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "get artifact events: rows"));
    out.push_back(scanEvent(*st));
  }
  return out;
}

// ---- ready work ----------------------------------------------------------------------

base::Result<std::vector<Artifact>> SQLiteArtifactStore::ReadyArtifacts(
    const Ctx& ctx, const std::string& instance_id, const ReadyWorkOpts& opts) {
  // Ready means: not in a terminal status, matching the given filters, in a state that an agent
  // may pick up if the workflow routes work to agents, and not waiting for an unfinished blocker.
  // The conditions are gathered into one statement, so the limit counts artifacts that passed them
  // all.
  if (instance_id.empty())
    return base::Fail(base::Error::New("ready artifacts: instanceID is required"));
  // Instance and definition come from calls of their own, before the connection for the main query
  // is taken, so the three reads are not one snapshot.
  VM_ASSIGN_OR_RETURN(WorkflowInstance inst, GetInstance(ctx, instance_id));
  VM_ASSIGN_OR_RETURN(WorkflowDefinition def, GetWorkflow(ctx, inst.workflow_id));
  std::vector<std::string> terminal = terminalStatuses(def);
  // Without terminal statuses nothing could count as finished: blockers would block for good and
  // no artifact would leave the list. So this is an error and not an empty result.
  if (terminal.empty()) {
    return base::Fail(base::Errorf("ready artifacts: workflow {} has no terminal statuses",
                                   base::Quote(inst.workflow_id)));
  }
  std::string phase = opts.phase ? base::Trimmed(*opts.phase) : "";
  std::string type = opts.artifact_type ? base::Trimmed(*opts.artifact_type) : "";
  // Points into `def`, which has to stay alive and unchanged until the SQL has been built.
  std::map<std::string, const ArtifactSchema*> execution_types;
  bool routing = false;
  for (const auto& [id, t] : def.artifacts) {
    if (!t.execution) continue;
    // Decided before the phase and type filters, because routing is a property of the whole
    // workflow. If the filters came first, asking for a type without execution rules would make
    // the workflow look unrouted and return artifacts that no agent should be given. As it is,
    // that request gets the empty list below.
    if (!t.execution->agents.empty() && !t.execution->consumable_states.empty()) routing = true;
    if (!phase.empty() && t.phase_id != phase) continue;
    if (!type.empty() && id != type) continue;
    execution_types[id] = &t;
  }
  if (routing && execution_types.empty()) return std::vector<Artifact>{};

  std::string sql = std::string("SELECT ") + kArtifactColumns +
                    " FROM artifacts a WHERE a.workflow_instance_id = ? AND a.status NOT IN (" +
                    storage::Placeholders(terminal.size()) + ")";
  // Arguments follow the placeholders from left to right. For terminal statuses "cancelled" and
  // "done" and one blocking type "blocked_by", without filters or routing, the order is: instance,
  // cancelled, done, blocked_by, cancelled, done, limit.
  std::vector<Param> args{instance_id};
  for (const auto& s : terminal) args.emplace_back(s);
  if (opts.phase) {
    sql += " AND a.phase = ?";
    args.emplace_back(phase);
  }
  if (opts.artifact_type) {
    sql += " AND a.artifact_type = ?";
    args.emplace_back(type);
  }
  if (routing) {
    std::vector<std::string> terms;
    for (const auto& id : sortedArtifactIDs(def)) {
      auto it = execution_types.find(id);
      if (it == execution_types.end() || it->second->execution->consumable_states.empty()) continue;
      const auto& states = it->second->execution->consumable_states;
      terms.push_back("(a.artifact_type = ? AND a.status IN (" +
                      storage::Placeholders(states.size()) + "))");
      args.emplace_back(id);
      for (const auto& s : states) args.emplace_back(s);
    }
    // Routing is on, but no type that passed the filters has consumable states, so nothing can be
    // ready. Going on would put an empty "()" into the SQL.
    if (terms.empty()) return std::vector<Artifact>{};
    sql += " AND (" + base::JoinStrings(terms, " OR ") + ")";
  }
  const auto& blocking = def.relation_types.blocking;
  if (!blocking.empty()) {
    // The artifact is the source of a blocking relation and waits for the target. If A has
    // "blocked_by" to B, A stays off the list while B is in progress and appears once B reaches a
    // terminal status. With several blockers, one unfinished target is enough to hold A back.
    sql +=
        " AND NOT EXISTS (SELECT 1 FROM artifact_relations r JOIN artifacts t ON t.id = "
        "r.target_id WHERE r.source_id = a.id AND r.relation_type IN (" +
        storage::Placeholders(blocking.size()) + ") AND t.status NOT IN (" +
        storage::Placeholders(terminal.size()) + "))";
    for (const auto& b : blocking) args.emplace_back(b);
    for (const auto& s : terminal) args.emplace_back(s);
  }
  sql += " ORDER BY a.priority ASC, a.created_at ASC LIMIT ?";
  args.emplace_back(opts.limit > 0 ? opts.limit : 50);
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list artifacts"));
  return listArtifactsExecutor(*conn, sql, args);
}

// ---- chat links and workflow agent runs ------------------------------------------------

base::Status SQLiteArtifactStore::LinkChatArtifact(const Ctx& ctx, const std::string& chat_id,
                                                   const std::string& artifact_id,
                                                   const std::string& link_type) {
  if (base::TrimSpace(chat_id).empty() || base::TrimSpace(artifact_id).empty()) {
    return base::Fail(base::Error::New("link chat artifact: chatID and artifactID are required"));
  }
  // The default is a fixed name; a link type that was given is stored as passed.
  std::string type = base::TrimSpace(link_type).empty() ? "initiated_from" : link_type;
  // Set only when a new link row was written, and so it decides whether a change event goes out
  // after the commit.
  std::optional<Artifact> linked;
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    // The chat's workspace comes from its session and the artifact's from its instance. Both are
    // read on the write transaction. If either does not exist the call ends with ErrNotFound, and
    // a mismatch is refused so that a link cannot join two workspaces.
    VM_ASSIGN_OR_RETURN(std::string chat_ws,
                        oneText(tx,
                                "SELECT s.workspace_id FROM chats c JOIN sessions s ON s.id = "
                                "c.session_id WHERE c.id = ?",
                                chat_id, "get chat workspace"));
    VM_ASSIGN_OR_RETURN(std::string art_ws,
                        oneText(tx,
                                "SELECT i.workspace_id FROM artifacts a JOIN workflow_instances i "
                                "ON i.id = a.workflow_instance_id WHERE a.id = ?",
                                artifact_id, "get artifact workspace"));
    if (chat_ws != art_ws) {
      return base::Fail(
          base::Errorf("link chat artifact: chat {} and artifact {} belong to different workspaces",
                       base::Quote(chat_id), base::Quote(artifact_id)));
    }
    // One link per chat and artifact: linking again succeeds without changing anything, so the
    // first link type and time stay, even when the new call names another type. rows_affected is
    // then 0 and no event is raised.
    auto r = tx.Exec(
        "INSERT INTO chat_artifact_links (chat_id, artifact_id, link_type, created_at) "
        "VALUES (?, ?, ?, ?) ON CONFLICT(chat_id, artifact_id) DO NOTHING",
        {chat_id, artifact_id, type, nowString()});
    if (!r) return base::Fail(mapStoreExecError(base::Wrap(r.error(), "link chat artifact")));
    if (r->rows_affected > 0) {
      VM_ASSIGN_OR_RETURN(Artifact a, getArtifactExecutor(tx, artifact_id));
      linked = std::move(a);
    }
    return base::Ok();
  }));
  if (linked) emitChangeEvents(ctx, {changeEvent(kArtifactUpdated, *linked, {"chat_links"})});
  return base::Ok();
}

// Ordered by when each artifact was linked to the chat, not by priority as the other artifact
// lists are. The join yields each artifact once, as there is one link row per chat and artifact.
// An unknown chat gives an empty list.
base::Result<std::vector<Artifact>> SQLiteArtifactStore::GetChatArtifacts(
    const Ctx& ctx, const std::string& chat_id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list artifacts"));
  return listArtifactsExecutor(*conn,
                               std::string("SELECT ") + kArtifactColumns +
                                   " FROM artifacts a JOIN chat_artifact_links l ON l.artifact_id "
                                   "= a.id WHERE l.chat_id = ? ORDER BY l.created_at ASC, "
                                   "a.created_at ASC",
                               {Param(chat_id)});
}

// The reverse of GetChatArtifacts, but it returns just the chat ids, oldest link first. An unknown
// artifact gives an empty list.
base::Result<std::vector<std::string>> SQLiteArtifactStore::GetArtifactChats(
    const Ctx& ctx, const std::string& id) {
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "get artifact chats"));
  auto st = conn->Query(
      "SELECT chat_id FROM chat_artifact_links WHERE artifact_id = ? ORDER BY created_at ASC, "
      "chat_id ASC",
      {id});
  if (!st) return base::Fail(base::Wrap(st.error(), "get artifact chats"));
  std::vector<std::string> out;
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "get artifact chats: rows"));
    out.push_back(st->Text(0));
  }
  return out;
}

base::Result<WorkflowAgentRun> SQLiteArtifactStore::CreateWorkflowAgentRun(
    const Ctx& ctx, const std::string& chat_id, const CreateWorkflowAgentRunParams& params) {
  if (base::TrimSpace(chat_id).empty()) {
    return base::Fail(base::Error::New("create workflow agent run: chatID is required"));
  }
  // Trims the ids and drops blanks and repeats while keeping the first occurrence in place: " a1",
  // "a2", "a1", "" becomes "a1", "a2". Repeats have to go, or the run would get two rows for the
  // same artifact. A list of blanks ends up empty and is refused.
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& raw : params.artifact_ids) {
    std::string id = base::Trimmed(raw);
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
  if (ids.empty())
    return base::Fail(base::Error::New("create workflow agent run: artifactIDs are required"));
  std::string link_type = base::Trimmed(params.link_type);
  if (link_type.empty()) link_type = "execution_scope";
  WorkflowAgentRun run;
  VM_RETURN_IF_ERROR(withTx(ctx, [&](Exec& tx) -> base::Status {
    std::string instance_id;
    std::optional<std::string> project_id;
    {
      // The inner block ends the life of this statement, which is stepped once and not to its end,
      // before the inserts run on the same transaction. The two values needed later are copied out
      // first.
      auto st = tx.Query(
          "SELECT s.workspace_id, c.workflow_instance_id, s.workspace_project_id FROM chats c "
          "JOIN sessions s ON s.id = c.session_id WHERE c.id = ?",
          {chat_id});
      if (!st) return base::Fail(base::Wrap(st.error(), "get chat workflow run context"));
      auto row = st->Step();
      if (!row) return base::Fail(base::Wrap(row.error(), "get chat workflow run context"));
      if (!*row) return base::Fail(ErrNotFound);
      instance_id = st->Text(1);
      project_id = st->OptText(2);
    }
    // The chat must be tied to a workflow instance, because the artifacts are checked against that
    // one.
    if (base::TrimSpace(instance_id).empty()) {
      return base::Fail(
          base::Errorf("create workflow agent run: chat {} is not linked to a workflow instance",
                       base::Quote(chat_id)));
    }
    // The whole scope is checked before the first insert: one artifact that is missing or belongs
    // to another instance refuses the run.
    for (const auto& id : ids) {
      VM_ASSIGN_OR_RETURN(Artifact a, getArtifactExecutor(tx, id));
      if (a.workflow_instance_id != instance_id) {
        return base::Fail(base::Errorf(
            "create workflow agent run: artifact {} belongs to workflow instance {}, expected {}",
            base::Quote(id), base::Quote(a.workflow_instance_id), base::Quote(instance_id)));
      }
    }
    // A snapshot from the caller is stored as it came. Otherwise one is made from the cleaned ids,
    // the effective link type and the session's project, with "" when there is none. ordered_json
    // keeps the keys in the order they are set here, so equal input gives equal text.
    std::string snapshot = params.scope_snapshot;
    if (snapshot.empty()) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      j["artifact_ids"] = ids;
      j["link_type"] = link_type;
      j["workspace_project_id"] = project_id.value_or("");
      snapshot = base::DumpJSON(j);
    }
    // One timestamp for the run, its artifacts and the chat links, so the rows of one call can be
    // matched by time and a new run starts with its last activity equal to its start.
    std::string now = nowString();
    std::string run_id = newID("run");
    auto r = tx.Exec(
        "INSERT INTO workflow_agent_runs (id, chat_id, status, blocked_reason_code, "
        "blocked_reason_text, scope_snapshot, summary, started_at, last_activity_at, "
        "completed_at, created_at, updated_at) VALUES (?, ?, 'active', NULL, NULL, ?, ?, ?, ?, "
        "NULL, ?, ?)",
        {run_id, chat_id, snapshot, params.summary, now, now, now, now});
    if (!r) {
      return base::Fail(
          mapStoreExecError(base::Wrap(r.error(), "create workflow agent run: insert run")));
    }
    for (const auto& id : ids) {
      if (auto ra = tx.Exec("INSERT INTO workflow_agent_run_artifacts (run_id, artifact_id, "
                            "link_type, created_at) "
                            "VALUES (?, ?, ?, ?)",
                            {run_id, id, link_type, now});
          !ra) {
        return base::Fail(mapStoreExecError(
            base::Wrap(ra.error(), "create workflow agent run: insert run artifact")));
      }
      // Being in a run also links the artifact to the chat. An artifact that was linked before
      // keeps its earlier link type and time, while the run's own row above records the type used
      // for this run. Unlike LinkChatArtifact, this raises no change event.
      if (auto rl = tx.Exec(
              "INSERT INTO chat_artifact_links (chat_id, artifact_id, link_type, created_at) "
              "VALUES (?, ?, ?, ?) ON CONFLICT(chat_id, artifact_id) DO NOTHING",
              {chat_id, id, link_type, now});
          !rl) {
        return base::Fail(mapStoreExecError(
            base::Wrap(rl.error(), "create workflow agent run: link chat artifact")));
      }
    }
    // Reads the run back on the same transaction, which can see its own uncommitted rows, so the
    // caller gets the record just as ListWorkflowAgentRuns would build it.
    auto st = tx.Query(std::string(kRunSelect) + " WHERE id = ?", {run_id});
    if (!st) return base::Fail(st.error());
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(ErrNotFound);
    run = scanRun(*st);
    // Lets go of the run's SELECT, which was not stepped to its end, before the next query and the
    // commit. `row` and `st` must not be used for the run after this.
    st = storage::Statement();
    VM_ASSIGN_OR_RETURN(auto arts, listRunArtifacts(tx, {run_id}));
    run.artifacts = std::move(arts[run_id]);
    return base::Ok();
  }));
  return run;
}

base::Result<std::vector<WorkflowAgentRun>> SQLiteArtifactStore::ListWorkflowAgentRuns(
    const Ctx& ctx, const WorkflowAgentRunQuery& query) {
  std::string chat = base::Trimmed(query.chat_id);
  if (chat.empty())
    return base::Fail(base::Error::New("list workflow agent runs: chatID is required"));
  // Zero or a negative number means 20. There is no upper bound here, so a large limit also means
  // as many placeholders in the artifact query that follows.
  int limit = query.limit < 1 ? 20 : query.limit;
  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "list workflow agent runs"));
  std::vector<WorkflowAgentRun> runs;
  {
    // The runs are read to the end and the statement is gone before the same connection is used
    // for their artifacts. Newest runs come first, with the id as tie-breaker.
    auto st = conn->Query(
        std::string(kRunSelect) + " WHERE chat_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
        {chat, limit});
    if (!st) return base::Fail(base::Wrap(st.error(), "list workflow agent runs"));
    for (base::Status row : storage::Rows(*st)) {
      if (!row) return base::Fail(base::Wrap(row.error(), "list workflow agent runs: rows"));
      runs.push_back(scanRun(*st));
    }
  }
  // A chat without runs, or an unknown one, is an empty success, and the second query is skipped.
  if (runs.empty()) return runs;
  std::vector<std::string> ids;
  for (const auto& r : runs) ids.push_back(r.id);
  VM_ASSIGN_OR_RETURN(auto arts, listRunArtifacts(*conn, ids));
  // Run ids are distinct, so moving each list out of the map takes it from no other run. A run
  // without artifacts gets an empty vector from [].
  for (auto& r : runs) r.artifacts = std::move(arts[r.id]);
  return runs;
}

}  // namespace velmora::workflows
