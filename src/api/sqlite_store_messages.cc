// Messages of the SQLite store: not built yet; every operation answers
// ErrNotImplemented.
#include "api/sqlite_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// The Message arrives by const reference and is neither read nor copied, so the caller's object is
// unchanged after the failure.
base::Status SQLiteStore::AddMessage(const base::Context&, const std::string&, const Message&) {
  return base::Fail(NotImplemented("AddMessage"));
}
base::Status SQLiteStore::UpdateMessage(const base::Context&, const std::string&, const Message&) {
  return base::Fail(NotImplemented("UpdateMessage"));
}
// The int64_t is not range-checked: zero and negative values get the same failure as positive
// ones.
base::Status SQLiteStore::SetMessageTurnDuration(const base::Context&, const std::string&,
                                                 const std::string&, int64_t) {
  return base::Fail(NotImplemented("SetMessageTurnDuration"));
}
// Failure is separate from an empty string, so callers need no special "no id" value to detect it.
base::Result<std::string> SQLiteStore::GetAssistantMessageIDForTurn(const base::Context&,
                                                                    const std::string&,
                                                                    const std::string&) {
  return base::Fail(NotImplemented("GetAssistantMessageIDForTurn"));
}
base::Result<std::vector<Message>> SQLiteStore::GetMessages(const base::Context&,
                                                            const std::string&) {
  return base::Fail(NotImplemented("GetMessages"));
}
// Result<bool> has three outcomes: true, false and failed. Test for failure first, or it may be
// read as "no messages".
base::Result<bool> SQLiteStore::HasMessages(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("HasMessages"));
}

}  // namespace velmora::api
