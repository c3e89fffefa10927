/*
 * Turns a finished sign-in into a JSON audit event and posts it to the audit-log service.
 * ReportAuthLogin is the entry point for sign-in code: it puts a time limit on the context, calls
 * the recorder and turns a failure into a log line. The recorder builds the body with buildEvent,
 * sends it once and reduces the outcome to a status. Settings are normalized when read from the
 * environment and again when sending, because a recorder can also be constructed from a hand-made
 * config.
 */
#include "api/signin/sign_in_audit.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/http/client/client.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace velmora::api {
namespace {

constexpr size_t kMaxMetadataKeyBytes = 40;
constexpr size_t kMaxMetadataValueBytes = 500;
constexpr size_t kMaxContextBytes = 500;

// Counts bytes, not characters, so a multi-byte UTF-8 character at the limit can be split;
// DumpJSON then writes the broken tail as U+FFFD.
std::string cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// Blanks go first, otherwise they would hide the slashes: " host// " becomes "host". "///" ends up
// empty and takes the default. Without a trailing slash the caller can append its path and get no
// double one.
std::string normalizedBaseURL(std::string_view configured) {
  std::string url = base::Trimmed(configured);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) url = std::string(kDefaultWorkOSAuditLogsBaseURL);
  return url;
}

using Pairs = std::vector<std::pair<std::string_view, const std::string*>>;

// Keys and values are trimmed and cut; a pair left empty on either side is
// dropped. Null when nothing remains, so the caller omits the map.
nlohmann::ordered_json cleanMetadata(const Pairs& pairs) {
  // An ordered object keeps insertion order, so the order of the pairs is the order on the wire.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, value] : pairs) {
    std::string k = cut(base::Trimmed(key), kMaxMetadataKeyBytes);
    std::string v = cut(base::Trimmed(*value), kMaxMetadataValueBytes);
    if (k.empty() || v.empty()) continue;
    out[k] = v;
  }
  if (out.empty()) return nullptr;
  return out;
}

// Builds the event in a fixed key order, which the tests compare as text; moving an assignment
// changes the payload. The actor and target ids are written as given, even when empty, whereas the
// metadata copies are trimmed, cut and dropped when blank.
nlohmann::ordered_json buildEvent(const AuthLoginAuditEvent& e) {
  nlohmann::ordered_json ev = nlohmann::ordered_json::object();
  std::string action = base::Trimmed(e.action);
  ev["action"] = action.empty() ? std::string(kAuthLoginAuditAction) : action;
  std::string occurred = base::Trimmed(e.occurred_at);
  ev["occurred_at"] =
      occurred.empty() ? base::FormatTimeText(std::chrono::system_clock::now()) : occurred;
  ev["version"] = 1;

  nlohmann::ordered_json actor = nlohmann::ordered_json::object();
  actor["type"] = "user";
  actor["id"] = e.provider_subject;
  if (!e.display_name.empty()) actor["name"] = e.display_name;
  auto actor_meta = cleanMetadata({{"provider", &e.provider},
                                   {"velmora_user_id", &e.velmora_user_id},
                                   {"velmora_account_id", &e.velmora_account_id}});
  if (!actor_meta.is_null()) actor["metadata"] = std::move(actor_meta);
  ev["actor"] = std::move(actor);

  nlohmann::ordered_json target = nlohmann::ordered_json::object();
  target["type"] = "auth_session";
  target["id"] = e.auth_session_id;
  auto target_meta = cleanMetadata({{"provider", &e.provider},
                                    {"client_kind", &e.client_kind},
                                    {"device_label", &e.device_label}});
  if (!target_meta.is_null()) target["metadata"] = std::move(target_meta);
  ev["targets"] = nlohmann::ordered_json::array({std::move(target)});

  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  std::string location = cut(base::Trimmed(e.location), kMaxContextBytes);
  std::string user_agent = cut(base::Trimmed(e.user_agent), kMaxContextBytes);
  if (!location.empty()) context["location"] = location;
  if (!user_agent.empty()) context["user_agent"] = user_agent;
  // Written even when empty, as {}, unlike the metadata maps, which are left out.
  ev["context"] = std::move(context);

  auto meta = cleanMetadata({{"provider", &e.provider},
                             {"provider_subject", &e.provider_subject},
                             {"velmora_user_id", &e.velmora_user_id},
                             {"velmora_account_id", &e.velmora_account_id},
                             {"auth_session_id", &e.auth_session_id},
                             {"client_kind", &e.client_kind},
                             {"device_label", &e.device_label}});
  if (!meta.is_null()) ev["metadata"] = std::move(meta);
  return ev;
}

}  // namespace

