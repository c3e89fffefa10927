#include "storage/runner_bridge_repository.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

constexpr std::string_view kBridgeColumns =
    "id, account_id, user_id, display_name, device_name, device_kind, status, "
    "capabilities_json, last_seen_at, revoked_at, created_at, updated_at";

constexpr std::string_view kRootColumns =
    "id, account_id, bridge_id, display_name, display_path, git_remote_url, git_default_branch, "
    "git_is_repo, created_at, updated_at";

// Only digests may be stored: a raw token (which has a prefix and upper-case
// letters) is refused rather than kept in the clear.
bool isTokenDigest(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

RunnerBridge scanRunnerBridge(const Statement& st, int first = 0) {
  RunnerBridge b;
  std::string* fields[] = {&b.id,           &b.account_id,  &b.user_id,    &b.display_name,
                           &b.device_name,  &b.device_kind, &b.status,     &b.capabilities_json,
                           &b.last_seen_at, &b.revoked_at,  &b.created_at, &b.updated_at};
  for (int i = 0; i < 12; ++i) *fields[i] = st.Text(first + i);
  return b;
}

struct EnrollmentWithBridgeStatus {
  RunnerBridgeEnrollment enrollment;
  std::string bridge_status;
  std::string bridge_revoked_at;
};

EnrollmentWithBridgeStatus scanRunnerBridgeEnrollmentWithBridgeStatus(const Statement& st) {
  EnrollmentWithBridgeStatus out;
  RunnerBridgeEnrollment& e = out.enrollment;
  std::string* fields[] = {&e.id,         &e.bridge_id,  &e.account_id, &e.user_id,
                           &e.token_hash, &e.status,     &e.expires_at, &e.claimed_at,
                           &e.revoked_at, &e.created_at, &e.updated_at};
  for (int i = 0; i < 11; ++i) *fields[i] = st.Text(i);
  out.bridge_status = st.Text(11);
  out.bridge_revoked_at = st.Text(12);
  return out;
}

RunnerBridgeApprovedRoot scanRunnerBridgeApprovedRoot(const Statement& st) {
  RunnerBridgeApprovedRoot r;
  r.id = st.Text(0);
  r.account_id = st.Text(1);
  r.bridge_id = st.Text(2);
  r.display_name = st.Text(3);
  r.display_path = st.Text(4);
  r.git_remote_url = st.Text(5);
  r.git_default_branch = st.Text(6);
  r.git_is_repo = st.Int64(7) != 0;
  r.created_at = st.Text(8);
  r.updated_at = st.Text(9);
  return r;
}
}  // namespace

RunnerBridgeRepository::RunnerBridgeRepository(std::shared_ptr<ConnectionPool> db,
                                               std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  requirePools(db_, rdb_, "NewRunnerBridgeRepository");
}

std::unique_ptr<RunnerBridgeRepository> NewRunnerBridgeRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<RunnerBridgeRepository>(std::move(db), std::move(rdb));
}

