// The routes on the contents of an active workflow instance: artifacts,
// ready work, claims, completion, relations, audit events, chat links and
// the workflow agent runs of an execution agent's chat. Existence and access
// are checked before a body is read; mutations go through the command layer
// built for the request, reads straight to the stores.
#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/route_authz.h"
#include "api/store/capabilities.h"
#include "api/workflows/workflow_artifact_reader_adapter.h"
#include "api/workflows/workflow_body.h"
#include "api/workflows/workflow_command_ports.h"
#include "api/workflows/workflow_handler.h"
#include "base/json.h"
#include "base/jsonschema/value.h"
#include "base/quote.h"
#include "base/strings.h"
#include "control/workflowcommands/service.h"
#include "control/workflowqueries/service.h"
#include "persistence/agent_run_repository.h"

namespace velmora::api {
namespace {

namespace wc = workflowcommands;

// ---- answers ------------------------------------------------------------------

// Raw JSON members (payloads, metadata, scope snapshots) go out as stored,
// so numbers keep their spelling; a text that is not JSON reads as null.
std::string rawOrNull(std::string_view raw) {
  // An empty text means that nothing was stored; it becomes null without being handed to the
  // parser.
  if (raw.empty()) return "null";
  auto compact = compactRawJSON(raw);
  return compact ? *compact : "null";
}

// Keeps the key in the answer when the value is missing, as null. agentRunText leaves most of its
// missing members out instead, so the two styles are not interchangeable for clients.
void optionalString(JSONObjectText& o, std::string_view key,
                    const std::optional<std::string>& value) {
  if (value) {
    o.String(key, *value);
  } else {
    o.Raw(key, "null");
  }
}

// The one artifact format for single answers, listings and command results. The text is built
// member by member because "data" must go in as raw JSON; a round trip through a parsed number
// could change its spelling.
std::string artifactText(const workflows::Artifact& a) {
  JSONObjectText o;
  o.String("id", a.id)
      .String("display_id", a.display_id)
      .String("workflow_instance_id", a.workflow_instance_id)
      .String("workflow_id", a.workflow_id)
      .String("artifact_type", a.artifact_type);
  optionalString(o, "parent_id", a.parent_id);
  o.String("title", a.title)
      .String("description", a.description)
      .String("status", a.status)
      .Int("priority", a.priority)
      .String("phase", a.phase);
  optionalString(o, "assignee", a.assignee);
  o.Raw("data", rawOrNull(a.data))
      .String("created_at", a.created_at)
      .String("updated_at", a.updated_at);
  optionalString(o, "completed_at", a.completed_at);
  return o.Take();
}

// Turns the command layer's record into the store's type, so that artifactText can serve both. The
// values are matched by position, not by name: many neighbours are strings, so two swapped entries
// would still compile and show up as wrong members in the answer.
workflows::Artifact fromRecord(const wc::ArtifactRecord& r) {
  return workflows::Artifact{r.id,          r.display_id,    r.workflow_instance_id,
                             r.workflow_id, r.artifact_type, r.parent_id,
                             r.title,       r.description,   r.status,
                             r.priority,    r.phase,         r.assignee,
                             r.data,        r.created_at,    r.updated_at,
                             r.completed_at};
}

// Missing metadata is passed on as an empty text, which rawOrNull turns into null, so the key is
// present either way.
std::string relationText(const workflows::ArtifactRelation& rel) {
  JSONObjectText o;
  o.String("id", rel.id)
      .String("source_id", rel.source_id)
      .String("target_id", rel.target_id)
      .String("relation_type", rel.relation_type)
      .Raw("metadata", rawOrNull(rel.metadata.value_or("")))
      .String("created_at", rel.created_at);
  return o.Take();
}

// field_name, old_value and new_value are null when an event has none, so every event in the list
// has the same keys.
std::string eventText(const workflows::ArtifactEvent& e) {
  JSONObjectText o;
  o.String("id", e.id)
      .String("artifact_id", e.artifact_id)
      .String("event_type", e.event_type)
      .String("actor", e.actor);
  optionalString(o, "field_name", e.field_name);
  optionalString(o, "old_value", e.old_value);
  optionalString(o, "new_value", e.new_value);
  o.String("created_at", e.created_at);
  return o.Take();
}

// Optional members are left out when unset. This matters for runs from
// listCanonicalWorkflowAgentRuns, which carry no blocked reason, summary or artifacts: those keys
// are missing from the answer, not null.
std::string agentRunText(const workflows::WorkflowAgentRun& run) {
  JSONObjectText o;
  o.String("id", run.id).String("chat_id", run.chat_id).String("status", run.status);
  if (run.blocked_reason_code) o.String("blocked_reason_code", *run.blocked_reason_code);
  if (run.blocked_reason_text) o.String("blocked_reason_text", *run.blocked_reason_text);
  // An empty snapshot drops the key, while a stored text that is not JSON keeps the key with null
  // as its value.
  if (!run.scope_snapshot.empty()) o.Raw("scope_snapshot", rawOrNull(run.scope_snapshot));
  if (run.summary) o.String("summary", *run.summary);
  o.String("started_at", run.started_at).String("last_activity_at", run.last_activity_at);
  if (run.completed_at) o.String("completed_at", *run.completed_at);
  o.String("created_at", run.created_at).String("updated_at", run.updated_at);
  if (!run.artifacts.empty()) {
    std::string list = "[";
    for (const auto& a : run.artifacts) {
      // The text starts as "[", one character long, so a comma is added from the second item on.
      if (list.size() > 1) list += ',';
      JSONObjectText item;
      item.String("run_id", a.run_id)
          .String("artifact_id", a.artifact_id)
          .String("link_type", a.link_type)
          .String("created_at", a.created_at);
      list += item.Take();
    }
    o.Raw("artifacts", list + "]");
  }
  return o.Take();
}

// Filled by position like the artifact record above, so the order must follow the fields of the
// run type. The links start empty and are copied one by one, since the two layers have separate
// link types.
workflows::WorkflowAgentRun fromRecord(const wc::AgentRunRecord& r) {
  workflows::WorkflowAgentRun run{r.id,
                                  r.chat_id,
                                  r.status,
                                  r.blocked_reason_code,
                                  r.blocked_reason_text,
                                  r.scope_snapshot,
                                  r.summary,
                                  r.started_at,
                                  r.last_activity_at,
                                  r.completed_at,
                                  r.created_at,
                                  r.updated_at,
                                  {}};
  for (const auto& a : r.artifacts) {
    run.artifacts.push_back({a.run_id, a.artifact_id, a.link_type, a.created_at});
  }
  return run;
}

// Joins texts that are already JSON, without parsing them again. The comma test works on the
// length: after "[" it is 1 and no comma is due. An empty vector gives "[]".
template <typename T, typename F>
std::string listText(const std::vector<T>& items, F&& text) {
  std::string out = "[";
  for (const T& item : items) {
    if (out.size() > 1) out += ',';
    out += text(item);
  }
  return out + "]";
}

// The command outcome rule of the instance and artifact routes: an invalid
// command is the client's mistake, shown without the layer's prefix.
void writeCommandError(http::ResponseWriter& w, const base::Error& err) {
  // The test comes before writeWorkflowError, which also answers 400 for this sentinel but with
  // the whole message. The chat routes call writeWorkflowError directly and so keep the longer
  // text.
  if (base::Is(err, wc::ErrInvalidCommand)) {
    return writeError(w, 400, workflowCommandValidationMessage(err));
  }
  writeWorkflowError(w, err);
}

// The store takes an int; a limit past it asks for every row anyway.
int clampLimit(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }

// ---- bodies -------------------------------------------------------------------

std::optional<std::string> optionalBodyString(const nlohmann::json& body, std::string_view key) {
  // nullopt stands for a member that was not sent, which lets a command tell "leave it alone" from
  // an empty string the client did send.
  if (!BodyHas(body, key)) return std::nullopt;
  return BodyString(body, key);
}

// An integer member that fits 64 signed bits; false for one that does not.
bool optionalBodyInt(const nlohmann::json& body, std::string_view key,
                     std::optional<int64_t>& out) {
  // A member left out is no error: the result is true and `out` stays unset. A caller must look at
  // the return value first, because `out` is unset after a refusal as well.
  if (!BodyHas(body, key)) return true;
  const auto& v = body[std::string(key)];
  // The range is tested while the value is still unsigned. 9223372036854775807 passes;
  // 9223372036854775808 is refused, since the cast to int64_t below would make it
  // -9223372036854775808.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = v.get<int64_t>();
  return true;
}

// A payload member as JSON text; absent or null gives nullopt. The text is
// read again by the exact-number reader, so "1.50" and integers past 64 bits
// reach the store as written; should that reader refuse the body (it nests
// deeper), the decoded value goes on and the store's own check answers.
std::optional<std::string> optionalBodyRaw(const http::Request& r, const nlohmann::json& body,
                                           std::string_view key) {
  if (!BodyHas(body, key)) return std::nullopt;
  // Parses the whole request body a second time, because `body` has already turned its numbers
  // into machine types. `member` points into `exact`, so the dump has to be made inside this
  // block.
  if (auto exact = jsonschema::Parse(r.body); exact && exact->is_object()) {
    if (const jsonschema::Value* member = exact->Find(key)) return jsonschema::Dump(*member);
  }
  return base::DumpJSON(body[std::string(key)]);
}

// The chat routes' bodies: unknown keys are ignored; an empty body is its own
// answer. The first JSON value is read and whatever follows it is not, as a
// stream decoder reads one value.
enum class ChatBody { kOk, kMissing, kInvalid };

// An absent link_type ends up as "", while summary can tell absent from empty. Both chat routes
// that take a body fill this type.
struct ChatLinkBody {
  std::vector<std::string> artifact_ids;
  std::string link_type;
  std::optional<std::string> summary;
};

// Fills `out` as it goes, so after kInvalid it may hold some of the ids; callers must drop it
// unless the result is kOk. A body of only white space is kMissing. The literal null is kOk with
// nothing filled in, the same as {}.
ChatBody decodeChatBody(const http::Request& r, ChatLinkBody& out) {
  if (base::Trimmed(r.body).empty()) return ChatBody::kMissing;
  auto parsed = base::ParseFirstJSONValue(r.body);
  if (!parsed) return ChatBody::kInvalid;
  if (parsed->is_null()) return ChatBody::kOk;
  if (!parsed->is_object()) return ChatBody::kInvalid;
  for (const auto& [key, value] : parsed->items()) {
    // A null member is skipped before its type is looked at, so "artifact_ids": null reads like a
    // body without that key instead of failing the array test.
    if (value.is_null()) continue;
    if (key == "artifact_ids") {
      if (!value.is_array()) return ChatBody::kInvalid;
      for (const auto& id : value) {
        if (!id.is_string()) return ChatBody::kInvalid;
        out.artifact_ids.push_back(id.get<std::string>());
      }
    } else if (key == "link_type" || key == "summary") {
      // The line below picks the target of the assignment. emplace() runs only for "summary", so a
      // body with just a link_type leaves the summary unset, and "summary": "" gives one that is
      // set and empty.
      if (!value.is_string()) return ChatBody::kInvalid;
      (key == "link_type" ? out.link_type : out.summary.emplace()) = value.get<std::string>();
    }
  }
  return ChatBody::kOk;
}

// True means that a 400 has been written and the route must return. Note the sense: the require...
// helpers give an empty result when they have answered.
bool writeChatBodyError(http::ResponseWriter& w, ChatBody result) {
  switch (result) {
    case ChatBody::kOk:
      return false;
    case ChatBody::kMissing:
      writeError(w, 400, "request body is required");
      return true;
    case ChatBody::kInvalid:
      writeError(w, 400, kInvalidRequestBody);
      return true;
  }
  // Each enumerator returns above; this covers a value outside the enum and lets the call go on.
  return false;
}

// The server's run statuses as the workflow clients know them.
std::string workflowRunStatus(const std::string& status) {
  // "running" is renamed, "blocked" and "completed" pass through, and whatever else the repository
  // holds, an unfamiliar status included, reads as "abandoned". A new status that clients should
  // see needs its own line here.
  if (status == "running") return "active";
  if (status == "blocked" || status == "completed") return status;
  return "abandoned";
}

}  // namespace

// ---- shared checks ----------------------------------------------------------------

std::optional<workflows::Artifact> WorkflowHandler::requireArtifact(
    http::ResponseWriter& w, const http::Request& r, const std::string& artifact_id) const {
  // Lets the authorizer look up the artifact through the workflow store to find what it belongs
  // to. It lives on the stack for this call; the authorizer is given a plain pointer to it.
  WorkflowArtifactReaderAdapter reader(workflow_store_);
  base::Status access = authorizer_
                            ? authorizer_->AuthorizeArtifact(r.context, &reader, artifact_id).status
                            : base::Fail(ErrWorkspaceAuthorizationUnavailable);
  if (!authorizeInHandler(w, r, access, "artifact authorization denied", "artifact not found")) {
    return std::nullopt;
  }
  // Read only after access is granted. The artifact may have gone since the authorizer saw it, so
  // not-found is still handled here.
  auto art = workflow_store_->GetArtifact(r.context, artifact_id);
  if (!art) {
    if (base::Is(art.error(), workflows::ErrNotFound)) {
      writeError(w, 404, "artifact not found");
    } else {
      writeWorkflowError(w, art.error());
    }
    return std::nullopt;
  }
  return std::move(*art);
}

// Access to the artifact is checked on its own first, then its instance id is compared with the
// one in the path. Without the comparison, an artifact of instance i2 could be read or changed
// under the address of i1. The mismatch answers in the words used for an artifact that does not
// exist.
std::optional<workflows::Artifact> WorkflowHandler::requireArtifactInInstance(
    http::ResponseWriter& w, const http::Request& r, const std::string& instance_id,
    const std::string& artifact_id) const {
  auto art = requireArtifact(w, r, artifact_id);
  if (!art) return std::nullopt;
  if (art->workflow_instance_id != instance_id) {
    writeError(w, 404, "artifact not found");
    return std::nullopt;
  }
  return art;
}

// Chats live in the general store, so the sentinel tested here is the API's ErrNotFound and not
// the one of the workflow package.
std::optional<ChatMeta> WorkflowHandler::requireChat(http::ResponseWriter& w,
                                                     const http::Request& r,
                                                     const std::string& chat_id) const {
  base::Status access = authorizer_ ? authorizer_->AuthorizeChat(r.context, chat_id)
                                    : base::Fail(ErrWorkspaceAuthorizationUnavailable);
  // This helper gives true when it has written a refusal, the reverse of authorizeInHandler, which
  // gives true when the request may go on.
  if (writeWorkspaceAuthorizationError(w, access, "chat not found")) return std::nullopt;
  auto chat = store_->GetChatMeta(r.context, chat_id);
  if (!chat) {
    if (base::Is(chat.error(), ErrNotFound)) {
      writeError(w, 404, "chat not found");
    } else {
      writeError(w, 500, chat.error().message());
    }
    return std::nullopt;
  }
  return std::move(*chat);
}

// A chat names its session and the session names the workspace, so this takes two reads. The first
// failing read ends it, and its error comes back with its sentinel, which lets writeWorkflowError
// still find a 404.
base::Result<std::string> WorkflowHandler::workspaceIDForChat(const base::Context& ctx,
                                                              const std::string& chat_id) const {
  VM_ASSIGN_OR_RETURN(ChatMeta chat, store_->GetChatMeta(ctx, base::Trimmed(chat_id)));
  VM_ASSIGN_OR_RETURN(Session session, store_->GetSession(ctx, chat.session_id));
  return session.workspace_id;
}

// Walks from the chat to its instance, to the workflow of that instance and to the agent the chat
// names. Each step needs the one before, and the first that fails gives the message that both run
// routes show with a 400.
base::Status WorkflowHandler::requireExecutionWorkflowAgentChat(const base::Context& ctx,
                                                                const ChatMeta* chat) const {
  if (chat == nullptr) return base::Fail(base::Error::New("chat is required"));
  // Trimmed before the test, so an instance id of only spaces counts as no link and is never
  // looked up.
  const std::string instance_id = base::Trimmed(chat->workflow_instance_id.value_or(""));
  if (instance_id.empty()) {
    return base::Fail(
        base::Errorf("chat {} is not linked to a workflow instance", base::Quote(chat->id)));
  }
  const std::string agent = base::Trimmed(chat->agent_name.value_or(""));
  if (agent.empty()) {
    return base::Fail(
        base::Errorf("chat {} is not linked to a workflow agent", base::Quote(chat->id)));
  }
  VM_ASSIGN_OR_RETURN(workflows::WorkflowInstance inst,
                      workflow_store_->GetInstance(ctx, instance_id));
  VM_ASSIGN_OR_RETURN(workflows::WorkflowDefinition def,
                      workflow_store_->GetWorkflow(ctx, inst.workflow_id));
  // The agent is looked up in the definition by its trimmed name, and the match is exact:
  // "Builder" does not find "builder".
  auto it = def.agents.find(agent);
  if (it == def.agents.end()) {
    return base::Fail(
        base::Errorf("workflow agent {} is not defined for this workflow", base::Quote(agent)));
  }
  if (base::Trimmed(it->second.kind) != "execution") {
    return base::Fail(
        base::Errorf("chat {} is not an execution workflow-agent chat", base::Quote(chat->id)));
  }
  return base::Ok();
}

// Three results are possible. nullopt sends the caller on to the workflow store's runs, an error
// inside the optional ends the request, and a list inside it is the answer. The two sources are
// never mixed in one listing.
std::optional<base::Result<std::vector<workflows::WorkflowAgentRun>>>
WorkflowHandler::listCanonicalWorkflowAgentRuns(const base::Context& ctx,
                                                const std::string& chat_id, int limit) const {
  if (agent_runs_ == nullptr) return std::nullopt;
  auto [actor, valid] = ActorFromContext(ctx);
  if (!valid) return std::nullopt;
  auto ws = workspaceIDForChat(ctx, chat_id);
  // Once there is a repository and an actor, a failure is reported and not turned into nullopt, so
  // a broken lookup cannot pass for "no runs".
  if (!ws) return base::Result<std::vector<workflows::WorkflowAgentRun>>(base::Fail(ws.error()));
  auto runs = agent_runs_->ListByChat(ctx, actor.account_id, *ws, chat_id, limit);
  if (!runs) {
    return base::Result<std::vector<workflows::WorkflowAgentRun>>(base::Fail(runs.error()));
  }
  // An empty list does not decide either: the chat may have runs that only the workflow store
  // knows.
  if (runs->empty()) return std::nullopt;
  std::vector<workflows::WorkflowAgentRun> out;
  out.reserve(runs->size());
  for (const persistence::AgentRun& run : *runs) {
    // The blocked reason, the summary and the linked artifacts are not filled in here. The
    // creation time is taken from the start, and the update time from the last activity.
    workflows::WorkflowAgentRun w;
    w.id = run.id;
    w.chat_id = run.chat_id;
    w.status = workflowRunStatus(run.status);
    w.scope_snapshot = run.scope_snapshot;
    w.started_at = run.started_at;
    w.last_activity_at = run.last_activity_at;
    w.completed_at = run.completed_at;
    w.created_at = run.started_at;
    w.updated_at = run.last_activity_at;
    out.push_back(std::move(w));
  }
  return base::Result<std::vector<workflows::WorkflowAgentRun>>(std::move(out));
}

// ---- instance-scoped artifact routes --------------------------------------------------

namespace {

// The trimmed path value, or a 400 with `required` and nullopt.
std::optional<std::string> pathID(http::ResponseWriter& w, const http::Request& r,
                                  std::string_view name, std::string_view required) {
  // Trims before the test, so callers get an id that is neither empty nor padded, and the same
  // trimmed text serves the access check, the store and the command.
  std::string id = base::Trimmed(r.PathValue(name));
  if (id.empty()) {
    writeError(w, 400, required);
    return std::nullopt;
  }
  return id;
}

// Shared by the routes below, so that a missing id gets the same wording everywhere.
constexpr std::string_view kInstanceRequired = "workflow instance id is required";
constexpr std::string_view kArtifactRequired = "artifact id is required";
constexpr std::string_view kChatRequired = "chat id is required";

}  // namespace

// Sets the pattern of the mutating instance routes: path id, access to the instance, body, actor,
// command, answer. The order decides which error wins: a bad body answers 400 even when the actor
// is missing, and no access beats both.
void WorkflowHandler::createArtifact(http::ResponseWriter& w, http::Request& r) const {
  auto instance_id = pathID(w, r, "instanceId", kInstanceRequired);
  if (!instance_id) return;
  auto inst = requireInstance(w, r, *instance_id);
  if (!inst) return;
  auto body = DecodeWorkflowBody(r, {{"artifact_type", BodyKind::kString},
                                     {"parent_id", BodyKind::kString},
                                     {"title", BodyKind::kString},
                                     {"description", BodyKind::kString},
                                     {"priority", BodyKind::kInteger},
                                     {"phase", BodyKind::kString},
                                     {"data", BodyKind::kAny}});
  wc::CreateArtifact cmd;
  // The test of `body` must stay on the left, since the right side dereferences it. The command is
  // declared above because a good priority is written straight into it.
  if (!body || !optionalBodyInt(*body, "priority", cmd.priority)) {
    return writeError(w, 400, kInvalidRequestBody);
  }
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 401, "authentication required");
  cmd.actor = actor;
  // The workspace comes from the stored instance and not from the request, so a client cannot name
  // another one.
  cmd.workspace_id = inst->workspace_id;
  cmd.instance_id = *instance_id;
  cmd.artifact_type = BodyString(*body, "artifact_type");
  cmd.parent_id = optionalBodyString(*body, "parent_id");
  cmd.title = BodyString(*body, "title");
  cmd.description = optionalBodyString(*body, "description");
  cmd.phase = optionalBodyString(*body, "phase");
  // No payload becomes an empty text here, while updateArtifact passes the missing member on as
  // nullopt.
  cmd.data = optionalBodyRaw(r, *body, "data").value_or("");
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto made = commands.CreateArtifact(r.context, cmd);
  if (!made) return writeCommandError(w, made.error());
  writeJSONText(w, 201, artifactText(fromRecord(*made)));
}

