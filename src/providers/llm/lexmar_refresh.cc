#include "providers/llm/lexmar_refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "base/ids.h"
#include "base/json.h"
#include "base/task.h"
#include "base/time_text.h"
#include "paths/paths.h"

namespace velmora::llm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr const char* kRegistryFile = "registry.json";
constexpr const char* kMetaFile = "registry.meta.json";

std::string formatTime(const std::optional<Clock::time_point>& t) {
  return t ? base::FormatTimeTextNano(*t) : std::string(kZeroTime);
}

base::Result<std::optional<Clock::time_point>> parseTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<Clock::time_point>();
  if (!it->is_string()) return base::Fail(base::Errorf("{}: expected a time", key));
  const std::string text = it->get<std::string>();
  if (text == kZeroTime) return std::optional<Clock::time_point>();
  VM_ASSIGN_OR_RETURN(Clock::time_point t, base::ParseTimeText(text));
  return std::optional<Clock::time_point>(t);
}

// Reads a whole file; nullopt when it does not exist.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Fail(base::Errorf("read {}: failed", path));
  return std::optional<std::string>(out.str());
}

// Temporary file beside the target, owner-only, renamed into place, so
// readers see the old or the new file whole.
base::Status atomicWrite(const std::string& path, std::string_view data) {
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  if (ec) return base::Fail(base::Errorf("create cache dir: {}", ec.message()));
  std::string tmp = path + ".tmp." + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("create temp file: {}", std::strerror(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Fail(base::Errorf("write temp file: {}", std::strerror(e)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("close temp file: {}", std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("rename temp to final: {}", std::strerror(e)));
  }
  return base::Ok();
}

LexmarCheckResult skippedResult(Clock::time_point at, std::string source, std::string reason) {
  return LexmarCheckResult{.checked_at = at,
                           .source = std::move(source),
                           .skipped = true,
                           .skip_reason = std::move(reason)};
}

}  // namespace

base::Result<std::string> DefaultLexmarCacheDir() {
  auto base_dir = paths::UserCacheDir();
  if (!base_dir) return base::Fail(base::Wrap(base_dir.error(), "user cache dir"));
  return (fs::path(*base_dir) / "velmora" / "llm" / "lexmar").string();
}

// ---- LexmarCache ----------------------------------------------------------

LexmarCache::LexmarCache(std::string dir, std::optional<log::Logger> logger)
    : dir_(std::move(dir)), logger_(std::move(logger)) {}

base::Result<std::string> LexmarCache::LoadRegistry() const {
  auto got = readFile((fs::path(dir_) / kRegistryFile).string());
  if (!got) return base::Fail(base::Wrap(got.error(), "read cached lexmar registry"));
  return got->value_or(std::string());
}

base::Result<std::optional<LexmarCacheMeta>> LexmarCache::LoadMeta() const {
  auto got = readFile((fs::path(dir_) / kMetaFile).string());
  if (!got) return base::Fail(base::Wrap(got.error(), "read lexmar registry meta"));
  if (!*got) return std::optional<LexmarCacheMeta>();
  auto fail = [](const base::Error& e) {
    return base::Fail(base::Wrap(e, "parse lexmar registry meta"));
  };
  auto parsed = base::ParseJSON(**got);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(base::Error::New("expected a JSON object"));
  LexmarCacheMeta meta;
  for (auto [key, out] : {std::pair{"etag", &meta.etag}, {"last_modified", &meta.last_modified}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return fail(base::Errorf("{}: expected a string", key));
    *out = it->get<std::string>();
  }
  auto fetched = parseTime(*parsed, "fetched_at");
  if (!fetched) return fail(fetched.error());
  auto checked = parseTime(*parsed, "last_checked_at");
  if (!checked) return fail(checked.error());
  meta.fetched_at = *fetched;
  meta.last_checked_at = *checked;
  return std::optional<LexmarCacheMeta>(std::move(meta));
}

base::Status LexmarCache::SaveRegistry(std::string_view data) const {
  return atomicWrite((fs::path(dir_) / kRegistryFile).string(), data);
}

base::Status LexmarCache::SaveMeta(const LexmarCacheMeta& meta) const {
  nlohmann::ordered_json j = {{"etag", meta.etag},
                              {"last_modified", meta.last_modified},
                              {"fetched_at", formatTime(meta.fetched_at)},
                              {"last_checked_at", formatTime(meta.last_checked_at)}};
  return atomicWrite((fs::path(dir_) / kMetaFile).string(), base::DumpJSONIndent(j, 2));
}

// ---- LexmarFetcher --------------------------------------------------------

LexmarFetcher::LexmarFetcher(std::string url, std::chrono::milliseconds timeout,
                             std::optional<log::Logger> logger)
    : url_(std::move(url)),
      client_(http::ClientOptions{.timeout = timeout, .follow_redirects = true}),
      logger_(std::move(logger)) {}

base::Result<LexmarFetchResult> LexmarFetcher::Fetch(
    const base::Context& ctx, const std::optional<LexmarCacheMeta>& meta) const {
  http::ClientRequest req{.method = "GET", .url = url_};
  if (meta) {
    if (!meta->etag.empty()) {
      req.headers.Set("If-None-Match", meta->etag);
    } else if (!meta->last_modified.empty()) {
      req.headers.Set("If-Modified-Since", meta->last_modified);
    }
  }
  auto resp = client_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "lexmar fetch"));
  http::Response& r = **resp;
  LexmarFetchResult out{.etag = r.headers().Get("ETag"),
                        .last_mod = r.headers().Get("Last-Modified")};
  if (r.status() == 304) {
    out.not_changed = true;
    return out;
  }
  if (r.status() != 200) {
    return base::Fail(base::Errorf("lexmar fetch: unexpected status {}", r.status()));
  }
  // Read one byte past the cap, so an answer of exactly the cap passes and
  // a larger one is refused without reading it all.
  while (true) {
    auto chunk = r.Read();
    if (!chunk) return base::Fail(base::Wrap(chunk.error(), "lexmar fetch read body"));
    if (chunk->empty()) break;
    out.data.append(*chunk);
    if (out.data.size() > kLexmarMaxBodyBytes) {
      return base::Fail(
          base::Errorf("lexmar fetch: response exceeds {} bytes", kLexmarMaxBodyBytes));
    }
  }
  return out;
}

// ---- LexmarRefreshCoordinator --------------------------------------------

LexmarRefreshCoordinator::LexmarRefreshCoordinator(LexmarRefreshOptions options)
    : options_(std::move(options)) {}

void LexmarRefreshCoordinator::warn(std::string_view message, std::string_view error) const {
  if (options_.logger) options_.logger->Warn(message, {log::String("error", error)});
}

void LexmarRefreshCoordinator::SetOnRegistryChanged(RegistryChanged callback) {
  std::lock_guard lock(mu_);
  on_registry_changed_ = std::move(callback);
}

std::optional<Clock::time_point> LexmarRefreshCoordinator::LastCheckTime() const {
  std::lock_guard lock(mu_);
  return last_checked_;
}

std::optional<LexmarCheckResult> LexmarRefreshCoordinator::unavailable() const {
  if (!options_.cache) return LexmarErrorResult("lexmar refresh not available");
  if (!options_.fetcher) return LexmarErrorResult(std::string(kLexmarNotConfigured));
  return std::nullopt;
}

LexmarCheckResult LexmarRefreshCoordinator::CheckIfStale(const base::Context& ctx) {
  if (auto r = unavailable()) return *r;
  auto meta = options_.cache->LoadMeta();
  if (!meta) {
    warn("failed to load lexmar meta for staleness check", meta.error().message());
  } else if (*meta && (*meta)->last_checked_at) {
    const Clock::time_point now = Clock::now();
    if (now - *(*meta)->last_checked_at < options_.stale_threshold) {
      return skippedResult(now, "cache", "last check within threshold");
    }
  }
  return doCheck(ctx);
}

LexmarCheckResult LexmarRefreshCoordinator::CheckNow(const base::Context& ctx) {
  if (auto r = unavailable()) return *r;
  return doCheck(ctx);
}

LexmarCheckResult LexmarRefreshCoordinator::doCheck(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (in_progress_) {
      return skippedResult(Clock::now(), "none", "check already in progress");
    }
    in_progress_ = true;
  }
  struct Release {
    LexmarRefreshCoordinator* self;
    ~Release() {
      std::lock_guard lock(self->mu_);
      self->in_progress_ = false;
    }
  } release{this};

  const Clock::time_point checked_at = Clock::now();
  auto error_result = [&](std::string message) {
    return LexmarCheckResult{.checked_at = checked_at, .source = "error", .error = message};
  };
  LexmarCache& cache = *options_.cache;

  std::optional<LexmarCacheMeta> meta;
  if (auto loaded = cache.LoadMeta(); loaded) {
    meta = std::move(*loaded);
  } else {
    warn("failed to load lexmar meta, performing unconditional fetch", loaded.error().message());
  }

  auto fetched = options_.fetcher->Fetch(ctx, meta);
  if (!fetched) {
    warn("lexmar registry refresh failed", fetched.error().message());
    return error_result(fetched.error().message());
  }

  if (fetched->not_changed) {
    LexmarCacheMeta updated = meta.value_or(LexmarCacheMeta{});
    updated.last_checked_at = checked_at;
    if (auto s = cache.SaveMeta(updated); !s) {
      warn("failed to save lexmar meta after 304", s.error().message());
    }
    std::lock_guard lock(mu_);
    last_checked_ = checked_at;
    return LexmarCheckResult{.checked_at = checked_at, .source = "network"};
  }

  auto parsed = ParseLexmarRegistry(fetched->data);
  if (!parsed) return error_result("parse fetched lexmar registry: " + parsed.error().message());
  if (auto s = cache.SaveRegistry(fetched->data); !s) return error_result(s.error().message());
  LexmarCacheMeta updated{.etag = fetched->etag,
                          .last_modified = fetched->last_mod,
                          .fetched_at = checked_at,
                          .last_checked_at = checked_at};
  if (auto s = cache.SaveMeta(updated); !s) {
    warn("failed to save lexmar meta after 200", s.error().message());
  }
  RegistryChanged callback;
  {
    std::lock_guard lock(mu_);
    callback = on_registry_changed_;
    last_checked_ = checked_at;
  }
  if (callback) callback(std::move(*parsed));
  return LexmarCheckResult{.checked_at = checked_at, .registry_changed = true, .source = "network"};
}

// ---- Periodic checks and the default catalog ------------------------------

std::function<void()> LexmarCatalog::StartPeriodicChecks(const base::Context& ctx,
                                                         std::chrono::nanoseconds interval) {
  if (!options_.refresh) return [] {};
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::hours(1);
  auto [loop_ctx, cancel] = base::Context::WithCancel(ctx);
  auto tasks = std::make_shared<base::TaskGroup>();
  tasks->Go("lexmar-refresh", [this, loop_ctx = loop_ctx, cancel = cancel,
                               interval](std::stop_token st) {
    // A group joined without the stop function still ends the loop.
    std::stop_callback on_stop(st, [&cancel] { cancel(); });
    while (true) {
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