base::Status RunnerBridgeRepository::CreateBridgeWithEnrollment(const base::Context& ctx,
                                                                RunnerBridge* bridge,
                                                                RunnerBridgeEnrollment* enr) {
  if (bridge == nullptr || enr == nullptr)
    return base::Fail(base::Errorf(
        "runnerBridge.CreateBridgeWithEnrollment: bridge and enrollment are required"));
  bridge->account_id = base::Trimmed(bridge->account_id);
  enr->account_id = base::Trimmed(enr->account_id);
  if (bridge->account_id.empty() || bridge->id.empty() || enr->id.empty() ||
      enr->bridge_id.empty() || enr->token_hash.empty())
    return base::Fail(base::Errorf(
        "runnerBridge.CreateBridgeWithEnrollment: required identity fields are missing"));
  if (!isTokenDigest(enr->token_hash))
    return base::Fail(base::Errorf(
        "runnerBridge.CreateBridgeWithEnrollment: token hash must be a SHA-256 hex digest"));
  if (enr->account_id.empty()) enr->account_id = bridge->account_id;
  if (enr->user_id.empty()) enr->user_id = bridge->user_id;
  if (enr->updated_at.empty()) enr->updated_at = enr->created_at;
  if (bridge->status.empty()) bridge->status = "pending";
  if (enr->status.empty()) enr->status = "pending";

  auto tx = db_->Begin(ctx);
  if (!tx)
    return base::Fail(base::Wrap(tx.error(), "runnerBridge.CreateBridgeWithEnrollment begin"));
  std::string caps = base::Trimmed(bridge->capabilities_json);
  if (caps.empty()) caps = "[]";
  auto ins = tx->Exec(
      "INSERT INTO runner_bridges (id, account_id, user_id, display_name, device_name, "
      "device_kind, status, capabilities_json, last_seen_at, revoked_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {bridge->id, bridge->account_id, bridge->user_id, bridge->display_name, bridge->device_name,
       bridge->device_kind, bridge->status, caps, bridge->last_seen_at, bridge->revoked_at,
       bridge->created_at, bridge->updated_at});
  if (!ins) {
    if (isUniqueConstraintError(ins.error())) return base::Fail(ErrDuplicateKey);
    return base::Fail(
        base::Wrap(ins.error(), "runnerBridge.CreateBridgeWithEnrollment bridge({})", bridge->id));
  }
  auto ins2 = tx->Exec(
      "INSERT INTO runner_bridge_enrollments (id, bridge_id, account_id, user_id, token_hash, "
      "status, expires_at, claimed_at, revoked_at, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {enr->id, enr->bridge_id, enr->account_id, enr->user_id, enr->token_hash, enr->status,
       enr->expires_at, enr->claimed_at, enr->revoked_at, enr->created_at, enr->updated_at});
  if (!ins2) {
    if (isUniqueConstraintError(ins2.error())) return base::Fail(ErrDuplicateKey);
    if (isForeignKeyConstraintError(ins2.error())) return base::Fail(ErrForeignKey);
    return base::Fail(base::Wrap(
        ins2.error(), "runnerBridge.CreateBridgeWithEnrollment enrollment({})", enr->id));
  }
  auto done = tx->Commit();
  if (!done)
    return base::Fail(base::Wrap(done.error(), "runnerBridge.CreateBridgeWithEnrollment commit"));
  return base::Ok();
}

base::Result<RunnerBridge> RunnerBridgeRepository::GetBridge(const base::Context& ctx,
                                                             std::string_view account_arg,
                                                             std::string_view id_arg) {
  std::string account = base::Trimmed(account_arg), id = base::Trimmed(id_arg);
  auto run = [&]() -> base::Result<std::optional<RunnerBridge>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx,
                                    "SELECT " + std::string(kBridgeColumns) +
                                        " FROM runner_bridges WHERE account_id = ? AND id = ?",
                                    {account, id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanRunnerBridge(st);
  };
  auto got = run();
  if (!got)
    return base::Fail(base::Wrap(got.error(), "runnerBridge.GetBridge({}, {})", account, id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<RunnerBridgePage> RunnerBridgeRepository::ListBridges(const base::Context& ctx,
                                                                   std::string_view account_arg,
                                                                   int limit,
                                                                   std::string_view cursor_arg) {
  if (limit < 1 || limit > 100) limit = 50;
  std::string account = base::Trimmed(account_arg), cursor = base::Trimmed(cursor_arg);
  std::string sql =
      "SELECT " + std::string(kBridgeColumns) + " FROM runner_bridges WHERE account_id = ?";
  std::vector<Param> params{Param(account)};
  std::optional<PageAfter> after_row;
  if (!cursor.empty()) {
    VM_ASSIGN_OR_RETURN(RunnerBridge after, GetBridge(ctx, account, cursor));
    after_row = PageAfter{after.created_at, after.id};
  }
  AppendCreationOrderPage(sql, params, after_row, limit);

  auto conn = rdb_->Acquire(ctx);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "runnerBridge.ListBridges({})", account));
  auto st = conn->Query(sql, std::span<const Param>(params));
  if (!st) return base::Fail(base::Wrap(st.error(), "runnerBridge.ListBridges({})", account));
  RunnerBridgePage page;
  for (base::Status row : Rows(*st)) {
    if (!row)
      return base::Fail(base::Wrap(row.error(), "runnerBridge.ListBridges({}) rows", account));
    page.bridges.push_back(scanRunnerBridge(*st));
  }
  page.next_cursor = TrimCreationOrderPage(page.bridges, limit);
  return page;
}

base::Status RunnerBridgeRepository::RevokeBridge(const base::Context& ctx,
                                                  std::string_view account_arg,
                                                  std::string_view id_arg,
                                                  std::string_view revoked_at) {
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "runnerBridge.RevokeBridge begin"));
  std::string account = base::Trimmed(account_arg), id = base::Trimmed(id_arg);
  auto r = tx->Exec(
      "UPDATE runner_bridges SET status = 'revoked', revoked_at = ?, updated_at = ? "
      "WHERE account_id = ? AND id = ? AND status <> 'revoked'",
      {revoked_at, revoked_at, account, id});
  if (!r) return base::Fail(base::Wrap(r.error(), "runnerBridge.RevokeBridge bridge({})", id));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  auto e = tx->Exec(
      "UPDATE runner_bridge_enrollments SET status = 'revoked', revoked_at = ?, updated_at = ? "
      "WHERE account_id = ? AND bridge_id = ? AND status = 'pending'",
      {revoked_at, revoked_at, account, id});
  if (!e) return base::Fail(base::Wrap(e.error(), "runnerBridge.RevokeBridge enrollments({})", id));
  auto done = tx->Commit();
  if (!done) return base::Fail(base::Wrap(done.error(), "runnerBridge.RevokeBridge commit"));
  return base::Ok();
}

