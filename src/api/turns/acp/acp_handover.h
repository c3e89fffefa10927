// The hand-over history of a chat: its stored conversation as plain text for
// an agent that starts a new session and cannot resume the old one.
//
// Messages are grouped into turns. Within a budget of estimated tokens the
// most recent turn, then the first three and the last eight turns go in full
// where they fit, else compressed (the user's request and a short form of the
// answer); the turns in between are at best compressed; whatever does not fit
// is left out without a marker.
//
//   VM_ASSIGN_OR_RETURN(auto history, buildACPHandoverTextHistory(&chat, 32000));
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "api/store/records.h"
#include "base/error.h"

namespace velmora::api {

inline constexpr int kACPHandoverHeadTurns = 3;
inline constexpr int kACPHandoverTailTurns = 8;

// One message of the text history (attachments stay empty).
struct ACPHistoryMessage {
  std::string role;
  std::string content;
  bool operator==(const ACPHistoryMessage&) const = default;
};

struct ACPHandoverEntry {
  const Message* message = nullptr;
  std::string content;
};

// "full", "compressed", or "" (left out).
using ACPHandoverSelectionMode = std::string;

class ACPHandoverTurn {
 public:
  std::vector<const Message*> messages;

  // Each form is built once and kept.
  const std::vector<ACPHandoverEntry>& full(int* tokens);
  const std::vector<ACPHandoverEntry>& compressed(int* tokens);

 private:
  std::vector<ACPHandoverEntry> full_entries_, compressed_entries_;
  int full_tokens_ = 0, compressed_tokens_ = 0;
  bool full_built_ = false, compressed_built_ = false;
};

// max(1, ceil(bytes / 4)) + 4.
int estimateACPHandoverTokens(const std::string& content);

std::vector<ACPHandoverTurn> groupACPHandoverTurns(const std::vector<Message>& messages);
std::vector<ACPHandoverEntry> selectACPHandoverEntries(const std::vector<Message>& messages,
                                                       int budget, int head, int tail);
std::string serializeAssistantForCompressedHandover(const Message& message);
std::string compressedMiddleTurnNote(int tool_calls, int tool_results, int thinking, int plans,
                                     int others);
std::string pluralizeCount(int count, const std::string& noun);
std::vector<ACPHistoryMessage> buildACPTextHistoryFromEntries(
    const std::vector<ACPHandoverEntry>& entries);

// Fails with "build ACP handover text history: chat is nil" without a chat.
base::Result<std::vector<ACPHistoryMessage>> buildACPHandoverTextHistory(const Chat* chat,
                                                                         int budget);

}  // namespace velmora::api
