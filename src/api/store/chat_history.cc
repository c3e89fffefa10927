/*
 * Cuts a chat's messages into pages of whole turns, and picks one tool call with its result out of
 * a message's stored parts. The id that decodeChatHistoryCursor returns is what chatHistoryPageOf
 * takes as before_id, and the page hands back a new cursor built by encodeChatHistoryCursor, so
 * encoder and decoder must agree on keys and version. retainedToolDetails fills the raw JSON
 * strings that chatToolDetailsJSON joins. No state is kept between calls.
 */
#include "api/store/chat_history.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "api/store/errors.h"
#include "base/base64.h"
#include "base/json.h"

namespace velmora::api {

namespace {

// Padding "=" and the "+" and "/" of plain base64 are refused. Empty text would pass, but the
// decoder returns before asking.
bool isBase64URLText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace

std::string encodeChatHistoryCursor(const std::string& chat_id, const std::string& before_id) {
  // The chat id travels in the cursor so that the decoder can refuse it for another chat.
  nlohmann::ordered_json j{{"v", 1}, {"chat", chat_id}, {"before", before_id}};
  return base::Base64URLEncode(base::DumpJSON(j));
}

base::Result<std::string> decodeChatHistoryCursor(const std::string& chat_id,
                                                  std::string_view cursor) {
  if (cursor.empty()) return std::string();
  auto invalid = [] { return base::Fail(ErrInvalidHistoryPagination); };
  // The length is checked first, which bounds the work of decoding and parsing.
  if (cursor.size() > kMaxChatHistoryCursorLength || !isBase64URLText(cursor)) return invalid();
  auto bytes = base::Base64URLDecode(cursor);
  if (!bytes) return invalid();
  auto parsed = base::ParseJSON(*bytes);
  if (!parsed || !parsed->is_object()) return invalid();
  const nlohmann::json& j = *parsed;
  auto v = j.find("v");
  auto chat = j.find("chat");
  auto before = j.find("before");
  // Presence and type are tested before get, which throws on a type mismatch. A version written as
  // 1.0 is a float and is refused.
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return invalid();
  if (chat == j.end() || !chat->is_string() || chat->get<std::string>() != chat_id) {
    return invalid();
  }
  // An empty id must fail here, because chatHistoryPageOf reads it as a request for the newest
  // page.
  if (before == j.end() || !before->is_string() || before->get<std::string>().empty()) {
    return invalid();
  }
  return before->get<std::string>();
}

base::Result<ChatHistoryPage> chatHistoryPageOf(const std::string& chat_id,
                                                std::vector<Message> messages, int turns,
                                                const std::string& before_id) {
  if (turns < 1 || turns > kMaxChatHistoryTurns) return base::Fail(ErrInvalidHistoryPagination);
  // Messages with equal times keep their input order, so the caller's order decides ties.
  std::stable_sort(messages.begin(), messages.end(), [](const Message& a, const Message& b) {
    // The zero time sorts first, as the earliest instant would.
    if (a.created_at.IsZero() || b.created_at.IsZero()) {
      // Two zero times compare as equal, which keeps the strict weak ordering the sort needs.
      return a.created_at.IsZero() && !b.created_at.IsZero();
    }
    return a.created_at.instant() < b.created_at.instant();
  });

  // The position of each turn's first message, and the openings in order.
  std::map<std::string, size_t> first_of_turn;
  std::vector<size_t> openings;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = messages[i];
    bool first = false;
    // emplace leaves an existing entry alone, so the map keeps the lowest index of each turn.
    if (!m.turn_id.empty()) first = first_of_turn.emplace(m.turn_id, i).second;
    if (m.role == "user" && (m.turn_id.empty() || first)) openings.push_back(i);
  }

  size_t end = messages.size();
  if (!before_id.empty()) {
    auto it = std::find_if(openings.begin(), openings.end(),
                           [&](size_t pos) { return messages[pos].id == before_id; });
    if (it == openings.end()) return base::Fail(ErrInvalidHistoryPagination);
    end = *it;
  }
  // Indexes were pushed in ascending order, as the binary search requires. With openings 0, 4, 7,
  // 9, end 9 and two turns, older is 3, start becomes openings[1] = 4, and the page covers groups
  // 4 to 8.
  const size_t older = static_cast<size_t>(std::lower_bound(openings.begin(), openings.end(), end) -
                                           openings.begin());

  ChatHistoryPage page;
  size_t start = 0;
  // When older equals turns, start stays 0: messages ahead of the first opening join this last
  // page and no cursor is given.
  if (older > static_cast<size_t>(turns)) {
    start = openings[older - static_cast<size_t>(turns)];
    page.history.has_more = true;
    // The id is read before the loop below moves messages out. As end is exclusive, the next page
    // stops just before this message.
    page.history.next_cursor = encodeChatHistoryCursor(chat_id, messages[start].id);
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    // A message counts at its turn's first position, so one at index 10 whose turn began at 4
    // stays with 4 even when end is 9. The lookup cannot throw, since the first pass recorded
    // every turn id.
    size_t group = messages[i].turn_id.empty() ? i : first_of_turn.at(messages[i].turn_id);
    if (group >= start && group < end) page.messages.push_back(std::move(messages[i]));
  }
  return page;
}

std::string chatToolDetailsJSON(const ChatToolDetails& details) {
  // Nothing is escaped here, so both members must already be JSON text.
  std::string out = "{\"toolCall\":" + details.tool_call;
  if (!details.tool_result.empty()) out += ",\"toolResult\":" + details.tool_result;
  out += "}";
  return out;
}

base::Result<ChatToolDetails> retainedToolDetails(const std::optional<std::string>& parts,
                                                  const std::string& tool_call_id) {
  if (!parts || parts->empty()) return base::Fail(ErrNotFound);
  auto parsed = base::ParseOrderedJSON(*parts, base::kOwnJSONLimits);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "decode message parts"));
  if (!parsed->is_array()) {
    return base::Fail(base::Error::New("decode message parts: not an array of objects"));
  }
  ChatToolDetails out;
  for (const auto& part : *parsed) {
    // One element that is not an object fails the whole lookup, even after a match, while an
    // object of another type is skipped.
    if (!part.is_object()) {
      return base::Fail(base::Error::New("decode message parts: not an array of objects"));
    }
    auto type = part.find("type");
    if (type == part.end() || !type->is_string()) continue;
    if (*type == "tool_call") {
      auto call = part.find("toolCall");
      if (call == part.end() || !call->is_object()) continue;
      auto id = call->find("id");
      if (id != call->end() && id->is_string() && *id == tool_call_id) {
        // The loop runs on after a match, so a later call with the same id replaces this one, and
        // a result is found on either side of its call.
        out.tool_call = base::DumpJSON(*call);
      }
    } else if (*type == "tool_result") {
      auto result = part.find("toolResult");
      if (result == part.end() || !result->is_object()) continue;
      auto id = result->find("toolCallId");
      if (id != result->end() && id->is_string() && *id == tool_call_id) {
        out.tool_result = base::DumpJSON(*result);
      }
    }
  }
  // A result without its call is not served.
  if (out.tool_call.empty()) return base::Fail(ErrNotFound);
  return out;
}

}  // namespace velmora::api
