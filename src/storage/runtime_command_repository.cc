/*
 * Stores commands in runtime_commands and moves them between statuses, with each write in a
 * transaction on db_. Create and Transition check the form of their input before they begin, then
 * check ownership inside the transaction, so the checks and the write work on the same state. The
 * transition body is a free function over an Executor, so a caller with its own open transaction
 * can combine it with other writes. Both operations return the row as read back from the table,
 * and only after the commit succeeds.
 */
#include "storage/runtime_command_repository.h"

#include "base/strings.h"
#include "storage/errors.h"
#include "storage/runtime_payload_validation.h"

namespace velmora::storage {
namespace {

// readOneCommand reads these columns by position, so a change in their order or number must be
// made there too. Create's INSERT carries its own list.
constexpr std::string_view kCommandColumns =
    "id, account_id, workspace_id, root_chat_id, chat_id, command_type, status, "
    "idempotency_key, payload, result, requested_by_user_id, actor_server_installation_id, "
    "actor_auth_mode, created_at, claimed_at, completed_at, failed_at, cancelled_at";

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool isCommandStatus(std::string_view s) {
  return s == "accepted" || s == "claimed" || s == "running" || s == "completed" || s == "failed" ||
         s == "cancelled";
}

// A command cannot skip a step: accepted to running is refused because it must be claimed first,
// and accepted cannot go straight to failed. Moving to the current status is refused as well, so
// repeating a transition that already succeeded is an error.
bool transitionAllowed(std::string_view from, std::string_view to) {
  if (from == "accepted") return to == "claimed" || to == "cancelled";
  if (from == "claimed") return to == "running" || to == "failed" || to == "cancelled";
  if (from == "running") return to == "completed" || to == "failed" || to == "cancelled";
  return false;  // completed, failed and cancelled are terminal
}

// The condition is pasted into the SQL text, so callers pass a fixed string with placeholders and
// supply the values through params.
base::Result<RuntimeCommand> readOneCommand(Executor& q, std::string_view where,
                                            std::initializer_list<Param> params) {
  auto st = q.Query(fmt::format("SELECT {} FROM runtime_commands WHERE {}", kCommandColumns, where),
                    params);
  if (!st) return base::Fail(base::Wrap(st.error(), "runtime_commands scan"));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "runtime_commands scan"));
  // No row is reported as the bare ErrNotFound, while database failures carry the scan prefix.
  if (!*row) return base::Fail(ErrNotFound);
  RuntimeCommand c;
  // Indexes follow kCommandColumns, from 0 for id to 17 for cancelled_at.
  c.id = st->Text(0);
  c.account_id = st->Text(1);
  c.workspace_id = st->Text(2);
  c.root_chat_id = st->Text(3);
  c.chat_id = st->Text(4);
  c.command_type = st->Text(5);
  c.status = st->Text(6);
  c.idempotency_key = st->Text(7);
  c.payload = st->Text(8);
  c.result = st->Text(9);
  c.requested_by_user_id = st->Text(10);
  c.actor_server_installation_id = st->Text(11);
  c.actor_auth_mode = st->Text(12);
  c.created_at = st->Text(13);
  // The four stamps are read as optional text, because a command that has not reached a status has
  // no time for it.
  c.claimed_at = st->OptText(14);
  c.completed_at = st->OptText(15);
  c.failed_at = st->OptText(16);
  c.cancelled_at = st->OptText(17);
  return c;
}

base::Result<int64_t> countRows(Executor& q, std::string_view sql,
                                std::initializer_list<Param> params) {
  VM_ASSIGN_OR_RETURN(Statement st, q.Query(sql, params));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  // A COUNT(*) query gives a row even when nothing matches, so this covers only a statement that
  // yields none.
  if (!row) return int64_t{0};
  return st.Int64(0);
}

