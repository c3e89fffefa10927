/*
 * Takes files for a chat by multipart upload or from a host path, keeps each under the root
 * directory with a record in the store, and hands them back as previews or resolved paths. Every
 * endpoint passes start() first, which settles the chat id and the caller's access. Both ways in
 * end in createManagedArtifact, which writes the file before the record; cleanup goes file first,
 * then record, so a failed removal can be tried again. Reading goes through
 * ResolveChatAttachmentArtifact, which may climb from a fork to its ancestors. No request state is
 * kept in the handler; the file system and the store are what requests share.
 */
#include "api/chats/attachment_artifact_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "api/chats/attachment_rules.h"
#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "base/hash.h"
#include "base/http/media_type.h"
#include "base/http/multipart.h"
#include "base/http/static_content.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// A sentinel matched with base::Is, so that copyFromLocalPath can tell an oversized file (400 with
// the size text) from a failed read.
inline const base::Error ErrAttachmentTooLarge = base::Error::New("attachment too large");

// Closes a descriptor on every way out.
struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would close the same number twice, and the second close could hit a descriptor
  // another thread has since been given.
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
};

// At most `limit` bytes of the descriptor; one more is ErrAttachmentTooLarge.
base::Result<std::string> readBounded(int fd, int64_t limit) {
  std::string out;
  // The first allocation is capped at 64 KiB, so a small file does not cost a buffer of the full
  // limit; larger ones grow as they are read.
  out.reserve(static_cast<size_t>(std::min<int64_t>(limit, 64 << 10)));
  char buf[64 << 10];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::strerror(errno)));
    }
    if (n == 0) return out;
    // Tested before the append, so `out` never exceeds the limit. With limit 10 and 8 bytes held,
    // a read of 2 gives 10 and is kept, while a read of 3 gives 11 and fails. The limit holds for
    // bytes actually read, whatever size the file had when it was opened.
    if (static_cast<int64_t>(out.size()) + n > limit) return base::Fail(ErrAttachmentTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
}

// Call it straight after the failed system call: a later call may overwrite errno.
std::string errnoText() { return std::strerror(errno); }

// mkdir -p with mode 0700 for the missing components.
base::Status makeDirs(const std::string& dir) {
  std::filesystem::path cur;
  // For "/srv/a" the parts are "/", "srv" and "a", so `cur` grows as "/", "/srv", "/srv/a". A
  // trailing slash yields an empty part, which is skipped like the root.
  for (const auto& part : std::filesystem::path(dir)) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    // EEXIST is no failure: the upper directories are shared by a chat's artifacts, and a parallel
    // request may have made one a moment ago. Directories that exist keep their mode.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::New(errnoText()));
    }
  }
  // EEXIST also comes back when a plain file has the name, so the final path is checked once more.
  // stat follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::Error::New(errnoText()));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::New("not a directory"));
  return base::Ok();
}

// Creates the file or fails: O_EXCL refuses a name that is already taken, even by a link, so
// existing content is never overwritten.
base::Status writeExclusive(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::Error::New(errnoText()));
  FD closer(fd);
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered. Of 100 bytes, a first call that takes 60 leaves
    // `done` at 60, and the next offers the remaining 40 from there.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(errnoText()));
    }
    // Without this, a write that makes no progress would keep the loop running for ever.
    if (n == 0) return base::Fail(base::Error::New("short write"));
    done += static_cast<size_t>(n);
  }
  return base::Ok();
}

// Leaves out the chat id, relative path and expiry, so the reply does not show where the file
// lies.
AttachmentInput inputOfRecord(const ChatAttachmentArtifact& a) {
  return AttachmentInput{.artifact_id = a.id,
                         .name = a.name,
                         .mime_type = a.mime_type,
                         .storage_kind = a.storage_kind,
                         .size_bytes = a.size_bytes,
                         .sha256 = a.sha256,
                         .created_at = a.created_at};
}

void writeUploaded(http::ResponseWriter& w, const AttachmentInput& in) {
  writeJSON(w, 200, nlohmann::ordered_json{{"attachment", nlohmann::ordered_json(in)}});
}

}  // namespace

