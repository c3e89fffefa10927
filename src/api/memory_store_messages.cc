// Messages of the in-memory store: not built yet; every operation answers
// ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Rejects message writes and reads alike, each with an error naming the method. AddMessage drops
// its message without storing it, so the reads have nothing to draw on and fail for any chat ID,
// whatever was passed in before.
base::Status MemoryStore::AddMessage(const base::Context&, const std::string&, const Message&) {
  return base::Fail(NotImplemented("AddMessage"));
}
base::Status MemoryStore::UpdateMessage(const base::Context&, const std::string&, const Message&) {
  return base::Fail(NotImplemented("UpdateMessage"));
}
base::Status MemoryStore::SetMessageTurnDuration(const base::Context&, const std::string&,
                                                 const std::string&, int64_t) {
  return base::Fail(NotImplemented("SetMessageTurnDuration"));
}
// The result is an error rather than an empty string, so a caller need not test for an empty ID to
// notice the failure.
base::Result<std::string> MemoryStore::GetAssistantMessageIDForTurn(const base::Context&,
                                                                    const std::string&,
                                                                    const std::string&) {
  return base::Fail(NotImplemented("GetAssistantMessageIDForTurn"));
}
base::Result<std::vector<Message>> MemoryStore::GetMessages(const base::Context&,
                                                            const std::string&) {
  return base::Fail(NotImplemented("GetMessages"));
}
// The bool sits inside a Result, so there are three outcomes for a caller to handle: true, false
// and failure. This body gives the third, which must not be read as false.
base::Result<bool> MemoryStore::HasMessages(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("HasMessages"));
}

}  // namespace velmora::api
