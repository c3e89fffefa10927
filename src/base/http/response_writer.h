// The handler's side of an HTTP response, and its optional capabilities.
//
// A handler sets headers through `Header()`, may choose a status with
// `WriteHeader` (200 when it writes a body first), and writes the body with
// `Write`. Writers that can push buffered bytes out now (server-sent events)
// also offer a `Flusher` (and may offer a `FlushBatcher`); writers that can hand the raw
// connection over (WebSocket upgrades) offer a `Hijacker`; writers over a socket also
// offer a `KeepAliveSetter` (event streams), a `ConnectionAborter` and a
// `NonBlockingPartSender`. Ask for them with `Capabilities()`, and fall back
// when they are absent:
//
//   w.Header().Set("Content-Type", "text/event-stream");
//   w.WriteHeader(200);
//   (void)w.Write("data: hello\n\n");
//   if (auto* f = w.Capabilities().flusher) f->Flush();
//
// A writer that wraps another derives from `ForwardingWriter`
// (forwarding_writer.h), which offers exactly what the wrapped writer offers.
//
// Thread-safety: a ResponseWriter is used by one handler thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/headers.h"

namespace velmora::http {

// The connection a handler took over; see hijacked_connection.h.
class HijackedConnection;

// What a writer gives when it lacks an optional capability.
inline const base::Error ErrNotSupported = base::Error::New("feature not supported");

class Flusher;
class FlushBatcher;
class KeepAliveSetter;
class NonBlockingPartSender;
class ConnectionAborter;
class Hijacker;

// The optional features of one writer, each null when the writer lacks it.
// The set is fixed for the writer's life; the pointers live as long as the
// writer.
struct WriterCapabilities {
  Flusher* flusher = nullptr;
  FlushBatcher* flush_batcher = nullptr;
  Hijacker* hijacker = nullptr;
  KeepAliveSetter* keep_alive = nullptr;
  ConnectionAborter* aborter = nullptr;
  NonBlockingPartSender* part_sender = nullptr;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after the status was sent have no effect.
  virtual Headers& Header() = 0;

  // Sends the status line and headers. Only the first call (before any body
  // write) counts; later ones are ignored.
  virtual void WriteHeader(int status) = 0;

  // Writes body bytes, sending status 200 first when no status was sent.
  // Gives the number of bytes taken, or the connection's error.
  virtual base::Result<size_t> Write(std::string_view data) = 0;

  // The optional features this writer offers; none unless it says so.
  virtual WriterCapabilities Capabilities() { return {}; }
};

// A writer that can send what it has buffered right away.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual void Flush() = 0;
};

// A Flusher that can send several flushes in one write. Between
// BeginFlushBatch and EndFlushBatch each Flush still ends its own part (one
// chunk on the wire, as without a batch), but the parts leave together at
// EndFlushBatch, which gives the connection's error if the write failed. An
// event stream that finds several events waiting sends them with one system
// call and one wake-up of its reader instead of one each.
class FlushBatcher {
 public:
  virtual ~FlushBatcher() = default;
  virtual void BeginFlushBatch() = 0;
  virtual base::Status EndFlushBatch() = 0;
};

// TCP keep-alive probes for a long-lived response: a peer that vanished
// without closing (a laptop that slept, a dropped route) is noticed after
// idle + interval * count and its connection fails, which ends the handler's
// wait instead of leaving it subscribed for ever.
struct TCPKeepAlive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int count = 3;
};

// A writer over a TCP connection whose socket options a handler may set.
class KeepAliveSetter {
 public:
  virtual ~KeepAliveSetter() = default;
  // Turns keep-alive probes on for the connection; fails with the socket's
  // error (or ErrNotSupported where there is no socket).
  virtual base::Status EnableTCPKeepAlive(const TCPKeepAlive& options) = 0;
};

// A writer whose flushed body parts can also go out without waiting for the
// peer. An event stream's publisher sends a frame on the stream's socket
// itself when the stream's thread is asleep, instead of waking that thread
// to send it; a part the socket did not take whole is finished by the
// handler. Parts go out exactly as flushed Writes would put them (one chunk
// each), so the bytes on the wire are the same.
//
// Not thread-safe, like the rest of the writer: the caller serializes these
// calls with every other use of it.
// The wire bytes SendPartsNow could not send at once, in order: views into
// the parts it was given, which the caller keeps alive until they are sent,
// and the framing written around them, held here. A large frame a slow
// reader has not taken is thus not copied. Neither copied nor moved: its
// views may point into it.
class UnsentParts {
 public:
  UnsentParts() = default;
  UnsentParts(const UnsentParts&) = delete;
  UnsentParts& operator=(const UnsentParts&) = delete;

  bool empty() const { return pieces_.empty(); }
  void clear() {
    pieces_.clear();
    framing_.clear();
  }
  std::span<const std::string_view> pieces() const { return pieces_; }
  // Bytes of the caller's parts, or of static storage.
  void AddView(std::string_view bytes) { pieces_.push_back(bytes); }
  // Bytes the sender made, kept here.
  void AddCopy(std::string_view bytes) { pieces_.push_back(framing_.emplace_back(bytes)); }

 private:
  std::vector<std::string_view> pieces_;
  std::deque<std::string> framing_;  // a deque: what the views point at stays put
};

class NonBlockingPartSender {
 public:
  virtual ~NonBlockingPartSender() = default;
  // Whether parts can go out this way now: the head is sent, nothing is
  // buffered or batched, the connection has not failed.
  virtual bool CanSendPartsNow() const = 0;
  // Sends each of `parts` as one flushed body part, in order, in as few
  // system calls as it can, never waiting. What the socket did not take is
  // put in `*rest` (the wire bytes, to go out with SendRest before anything
  // else; `parts` must outlive it); empty when everything went out. Fails
  // with the connection's error.
  virtual base::Status SendPartsNow(std::span<const std::string_view> parts, UnsentParts* rest) = 0;
  // Sends bytes SendPartsNow left, waiting like any write.
  virtual base::Status SendRest(const UnsentParts& rest) = 0;
};

// A writer whose connection another thread may cut off while the handler
// runs: unlike the rest of the writer, AbortConnection is thread-safe. A
// write blocked on a peer that stopped reading then fails at once, the
// handler ends, and the connection closes without finishing its response.
// An event stream whose subscriber was dropped for falling behind ends so,
// instead of holding its thread until the peer reads again. It must not be
// called once the handler returned, nor with Hijack.
class ConnectionAborter {
 public:
  virtual ~ConnectionAborter() = default;
  virtual void AbortConnection() = 0;
};

// A writer that can hand its connection to the handler. After a successful
// Hijack the writer must no longer be used.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual base::Result<std::unique_ptr<HijackedConnection>> Hijack() = 0;
};

}  // namespace velmora::http