// Gives a limit for the upload route and nullopt for any other request. It sees only method and
// path, before any handler has run.
std::optional<http::BodyLimit> AttachmentUploadBodyLimit(std::string_view method,
                                                         std::string_view path) {
  if (method != "POST") return std::nullopt;
  // "/api/chats/{id}/attachments"
  constexpr std::string_view kPrefix = "/api/chats/", kSuffix = "/attachments";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return std::nullopt;
  std::string_view id = path.substr(kPrefix.size());
  // Prefix and suffix may share a slash: "/api/chats/attachments" passes both tests above, but
  // leaves the 11 characters "attachments", too few for the 12 of the suffix. An empty id leaves
  // exactly 12 and is refused too. "/api/chats/c1/attachments" leaves 14, and the id is "c1".
  if (id.size() <= kSuffix.size()) return std::nullopt;
  id = id.substr(0, id.size() - kSuffix.size());
  // The id must be a single segment; "/api/chats/c1/x/attachments" would give "c1/x", which is
  // another route.
  if (id.find('/') != std::string_view::npos) return std::nullopt;
  // The JSON body carries the same text as kAttachmentTooLarge; change the two together.
  return http::BodyLimit{.max_bytes = kMaxAttachmentUploadBodyBytes,
                         .status = 400,
                         .content_type = "application/json",
                         .body = "{\"error\":\"attachment exceeds 20 MB limit\"}\n",
                         .handler_answers = true};
}

// `store` is copied rather than moved into store_, because the authorizer is built from the same
// parameter afterwards. The root is only cleaned as text here; makeDirs creates it when the first
// artifact is stored.
AttachmentArtifactHandler::AttachmentArtifactHandler(std::shared_ptr<api::Store> store,
                                                     std::string root_dir, Clock clock,
                                                     log::Logger logger, bool allow_local_path_copy)
    : store_(store),
      root_dir_(base::CleanPath(root_dir)),
      clock_(std::move(clock)),
      authorizer_(NewWorkspaceAuthorizer(store)),
      logger_(std::move(logger)),
      allow_local_path_copy_(allow_local_path_copy) {}

// Create the handler through this function: Handlers() calls shared_from_this, which throws
// std::bad_weak_ptr on an object no shared_ptr owns.
std::shared_ptr<AttachmentArtifactHandler> NewAttachmentArtifactHandler(
    std::shared_ptr<api::Store> store, std::string root_dir, AttachmentArtifactHandler::Clock clock,
    log::Logger logger, bool allow_local_path_copy) {
  return std::make_shared<AttachmentArtifactHandler>(std::move(store), std::move(root_dir),
                                                     std::move(clock), std::move(logger),
                                                     allow_local_path_copy);
}

base::TimePoint AttachmentArtifactHandler::now() const {
  // Calling an empty std::function throws, hence the test before use.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::map<std::string, http::Handler> AttachmentArtifactHandler::Handlers() {
  auto self = shared_from_this();
  // Each endpoint captures `self`, so the handler lives as long as any of the returned functions
  // does.
  auto bind = [self](void (AttachmentArtifactHandler::*fn)(http::ResponseWriter&, http::Request&)) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  return {{"Upload", bind(&AttachmentArtifactHandler::upload)},
          {"CopyFromLocalPath", bind(&AttachmentArtifactHandler::copyFromLocalPath)},
          {"ServeImagePreview", bind(&AttachmentArtifactHandler::serveImagePreview)}};
}

void writeArtifactError(http::ResponseWriter& w, const base::Error& err) {
  // An error can match both sentinels, so the order decides: a missing artifact is answered 400
  // with its own text, and only a plain not-found from the store becomes "chat not found".
  if (base::Is(err, ErrAttachmentClient)) return writeError(w, 400, err.message());
  if (base::Is(err, ErrNotFound)) return writeError(w, 404, "chat not found");
  writeError(w, 500, err.message());
}

// On false the response has already been written and the caller must return at once. On true
// `chat_id` holds the trimmed id, which the endpoints use from then on.
bool AttachmentArtifactHandler::start(http::ResponseWriter& w, http::Request& r,
                                      std::string& chat_id) const {
  chat_id = base::Trimmed(r.PathValue("id"));
  if (chat_id.empty()) {
    writeError(w, 400, "chat id is required");
    return false;
  }
  return !writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeChat(r.context, chat_id),
                                           "chat not found");
}

