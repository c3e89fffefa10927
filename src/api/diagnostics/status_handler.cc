#include "api/diagnostics/status_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/strings.h"

namespace velmora::api {

http::Handler StatusHandlerWithVersion(std::chrono::system_clock::time_point start,
                                       std::string version) {
  std::string v = std::string(base::TrimSpace(version));
  if (v.empty()) v = "dev";
  return [start, v](http::ResponseWriter& w, http::Request&) {
    std::chrono::duration<double> up = std::chrono::system_clock::now() - start;
    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["version"] = v;
    body["uptime"] = static_cast<int64_t>(up.count());
    writeJSON(w, 200, body);
  };
}

}  // namespace velmora::api
