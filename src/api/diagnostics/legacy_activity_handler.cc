#include "api/diagnostics/legacy_activity_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"

namespace velmora::api {

http::Handler LegacyActivityHandler(LegacyActivityStore* capability, std::shared_ptr<Store> owner,
                                    log::Logger logger) {
  return [capability, owner, logger](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Cache-Control", "no-store");
    RequestIdentityPtr id = RequestIdentityFromContext(r.context);
    if (!id || id->account_id.empty() || id->user_id.empty()) {
      return writeError(w, 401, "authentication required");
    }
    if (capability == nullptr) return writeError(w, 503, "local database activity unavailable");
    auto snapshot = capability->GetAuthorizedLegacyActivity(r.context, id->account_id, id->user_id,
                                                            std::chrono::system_clock::now());
    if (!snapshot) {
      logger.Error("read legacy database activity", {log::Err(snapshot.error())});
      return writeError(w, 500, "failed to read local database activity");
    }
    writeJSON(w, 200, nlohmann::ordered_json(*snapshot));
  };
}

}  // namespace velmora::api
