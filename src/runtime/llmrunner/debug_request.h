// The debug record of what a direct-model turn sent to the model, and the
// snapshot functions that turn the turn's values into its fields. The record
// lets a developer replay a turn's exact input; attachment data is never
// copied, only its size.
//
//   DebugRequest r{.chat_id = chat, .turn_id = turn, .provider_name = "openai", ...};
//   r.messages = DebugMessages(dispatch.messages);
//   r.tools = DebugToolNames(tool_names);
//   std::string line = base::DumpJSONNoHTMLEscape(ToJSON(r));
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "runnerproto/turn.h"

namespace velmora::llmrunner {

struct DebugSkill {
  std::string name;
  std::string path;  // omitted when empty
  bool operator==(const DebugSkill&) const = default;
};

struct DebugAttachment {
  std::string name;
  std::string mime_type;
  int64_t bytes = 0;  // the data's length; the data itself is never logged
  bool operator==(const DebugAttachment&) const = default;
};

struct DebugToolCall {
  std::string id;
  std::string name;
  runnerproto::RawJSON input;
  bool operator==(const DebugToolCall&) const = default;
};

struct DebugToolResult {
  std::string tool_call_id;
  std::string result;
  std::string error;  // omitted when empty
  bool operator==(const DebugToolResult&) const = default;
};

struct DebugMessage {
  std::string role;
  std::string content;
  std::vector<DebugAttachment> attachments;  // omitted when empty
  std::string tool_call_id;                  // omitted when empty
  std::vector<DebugToolCall> tool_calls;     // omitted when empty
  std::optional<DebugToolResult> tool_result;
  bool operator==(const DebugMessage&) const = default;
};

inline constexpr std::string_view kDebugRequestType = "direct_llm_request";

struct DebugRequest {
  std::string type;       // "direct_llm_request"; filled by the writer when empty
  std::string timestamp;  // filled by the writer when empty
  int round = 1;
  std::string chat_id;
  std::string session_id;
  std::string turn_id;
  std::string provider_type = "llm";
  std::string provider_name;
  std::string model;
  std::string workspace_path;
  std::string system_prompt;
  std::optional<DebugSkill> skill;
  std::vector<std::string> tools;      // null when empty
  std::vector<DebugMessage> messages;  // null when empty
};

// Members in record order; empty non-optional lists as null.
nlohmann::ordered_json ToJSON(const DebugRequest& r);

// One entry per message, in order, attachments reduced to their sizes.
std::vector<DebugMessage> DebugMessages(const std::vector<runnerproto::LLMMessage>& messages);
// Trimmed, blank and repeated names dropped, sorted by bytes.
std::vector<std::string> DebugToolNames(const std::vector<std::string>& names);
// None when both values are blank after trimming.
std::optional<DebugSkill> DebugSkillFromValues(std::string_view name, std::string_view path);

}  // namespace velmora::llmrunner
