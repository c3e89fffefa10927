/*
 * Runs one of a fixed list of tools for a runner's turn and turns the outcome into a reply. Admit
 * looks at the request alone; Handle applies it again, then reads the turn's chat, builds an
 * executor for it and runs the tool under an identity taken from the turn. Failures up to that
 * point are errors of the call, while a failure of the tool travels inside a successful reply. A
 * set_thread_title that succeeds goes on to publishTitleUpdate, which parses the same input again
 * and can no longer change the reply.
 */
#include "api/gateway/runner_tool_execute.h"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/serving/request_identity.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/chat_context.h"
#include "velmoratools/inputs.h"

namespace velmora::api {

namespace {
// The size is part of the type and must match the number of names: one name too many does not
// compile, and one too few leaves an empty entry that a blank name would match.
constexpr std::array<std::string_view, 8> kExecutableTools = {
    "set_thread_title", "velmora_AskUserQuestion", "read_thread",       "list_threads",
    "list_projects",    "add_thread_tag",          "remove_thread_tag", "list_workspace_tags"};
}  // namespace

bool IsRunnerCallbackExecutableTool(std::string_view name) {
  // Only the surrounding space is forgiven: "  read_thread\t" matches, while a different case or a
  // longer name does not.
  const std::string_view trimmed = base::TrimSpace(name);
  for (std::string_view t : kExecutableTools) {
    if (t == trimmed) return true;
  }
  return false;
}

std::shared_ptr<GatewayToolExecuteService> NewRunnerToolExecuteCallbackService(
    RunnerToolExecuteOptions options) {
  return std::make_shared<GatewayToolExecuteService>(std::move(options));
}

base::Status GatewayToolExecuteService::Admit(const runnerproto::ToolExecuteRequest& req) {
  if (req.chat_id.empty()) {
    return base::Fail(base::Error::New("runner callback: tool/execute requires chat_id"));
  }
  if (req.tool_name.empty()) {
    return base::Fail(base::Error::New("runner callback: tool/execute requires tool_name"));
  }
  // A name made only of spaces passes the empty check above and is refused here, quoted as "".
  if (!IsRunnerCallbackExecutableTool(req.tool_name)) {
    return base::Fail(
        base::Errorf("runner callback: tool {} is not executable on the Engine callback",
                     base::Quote(base::TrimSpace(req.tool_name))));
  }
  return base::Ok();
}

base::Result<runnerproto::ToolExecuteResult> GatewayToolExecuteService::Handle(
    const base::Context& ctx, const RunnerCallbackCall& call,
    const runnerproto::ToolExecuteRequest& req) {
  // The wiring is checked before the request, so a service without its ports reports that whatever
  // was asked.
  if (!call.ports.chats) {
    return base::Fail(base::Error::New("runner callback: chat reader is not configured"));
  }
  if (!o_.tool_environment) {
    return base::Fail(
        base::Error::New("runner callback: tool environment builder is not configured"));
  }
  if (auto st = Admit(req); !st) return base::Fail(st.error());
  // Trimmed once for both uses below: the executor's lookup and the comparison with
  // set_thread_title.
  const std::string tool = base::Trimmed(req.tool_name);
  const persistence::RuntimeTurn& turn = call.turn;

  // The chat comes from the turn, not from the request, whose chat_id is only checked for being
  // present here.
  auto chat = call.ports.chats->GetChat(ctx, turn.chat_id);
  if (!chat) {
    return base::Fail(
        base::Wrap(chat.error(), "runner callback: get chat {}", base::Quote(turn.chat_id)));
  }
  auto executor = o_.tool_environment(ctx, *chat);
  if (!executor) {
    return base::Fail(base::Wrap(executor.error(),
                                 "runner callback: build tool environment for chat {}",
                                 base::Quote(turn.chat_id)));
  }
  if (!*executor) {
    return base::Fail(base::Errorf("runner callback: no tool executor available for chat {}",
                                   base::Quote(turn.chat_id)));
  }

  // The tools' own checks see the turn's account acting in its workspace.
  base::Context tool_ctx = WithRequestIdentity(
      mcp::WithChatID(ctx, turn.chat_id),
      std::make_shared<const RequestIdentity>(RequestIdentity{.account_id = turn.account_id,
                                                              .auth_mode = "mcp_token",
                                                              .workspace_id = turn.workspace_id}));
  const std::string input = req.tool_input.text;
  auto ran = (*executor)->Execute(tool_ctx, tool, input);
  // Returning here also keeps a failed rename from publishing a title event.
  if (!ran) return runnerproto::ToolExecuteResult{.error = ran.error().message()};
  if (tool == "set_thread_title") publishTitleUpdate(ctx, turn, input);
  return runnerproto::ToolExecuteResult{.result = std::move(*ran)};
}

void GatewayToolExecuteService::publishTitleUpdate(const base::Context& ctx,
                                                   const persistence::RuntimeTurn& turn,
                                                   const std::string& tool_input) {
  if (!o_.workspace_events) return;
  // Empty input is parsed as an empty object. Input that does not parse ends the matter without an
  // event, since the tool has already run.
  auto in = velmoratools::ParseSetChatTitleInputFull(tool_input.empty() ? "{}" : tool_input);
  if (!in) return;
  std::string target = turn.chat_id;
  if (!in->thread_id.empty() && in->thread_id != turn.chat_id) {
    // Only a thread of the turn's own workspace: an input naming any other
    // chat must not put events on that chat's stream.
    if (!o_.chat_workspace) return;
    auto ws = o_.chat_workspace(ctx, in->thread_id);
    // A failed lookup and a foreign workspace end the same way, with no event. This check covers
    // the event only; the tool ran before it.
    if (!ws || *ws != turn.workspace_id) return;
    target = in->thread_id;
  }
  (void)o_.workspace_events->PublishChatEvent(
      turn.workspace_id, target, "title_update",
      nlohmann::ordered_json{{"title", in->title},
                             {"source", "set_chat_title"},
                             {"provider_type", "llm"},
                             {"tool_name", "set_thread_title"}});
}

}  // namespace velmora::api
