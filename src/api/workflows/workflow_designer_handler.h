// The workflow designer's routes under
// /api/workspaces/{workspaceId}/workflow-designer/: the built-in workflows
// and the workspace's drafts listed and read file by file, drafts created
// and their files added and saved.
//
//   auto h = api::NewWorkflowDesignerHandler({.store = store, .service = designer,
//                                             .authorizer = authorizer});
//   for (auto& [name, fn] : h->Handlers()) handlers["WorkflowDesignerHandler." + name] = fn;
//
// Every route checks the caller's access to the workspace first; a refusal
// is the plain-text 403 and no body is read before it.
//
// Thread-safety: immutable after construction; serves requests at once.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "workflows/workflow_designer.h"

namespace velmora::api {

struct WorkflowDesignerHandlerDeps {
  std::shared_ptr<Store> store;
  std::shared_ptr<workflows::WorkflowDesignerService> service;  // required
  // Required: without one every route answers 500, never "allowed".
  std::shared_ptr<const WorkspaceAuthorizer> authorizer;
};

class WorkflowDesignerHandler : public std::enable_shared_from_this<WorkflowDesignerHandler> {
 public:
  explicit WorkflowDesignerHandler(WorkflowDesignerHandlerDeps deps);
  // "ListWorkflows", "CreateDraft", "GetWorkflow", "GetFileContent",
  // "UpdateDraftFileContent", "CreateDraftFile" → endpoint.
  std::map<std::string, http::Handler> Handlers();

 private:
  void listWorkflows(http::ResponseWriter& w, http::Request& r) const;
  void createDraft(http::ResponseWriter& w, http::Request& r) const;
  void getWorkflow(http::ResponseWriter& w, http::Request& r) const;
  void getFileContent(http::ResponseWriter& w, http::Request& r) const;
  void updateDraftFileContent(http::ResponseWriter& w, http::Request& r) const;
  void createDraftFile(http::ResponseWriter& w, http::Request& r) const;
  // The trimmed {workspaceId} once the caller may use it; empty after an answer.
  std::string requireWorkspaceID(http::ResponseWriter& w, http::Request& r) const;

  WorkflowDesignerHandlerDeps deps_;
};

std::shared_ptr<WorkflowDesignerHandler> NewWorkflowDesignerHandler(
    WorkflowDesignerHandlerDeps deps);

// The designer's errors as answers: invalid input 400, read-only 403,
// exists 409, not found 404, anything else 500; the body holds the text.
void writeDesignerError(http::ResponseWriter& w, const base::Error& err);

}  // namespace velmora::api
