/*
 * Turns HTTP requests for workflow designs into calls on the designer service and its results into
 * JSON. Each endpoint first obtains the workspace id from requireWorkspaceID and stops if that is
 * empty, because the answer has then been written. It next decodes its input, calls the service,
 * and sends either the result or the error through writeDesignerError. The endpoints share only
 * the dependencies given at construction, and the bound handlers keep the object that holds them
 * alive.
 */
#include "api/workflows/workflow_designer_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/route_authz.h"
#include "api/workflows/workflow_body.h"
#include "base/strings.h"
#include "runnertool/fsops/detect.h"

namespace velmora::api {

namespace {

using OJson = nlohmann::ordered_json;
namespace wf = workflows;

// An empty file is sent without a "content" key, so a client must read the missing key as empty
// text. Language and MIME type are derived from the path, not from the content.
void writeFile(http::ResponseWriter& w, int status, const wf::WorkflowDesignerFileContent& f) {
  OJson j{{"path", f.path}};
  if (!f.content.empty()) j["content"] = f.content;
  j["language"] = fsops::detectLanguage(f.path);
  j["size"] = f.size;
  j["binary"] = false;
  j["mime_type"] = fsops::detectMimeType(f.path);
  writeJSON(w, status, j);
}

// A segment of blanks becomes empty. For the workspace id that ends in a 400; other segments go on
// to the service as they are.
std::string trimmedPath(const http::Request& r, std::string_view name) {
  return base::Trimmed(r.PathValue(name));
}

}  // namespace

void writeDesignerError(http::ResponseWriter& w, const base::Error& err) {
  int status = 500;
  // The unknown source type is recognised by its wording, so rewording that message where it is
  // raised would turn this 400 into a 500.
  if (base::Is(err, wf::ErrWorkflowDesignerInvalidInput) ||
      err.message().find("unknown source_type") != std::string::npos) {
    status = 400;
  } else if (base::Is(err, wf::ErrWorkflowDesignerReadOnly)) {
    status = 403;
  } else if (base::Is(err, wf::ErrWorkflowDesignerExists)) {
    status = 409;
  } else if (base::Is(err, wf::ErrWorkflowDesignerNotFound)) {
    status = 404;
  }
  writeError(w, status, err.message());
}

WorkflowDesignerHandler::WorkflowDesignerHandler(WorkflowDesignerHandlerDeps deps)
    : deps_(std::move(deps)) {}

// The object must be owned by a shared_ptr, because Handlers() calls shared_from_this(), which
// throws std::bad_weak_ptr otherwise.
std::shared_ptr<WorkflowDesignerHandler> NewWorkflowDesignerHandler(
    WorkflowDesignerHandlerDeps deps) {
  return std::make_shared<WorkflowDesignerHandler>(std::move(deps));
}

std::map<std::string, http::Handler> WorkflowDesignerHandler::Handlers() {
  // Each handler captures its own shared_ptr, so the routes stay valid after the caller drops the
  // one it got from the factory.
  auto bind = [self = shared_from_this()](auto method) -> http::Handler {
    return [self, method](http::ResponseWriter& w, http::Request& r) { ((*self).*method)(w, r); };
  };
  return {{"ListWorkflows", bind(&WorkflowDesignerHandler::listWorkflows)},
          {"CreateDraft", bind(&WorkflowDesignerHandler::createDraft)},
          {"GetWorkflow", bind(&WorkflowDesignerHandler::getWorkflow)},
          {"GetFileContent", bind(&WorkflowDesignerHandler::getFileContent)},
          {"UpdateDraftFileContent", bind(&WorkflowDesignerHandler::updateDraftFileContent)},
          {"CreateDraftFile", bind(&WorkflowDesignerHandler::createDraftFile)}};
}

// An empty return means the response is already written, so the caller must return without writing
// again. Blank id, missing authorizer and refused access are tested in that order, and the service
// is reached only after all three.
std::string WorkflowDesignerHandler::requireWorkspaceID(http::ResponseWriter& w,
                                                        http::Request& r) const {
  std::string id = trimmedPath(r, "workspaceId");
  if (id.empty()) {
    writeError(w, 400, "workspace id is required");
    return "";
  }
  // No authorizer is a wiring fault, answered as such rather than as access.
  if (!deps_.authorizer) {
    writeError(w, 500, ErrWorkspaceAuthorizationUnavailable.message());
    return "";
  }
  // The helper gets the response writer and both refusal texts, so nothing more is written here
  // when it returns false.
  if (!authorizeInHandler(w, r, deps_.authorizer->AuthorizeWorkspace(r.context, id),
                          "workspace authorization denied", "workspace not found")) {
    return "";
  }
  return id;
}

void WorkflowDesignerHandler::listWorkflows(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = requireWorkspaceID(w, r);
  if (ws.empty()) return;
  auto list = deps_.service->ListWorkflows(r.context, ws);
  if (!list) return writeDesignerError(w, list.error());
  // Starting from an explicit array makes an empty list serialise as []; a default-constructed
  // value would give null.
  OJson out = OJson::array();
  for (const auto& s : *list) out.push_back(s);
  writeJSON(w, 200, out);
}

void WorkflowDesignerHandler::createDraft(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = requireWorkspaceID(w, r);
  if (ws.empty()) return;
  auto body = DecodeWorkflowBody(r, {{"workflow_id", BodyKind::kString},
                                     {"name", BodyKind::kString},
                                     {"fork_from_workflow_id", BodyKind::kString}});
  // Decoding comes after the access check, so a caller without access gets the refusal even when
  // the body is malformed too.
  if (!body) return writeError(w, 400, kInvalidRequestBody);
  auto s = deps_.service->CreateDraft(r.context, ws, BodyString(*body, "workflow_id"),
                                      BodyString(*body, "name"),
                                      BodyString(*body, "fork_from_workflow_id"));
  if (!s) return writeDesignerError(w, s.error());
  writeJSON(w, 201, OJson(*s));
}

void WorkflowDesignerHandler::getWorkflow(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = requireWorkspaceID(w, r);
  if (ws.empty()) return;
  // The source type is not checked here. An unknown one comes back as a service error, which
  // writeDesignerError maps by its text.
  auto d = deps_.service->GetWorkflowDetail(r.context, ws, trimmedPath(r, "sourceType"),
                                            trimmedPath(r, "workflowId"));
  if (!d) return writeDesignerError(w, d.error());
  writeJSON(w, 200, OJson(*d));
}

void WorkflowDesignerHandler::getFileContent(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = requireWorkspaceID(w, r);
  if (ws.empty()) return;
  // Unlike the update, a blank path is not refused here but passed on to the service.
  auto f =
      deps_.service->GetFileContent(r.context, ws, trimmedPath(r, "sourceType"),
                                    trimmedPath(r, "workflowId"), base::Trimmed(r.Query("path")));
  if (!f) return writeDesignerError(w, f.error());
  writeFile(w, 200, *f);
}

// No source type is read or passed, since saving applies to drafts only.
void WorkflowDesignerHandler::updateDraftFileContent(http::ResponseWriter& w,
                                                     http::Request& r) const {
  std::string ws = requireWorkspaceID(w, r);
  if (ws.empty()) return;
  std::string path = base::Trimmed(r.Query("path"));
  // Tested before the body is decoded, so a request with neither a path nor a valid body is told
  // about the path.
  if (path.empty()) return writeError(w, 400, "path is required");
  // The revision is accepted and not compared: the designer keeps none.
  auto body = DecodeWorkflowBody(
      r, {{"content", BodyKind::kString}, {"expected_revision", BodyKind::kString}});
  if (!body) return writeError(w, 400, kInvalidRequestBody);
  auto f = deps_.service->SaveDraftFile(r.context, ws, trimmedPath(r, "workflowId"), path,
                                        BodyString(*body, "content"));
  if (!f) return writeDesignerError(w, f.error());
  writeFile(w, 200, *f);
}

// The path comes from the body here, not the query, and this method neither trims it nor tests it
// for empty, as the update does. Success answers 201 where the update answers 200.
void WorkflowDesignerHandler::createDraftFile(http::ResponseWriter& w, http::Request& r) const {
  std::string ws = requireWorkspaceID(w, r);
  if (ws.empty()) return;
  auto body = DecodeWorkflowBody(r, {{"path", BodyKind::kString}, {"content", BodyKind::kString}});
  if (!body) return writeError(w, 400, kInvalidRequestBody);
  auto f = deps_.service->CreateDraftFile(r.context, ws, trimmedPath(r, "workflowId"),
                                          BodyString(*body, "path"), BodyString(*body, "content"));
  if (!f) return writeDesignerError(w, f.error());
  writeFile(w, 201, *f);
}

}  // namespace velmora::api
