/*
 * Serves a route that asks one runner which agent programs it can find and returns them as JSON.
 * Control runs from the handler into scope resolution, which reads the query, checks access,
 * completes the scope from stored records and optionally asks the resolver for an environment's
 * target. The finished target and a request carrying the same scope then go to the provider.
 * Helpers write the HTTP error themselves and signal it through their return value, so a caller
 * must stop at once or a second answer would be written.
 */
#include "api/agents/system_agents_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/session_path_resolver.h"
#include "api/store/errors.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
using execprovider::ExecutionTarget;

// Store errors while checking the scope: true when it answered.
bool writeAgentDiscoveryStoreError(http::ResponseWriter& w, const base::Error& err,
                                   std::string_view not_found) {
  // Only a missing record gets the caller's fixed text; other store errors become a 500 carrying
  // their own message.
  if (base::Is(err, ErrNotFound)) {
    writeError(w, 404, not_found);
  } else {
    writeError(w, 500, err.message());
  }
  // The constant true lets callers write "return !writeAgentDiscoveryStoreError(...)", which
  // answers and yields the false that means stop.
  return true;
}

// Reads the records the target names and fills in the session and project
// they imply; false when it answered.
bool validateAgentDiscoveryTopology(http::ResponseWriter& w, const base::Context& ctx,
                                    api::Store* store, const StoredProjectionPorts& stored,
                                    ExecutionTarget& target) {
  // Requests without a scope do not come through here, so they work without a store.
  if (store == nullptr) {
    writeError(w, 500, "agent discovery scope validation unavailable");
    return false;
  }
  // The order matters: the chat supplies the session, the session supplies the project, and the
  // project is checked last against the workspace.
  auto workspace =
      getWorkspaceStoredProjection(ctx, *store, stored.workspaces, target.workspace_id);
  if (!workspace) {
    return !writeAgentDiscoveryStoreError(w, workspace.error(), "workspace not found");
  }
  if (!target.chat_id.empty()) {
    auto chat = store->GetChatMeta(ctx, target.chat_id);
    if (!chat) return !writeAgentDiscoveryStoreError(w, chat.error(), "chat not found");
    const std::string chat_session = base::Trimmed(chat->session_id);
    // A chat without a session cannot be placed in a workspace, so it counts as not found. A
    // session named beside the chat must be the chat's own: session_id=s_a with a chat of s_a2
    // ends here with 404.
    if (chat_session.empty() || (!target.session_id.empty() && target.session_id != chat_session)) {
      writeError(w, 404, "chat not found");
      return false;
    }
    // From here on a chat-only scope is treated like a session scope, so the block below also ties
    // the chat to the workspace.
    target.session_id = chat_session;
  }
  if (!target.session_id.empty()) {
    auto session = store->GetSession(ctx, target.session_id);
    if (!session) return !writeAgentDiscoveryStoreError(w, session.error(), "session not found");
    const std::string project = base::Trimmed(session->workspace_project_id.value_or(""));
    bool belongs = base::TrimSpace(session->workspace_id) == target.workspace_id;
    // A session without a project fails against a named project, because its empty value matches
    // no requested id. Without a named project, the workspace comparison alone decides.
    if (belongs && !target.workspace_project_id.empty()) {
      belongs = !project.empty() && project == target.workspace_project_id;
    }
    if (!belongs) {
      writeError(w, 404, "session not found");
      return false;
    }
    // This may still leave the project empty when the session has none; the caller then answers
    // 400.
    if (target.workspace_project_id.empty()) target.workspace_project_id = project;
  }
  // A project taken from the session passes through the same check as one named in the query.
  if (!target.workspace_project_id.empty()) {
    auto project = getWorkspaceProjectStoredProjection(ctx, *store, stored.projects,
                                                       target.workspace_project_id);
    if (!project) {
      return !writeAgentDiscoveryStoreError(w, project.error(), "workspace project not found");
    }
    if (base::TrimSpace(project->workspace_id) != target.workspace_id) {
      writeError(w, 404, "workspace project not found");
      return false;
    }
  }
  return true;
}

