// The session routes of ACPHandler: connect, ensure, stop and status; the
// session-state read and the mode, model and configuration-option setters.
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agentpolicy/agentpolicy.h"
#include "api/agents/acp_handler.h"
#include "api/agents/acp_session_state_publisher.h"
#include "api/serving/chat_provider_events.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "base/json.h"
#include "base/jsonrpc/rpc_error.h"
#include "base/strings.h"
#include "mcptoken/mcptoken.h"
#include "runnerproto/wire.h"

namespace velmora::api {

namespace rp = runnerproto;
using OJ = nlohmann::ordered_json;

namespace {

// Runs from the moment of minting. A connect answered from an existing snapshot mints nothing.
constexpr std::chrono::hours kConnectMCPTokenLifetime{24};

// The string members of a JSON object body. Unknown keys are ignored; a body
// that is not an object, or a wanted key that is not a string, is refused.
std::optional<std::map<std::string, std::string>> decodeStringBody(
    std::string_view body, std::initializer_list<const char*> keys) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return std::nullopt;
  std::map<std::string, std::string> out;
  // Every wanted key starts as "", so callers can read it with at() without a throw, and an absent
  // key, a null and an empty string look the same to them.
  for (const char* k : keys) out[k] = "";
  // A body of plain null counts as an object without members; the caller's check for required keys
  // then refuses it by name.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = parsed->find(k);
    if (it == parsed->end() || it->is_null()) continue;
    // One wrong type refuses the whole body: {"mode_id": 5} gives nullopt, not "5" and not an
    // empty value.
    if (!it->is_string()) return std::nullopt;
    out[k] = it->get<std::string>();
  }
  return out;
}

std::string accountIDOf(const base::Context& ctx) {
  RequestIdentityPtr id = RequestIdentityFromContext(ctx);
  return id ? base::Trimmed(id->account_id) : "";
}

void writePathResolutionError(http::ResponseWriter& w, const base::Error& err) {
  writeError(w, SessionPathResolutionStatusCode(err), SessionPathResolutionMessage(err));
}

// Only two non-blank names that differ make a mismatch. A request without a provider, a snapshot
// without a process and a process without a name all count as a match, so missing data does not
// make a running agent look like another one.
bool snapshotMatchesProvider(const std::string& provider, const rp::ACPSessionStateSnapshot& s) {
  const std::string want = base::Trimmed(provider);
  if (want.empty() || !s.process) return true;
  const std::string have = base::Trimmed(s.process->provider_name);
  return have.empty() || have == want;
}

// The provider is compared first, so an active agent of another name is not connected for this
// one. The active flag then suffices; without it the state has to be one of the four names below.
// A state not listed, such as "stopped", makes connectAndAnswer send a connect.
bool snapshotConnectedForProvider(const std::string& provider,
                                  const rp::ACPSessionStateSnapshot& s) {
  if (!snapshotMatchesProvider(provider, s)) return false;
  if (s.active) return true;
  if (!s.process) return false;
  const std::string state = base::Trimmed(s.process->state);
  return state == "ready" || state == "starting" || state == "prompting" || state == "initializing";
}

// A snapshot of another agent than the one asked for says nothing about the
// asked one: it is answered as that agent stopped.
rp::ACPSessionStateSnapshot connectSnapshotForProvider(const std::string& chat_id,
                                                       const std::string& workspace_id,
                                                       const std::string& provider,
                                                       rp::ACPSessionStateSnapshot s) {
  // The ids are filled before the comparison because the replacement snapshot below copies them
  // from s.
  if (s.chat_id.empty()) s.chat_id = chat_id;
  if (s.workspace_id.empty()) s.workspace_id = workspace_id;
  if (snapshotMatchesProvider(provider, s)) return s;
  // Built anew instead of edited, so the other agent's process id, session id, modes and models
  // cannot appear in the answer.
  return rp::ACPSessionStateSnapshot{
      .chat_id = s.chat_id,
      .workspace_id = s.workspace_id,
      .process = rp::ACPSessionProcessStatus{.provider_name = provider, .state = "stopped"}};
}

