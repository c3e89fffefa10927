/*
 * Serves the HTTP routes for stored permission grants and for the questions a running agent puts
 * to the developer. Grant routes check the input, authorize the caller against the workspace or
 * chat, then go to the manager, checker or state store. A pending question can live in two places,
 * the in-memory registry the agent waits on and a durable row, so listing merges both and
 * answering settles the registry first and the row after it. Answers to one request id are
 * serialized through AnswerLocks, which also remembers recent answers. Adapters near the top link
 * the permission commands and the ACP pipeline to the services behind them.
 */
#include "api/tools/permission_handler.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/route_authz.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "domain/chatdomain/ids.h"
#include "persistence/errors.h"

namespace velmora::api {

using nlohmann::ordered_json;
namespace pc = permissioncommands;

namespace {

constexpr std::string_view kRequestNotFound = "permission request not found";
// Sent with a 503 both when pending requests are listed and when one is answered, in each case
// because there is no registry to ask.
constexpr std::string_view kACPNotConfigured = "ACP permission handling not configured";

// A request body decoded the way the routes accept it: one JSON object whose
// known members have the right types; null counts as absent.
class Body {
 public:
  // An array, a bare string or broken text yields nullopt, which the callers turn into a 400.
  // Members the caller does not ask for are ignored, since the getters look up one key at a time.
  static std::optional<Body> Parse(const std::string& text) {
    auto j = base::ParseJSON(text);
    if (!j || !j->is_object()) return std::nullopt;
    return Body(std::move(*j));
  }
  // False means a wrong type and nothing else: {"chat_id":5} fails, while {} and {"chat_id":null}
  // succeed and leave `out` as it was. A caller that needs the member must therefore test the
  // value itself afterwards.
  bool String(const char* key, std::string& out) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  }
  // Takes whole JSON numbers: 3600 is stored, while 3.5 and "3600" in quotes are refused. An
  // absent or null member leaves the optional as the caller set it, so "not given" stays distinct
  // from 0.
  bool Int(const char* key, std::optional<int64_t>& out) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  }

 private:
  explicit Body(nlohmann::json j) : j_(std::move(j)) {}
  nlohmann::json j_;
};

// The keys come out in the order they are assigned here, because ordered_json keeps insertion
// order. The optional chat_id, expires_at and created_by are left out when unset, not written as
// null.
ordered_json recordJSON(const pc::PermissionRecord& p) {
  ordered_json j = ordered_json::object();
  j["id"] = p.id;
  j["scope_level"] = p.scope_level;
  j["workspace_id"] = p.workspace_id;
  if (p.chat_id) j["chat_id"] = *p.chat_id;
  j["tool_kind"] = p.tool_kind;
  j["scope_type"] = p.scope_type;
  j["scope_value"] = p.scope_value;
  j["decision"] = p.decision;
  j["created_at"] = p.created_at;
  if (p.expires_at) j["expires_at"] = *p.expires_at;
  if (p.created_by) j["created_by"] = *p.created_by;
  return j;
}

// The manager's request for a grant the permission commands built.
permissions::GrantRequest grantRequestOf(const pc::CreatePermissionGrant& g) {
  return {.workspace_id = g.workspace_id,
          .chat_id = g.chat_id,
          .scope_level = g.scope_level,
          .tool_kind = g.tool_kind,
          .scope_type = g.scope_type,
          .scope_value = g.scope_value,
          .decision = g.decision,
          .expires_at = g.expires_at,
          .created_by = g.created_by};
}

// Brings a stored row into the record type of the permission commands, so the create answer and
// the get and list answers all pass through recordJSON and share one shape.
pc::PermissionRecord recordOf(const persistence::Permission& p) {
  return {.id = p.id,
          .scope_level = p.scope_level,
          .workspace_id = p.workspace_id,
          .chat_id = p.chat_id,
          .tool_kind = p.tool_kind,
          .scope_type = p.scope_type,
          .scope_value = p.scope_value,
          .decision = p.decision,
          .created_at = p.created_at,
          .expires_at = p.expires_at,
          .created_by = p.created_by};
}

// Starts from an explicit array so that a workspace or chat with no grants answers [] and not
// null.
ordered_json listJSON(const std::vector<persistence::Permission>& grants) {
  ordered_json list = ordered_json::array();
  for (const auto& g : grants) list.push_back(PermissionResponseJSON(g));
  return list;
}

// A missing row can be reported by the persistence layer or by the permission state, each with its
// own error value; both must count as a 404.
bool isNotFound(const base::Error& err) {
  return base::Is(err, persistence::ErrNotFound) || base::Is(err, permissionstate::ErrNotFound);
}

// One pending request as the turn event payload "permission_request" writes
// it; `tool_input` (raw JSON, or "" for none) goes last, as that payload has it.
std::string pendingJSON(ordered_json j, const std::string& tool_input, const log::Logger& logger) {
  // The tool input is spliced in as text instead of being set as a member of `j`. With
  // {"permission_id":"p1"} and input {"a":1} the result is
  // {"permission_id":"p1","tool_input":{"a":1}}. The leading comma requires `j` to hold at least
  // one member, which both callers ensure by setting permission_id first.
  std::string text = base::DumpJSON(j);
  if (tool_input.empty()) return text;
  // Input that does not parse has to be dropped here, since gluing it in would make the whole
  // response invalid JSON, not just this entry.
  auto raw = compactRawJSON(tool_input);
  if (!raw) {
    logger.Warn("pending permission tool input is not JSON; left out",
                {log::String("permission_id", j.value("permission_id", ""))});
    return text;
  }
  text.pop_back();  // the object's closing brace
  text += R"(,"tool_input":)";
  text += *raw;
  text += '}';
  return text;
}

