// Artifact changes on the workspace stream: every artifact the workflow
// store creates, updates or deletes is announced on the event hub of the
// artifact's workspace, so open lists and boards follow without polling.
//
//   BindWorkflowArtifactEventsToWorkspaceStream(logger, workflow_store, hub);  // once
//
// Thread-safety: the installed hook keeps no state and may run on many
// tasks at once; the hub takes concurrent publishers.
#pragma once

#include <memory>

#include "api/events/workspace_event_hub.h"
#include "base/log/log.h"
#include "workflows/store.h"

namespace velmora::api {

// Installs the store's one event hook (replacing any earlier one); does
// nothing without a store or a hub. The hook publishes "artifact_created",
// "artifact_updated" (with "changed_fields" when there are any) and
// "artifact_deleted" on the workspace of the artifact's instance; a failed
// lookup or publication is a WARN on `logger` and publishes nothing.
void BindWorkflowArtifactEventsToWorkspaceStream(
    log::Logger logger, const std::shared_ptr<workflows::ArtifactStore>& store,
    std::shared_ptr<WorkspaceEventHub> hub);

}  // namespace velmora::api