void writeConnectResponse(http::ResponseWriter& w, const rp::ACPSessionStateSnapshot& s) {
  OJ out = OJ::object();
  // Trimming serves the blank test only: a state of " " falls back to ready or stopped by the
  // active flag, while a real state is written just as the runner sent it.
  std::string status = s.process ? base::Trimmed(s.process->state) : "";
  if (status.empty())
    status = s.active ? "ready" : "stopped";
  else
    status = s.process->state;
  out["status"] = status;
  // Both ids are written even without a process, as "", so a client need not test for the keys.
  out["process_id"] = s.process ? s.process->process_id : "";
  out["session_id"] = s.process ? s.process->session_id : "";
  // The session-state route builds on the same payload, so both answers agree on these parts. It
  // is const here, and a lookup on a const JSON object cannot add a missing key: modes, models and
  // commands must be in it for every snapshot.
  const OJ payload = buildRunnerSessionStatePayload(s);
  // Lists as the runner wire writes them; an absent inner list is [] here.
  OJ modes = payload["modes"];
  // operator[] on this mutable copy adds a missing member as null, so an absent list and a null
  // one both end as [].
  if (modes["available_modes"].is_null()) modes["available_modes"] = OJ::array();
  out["modes"] = std::move(modes);
  OJ models = payload["models"];
  if (models["available_models"].is_null()) models["available_models"] = OJ::array();
  out["models"] = std::move(models);
  out["commands"] = payload["commands"];
  if (s.agent_info) out["agent_info"] = payload["agent_info"];
  // The payload nests the list under a second key of the same name; this answer lifts it one
  // level. Without options in the snapshot the key is left out altogether.
  if (s.config_options) out["config_options"] = payload["config_options"]["config_options"];
  writeJSON(w, 200, out);
}

}  // namespace

// ---- connect and ensure ---------------------------------------------------------------

