/*
 * Stores environments, runners, admission tokens, operation leases, chat bindings, target intents
 * and materialization operations in SQLite. Changes go through the write pool db_ and plain
 * lookups through the read pool rdb_; text ids are trimmed on the way in for lookups and scoped
 * requests. A column list, its scan function and the value list of its insert share one order and
 * must change together. State changes put their precondition into the WHERE clause and judge the
 * result by the number of rows changed. ResolveTarget joins the parts: it turns a selector into an
 * execution target once environment and runner agree and are ready.
 */
#include "storage/executionplane/sqlite_repository.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/base64.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::executionplane {
namespace {

using storage::Statement;

// The order is a contract: scanEnvironment reads by position 0 to 19, and writeEnvironment binds
// 20 values in this order. The separator must stay a comma and one space, because
// GetReadyEnvironmentForProject splits the text there to put a table alias before each name.
constexpr std::string_view kEnvironmentColumns =
    "id, account_id, workspace_id, workspace_project_id, provider, template_id, sandbox_id, "
    "runner_id, status, materialized_workdir, materialized_repo_is_repo, materialized_repo_root, "
    "materialized_repo_branch, materialized_repo_head, materialized_at, created_at, updated_at, "
    "lease_expires_at, failure_code, failure_message";

// Thirteen names, read by position in scanRunner and bound in the same order in writeRunner. A
// column added in the middle shifts each later index.
constexpr std::string_view kRunnerColumns =
    "id, environment_id, account_id, workspace_id, sandbox_id, status, "
    "accepted_capabilities_json, connected_at, hello_accepted_at, bootstrap_ready_at, "
    "lease_expires_at, failure_code, failure_message";

// StartEnvironmentOperationLease writes 'active' and NULL as literals at the places of status and
// completed_at, so moving either name here means moving the literal too.
constexpr std::string_view kLeaseColumns =
    "id, account_id, workspace_id, workspace_project_id, environment_id, runner_id, chat_id, "
    "turn_id, source, reason, status, started_at, last_refreshed_at, expires_at, completed_at";

// The first ten are text and the last two are times; scanBinding relies on that split when it
// fills the text fields in a loop.
constexpr std::string_view kBindingColumns =
    "id, account_id, workspace_id, workspace_project_id, session_id, chat_id, environment_id, "
    "mode, provider, credential_source, created_at, updated_at";

// Twelve text columns followed by two times, which is the split scanIntent loops over.
constexpr std::string_view kIntentColumns =
    "id, account_id, workspace_id, workspace_project_id, session_id, chat_id, target_kind, "
    "status, project_source_id, environment_id, bridge_id, created_by_user_id, created_at, "
    "updated_at";

// Seventeen text columns come first, then the progress events as JSON at position 17, then four
// times. scanMaterialization depends on these boundaries.
constexpr std::string_view kMaterializationColumns =
    "id, account_id, workspace_id, workspace_project_id, environment_id, runner_id, "
    "project_source_id, source_kind, source_revision, state, stage, workdir, repo_root, "
    "repo_branch, repo_head, failure_code, failure_message, progress_events, created_at, "
    "updated_at, started_at, completed_at";

// token_hash and revoked_at are left out: the lookup filters on both, and a caller never gets the
// digest back.
constexpr std::string_view kAdmissionColumns =
    "runner_id, environment_id, account_id, workspace_id, workspace_project_id, sandbox_id, "
    "reuse_policy, reconnect_policy, replacement_policy, lease_expires_at, expires_at, used_at, "
    "created_at";

// A JSON array with at least one element; guarded so a damaged column is
// simply not eligible instead of failing the whole statement.
constexpr std::string_view kHasCapabilities =
    "CASE WHEN json_valid(r.accepted_capabilities_json) THEN "
    "json_type(r.accepted_capabilities_json) = 'array' AND "
    "json_array_length(r.accepted_capabilities_json) > 0 ELSE 0 END";

// Upper bound on a token's life. MintRunnerAdmission takes the earlier of this and the lease end,
// so a longer lease does not lengthen the token.
constexpr auto kAdmissionTokenTTL = std::chrono::minutes(10);

// The parts are views and need to live only until the call returns, since the result owns its
// text. This is why a local string such as the aliased column list can be passed in.
std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// A statement text built once per call site: the hot reads run before
// every runner operation of a cloud chat.
template <typename Build>
const std::string& once(Build build) {
  // Each lambda has a type of its own, so each call site gets its own instantiation and its own
  // static text. The builder runs on the first call only, so it must not depend on values that
  // change between calls; those belong in bound parameters. Concurrent first calls wait for the
  // one initialisation.
  static const std::string text = build();
  return text;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// NULL and a text that cannot be parsed both come back as the zero time, which the code here
// treats as "not set".
TimePoint timeCol(const Statement& st, int col) {
  if (st.IsNull(col)) return {};
  return parseDBTime(st.TextView(col));
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
// kHasCapabilities then sees an array of length 0 and counts the runner as having none.
std::string encodeCapabilities(const std::vector<std::string>& caps) {
  nlohmann::json arr = nlohmann::json::array();
  for (const std::string& c : caps) arr.push_back(c);
  return base::DumpJSON(arr);
}

// Strict, unlike decodeProgressEvents: one element that is not text fails the whole list.
// Capabilities help decide whether a runner may be used, so a partly read list is not passed on.
base::Result<std::vector<std::string>> decodeCapabilities(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_array()) return base::Fail(base::Errorf("accepted capabilities are not a list"));
  std::vector<std::string> out;
  for (const auto& v : *parsed) {
    if (!v.is_string()) {
      return base::Fail(base::Errorf("accepted capabilities hold a value that is not text"));
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The ordered JSON type keeps the keys in the order they are set here. Empty stage, message and
// failure code are left out, and reading turns a missing key back into an empty string, so the
// round trip loses nothing; state and time are written even when empty.
std::string encodeProgressEvents(const std::vector<MaterializationProgressEvent>& events) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const MaterializationProgressEvent& e : events) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    if (!e.stage.empty()) o["stage"] = e.stage;
    o["state"] = e.state;
    if (!e.message.empty()) o["message"] = e.message;
    if (!e.failure_code.empty()) o["failure_code"] = e.failure_code;
    o["at"] = base::FormatTimeTextNano(e.at);
    arr.push_back(std::move(o));
  }
  return base::DumpJSON(arr);
}

// A damaged column reads as no events: the record itself stays readable.
std::vector<MaterializationProgressEvent> decodeProgressEvents(std::string_view text) {
  std::vector<MaterializationProgressEvent> out;
  if (blank(text)) return out;
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_array()) return out;
  // A missing key and a value of another type both read as empty text, so an odd field does not
  // cost the event its other fields.
  auto str = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& v : *parsed) {
    // One element that is not an object discards the events already collected as well: the result
    // is the whole list or nothing.
    if (!v.is_object()) return {};
    out.push_back({.stage = str(v, "stage"),
                   .state = str(v, "state"),
                   .message = str(v, "message"),
                   .failure_code = str(v, "failure_code"),
                   .at = parseDBTime(str(v, "at"))});
  }
  return out;
}

// Reads the row the statement stands on, so the caller must have stepped to one first. Positions
// follow kEnvironmentColumns.
EnvironmentInstance scanEnvironment(const Statement& st) {
  EnvironmentInstance e;
  e.id = st.Text(0);
  e.account_id = st.Text(1);
  e.workspace_id = st.Text(2);
  e.workspace_project_id = st.Text(3);
  e.provider = st.Text(4);
  e.template_id = st.Text(5);
  e.sandbox_id = st.Text(6);
  e.runner_id = st.Text(7);
  e.status = st.Text(8);
  e.materialized_workdir = st.Text(9);
  // SQLite has no boolean type; the flag is held as an integer, and any value other than 0 means
  // true.
  e.materialized_repo_is_repo = st.Int64(10) != 0;
  e.materialized_repo_root = st.Text(11);
  e.materialized_repo_branch = st.Text(12);
  e.materialized_repo_head = st.Text(13);
  e.materialized_at = timeCol(st, 14);
  e.created_at = timeCol(st, 15);
  e.updated_at = timeCol(st, 16);
  e.lease_expires_at = timeCol(st, 17);
  e.failure_code = st.Text(18);
  e.failure_message = st.Text(19);
  return e;
}

base::Result<RunnerInstance> scanRunner(const Statement& st) {
  RunnerInstance r;
  r.id = st.Text(0);
  r.environment_id = st.Text(1);
  r.account_id = st.Text(2);
  r.workspace_id = st.Text(3);
  r.sandbox_id = st.Text(4);
  r.status = st.Text(5);
  // Unlike the progress events, damaged capabilities make the runner unreadable. The id has been
  // read by now, so the error can name the row.
  auto caps = decodeCapabilities(st.TextView(6));
  if (!caps) {
    return base::Fail(base::Wrap(caps.error(), "decode accepted capabilities for runner {}", r.id));
  }
  r.accepted_capabilities = std::move(*caps);
  r.connected_at = timeCol(st, 7);
  r.hello_accepted_at = timeCol(st, 8);
  r.bootstrap_ready_at = timeCol(st, 9);
  r.lease_expires_at = timeCol(st, 10);
  r.failure_code = st.Text(11);
  r.failure_message = st.Text(12);
  return r;
}

EnvironmentOperationLease scanLease(const Statement& st) {
  EnvironmentOperationLease l;
  // Slot i receives column i, so the order here must equal the start of kLeaseColumns. All these
  // fields are strings: a swapped pair would still compile and would silently exchange two values.
  std::string* text[] = {&l.id,
                         &l.account_id,
                         &l.workspace_id,
                         &l.workspace_project_id,
                         &l.environment_id,
                         &l.runner_id,
                         &l.chat_id,
                         &l.turn_id,
                         &l.source,
                         &l.reason,
                         &l.status};
  for (int i = 0; i < 11; ++i) *text[i] = st.Text(i);
  l.started_at = timeCol(st, 11);
  l.last_refreshed_at = timeCol(st, 12);
  l.expires_at = timeCol(st, 13);
  l.completed_at = timeCol(st, 14);
  return l;
}

