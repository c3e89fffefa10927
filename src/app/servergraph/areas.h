// The build steps of the feature areas: one Build<Area>Services per area of
// the API (turns, chats, files, git, workspaces, tools, providers, activity), each
// reading the shared services of the graph and giving back its route
// handlers and its cleanup steps.
//
//   VM_ASSIGN_OR_RETURN(AreaServices turns, BuildTurnsServices(graph));
//   for (auto& [name, h] : turns.handlers) routes.handlers[name] = std::move(h);
//   for (auto& step : turns.cleanup) lifecycle.RegisterCleanup(step.phase, step.name, step.fn);
//
// Every handler gets its collaborators in one dependency struct at
// construction. A step checks the members its handlers cannot work without
// before it builds anything, so a graph that lacks one stops the server's
// start with an error naming the handler and the member:
// `ChatHandler: required member "workspace_events" is missing`.
//
// The turns step runs first: the chats and tools steps use the turn
// services it leaves in `graph.features`.
//
// Thread-safety: run once, on the starting thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/events/workspace_activity_tracker.h"
#include "api/tools/velmora_tools_registry.h"
#include "api/turns/events/stream_processor.h"
#include "app/servergraph/graph.h"
#include "app/servergraph/lifecycle.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "control/providerpolicy/service.h"
#include "skills/service.h"

namespace velmora::servergraph {

// One cleanup step of an area, registered by the root in the order given.
struct AreaCleanupStep {
  CleanupPhase phase;
  std::string name;
  CleanupFunc fn;
};

// What an area's build step gives back.
struct AreaServices {
  std::map<std::string, http::Handler> handlers;  // under the route table's names
  std::vector<AreaCleanupStep> cleanup;
};

// One member of a dependency struct and whether the graph provided it.
struct RequiredMember {
  std::string_view name;
  bool present;
};

// Ok when every member is present; else `<component>: required member
// "<name>" is missing` for the first that is not.
base::Status RequireMembers(std::string_view component,
                            std::initializer_list<RequiredMember> members);

// The product tools of the "velmora-tools" server and the runner's
// tool/execute: the tools area's question tool plus the chats area's title
// and thread tools.
api::VelmoraToolRegistrations productToolRegistrations();

// The provider policy the model routes and the chats share, over the
// store and the catalog.
std::shared_ptr<const providerpolicy::Service> newProviderPolicy(
    const std::shared_ptr<api::Store>& store, const std::shared_ptr<llm::LexmarCatalog>& catalog,
    const std::shared_ptr<acp::Catalog>& acp_catalog = nullptr);

// The turn routes (streams, the active turn, cancellation, runtime
// payloads), the reply handler and its reply start, and the workspace
// queue; leaves the turn services in `graph.features` for the later areas.
// Cleanup: "active turns", "workspace queue".
base::Result<AreaServices> BuildTurnsServices(Graph& graph);
// Chats, threads, forks, attachments and chat tags.
base::Result<AreaServices> BuildChatsServices(Graph& graph);
// The files of a session's working tree, its tasks file and host files.
base::Result<AreaServices> BuildFilesServices(Graph& graph);
// The git panel.
base::Result<AreaServices> BuildGitServices(Graph& graph);
// Registry search and a session's installed skills.
base::Result<AreaServices> BuildSkillsServices(Graph& graph);
// The server's own skills library: search, and the roads without a runner.
std::shared_ptr<const skills::Service> newServerSkillsLibrary(const Config& config,
                                                              const log::Logger& logger);
// Workspaces, sessions, presets, discovery, the start-up state and the
// surface declaration.
base::Result<AreaServices> BuildWorkspacesServices(Graph& graph);
// The product's MCP tool servers and the answer route of agents' questions.
base::Result<AreaServices> BuildToolsServices(Graph& graph);
// The reply handler's tool activity as tracker reports: the turn gives the
// workspace, turn and provider, the chat its session. Empty without a
// tracker.
using ToolActivityObserver =
    std::function<void(const api::ToolActivity&, const api::ChatTurn&, const api::Chat&)>;
ToolActivityObserver toolActivityObserver(std::shared_ptr<api::WorkspaceActivityTracker> tracker);

// The workspace activity view, over the turns area's turn manager and queue.
base::Result<AreaServices> BuildActivityServices(Graph& graph);
// Terminals relayed over WebSockets; the handler becomes the runner
// registry's terminal sink. Cleanup: "terminal sockets".
base::Result<AreaServices> BuildTerminalServices(Graph& graph);
// The model catalog check and the local model providers.
base::Result<AreaServices> BuildProvidersServices(Graph& graph);
// The application settings and the provider keys.
base::Result<AreaServices> BuildSettingsServices(Graph& graph);
// The workflow routes and the workflow designer's.
base::Result<AreaServices> BuildWorkflowsServices(Graph& graph);
// The agent-session routes of chats and workspaces (ACPHandler), after the
// turns area: a connect resumes the session its reply handler knows.
base::Result<AreaServices> BuildAgentsServices(Graph& graph);
// The relays to outside services: changelog, feedback, agent icons, analytics
// and error reports, each at its configured address.
base::Result<AreaServices> BuildRelaysServices(Graph& graph);

}  // namespace velmora::servergraph