// Joins items that are already JSON text, so nothing is quoted or escaped: {"a":1} and {"b":2}
// give [{"a":1},{"b":2}], and no items give [].
std::string joinList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

// The stored options text as a list; nullopt when it does not decode.
std::optional<ordered_json> decodeOptions(const std::string& text) {
  auto j = base::ParseOrderedJSON(text);
  if (!j || !j->is_array()) return std::nullopt;
  ordered_json out = ordered_json::array();
  for (const auto& o : *j) {
    // One element without a string id rejects the whole list, so a caller gets either all the
    // options or none. RespondToPermission relies on this check when it reads the id of each
    // option as a string.
    if (!o.is_object() || !o.contains("id") || !o["id"].is_string()) return std::nullopt;
    ordered_json item = ordered_json::object();
    item["id"] = o["id"];
    // A missing or non-string label becomes "", so label is present in each item, whereas kind is
    // added only when it is a non-empty string.
    item["label"] = o.contains("label") && o["label"].is_string() ? o["label"] : ordered_json("");
    if (o.contains("kind") && o["kind"].is_string() && !o["kind"].get<std::string>().empty()) {
      item["kind"] = o["kind"];
    }
    out.push_back(std::move(item));
  }
  return out;
}

// Builds from a durable row the same kind of entry that viewJSON builds from a live request, so a
// client can read both from one list. Empty text fields are omitted; permission_id, session_id and
// options are present in each entry.
std::string rowJSON(const persistence::RuntimePendingPermission& row, const log::Logger& logger) {
  ordered_json j = ordered_json::object();
  j["permission_id"] = row.id;
  if (!row.chat_id.empty()) j["chat_id"] = row.chat_id;
  j["session_id"] = row.provider_session_id;
  if (row.tool_call_id && !row.tool_call_id->empty()) j["tool_call_id"] = *row.tool_call_id;
  if (!row.tool_title.empty()) j["tool_title"] = row.tool_title;
  if (!row.tool_kind.empty()) j["tool_kind"] = row.tool_kind;
  // Blank options text gives null, meaning none were stored, while text that does not decode gives
  // [] along with a warning. The two cases stay distinguishable in the response.
  if (base::TrimSpace(row.options).empty()) {
    j["options"] = nullptr;
  } else if (auto options = decodeOptions(row.options)) {
    j["options"] = std::move(*options);
  } else {
    // One broken row must not hide every other question of the workspace.
    logger.Warn("pending permission options do not decode; listed without options",
                {log::String("permission_id", row.id)});
    j["options"] = ordered_json::array();
  }
  // Whitespace alone is treated as no input; passed on as it is, it would go through the JSON
  // check in pendingJSON instead of being skipped at once.
  const std::string input = base::TrimSpace(row.tool_input).empty() ? "" : row.tool_input;
  return pendingJSON(std::move(j), input, logger);
}

// Takes the request as well as its view because the view carries just a flag for the locations;
// their raw JSON text is still read from `req`.
std::string viewJSON(const pc::PendingView& v, const acp::PendingPermissionRequest& req,
                     const log::Logger& logger) {
  ordered_json j = ordered_json::object();
  j["permission_id"] = v.id;
  if (!v.chat_id.empty()) j["chat_id"] = v.chat_id;
  j["session_id"] = v.session_id;
  std::string input;
  if (v.tool) {
    if (!v.tool->tool_call_id.empty()) j["tool_call_id"] = v.tool->tool_call_id;
    if (!v.tool->title.empty()) j["tool_title"] = v.tool->title;
    if (!v.tool->kind.empty()) j["tool_kind"] = v.tool->kind;
    if (v.tool->locations_set && req.tool_call && req.tool_call->locations) {
      auto locations = base::ParseOrderedJSON(*req.tool_call->locations);
      // Locations that were sent but do not parse appear as null, while a request without
      // locations has no tool_locations member.
      j["tool_locations"] = locations ? *locations : ordered_json(nullptr);
    }
    // `input` stays empty when there is no tool call or no raw input, and pendingJSON then adds no
    // tool_input member.
    if (v.tool->raw_input_set) input = v.tool->raw_input;
  }
  ordered_json options = ordered_json::array();
  for (const auto& o : v.options) {
    ordered_json item = ordered_json::object();
    item["id"] = o.id;
    item["label"] = o.label;
    if (!o.kind.empty()) item["kind"] = o.kind;
    options.push_back(std::move(item));
  }
  j["options"] = std::move(options);
  return pendingJSON(std::move(j), input, logger);
}

// Copies a live request into the plain input types of the permission commands, which then build
// the view. An empty raw input is flagged as not set, whereas locations count as set as soon as
// the optional holds a value, even an empty string.
pc::PendingView viewOf(const acp::PendingPermissionRequest& req) {
  std::vector<pc::PendingOptionInput> options;
  for (const auto& o : req.options) options.push_back({o.id, o.name, o.kind});
  std::optional<pc::PendingToolInput> tool;
  if (req.tool_call) {
    tool = pc::PendingToolInput{.tool_call_id = req.tool_call->tool_call_id,
                                .title = req.tool_call->title,
                                .kind = req.tool_call->kind,
                                .raw_input = req.tool_call->raw_input,
                                .raw_input_set = !req.tool_call->raw_input.empty(),
                                .locations_set = req.tool_call->locations.has_value()};
  }
  return pc::BuildPendingView(req.id, req.chat_id, req.session_id, options, tool);
}

