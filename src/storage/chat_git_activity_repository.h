// Chat git activity: per stored message, the files it changed with their
// inserted and deleted line counts, and a chat's totals.
//
//   auto git = NewChatGitActivityRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(git->ReplaceForMessage(ctx, msg_id, chat_id,
//                                             {{.path = "a.cc", .insertions = 3}}));
//   VM_ASSIGN_OR_RETURN(ChatGitActivitySummary s, git->SummarizeByChat(ctx, chat_id));
//
// Thread-safety: thread-safe. Readers see the last committed list of each
// message, never a half-replaced one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "persistence/chat_git_activity_repository.h"
#include "storage/pool.h"

namespace velmora::storage {

// The records and the port the areas use live in
// persistence/chat_git_activity_repository.h.
using persistence::ChatGitActivityEntry;
using persistence::ChatGitActivitySummary;

class ChatGitActivityRepository final : public persistence::ChatGitActivityRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  ChatGitActivityRepository(std::shared_ptr<ConnectionPool> db,
                            std::shared_ptr<ConnectionPool> rdb);

  // Makes the message's rows exactly `entries` (empty paths skipped) in one
  // write transaction; a failure leaves the previous rows. A busy database is
  // retried: at most 3 attempts, each busy failure followed by a 50 ms pause,
  // then "chat_git_activity.ReplaceForMessage(<id>): SQLITE_BUSY after 3
  // attempts: <last error>". Other errors, and a context that ends, stop at once.
  base::Status ReplaceForMessage(const base::Context& ctx, std::string_view message_id,
                                 std::string_view chat_id,
                                 const std::vector<ChatGitActivityEntry>& entries) override;
  // Every row of the chat, by path (one entry per message that changed a path).
  base::Result<std::vector<ChatGitActivityEntry>> ListByChat(const base::Context& ctx,
                                                             std::string_view chat_id) override;
  // The chat's totals; all zeros and false without rows.
  base::Result<ChatGitActivitySummary> SummarizeByChat(const base::Context& ctx,
                                                       std::string_view chat_id) override;

 private:
  base::Status replaceForMessageOnce(const base::Context& ctx, std::string_view message_id,
                                     std::string_view chat_id,
                                     const std::vector<ChatGitActivityEntry>& entries, int attempt);

  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<ChatGitActivityRepository> NewChatGitActivityRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
