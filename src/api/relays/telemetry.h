// The analytics proxy and the error-report tunnel: the web front end posts
// its analytics batches and its error envelopes to its own server, which
// passes them to the configured outside services and relays the answer.
//
//   auto proxy = NewTelemetryProxyHandler(TelemetryProxyOptionsFromEnv());
//   auto tunnel = NewSentryTunnelHandler({.dsn = base::Getenv("VELMORA_SENTRY_DSN")});
//
// Both routes are public: the bodies are capped (64 KiB of analytics, 1 MiB
// of envelope) before anything is sent on.
//
// Thread-safety: the handlers keep no state between requests.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/client/client.h"
#include "base/http/handler.h"
#include "base/log/log.h"

namespace velmora::api {

inline constexpr size_t kTelemetryProxyBodyBytes = 64 << 10;
inline constexpr size_t kSentryTunnelBodyBytes = 1 << 20;

struct TelemetryProxyOptions {
  std::string track_endpoint;    // blank: events answer 503
  std::string profile_endpoint;  // blank: profile updates answer 503
  // Null: a client with a 10-second overall time-out.
  std::shared_ptr<const http::Client> client;
  size_t max_body_bytes = kTelemetryProxyBodyBytes;  // 0: the default
  log::Logger logger = log::Default();
};

// The endpoints from VELMORA_TELEMETRY_TRACK_ENDPOINT, then
// VELMORA_MIXPANEL_TRACK_ENDPOINT (and the PROFILE pair); without either the
// endpoint stays blank, so nothing leaves a server that was not told where to.
TelemetryProxyOptions TelemetryProxyOptionsFromEnv();

// "profile_set" for that header value (any case, blanks around), else "track".
std::string normalizeTelemetryOperation(std::string_view header);

http::Handler NewTelemetryProxyHandler(TelemetryProxyOptions options);

// The envelope endpoint of a DSN with the tunnel's query, or "" when the DSN
// is empty or unusable.
std::string sentryEnvelopeEndpoint(std::string_view dsn);

struct SentryTunnelOptions {
  std::string dsn;  // VELMORA_SENTRY_DSN; blank or unusable: 503
  // Null: a client with a 10-second overall time-out.
  std::shared_ptr<const http::Client> client;
  size_t max_body_bytes = kSentryTunnelBodyBytes;  // 0: the default
};

http::Handler NewSentryTunnelHandler(SentryTunnelOptions options);

}  // namespace velmora::api