// Lets the permission commands store a grant through the manager without depending on it. The
// manager may be null: the port can still be built, and each call then fails with
// ErrGrantPortUnavailable, which CreatePermission answers as 503.
class APIPermissionGrantPort final : public pc::GrantPort {
 public:
  explicit APIPermissionGrantPort(std::shared_ptr<permissions::Manager> m) : m_(std::move(m)) {}
  base::Result<pc::PermissionRecord> GrantPermission(const base::Context& ctx,
                                                     const pc::CreatePermissionGrant& g) override {
    if (!m_) return base::Fail(pc::ErrGrantPortUnavailable);
    // An error from the manager returns from here unchanged, so the caller can still tell its kind
    // with base::Is.
    VM_ASSIGN_OR_RETURN(persistence::Permission stored, m_->Grant(ctx, grantRequestOf(g)));
    return recordOf(stored);
  }

 private:
  std::shared_ptr<permissions::Manager> m_;
};

// Answers the authorization questions of the permission commands through the authority service. A
// null service makes each call fail with ErrAuthorityPortUnavailable, so a missing setup refuses
// access instead of granting it.
class APIPermissionCommandAuthority final : public pc::AuthorityPort {
 public:
  explicit APIPermissionCommandAuthority(std::shared_ptr<const authority::Service> s)
      : s_(std::move(s)) {}
  base::Status AuthorizeChatInWorkspace(const base::Context& ctx, const actordomain::Actor& actor,
                                        const std::string& workspace_id,
                                        const std::string& chat_id) override {
    if (!s_) return base::Fail(pc::ErrAuthorityPortUnavailable);
    // The caller's access to the chat comes first, so a chat of a workspace
    // the caller cannot use is refused as such, not reported as elsewhere.
    if (auto access = s_->AuthorizeChat(ctx, actor, chat_id); !access) {
      return mapAuthorityError(access);
    }
    auto st = s_->AuthorizeChatInWorkspace(ctx, actor, chat_id, workspace_id);
    // Must be tested before the general mapping: this mismatch becomes ErrScopeMismatch, which
    // CreatePermission reports as a 400 about the chat and workspace, not as an authorization
    // answer.
    if (!st && base::Is(st.error(), authority::ErrTopologyMismatch)) {
      return base::Fail(pc::ErrScopeMismatch);
    }
    return mapAuthorityError(st);
  }
  base::Status AuthorizeWorkspace(const base::Context& ctx, const actordomain::Actor& actor,
                                  const std::string& workspace_id) override {
    if (!s_) return base::Fail(pc::ErrAuthorityPortUnavailable);
    return mapAuthorityError(s_->AuthorizeWorkspace(ctx, actor, workspace_id));
  }

 private:
  std::shared_ptr<const authority::Service> s_;
};

// Gives the ACP pipeline the decision of the stored grants as a bare string; which grant matched
// and why is dropped here.
class ServerStoredPermissionChecker final : public acp::StoredPermissionChecker {
 public:
  explicit ServerStoredPermissionChecker(std::shared_ptr<permissions::Checker> c)
      : c_(std::move(c)) {}
  std::string CheckStoredPermission(const base::Context& ctx,
                                    const acp::StoredPermissionRequest& r) override {
    // Without a checker there are no stored grants to consult, so the answer is to ask the
    // developer, neither allowing nor denying.
    if (!c_) return "ask";
    // The pipeline asks by path only, never by command.
    return c_->Check(ctx, r.workspace_id, r.chat_id, r.tool_kind, r.path, "").decision;
  }

 private:
  std::shared_ptr<permissions::Checker> c_;
};

// The grant named by the path once the caller may see it; otherwise the 400
// or the authorization answer has been written.
std::optional<persistence::Permission> authorizedPermission(http::ResponseWriter& w,
                                                            const http::Request& r,
                                                            const WorkspaceAuthorizer& authorizer) {
  const std::string id = r.PathValue("id");
  if (auto s = pc::NormalizePermissionLookup(id); !s) {
    writeError(w, 400, s.error().message());
    return std::nullopt;
  }
  auto checked = authorizer.AuthorizePermission(r.context, id);
  // Returns true once it has written an error response. An empty result from this function
  // therefore means the response is finished, and the caller must return without writing again.
  if (writeWorkspaceAuthorizationError(w, checked.status, "permission not found")) {
    return std::nullopt;
  }
  return std::move(checked.record);
}

}  // namespace

// Gives code outside this namespace the same text the pending list uses for a live request, so an
// event and a list entry for one question agree.
std::string PendingPermissionRequestJSON(const acp::PendingPermissionRequest& request,
                                         const log::Logger& logger) {
  return viewJSON(viewOf(request), request, logger);
}

// Builds a callback that owns its resolver and hub, so it stays usable after the caller's copies
// are gone. It looks up the workspace of the chat and publishes the request there as
// "permission_request". It reports nothing back to its caller: a failed lookup or publish is
// logged, and a missing hub or resolver ends the call silently.
acp::PermissionRequestEmitter NewNoProcessPermissionEmitter(acp::ChatWorkspaceResolver resolver,
                                                            std::shared_ptr<WorkspaceEventHub> hub,
                                                            log::Logger logger) {
  return [resolver = std::move(resolver), hub = std::move(hub), logger](
             const std::string& chat_id, const acp::PendingPermissionRequest& request) {
    if (!hub || !resolver) return;
    // The callback receives no context of its own, so the lookup runs on the background one and is
    // not tied to the lifetime of an HTTP request.
    auto ws = resolver(base::Context::Background(), chat_id);
    if (!ws) {
      logger.Warn("no-process permission emitter: failed to resolve workspace",
                  {log::String("chat_id", chat_id), log::Err(ws.error())});
      return;
    }
    if (auto s = hub->PublishChatEvent(*ws, chat_id, "permission_request",
                                       RawJSON{PendingPermissionRequestJSON(request, logger)});
        !s) {
      logger.Warn(
          "no-process permission emitter: publish failed",
          {log::String("workspace_id", *ws), log::String("chat_id", chat_id), log::Err(s.error())});
    }
  };
}

