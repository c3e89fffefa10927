/*
 * Creates a chat below another chat, together with its link, tree root and, for a named agent, an
 * agent run. CreateSubthread first checks the command's text, then opens one write transaction in
 * which the helpers compare the request with stored rows, find the root of the tree and look for a
 * sub-thread already made for the same task run. Only after that does it insert root, chat,
 * relationship, run and edge, in that order. Every helper that queries works on the open
 * transaction, and a return before the commit keeps none of the inserts.
 */
#include "storage/subthread_repository.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/ids.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/agent_run_repository.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

// Padded text is refused and not trimmed: "chat_1" passes, " chat_1" and "" do not.
bool canonical(std::string_view s) { return !s.empty() && base::TrimSpace(s) == s; }
bool blankText(std::string_view s) { return base::TrimSpace(s).empty(); }
// Absent, "" and "  " all count as not given.
bool blank(const std::optional<std::string>& s) { return !s || blankText(*s); }

// Optional texts are written only when they say something; a present but
// blank id would otherwise reach a foreign key as "".
std::optional<std::string> given(const std::optional<std::string>& s) {
  // Text that is given comes back unchanged; the validation has already refused surrounding
  // spaces.
  if (blank(s)) return std::nullopt;
  return s;
}

// Exact, case-sensitive match. A kind added here falls under the defaults elsewhere: an
// "execution" run unless it is "agent_planner", and a "delegates_to" edge unless it is
// "agent_reviewer".
bool isRelationKind(std::string_view k) {
  for (std::string_view v : {"subthread", "agent_planner", "agent_executor", "agent_reviewer",
                             "coordinator", "workflow_agent", "third_party_flow"}) {
    if (k == v) return true;
  }
  return false;
}

// An empty trigger is not a member of the list; the validation lets it through separately and
// agentRunForSubthread turns it into "manual".
bool isTriggerKind(std::string_view k) {
  for (std::string_view v :
       {"event", "manual", "startup", "workflow", "scheduled", "maintenance"}) {
    if (k == v) return true;
  }
  return false;
}

// Any other status, including one not known here, counts as unfinished and lets the run act as a
// parent.
bool isFinishedRun(std::string_view status) {
  return status == "completed" || status == "failed" || status == "cancelled" ||
         status == "abandoned";
}

// Needs no database, so a malformed command is turned away before the write connection is taken.
// All failures give the same error, without saying which field was at fault.
base::Status validateCreateSubthreadCommand(const CreateSubthreadCommand& c) {
  for (std::string_view s :
       {std::string_view(c.account_id), std::string_view(c.workspace_id),
        std::string_view(c.parent_chat_id), std::string_view(c.relation_kind),
        std::string_view(c.title), std::string_view(c.provider_type),
        std::string_view(c.provider_name), std::string_view(c.workspace_project_id),
        std::string_view(c.created_by_user_id)}) {
    if (!canonical(s)) return base::Fail(ErrThreadTopologyInvalid);
  }
  // The model may be left empty, in which case the chat row stores NULL; a padded model is
  // refused.
  if (!c.model.empty() && !canonical(c.model)) return base::Fail(ErrThreadTopologyInvalid);
  if (!c.agent_run_trigger.empty() && !isTriggerKind(c.agent_run_trigger)) {
    return base::Fail(ErrThreadTopologyInvalid);
  }
  if (!isRelationKind(c.relation_kind)) return base::Fail(ErrThreadTopologyInvalid);
  // A workflow instance or parent run demands an agent name, because an agent run is only created
  // for a named agent and the edge from the parent run needs that new run as its other end.
  if ((!blank(c.workflow_instance_id) || !blank(c.parent_agent_run_id)) && blank(c.agent_name)) {
    return base::Fail(ErrThreadTopologyInvalid);
  }
  for (const auto* opt : {&c.workflow_instance_id, &c.agent_name, &c.parent_agent_run_id,
                          &c.automation_run_id, &c.task_run_id, &c.source_artifact_id}) {
    // Absent and "" pass, while "  " fails because its trimmed form differs. From here on a blank
    // optional is therefore either absent or "".
    if (*opt && base::TrimSpace(**opt) != **opt) return base::Fail(ErrThreadTopologyInvalid);
  }
  if (!c.system_actor.empty() && !canonical(c.system_actor)) {
    return base::Fail(ErrThreadTopologyInvalid);
  }
  return base::Ok();
}

