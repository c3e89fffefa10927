#include "api/workflows/workflow_artifact_events.h"

#include <nlohmann/json.hpp>

namespace velmora::api {
namespace {

using OJson = nlohmann::ordered_json;

void logWorkflowArtifactEventWarning(const log::Logger& logger, std::string_view message,
                                     const base::Error& err,
                                     const workflows::ArtifactChangeEvent& event) {
  logger.Warn(message, {log::String("artifact_id", event.artifact.id),
                        log::String("artifact_type", event.artifact.artifact_type),
                        log::String("event_type", event.type), log::Err(err)});
}

// The payload of a change, or nullopt for a change type of no client's concern.
std::optional<OJson> payloadOf(const workflows::ArtifactChangeEvent& event) {
  const workflows::Artifact& a = event.artifact;
  if (event.type == workflows::kArtifactCreated) {
    return OJson{{"artifact_id", a.id},
                 {"artifact_type", a.artifact_type},
                 {"title", a.title},
                 {"instance_id", a.workflow_instance_id}};
  }
  if (event.type == workflows::kArtifactUpdated) {
    OJson j{{"artifact_id", a.id},
            {"artifact_type", a.artifact_type},
            {"title", a.title},
            {"instance_id", a.workflow_instance_id}};
    if (!event.changed_fields.empty()) j["changed_fields"] = event.changed_fields;
    return j;
  }
  if (event.type == workflows::kArtifactDeleted) {
    // A deleted artifact's title is not announced.
    return OJson{{"artifact_id", a.id},
                 {"artifact_type", a.artifact_type},
                 {"instance_id", a.workflow_instance_id}};
  }
  return std::nullopt;
}

}  // namespace

void BindWorkflowArtifactEventsToWorkspaceStream(
    log::Logger logger, const std::shared_ptr<workflows::ArtifactStore>& store,
    std::shared_ptr<WorkspaceEventHub> hub) {
  if (!store || !hub) return;
  // The store keeps the hook and calls it only while it lives (its
  // destruction waits for a delivery under way), so the hook refers to it
  // without owning it. Owning it, even for one delivery, could make the
  // store's own worker the last owner, left to destroy the store it runs in.
  workflows::ArtifactStore* instances = store.get();
  store->SetEventHook([logger = std::move(logger), instances, hub = std::move(hub)](
                          const base::Context& ctx, const workflows::ArtifactChangeEvent& event) {
    auto inst = instances->GetInstance(ctx, event.artifact.workflow_instance_id);
    if (!inst) {
      return logWorkflowArtifactEventWarning(logger, "resolve workflow instance for artifact event",
                                             inst.error(), event);
    }
    auto payload = payloadOf(event);
    if (!payload) return;
    // The workspace is the instance's own, never a value the event carries.
    auto published = hub->PublishEvent(inst->workspace_id, event.type, *payload);
    if (!published) {
      logWorkflowArtifactEventWarning(logger, "publish workflow artifact event", published.error(),
                                      event);
    }
  });
}

}  // namespace velmora::api