namespace {

// Apart from provider it holds references, so it must not outlive the call it is built for;
// connectAndAnswer makes it as a temporary argument.
struct ConnectInputs {
  const ACPHandlerDeps& deps;
  const base::Context& ctx;
  const ChatMeta& meta;
  const SessionPathResolution& path;
  std::string provider;
};

std::string chatWorkspaceFromStore(const base::Context& ctx, Store& store,
                                   const std::string& chat_id) {
  // Goes from chat to session to workspace. A failed read at either step gives "", which the
  // caller takes as an unknown workspace and not as an error.
  auto meta = store.GetChatMeta(ctx, chat_id);
  if (!meta) return "";
  auto session = store.GetSession(ctx, meta->session_id);
  return session ? session->workspace_id : "";
}

// Returns "" when there is no secret, account or chat, or when minting fails; the connect then
// goes on with an empty token. The workspace comes from the request identity, and from the store
// only if that one is blank.
std::string mintMCPTokenForConnect(const ACPHandlerDeps& deps, const base::Context& ctx,
                                   const std::string& chat_id) {
  if (deps.mcp_token_secret.empty()) return "";
  RequestIdentityPtr id = RequestIdentityFromContext(ctx);
  const std::string account = id ? base::Trimmed(id->account_id) : "";
  std::string workspace = id ? base::Trimmed(id->workspace_id) : "";
  const std::string chat = base::Trimmed(chat_id);
  if (account.empty() || chat.empty()) return "";
  if (workspace.empty() && deps.store) workspace = chatWorkspaceFromStore(ctx, *deps.store, chat);
  // Without a workspace the token is minted from account and chat alone; with one, its claims also
  // name the workspace and the audience. The lifetime is the same.
  base::Result<std::string> minted =
      workspace.empty()
          ? mcptoken::Mint(deps.mcp_token_secret, account, chat, kConnectMCPTokenLifetime)
          : mcptoken::MintWithClaims(deps.mcp_token_secret,
                                     {.account_id = account,
                                      .workspace_id = workspace,
                                      .chat_id = chat,
                                      .audience = std::string(mcptoken::kAudienceVelmoraTools),
                                      .lifetime = kConnectMCPTokenLifetime});
  if (!minted) {
    deps.logger.Warn("acp connect: mint MCP token failed",
                     {log::String("chat_id", chat_id), log::Err(minted.error())});
    return "";
  }
  return *minted;
}

// The chat's session plan for `provider`: "workflow agent session plan
// resolution failed: %w" on failure.
base::Result<ACPSessionPlanFields> sessionPlan(const ACPHandlerDeps& deps, const base::Context& ctx,
                                               const ChatMeta& meta, const std::string& provider) {
  // Without a resolver this is a success with a default plan, not an error.
  if (!deps.session_plan) return ACPSessionPlanFields{};
  Chat chat;
  // Assigns the ChatMeta part of the Chat and leaves the rest at its defaults, so the resolver
  // gets metadata only.
  static_cast<ChatMeta&>(chat) = meta;
  chat.provider_type = "acp";
  // The requested provider replaces the stored one, so the plan is made for the agent about to be
  // connected even if the chat was saved with another.
  chat.provider_name = base::Trimmed(provider);
  auto resolved = deps.session_plan(ctx, chat);
  if (!resolved) {
    // The cause is wrapped, not replaced: connectAndAnswer still has to find
    // ErrACPSessionPlanRefused in it to choose 409 over 500.
    return base::Fail(
        base::Wrap(resolved.error(), "workflow agent session plan resolution failed"));
  }
  return resolved;
}

// Gathers what the runner needs to start or resume the agent. The store and the optional hooks are
// tested before use, and one that is unset leaves its request field at the default.
rp::ConnectACPSessionRequest connectRequest(const ConnectInputs& in,
                                            const ACPSessionPlanFields& plan) {
  rp::ConnectACPSessionRequest req{.chat_id = in.meta.id,
                                   .workspace_id = in.path.workspace_id,
                                   .account_id = accountIDOf(in.ctx),
                                   .provider = in.provider,
                                   .mcp_token = mintMCPTokenForConnect(in.deps, in.ctx, in.meta.id),
                                   .working_dir = in.path.worktree_path};
  if (in.deps.store) {
    req.enable_acp_debug = in.deps.store->GetAppConfig(in.ctx).enable_acp_debug;
  }
  if (in.deps.resume_session_id) {
    // Asked for by provider as well as chat, so the answer can differ between two agents used in
    // one chat.
    req.resume_acp_session_id = in.deps.resume_session_id(in.ctx, in.provider, in.meta.id);
  }
  if (in.deps.provider_specs) req.acp_provider = in.deps.provider_specs(in.provider);
  if (in.deps.chat_acp_picks) {
    // A read that yields no picks leaves chat_picks unset; the connect is not refused for it.
    if (auto kept = in.deps.chat_acp_picks->GetChatACPPicks(in.ctx, in.meta.id)) {
      req.chat_picks = rp::ParseACPChatPicks(*kept);
    }
  }
  // The plan's fields travel together, and only for a workflow agent. For another kind its prompt,
  // tool names and policy are ignored even if they are set.
  if (plan.session_kind == agentpolicy::kSessionKindWorkflowAgent) {
    req.session_kind = plan.session_kind;
    req.workflow_instance_id = plan.workflow_instance_id;
    req.workflow_id = plan.workflow_id;
    req.agent_name = plan.agent_name;
    req.system_prompt = plan.system_prompt;
    req.tool_names = plan.tool_names;
    req.acp_policy = plan.acp_policy;
  }
  return req;
}

}  // namespace

