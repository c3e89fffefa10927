// Chat provider events and chat scratch pads: two small per-chat records.
//
// Provider events are an append-only log of what happened to the provider
// answering a chat (a turn completed, an agent process stopped, a runner
// report); nothing reads them back here. A scratch pad is one free-text note
// per chat and user, read and replaced whole.
//
//   auto events = NewChatProviderEventRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(events->Create(ctx, ChatProviderEvent{.id = "cpe_" + base::NewULID(),
//   ...})); auto pads = NewChatScratchPadRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(pads->Upsert(ctx, ChatScratchPad{chat_id, user_id, text, created, now}));
//
// Thread-safety: both repositories are thread-safe; Upsert is one atomic statement.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

struct ChatProviderEvent {
  std::string id;
  std::string chat_id;
  std::optional<std::string> message_id;
  std::string event_type;
  std::string provider_type;
  std::string provider_name;
  std::string provider_model;
  std::string process_id;      // "" when none
  std::string acp_session_id;  // "" when none
  std::string metadata;        // a JSON object as text
  std::string created_at;
};

class ChatProviderEventRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  ChatProviderEventRepository(std::shared_ptr<ConnectionPool> db,
                              std::shared_ptr<ConnectionPool> rdb);

  // Appends the event as given. Failure: "chat_provider_event.Create(<id>): <cause>".
  base::Status Create(const base::Context& ctx, const ChatProviderEvent& e);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

struct ChatScratchPad {
  std::string chat_id;
  std::string user_id;  // "" for pads stored before pads were per user
  std::string content;
  std::string created_at;
  std::string updated_at;
};

class ChatScratchPadRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  ChatScratchPadRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // The pad of that chat and user; ErrNotFound when there is none.
  base::Result<ChatScratchPad> GetByChatIDAndUserID(const base::Context& ctx,
                                                    std::string_view chat_id,
                                                    std::string_view user_id);
  // Inserts the pad whole, or replaces content and updated_at of the existing
  // one (its created_at stays). Content with a NUL or over 100000 characters
  // fails the table's check. Failure: "chatScratchPad.Upsert(<chat>/<user>): <cause>".
  base::Status Upsert(const base::Context& ctx, const ChatScratchPad& pad);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Both stop the process when either pool is null (a wiring error at start-up).
std::unique_ptr<ChatProviderEventRepository> NewChatProviderEventRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);
std::unique_ptr<ChatScratchPadRepository> NewChatScratchPadRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
