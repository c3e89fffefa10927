// What the reads of an agent's launch record (the custom agents, the
// provider listing, the agents' environment overrides in the settings) show
// of its secrets, and how a record sent back over such a read gets them
// back. The one place the mask rule lives.
//
//   shown.env_vars = maskEnvVars(agent.env_vars);
//   shown.args = maskCommandArgs(agent.args, shared_server);
//   LaunchRecord sent{.command = body.command, .args = body.args, .env = body.env_vars};
//   if (auto s = restoreMaskedLaunch(sent, &stored, shared_server, "env_vars"); !s) 400;
//
// Which environment values and arguments are secret is the one rule of
// base/launch_secrets.h (base::isSecretEnvValue, base::redactCommandArgs).
// Arguments are shown redacted on a shared server only: there several
// people read what one person stored.
//
// Thread-safety: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::api {

inline constexpr std::string_view kMaskedEnvValue = "********";

// The map with its secret values replaced by kMaskedEnvValue.
std::map<std::string, std::string> maskEnvVars(const std::map<std::string, std::string>& env);

// The arguments as shown: on a shared server through base::redactCommandArgs,
// else as they are.
std::vector<std::string> maskCommandArgs(const std::vector<std::string>& args, bool shared_server);

// What decides where a launch's secrets go.
struct LaunchRecord {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// Whether `sent` holds a mask restoreMaskedLaunch would give a stored value:
// an environment value equal to kMaskedEnvValue, or (on a shared server) an
// argument in its redacted form.
bool carriesMask(const LaunchRecord& sent, bool shared_server);

// Gives every mask in `sent` that stands for a stored secret its stored
// value: an environment value equal to kMaskedEnvValue whose stored value is
// secret, and (on a shared server, where arguments are shown redacted) an
// argument equal to its stored argument's redacted form. A masked secret
// name with nothing stored behind it is dropped, never saved as the mask.
//
// On a shared server the person sending the mask back may not be the one
// who stored the secret: the stored value is kept only while the command,
// the arguments and every variable naming where the agent connects (a name
// holding URL, ENDPOINT, HOST or PROXY) stay as stored. Otherwise fails,
// `sent` untouched, with "<field> is masked: send its value to change the
// command, the arguments or the base URL", <field> naming the value
// ("env_vars.MY_API_KEY", "args[1]"; `env_field` is the environment's
// prefix). `stored` null: nothing stored.
base::Status restoreMaskedLaunch(LaunchRecord& sent, const LaunchRecord* stored, bool shared_server,
                                 std::string_view env_field);

}  // namespace velmora::api
