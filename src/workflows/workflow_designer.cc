/*
 * Serves workflows to a designer from two sources: the read-only built-in tree and per-workspace
 * drafts kept in a store. Reads go through resolveSource, which turns a source type and id into a
 * Source, a file tree plus a summary; loading that tree yields the definition or a parse error.
 * Writes to a draft run in a fixed order: resolve, trial load, store the file, refresh the stored
 * definition, read the file back. The service methods keep no state beyond the store pointer, and
 * the in-memory store guards its records with one reader-writer lock.
 */
#include "workflows/workflow_designer.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "workflows/file_tree.h"
#include "workflows/workflow_designer_scaffold.h"

namespace velmora::workflows {

namespace {

// Only this many leading bytes are searched for a NUL when GetFileContent decides whether a file
// is text; a first NUL at offset 8000 or later goes unnoticed.
constexpr std::size_t kBinarySniffBytes = 8000;
// Recorded as the source of a stored definition, on creation and on each sync. Callers select
// drafts with kDesignerSourceDraft instead.
constexpr std::string_view kDraftSource = "project";

// Steps through the text by the width of each decoded rune, so the name limit counts characters
// and not bytes: "né" is three bytes in UTF-8 but counts as two.
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s.substr(i)).width;
  return n;
}

// Keeps ErrWorkflowDesignerInvalidInput as the cause, so callers can still match the kind of error
// with base::Is while the message carries the specific reason.
base::Error invalid(std::string reason) {
  return base::Error::WithCause(ErrWorkflowDesignerInvalidInput.message() + ": " + reason,
                                ErrWorkflowDesignerInvalidInput);
}

// A file of a workflow that was found but holds no such file: still the
// not-found answer, naming the file rather than the workflow.
base::Error fileNotFound(std::string_view path) {
  return base::Error::WithCause("workflow designer: file not found: " + base::Quote(path),
                                ErrWorkflowDesignerNotFound);
}

// The sub-tree at `root` of `tree`, seen as its own root.
class SubTree final : public FileTree {
 public:
  // Holds a reference, not a copy: `tree` must outlive this object and every Source that shares
  // it. resolveSource passes the tree returned by builtinDefinitionsFS().
  SubTree(const FileTree& tree, std::string root) : tree_(tree), root_(std::move(root)) {}
  base::Result<std::string> ReadFile(std::string_view path) const override {
    return tree_.ReadFile(Join(path));
  }
  base::Result<std::vector<FileTreeEntry>> ReadDir(std::string_view path) const override {
    return tree_.ReadDir(Join(path));
  }
  base::Result<FileTreeEntry> Stat(std::string_view path) const override {
    return tree_.Stat(Join(path));
  }

 private:
  // With root "definitions/x", both "." and "" give "definitions/x", and "workflow.yaml" gives
  // "definitions/x/workflow.yaml". This is plain joining without cleaning, so paths from callers
  // are normalised beforehand.
  std::string Join(std::string_view path) const {
    if (path == "." || path.empty()) return root_;
    return root_ + "/" + std::string(path);
  }
  const FileTree& tree_;
  std::string root_;
};

// What resolveSource and draftSource hand on. For a draft the tree is a MemoryFS built from the
// rows listed at that moment, so later store writes do not show in it.
struct Source {
  WorkflowDesignerWorkflowSummary summary;
  std::shared_ptr<const FileTree> tree;
};

// Used only for a definition that loaded, hence no parse_error is set. Being editable follows from
// the source type alone.
WorkflowDesignerWorkflowSummary summaryOf(const WorkflowDefinition& def, std::string_view type,
                                          std::string root) {
  return {.workflow_id = def.id,
          .name = def.name,
          .version = def.version,
          .description = def.description,
          .icon = def.icon,
          .source_type = std::string(type),
          .editable = type == kDesignerSourceDraft,
          .root_path = std::move(root)};
}

// Rows past the path limits (stored before they held) are left out: a
// draft with one stays readable and editable.
std::shared_ptr<const FileTree> treeOf(const std::vector<WorkflowDesignerStoredFile>& files) {
  std::map<std::string, std::string> m;
  // Paths are trimmed before they become keys, and emplace keeps the first of two rows whose
  // trimmed paths coincide.
  for (const auto& f : files) {
    std::string p = base::Trimmed(f.path);
    if (!p.empty() && workflowDesignerPathWithinLimits(p)) m.emplace(p, f.content);
  }
  return std::make_shared<MemoryFS>(m);
}