void AttachmentArtifactHandler::upload(http::ResponseWriter& w, http::Request& r) {
  std::string chat_id;
  if (!start(w, r, chat_id)) return;
  // Runs only for callers who passed start(), yet it is not confined to their chat. It returns
  // nothing and its failures are logged, so it cannot fail the upload.
  cleanupExpiredArtifacts(r.context, now(), kAttachmentCleanupLimit);
  // The server leaves a longer body unread and says so; the size check
  // also holds where the route runs without that server option.
  if (r.body_over_limit || static_cast<int64_t>(r.body.size()) > kMaxAttachmentUploadBodyBytes) {
    return writeError(w, 400, kAttachmentTooLarge);
  }
  auto boundary = http::MultipartBoundary(r.headers.Get("Content-Type"));
  if (!boundary) return writeError(w, 400, "file is required");
  auto file = http::FirstMultipartFile(r.body, *boundary, "file");
  if (!file) return writeError(w, 400, "file is required");
  // The body limit leaves 22020096 - 20971520 = 1048576 bytes for the multipart framing. A body of
  // 21500000 bytes with a file of 21000000 therefore passes the first check and is refused here.
  if (static_cast<int64_t>(file->data.size()) > kMaxAttachmentBytes) {
    return writeError(w, 400, kAttachmentTooLarge);
  }
  auto created =
      createManagedArtifact(r.context, chat_id, file->filename, file->content_type, file->data);
  if (!created) return writeArtifactError(w, created.error());
  writeUploaded(w, *created);
}

