// Stored JSON text re-encoded as the system writes JSON, without a value
// tree of it: a large stored document (a long answer's message parts) costs
// only its text once more.
//
//   std::string out;
//   if (!base::AppendReencodedJSON(out, stored_parts, base::kOwnJSONLimits)) { /* left out */ }
//
// Thread-safety: a pure function, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace velmora::base {

// Appends what DumpJSON writes of the value ParseOrderedJSON(text, limits)
// reads, byte for byte, building that value only for a text with duplicate
// keys (which the value settles). False, with `out` as it was, when the
// parser refuses the text.
bool AppendReencodedJSON(std::string& out, std::string_view text, const JSONLimits& limits);

}  // namespace velmora::base