ordered_json PermissionResponseJSON(const persistence::Permission& p) {
  return recordJSON(recordOf(p));
}

std::shared_ptr<pc::GrantPort> NewAPIPermissionGrantPort(
    std::shared_ptr<permissions::Manager> manager) {
  return std::make_shared<APIPermissionGrantPort>(std::move(manager));
}

std::shared_ptr<pc::AuthorityPort> NewAPIPermissionCommandAuthority(
    std::shared_ptr<const authority::Service> service) {
  return std::make_shared<APIPermissionCommandAuthority>(std::move(service));
}

std::shared_ptr<acp::StoredPermissionChecker> NewStoredPermissionChecker(
    std::shared_ptr<permissions::Checker> checker) {
  return std::make_shared<ServerStoredPermissionChecker>(std::move(checker));
}

// The logger is read from `o_` because `options` has already been moved from. This needs `o_` to
// be declared before `logger_`, as members are initialized in declaration order.
PermissionHandler::PermissionHandler(PermissionHandlerOptions options)
    : o_(std::move(options)), logger_(o_.logger.value_or(log::Default())) {
  // A store is enough to derive both the authority service and the workspace resolver. Values
  // given by the caller win, and without a store the missing ones stay null.
  if (!o_.authority && o_.store) {
    auto service = std::make_shared<authority::Service>();
    service->port = NewAPIAuthorityPort(o_.store);
    o_.authority = std::move(service);
  }
  if (!o_.workspace_resolver && o_.store)
    o_.workspace_resolver = ChatWorkspaceResolverForStore(o_.store);
}

std::shared_ptr<PermissionHandler> NewPermissionHandler(PermissionHandlerOptions options) {
  return std::make_shared<PermissionHandler>(std::move(options));
}

// Maps operation names to handlers. Each one holds a shared pointer to this object, so it lives as
// long as any handler does. The object must already be owned by a shared_ptr, as
// NewPermissionHandler arranges; otherwise shared_from_this throws std::bad_weak_ptr.
std::map<std::string, http::Handler> PermissionHandler::Handlers() {
  auto bind = [self = shared_from_this()](
                  void (PermissionHandler::*fn)(http::ResponseWriter&, http::Request&)) {
    return [self, fn](http::ResponseWriter& w, http::Request& r) { ((*self).*fn)(w, r); };
  };
  return {{"ListPermissions", bind(&PermissionHandler::ListPermissions)},
          {"CreatePermission", bind(&PermissionHandler::CreatePermission)},
          {"GetPermission", bind(&PermissionHandler::GetPermission)},
          {"DeletePermission", bind(&PermissionHandler::DeletePermission)},
          {"CheckPermission", bind(&PermissionHandler::CheckPermission)},
          {"ListChatPermissions", bind(&PermissionHandler::ListChatPermissions)},
          {"ListWorkspacePendingPermissions",
           bind(&PermissionHandler::ListWorkspacePendingPermissions)},
          {"RespondToPermission", bind(&PermissionHandler::RespondToPermission)}};
}

// Null when ACP permissions are not configured. The callers test for that and answer 503 or list
// no live requests.
std::shared_ptr<acp::PendingPermissionRegistry> PermissionHandler::registry() const {
  return o_.acp_permissions ? o_.acp_permissions->Registry() : nullptr;
}

void PermissionHandler::ListPermissions(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto s = pc::NormalizeWorkspacePermissionList(id); !s) {
    return writeError(w, 400, s.error().message());
  }
  if (writeWorkspaceAuthorizationError(w, o_.authorizer->AuthorizeWorkspace(r.context, id),
                                       "workspace not found")) {
    return;
  }
  // Tested after authorization, so a caller without access to the workspace gets the authorization
  // answer and does not learn about the server's setup.
  if (!o_.manager) return writeError(w, 503, pc::ErrGrantPortUnavailable.message());
  auto grants = o_.manager->ListByWorkspace(r.context, id);
  if (!grants) return writeError(w, 500, grants.error().message());
  writeJSON(w, 200, listJSON(*grants));
}

