// Whether a failed model call was the provider refusing the tool definitions,
// so the turn may rerun the call without tools.
//
//   if (!tools.empty() && toolretry::isToolsUnsupportedError(err.message())) {
//     tools.clear();  // and start the call again
//   }
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velmora::toolretry {

// True when the error text, lower-cased and without quote characters (' " `),
// holds one of the known refusal phrases ("does not support tools", "unknown
// parameter: tools", ...), or holds "tools" together with "extra_forbidden"
// or "extra inputs are not permitted".
bool isToolsUnsupportedError(std::string_view error_text);
bool isToolsUnsupportedError(const base::Error& err);

}  // namespace velmora::toolretry