// The tree under the root, built with a work list rather than recursion;
// no level deeper than a path may reach is listed.
base::Result<std::vector<WorkflowDesignerFileEntry>> readTree(const FileTree& tree) {
  std::vector<WorkflowDesignerFileEntry> root;
  struct Pending {
    std::vector<WorkflowDesignerFileEntry>* into;
    std::string dir;
    std::size_t depth;
  };
  // Depth is the number of segments in the paths a listing produces: the root listing has depth 1
  // and yields "agents", the next has depth 2 and yields "agents/a.md". A directory found at the
  // maximum depth is therefore shown without children.
  std::vector<Pending> pending{{&root, ".", 1}};
  while (!pending.empty()) {
    // The item is moved out before the pop because the pushes below may reallocate `pending`.
    // Taking the last item makes the walk depth-first, which does not affect the result, as each
    // listing fills its own vector.
    Pending p = std::move(pending.back());
    pending.pop_back();
    auto entries = tree.ReadDir(p.dir);
    if (!entries) {
      return base::Fail(
          base::Wrap(entries.error(), "workflow designer: read tree at {}", base::Quote(p.dir)));
    }
    std::vector<WorkflowDesignerFileEntry>& out = *p.into;
    for (const FileTreeEntry& e : *entries) {
      out.push_back({.name = e.name,
                     .path = p.dir == "." ? e.name : p.dir + "/" + e.name,
                     .type = e.is_dir ? "dir" : "file"});
    }
    // Directories come before files, and each group is in byte order of the names.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if ((a.type == "dir") != (b.type == "dir")) return a.type == "dir";
      return a.name < b.name;
    });
    // `out` is complete: pointers to its entries' children stay valid.
    if (p.depth >= kWorkflowDesignerMaxPathSegments) continue;
    for (auto& entry : out) {
      if (entry.type == "dir") pending.push_back({&entry.children, entry.path, p.depth + 1});
    }
  }
  return root;
}

// Recurses from `dir`, adding to `out` under paths relative to the tree's root; the first call
// passes ".". On an error `out` may already hold some files, so the caller has to drop it.
base::Status collectFiles(const FileTree& tree, const std::string& dir,
                          std::map<std::string, std::string>& out) {
  VM_ASSIGN_OR_RETURN(auto entries, tree.ReadDir(dir));
  for (const FileTreeEntry& e : entries) {
    std::string path = dir == "." ? e.name : dir + "/" + e.name;
    if (e.is_dir) {
      VM_RETURN_IF_ERROR(collectFiles(tree, path, out));
    } else {
      VM_ASSIGN_OR_RETURN(out[path], tree.ReadFile(path));
    }
  }
  return base::Ok();
}

// A built-in is recognised by its workflow.yaml, not by its directory alone. Any Stat error,
// whatever its kind, reads as "not a built-in".
bool isBuiltinID(const std::string& id) {
  return builtinDefinitionsFS().Stat("definitions/" + id + "/workflow.yaml").has_value();
}

// Points a fork at its own id, name and artifact folder.
base::Status rewriteDraftMetadata(std::map<std::string, std::string>& files, const std::string& id,
                                  const std::string& name) {
  // Works on the collected files in memory, before anything is stored. A missing or unparsable
  // workflow.yaml fails the fork, whereas trouble with the connector file merely leaves that file
  // as it was copied.
  auto it = files.find("workflow.yaml");
  if (it == files.end()) {
    return base::Fail(
        base::Error::New("workflow designer: copied workflow is missing workflow.yaml"));
  }
  auto raw = parseRawWorkflowFile(it->second);
  if (!raw) {
    return base::Fail(base::Wrap(raw.error(), "workflow designer: parse copied workflow.yaml"));
  }
  // The loader demands that the id in workflow.yaml equal the id it is asked for, so a fork that
  // kept the built-in's id would not load. A blank name keeps the built-in's name.
  raw->workflow.id = id;
  if (std::string n = base::Trimmed(name); !n.empty()) raw->workflow.name = n;
  // Only the connector under the key "file" has its path redirected. For draft "my-flow" it
  // becomes "drafts/my-flow/artifacts/", so the fork does not share the artifact folder named in
  // the built-in's connector.
  for (const auto& [key, ref] : raw->connectors) {
    if (key != "file") continue;
    auto path = normalizeWorkflowDesignerFilePath(ref);
    if (!path) break;
    auto file = files.find(*path);
    if (file == files.end()) break;
    auto connector = ParseConnectorConfig(file->second);
    if (!connector) break;
    connector->path = "drafts/" + id + "/artifacts/";
    // A connector that cannot be written back keeps its text.
    if (auto text = marshalConnectorConfig(*connector)) file->second = *text;
    break;
  }
  // The whole workflow file is written out again from its parsed form, so its text need not match
  // the built-in's layout even where no value changed.
  auto text = marshalRawWorkflowFile(*raw);
  if (!text) {
    return base::Fail(
        base::Wrap(text.error(), "workflow designer: marshal rewritten workflow.yaml"));
  }
  it->second = *text;
  return base::Ok();
}

}  // namespace

// Optional texts are left out when empty, so the presence of "parse_error" alone tells a client
// that the workflow did not load.
void to_json(nlohmann::ordered_json& j, const WorkflowDesignerWorkflowSummary& s) {
  j = nlohmann::ordered_json::object();
  j["workflow_id"] = s.workflow_id;
  j["name"] = s.name;
  if (!s.version.empty()) j["version"] = s.version;
  if (!s.description.empty()) j["description"] = s.description;
  if (!s.icon.empty()) j["icon"] = s.icon;
  j["source_type"] = s.source_type;
  j["editable"] = s.editable;
  j["root_path"] = s.root_path;
  if (!s.parse_error.empty()) j["parse_error"] = s.parse_error;
}

// Recurses through `children`. The key is missing for an empty directory and for one at the depth
// limit, so "type" is what tells a directory from a file.
void to_json(nlohmann::ordered_json& j, const WorkflowDesignerFileEntry& e) {
  j = nlohmann::ordered_json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["type"] = e.type;
  if (!e.children.empty()) j["children"] = e.children;
}

