// Path confinement of the tools and the per-path mutation lock table.
#include "mcp/tools/path_validator.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "base/scope_exit.h"

namespace velmora::tools {

namespace ws = workspacefs;

PathValidator NewPathValidator(std::string_view workspace) {
  PathValidator v;
  v.state_ = std::make_shared<PathValidator::State>();
  auto abs = ws::AbsPath(workspace);
  std::string path = abs ? *abs : std::string(workspace);
  auto fs = ws::NewScopedFS(path);
  if (fs && !fs->root().empty()) {
    v.state_->workspace_path = ws::CleanPath(fs->root());
    v.state_->fs = std::move(*fs);
    // The once-flag stays unset; scopedFS() sees the filled value first.
  } else {
    v.state_->workspace_path = ws::CleanPath(path);
  }
  return v;
}

ws::ScopedFS PathValidator::scopedFS() const {
  std::call_once(state_->once, [this] {
    if (state_->fs) return;
    auto fs = ws::NewScopedFS(state_->workspace_path);
    if (fs) state_->fs = std::move(*fs);
  });
  return state_->fs ? *state_->fs : ws::ScopedFS();
}

base::Result<std::string> PathValidator::Validate(std::string_view path) const {
  if (path.empty()) return state_->workspace_path;
  auto got = scopedFS().ResolveWritablePath(path);
  if (got) return got;
  const base::Error& e = got.error();
  if (e.SameAs(ws::ErrPathOutsideRoot) || e.SameAs(ws::ErrPathNotRelative)) {
    return base::Fail(ErrPathTraversal);
  }
  if (e.SameAs(ws::ErrPathRequired)) return base::Fail(ErrPathRequired);
  return got;
}

namespace {

base::Result<struct stat> StatFollow(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Fail(ErrFileNotFound);
    return base::Fail(ws::SysError("stat", path, errno));
  }
  return st;
}

}  // namespace

base::Result<std::string> PathValidator::ValidateExists(std::string_view path) const {
  VM_ASSIGN_OR_RETURN(std::string abs, Validate(path));
  VM_RETURN_IF_ERROR(StatFollow(abs));
  return abs;
}

base::Result<std::string> PathValidator::ValidateFile(std::string_view path) const {
  VM_ASSIGN_OR_RETURN(std::string abs, Validate(path));
  VM_ASSIGN_OR_RETURN(struct stat st, StatFollow(abs));
  // A pipe, socket or device is no file to read or edit: opening one could
  // block or never end.
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrNotAFile);
  return abs;
}

base::Result<std::string> PathValidator::ValidateDirectory(std::string_view path) const {
  VM_ASSIGN_OR_RETURN(std::string abs, Validate(path));
  VM_ASSIGN_OR_RETURN(struct stat st, StatFollow(abs));
  if (!S_ISDIR(st.st_mode)) return base::Fail(ErrNotADirectory);
  return abs;
}

std::string PathValidator::RelativePath(std::string_view abs) const {
  auto rel = ws::RelPath(state_->workspace_path, abs);
  return rel ? *rel : std::string(abs);
}

namespace {

struct QueueEntry {
  std::mutex mu;
  int64_t refs = 0;
};

// Lock order: the table's lock is never held while waiting for an entry's.
std::mutex g_table_mu;
std::map<std::string, std::shared_ptr<QueueEntry>, std::less<>> g_table;

}  // namespace

base::Result<mcp::ToolResult> WithFileMutationQueue(
    std::string_view path, const std::function<base::Result<mcp::ToolResult>()>& op) {
  const std::string key = ws::CleanPath(path);
  std::shared_ptr<QueueEntry> entry;
  {
    std::lock_guard lock(g_table_mu);
    auto& slot = g_table[key];
    if (!slot) slot = std::make_shared<QueueEntry>();
    entry = slot;
    ++entry->refs;
  }
  entry->mu.lock();
  base::ScopeExit leave([&key, &entry] {
    entry->mu.unlock();
    std::lock_guard lock(g_table_mu);
    if (--entry->refs == 0) g_table.erase(key);
  });
  return op();
}

size_t FileMutationQueueSize() {
  std::lock_guard lock(g_table_mu);
  return g_table.size();
}

}  // namespace velmora::tools