EnvironmentBinding scanBinding(const Statement& st) {
  EnvironmentBinding b;
  // Read row by row from left to right, this gives the first ten names of kBindingColumns.
  std::string* text[] = {
      &b.id,         &b.account_id,       &b.workspace_id,   &b.workspace_project_id,
      &b.session_id, &b.chat_id,          &b.environment_id, &b.mode,
      &b.provider,   &b.credential_source};
  for (int i = 0; i < 10; ++i) *text[i] = st.Text(i);
  b.created_at = timeCol(st, 10);
  b.updated_at = timeCol(st, 11);
  return b;
}

ExecutionTargetIntent scanIntent(const Statement& st) {
  ExecutionTargetIntent t;
  // The same position rule with twelve text fields; the loop bound below must grow with the array.
  std::string* text[] = {&t.id,
                         &t.account_id,
                         &t.workspace_id,
                         &t.workspace_project_id,
                         &t.session_id,
                         &t.chat_id,
                         &t.target_kind,
                         &t.status,
                         &t.project_source_id,
                         &t.environment_id,
                         &t.bridge_id,
                         &t.created_by_user_id};
  for (int i = 0; i < 12; ++i) *text[i] = st.Text(i);
  t.created_at = timeCol(st, 12);
  t.updated_at = timeCol(st, 13);
  return t;
}

MaterializationOperation scanMaterialization(const Statement& st) {
  MaterializationOperation m;
  // Seventeen pointers for positions 0 to 16. A new text column has to be added here, in the loop
  // bound, in the later indexes and in the upsert's value list.
  std::string* text[] = {&m.id,
                         &m.account_id,
                         &m.workspace_id,
                         &m.workspace_project_id,
                         &m.environment_id,
                         &m.runner_id,
                         &m.project_source_id,
                         &m.source_kind,
                         &m.source_revision,
                         &m.state,
                         &m.stage,
                         &m.workdir,
                         &m.repo_root,
                         &m.repo_branch,
                         &m.repo_head,
                         &m.failure_code,
                         &m.failure_message};
  for (int i = 0; i < 17; ++i) *text[i] = st.Text(i);
  m.progress_events = decodeProgressEvents(st.TextView(17));
  m.created_at = timeCol(st, 18);
  m.updated_at = timeCol(st, 19);
  m.started_at = timeCol(st, 20);
  m.completed_at = timeCol(st, 21);
  return m;
}

RunnerAdmissionRecord scanAdmission(const Statement& st) {
  RunnerAdmissionRecord a;
  // Nine text fields at positions 0 to 8; the times follow at 9 to 12. used_at stays the zero time
  // for a token that has not been used, and AuthenticateRunnerAdmission tests for that.
  std::string* text[] = {&a.runner_id,    &a.environment_id,       &a.account_id,
                         &a.workspace_id, &a.workspace_project_id, &a.sandbox_id,
                         &a.reuse_policy, &a.reconnect_policy,     &a.replacement_policy};
  for (int i = 0; i < 9; ++i) *text[i] = st.Text(i);
  a.lease_expires_at = timeCol(st, 9);
  a.expires_at = timeCol(st, 10);
  a.used_at = timeCol(st, 11);
  a.created_at = timeCol(st, 12);
  return a;
}

// Joins all missing names into one message, so a caller learns of every gap at once: a prefix with
// id and source gives "prefix: id, source".
std::unexpected<base::Error> missingFields(std::string_view prefix,
                                           const std::vector<std::string>& names) {
  return base::Fail(base::Errorf("{}: {}", prefix, base::JoinStrings(names, ", ")));
}

base::Error leaseTTLError() {
  return base::Errorf("environment operation lease ttl must be positive");
}

}  // namespace

// An unset time, meaning the clock's zero point, is replaced by now. The fixed-width form matters
// because the queries compare times as text: with fractions of varying length, a time ending in
// 00Z would sort after one ending in 00.5Z, since 'Z' is greater than '.'.
std::string encodeTime(TimePoint t, TimePoint now) {
  return base::FormatTimeTextNanoFixed(t == TimePoint{} ? now : t);
}

// For columns where "not set" has a meaning of its own: no value is bound, so the column becomes
// NULL. A lease end stored this way means that the lease does not run out.
std::optional<std::string> encodeNullableTime(TimePoint t) {
  if (t == TimePoint{}) return std::nullopt;
  return base::FormatTimeTextNanoFixed(t);
}

// Never fails: text that cannot be read gives the zero time, just like a missing one.
TimePoint parseDBTime(std::string_view text) {
  auto t = base::ParseTimeText(base::TrimSpace(text));
  return t ? *t : TimePoint{};
}

// The first pool takes the writes and the transaction, the second the queries. The clock may be
// left empty, in which case now() falls back to the system clock; tests can pass one they control.
SQLiteRepository::SQLiteRepository(std::shared_ptr<storage::ConnectionPool> db,
                                   std::shared_ptr<storage::ConnectionPool> rdb, Clock now)
    : db_(std::move(db)), rdb_(std::move(rdb)), now_(std::move(now)) {}

TimePoint SQLiteRepository::now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

// The zero time means no expiry. A time equal to now counts as expired, which agrees with the SQL
// conditions that ask for lease_expires_at > now.
bool SQLiteRepository::isExpired(TimePoint t) const { return t != TimePoint{} && !(t > now()); }

// ---- Environments and runners ----

base::Status SQLiteRepository::UpsertEnvironment(const base::Context& ctx,
                                                 const EnvironmentInstance& env) {
  // Replaces the stored row with the same id, except for created_at, which is not in the update
  // list and keeps its first value.
  return writeEnvironment(ctx, env, true);
}

// An id that is already stored fails with ErrRecordIDTaken and leaves the existing row as it was.
base::Status SQLiteRepository::InsertEnvironment(const base::Context& ctx,
                                                 const EnvironmentInstance& env) {
  return writeEnvironment(ctx, env, false);
}

