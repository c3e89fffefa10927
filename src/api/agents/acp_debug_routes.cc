// Not built yet: each answers 501 as the route table did.
#include "api/agents/acp_handler.h"
#include "api/serving/json_writer.h"

namespace velmora::api {

void ACPHandler::GetDebugMessages(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::StreamDebugMessages(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::ListWorkspaceProcesses(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::GetWorkspaceDebugSnapshot(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::StreamWorkspaceDebugMessages(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}

void ACPHandler::publishRunnerStoppedProcessState(const base::Context&,
                                                  const runnerproto::ACPProcessState&) const {}

}  // namespace velmora::api
