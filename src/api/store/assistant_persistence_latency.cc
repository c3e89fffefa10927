#include "api/store/assistant_persistence_latency.h"

#include <atomic>
#include <optional>
#include <string_view>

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
// counted on one pass over the text: a long turn's parts, saved every few
// seconds, are neither built into a tree nor copied string by string (a
// JSON reader holds each string, an answer's text among them, two or three
// times over) only to be counted. The parts are this server's own writing;
// text that is not a balanced array of values counts nothing.
struct PartCount {
  int64_t parts = 0;
  int64_t tool_calls = 0;
};

std::optional<PartCount> countParts(std::string_view text) {
  PartCount out;
  int depth = 0;
  bool seen_array = false;
  bool value_at_one = false;  // a value started at depth 1 since the last comma
  bool type_key = false;      // the last string at depth 2 was the key "type"
  bool after_colon = false;   // a value follows the last key at depth 2
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      for (;;) {
        j = text.find_first_of("\\\"", j);
        if (j == std::string_view::npos) return std::nullopt;
        if (text[j] == '"') break;
        j += 2;  // an escape and the byte it escapes
      }
      const std::string_view body = text.substr(i + 1, j - i - 1);
      if (depth == 1 && !value_at_one) {
        value_at_one = true;
        ++out.parts;
      }
      if (depth == 2) {
        if (after_colon) {
          if (type_key && body == "tool_call") ++out.tool_calls;
          type_key = after_colon = false;
        } else {
          type_key = body == "type";
        }
      }
      i = j + 1;
      continue;
    }
    switch (c) {
      case '[':
      case '{':
        if (depth == 0) {
          if (c != '[' || seen_array) return std::nullopt;
          seen_array = true;
        } else if (depth == 1 && !value_at_one) {
          value_at_one = true;
          ++out.parts;
        }
        if (depth == 2) type_key = after_colon = false;
        ++depth;
        break;
      case ']':
      case '}':
        if (depth == 0) return std::nullopt;
        --depth;
        if (depth == 2) type_key = after_colon = false;
        break;
      case ',':
        if (depth == 1) value_at_one = false;
        if (depth == 2) type_key = after_colon = false;
        break;
      case ':':
        if (depth == 2) after_colon = true;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:  // a number, true, false or null
        if (depth == 0) return std::nullopt;
        if (depth == 1 && !value_at_one) {
          value_at_one = true;
          ++out.parts;
        }
        if (depth == 2 && after_colon) type_key = after_colon = false;
        break;
    }
    ++i;
  }
  if (depth != 0 || !seen_array) return std::nullopt;
  return out;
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
    if (const std::optional<PartCount> counted = countParts(*m.parts)) {
      part_count = counted->parts;
      tool_call_count = counted->tool_calls;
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
