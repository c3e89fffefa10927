/*
 * Relays a release site's changelog files as JSON. A handler checks its input and asks the
 * service, which takes the raw text of a file from its cache or from the site and then decodes it,
 * keeping only known members. The cache holds undecoded text under the file's relative path, so
 * each request parses anew and owns the tree it gets. Entries past their time stay in the cache,
 * because they are the fallback when the site fails. Versions are normalized and checked before
 * they become part of a path.
 */
#include "api/relays/changelog.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "api/serving/json_writer.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;

constexpr std::chrono::seconds kDefaultTTL{120};

base::Error parseError(std::string_view why) {
  return base::Errorf("parse upstream changelog payload: {}", why);
}

// A text member copied when present and non-empty; a non-text is a decoding failure.
base::Status copyText(const ordered_json& in, ordered_json& out, const char* key, bool always) {
  // A null counts as a missing member, but any other type fails the whole document: a version of 5
  // is an error, not "5".
  auto it = in.find(key);
  std::string value;
  if (it != in.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(parseError(fmt::format("{} is not a string", key)));
    value = it->get<std::string>();
  }
  // With always set, a missing text is written as "", so readers find "version" and "title"
  // without a check.
  if (always || !value.empty()) out[key] = value;
  return base::Ok();
}

// Rebuilds each section from its title and items, so other members of the site's JSON are dropped.
// Missing, null and empty sections all leave the key out.
base::Status copySections(const ordered_json& in, ordered_json& out) {
  auto it = in.find("sections");
  if (it == in.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(parseError("sections is not an array"));
  ordered_json sections = ordered_json::array();
  for (const auto& s : *it) {
    if (!s.is_object()) return base::Fail(parseError("section is not an object"));
    ordered_json section = ordered_json::object();
    VM_RETURN_IF_ERROR(copyText(s, section, "title", true));
    ordered_json items = ordered_json::array();
    if (auto i = s.find("items"); i != s.end() && !i->is_null()) {
      if (!i->is_array()) return base::Fail(parseError("items is not an array"));
      for (const auto& item : *i) {
        if (!item.is_string()) return base::Fail(parseError("item is not a string"));
        items.push_back(item);
      }
    }
    // Written even when the site sent no items, so each section has an array here.
    section["items"] = std::move(items);
    sections.push_back(std::move(section));
  }
  if (!sections.empty()) out["sections"] = std::move(sections);
  return base::Ok();
}

// ordered_json keeps insertion order, so the order of these calls is the order of the members in
// the answer.
base::Result<ordered_json> decodeSummary(const ordered_json& in) {
  if (!in.is_object()) return base::Fail(parseError("entry is not an object"));
  ordered_json out = ordered_json::object();
  VM_RETURN_IF_ERROR(copyText(in, out, "version", true));
  VM_RETURN_IF_ERROR(copyText(in, out, "date", false));
  VM_RETURN_IF_ERROR(copyText(in, out, "summary", false));
  VM_RETURN_IF_ERROR(copySections(in, out));
  VM_RETURN_IF_ERROR(copyText(in, out, "markdown_path", false));
  VM_RETURN_IF_ERROR(copyText(in, out, "json_path", false));
  return out;
}

base::Result<ordered_json> decodeDetail(std::string_view body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) return base::Fail(parseError(parsed.error().message()));
  const ordered_json& in = *parsed;
  if (!in.is_object()) return base::Fail(parseError("not an object"));
  ordered_json out = ordered_json::object();
  VM_RETURN_IF_ERROR(copyText(in, out, "version", true));
  VM_RETURN_IF_ERROR(copyText(in, out, "date", false));
  VM_RETURN_IF_ERROR(copyText(in, out, "body_markdown", false));
  VM_RETURN_IF_ERROR(copySections(in, out));
  VM_RETURN_IF_ERROR(copyText(in, out, "summary", false));
  VM_RETURN_IF_ERROR(copyText(in, out, "markdown_path", false));
  VM_RETURN_IF_ERROR(copyText(in, out, "json_path", false));
  return out;
}

// One malformed entry fails the whole index. On success "entries" is an array of objects with a
// text version, which GetVersion and the List handler rely on when they walk it unchecked.
base::Result<ordered_json> decodeIndex(std::string_view body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) return base::Fail(parseError(parsed.error().message()));
  const ordered_json& in = *parsed;
  if (!in.is_object()) return base::Fail(parseError("not an object"));
  ordered_json out = ordered_json::object();
  VM_RETURN_IF_ERROR(copyText(in, out, "updated_at", false));
  VM_RETURN_IF_ERROR(copyText(in, out, "latest", false));
  ordered_json entries = ordered_json::array();
  if (auto it = in.find("entries"); it != in.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(parseError("entries is not an array"));
    for (const auto& e : *it) {
      VM_ASSIGN_OR_RETURN(ordered_json entry, decodeSummary(e));
      entries.push_back(std::move(entry));
    }
  }
  out["entries"] = std::move(entries);
  return out;
}

