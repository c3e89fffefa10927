/*
 * Turns one POST body into a choice between the catalog's forced check and its staleness-bound one
 * and answers the result as JSON; a request refused before that gets plain text and starts no
 * check.
 */
#include "api/providers/llm_registry_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

void plainText(http::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace

http::Handler LLMRegistryCheckHandler(std::shared_ptr<llm::ModelCatalog> catalog) {
  return [catalog](http::ResponseWriter& w, http::Request& r) {
    // Tested ahead of the body, so without a catalog even a malformed body gets the 503.
    if (!catalog) return plainText(w, 503, "LLM model registry refresh not available");
    bool force = false;
    if (!base::TrimSpace(r.body).empty()) {
      auto parsed = base::ParseJSON(r.body);
      if (!parsed) return plainText(w, 400, "invalid request body");
      const nlohmann::json& j = *parsed;
      if (!j.is_null()) {
        if (!j.is_object()) return plainText(w, 400, "invalid request body");
        // A missing or null "force" means false, and other members are ignored: {"force": true,
        // "other": 1} still forces.
        if (auto it = j.find("force"); it != j.end() && !it->is_null()) {
          if (!it->is_boolean()) return plainText(w, 400, "invalid request body");
          force = it->get<bool>();
        }
      }
    }
    llm::LexmarCheckResult result =
        force ? catalog->CheckNow(r.context) : catalog->CheckIfStale(r.context);
    writeJSON(w, 200, nlohmann::ordered_json(result));
  };
}

}  // namespace velmora::api