// The instance is checked before the query parameters are parsed, so an unknown instance answers
// 404 even with a bad limit.
void WorkflowHandler::listArtifacts(http::ResponseWriter& w, http::Request& r) const {
  auto instance_id = pathID(w, r, "instanceId", kInstanceRequired);
  if (!instance_id) return;
  if (!requireInstance(w, r, *instance_id)) return;
  auto limit = ParseLimitParam(r, 50);
  if (!limit) return writeError(w, 400, limit.error().message());
  auto offset = ParseOffsetParam(r);
  if (!offset) return writeError(w, 400, offset.error().message());
  workflows::ArtifactQuery q;
  q.instance_id = *instance_id;
  q.artifact_type = base::Trimmed(r.Query("type"));
  // A filter that was not given stays unset in the query; the type is a plain string and is passed
  // as "" instead.
  q.parent_id = OptionalQueryValue(r, "parent_id");
  q.status = OptionalQueryValue(r, "status");
  q.phase = OptionalQueryValue(r, "phase");
  q.assignee = OptionalQueryValue(r, "assignee");
  // Limit and offset are parsed as wider numbers. The cap at INT_MAX keeps a value such as
  // 3000000000 from wrapping to a negative int.
  q.limit = clampLimit(*limit);
  q.offset = clampLimit(*offset);
  auto listed = workflow_store_->QueryArtifacts(r.context, q);
  if (!listed) return writeWorkflowError(w, listed.error());
  writeJSONText(w, 200, listText(*listed, artifactText));
}

