// Chat attachment records: files a user attached to a chat, kept by the
// server under its attachments directory. An upload expires unless it is
// used in a message; its first use clears the expiry for good.
//
// Times are written by this repository as RFC 3339 UTC text with up to nine
// fraction digits. Expiry comparisons and ordering use a fixed-width key of
// that text, because the text itself does not sort as time within a second.
//
//   auto atts = NewChatAttachmentArtifactRepository(svc->db(), svc->rdb());
//   VM_RETURN_IF_ERROR(atts->Create(ctx, record));            // expires_at = now + 24h
//   VM_RETURN_IF_ERROR(atts->TouchLastUsed(ctx, chat, id, now));  // kept from now on
//   // Clean-up: remove the record first, and its file only when the record went.
//   for (auto& a : *atts->ListExpired(ctx, now, 25)) {
//     if (atts->DeleteExpired(ctx, a.chat_id, a.id, now)) remove_file(a.relative_path);
//   }
//
// Thread-safety: thread-safe; each statement is atomic on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time_text.h"
#include "storage/pool.h"

namespace velmora::storage {

struct ChatAttachmentArtifact {
  std::string id;
  std::string chat_id;
  std::string name;
  std::string mime_type;
  std::string storage_kind;   // "managed_file"
  std::string relative_path;  // below the attachments root
  int64_t size_bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
  base::TimePoint created_at;
  std::optional<base::TimePoint> last_used_at;
  std::optional<base::TimePoint> expires_at;  // absent: kept
};

class ChatAttachmentArtifactRepository {
 public:
  // Both pools are required (the in-memory mode passes one pool twice).
  ChatAttachmentArtifactRepository(std::shared_ptr<ConnectionPool> db,
                                   std::shared_ptr<ConnectionPool> rdb);

  // Inserts the record. Failure: "chat_attachment_artifact.Create(<id>): <cause>".
  base::Status Create(const base::Context& ctx, const ChatAttachmentArtifact& a);
  // The record with that id in that chat; ErrNotFound otherwise.
  base::Result<ChatAttachmentArtifact> GetByChatAndID(const base::Context& ctx,
                                                      std::string_view chat_id,
                                                      std::string_view id);
  // Records a use at `at` and clears the expiry; ErrNotFound when the record
  // is not in the chat (for example cleaned up meanwhile).
  base::Status TouchLastUsed(const base::Context& ctx, std::string_view chat_id,
                             std::string_view id, base::TimePoint at);
  // Records whose expiry is set and not after `now`, soonest expiry first; a
  // limit of 0 or below means 100.
  base::Result<std::vector<ChatAttachmentArtifact>> ListExpired(const base::Context& ctx,
                                                                base::TimePoint now, int limit);
  // Removes the record by chat and id; ErrNotFound when there is none.
  base::Status Delete(const base::Context& ctx, std::string_view chat_id, std::string_view id);
  // The clean-up's delete: removes the record only while it is still expired at
  // `now`, so a record used after it was listed stays. ErrNotFound when nothing
  // was removed; the caller removes the file only after success.
  base::Status DeleteExpired(const base::Context& ctx, std::string_view chat_id,
                             std::string_view id, base::TimePoint now);

 private:
  std::shared_ptr<ConnectionPool> db_;
  std::shared_ptr<ConnectionPool> rdb_;
};

// Stops the process when either pool is null (a wiring error at start-up).
std::unique_ptr<ChatAttachmentArtifactRepository> NewChatAttachmentArtifactRepository(
    std::shared_ptr<ConnectionPool> db, std::shared_ptr<ConnectionPool> rdb);

}  // namespace velmora::storage
