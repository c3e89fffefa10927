// The workflow designer: the built-in workflows, read-only, and a workspace's
// drafts, scaffolded or forked from a built-in, whose files can be read,
// added and rewritten. After every change a draft's files are loaded again
// and, when they load, its stored definition is replaced, so activation and
// the lists see the latest valid state; a draft that does not load keeps its
// files and lists with the loader's message.
//
//   auto designer = NewWorkflowDesignerService(sqlite_store);  // or none: in memory
//   VM_ASSIGN_OR_RETURN(auto summary, designer->CreateDraft(ctx, ws, "my-flow", "", "ai-dlc"));
//   VM_ASSIGN_OR_RETURN(auto def, designer->LoadWorkflowDefinition(ctx, ws, "draft", "my-flow"));
//
// Thread-safety: the service holds no state of its own; it is as safe as its
// store (the in-memory one works under one reader/writer lock).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workflows/store.h"
#include "workflows/workflow_definition.h"

namespace velmora::workflows {

inline const base::Error ErrWorkflowDesignerInvalidInput =
    base::Error::New("workflow designer: invalid input");
inline const base::Error ErrWorkflowDesignerNotFound =
    base::Error::New("workflow designer: workflow not found");
inline const base::Error ErrWorkflowDesignerReadOnly =
    base::Error::New("workflow designer: source is read-only");
inline const base::Error ErrWorkflowDesignerExists =
    base::Error::New("workflow designer: workflow already exists");

// "builtin" (read-only, compiled in) or "draft" (editable, stored).
inline constexpr std::string_view kDesignerSourceBuiltin = "builtin";
inline constexpr std::string_view kDesignerSourceDraft = "draft";

// Draft file content past this size is refused before anything is stored.
inline constexpr std::size_t kWorkflowDesignerMaxFileBytes = std::size_t{1} << 20;
// An id names a directory ("drafts/<id>") and a name is shown in lists, so
// both stay within what a file name and a display bear. A draft file path
// keeps to what a file system takes (4096 bytes, 255 per segment) and to a
// depth a tree view can show; stored rows past these limits are left out of
// a draft's files, so no old row can blow up an answer.
inline constexpr std::size_t kWorkflowDesignerMaxIDBytes = 128;
inline constexpr std::size_t kWorkflowDesignerMaxNameChars = 200;
inline constexpr std::size_t kWorkflowDesignerMaxPathBytes = 4096;
inline constexpr std::size_t kWorkflowDesignerMaxPathSegmentBytes = 255;
inline constexpr std::size_t kWorkflowDesignerMaxPathSegments = 64;

struct WorkflowDesignerWorkflowSummary {
  std::string workflow_id;
  std::string name;
  std::string version;
  std::string description;
  std::string icon;
  std::string source_type;
  bool editable = false;
  std::string root_path;
  std::string parse_error;
};

struct WorkflowDesignerFileEntry {
  std::string name;
  std::string path;
  std::string type;  // "dir" or "file"
  std::vector<WorkflowDesignerFileEntry> children;
};

struct WorkflowDesignerWorkflowDetail {
  WorkflowDesignerWorkflowSummary workflow;
  std::vector<WorkflowDesignerFileEntry> files;
  std::optional<WorkflowDefinition> definition;
};

struct WorkflowDesignerFileContent {
  std::string path;
  std::string content;
  int64_t size = 0;
};

void to_json(nlohmann::ordered_json& j, const WorkflowDesignerWorkflowSummary& s);
void to_json(nlohmann::ordered_json& j, const WorkflowDesignerFileEntry& e);
void to_json(nlohmann::ordered_json& j, const WorkflowDesignerWorkflowDetail& d);

// The id rule: trimmed; 1 to 128 bytes of lower-case ASCII letters, digits,
// "-" and "_", not led by "-" (it would read as an option).
base::Result<std::string> normalizeWorkflowDesignerWorkflowID(std::string_view raw);
// The path rule: backslashes become slashes; trimmed, relative, cleaned,
// never above the workflow root, and within the path limits above.
base::Result<std::string> normalizeWorkflowDesignerFilePath(std::string_view raw);
// Whether a stored path keeps to the path limits (its bytes, segment count
// and segment lengths as stored, before any cleaning).
bool workflowDesignerPathWithinLimits(std::string_view path);

class WorkflowDesignerService {
 public:
  explicit WorkflowDesignerService(std::shared_ptr<WorkflowDesignerStore> store);

  base::Result<std::vector<WorkflowDesignerWorkflowSummary>> ListWorkflows(
      const base::Context& ctx, const std::string& workspace_id) const;
  base::Result<WorkflowDesignerWorkflowDetail> GetWorkflowDetail(
      const base::Context& ctx, const std::string& workspace_id, const std::string& source_type,
      const std::string& workflow_id) const;
  // The definition activation registers: the built-in's, or the draft's as
  // its files load now; the loader's error is returned.
  base::Result<WorkflowDefinition> LoadWorkflowDefinition(const base::Context& ctx,
                                                          const std::string& workspace_id,
                                                          const std::string& source_type,
                                                          const std::string& workflow_id) const;
  base::Result<WorkflowDesignerFileContent> GetFileContent(const base::Context& ctx,
                                                           const std::string& workspace_id,
                                                           const std::string& source_type,
                                                           const std::string& workflow_id,
                                                           const std::string& path) const;
  // `fork_from` empty: the scaffold; else a full copy of that built-in.
  base::Result<WorkflowDesignerWorkflowSummary> CreateDraft(const base::Context& ctx,
                                                            const std::string& workspace_id,
                                                            const std::string& workflow_id,
                                                            const std::string& name,
                                                            const std::string& fork_from) const;
  base::Result<WorkflowDesignerFileContent> CreateDraftFile(const base::Context& ctx,
                                                            const std::string& workspace_id,
                                                            const std::string& workflow_id,
                                                            const std::string& path,
                                                            const std::string& content) const;
  base::Result<WorkflowDesignerFileContent> SaveDraftFile(const base::Context& ctx,
                                                          const std::string& workspace_id,
                                                          const std::string& workflow_id,
                                                          const std::string& path,
                                                          const std::string& content) const;

 private:
  std::shared_ptr<WorkflowDesignerStore> store_;
};

// The service over `store`, or over a new, empty in-memory draft store when
// `store` is null.
std::shared_ptr<WorkflowDesignerService> NewWorkflowDesignerService(
    std::shared_ptr<WorkflowDesignerStore> store = nullptr);

// The in-memory draft store: nothing outlives the process.
std::shared_ptr<WorkflowDesignerStore> NewWorkflowDesignerMemoryStore();

}  // namespace velmora::workflows
