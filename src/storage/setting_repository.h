// The settings table: the server's durable key/value store, and the two
// secrets the server generates for itself on first use.
//
//   auto settings = NewSettingRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(settings->Set(ctx, "app_config:theme", "dark", now_text));
//   auto s = settings->Get(ctx, "app_config:theme");   // ErrNotFound when absent
//   VM_ASSIGN_OR_RETURN(std::string key, settings->GetOrCreateMCPSigningSecret(ctx));
//
// Thread-safety: thread-safe (writes are serialised by the write pool).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

inline constexpr std::string_view kMCPSigningSecretKey = "internal.mcp.signing_secret";
inline constexpr std::string_view kRunnerConnectSecretKey = "internal.runner.connect_secret";

struct Setting {
  std::string key;
  std::string value;
  std::string updated_at;
};

class SettingRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  SettingRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // The setting under `key`; ErrNotFound when there is none.
  base::Result<Setting> Get(const base::Context& ctx, std::string_view key);
  // Inserts or replaces value and time.
  base::Status Set(const base::Context& ctx, std::string_view key, std::string_view value,
                   std::string_view updated_at);
  // Removes the key; ErrNotFound when there was none.
  base::Status Delete(const base::Context& ctx, std::string_view key);
  // The settings whose key begins with exactly `prefix` (byte for byte: case
  // counts, and "_" or "%" are ordinary characters), in key order.
  base::Result<std::vector<Setting>> ListByPrefix(const base::Context& ctx,
                                                  std::string_view prefix);

  // The signing key of MCP access tokens: 64 lower-case hex digits, made once
  // per database and then read back.
  base::Result<std::string> GetOrCreateMCPSigningSecret(const base::Context& ctx);
  // The local runner's connect secret, made and kept the same way.
  base::Result<std::string> GetOrCreateRunnerConnectSecret(const base::Context& ctx);

 private:
  base::Result<std::string> getOrCreateSecret(const base::Context& ctx, std::string_view key,
                                              std::string_view op);

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<SettingRepository> NewSettingRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
