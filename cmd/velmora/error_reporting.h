// The server's error reporting: failures of the serving commands and every
// HTTP response of status 500 or above go to the error-report service.
//
// Reporting is on only in the production environment with a non-blank DSN
// (the VELMORA_SENTRY_DSN setting). A disabled runtime does nothing at all.
//
//   ServerSentryRuntime sentry = newServerSentryRuntime(logger, version, env_name);
//   config.HandlerWrapper = [&](http::Handler h) { return sentry.WrapHandler(std::move(h)); };
//   ...
//   if (final_error) sentry.CaptureError(*final_error, {{"command", "api"}}, {});
//   sentry.Flush();  // at most 2 s
//
// The DSN carries a key: it is never printed or logged, and reports never
// carry credentials, session headers or cookies of a request.
//
// Thread-safety: thread-safe; shared by every request thread and the command.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "base/sentry/event.h"

namespace velmora::sentry {
class Client;
}  // namespace velmora::sentry

namespace velmora::cli {

// The deployment setting that holds the DSN (empty: reporting off).
inline constexpr std::string_view kSentryDSNEnv = "VELMORA_SENTRY_DSN";

class ServerSentryRuntime {
 public:
  // A disabled runtime.
  ServerSentryRuntime() = default;

  bool enabled() const { return client_ != nullptr; }

  // Reports `err` as an exception event with the tags surface "server" and
  // service "velmora-server", then `tags` (which replace those of the same
  // name), and `extras`. Nothing when disabled or without an error.
  void CaptureError(const std::optional<base::Error>& err, const sentry::Tags& tags,
                    const sentry::Extras& extras) const;

  // Waits up to 2 seconds for queued reports to be delivered. Nothing when
  // disabled.
  void Flush() const;

  // `handler` unchanged when disabled; else wrapped so that crashes and
  // responses of status 500 or above are reported.
  http::Handler WrapHandler(http::Handler handler) const;

 private:
  friend ServerSentryRuntime newServerSentryRuntime(log::Logger, std::string_view, std::string_view,
                                                    std::optional<std::string>);
  std::shared_ptr<sentry::Client> client_;
  http::Middleware middleware_;
  log::Logger logger_;
};

// Creates the runtime for `environment` (its name, e.g. "production"). `dsn`
// is the DSN setting; when not given it is read from VELMORA_SENTRY_DSN.
// A DSN that does not parse leaves reporting off with a warning.
ServerSentryRuntime newServerSentryRuntime(log::Logger logger, std::string_view version,
                                           std::string_view environment,
                                           std::optional<std::string> dsn = std::nullopt);

// The release name of a build: "velmora-server@<version without blanks>", or
// "dev" for a blank version.
std::string sentryRelease(std::string_view version);

// The content length a report gives for `r` (nullptr: no request): the
// declared length when known; -1 when it is unknown and the request has a
// real body announced by a Content-Length header or a transfer encoding;
// otherwise 0.
int64_t sentryRequestContentLength(const http::Request* r);

}  // namespace velmora::cli
