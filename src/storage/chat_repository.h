// Chats: one conversation inside a session, with its provider, optional
// workflow binding, fork origin and the resume checkpoint of its last
// completed turn. "Deleting" a chat archives it; restore clears the mark. Rows
// leave the table only with their workspace.
//
//   auto chats = NewChatRepository(svc->db(), svc->rdb());
//   Chat c{.id = "chat_" + base::NewULID(), .session_id = sid, .name = "Chat 1", ...};
//   VM_RETURN_IF_ERROR(chats->Create(ctx, c));
//   VM_RETURN_IF_ERROR(chats->TouchUpdatedAt(ctx, c.id, message_timestamp));
//   VM_RETURN_IF_ERROR(chats->Delete(ctx, c.id));   // archive; ErrNotFound when not live
//
// Thread-safety: thread-safe; writes are serialised by the single write connection.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/pool.h"

namespace velmora::storage {

// One row of `chats`. Optional fields are NULL in the table when absent (which
// differs from an empty text). Times are the stored RFC 3339 text.
struct Chat {
  std::string id;
  std::string session_id;
  std::string name;
  std::string provider_type;
  std::string provider_name;
  std::optional<std::string> model;
  std::optional<std::string> last_completed_message_id;
  std::string last_completed_provider_type;
  std::string last_completed_provider_name;
  std::optional<std::string> last_completed_provider_model;
  std::optional<std::string> last_completed_at;
  std::optional<std::string> last_completed_acp_session_id;
  std::optional<std::string> workflow_instance_id;
  std::optional<std::string> agent_name;
  std::string kind;
  std::optional<std::string> workflow_transport;
  std::optional<std::string> forked_from_id;
  std::optional<std::string> forked_at_message_id;
  int64_t fork_depth = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> archived_at;
};

class ChatRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  ChatRepository(std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

  // Inserts all columns. An empty kind becomes "regular" in `chat` itself; an
  // empty updated_at stores created_at (the record keeps its empty text).
  // Failure: "chat.Create(<id>): <cause>".
  base::Status Create(const base::Context& ctx, Chat& chat);

  // A live chat; ErrNotFound when unknown or archived.
  base::Result<Chat> GetByID(const base::Context& ctx, std::string_view id);
  // A chat whether archived or not; ErrNotFound when unknown.
  base::Result<Chat> GetByIDIncludingArchived(const base::Context& ctx, std::string_view id);
  // Live chats of a session, most recently updated first (the session's own
  // soft deletion is not checked).
  base::Result<std::vector<Chat>> ListBySession(const base::Context& ctx,
                                                std::string_view session_id);
  base::Result<int64_t> CountBySession(const base::Context& ctx, std::string_view session_id);
  // Live chats of the workspace's live sessions, most recently updated first.
  base::Result<std::vector<Chat>> ListByWorkspace(const base::Context& ctx,
                                                  std::string_view workspace_id);
  // Archived chats of the workspace's live sessions, most recently archived first.
  base::Result<std::vector<Chat>> ListArchivedByWorkspace(const base::Context& ctx,
                                                          std::string_view workspace_id);

  // The updates below touch live chats only and give ErrNotFound when no live
  // chat has the id. They are timed writes.
  base::Status TouchUpdatedAt(const base::Context& ctx, std::string_view id,
                              std::string_view updated_at);
  // Renames; only `chat.id` and `chat.name` are used.
  base::Status Update(const base::Context& ctx, const Chat& chat);
  // An absent model stores NULL (the provider's default).
  base::Status UpdateProvider(const base::Context& ctx, std::string_view id,
                              std::string_view provider_type, std::string_view provider_name,
                              const std::optional<std::string>& model);
  // Sets the six last_completed_* columns; absent values store NULL, but an
  // absent agent session keeps the stored one when `keep_acp_session` is set.
  base::Status UpdateResumeCheckpoint(const base::Context& ctx, std::string_view id,
                                      const std::optional<std::string>& message_id,
                                      std::string_view provider_type,
                                      std::string_view provider_name,
                                      const std::optional<std::string>& provider_model,
                                      const std::optional<std::string>& completed_at,
                                      const std::optional<std::string>& acp_session_id,
                                      bool keep_acp_session = false);
  // Sets only last_completed_acp_session_id, in one statement, so it never
  // races a checkpoint written from an older read.
  base::Status UpdateResumeACPSession(const base::Context& ctx, std::string_view id,
                                      const std::string& acp_session_id);
  // The chat's agent picks as stored text ("" when it picked nothing, also
  // for a chat written before picks were kept); ErrNotFound when the chat
  // is unknown or archived.
  base::Result<std::string> GetACPPicks(const base::Context& ctx, std::string_view id);
  // Replaces the chat's agent picks, in one statement; ErrNotFound when the
  // chat is unknown or archived. updated_at is not touched: a pick is no
  // activity of the chat's.
  base::Status UpdateACPPicks(const base::Context& ctx, std::string_view id,
                              const std::string& picks);
  base::Status UpdateWorkflowTransport(const base::Context& ctx, std::string_view id,
                                       const std::optional<std::string>& transport);

  // Archives a live chat with the current time (whole seconds, UTC); ErrNotFound
  // when unknown or already archived, so the first archive time is kept.
  base::Status Delete(const base::Context& ctx, std::string_view id);
  // Un-archives; ErrNotFound when unknown or live. updated_at is not touched.
  base::Status RestoreByID(const base::Context& ctx, std::string_view id);

  // Live forks of a chat, oldest first.
  base::Result<std::vector<Chat>> GetForks(const base::Context& ctx, std::string_view id);
  base::Result<int64_t> CountForks(const base::Context& ctx, std::string_view id);
  // Live fork counts of many chats: every distinct trimmed non-blank id is a key
  // (0 without forks). No ids: an empty map and no query. Large lists are
  // queried in batches so no statement passes SQLite's variable limit.
  base::Result<std::map<std::string, int64_t>> CountForksByChatIDs(
      const base::Context& ctx, const std::vector<std::string>& ids);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<ChatRepository> NewChatRepository(std::shared_ptr<ConnectionPool> db,
                                                  std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
