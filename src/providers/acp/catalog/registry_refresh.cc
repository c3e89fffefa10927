/*
 * Binds the generic catalogrefresh cache, fetcher and coordinator to the agent registry and feeds
 * what they deliver to a Catalog. Options are turned into the core's options once, at
 * construction, and both kinds of check then run in the core. New data travels as a std::any from
 * parseForRefresh to the callback set by SetOnRegistryChanged, which restores its type and passes
 * it on. NewRegistryRefresh sets that callback before it hands the coordinator out, so the first
 * check can already reach the catalog.
 */
#include "providers/acp/catalog/registry_refresh.h"

#include <any>
#include <filesystem>

#include "base/env.h"
#include "base/strings.h"
#include "paths/paths.h"

namespace velmora::acp {
namespace {

// Built on first use and kept for the life of the process, so the returned reference stays valid.
// The not_configured text comes from the same constant that LogStartupRegistryCheck compares
// against; the two must stay equal for that branch to match.
const catalogrefresh::Texts& registryTexts() {
  static const catalogrefresh::Texts texts{
      .read_registry = "read cached registry",
      .read_meta = "read registry meta",
      .parse_meta = "parse registry meta",
      .fetch = "registry fetch",
      .fetch_read_body = "registry fetch read body",
      .parse_fetched = "parse registry",
      .save_registry_prefix = "save registry cache",
      .not_available = "ACP registry cache not available",
      .not_configured = std::string(kRegistryNotConfigured),
      .warn_meta_for_staleness = "failed to load registry meta for staleness check",
      .warn_meta_unconditional = "failed to load registry meta, performing unconditional fetch",
      .warn_fetch_failed = "registry refresh fetch failed",
      .warn_meta_after_304 = "failed to save registry meta after 304",
      .warn_meta_after_200 = "failed to save registry meta after 200",
  };
  return texts;
}

// The std::any must hold exactly a RegistryData, since the cast in SetOnRegistryChanged throws for
// another type. Errors pass on without the "parse registry" prefix that LoadCached adds itself.
base::Result<std::any> parseForRefresh(std::string_view body) {
  auto parsed = ParseRegistry(body);
  if (!parsed) return base::Fail(parsed.error());
  return std::any(std::move(*parsed));
}

catalogrefresh::CoordinatorOptions coordinatorOptions(const RegistryRefreshOptions& o) {
  // A url set in the options wins even when empty: "" turns fetching off without a look at the
  // environment, while nullopt reads the variable.
  std::string url = std::string(base::TrimSpace(o.url ? *o.url : base::Getenv(kRegistryURLEnv)));
  catalogrefresh::CoordinatorOptions out{.parse = parseForRefresh,
                                         .texts = registryTexts(),
                                         .logger = o.logger,
                                         .stale_threshold = o.stale_threshold};
  if (!o.cache_dir.empty()) out.cache = NewRegistryCache(o.cache_dir);
  // Without an address the fetcher stays unset, so there is nothing that could send a request.
  if (!url.empty()) {
    out.fetcher = std::make_shared<catalogrefresh::Fetcher>(
        catalogrefresh::FetcherOptions{.url = std::move(url),
                                       .max_body_bytes = kRegistryMaxBodyBytes,
                                       .timeout = o.fetch_timeout,
                                       .texts = registryTexts()});
  }
  return out;
}

}  // namespace

base::Result<std::string> DefaultRegistryCacheDir() {
  auto base_dir = paths::UserCacheDir();
  if (!base_dir) return base::Fail(base::Wrap(base_dir.error(), "user cache dir"));
  return (std::filesystem::path(*base_dir) / "velmora" / "acp" / "registry").string();
}

std::shared_ptr<RegistryCache> NewRegistryCache(std::string dir) {
  return std::make_shared<RegistryCache>(std::move(dir), registryTexts(), kRegistryMaxBodyBytes);
}

base::Result<std::optional<RegistryData>> LoadCached(const RegistryCache& cache) {
  VM_ASSIGN_OR_RETURN(std::optional<std::string> bytes, cache.LoadRegistry());
  // A missing file is a success without a value, so callers must test both the result and the
  // optional.
  if (!bytes) return std::optional<RegistryData>();
  auto parsed = ParseRegistry(*bytes);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse registry"));
  return std::optional<RegistryData>(std::move(*parsed));
}

RegistryRefreshCoordinator::RegistryRefreshCoordinator(RegistryRefreshOptions options)
    : logger_(options.logger), core_(coordinatorOptions(options)) {}

RegistryCheckResult RegistryRefreshCoordinator::CheckIfStale(const base::Context& ctx) {
  return core_.CheckIfStale(ctx);
}

RegistryCheckResult RegistryRefreshCoordinator::CheckNow(const base::Context& ctx) {
  return core_.CheckNow(ctx);
}

void RegistryRefreshCoordinator::SetOnRegistryChanged(Changed callback) {
  // The logger is captured by copy, so the stored function does not refer back to this object.
  core_.SetOnChanged([logger = logger_, callback = std::move(callback)](std::any parsed) {
    RegistryData data = std::any_cast<RegistryData>(std::move(parsed));
    if (logger) {
      // The count is taken before data is moved into the callback below.
      logger->Info("registry refresh: new data fetched", {log::Int("agents", data.agents.size())});
    }
    if (callback) callback(std::move(data));
  });
}

std::shared_ptr<RegistryRefreshCoordinator> NewRegistryRefresh(Catalog& catalog,
                                                               RegistryRefreshOptions options) {
  if (catalog.cache_dir().empty()) return nullptr;
  // Replaces a directory the caller may have set, so that the coordinator writes where this
  // catalog reads.
  options.cache_dir = catalog.cache_dir();
  auto out = std::make_shared<RegistryRefreshCoordinator>(std::move(options));
  out->SetOnRegistryChanged(
      [&catalog](RegistryData data) { (void)catalog.SwapProviderRegistry(std::move(data)); });
  return out;
}

void LogStartupRegistryCheck(const RegistryCheckResult& result,
                             const std::optional<log::Logger>& logger) {
  if (!logger) return;
  // No address is the default, not a failure: the snapshot serves.
  if (result.error == kRegistryNotConfigured) {
    // Tested ahead of the general error branch, which this non-empty text would also match and log
    // as a warning.
    logger->Debug("startup registry check skipped", {log::String("reason", result.error)});
  } else if (!result.error.empty()) {
    logger->Warn("startup registry check failed", {log::String("error", result.error)});
  } else if (result.skipped) {
    logger->Debug("startup registry check skipped", {log::String("reason", result.skip_reason)});
  } else if (result.registry_changed) {
    logger->Info("startup registry check: providers updated");
  }
}

}  // namespace velmora::acp
