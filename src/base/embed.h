// A read-only file tree compiled into the program.
//
// The CMake helper `velmora_embed(TARGET t NAME Tree DIR folder)` turns a
// folder into a generated source defining
// `const base::EmbeddedFS& velmora::embedded::Tree()`; declare that function
// where it is used. Paths are slash-separated and relative to the folder
// ("migrations/0001_init.sql"); "." names the root. Directories exist
// implicitly as the parents of files (empty folders are not kept).
//
//   namespace velmora::embedded { const base::EmbeddedFS& Migrations(); }
//   for (const std::string& name : embedded::Migrations().ReadDir(".")) ...
//   std::optional<std::string_view> sql = embedded::Migrations().ReadFile(name);
//
// Thread-safety: immutable after construction; safe to share between threads.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// One file: its path in the tree and its bytes. Both views borrow storage
// that must outlive every EmbeddedFS built from them (static data in the
// generated source).
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

class EmbeddedFS {
 public:
  // A tree of `files`; entries with an invalid path (see ValidPath) or a path
  // repeated are dropped, the first of a repeated path kept. The views are
  // borrowed, not copied.
  explicit EmbeddedFS(std::span<const EmbeddedFile> files);

  // The bytes of the file at `path`; nullopt for a directory, an invalid path
  // or a missing file.
  std::optional<std::string_view> ReadFile(std::string_view path) const;

  // True for a file or a directory ("." always exists).
  bool Exists(std::string_view path) const;

  // True for a directory, including ".".
  bool IsDir(std::string_view path) const;

  // The names (not paths) of the files and directories directly inside
  // `dir`, sorted; empty when `dir` is not a directory.
  std::vector<std::string> ReadDir(std::string_view dir) const;

  // The tree below `dir`, with paths relative to it; empty when `dir` is not
  // a directory. Sub(".") is a copy of this tree.
  EmbeddedFS Sub(std::string_view dir) const;

  // Every file, sorted by path.
  std::vector<EmbeddedFile> Files() const;

  // True for an unrooted, slash-separated path with no empty, "." or ".."
  // element, or the single ".": "a/b.txt" and "." yes; "/a", "a/", "a//b",
  // "./a", "a/../b" and "" no.
  static bool ValidPath(std::string_view path);

 private:
  // Sorted by path, unique.
  std::vector<EmbeddedFile> files_;
};

}  // namespace velmora::base
