// Sessions of the in-memory store: not built yet; every operation answers
// ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Answers session calls with an error naming the method, apart from SessionExists, whose plain
// bool can't carry one. CreateSessionForWorkspaceProjectWithKind takes seven strings in a row that
// the compiler can't tell apart, so callers have to mind their order even though none is read
// here.
base::Result<Session> MemoryStore::CreateSessionForWorkspaceProjectWithKind(
    const base::Context&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::string&, const std::string&, const std::string&, int64_t) {
  return base::Fail(NotImplemented("CreateSessionForWorkspaceProjectWithKind"));
}
base::Result<Session> MemoryStore::GetSession(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetSession"));
}
base::Result<Session> MemoryStore::GetLastSession(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetLastSession"));
}
base::Result<std::vector<Session>> MemoryStore::ListSessions(const base::Context&,
                                                             const std::string&,
                                                             const ListSessionsOptions&) {
  return base::Fail(NotImplemented("ListSessions"));
}
// An empty optional inside a successful result would mean that no default session was found. This
// returns a failed result instead, so check the result before the optional.
base::Result<std::optional<Session>> MemoryStore::FindDefaultSession(const base::Context&,
                                                                     const std::string&,
                                                                     const std::string&) {
  return base::Fail(NotImplemented("FindDefaultSession"));
}
// No number is reserved and no counter moves, so repeated calls can't use up sequence values.
base::Result<int64_t> MemoryStore::ReserveNextWorktreeSequence(const base::Context&,
                                                               const std::string&, int64_t) {
  return base::Fail(NotImplemented("ReserveNextWorktreeSequence"));
}
base::Status MemoryStore::SoftDeleteSession(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("SoftDeleteSession"));
}
// With no room for an error in a bool, the answer is false for any ID, which looks the same to a
// caller as a session that isn't there.
bool MemoryStore::SessionExists(const base::Context&, const std::string&) { return false; }

}  // namespace velmora::api