// The server installation's account; nullopt when the row is missing.
base::Result<std::optional<std::string>> serverAccount(Executor& q, std::string_view id) {
  VM_ASSIGN_OR_RETURN(Statement st,
                      q.Query("SELECT account_id FROM server_installations WHERE id = ?", {id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  // The outer result reports a failed query and the inner optional a missing row. Callers test
  // them in that order before they read the account.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.Text(0));
}

// The order of the checks decides which error is returned when several fields are bad: identity
// fields, then the key, then the type, then the status. The command is not const because an empty
// status is filled in.
base::Status validateRuntimeCommand(RuntimeCommand& c) {
  if (!runtimeRequiredStringsCanonical(
          {c.id, c.account_id, c.workspace_id, c.root_chat_id, c.chat_id, c.requested_by_user_id,
           c.actor_server_installation_id, c.actor_auth_mode, c.created_at})) {
    return base::Fail(ErrRuntimeCommandInvalid);
  }
  // Checked apart from the other required strings so that a bad key gets its own error.
  if (!runtimeRequiredStringsCanonical({c.idempotency_key})) {
    return base::Fail(ErrRuntimeCommandIdempotencyKeyRequired);
  }
  if (c.command_type != "thread.turn.start" && c.command_type != "thread.turn.steer" &&
      c.command_type != "thread.turn.cancel") {
    return base::Fail(ErrRuntimeCommandTypeLocked);
  }
  // Filled in before the next check, which would refuse an empty status.
  if (c.status.empty()) c.status = "accepted";
  if (!isCommandStatus(c.status)) return base::Fail(ErrRuntimeCommandInvalid);
  return base::Ok();
}

// Checks that the chats, the requester and the acting server all belong to the command's account.
// An unknown chat gives ErrNotFound, other disagreements give the mismatch error, and database
// failures are wrapped with the step that failed.
base::Status validateRuntimeCommandOwnership(const base::Context& ctx, Executor& tx,
                                             const RuntimeCommand& c) {
  // chat_id comes first, so it is the one reported when both chats are missing. For a command on a
  // root chat the two ids are equal and the same chat is looked up twice.
  for (const std::string* chat : {&c.chat_id, &c.root_chat_id}) {
    auto scope = runtimeCommandChatScope(ctx, tx, *chat);
    if (!scope) {
      if (base::Is(scope.error(), ErrNotFound)) return base::Fail(scope.error());
      return base::Fail(base::Wrap(scope.error(), "runtime_commands ownership chat {}", *chat));
    }
    // runtimeCommandChatScope returns an empty account for a workspace that has none. That is
    // refused outright and never compared as if it were an account.
    if (scope->workspace_id != c.workspace_id || scope->account_id.empty() ||
        scope->account_id != c.account_id) {
      return base::Fail(ErrRuntimeCommandOwnershipMismatch);
    }
  }
  // A root chat needs no link to itself. For a child, say root A and chat B, there must be an
  // unarchived row joining A to B in the same account and workspace; two chats that merely share a
  // workspace are not enough.
  if (c.root_chat_id != c.chat_id) {
    auto n = countRows(tx,
                       "SELECT COUNT(*) FROM chat_relationships WHERE account_id = ? "
                       "AND workspace_id = ? AND root_chat_id = ? AND child_chat_id = ? "
                       "AND archived_at IS NULL",
                       {c.account_id, c.workspace_id, c.root_chat_id, c.chat_id});
    if (!n) return base::Fail(base::Wrap(n.error(), "runtime_commands ownership topology"));
    if (*n == 0) return base::Fail(ErrRuntimeCommandOwnershipMismatch);
  }
  auto members = countRows(tx,
                           "SELECT COUNT(*) FROM workspace_memberships "
                           "WHERE workspace_id = ? AND account_id = ? AND user_id = ?",
                           {c.workspace_id, c.account_id, c.requested_by_user_id});
  if (!members) {
    return base::Fail(base::Wrap(members.error(), "runtime_commands ownership membership"));
  }
  if (*members == 0) return base::Fail(ErrRuntimeCommandOwnershipMismatch);
  auto server = serverAccount(tx, c.actor_server_installation_id);
  if (!server) return base::Fail(base::Wrap(server.error(), "runtime_commands ownership server"));
  // The empty test must come first, since reading the value of an empty optional is undefined.
  if (!*server || **server != c.account_id) {
    return base::Fail(ErrRuntimeCommandOwnershipMismatch);
  }
  return base::Ok();
}

// Compares the scope with the stored row instead of walking the chats again, so archiving a
// child's link does not stop a command that already exists. Membership and server are looked up
// afresh, because the transition names its own requester and server, which may differ from those
// that created the command.
base::Status validateRuntimeCommandTransitionOwnership(Executor& tx,
                                                       const RuntimeCommandTransition& t,
                                                       const RuntimeCommand& stored) {
  // Once this passes, the transition's ids equal the stored ones, so the queries below can use
  // either.
  if (t.account_id != stored.account_id || t.workspace_id != stored.workspace_id ||
      t.root_chat_id != stored.root_chat_id || t.chat_id != stored.chat_id) {
    return base::Fail(ErrRuntimeCommandOwnershipMismatch);
  }
  auto members = countRows(tx,
                           "SELECT COUNT(*) FROM workspace_memberships "
                           "WHERE workspace_id = ? AND account_id = ? AND user_id = ?",
                           {t.workspace_id, t.account_id, t.requested_by_user_id});
  if (!members) {
    return base::Fail(base::Wrap(members.error(), "runtime_commands transition membership"));
  }
  if (*members == 0) return base::Fail(ErrRuntimeCommandOwnershipMismatch);
  auto server = serverAccount(tx, t.actor_server_installation_id);
  if (!server) {
    return base::Fail(base::Wrap(server.error(), "runtime_commands transition server"));
  }
  if (!*server || **server != t.account_id) {
    return base::Fail(ErrRuntimeCommandOwnershipMismatch);
  }
  return base::Ok();
}

}  // namespace

base::Result<RuntimeChatScope> runtimeCommandChatScope(const base::Context& ctx, Executor& q,
                                                       std::string_view chat_id) {
  (void)ctx;
  // With inner joins, a missing session or workspace looks the same as a missing chat: no row.
  // COALESCE turns a NULL account into an empty string, which the ownership check refuses.
  VM_ASSIGN_OR_RETURN(Statement st,
                      q.Query("SELECT s.workspace_id, COALESCE(w.account_id, '') FROM chats c "
                              "JOIN sessions s ON s.id = c.session_id "
                              "JOIN workspaces w ON w.id = s.workspace_id WHERE c.id = ?",
                              {chat_id}));
  VM_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return base::Fail(ErrNotFound);
  return RuntimeChatScope{st.Text(0), st.Text(1)};
}

base::Result<RuntimeCommand> runtimeCommandByID(const base::Context& ctx, Executor& q,
                                                std::string_view id) {
  (void)ctx;
  // When the executor is an open transaction, this also sees that transaction's own uncommitted
  // writes. Create and transitionRuntimeCommand depend on that to read back what they just wrote.
  return readOneCommand(q, "id = ?", {id});
}

base::Result<RuntimeCommand> runtimeCommandByWorkspaceIdempotency(const base::Context& ctx,
                                                                  Executor& q,
                                                                  std::string_view workspace_id,
                                                                  std::string_view key) {
  (void)ctx;
  // At most one row can match, because the ON CONFLICT target in Create needs a unique index on
  // this pair.
  return readOneCommand(q, "workspace_id = ? AND idempotency_key = ?", {workspace_id, key});
}

base::Status validateRuntimeCommandTransition(const RuntimeCommandTransition& t) {
  // This tests only whether the next status is a known word. "accepted" passes here and is refused
  // later, as transitionAllowed has no move into it.
  if (!runtimeRequiredStringsCanonical(
          {t.id, t.account_id, t.workspace_id, t.root_chat_id, t.chat_id, t.requested_by_user_id,
           t.actor_server_installation_id, t.actor_auth_mode, t.timestamp}) ||
      !isCommandStatus(t.next_status)) {
    return base::Fail(ErrRuntimeCommandInvalid);
  }
  return base::Ok();
}

base::Result<RuntimeCommand> transitionRuntimeCommand(const base::Context& ctx, Executor& tx,
                                                      const RuntimeCommandTransition& t) {
  VM_ASSIGN_OR_RETURN(RuntimeCommand cmd, runtimeCommandByID(ctx, tx, t.id));
  // Ownership is checked before the status table, so a caller from another scope gets the mismatch
  // error whatever state the command is in.
  VM_RETURN_IF_ERROR(validateRuntimeCommandTransitionOwnership(tx, t, cmd));
  if (!transitionAllowed(cmd.status, t.next_status)) {
    return base::Fail(ErrRuntimeCommandInvalidTransition);
  }
  // A blank payload keeps the result already stored, so moving from claimed to running without one
  // loses nothing. If both are blank, the row gets an empty JSON object.
  std::string result = isBlank(t.result_payload) ? cmd.result : t.result_payload;
  if (isBlank(result)) result = "{}";
  // Only the target status's stamp changes, so a command that failed after
  // being claimed keeps its claimed_at.
  if (t.next_status == "claimed") cmd.claimed_at = t.timestamp;
  // "running" has no stamp of its own, so that move changes the status and possibly the result,
  // but no time.
  if (t.next_status == "completed") cmd.completed_at = t.timestamp;
  if (t.next_status == "failed") cmd.failed_at = t.timestamp;
  if (t.next_status == "cancelled") cmd.cancelled_at = t.timestamp;
  // All four stamps are written, the untouched ones with the values loaded above. The WHERE clause
  // does not repeat the old status, so the load, the status check and this update must share one
  // transaction.
  auto up = tx.Exec(
      "UPDATE runtime_commands SET status = ?, result = ?, claimed_at = ?, completed_at = ?, "
      "failed_at = ?, cancelled_at = ? WHERE id = ?",
      {t.next_status, result, cmd.claimed_at, cmd.completed_at, cmd.failed_at, cmd.cancelled_at,
       t.id});
  if (!up) return base::Fail(base::Wrap(up.error(), "runtime_commands.Transition({})", t.id));
  // Read again inside the transaction, so the caller gets the row as the table now holds it.
  return runtimeCommandByID(ctx, tx, t.id);
}

RuntimeCommandRepository::RuntimeCommandRepository(std::shared_ptr<ConnectionPool> db,
                                                   std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  requirePools(db_, rdb_, "RuntimeCommandRepository");
}

base::Result<RuntimeCommand> RuntimeCommandRepository::Create(const base::Context& ctx,
                                                              RuntimeCommand& cmd) {
  // Runs before Begin, so malformed input is refused without opening a transaction.
  VM_RETURN_IF_ERROR(validateRuntimeCommand(cmd));
  auto began = db_->Begin(ctx);
  if (!began) return base::Fail(base::Wrap(began.error(), "runtime_commands.Create begin"));
  Transaction& tx = *began;

  // Done inside the transaction so that the memberships and chat links it relies on belong to the
  // same state as the insert.
  VM_RETURN_IF_ERROR(validateRuntimeCommandOwnership(ctx, tx, cmd));
  // DO NOTHING covers only a clash on this pair of columns; breaking another constraint still
  // comes back as an error. The 18 values follow the column list in order, and a blank payload or
  // result is stored as "{}".
  auto ins = tx.Exec(
      "INSERT INTO runtime_commands (id, account_id, workspace_id, root_chat_id, chat_id, "
      "command_type, status, idempotency_key, payload, result, requested_by_user_id, "
      "actor_server_installation_id, actor_auth_mode, created_at, claimed_at, completed_at, "
      "failed_at, cancelled_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (workspace_id, idempotency_key) DO NOTHING",
      {cmd.id, cmd.account_id, cmd.workspace_id, cmd.root_chat_id, cmd.chat_id, cmd.command_type,
       cmd.status, cmd.idempotency_key, isBlank(cmd.payload) ? std::string("{}") : cmd.payload,
       isBlank(cmd.result) ? std::string("{}") : cmd.result, cmd.requested_by_user_id,
       cmd.actor_server_installation_id, cmd.actor_auth_mode, cmd.created_at, cmd.claimed_at,
       cmd.completed_at, cmd.failed_at, cmd.cancelled_at});
  if (!ins) return base::Fail(base::Wrap(ins.error(), "runtime_commands.Create({})", cmd.id));

  RuntimeCommand stored;
  // Zero affected rows means the insert was skipped because the key is taken, which is how a
  // repeat is told from a new command.
  if (ins->rows_affected > 0) {
    VM_ASSIGN_OR_RETURN(stored, runtimeCommandByID(ctx, tx, cmd.id));
  } else {
    // The key is taken in this workspace: the first command answers, as long
    // as it is the same request (same scope and type).
    VM_ASSIGN_OR_RETURN(stored, runtimeCommandByWorkspaceIdempotency(ctx, tx, cmd.workspace_id,
                                                                     cmd.idempotency_key));
    // If key k1 was used for "thread.turn.start", a repeat with the same scope and type gets that
    // command back, even if it has since completed, while k1 with "thread.turn.cancel" is a
    // conflict. Payload and requester are not compared, so a repeat with a different payload also
    // returns the first command.
    if (stored.account_id != cmd.account_id || stored.workspace_id != cmd.workspace_id ||
        stored.root_chat_id != cmd.root_chat_id || stored.chat_id != cmd.chat_id ||
        stored.command_type != cmd.command_type || stored.idempotency_key != cmd.idempotency_key) {
      return base::Fail(ErrRuntimeCommandIdempotencyConflict);
    }
  }
  // The repeat path commits too, although it wrote nothing. The stored command is returned only
  // after this succeeds, so a failed commit never looks like a saved command.
  if (auto c = tx.Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "runtime_commands.Create({}) commit", cmd.id));
  }
  return stored;
}

base::Result<RuntimeCommand> RuntimeCommandRepository::Transition(
    const base::Context& ctx, const RuntimeCommandTransition& t) {
  VM_RETURN_IF_ERROR(validateRuntimeCommandTransition(t));
  auto began = db_->Begin(ctx);
  if (!began) return base::Fail(base::Wrap(began.error(), "runtime_commands.Transition begin"));
  Transaction& tx = *began;
  // If the body fails, this returns before Commit is reached.
  VM_ASSIGN_OR_RETURN(RuntimeCommand updated, transitionRuntimeCommand(ctx, tx, t));
  // The updated row was read before the commit, so it is handed out only once the commit has
  // succeeded.
  if (auto c = tx.Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "runtime_commands.Transition({}) commit", t.id));
  }
  return updated;
}

}  // namespace velmora::storage
