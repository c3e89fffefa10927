// StorageAdapter: the runtime command port over the runtime command
// repository. It stamps ids ("cmd_" + UUID) and times (UTC, whole seconds,
// "2025-01-31T12:00:00Z") and converts records both ways; a stored row whose
// workspace or chat id is blank is refused with "empty id: <kind>".
//
//   StorageAdapter commands(*ports.runtime_commands);
//   runtimecommands::Service service(&commands);
//
// Thread-safety: keeps no mutable state; the generators must be thread-safe.
#pragma once

#include <functional>
#include <string>

#include "control/runtimecommands/service.h"
#include "persistence/runtime_command_repository.h"

namespace velmora::runtimestate {

class StorageAdapter final : public runtimecommands::CommandPort {
 public:
  // Absent generators take the defaults above.
  explicit StorageAdapter(persistence::RuntimeCommandRepository& commands,
                          std::function<std::string()> new_id = {},
                          std::function<std::string()> now = {});

  // Stores an "accepted" command with result "{}"; repository errors come
  // back unchanged.
  base::Result<runtimecommands::Command> CreateCommand(
      const base::Context& ctx, const runtimecommands::CreateCommandRecord& record) override;

  // Moves the command to the record's target status; the from status and the
  // note are the service's business and not passed on.
  base::Result<runtimecommands::Command> TransitionCommand(
      const base::Context& ctx, const runtimecommands::StatusTransition& transition) override;

 private:
  persistence::RuntimeCommandRepository& commands_;
  std::function<std::string()> new_id_;
  std::function<std::string()> now_;
};

// The stored row as the service's record, with normalised ids.
base::Result<runtimecommands::Command> fromStorageCommand(const persistence::RuntimeCommand& row);

}  // namespace velmora::runtimestate
