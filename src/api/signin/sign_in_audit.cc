#include "api/signin/sign_in_audit.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::api {
namespace {

constexpr size_t kMaxMetadataKeyBytes = 40;
constexpr size_t kMaxMetadataValueBytes = 500;
constexpr size_t kMaxContextBytes = 500;

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimmed(v) : std::string();
}

std::string cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

std::string normalizedBaseURL(std::string_view configured) {
  std::string url = trimmed(configured);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) url = std::string(kDefaultWorkOSAuditLogsBaseURL);
  return url;
}

using Pairs = std::vector<std::pair<std::string_view, const std::string*>>;

// Keys and values are trimmed and cut; a pair left empty on either side is
// dropped. Null when nothing remains, so the caller omits the map.
nlohmann::ordered_json cleanMetadata(const Pairs& pairs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : pairs) {
    std::string k = cut(trimmed(key), kMaxMetadataKeyBytes);
    std::string v = cut(trimmed(*value), kMaxMetadataValueBytes);
    if (k.empty() || v.empty()) continue;
    out[k] = v;
  }
  if (out.empty()) return nullptr;
  return out;
}

nlohmann::ordered_json buildEvent(const AuthLoginAuditEvent& e) {
  nlohmann::ordered_json ev = nlohmann::ordered_json::object();
  std::string action = trimmed(e.Action);
  ev["action"] = action.empty() ? std::string(kAuthLoginAuditAction) : action;
  std::string occurred = trimmed(e.OccurredAt);
  ev["occurred_at"] =
      occurred.empty() ? base::FormatTimeText(std::chrono::system_clock::now()) : occurred;
  ev["version"] = 1;

  nlohmann::ordered_json actor = nlohmann::ordered_json::object();
  actor["type"] = "user";
  actor["id"] = e.ProviderSubject;
  if (!e.DisplayName.empty()) actor["name"] = e.DisplayName;
  auto actor_meta = cleanMetadata({{"provider", &e.Provider},
                                   {"velmora_user_id", &e.VelmoraUserID},
                                   {"velmora_account_id", &e.VelmoraAccountID}});
  if (!actor_meta.is_null()) actor["metadata"] = std::move(actor_meta);
  ev["actor"] = std::move(actor);

  nlohmann::ordered_json target = nlohmann::ordered_json::object();
  target["type"] = "auth_session";
  target["id"] = e.AuthSessionID;
  auto target_meta = cleanMetadata({{"provider", &e.Provider},
                                    {"client_kind", &e.ClientKind},
                                    {"device_label", &e.DeviceLabel}});
  if (!target_meta.is_null()) target["metadata"] = std::move(target_meta);
  ev["targets"] = nlohmann::ordered_json::array({std::move(target)});

  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  std::string location = cut(trimmed(e.Location), kMaxContextBytes);
  std::string user_agent = cut(trimmed(e.UserAgent), kMaxContextBytes);
  if (!location.empty()) context["location"] = location;
  if (!user_agent.empty()) context["user_agent"] = user_agent;
  ev["context"] = std::move(context);

  auto meta = cleanMetadata({{"provider", &e.Provider},
                             {"provider_subject", &e.ProviderSubject},
                             {"velmora_user_id", &e.VelmoraUserID},
                             {"velmora_account_id", &e.VelmoraAccountID},
                             {"auth_session_id", &e.AuthSessionID},
                             {"client_kind", &e.ClientKind},
                             {"device_label", &e.DeviceLabel}});
  if (!meta.is_null()) ev["metadata"] = std::move(meta);
  return ev;
}

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The response body is not read: the status says everything.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

int abortWhenDone(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(clientp)->Done() ? 1 : 0;
}

bool isLoopbackURL(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    std::string h = host;
    loopback = h == "localhost" || h == "127.0.0.1" || h == "::1" || h == "[::1]";
    curl_free(host);
  }
  curl_url_cleanup(u);
  return loopback;
}

struct CurlHandles {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

}  // namespace

WorkOSAuditLogsConfig WorkOSAuditLogsConfigFromEnv() {
  WorkOSAuditLogsConfig cfg;
  cfg.APIKey = envTrimmed("WORKOS_API_KEY");
  cfg.OrganizationID = envTrimmed("WORKOS_AUDIT_LOG_ORGANIZATION_ID");
  cfg.BaseURL = normalizedBaseURL(envTrimmed("WORKOS_AUDIT_LOGS_BASE_URL"));
  return cfg;
}