// The instance id is checked in full before the artifact id is looked at, so of two bad ids the
// instance is the one reported.
void WorkflowHandler::getArtifact(http::ResponseWriter& w, http::Request& r) const {
  auto instance_id = pathID(w, r, "instanceId", kInstanceRequired);
  if (!instance_id || !requireInstance(w, r, *instance_id)) return;
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id) return;
  auto art = requireArtifactInInstance(w, r, *instance_id, *id);
  if (!art) return;
  writeJSONText(w, 200, artifactText(*art));
}

// The artifact is checked against the instance before the body is decoded. The copy read there is
// not kept: the command gets ids and changes, and the answer is built from the record it returns.
void WorkflowHandler::updateArtifact(http::ResponseWriter& w, http::Request& r) const {
  auto instance_id = pathID(w, r, "instanceId", kInstanceRequired);
  if (!instance_id) return;
  auto inst = requireInstance(w, r, *instance_id);
  if (!inst) return;
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id || !requireArtifactInInstance(w, r, *instance_id, *id)) return;
  auto body = DecodeWorkflowBody(r, {{"title", BodyKind::kString},
                                     {"description", BodyKind::kString},
                                     {"status", BodyKind::kString},
                                     {"priority", BodyKind::kInteger},
                                     {"phase", BodyKind::kString},
                                     {"assignee", BodyKind::kString},
                                     {"data", BodyKind::kAny}});
  wc::UpdateArtifact cmd;
  if (!body || !optionalBodyInt(*body, "priority", cmd.priority)) {
    return writeError(w, 400, kInvalidRequestBody);
  }
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 401, "authentication required");
  cmd.actor = actor;
  cmd.workspace_id = inst->workspace_id;
  cmd.instance_id = *instance_id;
  cmd.artifact_id = *id;
  // Members that were not sent stay nullopt from here to `data`, so the command sees just what the
  // client asked to change.
  cmd.title = optionalBodyString(*body, "title");
  cmd.description = optionalBodyString(*body, "description");
  cmd.status = optionalBodyString(*body, "status");
  cmd.phase = optionalBodyString(*body, "phase");
  cmd.assignee = optionalBodyString(*body, "assignee");
  cmd.data = optionalBodyRaw(r, *body, "data");
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto updated = commands.UpdateArtifact(r.context, cmd);
  if (!updated) return writeCommandError(w, updated.error());
  writeJSONText(w, 200, artifactText(fromRecord(*updated)));
}

