/*
 * Keeps a registry document on disk up to date with its HTTP source. A check loads the stored
 * validators, makes a conditional GET, parses the answer, saves the body, then saves the new
 * validators and hands the parsed registry to a callback. The body is saved before its validators,
 * and that order must hold. One mutex guards the in-progress flag, the last check time and the
 * callback, and is not held during network or disk work. Failures come back as a CheckResult with
 * source "error".
 */
#include "providers/catalogrefresh/refresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/ids.h"
#include "base/json.h"
#include "base/regular_file.h"
#include "base/scope_exit.h"
#include "base/time_text.h"

namespace velmora::catalogrefresh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Stands for "no time" in the meta file. formatTime writes it for an empty optional and parseTime
// turns it back into one, so the two must keep using the same text.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr const char* kRegistryFile = "registry.json";
// Held apart from the body, so an unchanged answer rewrites only this small file.
constexpr const char* kMetaFile = "registry.meta.json";
// A meta record is four short fields; anything far larger is not one.
constexpr int64_t kMaxMetaBytes = 64 * 1024;

std::string formatTime(const std::optional<Clock::time_point>& t) {
  return t ? base::FormatTimeTextNano(*t) : std::string(kZeroTime);
}

// The outer result tells whether the member was well formed, the inner optional whether it holds a
// time. A missing member, null and the zero time all give an empty optional, while a non-string or
// unreadable text is an error.
base::Result<std::optional<Clock::time_point>> parseTime(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<Clock::time_point>();
  if (!it->is_string()) return base::Fail(base::Errorf("{}: expected a time", key));
  const std::string text = it->get<std::string>();
  if (text == kZeroTime) return std::optional<Clock::time_point>();
  VM_ASSIGN_OR_RETURN(Clock::time_point t, base::ParseTimeText(text));
  return std::optional<Clock::time_point>(t);
}

// A whole cache file; nullopt when it does not exist. The file is opened as
// a regular file without following a final link, so a FIFO or link planted
// in the cache directory fails instead of blocking or leading elsewhere.
base::Result<std::optional<std::string>> readFile(const std::string& path, int64_t cap) {
  auto got = base::ReadRegularFile(path, cap);
  if (got) return std::optional<std::string>(std::move(*got));
  // Only a system fault carries an errno worth comparing, hence the check of the kind first.
  // ENOENT also covers a cache directory that has not been created yet.
  if (got.error().kind == base::FileFault::kSystem && got.error().err == ENOENT) {
    return std::optional<std::string>();
  }
  return base::Fail(base::Errorf("{}: {}", path, got.error().Text()));
}

// Temporary file beside the target, owner-only, renamed into place, so
// readers see the old or the new file whole.
base::Status atomicWrite(const std::string& path, std::string_view data) {
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  // create_directories returns true only when it made a directory, so one that already exists
  // keeps its mode. The chmod sets the mode regardless of the umask.
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0755);
  if (ec) return base::Fail(base::Errorf("create cache dir: {}", ec.message()));
  // The temporary name is in the target's own directory because rename cannot cross file systems.
  // The random suffix keeps two writers of the same target off each other's file.
  std::string tmp = path + ".tmp." + base::RandomHex(8);
  // O_EXCL makes the open fail if the name is already taken, rather than write into a file someone
  // else made.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Errorf("create temp file: {}", std::strerror(errno)));
  size_t done = 0;
  // A write may take only part of the data. With 10 bytes and a first write of 6, `done` is 6 and
  // the next round offers the last 4.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // Interrupted by a signal before anything was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the close and unlink below may change errno before the message is
      // built.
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
  // Until this succeeds the target is untouched, so a failure at any earlier step leaves the old
  // file in use. The data was synced before this point, so the final name is not given to contents
  // that have yet to reach the disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::Errorf("rename temp to final: {}", std::strerror(e)));
  }
  return base::Ok();
}

// For calls that end without contacting the source. `error` stays empty, so a skip can be told
// from a failure.
CheckResult skippedResult(Clock::time_point at, std::string source, std::string reason) {
  return CheckResult{.checked_at = at,
                     .source = std::move(source),
                     .skipped = true,
                     .skip_reason = std::move(reason)};
}

}  // namespace

// Members appear in the order assigned here. `error` and `skip_reason` are left out when empty,
// and the others are always written.
void to_json(nlohmann::ordered_json& j, const CheckResult& v) {
  j = nlohmann::ordered_json::object();
  j["checked_at"] = base::FormatTimeTextNano(v.checked_at);
  j["registry_changed"] = v.registry_changed;
  j["source"] = v.source;
  if (!v.error.empty()) j["error"] = v.error;
  j["skipped"] = v.skipped;
  if (!v.skip_reason.empty()) j["skip_reason"] = v.skip_reason;
}

CheckResult ErrorResult(std::string message) {
  return CheckResult{.checked_at = Clock::now(), .source = "error", .error = std::move(message)};
}

// ---- Cache -----------------------------------------------------------------

Cache::Cache(std::string dir, Texts texts, size_t max_registry_bytes)
    : dir_(std::move(dir)), texts_(std::move(texts)), max_registry_bytes_(max_registry_bytes) {}