// Sends the connect (or answers from a snapshot already connected for the
// provider) and writes the connect response.
namespace {

enum class ConnectRoute { kConnect, kEnsure };

// known_meta lets EnsureRuntime hand over the metadata it has just read; Connect passes null and
// it is loaded here. The order is plan, present state, connect if needed, publish, answer. Each
// failure writes its own response and returns at once, so a request gets a single answer.
void connectAndAnswer(const ACPHandler& h, http::ResponseWriter& w, http::Request& r,
                      const std::string& chat_id, const SessionPathResolution& path,
                      const std::string& provider, const ChatMeta* known_meta) {
  const ACPHandlerDeps& d = h.deps();
  const std::string& workspace_id = path.workspace_id;
  std::optional<ChatMeta> meta;
  if (known_meta) {
    meta = *known_meta;
  } else {
    auto got = d.store->GetChatMeta(r.context, chat_id);
    if (!got) return writeError(w, 404, "chat not found");
    meta = std::move(*got);
  }
  // Checked before the running agent is looked at: a workflow chat whose
  // binding no longer holds is refused as its next turn would be, even while
  // its agent still runs.
  auto plan = sessionPlan(d, r.context, *meta, provider);
  // A refused plan is a conflict with the chat's binding and gives 409; another failure to resolve
  // one is a server error and gives 500.
  if (!plan) {
    return writeError(w, base::Is(plan.error(), ErrACPSessionPlanRefused) ? 409 : 500,
                      plan.error().message());
  }
  std::optional<rp::ACPSessionStateSnapshot> snap =
      h.runnerSessionStateForChat(r.context, chat_id, workspace_id);
  // No snapshot, a stopped agent and another agent's snapshot all lead to a connect. If agent "a"
  // runs and "b" is asked for, the mismatch alone is enough, even though the snapshot is active.
  if (!snap || !snapshotConnectedForProvider(provider, *snap)) {
    const rp::ConnectACPSessionRequest req = connectRequest(
        {.deps = d, .ctx = r.context, .meta = *meta, .path = path, .provider = provider}, *plan);
    auto got = d.exec_provider->ConnectACPSession(
        r.context, ACPHandler::executionTarget(workspace_id, chat_id), req);
    if (!got) {
      // A provider the runner does not know is the caller's mistake, not an
      // unavailable runner.
      const std::string& text = got.error().message();
      // Cuts off what was put in front of the runner's text: "connect: unknown provider: x" is
      // answered as "unknown provider: x". The match is on the wording, so a change of that text
      // would turn this 404 into the 503 below.
      if (size_t at = text.find("unknown provider: "); at != std::string::npos) {
        return writeError(w, 404, text.substr(at));
      }
      return writeError(w, 503, "execution runner unavailable: " + got.error().message());
    }
    snap = std::move(*got);
    // The ids are filled before publishing, as the published snapshot should name its chat even if
    // the runner left it out.
    if (snap->chat_id.empty()) snap->chat_id = chat_id;
    if (snap->workspace_id.empty()) snap->workspace_id = workspace_id;
    // Only a connect made here is published; a snapshot found already connected is answered
    // without publishing it again.
    h.publishRunnerControlSnapshot(r.context, *snap);
  }
  // Compared with the provider once more: should the runner answer with another agent's process,
  // the caller reads "stopped" and not that agent's state.
  writeConnectResponse(w, connectSnapshotForProvider(chat_id, workspace_id, provider, *snap));
}

}  // namespace

