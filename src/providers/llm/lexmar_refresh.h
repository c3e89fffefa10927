// Keeping the model catalog current: the on-disk cache of the last fetched
// catalog, the conditional fetch from the catalog service, and the refresh
// coordinator that runs one check at a time.
//
//   auto catalog = llm::NewDefaultLexmarCatalog({.logger = logger,
//                                                .url = "https://catalog.example/api.json",
//                                                .local_provider_ids = localIDs});
//   auto stop = catalog->StartPeriodicChecks(ctx, std::chrono::hours(1));
//   LexmarCheckResult r = catalog->CheckNow(ctx);  // "network", "none", "error"
//   stop();                                         // waits for the task
//
// Cache files live in <user cache>/velmora/llm/lexmar: "registry.json" (the
// bytes of the last 200 answer, unchanged) and "registry.meta.json" (its
// validators and times, indented by two spaces). Both are replaced
// atomically.
//
// Thread-safety: every type here is safe for concurrent use; the coordinator
// lets exactly one check run and answers the others "check already in
// progress".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/log/log.h"
#include "providers/catalogrefresh/refresh.h"
#include "providers/llm/catalog.h"

namespace velmora::llm {

inline constexpr size_t kLexmarMaxBodyBytes = 10 * 1024 * 1024;  // 10,485,760
inline constexpr std::chrono::seconds kLexmarFetchTimeout{10};
inline constexpr std::chrono::hours kLexmarStaleThreshold{24};
inline constexpr std::string_view kLexmarNotConfigured = "model catalog address not configured";

// <user cache dir>/velmora/llm/lexmar; "user cache dir: <cause>" when the
// system names none.
base::Result<std::string> DefaultLexmarCacheDir();

// The shared refresh core (providers/catalogrefresh) with the model
// catalog's directory, cap, parser and wording.
using LexmarCacheMeta = catalogrefresh::CacheMeta;

class LexmarCache : public LexmarRegistrySource {
 public:
  explicit LexmarCache(std::string dir, std::optional<log::Logger> logger = std::nullopt);

  const std::string& dir() const { return core_->dir(); }
  // Empty bytes when nothing is cached; "read cached lexmar registry: ...".
  base::Result<std::string> LoadRegistry() const override;
  // Nullopt when no meta is stored; "read lexmar registry meta: ..." or
  // "parse lexmar registry meta: ...".
  base::Result<std::optional<LexmarCacheMeta>> LoadMeta() const;
  base::Status SaveRegistry(std::string_view data) const;
  base::Status SaveMeta(const LexmarCacheMeta& meta) const;
  const std::shared_ptr<catalogrefresh::Cache>& core() const { return core_; }

 private:
  std::shared_ptr<catalogrefresh::Cache> core_;
};

struct LexmarFetchResult {
  std::string data;
  std::string etag;
  std::string last_mod;
  bool not_changed = false;  // the service answered 304
};

class LexmarFetcher {
 public:
  // `timeout` bounds each request (10 s by default).
  explicit LexmarFetcher(std::string url, std::chrono::milliseconds timeout = kLexmarFetchTimeout,
                         std::optional<log::Logger> logger = std::nullopt);

  const std::string& url() const { return core_->url(); }
  // A conditional GET: If-None-Match from the meta's ETag, else
  // If-Modified-Since from its Last-Modified. 200 gives the body (at most
  // kLexmarMaxBodyBytes), 304 `not_changed`, anything else an error.
  base::Result<LexmarFetchResult> Fetch(const base::Context& ctx,
                                        const std::optional<LexmarCacheMeta>& meta) const;
  const std::shared_ptr<catalogrefresh::Fetcher>& core() const { return core_; }

 private:
  std::shared_ptr<catalogrefresh::Fetcher> core_;
};

struct LexmarRefreshOptions {
  std::shared_ptr<LexmarCache> cache;
  // Null: the catalog address is not configured; every check answers
  // source "error" with kLexmarNotConfigured and sends nothing.
  std::shared_ptr<LexmarFetcher> fetcher;
  std::optional<log::Logger> logger;
  std::chrono::nanoseconds stale_threshold = kLexmarStaleThreshold;
};

class LexmarRefreshCoordinator : public LexmarChecker {
 public:
  explicit LexmarRefreshCoordinator(LexmarRefreshOptions options);

  // Checks only when the last answer of the service is older than the
  // staleness threshold (or unknown).
  LexmarCheckResult CheckIfStale(const base::Context& ctx) override;
  // Checks at once (unless another check runs).
  LexmarCheckResult CheckNow(const base::Context& ctx) override;
  void SetOnRegistryChanged(RegistryChanged callback) override;
  std::optional<std::chrono::system_clock::time_point> LastCheckTime() const override;

 private:
  catalogrefresh::Coordinator core_;
};

struct DefaultLexmarCatalogOptions {
  std::optional<log::Logger> logger;
  // The catalog service's JSON endpoint; empty: not configured.
  std::string url;
  ProviderIDsFunc acp_provider_ids;
  ProviderIDsFunc local_provider_ids;
  // Overrides for tests: the cache directory (else DefaultLexmarCacheDir)
  // and the per-request time-out.
  std::optional<std::string> cache_dir;
  std::chrono::milliseconds fetch_timeout = kLexmarFetchTimeout;
};

// The catalog with its cache and coordinator, loaded (LoadStartup). Without a
// cache directory it works on the embedded snapshot alone. No request is
// made here.
std::shared_ptr<LexmarCatalog> NewDefaultLexmarCatalog(DefaultLexmarCatalogOptions options);

}  // namespace velmora::llm
