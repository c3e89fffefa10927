// MessageStore: the message operations of the store.
//
//   Message m;
//   m.role = "user";
//   m.content = "hi";
//   VM_RETURN_IF_ERROR(store.AddMessage(ctx, chat_id, m));
//   VM_ASSIGN_OR_RETURN(auto all, store.GetMessages(ctx, chat_id));
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class MessageStore {
 public:
  virtual ~MessageStore() = default;

  // Stores a new message of the chat (a new "msg_" id when it has none).
  virtual base::Status AddMessage(const base::Context& ctx, const std::string& chat_id,
                                  const Message& message) = 0;
  // Replaces a stored message of the chat.
  virtual base::Status UpdateMessage(const base::Context& ctx, const std::string& chat_id,
                                     const Message& message) = 0;
  virtual base::Status SetMessageTurnDuration(const base::Context& ctx, const std::string& chat_id,
                                              const std::string& message_id,
                                              int64_t duration_ms) = 0;
  // The id of the newest assistant message of the chat and turn.
  virtual base::Result<std::string> GetAssistantMessageIDForTurn(const base::Context& ctx,
                                                                 const std::string& chat_id,
                                                                 const std::string& turn_id) = 0;
  // The chat's messages in order.
  virtual base::Result<std::vector<Message>> GetMessages(const base::Context& ctx,
                                                         const std::string& chat_id) = 0;
  virtual base::Result<bool> HasMessages(const base::Context& ctx, const std::string& chat_id) = 0;
};

}  // namespace velmora::api
