// ReplyRoutes: where a user message becomes a running turn. It serves
// POST "/api/chats/{id}/turns" (durable: recorded as a "thread.turn.start"
// command when an idempotency key is sent, answered with the turn's info)
// and POST "/api/reply" (the turn's events as server-sent events on the same
// response), and runs each started turn's task on its own thread.
//
//   auto routes = std::make_shared<ReplyRoutes>(ReplyRoutesOptions{
//       .handler = reply_handler, .store = store, .authorizer = authz, ...});
//   handlers["ReplyHandler.HandleCreateTurn"] = routes->Handler(&ReplyRoutes::HandleCreateTurn);
//   ...
//   routes->Close();  // at shutdown, after the turns were cancelled
//
// startReplyTurn reads the chat and its session, routes the provider, opens
// the turn (one running turn per chat: "chat already has an active turn"),
// holds the worktree watch, stores the provider choice, stores and echoes
// the user message and starts the turn's task. The turn runs under a context
// of its own that carries only the caller's identity, so a client hanging up
// never cancels it. A message that cannot be stored fails the start and the
// turn it opened: a turn whose prompt history will not show is not run.
//
// Thread-safety: thread-safe; each request runs on its own thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/audit_logger.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/attachment_records.h"
#include "api/store/store.h"
#include "api/turns/events/attachment_processor.h"
#include "api/turns/events/chat_turn_manager.h"
#include "api/turns/reply_handler.h"
#include "api/turns/runtime_turn_commands.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/response_writer.h"
#include "base/log/log.h"
#include "base/task.h"
#include "control/providerpolicy/service.h"
#include "control/turncommands/service.h"
#include "domain/actordomain/actor.h"
#include "domain/providerroute/decision.h"
#include "execprovider/interfaces.h"

namespace velmora::api {

inline const base::Error ErrUnsupportedProviderFamily =
    base::Error::New("unsupported provider family");
inline const base::Error ErrReplyAgentRunIDInvalid = base::Error::New("reply agent_run_id invalid");

// The in-process input of StartThreadTurn.
struct StartThreadTurnInput {
  actordomain::Actor actor;
  std::string workspace_id;  // may be blank: the chat's session's
  std::string chat_id;
  std::string prompt;
  std::string model;
  std::string provider;
  std::vector<std::string> attachments;  // each attachment input as JSON text
  std::string agent_run_id;
  std::string idempotency_key;
};

// The answer of a create-turn request: the turn's active info and the
// command id.
struct CreateTurnResponse {
  ChatTurnActiveInfo info;
  std::string runtime_command_id;
};

struct StartThreadTurnResult {
  std::optional<CreateTurnResponse> response;
  std::optional<base::Error> error;
};

// {"active",...,"started_at",...,"runtime_command_id"}.
nlohmann::ordered_json CreateTurnResponseToJSON(const CreateTurnResponse& r);

// True for the provider policy's errors a client caused.
bool isProviderPolicyClientError(const base::Error& err);

struct ReplyRoutesOptions {
  std::shared_ptr<ReplyHandler> handler;  // required: runs the turns
  std::shared_ptr<api::Store> store;
  MessageStore* messages = nullptr;  // where user messages go; the store when null
  std::shared_ptr<const WorkspaceAuthorizer> authorizer;  // none: every request is refused
  std::shared_ptr<ChatTurnManager> turns;                 // the handler's
  std::shared_ptr<const turncommands::Service> turn_commands;
  std::shared_ptr<RuntimeTurnCommands> commands;
  std::shared_ptr<const providerpolicy::Service> provider_policy;  // none: requested ids unknown
  std::shared_ptr<execprovider::ExecutionProvider> execution;      // agent process stops
  std::shared_ptr<AuditLogger> audit;                              // optional
  std::optional<log::Logger> logger;
  // Where uploaded attachments are found; none: every attachment is refused.
  std::shared_ptr<AttachmentArtifactResolver> attachments;
  // Whether an attachment may name a host path instead of an upload.
  bool allow_host_path_attachments = false;
  // Publishes a chat's agent-session state: after a provider switch stopped
  // the chat's agent, clients learn it is gone. None: not published.
  std::function<void(const base::Context&, const runnerproto::ACPSessionStateSnapshot&)>
      publish_session_state;
  // The store's agent runs (StorePorts), against which a turn's agent run is
  // checked; none: every named agent run is refused.
  persistence::AgentRunRepository* agent_runs = nullptr;
};

class ReplyRoutes : public std::enable_shared_from_this<ReplyRoutes> {
 public:
  explicit ReplyRoutes(ReplyRoutesOptions options);
  ~ReplyRoutes();