base::Result<RunnerBridge> RunnerBridgeRepository::DisconnectBridge(const base::Context& ctx,
                                                                    std::string_view account_arg,
                                                                    std::string_view id_arg,
                                                                    std::string_view at_arg) {
  std::string account = base::Trimmed(account_arg), id = base::Trimmed(id_arg),
              at = base::Trimmed(at_arg);
  if (at.empty())
    return base::Fail(base::Errorf("runnerBridge.DisconnectBridge: disconnectedAt is required"));
  auto r = db_->Exec(ctx,
                     "UPDATE runner_bridges SET status = 'disconnected', updated_at = ? "
                     "WHERE account_id = ? AND id = ? AND status <> 'revoked'",
                     {at, account, id});
  if (!r) return base::Fail(base::Wrap(r.error(), "runnerBridge.DisconnectBridge bridge({})", id));
  VM_ASSIGN_OR_RETURN(RunnerBridge b, GetBridge(ctx, account, id));
  if (r->rows_affected == 0 && (b.status == "revoked" || !base::TrimSpace(b.revoked_at).empty()))
    return base::Fail(ErrRunnerBridgeRevoked);
  return b;
}

base::Result<RunnerBridgeEnrollment> RunnerBridgeRepository::ClaimEnrollmentWithAuthToken(
    const base::Context& ctx, std::string_view enrollment_token_hash, RunnerBridgeAuthToken* token,
    std::string_view claimed_at) {
  if (token == nullptr) return base::Fail(base::Errorf("runner bridge auth token is required"));
  RunnerBridgeAuthToken t = *token;
  t.id = base::Trimmed(t.id);
  t.token_hash = base::Trimmed(t.token_hash);
  if (t.id.empty() || t.token_hash.empty())
    return base::Fail(base::Errorf("runner bridge auth token id and hash are required"));
  if (!isTokenDigest(t.token_hash))
    return base::Fail(base::Errorf("runner bridge auth token hash must be a SHA-256 hex digest"));
  auto claimed = claimEnrollment(ctx, base::TrimSpace(enrollment_token_hash), t, claimed_at);
  if (claimed) *token = std::move(t);
  return claimed;
}

