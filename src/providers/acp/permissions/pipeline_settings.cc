/*
 * Turns start-up settings into calls on the pipeline's setters; a setting that is off or absent
 * leaves the pipeline as it was.
 */
#include "providers/acp/permissions/pipeline_settings.h"

#include <memory>

namespace velmora::acp {

void EnableYoloMode(PermissionRequestHandler& pipeline, bool on, const log::Logger& logger) {
  if (!on) return;
  auto yolo =
      std::make_shared<YoloModeService>(logger.With({log::String("component", "yolo_mode")}));
  // Enabled before it is installed, so the pipeline never holds this switch in its off state.
  yolo->Enable("flag");
  pipeline.SetYoloService(std::move(yolo));
  logger.Warn("YOLO mode enabled - all ACP permissions will be auto-approved");
}

void ApplyPermissionConfig(PermissionRequestHandler& pipeline,
                           const std::optional<PermissionConfig>& config,
                           std::string_view workspace_path, const log::Logger& logger) {
  // Returns before the log line too, so "permission config loaded" appears only when rules were
  // really installed.
  if (!config) return;
  // Without a switch of its own: the pipeline asks the switch first.
  pipeline.SetRules(std::make_shared<PermissionResolver>(
      *config, nullptr, nullptr, logger.With({log::String("component", "permission_resolver")})));
  logger.Info("permission config loaded", {log::String("workspace", workspace_path),
                                           log::String("source", config->source_path)});
}

}  // namespace velmora::acp
