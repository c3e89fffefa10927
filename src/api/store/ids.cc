/*
 * Supplies ids and times from base helpers; each clock call reads the system clock afresh.
 */
#include "api/store/ids.h"

#include <chrono>

#include "base/ids.h"
#include "base/time_text.h"

namespace velmora::api {

std::string NewID() { return base::NewULID(); }

Time NowUTC() { return Time(std::chrono::system_clock::now()); }

std::string NowUTCString() { return base::FormatTimeText(std::chrono::system_clock::now()); }

}  // namespace velmora::api
