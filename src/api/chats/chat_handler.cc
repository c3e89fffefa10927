/*
 * Serves the chat and thread routes: a request is authorised against its chat, session or
 * workspace, its input is checked, the store or the thread command service makes the change, and
 * the outcome goes out as JSON or an empty 204. Helpers that take the response writer and return
 * an optional have already answered when it is empty, so their caller must return at once.
 * Workspace events follow a successful change, and a failure to publish is only logged. Archiving
 * and provider changes also reach the running turn or the agent process, so the order of their
 * steps matters. Several collaborators may be null, and their step is then skipped or refused.
 */
#include "api/chats/chat_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/chats/history_options.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/shared_body.h"
#include "api/serving/workflow_artifact_reader.h"
#include "api/store/chat_json.h"
#include "api/store/request_decoding.h"
#include "api/store/shared_rules.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "domain/chatdomain/ids.h"
#include "workflows/activation.h"

namespace velmora::api {

namespace {

using OJson = nlohmann::ordered_json;
using Fields = std::map<std::string, std::optional<std::string>>;

// The string members `keys` of a JSON object body (keys matched exactly or,
// failing that, ignoring ASCII case; unknown members ignored). Absent and
// null members stay absent; any other non-string value fails.
base::Result<Fields> decodeStringFields(std::string_view body,
                                        std::initializer_list<std::string_view> keys) {
  // The error texts made here serve the code alone: the routes that call this answer any failure
  // with "invalid request body".
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) return base::Fail(parsed.error());
  Fields out;
  // A body of null counts as an object without members, so a required field is reported by the
  // caller's own check.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return base::Fail(base::Error::New("body is not a JSON object"));
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  auto lower = [](std::string_view s) {
    std::string l(s);
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    return l;
  };
  // The loop runs to the end without a break, so an exact match wins wherever it stands, and among
  // inexact ones the last wins. For the key "title", {"Title":"a","TITLE":"b"} gives "b"; adding
  // "title":"c" gives "c".
  for (std::string_view key : keys) {
    const OJson* exact = nullptr;
    const OJson* folded = nullptr;
    for (const auto& [k, v] : parsed->items()) {
      if (k == key)
        exact = &v;
      else if (lower(k) == lower(key))
        folded = &v;
    }
    const OJson* v = exact ? exact : folded;
    // The choice is made before the null check, so {"title":null,"Title":"x"} leaves the field
    // absent: the exact member hides the other one.
    if (!v || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Fail(base::Errorf("json: field {} is not a string", std::string(key)));
    }
    out[std::string(key)] = v->get<std::string>();
  }
  return out;
}

// Absent and empty both come back as "". A caller that must tell them apart reads the map itself,
// as the provider update does for the model.
std::string field(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() || !it->second ? "" : *it->second;
}

// A trimmed optional id: absent when blank.
std::optional<std::string> optionalTrimmed(const std::string& s) {
  std::string t = base::Trimmed(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// The match is exact, with no trimming or case folding, so " llm" and "LLM" are both refused.
bool isProviderType(const std::string& t) { return t == "llm" || t == "acp"; }

// Gives an empty id when the context carries no identity; it does not refuse the request.
std::string userIDFromContext(const base::Context& ctx) {
  auto identity = RequestIdentityFromContext(ctx);
  return identity ? identity->user_id : "";
}

// The summary of a chat built from its metadata alone: no fork count unless
// given, no tags, no tree membership.
ChatSummary summaryFromMeta(const ChatMeta& m, int64_t fork_count) {
  ChatSummary s;
  s.id = m.id;
  s.session_id = m.session_id;
  s.title = m.title;
  s.provider_type = m.provider_type;
  s.provider_name = m.provider_name;
  s.model = m.model;
  s.workflow_instance_id = m.workflow_instance_id;
  s.agent_name = m.agent_name;
  s.kind = m.kind;
  s.acp_process_id = m.acp_process_id;
  s.acp_provider_name = m.acp_provider_name;
  s.forked_from_id = m.forked_from_id;
  s.forked_at_message_id = m.forked_at_message_id;
  s.fork_depth = m.fork_depth;
  s.fork_count = fork_count;
  s.created_at = m.created_at;
  s.updated_at = m.updated_at;
  s.archived_at = m.archived_at;
  s.tags = std::vector<ChatTagSummary>{};
  return s;
}

template <typename T>
OJson listJSON(const std::vector<T>& rows) {
  // Starting from an array makes zero rows print as [] and not as null.
  OJson out = OJson::array();
  for (const auto& row : rows) out.push_back(row);
  return out;
}

// Chats and workflows have separate not-found errors; a route that touches both must test for
// either before it answers 404.
bool isWorkflowNotFound(const base::Error& e) {
  return base::Is(e, ErrNotFound) || base::Is(e, ErrWorkflowStoreNotFound);
}

// Answers a failed store call: 404 with `not_found` for a missing row, 500
// with the store's own message otherwise.
void writeStoreError(http::ResponseWriter& w, const base::Error& e,
                     std::string_view not_found = "chat not found") {
  if (base::Is(e, ErrNotFound)) return writeError(w, 404, not_found);
  writeError(w, 500, e.message());
}

// The path's chat id once the caller may see that chat; otherwise the 400
// or the authorization answer has been written.
std::optional<std::string> authorizedChatID(http::ResponseWriter& w, const http::Request& r,
                                            const WorkspaceAuthorizer& authorizer) {
  std::string id = r.PathValue("id");
  if (id.empty()) {
    writeError(w, 400, "chat id is required");
    return std::nullopt;
  }
  // The call returns true when it has written a refusal. Carrying on after that would write a
  // second answer to the same request.
  if (writeWorkspaceAuthorizationError(w, authorizer.AuthorizeChat(r.context, id),
                                       "chat not found")) {
    return std::nullopt;
  }
  return id;
}

// The path's workspace id once the caller may see that workspace and it
// exists; otherwise the 400, 404 or authorization answer has been written.
std::optional<std::string> existingWorkspaceID(http::ResponseWriter& w, const http::Request& r,
                                               const WorkspaceAuthorizer& authorizer,
                                               api::Store& store) {
  std::string id = r.PathValue("id");
  if (id.empty()) {
    writeError(w, 400, "workspace id is required");
    return std::nullopt;
  }
  if (writeWorkspaceAuthorizationError(w, authorizer.AuthorizeWorkspace(r.context, id),
                                       "workspace not found")) {
    return std::nullopt;
  }
  // Existence is asked only after access is settled, so a caller without access is turned away by
  // the check above.
  if (!store.WorkspaceExists(r.context, id)) {
    writeError(w, 404, "workspace not found");
    return std::nullopt;
  }
  return id;
}

// The thread command target of chat `id`; otherwise the authorization
// answer has been written.
std::optional<ThreadCommandTarget> threadTarget(http::ResponseWriter& w, const base::Context& ctx,
                                                api::Store& store, const std::string& id,
                                                bool include_archived) {
  // Live operations pass false for include_archived; restoring passes true, because its target is
  // an archived chat.
  auto target = resolveThreadCommandTarget(ctx, store, id, include_archived);
  if (!target) {
    // The error is wrapped into a failed status so that the same writer picks the HTTP answer as
    // for the other access checks.
    writeWorkspaceAuthorizationError(w, base::Fail(target.error()), "chat not found");
    return std::nullopt;
  }
  return std::move(*target);
}

}  // namespace

// The authoriser is built from the same store that the handler keeps, so both see the same rows.
ChatHandler::ChatHandler(ChatHandlerDeps deps)
    : store_(deps.store),
      authorizer_(NewWorkspaceAuthorizer(deps.store)),
      logger_(std::move(deps.logger)),
      hub_(std::move(deps.workspace_events)),
      policy_(std::move(deps.provider_policy)),
      stopper_(std::move(deps.runner_acp_stopper)),
      active_turns_(std::move(deps.active_turns)),
      turn_commands_(std::move(deps.turn_commands)),
      pending_(std::move(deps.pending_permissions)),
      workflows_(std::move(deps.workflows)),
      tool_details_(deps.tool_details) {
  // The hub is passed as a callback that reads hub_ when called, not as a copy taken now. The
  // callback captures this, so the ports must not be used after the handler is gone.
  thread_ports_ = std::make_unique<ThreadCommandPorts>(
      store_, deps.thread_topology, [this] { return hub_; }, logger_);
  // Must come after the ports, which it asks for its interfaces.
  threads_ = std::make_unique<threadcommands::Service>(thread_ports_->Ports());
}

// The handler has to live in a shared_ptr, since Handlers() obtains a further owner from it.
std::shared_ptr<ChatHandler> NewChatHandler(ChatHandlerDeps deps) {
  return std::make_shared<ChatHandler>(std::move(deps));
}

// Builds the table from operation name to handler. Each entry holds a shared_ptr to the handler,
// so the routes keep it alive after the creator lets go. On an object that no shared_ptr owns,
// shared_from_this throws.
std::map<std::string, http::Handler> ChatHandler::Handlers() {
  auto self = shared_from_this();
  auto bind = [self](void (ChatHandler::*fn)(http::ResponseWriter&, http::Request&) const) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  return {
      {"CreateChat", bind(&ChatHandler::createChat)},
      {"ListChats", bind(&ChatHandler::listChats)},
      {"GetChat", bind(&ChatHandler::getChat)},
      {"DeleteChat", bind(&ChatHandler::deleteChat)},
      {"RestoreChat", bind(&ChatHandler::restoreChat)},
      {"ListArchivedChats", bind(&ChatHandler::listArchivedChats)},
      {"UpdateChatTitle", bind(&ChatHandler::updateChatTitle)},
      {"GetScratchPad", bind(&ChatHandler::getScratchPad)},
      {"UpdateScratchPad", bind(&ChatHandler::updateScratchPad)},
      {"ListSubthreads", bind(&ChatHandler::listSubthreads)},
      {"CreateSubthread", bind(&ChatHandler::createSubthread)},
      {"GetThreadTree", bind(&ChatHandler::getThreadTree)},
      {"ListRootThreads", bind(&ChatHandler::listRootThreads)},
      {"UpdateChatProvider", bind(&ChatHandler::updateChatProvider)},
      {"GetChatToolDetails", bind(&ChatHandler::getChatToolDetails)},
  };
}

// --- provider checks

bool ChatHandler::isValidProvider(const base::Context& ctx, const std::string& type,
                                  const std::string& name) const {
  // The local shared_ptr keeps the service alive for the whole call; other methods take their
  // collaborators in the same way. Without a policy no provider name is valid, and otherwise a
  // name is valid when the policy finds a route for it.
  std::shared_ptr<const providerpolicy::Service> policy = policy_;
  if (!policy) return false;
  return policy
      ->Route(ctx, providerpolicy::RouteRequest{.provider_type = type, .provider_id = name})
      .has_value();
}

// Checks that an agent chat may run: provider type and name first, then the launch policy, the
// session, the workflow instance, its scope and finally the agent's name. The checks that need no
// lookup come first, and the first failure is returned, so later messages imply that the earlier
// checks passed.
base::Status ChatHandler::validateWorkflowAgentChat(
    const base::Context& ctx, const std::string& session_id, const std::string& provider_type,
    const std::string& provider_name, const std::string& model,
    const std::string& workflow_instance_id, const std::string& agent_name) const {
  const std::string instance_id = base::Trimmed(workflow_instance_id);
  const std::string agent = base::Trimmed(agent_name);
  // With either half blank this is no agent chat of a workflow instance and passes. Whether a lone
  // half is allowed is for the caller to decide, and the two create routes have different rules
  // for it.
  if (instance_id.empty() || agent.empty()) return base::Ok();
  std::shared_ptr<ChatWorkflowStore> workflows = workflows_;
  if (!workflows) return base::Fail(base::Error::New("workflow agent chats are unavailable"));
  if (provider_type != "acp") {
    return base::Fail(base::Error::New("workflow agent chats require provider_type \"acp\""));
  }
  if (base::Trimmed(provider_name).empty()) {
    return base::Fail(base::Error::New("workflow agent chats require provider_name"));
  }
  std::shared_ptr<const providerpolicy::Service> policy = policy_;
  if (!policy) return base::Fail(base::Error::New("workflow agent chats are unavailable"));
  auto launch = policy->ResolveLaunchProvider(
      ctx, providerpolicy::LaunchProviderSelection{.provider_type = "acp",
                                                   .provider_id = provider_name,
                                                   .requested_model = model,
                                                   .workflow_agent = true});
  if (!launch) {
    // Both refusals mean that this provider cannot be picked and share one message; any other
    // policy error is handed on as it is.
    if (base::Is(launch.error(), providerpolicy::ErrUnknownProvider) ||
        base::Is(launch.error(), providerpolicy::ErrWorkflowAgentUnsupported)) {
      return base::Fail(
          base::Error::New("selected ACP provider is not a workflow agent launch candidate"));
    }
    return base::Fail(launch.error());
  }
  // A session that cannot be read ends the check with the store's own error, so a missing one
  // still reaches the caller as not found and becomes 404.
  VM_ASSIGN_OR_RETURN(Session session, store_->GetSession(ctx, session_id));
  auto instance = workflows->GetInstance(ctx, instance_id);
  if (!instance) {
    // Named, rather than the store's bare "not found" (still 404).
    if (isWorkflowNotFound(instance.error())) {
      return base::Fail(workflows::InstanceNotActiveError(instance_id, instance.error()));
    }
    return base::Fail(instance.error());
  }
  // The session's workspace and project are compared with the instance, so a chat cannot attach
  // itself to a workflow outside its scope.
  const workflows::WorkflowSessionScope scope{session.workspace_id, session.workspace_project_id};
  VM_RETURN_IF_ERROR(workflows::validateWorkflowInstanceSessionAccess(&*instance, &scope));
  VM_ASSIGN_OR_RETURN(std::vector<std::string> agents,
                      workflows->GetWorkflowAgents(ctx, instance->workflow_id));
  // The trimmed name must equal a defined agent exactly, case included.
  if (std::find(agents.begin(), agents.end(), agent) == agents.end()) {
    return base::Fail(base::Error::New("workflow agent is not defined for the selected workflow"));
  }
  return base::Ok();
}

// --- events

void ChatHandler::publishChatLifecycleEvent(const std::string& workspace_id,
                                            const std::string& type, const std::string& chat_id,
                                            const std::string& session_id) const {
  // Sending is best effort. Without a hub, or with a blank workspace or chat id, nothing is sent,
  // and a failed send is logged while the request carries on, because the change it reports is
  // already stored.
  std::shared_ptr<WorkspaceEventHub> hub = hub_;
  if (!hub || base::Trimmed(workspace_id).empty() || base::Trimmed(chat_id).empty()) return;
  OJson data{{"type", type}, {"chat_id", chat_id}, {"session_id", session_id}};
  if (auto ev = hub->PublishEvent(workspace_id, type, data); !ev) {
    logger_.Warn("failed to publish chat lifecycle workspace event",
                 {log::String("workspace_id", workspace_id), log::String("chat_id", chat_id),
                  log::String("session_id", session_id), log::String("event_type", type),
                  log::Err(ev.error())});
  }
}

// Works like the lifecycle event but is addressed to one chat, and it also sends nothing when the
// title is blank.
void ChatHandler::publishChatTitleUpdateEvent(const std::string& workspace_id,
                                              const std::string& chat_id,
                                              const std::string& title) const {
  std::shared_ptr<WorkspaceEventHub> hub = hub_;
  if (!hub || base::Trimmed(workspace_id).empty() || base::Trimmed(chat_id).empty() ||
      base::Trimmed(title).empty()) {
    return;
  }
  if (auto ev =
          hub->PublishChatEvent(workspace_id, chat_id, "title_update", OJson{{"title", title}});
      !ev) {
    logger_.Warn("failed to publish chat title workspace event",
                 {log::String("workspace_id", workspace_id), log::String("chat_id", chat_id),
                  log::Err(ev.error())});
  }
}

void ChatHandler::publishChatProviderUpdateEvent(const std::string& workspace_id,
                                                 const std::string& chat_id,
                                                 const std::string& type, const std::string& name,
                                                 const std::optional<std::string>& model) const {
  std::shared_ptr<WorkspaceEventHub> hub = hub_;
  if (!hub || base::Trimmed(workspace_id).empty() || base::Trimmed(chat_id).empty()) return;
  OJson data{{"provider_type", type}, {"provider_name", name}};
  // The key is left out when the request named no model, so a listener can tell "not mentioned"
  // from an empty model.
  if (model) data["model"] = *model;
  if (auto ev = hub->PublishChatEvent(workspace_id, chat_id, "provider_update", data); !ev) {
    logger_.Warn("failed to publish chat provider workspace event",
                 {log::String("workspace_id", workspace_id), log::String("chat_id", chat_id),
                  log::Err(ev.error())});
  }
}

// --- agent process stop

void ChatHandler::stopRunnerACPProcess(const base::Context& ctx, const std::string& workspace_id,
                                       const std::string& chat_id, const std::string& reason,
                                       const std::string& expected,
                                       const std::string& requested) const {
  // Stops the agent process of one chat and records the stop. No failure in here reaches the
  // caller: archiving or switching goes on whatever the runner answers.
  std::shared_ptr<ChatRunnerACPStopper> stopper = stopper_;
  if (!stopper || base::Trimmed(chat_id).empty()) return;
  // Any reason other than chat_archived is treated as a provider switch, both in the log texts and
  // in the recorded state.
  const bool archive = reason == "chat_archived";
  // The stop gets at most five seconds, so a runner that does not answer cannot hold the request
  // for longer.
  auto [stop_ctx, release] = base::Context::WithTimeout(ctx, std::chrono::seconds(5));
  execprovider::ExecutionTarget target{
      .runner_id = "local", .workspace_id = workspace_id, .chat_id = chat_id};
  auto reply =
      stopper->StopACPProcess(stop_ctx, target,
                              runnerproto::StopACPProcessRequest{.chat_id = chat_id,
                                                                 .reason = reason,
                                                                 .expected_provider = expected,
                                                                 .requested_provider = requested});
  release();
  if (!reply) {
    if (archive) {
      logger_.Warn("chat archive: failed to stop runner ACP process",
                   {log::String("chat_id", chat_id), log::Err(reply.error())});
    } else {
      logger_.Warn("chat provider update: failed to stop runner ACP process",
                   {log::String("chat_id", chat_id), log::String("requested_provider", requested),
                    log::Err(reply.error())});
    }
    return;
  }
  // When the runner reports that it stopped nothing there is no event to record.
  if (!reply->stopped) return;
  OJson metadata = OJson::object();
  // Leaves blank values out, so a key that is present in the metadata has content.
  auto put = [&](const char* key, const std::string& value) {
    if (!base::Trimmed(value).empty()) metadata[key] = value;
  };
  // A switch to provider p from a process in state s gives
  // {"state":"stopped_for_provider_switch","requested_provider":"p","previous_process_state":"s"};
  // an archive has its own state and no requested provider.
  put("state", archive ? "stopped_for_chat_archive" : "stopped_for_provider_switch");
  if (!archive) put("requested_provider", requested);
  put("previous_process_state", reply->state);
  ChatProviderEvent event{.id = "cpe_" + base::NewULID(),
                          .chat_id = chat_id,
                          .event_type = "process_stopped",
                          .provider_type = "acp",
                          .provider_name = reply->provider_name,
                          .process_id = reply->process_id,
                          .acp_session_id = reply->acp_session_id,
                          .metadata = base::DumpJSON(metadata)};
  // A fresh context: the request's may be cancelled by now.
  if (auto s = store_->AddChatProviderEvent(base::Context::Background(), event); !s) {
    logger_.Warn("failed to append chat provider event",
                 {log::String("chat_id", chat_id), log::String("event_type", "process_stopped"),
                  log::Err(s.error())});
  }
}

// A running turn is cancelled before its chat is archived, so the turn ends
// as an interrupted answer instead of writing into a chat nobody sees.
void ChatHandler::cancelRunningTurnForArchive(const base::Context& ctx,
                                              const ThreadCommandTarget& target) const {
  std::shared_ptr<const ChatActiveTurnGuard> guard = active_turns_;
  std::shared_ptr<turncommands::TurnPort> turns = turn_commands_;
  // Finding the turn needs the guard and cancelling it needs the command port; with either missing
  // the step is skipped.
  if (!guard || !turns) return;
  std::optional<ChatActiveTurn> active = guard->GetActiveTurn(target.chat_id);
  // A turn without an id cannot be addressed by a cancel command, so it counts as no turn.
  if (!active || active->turn_id.empty()) return;
  // The service is given a raw pointer; the local shared_ptr above keeps the port alive until the
  // command returns.
  turncommands::Service commands(turns.get());
  auto cancelled =
      commands.CancelTurn(ctx, turncommands::CancelTurn{.actor = target.actor,
                                                        .workspace_id = target.workspace_id,
                                                        .chat_id = target.chat_id,
                                                        .turn_id = active->turn_id,
                                                        .reason = "chat_archived"});
  // A failed cancel is only logged, and the archive goes ahead.
  if (!cancelled) {
    logger_.Warn("chat archive: failed to cancel running turn",
                 {log::String("chat_id", target.chat_id), log::String("turn_id", active->turn_id),
                  log::Err(cancelled.error())});
  }
}

// --- chats

void ChatHandler::createChat(http::ResponseWriter& w, http::Request& r) const {
  // Access to the session is settled before the provider and workflow are looked at, so a caller
  // without access learns nothing from those checks. The chat is stored last, after every refusal
  // that can be made beforehand.
  auto req = DecodeCreateChatRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  if (req->session_id.empty()) return writeError(w, 400, "session_id is required");
  if (writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeSession(r.context, req->session_id),
                                       "session not found")) {
    return;
  }
  const std::string instance = base::Trimmed(req->workflow_instance_id);
  const std::string agent = base::Trimmed(req->agent_name);
  // True when exactly one of the two is blank after trimming: an instance with an agent of " " is
  // refused, and both blank is an ordinary chat.
  if (instance.empty() != agent.empty()) {
    return writeError(w, 400, "workflow_instance_id and agent_name must be provided together");
  }
  // Runs ahead of the general provider check, so an agent chat with an unknown provider type is
  // told that it needs "acp". A missing session or instance gives 404, any other failure 400.
  if (auto s = validateWorkflowAgentChat(r.context, req->session_id, req->provider_type,
                                         req->provider_name, req->model, req->workflow_instance_id,
                                         req->agent_name);
      !s) {
    return writeError(w, isWorkflowNotFound(s.error()) ? 404 : 400, s.error().message());
  }
  if (!req->provider_type.empty() && !isProviderType(req->provider_type)) {
    return writeError(w, 400, "invalid provider_type: must be 'llm' or 'acp'");
  }
  // A name without a type is checked as an "llm" provider. The request itself is not changed and
  // reaches the store with its type still empty.
  if (!req->provider_name.empty() &&
      !isValidProvider(r.context, req->provider_type.empty() ? "llm" : req->provider_type,
                       req->provider_name)) {
    return writeError(w, 400, "invalid provider_name for provider_type");
  }
  auto chat = store_->CreateChat(r.context, *req);
  if (!chat) return writeStoreError(w, chat.error(), "session not found");
  // Read for the workspace id that the event needs. The chat exists by now, so a failure here
  // costs the event but the answer is still 201.
  auto session = store_->GetSession(r.context, req->session_id);
  if (!session) {
    logger_.Warn("failed to resolve created chat session for workspace lifecycle event",
                 {log::String("chat_id", chat->id), log::String("session_id", req->session_id),
                  log::Err(session.error())});
  } else {
    publishChatLifecycleEvent(session->workspace_id, "chat_created", chat->id, session->id);
  }
  // Logged for agent chats alone. When the session could not be read, the second form records that
  // error in place of the session's details.
  if (!instance.empty()) {
    if (session) {
      logger_.Info("workflow agent chat created",
                   {log::String("chat_id", chat->id), log::String("session_id", session->id),
                    log::String("session_kind", session->session_kind),
                    log::String("worktree_path", session->worktree_path),
                    log::String("workspace_project_id", session->workspace_project_id.value_or("")),
                    log::String("workflow_instance_id", instance), log::String("agent_name", agent),
                    log::String("provider_name", chat->provider_name)});
    } else {
      logger_.Info("workflow agent chat created",
                   {log::String("chat_id", chat->id), log::String("session_id", req->session_id),
                    log::String("workflow_instance_id", instance), log::String("agent_name", agent),
                    log::String("provider_name", chat->provider_name),
                    log::String("session_lookup_error", session.error().message())});
    }
  }
  writeJSON(w, 201, OJson(*chat));
}

void ChatHandler::listChats(http::ResponseWriter& w, http::Request& r) const {
  // The workspace filter wins when both are given, and the session is then ignored. With neither,
  // the rows keep their starting value and the answer is an empty list with 200.
  const std::string workspace_id = r.Query("workspace_id");
  const std::string session_id = r.Query("session_id");
  base::Result<std::vector<ChatSummary>> rows = std::vector<ChatSummary>{};
  if (!workspace_id.empty()) {
    if (writeWorkspaceAuthorizationError(
            w, authorizer_->AuthorizeWorkspace(r.context, workspace_id), "workspace not found")) {
      return;
    }
    if (!store_->WorkspaceExists(r.context, workspace_id))
      return writeError(w, 404, "workspace not found");
    rows = store_->ListChatsByWorkspace(r.context, workspace_id);
  } else if (!session_id.empty()) {
    if (writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeSession(r.context, session_id),
                                         "session not found")) {
      return;
    }
    if (!store_->SessionExists(r.context, session_id))
      return writeError(w, 404, "session not found");
    // Reached only after the session passed both the access and the existence check, so an empty
    // list here means a session without chats.
    rows = store_->ListChats(r.context, session_id);
  }
  if (!rows) return writeError(w, 500, rows.error().message());
  writeJSON(w, 200, listJSON(*rows));
}

