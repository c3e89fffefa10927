// ForkStore: the chat fork operations of the store.
//
//   VM_ASSIGN_OR_RETURN(int64_t forks, store.GetChatForkCount(ctx, chat_id));
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::store_interface {

class ForkStore {
 public:
  virtual ~ForkStore() = default;

  // The number of forks made from the chat.
  virtual base::Result<int64_t> GetChatForkCount(const base::Context& ctx,
                                                 const std::string& chat_id) = 0;
};

}  // namespace velmora::store_interface