// Shared by insert and upsert, which differ in the conflict clause and in how a taken id is
// reported; the bound values are the same. The record is validated first, so an invalid one does
// not reach the database.
base::Status SQLiteRepository::writeEnvironment(const base::Context& ctx,
                                                const EnvironmentInstance& env, bool replace) {
  VM_RETURN_IF_ERROR(env.Validate());
  // Read once, so a new record without times gets the same instant for created_at and updated_at.
  const TimePoint at = now();
  static const std::string kInsert =
      sql({"INSERT INTO execution_environment_instances (", kEnvironmentColumns,
           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"});
  // Every column but id and created_at is overwritten on conflict. An empty field in env therefore
  // clears the stored one; to change only the status or the lease, use the narrower updates below.
  auto r = db_->Exec(
      ctx, !replace ? kInsert : once([] {
        return sql(
            {"INSERT INTO execution_environment_instances (", kEnvironmentColumns,
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, "
             "workspace_id = excluded.workspace_id, "
             "workspace_project_id = excluded.workspace_project_id, provider = excluded.provider, "
             "template_id = excluded.template_id, sandbox_id = excluded.sandbox_id, "
             "runner_id = excluded.runner_id, status = excluded.status, "
             "materialized_workdir = excluded.materialized_workdir, "
             "materialized_repo_is_repo = excluded.materialized_repo_is_repo, "
             "materialized_repo_root = excluded.materialized_repo_root, "
             "materialized_repo_branch = excluded.materialized_repo_branch, "
             "materialized_repo_head = excluded.materialized_repo_head, "
             "materialized_at = excluded.materialized_at, updated_at = excluded.updated_at, "
             "lease_expires_at = excluded.lease_expires_at, failure_code = excluded.failure_code, "
             "failure_message = excluded.failure_message"});
      }),
      {env.id,
       env.account_id,
       env.workspace_id,
       env.workspace_project_id,
       env.provider,
       env.template_id,
       env.sandbox_id,
       env.runner_id,
       env.status,
       env.materialized_workdir,
       env.materialized_repo_is_repo,
       env.materialized_repo_root,
       env.materialized_repo_branch,
       env.materialized_repo_head,
       encodeNullableTime(env.materialized_at),
       encodeTime(env.created_at, at),
       encodeTime(env.updated_at, at),
       encodeNullableTime(env.lease_expires_at),
       env.failure_code,
       env.failure_message});
  if (!r) {
    // On a plain insert, a clash on the primary key becomes the sentinel a caller can test for.
    // Other constraint failures keep their own error, and so does any failure of an upsert.
    const base::Error& err =
        !replace && storage::SQLiteErrorCode(r.error()) == storage::kSQLiteConstraintPrimaryKey
            ? ErrRecordIDTaken
            : r.error();
    return base::Fail(
        base::Wrap(err, "executionplane.{}Environment({})", replace ? "Upsert" : "Insert", env.id));
  }
  return base::Ok();
}

// A blank id and an id without a row both give the bare ErrEnvironmentNotFound, while storage
// errors are wrapped with the method name and id. Callers such as ResolveTarget tell the two kinds
// apart.
base::Result<EnvironmentInstance> SQLiteRepository::GetEnvironment(
    const base::Context& ctx, std::string_view environment_id) {
  const std::string id = base::Trimmed(environment_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetEnvironment({})", id));
  };
  auto st = rdb_->Query(ctx, once([] {
                          return sql({"SELECT ", kEnvironmentColumns,
                                      " FROM execution_environment_instances WHERE id = ?"});
                        }),
                        {id});
  if (!st) return wrap(st.error());
  // Step has two answers in one: an error when the read failed, and false when there is no row.
  auto row = st->Step();
  if (!row) return wrap(row.error());
  if (!*row) return base::Fail(ErrEnvironmentNotFound);
  return scanEnvironment(*st);
}

// Optimistic update in a loop: read the row, judge the change against its status, then write on
// condition that the status is still the same. If another writer was faster, it reads and judges
// again, three tries in all. A transition that the newly read status does not allow ends the loop
// with the validation error.
base::Status SQLiteRepository::UpdateEnvironmentStatus(
    const base::Context& ctx, std::string_view environment_id, std::string_view status,
    std::string_view failure_code, std::string_view failure_message, TimePoint at) {
  if (at == TimePoint{}) at = now();
  // Only the status columns are written, and only while the status is the
  // one just checked: rewriting the whole row read a moment ago would undo a
  // lease extension committed in between.
  for (int attempt = 0;; ++attempt) {
    VM_ASSIGN_OR_RETURN(EnvironmentInstance env, GetEnvironment(ctx, environment_id));
    VM_RETURN_IF_ERROR(ValidateEnvironmentStatusTransition(env.status, status));
    // Kept because env.status is overwritten on the next line, while the WHERE clause needs the
    // status that was judged.
    const std::string from = env.status;
    env.status = std::string(status);
    env.updated_at = at;
    env.failure_code = base::Trimmed(failure_code);
    env.failure_message = base::Trimmed(failure_message);
    // Checks the record as it would look after the change, so a new status that does not fit the
    // other fields is refused before the write.
    VM_RETURN_IF_ERROR(env.Validate());
    auto r = db_->Exec(
        ctx,
        "UPDATE execution_environment_instances SET status = ?, failure_code = ?, "
        "failure_message = ?, updated_at = ? WHERE id = ? AND status = ?",
        {env.status, env.failure_code, env.failure_message, encodeTime(at, at), env.id, from});
    if (!r) {
      return base::Fail(
          base::Wrap(r.error(), "executionplane.UpdateEnvironmentStatus({})", env.id));
    }
    // No row changed means the status differs by now or the row is gone. In the second case the
    // GetEnvironment of the next round reports it as not found.
    if (r->rows_affected > 0) return base::Ok();
    // Someone changed the status in between: judge the change again against
    // what is stored now. Bounded, so a flapping row cannot keep us here.
    if (attempt == 2) {
      return base::Fail(base::Errorf("environment status transition {} -> {} is not allowed",
                                     base::Quote(from), base::Quote(status)));
    }
  }
}

// Extends environment and runner to the same instant in one transaction. Both rows must exist and
// name each other; otherwise the method returns before Commit, so one lease is never committed
// without the other.
base::Status SQLiteRepository::UpdateEnvironmentAndRunnerLease(const base::Context& ctx,
                                                               std::string_view environment_id,
                                                               std::string_view runner_id,
                                                               TimePoint lease_expires_at,
                                                               TimePoint at) {
  const std::string env_id = base::Trimmed(environment_id);
  const std::string run_id = base::Trimmed(runner_id);
  // The zero time would mean "no expiry", so it is refused here along with blank ids.
  if (env_id.empty() || run_id.empty() || lease_expires_at == TimePoint{}) {
    return base::Fail(ErrEnvironmentNotFound);
  }
  if (at == TimePoint{}) at = now();
  constexpr std::string_view op = "executionplane.UpdateEnvironmentAndRunnerLease";
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "{}({}): begin", op, env_id));
  // Encoded once so that both rows hold the same text.
  const std::string lease = encodeTime(lease_expires_at, at);
  auto e = tx->Exec(
      "UPDATE execution_environment_instances SET lease_expires_at = ?, updated_at = ? "
      "WHERE id = ? AND runner_id = ?",
      {lease, encodeTime(at, at), env_id, run_id});
  if (!e) return base::Fail(base::Wrap(e.error(), "{}({}): environment", op, env_id));
  // Also reached when the environment exists but names another runner, because the WHERE clause
  // asks for the pair.
  if (e->rows_affected == 0) return base::Fail(ErrEnvironmentNotFound);
  auto r = tx->Exec(
      "UPDATE execution_runner_instances SET lease_expires_at = ? WHERE id = ? AND "
      "environment_id = ?",
      {lease, run_id, env_id});
  if (!r) return base::Fail(base::Wrap(r.error(), "{}({}): runner", op, run_id));
  // The environment has already been updated inside the transaction at this point; leaving without
  // Commit keeps that change from being committed alone.
  if (r->rows_affected == 0) return base::Fail(ErrEnvironmentNotFound);
  if (auto c = tx->Commit(); !c) {
    return base::Fail(base::Wrap(c.error(), "{}({}): commit", op, env_id));
  }
  return base::Ok();
}

// Returns the environments in one of the five listed states, longest unchanged first; the id
// settles equal times, so the order is stable. A read error part way through discards the rows
// collected so far.
base::Result<std::vector<EnvironmentInstance>> SQLiteRepository::ListEnvironmentsForReconciliation(
    const base::Context& ctx) {
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.ListEnvironmentsForReconciliation"));
  };
  auto st = rdb_->Query(
      ctx, once([] {
        return sql({"SELECT ", kEnvironmentColumns,
                    " FROM execution_environment_instances WHERE status IN ('starting', 'ready', "
                    "'paused', 'resuming', 'stopping') ORDER BY updated_at ASC, id ASC"});
      }));
  if (!st) return wrap(st.error());
  std::vector<EnvironmentInstance> out;
  for (const base::Status& row : storage::Rows(*st)) {
    if (!row) return wrap(row.error());
    out.push_back(scanEnvironment(*st));
  }
  return out;
}

// Lists environments, last changed first, and adds the runner where there is one. An environment
// without a runner stays in the list with has_runner false.
base::Result<std::vector<EnvironmentDiagnosticsRecord>>
SQLiteRepository::ListEnvironmentDiagnostics(const base::Context& ctx) {
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.ListEnvironmentDiagnostics"));
  };
  std::vector<EnvironmentDiagnosticsRecord> out;
  {
    // The inner scope ends the statement before GetRunner is called below. With the cursor still
    // open, each runner lookup would need a second read connection.
    auto st = rdb_->Query(ctx, once([] {
                            return sql({"SELECT ", kEnvironmentColumns,
                                        " FROM execution_environment_instances "
                                        "ORDER BY updated_at DESC, id ASC"});
                          }));
    if (!st) return wrap(st.error());
    for (const base::Status& row : storage::Rows(*st)) {
      if (!row) return wrap(row.error());
      out.push_back({.environment = scanEnvironment(*st)});
    }
  }
  // Runners are read once the cursor is closed, so one read connection is
  // enough for the listing.
  for (EnvironmentDiagnosticsRecord& rec : out) {
    if (blank(rec.environment.runner_id)) continue;
    auto runner = GetRunner(ctx, rec.environment.runner_id);
    if (!runner) {
      // An environment may name a runner that has no row; that is worth showing and is no reason
      // to fail. Any other error, such as damaged capabilities, ends the whole listing.
      if (base::Is(runner.error(), ErrEnvironmentNotFound)) continue;
      return base::Fail(runner.error());
    }
    rec.has_runner = true;
    rec.runner = std::move(*runner);
  }
  return out;
}

// Picks the environment to use when a caller knows only the project. Environment and connected
// runner must agree on ids, account, workspace and sandbox, and neither lease may have run out; of
// several matches the last updated wins. If none qualifies the answer is ErrEnvironmentNotFound,
// even when the project has environments that are not ready yet.
base::Result<EnvironmentInstance> SQLiteRepository::GetReadyEnvironmentForProject(
    const base::Context& ctx, std::string_view account_id, std::string_view workspace_id,
    std::string_view workspace_project_id) {
  const std::string project = base::Trimmed(workspace_project_id);
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetReadyEnvironmentForProject({})", project));
  };
  // Bound twice, for both leases, so they are judged at the same instant. The empty second
  // argument would matter only for an unset clock value.
  const std::string at = encodeTime(now(), {});
  auto st = rdb_->Query(
      ctx, once([] {
        std::string cols;
        // Both tables have columns named id, status and others, so each name needs the alias: "id,
        // account_id" becomes "e.id, e.account_id". The order does not change, and scanEnvironment
        // can read the result.
        for (std::string_view c : base::Split(kEnvironmentColumns, ", ")) {
          if (!cols.empty()) cols += ", ";
          cols += "e.";
          cols += c;
        }
        // The checks on runner state repeat what ResolveTarget asks for later. Keeping them in the
        // query lets the next best environment be chosen when the newest has an unusable runner; a
        // check after LIMIT 1 could only fail.
        return sql(
            {"SELECT ", cols,
             " FROM execution_environment_instances e JOIN execution_runner_instances r "
             "ON r.id = e.runner_id AND r.environment_id = e.id AND r.account_id = e.account_id "
             "AND r.workspace_id = e.workspace_id AND r.sandbox_id = e.sandbox_id "
             "WHERE e.account_id = ? AND e.workspace_id = ? AND e.workspace_project_id = ? "
             "AND e.status = 'ready' AND TRIM(e.materialized_workdir) <> '' "
             "AND TRIM(e.runner_id) <> '' AND r.status = 'connected' "
             "AND r.hello_accepted_at IS NOT NULL AND TRIM(r.hello_accepted_at) <> '' "
             "AND r.bootstrap_ready_at IS NOT NULL AND TRIM(r.bootstrap_ready_at) <> '' AND ",
             kHasCapabilities,
             " AND (e.lease_expires_at IS NULL OR e.lease_expires_at > ?) "
             "AND (r.lease_expires_at IS NULL OR r.lease_expires_at > ?) "
             "ORDER BY e.updated_at DESC, e.id DESC LIMIT 1"});
      }),
      {base::Trimmed(account_id), base::Trimmed(workspace_id), project, at, at});
  if (!st) return wrap(st.error());
  auto row = st->Step();
  if (!row) return wrap(row.error());
  if (!*row) return base::Fail(ErrEnvironmentNotFound);
  return scanEnvironment(*st);
}