void PermissionHandler::CreatePermission(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "workspace id is required");
  // The actor is settled before the body is decoded, so an unauthenticated caller gets the
  // authorization answer even when the body is malformed.
  auto [actor, actor_status] = ActorFromContext(r.context);
  if (writeWorkspaceAuthorizationError(w, actor_status, "workspace not found")) return;
  pc::CreatePermissionCommand cmd{.actor = actor};
  auto body = Body::Parse(r.body);
  // Checks types alone. A missing tool_kind or decision leaves the command's default in place and
  // passes this step; the command service gets the values afterwards, and its validation errors
  // are mapped to 400 below.
  if (!body || !body->String("scope_level", cmd.scope_level) ||
      !body->String("chat_id", cmd.chat_id) || !body->String("tool_kind", cmd.tool_kind) ||
      !body->String("scope_type", cmd.scope_type) ||
      !body->String("scope_value", cmd.scope_value) || !body->String("decision", cmd.decision) ||
      !body->Int("expires_in", cmd.expires_in_seconds) ||
      !body->String("created_by", cmd.created_by)) {
    return writeError(w, 400, "invalid request body");
  }
  auto workspace = chatdomain::NewWorkspaceID(id);
  if (!workspace) return writeError(w, 400, "workspace id is required");
  // The workspace comes from the path. A workspace_id in the body is not read, so it cannot
  // redirect the grant to another workspace.
  cmd.workspace_id = workspace->String();
  cmd.chat_id = base::Trimmed(cmd.chat_id);
  // An injected clock takes precedence over the system clock, here and wherever this handler needs
  // the current time, which lets a test fix the moment expires_in counts from.
  cmd.now = o_.clock ? o_.clock() : std::chrono::system_clock::now();

  // The ports are made for this one call and may wrap null pointers; a missing manager or
  // authority then surfaces as a port error and becomes the 503 below.
  pc::Service service(NewAPIPermissionGrantPort(o_.manager),
                      NewAPIPermissionCommandAuthority(o_.authority));
  auto created = service.CreatePermission(r.context, cmd);
  if (!created) {
    const base::Error& err = created.error();
    // The errors this route words itself are picked out first: bad input gives 400 and a missing
    // port 503. What remains goes to the shared authorization writer, so a new command error needs
    // its own branch above that call.
    if (base::Is(err, pc::ErrScopeMismatch)) {
      return writeError(w, 400, "chat does not belong to workspace");
    }
    if (base::Is(err, pc::ErrInvalidCommand) || base::Is(err, chatdomain::ErrEmptyID)) {
      return writeError(w, 400, pc::ValidationText(err));
    }
    if (base::Is(err, pc::ErrGrantPortUnavailable) ||
        base::Is(err, pc::ErrAuthorityPortUnavailable)) {
      return writeError(w, 503, err.message());
    }
    writeWorkspaceAuthorizationError(w, base::Fail(err), "workspace not found");
    return;
  }
  writeJSON(w, 201, recordJSON(*created));
}

void PermissionHandler::GetPermission(http::ResponseWriter& w, http::Request& r) {
  const auto checked = authorizedPermission(w, r, *o_.authorizer);
  if (!checked) return;
  writeJSON(w, 200, PermissionResponseJSON(*checked));
}

void PermissionHandler::DeletePermission(http::ResponseWriter& w, http::Request& r) {
  const auto checked = authorizedPermission(w, r, *o_.authorizer);
  if (!checked) return;
  // Preset to a failure, so that with neither a permission state nor a manager the request is
  // answered with an error and not with 204.
  base::Status deleted = base::Fail(pc::ErrGrantPortUnavailable);
  // The permission state is preferred over the manager when both are set; exactly one of them
  // performs the delete.
  if (o_.permission_state) {
    deleted = o_.permission_state->Delete(r.context, checked->id);
  } else if (o_.manager) {
    deleted = o_.manager->Revoke(r.context, checked->id);
  }
  if (!deleted) {
    if (isNotFound(deleted.error())) return writeError(w, 404, "permission not found");
    return writeError(w, 500, deleted.error().message());
  }
  w.WriteHeader(204);
}

void PermissionHandler::CheckPermission(http::ResponseWriter& w, http::Request& r) {
  std::string workspace_id, chat_id, tool_kind, path, command;
  auto body = Body::Parse(r.body);
  if (!body || !body->String("workspace_id", workspace_id) || !body->String("chat_id", chat_id) ||
      !body->String("tool_kind", tool_kind) || !body->String("path", path) ||
      !body->String("command", command)) {
    return writeError(w, 400, "invalid request body");
  }
  if (auto s = pc::NormalizeCheckPermission(workspace_id, tool_kind); !s) {
    return writeError(w, 400, s.error().message());
  }
  if (writeWorkspaceAuthorizationError(
          w, o_.authorizer->AuthorizeWorkspace(r.context, workspace_id), "workspace not found")) {
    return;
  }
  // The chat is optional here. When one is named, the caller needs access to it as well as to the
  // workspace.
  if (const std::string chat = base::Trimmed(chat_id); !chat.empty()) {
    if (writeWorkspaceAuthorizationError(w, o_.authorizer->AuthorizeChat(r.context, chat),
                                         "chat not found")) {
      return;
    }
    auto ws = o_.workspace_resolver(r.context, chat);
    if (!ws) {
      if (isNotFound(ws.error())) return writeError(w, 404, "chat not found");
      return writeError(w, 500, ws.error().message());
    }
    // Access to the workspace and access to the chat do not prove that the two belong together. A
    // body naming workspace w1 with a chat that resolves to w2 passes both checks above and is
    // refused here.
    if (*ws != workspace_id) return writeError(w, 400, "chat does not belong to workspace");
  }
  // The answer when no checker is configured: ask, with the reason that no stored permission
  // applies. The empty matched_id and scope_level and the zero specificity are then left out of
  // the response.
  permissions::CheckResult result{"ask", "", "", 0,
                                  std::string(permissions::kReasonNoStoredPermission)};
  if (o_.checker) {
    result = o_.checker->Check(r.context, workspace_id, chat_id, tool_kind, path, command);
  }
  ordered_json j = ordered_json::object();
  j["decision"] = result.decision;
  if (!result.matched_id.empty()) j["matched_id"] = result.matched_id;
  if (!result.scope_level.empty()) j["scope_level"] = result.scope_level;
  if (result.specificity != 0) j["specificity"] = result.specificity;
  j["reason"] = result.reason;
  writeJSON(w, 200, j);
}

