/*
 * Passes browser analytics batches and error envelopes on to configured upstream URLs and streams
 * the answers back. Each factory settles its options once into an object that the returned handler
 * captures and from then on only reads. A request goes through its checks in a fixed order and is
 * then sent with headers built from scratch. When an answer comes, a few of its headers are copied
 * to the writer before relayBody writes the status and the body. An upstream that gives no answer
 * becomes a 503 for analytics but an empty 202 for an envelope.
 */
#include "api/relays/telemetry.h"

#include <cctype>
#include <chrono>
#include <utility>

#include "api/serving/json_writer.h"
#include "base/env.h"
#include "base/sentry/dsn.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

std::shared_ptr<const http::Client> relayClient(std::shared_ptr<const http::Client> given) {
  if (given) return given;
  return std::make_shared<const http::Client>(
      http::ClientOptions{.timeout = std::chrono::seconds(10)});
}

// Blanks are cut before the test, so a variable holding only spaces counts as unset: "  " in a and
// " u " in b give "u".
std::string firstSetEnv(std::string_view a, std::string_view b) {
  std::string v = base::Trimmed(base::Getenv(a));
  if (!v.empty()) return v;
  return base::Trimmed(base::Getenv(b));
}

void copyHeaderIfSet(const http::Headers& from, http::Headers& to, std::string_view name) {
  std::string v = base::Trimmed(from.Get(name));
  if (!v.empty()) to.Set(name, v);
}

// Writes the upstream's status and streams its body through.
void relayBody(http::ResponseWriter& w, http::Response& resp) {
  // The callers have copied their headers into w by now, since status and headers go ahead of the
  // body in HTTP.
  w.WriteHeader(resp.status());
  while (true) {
    auto chunk = resp.Read();
    // The status is already written here, so a failed read can only end the body, just as the
    // empty chunk at its end does.
    if (!chunk || chunk->empty()) break;
    if (!w.Write(*chunk)) break;
  }
  resp.Close();
}

}  // namespace

TelemetryProxyOptions TelemetryProxyOptionsFromEnv() {
  TelemetryProxyOptions o;
  o.track_endpoint =
      firstSetEnv("VELMORA_TELEMETRY_TRACK_ENDPOINT", "VELMORA_MIXPANEL_TRACK_ENDPOINT");
  o.profile_endpoint =
      firstSetEnv("VELMORA_TELEMETRY_PROFILE_ENDPOINT", "VELMORA_MIXPANEL_PROFILE_ENDPOINT");
  return o;
}

std::string normalizeTelemetryOperation(std::string_view header) {
  std::string op = base::ToLowerASCII(base::TrimSpace(header));
  // An unknown value such as "engage" is not refused; it counts as an ordinary event.
  return op == "profile_set" ? op : "track";
}