// Takes a JSON object with "path" and optional "name" and "mimeType", reads that file from the
// host and stores it as an upload would be.
void AttachmentArtifactHandler::copyFromLocalPath(http::ResponseWriter& w, http::Request& r) {
  std::string chat_id;
  if (!start(w, r, chat_id)) return;
  // Checked after access but before the body is parsed, so with the switch off no host path is
  // looked at.
  if (!allow_local_path_copy_)
    return writeError(w, 403, "local attachment path copy is not enabled");
  cleanupExpiredArtifacts(r.context, now(), kAttachmentCleanupLimit);
  if (r.body_over_limit || static_cast<int64_t>(r.body.size()) > kMaxLocalCopyRequestBytes) {
    return writeError(w, 400, kLocalCopyTooLarge);
  }
  std::string path, name, mime_type;
  auto parsed = base::ParseJSON(r.body);
  if (!parsed) return writeError(w, 400, "invalid request body");
  try {
    const nlohmann::json& j = *parsed;
    // Thrown to share the answer below with fields of the wrong type: an array as body and
    // {"path": 5} both end as "invalid request body".
    if (!j.is_object()) throw nlohmann::json::other_error::create(501, "not an object", &j);
    auto text = [&](const char* key) {
      auto it = j.find(key);
      // A missing key and an explicit null both count as empty; any other value that is not a
      // string makes get throw.
      return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    path = text("path");
    name = text("name");
    mime_type = text("mimeType");
  } catch (const nlohmann::json::exception&) {
    return writeError(w, 400, "invalid request body");
  }
  path = base::Trimmed(path);
  if (path.empty()) return writeError(w, 400, "path is required");

  // The status of the path itself (a final link is not followed), then of
  // what was opened: a link swapped in between is refused by O_NOFOLLOW,
  // and O_NONBLOCK keeps a named pipe from holding the request.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return writeError(w, 400, "attachment path could not be read");
  if (!S_ISREG(st.st_mode)) return writeError(w, 400, "attachment path must be a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return writeError(w, 400, "attachment path could not be opened");
  FD closer(fd);
  // Overwrites `st` with the status of the opened file, which later changes to the path cannot
  // alter.
  if (::fstat(fd, &st) != 0) return writeError(w, 400, "attachment path could not be read");
  if (!S_ISREG(st.st_mode)) return writeError(w, 400, "attachment path must be a regular file");
  auto data = readBounded(fd, kMaxAttachmentBytes);
  if (!data) {
    if (base::Is(data.error(), ErrAttachmentTooLarge))
      return writeError(w, 400, kAttachmentTooLarge);
    return writeError(w, 400, "failed to read attachment");
  }
  std::string display = base::Trimmed(name);
  // A blank name falls back to the last part of the path: "/srv/in/a.txt" gives "a.txt", and a
  // path without a slash is used whole.
  if (display.empty()) {
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    display = std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  auto created = createManagedArtifact(r.context, chat_id, display, mime_type, *data);
  if (!created) return writeArtifactError(w, created.error());
  writeUploaded(w, *created);
}

// Everything that can refuse the data runs before the disk is touched: the empty check, the
// lookups of chat and session, and the image size check. After that come directory, file and
// record, in that order.
base::Result<AttachmentInput> AttachmentArtifactHandler::createManagedArtifact(
    const base::Context& ctx, const std::string& chat_id, std::string_view name,
    std::string_view declared_type, std::string_view data) {
  if (data.empty()) return base::Fail(attachmentClientError("attachment is empty"));
  VM_ASSIGN_OR_RETURN(ChatMeta chat, store_->GetChatMeta(ctx, chat_id));
  // The workspace is not taken from the request but from the chat's session; it becomes the first
  // directory of the path.
  VM_ASSIGN_OR_RETURN(Session session, store_->GetSession(ctx, chat.session_id));
  std::string file_name = sanitizeAttachmentFileName(name);
  // Uses the sanitised name, so the detected type belongs to the name that is stored and later
  // served.
  std::string mime_type = detectAttachmentMimeType(file_name, declared_type, data);
  VM_RETURN_IF_ERROR(
      checkImageAttachmentSize(file_name, mime_type, static_cast<int64_t>(data.size())));
  // A new id gives each artifact its own directory, so two uploads of "a.txt" to one chat do not
  // collide.
  std::string id = "att_" + base::NewULID();
  // Only this relative path goes into the record. Readers and cleanup join it to root_dir_ again,
  // so the root can move together with its files.
  std::string relative =
      base::CleanPath(session.workspace_id + "/" + chat_id + "/" + id + "/" + file_name);
  VM_ASSIGN_OR_RETURN(std::string full, attachmentFullPath(root_dir_, relative));
  std::string dir = full.substr(0, full.rfind('/'));
  if (auto made = makeDirs(dir); !made) {
    return base::Fail(base::Wrap(made.error(), "create attachment artifact directory"));
  }
  if (auto wrote = writeExclusive(full, data); !wrote) {
    return base::Fail(base::Wrap(wrote.error(), "write attachment artifact"));
  }
  // Read once, so that expiry is exactly 24 hours after the creation time in the same record.
  base::TimePoint created_at = now();
  ChatAttachmentArtifact record{.id = id,
                                .chat_id = chat_id,
                                .name = file_name,
                                .mime_type = mime_type,
                                .storage_kind = "managed_file",
                                .relative_path = relative,
                                .size_bytes = static_cast<int64_t>(data.size()),
                                .sha256 = base::Sha256Hex(data),
                                .created_at = Time(created_at),
                                .expires_at = Time(created_at + kAttachmentExpiry)};
  // Stored last, so a record never points to a file that is still being written.
  auto stored = store_->CreateChatAttachmentArtifact(ctx, record);
  if (!stored) {
    ::unlink(full.c_str());  // no record, no file; the directory stays
    return base::Fail(stored.error());
  }
  // Answers from the record the store returned, not from the local one.
  return inputOfRecord(*stored);
}

void AttachmentArtifactHandler::serveImagePreview(http::ResponseWriter& w, http::Request& r) {
  std::string chat_id;
  if (!start(w, r, chat_id)) return;
  std::string artifact_id = base::Trimmed(r.PathValue("artifactId"));
  if (artifact_id.empty()) return writeError(w, 400, "attachment artifact id is required");
  // Resolving also records the use of the artifact, so a preview counts as one even if the type is
  // then refused below.
  auto resolved = ResolveChatAttachmentArtifact(r.context, chat_id, artifact_id);
  if (!resolved) return writeArtifactError(w, resolved.error());
  auto served = attachmentPreviewContentType(resolved->artifact.mime_type);
  if (!served) return writeError(w, 415, "attachment is not previewable");
  // The file was there when it was resolved but may have gone since, for instance through a
  // cleanup in another request; ENOENT then gives 404.
  int fd = ::open(resolved->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return writeError(w, 404, "attachment artifact file not found");
    return writeError(w, 500, "attachment artifact file could not be opened");
  }
  FD closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return writeError(w, 500, "attachment artifact file could not be read");
  if (!S_ISREG(st.st_mode)) {
    return writeError(w, 500, "attachment artifact file is not a regular file");
  }
  // Managed files are at most 20 MiB; a file grown past that behind our back
  // is refused rather than read whole into memory.
  auto data = readBounded(fd, kMaxAttachmentBytes);
  if (!data) return writeError(w, 500, "attachment artifact file could not be read");
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // The type was chosen on the server, and nosniff keeps browsers from guessing another from the
  // bytes. no-store keeps chat content out of caches, and "inline" asks for display instead of a
  // download.
  http::Headers& h = w.Header();
  h.Set("Content-Type", *served);
  h.Set("Content-Disposition",
        http::FormatMediaType("inline", {{"filename", resolved->artifact.name}}));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "private, no-store");
  http::ServeContent(w, r, resolved->artifact.name, *data,
                     std::chrono::time_point_cast<std::chrono::system_clock::duration>(modified));
}

// Turns an id into a record and the path of an existing regular file, or an error fit for
// writeArtifactError.
base::Result<ResolvedAttachmentArtifact> AttachmentArtifactHandler::ResolveChatAttachmentArtifact(
    const base::Context& ctx, const std::string& chat_id, const std::string& artifact_id) {
  auto found = resolveChatOrForkAncestorAttachment(ctx, chat_id, artifact_id);
  if (!found) {
    // A plain not-found, whether the artifact or a chat in the lineage is missing, is reworded to
    // name the artifact. Client errors from the walk, such as a cycle, keep their own text.
    if (base::Is(found.error(), ErrNotFound) && !base::Is(found.error(), ErrAttachmentClient)) {
      return base::Fail(attachmentClientError(
          "attachment artifact " + base::Quote(artifact_id) + " not found", true));
    }
    return base::Fail(found.error());
  }
  if (found->storage_kind != "managed_file") {
    return base::Fail(attachmentClientError("attachment artifact " + base::Quote(artifact_id) +
                                            " uses unsupported storage kind " +
                                            base::Quote(found->storage_kind)));
  }
  VM_ASSIGN_OR_RETURN(std::string full, attachmentFullPath(root_dir_, found->relative_path));
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is no directory, so the file is just as absent as
    // with ENOENT.
    if (errno == ENOENT || errno == ENOTDIR) {
      return base::Fail(attachmentClientError(
          "attachment artifact " + base::Quote(artifact_id) + " file not found", true));
    }
    return base::Fail(base::Error::New("stat attachment artifact file: " + errnoText()));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(attachmentClientError("attachment artifact " + base::Quote(artifact_id) +
                                            " file is not a regular file"));
  }
  // Uses the record's own chat id: for a fork, the artifact may belong to an ancestor rather than
  // to `chat_id`. A record that vanished in the meantime does not fail the call, but other store
  // errors do.
  if (auto touched =
          store_->TouchChatAttachmentArtifact(ctx, found->chat_id, found->id, Time(now()));
      !touched && !base::Is(touched.error(), ErrNotFound)) {
    return base::Fail(touched.error());
  }
  return ResolvedAttachmentArtifact{.artifact = *found, .path = full};
}

// Looks in the requested chat, then in the chat it was forked from, and so on upwards until a
// record is found or the lineage ends.
base::Result<ChatAttachmentArtifact> AttachmentArtifactHandler::resolveChatOrForkAncestorAttachment(
    const base::Context& ctx, const std::string& chat_id, const std::string& artifact_id) {
  std::string requested = base::Trimmed(chat_id);
  std::string wanted = base::Trimmed(artifact_id);
  if (requested.empty()) return base::Fail(ErrNotFound);
  if (wanted.empty())
    return base::Fail(attachmentClientError("attachment artifact id is required"));
  std::set<std::string> visited;
  std::string current = requested;
  for (int steps = 0; !current.empty(); ++steps) {
    // Steps 0 to 63 examine 64 chats, the requested one and 63 ancestors; a 65th chat is refused.
    // This bounds the store calls of one lookup.
    if (steps >= kMaxAttachmentLineage) {
      return base::Fail(attachmentClientError(
          fmt::format("attachment artifact lineage for chat {} exceeded {} ancestors",
                      base::Quote(chat_id), kMaxAttachmentLineage)));
    }
    // If A is forked from B and B from A, the third step meets A again, and insert reports it as
    // already present.
    if (!visited.insert(current).second) {
      return base::Fail(attachmentClientError("attachment artifact lineage for chat " +
                                              base::Quote(chat_id) + " contains a cycle"));
    }
    auto record = store_->GetChatAttachmentArtifact(ctx, current, wanted);
    if (record) {
      // A chat's own artifact needs no further proof. One found in an ancestor is given only if
      // the requested chat's messages name it; otherwise the answer is the same as for an id that
      // does not exist.
      if (current == requested) return record;
      VM_ASSIGN_OR_RETURN(bool named,
                          chatHistoryReferencesAttachmentArtifact(ctx, requested, wanted));
      if (!named) return base::Fail(ErrNotFound);
      return record;
    }
    // Only not-found leads on to the parent. Any other store error ends the walk, since it does
    // not show that the artifact is absent here.
    if (!base::Is(record.error(), ErrNotFound)) return base::Fail(record.error());
    // Archived chats are included, so archiving an ancestor does not cut its forks off from their
    // attachments.
    auto meta = store_->GetChatMetaIncludingArchived(ctx, current);
    if (!meta) return base::Fail(meta.error());
    current = base::Trimmed(meta->forked_from_id.value_or(""));
  }
  return base::Fail(ErrNotFound);
}

base::Result<bool> AttachmentArtifactHandler::chatHistoryReferencesAttachmentArtifact(
    const base::Context& ctx, const std::string& chat_id, const std::string& artifact_id) {
  VM_ASSIGN_OR_RETURN(std::vector<Message> messages, store_->GetMessages(ctx, chat_id));
  for (const Message& m : messages) {
    for (const AttachmentMetadata& a : m.attachments) {
      // The stored id is trimmed to match the argument, which the caller has already trimmed.
      // Attachments without an artifact id are passed over.
      if (a.artifact_id && base::Trimmed(*a.artifact_id) == artifact_id) return true;
    }
  }
  return false;
}

// Handles each record on its own: one failure is logged and the rest are still tried. Only the
// file is unlinked; its directory stays.
void AttachmentArtifactHandler::cleanupExpiredArtifacts(const base::Context& ctx,
                                                        base::TimePoint at, int limit) {
  auto expired = store_->ListExpiredChatAttachmentArtifacts(ctx, Time(at), limit);
  if (!expired) {
    logger_.Warn("failed to list expired attachment artifacts",
                 {log::String("error", expired.error().message())});
    return;
  }
  for (const ChatAttachmentArtifact& a : *expired) {
    auto full = attachmentFullPath(root_dir_, a.relative_path);
    // No `continue` here: a path that cannot be resolved leaves no file to remove, so its record
    // is still deleted below.
    if (!full) {
      logger_.Warn("failed to resolve expired attachment artifact path",
                   {log::String("chat_id", a.chat_id), log::String("artifact_id", a.id),
                    log::String("error", full.error().message())});
    } else if (::unlink(full->c_str()) != 0 && errno != ENOENT) {
      logger_.Warn("failed to remove expired attachment artifact file",
                   {log::String("chat_id", a.chat_id), log::String("artifact_id", a.id),
                    log::String("path", *full), log::String("error", errnoText())});
      continue;  // the record stays for a later attempt
    }
    // Reached only once the file is gone or its path cannot be resolved. Deleting the record first
    // could leave a file that no later run would find. Not-found is accepted, as a parallel
    // cleanup may have deleted the same record.
    if (auto deleted = store_->DeleteChatAttachmentArtifact(ctx, a.chat_id, a.id);
        !deleted && !base::Is(deleted.error(), ErrNotFound)) {
      logger_.Warn("failed to delete expired attachment artifact metadata",
                   {log::String("chat_id", a.chat_id), log::String("artifact_id", a.id),
                    log::String("error", deleted.error().message())});
    }
  }
}

}  // namespace velmora::api
