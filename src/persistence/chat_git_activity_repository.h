// Chat git activity as the areas read it: per stored message, the files it
// changed with their inserted and deleted line counts, a chat's totals, and
// the repository port over them.
//
//   VM_RETURN_IF_ERROR(git->ReplaceForMessage(ctx, msg_id, chat_id,
//                                             {{.path = "a.cc", .insertions = 3}}));
//   VM_ASSIGN_OR_RETURN(ChatGitActivitySummary s, git->SummarizeByChat(ctx, chat_id));
//
// The SQLite repository (storage/chat_git_activity_repository.h) implements
// the port.
//
// Thread-safety: implementations are thread-safe. Readers see the last
// committed list of each message, never a half-replaced one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {

struct ChatGitActivityEntry {
  std::string path;                   // as given, not normalised
  std::optional<int64_t> insertions;  // absent: unknown
  std::optional<int64_t> deletions;
};

struct ChatGitActivitySummary {
  int64_t files_changed = 0;  // distinct paths
  int64_t insertions = 0;     // sum of the known counts
  int64_t deletions = 0;
  bool line_metrics_available = false;  // some entry has a known count
};

class ChatGitActivityRepository {
 public:
  virtual ~ChatGitActivityRepository() = default;

  // Makes the message's rows exactly `entries` (empty paths skipped) in one
  // write transaction; a failure leaves the previous rows. A busy database is
  // retried: at most 3 attempts, each busy failure followed by a 50 ms pause,
  // then "chat_git_activity.ReplaceForMessage(<id>): SQLITE_BUSY after 3
  // attempts: <last error>". Other errors, and a context that ends, stop at once.
  virtual base::Status ReplaceForMessage(const base::Context& ctx, std::string_view message_id,
                                         std::string_view chat_id,
                                         const std::vector<ChatGitActivityEntry>& entries) = 0;
  // Every row of the chat, by path (one entry per message that changed a path).
  virtual base::Result<std::vector<ChatGitActivityEntry>> ListByChat(const base::Context& ctx,
                                                                     std::string_view chat_id) = 0;
  // The chat's totals; all zeros and false without rows.
  virtual base::Result<ChatGitActivitySummary> SummarizeByChat(const base::Context& ctx,
                                                               std::string_view chat_id) = 0;
};

}  // namespace velmora::persistence