http::Handler NewTelemetryProxyHandler(TelemetryProxyOptions options) {
  auto o = std::make_shared<TelemetryProxyOptions>(std::move(options));
  o->client = relayClient(o->client);
  // 0 stands for the default, so it can't be used to mean "no cap" or "refuse everything".
  if (o->max_body_bytes == 0) o->max_body_bytes = kTelemetryProxyBodyBytes;
  return [o](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
      w.Header().Set("Allow", "POST");
      return writeError(w, 405, "method not allowed");
    }
    const std::string op =
        normalizeTelemetryOperation(r.headers.Get("X-Velmora-Telemetry-Operation"));
    // Options can also be filled in by hand, without the trimming done for the environment, so " "
    // has to count as blank here too.
    const std::string endpoint =
        base::Trimmed(op == "profile_set" ? o->profile_endpoint : o->track_endpoint);
    // This comes before the type and size checks: with no endpoint, even a JSON body gets 503 and
    // not 415. The route's body limit sets handler_answers to keep that order.
    if (endpoint.empty()) return writeError(w, 503, "telemetry proxy is unavailable");
    std::string type = base::ToLowerASCII(base::TrimSpace(r.headers.Get("Content-Type")));
    // A prefix match lets "; charset=UTF-8" through, and a request without a type is accepted.
    if (!type.empty() && !type.starts_with("application/x-www-form-urlencoded")) {
      return writeError(w, 415, "unsupported telemetry content type");
    }
    if (r.body_over_limit || r.body.size() > o->max_body_bytes) {
      return writeError(w, 413, "telemetry payload too large");
    }
    // Checked apart from the send, so a malformed endpoint shows as 502 and an unreachable one as
    // 503.
    if (auto st = http::CheckRequestURL(endpoint); !st) {
      return writeError(w, 502, "failed to create telemetry proxy request");
    }
    auto resp = o->client->Do(r.context,
                              {.method = "POST",
                               .url = endpoint,
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = r.body});
    // Status 0 means that no response came and is logged as class "none"; a code without a
    // standard text becomes "unknown".
    const auto logDelivery = [&](std::string_view outcome, int status) {
      std::string status_class = "none";
      if (status != 0) {
        std::string_view text = http::StatusText(status);
        status_class = text.empty() ? "unknown" : std::string(text);
      }
      o->logger.Debug("telemetry proxy delivery",
                      {log::String("message", outcome), log::String("operation", op),
                       log::Int("status_code", status), log::String("status_class", status_class)});
    };
    if (!resp) {
      logDelivery("transport_error", 0);
      return writeError(w, 503, "telemetry upstream unavailable");
    }
    logDelivery("upstream_response", (*resp)->status());
    copyHeaderIfSet((*resp)->headers(), w.Header(), "Content-Type");
    copyHeaderIfSet((*resp)->headers(), w.Header(), "Retry-After");
    relayBody(w, **resp);
  };
}

std::string sentryEnvelopeEndpoint(std::string_view dsn) {
  if (base::TrimSpace(dsn).empty()) return "";
  auto parsed = sentry::ParseDSN(dsn);
  if (!parsed || parsed->public_key.empty() || parsed->project_id.empty()) return "";
  return parsed->EnvelopeURL() +
         "?sentry_key=" + base::PercentEscape(parsed->public_key, "", true) +
         "&sentry_version=7&sentry_client=velmora-web-tunnel";
}

http::Handler NewSentryTunnelHandler(SentryTunnelOptions options) {
  struct State {
    std::string endpoint;
    std::shared_ptr<const http::Client> client;
    size_t max_body_bytes;
  };
  auto s = std::make_shared<State>(State{.endpoint = sentryEnvelopeEndpoint(options.dsn),
                                         .client = relayClient(std::move(options.client)),
                                         .max_body_bytes = options.max_body_bytes == 0
                                                               ? kSentryTunnelBodyBytes
                                                               : options.max_body_bytes});
  return [s](http::ResponseWriter& w, http::Request& r) {
    if (s->endpoint.empty()) return writeError(w, 503, "sentry tunnel is unavailable");
    // The route is public: an envelope past the cap is refused, not relayed.
    if (r.body_over_limit || r.body.size() > s->max_body_bytes) {
      return writeError(w, 413, "request body too large");
    }
    http::ClientRequest req{.method = "POST", .url = s->endpoint, .body = r.body};
    req.headers.Set("Content-Type", r.headers.Get("Content-Type"));
    // The body is forwarded byte for byte, so the ingest needs its encoding to read a compressed
    // envelope.
    std::string encoding = base::Trimmed(r.headers.Get("Content-Encoding"));
    if (!encoding.empty()) req.headers.Set("Content-Encoding", encoding);
    auto resp = s->client->Do(r.context, req);
    if (!resp) {
      w.WriteHeader(202);
      return;
    }
    // Sentry clients read the rate-limit headers to know when to hold back, so these must reach
    // the browser.
    for (std::string_view h :
         {"Content-Type", "Retry-After", "X-Sentry-Error", "X-Sentry-Rate-Limits"}) {
      copyHeaderIfSet((*resp)->headers(), w.Header(), h);
    }
    relayBody(w, **resp);
  };
}

}  // namespace velmora::api
