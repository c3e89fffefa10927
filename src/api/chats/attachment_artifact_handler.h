// AttachmentArtifactHandler: the managed attachment files of chats. It
// stores uploads (and, when switched on, copies of host files) under the
// attachments root, one private directory per artifact, serves previews of
// images and text, resolves artifact ids for the turn pipeline (also those
// of a fork ancestor that the chat's history names), and removes artifacts
// that nobody used within a day of their upload.
//
//   auto attachments = NewAttachmentArtifactHandler(store, root, nullptr, logger,
//                                                   config.allow_local_attachment_path_copy);
//   for (auto& [name, h] : attachments->Handlers())
//     handlers["AttachmentArtifactHandler." + name] = h;
//   server_options.body_limit = AttachmentUploadBodyLimit;
//
// Layout: root/<workspace>/<chat>/att_<ULID>/<sanitised name>; directories
// 0700, files created exclusively 0600; the record is stored last and the
// file removed again when the store refuses it. An image a message could not
// carry to a model (over 5 MiB) is refused when it comes, not when it is sent.
//
// Thread-safety: keeps no mutable state besides the switch (set before
// serving); serves any number of requests at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/serving/workspace_authorizer.h"
#include "api/store/attachment_records.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/log/log.h"
#include "base/time_text.h"

namespace velmora::api {

// A file is at most 20 MiB; an upload's whole body at most 21 MiB.
inline constexpr int64_t kMaxAttachmentBytes = 20971520;
inline constexpr int64_t kMaxAttachmentUploadBodyBytes = 22020096;
inline constexpr int64_t kMaxLocalCopyRequestBytes = 65536;
// Artifacts removed per triggering request, and the life of an unused one.
inline constexpr int kAttachmentCleanupLimit = 25;
inline constexpr std::chrono::hours kAttachmentExpiry{24};
// Fork ancestors a resolution examines, the requested chat included.
inline constexpr int kMaxAttachmentLineage = 64;

inline constexpr std::string_view kAttachmentTooLarge = "attachment exceeds 20 MB limit";
inline constexpr std::string_view kLocalCopyTooLarge =
    "local attachment copy request exceeds 64 KB limit";

// The upload route's body limit for the HTTP server: a POST
// /api/chats/{id}/attachments body over 21 MiB is left unread and answered
// 400 with the size message by the handler, after its caller and chat
// checks.
std::optional<http::BodyLimit> AttachmentUploadBodyLimit(std::string_view method,
                                                         std::string_view path);

class AttachmentArtifactHandler : public AttachmentArtifactResolver,
                                  public std::enable_shared_from_this<AttachmentArtifactHandler> {
 public:
  using Clock = std::function<base::TimePoint()>;

  // `clock` may be empty (the system clock). Copies from host paths are
  // refused (403) unless `allow_local_path_copy`.
  AttachmentArtifactHandler(std::shared_ptr<api::Store> store, std::string root_dir, Clock clock,
                            log::Logger logger, bool allow_local_path_copy = false);

  // Operation name → endpoint: "Upload", "CopyFromLocalPath", "ServeImagePreview".
  std::map<std::string, http::Handler> Handlers();

  base::Result<ResolvedAttachmentArtifact> ResolveChatAttachmentArtifact(
      const base::Context& ctx, const std::string& chat_id,
      const std::string& artifact_id) override;

  // Removes at most `limit` artifacts expired at `now`, earliest first: the
  // file, then the record. Failures are logged and left for a later run.
  void cleanupExpiredArtifacts(const base::Context& ctx, base::TimePoint now, int limit);

  // Stores `data` as a new artifact of the chat and gives its record as an
  // input (no path, no data).
  base::Result<AttachmentInput> createManagedArtifact(const base::Context& ctx,
                                                      const std::string& chat_id,
                                                      std::string_view name,
                                                      std::string_view declared_type,
                                                      std::string_view data);

  const std::string& root_dir() const { return root_dir_; }

 private:
  bool start(http::ResponseWriter& w, http::Request& r, std::string& chat_id) const;
  void upload(http::ResponseWriter& w, http::Request& r);
  void copyFromLocalPath(http::ResponseWriter& w, http::Request& r);
  void serveImagePreview(http::ResponseWriter& w, http::Request& r);
  base::Result<ChatAttachmentArtifact> resolveChatOrForkAncestorAttachment(
      const base::Context& ctx, const std::string& chat_id, const std::string& artifact_id);
  base::Result<bool> chatHistoryReferencesAttachmentArtifact(const base::Context& ctx,
                                                             const std::string& chat_id,
                                                             const std::string& artifact_id);
  base::TimePoint now() const;

  std::shared_ptr<api::Store> store_;
  std::string root_dir_;
  Clock clock_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
  log::Logger logger_;
  bool allow_local_path_copy_ = false;
};

std::shared_ptr<AttachmentArtifactHandler> NewAttachmentArtifactHandler(
    std::shared_ptr<api::Store> store, std::string root_dir,
    AttachmentArtifactHandler::Clock clock = nullptr, log::Logger logger = log::Default(),
    bool allow_local_path_copy = false);

// The artifact error writer: attachment client errors 400 with their text,
// the store's not-found 404 "chat not found", anything else 500.
void writeArtifactError(http::ResponseWriter& w, const base::Error& err);

}  // namespace velmora::api
