// Session updates as events: one session/update notification becomes at most
// one ACPEvent, and the tool call tracker remembers per tool call what a
// later permission request needs (title, kind, diffs, the MCP tool).
//
//   VM_ASSIGN_OR_RETURN(std::optional<ACPEvent> ev, ParseSessionUpdate(params));
//   if (ev && ev->type == kEventToolCall) tracker.TrackToolCall(...);
//
// An unknown update kind gives no event and no error; a known kind whose
// payload does not decode gives the decoder's error.
//
// Thread-safety: the functions are pure; ToolCallTracker is thread-safe.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "providers/acp/events.h"
#include "providers/acp/permission_request.h"

namespace velmora::acp {

// The event of one session/update's params, none for an unknown kind.
base::Result<std::optional<ACPEvent>> ParseSessionUpdate(const nlohmann::json& params);

// The text of a content block of type "text"; empty for anything else.
std::string extractText(const nlohmann::json& block);
std::string extractText(std::string_view raw_block);
// The content a tool's raw output stands for, from the first of its five
// forms that yields anything; nothing for empty or unknown input.
std::vector<ToolCallContent> rawOutputToContent(std::string_view raw);
// One "content" entry holding `text` as a JSON string.
std::vector<ToolCallContent> toolContentFromString(std::string_view text);
// True when `raw` is a JSON object with a member `name`.
bool hasJSONField(std::string_view raw, std::string_view name);
// Names trimmed and given a leading "/" (blank ones dropped), descriptions
// trimmed; order kept.
std::vector<AvailableCommand> normalizeAvailableCommands(const std::vector<AvailableCommand>& cmds);

// The first "diff" entry with a path, as the change a permission is about.
std::optional<DiffContext> ExtractDiffFromContent(const std::vector<ToolCallContent>& content);

struct MCPToolApproval {
  std::string server_name;
  std::string tool_name;
};

struct TrackedToolCall {
  std::string tool_call_id;
  std::string title;
  ToolKind kind;
  MCPToolApproval mcp_approval;
  bool mcp_approval_set = false;
  std::vector<ToolCallContent> content;  // its "diff" entries only
};

std::optional<DiffContext> ExtractDiffFromToolCall(const TrackedToolCall* call);

// The MCP server and tool a call is about: from its raw input when given,
// else from its title.
std::optional<MCPToolApproval> toolCallMCPApproval(std::string_view title,
                                                   std::string_view raw_input, bool input_set);

// Per process; records live as long as the process.
class ToolCallTracker {
 public:
  void TrackToolCall(const std::string& id, const std::string& title, const ToolKind& kind,
                     bool input_set, const std::string& input,
                     const std::vector<ToolCallContent>& content);
  void UpdateToolCall(const std::string& id, const std::string& title, const std::string& input,
                      bool input_set, const std::vector<ToolCallContent>& content);
  std::optional<TrackedToolCall> Get(const std::string& id) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TrackedToolCall> calls_;
};

}  // namespace velmora::acp
