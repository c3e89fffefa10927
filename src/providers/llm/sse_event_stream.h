// The pull-stream driver the adapters share: one streaming HTTP answer read
// through the SSE parser on the consumer's thread, each upstream record
// mapped to adapter events by the adapter's own subclass.
//
//   class MyStream final : public llm::SSEEventStream {
//    public:
//     MyStream(base::Context ctx, Opener open)
//         : SSEEventStream(std::move(ctx), "myprovider", {}, std::move(open)) {}
//    protected:
//     void OnRecord(const sse::Event& rec) override { Emit(llm::Event::Token(rec.data)); }
//     void OnEnd() override { End(llm::Event::Complete({.content = text_})); }
//     llm::ProviderError NormalizeError(const base::Error& err) override { ... }
//   };
//
// `Next` keeps the Stream contract of adapter.h: it returns queued events in
// order; when the queue is empty it parses buffered bytes, and when those are
// used up it reads the next chunk from the response (blocking). The context
// is looked at before every event is handed out: once it has ended, queued
// events are dropped and the cancellation error is returned instead. After
// the terminal event (`End`), the transfer is closed and Next returns nullopt.
//
// Thread-safety: one thread at a time, like every EventStream.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/http/sse/parser.h"
#include "providers/llm/adapter.h"
#include "providers/llm/provider_error.h"

namespace velmora::llm {

// The HTTP settings every adapter's client starts from: a 30 s connect
// time-out and a 10 minute idle-read time-out (a model may think quietly for
// minutes, but a peer silent for longer is gone).
http::ClientOptions AdapterClientOptions();

class SSEEventStream : public EventStream {
 public:
  // Sends the request: returns a response with a 2xx status, or the error
  // (transport failure, or the status error of Response::CheckStatus).
  using Opener = std::function<base::Result<std::unique_ptr<http::Response>>()>;

  ~SSEEventStream() override;

  std::optional<Event> Next() final;

 protected:
  // The request is sent by the first Next (so Stream itself sends nothing).
  SSEEventStream(base::Context ctx, std::string provider, sse::ParserOptions parser, Opener open);
  // The request was already sent and its status checked.
  SSEEventStream(base::Context ctx, std::string provider, sse::ParserOptions parser,
                 std::unique_ptr<http::Response> response);

  // One upstream record. Map it with Emit, or end the stream with End.
  virtual void OnRecord(const sse::Event& record) = 0;
  // The body ended cleanly and no terminal event was given yet: End with the
  // complete event (or an error). A subclass that does not End here gets an
  // "unknown" error event "stream ended without a result".
  virtual void OnEnd() = 0;
  // A failure to open, read or parse the stream, in the adapter's own form.
  virtual ProviderError NormalizeError(const base::Error& err) = 0;

  // Queues a non-terminal event; ignored after End.
  void Emit(Event ev);
  // Queues the terminal event (complete or error); later Emits and Ends are
  // ignored and nothing more is read from upstream.
  void End(Event ev);
  bool ended() const { return ended_; }

  const base::Context& context() const { return ctx_; }
  const std::string& provider() const { return provider_; }

 private:
  bool fill();  // reads or parses until something is queued; false when nothing more can come
  void closeTransfer();

  base::Context ctx_;
  std::string provider_;
  sse::Parser parser_;
  Opener open_;
  std::unique_ptr<http::Response> response_;
  std::deque<Event> queue_;
  bool ended_ = false;      // the terminal event is queued
  bool body_done_ = false;  // the body ended and the parser was told so
  bool finished_ = false;   // everything was handed out
};

}  // namespace velmora::llm
