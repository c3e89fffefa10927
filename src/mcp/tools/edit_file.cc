// edit_file: exact replacements located in the original text, checked
// against each other, applied from the end and written back atomically.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "mcp/tools/file_io.h"
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"

namespace velmora::tools {

namespace ws = workspacefs;

namespace {

// Applies a batch of text replacements to one file, all or nothing. The handler decodes the
// request, resolves the path and does the rest inside WithFileMutationQueue: it reads the file,
// turns each edit into a byte range of the original text, splices the ranges in and replaces the
// file through AtomicReplace. The ranges point into the handler's vector of edits, which must stay
// alive and unchanged until the diff has been formatted. A failure before the replacement leaves
// the file untouched.
struct EditFileEdit {
  std::string old_text;
  std::string new_text;
};

// A half-open byte range [start, end) in the original content. The edit pointer is borrowed from
// the vector given to ResolveEditFileRanges.
struct EditFileRange {
  size_t start = 0;
  size_t end = 0;
  const EditFileEdit* edit = nullptr;
};

// Each edit is searched in the original content, so no edit can match text that another one
// inserts. The result is sorted by position and free of overlaps, which the splicing in
// ApplyEditFile relies on.
base::Result<std::vector<EditFileRange>> ResolveEditFileRanges(
    std::string_view content, const std::vector<EditFileEdit>& edits) {
  std::vector<EditFileRange> ranges;
  for (size_t i = 0; i < edits.size(); ++i) {
    const EditFileEdit& e = edits[i];
    // An empty string matches at any position, so it could not name one place.
    if (e.old_text.empty()) return base::Fail(base::Errorf("edits[{}].old_text is required", i));
    size_t first = content.find(e.old_text);
    if (first == std::string_view::npos) {
      return base::Fail(base::Errorf("edits[{}].old_text not found", i));
    }
    // rfind also catches overlapping occurrences ("aa" inside "aaa").
    if (content.rfind(e.old_text) != first) {
      return base::Fail(base::Errorf(
          "edits[{}].old_text appears more than once; provide a larger unique exact match", i));
    }
    ranges.push_back({first, first + e.old_text.size(), &e});
  }
  std::stable_sort(
      ranges.begin(), ranges.end(),
      [](const EditFileRange& a, const EditFileRange& b) { return a.start < b.start; });
  // After sorting, comparing neighbours is enough. Ranges that only touch are accepted: [0,3) and
  // [3,5) pass, while [0,3) and [2,5) are refused.
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].end) {
      return base::Fail(
          base::Error::New("edits overlap; merge nearby changes into one exact replacement"));
    }
  }
  return ranges;
}

// Puts the prefix before each line of the text. A final line feed adds no extra line: "a\nb\n"
// with '-' gives "-a" and "-b". Empty text gives the bare prefix, so a pure deletion still shows a
// "+" line.
void WriteDiffLines(std::string& out, char prefix, std::string_view text) {
  if (text.empty()) {
    out.push_back(prefix);
    out.push_back('\n');
    return;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.push_back(prefix);
    out.append(text.substr(pos, end - pos));
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string FormatEditFileDiff(std::string_view path, const std::vector<EditFileRange>& ranges) {
  std::string out = fmt::format("--- {}\n+++ {}\n", path, path);
  for (const EditFileRange& r : ranges) {
    WriteDiffLines(out, '-', r.edit->old_text);
    WriteDiffLines(out, '+', r.edit->new_text);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<mcp::ToolResult> ApplyEditFile(const base::Context& ctx, const PathValidator& v,
                                            const std::string& abs, const std::string& given,
                                            const std::vector<EditFileEdit>& edits) {
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return base::Fail(ws::SysError("stat", abs, errno));
  VM_ASSIGN_OR_RETURN(std::string content, ReadWholeFile(abs));
  VM_ASSIGN_OR_RETURN(std::vector<EditFileRange> ranges, ResolveEditFileRanges(content, edits));
  std::string updated = content;
  // Going from the last range to the first keeps the earlier offsets valid. In "abcdef", with b to
  // "XX" at 1 and e removed at 4, the back goes first: "abcdf", then "aXXcdf". From the front,
  // offset 4 would by then hold d.
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    updated.replace(it->start, it->end - it->start, it->edit->new_text);
  }
  // Edits that add up to the same text are an error, and nothing is written.
  if (updated == content) return base::Fail(base::Errorf("edits did not change {}", given));
  // The permission bits are passed on because the replacement is a new file, which would otherwise
  // keep the mode of the temporary one.
  VM_RETURN_IF_ERROR(AtomicReplace(abs, updated, st.st_mode & 0777));
  std::string display = v.RelativePath(abs);
  return mcp::NewTextResult(fmt::format("Successfully applied {} edit(s) to {}\n\nDiff:\n{}",
                                        edits.size(), display,
                                        FormatEditFileDiff(display, ranges)));
}

}  // namespace

mcp::ToolHandler MakeEditFileHandler(PathValidator v) {
  return [v](const base::Context& ctx, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string path;
    std::vector<EditFileEdit> edits;
    InputDecoder d(args);
    d.String("path", path);
    d.Objects("edits", [&](InputDecoder& item) {
      EditFileEdit e;
      item.String("old_text", e.old_text);
      item.String("new_text", e.new_text);
      edits.push_back(std::move(e));
    });
    VM_RETURN_IF_ERROR(d.Ok());
    if (path.empty()) return base::Fail(ErrPathRequired);
    if (edits.empty()) return base::Fail(base::Error::New("at least one edit is required"));
    VM_ASSIGN_OR_RETURN(std::string abs, v.ValidateFile(path));
    // Reading, matching and writing share one callback, so the offsets belong to the same content
    // that gets replaced.
    return WithFileMutationQueue(abs, [&] { return ApplyEditFile(ctx, v, abs, path, edits); });
  };
}

}  // namespace velmora::tools