// The cast is needed because isalnum is undefined for negative values, which a plain char may
// hold. '/' and '%' are not in the set.
bool versionChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-';
}

// One path segment: unreserved characters stay, everything else is %XX.
std::string escapePathSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
        c == '~' || c == '+') {
      out.push_back(c);
    } else {
      // Without the cast a byte such as 0xC3 could be formatted as a negative number instead of
      // "%C3". A '/' becomes "%2F".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// "0217" gives "217". A text of zeros only, or an empty one, gives "0".
std::string withoutLeadingZeros(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  return i == s.size() ? "0" : std::string(s.substr(i));
}

std::string versionFile(const std::string& normalized) {
  return "_changelog/" + escapePathSegment(normalized) + ".json";
}

}  // namespace

// Only a lower-case v counts as the prefix, so applying this twice changes nothing more. A lone
// "v" stays as it is and is refused later by IsValidChangelogVersion.
std::string normalizeChangelogVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.empty()) return "";
  if (v.starts_with('v')) return std::string(v);
  return "v" + std::string(v);
}

// "2026.0217.0003+a1b2" splits into "2026", "0217" and "0003+a1b2"; the text from '+' on is cut
// and the zeros go. The parts are views into normalized, which must therefore stay unchanged while
// they are used.
std::string shortChangelogVersion(std::string_view version) {
  std::string normalized = normalizeChangelogVersion(version);
  std::string_view rest = normalized;
  if (rest.starts_with('v')) rest.remove_prefix(1);
  // At most three parts: the third keeps any further dots.
  std::vector<std::string_view> parts;
  while (parts.size() < 2) {
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  parts.push_back(rest);
  // The count is tested first, as parts[1] and parts[2] exist only when there are three. "1.2.3"
  // has a one-character middle part and comes back as "v1.2.3".
  if (parts.size() != 3 || parts[1].size() != 4 || parts[2].find('+') == std::string_view::npos) {
    return normalized;
  }
  std::string_view third = parts[2].substr(0, parts[2].find('+'));
  return fmt::format("v{}.{}.{}", parts[0], withoutLeadingZeros(parts[1]),
                     withoutLeadingZeros(third));
}

// The limit of 64 does not count one leading v, so a version without the prefix gets the same
// verdict before and after normalization.
bool IsValidChangelogVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    if (!versionChar(c)) return false;
  }
  return true;
}

// Fills in the defaults, so the other methods can rely on a client, a clock, a positive ttl and
// room for at least one file.
ChangelogService::ChangelogService(ChangelogServiceOptions options)
    : ttl_(options.ttl),
      client_(std::move(options.client)),
      now_(std::move(options.now)),
      max_cached_files_(options.max_cached_files == 0 ? 256 : options.max_cached_files) {
  base_url_ = base::Trimmed(options.base_url);
  // fetchRaw puts its own "/" between the site and the file.
  if (base_url_.ends_with('/')) base_url_.pop_back();
  if (ttl_ < std::chrono::nanoseconds(1)) ttl_ = kDefaultTTL;
  if (!client_) {
    client_ = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = std::chrono::seconds(4)});
  }
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// Counts entries past their ttl too: age alone removes nothing, only store's eviction does.
size_t ChangelogService::CachedFiles() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// Returns a copy, so the caller can use the text after the lock is gone. With fresh_only false,
// age does not matter; fetchRaw asks so when the site has failed.
std::optional<std::string> ChangelogService::cached(const std::string& rel, bool fresh_only) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(rel);
  if (it == cache_.end()) return std::nullopt;
  // An age equal to the ttl is already stale: at 120 s, an entry is fresh at 119 s and not at 120
  // s. The clock runs under the mutex, so it must not call back into this service.
  if (fresh_only && now_() - it->second.fetched_at >= ttl_) return std::nullopt;
  // splice moves the list node without invalidating the iterator kept in the entry. A stale read
  // counts as a use as well.
  lru_.splice(lru_.begin(), lru_, it->second.order);
  return it->second.body;
}