std::shared_ptr<AuthLoginAuditRecorder> NewConfiguredWorkOSAuditLogsRecorderFromEnv() {
  WorkOSAuditLogsConfig cfg = WorkOSAuditLogsConfigFromEnv();
  if (cfg.APIKey.empty() || cfg.OrganizationID.empty()) return nullptr;
  return std::make_shared<WorkOSAuditLogsRecorder>(std::move(cfg));
}

WorkOSAuditLogsRecorder::WorkOSAuditLogsRecorder(WorkOSAuditLogsConfig config,
                                                 std::chrono::milliseconds client_timeout)
    : config_(std::move(config)), client_timeout_(client_timeout) {}

base::Status WorkOSAuditLogsRecorder::RecordAuthLogin(const base::Context& ctx,
                                                      const AuthLoginAuditEvent& event) {
  std::string api_key = trimmed(config_.APIKey);
  std::string organization = trimmed(config_.OrganizationID);
  if (api_key.empty() || organization.empty()) return base::Ok();

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["organization_id"] = organization;
  body["event"] = buildEvent(event);
  // DumpJSON never throws (ill-formed UTF-8 becomes U+FFFD), so the encoding
  // step cannot fail here.
  std::string payload = base::DumpJSON(body);
  std::string url = normalizedBaseURL(config_.BaseURL) + "/audit_logs/events";

  ensureCurlInit();
  if (auto st = ctx.Err(); !st) {
    return base::Fail(base::Wrap(base::Wrap(st.error(), "POST {}", url), "workos audit login post"));
  }
  CurlHandles h;
  h.curl = curl_easy_init();
  if (!h.curl) {
    return base::Fail(base::Errorf("workos audit login request: cannot start transfer"));
  }
  std::string auth = "Authorization: Bearer " + api_key;
  h.headers = curl_slist_append(h.headers, auth.c_str());
  h.headers = curl_slist_append(h.headers, "Content-Type: application/json");
  h.headers = curl_slist_append(h.headers, "Accept: application/json");
  // No "Expect: 100-continue" round trip: the body is small.
  h.headers = curl_slist_append(h.headers, "Expect:");
  std::string session_id = trimmed(event.AuthSessionID);
  std::string idempotency;
  if (!session_id.empty()) {
    // A repeated report of one session is recorded once.
    idempotency = "Idempotency-Key: auth-login-" + session_id;
    h.headers = curl_slist_append(h.headers, idempotency.c_str());
  }
  if (!h.headers) return base::Fail(base::Errorf("workos audit login request: out of memory"));

  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* curl = h.curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenDone);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  auto limit = client_timeout_;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline -
                                                                      base::Context::Clock::now());
    limit = std::min(limit, std::max(left, std::chrono::milliseconds(1)));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit.count())));
  // A proxy from the environment must not see a loopback service.
  if (isLoopbackURL(url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT) {
      if (auto st = ctx.Err(); !st) {
        return base::Fail(
            base::Wrap(base::Wrap(st.error(), "POST {}", url), "workos audit login post"));
      }
    }
    // The error buffer names the address and the failure; never a header.
    std::string reason = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    return base::Fail(base::Errorf("workos audit login post: POST {}: {}", url, reason));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return base::Fail(base::Errorf("workos audit login status: {}", status));
  }
  return base::Ok();
}

std::string AuthLoginAuditLocation(std::string_view remote_addr) {
  std::string addr = trimmed(remote_addr);
  if (addr.empty()) return addr;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return trimmed(std::string_view(addr).substr(1, close - 1));
    }
    return addr;
  }
  size_t colon = addr.rfind(':');
  // No port part, or a bare IPv6 address (more than one colon, no brackets).
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return trimmed(std::string_view(addr).substr(0, colon));
}

void ReportAuthLogin(const base::Context& ctx, AuthLoginAuditRecorder* recorder,
                     const AuthLoginAuditEvent& event, const log::Logger& logger,
                     std::chrono::milliseconds limit) {
  if (recorder == nullptr) return;
  auto [limited, cancel] = base::Context::WithTimeout(ctx, limit);
  base::Status st = recorder->RecordAuthLogin(limited, event);
  cancel();
  if (!st) logger.Warn("auth login audit event not recorded", {log::Err(st.error())});
}

}  // namespace velmora::api
