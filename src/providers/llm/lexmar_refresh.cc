/*
 * Binds the generic catalogrefresh cache, fetcher and coordinator to the model catalog, mostly by
 * forwarding, and adds a background loop of checks. NewDefaultLexmarCatalog does the wiring:
 * directory, cache, optional fetcher, coordinator, catalog, then the startup load. Cache and
 * fetcher hold their cores by shared_ptr and the coordinator takes those same cores, so direct use
 * and refresh work on the same objects. Parsed registries cross the generic layer as std::any:
 * parseForRefresh packs them and the wrapper in SetOnRegistryChanged unpacks them, so the two must
 * agree on the type.
 */
#include "providers/llm/lexmar_refresh.h"

#include <any>
#include <filesystem>

#include "base/task.h"
#include "paths/paths.h"

namespace velmora::llm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Built once, on first use, and kept from then on; C++ makes that first initialisation
// thread-safe. The fetch and parse entries become prefixes of the errors callers see, such as
// "lexmar fetch: unexpected status 500", so rewording one changes visible text.
const catalogrefresh::Texts& lexmarTexts() {
  static const catalogrefresh::Texts texts{
      .read_registry = "read cached lexmar registry",
      .read_meta = "read lexmar registry meta",
      .parse_meta = "parse lexmar registry meta",
      .fetch = "lexmar fetch",
      .fetch_read_body = "lexmar fetch read body",
      .parse_fetched = "parse fetched lexmar registry",
      .save_registry_prefix = "",
      .not_available = "lexmar refresh not available",
      .not_configured = std::string(kLexmarNotConfigured),
      .warn_meta_for_staleness = "failed to load lexmar meta for staleness check",
      .warn_meta_unconditional = "failed to load lexmar meta, performing unconditional fetch",
      .warn_fetch_failed = "lexmar registry refresh failed",
      .warn_meta_after_304 = "failed to save lexmar meta after 304",
      .warn_meta_after_200 = "failed to save lexmar meta after 200",
  };
  return texts;
}

// The any must hold exactly std::shared_ptr<const LexmarRegistry>, the type SetOnRegistryChanged
// casts to; with another type std::any_cast would throw std::bad_any_cast when a change is
// reported.
base::Result<std::any> parseForRefresh(std::string_view body) {
  auto parsed = ParseLexmarRegistry(body);
  if (!parsed) return base::Fail(parsed.error());
  return std::any(std::move(*parsed));
}

}  // namespace

base::Result<std::string> DefaultLexmarCacheDir() {
  auto base_dir = paths::UserCacheDir();
  if (!base_dir) return base::Fail(base::Wrap(base_dir.error(), "user cache dir"));
  return (fs::path(*base_dir) / "velmora" / "llm" / "lexmar").string();
}

// ---- LexmarCache ----------------------------------------------------------

LexmarCache::LexmarCache(std::string dir, std::optional<log::Logger> /*logger*/)
    : core_(std::make_shared<catalogrefresh::Cache>(std::move(dir), lexmarTexts(),
                                                    kLexmarMaxBodyBytes)) {}

base::Result<std::string> LexmarCache::LoadRegistry() const {
  VM_ASSIGN_OR_RETURN(std::optional<std::string> got, core_->LoadRegistry());
  // A missing registry and an empty one both come out as an empty string; LoadMeta, in contrast,
  // keeps absence visible as nullopt.
  return got.value_or(std::string());
}

base::Result<std::optional<LexmarCacheMeta>> LexmarCache::LoadMeta() const {
  return core_->LoadMeta();
}

base::Status LexmarCache::SaveRegistry(std::string_view data) const {
  return core_->SaveRegistry(data);
}

base::Status LexmarCache::SaveMeta(const LexmarCacheMeta& meta) const {
  return core_->SaveMeta(meta);
}

// ---- LexmarFetcher --------------------------------------------------------

LexmarFetcher::LexmarFetcher(std::string url, std::chrono::milliseconds timeout,
                             std::optional<log::Logger> /*logger*/)
    : core_(std::make_shared<catalogrefresh::Fetcher>(
          catalogrefresh::FetcherOptions{.url = std::move(url),
                                         .max_body_bytes = kLexmarMaxBodyBytes,
                                         .timeout = timeout,
                                         .texts = lexmarTexts()})) {}

base::Result<LexmarFetchResult> LexmarFetcher::Fetch(
    const base::Context& ctx, const std::optional<LexmarCacheMeta>& meta) const {
  VM_ASSIGN_OR_RETURN(catalogrefresh::FetchResult r, core_->Fetch(ctx, meta));
  return LexmarFetchResult{.data = std::move(r.data),
                           .etag = std::move(r.etag),
                           .last_mod = std::move(r.last_mod),
                           .not_changed = r.not_changed};
}

// ---- LexmarRefreshCoordinator --------------------------------------------

