// The records every finished turn leaves on its chat: the resume checkpoint
// (what last completed, on which provider and agent session) and the
// provider event log. The writers never fail their caller: a failed write
// is logged and dropped, and each store call gets at most five seconds
// unless the caller's context has a deadline already.
//
//   recordTurnCompletion(ctx, {.checkpoints = ports.runner_checkpoints,
//                              .provider_events = ports.runner_provider_events},
//                        {.chat_id = chat, .message_id = msg,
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

#include "api/serving/chat_provider_events.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/log/log.h"

namespace velmora::api {

void updateChatResumeCheckpoint(const base::Context& ctx,
                                RunnerCallbackResumeCheckpointWriter* writer,
                                const std::string& chat_id, const ChatResumeCheckpoint& checkpoint,
                                const log::Logger& logger);

struct TurnCompletionRecord {
  std::string chat_id;
  std::string message_id;
  std::string provider_type;
  std::string provider_name;
  std::string model;
  std::string process_id;
  std::string acp_session_id;
  // The checkpoint keeps the stored agent session whatever acp_session_id
  // says (an agent turn: the runner checkpoints it on its own, and may do
  // so at any moment); acp_session_id then goes to the event only.
  bool keep_acp_session = false;
};

// Where a finished turn's records go (StorePorts::runner_checkpoints and
// ::runner_provider_events); a null writer skips its record.
struct TurnCompletionWriters {
  RunnerCallbackResumeCheckpointWriter* checkpoints = nullptr;
  RunnerCallbackProviderEventWriter* provider_events = nullptr;
};

// The checkpoint, then a "turn_completed" provider event.
void recordTurnCompletion(const base::Context& ctx, const TurnCompletionWriters& writers,
                          const TurnCompletionRecord& r, const log::Logger& logger,
                          const std::function<base::TimePoint()>& now = nullptr);

}  // namespace velmora::api