// "files" is an array even when there are none, while "definition" is left out when the workflow
// does not load.
void to_json(nlohmann::ordered_json& j, const WorkflowDesignerWorkflowDetail& d) {
  j = nlohmann::ordered_json::object();
  j["workflow"] = d.workflow;
  j["files"] = nlohmann::ordered_json::array();
  for (const auto& f : d.files) j["files"].push_back(f);
  if (d.definition) j["definition"] = *d.definition;
}

// Returns the trimmed id. The allowed characters include neither '/' nor '.', so an accepted id is
// exactly one path segment and can be joined after "definitions/" or "drafts/" without leaving
// that directory.
base::Result<std::string> normalizeWorkflowDesignerWorkflowID(std::string_view raw) {
  std::string id = base::Trimmed(raw);
  if (id.empty()) return base::Fail(invalid("workflow_id is required"));
  if (id.size() > kWorkflowDesignerMaxIDBytes) {
    return base::Fail(invalid("workflow_id must be at most " +
                              std::to_string(kWorkflowDesignerMaxIDBytes) + " characters"));
  }
  // Uppercase letters are refused, not folded: "My-flow" fails while "my-flow" passes. Every
  // accepted character is one byte, which lets the size check above speak of characters.
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      return base::Fail(
          invalid("workflow_id must contain only lowercase letters, numbers, hyphens, and "
                  "underscores"));
    }
  }
  if (id.front() == '-') return base::Fail(invalid("workflow_id must not start with a hyphen"));
  return id;
}

// Checks the text as given, without trimming or cleaning. An empty path passes, so callers that
// must refuse one test for it themselves.
bool workflowDesignerPathWithinLimits(std::string_view path) {
  if (path.size() > kWorkflowDesignerMaxPathBytes) return false;
  std::size_t segments = 0;
  // The break skips the increment, so `segments` ends as the number of slashes and the last
  // segment is added on return: "a/b/c" leaves 2 and counts as 3.
  for (std::size_t at = 0;; ++segments) {
    std::size_t slash = path.find('/', at);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end - at > kWorkflowDesignerMaxPathSegmentBytes) return false;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return segments + 1 <= kWorkflowDesignerMaxPathSegments;
}

base::Result<std::string> normalizeWorkflowDesignerFilePath(std::string_view raw) {
  // Backslashes become slashes first, so that the absolute-path check and the cleaning below see
  // every separator. The returned path is the form used as key in the trees and the store.
  std::string p(raw);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = base::Trimmed(p);
  if (p.empty()) return base::Fail(invalid("path is required"));
  // A stored path is cut at a NUL wherever it meets a C string.
  if (p.find('\0') != std::string::npos) {
    return base::Fail(invalid("path must not contain NUL characters"));
  }
  // Checked before cleaning too, so no unbounded text is cleaned.
  if (p.size() > kWorkflowDesignerMaxPathBytes) {
    return base::Fail(invalid("path must be at most " +
                              std::to_string(kWorkflowDesignerMaxPathBytes) + " bytes"));
  }
  if (p.front() == '/') return base::Fail(invalid("path must be relative"));
  // Cleaning resolves inner ".." steps, so a path that climbs out shows it at the front:
  // "a/../../b" becomes "../b" and is refused, while "a/../b" becomes "b" and passes. A result of
  // "." names the root and no file. The limits are then applied to the cleaned form, the one that
  // gets stored.
  std::string clean = base::CleanPath(p);
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return base::Fail(invalid("invalid path"));
  }
  if (!workflowDesignerPathWithinLimits(clean)) {
    return base::Fail(
        invalid("path must have at most " + std::to_string(kWorkflowDesignerMaxPathSegments) +
                " segments of at most " + std::to_string(kWorkflowDesignerMaxPathSegmentBytes) +
                " bytes each"));
  }
  return clean;
}

// ---- the in-memory draft store ----------------------------------------------

namespace {

// Keeps drafts in process memory. Readers take the lock shared and writers take it exclusively,
// and results are returned as copies, so they stay valid after the lock is released. Ids and paths
// are trimmed on the way in, so that lookups and stored keys agree.
class MemoryDraftStore final : public WorkflowDesignerStore {
 public:
  base::Result<WorkflowDesignerStoredWorkflow> CreateWorkflowDraft(
      const Ctx&, const std::string& workspace_id, const WorkflowDefinition& def,
      const WorkflowDefinitionSource& source,
      const std::map<std::string, std::string>& files) override {
    const std::string ws = base::Trimmed(workspace_id);
    const std::string id = base::Trimmed(def.id);
    // Taken before the checks, so that testing the id and inserting the record are one step and
    // two simultaneous creations of one id cannot both succeed. findLocked looks through every
    // workspace, which keeps ids unique across them; the file methods rely on that because they
    // receive no workspace.
    std::unique_lock lock(mu_);
    // A built-in's id stays the built-in's: other workspaces' instances run
    // on it.
    if (ws.empty() || id.empty() || findLocked(id) || isBuiltinID(id)) {
      return base::Fail(ErrConstraintViolation);
    }
    // One timestamp serves the workflow and all its files, so a new draft has equal creation and
    // update times throughout.
    std::string now = base::FormatTimeTextNano(std::chrono::system_clock::now());
    Record rec;
    rec.workflow = {.workflow_id = id,
                    .workflow_key = id,
                    .workspace_id = ws,
                    .source = source,
                    .name = def.name,
                    .version = def.version,
                    .description = def.description,
                    .icon = def.icon,
                    .definition = def.raw_yaml,
                    .created_at = now,
                    .updated_at = now};
    for (const auto& [path, content] : files) {
      std::string p = base::Trimmed(path);
      rec.files[p] = {
          .workflow_id = id, .path = p, .content = content, .created_at = now, .updated_at = now};
    }
    // Copied before the record is moved into the map; reading rec.workflow after the move would
    // give moved-from strings.
    auto out = rec.workflow;
    records_[ws][id] = std::move(rec);
    return out;
  }

