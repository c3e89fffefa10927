/*
 * Turns the attachments of a chat message into stored metadata, prompt footers and loaded bytes.
 * Each input is first resolved to a definite source, and the later steps work on that resolved
 * copy, so names, types and paths agree between the metadata, the footer and the payloads. Loading
 * reads at most one byte past the runner limit and leaves the verdict on size to the callers,
 * which apply different limits. For earlier messages the metadata is turned back into inputs and
 * sent through the same resolving and loading, with unavailable attachments left out instead of
 * failing the turn.
 */
#include "api/turns/events/attachment_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

// Makes blank and absent the same, so later code can test the optional alone.
std::optional<std::string> trimmedOrNone(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = base::Trimmed(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::string lastElement(std::string_view path) {
  std::string clean = base::CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// Reads at most `limit` + 1 bytes: one more than allowed is enough for the
// caller's size check, and nothing larger is ever held.
base::Result<std::string> readUpTo(int fd, int64_t limit) {
  std::string out;
  char buf[64 << 10];
  while (static_cast<int64_t>(out.size()) <= limit) {
    // Never asks for more than is left up to limit + 1: once exactly `limit` bytes are held, it
    // asks for one more, which tells a file that just fits from one that is too large.
    size_t want = std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the read before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return base::Fail(base::Error::New(std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// Returns an owned copy, so the views need to live only for the call. Callers rely on that when
// they pass value_or temporaries.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = base::Trimmed(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Falls back from the given name to the last element of the path, then to a fixed word. For a
// blank name and "/tmp/x.png" the result is "x.png".
std::string attachmentDisplayName(const AttachmentInput& in) {
  std::string name = base::Trimmed(in.name);
  if (!name.empty()) return name;
  if (in.path) {
    std::string path = base::Trimmed(*in.path);
    if (!path.empty()) return lastElement(path);
  }
  return "attachment";
}

// The artifact id comes first, so a managed file is named to the model by its id and not by where
// it is stored.
std::string attachmentMetadataIdentity(const AttachmentMetadata& m) {
  return firstNonEmpty({m.artifact_id.value_or(""), m.path.value_or(""), m.name});
}

AttachmentMetadata metadataFromAttachmentInput(const AttachmentInput& in) {
  AttachmentMetadata m{.artifact_id = trimmedOrNone(in.artifact_id),
                       .name = attachmentDisplayName(in),
                       .mime_type = base::Trimmed(in.mime_type),
                       .storage_kind = base::Trimmed(in.storage_kind),
                       .size_bytes = in.size_bytes,
                       .sha256 = trimmedOrNone(in.sha256)};
  // A managed artifact's metadata never holds a path.
  if (!m.artifact_id) {
    if (auto path = trimmedOrNone(in.path)) m.path = base::CleanPath(*path);
  }
  return m;
}

// Inline data is not part of the metadata, so the result can be loaded only through an artifact id
// or a path.
AttachmentInput attachmentInputFromMetadata(const AttachmentMetadata& m) {
  return AttachmentInput{.artifact_id = trimmedOrNone(m.artifact_id),
                         .name = m.name,
                         .mime_type = m.mime_type,
                         .storage_kind = m.storage_kind,
                         .path = trimmedOrNone(m.path),
                         .size_bytes = m.size_bytes,
                         .sha256 = trimmedOrNone(m.sha256)};
}

std::string appendAttachmentFooters(std::string_view text,
                                    const std::vector<AttachmentMetadata>& metadata) {
  std::string lines;
  for (const AttachmentMetadata& m : metadata) {
    std::string identity = attachmentMetadataIdentity(m);
    if (identity.empty()) continue;
    std::string name = base::Trimmed(m.name);
    std::string type = base::Trimmed(m.mime_type);
    if (!lines.empty()) lines += "\n";
    lines += "[attached file: " + identity + " (" + (name.empty() ? "attachment" : name) + ", " +
             (type.empty() ? "application/octet-stream" : type) + ")]";
  }
  // Without footers the text is returned exactly as given, outer blanks included; with footers it
  // is trimmed first, so that a single empty line separates the two.
  if (lines.empty()) return std::string(text);
  std::string trimmed = base::Trimmed(text);
  if (trimmed.empty()) return lines;
  return trimmed + "\n\n" + lines;
}

// Settles where the bytes come from. An artifact id wins over a path or inline data in the same
// input; otherwise a path is accepted only when host paths are allowed, and inline data alone is
// refused.
base::Result<AttachmentInput> AttachmentProcessor::resolveInput(const base::Context& ctx,
                                                                const std::string& chat_id,
                                                                const AttachmentInput& in) const {
  std::string artifact_id = base::Trimmed(in.artifact_id.value_or(""));
  if (!artifact_id.empty()) {
    if (resolver_ == nullptr) {
      return base::Fail(attachmentClientError("attachment artifact " + base::Quote(artifact_id) +
                                              " could not be resolved"));
    }
    if (base::TrimSpace(chat_id).empty()) {
      return base::Fail(attachmentClientError(
          "chat id is required to resolve attachment artifact " + base::Quote(artifact_id)));
    }
    VM_ASSIGN_OR_RETURN(ResolvedAttachmentArtifact found,
                        resolver_->ResolveChatAttachmentArtifact(ctx, chat_id, artifact_id));
    const ChatAttachmentArtifact& a = found.artifact;
    std::string path = base::CleanPath(found.path);
    // The stored record wins over what the client sent; the client's name, type and storage kind
    // only fill blanks. Path, size and hash come from the resolver alone, and data stays unset, so
    // loading reads the managed file.
    return AttachmentInput{
        .artifact_id = a.id,
        .name = firstNonEmpty({a.name, in.name, lastElement(path)}),
        .mime_type = firstNonEmpty({a.mime_type, in.mime_type}),
        .storage_kind = firstNonEmpty({a.storage_kind, in.storage_kind}),
        .path = path,
        .size_bytes = a.size_bytes,
        .sha256 = a.sha256.empty() ? std::nullopt : std::optional<std::string>(a.sha256)};
  }
  const bool has_path = in.path && !base::TrimSpace(*in.path).empty();
  // Inline data is refused only when there is no path. With both, the path decides here and again
  // in loadAttachmentBytes.
  if (!has_path && in.data && !base::TrimSpace(*in.data).empty()) {
    return base::Fail(attachmentClientError(
        "attachment " + base::Quote(attachmentDisplayName(in)) +
        " contains inline data; upload the attachment first and send artifactId instead"));
  }
  AttachmentInput out = in;
  if (has_path) {
    if (!allow_host_paths_) {
      return base::Fail(attachmentClientError(
          "attachment " + base::Quote(attachmentDisplayName(in)) +
          " names a host path; upload the attachment first and send artifactId instead"));
    }
    out.path = base::CleanPath(base::TrimSpace(*in.path));
  } else {
    // A blank path becomes an absent one. An input with no source at all passes this point and
    // fails when its bytes are loaded.
    out.path.reset();
  }
  return out;
}

base::Result<std::string> AttachmentProcessor::loadAttachmentBytes(
    const AttachmentInput& in) const {
  const std::string name = base::Quote(attachmentDisplayName(in));
  if (in.path && !base::TrimSpace(*in.path).empty()) {
    const std::string path = *in.path;
    // A host path (not a managed file) must itself be a regular file: no
    // final link is followed and a named pipe never blocks the turn.
    const bool host_path = !in.artifact_id;
    // O_NONBLOCK lets open return at once on a named pipe that has no writer; the fstat check
    // below then refuses it. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (host_path) {
      struct stat st {};
      // lstat describes a link itself and not its target, so a symbolic link fails the
      // regular-file test.
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
          return base::Fail(attachmentClientError("attachment " + name + " not found", true));
        }
        return base::Fail(attachmentClientError("attachment " + name +
                                                " could not be read: " + std::strerror(errno)));
      }
      if (!S_ISREG(st.st_mode)) {
        return base::Fail(attachmentClientError("attachment path must be a regular file"));
      }
      // Covers the gap between lstat and open: if a link has taken the file's place by then, open
      // fails instead of following it.
      flags |= O_NOFOLLOW;
    }
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
      // Still needed after the lstat above, as the file can vanish in between; for a managed file
      // this is the first check that it exists.
      if (errno == ENOENT || errno == ENOTDIR) {
        return base::Fail(attachmentClientError("attachment " + name + " not found", true));
      }
      return base::Fail(attachmentClientError("attachment " + name +
                                              " could not be read: " + std::strerror(errno)));
    }
    // Judges the opened descriptor, not the path, so the file checked is the file that gets read.
    struct stat st {};
    // Only a starting value: the fstat failure and the read both replace it, and the remaining
    // branch returns.
    base::Result<std::string> data = base::Fail(base::Error::New("not read"));
    if (::fstat(fd, &st) != 0) {
      // The error text is copied before close, which may change errno.
      data = base::Fail(base::Error::New(std::strerror(errno)));
    } else if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return base::Fail(attachmentClientError(
          host_path ? "attachment path must be a regular file"
                    : "attachment " + name + " could not be read: not a regular file"));
    } else {
      data = readUpTo(fd, kMaxRunnerAttachmentBytes);
    }
    ::close(fd);
    if (!data) {
      return base::Fail(attachmentClientError("attachment " + name +
                                              " could not be read: " + data.error().message()));
    }
    return data;
  }
  if (in.data && !base::TrimSpace(*in.data).empty()) {
    auto decoded = base::Base64Decode(base::TrimSpace(*in.data));
    if (!decoded) {
      return base::Fail(
          attachmentClientError("image attachment " + name + " has invalid base64 data"));
    }
    return decoded;
  }
  return base::Fail(attachmentClientError("image attachment " + name + " requires path or data"));
}

// An empty optional means "not an image" and is a success; no bytes are loaded for it. A failure
// means that an image could not be loaded or broke the image limit.
base::Result<std::optional<runnerproto::LLMAttachment>> AttachmentProcessor::ProcessForLLM(
    const AttachmentInput& in) const {
  if (!isImageMimeType(in.mime_type)) return std::optional<runnerproto::LLMAttachment>{};
  VM_ASSIGN_OR_RETURN(std::string data, loadAttachmentBytes(in));
  VM_RETURN_IF_ERROR(checkImageAttachmentSize(attachmentDisplayName(in), in.mime_type,
                                              static_cast<int64_t>(data.size())));
  return std::optional<runnerproto::LLMAttachment>(
      runnerproto::LLMAttachment{.name = attachmentDisplayName(in),
                                 .mime_type = base::Trimmed(in.mime_type),
                                 .data = std::move(data)});
}

base::Result<PortableAttachment> AttachmentProcessor::ProcessForRunner(
    const AttachmentInput& in) const {
  VM_ASSIGN_OR_RETURN(std::string data, loadAttachmentBytes(in));
  // Works because loading stops at the limit plus one: 20971520 bytes pass, and any larger file
  // arrives as 20971521 bytes and is refused.
  if (static_cast<int64_t>(data.size()) > kMaxRunnerAttachmentBytes) {
    return base::Fail(attachmentClientError("attachment " + base::Quote(attachmentDisplayName(in)) +
                                            " exceeds 20 MB limit"));
  }
  // Taken before data is moved into the result, since the size of a moved-from string cannot be
  // relied on.
  const int64_t size = in.size_bytes.value_or(static_cast<int64_t>(data.size()));
  return PortableAttachment{.artifact_id = base::Trimmed(in.artifact_id.value_or("")),
                            .name = attachmentDisplayName(in),
                            .mime_type = base::Trimmed(in.mime_type),
                            .data = std::move(data),
                            .size_bytes = size,
                            .sha256 = base::Trimmed(in.sha256.value_or(""))};
}

base::Result<PreparedAttachments> AttachmentProcessor::Prepare(
    const base::Context& ctx, const std::string& chat_id, const std::string& prompt,
    const std::vector<AttachmentInput>& inputs) const {
  PreparedAttachments out;
  for (const AttachmentInput& raw : inputs) {
    VM_ASSIGN_OR_RETURN(AttachmentInput in, resolveInput(ctx, chat_id, raw));
    out.Metadata.push_back(metadataFromAttachmentInput(in));
    // An image is loaded once for the model and again for the runner, so each list owns its bytes
    // and can be moved on separately.
    VM_ASSIGN_OR_RETURN(auto image, ProcessForLLM(in));
    if (image) out.LLMAttachments.push_back(std::move(*image));
    VM_ASSIGN_OR_RETURN(PortableAttachment portable, ProcessForRunner(in));
    out.RunnerAttachments.push_back(std::move(portable));
  }
  // Built from the resolved metadata after the loop, so footers show the stored names and types.
  // With no inputs the prompt passes through unchanged.
  out.PromptForLLM = appendAttachmentFooters(prompt, out.Metadata);
  return out;
}

base::Result<std::vector<runnerproto::LLMAttachment>> AttachmentProcessor::ProcessMetadataForLLM(
    const base::Context& ctx, const std::string& chat_id,
    const std::vector<AttachmentMetadata>& metadata) const {
  std::vector<runnerproto::LLMAttachment> out;
  for (const AttachmentMetadata& m : metadata) {
    // Tested first, so other attachments cost neither a resolver call nor a file read.
    if (!isImageMimeType(m.mime_type)) continue;
    // A managed artifact's metadata has no path, so the resolver is asked for its present location
    // instead of trusting an old one.
    AttachmentInput raw = attachmentInputFromMetadata(m);
    // Stored host paths are not read back unless host paths are allowed.
    if (!raw.artifact_id && raw.path && !allow_host_paths_) continue;
    auto in = resolveInput(ctx, chat_id, raw);
    if (!in) {
      // Only unavailability is forgiven; another resolver failure ends the call, so the model is
      // not silently given fewer images.
      if (base::Is(in.error(), ErrAttachmentUnavailable)) continue;
      return base::Fail(in.error());
    }
    auto image = ProcessForLLM(*in);
    if (!image) {
      // The same test again, because an artifact can resolve while its file is already gone from
      // disk.
      if (base::Is(image.error(), ErrAttachmentUnavailable)) continue;
      return base::Fail(image.error());
    }
    // The outer dereference opens the Result and the inner one the optional, which is empty for an
    // attachment that is not an image.
    if (*image) out.push_back(std::move(**image));
  }
  return out;
}

}  // namespace velmora::api