base::Result<RunnerBridgeEnrollment> RunnerBridgeRepository::claimEnrollment(
    const base::Context& ctx, std::string_view hash, RunnerBridgeAuthToken& token,
    std::string_view claimed_at) {
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "runnerBridge.ClaimEnrollment begin"));

  std::optional<EnrollmentWithBridgeStatus> found;
  {
    auto read = [&]() -> base::Status {
      VM_ASSIGN_OR_RETURN(
          Statement st,
          tx->Query("SELECT e.id, e.bridge_id, e.account_id, e.user_id, e.token_hash, e.status, "
                    "e.expires_at, e.claimed_at, e.revoked_at, e.created_at, e.updated_at, "
                    "b.status, b.revoked_at FROM runner_bridge_enrollments e "
                    "JOIN runner_bridges b ON b.id = e.bridge_id AND b.account_id = e.account_id "
                    "WHERE e.token_hash = ?",
                    {hash}));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row) found = scanRunnerBridgeEnrollmentWithBridgeStatus(st);
      return base::Ok();
    };
    auto ok = read();
    if (!ok) return base::Fail(base::Wrap(ok.error(), "runnerBridge.ClaimEnrollment({})", hash));
  }
  if (!found) return base::Fail(ErrNotFound);
  RunnerBridgeEnrollment e = std::move(found->enrollment);

  // A revoked bridge answers so whatever state its enrollment is in.
  if (found->bridge_status == "revoked" || !found->bridge_revoked_at.empty())
    return base::Fail(ErrRunnerBridgeRevoked);
  if (e.status != "pending") return base::Fail(ErrRunnerBridgeEnrollmentUnavailable);

  // Both times are RFC 3339 UTC text with whole seconds, for which byte order is time order.
  if (!e.expires_at.empty() && claimed_at >= std::string_view(e.expires_at)) {
    auto r = tx->Exec(
        "UPDATE runner_bridge_enrollments SET status = 'expired', updated_at = ? "
        "WHERE id = ? AND status = 'pending'",
        {claimed_at, e.id});
    if (!r)
      return base::Fail(base::Wrap(r.error(), "runnerBridge.ClaimEnrollment expire({})", e.id));
    // The expiry is final even though the claim fails.
    auto done = tx->Commit();
    if (!done)
      return base::Fail(base::Wrap(done.error(), "runnerBridge.ClaimEnrollment expire commit"));
    return base::Fail(ErrRunnerBridgeEnrollmentExpired);
  }

  auto r = tx->Exec(
      "UPDATE runner_bridge_enrollments SET status = 'claimed', claimed_at = ?, updated_at = ? "
      "WHERE id = ? AND status = 'pending'",
      {claimed_at, claimed_at, e.id});
  if (!r) return base::Fail(base::Wrap(r.error(), "runnerBridge.ClaimEnrollment update({})", e.id));
  if (r->rows_affected == 0) return base::Fail(ErrRunnerBridgeEnrollmentUnavailable);

  // A claimed bridge counts as disconnected until the device first uses its token.
  auto b = tx->Exec(
      "UPDATE runner_bridges SET status = 'disconnected', updated_at = ? "
      "WHERE id = ? AND account_id = ? AND status <> 'revoked'",
      {claimed_at, e.bridge_id, e.account_id});
  if (!b)
    return base::Fail(
        base::Wrap(b.error(), "runnerBridge.ClaimEnrollment bridge({})", e.bridge_id));

  token.account_id = e.account_id;
  token.bridge_id = e.bridge_id;
  if (token.status.empty()) token.status = "active";
  token.last_used_at.clear();
  token.revoked_at.clear();
  if (token.created_at.empty()) token.created_at = std::string(claimed_at);
  token.updated_at = std::string(claimed_at);
  auto ins = tx->Exec(
      "INSERT INTO runner_bridge_auth_tokens (id, account_id, bridge_id, token_hash, status, "
      "last_used_at, revoked_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {token.id, token.account_id, token.bridge_id, token.token_hash, token.status,
       token.last_used_at, token.revoked_at, token.created_at, token.updated_at});
  if (!ins)
    return base::Fail(
        base::Wrap(ins.error(), "runnerBridge.ClaimEnrollment auth token({})", token.id));

  auto done = tx->Commit();
  if (!done) return base::Fail(base::Wrap(done.error(), "runnerBridge.ClaimEnrollment commit"));
  e.status = "claimed";
  e.claimed_at = std::string(claimed_at);
  e.updated_at = std::string(claimed_at);
  return e;
}