// cache_ and lru_ hold the same names, one list node for each entry, and must change together
// under the lock. A file already held is renewed in place and evicts nothing.
void ChangelogService::store(const std::string& rel, std::string body) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(rel);
  if (it != cache_.end()) {
    it->second.body = std::move(body);
    it->second.fetched_at = now_();
    lru_.splice(lru_.begin(), lru_, it->second.order);
    return;
  }
  // Makes room before the insertion, so the limit is not exceeded even briefly. The name is read
  // from the list's last node, so the map entry has to go before that node does.
  while (cache_.size() >= max_cached_files_ && !lru_.empty()) {
    cache_.erase(lru_.back());
    lru_.pop_back();
  }
  // The node must be in the list first, because the entry stores lru_.begin() as its own place.
  lru_.push_front(rel);
  cache_.emplace(rel, Entry{.body = std::move(body), .fetched_at = now_(), .order = lru_.begin()});
}

// Tries a fresh copy, then the site, then a copy of any age if the request or the reading fails or
// the site answers 5xx. Serving an old copy does not renew its time, so the next call asks the
// site again.
base::Result<std::string> ChangelogService::fetchRaw(const base::Context& ctx,
                                                     const std::string& rel) {
  if (auto fresh = cached(rel, true)) return *fresh;
  if (base_url_.empty()) {
    return base::Fail(base::Errorf("build upstream request: no release site is configured"));
  }
  std::string url = base_url_ + "/" + rel;
  if (auto st = http::CheckRequestURL(url); !st) {
    return base::Fail(base::Errorf("build upstream request: {}", st.error().message()));
  }
  auto resp = client_->Do(ctx, {.method = "GET", .url = url});
  if (!resp) {
    if (auto old = cached(rel, false)) return *old;
    return base::Fail(base::Errorf("upstream request failed: {}", resp.error().message()));
  }
  const int status = (*resp)->status();
  // A 404 is an answer and not an outage, so an old copy is not used. GetVersion needs this very
  // error to go on to the index.
  if (status == 404) return base::Fail(ErrChangelogNotFound);
  std::string body;
  // An empty chunk marks the end of the body. Only what still fits is appended: with 2097000 bytes
  // held and a limit of 2097152, a chunk of 500 adds 152 and the loop stops.
  while (body.size() < kMaxChangelogPayloadBytes) {
    auto chunk = (*resp)->Read();
    if (!chunk) {
      if (auto old = cached(rel, false)) return *old;
      return base::Fail(
          base::Errorf("read upstream changelog payload: {}", chunk.error().message()));
    }
    if (chunk->empty()) break;
    body.append(chunk->substr(0, kMaxChangelogPayloadBytes - body.size()));
  }
  (*resp)->Close();
  if (status >= 200 && status <= 299) {
    store(rel, body);
    return body;
  }
  // Other statuses outside 2xx, such as 403, fail even when a copy is held.
  if (status >= 500) {
    if (auto old = cached(rel, false)) return *old;
  }
  return base::Fail(base::Errorf("upstream changelog status: {}", status));
}

base::Result<ordered_json> ChangelogService::GetIndex(const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(std::string body, fetchRaw(ctx, "_changelog/index.json"));
  return decodeIndex(body);
}

// The version names the file, so it must come normalized and checked. Being apart from GetVersion,
// it lets the second attempt there run without another turn through the index.
base::Result<ordered_json> ChangelogService::fetchDetail(const base::Context& ctx,
                                                         const std::string& version) {
  VM_ASSIGN_OR_RETURN(std::string body, fetchRaw(ctx, versionFile(version)));
  return decodeDetail(body);
}

// Asks for the file as named, and only after a 404 looks for the full name in the index.
// "2026.217.3" becomes "v2026.217.3"; an entry "2026.0217.0003+a1b2" has that short form, so
// "v2026.0217.0003+a1b2" is fetched next.
base::Result<ordered_json> ChangelogService::GetVersion(const base::Context& ctx,
                                                        std::string_view version) {
  std::string asked = normalizeChangelogVersion(version);
  if (asked.empty()) return base::Fail(base::Error::New("version is required"));
  if (!IsValidChangelogVersion(asked)) return base::Fail(ErrInvalidChangelogVersion);
  auto got = fetchDetail(ctx, asked);
  if (got || !base::Is(got.error(), ErrChangelogNotFound)) return got;
  // If the index cannot be had, its error replaces the 404, as it is then unknown whether the
  // release exists.
  VM_ASSIGN_OR_RETURN(ordered_json index, GetIndex(ctx));
  std::string canonical;
  for (const auto& entry : index["entries"]) {
    std::string v = entry.value("version", "");
    // The first match wins, so the site's order decides between two builds with the same short
    // form.
    if (normalizeChangelogVersion(v) == asked || shortChangelogVersion(v) == asked) {
      canonical = normalizeChangelogVersion(v);
      break;
    }
  }
  // The index is the site's text too: a name that is no version is not followed.
  if (canonical.empty() || canonical == asked || !IsValidChangelogVersion(canonical)) return got;
  return fetchDetail(ctx, canonical);
}

