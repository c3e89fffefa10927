// The start-up settings of a permission pipeline: the approve-everything
// switch and the rules file. Whoever builds the pipeline applies them once,
// before the first request:
//
//   acp::EnableYoloMode(*pipeline, config.yolo_mode, logger);
//   acp::ApplyPermissionConfig(*pipeline, loader.Load(workspace).value(), workspace, logger);
//
// Thread-safety: as the pipeline's own setters (each under its own lock).
#pragma once

#include <optional>
#include <string_view>

#include "base/log/log.h"
#include "providers/acp/permissions/permission_handler.h"
#include "providers/acp/permissions/permission_rules.h"

namespace velmora::acp {

// On: installs a fresh approve-everything switch, enabled by "flag"; off
// changes nothing (the mode never switches off once on).
void EnableYoloMode(PermissionRequestHandler& pipeline, bool on, const log::Logger& logger);

// Installs the rules as the pipeline's resolver; none changes nothing.
void ApplyPermissionConfig(PermissionRequestHandler& pipeline,
                           const std::optional<PermissionConfig>& config,
                           std::string_view workspace_path, const log::Logger& logger);

}  // namespace velmora::acp
