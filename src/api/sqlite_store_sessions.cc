// Sessions of the SQLite store: not built yet; every operation answers
// ErrNotImplemented.
#include "api/sqlite_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Seven strings follow the context, all of one type, so two swapped arguments still compile. Check
// their order against the declaration when naming them or adding a call.
base::Result<Session> SQLiteStore::CreateSessionForWorkspaceProjectWithKind(
    const base::Context&, const std::string&, const std::string&, const std::string&,
    const std::string&, const std::string&, const std::string&, const std::string&, int64_t) {
  return base::Fail(NotImplemented("CreateSessionForWorkspaceProjectWithKind"));
}
base::Result<Session> SQLiteStore::GetSession(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetSession"));
}
base::Result<Session> SQLiteStore::GetLastSession(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetLastSession"));
}
// The options are not examined, so no filter or limit in them can alter the outcome.
base::Result<std::vector<Session>> SQLiteStore::ListSessions(const base::Context&,
                                                             const std::string&,
                                                             const ListSessionsOptions&) {
  return base::Fail(NotImplemented("ListSessions"));
}
// The nested type separates three cases: the lookup failed, it succeeded with nullopt, or it
// succeeded with a Session. Only the first occurs here.
base::Result<std::optional<Session>> SQLiteStore::FindDefaultSession(const base::Context&,
                                                                     const std::string&,
                                                                     const std::string&) {
  return base::Fail(NotImplemented("FindDefaultSession"));
}
// No counter is read or advanced, so a failed call uses up no sequence number.
base::Result<int64_t> SQLiteStore::ReserveNextWorktreeSequence(const base::Context&,
                                                               const std::string&, int64_t) {
  return base::Fail(NotImplemented("ReserveNextWorktreeSequence"));
}
base::Status SQLiteStore::SoftDeleteSession(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("SoftDeleteSession"));
}
// A plain bool has no room for an error, so this answers false for every string without calling
// NotImplemented. To tell "absent" from "failed", a caller needs a method that returns a Result,
// such as GetSession.
bool SQLiteStore::SessionExists(const base::Context&, const std::string&) { return false; }
// Fails instead of giving an empty list, which would read as "no session is authorized".
base::Result<std::vector<Session>> SQLiteStore::ListAuthorizedSessions(const base::Context&,
                                                                       const std::string&,
                                                                       const std::string&,
                                                                       const std::string&,
                                                                       const ListSessionsOptions&) {
  return base::Fail(NotImplemented("ListAuthorizedSessions"));
}

}  // namespace velmora::api