// The answer text may be shared between requests, so access is checked for each request before the
// shared part. The sharing key holds no user, hence nothing that depends on the caller may enter
// the text.
void ChatHandler::getChat(http::ResponseWriter& w, http::Request& r) const {
  const auto authorized = authorizedChatID(w, r, *authorizer_);
  if (!authorized) return;
  const std::string& id = *authorized;
  // There are two layers: a failed result means bad parameters, while a good result holding
  // nothing means that the whole chat was asked for.
  auto options = parseChatHistoryOptions(r.raw_query);
  if (!options) {
    return writeError(w, 400,
                      "history_turns must be between 1 and 100; before requires history_turns");
  }
  // The text is made from the rows once, for every request of the same read
  // that waits with this one, and held once while it goes out.
  const std::string key =
      *options ? fmt::format("{}\n{}\n{}", id, (*options)->turns, (*options)->before) : id;
  // The key is the chat id alone for a whole chat and id, turns and cursor joined by line breaks
  // for a page, such as "chat_1\n20\nm9". A page is therefore never handed to a request for the
  // whole chat or for another page.
  auto body = chat_bodies_->Get(key, [&]() -> base::Result<std::string> {
    auto chat = *options
                    ? store_->GetChatHistory(r.context, id, (*options)->turns, (*options)->before)
                    : store_->GetChat(r.context, id);
    if (!chat) return base::Fail(chat.error());
    // Tool details are held back only for paged history, and only when a reader is there to
    // deliver them later through the tool details route. Otherwise a client would have no way to
    // fetch them.
    if (*options && tool_details_ != nullptr) {
      *chat = deferHistoryToolDetails(*chat, !(*options)->before.empty());
    }
    std::string text;
    // The chat is moved in because it is not needed once its text has been made.
    AppendChatJSON(text, std::move(*chat));
    return text;
  });
  if (!body) {
    // A malformed cursor is noticed only during the store read, so this client error has to be
    // picked out here, before the general mapping would make it a 500.
    if (base::Is(body.error(), ErrInvalidHistoryPagination)) {
      return writeError(w, 400, "invalid history cursor");
    }
    return writeStoreError(w, body.error());
  }
  writeJSONText(w, 200, **body);
}