LexmarRefreshCoordinator::LexmarRefreshCoordinator(LexmarRefreshOptions options)
    : core_(catalogrefresh::CoordinatorOptions{
          .cache = options.cache ? options.cache->core() : nullptr,
          .fetcher = options.fetcher ? options.fetcher->core() : nullptr,
          .parse = parseForRefresh,
          .texts = lexmarTexts(),
          .logger = options.logger,
          .stale_threshold = options.stale_threshold}) {}

void LexmarRefreshCoordinator::SetOnRegistryChanged(RegistryChanged callback) {
  // An empty callback has to clear the core's hook. Wrapped in the lambda below it would look set,
  // and the first change would call an empty function.
  if (!callback) {
    core_.SetOnChanged(nullptr);
    return;
  }
  core_.SetOnChanged([callback = std::move(callback)](std::any parsed) {
    callback(std::any_cast<std::shared_ptr<const LexmarRegistry>>(std::move(parsed)));
  });
}

std::optional<Clock::time_point> LexmarRefreshCoordinator::LastCheckTime() const {
  return core_.LastCheckTime();
}

LexmarCheckResult LexmarRefreshCoordinator::CheckIfStale(const base::Context& ctx) {
  return core_.CheckIfStale(ctx);
}

LexmarCheckResult LexmarRefreshCoordinator::CheckNow(const base::Context& ctx) {
  return core_.CheckNow(ctx);
}

// ---- Periodic checks and the default catalog ------------------------------

std::function<void()> LexmarCatalog::StartPeriodicChecks(const base::Context& ctx,
                                                         std::chrono::nanoseconds interval) {
  // Without a coordinator there is nothing to run, but the caller still gets a function it can
  // call.
  if (!options_.refresh) return [] {};
  // Zero or a negative interval becomes one hour; otherwise the wait below would not hold the loop
  // back and checks would follow one another without a pause.
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::hours(1);
  auto [loop_ctx, cancel] = base::Context::WithCancel(ctx);
  auto tasks = std::make_shared<base::TaskGroup>();
  // The task keeps a bare this, so the catalog must outlive it. It does not capture the group,
  // which would then own itself through its own task.
  tasks->Go("lexmar-refresh", [this, loop_ctx = loop_ctx, cancel = cancel,
                               interval](std::stop_token st) {
    // A group joined without the stop function still ends the loop.
    std::stop_callback on_stop(st, [&cancel] { cancel(); });
    while (true) {
      // The check comes before the wait, so the first one runs at once. The interval counts from
      // the end of a check: one that takes 5 s under an hourly interval puts the next start 1 h 5
      // s after its own.
      LexmarCheckResult r = CheckNow(loop_ctx);
      if (!r.error.empty()) {
        if (options_.logger) {
          options_.logger->Warn("lexmar registry refresh failed", {log::String("error", r.error)});
        }
      } else if (r.registry_changed && options_.logger) {
        options_.logger->Info("lexmar registry refresh: providers updated");
      }
      if (loop_ctx.Done()) return;
      if (loop_ctx.WaitFor(interval)) return;
    }
  });
  // The cancel comes first so that a running fetch or wait ends early; Join then returns once the
  // task is over. The shared_ptr keeps the group alive in each copy of this function.
  return [cancel = std::move(cancel), tasks] {
    cancel();
    tasks->Join();
  };
}

std::shared_ptr<LexmarCatalog> NewDefaultLexmarCatalog(DefaultLexmarCatalogOptions options) {
  LexmarCatalogOptions catalog{.logger = options.logger,
                               .acp_provider_ids = std::move(options.acp_provider_ids),
                               .local_provider_ids = std::move(options.local_provider_ids)};
  base::Result<std::string> dir =
      options.cache_dir ? base::Result<std::string>(*options.cache_dir) : DefaultLexmarCacheDir();
  // No directory is not fatal: the catalog gets neither cache nor coordinator, and
  // StartPeriodicChecks will return its do-nothing function.
  if (!dir) {
    if (options.logger) {
      options.logger->Warn("failed to determine lexmar cache dir, using embedded registry only",
                           {log::Err(dir.error())});
    }
  } else {
    auto cache = std::make_shared<LexmarCache>(*dir, options.logger);
    std::shared_ptr<LexmarFetcher> fetcher;
    if (!options.url.empty()) {
      fetcher = std::make_shared<LexmarFetcher>(options.url, options.fetch_timeout, options.logger);
    }
    catalog.cache = cache;
    catalog.refresh = std::make_shared<LexmarRefreshCoordinator>(
        LexmarRefreshOptions{.cache = cache, .fetcher = fetcher, .logger = options.logger});
  }
  auto out = std::make_shared<LexmarCatalog>(std::move(catalog));
  out->LoadStartup();
  return out;
}

}  // namespace velmora::llm
