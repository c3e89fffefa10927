/*
 * Turns the duration of one step of saving a message into a latency span and hands it to the
 * observability log. The ids of the save travel inside a base::Context, where one function
 * attaches them and another reads them back; the logger takes them as a plain argument, next to
 * attributes derived from the message. The threshold copied into each span sits in a process-wide
 * atomic that a scoped test helper swaps.
 */
#include "api/store/sqlite/assistant_persistence_latency.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log/log.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

const base::ContextKey<messagePersistenceLatencyContext> messagePersistenceLatencyContextKey{
    "message_persistence_latency"};

// Nanoseconds; only tests move it.
std::atomic<int64_t> persistence_threshold_ns{kAssistantPersistenceLatencyThreshold.count()};

// An empty value leaves the key out, so a log record has no blank fields; a non-empty one
// overwrites an attribute already stored under that key.
void setIfNotEmpty(observability::LatencyAttrs& attrs, const char* key, const std::string& v) {
  if (!v.empty()) attrs[key] = v;
}

}  // namespace

base::Context withMessagePersistenceLatencyContext(const base::Context& ctx,
                                                   messagePersistenceLatencyContext lc) {
  return ctx.WithValue(messagePersistenceLatencyContextKey, std::move(lc));
}

messagePersistenceLatencyContext messagePersistenceLatencyContextFrom(const base::Context& ctx) {
  const auto* lc = ctx.Value(messagePersistenceLatencyContextKey);
  // A context without the value yields an empty struct, so callers need no null check.
  return lc ? *lc : messagePersistenceLatencyContext{};
}

observability::LatencyAttrs assistantMessagePersistenceAttrs(std::string_view operation,
                                                             bool message_created,
                                                             const store_interface::Message& m) {
  int64_t part_count = 0;
  int64_t tool_call_count = 0;
  // Parts that don't parse or aren't an array leave both counts at 0, while message_parts_bytes
  // still gives the raw size. Non-object entries count as parts but never as tool calls.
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
                                    const messagePersistenceLatencyContext& lc) {
  observability::LatencyAttrs a = attrs ? std::move(*attrs) : observability::LatencyAttrs{};
  setIfNotEmpty(a, "workspace_id", lc.WorkspaceID);
  setIfNotEmpty(a, "chat_id", lc.ChatID);
  setIfNotEmpty(a, "turn_id", lc.TurnID);
  setIfNotEmpty(a, "message_id", lc.MessageID);
  setIfNotEmpty(a, "provider_type", lc.ProviderType);
  setIfNotEmpty(a, "provider_name", lc.ProviderName);
  setIfNotEmpty(a, "save_kind", lc.SaveKind);

  std::string correlation(base::TrimSpace(lc.CorrelationID));
  // " req-1 " becomes "req-1"; a blank correlation id falls back to the turn id, then to
  // "unknown", so the span's id is never empty.
  if (correlation.empty()) correlation = lc.TurnID.empty() ? "unknown" : lc.TurnID;

  observability::LatencySpan s;
  s.CorrelationID = std::move(correlation);
  s.Component = "server.assistant";
  s.Span = std::string(span);
  s.Duration = duration;
  s.Threshold = std::chrono::nanoseconds(persistence_threshold_ns.load(std::memory_order_relaxed));
  // Only the presence of err matters here; its text is not copied into the span.
  s.Result = err ? "error" : "ok";
  if (err) s.ErrorKind = "error";
  s.Owner = "velmora";
  s.Impact = "velmora_added_delay";
  s.Attrs = std::move(a);
  observability::LogLatencySpan(ctx, log::Default(), std::move(s));
}

ScopedAssistantPersistenceThresholdForTesting::ScopedAssistantPersistenceThresholdForTesting(
    std::chrono::nanoseconds threshold)
    : saved_(persistence_threshold_ns.exchange(threshold.count())) {}

ScopedAssistantPersistenceThresholdForTesting::~ScopedAssistantPersistenceThresholdForTesting() {
  persistence_threshold_ns.store(saved_.count());
}

}  // namespace velmora::api