// No cached file is a success holding nullopt, so callers must test both layers. A file over the
// configured size is refused like any other read failure.
base::Result<std::optional<std::string>> Cache::LoadRegistry() const {
  auto got = readFile((fs::path(dir_) / kRegistryFile).string(),
                      static_cast<int64_t>(max_registry_bytes_));
  if (!got) return base::Fail(base::Wrap(got.error(), "{}", texts_.read_registry));
  return got;
}

// Read faults and content faults get different message prefixes. A file that does not exist is
// neither and gives nullopt, which leads to an unconditional fetch.
base::Result<std::optional<CacheMeta>> Cache::LoadMeta() const {
  auto got = readFile((fs::path(dir_) / kMetaFile).string(), kMaxMetaBytes);
  if (!got) return base::Fail(base::Wrap(got.error(), "{}", texts_.read_meta));
  if (!*got) return std::optional<CacheMeta>();
  auto fail = [this](const base::Error& e) {
    return base::Fail(base::Wrap(e, "{}", texts_.parse_meta));
  };
  auto parsed = base::ParseJSON(**got);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(base::Error::New("expected a JSON object"));
  CacheMeta meta;
  // Pairs each member name with the field it fills. A missing or null member leaves the field
  // empty, which Fetch takes as having no such validator.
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
  return std::optional<CacheMeta>(std::move(meta));
}

// Stores the bytes as given without looking at them, so the caller has to have parsed them first,
// as doCheck does.
base::Status Cache::SaveRegistry(std::string_view data) const {
  return atomicWrite((fs::path(dir_) / kRegistryFile).string(), data);
}

// All four members are written each time, with the zero time for an empty optional, so LoadMeta
// reads back what was saved.
base::Status Cache::SaveMeta(const CacheMeta& meta) const {
  nlohmann::ordered_json j = {{"etag", meta.etag},
                              {"last_modified", meta.last_modified},
                              {"fetched_at", formatTime(meta.fetched_at)},
                              {"last_checked_at", formatTime(meta.last_checked_at)}};
  return atomicWrite((fs::path(dir_) / kMetaFile).string(), base::DumpJSONIndent(j, 2));
}

// ---- Fetcher ---------------------------------------------------------------

Fetcher::Fetcher(FetcherOptions options)
    : options_(std::move(options)),
      client_(http::ClientOptions{.timeout = options_.timeout, .follow_redirects = true}) {}

// Gives `not_changed` and no data for a 304, the whole body for a 200, and an error for any other
// status.
base::Result<FetchResult> Fetcher::Fetch(const base::Context& ctx,
                                         const std::optional<CacheMeta>& meta) const {
  const Texts& t = options_.texts;
  http::ClientRequest req{.method = "GET", .url = options_.url};
  if (meta) {
    // Only one validator is sent, the ETag when there is one. HTTP gives If-None-Match precedence
    // over If-Modified-Since, so sending both would add nothing.
    if (!meta->etag.empty()) {
      req.headers.Set("If-None-Match", meta->etag);
    } else if (!meta->last_modified.empty()) {
      req.headers.Set("If-Modified-Since", meta->last_modified);
    }
  }
  auto resp = client_.Do(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "{}", t.fetch));
  http::Response& r = **resp;
  FetchResult out{.etag = r.headers().Get("ETag"), .last_mod = r.headers().Get("Last-Modified")};
  if (r.status() == 304) {
    out.not_changed = true;
    return out;
  }
  if (r.status() != 200) {
    return base::Fail(base::Errorf("{}: unexpected status {}", t.fetch, r.status()));
  }
  // Read one byte past the cap, so an answer of exactly the cap passes and
  // a larger one is refused without reading it all.
  while (true) {
    auto chunk = r.Read();
    if (!chunk) return base::Fail(base::Wrap(chunk.error(), "{}", t.fetch_read_body));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    out.data.append(*chunk);
    // Tested after each append. With a cap of 100, a body that reaches exactly 100 bytes goes on
    // to the end check, and one more byte fails it. The buffer can pass the cap by at most the
    // last chunk.
    if (out.data.size() > options_.max_body_bytes) {
      return base::Fail(
          base::Errorf("{}: response exceeds {} bytes", t.fetch, options_.max_body_bytes));
    }
  }
  return out;
}

// ---- Coordinator -----------------------------------------------------------

Coordinator::Coordinator(CoordinatorOptions options) : options_(std::move(options)) {}

void Coordinator::warn(std::string_view message, std::string_view error) const {
  if (options_.logger) options_.logger->Warn(message, {log::String("error", error)});
}

// A check that has already copied the old callback still calls that one. The new one takes effect
// from the next copy.
void Coordinator::SetOnChanged(Changed callback) {
  std::lock_guard lock(mu_);
  on_changed_ = std::move(callback);
}

// Empty until a check in this object gets an answer it can use. Failed and skipped checks do not
// set it, and the time stored on disk is not loaded into it.
std::optional<Clock::time_point> Coordinator::LastCheckTime() const {
  std::lock_guard lock(mu_);
  return last_checked_;
}

