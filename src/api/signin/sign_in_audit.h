// Sign-in audit events: every sign-in that opens a login session is reported
// to the configured audit-log service, when one is configured.
//
// The report runs inside the sign-in request, waits at most 2 seconds and
// never makes the sign-in fail:
//
//   std::shared_ptr<AuthLoginAuditRecorder> audit =
//       NewConfiguredWorkOSAuditLogsRecorderFromEnv();  // null: not configured
//   AuthLoginAuditEvent ev{.provider = s.provider, .auth_session_id = s.id, ...};
//   ev.location = AuthLoginAuditLocation(r.RemoteAddr());
//   ReportAuthLogin(r.Context(), audit.get(), ev, logger);  // logs, never fails
//
// Nothing is retried and nothing is queued. The API key is only ever sent as
// the bearer token and never appears in an error or a log line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"

namespace velmora::http {
class Client;
}  // namespace velmora::http

namespace velmora::api {

// The action of a sign-in that opened a login session.
inline constexpr std::string_view kAuthLoginAuditAction = "user.session.created";

// Endpoint used when no base URL is configured.
inline constexpr std::string_view kDefaultWorkOSAuditLogsBaseURL = "https://api.workos.com";

// How long a sign-in waits for its report (context limit and client time-out).
inline constexpr std::chrono::milliseconds kAuthLoginAuditTimeout{2000};

// The event handed to a recorder; every field is text. `occurred_at` is RFC
// 3339 in UTC. `Email` is carried but never sent.
struct AuthLoginAuditEvent {
  std::string action;  // kAuthLoginAuditAction
  std::string provider;
  std::string provider_subject;
  std::string velmora_user_id;
  std::string velmora_account_id;
  std::string auth_session_id;
  std::string client_kind;
  std::string device_label;
  std::string occurred_at;
  std::string location;    // see AuthLoginAuditLocation
  std::string user_agent;  // the trimmed "User-Agent" header
  std::string email;
  std::string display_name;
};

// Receives sign-in audit events.
// Thread-safety: implementations are thread-safe.
class AuthLoginAuditRecorder {
 public:
  virtual ~AuthLoginAuditRecorder() = default;
  // Reports `event`; an error says it was not recorded.
  virtual base::Status RecordAuthLogin(const base::Context& ctx,
                                       const AuthLoginAuditEvent& event) = 0;
};

// Where the audit-log service is and who the events belong to.
struct WorkOSAuditLogsConfig {
  std::string api_key;  // secret: sent as the bearer token only
  std::string organization_id;
  std::string base_url;  // empty: kDefaultWorkOSAuditLogsBaseURL
};

// Reads "WORKOS_API_KEY", "WORKOS_AUDIT_LOG_ORGANIZATION_ID" and
// "WORKOS_AUDIT_LOGS_BASE_URL", each trimmed; the base URL loses trailing "/"
// and falls back to the default endpoint. There is no built-in key.
WorkOSAuditLogsConfig WorkOSAuditLogsConfigFromEnv();

// The one recorder: POSTs each event to <base URL>/audit_logs/events.
// Failures read "workos audit login request|post|status: ...".
// Thread-safety: thread-safe; holds only its fixed configuration.
class WorkOSAuditLogsRecorder final : public AuthLoginAuditRecorder {
 public:
  // `client_timeout` bounds each whole exchange (the client's overall limit).
  explicit WorkOSAuditLogsRecorder(
      WorkOSAuditLogsConfig config,
      std::chrono::milliseconds client_timeout = kAuthLoginAuditTimeout);

  // Succeeds without sending when the API key or organization id is blank.
  base::Status RecordAuthLogin(const base::Context& ctx, const AuthLoginAuditEvent& event) override;

  const WorkOSAuditLogsConfig& Config() const { return config_; }

 private:
  WorkOSAuditLogsConfig config_;
  std::shared_ptr<const http::Client> client_;  // limited to the client time-out
};

// A recorder built from the environment, or null when the API key or the
// organization id is empty (sign-ins are then not reported).
std::shared_ptr<AuthLoginAuditRecorder> NewConfiguredWorkOSAuditLogsRecorderFromEnv();

// The location of a sign-in: the host part of `remote_addr` ("1.2.3.4:5" →
// "1.2.3.4", "[::1]:5" → "::1"), or the trimmed address when it has no port.
std::string AuthLoginAuditLocation(std::string_view remote_addr);

// Reports one sign-in as the sign-in endpoints do: nothing when `recorder` is
// null; otherwise RecordAuthLogin under a context derived from `ctx` and
// limited to `limit`; a failure is logged at WARN "auth login audit event not
// recorded" with "error" and otherwise ignored.
void ReportAuthLogin(const base::Context& ctx, AuthLoginAuditRecorder* recorder,
                     const AuthLoginAuditEvent& event, const log::Logger& logger,
                     std::chrono::milliseconds limit = kAuthLoginAuditTimeout);

}  // namespace velmora::api