void PermissionHandler::ListChatPermissions(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto s = pc::NormalizeChatPermissionList(id); !s) {
    return writeError(w, 400, s.error().message());
  }
  if (writeWorkspaceAuthorizationError(w, o_.authorizer->AuthorizeChat(r.context, id),
                                       "chat not found")) {
    return;
  }
  if (!o_.manager) return writeError(w, 503, pc::ErrGrantPortUnavailable.message());
  auto grants = o_.manager->ListByChat(r.context, id);
  if (!grants) return writeError(w, 500, grants.error().message());
  writeJSON(w, 200, listJSON(*grants));
}

// Renders the live requests that have no durable row. Without a registry or a resolver the result
// is empty and not an error, so a caller that must report a missing setup has to test for it
// first, as ListWorkspacePendingPermissions does.
std::vector<std::string> PermissionHandler::liveOnlyPendingJSON(const base::Context& ctx,
                                                                const std::string& workspace_id) {
  std::vector<std::string> out;
  auto reg = registry();
  if (!reg || !o_.workspace_resolver) return out;
  auto live = reg->GetByWorkspace(ctx, workspace_id, o_.workspace_resolver);
  // Oldest first, with the id breaking ties, so two requests created at the same moment keep their
  // order from one listing to the next.
  std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return a->created_at != b->created_at ? a->created_at < b->created_at : a->id < b->id;
  });
  for (const auto& req : live) {
    if (o_.runtime_permissions) {
      // A request with a durable row is listed (or not) by its row's rules.
      auto row = o_.runtime_permissions->GetByID(ctx, req->id);
      // Lists a request only on a definite "not found". If live requests p1 and p2 exist and p1
      // has a row, just p2 is added; if the lookup for p2 fails for some other reason, p2 is
      // skipped too, as it may have a row already.
      if (row || !base::Is(row.error(), persistence::ErrNotFound)) continue;
    }
    out.push_back(viewJSON(viewOf(*req), *req, logger_));
  }
  return out;
}

void PermissionHandler::ListWorkspacePendingPermissions(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto s = pc::NormalizeWorkspacePendingList(id); !s) {
    return writeError(w, 400, s.error().message());
  }
  if (writeWorkspaceAuthorizationError(w, o_.authorizer->AuthorizeWorkspace(r.context, id),
                                       "workspace not found")) {
    return;
  }
  std::vector<std::string> items;
  if (o_.runtime_permissions) {
    // The durable query is limited to the caller's account as well as the workspace, so an
    // identity is needed even though the workspace check has passed.
    RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
    if (!identity) return writeError(w, 401, "authentication required");
    auto rows = o_.runtime_permissions->ListPendingByWorkspace(
        r.context, {.account_id = identity->account_id, .workspace_id = id});
    if (!rows) return writeError(w, 500, rows.error().message());
    for (const auto& row : *rows) items.push_back(rowJSON(row, logger_));
    // A question the agent waits on without a durable row (no runtime turn,
    // no session id) is still the developer's to answer.
    for (auto& item : liveOnlyPendingJSON(r.context, id)) items.push_back(std::move(item));
  } else {
    if (!o_.acp_permissions) return writeError(w, 503, kACPNotConfigured);
    if (!o_.workspace_resolver) return writeError(w, 503, "workspace resolver not configured");
    items = liveOnlyPendingJSON(r.context, id);
  }
  // Each item is finished JSON text, since pendingJSON splices the tool input in as text. The list
  // is therefore joined and sent as text, without being parsed again.
  writeJSONText(w, 200, joinList(items));
}

// Stores the "remember" choice as a workspace grant for the request's tool kind. It returns
// nothing, because the answer has already reached the agent by then: a failed lookup or grant
// means the choice is not remembered, and the response goes on.
void PermissionHandler::persistPermission(const base::Context& ctx,
                                          const acp::PendingPermissionRequest& req) {
  if (!o_.manager || !o_.store) return;
  const std::string kind = req.tool_call ? req.tool_call->kind : "";
  // Without a tool kind a grant would match nothing sensible; store none.
  if (kind.empty()) return;
  // The request knows just its chat, so the workspace is found by way of the chat's session.
  auto chat = o_.store->GetChatMeta(ctx, req.chat_id);
  if (!chat) return;
  auto session = o_.store->GetSession(ctx, chat->session_id);
  if (!session) return;
  pc::CreatePermissionGrant g = pc::BuildRememberedGrant(session->workspace_id, kind);
  auto stored = o_.manager->Grant(ctx, grantRequestOf(g));
  // The cache is cleared after the grant is stored. In the other order a lookup in between could
  // fill it again with the old state.
  if (stored && o_.acp_permissions) o_.acp_permissions->InvalidateCache(session->workspace_id);
}

