#include "storage/custom_acp_agent_repository.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

constexpr std::string_view kColumns =
    "name, display_name, description, runtime_channel, command, args_json, env_json, icon_url, "
    "doc_url, created_at, updated_at";

std::string encodeArgs(const std::vector<std::string>& args) {
  if (args.empty()) return "null";
  return base::DumpJSON(nlohmann::json(args));
}

std::string encodeEnv(const std::map<std::string, std::string>& env) {
  if (env.empty()) return "null";
  // nlohmann::json objects keep their members sorted by name, byte by byte.
  return base::DumpJSON(nlohmann::json(env));
}

base::Result<std::vector<std::string>> decodeArgs(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return base::Fail(base::Wrap(v.error(), "decode custom ACP agent args"));
  std::vector<std::string> out;
  if (v->is_null()) return out;
  if (!v->is_array())
    return base::Fail(base::Errorf("decode custom ACP agent args: not a JSON array"));
  for (const auto& item : *v) {
    if (!item.is_string())
      return base::Fail(base::Errorf("decode custom ACP agent args: element is not a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

base::Result<std::map<std::string, std::string>> decodeEnv(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return base::Fail(base::Wrap(v.error(), "decode custom ACP agent env"));
  std::map<std::string, std::string> out;
  if (v->is_null()) return out;
  if (!v->is_object())
    return base::Fail(base::Errorf("decode custom ACP agent env: not a JSON object"));
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string())
      return base::Fail(
          base::Errorf("decode custom ACP agent env: value of {} is not a string", k));
    out[k] = item.get<std::string>();
  }
  return out;
}

base::Result<CustomACPAgent> scanAgent(const Statement& st) {
  CustomACPAgent a;
  a.name = st.Text(0);
  a.display_name = st.Text(1);
  a.description = st.Text(2);
  a.runtime_channel = st.Text(3);
  a.command = st.Text(4);
  VM_ASSIGN_OR_RETURN(a.args, decodeArgs(st.Text(5)));
  VM_ASSIGN_OR_RETURN(a.env_vars, decodeEnv(st.Text(6)));
  a.icon_url = st.Text(7);
  a.doc_url = st.Text(8);
  a.created_at = st.Text(9);
  a.updated_at = st.Text(10);
  return a;
}
}  // namespace

CustomACPAgentRepository::CustomACPAgentRepository(std::shared_ptr<ConnectionPool> db,
                                                   std::shared_ptr<ConnectionPool> rdb)
    : db_(std::move(db)), rdb_(std::move(rdb)) {
  requirePools(db_, rdb_, "NewCustomACPAgentRepository");
}

std::unique_ptr<CustomACPAgentRepository> NewCustomACPAgentRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb) {
  return std::make_unique<CustomACPAgentRepository>(std::move(db), std::move(rdb));
}

base::Status CustomACPAgentRepository::Create(const base::Context& ctx, const CustomACPAgent& a) {
  auto r = db_->Exec(
      ctx,
      "INSERT INTO custom_acp_agents (name, display_name, description, "
      "runtime_channel, command, args_json, env_json, icon_url, doc_url, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {a.name, a.display_name, a.description, a.runtime_channel, a.command, encodeArgs(a.args),
       encodeEnv(a.env_vars), a.icon_url, a.doc_url, a.created_at, a.updated_at});
  if (!r) {
    if (isUniqueConstraintError(r.error())) return base::Fail(ErrDuplicateKey);
    return base::Fail(base::Wrap(r.error(), "customACPAgent.Create({})", a.name));
  }
  return base::Ok();
}

base::Result<CustomACPAgent> CustomACPAgentRepository::GetByName(const base::Context& ctx,
                                                                 std::string_view name) {
  auto st = rdb_->Query(
      ctx, "SELECT " + std::string(kColumns) + " FROM custom_acp_agents WHERE name = ?", {name});
  if (!st) return base::Fail(base::Wrap(st.error(), "customACPAgent.GetByName({})", name));
  auto row = st->Step();
  if (!row) return base::Fail(base::Wrap(row.error(), "customACPAgent.GetByName({})", name));
  if (!*row) return base::Fail(ErrNotFound);
  return scanAgent(*st);
}

base::Result<std::vector<CustomACPAgent>> CustomACPAgentRepository::List(const base::Context& ctx) {
  auto st = rdb_->Query(ctx, "SELECT " + std::string(kColumns) +
                                 " FROM custom_acp_agents ORDER BY display_name ASC, name ASC");
  if (!st) return base::Fail(base::Wrap(st.error(), "customACPAgent.List"));
  std::vector<CustomACPAgent> out;
  for (base::Status row : Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "customACPAgent.List rows"));
    VM_ASSIGN_OR_RETURN(CustomACPAgent a, scanAgent(*st));
    out.push_back(std::move(a));
  }
  return out;
}

base::Status CustomACPAgentRepository::Update(const base::Context& ctx, const CustomACPAgent& a) {
  auto r =
      db_->Exec(ctx,
                "UPDATE custom_acp_agents SET display_name = ?, description = ?, "
                "runtime_channel = ?, command = ?, args_json = ?, env_json = ?, "
                "icon_url = ?, doc_url = ?, updated_at = ? WHERE name = ?",
                {a.display_name, a.description, a.runtime_channel, a.command, encodeArgs(a.args),
                 encodeEnv(a.env_vars), a.icon_url, a.doc_url, a.updated_at, a.name});
  if (!r) return base::Fail(base::Wrap(r.error(), "customACPAgent.Update({})", a.name));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status CustomACPAgentRepository::Delete(const base::Context& ctx, std::string_view name) {
  auto r = db_->Exec(ctx, "DELETE FROM custom_acp_agents WHERE name = ?", {name});
  if (!r) return base::Fail(base::Wrap(r.error(), "customACPAgent.Delete({})", name));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

}  // namespace velmora::storage