// What CreateSubthread still needs from the parent chat: the session that the child joins and the
// project to compare with the command.
struct ThreadTopologyParent {
  std::string session_id;
  std::optional<std::string> workspace_project_id;
};

base::Result<ThreadTopologyParent> threadTopologyParentScope(Executor& tx,
                                                             const CreateSubthreadCommand& c) {
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "thread topology parent scope {}", c.parent_chat_id));
  };
  // The inner joins give no row unless chat, session and workspace all exist. COALESCE turns a
  // workspace without an account into "", which the comparison below refuses.
  auto st = tx.Query(
      "SELECT c.session_id, s.workspace_project_id, s.workspace_id, COALESCE(w.account_id, '') "
      "FROM chats c JOIN sessions s ON s.id = c.session_id "
      "JOIN workspaces w ON w.id = s.workspace_id "
      "WHERE c.id = ? AND c.archived_at IS NULL AND s.deleted_at IS NULL",
      {c.parent_chat_id});
  if (!st) return fail(st.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return base::Fail(ErrNotFound);
  ThreadTopologyParent p{st->Text(0), st->OptText(1)};
  std::string account = st->Text(3);
  // An existing chat in another workspace or account is an ownership mismatch, as opposed to the
  // ErrNotFound for a chat that yields no row.
  if (st->Text(2) != c.workspace_id || account.empty() || account != c.account_id) {
    return base::Fail(ErrThreadTopologyOwnershipMismatch);
  }
  return p;
}

// One COUNT(*) that must be above zero, else the ownership mismatch.
base::Status requireCount(Executor& tx, std::string_view sql, std::initializer_list<Param> args,
                          std::string_view prefix) {
  // The prefix only appears on query failures. A zero count gives the bare mismatch error, so a
  // row that is absent and one that belongs elsewhere look the same to the caller.
  auto st = tx.Query(sql, args);
  if (!st) return base::Fail(base::Wrap(st.error(), "{}", prefix));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "{}", prefix));
  if (!*row || st->Int64(0) == 0) return base::Fail(ErrThreadTopologyOwnershipMismatch);
  return base::Ok();
}

// One lookup is enough at any depth because each link stores its root. With A above B, a child of
// B reads B's link and gets root A; a child of A finds no link for A and gets A itself. Archived
// links are ignored, so a parent whose link was archived heads its own tree.
base::Result<std::string> resolveThreadRootChatID(Executor& tx, const std::string& parent) {
  auto st = tx.Query(
      "SELECT root_chat_id FROM chat_relationships WHERE child_chat_id = ? AND archived_at IS NULL "
      "LIMIT 1",
      {parent});
  if (!st) return base::Fail(base::Wrap(st.error(), "thread topology resolve root {}", parent));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "thread topology resolve root {}", parent));
  if (!*row) return parent;  // the parent heads its own tree
  return st->Text(0);
}

// Call only with a parent_agent_run_id that is present, as it is dereferenced without a check. The
// root must already be resolved, since the run has to carry the same one.
base::Result<AgentRun> validateParentAgentRunForSubthread(const base::Context& ctx, Executor& tx,
                                                          const CreateSubthreadCommand& c,
                                                          const std::string& root) {
  auto run = agentRunByID(ctx, tx, *c.parent_agent_run_id);
  if (!run) {
    // Translated because ErrNotFound from CreateSubthread stands for the parent chat, not for a
    // run.
    if (base::Is(run.error(), ErrNotFound)) return base::Fail(ErrThreadTopologyOwnershipMismatch);
    return base::Fail(run.error());
  }
  // The run must belong to the parent chat itself; a run from another chat in the same tree is not
  // accepted.
  if (run->account_id != c.account_id || run->workspace_id != c.workspace_id ||
      run->root_chat_id != root || run->chat_id != c.parent_chat_id) {
    return base::Fail(ErrThreadTopologyOwnershipMismatch);
  }
  // The run is in the right scope but has ended, so this is an invalid request and not an
  // ownership mismatch.
  if (isFinishedRun(run->status)) return base::Fail(ErrThreadTopologyInvalid);
  return run;
}

