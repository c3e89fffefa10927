/*
 * Turns a chat's stored messages into a list of role and text pairs that fits a token budget.
 * buildACPHandoverTextHistory passes the messages to selectACPHandoverEntries, which groups them
 * into turns and picks a form for each, and the chosen entries are then reduced to role and
 * content. Turns are judged in order of priority because they all spend from one running total,
 * while the output follows chat order. Turns and entries hold raw pointers into the message
 * vector, so it must outlive them and must not be changed meanwhile.
 */
#include "api/turns/acp/acp_handover.h"

#include <algorithm>

#include "api/turns/events/message_accumulator.h"
#include "api/turns/events/message_history.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

std::string role(const Message& m) { return base::Trimmed(m.role); }

int sumTokens(const std::vector<ACPHandoverEntry>& entries) {
  int total = 0;
  for (const auto& e : entries) total += estimateACPHandoverTokens(e.content);
  return total;
}

// Charges the turn to *used in the richest form that fits; when neither fits, returns "" and
// leaves *used alone. With budget 100 and 70 used, a turn of 50 full and 20 compressed goes in
// compressed, making 90.
ACPHandoverSelectionMode selectHighValueACPHandoverTurn(ACPHandoverTurn& turn, int* used,
                                                        int budget) {
  int full = 0;
  turn.full(&full);
  if (full < 1 || *used + full <= budget) {
    *used += full;
    return "full";
  }
  int compressed = 0;
  turn.compressed(&compressed);
  if (compressed > 0 && *used + compressed > budget) return "";
  *used += compressed;
  return "compressed";
}

}  // namespace

int estimateACPHandoverTokens(const std::string& content) {
  int bytes = static_cast<int>(content.size());
  // Adding 3 before the integer division rounds up: 5 bytes give 8 / 4 = 2, plus 4 makes 6. Empty
  // content still costs 5, so an entry is never free.
  return std::max(1, (bytes + 3) / 4) + 4;
}

const std::vector<ACPHandoverEntry>& ACPHandoverTurn::full(int* tokens) {
  // The cached form ignores messages added later, so a turn must be completely grouped before its
  // first call here.
  if (!full_built_) {
    for (const Message* m : messages) full_entries_.push_back({m, serializePartsForContext(*m)});
    full_tokens_ = sumTokens(full_entries_);
    full_built_ = true;
  }
  *tokens = full_tokens_;
  return full_entries_;
}

const std::vector<ACPHandoverEntry>& ACPHandoverTurn::compressed(int* tokens) {
  if (!compressed_built_) {
    const Message* user = nullptr;
    const Message* assistant = nullptr;
    for (const Message* m : messages) {
      // The first user message and the last assistant message win: in a turn of user, assistant,
      // assistant, the middle message is dropped.
      if (!user && role(*m) == "user") user = m;
      if (role(*m) == "assistant") assistant = m;
    }
    if (user) compressed_entries_.push_back({user, serializePartsForContext(*user)});
    if (assistant) {
      compressed_entries_.push_back(
          {assistant, serializeAssistantForCompressedHandover(*assistant)});
    }
    // A turn with neither role is represented by its last message, so it doesn't vanish.
    if (!user && !assistant && !messages.empty()) {
      compressed_entries_.push_back({messages.back(), serializePartsForContext(*messages.back())});
    }
    compressed_tokens_ = sumTokens(compressed_entries_);
    compressed_built_ = true;
  }
  *tokens = compressed_tokens_;
  return compressed_entries_;
}

std::vector<ACPHandoverTurn> groupACPHandoverTurns(const std::vector<Message>& messages) {
  std::vector<ACPHandoverTurn> turns;
  // Iterates by reference because the addresses are kept; pointers to a loop copy would dangle.
  for (const Message& m : messages) {
    // Skipped before the turn ids are compared, so an info message between two messages of one
    // turn doesn't split it.
    if (role(m) == "info") continue;
    if (!turns.empty()) {
      // front() is valid because each turn gets a message as soon as it is created. Only the
      // latest turn is compared, so ids t1, t2, t1 make three turns, and blank ids never join.
      std::string first = base::Trimmed(turns.back().messages.front()->turn_id);
      if (!first.empty() && first == base::Trimmed(m.turn_id)) {
        turns.back().messages.push_back(&m);
        continue;
      }
    }
    turns.emplace_back();
    turns.back().messages.push_back(&m);
  }
  return turns;
}

std::string pluralizeCount(int count, const std::string& noun) {
  return count == 1 ? fmt::format("{} {}", count, noun) : fmt::format("{} {}s", count, noun);
}

std::string compressedMiddleTurnNote(int tool_calls, int tool_results, int thinking, int plans,
                                     int others) {
  std::vector<std::string> phrases;
  const std::pair<int, const char*> counts[] = {{tool_calls, "tool call"},
                                                {tool_results, "tool result"},
                                                {thinking, "thinking block"},
                                                {plans, "plan block"},
                                                {others, "other block"}};
  for (const auto& [n, noun] : counts) {
    // Zero counts are left out: 2 tool calls and 1 thinking block give "[Turn details omitted: 2
    // tool calls, 1 thinking block.]".
    if (n > 0) phrases.push_back(pluralizeCount(n, noun));
  }
  if (phrases.empty()) return "";
  return "[Turn details omitted: " + base::JoinStrings(phrases, ", ") + ".]";
}

