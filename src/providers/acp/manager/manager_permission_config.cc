// The start-up settings of the permission pipeline: auto-approve mode and
// the rules file.
#include "providers/acp/manager/manager.h"

namespace velmora::acp {

void Manager::SetYoloMode(bool on) {
  if (!on || !permission_handler_) return;
  auto yolo =
      std::make_shared<YoloModeService>(logger_.With({log::String("component", "yolo_mode")}));
  yolo->Enable("flag");
  permission_handler_->SetYoloService(std::move(yolo));
  logger_.Warn("YOLO mode enabled - all ACP permissions will be auto-approved");
}

base::Status Manager::SetPermissionConfig(const std::optional<PermissionConfig>& config,
                                          std::string_view workspace_path) {
  if (!config || !permission_handler_) return base::Ok();
  // Without a switch of its own: the pipeline asks the switch first.
  permission_handler_->SetRules(std::make_shared<PermissionResolver>(
      *config, nullptr, nullptr, logger_.With({log::String("component", "permission_resolver")})));
  logger_.Info("permission config loaded", {log::String("workspace", workspace_path),
                                            log::String("source", config->source_path)});
  return base::Ok();
}

}  // namespace velmora::acp