// Returns ErrNotFound when there is nothing to reuse, both for a command without a task run and
// for a lookup without a match; the caller takes that as leave to create. A match whose details
// disagree with the command is an error and is not returned.
base::Result<CreateSubthreadResult> existingSubthreadForTaskRun(Executor& tx,
                                                                const CreateSubthreadCommand& c,
                                                                const std::string& root) {
  if (blank(c.task_run_id)) return base::Fail(ErrNotFound);
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "thread_subthreads existing task run {}", *c.task_run_id));
  };
  // Finds the sub-thread through the agent run that carries the task run id. Parent chat and
  // relation kind are part of the search, so the same task run under another parent or kind does
  // not match, nor does one whose link is archived.
  auto st = tx.Query(
      "SELECT ar.root_chat_id, ar.chat_id, ar.automation_run_id, ar.workflow_instance_id, "
      "ar.agent_name, cr.id, cr.workflow_instance_id, cr.agent_name, ar.id "
      "FROM agent_runs ar JOIN chat_relationships cr ON cr.child_chat_id = ar.chat_id "
      "AND cr.account_id = ar.account_id AND cr.workspace_id = ar.workspace_id "
      "AND cr.root_chat_id = ar.root_chat_id AND cr.archived_at IS NULL "
      "WHERE ar.account_id = ? AND ar.workspace_id = ? AND ar.root_chat_id = ? "
      "AND ar.task_run_id = ? AND cr.parent_chat_id = ? AND cr.relation_kind = ? LIMIT 1",
      {c.account_id, c.workspace_id, root, *c.task_run_id, c.parent_chat_id, c.relation_kind});
  if (!st) return fail(st.error());
  auto row = st->Step();
  if (!row) return fail(row.error());
  if (!*row) return base::Fail(ErrNotFound);

  std::optional<std::string> run_automation = st->OptText(2);
  std::optional<std::string> run_workflow = st->OptText(3);
  std::string run_agent = st->Text(4);
  std::optional<std::string> rel_workflow = st->OptText(6);
  std::optional<std::string> rel_agent = st->OptText(7);
  // Strict in both directions: with nothing wanted, the stored value must be NULL too. Stored
  // "wf1" against an absent wish is a mismatch, as is NULL against "wf1".
  auto matchesWhenGiven = [](const std::optional<std::string>& stored,
                             const std::optional<std::string>& wanted) {
    if (blank(wanted)) return !stored.has_value();
    return stored.has_value() && *stored == *wanted;
  };
  // Looser than the workflow comparison: a command that names no automation run accepts whatever
  // the run has stored.
  if (!blank(c.automation_run_id) && (!run_automation || *run_automation != *c.automation_run_id)) {
    return base::Fail(ErrThreadTopologyOwnershipMismatch);
  }
  // The run row holds an empty name for no agent while the relationship row holds NULL, so the two
  // are compared in different ways.
  std::string agent = c.agent_name.value_or("");
  if (!matchesWhenGiven(run_workflow, c.workflow_instance_id) ||
      !matchesWhenGiven(rel_workflow, c.workflow_instance_id) || run_agent != agent ||
      (agent.empty() ? rel_agent.has_value() : (!rel_agent || *rel_agent != agent))) {
    return base::Fail(ErrThreadTopologyOwnershipMismatch);
  }
  // The column order follows the result's fields: child chat, relationship, root, run.
  return CreateSubthreadResult{st->Text(1), st->Text(5), st->Text(0), st->Text(8)};
}