  // POST "/api/chats/{id}/turns".
  void HandleCreateTurn(http::ResponseWriter& w, http::Request& r);
  // POST "/api/reply".
  void HandleReply(http::ResponseWriter& w, http::Request& r);

  http::Handler Handler(void (ReplyRoutes::*method)(http::ResponseWriter&, http::Request&));

  // Turns one user message into a running turn; see the file comment.
  base::Result<std::shared_ptr<ChatTurn>> startReplyTurn(const base::Context& ctx,
                                                         const ReplyTurnRequest& request);

  // The durable start behind the create-turn route.
  StartThreadTurnResult StartThreadTurn(const base::Context& ctx, const StartThreadTurnInput& in);

  // Waits for the turn tasks; call after the running turns were cancelled.
  void Close();

 private:
  base::Result<providerroute::Decision> resolveReplyProvider(const base::Context& ctx,
                                                             const ChatMeta& chat,
                                                             const ReplyTurnRequest& request);
  base::Result<std::string> workspaceIDOfChat(const base::Context& ctx, const std::string& chat_id);
  void stopRunnerACPProcessForProviderSwitch(const base::Context& ctx,
                                             const std::string& workspace_id,
                                             const std::string& chat_id,
                                             const std::string& previous_provider,
                                             const std::string& requested_provider);
  // The steps of startReplyTurn, in order: the chat, its session and the
  // provider route; the caller and the agent run; the attachments and the
  // user message; the open turn; the chat's provider choice; the stored and
  // echoed user message with its latency report; the audit record and the
  // first title.
  struct ReplyStart;
  base::Status loadReplyChat(const base::Context& ctx, const ReplyTurnRequest& req, ReplyStart& st);
  base::Status resolveReplyActor(const base::Context& ctx, const ReplyTurnRequest& req,
                                 ReplyStart& st);
  base::Status prepareUserMessage(const base::Context& ctx, const ReplyTurnRequest& req,
                                  ReplyStart& st);
  base::Status openReplyTurn(const ReplyTurnRequest& req, ReplyStart& st);
  base::Status keepReplyProviderChoice(const base::Context& ctx, ReplyStart& st);
  base::Status storeAndEchoUserMessage(const base::Context& ctx, const ReplyTurnRequest& req,
                                       ReplyStart& st);
  void reportPreEcho(const base::Context& ctx, const ReplyTurnRequest& req, const ReplyStart& st,
                     const base::Status& echoed) const;
  void afterUserMessageEcho(const base::Context& ctx, const ReplyTurnRequest& req,
                            const ReplyStart& st);
  std::vector<log::Attr> replyStartAttrs(const ReplyTurnRequest& req, const ReplyStart& st,
                                         std::chrono::steady_clock::duration pre_echo) const;
  // Fails a turn opened by a start that then failed, so nothing waits on it.
  void undoStartedTurn(const std::shared_ptr<ChatTurn>& turn, const base::Error& err);
  // The answer of a failed start; `command_id` for the terminal conflict.
  void writeStartThreadTurnError(http::ResponseWriter& w, const std::string& chat_id,
                                 const std::string& command_id, const base::Error& err);
  bool chatAllowed(http::ResponseWriter& w, const http::Request& r, const std::string& chat_id);

  ReplyRoutesOptions o_;
  log::Logger logger_;
  base::TaskGroup tasks_;
};

}  // namespace velmora::api
