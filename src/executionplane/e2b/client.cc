/*
 * Sends sandbox operations to the control API as JSON requests and turns the replies into
 * `Sandbox` values or errors. An operation on an existing sandbox trims and checks its id, then
 * hands path and body to `DoControl`, which adds the API key, checks the status and reads the
 * body; `ToSandbox` validates decoded replies. Refusals come from `APIError` with a cause chosen
 * by status, and refresh, resume and delete turn a 404 into `ErrE2BSandboxNotFound`. `Client::New`
 * normalises the base URL once, so `URLFor` can simply join paths to it.
 */
#include "executionplane/e2b/client.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/http/url.h"
#include "base/json.h"
#include "base/secret_names.h"
#include "base/strings.h"
#include "executionplane/environment_service.h"
#include "executionplane/records.h"

namespace velmora::e2b {
namespace {

constexpr size_t kErrorBodyBytes = 4096;
// A list of many sandboxes stays far below this; it only bounds a hostile peer.
constexpr size_t kReplyBodyBytes = 16u << 20;

const base::Error ErrSandboxIDRequired = base::Error::New("sandbox id is required");
const base::Error ErrRefreshDurationRequired =
    base::Error::New("sandbox refresh duration is required");

// An allow-list: `SanitizeCommandEnvironment` walks these names rather than the caller's map, so a
// variable not named here cannot reach its result.
constexpr std::array<std::string_view, 3> kCommandEnvironmentKeys = {
    "VELMORA_RUNNER_TOKEN", "VELMORA_ENGINE_WS_URL", "VELMORA_RUNNER_ID"};

// Slashes on both sides of the seam are dropped and one is put back: "/api/" and "//sandboxes"
// give "/api/sandboxes".
std::string JoinPath(std::string_view base_path, std::string_view path) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base_path);
  out += '/';
  out += path;
  return out;
}

// Missing, null and wrongly typed members all read as an empty string, so `ToSandbox` has to
// reject wrong types before it calls this.
std::string StringMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Blank or unparsable text gives the default `TimePoint` instead of an error, so an odd timestamp
// does not fail the whole reply.
base::TimePoint ParseE2BTime(std::string_view text) {
  if (base::TrimSpace(text).empty()) return {};
  auto t = base::ParseTimeText(text);
  return t ? *t : base::TimePoint{};
}

base::Result<Sandbox> ToSandbox(const nlohmann::json& obj) {
  if (!obj.is_object()) return std::unexpected(base::Error::New("sandbox reply is not an object"));
  for (const char* key : {"templateID", "sandboxID", "envdAccessToken", "trafficAccessToken",
                          "domain", "state", "startedAt", "endAt"}) {
    auto it = obj.find(key);
    if (it != obj.end() && !it->is_null() && !it->is_string()) {
      return std::unexpected(base::Errorf("sandbox reply member {} is not a string", key));
    }
  }
  Sandbox sb;
  sb.template_id = StringMember(obj, "templateID");
  sb.sandbox_id = StringMember(obj, "sandboxID");
  sb.envd_access_token = StringMember(obj, "envdAccessToken");
  sb.traffic_access_token = StringMember(obj, "trafficAccessToken");
  sb.domain = StringMember(obj, "domain");
  sb.state = StringMember(obj, "state");
  sb.started_at = ParseE2BTime(StringMember(obj, "startedAt"));
  sb.end_at = ParseE2BTime(StringMember(obj, "endAt"));
  sb.environment_status = std::string(MapSandboxState(sb.state));
  return sb;
}