// Reads no body. An artifact that is already gone is caught by requireArtifactInInstance, so a
// repeated delete answers 404 and not 204.
void WorkflowHandler::deleteArtifact(http::ResponseWriter& w, http::Request& r) const {
  auto instance_id = pathID(w, r, "instanceId", kInstanceRequired);
  if (!instance_id) return;
  auto inst = requireInstance(w, r, *instance_id);
  if (!inst) return;
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id || !requireArtifactInInstance(w, r, *instance_id, *id)) return;
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 401, "authentication required");
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto done = commands.DeleteArtifact(r.context, {.actor = actor,
                                                  .workspace_id = inst->workspace_id,
                                                  .instance_id = *instance_id,
                                                  .artifact_id = *id});
  if (!done) return writeCommandError(w, done.error());
  w.WriteHeader(204);
}

void WorkflowHandler::listReadyArtifacts(http::ResponseWriter& w, http::Request& r) const {
  auto instance_id = pathID(w, r, "instanceId", kInstanceRequired);
  if (!instance_id || !requireInstance(w, r, *instance_id)) return;
  auto limit = ParseLimitParam(r, 50);
  if (!limit) return writeError(w, 400, limit.error().message());
  // What counts as ready is decided by the query service and not by a store filter in this route,
  // which makes this the one listing here that does not ask the store itself.
  workflowqueries::Service queries(workflow_store_);
  auto ready =
      queries.ReadyArtifacts(r.context, *instance_id, OptionalQueryValue(r, "artifact_type"),
                             OptionalQueryValue(r, "phase"), clampLimit(*limit));
  if (!ready) return writeWorkflowError(w, ready.error());
  writeJSONText(w, 200, listText(*ready, artifactText));
}

