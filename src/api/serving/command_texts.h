// Checks of the texts a route hands to a process it will start: a command,
// its arguments and its environment.
//
// A C string ends at its first NUL, so a stored "node\0touch" would be shown
// and audited whole while only "node" runs; and one text past the kernel's
// per-argument limit fails at exec time (E2BIG) as if the server had
// faulted. Each route that stores or runs such texts checks them here first
// and answers a refusal with 400 and the returned message.
//
//   if (auto s = ValidateCommandText("command", body.command); !s)
//     return writeError(w, 400, s.error().message());
//   if (auto s = ValidateArgumentTexts("args", body.args); !s) ...
//   if (auto s = ValidateEnvironmentTexts("env_vars", body.env_vars); !s) ...
//
// Thread-safety: plain functions.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::api {

// The longest command, argument, environment name or value accepted: half
// of Linux's 128 KiB limit on one argument, leaving room for what a runner
// wraps around it (a shell's "-c", a launcher's prefix).
inline constexpr size_t kMaxCommandTextBytes = 64 * 1024;

// Ok, or an error naming `field`: "<field> must not contain NUL characters"
// or "<field> must be at most 65536 bytes".
base::Status ValidateCommandText(std::string_view field, std::string_view text);

// ValidateCommandText over each argument, the field named "<field>[i]".
base::Status ValidateArgumentTexts(std::string_view field, const std::vector<std::string>& args);

// ValidateCommandText over each name ("<field> name") and value
// ("<field> value"); a name may be neither empty (nor blank) nor hold "=",
// since the child would read "=value" or the rest of the name as part of
// the value.
base::Status ValidateEnvironmentTexts(std::string_view field,
                                      const std::map<std::string, std::string>& env);

}  // namespace velmora::api