base::Result<std::optional<persistence::RuntimePendingPermission>>
PermissionHandler::resolveRuntimePendingPermission(const base::Context& ctx, const std::string& id,
                                                   const std::string& option_id,
                                                   const std::string& reason) {
  using Row = std::optional<persistence::RuntimePendingPermission>;
  // An empty optional with success means there is no durable row to settle, which is normal for a
  // live-only request. The caller treats that as done, and an error as a 500.
  if (!o_.runtime_permissions) return Row{};
  auto row = o_.runtime_permissions->GetByID(ctx, id);
  if (!row) {
    if (base::Is(row.error(), persistence::ErrNotFound)) return Row{};
    return base::Fail(row.error());
  }
  // Each path that ends with a row goes through here, so the turn is checked for unblocking even
  // when another answer settled the row first.
  auto unblock = [&](const persistence::RuntimePendingPermission& p) -> base::Result<Row> {
    VM_RETURN_IF_ERROR(markRuntimeTurnRunningIfUnblocked(
        ctx, o_.runtime_turns.get(), o_.runtime_permissions.get(), &p, o_.clock));
    return Row{p};
  };
  if (row->status != "pending") return unblock(*row);
  const auto now = o_.clock ? o_.clock() : std::chrono::system_clock::now();
  auto resolved = o_.runtime_permissions->Resolve(ctx, {.id = row->id,
                                                        .account_id = row->account_id,
                                                        .workspace_id = row->workspace_id,
                                                        .root_chat_id = row->root_chat_id,
                                                        .chat_id = row->chat_id,
                                                        .selected_option_id = option_id,
                                                        .status = "resolved",
                                                        .resolved_at = base::FormatTimeText(now),
                                                        .reason = reason});
  if (resolved) return unblock(*resolved);
  // An invalid transition means the row left "pending" between the read above and this update.
  // That is not a failure: the row is read again and returned as the other party left it. Other
  // errors are passed on.
  if (!base::Is(resolved.error(), persistence::ErrRuntimePendingPermissionInvalidTransition)) {
    return base::Fail(resolved.error());
  }
  auto again = o_.runtime_permissions->GetByID(ctx, id);
  if (!again) return Row{};
  return unblock(*again);
}

// Announces the answer on the turn that asked, and falls back to the chat's active turn when the
// turn id is empty or the publish to it is not accepted. With turn t1 gone and t2 active, the
// event goes out on t2. If no turn takes it, nothing is reported to the caller.
void PermissionHandler::emitPermissionResolvedEvent(const std::string& id,
                                                    const std::string& chat_id,
                                                    const std::string& turn_id) {
  if (!o_.turns || !o_.turns->publish || id.empty() || chat_id.empty()) return;
  const ordered_json data = BuildPermissionResolvedEvent(id);
  if (!turn_id.empty() && o_.turns->publish(turn_id, "permission_resolved", data)) return;
  if (!o_.turns->active_turn_id) return;
  if (std::string active = o_.turns->active_turn_id(chat_id); !active.empty()) {
    (void)o_.turns->publish(active, "permission_resolved", data);
  }
}

// Takes the lock for one request id in two stages. Under `mu_` it finds or creates the id's mutex
// and counts itself as a user; it then waits on that mutex with `mu_` released, so a wait for one
// id does not hold up answers to others.
PermissionHandler::AnswerLocks::Hold::Hold(AnswerLocks& locks, std::string id)
    : locks_(locks), id_(std::move(id)) {
  {
    std::lock_guard g(locks_.mu_);
    auto& [slot, users] = locks_.slots_[id_];
    if (!slot) slot = std::make_shared<std::mutex>();
    // Counted before waiting, so the slot cannot be erased while someone queues on it. With A
    // holding and B waiting the count is 2; A leaves and it is 1, so B and a later C still share
    // one mutex. Without the count, C could create a second one and run beside B.
    ++users;
    slot_ = slot;
  }
  slot_->lock();
}

// Unlocks before taking `mu_`, then erases the slot when the last user leaves, which keeps the map
// from growing with each id answered. `slot_` is a shared pointer of its own, so the mutex
// outlives its map entry.
PermissionHandler::AnswerLocks::Hold::~Hold() {
  slot_->unlock();
  std::lock_guard g(locks_.mu_);
  auto it = locks_.slots_.find(id_);
  if (it != locks_.slots_.end() && --it->second.second == 0) locks_.slots_.erase(it);
}

// Takes `mu_` while the caller holds the id's mutex. This cannot deadlock with Hold, which
// releases `mu_` before it waits on an id.
void PermissionHandler::AnswerLocks::MarkAnswered(const std::string& id) {
  std::lock_guard g(mu_);
  // A repeated id is not queued again, so the set and the queue hold the same ids and each
  // eviction removes one from both.
  if (!answered_.insert(id).second) return;
  answered_order_.push_back(id);
  // Drops the oldest id once more than kRemembered are held: with a limit of 2, marking a, b and c
  // forgets a. Memory stays bounded this way.
  if (answered_order_.size() > kRemembered) {
    answered_.erase(answered_order_.front());
    answered_order_.pop_front();
  }
}

// False means not answered or already forgotten, so callers use it to choose between a 409 and a
// 404, not to accept an answer.
bool PermissionHandler::AnswerLocks::Answered(const std::string& id) {
  std::lock_guard g(mu_);
  return answered_.contains(id);
}