// ---- artifact-scoped routes ----------------------------------------------------------

void WorkflowHandler::claimArtifact(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id) return;
  auto art = requireArtifact(w, r, *id);
  if (!art) return;
  // The route has no instance in its path, so it is taken from the artifact just read. This second
  // check covers access to the instance and also yields the workspace id that the command needs.
  auto inst = requireInstance(w, r, art->workflow_instance_id);
  if (!inst) return;
  auto body = DecodeWorkflowBody(r, {{"assignee", BodyKind::kString}});
  if (!body) return writeError(w, 400, kInvalidRequestBody);
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 401, "authentication required");
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto claimed = commands.ClaimArtifact(r.context, {.actor = actor,
                                                    .workspace_id = inst->workspace_id,
                                                    .instance_id = art->workflow_instance_id,
                                                    .artifact_id = *id,
                                                    .assignee = BodyString(*body, "assignee")});
  if (!claimed) return writeCommandError(w, claimed.error());
  writeJSONText(w, 200, artifactText(fromRecord(*claimed)));
}

// The artifact's status is not looked at here; whether it may be completed is left to the command,
// whose refusal goes through writeCommandError. No body is read.
void WorkflowHandler::completeArtifact(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id) return;
  auto art = requireArtifact(w, r, *id);
  if (!art) return;
  auto inst = requireInstance(w, r, art->workflow_instance_id);
  if (!inst) return;
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 401, "authentication required");
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto done = commands.CompleteArtifact(r.context, {.actor = actor,
                                                    .workspace_id = inst->workspace_id,
                                                    .instance_id = art->workflow_instance_id,
                                                    .artifact_id = *id});
  if (!done) return writeCommandError(w, done.error());
  writeJSONText(w, 200, artifactText(fromRecord(*done)));
}

