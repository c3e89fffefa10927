// Messages: the stored entries of a chat (user prompts, assistant answers with
// their parts JSON, system, tool and info messages), and the turn-based
// history pages read from them.
//
// Every list of a chat's messages is in (timestamp, rowid) order: timestamps
// have whole seconds, so messages of one turn often share one, and the rowid
// keeps them in insertion order. The JSON columns (parts, attachments) are
// stored as given and never interpreted.
//
//   auto messages = NewMessageRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(messages->Create(ctx, Message{.id = id, .chat_id = chat, .role = "user",
//                                                    .content = text, .timestamp = now}));
//   VM_ASSIGN_OR_RETURN(MessageHistoryPage page,
//                       messages->ListByChatTurns(ctx, chat, 20, /*before_message_id=*/""));
//
//   // Inside another write transaction:
//   VM_RETURN_IF_ERROR(insertMessage(tx, user_message));
//
// Thread-safety: thread-safe; writes are serialised by the single write
// connection, and of two writers of one message the later Update wins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "storage/pool.h"

namespace velmora::storage {

// A role outside "user", "assistant", "system", "tool" and "info".
inline const base::Error ErrInvalidMessageRole = base::Error::New("invalid message role");
// A history cursor that names no turn boundary of the chat.
inline const base::Error ErrInvalidHistoryCursor = base::Error::New("invalid history cursor");

// One row of `messages`. Optional fields are NULL in the table when absent.
struct Message {
  std::string id;
  std::string chat_id;
  std::optional<std::string> turn_id;
  std::string role;
  std::string content;
  std::string provider_type;
  std::string provider_name;
  std::string timestamp;
  std::optional<std::string> tool_calls;   // the parts as one JSON array
  std::optional<std::string> attachments;  // JSON array of attachment metadata
  std::optional<std::string> model;
  bool interrupted = false;
  std::optional<int64_t> turn_duration_ms;
  int compaction_version = 0;
  std::optional<int64_t> original_tool_calls_bytes;
  std::optional<base::TimePoint> compacted_at;
};

// The messages of the newest turns before a cursor, oldest first.
struct MessageHistoryPage {
  std::vector<Message> messages;
  bool has_more = false;               // older turns exist before this page
  std::string next_before_message_id;  // the cursor of the next older page; "" when none
};

// True for the five roles the table accepts.
bool IsValidMessageRole(std::string_view role);

// A message's text and parts where the caller holds them: a write given
// them binds them there instead of the row's own (which it ignores), so a
// long answer is not copied into the row first.
struct MessageText {
  std::string_view content;
  const std::optional<std::string>& tool_calls;
};

// Inserts `m` on `ex` (the write connection or an open write transaction).
// A role outside the valid set fails at once, before any SQL, with
// "message.Create(<id>): invalid message role: <role>" (ErrInvalidMessageRole
// in the chain); a statement failure is "message.Create(<id>): <cause>".
// Not timed: the caller times its own write or transaction.
base::Status insertMessage(Executor& ex, const Message& m);
base::Status insertMessage(Executor& ex, const Message& m, const MessageText& text);

// Overwrites the mutable columns of message `m.id` on `ex`. An absent turn id
// or turn duration keeps the stored value; every other absent optional becomes
// NULL. Role, timestamp and chat never change. ErrNotFound when no row has the
// id; a statement failure is "message.Update(<id>): <cause>".
base::Status updateMessage(Executor& ex, const Message& m);
base::Status updateMessage(Executor& ex, const Message& m, const MessageText& text);

class MessageRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  MessageRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Timed insertMessage on the write connection.
  base::Status Create(const base::Context& ctx, const Message& m);
  base::Status Create(const base::Context& ctx, const Message& m, const MessageText& text);
  // By id alone; ErrNotFound when unknown.
  base::Result<Message> GetByID(const base::Context& ctx, std::string_view id);
  // The chat's messages in (timestamp, rowid) order.
  base::Result<std::vector<Message>> ListByChat(const base::Context& ctx, std::string_view chat_id);
  base::Result<int64_t> CountByChat(const base::Context& ctx, std::string_view chat_id);
  base::Result<bool> HasByChat(const base::Context& ctx, std::string_view chat_id);
  // The chat's messages up to and including `message_id`, in (timestamp, rowid)
  // order: what a fork at that message copies. Messages stored after the target
  // in the same second are not included. ErrNotFound when the message is not
  // in the chat.
  base::Result<std::vector<Message>> ListByChatUntilMessage(const base::Context& ctx,
                                                            std::string_view chat_id,
                                                            std::string_view message_id);
  // Timed updateMessage on the write connection.
  base::Status Update(const base::Context& ctx, const Message& m);
  base::Status Update(const base::Context& ctx, const Message& m, const MessageText& text);
  // Stores the turn's duration (negative becomes 0); ErrNotFound when the
  // message is not in the chat. Timed.
  base::Status SetTurnDuration(const base::Context& ctx, std::string_view chat_id,
                               std::string_view message_id, int64_t duration_ms);
  // ErrNotFound when no row had the id. Git activity rows go with it; provider
  // events keep their row with the message reference cleared.
  base::Status Delete(const base::Context& ctx, std::string_view id);
  // The newest assistant message of a turn (greatest timestamp, then greatest
  // id); ErrNotFound when the turn has none.
  base::Result<std::string> AssistantIDForTurn(const base::Context& ctx, std::string_view chat_id,
                                               std::string_view turn_id);

  // The messages of the newest `turns` turns (1..100) before the turn boundary
  // `before_message_id` ("" for the newest page). A turn is never split: all
  // its messages come with the page holding its first message. The three reads
  // share one read transaction, so they see one snapshot. A cursor that is not
  // a turn boundary of the chat fails with ErrInvalidHistoryCursor.
  base::Result<MessageHistoryPage> ListByChatTurns(const base::Context& ctx,
                                                   std::string_view chat_id, int turns,
                                                   std::string_view before_message_id);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<MessageRepository> NewMessageRepository(std::shared_ptr<ConnectionPool> db,
                                                        std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
