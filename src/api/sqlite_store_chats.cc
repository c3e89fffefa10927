// Chats and forks of the SQLite store: not built yet; every operation answers
// ErrNotImplemented.
#include "api/sqlite_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// The parameters stay unnamed because the body reads neither, so an empty, unknown or well-formed
// string gives the same outcome. The error travels inside the Result, and no Chat is built; a
// caller must check for failure before taking the value.
base::Result<Chat> SQLiteStore::GetChat(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChat"));
}
// Does not delegate to GetChat: it fails by itself and passes its own name to NotImplemented, so
// the two failures can be told apart.
base::Result<Chat> SQLiteStore::GetChatIncludingArchived(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChatIncludingArchived"));
}
base::Result<ChatMeta> SQLiteStore::GetChatMeta(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChatMeta"));
}
base::Result<ChatMeta> SQLiteStore::GetChatMetaIncludingArchived(const base::Context&,
                                                                 const std::string&) {
  return base::Fail(NotImplemented("GetChatMetaIncludingArchived"));
}
// Fails rather than returning an empty vector, so a caller can tell "could not list" from "there
// are no chats".
base::Result<std::vector<ChatSummary>> SQLiteStore::ListChats(const base::Context&,
                                                              const std::string&) {
  return base::Fail(NotImplemented("ListChats"));
}
base::Result<std::vector<ChatSummary>> SQLiteStore::ListChatsByWorkspace(const base::Context&,
                                                                         const std::string&) {
  return base::Fail(NotImplemented("ListChatsByWorkspace"));
}
base::Result<std::vector<ChatSummary>> SQLiteStore::ListArchivedChatsByWorkspace(
    const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("ListArchivedChatsByWorkspace"));
}
// A Status carries no value, so the failure is the whole answer. Nothing is changed before it
// returns, and repeating the call gives the same result.
base::Status SQLiteStore::DeleteChat(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeleteChat"));
}
base::Status SQLiteStore::RestoreChat(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("RestoreChat"));
}
base::Status SQLiteStore::UpdateChatTitle(const base::Context&, const std::string&,
                                          const std::string&) {
  return base::Fail(NotImplemented("UpdateChatTitle"));
}
// The three strings share one type, so the compiler cannot catch swapped arguments. The optional
// one keeps nullopt distinct from an empty string.
base::Status SQLiteStore::UpdateChatProvider(const base::Context&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::optional<std::string>&) {
  return base::Fail(NotImplemented("UpdateChatProvider"));
}
base::Status SQLiteStore::UpdateChatResumeCheckpoint(const base::Context&, const std::string&,
                                                     const ChatResumeCheckpoint&) {
  return base::Fail(NotImplemented("UpdateChatResumeCheckpoint"));
}
base::Status SQLiteStore::UpdateChatWorkflowTransport(const base::Context&, const std::string&,
                                                      const std::string&) {
  return base::Fail(NotImplemented("UpdateChatWorkflowTransport"));
}
// The count is wrapped in a Result, so a failure cannot be mistaken for a count of 0.
base::Result<int64_t> SQLiteStore::GetChatForkCount(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChatForkCount"));
}

}  // namespace velmora::api