// The body is redacted before it enters the message, since a service may echo the key it was sent.
// The cause follows the status: 503 gives `ErrE2BAPIServerStatus`, 404 `ErrE2BAPINotFoundStatus`,
// 409 `ErrE2BAPIStatus`. `IsNotFoundAPIError` matches on that cause, not on the text.
base::Error APIError(std::string_view method, std::string_view path, int status,
                     std::string_view body, const std::string& api_key) {
  std::array<std::string, 1> secrets = {api_key};
  std::string text = fmt::format("e2b API {} {}: status {}: {}", method, path, status,
                                 RedactSecrets(body, secrets));
  const base::Error& kind = status >= 500   ? ErrE2BAPIServerStatus
                            : status == 404 ? ErrE2BAPINotFoundStatus
                                            : ErrE2BAPIStatus;
  return base::Error::WithCause(std::move(text), kind);
}

// The 404 apiError of an operation whose missing sandbox is its own answer;
// the answer's body may say anything.
bool IsNotFoundAPIError(const base::Error& err) { return base::Is(err, ErrE2BAPINotFoundStatus); }

// Runs before the path is built. Without it a blank id would leave `DeleteSandbox` with the path
// "/sandboxes/", which names no sandbox.
base::Result<std::string> TrimmedID(std::string_view id) {
  std::string out = base::Trimmed(id);
  if (out.empty()) return std::unexpected(ErrSandboxIDRequired);
  return out;
}

}  // namespace

int64_t DurationSeconds(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  int64_t ns = d.count();
  // The remainder decides the rounding: 1500 ms is 1 with 500,000,000 ns left over, giving 2,
  // while 1400 ms gives 1.
  return ns / 1'000'000'000 + (ns % 1'000'000'000 >= 500'000'000 ? 1 : 0);
}

std::string_view MapSandboxState(std::string_view state) {
  std::string s = base::ToLowerASCII(base::TrimSpace(state));
  if (s.empty() || s == "running") return executionplane::kEnvironmentStatusReady;
  if (s == "paused") return executionplane::kEnvironmentStatusPaused;
  return executionplane::kEnvironmentStatusOrphaned;
}

// One rule for the sandbox's environment, kept with the environment service.
bool ForbiddenSandboxEnvironmentKey(std::string_view key) {
  return executionplane::forbiddenSandboxEnvironmentKey(key);
}

