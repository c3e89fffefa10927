#include "api/store/assistant_persistence_latency.h"

#include <atomic>
#include <nlohmann/json.hpp>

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
    auto parsed = base::ParseJSON(*m.parts);
    if (parsed && parsed->is_array()) {
      part_count = static_cast<int64_t>(parsed->size());
      for (const auto& p : *parsed) {
        if (!p.is_object()) continue;
        auto type = p.find("type");
        if (type != p.end() && type->is_string() && *type == "tool_call") ++tool_call_count;
      }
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
