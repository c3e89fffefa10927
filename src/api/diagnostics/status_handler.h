// The handler of GET "/api/status": whether the server answers, its version
// and how long it has run.
//
//   handlers["StatusHandlerWithVersion"] = StatusHandlerWithVersion(start, version);
//
// Thread-safety: the handler is thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "base/http/handler.h"

namespace velmora::api {

// 200 {"status":"ok","version":...,"uptime":<whole seconds since start>};
// a blank version reads "dev".
http::Handler StatusHandlerWithVersion(std::chrono::system_clock::time_point start,
                                       std::string version);

}  // namespace velmora::api