void ACPHandler::Connect(http::ResponseWriter& w, http::Request& r) const {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  // Access is checked before the body is parsed and the path resolved, so those errors reach only
  // callers who may use the chat.
  if (!authorizeChat(w, r, chat_id)) return;
  // The body's faults answer as JSON, as every client mistake does.
  auto body = decodeStringBody(r.body, {"provider_name"});
  if (!body) return writeError(w, 400, "invalid request body");
  const std::string provider = (*body)["provider_name"];
  if (provider.empty()) return writeError(w, 400, "provider_name is required");
  // Counts bytes: 256 pass, 257 are refused.
  if (provider.size() > 256) return writeError(w, 400, "provider_name is too long");
  auto path = resolveSessionPathStoredProjection(r.context, *deps_.store, deps_.project_stored, "",
                                                 "", chat_id);
  if (!path) return writePathResolutionError(w, path.error());
  // There is no fallback that runs the agent in this process, so a missing execution provider ends
  // the request.
  if (!deps_.exec_provider) {
    return writeError(
        w, 503,
        "execution runner unavailable: ACP connect cannot start server-owned ACP processes");
  }
  connectAndAnswer(*this, w, r, chat_id, *path, provider, nullptr);
}

// Reads no body: the provider is the one stored with the chat, so a client can call this without
// knowing which agent the chat uses. An agent already connected is answered from its snapshot and
// not started again.
void ACPHandler::EnsureRuntime(http::ResponseWriter& w, http::Request& r) const {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  if (!authorizeChat(w, r, chat_id)) return;
  auto path = resolveSessionPathStoredProjection(r.context, *deps_.store, deps_.project_stored, "",
                                                 "", chat_id);
  if (!path) return writePathResolutionError(w, path.error());
  auto meta = deps_.store->GetChatMeta(r.context, chat_id);
  if (!meta) return writeError(w, 404, "chat not found");
  const std::string provider = base::Trimmed(meta->provider_name);
  // Both conditions are needed: an acp chat without a provider name has nothing to connect and
  // gets the answer for chats without an agent.
  if (meta->provider_type == "acp" && !provider.empty()) {
    if (!deps_.exec_provider) {
      return writeError(
          w, 503,
          "execution runner unavailable: ACP ensure cannot start server-owned ACP processes");
    }
    // The pointer need only last for the call, as connectAndAnswer copies the metadata.
    return connectAndAnswer(*this, w, r, chat_id, *path, provider, &*meta);
  }
  // Not an agent chat: nothing runs, and the runner is not asked.
  writeConnectResponse(
      w, connectSnapshotForProvider(
             chat_id, path->workspace_id, provider,
             rp::ACPSessionStateSnapshot{.chat_id = chat_id, .workspace_id = path->workspace_id}));
}

// ---- stop and status ------------------------------------------------------------------

