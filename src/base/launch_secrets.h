// The one rule for what of an agent's launch is secret, wherever a launch
// is shown or logged: the custom agents, the provider listing and the
// settings' overrides read back over the API, the agent process's "process
// started" line and status view, the catalogue's command lines, and the
// command lines of the diagnostics' process trees. Every server applies it
// to logs and diagnostics; reads apply it as their callers decide.
//
//   log::String("args", JoinStrings(redactCommandArgs(args), " "));
//   entry.command = redactCommandLine(entry.command);
//   if (isSecretEnvValue(name, value)) value = mask;
//
// Arguments: the value of a flag whose name holds a word of
// kLaunchSecretFlagWords ("--github-token v", "--openai-api-key=v",
// "-password v"), the value of a NAME=value or "Name: value" argument
// whose name holds one, the argument after a bare kLaunchSecretBareArgs
// word, and the password of a URL's user-info anywhere in an argument
// ("postgres://u:[REDACTED]@h/db"; user-info without a password is a token
// and goes whole). A one-letter flag ("-p 8080") names nothing and stays.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// A copy of `args` fit for logs and for reads by other people: each secret
// becomes kRedacted (base/secret_names.h) as the header describes. The
// value after a secret flag goes whatever it looks like, a leading dash
// included (when that value is itself a secret flag, so does the one after
// it); only an end-of-options "--" is never taken for a value, and the
// arguments after it follow the same rule (a wrapped command's flags carry
// secrets too). A secret flag with nothing after it stays as it is.
std::vector<std::string> redactCommandArgs(const std::vector<std::string>& args);

// `line`, a command line whose arguments are separated by white space (a
// process table's), with its arguments after the first through
// redactCommandArgs; the separators stay as they were. Applying it again
// changes nothing.
std::string redactCommandLine(std::string_view line);

// Whether an agent's environment value is shown masked (its status and
// debug views, the custom agents, the provider listing, the settings'
// overrides): its name, trimmed and upper-cased, holds one of
// kShownAgentEnvSecretFragments or kShownLaunchSecretFragments, ends in
// kShownLaunchSecretSuffix, is one base::IsSandboxForbiddenEnvKey refuses,
// or has one of kShownLaunchSecretWords as a word; or its value carries a
// URL's user-info ("postgres://u:pw@h/db"; a text that holds "://" and an
// "@" counts, whether or not it parses).
bool isSecretEnvValue(std::string_view name, std::string_view value);

}  // namespace velmora::base