// Overwrites the whole runner row apart from its id, including the hello and bootstrap times. An
// unset time in the argument clears the stored one.
base::Status SQLiteRepository::UpsertRunner(const base::Context& ctx,
                                            const RunnerInstance& runner) {
  return writeRunner(ctx, runner, true);
}

// Fails with ErrRecordIDTaken when the id exists, so that a new runner cannot take over another
// one's row.
base::Status SQLiteRepository::InsertRunner(const base::Context& ctx,
                                            const RunnerInstance& runner) {
  return writeRunner(ctx, runner, false);
}

// The counterpart of writeEnvironment for runners. The four times are nullable and have no
// default: a runner that has not connected yet keeps NULL there, which the readiness checks rely
// on.
base::Status SQLiteRepository::writeRunner(const base::Context& ctx, const RunnerInstance& runner,
                                           bool replace) {
  VM_RETURN_IF_ERROR(runner.Validate());
  static const std::string kInsert =
      sql({"INSERT INTO execution_runner_instances (", kRunnerColumns,
           ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"});
  auto r = db_->Exec(
      ctx, !replace ? kInsert : once([] {
        return sql(
            {"INSERT INTO execution_runner_instances (", kRunnerColumns,
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
             "environment_id = excluded.environment_id, account_id = excluded.account_id, "
             "workspace_id = excluded.workspace_id, sandbox_id = excluded.sandbox_id, "
             "status = excluded.status, "
             "accepted_capabilities_json = excluded.accepted_capabilities_json, "
             "connected_at = excluded.connected_at, hello_accepted_at = "
             "excluded.hello_accepted_at, "
             "bootstrap_ready_at = excluded.bootstrap_ready_at, "
             "lease_expires_at = excluded.lease_expires_at, failure_code = excluded.failure_code, "
             "failure_message = excluded.failure_message"});
      }),
      {runner.id, runner.environment_id, runner.account_id, runner.workspace_id, runner.sandbox_id,
       runner.status, encodeCapabilities(runner.accepted_capabilities),
       encodeNullableTime(runner.connected_at), encodeNullableTime(runner.hello_accepted_at),
       encodeNullableTime(runner.bootstrap_ready_at), encodeNullableTime(runner.lease_expires_at),
       runner.failure_code, runner.failure_message});
  if (!r) {
    // The same mapping as for environments: a primary key clash becomes the sentinel on a plain
    // insert, and other errors pass through.
    const base::Error& err =
        !replace && storage::SQLiteErrorCode(r.error()) == storage::kSQLiteConstraintPrimaryKey
            ? ErrRecordIDTaken
            : r.error();
    return base::Fail(
        base::Wrap(err, "executionplane.{}Runner({})", replace ? "Upsert" : "Insert", runner.id));
  }
  return base::Ok();
}

// Shares ErrEnvironmentNotFound with the environment lookup, so a caller that needs to tell a
// missing runner from a missing environment must know which of the two it asked for.
base::Result<RunnerInstance> SQLiteRepository::GetRunner(const base::Context& ctx,
                                                         std::string_view runner_id) {
  const std::string id = base::Trimmed(runner_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetRunner({})", id));
  };
  auto st = rdb_->Query(
      ctx, once([] {
        return sql({"SELECT ", kRunnerColumns, " FROM execution_runner_instances WHERE id = ?"});
      }),
      {id});
  if (!st) return wrap(st.error());
  auto row = st->Step();
  if (!row) return wrap(row.error());
  if (!*row) return base::Fail(ErrEnvironmentNotFound);
  auto runner = scanRunner(*st);
  // Undecodable capabilities surface here as a wrapped error and not as "not found".
  if (!runner) return wrap(runner.error());
  return runner;
}

// Records a runner's greeting: connected, with the capabilities it sent, and with earlier failure
// texts cleared. It does not make the runner usable by itself; MarkRunnerBootstrapReady has to
// follow, and that call fails if the capability list is empty.
base::Status SQLiteRepository::MarkRunnerHelloAccepted(const base::Context& ctx,
                                                       std::string_view runner_id,
                                                       const std::vector<std::string>& capabilities,
                                                       TimePoint at) {
  const std::string id = base::Trimmed(runner_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  if (at == TimePoint{}) at = now();
  // Serves as hello time and, if the runner has not connected before, as connected_at. COALESCE
  // over NULLIF keeps a stored first connection: a runner connected at 10:00 that greets again at
  // 10:05 keeps 10:00 and gets a hello time of 10:05.
  const std::string when = encodeTime(at, at);
  // Every hello clears the bootstrap mark: a reconnected runner is not ready
  // until the environment service confirms it again.
  auto r = db_->Exec(ctx,
                     "UPDATE execution_runner_instances SET status = 'connected', "
                     "accepted_capabilities_json = ?, "
                     "connected_at = COALESCE(NULLIF(TRIM(connected_at), ''), ?), "
                     "hello_accepted_at = ?, bootstrap_ready_at = NULL, failure_code = '', "
                     "failure_message = '' WHERE id = ?",
                     {encodeCapabilities(capabilities), when, when, id});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "executionplane.MarkRunnerHelloAccepted({})", id));
  if (r->rows_affected == 0) return base::Fail(ErrEnvironmentNotFound);
  return base::Ok();
}

// Moves a runner from connecting or connected to disconnected and leaves other states alone, so a
// late disconnect does not overwrite, for example, a failure. The hello and bootstrap times
// remain; the status alone rules the runner out in the readiness checks.
base::Status SQLiteRepository::MarkRunnerDisconnected(const base::Context& ctx,
                                                      std::string_view runner_id) {
  const std::string id = base::Trimmed(runner_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  auto r = db_->Exec(ctx,
                     "UPDATE execution_runner_instances SET status = 'disconnected' "
                     "WHERE id = ? AND status IN ('connecting', 'connected')",
                     {id});
  if (!r) return base::Fail(base::Wrap(r.error(), "executionplane.MarkRunnerDisconnected({})", id));
  if (r->rows_affected > 0) return base::Ok();
  // Nothing changed, so either the runner was in another state, which counts as success, or it
  // does not exist. This read tells the two apart and makes repeated calls harmless.
  auto runner = GetRunner(ctx, id);
  if (!runner) return base::Fail(runner.error());
  return base::Ok();
}

// Last step before a runner can be used. It takes effect only after a hello with at least one
// capability and while the runner is connected; checking that inside the UPDATE leaves no gap in
// which the runner could disconnect between check and write.
base::Status SQLiteRepository::MarkRunnerBootstrapReady(const base::Context& ctx,
                                                        std::string_view runner_id, TimePoint at) {
  const std::string id = base::Trimmed(runner_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  if (at == TimePoint{}) at = now();
  auto r = db_->Exec(
      ctx, once([] {
        // The alias r is needed because kHasCapabilities refers to r.accepted_capabilities_json.
        return sql(
            {"UPDATE execution_runner_instances AS r SET bootstrap_ready_at = ? WHERE r.id = ? AND "
             "r.status = 'connected' AND r.hello_accepted_at IS NOT NULL AND "
             "TRIM(r.hello_accepted_at) <> '' AND ",
             kHasCapabilities});
      }),
      {encodeTime(at, at), id});
  if (!r) {
    return base::Fail(base::Wrap(r.error(), "executionplane.MarkRunnerBootstrapReady({})", id));
  }
  if (r->rows_affected > 0) return base::Ok();
  // No row met the conditions. A missing runner is reported as not found, and one that exists as
  // not ready.
  auto runner = GetRunner(ctx, id);
  if (!runner && base::Is(runner.error(), ErrEnvironmentNotFound)) {
    return base::Fail(runner.error());
  }
  return base::Fail(ErrRunnerNotReady);
}

// ---- Runner admissions ----

base::Result<RunnerAdmissionGrant> SQLiteRepository::MintRunnerAdmission(
    const base::Context& ctx, const RunnerAdmissionRequest& request) {
  // Works on a copy so the fields can be trimmed and defaulted. The trimmed values are the ones
  // compared, stored and later returned with the record.
  RunnerAdmissionRequest r = request;
  for (std::string* s :
       {&r.account_id, &r.workspace_id, &r.workspace_project_id, &r.environment_id, &r.runner_id,
        &r.sandbox_id, &r.reuse_policy, &r.reconnect_policy, &r.replacement_policy}) {
    *s = base::Trimmed(*s);
  }
  // An empty policy gets its default before the checks below, so those see a name in every case.
  // With all three empty the token can be used again until it runs out.
  if (r.reuse_policy.empty()) r.reuse_policy = kReuseSameRunnerUntilLeaseExpires;
  if (r.reconnect_policy.empty()) r.reconnect_policy = kReconnectSameLeaseUntilExpires;
  if (r.replacement_policy.empty()) r.replacement_policy = kReplacementRejectIfConnected;

  std::vector<std::string> missing;
  // Pairs the name used in the message with the field. The order here is the order in which
  // missing names are listed.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"account_id", &r.account_id},
      {"workspace_id", &r.workspace_id},
      {"workspace_project_id", &r.workspace_project_id},
      {"environment_id", &r.environment_id},
      {"runner_id", &r.runner_id},
      {"sandbox_id", &r.sandbox_id}};
  for (const auto& [name, value] : required) {
    if (value->empty()) missing.emplace_back(name);
  }
  if (r.lease_expires_at == TimePoint{}) missing.emplace_back("lease_expires_at");
  if (!missing.empty())
    return missingFields("runner admission request missing required fields", missing);
  // A lease that ends exactly now is already over.
  if (!(r.lease_expires_at > now())) return base::Fail(ErrRunnerAdmissionRejected);
  // Unknown names are refused instead of stored, because AuthenticateRunnerAdmission compares for
  // the one-time names only and would treat any other text as reusable. The comparison respects
  // case, so "Once" is refused as well.
  if (r.reuse_policy != kReuseSameRunnerUntilLeaseExpires && r.reuse_policy != kReuseSingleUse) {
    return base::Fail(base::Errorf("runner admission reuse policy {} is not supported",
                                   base::Quote(r.reuse_policy)));
  }
  if (r.reconnect_policy != kReconnectSameLeaseUntilExpires &&
      r.reconnect_policy != kReconnectNone) {
    return base::Fail(base::Errorf("runner reconnect policy {} is not supported",
                                   base::Quote(r.reconnect_policy)));
  }
  if (r.replacement_policy != kReplacementRejectIfConnected &&
      r.replacement_policy != kReplacementReplaceDisconnectedSameEnvironment) {
    return base::Fail(base::Errorf("runner replacement policy {} is not supported",
                                   base::Quote(r.replacement_policy)));
  }

  // Both rows must exist and name each other before a runner may be let in.
  VM_ASSIGN_OR_RETURN(EnvironmentInstance env, GetEnvironment(ctx, r.environment_id));
  // Compares what the caller claims with what is stored. A request with the right environment but
  // another project or runner stops here, before the runner row is read.
  if (env.account_id != r.account_id || env.workspace_id != r.workspace_id ||
      env.workspace_project_id != r.workspace_project_id || env.sandbox_id != r.sandbox_id ||
      env.runner_id != r.runner_id) {
    return base::Fail(ErrEnvironmentScopeMismatch);
  }
  VM_ASSIGN_OR_RETURN(RunnerInstance runner, GetRunner(ctx, r.runner_id));
  // Checks the other direction: the runner must name this environment too. If env_3 lists runner_1
  // while runner_1 belongs to env_1, the check above passes and this one refuses.
  if (runner.environment_id != r.environment_id || runner.account_id != r.account_id ||
      runner.workspace_id != r.workspace_id || runner.sandbox_id != r.sandbox_id) {
    return base::Fail(ErrEnvironmentScopeMismatch);
  }

  // Read again after the lookups, so the token's time starts at the moment it is written.
  const TimePoint minted = now();
  // With a lease of 3 minutes the token ends after 3 minutes; with one of 2 hours it ends after 10
  // minutes. The lease end is stored beside it unshortened.
  const TimePoint expires = std::min(r.lease_expires_at, minted + kAdmissionTokenTTL);
  // The lease may have run out while the two rows were being read, which the first check could not
  // see.
  if (!(expires > minted)) return base::Fail(ErrRunnerAdmissionRejected);

  std::array<unsigned char, 32> bytes{};
  base::RandomBytes(bytes);
  // 32 bytes become 43 characters from the URL alphabet, so with the prefix the token has 47. The
  // view takes pointer and length because the bytes may contain zeros.
  std::string token = "rat_" + base::Base64URLEncode(std::string_view(
                                   reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Stores the digest in place of the token, so the text in the returned grant is the only copy
  // and cannot be read back later. used_at and revoked_at start as NULL, which is what the
  // conditions in the later updates look for.
  auto ins = db_->Exec(
      ctx,
      "INSERT INTO runner_admission_tokens (runner_id, environment_id, account_id, workspace_id, "
      "workspace_project_id, sandbox_id, token_hash, reuse_policy, reconnect_policy, "
      "replacement_policy, lease_expires_at, expires_at, used_at, revoked_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, ?)",
      {r.runner_id, r.environment_id, r.account_id, r.workspace_id, r.workspace_project_id,
       r.sandbox_id, base::Sha256Hex(token), r.reuse_policy, r.reconnect_policy,
       r.replacement_policy, encodeTime(r.lease_expires_at, minted), encodeTime(expires, minted),
       encodeTime(minted, minted)});
  if (!ins) {
    return base::Fail(
        base::Wrap(ins.error(), "executionplane.MintRunnerAdmission({})", r.runner_id));
  }
  return RunnerAdmissionGrant{
      .token = std::move(token), .expires_at = expires, .lease_expires_at = r.lease_expires_at};
}

// Lets a runner in if the token was minted for it, is not revoked, and neither the token nor its
// lease has run out. These refusals all give the same ErrRunnerAdmissionRejected, so the caller
// cannot tell which rule failed; database errors keep their own text. The first use is recorded,
// and one-time tokens are refused from then on.
base::Result<RunnerAdmissionRecord> SQLiteRepository::AuthenticateRunnerAdmission(
    const base::Context& ctx, std::string_view runner_id, std::string_view token, TimePoint at) {
  const std::string id = base::Trimmed(runner_id);
  const std::string tok = base::Trimmed(token);
  if (id.empty() || tok.empty()) return base::Fail(ErrRunnerAdmissionRejected);
  if (at == TimePoint{}) at = now();
  // The table holds digests, so the given text is hashed the same way as at minting. Surrounding
  // blanks were trimmed above; a change of case gives another digest and finds no row.
  const std::string hash = base::Sha256Hex(tok);
  constexpr std::string_view op = "executionplane.AuthenticateRunnerAdmission";
  RunnerAdmissionRecord rec;
  {
    auto st = rdb_->Query(ctx, once([] {
                            return sql({"SELECT ", kAdmissionColumns,
                                        " FROM runner_admission_tokens WHERE runner_id = ? AND "
                                        "token_hash = ? AND revoked_at IS NULL"});
                          }),
                          {id, hash});
    if (!st) return base::Fail(base::Wrap(st.error(), "{}({})", op, id));
    auto row = st->Step();
    if (!row) return base::Fail(base::Wrap(row.error(), "{}({})", op, id));
    if (!*row) return base::Fail(ErrRunnerAdmissionRejected);
    // The record is copied out so that the read statement is finished, at the end of this block,
    // before the write below starts.
    rec = scanAdmission(*st);
  }
  // Written as "not later than" so that the exact instant of expiry is refused: a token that ends
  // at 10:10:00 no longer works at 10:10:00.
  if (!(rec.expires_at > at) || !(rec.lease_expires_at > at)) {
    return base::Fail(ErrRunnerAdmissionRejected);
  }
  // Either policy alone makes the token good for one use: single use says so directly, and a
  // runner that may not reconnect has no need of a second one.
  const bool once = rec.reuse_policy == kReuseSingleUse || rec.reconnect_policy == kReconnectNone;
  // A reusable token returns here without a write, so the stored time remains that of the first
  // use.
  if (rec.used_at != TimePoint{}) {
    if (once) return base::Fail(ErrRunnerAdmissionRejected);
    return rec;
  }
  // The condition on used_at makes exactly one of several simultaneous first
  // uses win.
  auto mark = db_->Exec(ctx,
                        "UPDATE runner_admission_tokens SET used_at = ? WHERE runner_id = ? AND "
                        "token_hash = ? AND revoked_at IS NULL AND used_at IS NULL",
                        {encodeTime(at, at), id, hash});
  if (!mark) return base::Fail(base::Wrap(mark.error(), "{}({}): mark used", op, id));
  // No row marked means that another connection came first or the token was revoked since the
  // read. For a one-time token that is a refusal: of 16 simultaneous tries one updates the row and
  // 15 end here.
  if (mark->rows_affected == 0 && once) return base::Fail(ErrRunnerAdmissionRejected);
  rec.used_at = at;
  return rec;
}

// Withdraws the environment's tokens that are not revoked yet, used or unused, and returns how
// many there were. A second call returns 0, since rows already revoked keep their time and are not
// counted. A blank id is an error and not "all environments".
base::Result<int64_t> SQLiteRepository::RevokeRunnerAdmissionsForEnvironment(
    const base::Context& ctx, const std::string& environment_id, TimePoint at) {
  const std::string id = base::Trimmed(environment_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  if (at == TimePoint{}) at = now();
  auto r = db_->Exec(ctx,
                     "UPDATE runner_admission_tokens SET revoked_at = ? WHERE environment_id = ? "
                     "AND revoked_at IS NULL",
                     {encodeTime(at, at), id});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "executionplane.RevokeRunnerAdmissionsForEnvironment({})", id));
  }
  return r->rows_affected;
}

// Periodic clean-up that marks tokens as revoked once their own end or that of their lease is
// reached; no row is deleted. Authentication checks the times itself, so an expired token is
// refused even before this has run.
base::Result<int64_t> SQLiteRepository::ReleaseExpiredRunnerAdmissions(const base::Context& ctx,
                                                                       TimePoint at) {
  if (at == TimePoint{}) at = now();
  const std::string when = encodeTime(at, at);
  // The boundary is <=, the exact opposite of the > used at authentication: at any instant an
  // unrevoked token is either accepted on time or due for reaping, never both.
  auto r = db_->Exec(ctx,
                     "UPDATE runner_admission_tokens SET revoked_at = ? WHERE revoked_at IS NULL "
                     "AND (expires_at <= ? OR lease_expires_at <= ?)",
                     {when, when, when});
  if (!r) return base::Fail(base::Wrap(r.error(), "executionplane.ReleaseExpiredRunnerAdmissions"));
  return r->rows_affected;
}

// ---- Operation leases ----

base::Result<EnvironmentOperationLease> SQLiteRepository::StartEnvironmentOperationLease(
    const base::Context& ctx, const EnvironmentOperationLeaseRequest& request) {
  // A trimmed copy, as for admissions, so that comparison and storage use the same text.
  EnvironmentOperationLeaseRequest r = request;
  for (std::string* s :
       {&r.id, &r.account_id, &r.workspace_id, &r.workspace_project_id, &r.environment_id,
        &r.runner_id, &r.chat_id, &r.turn_id, &r.source, &r.reason}) {
    *s = base::Trimmed(*s);
  }
  std::vector<std::string> missing;
  // The runner, chat, turn and reason are missing from this list because they are optional; the
  // runner is checked further down if it is given.
  const std::pair<std::string_view, const std::string*> required[] = {
      {"id", &r.id},
      {"account_id", &r.account_id},
      {"workspace_id", &r.workspace_id},
      {"workspace_project_id", &r.workspace_project_id},
      {"environment_id", &r.environment_id},
      {"source", &r.source}};
  for (const auto& [name, value] : required) {
    if (value->empty()) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    return missingFields("environment operation lease request missing required fields", missing);
  }
  // A zero or negative duration would create a lease that is over from the start.
  if (r.lease_ttl <= std::chrono::nanoseconds::zero()) return base::Fail(leaseTTLError());

  VM_ASSIGN_OR_RETURN(EnvironmentInstance env, GetEnvironment(ctx, r.environment_id));
  // The environment must lie in the scope the caller names, so a lease cannot be opened on another
  // account's environment by knowing its id.
  if (env.account_id != r.account_id || env.workspace_id != r.workspace_id ||
      env.workspace_project_id != r.workspace_project_id) {
    return base::Fail(ErrEnvironmentScopeMismatch);
  }
  if (!r.runner_id.empty()) {
    // An environment without a runner accepts the one given here, as long as that runner's own row
    // names the environment. If the environment does name one, it must be the same.
    if (!blank(env.runner_id) && env.runner_id != r.runner_id) {
      return base::Fail(ErrEnvironmentScopeMismatch);
    }
    VM_ASSIGN_OR_RETURN(RunnerInstance runner, GetRunner(ctx, r.runner_id));
    if (runner.environment_id != r.environment_id || runner.account_id != r.account_id ||
        runner.workspace_id != r.workspace_id) {
      return base::Fail(ErrEnvironmentScopeMismatch);
    }
  }
  // The caller may fix the start, which lets it line up the lease with its own clock reading.
  const TimePoint start = r.now == TimePoint{} ? now() : r.now;
  // The cast goes to the tick of the system clock and rounds toward zero: where that clock counts
  // microseconds, 1500 ns become 1 microsecond.
  const TimePoint expires =
      start + std::chrono::duration_cast<std::chrono::system_clock::duration>(r.lease_ttl);
  // Ten bound texts, the literal status, three times and NULL make up the 15 columns. Start and
  // last refresh are the same instant at first.
  auto ins =
      db_->Exec(ctx, once([] {
                  return sql({"INSERT INTO execution_environment_operation_leases (", kLeaseColumns,
                              ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?, ?, NULL)"});
                }),
                {r.id, r.account_id, r.workspace_id, r.workspace_project_id, r.environment_id,
                 r.runner_id, r.chat_id, r.turn_id, r.source, r.reason, encodeTime(start, start),
                 encodeTime(start, start), encodeTime(expires, start)});
  if (!ins) {
    return base::Fail(
        base::Wrap(ins.error(), "executionplane.StartEnvironmentOperationLease({})", r.id));
  }
  // Reads the row back, so the caller gets the times as stored and decoded, just as later lookups
  // will show them.
  return GetEnvironmentOperationLease(ctx, r.id);
}

// Returns the lease whatever its status, so completed and expired ones can be read too; a caller
// that needs a running one has to look at the status or use HasActiveEnvironmentOperationLease.
base::Result<EnvironmentOperationLease> SQLiteRepository::GetEnvironmentOperationLease(
    const base::Context& ctx, std::string_view lease_id) {
  const std::string id = base::Trimmed(lease_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetEnvironmentOperationLease({})", id));
  };
  auto st = rdb_->Query(ctx, once([] {
                          return sql({"SELECT ", kLeaseColumns,
                                      " FROM execution_environment_operation_leases WHERE id = ?"});
                        }),
                        {id});
  if (!st) return wrap(st.error());
  auto row = st->Step();
  if (!row) return wrap(row.error());
  if (!*row) return base::Fail(ErrEnvironmentNotFound);
  return scanLease(*st);
}

// Moves the end to the given time plus ttl; the new end does not add to the old one. A lease due
// at 10:05 and refreshed at 10:03 with 5 minutes then ends at 10:08, and a short ttl can bring the
// end forward.
base::Result<EnvironmentOperationLease> SQLiteRepository::RefreshEnvironmentOperationLease(
    const base::Context& ctx, const std::string& lease_id, TimePoint at,
    std::chrono::nanoseconds ttl) {
  const std::string id = base::Trimmed(lease_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  if (ttl <= std::chrono::nanoseconds::zero()) return base::Fail(leaseTTLError());
  if (at == TimePoint{}) at = now();
  const TimePoint expires =
      at + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl);
  // The condition looks at the status and not at expires_at, so a lease past its end can still be
  // renewed until ReleaseExpiredEnvironmentOperationLeases has marked it.
  auto r = db_->Exec(ctx,
                     "UPDATE execution_environment_operation_leases SET last_refreshed_at = ?, "
                     "expires_at = ? WHERE id = ? AND status = 'active'",
                     {encodeTime(at, at), encodeTime(expires, at), id});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "executionplane.RefreshEnvironmentOperationLease({})", id));
  }
  // Covers an unknown lease as well as one that is completed or expired: once ended, a lease
  // cannot be revived.
  if (r->rows_affected == 0) return base::Fail(ErrEnvironmentNotFound);
  return GetEnvironmentOperationLease(ctx, id);
}