  base::Result<WorkflowDesignerStoredFile> CreateWorkflowDraftFile(
      const Ctx&, const std::string& workflow_id, const std::string& path,
      const std::string& content) override {
    std::unique_lock lock(mu_);
    Record* rec = findLocked(base::Trimmed(workflow_id));
    if (!rec) return base::Fail(ErrNotFound);
    std::string p = base::Trimmed(path);
    // An existing path is a conflict and is never overwritten here; replacing content is left to
    // SaveWorkflowDraftFile.
    if (rec->files.contains(p)) return base::Fail(ErrConstraintViolation);
    std::string now = base::FormatTimeTextNano(std::chrono::system_clock::now());
    rec->files[p] = {.workflow_id = rec->workflow.workflow_id,
                     .path = p,
                     .content = content,
                     .created_at = now,
                     .updated_at = now};
    // A change to a file also counts as a change to its workflow, so both carry the same update
    // time.
    rec->workflow.updated_at = now;
    return rec->files[p];
  }

  base::Result<WorkflowDesignerStoredWorkflow> GetWorkflowDraft(const Ctx&,
                                                                const std::string& workspace_id,
                                                                const std::string& id) override {
    // A draft of another workspace gives the same ErrNotFound as one that does not exist.
    std::shared_lock lock(mu_);
    auto ws = records_.find(base::Trimmed(workspace_id));
    if (ws == records_.end()) return base::Fail(ErrNotFound);
    auto it = ws->second.find(base::Trimmed(id));
    if (it == ws->second.end()) return base::Fail(ErrNotFound);
    return it->second.workflow;
  }

  base::Result<WorkflowDesignerStoredFile> GetWorkflowDraftFile(const Ctx&,
                                                                const std::string& workflow_id,
                                                                const std::string& path) override {
    std::shared_lock lock(mu_);
    const Record* rec = const_cast<MemoryDraftStore*>(this)->findLocked(base::Trimmed(workflow_id));
    if (!rec) return base::Fail(ErrNotFound);
    auto it = rec->files.find(base::Trimmed(path));
    if (it == rec->files.end()) return base::Fail(ErrNotFound);
    return it->second;
  }

  // Files come in byte order of their paths, the order of the map. An unknown workflow is
  // ErrNotFound, unlike ListWorkflowDrafts, which answers an unknown workspace with an empty list.
  base::Result<std::vector<WorkflowDesignerStoredFile>> ListWorkflowDraftFiles(
      const Ctx&, const std::string& workflow_id) override {
    std::shared_lock lock(mu_);
    const Record* rec = findLocked(base::Trimmed(workflow_id));
    if (!rec) return base::Fail(ErrNotFound);
    std::vector<WorkflowDesignerStoredFile> out;
    for (const auto& [_, f] : rec->files) out.push_back(f);
    return out;
  }

  base::Result<std::vector<WorkflowDesignerStoredWorkflow>> ListWorkflowDrafts(
      const Ctx&, const std::string& workspace_id) override {
    std::shared_lock lock(mu_);
    std::vector<WorkflowDesignerStoredWorkflow> out;
    auto ws = records_.find(base::Trimmed(workspace_id));
    if (ws == records_.end()) return out;
    for (const auto& [_, rec] : ws->second) out.push_back(rec.workflow);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.workflow_key < b.workflow_key; });
    return out;
  }

  // Refreshes the descriptive columns and the definition text of an existing draft. The id, key,
  // creation time and files stay untouched, so the files have to be written by the other methods
  // first.
  base::Status ReplaceWorkflowDraftDefinition(const Ctx&, const std::string& workspace_id,
                                              const WorkflowDefinition& def,
                                              const WorkflowDefinitionSource& source) override {
    std::unique_lock lock(mu_);
    auto ws = records_.find(base::Trimmed(workspace_id));
    if (ws == records_.end()) return base::Fail(ErrNotFound);
    auto it = ws->second.find(base::Trimmed(def.id));
    if (it == ws->second.end()) return base::Fail(ErrNotFound);
    WorkflowDesignerStoredWorkflow& w = it->second.workflow;
    w.source = source;
    w.name = def.name;
    w.version = def.version;
    w.description = def.description;
    w.icon = def.icon;
    w.definition = def.raw_yaml;
    w.updated_at = base::FormatTimeTextNano(std::chrono::system_clock::now());
    return base::Ok();
  }

  // ErrNotFound covers both a missing workflow and a missing path. The entry is changed in place,
  // so it keeps its creation time.
  base::Result<WorkflowDesignerStoredFile> SaveWorkflowDraftFile(
      const Ctx&, const std::string& workflow_id, const std::string& path,
      const std::string& content) override {
    std::unique_lock lock(mu_);
    Record* rec = findLocked(base::Trimmed(workflow_id));
    if (!rec) return base::Fail(ErrNotFound);
    auto it = rec->files.find(base::Trimmed(path));
    if (it == rec->files.end()) return base::Fail(ErrNotFound);
    std::string now = base::FormatTimeTextNano(std::chrono::system_clock::now());
    it->second.content = content;
    it->second.updated_at = now;
    rec->workflow.updated_at = now;
    return it->second;
  }

 private:
  struct Record {
    WorkflowDesignerStoredWorkflow workflow;
    std::map<std::string, WorkflowDesignerStoredFile> files;
  };
  // Workflow ids are unique across workspaces here, so one matches at most.
  Record* findLocked(const std::string& workflow_id) {
    // The caller must already hold mu_; taking it again here would lock a non-recursive mutex
    // twice on one thread. The returned pointer may be used only while that lock is held.
    for (auto& [_, drafts] : records_) {
      if (auto it = drafts.find(workflow_id); it != drafts.end()) return &it->second;
    }
    return nullptr;
  }
  const Record* findLocked(const std::string& workflow_id) const {
    return const_cast<MemoryDraftStore*>(this)->findLocked(workflow_id);
  }

  mutable std::shared_mutex mu_;
  // Workspace id to workflow id to record, guarded by mu_.
  std::map<std::string, std::map<std::string, Record>> records_;
};

}  // namespace