// Only fills in the record; insertAgentRun stores it. The id and time come from the caller, so the
// run shares its timestamp with the chat and the link.
AgentRun agentRunForSubthread(const CreateSubthreadCommand& c, const std::string& root,
                              const std::string& child, const std::string& now,
                              const std::string& run_id) {
  AgentRun r;
  r.id = run_id;
  r.account_id = c.account_id;
  r.workspace_id = c.workspace_id;
  r.root_chat_id = root;
  r.chat_id = child;
  r.parent_run_id = given(c.parent_agent_run_id);
  r.workflow_instance_id = given(c.workflow_instance_id);
  r.automation_run_id = given(c.automation_run_id);
  r.task_run_id = given(c.task_run_id);
  r.agent_name = c.agent_name.value_or("");
  // Only the planner kind is special; "agent_reviewer", for example, also gives "execution".
  r.agent_kind = c.relation_kind == "agent_planner" ? "planning" : "execution";
  r.trigger_kind = c.agent_run_trigger.empty() ? "manual" : c.agent_run_trigger;
  // Provider types other than "acp" and "llm" all become "third_party", while provider_type below
  // keeps the original word.
  r.runtime_kind = c.provider_type == "acp"   ? "acp"
                   : c.provider_type == "llm" ? "llm"
                                              : "third_party";
  r.provider_type = c.provider_type;
  r.provider_name = c.provider_name;
  r.model = c.model;
  r.status = "running";
  r.scope_snapshot = "{}";
  r.budget_snapshot = "{}";
  // Exactly one of user and system actor ends up filled, as the validation requires a creating
  // user. The relationship row records that user in either case.
  r.started_by_user_id = c.system_actor.empty() ? c.created_by_user_id : "";
  r.system_actor = c.system_actor;
  r.started_at = now;
  r.last_activity_at = now;
  return r;
}

}  // namespace

// Recognises failures by their message text, so callers may wrap the error first as long as the
// cause stays in the message. Renaming the index or rewording the trigger text without changing
// this function would let the raw error through.
base::Error mapThreadTopologyWriteError(const base::Error& err) {
  const std::string& text = err.message();
  if (text.find("thread topology ownership mismatch") != std::string::npos) {
    return ErrThreadTopologyOwnershipMismatch;
  }
  // Two spellings are checked because SQLite can name either the index or the columns in a unique
  // violation.
  if (text.find("idx_chat_relationships_child_active_parent") != std::string::npos ||
      text.find("UNIQUE constraint failed: chat_relationships.child_chat_id") !=
          std::string::npos) {
    return ErrThreadTopologyChildHasActiveParent;
  }
  return err;
}

// The lambdas fill the struct by position and all have the same type, so a swapped pair would
// still compile and hand out ids with the wrong prefix.
ThreadTopologyGenerators DefaultThreadTopologyGenerators() {
  return {
      [] { return "chat_" + base::NewUUIDv4(); },
      [] { return "rel_" + base::NewUUIDv4(); },
      [] { return "run_" + base::NewUUIDv4(); },
      [] { return "edge_" + base::NewUUIDv4(); },
      [] { return base::FormatTimeText(std::chrono::system_clock::now()); },
  };
}

ThreadTopologyRepository::ThreadTopologyRepository(std::shared_ptr<ConnectionPool> db,
                                                   std::shared_ptr<ConnectionPool> rdb,
                                                   ThreadTopologyGenerators gen)
    : db_(std::move(db)), rdb_(std::move(rdb)), gen_(std::move(gen)) {
  // Tests the members, since the parameters have already been moved from.
  if (!db_ || !rdb_) {
    std::fprintf(stderr,
                 "NewThreadTopologyRepository: both the write pool and the read pool must be "
                 "present\n");
    std::abort();
  }
  // Filled in one by one, so a test can replace just the clock and keep the id makers. An empty
  // std::function would throw when called.
  ThreadTopologyGenerators defaults = DefaultThreadTopologyGenerators();
  if (!gen_.new_chat_id) gen_.new_chat_id = defaults.new_chat_id;
  if (!gen_.new_relationship_id) gen_.new_relationship_id = defaults.new_relationship_id;
  if (!gen_.new_agent_run_id) gen_.new_agent_run_id = defaults.new_agent_run_id;
  if (!gen_.new_agent_run_edge_id) gen_.new_agent_run_edge_id = defaults.new_agent_run_edge_id;
  if (!gen_.now) gen_.now = defaults.now;
}

