// Custom ACP agents: launch definitions users add to the catalogue of agents
// (runtime channel, command, arguments, environment), global to the server
// and keyed by name.
//
//   auto agents = NewCustomACPAgentRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(agents->Create(ctx, agent));   // ErrDuplicateKey for a taken name
//   VM_ASSIGN_OR_RETURN(CustomACPAgent a, agents->GetByName(ctx, "my-agent"));
//
// Columns: args_json is the compact JSON array of the arguments in order,
// env_json the compact JSON object of the entries in byte order of their
// names; an empty list or map is written as null, and null, [] and {} all read
// back as empty.
//
// Thread-safety: thread-safe and stateless; writes are serialised by the write pool.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

struct CustomACPAgent {
  std::string name;
  std::string display_name;
  std::string description;
  std::string runtime_channel;  // "npx", "uvx" or "binary"
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_vars;
  std::string icon_url;
  std::string doc_url;
  std::string created_at;
  std::string updated_at;
};

class CustomACPAgentRepository {
 public:
  CustomACPAgentRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts the record as given. ErrDuplicateKey for a taken name; else
  // "customACPAgent.Create(<name>): <cause>" (a bad runtime channel, I/O).
  base::Status Create(const base::Context& ctx, const CustomACPAgent& a);
  // ErrNotFound when absent; "decode custom ACP agent args|env: <cause>" for a bad column.
  base::Result<CustomACPAgent> GetByName(const base::Context& ctx, std::string_view name);
  // Every agent by display name, then name (byte order). One bad row fails the list.
  base::Result<std::vector<CustomACPAgent>> List(const base::Context& ctx);
  // Overwrites every column but name and created_at; ErrNotFound for an unknown name.
  base::Status Update(const base::Context& ctx, const CustomACPAgent& a);
  // ErrNotFound when no row had the name.
  base::Status Delete(const base::Context& ctx, std::string_view name);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<CustomACPAgentRepository> NewCustomACPAgentRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
