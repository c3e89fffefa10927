/*
 * Gives the model bounded windows of text attachments. A call is decoded, its artifact id or path
 * is resolved to a file, and one window of that file is read, checked as text and returned under a
 * header line. A path is looked up in the messages of the chat the tool was registered for, so
 * naming a file is not enough to read it. Nothing is remembered between calls: a reader continues
 * by calling again with a larger offset.
 */
#include "api/turns/llm/read_attachment_tool.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/turns/events/attachment_processor.h"
#include "base/json.h"
#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "mcp/tools/input.h"

namespace velmora::api {
namespace {

using J = nlohmann::ordered_json;

base::Error errnoError(int err) { return base::Error::New(std::strerror(err)); }

// The text goes in as an argument of a fixed format, so braces in it would not be taken as
// placeholders.
base::Error wrapped(const char* what, const base::Error& cause) {
  return base::Wrap(cause, "{}", what);
}

// One message shared by the link, pipe and directory cases; the static is built once, on first
// use.
const base::Error& notRegular() {
  static const base::Error e = base::Error::New("attachment path is not a regular file");
  return e;
}

// "docs/notes.txt" gives "notes.txt"; a path without a slash is returned whole.
std::string baseName(const std::string& path) {
  std::string clean = base::CleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

}  // namespace

// The schema lists no required property because either name will do; that one is present is
// checked when the call is resolved. The ranges are guidance for the model, and the handler
// applies its own rules to values outside them.
llm::Tool ReadAttachmentToolDef() {
  J props = {
      {"artifactId",
       {{"type", "string"},
        {"description", "The server-managed attachment artifact ID, such as att_01J..."}}},
      {"path",
       {{"type", "string"},
        {"description", "An exact attachment path already shown for this thread."}}},
      {"offset",
       {{"type", "integer"},
        {"minimum", 0},
        {"description", "Optional byte offset for continuing through a large text attachment."}}},
      {"maxBytes",
       {{"type", "integer"},
        {"minimum", 1},
        {"maximum", kReadAttachmentMaxBytes},
        {"description", "Optional byte cap up to 65536."}}},
  };
  J schema = {{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
  return llm::Tool{.name = "read_attachment",
                   .description =
                       "Read a bounded UTF-8 text attachment from the current Velmora "
                       "thread by artifactId or exact attachment path.",
                   .input_schema = {base::DumpJSON(schema)}};
}

// Expects a non-negative offset and a limit the caller has already brought into range; the handler
// does both before calling.
base::Result<TextAttachmentWindow> readTextAttachmentContent(const std::string& path,
                                                             int64_t offset, int64_t limit) {
  // The final element is not followed and the open never blocks: a link or
  // a named pipe planted where the file was must not read elsewhere or hold
  // the turn.
  auto f = base::OpenRegularFile(path);
  if (!f) {
    // ELOOP is how an open that refuses links reports one, so it is answered like a pipe or
    // directory and not as a read failure.
    if (f.error().kind == base::FileFault::kNotRegular || f.error().err == ELOOP) {
      return base::Fail(notRegular());
    }
    return base::Fail(wrapped("attachment could not be read", errnoError(f.error().err)));
  }
  // One byte more than the limit tells whether the window was cut.
  std::string data(static_cast<size_t>(limit) + 1, '\0');
  size_t got = 0;
  // One pread may return less than asked, and a short window would be mistaken for the end of the
  // file. Each round continues at offset + got, and an interrupted read is repeated.
  while (got < data.size()) {
    ssize_t n = ::pread(f->fd(), data.data() + got, data.size() - got,
                        static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(wrapped("attachment could not be read", errnoError(errno)));
    }
    // End of file. An offset beyond the end stops here at once and gives an empty window, not an
    // error.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  TextAttachmentWindow out;
  // With a limit of 5 and 9 bytes left, 6 are read, 5 kept and the cut reported; with exactly 5
  // left the window is whole.
  if (static_cast<int64_t>(data.size()) > limit) {
    data.resize(static_cast<size_t>(limit));
    out.truncated = true;
  }
  // Runs after the extra byte is dropped, so only returned bytes are judged. A zero byte is valid
  // UTF-8 and needs its own test. A window that splits a multi-byte character is refused too:
  // "ab€cd" cut after 3 bytes ends inside the euro sign.
  if (data.find('\0') != std::string::npos || !base::IsValidUTF8(data)) {
    return base::Fail(
        base::Error::New("attachment appears to be binary and cannot be read as UTF-8 text"));
  }
  out.text = std::move(data);
  return out;
}

// The first match in the store's message order settles the answer, even when it is a refusal;
// later messages with the same path are not consulted.
base::Result<ResolvedAttachmentArtifact> resolveAttachmentPathFromChatHistory(
    const base::Context& ctx, const ReadAttachmentToolDeps& deps, const std::string& chat_id,
    const std::string& path) {
  // Both sides are cleaned before comparing, so "./docs//notes.txt" finds "docs/notes.txt".
  const std::string want = base::CleanPath(base::TrimSpace(path));
  if (want.empty() || want == ".") return base::Fail(base::Error::New("path is required"));
  // Without a message store the chat counts as having no attachments.
  if (deps.messages == nullptr) {
    return base::Fail(base::Error::New("attachment path is not attached to this thread"));
  }
  VM_ASSIGN_OR_RETURN(std::vector<Message> messages, deps.messages->GetMessages(ctx, chat_id));
  for (const Message& m : messages) {
    for (const AttachmentMetadata& a : m.attachments) {
      if (!a.path || base::CleanPath(base::TrimSpace(*a.path)) != want) continue;
      const std::string artifact_id = base::Trimmed(a.artifact_id.value_or(""));
      // A managed attachment is located by its artifact; the path in the message serves only to
      // find it.
      if (!artifact_id.empty() && deps.resolver) {
        return deps.resolver->ResolveChatAttachmentArtifact(ctx, chat_id, artifact_id);
      }
      // A host path is read only where the turn itself may read one.
      if (artifact_id.empty() && !deps.allow_host_paths) {
        return base::Fail(base::Error::New(
            "attachment " + base::Quote(firstNonEmpty({a.name, baseName(want)})) +
            " names a host path; upload the attachment first and send artifactId instead"));
      }
      ResolvedAttachmentArtifact r;
      r.path = want;
      // Empty for a host file, which makes the tool's header show the path instead.
      r.artifact.id = artifact_id;
      r.artifact.chat_id = chat_id;
      r.artifact.name = a.name;
      r.artifact.mime_type = a.mime_type;
      return r;
    }
  }
  return base::Fail(base::Error::New("attachment path is not attached to this thread"));
}

base::Result<ResolvedAttachmentArtifact> resolveAttachmentForReadTool(
    const base::Context& ctx, const ReadAttachmentToolDeps& deps, const std::string& chat_id,
    const std::string& artifact_id, const std::string& path) {
  const std::string id = base::Trimmed(artifact_id);
  const std::string p = base::Trimmed(path);
  // An id that cannot be resolved is an error even when a path was given too; the path is not
  // tried as a second choice.
  if (!id.empty()) {
    if (!deps.resolver) {
      return base::Fail(base::Error::New("attachment resolver is not configured"));
    }
    return deps.resolver->ResolveChatAttachmentArtifact(ctx, chat_id, id);
  }
  if (p.empty()) return base::Fail(base::Error::New("artifactId or path is required"));
  return resolveAttachmentPathFromChatHistory(ctx, deps, chat_id, p);
}

base::Status registerReadAttachmentTool(mcp::ToolRegistry& registry, const std::string& chat_id,
                                        ReadAttachmentToolDeps deps) {
  // The chat is fixed at registration, so a call's arguments cannot choose another one. The
  // captured copy of `deps` shares ownership of the resolver, but holds the message store as a
  // plain pointer.
  auto handler = [chat_id, deps = std::move(deps)](
                     const base::Context& ctx,
                     std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string artifact_id, path;
    int64_t offset = 0, max_bytes = 0;
    tools::InputDecoder d(args);
    d.String("artifactId", artifact_id);
    d.String("path", path);
    d.Int("offset", offset);
    d.Int("maxBytes", max_bytes);
    // Asked once after all fields are decoded, before any value is used; a wrongly typed argument
    // ends the call here.
    VM_RETURN_IF_ERROR(d.Ok());
    // Comes before the offset check, so a call with both a bad name and a negative offset reports
    // the name.
    VM_ASSIGN_OR_RETURN(ResolvedAttachmentArtifact found,
                        resolveAttachmentForReadTool(ctx, deps, chat_id, artifact_id, path));
    if (offset < 0) return base::Fail(base::Error::New("offset must be non-negative"));
    // A value out of range means the default and is not an error: 0 (also when left out), -3 and
    // 70000 all read 65536 bytes.
    const int64_t limit = max_bytes >= 1 && max_bytes <= kReadAttachmentMaxBytes
                              ? max_bytes
                              : kReadAttachmentMaxBytes;
    VM_ASSIGN_OR_RETURN(TextAttachmentWindow window,
                        readTextAttachmentContent(found.path, offset, limit));
    std::string text = std::move(window.text);
    // The next window starts at offset + limit, both of which the notice lets the model work out.
    if (window.truncated) {
      text += offset == 0
                  ? fmt::format("\n\n[truncated after {} bytes]", limit)
                  : fmt::format("\n\n[truncated after {} bytes from offset {}]", limit, offset);
    }
    std::string id = base::Trimmed(found.artifact.id);
    if (id.empty()) id = found.path;
    return mcp::NewTextResult(
        fmt::format("attachment: {} ({}, {})\n\n{}", id,
                    firstNonEmpty({found.artifact.name, baseName(found.path)}),
                    firstNonEmpty({found.artifact.mime_type, "text/plain"}), text));
  };
  return registry.Register(ReadAttachmentToolDef(), "read", std::move(handler));
}

}  // namespace velmora::api