base::Result<RunnerBridge> RunnerBridgeRepository::GetBridgeByAuthTokenHash(
    const base::Context& ctx, std::string_view hash_arg, std::string_view used_at_arg) {
  std::string hash = base::Trimmed(hash_arg), used_at = base::Trimmed(used_at_arg);
  auto tx = db_->Begin(ctx);
  if (!tx) return base::Fail(base::Wrap(tx.error(), "runnerBridge.GetBridgeByAuthTokenHash begin"));

  std::optional<RunnerBridge> found;
  {
    auto read = [&]() -> base::Status {
      VM_ASSIGN_OR_RETURN(
          Statement st,
          tx->Query("SELECT b.id, b.account_id, b.user_id, b.display_name, b.device_name, "
                    "b.device_kind, b.status, b.capabilities_json, b.last_seen_at, b.revoked_at, "
                    "b.created_at, b.updated_at FROM runner_bridge_auth_tokens t "
                    "JOIN runner_bridges b ON b.id = t.bridge_id AND b.account_id = t.account_id "
                    "WHERE t.token_hash = ? AND t.status = 'active' AND b.status <> 'revoked'",
                    {hash}));
      VM_ASSIGN_OR_RETURN(bool row, st.Step());
      if (row) found = scanRunnerBridge(st);
      return base::Ok();
    };
    auto ok = read();
    if (!ok)
      return base::Fail(base::Wrap(ok.error(), "runnerBridge.GetBridgeByAuthTokenHash({})", hash));
  }
  // An unknown token, a revoked token and a revoked bridge answer alike.
  if (!found) return base::Fail(ErrNotFound);

  if (!used_at.empty()) {
    auto t = tx->Exec(
        "UPDATE runner_bridge_auth_tokens SET last_used_at = ?, updated_at = ? "
        "WHERE token_hash = ? AND status = 'active'",
        {used_at, used_at, hash});
    if (!t)
      return base::Fail(base::Wrap(t.error(), "runnerBridge.GetBridgeByAuthTokenHash token touch"));
    auto b = tx->Exec(
        "UPDATE runner_bridges SET status = 'connected', last_seen_at = ?, updated_at = ? "
        "WHERE id = ? AND account_id = ? AND status <> 'revoked'",
        {used_at, used_at, found->id, found->account_id});
    if (!b)
      return base::Fail(
          base::Wrap(b.error(), "runnerBridge.GetBridgeByAuthTokenHash bridge touch"));
    found->status = "connected";
    found->last_seen_at = used_at;
    found->updated_at = used_at;
  }
  auto done = tx->Commit();
  if (!done)
    return base::Fail(base::Wrap(done.error(), "runnerBridge.GetBridgeByAuthTokenHash commit"));
  return std::move(*found);
}

base::Status RunnerBridgeRepository::CreateApprovedRoot(const base::Context& ctx,
                                                        const RunnerBridgeApprovedRoot* root) {
  if (root == nullptr)
    return base::Fail(base::Errorf("runnerBridge.CreateApprovedRoot: root is required"));
  const RunnerBridgeApprovedRoot& r = *root;
  auto ins = db_->Exec(
      ctx,
      "INSERT INTO runner_bridge_approved_roots (id, account_id, bridge_id, display_name, "
      "display_path, git_remote_url, git_default_branch, git_is_repo, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {r.id, base::Trimmed(r.account_id), r.bridge_id, r.display_name, r.display_path,
       r.git_remote_url, r.git_default_branch, r.git_is_repo, r.created_at, r.updated_at});
  if (!ins) {
    if (isUniqueConstraintError(ins.error())) return base::Fail(ErrDuplicateKey);
    if (isForeignKeyConstraintError(ins.error())) return base::Fail(ErrForeignKey);
    return base::Fail(base::Wrap(ins.error(), "runnerBridge.CreateApprovedRoot({})", r.id));
  }
  return base::Ok();
}

base::Result<RunnerBridgeApprovedRoot> RunnerBridgeRepository::GetApprovedRoot(
    const base::Context& ctx, std::string_view account_arg, std::string_view bridge_arg,
    std::string_view id_arg) {
  std::string account = base::Trimmed(account_arg), bridge = base::Trimmed(bridge_arg),
              id = base::Trimmed(id_arg);
  auto run = [&]() -> base::Result<std::optional<RunnerBridgeApprovedRoot>> {
    VM_ASSIGN_OR_RETURN(
        Statement st, rdb_->Query(ctx,
                                  "SELECT " + std::string(kRootColumns) +
                                      " FROM runner_bridge_approved_roots WHERE account_id = ? AND "
                                      "bridge_id = ? AND id = ?",
                                  {account, bridge, id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanRunnerBridgeApprovedRoot(st);
  };
  auto got = run();
  if (!got)
    return base::Fail(
        base::Wrap(got.error(), "runnerBridge.GetApprovedRoot({}, {}, {})", account, bridge, id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

}  // namespace velmora::storage
