// Error-report events and their envelope encoding.
//
// An `Event` is one report: a message or an exception, with tags, extras, an
// optional HTTP request and an optional stack trace. `EncodeEnvelope` turns
// it into the body of one POST to the envelope endpoint.
//
//   sentry::Event ev;
//   ev.level = "error";
//   ev.message = "HTTP 503 response";
//   ev.tags["surface"] = "server";
//   ev.extra["http_status"] = int64_t{503};
//   std::string body = sentry::EncodeEnvelope(ev, std::chrono::system_clock::now());
//
// Request data attached to events never carries credentials: see
// `IsSensitiveHeaderName` and `NewRequestInfo`.
//
// Thread-safety: plain values; one thread at a time per object.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::sentry {

using Tags = std::map<std::string, std::string>;
using ExtraValue = std::variant<std::string, int64_t, double, bool>;
using Extras = std::map<std::string, ExtraValue>;

// One frame of a stack trace, outermost caller first (the protocol's order).
struct Frame {
  std::string function;          // demangled when possible, may be empty
  std::string package;           // the binary or library
  std::string instruction_addr;  // "0x..."
};

struct Exception {
  std::string type;
  std::string value;
  std::vector<Frame> stacktrace;  // empty: none attached
};

// What an event tells about the HTTP request it came from. Build it with
// NewRequestInfo-style filtering: credentials never belong here.
struct RequestInfo {
  std::string method;
  std::string url;           // scheme://host/path, no query
  std::string query_string;  // with sensitive parameter values redacted
  std::vector<std::pair<std::string, std::string>> headers;  // already filtered
};

struct Event {
  std::string event_id;  // 32 lower-case hex digits; the client fills it when empty
  std::chrono::system_clock::time_point timestamp{};  // the client fills it when unset
  std::string level = "error";  // "fatal", "error", "warning", "info", "debug"
  std::string logger;           // omitted when empty
  std::string release;
  std::string environment;
  Tags tags;
  Extras extra;
  std::string message;  // a message event when `exception` is absent
  std::optional<Exception> exception;
  std::vector<Frame> thread_stacktrace;  // the capturing thread's stack, for messages
  std::optional<RequestInfo> request;
};

// True for header names that may carry credentials or session state:
// Authorization, Proxy-Authorization, Cookie, Set-Cookie, Velmora-Session, and
// any name containing "token", "secret", "session", "key", "auth", "cookie",
// "password" or "csrf" (ASCII case ignored).
bool IsSensitiveHeaderName(std::string_view name);

// `query` with the value of every parameter whose name looks sensitive (the
// words above) replaced by "[Filtered]"; other parameters as they were.
std::string RedactQuery(std::string_view query);

// The current thread's stack, outermost caller first, without the frames of
// the capture itself (`skip` more frames are dropped from the innermost end).
std::vector<Frame> CaptureStacktrace(int skip = 0);

// The envelope for `event`: the envelope header line (event_id, sent_at), the
// item header line (type "event", length in bytes) and the event JSON, each
// ending in "\n". The DSN is not part of it.
std::string EncodeEnvelope(const Event& event, std::chrono::system_clock::time_point sent_at);

}  // namespace velmora::sentry