// Archives the chat rather than deleting it, and restoreChat undoes that. The steps are: find the
// target, cancel its turn, archive, announce, stop the agent process and drop open permission
// requests.
void ChatHandler::deleteChat(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "chat id is required");
  // Archived chats are left out of the lookup, so this route works on live chats.
  const auto target = threadTarget(w, r.context, *store_, id, false);
  if (!target) return;
  // The caller's access is settled before the running turn is touched.
  if (active_turns_ && turn_commands_ &&
      writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeChat(r.context, target->chat_id),
                                       "chat not found")) {
    return;
  }
  cancelRunningTurnForArchive(r.context, *target);
  if (auto s =
          threads_->ArchiveThread(r.context, target->actor, target->workspace_id, target->chat_id);
      !s) {
    if (base::Is(s.error(), threadcommands::ErrNotFound)) {
      return writeError(w, 404, "chat not found");
    }
    writeWorkspaceAuthorizationError(w, s, "chat not found");
    return;
  }
  // Sent only once the archive has succeeded, so listeners do not drop a chat that is still live.
  publishChatLifecycleEvent(target->workspace_id, "chat_archived", target->chat_id,
                            target->session_id);
  // The process is stopped after the archive, so a refused archive leaves it running. No provider
  // is named as expected or requested, since nothing takes its place.
  stopRunnerACPProcess(r.context, target->workspace_id, target->chat_id, "chat_archived", "", "");
  // Requests still waiting for a permission decision are discarded with the chat they belong to.
  if (std::shared_ptr<ChatPendingPermissions> pending = pending_) pending->DeleteByChat(id);
  w.WriteHeader(204);
}

