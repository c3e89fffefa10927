/*
 * Turns preset records into rows of the presets table and back. Create, Update and Delete go
 * through the write pool db_, while GetByID and ListByWorkspace read through rdb_. Both reads
 * select kPresetColumns and decode rows with scanPreset, so the column list and the decoder must
 * change together. Failures come back as ErrDuplicateKey or ErrNotFound where a caller may want to
 * branch, and otherwise as the cause wrapped with the operation name.
 */
#include "storage/preset_repository.h"

#include <cstdio>
#include <cstdlib>

#include "storage/errors.h"

namespace velmora::storage {
namespace {

// The order here fixes the indexes in scanPreset: id is column 0, icon_name 4, is_builtin 10 and
// updated_at 12. A column inserted in the middle shifts each index after it.
constexpr std::string_view kPresetColumns =
    "id, workspace_id, name, emoji, icon_name, provider, model, acp_mode, acp_model, sort_order, "
    "is_builtin, created_at, updated_at";

Preset scanPreset(const Statement& st) {
  Preset p;
  p.id = st.Text(0);
  p.workspace_id = st.Text(1);
  p.name = st.Text(2);
  p.emoji = st.Text(3);
  p.icon_name = st.Text(4);
  p.provider = st.Text(5);
  // These three may be NULL, and OptText keeps NULL apart from an empty string, which is a value
  // of its own.
  p.model = st.OptText(6);
  p.acp_mode = st.OptText(7);
  p.acp_model = st.OptText(8);
  p.sort_order = st.Int64(9);
  p.is_builtin = st.Int64(10) != 0;
  p.created_at = st.Text(11);
  p.updated_at = st.Text(12);
  return p;
}
}  // namespace

PresetRepository::PresetRepository(std::shared_ptr<ConnectionPool> db,
                                   std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  // Checks the members, because the parameters have already been moved from and are null by now.
  requirePools(db_, rdb_, "NewPresetRepository");
}

std::unique_ptr<PresetRepository> NewPresetRepository(std::shared_ptr<ConnectionPool> db,
                                                      std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<PresetRepository>(std::move(db), std::move(rdb));
}

base::Status PresetRepository::Create(const base::Context& ctx, const Preset& p) {
  // icon_name comes last here, unlike in kPresetColumns, so the 13 values follow this statement's
  // own column list.
  auto r =
      db_->Exec(ctx,
                "INSERT INTO presets (id, workspace_id, name, emoji, provider, model, "
                "acp_mode, acp_model, sort_order, is_builtin, created_at, updated_at, "
                "icon_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {p.id, p.workspace_id, p.name, p.emoji, p.provider, p.model, p.acp_mode,
                 p.acp_model, p.sort_order, p.is_builtin, p.created_at, p.updated_at, p.icon_name});
  if (!r) {
    if (isUniqueConstraintError(r.error())) return base::Fail(ErrDuplicateKey);
    return base::Fail(base::Wrap(r.error(), "preset.Create({})", p.id));
  }
  return base::Ok();
}

base::Result<Preset> PresetRepository::GetByID(const base::Context& ctx, std::string_view id) {
  // The lambda has three outcomes: an error, an empty optional for no row, or a preset. The macros
  // return from the lambda only, so a failed query and a failed step share the one Wrap below.
  auto run = [&]() -> base::Result<std::optional<Preset>> {
    VM_ASSIGN_OR_RETURN(
        Statement st,
        rdb_->Query(ctx, "SELECT " + std::string(kPresetColumns) + " FROM presets WHERE id = ?",
                    {id}));
    VM_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return std::nullopt;
    return scanPreset(st);
  };
  auto got = run();
  if (!got) return base::Fail(base::Wrap(got.error(), "preset.GetByID({})", id));
  if (!*got) return base::Fail(ErrNotFound);
  return std::move(**got);
}

base::Result<std::vector<Preset>> PresetRepository::ListByWorkspace(const base::Context& ctx,
                                                                    std::string_view workspace_id) {
  auto st = rdb_->Query(ctx,
                        "SELECT " + std::string(kPresetColumns) +
                            " FROM presets WHERE workspace_id = ? ORDER BY sort_order ASC, "
                            "name ASC",
                        {workspace_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "preset.ListByWorkspace({})", workspace_id));
  std::vector<Preset> out;
  for (base::Status row : Rows(*st)) {
    // A failed step drops the rows gathered so far, so callers never get a partial list.
    if (!row) return base::Fail(base::Wrap(row.error(), "preset.ListByWorkspace rows"));
    out.push_back(scanPreset(*st));
  }
  return out;
}

base::Status PresetRepository::Update(const base::Context& ctx, const Preset& p) {
  auto r = db_->Exec(ctx,
                     "UPDATE presets SET name = ?, emoji = ?, icon_name = ?, provider = ?, "
                     "model = ?, acp_mode = ?, acp_model = ?, sort_order = ?, updated_at = ? "
                     "WHERE id = ?",
                     {p.name, p.emoji, p.icon_name, p.provider, p.model, p.acp_mode, p.acp_model,
                      p.sort_order, p.updated_at, p.id});
  if (!r) {
    if (isUniqueConstraintError(r.error())) return base::Fail(ErrDuplicateKey);
    return base::Fail(base::Wrap(r.error(), "preset.Update({})", p.id));
  }
  // The statement succeeds even when no row has the id, so the affected count is what reveals an
  // unknown preset.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status PresetRepository::Delete(const base::Context& ctx, std::string_view id) {
  auto r = db_->Exec(ctx, "DELETE FROM presets WHERE id = ?", {id});
  if (!r) return base::Fail(base::Wrap(r.error(), "preset.Delete({})", id));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace velmora::storage
