/*
 * Builds the debug record in two stages. DebugMessages, DebugToolNames and DebugSkillFromValues
 * first copy the turn's values into plain structs, and ToJSON later renders the filled record,
 * handing each message to MessageJSON. Tool inputs stay raw text through the first stage and are
 * parsed by Raw during rendering.
 */
#include "runtime/llmrunner/debug_request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::llmrunner {

namespace {

// Raw JSON goes in as the value it spells; text that is not JSON as null.
nlohmann::ordered_json Raw(const runnerproto::RawJSON& raw) {
  if (raw.empty()) return nullptr;
  // A missing input and a malformed one end up alike: both "" and "{not json" are written as null,
  // so one bad tool call does not spoil the rest of the record.
  auto parsed = base::ParseOrderedJSON(raw.text);
  return parsed ? *parsed : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json MessageJSON(const DebugMessage& m) {
  nlohmann::ordered_json j;
  j["role"] = m.role;
  j["content"] = m.content;
  if (!m.attachments.empty()) {
    // The reference points into j, whose members sit in a vector, so it must not be used once
    // another key has been added to j.
    auto& list = j["attachments"] = nlohmann::ordered_json::array();
    for (const auto& a : m.attachments) {
      list.push_back({{"name", a.name}, {"mime_type", a.mime_type}, {"bytes", a.bytes}});
    }
  }
  if (!m.tool_call_id.empty()) j["tool_call_id"] = m.tool_call_id;
  if (!m.tool_calls.empty()) {
    auto& list = j["tool_calls"] = nlohmann::ordered_json::array();
    for (const auto& c : m.tool_calls) {
      // A braced list of pairs that each start with a string becomes a JSON object, so every call
      // is one object in the array.
      list.push_back({{"ID", c.id}, {"Name", c.name}, {"Input", Raw(c.input)}});
    }
  }
  if (m.tool_result) {
    nlohmann::ordered_json r;
    r["tool_call_id"] = m.tool_result->tool_call_id;
    r["result"] = m.tool_result->result;
    if (!m.tool_result->error.empty()) r["error"] = m.tool_result->error;
    j["tool_result"] = std::move(r);
  }
  return j;
}

}  // namespace

nlohmann::ordered_json ToJSON(const DebugRequest& r) {
  nlohmann::ordered_json j;
  // Keys are written in the order they are inserted, so moving a line here changes the output.
  j["type"] = r.type;
  j["timestamp"] = r.timestamp;
  j["round"] = r.round;
  j["chat_id"] = r.chat_id;
  j["session_id"] = r.session_id;
  j["turn_id"] = r.turn_id;
  j["provider_type"] = r.provider_type;
  j["provider_name"] = r.provider_name;
  j["model"] = r.model;
  j["workspace_path"] = r.workspace_path;
  j["system_prompt"] = r.system_prompt;
  if (r.skill) {
    nlohmann::ordered_json s;
    s["name"] = r.skill->name;
    if (!r.skill->path.empty()) s["path"] = r.skill->path;
    j["skill"] = std::move(s);
  }
  // Without the empty case the vector would be written as [] instead of null. Both branches are
  // spelled as JSON values to give the conditional one type.
  j["tools"] = r.tools.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.tools);
  if (r.messages.empty()) {
    j["messages"] = nullptr;
  } else {
    auto& list = j["messages"] = nlohmann::ordered_json::array();
    for (const auto& m : r.messages) list.push_back(MessageJSON(m));
  }
  return j;
}

std::vector<DebugMessage> DebugMessages(const std::vector<runnerproto::LLMMessage>& messages) {
  std::vector<DebugMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    DebugMessage d{.role = m.role, .content = m.content, .tool_call_id = m.tool_call_id};
    for (const auto& a : m.attachments) {
      d.attachments.push_back(
          {.name = a.name, .mime_type = a.mime_type, .bytes = static_cast<int64_t>(a.data.size())});
    }
    for (const auto& c : m.tool_calls) {
      // The arguments are carried over unparsed, so a malformed input cannot make the snapshot
      // fail.
      d.tool_calls.push_back({.id = c.id, .name = c.name, .input = c.arguments});
    }
    if (m.tool_result) {
      d.tool_result = DebugToolResult{.tool_call_id = m.tool_result->tool_call_id,
                                      .result = m.tool_result->result,
                                      .error = m.tool_result->error};
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> DebugToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t = base::Trimmed(n);
    if (!t.empty()) out.push_back(std::move(t));
  }
  // Sorting has to come before std::unique, which drops just adjacent repeats. Trimming comes
  // earlier still, so that "read_file " and "read_file" count as the same name.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<DebugSkill> DebugSkillFromValues(std::string_view name, std::string_view path) {
  DebugSkill s{.name = base::Trimmed(name), .path = base::Trimmed(path)};
  // One value is enough: an empty name with path "/p" still gives a skill, which ToJSON writes
  // with an empty name.
  if (s.name.empty() && s.path.empty()) return std::nullopt;
  return s;
}

}  // namespace velmora::llmrunner