// The latest file may come without its text. The release's own file is then tried, and if that
// fails the shorter answer is still returned instead of an error.
base::Result<ordered_json> ChangelogService::GetLatest(const base::Context& ctx) {
  VM_ASSIGN_OR_RETURN(std::string body, fetchRaw(ctx, "_changelog/latest.json"));
  VM_ASSIGN_OR_RETURN(ordered_json latest, decodeDetail(body));
  std::string markdown = latest.value("body_markdown", "");
  std::string version = latest.value("version", "");
  if (base::TrimSpace(markdown).empty() && !base::TrimSpace(version).empty()) {
    if (auto full = GetVersion(ctx, version)) return *full;
  }
  return latest;
}

namespace {

// The limit query value: nullopt for none, or the refusal text.
std::variant<std::monostate, size_t, std::string> parseChangelogLimit(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return std::monostate{};
  long long n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // A number too large for long long is still a number above 100 and gets that message; one too
  // far below zero falls through to the next test.
  if (ec == std::errc::result_out_of_range && !v.starts_with('-')) {
    return std::string("limit must be less than or equal to 100");
  }
  // from_chars stops at the first character it cannot use, so the end must be compared too, or
  // "10x" would pass as 10.
  if (ec != std::errc() || end != v.data() + v.size() || n <= 0) {
    return std::string("limit must be a positive integer");
  }
  if (n > 100) return std::string("limit must be less than or equal to 100");
  return static_cast<size_t>(n);
}

}  // namespace

// The handlers share one service and so one cache, and each keeps it alive. A null service is
// replaced by one without a site, whose fetches fail and are answered with 502.
std::map<std::string, http::Handler> ChangelogHandlers(std::shared_ptr<ChangelogService> service) {
  if (!service) service = std::make_shared<ChangelogService>(ChangelogServiceOptions{});
  std::map<std::string, http::Handler> out;
  out["List"] = [service](http::ResponseWriter& w, http::Request& r) {
    // Checked before the index is fetched, so a bad limit costs no request to the site.
    auto limit = parseChangelogLimit(r.Query("limit"));
    if (auto* refusal = std::get_if<std::string>(&limit)) return writeError(w, 400, *refusal);
    std::string since = normalizeChangelogVersion(r.Query("since"));
    auto index = service->GetIndex(r.context);
    if (!index) return writeError(w, 502, "failed to fetch changelog index");
    ordered_json& entries = (*index)["entries"];
    if (!since.empty()) {
      // The size serves as the mark for "not found", since no index reaches it.
      size_t at = entries.size();
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].value("version", "") == since) {
          at = i;
          break;
        }
      }
      if (at == entries.size()) return writeError(w, 404, "since version not found");
      // Keeps what stands before the match and drops the match itself: with v3, v2, v1 and since
      // v2, only v3 is left. A match at the first entry leaves an empty array.
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at), entries.end());
    }
    // Runs after since, which must search the whole list. With v3, v2, v1, since v1 and limit 1,
    // the answer is v3; cut first, the list would no longer contain v1.
    if (auto* n = std::get_if<size_t>(&limit); n && *n < entries.size()) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*n), entries.end());
    }
    writeJSON(w, 200, *index);
  };
  out["GetLatest"] = [service](http::ResponseWriter& w, http::Request& r) {
    auto latest = service->GetLatest(r.context);
    if (latest) return writeJSON(w, 200, *latest);
    if (base::Is(latest.error(), ErrChangelogNotFound)) {
      return writeError(w, 404, "latest changelog not found");
    }
    writeError(w, 502, "failed to fetch latest changelog");
  };
  out["GetVersion"] = [service](http::ResponseWriter& w, http::Request& r) {
    std::string version = base::Trimmed(r.PathValue("version"));
    if (version.empty()) return writeError(w, 400, "version is required");
    // The service checks this too, but its error would end as a 502 below; the caller's mistake
    // has to be a 400.
    if (!IsValidChangelogVersion(version)) return writeError(w, 400, "invalid version");
    auto got = service->GetVersion(r.context, version);
    if (got) return writeJSON(w, 200, *got);
    if (base::Is(got.error(), ErrChangelogNotFound)) {
      return writeError(w, 404, "changelog version not found");
    }
    writeError(w, 502, "failed to fetch changelog version");
  };
  return out;
}

}  // namespace velmora::api
