// ChatStore: the chat operations of the store.
//
//   VM_ASSIGN_OR_RETURN(Chat chat, store.GetChat(ctx, chat_id));   // with messages
//   VM_ASSIGN_OR_RETURN(auto rows, store.ListChats(ctx, session_id));
//
// Archived chats are "not found" except through the IncludingArchived reads;
// DeleteChat archives, RestoreChat un-archives.
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/store/chat_records.h"
#include "api/store/records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::persistence {
class ChatGitActivityRepository;
}

namespace velmora::api {

// What a chat last completed, used to resume an agent session (not in JSON).
struct ChatResumeCheckpoint {
  std::optional<std::string> message_id;
  std::string provider_type;
  std::string provider_name;
  std::optional<std::string> provider_model;
  Time completed_at;  // zero means unknown
  std::optional<std::string> acp_session_id;
  // How the write treats the agent session. A turn's end and the runner's
  // checkpoint of its agent session arrive on two tasks, so neither may
  // write back a value it read before the other's write.
  enum class ACPSessionWrite {
    kReplace,         // acp_session_id as given; absent clears it
    kKeepWhenAbsent,  // absent keeps the stored one
    kSessionOnly,     // only the agent session changes
  };
  ACPSessionWrite acp_session_write = ACPSessionWrite::kReplace;
};

class ChatStore {
 public:
  virtual ~ChatStore() = default;

  virtual base::Result<Chat> GetChat(const base::Context& ctx, const std::string& chat_id) = 0;
  virtual base::Result<Chat> GetChatIncludingArchived(const base::Context& ctx,
                                                      const std::string& chat_id) = 0;
  // One page of the live chat's history: the `turns` (1..100) newest turns
  // before the cursor `before` ("" for the newest page), with `history` set.
  // A bad cursor or turn count is ErrInvalidHistoryPagination, checked before
  // the chat is looked up.
  virtual base::Result<Chat> GetChatHistory(const base::Context& ctx, const std::string& chat_id,
                                            int turns, const std::string& before) = 0;
  virtual base::Result<ChatMeta> GetChatMeta(const base::Context& ctx,
                                             const std::string& chat_id) = 0;
  virtual base::Result<ChatMeta> GetChatMetaIncludingArchived(const base::Context& ctx,
                                                              const std::string& chat_id) = 0;
  virtual base::Result<std::vector<ChatSummary>> ListChats(const base::Context& ctx,
                                                           const std::string& session_id) = 0;
  virtual base::Result<std::vector<ChatSummary>> ListChatsByWorkspace(
      const base::Context& ctx, const std::string& workspace_id) = 0;
  virtual base::Result<std::vector<ChatSummary>> ListArchivedChatsByWorkspace(
      const base::Context& ctx, const std::string& workspace_id) = 0;
  // Archives the chat.
  virtual base::Status DeleteChat(const base::Context& ctx, const std::string& chat_id) = 0;
  // Un-archives the chat.
  virtual base::Status RestoreChat(const base::Context& ctx, const std::string& chat_id) = 0;
  virtual base::Status UpdateChatTitle(const base::Context& ctx, const std::string& chat_id,
                                       const std::string& title) = 0;
  virtual base::Status UpdateChatProvider(const base::Context& ctx, const std::string& chat_id,
                                          const std::string& provider_type,
                                          const std::string& provider_name,
                                          const std::optional<std::string>& model) = 0;
  virtual base::Status UpdateChatResumeCheckpoint(const base::Context& ctx,
                                                  const std::string& chat_id,
                                                  const ChatResumeCheckpoint& checkpoint) = 0;
  virtual base::Status UpdateChatWorkflowTransport(const base::Context& ctx,
                                                   const std::string& chat_id,
                                                   const std::string& transport) = 0;
  // A new chat in a live session (no messages). A missing session fails with
  // "session <id>: <cause>" around the storage error.
  virtual base::Result<Chat> CreateChat(const base::Context& ctx,
                                        const CreateChatRequest& request) = 0;
  // The user's pad; a user who never wrote gets empty content with the chat's
  // own times.
  virtual base::Result<ChatScratchPad> GetChatScratchPad(const base::Context& ctx,
                                                         const std::string& chat_id,
                                                         const std::string& user_id) = 0;
  // Validates, then stores the user's pad (its creation time is kept).
  virtual base::Result<ChatScratchPad> UpdateChatScratchPad(const base::Context& ctx,
                                                            const std::string& chat_id,
                                                            const std::string& user_id,
                                                            const std::string& content) = 0;
  // Appends one provider event.
  virtual base::Status AddChatProviderEvent(const base::Context& ctx,
                                            const ChatProviderEvent& event) = 0;
  // Inserts the record, filling a blank id and a zero creation time.
  virtual base::Result<ChatAttachmentArtifact> CreateChatAttachmentArtifact(
      const base::Context& ctx, const ChatAttachmentArtifact& artifact) = 0;
  virtual base::Result<ChatAttachmentArtifact> GetChatAttachmentArtifact(
      const base::Context& ctx, const std::string& chat_id, const std::string& artifact_id) = 0;
  // Records a use and clears the expiry.
  virtual base::Status TouchChatAttachmentArtifact(const base::Context& ctx,
                                                   const std::string& chat_id,
                                                   const std::string& artifact_id, Time at) = 0;
  // Records expired at `now`, soonest first; a limit of 0 or below means 100.
  virtual base::Result<std::vector<ChatAttachmentArtifact>> ListExpiredChatAttachmentArtifacts(
      const base::Context& ctx, Time now, int limit) = 0;
  virtual base::Status DeleteChatAttachmentArtifact(const base::Context& ctx,
                                                    const std::string& chat_id,
                                                    const std::string& artifact_id) = 0;
  // The per-message git activity repository; null when the store has none
  // (the in-memory store).
  virtual persistence::ChatGitActivityRepository* ChatGitActivityRepository() = 0;
};

}  // namespace velmora::api
