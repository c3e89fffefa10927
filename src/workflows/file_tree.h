// The read-only file trees a workflow directory is loaded from: the tree
// compiled into the server, a sub-tree of it, or draft files held in memory.
//
//   MemoryFS fs({{"workflow.yaml", "workflow: {id: w, name: W, version: '1'}\n"}});
//   VM_ASSIGN_OR_RETURN(std::string bytes, fs.ReadFile("workflow.yaml"));
//   auto st = fs.Stat("agents");           // ErrFileNotExist when nothing is there
//   EmbeddedFileTree builtin(embedded::WorkflowDefinitions(), "definitions");
//
// Paths are slash-separated and relative ("agents/a.saf"); "." is the root.
// A path with an empty, "." or ".." element, or a leading "/", is refused,
// never interpreted.
//
// Thread-safety: the trees are immutable after construction; any number of
// threads may read one.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/error.h"

namespace velmora::workflows {

// In the chain of a look-up or read of a path that names nothing.
extern const base::Error ErrFileNotExist;

struct FileTreeEntry {
  std::string name;  // the last element of the path
  bool is_dir = false;
  bool operator==(const FileTreeEntry&) const = default;
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The whole file: "open %s: ..." with ErrFileNotExist in the chain for a
  // missing path, or "read %s: is a directory".
  virtual base::Result<std::string> ReadFile(std::string_view path) const = 0;
  // The entries directly inside a directory, sorted by name.
  virtual base::Result<std::vector<FileTreeEntry>> ReadDir(std::string_view path) const = 0;
  // What is at `path`; ErrFileNotExist in the chain when nothing is.
  virtual base::Result<FileTreeEntry> Stat(std::string_view path) const = 0;
};

// The embedded tree `fs`, seen under the directory `mount` (empty: at the
// root). The mount point is a directory even when the tree holds no file.
class EmbeddedFileTree final : public FileTree {
 public:
  explicit EmbeddedFileTree(const base::EmbeddedFS& fs, std::string mount = "");
  base::Result<std::string> ReadFile(std::string_view path) const override;
  base::Result<std::vector<FileTreeEntry>> ReadDir(std::string_view path) const override;
  base::Result<FileTreeEntry> Stat(std::string_view path) const override;

 private:
  enum class Where { kNowhere, kAboveMount, kInside };
  // Where `path` falls, and for kInside its path in `fs_`.
  Where Locate(std::string_view path, std::string& inner) const;
  const base::EmbeddedFS& fs_;
  std::string mount_;
};

// Files held in memory, from path to bytes. Each path is trimmed of white
// space and of surrounding slashes and cleaned; a blank one, or one that
// cleans to the root or above it, is skipped. Directories exist as the
// parents of files; the first of two files with one path is kept.
class MemoryFS final : public FileTree {
 public:
  MemoryFS() = default;
  explicit MemoryFS(const std::map<std::string, std::string>& files);
  explicit MemoryFS(const std::vector<std::pair<std::string, std::string>>& files);
  base::Result<std::string> ReadFile(std::string_view path) const override;
  base::Result<std::vector<FileTreeEntry>> ReadDir(std::string_view path) const override;
  base::Result<FileTreeEntry> Stat(std::string_view path) const override;

 private:
  void Add(std::string_view path, std::string data);
  std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, std::vector<FileTreeEntry>, std::less<>> dirs_;  // "." is the root
};

}  // namespace velmora::workflows
