/*
 * Captures encode an event on the calling thread and push the envelope onto queue_; the sender
 * thread in run pops one at a time and POSTs it through send. The mutex mu_ guards queue_,
 * sending_ and closed_, and is not held while an event is encoded, before_send runs or a POST is
 * in progress. Close refuses new captures first, then stops and joins the thread, so nothing can
 * be added after the queue is cleared.
 */
#include "base/sentry/client.h"

#include <mutex>
#include <stop_token>
#include <utility>

#include "base/ids.h"

namespace velmora::sentry {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10000};

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(ClientOptions options) {
  auto dsn = ParseDSN(options.dsn);
  if (!dsn) return base::Fail(dsn.error());
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(*dsn)));
}

// The initialisers read the members, not the parameters, which have been moved from by then.
// endpoint_ and auth_header_ are built once here and reused for each POST.
Client::Client(ClientOptions options, DSN dsn)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      endpoint_(dsn_.EnvelopeURL()),
      auth_header_(dsn_.AuthHeader("velmora/" + options_.client_version)),
      http_(http::ClientOptions{.connect_timeout = kConnectTimeout,
                                .timeout = options_.send_timeout}),
      sender_([this](std::stop_token stop) { run(stop); }) {}

Client::~Client() { Close(); }

void Client::Close() {
  std::lock_guard close_lock(close_mu_);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  sender_.request_stop();
  cv_.notify_all();
  // Joining twice would throw, so a second Close skips this; close_mu_ keeps two threads from
  // joining at once.
  if (sender_.joinable()) sender_.join();
  std::lock_guard lock(mu_);
  queue_.clear();
  // Lets a waiting Flush see the emptied queue instead of sitting out its timeout.
  idle_cv_.notify_all();
}

std::string Client::CaptureException(std::string_view error_text, std::string_view type,
                                     const Tags& tags, const Extras& extras,
                                     const RequestInfo* request, std::string level) {
  Event ev;
  ev.level = std::move(level);
  ev.exception = Exception{std::string(type), std::string(error_text), {}};
  ev.tags = tags;
  ev.extra = extras;
  if (request) ev.request = *request;
  return CaptureEvent(std::move(ev));
}

std::string Client::CaptureMessage(std::string_view text, const Tags& tags, const Extras& extras,
                                   const RequestInfo* request) {
  Event ev;
  ev.level = "error";
  ev.message = std::string(text);
  ev.tags = tags;
  ev.extra = extras;
  if (request) ev.request = *request;
  return CaptureEvent(std::move(ev));
}

std::string Client::CaptureEvent(Event event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return "";
  }
  if (event.event_id.empty()) event.event_id = base::RandomHex(16);
  if (event.timestamp == std::chrono::system_clock::time_point{}) {
    event.timestamp = std::chrono::system_clock::now();
  }
  if (event.release.empty()) event.release = options_.release;
  if (event.environment.empty()) event.environment = options_.environment;
  if (options_.attach_stacktrace) {
    // Skip this function and the Capture* wrapper that usually calls it.
    std::vector<Frame> frames = CaptureStacktrace(1);
    if (event.exception) {
      if (event.exception->stacktrace.empty()) event.exception->stacktrace = std::move(frames);
    } else if (event.thread_stacktrace.empty()) {
      event.thread_stacktrace = std::move(frames);
    }
  }
  if (options_.before_send) options_.before_send(event);

  std::string envelope = EncodeEnvelope(event, std::chrono::system_clock::now());
  {
    std::lock_guard lock(mu_);
    // Checked again because mu_ was free during encoding, so Close may have run meanwhile. The
    // envelope being sent has already left queue_ and does not count towards queue_size.
    if (closed_ || queue_.size() >= options_.queue_size) return "";
    queue_.push_back(std::move(envelope));
  }
  cv_.notify_one();
  return event.event_id;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // An empty queue alone is not enough: run pops an envelope before it is sent, so sending_ covers
  // the last one.
  return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !sending_; });
}

void Client::run(std::stop_token stop) {
  while (true) {
    std::string envelope;
    {
      std::unique_lock lock(mu_);
      // The wait gives false only when stop is requested and the queue is empty. If envelopes
      // remain at a stop, one more is taken, but send starts with its context cancelled and the
      // loop ends after it.
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
      // Set under the same lock as the pop, so Flush cannot see an empty queue with nothing in
      // flight between the two.
      sending_ = true;
    }
    // A failed delivery is dropped: reports are best effort and must never
    // pile up behind an unreachable ingest.
    (void)send(envelope, stop);
    {
      std::lock_guard lock(mu_);
      sending_ = false;
    }
    idle_cv_.notify_all();
    if (stop.stop_requested()) return;
  }
}

bool Client::send(const std::string& envelope, std::stop_token stop) {
  // Closing the client aborts a delivery in progress.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Runs cancel on the thread that requests the stop, or at once if the stop came earlier.
  std::stop_callback on_stop(stop, [cancel = cancel] { cancel(); });
  auto resp = http_.Do(ctx, {.method = "POST",
                             .url = endpoint_,
                             .headers = {{"Content-Type", "application/x-sentry-envelope"},
                                         {"X-Sentry-Auth", auth_header_}},
                             .body = envelope});
  // The status says everything; the body is of no interest.
  const bool delivered = resp && (*resp)->status() >= 200 && (*resp)->status() < 300;
  cancel();
  return delivered;
}

}  // namespace velmora::sentry