std::optional<StringMap> SanitizeSandboxEnvironment(const StringMap& env) {
  StringMap out;
  for (const auto& [key, value] : env) {
    std::string k = base::Trimmed(key);
    // The trimmed key is both tested and stored. When two keys trim to the same name, the later
    // one in map order wins: " PATH" sorts before "PATH", so the value of "PATH" stays.
    if (k.empty() || ForbiddenSandboxEnvironmentKey(k)) continue;
    out[k] = value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<StringMap> SanitizeCommandEnvironment(const StringMap& env) {
  StringMap out;
  for (std::string_view key : kCommandEnvironmentKeys) {
    // Looked up exactly: a key with a space around it is not found, unlike in the sandbox filter.
    // A value that is blank after trimming counts as absent.
    auto it = env.find(std::string(key));
    if (it == env.end()) continue;
    std::string v = base::Trimmed(it->second);
    if (!v.empty()) out[std::string(key)] = std::move(v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string RedactSecrets(std::string_view text, std::span<const std::string> secrets) {
  std::string out(text);
  for (const auto& raw : secrets) {
    std::string_view secret = base::TrimSpace(raw);
    // An empty needle is found at every position without moving `pos` forward, so the loop below
    // would not end.
    if (secret.empty()) continue;
    std::string next;
    size_t pos = 0;
    while (true) {
      size_t hit = out.find(secret, pos);
      if (hit == std::string::npos) break;
      // Builds a new string, so the search for one secret does not revisit the marker just
      // inserted. For the secret "tok", "a tokens" copies "a ", adds the marker and resumes at
      // "ens". The next secret works on this result.
      next.append(out, pos, hit - pos);
      next += base::kRedacted;
      pos = hit + secret.size();
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

// A number of hours is used when the text has one; otherwise the bare phrase stands for a cap of
// one hour. "24 hours" gives 24 * 3600 = 86400. "0 hours" matches the pattern and returns nullopt,
// so it does not reach the fallback.
std::optional<int64_t> TimeoutCapSeconds(std::string_view error_text) {
  // Compiled once: the create path may retry on every call.
  static const RE2 kCap(R"((?i)timeout cannot be greater than\s+(\d+)\s+hours?)");
  // Captured as text, because RE2 reports no match when a number does not fit an integer target,
  // and a huge count would then slip through to the one-hour fallback.
  std::string digits;
  if (RE2::PartialMatch(error_text, kCap, &digits)) {
    int64_t n = 0;
    for (char c : digits) {
      if (n > (INT64_MAX - 9) / 36000) return std::nullopt;  // no overflow of n * 3600
      n = n * 10 + (c - '0');
    }
    if (n <= 0) return std::nullopt;
    return n * 3600;
  }
  if (base::ToLowerASCII(error_text).find("timeout cannot be greater than") != std::string::npos) {
    return 3600;
  }
  return std::nullopt;
}

std::string PathSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // `unsigned char` matters twice: `std::isalnum` is undefined for negative values other than EOF,
  // and shifting a negative value would give a bad index into `kHex`. A slash, 0x2F, becomes "%2F"
  // and so cannot split the segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<std::shared_ptr<Client>> Client::New(const Config& config) {
  std::string key = base::Trimmed(config.api_key);
  if (key.empty()) return std::unexpected(ErrAPIKeyRequired);
  std::string base_url = base::Trimmed(config.api_base_url);
  auto parsed = http::ParseURL(base_url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) {
    std::string quoted;
    base::AppendJSONString(quoted, base_url);
    return std::unexpected(base::Error::WithCause(
        fmt::format("{}: {}", ErrAPIBaseURLRequired.message(), quoted), ErrAPIBaseURLRequired));
  }
  // Rebuilt from its parts, which sets the query aside for `URLFor`. The local `base` does not
  // hide the namespace in `base::Trimmed` below, because lookup of a name before "::" ignores
  // variables.
  std::string base = parsed->scheme + "://" + parsed->authority + parsed->path;
  // Strips slashes from the path alone: the size test stops at the end of the authority, 3 being
  // the length of "://".
  while (base.size() > parsed->scheme.size() + 3 + parsed->authority.size() && base.back() == '/') {
    base.pop_back();
  }
  return std::shared_ptr<Client>(new Client(std::move(key), std::move(base), parsed->query,
                                            base::Trimmed(config.sandbox_domain)));
}

Client::Client(std::string api_key, std::string base_without_query, std::string query,
               std::string sandbox_domain)
    : api_key_(std::move(api_key)),
      base_(std::move(base_without_query)),
      query_(std::move(query)),
      sandbox_domain_(std::move(sandbox_domain)),
      // No client-side time-out: every request is bounded by its context.
      http_(http::ClientOptions{.connect_timeout = std::chrono::milliseconds(0)}) {}

// The query goes behind the joined path, so `path` must carry none of its own, and ids in it must
// already be escaped.
std::string Client::URLFor(std::string_view path) const {
  std::string url = JoinPath(base_, path);
  if (!query_.empty()) {
    url += '?';
    url += query_;
  }
  return url;
}

// With `accepted_status` 0 the whole 2xx range is a success; otherwise the status must match
// exactly, so 200 fails a caller that asks for 201. The result is nullopt when no reply is wanted
// or the answer is 204. A transport failure is passed on unchanged.
base::Result<std::optional<std::string>> Client::DoControl(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const std::string* body, int accepted_status, bool want_reply) const {
  http::ClientRequest req{.method = std::string(method), .url = URLFor(path)};
  req.headers.Set("X-API-Key", api_key_);
  if (body != nullptr) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  auto resp = http_.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  http::Response& r = **resp;
  bool ok =
      accepted_status != 0 ? r.status() == accepted_status : r.status() >= 200 && r.status() <= 299;
  if (!ok) {
    std::string text;
    // A read error just ends the loop: the status has already decided the outcome, and a partial
    // body still helps the message.
    while (text.size() < kErrorBodyBytes) {
      auto chunk = r.Read();
      if (!chunk || chunk->empty()) break;
      text.append(chunk->substr(0, kErrorBodyBytes - text.size()));
    }
    r.Close();
    return std::unexpected(APIError(method, path, r.status(), text, api_key_));
  }
  if (want_reply && r.status() != 204) {
    auto all = r.ReadAll(kReplyBodyBytes);
    r.Close();
    if (!all) {
      return std::unexpected(
          base::Wrap(all.error(), "decode e2b response for {} {}", method, path));
    }
    return std::optional<std::string>(std::move(*all));
  }
  r.Close();
  return std::optional<std::string>();
}

base::Result<Sandbox> Client::CreateOnce(const base::Context& ctx, const CreateSandboxInput& in,
                                         int64_t timeout_seconds) const {
  nlohmann::ordered_json body;
  body["templateID"] = base::Trimmed(in.template_id);
  // Zero leaves the member out, whereas `ConnectSandbox` sends its time-out even when it is 0.
  if (timeout_seconds > 0) body["timeout"] = timeout_seconds;
  body["autoPause"] = true;
  body["autoPauseMemory"] = true;
  body["secure"] = true;
  body["allow_internet_access"] = in.allow_internet_access;
  body["network"] = nlohmann::ordered_json{{"allowPublicTraffic", in.allow_public_traffic}};
  if (!in.metadata.empty()) {
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    for (const auto& [k, v] : in.metadata) meta[k] = v;
    body["metadata"] = std::move(meta);
  }
  if (auto env = SanitizeSandboxEnvironment(in.environment)) {
    nlohmann::ordered_json vars = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *env) vars[k] = v;
    body["envVars"] = std::move(vars);
  }
  std::string text = base::DumpJSON(body);
  auto reply = DoControl(ctx, "POST", "/sandboxes", &text, 201, true);
  if (!reply) return std::unexpected(reply.error());
  auto parsed = base::ParseJSON(reply->value_or(""));
  if (!parsed) {
    return std::unexpected(base::Wrap(parsed.error(), "decode e2b response for POST /sandboxes"));
  }
  auto sb = ToSandbox(*parsed);
  if (!sb)
    return std::unexpected(base::Wrap(sb.error(), "decode e2b response for POST /sandboxes"));
  return sb;
}

base::Result<Sandbox> Client::CreateSandbox(const base::Context& ctx,
                                            const CreateSandboxInput& in) const {
  int64_t t = DurationSeconds(in.timeout);
  auto first = CreateOnce(ctx, in, t);
  if (first || t <= 0) return first;
  auto cap = TimeoutCapSeconds(first.error().message());
  // Retries once, and only with a smaller time-out: 7200 asked against a cap of 3600 sends a
  // second create with 3600, while 1800 asked returns the first error. The second answer is final,
  // success or not.
  if (!cap || *cap <= 0 || *cap >= t) return first;
  return CreateOnce(ctx, in, *cap);
}

base::Result<std::optional<Sandbox>> Client::ConnectSandbox(
    const base::Context& ctx, std::string_view id, std::chrono::nanoseconds timeout) const {
  auto sid = TrimmedID(id);
  if (!sid) return std::unexpected(sid.error());
  nlohmann::ordered_json body{{"timeout", DurationSeconds(timeout)}};
  std::string text = base::DumpJSON(body);
  std::string path = "/sandboxes/" + PathSegment(*sid) + "/connect";
  // Status 0 lets a 204 through as a success, which is why the result is optional. A 404 stays an
  // API error here.
  auto reply = DoControl(ctx, "POST", path, &text, 0, true);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->has_value()) return std::optional<Sandbox>();
  auto parsed = base::ParseJSON(**reply);
  if (!parsed) {
    return std::unexpected(base::Wrap(parsed.error(), "decode e2b response for POST {}", path));
  }
  auto sb = ToSandbox(*parsed);
  if (!sb) return std::unexpected(base::Wrap(sb.error(), "decode e2b response for POST {}", path));
  return std::optional<Sandbox>(std::move(*sb));
}

base::Status Client::RefreshSandbox(const base::Context& ctx, std::string_view id,
                                    std::chrono::nanoseconds duration) const {
  auto sid = TrimmedID(id);
  if (!sid) return std::unexpected(sid.error());
  if (duration.count() <= 0) return std::unexpected(ErrRefreshDurationRequired);
  std::string text =
      base::DumpJSON(nlohmann::ordered_json{{"duration", DurationSeconds(duration)}});
  auto reply =
      DoControl(ctx, "POST", "/sandboxes/" + PathSegment(*sid) + "/refreshes", &text, 204, false);
  if (!reply) {
    if (IsNotFoundAPIError(reply.error())) return std::unexpected(ErrE2BSandboxNotFound);
    return std::unexpected(reply.error());
  }
  return {};
}

// Passes a 404 on as an API error, so a caller that looks for `ErrE2BSandboxNotFound` will not see
// it from this method.
base::Status Client::PauseSandbox(const base::Context& ctx, std::string_view id) const {
  auto sid = TrimmedID(id);
  if (!sid) return std::unexpected(sid.error());
  std::string text = base::DumpJSON(nlohmann::ordered_json{{"memory", true}});
  auto reply =
      DoControl(ctx, "POST", "/sandboxes/" + PathSegment(*sid) + "/pause", &text, 204, false);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

base::Status Client::ResumeSandbox(const base::Context& ctx, std::string_view id) const {
  auto sid = TrimmedID(id);
  if (!sid) return std::unexpected(sid.error());
  std::string text = "{}";
  auto reply =
      DoControl(ctx, "POST", "/sandboxes/" + PathSegment(*sid) + "/resume", &text, 0, false);
  if (!reply) {
    if (IsNotFoundAPIError(reply.error())) return std::unexpected(ErrE2BSandboxNotFound);
    return std::unexpected(reply.error());
  }
  return {};
}

base::Status Client::DeleteSandbox(const base::Context& ctx, std::string_view id) const {
  auto sid = TrimmedID(id);
  if (!sid) return std::unexpected(sid.error());
  // `nullptr` sends the request without a body or a Content-Type header.
  auto reply = DoControl(ctx, "DELETE", "/sandboxes/" + PathSegment(*sid), nullptr, 204, false);
  if (!reply) {
    if (IsNotFoundAPIError(reply.error())) return std::unexpected(ErrE2BSandboxNotFound);
    return std::unexpected(reply.error());
  }
  return {};
}

base::Result<std::vector<Sandbox>> Client::ListSandboxes(const base::Context& ctx) const {
  auto reply = DoControl(ctx, "GET", "/v2/sandboxes", nullptr, 200, true);
  if (!reply) return std::unexpected(reply.error());
  auto parsed = base::ParseJSON(reply->value_or("[]"));
  if (!parsed) {
    return std::unexpected(base::Wrap(parsed.error(), "decode e2b response for GET /v2/sandboxes"));
  }
  // Iterating a JSON object would walk its member values, so an object reply must be stopped here
  // rather than read as a list.
  if (!parsed->is_array()) {
    return std::unexpected(base::Error::New(
        "decode e2b response for GET /v2/sandboxes: the reply is not a JSON array"));
  }
  std::vector<Sandbox> out;
  for (const auto& el : *parsed) {
    auto sb = ToSandbox(el);
    // One bad element fails the whole call, so a caller does not act on a list that silently lacks
    // sandboxes.
    if (!sb) {
      return std::unexpected(base::Wrap(sb.error(), "decode e2b response for GET /v2/sandboxes"));
    }
    out.push_back(std::move(*sb));
  }
  return out;
}

}  // namespace velmora::e2b
