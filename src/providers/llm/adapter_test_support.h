// Test support: draining an adapter's event stream into one value that tests
// compare.
//
//   auto stream = adapter->Stream(ctx, messages, opts);
//   Collected got = Collect(**stream);
//   EXPECT_EQ(got.Text(), "Hello");
//   EXPECT_EQ(got.Kinds(), "token,token,tool_call,complete");
//
// Test-only: include it from *_test.cc files alone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "providers/llm/adapter.h"

namespace velmora::llm::testing_support {

struct Collected {
  std::vector<Event> events;
  bool ended = false;  // Next returned nullopt after the terminal event

  // The token texts joined.
  std::string Text() const {
    std::string out;
    for (const auto& e : events) {
      if (e.type == EventType::kToken) out += e.token;
    }
    return out;
  }
  std::vector<ToolCallData> ToolCalls() const {
    std::vector<ToolCallData> out;
    for (const auto& e : events) {
      if (e.type == EventType::kToolCall && e.tool_call) out.push_back(*e.tool_call);
    }
    return out;
  }
  // The event types in order, comma separated: "token,tool_call,complete".
  std::string Kinds() const {
    std::string out;
    for (const auto& e : events) {
      if (!out.empty()) out += ",";
      switch (e.type) {
        case EventType::kToken:
          out += "token";
          break;
        case EventType::kToolCall:
          out += "tool_call";
          break;
        case EventType::kThinking:
          out += "thinking";
          break;
        case EventType::kComplete:
          out += "complete";
          break;
        case EventType::kError:
          out += "error";
          break;
      }
    }
    return out;
  }
  // The terminal events, when the stream has one.
  std::optional<CompleteData> Complete() const {
    if (events.empty() || events.back().type != EventType::kComplete) return std::nullopt;
    return events.back().complete;
  }
  std::optional<ProviderError> Error() const {
    if (events.empty() || events.back().type != EventType::kError) return std::nullopt;
    return events.back().error;
  }
};

// Reads the stream to its end. `limit` only keeps a broken stream from
// looping forever in a test.
inline Collected Collect(EventStream& stream, size_t limit = 1000000) {
  Collected c;
  while (c.events.size() < limit) {
    auto ev = stream.Next();
    if (!ev) {
      c.ended = true;
      break;
    }
    c.events.push_back(std::move(*ev));
  }
  // The contract: nothing after the end.
  if (c.ended && stream.Next().has_value()) c.ended = false;
  return c;
}

// A log handler that keeps every record with the attributes of derived
// loggers in front, so a test sees what an adapter's own logger adds.
class RecordingLog {
 public:
  RecordingLog() : shared_(std::make_shared<Shared>()) {}

  log::Logger Logger() const {
    return log::Logger(std::make_shared<Handler>(shared_, std::vector<log::Attr>{}));
  }

  std::vector<log::Record> Records() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->records;
  }

  // The records named `message`, each as "key=value" texts of its string,
  // integer and boolean attributes.
  std::vector<std::vector<std::string>> Named(const std::string& message) const {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : Records()) {
      if (r.message != message) continue;
      std::vector<std::string> attrs;
      for (const auto& a : r.attrs) {
        switch (a.value.kind()) {
          case log::Value::Kind::kString:
            attrs.push_back(a.key + "=" + a.value.string());
            break;
          case log::Value::Kind::kInt64:
            attrs.push_back(a.key + "=" + std::to_string(a.value.int64()));
            break;
          case log::Value::Kind::kUint64:
            attrs.push_back(a.key + "=" + std::to_string(a.value.uint64()));
            break;
          case log::Value::Kind::kBool:
            attrs.push_back(a.key + "=" + (a.value.boolean() ? "true" : "false"));
            break;
          default:
            attrs.push_back(a.key);
            break;
        }
      }
      out.push_back(std::move(attrs));
    }
    return out;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<log::Record> records;
  };
  class Handler : public log::Handler {
   public:
    Handler(std::shared_ptr<Shared> shared, std::vector<log::Attr> attrs)
        : shared_(std::move(shared)), attrs_(std::move(attrs)) {}
    bool Enabled(log::Level) const override { return true; }
    base::Status Handle(const log::Record& r) override {
      log::Record copy = r;
      copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
      std::lock_guard<std::mutex> lock(shared_->mu);
      shared_->records.push_back(std::move(copy));
      return base::Ok();
    }
    std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) const override {
      std::vector<log::Attr> all = attrs_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(shared_, std::move(all));
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::vector<log::Attr> attrs_;
  };

  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::llm::testing_support