std::shared_ptr<WorkflowDesignerStore> NewWorkflowDesignerMemoryStore() {
  return std::make_shared<MemoryDraftStore>();
}

std::shared_ptr<WorkflowDesignerService> NewWorkflowDesignerService(
    std::shared_ptr<WorkflowDesignerStore> store) {
  // A null store is replaced only here; the constructor takes the pointer as it is, and the
  // methods dereference it unchecked.
  if (!store) store = NewWorkflowDesignerMemoryStore();
  return std::make_shared<WorkflowDesignerService>(std::move(store));
}

WorkflowDesignerService::WorkflowDesignerService(std::shared_ptr<WorkflowDesignerStore> store)
    : store_(std::move(store)) {}

// ---- the service -------------------------------------------------------------

namespace {

// Succeeds even when the draft does not load, so that a broken draft can still be listed, opened
// and mended; only a failure to list its files is an error.
base::Result<Source> draftSource(WorkflowDesignerStore& store, const base::Context& ctx,
                                 const WorkflowDesignerStoredWorkflow& w) {
  auto files = store.ListWorkflowDraftFiles(ctx, w.workflow_id);
  if (!files) {
    return base::Fail(base::Wrap(files.error(), "workflow designer: load draft files for {}",
                                 base::Quote(w.workflow_id)));
  }
  Source src{.tree = treeOf(*files)};
  std::string root = "drafts/" + w.workflow_id;
  // The files win over the stored row when they load. The id must match as well: if draft "a" has
  // a workflow.yaml that says id "b", it takes the other branch and shows a parse error.
  if (auto def = loadWorkflowFromWorkflowRoot(*src.tree, w.workflow_id)) {
    src.summary = summaryOf(*def, kDesignerSourceDraft, root);
  } else {
    // The stored row holds the values of the last state that loaded, so the summary remains
    // meaningful while the files are broken. A blank stored name falls back to the id.
    std::string name = base::Trimmed(w.name);
    if (name.empty()) name = base::Trimmed(w.workflow_id);
    src.summary = {.workflow_id = w.workflow_id,
                   .name = name,
                   .version = w.version,
                   .description = w.description,
                   .icon = w.icon,
                   .source_type = std::string(kDesignerSourceDraft),
                   .editable = true,
                   .root_path = root,
                   .parse_error = def.error().message()};
  }
  return src;
}

// Both branches use the normalised id. For drafts this is where the workspace is enforced:
// GetWorkflowDraft takes the workspace, whereas the later file calls go by workflow id alone, so
// they must come after it.
base::Result<Source> resolveSource(WorkflowDesignerStore& store, const base::Context& ctx,
                                   const std::string& workspace_id, const std::string& source_type,
                                   const std::string& raw_id) {
  VM_ASSIGN_OR_RETURN(std::string id, normalizeWorkflowDesignerWorkflowID(raw_id));
  if (source_type == kDesignerSourceDraft) {
    auto w = store.GetWorkflowDraft(ctx, workspace_id, id);
    if (!w) {
      if (base::Is(w.error(), ErrNotFound)) return base::Fail(ErrWorkflowDesignerNotFound);
      return base::Fail(
          base::Wrap(w.error(), "workflow designer: inspect draft workflow {}", base::Quote(id)));
    }
    return draftSource(store, ctx, *w);
  }
  if (source_type == kDesignerSourceBuiltin) {
    const FileTree& all = builtinDefinitionsFS();
    std::string root = "definitions/" + id;
    // Checked before loading, so that an unknown id answers not-found, while a built-in that is
    // present but does not load still yields a Source with its parse error.
    auto st = all.Stat(root + "/workflow.yaml");
    if (!st) {
      if (base::Is(st.error(), ErrFileNotExist)) return base::Fail(ErrWorkflowDesignerNotFound);
      return base::Fail(base::Wrap(st.error(), "workflow designer: inspect builtin workflow"));
    }
    Source src{.tree = std::make_shared<SubTree>(all, root)};
    if (auto def = loadWorkflowFromWorkflowRoot(*src.tree, id)) {
      src.summary = summaryOf(*def, kDesignerSourceBuiltin, root);
    } else {
      // A built-in has no stored row to fall back on, so the id doubles as the name.
      src.summary = {.workflow_id = id,
                     .name = id,
                     .source_type = std::string(kDesignerSourceBuiltin),
                     .root_path = root,
                     .parse_error = def.error().message()};
    }
    return src;
  }
  return base::Fail(invalid("unknown source_type " + base::Quote(source_type)));
}

}  // namespace