// Undoes the archived state and nothing more: a turn cancelled or a process stopped by the archive
// is not started again here.
void ChatHandler::restoreChat(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "chat id is required");
  const auto target = threadTarget(w, r.context, *store_, id, true);
  if (!target) return;
  if (auto s =
          threads_->RestoreThread(r.context, target->actor, target->workspace_id, target->chat_id);
      !s) {
    if (base::Is(s.error(), threadcommands::ErrNotFound)) {
      // The service reports an unknown chat and a chat that is not archived by the same error, so
      // the message names both.
      return writeError(w, 404, "chat not found or not archived");
    }
    writeWorkspaceAuthorizationError(w, s, "chat not found");
    return;
  }
  publishChatLifecycleEvent(target->workspace_id, "chat_restored", target->chat_id,
                            target->session_id);
  w.WriteHeader(204);
}

void ChatHandler::listArchivedChats(http::ResponseWriter& w, http::Request& r) const {
  const auto workspace = existingWorkspaceID(w, r, *authorizer_, *store_);
  if (!workspace) return;
  const std::string& id = *workspace;
  // Deleted chats of this route's kind are the archived ones; an empty result is answered as []
  // with 200.
  auto rows = store_->ListArchivedChatsByWorkspace(r.context, id);
  if (!rows) return writeError(w, 500, rows.error().message());
  writeJSON(w, 200, listJSON(*rows));
}

