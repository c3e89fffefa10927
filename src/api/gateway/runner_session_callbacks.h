// The runner's session callbacks: "session/provider-event" appends a
// lifecycle event of the chat's agent provider to its provider event log,
// "session/checkpoint" records the agent session a later turn resumes, and
// "session/history/get" hands an agent that starts afresh the chat's earlier
// conversation as text.
//
//   RunnerSessionCallbackOptions o{.writers = ..., .handover = ...};
//   services.provider_event = NewRunnerProviderEventCallbackService(o);
//   services.checkpoint = NewRunnerSessionCheckpointCallbackService(o);
//   services.history = NewRunnerSessionHistoryCallbackService(o);
//
// Each runs after the callback router has authorised the call against its
// runtime turn, and works only with that turn's chat and provider: the
// payload's own chat or provider values never choose what is written.
// Store failures of the two writers are logged, never answered.
//
// Thread-safety: the services hold no state; calls run concurrently.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/gateway/runner_callbacks.h"
#include "api/store/records.h"
#include "base/error.h"
#include "base/log/log.h"
#include "runnerproto/callbacks.h"

namespace velmora::api {

// The estimated tokens of history a new agent session is handed.
inline constexpr int kSessionHistoryTokenBudget = 32000;

// The turn area's record writers and hand-over builder, given by the
// composition root (the gateway does not include the turn area).
struct RunnerSessionCallbackOptions {
  // Appends one event (fills id and time; skips a blank event type); never
  // fails its caller.
  std::function<void(const base::Context&, RunnerCallbackProviderEventWriter*, ChatProviderEvent)>
      append_event;
  // Rewrites the chat's resume checkpoint; never fails its caller.
  std::function<void(const base::Context&, RunnerCallbackResumeCheckpointWriter*,
                     const std::string& chat_id, const ChatResumeCheckpoint&)>
      update_checkpoint;
  // The non-blank entries as a JSON object text; "{}" when none.
  std::function<std::string(const std::map<std::string, std::string>&)> metadata_text;
  // The chat's hand-over text history within a token budget; without it
  // the history callback answers "reply handler is not configured".
  std::function<base::Result<std::vector<runnerproto::SessionHistoryMessage>>(const Chat&,
                                                                              int budget)>
      handover;
};

std::shared_ptr<RunnerProviderEventCallbackService> NewRunnerProviderEventCallbackService(
    RunnerSessionCallbackOptions options);
std::shared_ptr<RunnerSessionCheckpointCallbackService> NewRunnerSessionCheckpointCallbackService(
    RunnerSessionCallbackOptions options);
std::shared_ptr<RunnerSessionHistoryCallbackService> NewRunnerSessionHistoryCallbackService(
    RunnerSessionCallbackOptions options);

// A copy of `chat` without the messages of `turn_id` (ids compared
// trimmed); the chat itself when the id is blank or names none of them;
// none without a chat.
std::optional<Chat> withoutCurrentTurnMessages(const Chat* chat, const std::string& turn_id);

}  // namespace velmora::api
