/*
 * Turns the configuration and one environment switch into two fixed flags and acts on them.
 * ForConfig settles the flags; GuardChange and LogStartup only read them. GuardChange decides when
 * a handler is wrapped, not on each request.
 */
#include "app/servergraph/machine_settings_policy.h"

#include <unistd.h>

#include <utility>

#include "api/serving/json_writer.h"
#include "base/env.h"

namespace velmora::servergraph {

bool IsSharedServer(const Config& config) {
  return RequiresRequestIdentityResolverForBindAddress(config.bind_address) ||
         config.trust_forwarded_headers;
}

MachineSettingsPolicy MachineSettingsPolicy::ForConfig(const Config& config) {
  bool shared = IsSharedServer(config);
  return MachineSettingsPolicy(shared, shared && base::EnvFlag(kAllowMachineSettingsEnv));
}

http::Handler MachineSettingsPolicy::GuardChange(http::Handler change) const {
  if (ChangesAllowed()) return change;
  // Captures nothing, so the refused handler is not kept and cannot be reached through the one
  // returned.
  return [](http::ResponseWriter& w, http::Request&) {
    api::writeError(w, 403, kMachineSettingsReadOnlyMessage);
  };
}

void MachineSettingsPolicy::LogStartup(const log::Logger& logger) const {
  if (!shared_server_) return;
  // Nothing of the server separates its users at the OS: a workspace, a
  // file route, a shell or an agent of one reaches the files of all.
  logger.Warn(
      "shared server: every signed-in user reads and changes what this server's OS user can, "
      "through files and workspaces as well as terminals and agent commands",
      {log::Int("uid", static_cast<int64_t>(::geteuid())),
       log::String("separate_users_with",
                   "a server per user, or cloud sandboxes (VELMORA_EXECUTION_MODE=e2b)")});
  if (operator_allowed_) {
    logger.Warn(
        "shared server: the operator allows every signed-in user to change machine-wide "
        "settings and to see the full diagnostics",
        {log::String("switch", kAllowMachineSettingsEnv)});
    // Keeps the decision to one line, so a shared server logs two records in all.
    return;
  }
  logger.Info("shared server: machine-wide settings are read-only",
              {log::String("allow_with", std::string(kAllowMachineSettingsEnv) + "=1")});
}

}  // namespace velmora::servergraph