// Returns the finished error result when a part is missing and nullopt when a check can go ahead.
// Both entry points call it first, because doCheck dereferences the cache and the fetcher without
// testing them.
std::optional<CheckResult> Coordinator::unavailable() const {
  if (!options_.cache) return ErrorResult(options_.texts.not_available);
  if (!options_.fetcher) return ErrorResult(options_.texts.not_configured);
  return std::nullopt;
}

// Judges age by the time in the meta file, not by `last_checked_`, so a recent check still counts
// after a restart. Meta that is missing, unreadable or without a check time leads to a check.
CheckResult Coordinator::CheckIfStale(const base::Context& ctx) {
  if (auto r = unavailable()) return *r;
  auto meta = options_.cache->LoadMeta();
  if (!meta) {
    warn(options_.texts.warn_meta_for_staleness, meta.error().message());
  } else if (*meta && (*meta)->last_checked_at) {
    const Clock::time_point now = Clock::now();
    // With a threshold of 60 minutes, a check 59 minutes old is skipped and one exactly 60 minutes
    // old runs again.
    if (now - *(*meta)->last_checked_at < options_.stale_threshold) {
      return skippedResult(now, "cache", "last check within threshold");
    }
  }
  return doCheck(ctx);
}

// Ignores the age of the last check, but is still turned away while another check is running.
CheckResult Coordinator::CheckNow(const base::Context& ctx) {
  if (auto r = unavailable()) return *r;
  return doCheck(ctx);
}

CheckResult Coordinator::doCheck(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // A second caller gets an answer at once instead of waiting for the first check to end.
    if (in_progress_) return skippedResult(Clock::now(), "none", "check already in progress");
    in_progress_ = true;
  }
  // Clears the flag on each way out from here on. It is set up after the early return above, so a
  // refused call cannot clear the flag of the check that is running. Locals end in reverse order,
  // so the lock taken in the 304 branch is released before this one asks for it.
  base::ScopeExit release([this] {
    std::lock_guard lock(mu_);
    in_progress_ = false;
  });

  const Texts& t = options_.texts;
  // Taken once, before the request, so the result, the meta file and `last_checked_` all carry the
  // same time.
  const Clock::time_point checked_at = Clock::now();
  // Leaves the meta file and `last_checked_` alone, so a failed check does not count as recent and
  // the next stale check tries again.
  auto error_result = [&](std::string message) {
    warn(t.warn_fetch_failed, message);
    return CheckResult{.checked_at = checked_at, .source = "error", .error = message};
  };
  Cache& cache = *options_.cache;

  std::optional<CacheMeta> meta;
  if (auto loaded = cache.LoadMeta(); loaded) {
    meta = std::move(*loaded);
  } else {
    // Not fatal: with `meta` empty the request goes out without validators, and a full answer then
    // writes a new meta file.
    warn(t.warn_meta_unconditional, loaded.error().message());
  }

  auto fetched = options_.fetcher->Fetch(ctx, meta);
  if (!fetched) return error_result(fetched.error().message());

  if (fetched->not_changed) {
    // The 304's validators are not stored: the ones of the cached body stay.
    CacheMeta updated = meta.value_or(CacheMeta{});
    // Only the check time moves. `fetched_at` keeps telling when the cached body was downloaded.
    updated.last_checked_at = checked_at;
    if (auto s = cache.SaveMeta(updated); !s) warn(t.warn_meta_after_304, s.error().message());
    std::lock_guard lock(mu_);
    last_checked_ = checked_at;
    return CheckResult{.checked_at = checked_at, .source = "network"};
  }

  // Parsed before anything is saved, so a body that does not parse leaves the cached registry and
  // its validators as they were.
  auto parsed = options_.parse(fetched->data);
  if (!parsed) return error_result(t.parse_fetched + ": " + parsed.error().message());
  // A failure must end the check before the new meta is saved. With the new ETag stored beside the
  // old body, the server would keep answering 304 and the old body would stay.
  if (auto s = cache.SaveRegistry(fetched->data); !s) {
    return error_result(t.save_registry_prefix.empty()
                            ? s.error().message()
                            : t.save_registry_prefix + ": " + s.error().message());
  }
  CacheMeta updated{.etag = fetched->etag,
                    .last_modified = fetched->last_mod,
                    .fetched_at = checked_at,
                    .last_checked_at = checked_at};
  // Only a warning, since the new body is already in place. The old validators remain, so the next
  // request is still made with those.
  if (auto s = cache.SaveMeta(updated); !s) warn(t.warn_meta_after_200, s.error().message());
  Changed callback;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called after it is released, so the callback may itself use
    // SetOnChanged or LastCheckTime. The in-progress flag is still set at that point, so a check
    // started from the callback is skipped.
    callback = on_changed_;
    last_checked_ = checked_at;
  }
  if (callback) callback(std::move(*parsed));
  // Reported for each 200 whose body was parsed and saved. The body is not compared with the
  // cached one, so a server that ignores the validators makes every check count as a change.
  return CheckResult{.checked_at = checked_at, .registry_changed = true, .source = "network"};
}

}  // namespace velmora::catalogrefresh
