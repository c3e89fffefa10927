#include "api/serving/chat_provider_events.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

std::pair<base::Context, base::Context::CancelFunc> ensureStoreWriteDeadline(
    const base::Context& ctx) {
  if (ctx.Deadline()) return {ctx, [] {}};
  return base::Context::WithTimeout(ctx, kStoreWriteDeadline);
}

void appendChatProviderEvent(const base::Context& ctx, RunnerCallbackProviderEventWriter* writer,
                             ChatProviderEvent event, const log::Logger& logger) {
  if (writer == nullptr || base::Trimmed(event.chat_id).empty() ||
      base::Trimmed(event.event_type).empty()) {
    return;
  }
  if (event.id.empty()) event.id = "cpe_" + base::NewULID();
  if (event.created_at.IsZero()) event.created_at = Time(std::chrono::system_clock::now());
  if (base::Trimmed(event.metadata).empty()) event.metadata = "{}";
  auto [wctx, release] = ensureStoreWriteDeadline(ctx);
  if (auto st = writer->AddChatProviderEvent(wctx, event); !st) {
    logger.Warn("failed to append chat provider event",
                {log::String("chat_id", event.chat_id), log::String("event_type", event.event_type),
                 log::Err(st.error())});
  }
  release();
}

std::string marshalChatProviderEventMetadata(const std::map<std::string, std::string>& metadata,
                                             const log::Logger& logger) {
  nlohmann::json out = nlohmann::json::object();  // a map: keys sorted
  for (const auto& [k, v] : metadata) {
    if (!base::Trimmed(v).empty()) out[k] = v;
  }
  if (out.empty()) return "{}";
  try {
    return base::DumpJSON(out);
  } catch (const std::exception& e) {
    logger.Warn("failed to marshal chat provider event metadata",
                {log::String("error", std::string(e.what()))});
    return "{}";
  }
}

}  // namespace velmora::api