void ACPHandler::Stop(http::ResponseWriter& w, http::Request& r) const {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  if (!authorizeChat(w, r, chat_id)) return;
  if (!deps_.exec_provider) {
    return writeError(
        w, 503, "execution runner unavailable: ACP stop cannot target server-owned ACP processes");
  }
  auto path = resolveSessionPathStoredProjection(r.context, *deps_.store, deps_.project_stored, "",
                                                 "", chat_id);
  if (!path) return writePathResolutionError(w, path.error());
  const std::string& workspace_id = path->workspace_id;
  auto reply = deps_.exec_provider->StopACPProcess(
      r.context, executionTarget(workspace_id, chat_id),
      rp::StopACPProcessRequest{.chat_id = chat_id, .reason = "api_stop"});
  // Returning here writes no event and publishes nothing, so a failed call to the runner does not
  // make the chat look stopped.
  if (!reply) {
    return writeError(w, 503, "execution runner unavailable: " + reply.error().message());
  }
  const rp::StopACPProcessResponse& s = *reply;
  // One name is enough to show that the runner knew a process. A reply with none of the three gets
  // no provider event.
  const bool names_process =
      !s.provider_name.empty() || !s.process_id.empty() || !s.acp_session_id.empty();
  if (names_process) {
    if (auto* writer = deps_.provider_events) {
      // Written for a skipped stop too; runner_stopped and skipped_reason in the metadata tell the
      // two apart.
      appendChatProviderEvent(
          r.context, writer,
          ChatProviderEvent{.chat_id = chat_id,
                            .event_type = "process_stopped",
                            .provider_type = "acp",
                            .provider_name = s.provider_name,
                            .process_id = s.process_id,
                            .acp_session_id = s.acp_session_id,
                            .metadata = marshalChatProviderEventMetadata(
                                {{"state", "stopped_by_api"},
                                 {"runner_stopped", s.stopped ? "true" : "false"},
                                 {"skipped_reason", s.skipped_reason}},
                                deps_.logger)},
          deps_.logger);
    }
  }
  publishRunnerStoppedProcessState(r.context,
                                   rp::ACPProcessState{.workspace_id = workspace_id,
                                                       .account_id = accountIDOf(r.context),
                                                       .chat_id = chat_id,
                                                       .process_id = s.process_id,
                                                       .provider_name = s.provider_name,
                                                       .session_id = s.acp_session_id,
                                                       .state = "stopped"});
  // Made here, not by the runner: seq 0, so the publisher keeps its mark of
  // the runner's own numbers.
  rp::ACPSessionStateSnapshot stopped{
      .runner_id = kACPControlRunnerID, .chat_id = chat_id, .workspace_id = workspace_id};
  // The process part is left out when the reply says nothing about one. The runner's state is kept
  // only if it is set and the process was not stopped: "prompting" with stopped false stays
  // "prompting", and with stopped true it becomes "stopped".
  if (names_process || !s.state.empty()) {
    stopped.process =
        rp::ACPSessionProcessStatus{.process_id = s.process_id,
                                    .session_id = s.acp_session_id,
                                    .provider_name = s.provider_name,
                                    .state = (s.state.empty() || s.stopped) ? "stopped" : s.state};
  }
  publishRunnerControlSnapshot(r.context, stopped);
  // A stop that found no process gets the same 204, so the caller cannot tell the two apart.
  w.WriteHeader(204);
}

void ACPHandler::GetStatus(http::ResponseWriter& w, http::Request& r) const {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  if (!authorizeChat(w, r, chat_id)) return;
  if (!deps_.exec_provider) {
    return writeError(
        w, 503, "execution runner unavailable: ACP status cannot read server-owned ACP processes");
  }
  auto path = resolveSessionPathStoredProjection(r.context, *deps_.store, deps_.project_stored, "",
                                                 "", chat_id);
  if (!path) return writePathResolutionError(w, path.error());
  // Asks the runner on each call and, unlike a connect, does not publish what comes back.
  auto snap = deps_.exec_provider->GetACPSessionState(
      r.context, executionTarget(path->workspace_id, chat_id), chat_id);
  if (!snap) return writeError(w, 503, "execution runner unavailable: " + snap.error().message());
  OJ out = {{"active", snap->active}};
  // The status key exists only with a process, so a client has to test for it; active is written
  // either way.
  if (snap->process) {
    out["status"] = {{"process_id", snap->process->process_id},
                     {"provider_name", snap->process->provider_name},
                     {"session_id", snap->process->session_id},
                     {"state", snap->process->state}};
  }
  writeJSON(w, 200, out);
}

// ---- session state and its setters ----------------------------------------------------

