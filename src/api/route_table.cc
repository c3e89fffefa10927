/*
 * Holds the HTTP routes as one constant table and turns it into router registrations. A row ties a
 * method and path to a handler name, an access level and a condition. RegisterRouteTable drops the
 * rows whose condition is off, finds the handler of each remaining row by name in the caller's
 * map, wraps it in the checks its access level asks for and hands it to the router under the
 * string RoutePattern builds. Adding a route therefore takes a row here and a map entry under the
 * same name. A row without an entry still gets registered, while an entry without a row fails the
 * whole registration.
 */
#include "api/route_table.h"

#include <set>
#include <utility>

#include "api/serving/json_writer.h"
#include "api/serving/route_authz.h"
#include "base/quote.h"

namespace velmora::api {
namespace {

using A = RouteAccess;
using C = RouteCondition;

// The whole HTTP surface, grouped by the area that owns the handlers and in
// registration order within each group. A handler name may serve several
// rows ("GitHandler.GetGitFileDiff").
constexpr RouteRow kRoutes[] = {
    // Front end.
    {"", "/*", A::kPublic, "frontend.Handler", C::kServeFrontend},
    // Status, sign-in, surface declarations and the MCP tool endpoints.
    {"GET", "/api/status", A::kPublic, "StatusHandlerWithVersion", C::kAlways},
    {"GET", "/api/auth/start", A::kPublic, "AuthSessionsHandler.Start", C::kAlways},
    {"POST", "/api/auth/session/exchange", A::kPublic, "AuthSessionsHandler.Exchange", C::kAlways},
    {"POST", "/api/auth/session/restore", A::kPublic, "AuthSessionsHandler.Restore", C::kAlways},
    {"POST", "/api/auth/session/refresh", A::kPublic, "AuthSessionsHandler.Refresh", C::kAlways},
    {"POST", "/api/auth/logout", A::kPublic, "AuthSessionsHandler.Logout", C::kAlways},
    {"GET", "/api/auth/bootstrap", A::kPublic, "AuthBootstrapHandler.Get", C::kAlways},
    {"GET", "/api/auth/logout", A::kPublic, "AuthLogoutHandler", C::kAlways},
    {"POST", "/api/auth/local-claim", A::kIdentity, "AuthBootstrapHandler.ClaimLocalData",
     C::kAlways},
    {"POST", "/api/workspaces/{id}/surfaces/declarations", A::kWorkspace,
     "ReplyHandler.HandleWorkspaceSurfaceDeclaration", C::kAlways},
    {"POST", "/api/internal/mcp/velmora-tools/{chatId}", A::kMCPChat,
     "VelmoraToolsMCPHTTPHandler.ServeSpecTools", C::kAlways},
    {"GET", "/api/internal/mcp/velmora-tools/{chatId}/sse", A::kMCPChat,
     "VelmoraToolsMCPHTTPHandler.ServeSpecToolsSSE", C::kAlways},
    {"POST", "/api/internal/mcp/velmora-tools/{chatId}/messages/{sessionId}", A::kMCPChat,
     "VelmoraToolsMCPHTTPHandler.ServeSpecToolsSSEMessage", C::kAlways},
    {"POST", "/api/internal/mcp/spec-tools/{chatId}", A::kMCPChat,
     "WorkflowToolsMCPHTTPHandler.ServeSpecTools", C::kWorkflowStore},
    {"GET", "/api/internal/mcp/spec-tools/{chatId}/sse", A::kMCPChat,
     "WorkflowToolsMCPHTTPHandler.ServeSpecToolsSSE", C::kWorkflowStore},
    {"POST", "/api/internal/mcp/spec-tools/{chatId}/messages/{sessionId}", A::kMCPChat,
     "WorkflowToolsMCPHTTPHandler.ServeSpecToolsSSEMessage", C::kWorkflowStore},
    // Workspaces, presets, sessions and the startup state.
    {"GET", "/api/workspaces", A::kIdentity, "WorkspaceHandler.ListWorkspaces", C::kAlways},
    {"POST", "/api/workspaces/discover", A::kIdentity, "WorkspaceHandler.DiscoverWorkspace",
     C::kAlways},
    {"POST", "/api/workspaces/bootstrap", A::kIdentity, "WorkspaceHandler.BootstrapWorkspace",
     C::kAlways},
    {"POST", "/api/workspaces/{id}/attach-projects", A::kWorkspace,
     "WorkspaceHandler.AttachWorkspaceProjects", C::kAlways},
    {"GET", "/api/workspaces/{id}", A::kWorkspace, "WorkspaceHandler.GetWorkspace", C::kAlways},
    {"PUT", "/api/workspaces/{id}/worktree-policy", A::kWorkspace,
     "WorkspaceHandler.UpdateWorktreePolicy", C::kAlways},
    {"GET", "/api/workspaces/{id}/last-session", A::kWorkspace, "WorkspaceHandler.GetLastSession",
     C::kAlways},
    {"POST", "/api/workspaces/{id}/touch", A::kWorkspace, "WorkspaceHandler.TouchWorkspace",
     C::kAlways},
    {"DELETE", "/api/workspaces/{id}", A::kWorkspace, "WorkspaceHandler.DeleteWorkspace",
     C::kAlways},
    {"POST", "/api/workspaces/{id}/presets", A::kWorkspace, "PresetHandler.CreatePreset",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/presets", A::kWorkspace, "PresetHandler.ListPresets", C::kAlways},
    {"GET", "/api/presets/{id}", A::kPreset, "PresetHandler.GetPreset", C::kAlways},
    {"PUT", "/api/presets/{id}", A::kPreset, "PresetHandler.UpdatePreset", C::kAlways},
    {"DELETE", "/api/presets/{id}", A::kPreset, "PresetHandler.DeletePreset", C::kAlways},
    {"POST", "/api/sessions", A::kIdentity, "SessionHandler.CreateSession", C::kAlways},
    {"GET", "/api/sessions", A::kIdentity, "SessionHandler.ListSessions", C::kAlways},
    {"GET", "/api/sessions/{id}", A::kSession, "SessionHandler.GetSession", C::kAlways},
    {"POST", "/api/sessions/{id}/cleanup", A::kSession, "SessionHandler.CleanupSessionWorktree",
     C::kAlways},
    {"DELETE", "/api/sessions/{id}", A::kSession, "SessionHandler.DeleteSession", C::kAlways},
    {"GET", "/api/startup-state", A::kIdentity, "StartupHandler.GetStartupState", C::kAlways},
    // Runner gateway.
    {"GET", "/internal/runner/connect", A::kPublic, "RunnerRegistry.HandleConnect", C::kAlways},
    // Turns.
    {"GET", "/api/workspaces/{id}/events", A::kWorkspace, "ReplyHandler.HandleWorkspaceEvents",
     C::kAlways},
    {"GET", "/api/runtime/payloads/{id}", A::kIdentity, "RuntimePayloadHandler.Get", C::kAlways},
    {"POST", "/api/chats/{id}/turns", A::kChat, "ReplyHandler.HandleCreateTurn", C::kAlways},
    {"GET", "/api/chats/{id}/turns/active", A::kChat, "ReplyHandler.HandleActiveTurn", C::kAlways},
    {"GET", "/api/chats/{id}/turns/{turn_id}/stream", A::kChat, "ReplyHandler.HandleTurnStream",
     C::kAlways},
    {"POST", "/api/chats/{id}/turns/{turn_id}/cancel", A::kChat, "ReplyHandler.HandleCancelTurn",
     C::kAlways},
    {"POST", "/api/reply", A::kIdentity, "ReplyHandler.HandleReply", C::kAlways},
    {"POST", "/api/reply/cancel", A::kIdentity, "ReplyHandler.HandleCancel", C::kAlways},
    // Chats, threads, the workspace queue, review comments, attachments, forks and steering.
    {"GET", "/api/workspaces/{id}/tags", A::kWorkspace, "ChatHandler.ListWorkspaceTags",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/archived-chats", A::kWorkspace, "ChatHandler.ListArchivedChats",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/root-threads", A::kWorkspace, "ChatHandler.ListRootThreads",
     C::kAlways},
    {"POST", "/api/workspaces/{id}/queue/items", A::kWorkspace, "WorkspaceQueueHandler.CreateItem",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/queue/items", A::kWorkspace, "WorkspaceQueueHandler.ListItems",
     C::kAlways},
    {"POST", "/api/workspaces/{id}/queue/items/{itemId}/send-now", A::kWorkspace,
     "WorkspaceQueueHandler.SendNow", C::kAlways},
    {"POST", "/api/workspaces/{id}/queue/items/{itemId}/retry", A::kWorkspace,
     "WorkspaceQueueHandler.Retry", C::kAlways},
    {"DELETE", "/api/workspaces/{id}/queue/items/{itemId}", A::kWorkspace,
     "WorkspaceQueueHandler.DeleteItem", C::kAlways},
    {"GET", "/api/workspaces/{workspaceId}/review-comments", A::kWorkspace,
     "ReviewCommentsHandler.List", C::kAlways},
    {"POST", "/api/workspaces/{workspaceId}/review-comments", A::kWorkspace,
     "ReviewCommentsHandler.Create", C::kAlways},
    {"PATCH", "/api/workspaces/{workspaceId}/review-comments/{commentId}", A::kWorkspace,
     "ReviewCommentsHandler.Update", C::kAlways},
    {"POST", "/api/workspaces/{workspaceId}/review-comments/{commentId}/dismiss", A::kWorkspace,
     "ReviewCommentsHandler.Dismiss", C::kAlways},
    {"POST", "/api/workspaces/{workspaceId}/review-comments/{commentId}/send", A::kWorkspace,
     "ReviewCommentsHandler.SendOne", C::kAlways},
    {"POST", "/api/workspaces/{workspaceId}/review-comments/send", A::kWorkspace,
     "ReviewCommentsHandler.SendMany", C::kAlways},
    {"POST", "/api/workspaces/{id}/queue/clear-completed", A::kWorkspace,
     "WorkspaceQueueHandler.ClearCompleted", C::kAlways},
    {"POST", "/api/workspaces/{id}/queue/clear-all", A::kWorkspace,
     "WorkspaceQueueHandler.ClearAll", C::kAlways},
    {"POST", "/api/chats", A::kIdentity, "ChatHandler.CreateChat", C::kAlways},
    {"GET", "/api/chats", A::kIdentity, "ChatHandler.ListChats", C::kAlways},
    {"GET", "/api/chats/{id}", A::kChat, "ChatHandler.GetChat", C::kAlways},
    {"GET", "/api/chats/{id}/messages/{message_id}/tools/{tool_call_id}", A::kChat,
     "ChatHandler.GetChatToolDetails", C::kAlways},
    {"GET", "/api/chats/{id}/subthreads", A::kChat, "ChatHandler.ListSubthreads", C::kAlways},
    {"POST", "/api/chats/{id}/subthreads", A::kChat, "ChatHandler.CreateSubthread", C::kAlways},
    {"GET", "/api/chats/{id}/thread-tree", A::kChat, "ChatHandler.GetThreadTree", C::kAlways},
    {"GET", "/api/chats/{id}/scratch-pad", A::kChat, "ChatHandler.GetScratchPad", C::kAlways},
    {"PUT", "/api/chats/{id}/scratch-pad", A::kChat, "ChatHandler.UpdateScratchPad", C::kAlways},
    {"POST", "/api/chats/{id}/tags", A::kChat, "ChatHandler.AddChatTag", C::kAlways},
    {"DELETE", "/api/chats/{id}/tags/{tagId}", A::kChat, "ChatHandler.DeleteChatTag", C::kAlways},
    {"PATCH", "/api/chats/{id}/title", A::kChat, "ChatHandler.UpdateChatTitle", C::kAlways},
    {"PATCH", "/api/chats/{id}/provider", A::kChat, "ChatHandler.UpdateChatProvider", C::kAlways},
    {"DELETE", "/api/chats/{id}", A::kChat, "ChatHandler.DeleteChat", C::kAlways},
    {"POST", "/api/chats/{id}/restore", A::kArchivedChat, "ChatHandler.RestoreChat", C::kAlways},
    {"POST", "/api/chats/{id}/attachments", A::kChat, "AttachmentArtifactHandler.Upload",
     C::kAlways},
    {"POST", "/api/chats/{id}/attachments/from-local-path", A::kChat,
     "AttachmentArtifactHandler.CopyFromLocalPath", C::kAlways},
    {"GET", "/api/chats/{id}/attachments/{artifactId}/preview", A::kChat,
     "AttachmentArtifactHandler.ServeImagePreview", C::kAlways},
    {"POST", "/api/chats/{id}/fork", A::kChat, "ForkHandler.ForkChat", C::kAlways},
    {"GET", "/api/chats/{id}/forks", A::kChat, "ForkHandler.GetForks", C::kAlways},
    {"GET", "/api/chats/{id}/lineage", A::kChat, "ForkHandler.GetLineage", C::kAlways},
    {"POST", "/api/chats/{id}/turns/{turn_id}/steer", A::kChat, "ReplyHandler.HandleSteerTurn",
     C::kAlways},
    // Tool responses and stored permissions.
    {"POST", "/api/tools/response", A::kIdentity, "ToolsHandler.HandleToolResponse", C::kAlways},
    {"GET", "/api/workspaces/{id}/permissions", A::kWorkspace, "PermissionHandler.ListPermissions",
     C::kPermissionStore},
    {"POST", "/api/workspaces/{id}/permissions", A::kWorkspace,
     "PermissionHandler.CreatePermission", C::kPermissionStore},
    {"GET", "/api/permissions/{id}", A::kPermission, "PermissionHandler.GetPermission",
     C::kPermissionStore},
    {"DELETE", "/api/permissions/{id}", A::kPermission, "PermissionHandler.DeletePermission",
     C::kPermissionStore},
    {"POST", "/api/permissions/check", A::kIdentity, "PermissionHandler.CheckPermission",
     C::kPermissionStore},
    {"GET", "/api/chats/{id}/permissions", A::kChat, "PermissionHandler.ListChatPermissions",
     C::kPermissionStore},
    {"GET", "/api/workspaces/{id}/permissions/pending", A::kWorkspace,
     "PermissionHandler.ListWorkspacePendingPermissions", C::kPermissionStore},
    {"POST", "/api/permissions/{id}/respond", A::kIdentity, "PermissionHandler.RespondToPermission",
     C::kPermissionStore},
    // Agents, model providers, custom agents and agent control.
    {"GET", "/api/system/agents", A::kIdentity, "AgentsHandlerWithTargetResolver", C::kAlways},
    {"GET", "/api/providers", A::kIdentity, "ProvidersHandler", C::kAlways},
    {"POST", "/api/llm/registry/check-updates", A::kIdentity,
     "LLMRegistryHandler.CheckRegistryUpdates", C::kAlways},
    {"GET", "/api/llm/local-providers", A::kIdentity, "LocalLLMProvidersHandler.List", C::kAlways},
    {"POST", "/api/llm/local-providers", A::kIdentity, "LocalLLMProvidersHandler.Create",
     C::kAlways},
    {"PUT", "/api/llm/local-providers/{id}", A::kIdentity, "LocalLLMProvidersHandler.Update",
     C::kAlways},
    {"DELETE", "/api/llm/local-providers/{id}", A::kIdentity, "LocalLLMProvidersHandler.Delete",
     C::kAlways},
    {"GET", "/api/acp/custom-agents", A::kIdentity, "CustomACPAgentHandler.List", C::kAlways},
    {"POST", "/api/acp/custom-agents", A::kIdentity, "CustomACPAgentHandler.Create", C::kAlways},
    {"PUT", "/api/acp/custom-agents/{name}", A::kIdentity, "CustomACPAgentHandler.Update",
     C::kAlways},
    {"DELETE", "/api/acp/custom-agents/{name}", A::kIdentity, "CustomACPAgentHandler.Delete",
     C::kAlways},
    {"POST", "/api/acp/registry/check-updates", A::kIdentity, "ACPHandler.CheckRegistryUpdates",
     C::kAlways},
    {"POST", "/api/acp/providers/{id}/install", A::kIdentity, "ACPHandler.InstallBinary",
     C::kAlways},
    {"POST", "/api/acp/providers/{id}/update", A::kIdentity, "ACPHandler.UpdateBinary", C::kAlways},
    {"GET", "/api/acp/providers/{id}/update-check", A::kIdentity, "ACPHandler.CheckForUpdate",
     C::kAlways},
    {"GET", "/api/acp/providers/{id}/auth-methods", A::kIdentity, "ACPHandler.GetAuthMethods",
     C::kAlways},
    {"POST", "/api/chats/{id}/acp/connect", A::kChat, "ACPHandler.Connect", C::kAlways},
    {"POST", "/api/chats/{id}/acp/ensure", A::kChat, "ACPHandler.EnsureRuntime", C::kAlways},
    {"POST", "/api/chats/{id}/acp/stop", A::kChat, "ACPHandler.Stop", C::kAlways},
    {"GET", "/api/chats/{id}/acp/status", A::kChat, "ACPHandler.GetStatus", C::kAlways},
    {"GET", "/api/chats/{id}/acp/session-state", A::kChat, "ACPHandler.GetSessionState",
     C::kAlways},
    {"GET", "/api/chats/{id}/acp/debug", A::kChat, "ACPHandler.GetDebugMessages", C::kAlways},
    {"GET", "/api/chats/{id}/acp/stream", A::kChat, "ACPHandler.StreamDebugMessages", C::kAlways},
    {"GET", "/api/workspaces/{id}/acp/processes", A::kWorkspace,
     "ACPHandler.ListWorkspaceProcesses", C::kAlways},
    {"GET", "/api/workspaces/{id}/acp/debug", A::kWorkspace, "ACPHandler.GetWorkspaceDebugSnapshot",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/acp/debug/stream", A::kWorkspace,
     "ACPHandler.StreamWorkspaceDebugMessages", C::kAlways},
    {"POST", "/api/chats/{id}/acp/mode", A::kChat, "ACPHandler.SetMode", C::kAlways},
    {"POST", "/api/chats/{id}/acp/model", A::kChat, "ACPHandler.SetModel", C::kAlways},
    {"POST", "/api/chats/{id}/acp/config-option", A::kChat, "ACPHandler.SetConfigOption",
     C::kAlways},
    // Activity, skills, files, tasks files, git and the terminal.
    {"GET", "/api/workspaces/{id}/activity", A::kWorkspace, "WorkspaceActivityHandler.Get",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/skills/search", A::kWorkspace, "SkillsHandler.Search",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/skills/installed", A::kWorkspace, "SkillsHandler.ListInstalled",
     C::kAlways},
    {"POST", "/api/workspaces/{id}/skills/install", A::kWorkspace, "SkillsHandler.Install",
     C::kAlways},
    {"GET", "/api/v1/files/tree", A::kIdentity, "FilesHandler.GetFileTree", C::kAlways},
    {"GET", "/api/v1/files/capabilities", A::kIdentity, "FilesHandler.GetFileCapabilities",
     C::kAlways},
    {"GET", "/api/v1/files/list", A::kIdentity, "FilesHandler.ListFiles", C::kAlways},
    {"GET", "/api/v1/files/content", A::kIdentity, "FilesHandler.GetFileContent", C::kAlways},
    {"GET", "/api/v1/files/raw", A::kIdentity, "FilesHandler.GetFileRaw", C::kAlways},
    {"PUT", "/api/v1/files/content", A::kIdentity, "FilesHandler.UpdateFileContent", C::kAlways},
    {"GET", "/api/v1/files/search", A::kIdentity, "FilesHandler.SearchFiles", C::kAlways},
    {"GET", "/api/v1/sessions/{id}/tasks-file", A::kSession, "FilesHandler.GetSessionTasksFile",
     C::kAlways},
    {"GET", "/api/v1/workspace-projects/{id}/tasks-file", A::kIdentity,
     "FilesHandler.GetWorkspaceProjectTasksFile", C::kAlways},
    {"PUT", "/api/v1/workspace-projects/{id}/tasks-file", A::kIdentity,
     "FilesHandler.UpdateWorkspaceProjectTasksFile", C::kAlways},
    {"GET", "/api/workspaces/{id}/git/status", A::kWorkspace, "GitHandler.GetGitStatus",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/git/history", A::kWorkspace, "GitHandler.GetGitHistory",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/git/history/{oid}/files", A::kWorkspace,
     "GitHandler.GetGitHistoryCommitFiles", C::kAlways},
    {"GET", "/api/workspaces/{id}/git/history/{oid}/diff", A::kWorkspace,
     "GitHandler.GetGitFileDiff", C::kAlways},
    {"POST", "/api/workspaces/{id}/git/stage", A::kWorkspace, "GitHandler.StageGitFiles",
     C::kAlways},
    {"GET", "/api/workspaces/{id}/git/diff", A::kWorkspace, "GitHandler.GetGitFileDiff",
     C::kAlways},
    {"POST", "/api/chats/git/summaries", A::kIdentity, "GitHandler.GetChatGitSummaries",
     C::kAlways},
    {"POST", "/api/terminal/ws-ticket", A::kIdentity, "TerminalHandler.HandleCreateTerminalTicket",
     C::kAlways},
    {"", "/api/terminal/ws", A::kPublic, "TerminalHandler.HandleTerminalWS", C::kAlways},
    {"POST", "/api/terminal/kill", A::kIdentity, "TerminalHandler.HandleKillTerminal", C::kAlways},
    // Workflow designer, workflows, instances, artifacts and agent runs.
    {"GET", "/api/workspaces/{workspaceId}/workflow-designer/workflows", A::kIdentity,
     "WorkflowDesignerHandler.ListWorkflows", C::kAlways},
    {"POST", "/api/workspaces/{workspaceId}/workflow-designer/workflows", A::kIdentity,
     "WorkflowDesignerHandler.CreateDraft", C::kAlways},
    {"GET", "/api/workspaces/{workspaceId}/workflow-designer/workflows/{sourceType}/{workflowId}",
     A::kIdentity, "WorkflowDesignerHandler.GetWorkflow", C::kAlways},
    {"GET",
     "/api/workspaces/{workspaceId}/workflow-designer/workflows/{sourceType}/{workflowId}/files/"
     "content",
     A::kIdentity, "WorkflowDesignerHandler.GetFileContent", C::kAlways},
    {"PUT", "/api/workspaces/{workspaceId}/workflow-designer/drafts/{workflowId}/files/content",
     A::kIdentity, "WorkflowDesignerHandler.UpdateDraftFileContent", C::kAlways},
    {"POST", "/api/workspaces/{workspaceId}/workflow-designer/drafts/{workflowId}/files",
     A::kIdentity, "WorkflowDesignerHandler.CreateDraftFile", C::kAlways},
    {"GET", "/api/workflows", A::kIdentity, "WorkflowHandler.ListWorkflows", C::kWorkflowStore},
    {"GET", "/api/workflows/{id}", A::kIdentity, "WorkflowHandler.GetWorkflow", C::kWorkflowStore},
    {"POST", "/api/workspaces/{workspaceId}/workflows", A::kIdentity,
     "WorkflowHandler.ActivateWorkflow", C::kWorkflowStore},
    {"GET", "/api/workspaces/{workspaceId}/workflows", A::kIdentity,
     "WorkflowHandler.ListWorkspaceWorkflows", C::kWorkflowStore},
    {"DELETE", "/api/workspaces/{workspaceId}/workflows/{instanceId}", A::kIdentity,
     "WorkflowHandler.DeactivateWorkflow", C::kWorkflowStore},
    {"POST", "/api/workflow-instances/{instanceId}/artifacts", A::kIdentity,
     "WorkflowHandler.CreateArtifact", C::kWorkflowStore},
    {"GET", "/api/workflow-instances/{instanceId}/artifacts", A::kIdentity,
     "WorkflowHandler.ListArtifacts", C::kWorkflowStore},
    {"GET", "/api/workflow-instances/{instanceId}/artifacts/{id}", A::kIdentity,
     "WorkflowHandler.GetArtifact", C::kWorkflowStore},
    {"PATCH", "/api/workflow-instances/{instanceId}/artifacts/{id}", A::kIdentity,
     "WorkflowHandler.UpdateArtifact", C::kWorkflowStore},
    {"DELETE", "/api/workflow-instances/{instanceId}/artifacts/{id}", A::kIdentity,
     "WorkflowHandler.DeleteArtifact", C::kWorkflowStore},
    {"GET", "/api/workflow-instances/{instanceId}/ready", A::kIdentity,
     "WorkflowHandler.ListReadyArtifacts", C::kWorkflowStore},
    {"POST", "/api/artifacts/{id}/claim", A::kIdentity, "WorkflowHandler.ClaimArtifact",
     C::kWorkflowStore},
    {"POST", "/api/artifacts/{id}/complete", A::kIdentity, "WorkflowHandler.CompleteArtifact",
     C::kWorkflowStore},
    {"POST", "/api/artifacts/{id}/relations", A::kIdentity, "WorkflowHandler.AddRelation",
     C::kWorkflowStore},
    {"GET", "/api/artifacts/{id}/relations", A::kIdentity, "WorkflowHandler.GetRelations",
     C::kWorkflowStore},
    {"GET", "/api/artifacts/{id}/events", A::kIdentity, "WorkflowHandler.GetArtifactEvents",
     C::kWorkflowStore},
    {"POST", "/api/chats/{chatId}/artifacts", A::kChat, "WorkflowHandler.LinkChatArtifacts",
     C::kWorkflowStore},
    {"GET", "/api/chats/{chatId}/artifacts", A::kChat, "WorkflowHandler.GetChatArtifacts",
     C::kWorkflowStore},
    {"POST", "/api/chats/{chatId}/workflow-agent-runs", A::kChat,
     "WorkflowHandler.CreateChatWorkflowAgentRun", C::kWorkflowStore},
    {"GET", "/api/chats/{chatId}/workflow-agent-runs", A::kChat,
     "WorkflowHandler.ListChatWorkflowAgentRuns", C::kWorkflowStore},
    // Source connections, runner bridges, project sources and execution environments.
    {"GET", "/api/source-connections", A::kIdentity, "SourceConnectionHandler.List",
     C::kNotDesktop},
    {"GET", "/api/source-connections/{sourceConnectionID}/repositories", A::kIdentity,
     "SourceConnectionHandler.ListRepositories", C::kNotDesktop},
    {"POST", "/api/source-connections/github/pat", A::kIdentity,
     "SourceConnectionHandler.CreateGitHubPAT", C::kNotDesktop},
    {"POST", "/api/runner-bridges/enrollments", A::kIdentity,
     "RunnerBridgeHandler.CreateEnrollment", C::kNotDesktop},
    {"POST", "/api/runner-bridges/enrollments/claim", A::kPublic,
     "RunnerBridgeHandler.ClaimEnrollment", C::kNotDesktop},
    {"GET", "/api/runner-bridges", A::kIdentity, "RunnerBridgeHandler.List", C::kNotDesktop},
    {"DELETE", "/api/runner-bridges/{bridgeID}", A::kIdentity, "RunnerBridgeHandler.Revoke",
     C::kNotDesktop},
    {"POST", "/api/runner-bridges/{bridgeID}/heartbeat", A::kPublic,
     "RunnerBridgeHandler.Heartbeat", C::kNotDesktop},
    {"POST", "/api/runner-bridges/{bridgeID}/disconnect", A::kPublic,
     "RunnerBridgeHandler.Disconnect", C::kNotDesktop},
    {"POST", "/api/runner-bridges/{bridgeID}/approved-roots", A::kPublic,
     "RunnerBridgeHandler.CreateApprovedRoot", C::kNotDesktop},
    {"GET", "/api/workspaces/{id}/project-sources", A::kWorkspace,
     "WorkspaceHandler.ListProjectSources", C::kNotDesktop},
    {"POST", "/api/workspaces/{id}/project-sources", A::kWorkspace,
     "WorkspaceHandler.CreateProjectSource", C::kNotDesktop},
    {"GET", "/api/workspaces/{id}/projects/{workspaceProjectId}/source-binding", A::kWorkspace,
     "WorkspaceHandler.GetActiveWorkspaceProjectSourceBinding", C::kNotDesktop},
    {"PUT", "/api/workspaces/{id}/projects/{workspaceProjectId}/source-binding", A::kWorkspace,
     "WorkspaceHandler.BindWorkspaceProjectSource", C::kNotDesktop},
    {"DELETE", "/api/workspaces/{id}/projects/{workspaceProjectId}/source-binding", A::kWorkspace,
     "WorkspaceHandler.UnbindWorkspaceProjectSource", C::kNotDesktop},
    {"GET", "/api/workspaces/{workspaceId}/sandbox-modes", A::kWorkspace,
     "ExecutionEnvironmentHandler.ListWorkspaceSandboxModes", C::kNotDesktop},
    {"GET", "/api/workspaces/{workspaceId}/environment-settings", A::kWorkspace,
     "ExecutionEnvironmentHandler.GetWorkspaceEnvironmentSettings", C::kNotDesktop},
    {"PUT", "/api/workspaces/{workspaceId}/environment-settings", A::kWorkspace,
     "ExecutionEnvironmentHandler.UpdateWorkspaceEnvironmentSettings", C::kNotDesktop},
    {"GET",
     "/api/workspaces/{workspaceId}/projects/{workspaceProjectId}/materialization-operations",
     A::kWorkspace, "ExecutionEnvironmentHandler.ListWorkspaceProjectMaterializationOperations",
     C::kNotDesktop},
    {"POST", "/api/workspaces/{workspaceId}/projects/{workspaceProjectId}/execution-environment",
     A::kWorkspace, "ExecutionEnvironmentHandler.EnsureWorkspaceProjectEnvironment",
     C::kNotDesktop},
    // Diagnostics, telemetry, settings, credentials, icons, feedback, release notes, usage, audit
    // and the scheduler.
    {"GET", "/api/auth/diagnostics", A::kPublic, "DiagnosticsHandler.Public", C::kAlways},
    {"GET", "/api/diagnostics", A::kIdentity, "DiagnosticsHandler.Get", C::kAlways},
    {"POST", "/api/telemetry/sentry-envelope", A::kPublic, "SentryTunnelHandler.Forward",
     C::kAlways},
    {"POST", "/api/telemetry/track", A::kPublic, "TelemetryProxyHandler.Forward", C::kAlways},
    {"GET", "/api/telemetry/legacy-activity", A::kIdentity, "LegacyActivityHandler.Get",
     C::kAlways},
    {"GET", "/api/config", A::kIdentity, "AppConfigHandler.GetConfig", C::kAlways},
    {"PUT", "/api/config", A::kIdentity, "AppConfigHandler.UpdateConfig", C::kAlways},
    {"POST", "/api/credentials/{provider}", A::kIdentity, "CredentialsHandler.SetCredential",
     C::kAlways},
    {"DELETE", "/api/credentials/{provider}", A::kIdentity, "CredentialsHandler.DeleteCredential",
     C::kAlways},
    {"GET", "/api/public/acp/icons/{id}", A::kPublic, "PublicACPIconHandler", C::kAlways},
    {"GET", "/api/icons/acp/custom/{id}", A::kIdentity, "ACPIconHandler", C::kAlways},
    {"POST", "/api/feedback", A::kPublic, "FeedbackHandler.Send", C::kAlways},
    {"GET", "/api/releases/changelog", A::kPublic, "ChangelogHandler.List", C::kAlways},
    {"GET", "/api/releases/changelog/latest", A::kPublic, "ChangelogHandler.GetLatest", C::kAlways},
    {"GET", "/api/releases/changelog/{version}", A::kPublic, "ChangelogHandler.GetVersion",
     C::kAlways},
    {"GET", "/api/v1/usage/chat/{id}", A::kChat, "UsageHandler.GetChatUsage", C::kUsageTracker},
    {"GET", "/api/v1/usage/session/{id}", A::kSession, "UsageHandler.GetSessionUsage",
     C::kUsageTracker},
    {"GET", "/api/v1/usage/workspace/{id}", A::kWorkspace, "UsageHandler.GetWorkspaceUsage",
     C::kUsageTracker},
    {"GET", "/api/v1/usage/chat/{id}/context", A::kChat, "UsageHandler.GetChatContext",
     C::kUsageTracker},
    {"GET", "/api/v1/usage/chat/{id}/events", A::kChat, "UsageHandler.GetChatEvents",
     C::kUsageTracker},
    {"GET", "/api/v1/usage/chat/{id}/context-sessions", A::kChat,
     "UsageHandler.GetChatContextSessions", C::kUsageTracker},
    {"GET", "/api/workspaces/{id}/audit", A::kWorkspace, "AuditHandler.ListAuditEntries",
     C::kAuditStore},
    {"GET", "/api/workspaces/{id}/audit/stats", A::kWorkspace, "AuditHandler.GetAuditStats",
     C::kAuditStore},
    {"GET", "/api/audit/{id}", A::kIdentity, "AuditHandler.GetAuditEntry", C::kAuditStore},
    {"POST", "/api/workspaces/{workspaceId}/diagnostics/commands", A::kWorkspace,
     "WorkspaceDiagnosticsHandler.RunDiagnosticsCommand", C::kAlways},
    {"GET", "/api/workspaces/{id}/scheduler/diagnostics", A::kWorkspace,
     "SchedulerDiagnosticsHandler.Get", C::kSchedulerDiagnosticsStore},
    {"GET", "/api/workspaces/{id}/scheduler/inbox", A::kWorkspace,
     "SchedulerInboxHandler.ListUnread", C::kSchedulerInboxStore},
};

// Lets an MCP-token caller's chat through the authorizer's chat check.
class AuthorizerChatCheck : public MCPChatAuthorizer {
 public:
  // Stores the pointer as given, null included. RegisterRouteTable builds this object even when no
  // authorizer is wired, so a missing authorizer shows up as a failed check on each call and not
  // as a failed registration.
  explicit AuthorizerChatCheck(std::shared_ptr<WorkspaceAuthorizer> authorizer)
      : authorizer_(std::move(authorizer)) {}
  // Passes the context and chat id on unchanged and returns the authorizer's own status. Nothing
  // is cached here, so every call asks the authorizer again.
  base::Status AuthorizeChat(const base::Context& ctx, const std::string& chat_id) override {
    // With no authorizer there is nothing to decide by, so the answer is an error and not a pass.
    // Without this test the next line would call through a null pointer.
    if (!authorizer_) return base::Fail(ErrWorkspaceAuthorizationUnavailable);
    return authorizer_->AuthorizeChat(ctx, chat_id);
  }

 private:
  // Shared ownership, because the checker is given to handlers that go on serving after
  // RegisterRouteTable has returned; the authorizer has to live at least as long as they do.
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
};

}  // namespace

// The span points at a constant with static storage, so it and the views in its rows stay valid
// for the whole run and may be kept. It covers every row, including those whose condition is off
// in this process; a caller that wants only the routes being served has to filter with
// RouteEnabled.
std::span<const RouteRow> RouteTable() { return kRoutes; }

// Gives the access level as a lower-case word with underscores, so kArchivedChat becomes
// "archived_chat". The views point at string literals and never dangle. The switch has no default
// on purpose of coverage: compilers that warn about unhandled enumerators can then point at a
// level added without a name.
std::string_view RouteAccessName(RouteAccess access) {
  switch (access) {
    case A::kPublic:
      return "public";
    case A::kIdentity:
      return "identity";
    case A::kWorkspace:
      return "workspace";
    case A::kChat:
      return "chat";
    case A::kArchivedChat:
      return "archived_chat";
    case A::kSession:
      return "session";
    case A::kPreset:
      return "preset";
    case A::kPermission:
      return "permission";
    case A::kMCPChat:
      return "mcp_chat";
  }
  // Reached only by a value outside the cases above, for example one cast from an integer.
  return "unknown";
}

// Builds the string the router is given for a row: the method, one space and the path, as in "POST
// /api/chats". RegisterRouteTable also quotes it in its error, so the message shows exactly what
// the router was handed.
std::string RoutePattern(const RouteRow& row) {
  if (row.method.empty()) return std::string(row.path);
  return std::string(row.method) + " " + std::string(row.path);
}

// Decides whether a row is served, from the row's condition and the caller's flags alone. Each
// condition reads exactly one flag, so the flags do not influence each other. RegisterRouteTable
// asks this before it looks at the handler, which means that a row that is off needs no handler.
bool RouteEnabled(const RouteRow& row, const RouteConditions& c) {
  switch (row.condition) {
    case C::kAlways:
      return true;
    // The one condition that reads its flag inverted: these rows are on unless desktop_surface is
    // set. With desktop_surface true, the source connection, runner bridge, project source and
    // environment settings routes all drop out, among others.
    case C::kNotDesktop:
      return !c.desktop_surface;
    // Reaches further than the workflow, instance and artifact routes: the spec-tools MCP
    // endpoints carry this condition too. The workflow designer rows do not; they are kAlways and
    // stay on without the store.
    case C::kWorkflowStore:
      return c.workflow_store;
    case C::kUsageTracker:
      return c.usage_tracker;
    case C::kPermissionStore:
      return c.permission_store;
    // Three rows depend on this flag: the workspace audit list, its stats and the single entry at
    // "/api/audit/{id}". Turning audit_store off while the rest stays the same lowers the count
    // RegisterRouteTable returns by three.
    case C::kAuditStore:
      return c.audit_store;
    // Separate from the inbox condition below, so either of the two scheduler routes can be served
    // without the other.
    case C::kSchedulerDiagnosticsStore:
      return c.scheduler_diagnostics_store;
    case C::kSchedulerInboxStore:
      return c.scheduler_inbox_store;
    case C::kServeFrontend:
      return c.serve_frontend;
  }
  // A condition without a case above keeps its route off, so a new RouteCondition value has no
  // effect until it gets a case here.
  return false;
}

// Makes the handler for a row that has none in the caller's map. Answering 501 keeps the path
// known to the router and tells a client that the route exists but is not served, where leaving
// the row out would make it look like an unknown path.
http::Handler notImplementedHandler() {
  return [](http::ResponseWriter& w, http::Request&) { writeError(w, 501, "not implemented"); };
}

// Works in two passes. The first compares the map with the table and returns before the router is
// touched if a name does not fit. The second goes through the rows in table order and registers
// those that are on. An error in the second pass comes after earlier rows have already been
// registered, and nothing here takes them back, so a router from a failed call holds only part of
// the table. On success the result is the number of rows registered.
base::Result<size_t> RegisterRouteTable(http::Router& router, const RouteConditions& conditions,
                                        const RouteHandlers& handlers, const RouteWiring& wiring) {
  // A misspelt handler name would otherwise leave its route at 501 unnoticed.
  std::set<std::string_view> names;
  // Names are collected from the whole table and not just from the rows that are on. A caller can
  // thus pass its full handler map whatever the conditions: "UsageHandler.GetChatUsage" is
  // accepted with usage_tracker off, and its row is simply skipped later. A set fits because names
  // repeat, as "GitHandler.GetGitFileDiff" does for the diff and the history diff routes.
  for (const RouteRow& row : kRoutes) names.insert(row.handler);
  for (const auto& [name, handler] : handlers) {
    // The match is exact, case included: "ChatHandler.getChat" would be refused, since the row
    // says "ChatHandler.GetChat". The first name that does not fit ends the call, so several wrong
    // names come to light one run at a time.
    if (!names.contains(name)) {
      return base::Fail(base::Errorf("handler {} matches no route", base::Quote(name)));
    }
  }

  // This and the two objects below are built once and used for all rows. They are locals, while
  // the handlers made with them stay in the router after the return, so a wrapped handler must not
  // refer back to these variables.
  const RouteAuthz authz{wiring.authorizer};
  // Shared by every level except kPublic, which has no check, and kMCPChat, which brings its own
  // way of accepting a caller.
  const http::Middleware identity = RequireRequestIdentity(wiring.resolver, wiring.logger);
  // Built whether or not an MCP row is on. It gives the token path the same authorizer that authz
  // is built from, so both ways in are judged by one source.
  const auto mcp_chats = std::make_shared<AuthorizerChatCheck>(wiring.authorizer);

  size_t registered = 0;
  for (const RouteRow& row : kRoutes) {
    if (!RouteEnabled(row, conditions)) continue;
    // A missing entry is not an error here. The check above covers only the other direction, names
    // in the map that no row uses.
    auto found = handlers.find(row.handler);
    // An entry that is present but holds an empty handler counts as missing; without the second
    // test an empty handler would be registered. The map is const, so h is a copy, and moving it
    // below leaves the map's entry intact. That matters for a name with two rows, where each row
    // wraps a copy of its own.
    http::Handler h =
        found != handlers.end() && found->second ? found->second : notImplementedHandler();
    // Wraps h according to the access level. The outermost wrapper sees a request first, so the
    // nesting below is the order of the checks. Take "POST /api/chats/{id}/fork": the request
    // meets the identity check, then the chat check, then ForkHandler.ForkChat. The 501 handler is
    // wrapped in the same way, so an unfinished route has the checks of its level too. A new
    // RouteAccess value needs a case here, because the switch has no default and h would pass
    // through unwrapped, as for kPublic.
    switch (row.access) {
      // Nothing is added at this level, so the handler meets the request first and any check of
      // the caller is its own work. Sign-in needs this, since its callers have no identity yet.
      case A::kPublic:
        break;
      // Asks who the caller is and nothing more. Where such a row has an id in its path, as
      // "/api/runtime/payloads/{id}" has, relating that id to the caller is left to the handler.
      case A::kIdentity:
        h = identity(std::move(h));
        break;
      // Rows at this level spell the workspace parameter either {id} or {workspaceId}, so the
      // check has to know both. A new row should keep to one of these two. Some paths carry a
      // second id, such as {itemId} or {commentId}, which is not the workspace.
      case A::kWorkspace:
        // The inner call runs first and wraps the handler, then identity wraps the result.
        // Swapping the two would put the workspace check ahead of the step that establishes the
        // caller. The moved-from h is given its new value by the same statement.
        h = identity(authz.workspace(std::move(h)));
        break;
      // The chat parameter is {id} in most of these rows and {chatId} in the artifact and agent
      // run rows, so here too the check meets two spellings.
      case A::kChat:
        h = identity(authz.chat(std::move(h)));
        break;
      // Used by one row, "POST /api/chats/{id}/restore". It has a check of its own because the
      // chat to be restored is an archived one, whereas the other chat rows go through authz.chat.
      case A::kArchivedChat:
        h = identity(authz.archivedChat(std::move(h)));
        break;
      // Every row at this level names the session {id}, including the tasks file and usage routes
      // outside "/api/sessions".
      case A::kSession:
        h = identity(authz.session(std::move(h)));
        break;
      case A::kPreset:
        h = identity(authz.preset(std::move(h)));
        break;
      case A::kPermission:
        h = identity(authz.permission(std::move(h)));
        break;
      // For the tool endpoints under "/api/internal/mcp/", whose callers may present an MCP token
      // in place of a request identity. The identity middleware is therefore not put around them;
      // it would ask for an identity from a caller that has only a token.
      case A::kMCPChat:
        // The handler goes in with the chat check already around it, and mcp_chats goes in beside
        // it so that a token caller's chat can be checked through the authorizer as well. The
        // secret comes from the wiring and is the same for every row of this level.
        h = RequireRequestIdentityOrMCPToken(wiring.mcp_token_secret, authz.chat(std::move(h)),
                                             mcp_chats, wiring.resolver, wiring.logger);
        break;
    }
    // Kept in a variable because it is needed twice, for the registration and for the error
    // message.
    std::string pattern = RoutePattern(row);
    // Hands over the finished handler, so h must not be used after this line. A refused pattern
    // stops the loop at once, which makes the reported row the first one in table order that the
    // router would not take.
    if (auto s = router.Handle(pattern, std::move(h)); !s) {
      // Keeps the router's own error as the cause and adds the pattern, since with a table this
      // long the cause alone might not tell which row to look at.
      return base::Fail(base::Wrap(s.error(), "route {}", base::Quote(pattern)));
    }
    // Counts rows and not handlers: a row that answers 501 counts, a row that is off does not, and
    // a handler name used by two rows counts twice. The number therefore says nothing about how
    // many routes have a real handler.
    ++registered;
  }
  return registered;
}

}  // namespace velmora::api
