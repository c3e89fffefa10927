// History page options of the chat read and the deferral of tool details on
// a page.
//
//   VM_ASSIGN_OR_RETURN(auto options, parseChatHistoryOptions(r.raw_query));
//   if (options) chat = store->GetChatHistory(ctx, id, options->turns, options->before);
//   Chat shaped = deferHistoryToolDetails(chat, /*older_page=*/!options->before.empty());
//
// Only the two newest turn groups of the newest page keep their tool details
// in full; elsewhere each settled tool call with content, a result or agent
// messages keeps its header, gets a content summary and a "detailsRef" that
// the tool-details route serves. Deferral shapes the answer only: stored
// messages never change.
//
// Thread-safety: pure functions over copies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/store/records.h"
#include "base/error.h"

namespace velmora::api {

struct ChatHistoryOptions {
  int turns = 0;
  std::string before;  // "" for the newest page
};

// Every value of the query parameter `name` of a raw query, decoded; pairs
// that do not decode are skipped.
std::vector<std::string> queryValues(std::string_view raw_query, std::string_view name);

// No "history_turns" and no "before": no options. Otherwise exactly one
// base-10 "history_turns" in 1..100 and at most one "before"; anything else
// is ErrInvalidHistoryPagination.
base::Result<std::optional<ChatHistoryOptions>> parseChatHistoryOptions(std::string_view raw_query);

// A copy of the page with the details of older groups' settled tool calls
// deferred; on an older page (`older_page`) no group keeps its details.
api::Chat deferHistoryToolDetails(const api::Chat& chat, bool older_page);

// The parts of one assistant message with its settled tool calls deferred;
// parts that do not decode come back unchanged.
std::string deferredMessageToolParts(const std::string& chat_id, const std::string& message_id,
                                     const std::string& parts);

// The JSON object with every "message" of its "agentsStates" entries blanked,
// re-encoded; text of another shape comes back unchanged.
std::string withoutAgentMessages(std::string_view json);

// The small stand-in for a deferred call's content blocks: file contents and
// diffs as counted, fully omitted previews; every other block dropped.
std::string deferredContentSummary(std::string_view content_json);

}  // namespace velmora::api
