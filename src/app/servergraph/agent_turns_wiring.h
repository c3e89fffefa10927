// What agent turns take of the server's agent catalogue: the launch spec of
// an agent and the session plan of its chat.
#pragma once

#include <memory>

#include "api/store/store.h"
#include "api/turns/reply_handler.h"
#include "base/log/log.h"
#include "providers/acp/catalog/catalog.h"
#include "workflows/store.h"

namespace velmora::servergraph {

// The catalogue's dispatch record of an agent, its environment with the
// settings' "acp_env_overrides" for it on top (an override wins over the
// agent's own value); none without an agent catalog.
api::ACPProviderSpecResolver acpProviderSpecs(std::shared_ptr<acp::Catalog> agent_catalog,
                                              std::shared_ptr<api::Store> store,
                                              log::Logger logger);

// The chat's session plan as the dispatch and the agent connect carry it,
// read from the server's workflow store; without one a workflow-bound chat
// fails "workflow agent chats are unavailable". A regular chat's plan is
// empty.
api::ACPSessionPlanResolver acpSessionPlans(
    std::shared_ptr<api::Store> store, std::shared_ptr<workflows::ArtifactStore> workflow_store,
    std::shared_ptr<acp::Catalog> agent_catalog, log::Logger logger);

}  // namespace velmora::servergraph
