/*
 * Records a finished turn in two places: the chat's resume checkpoint first, then a provider event
 * log entry. A failed checkpoint write is only logged, so the event is still appended. A missing
 * writer or blank chat id skips the checkpoint alone.
 */
#include "api/turns/events/turn_completion.h"

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {

void updateChatResumeCheckpoint(const base::Context& ctx,
                                RunnerCallbackResumeCheckpointWriter* writer,
                                const std::string& chat_id, const ChatResumeCheckpoint& checkpoint,
                                const log::Logger& logger) {
  if (writer == nullptr || base::Trimmed(chat_id).empty()) return;
  auto [wctx, release] = ensureStoreWriteDeadline(ctx);
  if (auto st = writer->UpdateChatResumeCheckpoint(wctx, chat_id, checkpoint); !st) {
    logger.Warn("failed to update chat resume checkpoint",
                {log::String("chat_id", chat_id), log::Err(st.error())});
  }
  // Reached after success and failure alike, since the failure branch only logs.
  release();
}

void recordTurnCompletion(const base::Context& ctx, const TurnCompletionWriters& writers,
                          const TurnCompletionRecord& r, const log::Logger& logger,
                          const std::function<base::TimePoint()>& now) {
  std::string model(base::Trimmed(r.model));
  std::string session(base::Trimmed(r.acp_session_id));
  ChatResumeCheckpoint cp;
  cp.message_id = r.message_id;
  cp.provider_type = r.provider_type;
  cp.provider_name = r.provider_name;
  // A blank model leaves the checkpoint's field unset, while the event below gets an empty string.
  if (!model.empty()) cp.provider_model = model;
  cp.completed_at = Time(now ? now() : std::chrono::system_clock::now());
  // Keeping wins over a reported session id: the id stays unset and the write mode tells the store
  // to keep what it has.
  if (r.keep_acp_session) {
    cp.acp_session_write = ChatResumeCheckpoint::ACPSessionWrite::kKeepWhenAbsent;
  } else if (!session.empty()) {
    cp.acp_session_id = session;
  }
  updateChatResumeCheckpoint(ctx, writers.checkpoints, r.chat_id, cp, logger);

  ChatProviderEvent ev;
  ev.chat_id = r.chat_id;
  ev.message_id = r.message_id;
  ev.event_type = "turn_completed";
  ev.provider_type = r.provider_type;
  ev.provider_name = r.provider_name;
  ev.provider_model = model;
  ev.process_id = r.process_id;
  ev.acp_session_id = r.acp_session_id;  // untrimmed in the log, as reported
  appendChatProviderEvent(ctx, writers.provider_events, std::move(ev), logger);
}

}  // namespace velmora::api
