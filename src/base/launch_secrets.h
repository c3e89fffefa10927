// The one rule for what of an agent's launch is secret, wherever a launch
// is shown or logged: the custom agents, the provider listing and the
// settings' overrides read back over the API, the agent process's "process
// started" line and status view, the catalogue's command lines, and the
// command lines of the diagnostics' process trees. Every server applies it
// to logs and diagnostics; reads apply it as their callers decide.
//
//   log::String("args", JoinStrings(redactCommandArgs(args), " "));
//   entry.command = redactCommandLine(entry.command);
//   if (masksEnvValue(name, value, shared_server)) value = mask;
//
// Arguments, on every server: the value of a flag whose name holds a word
// of kLaunchSecretFlagWords ("--github-token v", "--openai-api-key=v",
// "-password v", "--bearer v", "--cookie session=v"), the value of a
// "Name: value" or NAME=value argument whose name holds one (the header
// read first, so a padded "Authorization: Basic QTEx==" goes whole), a
// "<scheme> <credential>" of kLaunchSecretAuthSchemes, the word after a
// header's name standing alone ("Authorization:" in a line split at white
// space; after a scheme, the credential too), the argument after a bare
// kLaunchSecretBareArgs word, the password of "-u user:pass" and
// "--user=user:pass", the members of a JSON object argument whose names hold
// a secret word ('{"apiKey":"[REDACTED]"}'), the words of a shell script
// after "-c" ("sh -c 'agent --api-key v'") as a command line's, and the
// password of a URL's user-info anywhere in an argument
// ("postgres://u:[REDACTED]@h/db"; user-info without a password is a token
// and goes whole) and its secret query members ("?token=[REDACTED]"). A
// one-letter flag ("-p 8080") names nothing and stays, as does
// "--session-id".
//
// Environment values: on a shared server every value is shown masked, its
// name kept (masksEnvValue); a list of names never knows them all. Elsewhere
// the values isSecretEnvValue names.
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

// Whether an agent's environment value is secret, on every server (its
// status and debug views, the custom agents, the provider listing, the
// settings' overrides): its name, trimmed and upper-cased, holds one of
// kShownAgentEnvSecretFragments or kShownLaunchSecretFragments, ends in
// kShownLaunchSecretSuffix, is one base::IsSandboxForbiddenEnvKey refuses,
// or has one of kShownLaunchSecretWords as a word; or its value carries a
// URL's user-info ("postgres://u:pw@h/db"; a text that holds "://" and an
// "@" counts, whether or not it parses), is a hook URL (one that holds
// "hook", or under a name with the word HOOK), or holds what the argument
// rule masks: a header ("X-Api-Key: v", "Authorization=Bearer v"), a
// "Basic <base64>", a JSON object with a secret member, a URL's secret
// query member.
bool isSecretEnvValue(std::string_view name, std::string_view value);

// Whether a launch's environment value is read masked: every value on a
// shared server (several people read what one person stored), else a
// secret one (isSecretEnvValue).
bool masksEnvValue(std::string_view name, std::string_view value, bool shared_server);

}  // namespace velmora::base