// An absent title is passed on as empty text, and the thread service decides that it is missing,
// so the rule for titles lives in one place.
void ChatHandler::updateChatTitle(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "chat id is required");
  const auto target = threadTarget(w, r.context, *store_, id, false);
  if (!target) return;
  auto body = decodeStringFields(r.body, {"title"});
  if (!body) return writeError(w, 400, "invalid request body");
  if (auto s = threads_->RenameThread(r.context, target->actor, target->workspace_id,
                                      target->chat_id, field(*body, "title"));
      !s) {
    if (base::Is(s.error(), threadcommands::ErrMissingTitle)) {
      return writeError(w, 400, "title is required");
    }
    if (base::Is(s.error(), threadcommands::ErrNotFound)) {
      return writeError(w, 404, "chat not found");
    }
    writeWorkspaceAuthorizationError(w, s, "chat not found");
    return;
  }
  // The metadata is read again after the rename, so the answer and the event carry the title as
  // stored and not as sent.
  auto meta = store_->GetChatMeta(r.context, id);
  if (!meta) return writeError(w, 500, meta.error().message());
  // The fork count is not part of the metadata and needs a read of its own.
  auto forks = store_->GetChatForkCount(r.context, id);
  if (!forks) return writeError(w, 500, forks.error().message());
  ChatSummary summary = summaryFromMeta(*meta, *forks);
  publishChatTitleUpdateEvent(target->workspace_id, target->chat_id, summary.title);
  writeJSON(w, 200, OJson(summary));
}