namespace {

void writeRunnerSessionStateResponse(http::ResponseWriter& w,
                                     const rp::ACPSessionStateSnapshot& s) {
  OJ out = buildRunnerSessionStatePayload(s);
  out["chat_id"] = s.chat_id;
  // An unknown workspace is written as null and not as "".
  out["workspace_id"] = s.workspace_id.empty() ? OJ(nullptr) : OJ(s.workspace_id);
  writeJSON(w, 200, out);
}

// The result of a setter: not handled without an execution provider.
struct SetterResult {
  // Has to be read before snapshot: the default snapshot is a success, so an unhandled result
  // would otherwise look like a change that worked.
  bool handled = false;
  base::Result<rp::ACPSessionStateSnapshot> snapshot = rp::ACPSessionStateSnapshot{};
};

using RunnerSetter = std::function<base::Result<rp::ACPSessionStateSnapshot>(
    execprovider::ExecutionProvider&, const base::Context&, const execprovider::ExecutionTarget&)>;

// Resolves the path, runs the one call that differs between the setters, and publishes the state
// the runner returns. Path and runner errors come back in the same form, and runSetter answers
// both with 400.
SetterResult setRunnerSession(const ACPHandler& h, const base::Context& ctx,
                              const std::string& chat_id, const RunnerSetter& call) {
  const ACPHandlerDeps& d = h.deps();
  if (!d.exec_provider) return {};
  auto path = resolveSessionPathStoredProjection(ctx, *d.store, d.project_stored, "", "", chat_id);
  if (!path) return {.handled = true, .snapshot = base::Fail(path.error())};
  auto snap = call(*d.exec_provider, ctx, ACPHandler::executionTarget(path->workspace_id, chat_id));
  if (!snap) return {.handled = true, .snapshot = base::Fail(snap.error())};
  if (snap->chat_id.empty()) snap->chat_id = chat_id;
  if (snap->workspace_id.empty()) snap->workspace_id = path->workspace_id;
  h.publishRunnerControlSnapshot(ctx, *snap);
  return {.handled = true, .snapshot = std::move(*snap)};
}

// The text of a failed change. A refusal the runner answered (an agent that
// offers no mode choice, say) is told in the runner's own words: the names
// of the calls that carried it back say nothing to the user.
std::string setterRefusal(const base::Error& err) {
  // An RPC reply inside the error gives its bare message; other errors, such as a failed path
  // resolution, keep their whole text.
  if (auto reply = jsonrpc::AsRPCError(err)) return reply->message;
  return err.message();
}

// The shared road of the three setters: path id, access, body, required
// keys in order, the runner call, the answer.
void runSetter(const ACPHandler& h, http::ResponseWriter& w, http::Request& r,
               std::initializer_list<const char*> keys, const char* unavailable,
               const std::function<RunnerSetter(const std::map<std::string, std::string>&,
                                                const std::string& chat_id)>& make_call,
               const std::function<OJ(const std::map<std::string, std::string>&,
                                      const rp::ACPSessionStateSnapshot&)>& answer) {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  if (!h.authorizeChat(w, r, chat_id)) return;
  auto body = decodeStringBody(r.body, keys);
  if (!body) return writeACPPlainError(w, 400, "invalid request body");
  // Keys are checked in the order given, so an empty configuration request is told of config_id
  // first. An empty string counts as missing, which means that an option cannot be set to "".
  for (const char* k : keys) {
    if ((*body)[k].empty()) return writeACPPlainError(w, 400, std::string(k) + " is required");
  }
  SetterResult res = setRunnerSession(h, r.context, chat_id, make_call(*body, chat_id));
  if (!res.handled) return writeError(w, 503, unavailable);
  if (!res.snapshot) return writeACPPlainError(w, 400, setterRefusal(res.snapshot.error()));
  writeJSON(w, 200, answer(*body, *res.snapshot));
}

}  // namespace

void ACPHandler::GetSessionState(http::ResponseWriter& w, http::Request& r) const {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeACPPlainError(w, 400, "missing chat id");
  if (!authorizeChat(w, r, chat_id)) return;
  // The path is resolved first but its error waits: without an execution provider the answer is
  // 503 whether or not the path resolved.
  auto path = resolveSessionPathStoredProjection(r.context, *deps_.store, deps_.project_stored, "",
                                                 "", chat_id);
  if (!deps_.exec_provider) {
    return writeError(w, 503,
                      "execution runner unavailable: ACP session state cannot read server-owned "
                      "ACP processes");
  }
  if (!path) return writePathResolutionError(w, path.error());
  auto snap = deps_.exec_provider->GetACPSessionState(
      r.context, executionTarget(path->workspace_id, chat_id), chat_id);
  if (!snap) return writeError(w, 503, "execution runner unavailable: " + snap.error().message());
  // The client gets back the chat id it asked with even if the runner left it out, and
  // workspace_id is null only if the path has no workspace either.
  if (snap->chat_id.empty()) snap->chat_id = chat_id;
  if (snap->workspace_id.empty()) snap->workspace_id = path->workspace_id;
  writeRunnerSessionStateResponse(w, *snap);
}

