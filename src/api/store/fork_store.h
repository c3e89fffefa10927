// ForkStore: the chat fork operations of the store.
//
//   VM_ASSIGN_OR_RETURN(int64_t forks, store.GetChatForkCount(ctx, chat_id));
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "api/store/chat_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

// The fork point is not a message of the source chat. Its text names both:
// "message <id> not found in chat <id>".
inline const base::Error ErrForkMessageNotFound = base::Error::New("fork message not found");
inline base::Error forkMessageNotFound(const std::string& message_id, const std::string& chat_id) {
  return base::Error::WithCause("message " + message_id + " not found in chat " + chat_id,
                                ErrForkMessageNotFound);
}

class ForkStore {
 public:
  virtual ~ForkStore() = default;

  // A new chat holding a copy of the source's history up to the message.
  // Missing or archived source: ErrNotFound; a message outside the source
  // chat: ErrForkMessageNotFound (not ErrNotFound). All or
  // nothing: a failure leaves no chat and no message behind.
  virtual base::Result<ForkChatResponse> ForkChat(const base::Context& ctx,
                                                  const std::string& source_chat_id,
                                                  const ForkChatRequest& request) = 0;
  // The chat's live forks, oldest first.
  virtual base::Result<ChatForksResponse> GetChatForks(const base::Context& ctx,
                                                       const std::string& chat_id) = 0;
  // The chat's parent (if a fork), its forks and its depth.
  virtual base::Result<ChatLineageResponse> GetChatLineage(const base::Context& ctx,
                                                           const std::string& chat_id) = 0;
  // The number of forks made from the chat.
  virtual base::Result<int64_t> GetChatForkCount(const base::Context& ctx,
                                                 const std::string& chat_id) = 0;
};

}  // namespace velmora::api
