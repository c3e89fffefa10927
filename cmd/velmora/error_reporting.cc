/*
 * Sends server failures to Sentry. newServerSentryRuntime decides once whether reporting is on;
 * without a client, capturing and flushing do nothing and handlers stay unwrapped. With one, a
 * request goes through the Sentry middleware and then a watcher, which runs the real handler
 * against a status-recording writer and reports a status of 500 or above once the handler has
 * returned. Command errors and HTTP reports share the same client.
 */
#include "cmd/velmora/error_reporting.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/env.h"
#include "base/http/forwarding_writer.h"
#include "base/sentry/client.h"
#include "base/sentry/http_middleware.h"
#include "base/strings.h"

namespace velmora::cli {

namespace {

constexpr std::chrono::milliseconds kFlushTimeout{2000};
constexpr std::string_view kSurface = "server";
constexpr std::string_view kService = "velmora-server";

// Records the status a handler answers with; everything else, every optional
// feature of the writer below included, passes through.
class SentryResponseWriter : public http::ForwardingWriter {
 public:
  using ForwardingWriter::ForwardingWriter;

  void WriteHeader(int status) override {
    // Only the first status reaches the wire; record that one.
    if (!status_sent_) {
      status_ = status;
      status_sent_ = true;
    }
    // Repeats are passed on too, for the inner writer to deal with. After 500 and then 200,
    // status_ stays 500.
    inner_.WriteHeader(status);
  }

  base::Result<size_t> Write(std::string_view data) override {
    status_sent_ = true;  // a body without a status goes out as 200
    return inner_.Write(data);
  }

  void Flush() override {
    status_sent_ = true;  // flushing sends the status (200 when none was set)
    ForwardingWriter::Flush();
  }

  int status() const { return status_; }

 private:
  // A handler that never sets a status therefore counts as 200 and is not reported.
  int status_ = 200;
  bool status_sent_ = false;
};

void addDefaultTags(sentry::Event& ev) {
  // try_emplace fills in a tag only where the event has none, so tags set by the capturing call
  // survive.
  ev.tags.try_emplace("surface", kSurface);
  ev.tags.try_emplace("service", kService);
}

void captureHTTPStatus(const std::shared_ptr<sentry::Client>& process_client,
                       const http::Request& r, int status) {
  const sentry::Scope* scope = sentry::ScopeFromContext(r.context);
  // The process client stands in only when the request has no scope. A scope without a client
  // gives null, and nothing is sent.
  sentry::Client* client = scope ? scope->client.get() : process_client.get();
  if (!client) return;

  sentry::Tags tags{{"surface", std::string(kSurface)},
                    {"service", std::string(kService)},
                    {"http_status", std::to_string(status)},
                    {"http_method", r.method},
                    {"http_path", r.path}};
  // The status is a string among the tags but an integer here. For the query, this extra tells
  // only whether there was one.
  sentry::Extras extras{{"http_status", int64_t{status}},
                        {"http_path", r.path},
                        {"query_present", !r.raw_query.empty()},
                        {"content_length", sentryRequestContentLength(&r)}};
  sentry::RequestInfo request =
      (scope && scope->request) ? *scope->request : sentry::NewRequestInfo(r);
  client->CaptureMessage(fmt::format("HTTP {} response", status), tags, extras, &request);
}

}  // namespace

std::string sentryRelease(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (v.empty()) return "dev";
  return fmt::format("velmora-server@{}", v);
}

int64_t sentryRequestContentLength(const http::Request* r) {
  if (!r) return 0;
  if (r->content_length >= 0) return r->content_length;
  // The length is negative from here on. A chunked request with length -1 returns -1; a body with
  // neither header returns 0.
  bool has_body = !r->body.empty() || !r->transfer_encoding.empty();
  if (has_body && (r->headers.Has("Content-Length") || !r->transfer_encoding.empty())) {
    return r->content_length;
  }
  return 0;
}

ServerSentryRuntime newServerSentryRuntime(log::Logger logger, std::string_view version,
                                           std::string_view environment,
                                           std::optional<std::string> dsn) {
  ServerSentryRuntime rt;
  rt.logger_ = logger;
  if (environment != "production") return rt;
  // The variable is read only when no DSN was passed. A blank one passed explicitly turns
  // reporting off without looking at the environment.
  if (!dsn) dsn = base::Getenv(kSentryDSNEnv);
  if (base::TrimSpace(*dsn).empty()) return rt;

  sentry::ClientOptions opts;
  opts.dsn = std::move(*dsn);
  opts.environment = std::string(environment);
  opts.release = sentryRelease(version);
  opts.attach_stacktrace = true;
  opts.before_send = addDefaultTags;
  std::string_view v = base::TrimSpace(version);
  opts.client_version = v.empty() ? "dev" : std::string(v);
  auto client = sentry::Client::New(std::move(opts));
  if (!client) {
    // The error names what is wrong with the DSN, never the DSN itself.
    logger.Warn("failed to initialize Sentry for server", {log::Err(client.error())});
    return rt;
  }
  logger.Info("Sentry enabled", {log::String("surface", kSurface)});
  // Shared ownership lets the middleware and wrapped handlers hold the client as well as the
  // runtime.
  rt.client_ = std::shared_ptr<sentry::Client>(std::move(*client));
  rt.middleware_ = sentry::NewHTTPMiddleware(
      rt.client_, {.repanic = true, .wait_for_delivery = false, .timeout = kFlushTimeout});
  return rt;
}

void ServerSentryRuntime::CaptureError(const std::optional<base::Error>& err,
                                       const sentry::Tags& tags,
                                       const sentry::Extras& extras) const {
  if (!client_ || !err) return;
  sentry::Tags all{{"surface", std::string(kSurface)}, {"service", std::string(kService)}};
  for (const auto& [k, v] : tags) all[k] = v;
  client_->CaptureException(err->message(), "error", all, extras);
}

void ServerSentryRuntime::Flush() const {
  if (client_) client_->Flush(kFlushTimeout);
}

http::Handler ServerSentryRuntime::WrapHandler(http::Handler handler) const {
  if (!client_) return handler;
  // The client is captured by value, so the handler does not depend on this runtime object staying
  // alive.
  http::Handler watcher = [client = client_, next = std::move(handler)](http::ResponseWriter& w,
                                                                        http::Request& r) {
    SentryResponseWriter recorder(w);
    next(recorder, r);
    // If the handler throws, this line is skipped and the exception goes on to the middleware
    // around the watcher.
    if (recorder.status() >= 500) captureHTTPStatus(client, r, recorder.status());
  };
  return middleware_(std::move(watcher));
}

}  // namespace velmora::cli
