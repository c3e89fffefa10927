// Keeping a downloaded catalog current: the on-disk cache of its last body,
// the conditional fetch from its service, and a coordinator that runs one
// check at a time. Both the model catalog and the agent catalog sit on this;
// each gives its own directory, body cap, parser and message texts.
//
//   catalogrefresh::Texts texts = ...;                  // the owner's wording
//   auto cache = std::make_shared<catalogrefresh::Cache>(dir, texts);
//   auto fetcher = std::make_shared<catalogrefresh::Fetcher>(
//       catalogrefresh::FetcherOptions{.url = url, .max_body_bytes = 5 << 20, .texts = texts});
//   catalogrefresh::Coordinator c({.cache = cache, .fetcher = fetcher, .parse = parse,
//                                  .texts = texts});
//   c.SetOnChanged([](std::any parsed) { ... });         // what `parse` returned
//   catalogrefresh::CheckResult r = c.CheckIfStale(ctx);  // "cache", "none", "network", "error"
//
// The cache directory holds "registry.json" (the bytes of the last accepted
// 200 answer, unchanged) and "registry.meta.json" (its validators and times,
// indented by two spaces, no trailing newline). Each file is replaced whole
// through a temporary file beside it, owner-only, so a reader sees the old or
// the new file and several processes sharing the directory never mix writes.
// A body that does not parse is refused before anything is written, so the
// cache never holds what the next start could not read.
//
// Thread-safety: every type here is safe for concurrent use; the coordinator
// lets exactly one check run and answers the others "check already in
// progress" without queueing them.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/log/log.h"

namespace velmora::catalogrefresh {

// The wording of one catalog's errors and warnings. A prefix is the text
// before ": <cause>"; an empty `save_registry_prefix` passes the save error
// on as it is.
struct Texts {
  std::string read_registry;         // "read cached registry"
  std::string read_meta;             // "read registry meta"
  std::string parse_meta;            // "parse registry meta"
  std::string fetch;                 // "registry fetch": also "<fetch>: unexpected status N"
  std::string fetch_read_body;       // "registry fetch read body"
  std::string parse_fetched;         // "parse registry"
  std::string save_registry_prefix;  // "save registry cache", or empty
  std::string not_available;         // no cache directory
  std::string not_configured;        // no address
  // Warnings (attribute "error").
  std::string warn_meta_for_staleness;  // "failed to load registry meta for staleness check"
  std::string warn_meta_unconditional;  // "failed to load registry meta, performing ..."
  std::string warn_fetch_failed;        // "registry refresh fetch failed"
  std::string warn_meta_after_304;      // "failed to save registry meta after 304"
  std::string warn_meta_after_200;      // "failed to save registry meta after 200"
};

struct CacheMeta {
  std::string etag;
  std::string last_modified;
  // Absent: never set (written as the zero time, 0001-01-01T00:00:00Z).
  std::optional<std::chrono::system_clock::time_point> fetched_at;
  std::optional<std::chrono::system_clock::time_point> last_checked_at;
};

class Cache {
 public:
  // `max_registry_bytes` bounds what LoadRegistry reads back (a larger file
  // is an error, not a long read).
  Cache(std::string dir, Texts texts, size_t max_registry_bytes);

  const std::string& dir() const { return dir_; }
  // Nullopt when no registry.json exists; "<read_registry>: <cause>" when it
  // cannot be read or is no regular file (a FIFO, a link, a directory).
  base::Result<std::optional<std::string>> LoadRegistry() const;
  // Nullopt when no meta is stored; "<read_meta>: ..." or "<parse_meta>: ...".
  base::Result<std::optional<CacheMeta>> LoadMeta() const;
  base::Status SaveRegistry(std::string_view data) const;
  base::Status SaveMeta(const CacheMeta& meta) const;

 private:
  std::string dir_;
  Texts texts_;
  size_t max_registry_bytes_;
};

struct FetchResult {
  std::string data;
  std::string etag;
  std::string last_mod;
  bool not_changed = false;  // the service answered 304
};

struct FetcherOptions {
  std::string url;
  size_t max_body_bytes = 0;
  // Bounds each request, body included.
  std::chrono::milliseconds timeout{10000};
  Texts texts;
};

class Fetcher {
 public:
  explicit Fetcher(FetcherOptions options);

  const std::string& url() const { return options_.url; }
  // A conditional GET: If-None-Match from the meta's ETag, else
  // If-Modified-Since from its Last-Modified, never both, and no other
  // header of ours. 200 gives the body (at most `max_body_bytes`; one byte
  // more fails "<fetch>: response exceeds N bytes" without reading the
  // rest), 304 `not_changed` without reading a body, anything else
  // "<fetch>: unexpected status N".
  base::Result<FetchResult> Fetch(const base::Context& ctx,
                                  const std::optional<CacheMeta>& meta) const;

 private:
  FetcherOptions options_;
  http::Client client_;
};

// The answer of one check.
struct CheckResult {
  std::chrono::system_clock::time_point checked_at;
  bool registry_changed = false;
  std::string source;  // "cache", "none", "network" or "error"
  std::string error;
  bool skipped = false;
  std::string skip_reason;
};
// Keys checked_at, registry_changed, source, error (omitted when empty),
// skipped, skip_reason (omitted when empty).
void to_json(nlohmann::ordered_json& j, const CheckResult& v);

// A result with source "error" and `message`, checked now.
CheckResult ErrorResult(std::string message);

struct CoordinatorOptions {
  // Null: no cache directory; every check answers `texts.not_available`.
  std::shared_ptr<Cache> cache;
  // Null: the address is not configured; every check answers source "error"
  // with `texts.not_configured` and sends nothing.
  std::shared_ptr<Fetcher> fetcher;
  // Decodes a 200 body into the value handed to the change callback; a
  // failure refuses the body ("<parse_fetched>: <cause>") before any write.
  std::function<base::Result<std::any>(std::string_view body)> parse;
  Texts texts;
  std::optional<log::Logger> logger;
  std::chrono::nanoseconds stale_threshold = std::chrono::hours(24);
};

class Coordinator {
 public:
  using Changed = std::function<void(std::any parsed)>;

  explicit Coordinator(CoordinatorOptions options);

  // Checks only when the service's last answer is older than the staleness
  // threshold, or unknown (no meta, a zero time, an unreadable meta). A time
  // in the future counts as fresh.
  CheckResult CheckIfStale(const base::Context& ctx);
  // Checks at once unless another check runs.
  CheckResult CheckNow(const base::Context& ctx);
  // Sets or replaces the callback that receives new data; it runs on the
  // checking thread before the check returns, without any lock of ours held.
  void SetOnChanged(Changed callback);
  // When the service last answered this coordinator; nullopt before.
  std::optional<std::chrono::system_clock::time_point> LastCheckTime() const;

 private:
  std::optional<CheckResult> unavailable() const;
  CheckResult doCheck(const base::Context& ctx);
  void warn(std::string_view message, std::string_view error) const;

  CoordinatorOptions options_;
  // Guards the three fields below; never held during file or network work.
  mutable std::mutex mu_;
  Changed on_changed_;
  bool in_progress_ = false;
  std::optional<std::chrono::system_clock::time_point> last_checked_;
};

}  // namespace velmora::catalogrefresh