WorkOSAuditLogsConfig WorkOSAuditLogsConfigFromEnv() {
  WorkOSAuditLogsConfig cfg;
  cfg.api_key = base::EnvTrimmed("WORKOS_API_KEY");
  cfg.organization_id = base::EnvTrimmed("WORKOS_AUDIT_LOG_ORGANIZATION_ID");
  cfg.base_url = normalizedBaseURL(base::EnvTrimmed("WORKOS_AUDIT_LOGS_BASE_URL"));
  return cfg;
}

std::shared_ptr<AuthLoginAuditRecorder> NewConfiguredWorkOSAuditLogsRecorderFromEnv() {
  WorkOSAuditLogsConfig cfg = WorkOSAuditLogsConfigFromEnv();
  // Both values arrive trimmed, so a variable holding only blanks counts as not configured.
  // ReportAuthLogin accepts the null and does nothing.
  if (cfg.api_key.empty() || cfg.organization_id.empty()) return nullptr;
  return std::make_shared<WorkOSAuditLogsRecorder>(std::move(cfg));
}

WorkOSAuditLogsRecorder::WorkOSAuditLogsRecorder(WorkOSAuditLogsConfig config,
                                                 std::chrono::milliseconds client_timeout)
    : config_(std::move(config)),
      client_(
          std::make_shared<const http::Client>(http::ClientOptions{.timeout = client_timeout})) {}

base::Status WorkOSAuditLogsRecorder::RecordAuthLogin(const base::Context& ctx,
                                                      const AuthLoginAuditEvent& event) {
  std::string api_key = base::Trimmed(config_.api_key);
  std::string organization = base::Trimmed(config_.organization_id);
  // Having no credentials is a success, not an error, so ReportAuthLogin logs no warning for it.
  if (api_key.empty() || organization.empty()) return base::Ok();

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["organization_id"] = organization;
  body["event"] = buildEvent(event);
  // DumpJSON never throws (ill-formed UTF-8 becomes U+FFFD), so the encoding
  // step cannot fail here.
  std::string payload = base::DumpJSON(body);
  std::string url = normalizedBaseURL(config_.base_url) + "/audit_logs/events";

  http::Headers headers{{"Authorization", "Bearer " + api_key},
                        {"Content-Type", "application/json"},
                        {"Accept", "application/json"}};
  std::string session_id = base::Trimmed(event.auth_session_id);
  // A repeated report of one session is recorded once.
  if (!session_id.empty()) headers.Add("Idempotency-Key", "auth-login-" + session_id);

  auto resp = client_->Do(
      ctx,
      {.method = "POST", .url = url, .headers = std::move(headers), .body = std::move(payload)});
  if (!resp) {
    // The client's reason names the failure; the key travels in a header only
    // and never reaches an error text.
    const auto causes = resp.error().Causes();
    const base::Error& reason = causes.size() == 1 ? causes.front() : resp.error();
    // Reads "workos audit login post: POST <url>: <reason>". With exactly one cause that cause is
    // the reason; with none or several the whole client error is kept.
    return base::Fail(base::Wrap(base::Wrap(reason, "POST {}", url), "workos audit login post"));
  }
  // The status says everything; the body is not read.
  const int status = (*resp)->status();
  (*resp)->Close();
  // Only 200 to 299 counts as recorded; a 409 is a failure too, even though an idempotency key was
  // sent.
  if (status < 200 || status > 299) {
    return base::Fail(base::Errorf("workos audit login status: {}", status));
  }
  return base::Ok();
}

std::string AuthLoginAuditLocation(std::string_view remote_addr) {
  std::string addr = base::Trimmed(remote_addr);
  if (addr.empty()) return addr;
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return base::Trimmed(std::string_view(addr).substr(1, close - 1));
    }
    return addr;
  }
  size_t colon = addr.rfind(':');
  // No port part, or a bare IPv6 address (more than one colon, no brackets).
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return base::Trimmed(std::string_view(addr).substr(0, colon));
}

void ReportAuthLogin(const base::Context& ctx, AuthLoginAuditRecorder* recorder,
                     const AuthLoginAuditEvent& event, const log::Logger& logger,
                     std::chrono::milliseconds limit) {
  if (recorder == nullptr) return;
  // The recorder's client has its own time-out as well, so the shorter of the two ends the wait. A
  // deadline already on the parent context still applies.
  auto [limited, cancel] = base::Context::WithTimeout(ctx, limit);
  base::Status st = recorder->RecordAuthLogin(limited, event);
  cancel();
  if (!st) logger.Warn("auth login audit event not recorded", {log::Err(st.error())});
}

}  // namespace velmora::api
