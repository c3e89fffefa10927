// Not built yet: each answers 501 as the route table did.
#include "api/agents/acp_handler.h"
#include "api/serving/json_writer.h"

namespace velmora::api {

void ACPHandler::CheckRegistryUpdates(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::InstallBinary(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::UpdateBinary(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::CheckForUpdate(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}
void ACPHandler::GetAuthMethods(http::ResponseWriter& w, http::Request&) const {
  writeError(w, 501, "not implemented");
}

}  // namespace velmora::api
