// The release changelog relay: the release site's index, latest release and
// single releases, kept for a short time so that clients' polling costs the
// site little and a site outage costs the clients nothing they saw before.
//
//   auto service = std::make_shared<ChangelogService>(
//       ChangelogServiceOptions{.base_url = base::Getenv("VELMORA_RELEASE_SITE_URL")});
//   for (auto& [name, h] : ChangelogHandlers(service)) handlers["ChangelogHandler." + name] = h;
//
// The version in a request path is outside input that becomes part of a URL
// on the release site: it must look like a version (`v?[0-9A-Za-z.+-]{1,64}`)
// and is escaped as one path segment, so it cannot name another file there.
//
// Thread-safety: the service and its handlers may serve many requests at
// once; the cache has its own mutex and fetches run outside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/http/handler.h"

namespace velmora::api {

// The site has no such file (its 404); never served from the cache.
inline const base::Error ErrChangelogNotFound = base::Error::New("changelog_not_found");
// A version that cannot be a release name.
inline const base::Error ErrInvalidChangelogVersion = base::Error::New("invalid version");

struct ChangelogServiceOptions {
  // The release site; trimmed, one trailing "/" removed. Empty: no site is
  // configured and every fetch fails without a request.
  std::string base_url;
  // How long an answer counts as fresh; below 1 ns: two minutes.
  std::chrono::nanoseconds ttl{0};
  // Null: a client with a 4-second overall time-out.
  std::shared_ptr<const http::Client> client;
  // The clock of the cache; null: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Distinct files kept at most; the least recently used goes first.
  size_t max_cached_files = 256;
};

// Bodies of the site's files are read up to this size; the rest is cut.
inline constexpr size_t kMaxChangelogPayloadBytes = 2 << 20;

class ChangelogService {
 public:
  explicit ChangelogService(ChangelogServiceOptions options);

  // The index, with `entries` always an array.
  base::Result<nlohmann::ordered_json> GetIndex(const base::Context& ctx);
  // The latest release; with a blank body, the release's own file when it has one.
  base::Result<nlohmann::ordered_json> GetLatest(const base::Context& ctx);
  // One release; a short version ("v2026.217.3") is mapped through the index.
  base::Result<nlohmann::ordered_json> GetVersion(const base::Context& ctx,
                                                  std::string_view version);

  const std::string& base_url() const { return base_url_; }
  // The number of files cached now.
  size_t CachedFiles() const;

 private:
  struct Entry {
    std::string body;
    std::chrono::steady_clock::time_point fetched_at;
    std::list<std::string>::iterator order;
  };
  base::Result<std::string> fetchRaw(const base::Context& ctx, const std::string& rel);
  std::optional<std::string> cached(const std::string& rel, bool fresh_only);
  void store(const std::string& rel, std::string body);
  base::Result<nlohmann::ordered_json> fetchDetail(const base::Context& ctx,
                                                   const std::string& version);

  std::string base_url_;
  std::chrono::nanoseconds ttl_;
  std::shared_ptr<const http::Client> client_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  size_t max_cached_files_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
  std::list<std::string> lru_;  // most recently used first
};

// "1.2" -> "v1.2"; "v1.2" stays; blank -> "".
std::string normalizeChangelogVersion(std::string_view version);
// "2026.0217.0003+a1b2" -> "v2026.217.3"; other versions are their own short form.
std::string shortChangelogVersion(std::string_view version);
// True when `version` (trimmed) may name a release file.
bool IsValidChangelogVersion(std::string_view version);

// "List", "GetLatest" and "GetVersion".
std::map<std::string, http::Handler> ChangelogHandlers(std::shared_ptr<ChangelogService> service);

}  // namespace velmora::api
