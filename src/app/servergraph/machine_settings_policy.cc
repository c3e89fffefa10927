#include "app/servergraph/machine_settings_policy.h"

#include <utility>

#include "api/serving/json_writer.h"
#include "base/env.h"

namespace velmora::servergraph {

MachineSettingsPolicy MachineSettingsPolicy::ForConfig(const Config& config) {
  bool shared = RequiresRequestIdentityResolverForBindAddress(config.bind_address);
  return MachineSettingsPolicy(shared, shared && base::EnvFlag(kAllowMachineSettingsEnv));
}

http::Handler MachineSettingsPolicy::GuardChange(http::Handler change) const {
  if (ChangesAllowed()) return change;
  return [](http::ResponseWriter& w, http::Request&) {
    api::writeError(w, 403, kMachineSettingsReadOnlyMessage);
  };
}

void MachineSettingsPolicy::LogStartup(const log::Logger& logger) const {
  if (!shared_server_) return;
  if (operator_allowed_) {
    logger.Warn(
        "shared server: the operator allows every signed-in user to change machine-wide "
        "settings and to see the full diagnostics",
        {log::String("switch", kAllowMachineSettingsEnv)});
    return;
  }
  logger.Info("shared server: machine-wide settings are read-only",
              {log::String("allow_with", std::string(kAllowMachineSettingsEnv) + "=1")});
}

}  // namespace velmora::servergraph