base::Result<std::vector<WorkflowDesignerWorkflowSummary>> WorkflowDesignerService::ListWorkflows(
    const base::Context& ctx, const std::string& workspace_id) const {
  // A built-in that fails to load fails the whole listing, whereas a draft that fails to load is
  // still listed with its parse error.
  VM_ASSIGN_OR_RETURN(auto builtins, loadBuiltinWorkflowsFromFS(builtinDefinitionsFS()));
  std::vector<WorkflowDesignerWorkflowSummary> out;
  for (const WorkflowDefinition& def : builtins) {
    out.push_back(summaryOf(def, kDesignerSourceBuiltin, "definitions/" + def.id));
  }
  auto drafts = store_->ListWorkflowDrafts(ctx, workspace_id);
  if (!drafts) {
    return base::Fail(base::Wrap(drafts.error(), "workflow designer: list draft workflows"));
  }
  for (const auto& w : *drafts) {
    // A draft stored under an id the rule now refuses cannot be opened, so
    // it is not offered either.
    if (!normalizeWorkflowDesignerWorkflowID(w.workflow_id)) continue;
    // Each draft has its files listed and loaded to build the summary, so the cost grows with the
    // drafts' total size. An error in listing one draft's files ends the whole call.
    VM_ASSIGN_OR_RETURN(Source src, draftSource(*store_, ctx, w));
    out.push_back(std::move(src.summary));
  }
  // Ordered by source type, then id, both compared as strings. A draft and a built-in with the
  // same id would still be told apart by the first key.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.source_type != b.source_type) return a.source_type < b.source_type;
    return a.workflow_id < b.workflow_id;
  });
  return out;
}

base::Result<WorkflowDesignerWorkflowDetail> WorkflowDesignerService::GetWorkflowDetail(
    const base::Context& ctx, const std::string& workspace_id, const std::string& source_type,
    const std::string& workflow_id) const {
  VM_ASSIGN_OR_RETURN(Source src,
                      resolveSource(*store_, ctx, workspace_id, source_type, workflow_id));
  WorkflowDesignerWorkflowDetail out;
  VM_ASSIGN_OR_RETURN(out.files, readTree(*src.tree));
  out.workflow = src.summary;
  // The Source keeps only a summary, so the tree is loaded again for the full definition. File
  // list and definition come from the same tree object and so describe the same state of a draft.
  auto def = loadWorkflowFromWorkflowRoot(*src.tree, base::Trimmed(workflow_id));
  if (def) {
    out.definition = std::move(*def);
  } else {
    out.workflow.parse_error = def.error().message();
  }
  return out;
}

// Unlike GetWorkflowDetail, which reports a failed load inside its result, this returns the load
// error itself.
base::Result<WorkflowDefinition> WorkflowDesignerService::LoadWorkflowDefinition(
    const base::Context& ctx, const std::string& workspace_id, const std::string& source_type,
    const std::string& workflow_id) const {
  VM_ASSIGN_OR_RETURN(Source src,
                      resolveSource(*store_, ctx, workspace_id, source_type, workflow_id));
  return loadWorkflowFromWorkflowRoot(*src.tree, workflow_id);
}

base::Result<WorkflowDesignerFileContent> WorkflowDesignerService::GetFileContent(
    const base::Context& ctx, const std::string& workspace_id, const std::string& source_type,
    const std::string& workflow_id, const std::string& raw_path) const {
  VM_ASSIGN_OR_RETURN(Source src,
                      resolveSource(*store_, ctx, workspace_id, source_type, workflow_id));
  // Normalised before any tree access, so "agents\a.md" and "agents/a.md" find the same file and a
  // path that climbs out never reaches the tree.
  VM_ASSIGN_OR_RETURN(std::string path, normalizeWorkflowDesignerFilePath(raw_path));
  auto info = src.tree->Stat(path);
  if (!info) {
    if (base::Is(info.error(), ErrFileNotExist)) return base::Fail(fileNotFound(path));
    return base::Fail(
        base::Wrap(info.error(), "workflow designer: stat file {}", base::Quote(path)));
  }
  if (info->is_dir) return base::Fail(invalid(path + " is a directory"));
  auto content = src.tree->ReadFile(path);
  if (!content) {
    if (base::Is(content.error(), ErrFileNotExist)) return base::Fail(fileNotFound(path));
    return base::Fail(
        base::Wrap(content.error(), "workflow designer: read file {}", base::Quote(path)));
  }
  std::string_view head(*content);
  if (head.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos) {
    return base::Fail(invalid(path + " is binary"));
  }
  // Taken before the content is moved into the result; afterwards the source string no longer has
  // a dependable size.
  int64_t size = static_cast<int64_t>(content->size());
  return WorkflowDesignerFileContent{.path = path, .content = std::move(*content), .size = size};
}