// Ends a lease. Completing it again succeeds without changing the first completion time, and a
// lease that had already expired keeps that status, so a caller can finish its work without asking
// first.
base::Status SQLiteRepository::CompleteEnvironmentOperationLease(const base::Context& ctx,
                                                                 const std::string& lease_id,
                                                                 TimePoint at) {
  const std::string id = base::Trimmed(lease_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  if (at == TimePoint{}) at = now();
  auto r = db_->Exec(ctx,
                     "UPDATE execution_environment_operation_leases SET status = 'completed', "
                     "completed_at = ? WHERE id = ? AND status = 'active'",
                     {encodeTime(at, at), id});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "executionplane.CompleteEnvironmentOperationLease({})", id));
  }
  if (r->rows_affected > 0) return base::Ok();
  // No active lease was changed; the lookup separates one that has already ended, which is fine,
  // from one that does not exist.
  auto lease = GetEnvironmentOperationLease(ctx, id);
  if (!lease) return base::Fail(lease.error());
  return base::Ok();
}

// Tells whether some operation still holds the environment. Status and time both count, so a lease
// that has run out does not hold it, even if the clean-up has not marked it yet.
base::Result<bool> SQLiteRepository::HasActiveEnvironmentOperationLease(
    const base::Context& ctx, std::string_view environment_id, TimePoint at) {
  const std::string id = base::Trimmed(environment_id);
  if (id.empty()) return base::Fail(ErrEnvironmentNotFound);
  if (at == TimePoint{}) at = now();
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.HasActiveEnvironmentOperationLease({})", id));
  };
  // One hit is enough for the answer, hence the constant column and LIMIT 1.
  auto st = rdb_->Query(ctx,
                        "SELECT 1 FROM execution_environment_operation_leases WHERE "
                        "environment_id = ? AND status = 'active' AND expires_at > ? LIMIT 1",
                        {id, encodeTime(at, at)});
  if (!st) return wrap(st.error());
  auto row = st->Step();
  if (!row) return wrap(row.error());
  return *row;
}

