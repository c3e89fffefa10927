// Chats and forks of the in-memory store: not built yet; every operation answers
// ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Answers each chat call with a failure made in two steps: NotImplemented builds an error from the
// method's own name, and base::Fail wraps it in a form that converts to either base::Result<T> or
// base::Status. Parameters are unnamed because no body reads them, so empty, unknown and
// well-formed IDs get the same answer. No state is read or changed, so the calls need no order and
// none affects a later one. The name is a hand-written literal, so it has to be changed together
// with the method on a rename.
base::Result<Chat> MemoryStore::GetChat(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChat"));
}
// Fails just as GetChat does, so the pair can't be used to tell an archived chat from a missing
// one. Only the name inside the error differs.
base::Result<Chat> MemoryStore::GetChatIncludingArchived(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChatIncludingArchived"));
}
base::Result<ChatMeta> MemoryStore::GetChatMeta(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChatMeta"));
}
base::Result<ChatMeta> MemoryStore::GetChatMetaIncludingArchived(const base::Context&,
                                                                 const std::string&) {
  return base::Fail(NotImplemented("GetChatMetaIncludingArchived"));
}
// The failure is not an empty vector: a caller has to check the result before reading the list,
// and must not take it to mean that there are no chats.
base::Result<std::vector<ChatSummary>> MemoryStore::ListChats(const base::Context&,
                                                              const std::string&) {
  return base::Fail(NotImplemented("ListChats"));
}
base::Result<std::vector<ChatSummary>> MemoryStore::ListChatsByWorkspace(const base::Context&,
                                                                         const std::string&) {
  return base::Fail(NotImplemented("ListChatsByWorkspace"));
}
base::Result<std::vector<ChatSummary>> MemoryStore::ListArchivedChatsByWorkspace(
    const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("ListArchivedChatsByWorkspace"));
}
// Nothing is removed or marked here, so the failed status means that the delete did not take
// place. Repeating the call gives the same answer.
base::Status MemoryStore::DeleteChat(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeleteChat"));
}
base::Status MemoryStore::RestoreChat(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("RestoreChat"));
}
base::Status MemoryStore::UpdateChatTitle(const base::Context&, const std::string&,
                                          const std::string&) {
  return base::Fail(NotImplemented("UpdateChatTitle"));
}
// The optional argument makes no difference: std::nullopt and a present value both end in the same
// failure, as neither is looked at.
base::Status MemoryStore::UpdateChatProvider(const base::Context&, const std::string&,
                                             const std::string&, const std::string&,
                                             const std::optional<std::string>&) {
  return base::Fail(NotImplemented("UpdateChatProvider"));
}
base::Status MemoryStore::UpdateChatResumeCheckpoint(const base::Context&, const std::string&,
                                                     const ChatResumeCheckpoint&) {
  return base::Fail(NotImplemented("UpdateChatResumeCheckpoint"));
}
base::Status MemoryStore::UpdateChatWorkflowTransport(const base::Context&, const std::string&,
                                                      const std::string&) {
  return base::Fail(NotImplemented("UpdateChatWorkflowTransport"));
}
// The count comes back as an error rather than 0, so a chat without forks can't be confused with a
// count that was not taken.
base::Result<int64_t> MemoryStore::GetChatForkCount(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("GetChatForkCount"));
}

// No Chat is produced on this path, so a caller gets no new ID to hand to the other chat calls.
base::Result<Chat> MemoryStore::CreateChat(const base::Context&,
                                           const store_interface::CreateChatRequest&) {
  return base::Fail(NotImplemented("CreateChat"));
}
base::Result<store_interface::ChatScratchPad> MemoryStore::GetChatScratchPad(
    const base::Context&, const std::string&, const std::string&) {
  return base::Fail(NotImplemented("GetChatScratchPad"));
}
base::Result<store_interface::ChatScratchPad> MemoryStore::UpdateChatScratchPad(
    const base::Context&, const std::string&, const std::string&, const std::string&) {
  return base::Fail(NotImplemented("UpdateChatScratchPad"));
}
base::Status MemoryStore::AddChatProviderEvent(const base::Context&,
                                               const store_interface::ChatProviderEvent&) {
  return base::Fail(NotImplemented("AddChatProviderEvent"));
}
base::Result<store_interface::ChatAttachmentArtifact> MemoryStore::CreateChatAttachmentArtifact(
    const base::Context&, const store_interface::ChatAttachmentArtifact&) {
  return base::Fail(NotImplemented("CreateChatAttachmentArtifact"));
}
base::Result<store_interface::ChatAttachmentArtifact> MemoryStore::GetChatAttachmentArtifact(
    const base::Context&, const std::string&, const std::string&) {
  return base::Fail(NotImplemented("GetChatAttachmentArtifact"));
}
base::Status MemoryStore::TouchChatAttachmentArtifact(const base::Context&, const std::string&,
                                                      const std::string&, store_interface::Time) {
  return base::Fail(NotImplemented("TouchChatAttachmentArtifact"));
}
// The time and the int are both ignored, so zero or a negative int fails in the same way as a
// positive one. A cleanup loop that runs until the list is empty has to stop on the error, because
// an empty list is never returned.
base::Result<std::vector<store_interface::ChatAttachmentArtifact>>
MemoryStore::ListExpiredChatAttachmentArtifacts(const base::Context&, store_interface::Time, int) {
  return base::Fail(NotImplemented("ListExpiredChatAttachmentArtifacts"));
}
base::Status MemoryStore::DeleteChatAttachmentArtifact(const base::Context&, const std::string&,
                                                       const std::string&) {
  return base::Fail(NotImplemented("DeleteChatAttachmentArtifact"));
}

}  // namespace velmora::api
