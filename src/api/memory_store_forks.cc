// Chat forks of the in-memory store: not built yet; every operation answers
// ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Turns fork creation, fork listing and lineage lookup into failures that carry the called
// method's name. The three methods share no state, so a ForkChat call leaves nothing behind for
// GetChatForks or GetChatLineage to find, and the request and IDs go unread.
base::Result<store_interface::ForkChatResponse> MemoryStore::ForkChat(
    const base::Context&, const std::string&, const store_interface::ForkChatRequest&) {
  return base::Fail(NotImplemented("ForkChat"));
}
// A chat with no forks and an unknown chat look alike here: both give an error, not an empty
// response.
base::Result<store_interface::ChatForksResponse> MemoryStore::GetChatForks(const base::Context&,
                                                                           const std::string&) {
  return base::Fail(NotImplemented("GetChatForks"));
}
base::Result<store_interface::ChatLineageResponse> MemoryStore::GetChatLineage(const base::Context&,
                                                                               const std::string&) {
  return base::Fail(NotImplemented("GetChatLineage"));
}

}  // namespace velmora::api