void ACPHandler::SetMode(http::ResponseWriter& w, http::Request& r) const {
  runSetter(
      *this, w, r, {"mode_id"},
      "execution runner unavailable: ACP session mode cannot target server-owned ACP processes",
      [](const std::map<std::string, std::string>& b, const std::string& chat_id) -> RunnerSetter {
        // The values are copied into the returned callable, so it does not depend on the parsed
        // body staying alive.
        return [mode = b.at("mode_id"), chat_id](execprovider::ExecutionProvider& p,
                                                 const base::Context& ctx,
                                                 const execprovider::ExecutionTarget& t) {
          return p.SetACPSessionMode(ctx, t, chat_id, mode);
        };
      },
      [](const std::map<std::string, std::string>& b, const rp::ACPSessionStateSnapshot& s) {
        // The runner's word wins over the request: asked for "plan" with "code" reported, the
        // answer is "code". The requested id is used only if the snapshot names no current mode.
        std::string current = b.at("mode_id");
        if (s.modes && !s.modes->current_mode_id.empty()) current = s.modes->current_mode_id;
        return OJ{{"success", true}, {"current_mode_id", current}};
      });
}

void ACPHandler::SetModel(http::ResponseWriter& w, http::Request& r) const {
  runSetter(
      *this, w, r, {"model_id"},
      "execution runner unavailable: ACP session model cannot target server-owned ACP processes",
      [](const std::map<std::string, std::string>& b, const std::string& chat_id) -> RunnerSetter {
        return [model = b.at("model_id"), chat_id](execprovider::ExecutionProvider& p,
                                                   const base::Context& ctx,
                                                   const execprovider::ExecutionTarget& t) {
          return p.SetACPSessionModel(ctx, t, chat_id, model);
        };
      },
      [](const std::map<std::string, std::string>& b, const rp::ACPSessionStateSnapshot& s) {
        // As with modes, the requested id is only the fallback, so a client shows the model that
        // the session reports and not the one it hoped for.
        std::string current = b.at("model_id");
        if (s.models && !s.models->current_model_id.empty()) current = s.models->current_model_id;
        return OJ{{"success", true}, {"current_model_id", current}};
      });
}

void ACPHandler::SetConfigOption(http::ResponseWriter& w, http::Request& r) const {
  // Both values must be JSON strings: a bare true or a number is refused by decodeStringBody
  // before the runner is called, so a switch is sent as "true".
  runSetter(
      *this, w, r, {"config_id", "value"},
      "execution runner unavailable: ACP session config cannot target server-owned ACP processes",
      [](const std::map<std::string, std::string>& b, const std::string& chat_id) -> RunnerSetter {
        return [id = b.at("config_id"), value = b.at("value"), chat_id](
                   execprovider::ExecutionProvider& p, const base::Context& ctx,
                   const execprovider::ExecutionTarget& t) {
          return p.SetACPSessionConfigOption(ctx, t, chat_id, id, value);
        };
      },
      [](const std::map<std::string, std::string>& b, const rp::ACPSessionStateSnapshot&) {
        // Echoes the request without looking at the snapshot, so unlike the two setters above it
        // does not show a value that the runner changed.
        return OJ{{"success", true}, {"config_id", b.at("config_id")}, {"value", b.at("value")}};
      });
}

}  // namespace velmora::api
