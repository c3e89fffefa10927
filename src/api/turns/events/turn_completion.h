// The records every finished turn leaves on its chat: the resume checkpoint
// (what last completed, on which provider and agent session) and the
// provider event log. The writers never fail their caller: a failed write
// is logged and dropped, and each store call gets at most five seconds
// unless the caller's context has a deadline already.
//
//   recordTurnCompletion(ctx, store, {.chat_id = chat, .message_id = msg,
//                                     .provider_type = "llm", .provider_name = "openai",
//                                     .model = "gpt-4o"});
//
// Thread-safety: stateless functions; safe from any thread.
#pragma once

#include <chrono>
#include <functional>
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

void updateChatResumeCheckpoint(const base::Context& ctx,
                                RunnerCallbackResumeCheckpointWriter* writer,
                                const std::string& chat_id, const ChatResumeCheckpoint& checkpoint,
                                const log::Logger& logger);

// Fills an empty id ("cpe_" + ULID), a zero time (now, UTC) and blank
// metadata ("{}") on a copy before the append.
void appendChatProviderEvent(const base::Context& ctx, RunnerCallbackProviderEventWriter* writer,
                             ChatProviderEvent event, const log::Logger& logger);

// The non-blank entries as a JSON object with sorted keys; "{}" when none.
std::string marshalChatProviderEventMetadata(const std::map<std::string, std::string>& metadata,
                                             const log::Logger& logger);

struct TurnCompletionRecord {
  std::string chat_id;
  std::string message_id;
  std::string provider_type;
  std::string provider_name;
  std::string model;
  std::string process_id;
  std::string acp_session_id;
};

// The checkpoint, then a "turn_completed" provider event.
void recordTurnCompletion(const base::Context& ctx, Store& store, const TurnCompletionRecord& r,
                          const log::Logger& logger,
                          const std::function<base::TimePoint()>& now = nullptr);

}  // namespace velmora::api
