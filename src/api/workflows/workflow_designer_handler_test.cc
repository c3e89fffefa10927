/*
 * Calls the designer endpoints and their error writer directly against a recording response, with
 * no server running. One test pins the order of the checks, the other the HTTP status each kind of
 * designer error gets.
 */
#include "api/workflows/workflow_designer_handler.h"

#include <gtest/gtest.h>

#include "base/http/testing.h"

namespace velmora::api {
namespace {

// Without an authorizer the designer refuses to answer rather than let the
// caller in; the body is never read.
TEST(WorkflowDesignerHandlerTest, MissingAuthorizerIsAServerFault) {
  auto handler = NewWorkflowDesignerHandler({.service = workflows::NewWorkflowDesignerService()});
  for (auto& [name, h] : handler->Handlers()) {
    http::RecordingResponseWriter w;
    http::Request r;
    r.SetPathValue("workspaceId", "ws1");
    // An unfinished object: an endpoint that parsed it first could answer 400 instead of the 500
    // expected below.
    r.body = "{";
    h(w, r);
    EXPECT_EQ(w.status(), 500) << name;
    EXPECT_NE(w.body().find("workspace authorization unavailable"), std::string::npos) << name;
  }
  http::RecordingResponseWriter w;
  http::Request r;
  // Two spaces count as no id, and the 400 shows that this check comes before the missing
  // authorizer's 500.
  r.SetPathValue("workspaceId", "  ");
  handler->Handlers().at("ListWorkflows")(w, r);
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("workspace id is required"), std::string::npos);
}

TEST(WorkflowDesignerHandlerTest, ErrorMapping) {
  namespace wf = workflows;
  // The second and last cases carry no sentinel, so only their message text can tell 400 from 500.
  struct Case {
    base::Error err;
    int status;
  } cases[] = {
      {base::Wrap(wf::ErrWorkflowDesignerInvalidInput, "x"), 400},
      {base::Error::New("wrapped: unknown source_type \"q\""), 400},
      {wf::ErrWorkflowDesignerReadOnly, 403},
      {base::Wrap(wf::ErrWorkflowDesignerExists, "x"), 409},
      {wf::ErrWorkflowDesignerNotFound, 404},
      {base::Error::New("workflow store: database is locked"), 500},
  };
  for (const Case& c : cases) {
    http::RecordingResponseWriter w;
    writeDesignerError(w, c.err);
    EXPECT_EQ(w.status(), c.status) << c.err.message();
    EXPECT_NE(w.body().find("\"error\""), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora::api
