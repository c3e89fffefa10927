// The error-report client: captures events and delivers them in the background.
//
// Capturing never blocks on the network: an event is encoded on the caller's
// thread and put on a bounded queue (dropped when the queue is full); one
// sender thread owned by the client POSTs the envelopes to the DSN's endpoint.
// Delivery failures stay inside the client.
//
//   sentry::ClientOptions opts;
//   opts.dsn = dsn_setting;  // never log it
//   opts.environment = "production";
//   opts.release = "velmora-server@1.2.0";
//   auto client = sentry::Client::New(std::move(opts));
//   if (!client) { ... (*client).error() says what is wrong with the DSN ... }
//   (*client)->CaptureMessage("HTTP 503 response", {{"surface", "server"}}, {});
//   (*client)->Flush(std::chrono::seconds(2));
//
// Thread-safety: thread-safe; capture from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/http/client/client.h"
#include "base/sentry/dsn.h"
#include "base/sentry/event.h"

namespace velmora::sentry {

struct ClientOptions {
  std::string dsn;  // holds a key: never log it
  std::string environment;
  std::string release;
  // Attach the capturing thread's stack to every event.
  bool attach_stacktrace = false;
  // Runs on the capturing thread just before an event is queued; may edit it.
  // Called from many threads at once, so it must be thread-safe.
  std::function<void(Event&)> before_send;
  // Sent as "sentry_client=velmora/<client_version>".
  std::string client_version = "dev";
  // Events waiting for delivery; more are dropped.
  size_t queue_size = 64;
  // Upper bound for one delivery attempt, so a silent ingest cannot hold the
  // sender forever.
  std::chrono::milliseconds send_timeout{30000};
};

class Client {
 public:
  // Fails when the DSN does not parse; the error never contains the DSN.
  static base::Result<std::unique_ptr<Client>> New(ClientOptions options);

  // Stops the sender (see Close).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues an exception event of `type` with text `error_text`. Gives the
  // event id, or "" when the event was dropped (queue full, client closed).
  std::string CaptureException(std::string_view error_text, std::string_view type, const Tags& tags,
                               const Extras& extras, const RequestInfo* request = nullptr,
                               std::string level = "error");

  // Queues a message event; see CaptureException for the result.
  std::string CaptureMessage(std::string_view text, const Tags& tags, const Extras& extras,
                             const RequestInfo* request = nullptr);

  // Fills release, environment, id, time and (when asked for) the stack, runs
  // before_send and queues `event`. Gives its id, or "" when dropped.
  std::string CaptureEvent(Event event);

  // Waits until every queued event was handed to the ingest (delivered or
  // refused) or `timeout` passed. True when nothing is left.
  bool Flush(std::chrono::milliseconds timeout);

  // Stops the sender: a delivery in progress is aborted and events still
  // queued are dropped; later captures are dropped. Call Flush first to
  // deliver. Idempotent.
  void Close();

 private:
  Client(ClientOptions options, DSN dsn);
  void run(std::stop_token stop);
  bool send(const std::string& envelope, std::stop_token stop);

  const ClientOptions options_;
  const DSN dsn_;
  const std::string endpoint_;
  const std::string auth_header_;  // the X-Sentry-Auth value; holds the key
  const http::Client http_;

  std::mutex close_mu_;  // serialises Close; never held together with mu_
  std::mutex mu_;
  std::condition_variable_any cv_;   // wakes the sender
  std::condition_variable idle_cv_;  // wakes Flush
  std::deque<std::string> queue_;    // encoded envelopes
  bool sending_ = false;             // the sender holds an envelope
  bool closed_ = false;
  std::jthread sender_;  // last: started after the state above
};

}  // namespace velmora::sentry