base::Result<WorkflowDesignerWorkflowSummary> WorkflowDesignerService::CreateDraft(
    const base::Context& ctx, const std::string& workspace_id, const std::string& raw_id,
    const std::string& name, const std::string& fork_from) const {
  VM_ASSIGN_OR_RETURN(std::string id, normalizeWorkflowDesignerWorkflowID(raw_id));
  // A built-in's id is never a draft's: every workspace's instances of the
  // built-in would run on the draft's definition.
  if (isBuiltinID(id)) return base::Fail(ErrWorkflowDesignerExists);
  // An early answer that covers only this workspace. An id held in another workspace passes here
  // and is refused by the store, whose constraint violation is mapped to the same "exists" error
  // below.
  if (auto existing = store_->GetWorkflowDraft(ctx, workspace_id, id)) {
    return base::Fail(ErrWorkflowDesignerExists);
  } else if (!base::Is(existing.error(), ErrNotFound)) {
    return base::Fail(base::Wrap(existing.error(), "workflow designer: inspect draft workflow"));
  }
  const std::string trimmed_name = base::Trimmed(name);
  if (runeCount(trimmed_name) > kWorkflowDesignerMaxNameChars) {
    return base::Fail(invalid("name must be at most " +
                              std::to_string(kWorkflowDesignerMaxNameChars) + " characters"));
  }
  // Both ways fill the same map, from a built-in or from the scaffold, and nothing is stored until
  // that map has loaded as a workflow.
  std::map<std::string, std::string> files;
  if (!fork_from.empty()) {
    VM_ASSIGN_OR_RETURN(std::string from, normalizeWorkflowDesignerWorkflowID(fork_from));
    // The source type is fixed to built-in, so a draft cannot be forked: its id would be looked up
    // among the built-ins and not found.
    VM_ASSIGN_OR_RETURN(Source src, resolveSource(*store_, ctx, workspace_id,
                                                  std::string(kDesignerSourceBuiltin), from));
    if (auto st = collectFiles(*src.tree, ".", files); !st) {
      return base::Fail(base::Wrap(st.error(), "workflow designer: collect workflow files"));
    }
    VM_RETURN_IF_ERROR(rewriteDraftMetadata(files, id, name));
  } else {
    VM_ASSIGN_OR_RETURN(files, scaffoldWorkflowDesignerDraftFiles(id, trimmed_name));
  }
  auto def = loadWorkflowFromWorkflowRoot(MemoryFS(files), id);
  if (!def) {
    // Only the caller's id and name differ from a fixed scaffold or a
    // built-in, so a draft that does not load is the caller's to mend (a
    // blank name, mostly).
    return base::Fail(invalid(def.error().message()));
  }
  auto stored =
      store_->CreateWorkflowDraft(ctx, workspace_id, *def, std::string(kDraftSource), files);
  if (!stored) {
    if (base::Is(stored.error(), ErrConstraintViolation)) {
      return base::Fail(ErrWorkflowDesignerExists);
    }
    return base::Fail(
        base::Wrap(stored.error(), "workflow designer: create draft {}", base::Quote(id)));
  }
  // Read back from the store, so the summary describes what was stored, with its "drafts/<id>"
  // root, and not the map built above.
  VM_ASSIGN_OR_RETURN(
      Source src, resolveSource(*store_, ctx, workspace_id, std::string(kDesignerSourceDraft), id));
  return src.summary;
}

namespace {

// The change is checked by loading the files it would leave; a draft may be
// saved while it does not load, so the outcome only feeds its parse error.
base::Status checkChange(WorkflowDesignerStore& store, const base::Context& ctx,
                         const std::string& id, const std::string& path,
                         const std::string& content) {
  // This listing can fail the change even though the trial load cannot: a draft removed in the
  // meantime is reported as not found before anything is written.
  auto files = store.ListWorkflowDraftFiles(ctx, id);
  if (!files) {
    if (base::Is(files.error(), ErrNotFound)) return base::Fail(ErrWorkflowDesignerNotFound);
    return base::Fail(
        base::Wrap(files.error(), "workflow designer: load draft files for validation"));
  }
  std::map<std::string, std::string> m;
  for (const auto& f : *files) {
    if (workflowDesignerPathWithinLimits(base::Trimmed(f.path))) {
      m[base::Trimmed(f.path)] = f.content;
    }
  }
  // Put in after the stored files, so it replaces the old text of an existing path or adds a new
  // one.
  m[path] = content;
  (void)loadWorkflowFromWorkflowRoot(MemoryFS(m), id);  // accepted whatever it says
  return base::Ok();
}

// Runs after a file has been written, reading the files afresh so that the new content is
// included. It carries name, version, description, icon and definition text over to the stored
// row, which draftSource falls back on when the files do not load.
base::Status syncDefinition(WorkflowDesignerStore& store, const base::Context& ctx,
                            const std::string& workspace_id, const std::string& id) {
  auto files = store.ListWorkflowDraftFiles(ctx, id);
  if (!files) {
    if (base::Is(files.error(), ErrNotFound)) return base::Fail(ErrWorkflowDesignerNotFound);
    return base::Fail(base::Wrap(files.error(), "workflow designer: reload draft files"));
  }
  auto def = loadWorkflowFromWorkflowRoot(*treeOf(*files), id);
  if (!def) return base::Ok();  // the stored definition keeps its last loading state
  auto st =
      store.ReplaceWorkflowDraftDefinition(ctx, workspace_id, *def, std::string(kDraftSource));
  if (!st) {
    if (base::Is(st.error(), ErrNotFound)) return base::Fail(ErrWorkflowDesignerNotFound);
    return base::Fail(
        base::Wrap(st.error(), "workflow designer: sync draft definition {}", base::Quote(id)));
  }
  return base::Ok();
}

base::Status checkSize(const std::string& content) {
  // Counted in bytes, and content of exactly the limit is accepted. The message spells the limit
  // out, so it has to change together with the constant.
  if (content.size() > kWorkflowDesignerMaxFileBytes) {
    return base::Fail(invalid("content exceeds 1 MiB"));
  }
  return base::Ok();
}

}  // namespace