// Marks active leases whose end is reached as expired and returns their number. A lease refreshed
// just before has a later expires_at and is passed over, because the time is tested in the same
// statement that changes the status.
base::Result<int64_t> SQLiteRepository::ReleaseExpiredEnvironmentOperationLeases(
    const base::Context& ctx, TimePoint at) {
  if (at == TimePoint{}) at = now();
  const std::string when = encodeTime(at, at);
  // COALESCE leaves a completion time that is already there and fills in the time of this run
  // otherwise.
  auto r = db_->Exec(ctx,
                     "UPDATE execution_environment_operation_leases SET status = 'expired', "
                     "completed_at = COALESCE(completed_at, ?) WHERE status = 'active' AND "
                     "expires_at <= ?",
                     {when, when});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "executionplane.ReleaseExpiredEnvironmentOperationLeases"));
  }
  return r->rows_affected;
}

// ---- Bindings, intents and target resolution ----

base::Status SQLiteRepository::UpsertEnvironmentBinding(const base::Context& ctx,
                                                        const EnvironmentBinding& binding) {
  // Trims every text field, since five of them form the conflict key: a stray blank would create a
  // second binding for the same chat.
  EnvironmentBinding b = binding;
  for (std::string* s :
       {&b.id, &b.account_id, &b.workspace_id, &b.workspace_project_id, &b.session_id, &b.chat_id,
        &b.environment_id, &b.mode, &b.provider, &b.credential_source}) {
    *s = base::Trimmed(*s);
  }
  VM_RETURN_IF_ERROR(b.Validate());
  VM_ASSIGN_OR_RETURN(EnvironmentInstance env, GetEnvironment(ctx, b.environment_id));
  // The provider is compared as well, so a binding cannot name one provider while its environment
  // runs on another.
  if (env.account_id != b.account_id || env.workspace_id != b.workspace_id ||
      env.workspace_project_id != b.workspace_project_id || env.provider != b.provider) {
    return base::Fail(ErrEnvironmentScopeMismatch);
  }
  // A chat is bound only to an environment that is ready, has a runner and has a working
  // directory. The runner's own state is not looked at here; ResolveTarget does that on use.
  if (env.status != kEnvironmentStatusReady || blank(env.runner_id) ||
      blank(env.materialized_workdir)) {
    return base::Fail(ErrEnvironmentNotReady);
  }
  // A new binding without times gets one instant for both columns. A caller that sets created_at
  // alone gets that value as updated_at too.
  if (b.created_at == TimePoint{}) b.created_at = now();
  if (b.updated_at == TimePoint{}) b.updated_at = b.created_at;
  // The conflict key is the scope down to the chat, not the id. Binding the chat again changes the
  // environment, mode, provider and credential source, while the row keeps its first id and
  // created_at, so the stored id can differ from the one passed in.
  auto r = db_->Exec(
      ctx, once([] {
        return sql(
            {"INSERT INTO execution_environment_bindings (", kBindingColumns,
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, workspace_id, "
             "workspace_project_id, session_id, chat_id) DO UPDATE SET "
             "environment_id = excluded.environment_id, mode = excluded.mode, "
             "provider = excluded.provider, credential_source = excluded.credential_source, "
             "updated_at = excluded.updated_at"});
      }),
      {b.id, b.account_id, b.workspace_id, b.workspace_project_id, b.session_id, b.chat_id,
       b.environment_id, b.mode, b.provider, b.credential_source,
       encodeTime(b.created_at, b.created_at), encodeTime(b.updated_at, b.updated_at)});
  if (!r)
    return base::Fail(base::Wrap(r.error(), "executionplane.UpsertEnvironmentBinding({})", b.id));
  return base::Ok();
}

