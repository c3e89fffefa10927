/*
 * Reads the history paging parameters and strips bulky tool details from older messages of a chat.
 * deferHistoryToolDetails groups messages into turns, spares the newest ones and hands the parts
 * of the other assistant messages to deferredMessageToolParts. That function replaces file text,
 * diffs and agent messages with counts and blanks, and leaves a detailsRef in each stripped call
 * that names where the full data belongs. Parts of an unexpected shape are passed on unchanged.
 */
#include "api/chats/history_options.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "api/store/chat_history.h"
#include "base/http/request.h"
#include "base/json.h"
#include "chatpayload/block.h"
#include "chatpayload/compaction.h"

namespace velmora::api {

namespace {

using Json = nlohmann::json;

// Counts line breaks plus one, so "a\nb" and "a\n" both give 2; only empty text gives 0.
int64_t lineCount(const std::string& text) {
  if (text.empty()) return 0;
  return static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// A missing member and one that is not a string both read as "", so callers cannot tell them
// apart.
std::string stringMember(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Splits before unescaping, so an escaped "&" or "=" stays inside its value. For "a=1&b&a=2" the
// name "a" gives 1 and 2 in that order, and "b" gives one empty value. A pair that does not
// unescape is skipped.
std::vector<std::string> queryValues(std::string_view raw_query, std::string_view name) {
  std::vector<std::string> out;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = http::QueryUnescape(pair.substr(0, eq));
    auto value = http::QueryUnescape(eq == std::string_view::npos ? std::string_view()
                                                                  : pair.substr(eq + 1));
    if (key && value && *key == name) out.push_back(std::move(*value));
  }
  return out;
}

// Without either parameter the result is an empty optional, which is no error; "before" on its own
// is refused.
base::Result<std::optional<ChatHistoryOptions>> parseChatHistoryOptions(
    std::string_view raw_query) {
  const std::vector<std::string> turns = queryValues(raw_query, "history_turns");
  const std::vector<std::string> before = queryValues(raw_query, "before");
  if (turns.empty()) {
    if (!before.empty()) return base::Fail(ErrInvalidHistoryPagination);
    return std::optional<ChatHistoryOptions>();
  }
  int n = 0;
  const std::string& text = turns.front();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // The end check refuses "5x", where from_chars stops after the 5, and ec catches numbers too big
  // for int. A repeated history_turns is refused even if the values agree.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
      n > kMaxChatHistoryTurns || turns.size() != 1 || before.size() > 1) {
    return base::Fail(ErrInvalidHistoryPagination);
  }
  return std::optional<ChatHistoryOptions>(
      ChatHistoryOptions{.turns = n, .before = before.empty() ? "" : before.front()});
}

// Blanks the "message" of each agentsStates entry and keeps its other members. All entries are
// checked before the first is changed, so an odd shape returns the input text untouched.
std::string withoutAgentMessages(std::string_view json) {
  auto parsed = base::ParseJSON(json, base::kOwnJSONLimits);
  if (!parsed || !parsed->is_object()) return std::string(json);
  Json obj = std::move(*parsed);
  auto states = obj.find("agentsStates");
  if (states == obj.end() || !states->is_object()) return std::string(json);
  for (const auto& [_, entry] : states->items()) {
    if (!entry.is_object()) return std::string(json);
  }
  for (auto& [_, entry] : states->items()) {
    if (entry.contains("message")) entry["message"] = "";
  }
  return base::DumpJSON(obj);
}

// Reduces content blocks to previews without text. Only file contents and diffs survive, other
// kinds are dropped, and a single undecodable block turns the whole result into "[]".
std::string deferredContentSummary(std::string_view content_json) {
  auto parsed = base::ParseOrderedJSON(content_json, base::kOwnJSONLimits);
  if (!parsed || !parsed->is_array()) return "[]";
  std::vector<chatpayload::Block> summary;
  for (const auto& value : *parsed) {
    auto block = chatpayload::BlockFromJSON(value);
    if (!block) return "[]";
    const chatpayload::Block& b = *block;
    if (b.type == "file_content" || (b.type == "text_preview" && b.render_as == "file_content")) {
      chatpayload::Block s{.type = "text_preview", .path = b.path, .render_as = "file_content"};
      // Full content is measured here, while a preview has lost its text and must keep its
      // recorded totals. The content "a\nb" gives 2 lines and 3 bytes, all reported as omitted.
      s.total_lines = b.type == "file_content" ? lineCount(b.content) : b.total_lines;
      s.total_bytes =
          b.type == "file_content" ? static_cast<int64_t>(b.content.size()) : b.total_bytes;
      s.omitted_lines = s.total_lines;
      s.omitted_bytes = s.total_bytes;
      s.truncated = true;
      summary.push_back(std::move(s));
    } else if (b.type == "file_diff" || b.type == "file_diff_preview") {
      // Compacting gives full diffs and diff previews the same hunk form, from which the counts
      // below are taken.
      std::vector<chatpayload::Block> compacted = chatpayload::CompactBlocks({b});
      if (compacted.empty()) continue;
      const chatpayload::Block& p = compacted.front();
      chatpayload::Block s{.type = "file_diff_preview", .path = p.path};
      s.additions = p.additions;
      s.removals = p.removals;
      s.truncated = true;
      int64_t lines = 0, bytes = 0;
      for (const auto& hunk : p.hunks) {
        for (const auto& line : hunk.lines) {
          // Marker lines carry no diff text of their own; p.omitted_lines is added below. With 10
          // lines omitted before and 4 still shown, the summary reports 14.
          if (line.kind == "omitted") continue;
          ++lines;
          bytes += static_cast<int64_t>(line.text.size());
        }
      }
      s.omitted_lines = p.omitted_lines + lines;
      // A full diff reports the size of both texts. For a preview those are gone, so the shown
      // bytes are added to the ones already omitted.
      s.omitted_bytes = b.type == "file_diff"
                            ? static_cast<int64_t>(b.old_text.size() + b.new_text.size())
                            : p.omitted_bytes + bytes;
      summary.push_back(std::move(s));
    }
  }
  auto encoded = chatpayload::BlocksToJSON(summary);
  if (!encoded) return "[]";
  return base::DumpJSON(*encoded);
}

std::string deferredMessageToolParts(const std::string& chat_id, const std::string& message_id,
                                     const std::string& parts) {
  auto parsed = base::ParseJSON(parts, base::kOwnJSONLimits);
  if (!parsed || !parsed->is_array()) return parts;
  Json doc = std::move(*parsed);
  for (const auto& part : doc) {
    if (!part.is_object()) return parts;
  }

  // The last call and the last result of each id.
  std::map<std::string, Json> calls, results;
  for (const auto& part : doc) {
    std::string type = stringMember(part, "type");
    if (type == "tool_call") {
      auto call = part.find("toolCall");
      // Stored as a copy, so `doc` stays intact until the final loop; a later part with the same
      // id overwrites the earlier one.
      if (call != part.end() && call->is_object()) calls[stringMember(*call, "id")] = *call;
    } else if (type == "tool_result") {
      auto result = part.find("toolResult");
      if (result != part.end() && result->is_object()) {
        results[stringMember(*result, "toolCallId")] = *result;
      }
    }
  }

  std::set<std::string> deferred;
  for (auto& [id, call] : calls) {
    if (id.empty()) continue;
    auto result = results.find(id);
    const bool has_result = result != results.end();
    const std::string status = stringMember(call, "status");
    // A call that is neither finished nor answered by a result is still running and keeps its
    // details.
    if (status != "completed" && status != "failed" && !has_result) continue;

    auto args = call.find("arguments");
    std::string args_text = args != call.end() ? base::DumpJSON(*args) : "";
    std::string blanked_args = args != call.end() ? withoutAgentMessages(args_text) : "";
    // Both texts come from the same writer, so equality means no message was blanked. With no
    // content and no result either, there is nothing to defer.
    if (!call.contains("content") && !has_result && blanked_args == args_text) continue;

    call["detailsRef"] = Json{{"chatId", chat_id}, {"messageId", message_id}, {"toolCallId", id}};
    std::string content = call.contains("content") ? base::DumpJSON(call["content"]) : "[]";
    // Both texts are our own writing of values parsed under the same limits.
    call["content"] = base::ParseJSON(deferredContentSummary(content), base::kOwnJSONLimits)
                          .value_or(Json::array());
    if (args != call.end() && !args->is_null()) {
      if (auto blanked = base::ParseJSON(blanked_args, base::kOwnJSONLimits)) {
        call["arguments"] = std::move(*blanked);
      }
    }
    if (has_result) {
      Json& r = result->second;
      std::string text = stringMember(r, "content");
      auto blanked = base::ParseJSON(withoutAgentMessages(text), base::kOwnJSONLimits);
      // Of the result text only the blanked agentsStates remain; other members, and text that is
      // not such an object, are dropped.
      if (blanked && blanked->is_object() && blanked->contains("agentsStates")) {
        r["content"] = base::DumpJSON(Json{{"agentsStates", (*blanked)["agentsStates"]}});
      } else {
        r["content"] = "";
      }
    }
    deferred.insert(id);
  }
  // Returns the original text, so a message with nothing to defer is not even reformatted.
  if (deferred.empty()) return parts;

  for (auto& part : doc) {
    std::string type = stringMember(part, "type");
    if (type == "tool_call") {
      auto call = part.find("toolCall");
      if (call == part.end() || !call->is_object()) continue;
      std::string id = stringMember(*call, "id");
      // Every part with this id receives the same stripped call, so an earlier duplicate cannot
      // bring the details back.
      if (deferred.contains(id)) part["toolCall"] = calls.at(id);
    } else if (type == "tool_result") {
      auto result = part.find("toolResult");
      if (result == part.end() || !result->is_object()) continue;
      std::string id = stringMember(*result, "toolCallId");
      if (deferred.contains(id)) part["toolResult"] = results.at(id);
    }
  }
  return base::DumpJSON(doc);
}

// Works on a copy and gives each message a turn key; the last two distinct keys keep their
// details. On an older page no turn is spared.
api::Chat deferHistoryToolDetails(const api::Chat& chat, bool older_page) {
  api::Chat out = chat;
  std::vector<std::string> keys;
  keys.reserve(out.messages.size());
  std::map<std::string, std::string> key_of_turn;
  // Key for messages that come before the first user message.
  std::string running = "prefix";
  for (const auto& m : out.messages) {
    // A turn id keeps the key it first got. With u1 and a1 in turn A and u2 in turn B, a late
    // message of turn A still gets "input:u1".
    const bool recorded = !m.turn_id.empty() && key_of_turn.contains(m.turn_id);
    if (m.role == "user" && !recorded) running = "input:" + m.id;
    if (recorded) {
      keys.push_back(key_of_turn.at(m.turn_id));
      continue;
    }
    keys.push_back(running);
    if (!m.turn_id.empty()) key_of_turn.emplace(m.turn_id, running);
  }

  std::set<std::string> recent;
  if (!older_page) {
    std::vector<std::string> distinct;
    std::set<std::string> seen;
    for (const auto& k : keys) {
      if (seen.insert(k).second) distinct.push_back(k);
    }
    // Keys stand in order of first appearance: with 5 the loop starts at index 3, and with fewer
    // than 2 it starts at 0 so the subtraction cannot wrap.
    for (size_t i = distinct.size() >= 2 ? distinct.size() - 2 : 0; i < distinct.size(); ++i) {
      recent.insert(distinct[i]);
    }
  }
  for (size_t i = 0; i < out.messages.size(); ++i) {
    auto& m = out.messages[i];
    if (m.role != "assistant" || !m.parts || recent.contains(keys[i])) continue;
    m.parts = deferredMessageToolParts(out.id, m.id, *m.parts);
  }
  return out;
}

}  // namespace velmora::api
