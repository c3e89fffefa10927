/*
 * Lets a tool call put questions to a person in a chat and block until they are answered over
 * HTTP. The tool handler registers a pending request, publishes an event for it and waits on that
 * request's channel, while the HTTP handler looks the request up by id, checks the caller's access
 * to the chat and sends the answer into the same channel. Both sides share one mutex-guarded
 * registry. Whichever of answer, cancellation or timeout takes an entry out of it first ends the
 * request, so one request takes at most one answer.
 */
#include "api/tools/tool_requests.h"

#include <utility>

#include "api/serving/json_writer.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/wait_limit.h"
#include "mcp/chat_context.h"
#include "velmoratools/definitions.h"

namespace velmora::api {

namespace {
using OJ = nlohmann::ordered_json;
}  // namespace

// Needs two lookups, because the chat's metadata gives only the session and the session holds the
// workspace. Each error is wrapped with the id that failed, so a caller can tell which step broke.
base::Result<std::string> workspaceIDForChat(const base::Context& ctx, api::Store& store,
                                             const std::string& chat_id) {
  auto meta = store.GetChatMeta(ctx, chat_id);
  if (!meta) return base::Fail(base::Wrap(meta.error(), "get chat {}", base::Quote(chat_id)));
  auto session = store.GetSession(ctx, meta->session_id);
  if (!session) {
    return base::Fail(base::Wrap(session.error(), "get session {}", base::Quote(meta->session_id)));
  }
  return session->workspace_id;
}

// Leaves out empty optional fields instead of sending empty strings or arrays, so readers must
// treat them as possibly absent. The ordered JSON type keeps keys in the order they are added
// here.
OJ ToJSON(const ToolRequestEventData& d) {
  OJ out = {{"request_id", d.request_id}};
  if (!d.tool_call_id.empty()) out["tool_call_id"] = d.tool_call_id;
  out["tool_type"] = d.tool_type;
  out["title"] = d.title;
  if (!d.message.empty()) out["message"] = d.message;
  if (!d.options.empty()) {
    OJ options = OJ::array();
    for (const ToolRequestOption& o : d.options) {
      OJ opt = {{"id", o.id}, {"label", o.label}};
      if (!o.description.empty()) opt["description"] = o.description;
      options.push_back(std::move(opt));
    }
    out["options"] = std::move(options);
  }
  // Written even when it is 0, which stands for a wait without a limit.
  out["timeout_seconds"] = d.timeout_seconds;
  return out;
}

void ToolRequestRegistry::Register(std::shared_ptr<PendingToolRequest> request) {
  std::lock_guard lock(mu_);
  // std::move is only a cast here, so the id is read before the assignment empties the pointer.
  // Registering an id that is already present replaces the earlier entry.
  requests_[request->id] = std::move(request);
}

// Leaves the entry in place. The shared pointer stays usable after another thread removes the
// request, but holding it does not mean the request is still open.
std::shared_ptr<PendingToolRequest> ToolRequestRegistry::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : it->second;
}

// Removing the entry under the lock is what claims the request: of two concurrent answers to one
// id, the first gets true and the second finds nothing and gets false. The send happens after the
// lock is released, so other registry calls don't wait on the channel.
bool ToolRequestRegistry::Respond(const std::string& id, ToolResponseRequest response) {
  std::shared_ptr<PendingToolRequest> req;
  {
    std::lock_guard lock(mu_);
    auto it = requests_.find(id);
    if (it == requests_.end()) return false;
    req = std::move(it->second);
    requests_.erase(it);
  }
  (void)req->response_chan->TrySend(std::move(response));
  return true;
}

// Does nothing for an unknown id, so it can run after Respond or Cleanup has already taken the
// entry.
void ToolRequestRegistry::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  requests_.erase(id);
}

// Ends the chat's open requests by closing their channels, which wakes each waiter with
// ErrChannelClosed. An entry claimed by Respond is no longer in the map, so its channel is not
// closed here.
void ToolRequestRegistry::Cleanup(const std::string& chat_id) {
  std::vector<std::shared_ptr<PendingToolRequest>> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (it->second->chat_id == chat_id) {
        ended.push_back(std::move(it->second));
        // erase returns the next valid iterator, so the loop must not also advance on this branch.
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& req : ended) req->response_chan->Close();
}

size_t ToolRequestRegistry::Size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::shared_ptr<ToolRequestRegistry> NewToolRequestRegistry() {
  return std::make_shared<ToolRequestRegistry>();
}

