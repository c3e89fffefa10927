// What the thread tools' files share: argument decoding, the result form,
// the tag record of the tools and the tag announcement. Not for other users.
//
// Thread-safety: pure helpers; ToolArgs is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/chats/thread_tools.h"
#include "providers/llm/types.h"

namespace velmora::api {

using OJson = nlohmann::ordered_json;

// The members of a tool's JSON arguments that the tool knows. Keys match
// exactly or ignoring ASCII case; absent and null members read as zero
// values; a value of the wrong type fails the read.
class ToolArgs {
 public:
  // `strict`: a member the tool does not know fails the decoding.
  static base::Result<ToolArgs> Decode(std::string_view raw,
                                       std::initializer_list<std::string_view> known, bool strict);
  base::Result<std::string> String(std::string_view name) const;
  base::Result<int64_t> Int(std::string_view name) const;
  base::Result<std::optional<bool>> Bool(std::string_view name) const;

 private:
  std::map<std::string, OJson> members_;
};

// The result form: `text` as the one text block and `members` as the
// structured object, in ascending key order. A serialization failure is
// "<tool>: marshal result: <cause>".
base::Result<mcp::ToolResult> threadToolResult(const std::string& tool_name, std::string text,
                                               std::map<std::string, OJson> members);

// A chat tag as the tools report it: id, label, normalizedLabel, colorKey,
// then appliedAt and source when set.
OJson threadTagToolItem(const ChatTagSummary& tag);
OJson threadTagToolItems(const std::vector<ChatTagSummary>& tags);

// The shared definition of a product tool, by name.
llm::Tool threadToolDefinition(std::string_view name);

// "chat_tags_updated" with the thread's full tag list; skipped without a hub
// or ids, failures ignored.
void publishVelmoraThreadTagsUpdated(const std::shared_ptr<WorkspaceEventHub>& hub,
                                     const std::string& workspace_id, const std::string& thread_id,
                                     const std::vector<ChatTagSummary>& tags);

// The six scoped tools in their registration order.
std::vector<std::pair<std::string, ScopedToolHandler>> threadToolHandlers(
    std::shared_ptr<api::Store> store, std::shared_ptr<WorkspaceEventHub> hub,
    ThreadPartsSummary summarize);

}  // namespace velmora::api