base::Result<WorkflowDesignerFileContent> WorkflowDesignerService::CreateDraftFile(
    const base::Context& ctx, const std::string& workspace_id, const std::string& workflow_id,
    const std::string& raw_path, const std::string& given) const {
  // Done first because it needs no store access, so oversized content is refused before the draft
  // is looked up or loaded.
  VM_RETURN_IF_ERROR(checkSize(given));
  VM_ASSIGN_OR_RETURN(Source src, resolveSource(*store_, ctx, workspace_id,
                                                std::string(kDesignerSourceDraft), workflow_id));
  if (!src.summary.editable) return base::Fail(ErrWorkflowDesignerReadOnly);
  const std::string& id = src.summary.workflow_id;
  VM_ASSIGN_OR_RETURN(std::string path, normalizeWorkflowDesignerFilePath(raw_path));
  // Whatever stands at the path, file or directory, blocks the creation. The store tests the path
  // again when it inserts, which catches a file created between the two steps.
  if (auto st = src.tree->Stat(path)) {
    return base::Fail(ErrWorkflowDesignerExists);
  } else if (!base::Is(st.error(), ErrFileNotExist)) {
    return base::Fail(
        base::Wrap(st.error(), "workflow designer: inspect draft file {}", base::Quote(path)));
  }
  std::string content = given;
  // Empty content asks for a scaffold chosen by id and path. An empty file therefore comes from
  // saving empty content over an existing one, since SaveDraftFile takes it as it is.
  if (content.empty()) {
    VM_ASSIGN_OR_RETURN(content, scaffoldWorkflowDesignerFile(id, path));
  }
  VM_RETURN_IF_ERROR(checkChange(*store_, ctx, id, path, content));
  if (auto r = store_->CreateWorkflowDraftFile(ctx, id, path, content); !r) {
    if (base::Is(r.error(), ErrConstraintViolation)) return base::Fail(ErrWorkflowDesignerExists);
    if (base::Is(r.error(), ErrNotFound)) return base::Fail(ErrWorkflowDesignerNotFound);
    return base::Fail(
        base::Wrap(r.error(), "workflow designer: create draft file {}", base::Quote(path)));
  }
  VM_RETURN_IF_ERROR(syncDefinition(*store_, ctx, workspace_id, id));
  // Read back through the normal path, so the caller gets the normalised path, the stored text and
  // its size, including any scaffolded content.
  return GetFileContent(ctx, workspace_id, std::string(kDesignerSourceDraft), id, path);
}

base::Result<WorkflowDesignerFileContent> WorkflowDesignerService::SaveDraftFile(
    const base::Context& ctx, const std::string& workspace_id, const std::string& workflow_id,
    const std::string& raw_path, const std::string& content) const {
  VM_RETURN_IF_ERROR(checkSize(content));
  VM_ASSIGN_OR_RETURN(Source src, resolveSource(*store_, ctx, workspace_id,
                                                std::string(kDesignerSourceDraft), workflow_id));
  if (!src.summary.editable) return base::Fail(ErrWorkflowDesignerReadOnly);
  const std::string& id = src.summary.workflow_id;
  VM_ASSIGN_OR_RETURN(std::string path, normalizeWorkflowDesignerFilePath(raw_path));
  // Saving never creates a file; one the draft lacks is named as such.
  if (auto st = src.tree->Stat(path); !st) {
    if (base::Is(st.error(), ErrFileNotExist)) return base::Fail(fileNotFound(path));
    return base::Fail(
        base::Wrap(st.error(), "workflow designer: inspect draft file {}", base::Quote(path)));
  }
  VM_RETURN_IF_ERROR(checkChange(*store_, ctx, id, path, content));
  // The file was present when checked above, so a not-found here means that the draft or the file
  // went away since; it is reported for the workflow as a whole.
  if (auto r = store_->SaveWorkflowDraftFile(ctx, id, path, content); !r) {
    if (base::Is(r.error(), ErrNotFound)) return base::Fail(ErrWorkflowDesignerNotFound);
    return base::Fail(
        base::Wrap(r.error(), "workflow designer: save draft file {}", base::Quote(path)));
  }
  // Comes after the save because it lists the files again; run earlier, it would store the
  // definition as it was before this change.
  VM_RETURN_IF_ERROR(syncDefinition(*store_, ctx, workspace_id, id));
  return GetFileContent(ctx, workspace_id, std::string(kDesignerSourceDraft), id, path);
}

}  // namespace velmora::workflows