// Matches by substring, without regard to ASCII case, and the first hit wins: names in the order
// given, then table rows from top to bottom. Blank names are skipped, and "other" is returned when
// nothing matches.
std::string toolPolicyKindForName(std::initializer_list<std::string_view> names) {
  // Row order matters. "remove_file" also contains "move", and gives "delete" only because that
  // row is tested before "move". Likewise "edit_command" gives "edit", not "execute".
  static const std::vector<std::pair<std::vector<std::string_view>, const char*>> kTests = {
      {{"delete", "remove"}, "delete"},
      {{"move", "rename"}, "move"},
      {{"edit", "write", "diff", "patch"}, "edit"},
      {{"execute", "command", "terminal", "bash"}, "execute"},
      {{"search", "find"}, "search"},
      {{"fetch", "http", "web"}, "fetch"},
      {{"think", "reason"}, "think"},
      {{"read", "list"}, "read"}};
  for (std::string_view raw : names) {
    const std::string name = base::ToLowerASCII(base::TrimSpace(raw));
    if (name.empty()) continue;
    for (const auto& [words, kind] : kTests) {
      for (std::string_view word : words) {
        if (name.find(word) != std::string::npos) return kind;
      }
    }
  }
  return "other";
}

// The fallback replaces the name only when the tool type is blank, yet both take part in choosing
// the kind. With "custom" and "read_file", the policy is looked up under "custom" with the kind
// "read".
base::Result<toolpolicy::Decision> resolveFrontendToolPolicy(std::string_view tool_type,
                                                             std::string_view fallback_name) {
  std::string name = base::Trimmed(tool_type);
  if (name.empty()) name = base::Trimmed(fallback_name);
  return toolpolicy::ResolveToolPolicy(name, "", "frontend",
                                       toolPolicyKindForName({tool_type, fallback_name}));
}

namespace {

// Best effort: a missing hub or id skips the event, and a publishing error is dropped, so callers
// carry on either way.
void publishResolved(WorkspaceEventHub* hub, const std::string& workspace_id,
                     const std::string& chat_id, const std::string& request_id) {
  if (hub == nullptr || workspace_id.empty() || chat_id.empty() || request_id.empty()) return;
  (void)hub->PublishChatEvent(workspace_id, chat_id, "tool_request_resolved",
                              OJ{{"request_id", request_id}});
}

}  // namespace

