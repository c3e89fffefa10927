#include "api/store/assistant_persistence_latency.h"

#include <atomic>

#include "base/json.h"
#include "base/log/log.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

const base::ContextKey<MessagePersistenceLatencyContext> messagePersistenceLatencyContextKey{
    "message_persistence_latency"};

// Nanoseconds; only tests move it.
std::atomic<int64_t> persistence_threshold_ns{kAssistantPersistenceLatencyThreshold.count()};

void setIfNotEmpty(observability::LatencyAttrs& attrs, const char* key, const std::string& v) {
  if (!v.empty()) attrs[key] = v;
}

// The elements of a parts array and those whose "type" is "tool_call",
// counted as the text is read: a long turn's parts, saved every few
// seconds, are not built into a tree only to be counted.
class PartCounter final : public base::JSONEventHandler {
 public:
  bool array = false;  // the text is an array
  int64_t parts = 0;
  int64_t tool_calls = 0;

  bool Null() override { return scalar(); }
  bool Boolean(bool) override { return scalar(); }
  bool Integer(int64_t) override { return scalar(); }
  bool Unsigned(uint64_t) override { return scalar(); }
  bool Float(double) override { return scalar(); }
  bool String(std::string& v) override {
    if (type_key_ && v == "tool_call") ++tool_calls;
    return scalar();
  }
  bool Key(std::string& key) override {
    type_key_ = depth_ == 2 && key == "type";
    return true;
  }
  bool StartObject() override { return open(); }
  bool EndObject() override { return close(); }
  bool StartArray() override {
    if (depth_ == 0) array = true;
    return open();
  }
  bool EndArray() override { return close(); }

 private:
  bool scalar() {
    if (depth_ == 1) ++parts;
    type_key_ = false;
    return true;
  }
  bool open() {
    scalar();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    type_key_ = false;
    return true;
  }

  int depth_ = 0;
  bool type_key_ = false;  // the last key was a part's "type"
};

}  // namespace

base::Context withMessagePersistenceLatencyContext(const base::Context& ctx,
                                                   MessagePersistenceLatencyContext lc) {
  return ctx.WithValue(messagePersistenceLatencyContextKey, std::move(lc));
}

MessagePersistenceLatencyContext messagePersistenceLatencyContextFrom(const base::Context& ctx) {
  const auto* lc = ctx.Value(messagePersistenceLatencyContextKey);
  return lc ? *lc : MessagePersistenceLatencyContext{};
}

observability::LatencyAttrs assistantMessagePersistenceAttrs(std::string_view operation,
                                                             bool message_created,
                                                             const api::Message& m) {
  int64_t part_count = 0;
  int64_t tool_call_count = 0;
  if (m.parts) {
    PartCounter counter;
    auto read = base::ParseJSONEvents(*m.parts, base::kOwnJSONLimits, counter);
    if (read && *read && counter.array) {
      part_count = counter.parts;
      tool_call_count = counter.tool_calls;
    }
  }
  return {
      {"operation", std::string(operation)},
      {"role", m.role},
      {"content_bytes", static_cast<int64_t>(m.content.size())},
      {"message_part_count", part_count},
      {"message_parts_bytes", static_cast<int64_t>(m.parts ? m.parts->size() : 0)},
      {"attachment_count", static_cast<int64_t>(m.attachments.size())},
      {"tool_call_count", tool_call_count},
      {"model_known", !m.model.empty()},
      {"interrupted", m.interrupted},
      {"message_created", message_created},
  };
}

void logAssistantPersistenceLatency(const base::Context& ctx, std::string_view span,
                                    std::chrono::nanoseconds duration,
                                    std::optional<observability::LatencyAttrs> attrs,
                                    const base::Error* err,
                                    const MessagePersistenceLatencyContext& lc) {
  observability::LatencyAttrs a = attrs ? std::move(*attrs) : observability::LatencyAttrs{};
  setIfNotEmpty(a, "workspace_id", lc.workspace_id);
  setIfNotEmpty(a, "chat_id", lc.chat_id);
  setIfNotEmpty(a, "turn_id", lc.turn_id);
  setIfNotEmpty(a, "message_id", lc.message_id);
  setIfNotEmpty(a, "provider_type", lc.provider_type);
  setIfNotEmpty(a, "provider_name", lc.provider_name);
  setIfNotEmpty(a, "save_kind", lc.save_kind);

  // A blank id and one given as "unknown" alike fall back to the turn.
  std::string correlation(base::TrimSpace(lc.correlation_id));
  if (correlation.empty()) correlation = "unknown";
  if (correlation == "unknown" && !lc.turn_id.empty()) correlation = lc.turn_id;

  observability::LatencySpan s;
  s.correlation_id = std::move(correlation);
  s.component = "server.assistant";
  s.span = std::string(span);
  s.duration = duration;
  s.threshold = std::chrono::nanoseconds(persistence_threshold_ns.load(std::memory_order_relaxed));
  s.result = err ? "error" : "ok";
  if (err) s.error_kind = "error";
  s.owner = "velmora";
  s.impact = "velmora_added_delay";
  s.attrs = std::move(a);
  observability::LogLatencySpan(ctx, log::Default(), std::move(s));
}

ScopedAssistantPersistenceThresholdForTesting::ScopedAssistantPersistenceThresholdForTesting(
    std::chrono::nanoseconds threshold)
    : saved_(persistence_threshold_ns.exchange(threshold.count())) {}

ScopedAssistantPersistenceThresholdForTesting::~ScopedAssistantPersistenceThresholdForTesting() {
  persistence_threshold_ns.store(saved_.count());
}

}  // namespace velmora::api
