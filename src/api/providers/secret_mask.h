// What the reads of an agent's launch record (the custom agents, the
// provider listing, the agents' environment overrides in the settings) show
// of its secrets, and how a record sent back over such a read gets them
// back. The one place the mask rule lives.
//
//   shown.env_vars = maskEnvVars(agent.env_vars, shared_server);
//   shown.args = maskCommandArgs(agent.args, shared_server);
//   LaunchRecord sent{.command = body.command, .runtime_channel = body.runtime_channel,
//                     .args = body.args, .env = body.env_vars};
//   if (auto s = restoreMaskedLaunch(sent, &stored, shared_server, "env_vars"); !s) 400;
//
// Which environment values and arguments are secret is the one rule of
// base/launch_secrets.h (base::masksEnvValue, base::redactCommandArgs). On
// a shared server, where several people read what one person stored, every
// environment value is shown masked and the arguments redacted; elsewhere
// the secret environment values are masked and the arguments shown as they
// are.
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

// The map with the values base::masksEnvValue masks replaced by
// kMaskedEnvValue (all of them on a shared server), the names kept.
std::map<std::string, std::string> maskEnvVars(const std::map<std::string, std::string>& env,
                                               bool shared_server);

// The arguments as shown: on a shared server through base::redactCommandArgs,
// else as they are.
std::vector<std::string> maskCommandArgs(const std::vector<std::string>& args, bool shared_server);

// What an agent is started with: every part of it decides where a kept
// secret goes and what runs beside it.
struct LaunchRecord {
  std::string command;
  std::string runtime_channel;  // empty where the catalogue decides (the overrides)
  std::vector<std::string> args;
  std::map<std::string, std::string> env;

  bool operator==(const LaunchRecord&) const = default;
};

// Whether `sent` holds a mask restoreMaskedLaunch would give a stored value:
// an environment value equal to kMaskedEnvValue, or (on a shared server) an
// argument holding base::kRedacted.
bool carriesMask(const LaunchRecord& sent, bool shared_server);

// Gives every mask in `sent` the stored value it stands for: an
// environment value equal to kMaskedEnvValue takes the value stored under
// its name, whatever that value is (which values a read masks is the
// reader's rule, not this one's), and (on a shared server, where arguments
// are shown redacted) an argument equal to its stored argument's redacted
// form takes that argument. A masked environment value with nothing stored
// under its name is dropped, never saved as the mask. Every server sends
// its changes through here, since every server's reads mask.
//
// On a shared server the person sending the mask back may not be the one
// who stored the secret: a stored value is kept only when the launch comes
// back whole, the command, the runtime channel, the arguments and every
// other environment entry, name and value, as stored. Any change (an added
// NODE_OPTIONS, another PATH or HOME, npx instead of a binary) fails, `sent`
// untouched, with "<field> is masked: send its value to change the command,
// the arguments or the base URL", <field> naming the value
// ("env_vars.MY_API_KEY", "args[1]"; `env_field` is the environment's
// prefix). `stored` null: nothing stored.
base::Status restoreMaskedLaunch(LaunchRecord& sent, const LaunchRecord* stored, bool shared_server,
                                 std::string_view env_field);

}  // namespace velmora::api