// The artifact in the path is the source of the relation and the body names the target. Only the
// source is checked for access in this route; the target goes to the command as sent.
void WorkflowHandler::addRelation(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id) return;
  auto art = requireArtifact(w, r, *id);
  if (!art) return;
  auto inst = requireInstance(w, r, art->workflow_instance_id);
  if (!inst) return;
  auto body = DecodeWorkflowBody(
      r, {{"target_id", BodyKind::kString}, {"relation_type", BodyKind::kString}});
  if (!body) return writeError(w, 400, kInvalidRequestBody);
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 401, "authentication required");
  const std::string target = BodyString(*body, "target_id");
  const std::string type = BodyString(*body, "relation_type");
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto added = commands.AddRelation(r.context, {.actor = actor,
                                                .workspace_id = inst->workspace_id,
                                                .instance_id = art->workflow_instance_id,
                                                .artifact_id = *id,
                                                .target_id = target,
                                                .relation_type = type});
  if (!added) return writeCommandError(w, added.error());
  // A fresh read answers; the values sent are compared as sent, so a
  // normalised target reads as the plain three-member answer.
  auto outgoing = workflow_store_->GetRelations(r.context, *id, "source");
  if (!outgoing) return writeWorkflowError(w, outgoing.error());
  for (const auto& rel : *outgoing) {
    if (rel.target_id == target && rel.relation_type == type) {
      return writeJSONText(w, 201, relationText(rel));
    }
  }
  // The answer without a match: it has no id, metadata or created_at. If " a2 " was sent and "a2"
  // is what the store holds, the comparison above fails and the client gets its own " a2 " back.
  JSONObjectText o;
  o.String("source_id", *id).String("target_id", target).String("relation_type", type);
  writeJSONText(w, 201, o.Take());
}

