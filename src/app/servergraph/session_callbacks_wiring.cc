/*
 * Binds a logger to the turn area's functions so that the runner's session callbacks can call them
 * without knowing about logging. Three callbacks forward their arguments and add the logger; the
 * hand-over one converts the chat's history into the runner protocol's messages.
 */
#include "app/servergraph/session_callbacks_wiring.h"

#include <utility>

#include "api/turns/acp/acp_handover.h"
#include "api/turns/events/turn_completion.h"

namespace velmora::servergraph {

api::RunnerSessionCallbackOptions runnerSessionCallbackOptions(const log::Logger& logger) {
  // Each lambda that logs copies the logger, so the callbacks may outlive the reference passed in.
  return {
      .append_event =
          [logger](const base::Context& ctx, api::RunnerCallbackProviderEventWriter* writer,
                   api::ChatProviderEvent event) {
            api::appendChatProviderEvent(ctx, writer, std::move(event), logger);
          },
      .update_checkpoint =
          [logger](const base::Context& ctx, api::RunnerCallbackResumeCheckpointWriter* writer,
                   const std::string& chat_id, const api::ChatResumeCheckpoint& checkpoint) {
            api::updateChatResumeCheckpoint(ctx, writer, chat_id, checkpoint, logger);
          },
      .metadata_text =
          [logger](const std::map<std::string, std::string>& metadata) {
            return api::marshalChatProviderEventMetadata(metadata, logger);
          },
      .handover = [](const api::Chat& chat,
                     int budget) -> base::Result<std::vector<runnerproto::SessionHistoryMessage>> {
        auto history = api::buildACPHandoverTextHistory(&chat, budget);
        // A failed build is passed on as an error, so it cannot be mistaken for a chat with no
        // history.
        if (!history) return base::Fail(history.error());
        std::vector<runnerproto::SessionHistoryMessage> out;
        out.reserve(history->size());
        // Keeps the order of the history; the strings are moved because the local history is not
        // used again.
        for (auto& m : *history) {
          out.push_back({.role = std::move(m.role), .content = std::move(m.content)});
        }
        return out;
      }};
}

}  // namespace velmora::servergraph
