#include "resources/workspacegit/diff.h"

#include <algorithm>

#include "base/strings.h"
#include "resources/workspacefs/scoped_fs.h"
#include "resources/workspacegit/repository.h"

namespace velmora::workspacegit {

namespace {

constexpr size_t kBinaryProbeBytes = 8192;

bool hasNULNearStart(std::string_view s) {
  return s.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

bool isDeleted(const base::Context& ctx, const Repository& repo, const std::string& path,
               bool cached) {
  auto out = repo.DiffDeletedNames(ctx, path, cached);
  return out && !base::TrimSpace(*out).empty();
}

// git's patch, read no further than the cap: a patch past it is stopped
// there, since it would be left out anyway.
std::string patchText(const base::Context& ctx, const Repository& repo, const std::string& path,
                      bool staged, bool old_empty, bool new_empty) {
  const size_t cap = static_cast<size_t>(kMaxReviewBlobBytes);
  if (auto patch = repo.DiffPatch(ctx, path, staged, cap);
      patch && !base::TrimSpace(patch->text).empty()) {
    return patch->truncated ? "" : std::move(patch->text);
  }
  // A file git does not track yet has no diff against the index: compare it
  // with the empty file instead.
  if (!staged && old_empty && !new_empty) {
    if (auto patch = repo.DiffNewFilePatch(ctx, path, cap); patch && !patch->truncated) {
      return std::move(patch->text);
    }
  }
  return "";
}

}  // namespace

WorkingTreeDiff ReadWorkingTreeDiff(const base::Context& ctx, std::string_view workdir,
                                    const std::string& path, bool staged) {
  WorkingTreeDiff d{.path = path};
  auto repo = NewRepository(workdir);
  if (!repo) return d;
  if (auto attr = repo->CheckAttrBinary(ctx, path);
      attr && base::TrimSpace(*attr).ends_with(": binary: set")) {
    d.is_binary = true;
    return d;
  }
  // Each side is read no further than the cap: what passes it is too large
  // anyway, and the prefix kept still holds the bytes the binary test looks at.
  const size_t limit = static_cast<size_t>(kMaxReviewBlobBytes);
  bool old_too_large = false, new_too_large = false;
  if (auto head = repo->Show(ctx, "HEAD:" + path, limit)) {
    d.old_text = std::move(head->text);
    old_too_large = head->truncated;
  }
  if (staged) {
    // The stage given in full: for a file named "0:x", ":" + path would
    // read as stage 0 of "x".
    if (auto index = repo->Show(ctx, ":0:" + path, limit)) {
      d.new_text = std::move(index->text);
      new_too_large = index->truncated;
    } else if (!isDeleted(ctx, *repo, path, true)) {
      d.new_text = d.old_text;
    }
  } else {
    // Only what still fits beside the old text is read: a larger file goes
    // straight to git's patch without being held in memory.
    const int64_t room =
        old_too_large ? 0 : static_cast<int64_t>(limit - std::min(limit, d.old_text.size()));
    auto fs = workspacefs::NewScopedFS(workdir);
    auto content =
        fs ? fs->ReadTextFile(path, room) : base::Result<std::string>(base::Fail(fs.error()));
    if (content) {
      d.new_text = std::move(*content);
    } else if (base::Is(content.error(), workspacefs::ErrFileTooLarge)) {
      new_too_large = true;
    } else if (!base::Is(content.error(), workspacefs::ErrNotExist) &&
               !isDeleted(ctx, *repo, path, false)) {
      // Unreadable, or a pipe or socket in place of the file: the diff
      // shows the old text rather than failing.
      d.new_text = d.old_text;
    }
  }
  if (hasNULNearStart(d.old_text) || hasNULNearStart(d.new_text)) {
    d.is_binary = true;
    d.old_text.clear();
    d.new_text.clear();
    return d;
  }
  if (old_too_large || new_too_large || d.old_text.size() + d.new_text.size() > limit) {
    d.is_too_large = true;
    d.patch_text = patchText(ctx, *repo, path, staged, !old_too_large && d.old_text.empty(),
                             !new_too_large && d.new_text.empty());
    d.old_text.clear();
    d.new_text.clear();
  }
  return d;
}

}  // namespace velmora::workspacegit