// Settles one question, by one of two routes. If the registry still holds the request, the agent
// is given its answer first, and the remembered grant, durable row and event follow. If only a
// durable row exists, the row is resolved directly and its turn is told. The "remember" choice
// takes effect on the live route alone.
void PermissionHandler::RespondToPermission(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "permission request id is required");
  // Held until this answer is delivered and stored (or refused): a rival
  // answer then finds the request resolved.
  AnswerLocks::Hold answering(answering_, id);
  constexpr const char* kAlreadyResolved = "permission request already resolved";
  auto reg = registry();
  if (!reg) return writeError(w, 503, kACPNotConfigured);
  std::string selected, remember;
  auto body = Body::Parse(r.body);
  if (!body || !body->String("selected_option_id", selected) ||
      !body->String("remember", remember)) {
    return writeError(w, 400, "invalid request body");
  }
  if (selected.empty()) return writeError(w, 400, "selected_option_id is required");
  const ordered_json success{{"success", true}, {"message", "Permission response recorded"}};

  if (acp::PendingPermissionRequestPtr live = reg->Get(id)) {
    // Access is judged on the chat stored with the request, not on anything the caller sends. A
    // false result means the response has been written.
    if (!authorizeInHandler(w, r, o_.authorizer->AuthorizeChat(r.context, live->chat_id),
                            "chat authorization denied", kRequestNotFound)) {
      return;
    }
    pc::PendingPermission pending{.chat_id = live->chat_id};
    for (const auto& o : live->options) pending.options.push_back({o.id, o.kind});
    if (live->tool_call) {
      pending.tool_kind = live->tool_call->kind;
      pending.tool_title = live->tool_call->title;
    }
    // Works out, from the offered options and the remember text, which option goes to the agent
    // and whether a grant should follow. From here on the decision's option id is used, not the
    // raw `selected`.
    pc::ResponseDecision d = pc::DecideResponse(id, &pending, selected, remember);
    if (auto s = reg->Resolve(id, d.selected_option_id); !s) {
      // Gone from the registry meanwhile: answered (or ended) already when
      // its durable row says so.
      if (o_.runtime_permissions) {
        auto row = o_.runtime_permissions->GetByID(r.context, id);
        if (row && row->status != "pending") return writeError(w, 409, kAlreadyResolved);
      }
      if (answering_.Answered(id)) return writeError(w, 409, kAlreadyResolved);
      return writeError(w, 404, s.error().message());
    }
    // The agent has its answer: every later one is a rival's.
    answering_.MarkAnswered(id);
    // Remembered only once the answer reached the agent: a refused answer
    // leaves no workspace-wide grant behind.
    if (d.remember_grant) persistPermission(r.context, *live);
    // Runs after the agent has its answer. An error here gives a 500 but does not take the answer
    // back, and a later attempt is told the request is already resolved while the id is still
    // remembered.
    auto row =
        resolveRuntimePendingPermission(r.context, id, d.selected_option_id, "permission_response");
    if (!row) return writeError(w, 500, row.error().message());
    // Without a durable row the turn id is empty, and the event goes to the chat's active turn.
    emitPermissionResolvedEvent(id, live->chat_id, *row ? (*row)->turn_id : "");
    return writeJSON(w, 200, success);
  }

  // Only the durable row is left: the agent that asked is not waiting here.
  // A live-only request answered a moment ago has none.
  if (!o_.runtime_permissions) {
    if (answering_.Answered(id)) return writeError(w, 409, kAlreadyResolved);
    return writeError(w, 404, kRequestNotFound);
  }
  // Read while the id's lock is held, so an answer running through this same handler has finished
  // before the status is looked at.
  auto row = o_.runtime_permissions->GetByID(r.context, id);
  if (!row) {
    if (base::Is(row.error(), persistence::ErrNotFound)) {
      // A live-only request leaves no row, so the short memory of answered ids is what tells a
      // late second answer (409) from an unknown id (404).
      if (answering_.Answered(id)) return writeError(w, 409, kAlreadyResolved);
      return writeError(w, 404, kRequestNotFound);
    }
    return writeError(w, 500, row.error().message());
  }
  if (!authorizeInHandler(w, r, o_.authorizer->AuthorizeChat(r.context, row->chat_id),
                          "chat authorization denied", kRequestNotFound)) {
    return;
  }
  // One answer per request, and only one the request offered.
  if (row->status != "pending") return writeError(w, 409, "permission request already resolved");
  // The registry is not there to check the choice, so it is compared with the stored options: with
  // [{"id":"allow"}] stored, "deny" gets a 404. Options that do not decode offer nothing, so no
  // choice is accepted for such a row.
  bool offered = false;
  if (auto options = decodeOptions(row->options)) {
    for (const auto& o : *options) offered = offered || o["id"].get<std::string>() == selected;
  }
  if (!offered) return writeError(w, 404, "invalid option ID: " + selected);
  auto resolved = o_.runtime_permissions->Resolve(
      r.context, {.id = row->id,
                  .account_id = row->account_id,
                  .workspace_id = row->workspace_id,
                  .root_chat_id = row->root_chat_id,
                  .chat_id = row->chat_id,
                  .selected_option_id = selected,
                  .status = "resolved",
                  .resolved_at = base::FormatTimeText(o_.clock ? o_.clock()
                                                               : std::chrono::system_clock::now()),
                  .reason = "permission_response"});
  if (!resolved) {
    // The id lock reaches no further than this handler object. A row settled by something else
    // after the status check above shows up here as an invalid transition and gets the same 409.
    if (base::Is(resolved.error(), persistence::ErrRuntimePendingPermissionInvalidTransition)) {
      return writeError(w, 409, "permission request already resolved");
    }
    if (base::Is(resolved.error(), persistence::ErrNotFound)) {
      return writeError(w, 404, kRequestNotFound);
    }
    return writeError(w, 500, resolved.error().message());
  }
  // Done before the event goes out: if the turn cannot be updated, the caller gets a 500 and no
  // "permission_resolved" is published, although the row is already resolved.
  if (auto s = markRuntimeTurnRunningIfUnblocked(
          r.context, o_.runtime_turns.get(), o_.runtime_permissions.get(), &*resolved, o_.clock);
      !s) {
    return writeError(w, 500, s.error().message());
  }
  // Prefers the turn id of the updated row and falls back to the one read earlier when the update
  // returned none.
  emitPermissionResolvedEvent(row->id, row->chat_id,
                              resolved->turn_id.empty() ? row->turn_id : resolved->turn_id);
  writeJSON(w, 200, success);
}

}  // namespace velmora::api