// Asks one question and blocks the calling thread until an answer, a timeout, a closed channel or
// the end of the context. On success it publishes no resolved event itself, since
// HandleToolResponse does that after delivering the answer.
base::Result<AskUserQuestionAnswer> askUserQuestionOnce(
    const base::Context& ctx, const std::string& workspace_id, const std::string& chat_id,
    const velmoratools::AskUserQuestion& question, std::chrono::seconds timeout,
    ToolRequestRegistry& requests, WorkspaceEventHub& hub) {
  // Zero waits without a limit, and so does a limit past a year: in clock
  // units it would wrap to a wait that ends at once.
  if (!base::WaitLimitFromSeconds(timeout.count())) timeout = std::chrono::seconds(0);
  auto policy = resolveFrontendToolPolicy(kAskUserQuestionToolName, kAskUserQuestionToolName);
  if (!policy) return base::Fail(policy.error());
  auto req = std::make_shared<PendingToolRequest>();
  req->id = "req_" + base::NewUUIDv4();
  req->chat_id = chat_id;
  req->tool_type = kAskUserQuestionToolName;
  req->policy = *policy;
  req->payload.request_id = req->id;
  req->payload.tool_type = kAskUserQuestionToolName;
  req->payload.title = question.question;
  req->payload.message = question.header;
  for (const auto& o : question.options) {
    req->payload.options.push_back({.id = o.id, .label = o.label, .description = o.description});
  }
  req->payload.timeout_seconds = timeout.count();
  // Room for one response lets an answer that arrives before Receive starts wait in the channel
  // instead of being lost.
  req->response_chan = std::make_shared<base::Channel<ToolResponseRequest>>(1);
  req->created_at = std::chrono::system_clock::now();
  req->timeout = timeout;
  // Must come before the event is published: a client may answer as soon as it sees the event, and
  // would get a 404 if the id were not registered yet.
  requests.Register(req);
  // Covers every return below, including a failed publish, so no abandoned entry stays answerable.
  // The id is captured by value.
  base::ScopeExit remove([&requests, id = req->id] { requests.Delete(id); });

  if (auto ev = hub.PublishChatEvent(workspace_id, chat_id, "tool_request", ToJSON(req->payload));
      !ev) {
    return base::Fail(base::Wrap(ev.error(), "publish {} request", kAskUserQuestionToolName));
  }
  // With no positive timeout, only the context or the channel can end the wait.
  auto got = timeout.count() > 0 ? req->response_chan->Receive(ctx, timeout)
                                 : req->response_chan->Receive(ctx);
  if (!got) {
    if (base::Is(got.error(), base::ErrTimeout)) {
      // Nobody answered, so the HTTP handler will not announce the end of this request; it has to
      // be done here.
      publishResolved(&hub, workspace_id, chat_id, req->id);
      return base::Fail(base::Errorf("{} request timed out", kAskUserQuestionToolName));
    }
    if (base::Is(got.error(), base::ErrChannelClosed)) {
      // The chat's turn was cancelled: say so rather than blame the answer.
      return base::Fail(ErrToolRequestCancelled);
    }
    publishResolved(&hub, workspace_id, chat_id, req->id);
    return base::Fail(got.error());
  }
  const ToolResponseRequest& response = *got;
  // Typed text takes priority over a selected option. Text that is blank after trimming is
  // ignored, and the choice falls through to the option ids below.
  if (response.form_data.is_object()) {
    auto it = response.form_data.find("custom_answer");
    if (it != response.form_data.end() && it->is_string()) {
      std::string custom = base::Trimmed(it->get<std::string>());
      if (!custom.empty()) {
        return AskUserQuestionAnswer{
            .option_id = "other", .label = "Other", .custom_answer = std::move(custom)};
      }
    }
  }
  for (const auto& o : question.options) {
    if (o.id == response.selected_option) {
      return AskUserQuestionAnswer{
          .option_id = o.id, .label = o.label, .description = o.description};
    }
  }
  // The request has already been consumed by this point, so an unknown option id fails the
  // question rather than waiting for another answer.
  return base::Fail(base::Errorf("invalid selected option {} for question {}",
                                 base::Quote(response.selected_option), base::Quote(question.id)));
}

// Only a null registry fails registration. A missing store, request registry or hub is reported
// when the tool is called, and the handler's copies of the shared pointers keep those objects
// alive as long as it exists.
base::Status registerAskUserQuestionTool(mcp::ToolRegistry* registry,
                                         std::shared_ptr<api::Store> store,
                                         std::shared_ptr<ToolRequestRegistry> requests,
                                         std::shared_ptr<WorkspaceEventHub> hub) {
  const std::string name = kAskUserQuestionToolName;
  if (registry == nullptr) return base::Fail(base::Errorf("{}: registry is required", name));
  llm::Tool def;
  for (llm::Tool& t : velmoratools::AllVelmoraToolDefs()) {
    if (t.name == name) def = std::move(t);
  }
  auto handler = [name, store, requests, hub](
                     const base::Context& ctx,
                     std::string_view args) -> base::Result<mcp::ToolResult> {
    const std::string chat_id = mcp::ChatIDFromContext(ctx).value_or("");
    if (chat_id.empty()) return base::Fail(base::Errorf("{}: chat context is required", name));
    if (!store) return base::Fail(base::Errorf("{}: store is required", name));
    if (!requests) return base::Fail(base::Errorf("{}: tool request registry is required", name));
    if (!hub) return base::Fail(base::Errorf("{}: workspace event hub is required", name));
    auto input = velmoratools::ParseAskUserQuestionInput(args);
    if (!input) return base::Fail(input.error());
    auto workspace = workspaceIDForChat(ctx, *store, chat_id);
    if (!workspace) return base::Fail(workspace.error());
    OJ answers = OJ::object();
    // Questions are asked one after another, each with the full timeout, so three questions at 60
    // seconds may take 180. The first failure ends the call and discards the answers already
    // collected.
    for (const auto& q : input->questions) {
      auto answer =
          askUserQuestionOnce(ctx, *workspace, chat_id, q,
                              std::chrono::seconds(input->timeout_seconds), *requests, *hub);
      if (!answer) return base::Fail(answer.error());
      OJ a = {{"option_id", answer->option_id}, {"label", answer->label}};
      if (!answer->description.empty()) a["description"] = answer->description;
      if (!answer->custom_answer.empty()) a["custom_answer"] = answer->custom_answer;
      answers[q.id] = std::move(a);
    }
    const std::string text = base::DumpJSON(OJ{{"answers", std::move(answers)}});
    return mcp::NewStructuredTextResult(text, text);
  };
  return registry->Register(std::move(def), "other", std::move(handler));
}