// Finds the binding of exactly one chat. All five keys are required; a blank one is reported as an
// incomplete selector, which is different from a chat that has no binding.
base::Result<EnvironmentBinding> SQLiteRepository::GetEnvironmentBindingForChat(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const std::string& workspace_project_id, const std::string& session_id,
    const std::string& chat_id) {
  // Trimmed the same way as on writing, so the lookup meets the stored keys. The array order is
  // the order of the placeholders.
  const std::string k[] = {base::Trimmed(account_id), base::Trimmed(workspace_id),
                           base::Trimmed(workspace_project_id), base::Trimmed(session_id),
                           base::Trimmed(chat_id)};
  for (const std::string& s : k) {
    if (s.empty()) return base::Fail(ErrTargetSelectorIncomplete);
  }
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetEnvironmentBindingForChat({})", k[4]));
  };
  auto st = rdb_->Query(
      ctx, once([] {
        return sql(
            {"SELECT ", kBindingColumns,
             " FROM execution_environment_bindings WHERE account_id = ? AND workspace_id = ? AND "
             "workspace_project_id = ? AND session_id = ? AND chat_id = ?"});
      }),
      {k[0], k[1], k[2], k[3], k[4]});
  if (!st) return wrap(st.error());
  auto row = st->Step();
  if (!row) return wrap(row.error());
  if (!*row) return base::Fail(ErrEnvironmentNotFound);
  return scanBinding(*st);
}

// Falls back to the session when the chat is not known: of several bindings the last updated is
// returned, with the higher id deciding between equal times. The matching lookup for intents
// refuses such a choice instead.
base::Result<EnvironmentBinding> SQLiteRepository::GetEnvironmentBindingForSession(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const std::string& workspace_project_id, const std::string& session_id) {
  const std::string k[] = {base::Trimmed(account_id), base::Trimmed(workspace_id),
                           base::Trimmed(workspace_project_id), base::Trimmed(session_id)};
  for (const std::string& s : k) {
    if (s.empty()) return base::Fail(ErrTargetSelectorIncomplete);
  }
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetEnvironmentBindingForSession({})", k[3]));
  };
  auto st = rdb_->Query(
      ctx, once([] {
        return sql(
            {"SELECT ", kBindingColumns,
             " FROM execution_environment_bindings WHERE account_id = ? AND workspace_id = ? AND "
             "workspace_project_id = ? AND session_id = ? ORDER BY updated_at DESC, id DESC "
             "LIMIT 1"});
      }),
      {k[0], k[1], k[2], k[3]});
  if (!st) return wrap(st.error());
  auto row = st->Step();
  if (!row) return wrap(row.error());
  if (!*row) return base::Fail(ErrEnvironmentNotFound);
  return scanBinding(*st);
}

// Removing a binding that does not exist is a success, since the number of deleted rows is not
// examined. All five keys are required, so a blank chat id cannot widen the deletion to a session.
base::Status SQLiteRepository::DeleteEnvironmentBinding(const base::Context& ctx,
                                                        const std::string& account_id,
                                                        const std::string& workspace_id,
                                                        const std::string& workspace_project_id,
                                                        const std::string& session_id,
                                                        const std::string& chat_id) {
  const std::string k[] = {base::Trimmed(account_id), base::Trimmed(workspace_id),
                           base::Trimmed(workspace_project_id), base::Trimmed(session_id),
                           base::Trimmed(chat_id)};
  for (const std::string& s : k) {
    if (s.empty()) return base::Fail(ErrTargetSelectorIncomplete);
  }
  auto r = db_->Exec(ctx,
                     "DELETE FROM execution_environment_bindings WHERE account_id = ? AND "
                     "workspace_id = ? AND workspace_project_id = ? AND session_id = ? AND "
                     "chat_id = ?",
                     {k[0], k[1], k[2], k[3], k[4]});
  if (!r) {
    return base::Fail(base::Wrap(r.error(), "executionplane.DeleteEnvironmentBinding({})", k[4]));
  }
  return base::Ok();
}

// Keeps one intent for each chat, keyed by the same five fields as a binding. Saving again
// replaces target and status in place, so no earlier intent of that chat remains.
base::Status SQLiteRepository::UpsertExecutionTargetIntent(const base::Context& ctx,
                                                           const ExecutionTargetIntent& intent) {
  ExecutionTargetIntent t = intent;
  for (std::string* s : {&t.id, &t.account_id, &t.workspace_id, &t.workspace_project_id,
                         &t.session_id, &t.chat_id, &t.target_kind, &t.status, &t.project_source_id,
                         &t.environment_id, &t.bridge_id, &t.created_by_user_id}) {
    *s = base::Trimmed(*s);
  }
  VM_RETURN_IF_ERROR(t.Validate());
  if (t.created_at == TimePoint{}) t.created_at = now();
  if (t.updated_at == TimePoint{}) t.updated_at = t.created_at;
  // The creator is kept once known: with "" stored and "u1" passed the row gets "u1", and a later
  // "u2" does not replace it. The id and created_at also stay as first written.
  auto r = db_->Exec(
      ctx, once([] {
        return sql(
            {"INSERT INTO execution_target_intents (", kIntentColumns,
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_id, "
             "workspace_id, workspace_project_id, session_id, chat_id) DO UPDATE SET "
             "target_kind = excluded.target_kind, status = excluded.status, "
             "project_source_id = excluded.project_source_id, "
             "environment_id = excluded.environment_id, bridge_id = excluded.bridge_id, "
             "updated_at = excluded.updated_at, created_by_user_id = CASE WHEN "
             "TRIM(execution_target_intents.created_by_user_id) = '' THEN "
             "excluded.created_by_user_id ELSE execution_target_intents.created_by_user_id END"});
      }),
      {t.id, t.account_id, t.workspace_id, t.workspace_project_id, t.session_id, t.chat_id,
       t.target_kind, t.status, t.project_source_id, t.environment_id, t.bridge_id,
       t.created_by_user_id, encodeTime(t.created_at, t.created_at),
       encodeTime(t.updated_at, t.updated_at)});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "executionplane.UpsertExecutionTargetIntent({})", t.id));
  }
  return base::Ok();
}

// Sees active intents only; a chat whose intent has another status is answered with
// ErrTargetIntentMissing, the same as a chat without one.
base::Result<ExecutionTargetIntent> SQLiteRepository::GetExecutionTargetIntentForChat(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const std::string& workspace_project_id, const std::string& session_id,
    const std::string& chat_id) {
  const std::string k[] = {base::Trimmed(account_id), base::Trimmed(workspace_id),
                           base::Trimmed(workspace_project_id), base::Trimmed(session_id),
                           base::Trimmed(chat_id)};
  for (const std::string& s : k) {
    if (s.empty()) return base::Fail(ErrTargetSelectorIncomplete);
  }
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetExecutionTargetIntentForChat({})", k[4]));
  };
  auto st = rdb_->Query(
      ctx, once([] {
        return sql(
            {"SELECT ", kIntentColumns,
             " FROM execution_target_intents WHERE account_id = ? AND workspace_id = ? AND "
             "workspace_project_id = ? AND session_id = ? AND chat_id = ? AND status = 'active'"});
      }),
      {k[0], k[1], k[2], k[3], k[4]});
  if (!st) return wrap(st.error());
  auto row = st->Step();
  if (!row) return wrap(row.error());
  if (!*row) return base::Fail(ErrTargetIntentMissing);
  return scanIntent(*st);
}

// Answers for a session only when its choice is clear. None gives ErrTargetIntentMissing, exactly
// one is returned, and two or more give ErrTargetSelectorIncomplete, which tells the caller to
// name the chat.
base::Result<ExecutionTargetIntent> SQLiteRepository::GetExecutionTargetIntentForSession(
    const base::Context& ctx, const std::string& account_id, const std::string& workspace_id,
    const std::string& workspace_project_id, const std::string& session_id) {
  const std::string k[] = {base::Trimmed(account_id), base::Trimmed(workspace_id),
                           base::Trimmed(workspace_project_id), base::Trimmed(session_id)};
  for (const std::string& s : k) {
    if (s.empty()) return base::Fail(ErrTargetSelectorIncomplete);
  }
  auto wrap = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.GetExecutionTargetIntentForSession({})", k[3]));
  };
  // Two rows are enough to know that there is more than one, so the rest are not read.
  auto st = rdb_->Query(
      ctx, once([] {
        return sql({"SELECT ", kIntentColumns,
                    " FROM execution_target_intents WHERE account_id = ? AND workspace_id = ? AND "
                    "workspace_project_id = ? AND session_id = ? AND status = 'active' "
                    "ORDER BY updated_at DESC, id DESC LIMIT 2"});
      }),
      {k[0], k[1], k[2], k[3]});
  if (!st) return wrap(st.error());
  std::vector<ExecutionTargetIntent> found;
  for (const base::Status& row : storage::Rows(*st)) {
    if (!row) return wrap(row.error());
    found.push_back(scanIntent(*st));
  }
  if (found.empty()) return base::Fail(ErrTargetIntentMissing);
  if (found.size() > 1) return base::Fail(ErrTargetSelectorIncomplete);
  return std::move(found.front());
}