void WorkflowHandler::getRelations(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id || !requireArtifact(w, r, *id)) return;
  // The direction goes to the store trimmed but otherwise unchecked. If the store refuses it with
  // ErrInvalidRelationDirection, writeWorkflowError turns that into a 400.
  auto listed = workflow_store_->GetRelations(r.context, *id, base::Trimmed(r.Query("direction")));
  if (!listed) return writeWorkflowError(w, listed.error());
  writeJSONText(w, 200, listText(*listed, relationText));
}

// Access to the artifact comes before the limit is parsed, so the 400 for a bad limit is seen only
// by callers who may read the artifact.
void WorkflowHandler::getArtifactEvents(http::ResponseWriter& w, http::Request& r) const {
  auto id = pathID(w, r, "id", kArtifactRequired);
  if (!id || !requireArtifact(w, r, *id)) return;
  auto limit = ParseLimitParam(r, 50);
  if (!limit) return writeError(w, 400, limit.error().message());
  auto events = workflow_store_->GetArtifactEvents(r.context, *id, clampLimit(*limit));
  if (!events) return writeWorkflowError(w, events.error());
  writeJSONText(w, 200, listText(*events, eventText));
}

// ---- chat routes ----------------------------------------------------------------

void WorkflowHandler::linkChatArtifacts(http::ResponseWriter& w, http::Request& r) const {
  auto chat_id = pathID(w, r, "chatId", kChatRequired);
  if (!chat_id || !requireChat(w, r, *chat_id)) return;
  ChatLinkBody body;
  // On success `body` is filled and the call gives false; otherwise the 400 has been written
  // already.
  if (writeChatBodyError(w, decodeChatBody(r, body))) return;
  auto [actor, valid] = ActorFromContext(r.context);
  // The chat routes answer a missing actor with 403, where the artifact routes use 401 and
  // "authentication required".
  if (!valid) return writeError(w, 403, "workspace access denied");
  // The command needs a workspace and the path has none, so it is found through the chat's
  // session.
  auto ws = workspaceIDForChat(r.context, *chat_id);
  if (!ws) return writeWorkflowError(w, ws.error());
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto linked = commands.LinkChatArtifacts(r.context, {.actor = actor,
                                                       .workspace_id = *ws,
                                                       .chat_id = *chat_id,
                                                       .artifact_ids = body.artifact_ids,
                                                       .link_type = body.link_type});
  if (!linked) return writeWorkflowError(w, linked.error());
  w.WriteHeader(204);
}

