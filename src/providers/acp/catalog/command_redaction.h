// Command lines and environments fit for logs and listings: the catalogue
// shows an agent's command and the process logs the one it starts, neither
// with a secret the arguments carry; an agent's environment is shown with
// its secret values masked, by one rule wherever it is read back.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::acp {

// A copy of `args` fit for logs: the value after a sensitive flag and the
// value of a sensitive "--flag=value" become "[REDACTED]".
std::vector<std::string> redactCommandArgs(const std::vector<std::string>& args);

// Whether an agent's environment value is shown masked (its status and
// debug views, the custom agents, the provider listing, the settings'
// overrides): its name holds one of base::kShownAgentEnvSecretFragments, is
// one base::IsSandboxForbiddenEnvKey refuses, or has one of
// base::kShownLaunchSecretWords as a word; or its value is a URL carrying
// user-info ("postgres://u:pw@h/db"; a text that reads like one but does
// not parse, as with an unencoded "@" in the password, counts too).
bool isSecretEnvValue(std::string_view name, std::string_view value);

}  // namespace velmora::acp
