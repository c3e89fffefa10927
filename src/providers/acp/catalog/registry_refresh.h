// Keeping the agent catalog's registry copy fresh: the cache under
// <user cache>/velmora/acp/registry, a conditional GET of the registry's
// registry.json (5 MiB cap, 10 s), and a coordinator that runs one check at
// a time, skips checks for 24 hours after the registry last answered, and
// hands new data to the catalog.
//
//   acp::Catalog catalog({.logger = logger});
//   auto refresh = acp::NewRegistryRefresh(catalog, {.logger = logger});  // null: no cache dir
//   if (refresh) acp::LogStartupRegistryCheck(refresh->CheckIfStale(ctx), logger);
//
// The address is VELMORA_ACP_REGISTRY_URL (the full URL of registry.json).
// Unset, nothing is ever requested: every check answers source "error" with
// "ACP registry address not configured" and the catalog stays on the cache
// or the snapshot. A body that does not parse is refused before anything is
// written (the cache keeps what the next start can read).
//
// Thread-safety: safe for concurrent use; a second check while one runs is
// answered at once, skipped with "check already in progress".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/acp/catalog/catalog.h"
#include "providers/catalogrefresh/refresh.h"

namespace velmora::acp {

inline constexpr size_t kRegistryMaxBodyBytes = 5 * 1024 * 1024;  // 5,242,880
inline constexpr std::chrono::seconds kRegistryFetchTimeout{10};
inline constexpr std::chrono::hours kRegistryStaleThreshold{24};
inline constexpr std::string_view kRegistryURLEnv = "VELMORA_ACP_REGISTRY_URL";
inline constexpr std::string_view kRegistryNotConfigured = "ACP registry address not configured";

using RegistryMeta = catalogrefresh::CacheMeta;
using RegistryCache = catalogrefresh::Cache;
using RegistryCheckResult = catalogrefresh::CheckResult;

// <user cache dir>/velmora/acp/registry; "user cache dir: <cause>" when the
// system names none.
base::Result<std::string> DefaultRegistryCacheDir();

// The cache of the agent registry in `dir`, with this catalog's wording.
std::shared_ptr<RegistryCache> NewRegistryCache(std::string dir);

// The cached registry: nullopt without a cached file; "read cached
// registry: ..." or "parse registry: ..." (an empty file does not parse).
base::Result<std::optional<RegistryData>> LoadCached(const RegistryCache& cache);

struct RegistryRefreshOptions {
  std::optional<log::Logger> logger;
  // The registry address; nullopt reads VELMORA_ACP_REGISTRY_URL. Empty
  // after trimming: not configured.
  std::optional<std::string> url;
  // The cache directory; empty: none (every check answers an error).
  std::string cache_dir;
  std::chrono::milliseconds fetch_timeout = kRegistryFetchTimeout;
  std::chrono::nanoseconds stale_threshold = kRegistryStaleThreshold;
};

class RegistryRefreshCoordinator {
 public:
  using Changed = std::function<void(RegistryData data)>;

  explicit RegistryRefreshCoordinator(RegistryRefreshOptions options);

  // A check unless the registry answered within the staleness threshold.
  RegistryCheckResult CheckIfStale(const base::Context& ctx);
  // A check without the staleness test (the server's forced check).
  RegistryCheckResult CheckNow(const base::Context& ctx);
  // Receives new data on the checking thread before the check returns.
  void SetOnRegistryChanged(Changed callback);

 private:
  std::optional<log::Logger> logger_;
  catalogrefresh::Coordinator core_;
};

// A coordinator over `catalog`'s cache directory whose new data rebuilds
// `catalog` (which must outlive it); null when the catalog has no cache
// directory (it then never refreshes).
std::shared_ptr<RegistryRefreshCoordinator> NewRegistryRefresh(Catalog& catalog,
                                                               RegistryRefreshOptions options);

// The log line of the start-up check: a failure at warning ("startup
// registry check failed"), a skip at debug, a change at info, else nothing.
void LogStartupRegistryCheck(const RegistryCheckResult& result,
                             const std::optional<log::Logger>& logger);

}  // namespace velmora::acp