// Takes no limit, so the answer holds whatever the store returns for the chat.
void WorkflowHandler::getChatArtifacts(http::ResponseWriter& w, http::Request& r) const {
  auto chat_id = pathID(w, r, "chatId", kChatRequired);
  if (!chat_id || !requireChat(w, r, *chat_id)) return;
  auto listed = workflow_store_->GetChatArtifacts(r.context, *chat_id);
  if (!listed) return writeWorkflowError(w, listed.error());
  writeJSONText(w, 200, listText(*listed, artifactText));
}

void WorkflowHandler::createChatWorkflowAgentRun(http::ResponseWriter& w, http::Request& r) const {
  auto chat_id = pathID(w, r, "chatId", kChatRequired);
  if (!chat_id) return;
  auto chat = requireChat(w, r, *chat_id);
  if (!chat) return;
  // Comes before the body is decoded, so a chat that cannot have runs gets the reason for that
  // even when the body is also bad. The chat read above is passed on by address and must outlive
  // the call, which it does as a local.
  if (auto st = requireExecutionWorkflowAgentChat(r.context, &*chat); !st) {
    return writeError(w, 400, st.error().message());
  }
  ChatLinkBody body;
  if (writeChatBodyError(w, decodeChatBody(r, body))) return;
  auto [actor, valid] = ActorFromContext(r.context);
  if (!valid) return writeError(w, 403, "workspace access denied");
  auto ws = workspaceIDForChat(r.context, *chat_id);
  if (!ws) return writeWorkflowError(w, ws.error());
  wc::Service commands(WorkflowCommandPortsFor(authorizer_, store_, workflow_store_));
  auto run = commands.CreateWorkflowAgentRun(r.context, {.actor = actor,
                                                         .workspace_id = *ws,
                                                         .chat_id = *chat_id,
                                                         .artifact_ids = body.artifact_ids,
                                                         .link_type = body.link_type,
                                                         .summary = body.summary});
  if (!run) return writeWorkflowError(w, run.error());
  // The record goes through the store's run type, so a created run and a listed one come out in
  // the same format.
  writeJSONText(w, 201, agentRunText(fromRecord(*run)));
}

void WorkflowHandler::listChatWorkflowAgentRuns(http::ResponseWriter& w, http::Request& r) const {
  auto chat_id = pathID(w, r, "chatId", kChatRequired);
  if (!chat_id) return;
  auto chat = requireChat(w, r, *chat_id);
  if (!chat) return;
  if (auto st = requireExecutionWorkflowAgentChat(r.context, &*chat); !st) {
    return writeError(w, 400, st.error().message());
  }
  auto limit = ParseLimitParam(r, 50);
  if (!limit) return writeError(w, 400, limit.error().message());
  // Three levels are unpacked here: the optional tells whether the server's own runs decide,
  // *canonical is the result with its possible error, and **canonical is the list. Testing the
  // optional alone would take an error for a list.
  if (auto canonical = listCanonicalWorkflowAgentRuns(r.context, *chat_id, clampLimit(*limit))) {
    if (!*canonical) return writeWorkflowError(w, canonical->error());
    return writeJSONText(w, 200, listText(**canonical, agentRunText));
  }
  // Reached when the repository is not set, the actor is missing or it has no runs for this chat.
  // The limit is capped in the same way for both sources.
  auto runs = workflow_store_->ListWorkflowAgentRuns(
      r.context, {.chat_id = *chat_id, .limit = clampLimit(*limit)});
  if (!runs) return writeWorkflowError(w, runs.error());
  writeJSONText(w, 200, listText(*runs, agentRunText));
}

}  // namespace velmora::api
