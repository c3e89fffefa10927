// ReplyQueueRuntime: the workspace queue's turns, started the way a user's
// own message starts one (ReplyRoutes::startReplyTurn) and watched through
// the turn manager.
//
//   auto runtime = std::make_shared<ReplyQueueRuntime>(reply_routes, turns);
//   auto queue = NewWorkspaceQueueManager({..., .runtime = runtime, ...});
//
// Thread-safety: thread-safe, as the reply start and the manager are.
#pragma once

#include <memory>
#include <string>

#include "api/queue/workspace_queue.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/reply_routes.h"
#include "api/turns/runtime_turn_commands.h"

namespace velmora::api {

// The queue's agent-run check over the store's agent runs (null: none, so
// every named run fails): the run must be active and of the request
// identity's account, the workspace and the chat. Without an identity in the
// context, or for a run that fails that check, ErrQueueAgentRunInvalid;
// other store errors unchanged.
QueueValidateAgentRunFunc ValidateQueueAgentRun(persistence::AgentRunRepository* runs);

// The reply start's request for a queued request: the attachments travel as
// JSON text, as clients send them.
ReplyTurnRequest replyTurnRequestFromQueue(const QueueReplyRequest& request);

class ReplyQueueRuntime : public QueueTurnRuntime {
 public:
  ReplyQueueRuntime(std::shared_ptr<ReplyRoutes> replies, std::shared_ptr<ChatTurnManager> turns)
      : replies_(std::move(replies)), turns_(std::move(turns)) {}

  base::Result<std::shared_ptr<ChatTurn>> StartTurn(const base::Context& ctx,
                                                    const QueueReplyRequest& request) override;
  base::Result<ChatTurnSubscription> AttachTurn(const std::string& chat_id,
                                                const std::string& turn_id, int64_t after) override;

 private:
  std::shared_ptr<ReplyRoutes> replies_;
  std::shared_ptr<ChatTurnManager> turns_;
};

}  // namespace velmora::api