ToolsHandler::ToolsHandler(std::shared_ptr<api::Store> store,
                           std::shared_ptr<ToolRequestRegistry> requests,
                           std::shared_ptr<WorkspaceAuthorizer> authorizer,
                           std::shared_ptr<WorkspaceEventHub> hub)
    : store_(std::move(store)),
      requests_(std::move(requests)),
      authorizer_(std::move(authorizer)),
      hub_(std::move(hub)) {}

std::shared_ptr<ToolsHandler> NewToolsHandler(std::shared_ptr<api::Store> store,
                                              std::shared_ptr<ToolRequestRegistry> requests,
                                              std::shared_ptr<WorkspaceAuthorizer> authorizer,
                                              std::shared_ptr<WorkspaceEventHub> hub) {
  return std::make_shared<ToolsHandler>(std::move(store), std::move(requests),
                                        std::move(authorizer), std::move(hub));
}

// shared_from_this needs an object owned by a shared_ptr, as NewToolsHandler creates it. The
// captured pointer keeps the handler alive while the route can still call it.
http::Handler ToolsHandler::ResponseHandler() {
  return [self = shared_from_this()](http::ResponseWriter& w, http::Request& r) {
    self->HandleToolResponse(w, r);
  };
}

void ToolsHandler::HandleToolResponse(http::ResponseWriter& w, http::Request& r) {
  auto parsed = base::ParseJSON(r.body);
  if (!parsed || !parsed->is_object()) {
    writeError(w, 400, "invalid request body");
    return;
  }
  const nlohmann::json& body = *parsed;
  ToolResponseRequest req;
  // An absent or null key counts as valid and leaves the default value; only a value of another
  // type makes the body invalid.
  const auto text = [&](const char* key, std::string& out) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = text("request_id", req.request_id) && text("selected_option", req.selected_option);
  if (auto it = body.find("accepted"); ok && it != body.end() && !it->is_null()) {
    ok = it->is_boolean();
    if (ok) req.accepted = it->get<bool>();
  }
  if (auto it = body.find("form_data"); it != body.end()) req.form_data = *it;
  if (!ok) {
    writeError(w, 400, "invalid request body");
    return;
  }
  if (req.request_id.empty()) {
    writeError(w, 400, "request_id is required");
    return;
  }
  // Looks without removing, because the chat id is needed for the access check and a refused
  // caller must not use up the request.
  auto pending = requests_ ? requests_->Get(req.request_id) : nullptr;
  if (!pending) {
    writeError(w, 404, "tool request not found");
    return;
  }
  // Without an authorizer nobody may answer: the route must never let one
  // caller answer another's question.
  // A caller who may not use the chat learns no more than for an unknown id.
  base::Status allowed = authorizer_
                             ? authorizer_->AuthorizeChat(r.context, pending->chat_id)
                             : base::Status(base::Fail(ErrWorkspaceAuthorizationUnavailable));
  if (!allowed && (base::Is(allowed.error(), ErrNotFound) ||
                   base::Is(allowed.error(), ErrWorkspaceAccessDenied) ||
                   base::Is(allowed.error(), ErrMissingRequestIdentity))) {
    writeError(w, 404, "tool request not found");
    return;
  }
  // Deals with the remaining authorization failures, including the missing authorizer. A true
  // result means the response has been written.
  if (writeWorkspaceAuthorizationError(w, allowed, "tool request not found")) return;
  // Copied because req is moved into Respond, while the id is still needed for the lookup there
  // and for the event below.
  const std::string id = req.request_id;
  // The request may have been answered, cancelled or timed out since the lookup above, so this can
  // still fail.
  if (!requests_->Respond(id, std::move(req))) {
    writeError(w, 404, "tool request not found");
    return;
  }
  // The answer is already delivered, so a failed workspace lookup only skips the event and the
  // caller still gets a 200.
  if (hub_ && store_ && !pending->chat_id.empty()) {
    if (auto ws = workspaceIDForChat(r.context, *store_, pending->chat_id); ws) {
      publishResolved(hub_.get(), *ws, pending->chat_id, id);
    }
  }
  writeJSON(w, 200, OJ{{"acknowledged", true}});
}

}  // namespace velmora::api