std::string serializeAssistantForCompressedHandover(const Message& message) {
  // Without decodable parts there is nothing to count, so the stored content is used with no note.
  if (!message.parts) return appendAttachmentFooters(message.content, message.attachments);
  auto parts = ParseMessageParts(*message.parts);
  if (!parts) return appendAttachmentFooters(message.content, message.attachments);
  std::vector<std::string> texts;
  int calls = 0, results = 0, thinking = 0, plans = 0, others = 0;
  for (const auto& p : *parts) {
    if (p.type == "text") {
      std::string t = base::Trimmed(p.content);
      if (!t.empty()) texts.push_back(std::move(t));
    } else if (p.type == "thinking") {
      ++thinking;
    } else if (p.type == "tool_call") {
      ++calls;
    } else if (p.type == "tool_result") {
      ++results;
    } else if (p.type == "plan") {
      ++plans;
    } else {
      ++others;
    }
  }
  std::string body = base::Trimmed(base::JoinStrings(texts, "\n\n"));
  // The stored content stands in only when no text part has visible text; otherwise it is ignored.
  if (body.empty()) body = base::Trimmed(message.content);
  std::string note = compressedMiddleTurnNote(calls, results, thinking, plans, others);
  std::string out;
  if (!note.empty() && !body.empty()) {
    out = note + "\n\n" + body;
  } else {
    out = note.empty() ? body : note;
  }
  return appendAttachmentFooters(out, message.attachments);
}

std::vector<ACPHandoverEntry> selectACPHandoverEntries(const std::vector<Message>& messages,
                                                       int budget, int head, int tail) {
  if (budget <= 0 || messages.empty()) return {};
  std::vector<ACPHandoverTurn> turns = groupACPHandoverTurns(messages);
  const int n = static_cast<int>(turns.size());
  if (n == 0) return {};
  // For n = 30, head 3 and tail 8, the tail starts at 22 and the middle is 21 down to 3. For n = 5
  // the tail starts at 0 and overlaps the head. A tail of 0 yields n, which disables the tail
  // loop.
  const int tail_start = tail <= 0 ? n : std::max(n - tail, 0);
  const int head_end = head <= 0 ? 0 : std::min(head, n);
  std::vector<ACPHandoverSelectionMode> modes(n);
  int used = 0;

  auto judge = [&](int i) { modes[i] = selectHighValueACPHandoverTurn(turns[i], &used, budget); };
  // The newest turn gets first claim on the budget. If it is too big, nothing is spent and the
  // older turns still compete for all of it.
  judge(n - 1);
  for (int i = 0; i < head_end; ++i) {
    // In a short chat the last turn is also a head turn; judging it again after it was accepted
    // would charge it twice.
    if (modes[i].empty()) judge(i);
  }
  // A head turn that was left out gets a second look here.
  for (int i = n - 2; i >= tail_start; --i) {
    if (modes[i].empty()) judge(i);
  }
  // Going from newest to oldest spends what is left on recent context. A turn that doesn't fit
  // doesn't end the loop, so a smaller, older one may still go in.
  for (int i = tail_start - 1; i >= head_end; --i) {
    // With a tail of 0 this range reaches the last turn, which may have been accepted already.
    if (!modes[i].empty()) continue;
    int tokens = 0;
    turns[i].compressed(&tokens);
    if (tokens < 1 || used + tokens <= budget) {
      modes[i] = "compressed";
      used += tokens;
    }
  }

  std::vector<ACPHandoverEntry> out;
  for (int i = 0; i < n; ++i) {
    int ignored = 0;
    if (modes[i] == "full") {
      const auto& e = turns[i].full(&ignored);
      out.insert(out.end(), e.begin(), e.end());
    } else if (modes[i] == "compressed") {
      const auto& e = turns[i].compressed(&ignored);
      out.insert(out.end(), e.begin(), e.end());
    }
  }
  return out;
}

std::vector<ACPHistoryMessage> buildACPTextHistoryFromEntries(
    const std::vector<ACPHandoverEntry>& entries) {
  std::vector<ACPHistoryMessage> out;
  for (const auto& e : entries) {
    if (role(*e.message) == "info") continue;
    // The role goes out as stored, untrimmed; trimming serves comparisons only.
    out.push_back({e.message->role, e.content});
  }
  return out;
}

base::Result<std::vector<ACPHistoryMessage>> buildACPHandoverTextHistory(const Chat* chat,
                                                                         int budget) {
  // Only a null chat is an error; a chat without messages gives an empty history.
  if (chat == nullptr) {
    return base::Fail(base::Error::New("build ACP handover text history: chat is nil"));
  }
  return buildACPTextHistoryFromEntries(selectACPHandoverEntries(
      chat->messages, budget, kACPHandoverHeadTurns, kACPHandoverTailTurns));
}

}  // namespace velmora::api