// Turns a selector into a target that can run work. It finds the environment by id or, without
// one, takes the best ready one of the project, then checks scope, environment state and the
// runner in that order. The first failing check decides the error, so a foreign environment is
// reported as a scope mismatch before anything is said about its state.
base::Result<execprovider::ExecutionTarget> SQLiteRepository::ResolveTarget(
    const base::Context& ctx, const TargetSelector& selector) {
  TargetSelector s = selector;
  for (std::string* f : {&s.account_id, &s.workspace_id, &s.workspace_project_id, &s.environment_id,
                         &s.session_id, &s.chat_id}) {
    *f = base::Trimmed(*f);
  }
  // Account and workspace are required; beyond that either an environment or a project will do.
  // Session and chat are only passed through to the result.
  if (s.account_id.empty() || s.workspace_id.empty() ||
      (s.environment_id.empty() && s.workspace_project_id.empty())) {
    return base::Fail(ErrTargetSelectorIncomplete);
  }
  // Both reads on one read connection and one snapshot: one read lock
  // instead of two, and environment and runner as of the same moment.
  storage::StepLease step(ctx, rdb_, storage::StepReads::kOneSnapshot);
  // Both lookups must be given this context and not ctx, since it is what ties them to the shared
  // connection and snapshot.
  const base::Context& rctx = step.context();
  // A named environment wins over the project search. In that case nothing has been checked yet
  // beyond the id, which is why the conditions of the project query are tested again below.
  base::Result<EnvironmentInstance> found =
      s.environment_id.empty() ? GetReadyEnvironmentForProject(rctx, s.account_id, s.workspace_id,
                                                               s.workspace_project_id)
                               : GetEnvironment(rctx, s.environment_id);
  if (!found) return base::Fail(found.error());
  const EnvironmentInstance& env = *found;
  // The project is compared only if the caller gave one. With an environment id alone, matching
  // account and workspace are enough.
  if (env.account_id != s.account_id || env.workspace_id != s.workspace_id ||
      (!s.workspace_project_id.empty() && env.workspace_project_id != s.workspace_project_id)) {
    return base::Fail(ErrEnvironmentScopeMismatch);
  }
  // An environment without a lease end does not expire; one that ends exactly now is not ready any
  // more.
  if (env.status != kEnvironmentStatusReady || blank(env.materialized_workdir) ||
      isExpired(env.lease_expires_at)) {
    return base::Fail(ErrEnvironmentNotReady);
  }
  if (blank(env.runner_id)) return base::Fail(ErrRunnerNotReady);
  auto runner = GetRunner(rctx, env.runner_id);
  if (!runner) {
    // The environment exists here, so a missing runner row must not surface as "environment not
    // found"; it is turned into "runner not ready". Other read errors are passed on unchanged.
    if (base::Is(runner.error(), ErrEnvironmentNotFound)) return base::Fail(ErrRunnerNotReady);
    return base::Fail(runner.error());
  }
  // The sandbox is part of the comparison: a runner row left from another sandbox must not receive
  // work meant for this one.
  if (runner->environment_id != env.id || runner->account_id != env.account_id ||
      runner->workspace_id != env.workspace_id || runner->sandbox_id != env.sandbox_id) {
    return base::Fail(ErrEnvironmentScopeMismatch);
  }
  // Connected is not enough. The hello must have been accepted with at least one capability, and
  // the bootstrap confirmed after that hello, since a new hello clears the mark.
  if (runner->status != kRunnerStatusConnected || runner->hello_accepted_at == TimePoint{} ||
      runner->accepted_capabilities.empty() || runner->bootstrap_ready_at == TimePoint{} ||
      isExpired(runner->lease_expires_at)) {
    return base::Fail(ErrRunnerNotReady);
  }
  // Account, runner, workspace, project and workdir come from the stored row, so a target found
  // through the project alone carries its environment id, and one found by environment id carries
  // its project.
  return execprovider::ExecutionTarget{.account_id = env.account_id,
                                       .runner_id = env.runner_id,
                                       .workspace_id = env.workspace_id,
                                       .workspace_project_id = env.workspace_project_id,
                                       .environment_id = env.id,
                                       .session_id = s.session_id,
                                       .chat_id = s.chat_id,
                                       .workdir = env.materialized_workdir};
}

// Resolves a target again from its ids. The runner and workdir it carries are not passed on, so
// the result holds the current ones, which can differ if the environment has changed since.
base::Result<execprovider::ExecutionTarget> SQLiteRepository::ResolveExecutionTarget(
    const base::Context& ctx, const execprovider::ExecutionTarget& target) {
  return ResolveTarget(ctx, TargetSelector{.account_id = target.account_id,
                                           .workspace_id = target.workspace_id,
                                           .workspace_project_id = target.workspace_project_id,
                                           .environment_id = target.environment_id,
                                           .session_id = target.session_id,
                                           .chat_id = target.chat_id});
}

// ---- Materialization operations ----

base::Status SQLiteRepository::UpsertMaterializationOperation(const base::Context& ctx,
                                                              const MaterializationOperation& op) {
  // A trimmed copy; the progress events are the one part that is stored as given.
  MaterializationOperation m = op;
  for (std::string* s : {&m.id, &m.account_id, &m.workspace_id, &m.workspace_project_id,
                         &m.environment_id, &m.runner_id, &m.project_source_id, &m.source_kind,
                         &m.source_revision, &m.state, &m.stage, &m.workdir, &m.repo_root,
                         &m.repo_branch, &m.repo_head, &m.failure_code, &m.failure_message}) {
    *s = base::Trimmed(*s);
  }
  // The scope and the state are the minimum. Runner, source and stage may be empty, so an
  // operation can be saved before they are known.
  if (m.id.empty() || m.account_id.empty() || m.workspace_id.empty() ||
      m.workspace_project_id.empty() || m.environment_id.empty() || m.state.empty()) {
    return base::Fail(ErrTargetSelectorIncomplete);
  }
  const TimePoint at = now();
  // Each save replaces the whole record, including the event list, so a caller must pass the
  // earlier events along with new ones. started_at is the exception: a save without it keeps the
  // stored start. completed_at has no such rule, so a save without it clears the completion, as
  // when an operation is run again.
  auto r = db_->Exec(
      ctx, once([] {
        return sql(
            {"INSERT INTO materialization_operations (", kMaterializationColumns,
             ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET account_id = excluded.account_id, "
             "workspace_id = excluded.workspace_id, "
             "workspace_project_id = excluded.workspace_project_id, "
             "environment_id = excluded.environment_id, runner_id = excluded.runner_id, "
             "project_source_id = excluded.project_source_id, source_kind = excluded.source_kind, "
             "source_revision = excluded.source_revision, state = excluded.state, "
             "stage = excluded.stage, workdir = excluded.workdir, repo_root = excluded.repo_root, "
             "repo_branch = excluded.repo_branch, repo_head = excluded.repo_head, "
             "failure_code = excluded.failure_code, failure_message = excluded.failure_message, "
             "progress_events = excluded.progress_events, updated_at = excluded.updated_at, "
             "started_at = COALESCE(excluded.started_at, materialization_operations.started_at), "
             "completed_at = excluded.completed_at"});
      }),
      {m.id,
       m.account_id,
       m.workspace_id,
       m.workspace_project_id,
       m.environment_id,
       m.runner_id,
       m.project_source_id,
       m.source_kind,
       m.source_revision,
       m.state,
       m.stage,
       m.workdir,
       m.repo_root,
       m.repo_branch,
       m.repo_head,
       m.failure_code,
       m.failure_message,
       encodeProgressEvents(m.progress_events),
       encodeTime(m.created_at, at),
       encodeTime(m.updated_at, at),
       encodeNullableTime(m.started_at),
       encodeNullableTime(m.completed_at)});
  if (!r) {
    return base::Fail(
        base::Wrap(r.error(), "executionplane.UpsertMaterializationOperation({})", m.id));
  }
  return base::Ok();
}

// Lists a project's operations, last updated first, optionally for one environment. Account,
// workspace and project are required, so a filter left empty is an error and does not list other
// scopes.
base::Result<std::vector<MaterializationOperation>> SQLiteRepository::ListMaterializationOperations(
    const base::Context& ctx, const MaterializationOperationListFilter& filter) {
  const std::string account = base::Trimmed(filter.account_id);
  const std::string workspace = base::Trimmed(filter.workspace_id);
  const std::string project = base::Trimmed(filter.workspace_project_id);
  const std::string environment = base::Trimmed(filter.environment_id);
  if (account.empty() || workspace.empty() || project.empty()) {
    return base::Fail(ErrTargetSelectorIncomplete);
  }
  // A limit outside 1 to 100 is replaced by 50 and not cut to the nearest bound: 100 stays 100,
  // while 0 and 101 both become 50.
  const int64_t limit = filter.limit >= 1 && filter.limit <= 100 ? filter.limit : 50;
  auto wrap = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "executionplane.ListMaterializationOperations"));
  };
  // Two texts, so each is served by the scope index in its order.
  const std::string select = once([] {
    return sql({"SELECT ", kMaterializationColumns,
                " FROM materialization_operations WHERE account_id = ? AND workspace_id = ? AND "
                "workspace_project_id = ? "});
  });
  // The values are bound by position, so the environment has to stand before the limit in the
  // second form.
  auto st = environment.empty()
                ? rdb_->Query(ctx, select + "ORDER BY updated_at DESC, id DESC LIMIT ?",
                              {account, workspace, project, limit})
                : rdb_->Query(ctx,
                              select +
                                  "AND environment_id = ? ORDER BY updated_at DESC, id DESC "
                                  "LIMIT ?",
                              {account, workspace, project, environment, limit});
  if (!st) return wrap(st.error());
  std::vector<MaterializationOperation> out;
  for (const base::Status& row : storage::Rows(*st)) {
    // A failed read returns the error without the rows gathered so far, so a short list is not
    // mistaken for a complete one.
    if (!row) return wrap(row.error());
    out.push_back(scanMaterialization(*st));
  }
  return out;
}

}  // namespace velmora::executionplane