// A pad is looked up by chat and user together, so members of one workspace each see their own
// text for the same chat.
void ChatHandler::getScratchPad(http::ResponseWriter& w, http::Request& r) const {
  const auto authorized = authorizedChatID(w, r, *authorizer_);
  if (!authorized) return;
  const std::string& id = *authorized;
  auto pad = store_->GetChatScratchPad(r.context, id, userIDFromContext(r.context));
  if (!pad) return writeStoreError(w, pad.error());
  writeJSON(w, 200, OJson(*pad));
}

// An absent or null content counts as empty text, which is how a pad is cleared.
void ChatHandler::updateScratchPad(http::ResponseWriter& w, http::Request& r) const {
  const auto authorized = authorizedChatID(w, r, *authorizer_);
  if (!authorized) return;
  const std::string& id = *authorized;
  auto body = decodeStringFields(r.body, {"content"});
  if (!body) return writeError(w, 400, "invalid request body");
  const std::string content = field(*body, "content");
  // Recognises the two content errors by their exact message, so a change of wording in the
  // validation must be made here as well. It returns true when it has answered; for any other
  // error the caller still has to respond.
  auto answerInvalid = [&](const base::Error& e) {
    if (e.message() == "scratch pad content too large") {
      writeError(w, 413, "scratch pad content must be 100000 characters or fewer");
      return true;
    }
    if (e.message() == "scratch pad content invalid") {
      writeError(w, 400, "scratch pad content cannot contain NUL characters");
      return true;
    }
    return false;
  };
  // Bad content is refused before the store is touched. An error that the lambda does not
  // recognise falls through to the store call.
  if (auto s = validateChatScratchPadContent(content); !s && answerInvalid(s.error())) return;
  auto pad = store_->UpdateChatScratchPad(r.context, id, userIDFromContext(r.context), content);
  if (!pad) {
    // The same mapping is applied to the store's error, so content refused there gets 413 or 400
    // and not a general 500.
    if (answerInvalid(pad.error())) return;
    return writeStoreError(w, pad.error());
  }
  writeJSON(w, 200, OJson(*pad));
}

// --- sub-threads

void ChatHandler::listSubthreads(http::ResponseWriter& w, http::Request& r) const {
  // Resolving the target covers both access and existence, so no separate authorisation call is
  // needed before the read.
  const auto target = threadTarget(w, r.context, *store_, r.PathValue("id"), false);
  if (!target) return;
  auto subs = store_->ListSubthreads(r.context, target->chat_id);
  if (!subs) return writeStoreError(w, subs.error());
  writeJSON(w, 200, OJson(*subs));
}

