/*
 * Runs the stream driver against response bodies held in memory, with no network involved. A
 * scripted response feeds chosen chunks or a read error to a small subclass, which maps records to
 * events; the tests pull those events and compare them as short strings. A counter owned by the
 * test shows that the transfer was closed exactly once. Further tests end the context while an
 * event is still queued, and make the opener fail so that no response ever exists.
 */
#include "providers/llm/sse_event_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace velmora::llm {
namespace {

// A response body served from memory: each element is one Read; an element
// starting with "!" is a read error with the rest as its text.
class MemoryResponse : public http::Response {
 public:
  // The counter is borrowed and is written as late as the destructor, so it must be declared
  // before the stream that owns this response.
  explicit MemoryResponse(std::deque<std::string> reads, int* closes)
      : reads_(std::move(reads)), closes_(closes) {
    status_ = 200;
  }
  ~MemoryResponse() override { Close(); }
  base::Result<std::string_view> Read() override {
    // An empty view is how the driver learns that the body has ended, so a script must not contain
    // an empty element before its last read.
    if (closed_ || reads_.empty()) return std::string_view();
    // The returned view points into cur_, so the bytes stay valid only until the next Read
    // replaces them.
    cur_ = std::move(reads_.front());
    reads_.pop_front();
    if (cur_.starts_with("!")) return base::Fail(base::Error::New(cur_.substr(1)));
    return std::string_view(cur_);
  }
  void Close() override {
    // Counts the first close only; the destructor calls Close again without adding to it.
    if (!closed_ && closes_) ++*closes_;
    closed_ = true;
  }

 private:
  std::deque<std::string> reads_;
  std::string cur_;
  bool closed_ = false;
  int* closes_;
};

// Data "t:<text>" is a token, "end" ends the stream early with a complete
// event, "twice" queues two tokens; OnEnd completes unless told not to.
class ScriptedStream final : public SSEEventStream {
 public:
  // The over-long case sends "data: " and 2000 more bytes, 2006 in all against this cap of 1024,
  // and no line end.
  ScriptedStream(base::Context ctx, std::unique_ptr<http::Response> resp, bool complete_on_end,
                 size_t max_line = 1024)
      : SSEEventStream(std::move(ctx), "test", {.max_line_bytes = max_line}, std::move(resp)),
        complete_on_end_(complete_on_end) {}

 protected:
  void OnRecord(const sse::Event& rec) override {
    if (rec.data.starts_with("t:")) Emit(Event::Token(rec.data.substr(2)));
    if (rec.data == "twice") {
      Emit(Event::Token("1"));
      Emit(Event::Token("2"));
    }
    if (rec.data == "end") {
      End(Event::Complete({.content = "early"}));
      Emit(Event::Token("after end"));  // ignored
      End(Event::Complete({.content = "second end"}));
    }
  }
  void OnEnd() override {
    if (complete_on_end_) End(Event::Complete({.content = "done"}));
  }
  ProviderError NormalizeError(const base::Error& err) override {
    return ProviderError{.category = "unknown", .message = err.message(), .provider = "test"};
  }

 private:
  bool complete_on_end_;
};

// Reads the complete or error member according to the type, so an event must carry the member its
// type names.
std::string describe(const Event& e) {
  switch (e.type) {
    case EventType::kToken:
      return "token:" + e.token;
    case EventType::kComplete:
      return "complete:" + e.complete->content;
    case EventType::kError:
      return "error:" + e.error->message;
    default:
      return "other";
  }
}

TEST(ModelAdaptersStreamDriver, KeepsTheStreamContract) {
  struct Case {
    const char* name;
    std::deque<std::string> reads;
    bool complete_on_end;
    std::vector<std::string> want;
  };
  // In the first case the chunks join to "data: t:a", a blank line, "data: t:b", a blank line and
  // a ping comment. That gives two tokens, and the comment adds no event.
  const std::vector<Case> cases = {
      {"records split across reads",
       {"data: t:a\n", "\ndata: t:", "b\n\n", ": ping\n\n"},
       true,
       {"token:a", "token:b", "complete:done"}},
      {"an early end stops reading upstream",
       {"data: t:a\n\ndata: end\n\ndata: t:never\n\n"},
       true,
       {"token:a", "complete:early"}},
      {"a subclass that never ends gets an error",
       {"data: t:a\n\n"},
       false,
       {"token:a", "error:stream ended without a result"}},
      {"a read error ends the stream with it",
       {"data: t:a\n\n", "!connection reset"},
       true,
       {"token:a", "error:connection reset"}},
      {"a line over the cap ends the stream",
       {"data: t:a\n\n", "data: " + std::string(2000, 'x')},
       true,
       {"token:a", "error:sse: line too long"}},
      {"an empty body completes", {}, true, {"complete:done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int closes = 0;
    ScriptedStream s(base::Context::Background(),
                     std::make_unique<MemoryResponse>(c.reads, &closes), c.complete_on_end);
    std::vector<std::string> got;
    while (auto ev = s.Next()) got.push_back(describe(*ev));
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(s.Next().has_value());
    // The stream is still in scope here, so this close came from Next and not from the destructor.
    EXPECT_EQ(closes, 1);  // the transfer ends with the terminal event
  }
}

TEST(ModelAdaptersStreamDriver, AnEndedContextDropsQueuedEvents) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  int closes = 0;
  ScriptedStream s(
      ctx, std::make_unique<MemoryResponse>(std::deque<std::string>{"data: twice\n\n"}, &closes),
      true);
  // The single "twice" record queues both tokens in one go. This call takes "1" and leaves "2"
  // waiting, which is the event the cancellation has to drop.
  auto first = s.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(describe(*first), "token:1");
  cancel();
  auto ev = s.Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, EventType::kError);
  EXPECT_EQ(ev->error->Text(), "test: context cancelled (retryable=true)");
  // The cause stays attached to the event, so callers can test for cancellation without matching
  // the message text.
  EXPECT_TRUE(ev->error->raw && base::Is(*ev->error->raw, base::ErrCanceled));
  EXPECT_FALSE(s.Next().has_value());
  EXPECT_EQ(closes, 1);
}

TEST(ModelAdaptersStreamDriver, AFailedOpenerIsTheErrorEvent) {
  // Uses the constructor that takes an opener. The body hooks are there only because the base
  // class requires them; a failed open reaches NormalizeError alone.
  class Opened final : public SSEEventStream {
   public:
    explicit Opened(Opener open)
        : SSEEventStream(base::Context::Background(), "test", {}, std::move(open)) {}

   protected:
    void OnRecord(const sse::Event&) override {}
    void OnEnd() override { End(Event::Complete({})); }
    ProviderError NormalizeError(const base::Error& err) override {
      return ProviderError{
          .category = "server_error", .message = err.message(), .provider = "test"};
    }
  };
  int opened = 0;
  Opened s([&]() -> base::Result<std::unique_ptr<http::Response>> {
    ++opened;
    return base::Fail(base::Error::New("503 Service Unavailable"));
  });
  EXPECT_EQ(opened, 0);  // nothing is sent before the first Next
  auto ev = s.Next();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(describe(*ev), "error:503 Service Unavailable");
  EXPECT_FALSE(s.Next().has_value());
  // The opener is not tried again by the second Next: a failed open ends the stream for good.
  EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace velmora::llm