// The target tells the provider where to go, while the request's scope repeats the same ids for
// the runner and adds the account.
struct Resolved {
  ExecutionTarget target;
  rp::AgentDiscoverRequest request;
};

// The target and request of a discovery, or nullopt once it answered.
std::optional<Resolved> resolveAgentDiscoveryScope(http::ResponseWriter& w, http::Request& r,
                                                   api::Store* store,
                                                   const StoredProjectionPorts& stored,
                                                   WorkspaceAuthorizer* authorizer,
                                                   ExecutionTargetResolver* resolver) {
  ExecutionTarget target{.runner_id = base::Trimmed(r.Query("runner_id")),
                         .workspace_id = base::Trimmed(r.Query("workspace_id")),
                         .workspace_project_id = base::Trimmed(r.Query("workspace_project_id")),
                         .environment_id = base::Trimmed(r.Query("environment_id")),
                         .session_id = base::Trimmed(r.Query("session_id")),
                         .chat_id = base::Trimmed(r.Query("chat_id"))};
  // Computed after trimming, so "workspace_id=%20%20" counts as no scope at all.
  const bool explicit_scope = !target.runner_id.empty() || !target.workspace_id.empty() ||
                              !target.workspace_project_id.empty() ||
                              !target.environment_id.empty() || !target.session_id.empty() ||
                              !target.chat_id.empty();
  // Stays empty unless an environment is selected, and goes into the request's scope in that form.
  std::string account_id;
  if (!explicit_scope) {
    target = ExecutionTarget{.runner_id = "local"};
  } else {
    if (!target.runner_id.empty()) {
      writeError(w, 400, "runner_id cannot be selected from this route");
      return std::nullopt;
    }
    // Refused before the store or the authorizer is touched, since no later step could turn the
    // environment into a runner.
    if (!target.environment_id.empty() && resolver == nullptr) {
      writeError(w, 400,
                 "environment_id selection requires execution environment target resolution");
      return std::nullopt;
    }
    if (target.workspace_id.empty()) {
      writeError(w, 400, "workspace_id is required when selecting a runner environment");
      return std::nullopt;
    }
    // Access is checked before the records are compared, so someone else's session gives the
    // authorizer's refusal and not a mismatch. A named project has no call of its own here; the
    // topology check ties it to the authorized workspace.
    if (authorizer != nullptr) {
      if (writeWorkspaceAuthorizationError(
              w, authorizer->AuthorizeWorkspace(r.context, target.workspace_id),
              "workspace not found")) {
        return std::nullopt;
      }
      if (!target.session_id.empty() &&
          writeWorkspaceAuthorizationError(
              w, authorizer->AuthorizeSession(r.context, target.session_id), "session not found")) {
        return std::nullopt;
      }
      if (!target.chat_id.empty() &&
          writeWorkspaceAuthorizationError(w, authorizer->AuthorizeChat(r.context, target.chat_id),
                                           "chat not found")) {
        return std::nullopt;
      }
    }
    // Must come before the two checks below, because it fills in what they require: workspace_id
    // and chat_id alone can pass once the session and project are derived.
    if (!validateAgentDiscoveryTopology(w, r.context, store, stored, target)) return std::nullopt;
    if (target.workspace_project_id.empty()) {
      writeError(w, 400, "workspace_project_id is required when selecting a runner environment");
      return std::nullopt;
    }
    // Reached with an empty session when the query named a workspace and project but neither a
    // session nor a chat.
    if (target.session_id.empty()) {
      writeError(w, 400, "session_id is required when selecting a runner environment");
      return std::nullopt;
    }
    // Without an environment_id the target keeps an empty runner_id and goes to the provider as it
    // stands.
    if (!target.environment_id.empty()) {
      RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
      // A null identity and a blank account id are treated alike, both ending in 401.
      account_id = identity ? base::Trimmed(identity->account_id) : "";
      if (account_id.empty()) {
        writeError(w, 401, "request identity required");
        return std::nullopt;
      }
      // Built from the completed target, so the resolver sees the derived session and project even
      // if the query gave just a chat.
      const TargetSelector selector{.account_id = account_id,
                                    .workspace_id = target.workspace_id,
                                    .workspace_project_id = target.workspace_project_id,
                                    .environment_id = target.environment_id,
                                    .session_id = target.session_id,
                                    .chat_id = target.chat_id};
      auto resolved = resolver->ResolveTarget(r.context, selector);
      if (!resolved) {
        (void)writeExecutionTargetResolutionError(w, base::Fail(resolved.error()));
        return std::nullopt;
      }
      // The resolver's answer is compared with the selector before use, so a target for a
      // different workspace or chat, or one with a blank runner, is refused.
      if (writeExecutionTargetResolutionError(
              w, validateResolvedExecutionTarget(selector, *resolved))) {
        return std::nullopt;
      }
      // This is where a scoped request obtains its runner_id.
      target = std::move(*resolved);
    }
  }
  // The target is copied, not moved, because the scope below still reads from it.
  Resolved out{.target = target};
  out.request.scope = rp::ExecutionScope{.account_id = account_id,
                                         .workspace_id = target.workspace_id,
                                         .workspace_project_id = target.workspace_project_id,
                                         .environment_id = target.environment_id,
                                         .runner_id = target.runner_id,
                                         .chat_id = target.chat_id,
                                         .session_id = target.session_id};
  return out;
}

}  // namespace

