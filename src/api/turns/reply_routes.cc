/*
 * Turns a chat message into a running reply turn and serves the two HTTP routes that ask for one.
 * HandleCreateTurn goes through StartThreadTurn, which may wrap the start in a runtime command,
 * while HandleReply calls startReplyTurn directly and streams the turn's events. startReplyTurn
 * fills one ReplyStart step by step: chat and route, actor, user message, open turn, provider
 * choice, stored message. It then gives copies to a background task and returns the turn. Once
 * openReplyTurn has succeeded, a later step that fails the start has to end the turn with
 * undoStartedTurn first.
 */
#include "api/turns/reply_routes.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "api/events/sse_writer.h"
#include "api/serving/idempotency_key.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/turns/events/message_history.h"
#include "api/turns/events/turn_completion.h"
#include "api/turns/turn_route_handler.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "control/runtimecommands/service.h"
#include "control/turncontract/start_turn.h"
#include "observability/latency_span_buffer.h"

namespace velmora::api {

namespace {

using Json = nlohmann::ordered_json;
using Steady = std::chrono::steady_clock;

// Made by chatRead and matched by writeStartThreadTurnError, which answers it with 404.
inline const base::Error ErrChatNotFound = base::Error::New("chat not found");

// One budget for finding the runner, stopping the agent and publishing the new state. The reply
// start waits for these steps, so this also limits the delay a stuck runner can add.
constexpr auto kProviderSwitchStopTimeout = std::chrono::seconds(5);
// A start that takes this long or longer up to its echo is logged as a warning as well as a
// latency span.
constexpr auto kPreEchoThreshold = std::chrono::milliseconds(200);

// The cast drops fractions, so 1.9 ms is reported as 1 and the reported steps can add up to less
// than the total.
int64_t ms(Steady::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The chat's metadata; "chat not found" only when the store says so, so an
// outage is a server error and not a missing chat.
template <typename T>
base::Result<T> chatRead(base::Result<T> got) {
  if (got) return got;
  if (base::Is(got.error(), api::ErrNotFound)) return base::Fail(ErrChatNotFound);
  return base::Fail(got.error());
}

// The body fields shared by both routes. A field of the wrong type is a
// malformed body.
struct TurnBody {
  // Read by HandleReply; HandleCreateTurn takes the chat from the path instead.
  std::string chat_id;
  std::string prompt;
  std::string model;
  std::string provider;
  // One JSON text for each attachment object, which prepareAttachments parses again.
  std::vector<std::string> attachments;
  std::string agent_run_id;
  // Used by HandleCreateTurn; HandleReply has no command to tie it to.
  std::string idempotency_key;
};

// A missing field and a null one both leave the empty string, and unknown keys are ignored. So
// {"prompt": null} decodes without error and is refused later by the handlers as a missing prompt,
// while {"prompt": 5} is a malformed body.
base::Result<TurnBody> decodeTurnBody(const std::string& text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed || !parsed->is_object()) return base::Fail(base::Error::New("invalid request body"));
  TurnBody b;
  // Returns false for a value of the wrong type and leaves the output untouched when there is
  // nothing to read.
  auto str = [&](const char* key, std::string& out) -> bool {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("chat_id", b.chat_id) || !str("prompt", b.prompt) || !str("model", b.model) ||
      !str("provider", b.provider) || !str("agent_run_id", b.agent_run_id) ||
      !str("idempotency_key", b.idempotency_key)) {
    return base::Fail(base::Error::New("invalid request body"));
  }
  if (auto it = parsed->find("attachments"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::Error::New("invalid request body"));
    for (const auto& a : *it) {
      if (!a.is_object()) return base::Fail(base::Error::New("invalid request body"));
      // Just the object shape is checked here. A bad field inside the object shows up in
      // prepareAttachments as a client attachment error.
      b.attachments.push_back(base::DumpJSON(a));
    }
  }
  return b;
}

// The attachments as sent (JSON text each) prepared for the turn; a
// malformed one is a client error, like any the processor finds.
base::Result<PreparedAttachments> prepareAttachments(const base::Context& ctx,
                                                     const AttachmentProcessor& processor,
                                                     const std::string& chat_id,
                                                     const std::string& prompt,
                                                     const std::vector<std::string>& attachments) {
  std::vector<AttachmentInput> inputs;
  inputs.reserve(attachments.size());
  for (const std::string& text : attachments) {
    auto parsed = base::ParseJSON(text);
    if (!parsed || !parsed->is_object()) {
      // The cause is what writeStartThreadTurnError looks for to answer 400 instead of 500.
      return base::Fail(base::Error::WithCause("invalid attachment", ErrAttachmentClient));
    }
    // The conversion throws on a missing or mistyped field; the catch keeps that inside this
    // function, whose callers expect a Result.
    try {
      inputs.push_back(parsed->get<AttachmentInput>());
    } catch (const nlohmann::json::exception&) {
      return base::Fail(base::Error::WithCause("invalid attachment", ErrAttachmentClient));
    }
  }
  // Without files the processor is not called, so the prompt has to be copied by hand: the model
  // task reads PromptForLLM and not the request's prompt.
  if (inputs.empty()) {
    PreparedAttachments none;
    none.PromptForLLM = prompt;
    return none;
  }
  return processor.Prepare(ctx, chat_id, prompt, inputs);
}

// Builds new payloads and leaves the prepared attachments as they are. Both kinds of reply task
// receive them.
std::vector<runnerproto::AttachmentPayload> runnerPayloads(
    const std::vector<PortableAttachment>& in) {
  std::vector<runnerproto::AttachmentPayload> out;
  out.reserve(in.size());
  for (const PortableAttachment& a : in) {
    out.push_back({.artifact_id = a.artifact_id,
                   .name = a.name,
                   .mime_type = a.mime_type,
                   .data = a.data,
                   .size_bytes = a.size_bytes,
                   .sha256 = a.sha256});
  }
  return out;
}

}  // namespace

Json CreateTurnResponseToJSON(const CreateTurnResponse& r) {
  Json j = ChatTurnActiveInfoToJSON(r.info);
  // The key is left out when no command stands behind the turn, as when StartThreadTurn runs
  // without a command service.
  if (!r.runtime_command_id.empty()) j["runtime_command_id"] = r.runtime_command_id;
  return j;
}

// Tells a provider choice the client can correct, answered with 400, from other failures, which go
// on to the later checks in writeStartThreadTurnError.
bool isProviderPolicyClientError(const base::Error& err) {
  return base::Is(err, providerpolicy::ErrMissingProviderID) ||
         base::Is(err, providerpolicy::ErrUnsupportedProviderType) ||
         base::Is(err, providerpolicy::ErrUnknownProvider) ||
         base::Is(err, providerpolicy::ErrWorkflowAgentUnsupported);
}

// The logger is picked from o_ because options has been moved from by then. This relies on o_
// being declared before logger_ in the class, since members are initialized in declaration order.
ReplyRoutes::ReplyRoutes(ReplyRoutesOptions options)
    : o_(std::move(options)), logger_(o_.logger ? *o_.logger : log::Default()) {
  if (!o_.turns && o_.handler) o_.turns = o_.handler->turns();
  // A borrowed pointer into the store that o_ owns. A separate message store, when given, takes
  // the user message in place of the chat store.
  if (o_.messages == nullptr) o_.messages = o_.store.get();
}

ReplyRoutes::~ReplyRoutes() { Close(); }

// Joins the reply tasks begun by startReplyTurn. The destructor calls this too, so an explicit
// Close is followed by a second Join.
void ReplyRoutes::Close() { tasks_.Join(); }

// The returned handler holds a shared pointer to the routes, which keeps them alive as long as the
// route is registered. The object must already be owned by a shared_ptr, or shared_from_this
// throws, so this can't be called from the constructor.
http::Handler ReplyRoutes::Handler(void (ReplyRoutes::*method)(http::ResponseWriter&,
                                                               http::Request&)) {
  return [self = shared_from_this(), method](http::ResponseWriter& w, http::Request& r) {
    ((*self).*method)(w, r);
  };
}

// False means the refusal has already been written to w, so a caller has to return without writing
// anything more.
bool ReplyRoutes::chatAllowed(http::ResponseWriter& w, const http::Request& r,
                              const std::string& chat_id) {
  // Fail closed: without an authorizer nobody may send to a chat.
  base::Status st = o_.authorizer ? o_.authorizer->AuthorizeChat(r.context, chat_id)
                                  : base::Fail(ErrWorkspaceAuthorizationUnavailable);
  return !writeWorkspaceAuthorizationError(w, st, "chat not found");
}

// A provider named in the request is routed by the policy; otherwise the chat's stored one is
// used. For example, a chat stored as LLM, "p1", "m1" and a request with no provider and model "
// m2 " give LLM, "p1", "m2".
base::Result<providerroute::Decision> ReplyRoutes::resolveReplyProvider(
    const base::Context& ctx, const ChatMeta& chat, const ReplyTurnRequest& req) {
  std::string model = base::Trimmed(req.model);
  // This comes before the provider branch, so a request that names a new provider but no model
  // passes the chat's stored model to the policy.
  if (model.empty() && chat.model) model = *chat.model;
  providerroute::Decision d;
  const std::string provider = base::Trimmed(req.provider);
  if (!provider.empty()) {
    // Without a policy a named provider can't be checked and is refused. A chat's stored provider
    // still works, as that branch does not ask the policy.
    if (!o_.provider_policy) return base::Fail(providerpolicy::ErrUnknownProvider);
    VM_ASSIGN_OR_RETURN(d,
                        o_.provider_policy->RouteAny(
                            ctx, {.provider_type = "", .provider_id = provider, .model = model}));
  } else {
    // A chat with no stored provider type counts as an LLM chat. keepReplyProviderChoice then sees
    // a difference and writes the type down.
    if (chat.provider_type.empty() || chat.provider_type == providerroute::kFamilyLLM) {
      d.family = providerroute::kFamilyLLM;
    } else if (chat.provider_type == providerroute::kFamilyACP) {
      d.family = providerroute::kFamilyACP;
    } else {
      return base::Fail(providerpolicy::ErrUnsupportedProviderType);
    }
    d.provider_id = chat.provider_name;
    d.model = model;
  }
  // Guards the policy's answer, as the stored branch can yield just these two families.
  // startReplyTurn relies on it when it treats whatever is not ACP as LLM.
  if (d.family != providerroute::kFamilyACP && d.family != providerroute::kFamilyLLM) {
    return base::Fail(ErrUnsupportedProviderFamily);
  }
  return d;
}

// Best effort: a failure is logged and the reply goes on with the new provider. It runs inside the
// reply start, so the user's message is not echoed until it returns.
void ReplyRoutes::stopRunnerACPProcessForProviderSwitch(const base::Context& request_ctx,
                                                        const std::string& workspace_id,
                                                        const std::string& chat_id,
                                                        const std::string& previous_provider,
                                                        const std::string& requested_provider) {
  if (!o_.execution || base::Trimmed(chat_id).empty()) return;
  // The stop outlives the request but keeps its identity, by which a cloud
  // chat's runner is found: the agent runs where the chat's turns run.
  auto [ctx, cancel] =
      base::Context::WithTimeout(request_ctx.WithoutCancel(), kProviderSwitchStopTimeout);
  // This target is used as it stands only when there is no handler. With one, the resolved target
  // replaces it whole, and a failed lookup ends the stop instead of falling back to the local
  // runner.
  execprovider::ExecutionTarget target{
      .runner_id = "local", .workspace_id = workspace_id, .chat_id = chat_id};
  if (o_.handler) {
    auto resolved = o_.handler->chatRunnerTarget(ctx, workspace_id, chat_id);
    if (!resolved) {
      logger_.Warn(
          "provider switch: failed to stop runner ACP process",
          {log::String("chat_id", chat_id), log::String("requested_provider", requested_provider),
           log::Err(resolved.error())});
      cancel();
      return;
    }
    target = std::move(*resolved);
  }
  // The previous provider is sent as the one expected to be running. The records below use the
  // name the runner reports back, which need not be the same.
  auto got =
      o_.execution->StopACPProcess(ctx, target,
                                   {.chat_id = chat_id,
                                    .reason = std::string(runnerproto::kStopReasonProviderSwitch),
                                    .expected_provider = previous_provider,
                                    .requested_provider = requested_provider});
  if (!got) {
    logger_.Warn("provider switch: failed to stop runner ACP process",
                 {log::String("chat_id", chat_id),
                  log::String("requested_provider", requested_provider), log::Err(got.error())});
    cancel();
    return;
  }
  // A call that succeeds without having stopped a process leaves neither a history event nor a
  // state update.
  if (got->stopped && o_.store) {
    // The chat's provider history records why its agent went away.
    ChatStoreProviderEventWriter events(*o_.store);
    // Written under a background context, so that time already spent on the stop can't cut off the
    // record of it.
    appendChatProviderEvent(
        base::Context::Background(), &events,
        {.chat_id = chat_id,
         .event_type = "process_stopped",
         .provider_type = "acp",
         .provider_name = got->provider_name,
         .process_id = got->process_id,
         .acp_session_id = got->acp_session_id,
         .metadata = marshalChatProviderEventMetadata({{"state", "stopped_for_provider_switch"},
                                                       {"requested_provider", requested_provider},
                                                       {"previous_process_state", got->state}},
                                                      logger_)},
        logger_);
  }
  if (got->stopped && o_.publish_session_state) {
    // Made here (seq 0): the runner's own numbering of the chat goes on.
    runnerproto::ACPSessionStateSnapshot inactive{
        .runner_id = "local", .chat_id = chat_id, .workspace_id = workspace_id};
    // The process part is added when the runner named at least one of process, provider or
    // session. Otherwise the snapshot goes out without a process.
    if (!got->process_id.empty() || !got->provider_name.empty() || !got->acp_session_id.empty()) {
      inactive.process = runnerproto::ACPSessionProcessStatus{.process_id = got->process_id,
                                                              .session_id = got->acp_session_id,
                                                              .provider_name = got->provider_name,
                                                              .state = "stopped"};
    }
    o_.publish_session_state(ctx, inactive);
  }
  // Has to follow the publish, which still uses ctx. The early returns above cancel it themselves.
  cancel();
}

// Ends a turn that was opened but will get no reply task. No other code would finish it at that
// point, so the failure is recorded, its persistence closed and the turn marked done here. The
// background context lets this run even if the request was cancelled. The handler must exist,
// which startReplyTurn checks before its first step.
void ReplyRoutes::undoStartedTurn(const std::shared_ptr<ChatTurn>& turn, const base::Error& err) {
  (void)o_.handler->failRuntimeTurn(base::Context::Background(), turn->id, err.message());
  o_.handler->markTurnPersistenceComplete(turn->id);
  turn->MarkDone();
}

// One reply start in progress: what its steps read and leave for the next,
// and how long each took (the echo path's latency report).
struct ReplyRoutes::ReplyStart {
  // The clock starts when the struct is made, so making it has to stay ahead of the first step.
  Steady::time_point t0 = Steady::now();
  Chat chat;
  std::string workspace_id;
  providerroute::Decision route;
  // Kept apart because keepReplyProviderChoice overwrites the chat's own fields before it decides
  // whether an old agent must be stopped.
  std::string stored_provider_type;  // the chat's provider before this turn
  std::string stored_provider_name;
  // Read before the new message is stored; it decides whether the chat gets a title.
  bool first_message = false;
  // Used to find the actor and to open the turn. The store and attachment steps run under the
  // caller's context.
  base::Context turn_ctx;
  actordomain::Actor actor;
  std::string agent_run_id;
  PreparedAttachments prepared;
  Message user;
  // Null until openReplyTurn. replyStartAttrs and undoStartedTurn dereference it, so neither may
  // be used earlier.
  std::shared_ptr<ChatTurn> turn;
  std::string correlation_id;
  // These start at zero, so a step that was skipped is reported as 0, like get_chat for an agent
  // turn.
  Steady::duration get_chat{}, get_session{}, attachment_prepare{}, start_turn{},
      provider_persist{}, provider_switch{}, add_message{}, publish{};
};

// Runs on the caller's thread up to the echo and the title, then leaves the reply to a task and
// returns the live turn. The order matters: the agent-run check needs the workspace and chat
// loaded first, and attachments are prepared before the turn opens so that a bad file leaves no
// turn to undo.
base::Result<std::shared_ptr<ChatTurn>> ReplyRoutes::startReplyTurn(const base::Context& ctx,
                                                                    const ReplyTurnRequest& req) {
  // The steps use both without checking again.
  if (!o_.handler || !o_.store) return base::Fail(turncommands::ErrTurnsPortUnavailable);
  ReplyStart st;
  VM_RETURN_IF_ERROR(loadReplyChat(ctx, req, st));
  VM_RETURN_IF_ERROR(resolveReplyActor(ctx, req, st));
  VM_RETURN_IF_ERROR(prepareUserMessage(ctx, req, st));
  VM_RETURN_IF_ERROR(openReplyTurn(req, st));
  VM_RETURN_IF_ERROR(keepReplyProviderChoice(ctx, st));
  // The task gets the chat as it was before this turn's user message.
  Chat snapshot = st.chat;
  logger_.Info("chat turn provider route", replyStartAttrs(req, st, Steady::now() - st.t0));
  VM_RETURN_IF_ERROR(storeAndEchoUserMessage(ctx, req, st));
  afterUserMessageEcho(ctx, req, st);

  // The task owns its copies; this call keeps nothing of the turn.
  if (st.route.family == providerroute::kFamilyACP) {
    // The agent's task gets the user message and the runner's form of the files, but neither
    // PromptForLLM nor the model attachments.
    ACPReplyRequest task{.turn = st.turn,
                         .chat = std::move(snapshot),
                         .provider_name = st.route.provider_id,
                         .model = st.route.model,
                         .workspace_id = st.workspace_id,
                         .user_message = st.user,
                         .runner_attachments = runnerPayloads(st.prepared.RunnerAttachments),
                         .agent_run_id = st.agent_run_id,
                         .latency_correlation_id = st.correlation_id};
    // The closure shares the handler and does not capture this object. It is mutable so that the
    // request can be moved out, which makes it good for a single run.
    tasks_.Go("reply-turn",
              [handler = o_.handler, task = std::move(task)](std::stop_token) mutable {
                handler->handleACPReplyViaRunner(std::move(task));
              });
    return st.turn;
  }
  // Prompt and model attachments are moved out of st, so nothing below may read them again.
  LLMReplyRequest task{.turn = st.turn,
                       .chat = std::move(snapshot),
                       .model = st.route.model,
                       .provider_name = st.route.provider_id,
                       .prompt = std::move(st.prepared.PromptForLLM),
                       .user_message = st.user,
                       .model_attachments = std::move(st.prepared.LLMAttachments),
                       .runner_attachments = runnerPayloads(st.prepared.RunnerAttachments),
                       .agent_run_id = st.agent_run_id,
                       .latency_correlation_id = st.correlation_id};
  tasks_.Go("reply-turn", [handler = o_.handler, task = std::move(task)](std::stop_token) mutable {
    handler->handleLLMReply(std::move(task));
  });
  return st.turn;
}

// Reads the light metadata first and settles the route on it, since the route's family decides how
// much more is needed. A refused provider is thus reported before a long history is loaded.
base::Status ReplyRoutes::loadReplyChat(const base::Context& ctx, const ReplyTurnRequest& req,
                                        ReplyStart& st) {
  Store& store = *o_.store;
  VM_ASSIGN_OR_RETURN(ChatMeta meta, chatRead(store.GetChatMeta(ctx, req.chat_id)));
  // Fills just the metadata part of the chat. On the agent path the messages stay empty, so the
  // history count in the logs is 0 there even for a chat with messages.
  static_cast<ChatMeta&>(st.chat) = meta;
  const Steady::time_point t_chat = Steady::now();

  // A failed session read does not end the step. The workspace id then stays empty and is passed
  // on that way to the agent-run check and the turn start.
  if (auto session = store.GetSession(ctx, st.chat.session_id)) {
    st.workspace_id = session->workspace_id;
  }
  const Steady::time_point t_session = Steady::now();
  st.get_session = t_session - t_chat;

  VM_ASSIGN_OR_RETURN(st.route, resolveReplyProvider(ctx, st.chat, req));

  // Taken from the metadata read, ahead of the full read that replaces st.chat below.
  st.stored_provider_type = st.chat.provider_type;
  st.stored_provider_name = st.chat.provider_name;
  // An agent keeps its own history: its turn needs only whether the chat
  // has messages, never the messages themselves.
  if (st.route.family == providerroute::kFamilyACP) {
    VM_ASSIGN_OR_RETURN(bool has_messages, store.HasMessages(ctx, req.chat_id));
    st.first_message = !has_messages;
    return base::Ok();
  }
  const Steady::time_point t_first = Steady::now();
  // A second read, so a chat deleted since the first one is again reported as not found.
  VM_ASSIGN_OR_RETURN(Chat full, chatRead(store.GetChat(ctx, req.chat_id)));
  st.chat = std::move(full);
  st.first_message = st.chat.messages.empty();
  // Adds the two chat reads and leaves out the session read and the routing between them. If the
  // metadata arrives at 3 ms and the full read runs from 10 to 25 ms, the result is 3 + 15 = 18
  // ms.
  st.get_chat = (t_chat - st.t0) + (Steady::now() - t_first);
  return base::Ok();
}

base::Status ReplyRoutes::resolveReplyActor(const base::Context& ctx, const ReplyTurnRequest& req,
                                            ReplyStart& st) {
  // The turn lives under its own context: only the identity crosses over.
  st.turn_ctx = turnContextFromRequest(ctx);
  auto [actor, actor_st] = ActorFromContext(st.turn_ctx);
  if (!actor_st) return base::Fail(actor_st.error());
  st.actor = std::move(actor);
  // The run is checked against the actor's account and the loaded workspace and chat, so
  // loadReplyChat must have run.
  auto run = resolveScopedAgentRunID(ctx, o_.agent_runs, st.actor.account_id, st.workspace_id,
                                     st.chat.id, req.agent_run_id);
  if (!run) {
    // An unusable run id becomes the reply's own error, which is answered with 400. Other errors,
    // such as a failing store, keep their identity and are not blamed on the client.
    if (base::Is(run.error(), ErrAgentRunIDInvalid)) return base::Fail(ErrReplyAgentRunIDInvalid);
    return base::Fail(run.error());
  }
  // Later steps use the resolver's answer, not the text from the request.
  st.agent_run_id = *run;
  return base::Ok();
}

// Builds the message in memory and stores nothing yet. The turn id is still missing and is filled
// in by openReplyTurn.
base::Status ReplyRoutes::prepareUserMessage(const base::Context& ctx, const ReplyTurnRequest& req,
                                             ReplyStart& st) {
  const Steady::time_point t_attach = Steady::now();
  const AttachmentProcessor processor(o_.attachments.get(), o_.allow_host_path_attachments);
  VM_ASSIGN_OR_RETURN(st.prepared,
                      prepareAttachments(ctx, processor, req.chat_id, req.prompt, req.attachments));
  st.attachment_prepare = Steady::now() - t_attach;

  Message& user = st.user;
  // Each call makes a new id, so starting the same request twice gives two different messages.
  user.id = "msg_" + base::NewULID();
  user.role = "user";
  // The history keeps the prompt as the user sent it; the prepared prompt goes to the model task
  // alone.
  user.content = req.prompt;
  // Taken from the route, because the chat's own provider fields are not updated until
  // keepReplyProviderChoice.
  user.provider_type = st.route.family;
  user.provider_name = st.route.provider_id;
  user.created_at = Time(std::chrono::system_clock::now());
  // Copied and not moved, as the log attributes count the entries in st.prepared.Metadata later.
  user.attachments = st.prepared.Metadata;
  return base::Ok();
}

// The start command returns just a reference, so the live turn is fetched from the turn manager by
// its id. The message and the correlation id both need that turn, which is why they are completed
// here.
base::Status ReplyRoutes::openReplyTurn(const ReplyTurnRequest& req, ReplyStart& st) {
  if (!o_.turn_commands) return base::Fail(turncommands::ErrTurnsPortUnavailable);
  const Steady::time_point t_start = Steady::now();
  VM_ASSIGN_OR_RETURN(turncommands::TurnRef ref,
                      o_.turn_commands->StartTurn(st.turn_ctx, {.actor = st.actor,
                                                                .workspace_id = st.workspace_id,
                                                                .chat_id = req.chat_id,
                                                                .user_message = req.prompt,
                                                                .route = st.route}));
  st.turn = o_.turns ? o_.turns->GetTurn(ref.turn_id) : nullptr;
  if (!st.turn) return base::Fail(ErrChatTurnNotFound);
  // Must be set before storeAndEchoUserMessage, or the message would be stored without its link to
  // the turn.
  st.user.turn_id = st.turn->id;
  // A blank id is replaced by the turn's id. Trimming serves the test alone: "  " gives the turn
  // id, while " abc " is kept with its spaces.
  st.correlation_id =
      base::Trimmed(req.latency_correlation_id).empty() ? st.turn->id : req.latency_correlation_id;
  o_.handler->holdRuntimeTurnInterest(base::Context::Background(), *st.turn, st.chat);
  st.start_turn = Steady::now() - t_start;
  return base::Ok();
}

// Stores the new choice first and stops the old agent second, so a refused update leaves that
// agent running.
base::Status ReplyRoutes::keepReplyProviderChoice(const base::Context& ctx, ReplyStart& st) {
  // Keep the chat's provider choice; a refusal undoes the opened turn.
  const Steady::time_point t_persist = Steady::now();
  Chat& chat = st.chat;
  const providerroute::Decision& route = st.route;
  // Skips the write when nothing changed. An unset model equals an empty one: a chat with "p1" and
  // no model, routed to "p1" with an empty model, is not updated, while model "m2" causes a write.
  if (chat.provider_type != route.family || chat.provider_name != route.provider_id ||
      chat.model.value_or("") != route.model) {
    // An empty model is stored as no model, not as an empty string.
    std::optional<std::string> model;
    if (!route.model.empty()) model = route.model;
    if (auto up =
            o_.store->UpdateChatProvider(ctx, chat.id, route.family, route.provider_id, model);
        !up) {
      undoStartedTurn(st.turn, up.error());
      return base::Fail(up.error());
    }
    // Keeps the copy in memory in step with the store, as the task's snapshot is taken from it.
    chat.provider_type = route.family;
    chat.provider_name = route.provider_id;
    chat.model = model;
  }
  st.provider_persist = Steady::now() - t_persist;

  const Steady::time_point t_switch = Steady::now();
  // An agent is stopped when the chat leaves it. From ACP "a" to ACP "b" or to an LLM stops "a";
  // ACP "a" with just another model does not, and neither does a change from an LLM to an agent.
  if (st.stored_provider_type == providerroute::kFamilyACP &&
      (route.family != providerroute::kFamilyACP || route.provider_id != st.stored_provider_name)) {
    stopRunnerACPProcessForProviderSwitch(ctx, st.workspace_id, chat.id, st.stored_provider_name,
                                          route.provider_id);
  }
  st.provider_switch = Steady::now() - t_switch;
  return base::Ok();
}

// Shared by the route log line and the slow-echo warning. The total is passed in because the two
// are logged at different moments. The store and publish times are missing here, since the first
// of these lines is logged before they are measured.
std::vector<log::Attr> ReplyRoutes::replyStartAttrs(const ReplyTurnRequest& req,
                                                    const ReplyStart& st,
                                                    Steady::duration pre_echo) const {
  return {log::String("chat_id", st.chat.id),
          log::String("session_id", st.chat.session_id),
          log::String("workspace_id", st.workspace_id),
          log::String("turn_id", st.turn->id),
          log::String("latency_correlation_id", st.correlation_id),
          log::String("provider_type", st.route.family),
          log::String("provider_name", st.route.provider_id),
          log::String("model", st.route.model),
          log::String("pre_echo_duration", base::FormatDuration(pre_echo)),
          log::String("get_chat_duration", base::FormatDuration(st.get_chat)),
          log::String("get_session_duration", base::FormatDuration(st.get_session)),
          log::String("provider_switch_duration", base::FormatDuration(st.provider_switch)),
          log::String("provider_persist_duration", base::FormatDuration(st.provider_persist)),
          log::String("attachment_prepare_duration", base::FormatDuration(st.attachment_prepare)),
          log::String("start_turn_duration", base::FormatDuration(st.start_turn)),
          log::Int("history_message_count", static_cast<int64_t>(st.chat.messages.size())),
          log::Int("attachment_count", static_cast<int64_t>(st.prepared.Metadata.size())),
          log::Int("prompt_bytes", static_cast<int64_t>(req.prompt.size()))};
}

base::Status ReplyRoutes::storeAndEchoUserMessage(const base::Context& ctx,
                                                  const ReplyTurnRequest& req, ReplyStart& st) {
  const Chat& chat = st.chat;
  const Message& user = st.user;
  // The message is stored before it is echoed; a turn whose prompt the
  // history would not show is not run.
  const Steady::time_point t_add = Steady::now();
  // This goes to o_.messages, which is the chat store unless another message store was given.
  if (auto added = o_.messages->AddMessage(ctx, chat.id, user); !added) {
    logger_.Warn("failed to persist user message before turn echo",
                 {log::String("chat_id", chat.id), log::String("workspace_id", st.workspace_id),
                  log::String("turn_id", st.turn->id), log::String("message_id", user.id),
                  log::String("duration", base::FormatDuration(Steady::now() - t_add)),
                  log::Err(added.error())});
    // The turn records the plain error, while the caller gets it wrapped with the step's name.
    undoStartedTurn(st.turn, added.error());
    return base::Fail(base::Wrap(added.error(), "store user message"));
  }
  st.add_message = Steady::now() - t_add;

  const Steady::time_point t_publish = Steady::now();
  TurnEventWriter writer =
      o_.handler->newTurnEventWriter(*st.turn, st.agent_run_id, st.correlation_id);
  // A client following the stream shows the message with its files at once.
  Json echo = {{"id", user.id}, {"content", user.content}};
  // The key is left out when the message has no files, so a reader of the event must not expect an
  // empty list.
  if (!user.attachments.empty()) echo["attachments"] = user.attachments;
  // Sent as milliseconds since the Unix epoch.
  echo["created_at"] = base::UnixMilli(user.created_at.instant());
  base::Status echoed = writer.WriteEvent("user_message", echo);
  // A failed echo does not fail the start: the message is already stored, so the reply still runs.
  // The latency span carries the failure as its result.
  if (!echoed) {
    logger_.Warn("failed to publish user message turn event",
                 {log::String("chat_id", chat.id), log::String("workspace_id", st.workspace_id),
                  log::String("turn_id", st.turn->id), log::String("message_id", user.id),
                  log::Err(echoed.error())});
  }
  st.publish = Steady::now() - t_publish;
  reportPreEcho(ctx, req, st, echoed);
  return base::Ok();
}

// Logs a latency span for each start that reaches the echo, and a full warning for the slow ones.
// The total runs from the creation of st, so it also covers work between the timed steps.
void ReplyRoutes::reportPreEcho(const base::Context& ctx, const ReplyTurnRequest& req,
                                const ReplyStart& st, const base::Status& echoed) const {
  const Steady::duration pre_echo = Steady::now() - st.t0;
  observability::LogLatencySpan(
      ctx, logger_,
      {.correlation_id = st.correlation_id,
       .component = "server.reply",
       .span = "server.reply.pre_echo",
       .duration = pre_echo,
       .threshold = kPreEchoThreshold,
       .result = echoed ? "ok" : "error",
       .owner = "velmora",
       .impact = "velmora_added_delay",
       .attrs = {{"chat_id", st.chat.id},
                 {"workspace_id", st.workspace_id},
                 {"turn_id", st.turn->id},
                 {"provider_type", st.route.family},
                 {"provider_name", st.route.provider_id},
                 {"get_chat_duration_ms", ms(st.get_chat)},
                 {"get_session_duration_ms", ms(st.get_session)},
                 {"provider_switch_duration_ms", ms(st.provider_switch)},
                 {"provider_persist_duration_ms", ms(st.provider_persist)},
                 {"attachment_prepare_duration_ms", ms(st.attachment_prepare)},
                 {"start_turn_duration_ms", ms(st.start_turn)},
                 {"add_message_duration_ms", ms(st.add_message)},
                 {"publish_user_message_duration_ms", ms(st.publish)},
                 {"history_message_count", static_cast<int64_t>(st.chat.messages.size())},
                 {"attachment_count", static_cast<int64_t>(st.prepared.Metadata.size())},
                 {"prompt_bytes", static_cast<int64_t>(req.prompt.size())}}});
  // The limit itself counts as slow: 200 ms and 250 ms both warn, while 120 ms leaves just the
  // span.
  if (pre_echo >= kPreEchoThreshold) {
    std::vector<log::Attr> attrs = replyStartAttrs(req, st, pre_echo);
    // These exist once the message is stored and echoed, so replyStartAttrs can't supply them.
    attrs.push_back(log::String("message_id", st.user.id));
    attrs.push_back(log::String("add_message_duration", base::FormatDuration(st.add_message)));
    attrs.push_back(log::String("publish_user_message_duration", base::FormatDuration(st.publish)));
    logger_.Warn("slow user message echo path", attrs);
  }
}

// Follow-up work that can't fail the start: the turn is open and its message stored by now.
void ReplyRoutes::afterUserMessageEcho(const base::Context& ctx, const ReplyTurnRequest& req,
                                       const ReplyStart& st) {
  if (o_.audit) {
    // The audit entry gets the prompt's size in bytes and not its text.
    o_.audit->LogMessageSend(ctx, {.workspace_id = st.workspace_id, .chat_id = st.chat.id}, "user",
                             static_cast<int64_t>(req.prompt.size()));
  }
  // The flag dates from before this message was stored. Asking the store again here would find the
  // new message, and no chat would get its first title.
  if (!st.first_message) return;
  const std::string title = generateChatTitle(req.prompt);
  // The background context keeps the title write going if the request is cancelled at this point.
  if (auto up = o_.store->UpdateChatTitle(base::Context::Background(), st.chat.id, title); !up) {
    logger_.Warn("failed to set initial chat title",
                 {log::String("chat_id", st.chat.id), log::Err(up.error())});
  }
  (void)o_.turns->PublishEvent(st.turn->id, "title_update", Json{{"title", title}});
}

// Unlike loadReplyChat, this treats an unreadable session or a blank workspace as an error,
// because StartThreadTurn needs a workspace id for the command's input.
base::Result<std::string> ReplyRoutes::workspaceIDOfChat(const base::Context& ctx,
                                                         const std::string& chat_id) {
  VM_ASSIGN_OR_RETURN(ChatMeta chat, chatRead(o_.store->GetChatMeta(ctx, chat_id)));
  VM_ASSIGN_OR_RETURN(Session session, o_.store->GetSession(ctx, chat.session_id));
  std::string ws = base::Trimmed(session.workspace_id);
  if (ws.empty()) return base::Fail(turncontract::ErrMissingWorkspaceID);
  return ws;
}

// Returns the response and the error side by side, as a failed start may still have a command id
// the caller needs.
StartThreadTurnResult ReplyRoutes::StartThreadTurn(const base::Context& ctx,
                                                   const StartThreadTurnInput& in) {
  StartThreadTurnResult out;
  // HandleCreateTurn passes no workspace, so its requests take the lookup through the chat.
  std::string ws = base::Trimmed(in.workspace_id);
  if (ws.empty()) {
    auto got = workspaceIDOfChat(ctx, in.chat_id);
    if (!got) {
      // The one early exit: no command exists yet, so the response stays unset.
      out.error = got.error();
      return out;
    }
    ws = *got;
  }
  // The command payload holds trimmed names and the number of attachments, while the request
  // carries the full input as sent. The idempotency key doubles as the correlation id; if it is
  // empty, openReplyTurn falls back to the turn's id.
  RuntimeTurnStartInput input{.actor = in.actor,
                              .workspace_id = ws,
                              .chat_id = in.chat_id,
                              .idempotency_key = in.idempotency_key,
                              .payload = runtimeTurnStartCommandPayload(
                                  base::Trimmed(in.model), base::Trimmed(in.provider),
                                  in.attachments.size(), base::Trimmed(in.agent_run_id)),
                              .request = {.chat_id = in.chat_id,
                                          .prompt = in.prompt,
                                          .model = in.model,
                                          .provider = in.provider,
                                          .attachments = in.attachments,
                                          .agent_run_id = in.agent_run_id,
                                          .latency_correlation_id = in.idempotency_key}};
  auto start = [this](const base::Context& c, const ReplyTurnRequest& r) {
    return startReplyTurn(c, r);
  };
  RuntimeTurnStartOutcome result;
  // The command service gets the start as a callback. Without the service the turn is started
  // directly, so there is no command id and the idempotency key does nothing beyond correlation.
  if (o_.commands) {
    result = o_.commands->executeRuntimeTurnStartCommand(ctx, input, start);
  } else {
    auto turn = start(ctx, input.request);
    if (turn) {
      result.turn = *turn;
    } else {
      result.error = turn.error();
    }
  }
  // Filled in on failure too, so that the error answer can name the command.
  CreateTurnResponse resp;
  if (result.handle) resp.runtime_command_id = result.handle->command_id;
  if (result.turn) {
    resp.info = result.turn->Info();
  } else if (!result.earlier_turn_id.empty()) {
    // With no live turn at hand, an earlier turn is reported by its id alone and the other fields
    // keep their defaults.
    resp.info.turn_id = result.earlier_turn_id;
  }
  out.response = resp;
  if (result.error) out.error = *result.error;
  return out;
}

// Maps an error to its HTTP answer, first match wins. Both routes use it, so a new error from a
// start step needs a branch here unless 500 is the right answer.
void ReplyRoutes::writeStartThreadTurnError(http::ResponseWriter& w, const std::string& chat_id,
                                            const std::string& command_id, const base::Error& err) {
  if (base::Is(err, ErrChatNotFound)) return writeError(w, 404, "chat not found");
  if (base::Is(err, ErrAttachmentClient)) return writeError(w, 400, err.message());
  if (isProviderPolicyClientError(err)) return writeError(w, 400, "invalid provider");
  if (base::Is(err, ErrChatAlreadyHasActiveTurn)) {
    Json body;
    // Looked up after the conflict was found, so the busy turn may have ended in the meantime and
    // the body may describe none.
    ChatTurnActiveInfo active = o_.turns ? o_.turns->GetActiveTurn(chat_id) : ChatTurnActiveInfo{};
    body["active_turn"] = ChatTurnActiveInfoToJSON(active);
    body["error"] = "chat is busy - please wait for the current response to complete";
    return writeJSON(w, 409, body);
  }
  // Matched by its text, so rewording that message where it is made would turn this 401 into a
  // 500.
  if (err.message() == "missing request identity") {
    return writeError(w, 401, "authentication required");
  }
  // Concerns starts made through the command service; HandleReply passes an empty command id.
  if (base::Is(err, ErrRuntimeCommandAlreadyTerminal)) {
    return writeRuntimeCommandTerminalConflict(w, command_id);
  }
  if (base::Is(err, ErrReplyAgentRunIDInvalid)) return writeError(w, 400, "invalid agent_run_id");
  if (base::Is(err, turncontract::ErrMissingWorkspaceID) ||
      base::Is(err, turncontract::ErrMissingChatID) ||
      base::Is(err, turncontract::ErrMissingUserMessage)) {
    return writeError(w, 400, err.message());
  }
  writeError(w, 500, err.message());
}

// Starts a turn and answers with JSON at once, leaving the client to follow the turn separately.
// The body is checked before the chat is authorized, so a malformed request is refused without
// that lookup.
void ReplyRoutes::HandleCreateTurn(http::ResponseWriter& w, http::Request& r) {
  const std::string chat_id = r.PathValue("id");
  if (chat_id.empty()) return writeError(w, 400, "chat_id is required");
  auto body = decodeTurnBody(r.body);
  if (!body) return writeError(w, 400, "invalid request body");
  if (body->prompt.empty()) return writeError(w, 400, "prompt is required");
  if (!chatAllowed(w, r, chat_id)) return;
  auto [actor, actor_st] = ActorFromContext(r.context);
  if (!actor_st) return writeError(w, 401, "authentication required");
  // A start, once accepted, runs to its end even when the client hangs up:
  // half a start would leave the command claimed for ever.
  const base::Context ctx = r.context.WithoutCancel();
  StartThreadTurnResult res = StartThreadTurn(
      ctx, {.actor = actor,
            .chat_id = chat_id,
            .prompt = body->prompt,
            .model = body->model,
            .provider = body->provider,
            .attachments = body->attachments,
            .agent_run_id = body->agent_run_id,
            .idempotency_key = runtimeCommandIdempotencyKey(r, body->idempotency_key)});
  // The response is missing when the workspace lookup failed before a command was made.
  const std::string command_id = res.response ? res.response->runtime_command_id : "";
  if (res.error) return writeStartThreadTurnError(w, chat_id, command_id, *res.error);
  // Safe to dereference because StartThreadTurn leaves the response unset just when it also sets
  // an error.
  const CreateTurnResponse& resp = *res.response;
  // A command without a known turn is answered with 202. Command "c1" with no turn id gives 202;
  // with a turn id, live or earlier, it gives 201.
  const bool pending = !resp.info.active && resp.info.turn_id.empty() && !command_id.empty();
  writeJSON(w, pending ? 202 : 201, CreateTurnResponseToJSON(resp));
}

// Starts a turn and streams its events on the same connection. Whatever can be refused without a
// turn, such as a wrong Accept header or a writer that can't stream, is checked first, so that no
// reply runs for a client unable to read it.
void ReplyRoutes::HandleReply(http::ResponseWriter& w, http::Request& r) {
  auto body = decodeTurnBody(r.body);
  if (!body) return writeError(w, 400, "invalid request body");
  if (body->chat_id.empty()) return writeError(w, 400, "chat_id is required");
  if (body->prompt.empty()) return writeError(w, 400, "prompt is required");
  if (!chatAllowed(w, r, body->chat_id)) return;
  if (!acceptsEventStream(r)) return writeError(w, 400, "Accept: text/event-stream required");
  auto sse = NewSSEWriter(w);
  if (!sse) return writeError(w, 500, "streaming not supported");
  sse->SetHeaders();

  // The start runs under the request's own context, not a detached one as in HandleCreateTurn. The
  // reply task does not receive that context.
  auto turn = startReplyTurn(r.context, {.chat_id = body->chat_id,
                                         .prompt = body->prompt,
                                         .model = body->model,
                                         .provider = body->provider,
                                         .attachments = body->attachments,
                                         .agent_run_id = body->agent_run_id});
  if (!turn) {
    // Nothing was sent yet: the error keeps its own status and JSON type.
    w.Header().Set("Content-Type", "application/json");
    return writeStartThreadTurnError(w, body->chat_id, "", turn.error());
  }
  // The start has already published user_message by now, so the stream is asked for from sequence
  // 0 to include it.
  auto sub = o_.turns->Attach(body->chat_id, (*turn)->id, 0);
  // The reply task is already under way, so the turn is cancelled and not merely left behind.
  if (!sub) {
    (void)o_.handler->cancelRuntimeTurn(base::Context::Background(), (*turn)->id, "attach_failed");
    w.Header().Set("Content-Type", "application/json");
    return writeError(w, 500, "failed to attach stream");
  }
  // A peer that vanished without closing ends its stream through the
  // probes instead of holding the subscription for ever.
  if (http::KeepAliveSetter* k = w.Capabilities().keep_alive) {
    // A refusal is just logged, since the stream works without the probes.
    if (auto st = k->EnableTCPKeepAlive(http::TCPKeepAlive{}); !st) {
      logger_.Debug("event stream keep-alive not set", {log::Err(st.error())});
    }
  }
  // Needs a name so that it lives through the streaming call below; an unnamed temporary would be
  // destroyed at the end of this line. It is declared after sub and so destroyed before it.
  CutOffOnDrop cut(w, sub->on_drop);
  (void)TurnRouteHandler::streamTurnEventsToSSEAfterSeq(r.context, *sse, *sub, 0);
  // Reached however the streaming ended. It gives up this subscription and does not cancel the
  // turn, so the reply goes on after the client leaves.
  sub->Detach();
}

}  // namespace velmora::api