// Takes any live chat as its starting point and leaves it to the store to find the tree around it.
void ChatHandler::getThreadTree(http::ResponseWriter& w, http::Request& r) const {
  const auto target = threadTarget(w, r.context, *store_, r.PathValue("id"), false);
  if (!target) return;
  auto tree = store_->GetThreadTree(r.context, target->chat_id);
  if (!tree) return writeStoreError(w, tree.error());
  writeJSON(w, 200, OJson(*tree));
}

// Works on a workspace, so the path's id is a workspace id here and not a chat id.
void ChatHandler::listRootThreads(http::ResponseWriter& w, http::Request& r) const {
  const auto workspace = existingWorkspaceID(w, r, *authorizer_, *store_);
  if (!workspace) return;
  const std::string& id = *workspace;
  auto roots = store_->ListRootThreads(r.context, id);
  if (!roots) return writeError(w, 500, roots.error().message());
  writeJSON(w, 200, OJson(*roots));
}

// Creates a child chat under the path's chat. The field combinations are checked first, then the
// provider, then the workflow against the parent's session, and only then is the service asked to
// create anything.
void ChatHandler::createSubthread(http::ResponseWriter& w, http::Request& r) const {
  const auto target = threadTarget(w, r.context, *store_, r.PathValue("id"), false);
  if (!target) return;
  auto body =
      decodeStringFields(r.body, {"workspace_project_id", "relation_kind", "title", "provider_type",
                                  "provider_name", "model", "workflow_instance_id", "agent_name",
                                  "parent_agent_run_id", "source_artifact_id"});
  if (!body) return writeError(w, 400, "invalid request body");
  const Fields& b = *body;
  const std::string instance = base::Trimmed(field(b, "workflow_instance_id"));
  const std::string agent = base::Trimmed(field(b, "agent_name"));
  const std::string parent_run = base::Trimmed(field(b, "parent_agent_run_id"));
  // Together the three checks allow four combinations: nothing at all, instance with agent, agent
  // with parent run, or all three. Unlike createChat, an agent may come without an instance as
  // long as the run that started it is named.
  if (!instance.empty() && agent.empty()) {
    return writeError(w, 400, "workflow_instance_id and agent_name must be provided together");
  }
  if (instance.empty() && !agent.empty() && parent_run.empty()) {
    return writeError(w, 400,
                      "agent_name without workflow_instance_id requires parent_agent_run_id");
  }
  if (!parent_run.empty() && agent.empty()) {
    return writeError(w, 400, "parent_agent_run_id requires agent_name");
  }
  // Kept untrimmed for the checks below, so " acp" is refused as an invalid type.
  const std::string type = field(b, "provider_type");
  const std::string name = field(b, "provider_name");
  if (!type.empty() && !isProviderType(type)) {
    return writeError(w, 400, "invalid provider_type: must be 'llm' or 'acp'");
  }
  if (!name.empty() && !isValidProvider(r.context, type.empty() ? "llm" : type, name)) {
    return writeError(w, 400, "invalid provider_name for provider_type");
  }
  // The parent's metadata supplies the session against which the workflow instance is checked,
  // since the body does not name one.
  auto parent = store_->GetChatMeta(r.context, target->chat_id);
  if (!parent) return writeStoreError(w, parent.error());
  // An agent that comes with a parent run but no instance passes through here unchecked by the
  // workflow rules, because a blank instance ends the validation early with success.
  if (auto s =
          validateWorkflowAgentChat(r.context, parent->session_id, type, name, "", instance, agent);
      !s) {
    return writeError(w, isWorkflowNotFound(s.error()) ? 404 : 400, s.error().message());
  }
  // Normalises the project id and uses the result below. Any failure, a blank id included, is
  // answered as a missing field.
  auto project = chatdomain::normalizeID(field(b, "workspace_project_id"), "workspace project");
  if (!project) return writeError(w, 400, "workspace_project_id is required");

  const std::string relation = base::Trimmed(field(b, "relation_kind"));
  // Optional ids go through optionalTrimmed, so blank text reaches the service as absent and not
  // as an id of "".
  auto made = threads_->CreateSubthread(
      r.context, threadcommands::CreateSubthreadRequest{
                     .actor = target->actor,
                     .workspace_id = target->workspace_id,
                     .workspace_project_id = *project,
                     .parent_chat_id = target->chat_id,
                     .relation_kind = relation,
                     .title = field(b, "title"),
                     .provider_type = base::Trimmed(type),
                     .provider_name = base::Trimmed(name),
                     .model = base::Trimmed(field(b, "model")),
                     .workflow_instance_id = optionalTrimmed(instance),
                     .agent_name = optionalTrimmed(agent),
                     .parent_agent_run_id = optionalTrimmed(parent_run),
                     .source_artifact_id = optionalTrimmed(field(b, "source_artifact_id")),
                 });
  if (!made) {
    const base::Error& e = made.error();
    if (base::Is(e, threadcommands::ErrNotFound)) return writeError(w, 404, "chat not found");
    // These errors come from the request's own values, so the service's message is passed on with
    // 400. What remains goes to the authorisation writer.
    if (base::Is(e, threadcommands::ErrMissingTitle) ||
        base::Is(e, threadcommands::ErrUnknownRelationKind) ||
        base::Is(e, chatdomain::ErrEmptyID) || base::Is(e, threadcommands::ErrScopeMismatch)) {
      return writeError(w, 400, e.message());
    }
    writeWorkspaceAuthorizationError(w, base::Fail(e), "chat not found");
    return;
  }
  // The child exists by now and is read back so that the answer shows what was stored.
  auto child = store_->GetChatMeta(r.context, made->child_chat_id);
  if (!child) return writeError(w, 500, child.error().message());
  // A chat that has just been made has no forks, so zero is given without a count query.
  ChatSummary summary = summaryFromMeta(*child, 0);
  // The metadata summary knows nothing of the thread tree, so the root, parent and relation are
  // filled in here, and only when the service returned a root.
  if (!made->root_chat_id.empty()) {
    summary.root_chat_id = made->root_chat_id;
    summary.parent_chat_id = target->chat_id;
    summary.relation_kind = relation;
  }
  // ordered_json keeps the keys in the order written here. The tree fields stand at the top level
  // even when the nested chat lacks them.
  OJson out{{"relationship_id", made->relationship_id},
            {"root_chat_id", made->root_chat_id},
            {"parent_chat_id", target->chat_id},
            {"child_chat_id", made->child_chat_id},
            {"relation_kind", relation}};
  // The key appears only when the service created an agent run, so its absence means that there is
  // none.
  if (made->agent_run_id) out["agent_run_id"] = *made->agent_run_id;
  out["chat"] = summary;
  writeJSON(w, 201, out);
}

