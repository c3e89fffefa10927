/*
 * Lets the workspace queue start and follow turns through the same path as a user's own message.
 * One function builds the check of a queued request's agent run, another rewrites the request as a
 * ReplyTurnRequest, and the runtime passes that to the reply routes. Attaching goes straight to
 * the turn manager, and errors from both calls come back unchanged.
 */
#include "api/turns/reply_queue_runtime.h"

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/turns/reply_handler.h"
#include "base/json.h"

namespace velmora::api {

QueueValidateAgentRunFunc ValidateQueueAgentRun(persistence::AgentRunRepository* runs) {
  // The function keeps the bare repository pointer, so the repository has to outlive it.
  return [runs](const base::Context& ctx, const std::string& workspace_id,
                const std::string& chat_id, const std::string& agent_run_id) -> base::Status {
    RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
    if (!identity) return base::Fail(ErrQueueAgentRunInvalid);
    // The resolved id is dropped, since the queue needs just the verdict.
    auto id = resolveScopedAgentRunID(ctx, runs, identity->account_id, workspace_id, chat_id,
                                      agent_run_id);
    if (!id) {
      if (base::Is(id.error(), ErrAgentRunIDInvalid)) return base::Fail(ErrQueueAgentRunInvalid);
      return base::Fail(id.error());
    }
    return base::Ok();
  };
}

ReplyTurnRequest replyTurnRequestFromQueue(const QueueReplyRequest& request) {
  ReplyTurnRequest out{.chat_id = request.chat_id,
                       .prompt = request.prompt,
                       .model = request.model,
                       .provider = request.provider,
                       .agent_run_id = request.agent_run_id,
                       .latency_correlation_id = request.latency_correlation_id};
  out.attachments.reserve(request.attachments.size());
  for (const AttachmentInput& a : request.attachments) {
    // prepareAttachments parses this text back into an AttachmentInput, so the type's two JSON
    // conversions have to agree.
    nlohmann::ordered_json j = a;
    out.attachments.push_back(base::DumpJSON(j));
  }
  return out;
}

base::Result<std::shared_ptr<ChatTurn>> ReplyQueueRuntime::StartTurn(
    const base::Context& ctx, const QueueReplyRequest& request) {
  return replies_->startReplyTurn(ctx, replyTurnRequestFromQueue(request));
}

base::Result<ChatTurnSubscription> ReplyQueueRuntime::AttachTurn(const std::string& chat_id,
                                                                 const std::string& turn_id,
                                                                 int64_t after) {
  return turns_->Attach(chat_id, turn_id, after);
}

}  // namespace velmora::api
