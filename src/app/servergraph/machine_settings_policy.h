// Who may change what every user of one server shares, and how much of the
// others' work the full diagnostics snapshot shows.
//
// The custom ACP agents, the local model providers, the provider keys and the
// application settings decide what every user's turns run and where every
// user's keys go; the full snapshot names everybody's chats, workspaces,
// paths and agent processes. One person reaches a loopback server, so there
// all of it stays open. A shared server (IsSharedServer: bound beyond
// loopback, or behind a trusted proxy) can be reached by several people:
// there those changes answer 403 and the snapshot shows each caller only
// their own work, unless the operator sets VELMORA_ALLOW_MACHINE_SETTINGS.
// The records know no owner of the whole installation (every user owns only
// their own account), so the decision is the server's, the same for every
// caller. The other gates of a shared server (host files, diagnostics
// commands) read the same decision.
//
//   if (IsSharedServer(config)) { /* several people reach this server */ }
//   MachineSettingsPolicy policy = MachineSettingsPolicy::ForConfig(config);
//   policy.LogStartup(logger);
//   handlers["CustomACPAgentHandler.Create"] = policy.GuardChange(std::move(create));
//   if (policy.ScopesDiagnostics()) { /* the caller's own work only */ }
//
// Thread-safety: a plain value, read-only once composed.
#pragma once

#include <string_view>

#include "app/servergraph/server_config.h"
#include "base/http/handler.h"
#include "base/log/log.h"

namespace velmora::servergraph {

// The operator's switch.
inline constexpr std::string_view kAllowMachineSettingsEnv = "VELMORA_ALLOW_MACHINE_SETTINGS";
// The text of a refused change (403).
inline constexpr std::string_view kMachineSettingsReadOnlyMessage =
    "machine-wide settings are read-only on a shared server (the operator can allow changes "
    "with VELMORA_ALLOW_MACHINE_SETTINGS=1)";

// More than one person can reach the server: it is bound beyond loopback,
// or it honours a proxy's forwarding headers (VELMORA_TRUSTED_PROXY=1, read
// into `trust_forwarded_headers`), whose callers all arrive through that
// proxy even on a loopback bind. The one rule of every shared-server gate.
bool IsSharedServer(const Config& config);

class MachineSettingsPolicy {
 public:
  // The default is the loopback server's: everything open.
  MachineSettingsPolicy() = default;
  MachineSettingsPolicy(bool shared_server, bool operator_allowed)
      : shared_server_(shared_server), operator_allowed_(operator_allowed) {}

  // Shared by IsSharedServer; the switch is read from the environment once,
  // here.
  static MachineSettingsPolicy ForConfig(const Config& config);

  // More than one person can reach the server.
  bool SharedServer() const { return shared_server_; }
  // Any signed-in caller may change the machine-wide settings.
  bool ChangesAllowed() const { return !shared_server_ || operator_allowed_; }
  // The full snapshot shows each caller only their own work.
  bool ScopesDiagnostics() const { return !ChangesAllowed(); }
  // Reads mask the secret-looking values one user stored for everybody,
  // also when the operator allows changes: allowing a change is not
  // allowing a look at another person's key.
  bool MasksSharedSecrets() const { return shared_server_; }

  // `change` itself when changes are allowed; else a handler that answers
  // 403 with kMachineSettingsReadOnlyMessage and changes nothing.
  http::Handler GuardChange(http::Handler change) const;

  // On a shared server, one line saying which way the operator decided and
  // one saying that every signed-in user acts as the server's OS user,
  // through files and workspaces as through terminals and agent commands;
  // nothing on loopback.
  void LogStartup(const log::Logger& logger) const;

 private:
  bool shared_server_ = false;
  bool operator_allowed_ = false;
};

}  // namespace velmora::servergraph
