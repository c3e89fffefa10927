// The chat's provider event log as every area writes it: a turn's start-up
// and completion, an agent connect or stop. The writer never fails its
// caller: a failed write is logged and dropped, and each store call gets at
// most five seconds unless the caller's context has a deadline already.
//
//   appendChatProviderEvent(ctx, ports.runner_provider_events,
//                           {.chat_id = chat, .event_type = "process_stopped"}, logger);
//
// Thread-safety: stateless functions; safe from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "api/store/store.h"
#include "base/context.h"
#include "base/log/log.h"

namespace velmora::api {

inline constexpr std::chrono::seconds kStoreWriteDeadline{5};

// The context unchanged (and a release that does nothing) when it has a
// deadline; otherwise a child that ends after five seconds.
std::pair<base::Context, base::Context::CancelFunc> ensureStoreWriteDeadline(
    const base::Context& ctx);

// Fills an empty id ("cpe_" + ULID), a zero time (now, UTC) and blank
// metadata ("{}") on a copy before the append.
void appendChatProviderEvent(const base::Context& ctx, RunnerCallbackProviderEventWriter* writer,
                             ChatProviderEvent event, const log::Logger& logger);

// The non-blank entries as a JSON object with sorted keys; "{}" when none.
std::string marshalChatProviderEventMetadata(const std::map<std::string, std::string>& metadata,
                                             const log::Logger& logger);

}  // namespace velmora::api