// --- provider change

void ChatHandler::updateChatProvider(http::ResponseWriter& w, http::Request& r) const {
  // Input and access are checked first, then the running turn. After that the old agent process is
  // stopped, the new provider stored, the event sent and the chat read again for the answer.
  const auto authorized = authorizedChatID(w, r, *authorizer_);
  if (!authorized) return;
  const std::string& id = *authorized;
  auto body = decodeStringFields(r.body, {"provider_type", "provider_name", "model"});
  if (!body) return writeError(w, 400, "invalid request body");
  const std::string type = field(*body, "provider_type");
  const std::string name = field(*body, "provider_name");
  // An absent or null model stays empty, while "" is kept as a value, so the store can tell "not
  // given" from "set to nothing".
  const std::optional<std::string> model =
      body->contains("model") ? body->at("model") : std::nullopt;
  if (type.empty()) return writeError(w, 400, "provider_type is required");
  if (!isProviderType(type)) {
    return writeError(w, 400, "invalid provider_type: must be 'llm' or 'acp'");
  }
  if (name.empty()) return writeError(w, 400, "provider_name is required");
  // Both values are known to be present here, so unlike in the create routes no default type is
  // needed.
  if (!isValidProvider(r.context, type, name)) {
    return writeError(w, 400, "invalid provider_name for provider_type");
  }
  auto chat = store_->GetChat(r.context, id);
  if (!chat) return writeStoreError(w, chat.error());
  std::string workspace_id;
  // When the session cannot be read the workspace id stays empty. The provider still changes, but
  // the event is skipped because it has no workspace to go to.
  if (auto session = store_->GetSession(r.context, chat->session_id)) {
    workspace_id = session->workspace_id;
  }
  // The model is left out on purpose of this comparison: a change of model alone is accepted
  // during a running turn and sends no event.
  const bool changes = type != chat->provider_type || name != chat->provider_name;
  if (changes) {
    std::shared_ptr<const ChatActiveTurnGuard> guard = active_turns_;
    // The turn is still using the current provider, so the switch is refused with 409 before
    // anything has been altered.
    if (guard && guard->GetActiveTurn(id)) {
      return writeError(w, 409,
                        "cannot change provider while a turn is active; stop the current turn "
                        "first");
    }
  }
  // Only a chat that leaves its agent provider has a process to stop. From acp/x to acp/y or to
  // llm it is stopped; with the same name and a new model, or when coming from llm, nothing is.
  if (chat->provider_type == "acp" && (type != "acp" || name != chat->provider_name)) {
    stopRunnerACPProcess(r.context, workspace_id, id,
                         std::string(runnerproto::kStopReasonProviderSwitch), chat->provider_name,
                         name);
  }
  // Comes after the stop, so the new provider is not on record while the old process is still
  // being asked to end.
  if (auto s = store_->UpdateChatProvider(r.context, id, type, name, model); !s) {
    return writeStoreError(w, s.error());
  }
  if (changes) publishChatProviderUpdateEvent(workspace_id, id, type, name, model);
  // Read again so that the answer shows the stored provider and model and not the request's
  // values.
  auto updated = store_->GetChat(r.context, id);
  if (!updated) return writeError(w, 500, updated.error().message());
  writeJSON(w, 200, OJson(*updated));
}

// --- tool details

namespace {

// A wildcard's value as the router matched it. The router has already
// percent-decoded each segment once; decoding again would turn a literal
// "%41" inside a tool call id into "A" and fetch another call's details.
std::string routePathValue(const http::Request& r, std::string_view name) {
  return r.PathValue(name);
}

}  // namespace

void ChatHandler::getChatToolDetails(http::ResponseWriter& w, http::Request& r) const {
  // All three ids are needed to find one tool call. They are checked for emptiness before the
  // authoriser or the reader sees them.
  const std::string id = routePathValue(r, "id");
  const std::string message_id = routePathValue(r, "message_id");
  const std::string tool_call_id = routePathValue(r, "tool_call_id");
  if (id.empty() || message_id.empty() || tool_call_id.empty()) {
    return writeError(w, 400, "thread, message and tool call are required");
  }
  if (writeWorkspaceAuthorizationError(w, authorizer_->AuthorizeChat(r.context, id),
                                       "chat not found")) {
    return;
  }
  // With no reader configured the answer is the same 404 as for an unknown tool call.
  if (tool_details_ == nullptr) return writeError(w, 404, "tool output not found");
  auto details = tool_details_->GetChatToolDetails(r.context, id, message_id, tool_call_id);
  if (!details) {
    if (base::Is(details.error(), ErrNotFound)) return writeError(w, 404, "tool output not found");
    // The reader's own message is held back here, unlike in writeStoreError, and the client gets a
    // fixed text.
    return writeError(w, 500, "could not load tool output");
  }
  // Set before the body is written, since headers have to precede it. Tool output can hold private
  // data, and no-store keeps it out of caches.
  w.Header().Set("Cache-Control", "private, no-store");
  writeJSONText(w, 200, chatToolDetailsJSON(*details));
}

}  // namespace velmora::api
