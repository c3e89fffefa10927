/*
 * Keeps settings as key, value and update time in one table, writing through one pool and reading
 * through the other. Plain settings can be read, overwritten, deleted and listed by prefix. The
 * two secrets live in the same table but are created on first request: a candidate is inserted
 * only if the key is free, and the stored value is then read back. Failures carry the operation's
 * name, and most also the key.
 */
#include "storage/setting_repository.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/ids.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {
base::Result<std::vector<Setting>> readSettings(Statement& st, std::string_view prefix) {
  std::vector<Setting> out;
  for (base::Status row : Rows(st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "setting.ListByPrefix rows"));
    // The fields are filled by position, so the SELECT has to keep the order key, value,
    // updated_at.
    out.push_back(Setting{st.Text(0), st.Text(1), st.Text(2)});
  }
  (void)prefix;
  return out;
}

}  // namespace

SettingRepository::SettingRepository(std::shared_ptr<ConnectionPool> db,
                                     std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  requirePools(db_, rdb_, "NewSettingRepository");
}

std::unique_ptr<SettingRepository> NewSettingRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<SettingRepository>(std::move(db), std::move(rdb));
}

base::Result<Setting> SettingRepository::Get(const base::Context& ctx, std::string_view key) {
  // Running the query in a lambda makes the macros' early returns leave the lambda, not Get, so
  // both the query and the step failure pass through the single wrap below.
  auto run = [&]() -> base::Result<std::optional<Setting>> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx, "SELECT key, value, updated_at FROM settings WHERE key = ?", {key}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return Setting{st.Text(0), st.Text(1), st.Text(2)};
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "setting.Get({})", key));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Status SettingRepository::Set(const base::Context& ctx, std::string_view key,
                                    std::string_view value, std::string_view updated_at) {
  // Insert and overwrite are one statement, so no other writer can slip in between a check and a
  // write. Setting a key to "1" and then to "2" leaves one row with "2" and the later time.
  auto r = db_->Exec(ctx,
                     "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
                     "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                     "updated_at = excluded.updated_at",
                     {key, value, updated_at});
  if (!r) return base::Fail(base::Wrap(r.error(), "setting.Set({})", key));
  return base::Ok();
}

base::Status SettingRepository::Delete(const base::Context& ctx, std::string_view key) {
  auto r = db_->Exec(ctx, "DELETE FROM settings WHERE key = ?", {key});
  if (!r) return base::Fail(base::Wrap(r.error(), "setting.Delete({})", key));
  // Deleting a key that is not there is reported, so a caller that does not mind has to accept
  // ErrNotFound.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

// With prefix "mcp_", the key "mcpx" passes the range bound because "x" sorts after "_", but its
// first four bytes differ from the prefix and it is dropped. The casts to BLOB make length and
// substr count bytes rather than characters. The single bound value serves all three uses of ?1.
base::Result<std::vector<Setting>> SettingRepository::ListByPrefix(const base::Context& ctx,
                                                                   std::string_view prefix) {
  // A literal comparison, not LIKE: LIKE would fold ASCII case and treat "_"
  // and "%" in the prefix as wildcards. The range bound lets the key index
  // narrow the scan; the byte-wise substr test decides.
  auto st =
      rdb_->Query(ctx,
                  "SELECT key, value, updated_at FROM settings "
                  "WHERE key >= ?1 AND substr(CAST(key AS BLOB), 1, length(CAST(?1 AS BLOB))) "
                  "= CAST(?1 AS BLOB) ORDER BY key",
                  {prefix});
  if (!st) return base::Fail(base::Wrap(st.error(), "setting.ListByPrefix({})", prefix));
  return readSettings(*st, prefix);
}

base::Result<std::string> SettingRepository::GetOrCreateMCPSigningSecret(const base::Context& ctx) {
  return getOrCreateSecret(ctx, kMCPSigningSecretKey, "GetOrCreateMCPSigningSecret");
}

base::Result<std::string> SettingRepository::GetOrCreateRunnerConnectSecret(
    const base::Context& ctx) {
  return getOrCreateSecret(ctx, kRunnerConnectSecretKey, "GetOrCreateRunnerConnectSecret");
}

// Both public secret getters come through here and differ only in the key and in the name used in
// errors.
base::Result<std::string> SettingRepository::getOrCreateSecret(const base::Context& ctx,
                                                               std::string_view key,
                                                               std::string_view op) {
  // The random source aborts rather than fail on this platform, so the
  // "generate" failure cannot happen here.
  std::string candidate = base::RandomHex(32);
  // Stored only if the insert below wins; otherwise this time and the candidate are discarded.
  std::string now = base::FormatTimeTextNano(std::chrono::system_clock::now());

  // An existing secret is never replaced: the first writer wins and every
  // caller reads back the same stored value.
  auto ins = db_->Exec(ctx,
                       "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, ?) "
                       "ON CONFLICT(key) DO NOTHING",
                       {key, candidate, now});
  // Finding the key already taken is not a failure here, because DO NOTHING then succeeds without
  // changing a row.
  if (!ins) return base::Fail(base::Wrap(ins.error(), "setting.{}: insert", op));

  // The candidate must not be returned directly. If one caller stores "aa" and another arrives
  // with "bb", the second insert does nothing, and only this read gives both callers "aa".
  auto read = [&]() -> base::Result<std::optional<std::string>> {
    VM_ASSIGN_OR_RETURN(Statement st,
                        rdb_->Query(ctx, "SELECT value FROM settings WHERE key = ?", {key}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return st.Text(0);
  };
  auto got = read();
  if (!got) return base::Fail(base::Wrap(got.error(), "setting.{}: select", op));
  // Can happen when the key is deleted between the insert and the read.
  if (!*got)
    return base::Fail(base::Wrap(ErrNotFound, "setting.{}: secret missing after insert", op));
  // An existing row with an empty value also blocks the insert, so it reaches this point and is
  // refused instead of being handed out as a secret. Later calls fail the same way until the row
  // is changed or deleted.
  if ((*got)->empty()) return base::Fail(base::Errorf("setting.{}: stored secret is empty", op));
  return std::move(**got);
}

}  // namespace velmora::storage