// The returned handler shares ownership of its collaborators, so the raw pointers passed down
// during a request stay valid for that request.
http::Handler AgentsHandlerWithTargetResolver(
    std::shared_ptr<execprovider::EnvironmentProvider> environment,
    std::shared_ptr<api::Store> store, StoredProjectionPorts stored,
    std::shared_ptr<WorkspaceAuthorizer> authorizer,
    std::shared_ptr<ExecutionTargetResolver> resolver) {
  return [environment = std::move(environment), store = std::move(store), stored,
          authorizer = std::move(authorizer),
          resolver = std::move(resolver)](http::ResponseWriter& w, http::Request& r) {
    // Checked before the query is read, so a missing provider gives 503 even for a malformed
    // scope.
    if (!environment) return writeError(w, 503, "agent discovery runner unavailable");
    std::optional<Resolved> scope =
        resolveAgentDiscoveryScope(w, r, store.get(), stored, authorizer.get(), resolver.get());
    if (!scope) return;
    auto reply = environment->AgentDiscover(r.context, scope->target, scope->request);
    // The provider resolves a session's target itself when no environment
    // was named; its refusal is a failed runner call like any other.
    if (!reply) return writeError(w, 502, reply.error().message());
    // The call itself succeeded but the runner reported failure. Its text is trimmed, so "  boom
    // \n" becomes "boom", and a blank text gets the fixed message.
    if (!reply->operation_result.ok) {
      std::string text = base::Trimmed(reply->operation_result.error);
      return writeError(w, 502, text.empty() ? "agent discovery failed" : text);
    }
    // Starting from an explicit array makes an empty result serialize as [] instead of null. The
    // ordered type keeps the fields in the order written here.
    nlohmann::ordered_json agents = nlohmann::ordered_json::array();
    // Entries with detected set to false are passed on too, so the client can show what was looked
    // for and not found.
    for (const rp::DetectedAgent& a : reply->agents.value_or(std::vector<rp::DetectedAgent>{})) {
      agents.push_back({{"name", a.name},
                        {"display_name", a.display_name},
                        {"executable_path", a.executable_path},
                        {"version", a.version},
                        {"detected", a.detected}});
    }
    writeJSON(w, 200, {{"agents", std::move(agents)}});
  };
}

}  // namespace velmora::api
