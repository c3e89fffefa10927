/*
 * Turns a streaming HTTP body into a queue of events that the consumer pulls one at a time. Next
 * hands out queued events and calls fill when there are none; fill opens the response if needed,
 * then alternates between parsing buffered bytes and reading more. Subclass hooks put events in
 * the queue through Emit and End. Once a terminal event is queued, nothing more is read, and
 * handing it out closes the transfer.
 */
#include "providers/llm/sse_event_stream.h"

namespace velmora::llm {

http::ClientOptions AdapterClientOptions() {
  return http::ClientOptions{.connect_timeout = std::chrono::seconds(30),
                             .idle_read_timeout = std::chrono::minutes(10)};
}

SSEEventStream::SSEEventStream(base::Context ctx, std::string provider, sse::ParserOptions parser,
                               Opener open)
    : ctx_(std::move(ctx)),
      provider_(std::move(provider)),
      parser_(parser),
      open_(std::move(open)) {}

SSEEventStream::SSEEventStream(base::Context ctx, std::string provider, sse::ParserOptions parser,
                               std::unique_ptr<http::Response> response)
    : ctx_(std::move(ctx)),
      provider_(std::move(provider)),
      parser_(parser),
      response_(std::move(response)) {}

SSEEventStream::~SSEEventStream() { closeTransfer(); }

void SSEEventStream::Emit(Event ev) {
  if (ended_) return;
  queue_.push_back(std::move(ev));
}

void SSEEventStream::End(Event ev) {
  if (ended_) return;
  ended_ = true;
  queue_.push_back(std::move(ev));
}

void SSEEventStream::closeTransfer() { response_.reset(); }

std::optional<Event> SSEEventStream::Next() {
  while (!finished_) {
    if (ctx_.Done()) {
      // Nothing of the call is handed out once its context ended, only the
      // one cancellation error.
      queue_.clear();
      finished_ = true;
      closeTransfer();
      auto st = ctx_.Err();
      // If the context is done but reports no error of its own, ErrCanceled stands in as the
      // cause.
      return Event::Error(ContextCancelledError(provider_, st ? base::ErrCanceled : st.error()));
    }
    if (!queue_.empty()) {
      Event ev = std::move(queue_.front());
      queue_.pop_front();
      // Being ended is not enough to finish: tokens queued ahead of the terminal event still have
      // to be handed out.
      if (ended_ && queue_.empty()) {
        finished_ = true;
        closeTransfer();
      }
      return ev;
    }
    if (ended_) break;
    // The result can be ignored: fill returns false only when the context is done, and the next
    // pass of the loop turns that into the cancellation error.
    fill();
  }
  return std::nullopt;
}

bool SSEEventStream::fill() {
  if (!response_) {
    if (!open_) {
      End(Event::Error(NormalizeError(base::Error::New("stream has no response"))));
      return true;
    }
    auto opened = open_();
    open_ = nullptr;
    if (!opened) {
      // A failure after cancellation is left for Next to report as a cancellation, not as a
      // transport error.
      if (ctx_.Done()) return false;
      End(Event::Error(NormalizeError(opened.error())));
      return true;
    }
    response_ = std::move(*opened);
  }
  while (!ctx_.Done()) {
    auto rec = parser_.Next();
    if (!rec) {
      End(Event::Error(NormalizeError(rec.error())));
      return true;
    }
    if (*rec) {
      OnRecord(**rec);
      if (!queue_.empty()) return true;
      continue;
    }
    if (body_done_) {
      OnEnd();
      if (!ended_) {
        End(Event::Error(ProviderError{.category = std::string(kCategoryUnknown),
                                       .message = "stream ended without a result",
                                       .provider = provider_}));
      }
      return true;
    }
    auto chunk = response_->Read();
    if (!chunk) {
      if (ctx_.Done()) return false;
      End(Event::Error(NormalizeError(chunk.error())));
      return true;
    }
    // An empty chunk marks the end of the body. Looping again lets the parser give up any last
    // record before OnEnd runs.
    if (chunk->empty()) {
      parser_.Finish();
      body_done_ = true;
      continue;
    }
    parser_.Feed(*chunk);
  }
  return false;
}

}  // namespace velmora::llm