std::unique_ptr<ThreadTopologyRepository> NewThreadTopologyRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<ThreadTopologyRepository>(std::move(db), std::move(rdb));
}

base::Result<CreateSubthreadResult> ThreadTopologyRepository::CreateSubthread(
    const base::Context& ctx, const CreateSubthreadCommand& c) {
  VM_RETURN_IF_ERROR(validateCreateSubthreadCommand(c));
  // Immediate transaction: the checks below and the writes that follow see
  // one state, and a second creation for the same task run waits for us.
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "thread_subthreads.Create begin"));

  VM_ASSIGN_OR_RETURN(ThreadTopologyParent parent, threadTopologyParentScope(*tx, c));
  // The child joins the parent's session, so the command must name that session's project; a
  // session without a project is refused as well.
  if (!parent.workspace_project_id || *parent.workspace_project_id != c.workspace_project_id) {
    return base::Fail(ErrThreadTopologyOwnershipMismatch);
  }
  // The creating user must be a member even when a system actor is named, because the relationship
  // row records that user.
  VM_RETURN_IF_ERROR(requireCount(*tx,
                                  "SELECT COUNT(*) FROM workspace_memberships WHERE "
                                  "workspace_id = ? AND account_id = ? AND user_id = ?",
                                  {c.workspace_id, c.account_id, c.created_by_user_id},
                                  "chat_relationships ownership membership"));
  // The check above tied the project to the session; this one ties it to the workspace.
  VM_RETURN_IF_ERROR(
      requireCount(*tx, "SELECT COUNT(*) FROM workspace_projects WHERE id = ? AND workspace_id = ?",
                   {c.workspace_project_id, c.workspace_id},
                   "thread topology workspace project " + c.workspace_project_id));
  if (!blank(c.workflow_instance_id)) {
    std::string prefix = "thread topology workflow instance " + *c.workflow_instance_id;
    if (!blank(c.agent_name)) {
      // The agent must be named by a phase of the instance's workflow. Several phases may name the
      // same agent, so any count above zero will do, and a deactivated instance counts as none.
      VM_RETURN_IF_ERROR(
          requireCount(*tx,
                       "SELECT COUNT(*) FROM workflow_instances wi "
                       "JOIN workflow_definitions wd ON wd.workflow_id = wi.workflow_id "
                       "JOIN workflow_phases wp ON wp.workflow_definition_id = wd.id "
                       "WHERE wi.id = ? AND wi.workspace_id = ? AND wi.deactivated_at IS NULL "
                       "AND wp.agent_ref = ?",
                       {*c.workflow_instance_id, c.workspace_id, *c.agent_name}, prefix));
    } else {
      VM_RETURN_IF_ERROR(requireCount(*tx,
                                      "SELECT COUNT(*) FROM workflow_instances WHERE id = ? AND "
                                      "workspace_id = ? AND deactivated_at IS NULL",
                                      {*c.workflow_instance_id, c.workspace_id}, prefix));
    }
  }
  // Resolved before the next two checks because both compare stored runs with this root.
  VM_ASSIGN_OR_RETURN(std::string root, resolveThreadRootChatID(*tx, c.parent_chat_id));

  // Stays empty without a parent run; at the end it decides whether an edge is written.
  std::optional<std::string> parent_run_id;
  if (!blank(c.parent_agent_run_id)) {
    VM_ASSIGN_OR_RETURN(AgentRun parent_run, validateParentAgentRunForSubthread(ctx, *tx, c, root));
    parent_run_id = parent_run.id;
  }

  // Placed after the scope checks, so a request that fails them never learns the ids of an
  // existing sub-thread, and before the first insert, so a repeated request writes nothing.
  auto earlier = existingSubthreadForTaskRun(*tx, c, root);
  if (earlier) return std::move(*earlier);  // nothing written; the transaction rolls back
  if (!base::Is(earlier.error(), ErrNotFound)) return base::Fail(earlier.error());

  // Read once, so all rows of one creation carry the same time.
  std::string now = gen_.now();
  // The first sub-thread below a root inserts its row; later ones only move updated_at forward to
  // this creation's time. A row held by another account or workspace is left untouched.
  auto root_row = tx->Exec(
      "INSERT INTO thread_roots (root_chat_id, account_id, workspace_id, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT(root_chat_id) DO UPDATE SET updated_at = "
      "excluded.updated_at WHERE thread_roots.account_id = excluded.account_id AND "
      "thread_roots.workspace_id = excluded.workspace_id",
      {root, c.account_id, c.workspace_id, now, now});
  if (!root_row) {
    return base::Fail(mapThreadTopologyWriteError(
        base::Wrap(root_row.error(), "thread_subthreads.Create root {}", root)));
  }

  std::string child = gen_.new_chat_id();
  std::string relationship = gen_.new_relationship_id();
  bool agent_chat = !blank(c.workflow_instance_id) || !blank(c.agent_name);
  // Written ahead of the relationship and the run, which both carry its id. The chat counts as
  // "agent" as soon as a workflow instance or an agent name is given, otherwise as "regular".
  auto chat_row = tx->Exec(
      "INSERT INTO chats (id, session_id, name, provider_type, provider_name, model, "
      "workflow_instance_id, agent_name, kind, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {child, parent.session_id, c.title, c.provider_type, c.provider_name,
       blankText(c.model) ? std::optional<std::string>() : std::optional<std::string>(c.model),
       given(c.workflow_instance_id), given(c.agent_name),
       std::string(agent_chat ? "agent" : "regular"), now, now});
  if (!chat_row) {
    return base::Fail(
        base::Wrap(chat_row.error(), "thread_subthreads.Create child chat {}", child));
  }

  // Storing the root beside the parent is what lets resolveThreadRootChatID answer with one lookup
  // when this child later becomes a parent.
  auto rel_row = tx->Exec(
      "INSERT INTO chat_relationships (id, account_id, workspace_id, root_chat_id, "
      "parent_chat_id, child_chat_id, relation_kind, created_by_user_id, "
      "created_by_agent_run_id, workflow_instance_id, agent_name, source_artifact_id, "
      "sort_order, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?)",
      {relationship, c.account_id, c.workspace_id, root, c.parent_chat_id, child, c.relation_kind,
       c.created_by_user_id, given(c.parent_agent_run_id), given(c.workflow_instance_id),
       given(c.agent_name), given(c.source_artifact_id), now});
  // Mapped so that trigger and unique-index failures reach the caller as the topology errors and
  // not as raw database text.
  if (!rel_row) {
    return base::Fail(mapThreadTopologyWriteError(
        base::Wrap(rel_row.error(), "thread_subthreads.Create relationship {}", relationship)));
  }

  // Remains empty for a chat without an agent name, which tells the caller that no run was
  // started.
  std::optional<std::string> run_id;
  if (!blank(c.agent_name)) {
    std::string new_run = gen_.new_agent_run_id();
    VM_ASSIGN_OR_RETURN(
        AgentRun run, insertAgentRun(ctx, *tx, agentRunForSubthread(c, root, child, now, new_run)));
    run_id = run.id;
    if (parent_run_id) {
      // The edge leads from the parent run to the new one. A reviewer's edge says "reviews", every
      // other kind "delegates_to"; without a parent run the new run has no edge.
      AgentRunEdge edge{gen_.new_agent_run_edge_id(),
                        c.account_id,
                        c.workspace_id,
                        *parent_run_id,
                        run.id,
                        c.relation_kind == "agent_reviewer" ? "reviews" : "delegates_to",
                        now};
      VM_RETURN_IF_ERROR(insertAgentRunEdge(ctx, *tx, edge));
    }
  }

  // The ids are handed out only after the commit succeeded, so a caller never holds ids of rows
  // that were not kept.
  if (auto done = tx->Commit(); !done) {
    return base::Fail(base::Wrap(done.error(), "thread_subthreads.Create({}) commit", child));
  }
  return CreateSubthreadResult{child, relationship, root, run_id};
}

}  // namespace velmora::storage
