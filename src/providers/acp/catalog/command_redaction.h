// Command lines fit for logs and listings: the catalogue shows an agent's
// command and the process logs the one it starts, neither with a secret the
// arguments carry.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <vector>

namespace velmora::acp {

// A copy of `args` fit for logs: the value after a sensitive flag and the
// value of a sensitive "--flag=value" become "[REDACTED]".
std::vector<std::string> redactCommandArgs(const std::vector<std::string>& args);

}  // namespace velmora::acp
