/*
 * Defines the tools through which an agent reads and changes workflow artifacts, and registers
 * them. A static table ties each operation to a kind, its schema properties and a handler factory,
 * and all handlers share one constant Runtime. A call decodes its arguments, resolves the workflow
 * bound to the current chat, and hands the work to SpecsService. Handlers that return or change
 * artifacts then link them to the chat: a failed link fails a read, but after a mutation it is
 * only logged.
 */
#include "workflows/tools/workflow_tools.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/log/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/chat_context.h"
#include "workflows/operations.h"
#include "workflows/specs_service.h"
#include "workflows/tools/tool_input.h"

namespace velmora::tools {

namespace {

using OJson = nlohmann::ordered_json;
using Kind = ToolInputField::Kind;
using workflows::Artifact;
using workflows::SpecsRequestContext;
using workflows::SpecsService;

// ---- shared state and per-call context

struct Runtime {
  // Borrowed, never deleted here, so the store has to outlive the registered handlers. It may be
  // null, in which case each call that reaches resolveWorkflowContext answers with an error.
  workflows::ArtifactStore* store = nullptr;
  InstanceResolver resolve;
  // Optional. Without it the workspace project id stays empty, while an empty instance resolver
  // fails the call.
  SessionProjectResolver resolve_project;
  std::unique_ptr<SpecsService> service;
  log::Logger logger;
};
using RuntimePtr = std::shared_ptr<const Runtime>;

// Built anew for each call and kept by no handler, so a chat that moves to another workflow
// instance is followed on its next call.
struct WorkflowContext {
  std::string chat_id;
  std::string workspace_project_id;
  workflows::WorkflowInstance instance;
  workflows::WorkflowDefinition definition;
};

// The wiring is checked on each call and not at registration, so the tools can be registered
// without a store or resolver and still answer with a plain error. The checks come before the
// first use of what they guard.
base::Result<WorkflowContext> resolveWorkflowContext(const Runtime& rt, const base::Context& ctx) {
  if (!rt.store) return base::Fail(base::Error::New("workflow tools: store is required"));
  if (!rt.resolve) {
    return base::Fail(base::Error::New("workflow tools: instance resolver is required"));
  }
  auto chat = mcp::ChatIDFromContext(ctx);
  if (!chat) return base::Fail(base::Error::New("workflow tools: chat context is required"));
  VM_ASSIGN_OR_RETURN(auto inst, rt.resolve(*chat));
  // The resolver can succeed and still hand back no instance. That case becomes an error here
  // because the lines below dereference the result.
  if (!inst) return base::Fail(base::Error::New("workflow tools: instance resolver returned nil"));
  WorkflowContext wc;
  wc.chat_id = *chat;
  // This has to come before the move below, which would leave inst without its workflow_id. A
  // workflow the store cannot load ends the call here, before the tool's body runs.
  VM_ASSIGN_OR_RETURN(wc.definition, rt.store->GetWorkflow(ctx, inst->workflow_id));
  wc.instance = std::move(*inst);
  // A missing project resolver is accepted, but one that is present and fails ends the call.
  if (rt.resolve_project) {
    VM_ASSIGN_OR_RETURN(std::string project, rt.resolve_project(wc.chat_id));
    wc.workspace_project_id = base::Trimmed(project);
  }
  return wc;
}

// The values are positional, so they must follow the member order of SpecsRequestContext; the
// third is left empty. The workflow id comes from the chat's instance and no tool has an argument
// for it, so an agent cannot name a different workflow.
SpecsRequestContext specsRequestContextFromWorkflow(const WorkflowContext& wc) {
  return {wc.instance.workspace_id, wc.workspace_project_id, "", wc.instance.workflow_id};
}

// ---- links

base::Status linkArtifactsToCurrentChat(const Runtime& rt, const base::Context& ctx,
                                        const std::vector<std::string>& ids) {
  // Holds the trimmed ids already linked, so {"a1", " a1", ""} makes a single link call. Callers
  // may therefore pass repeated or blank ids without filtering them first.
  std::set<std::string> done;
  for (const auto& raw : ids) {
    std::string id = base::Trimmed(raw);
    if (id.empty() || done.count(id)) continue;
    // Looked up only once there is an id to link, so an empty list succeeds even without a chat in
    // the context.
    auto chat = mcp::ChatIDFromContext(ctx);
    if (!chat) return base::Fail(base::Error::New("workflow tools: chat context is required"));
    // The first failure stops the loop. Links made before it are not undone.
    VM_RETURN_IF_ERROR(
        rt.store->LinkChatArtifact(ctx, *chat, id, std::string(kWorkflowToolLinkType)));
    done.insert(id);
  }
  return base::Ok();
}

std::vector<std::string> idsOf(const std::vector<Artifact>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.id);
  return out;
}

// A mutation has already taken effect when its link is made: a failed link
// is logged, not reported, so the agent does not repeat the work.
void linkAfterMutation(const Runtime& rt, const base::Context& ctx, std::string_view tool,
                       const std::vector<std::string>& ids) {
  if (auto st = linkArtifactsToCurrentChat(rt, ctx, ids); !st) {
    // The logged ids are the whole list that was asked for, including those linked before the
    // failure; the error does not tell them apart.
    rt.logger.Warn("workflow tool could not link artifact to chat",
                   {log::String("tool", std::string(tool)),
                    log::String("artifact_ids", base::JoinStrings(ids, ",")),
                    log::String("error", st.error().message())});
  }
}

// ---- results and errors

mcp::ToolResult marshalResult(const OJson& value) {
  return mcp::NewTextResult(base::DumpJSON(value));
}

// The service's refusal with its details after the message, so one retry
// can fix every field; the error stays in the chain for callers that test it.
base::Error toolError(const base::Error& err) {
  auto se = workflows::SpecsErrorOf(err);
  // Errors that do not come from the service, and service errors without details, pass through
  // unchanged.
  if (!se || se->details.empty()) return err;
  return base::Error::WithCause(se->DetailedText(), err);
}

OJson artifactList(const std::vector<Artifact>& list) {
  // Starting from an explicit array matters: a default-constructed value is null, so an empty list
  // would be written as null and not as [].
  OJson out = OJson::array();
  for (const auto& a : list) out.push_back(workflows::ArtifactJSON(a));
  return out;
}

// ---- input records

const std::vector<ToolInputField> kEmptyFields = {};
// These lists decide what the decoder keeps, while the table further down decides what the agent
// is told. A new argument has to be added to both, because DecodeToolInput drops a key that is not
// listed here without an error.
const std::vector<ToolInputField> kReadyFields = {
    {"phase", Kind::kString}, {"artifact_type", Kind::kString}, {"limit", Kind::kInteger}};
const std::vector<ToolInputField> kClaimFields = {{"artifact_id", Kind::kString}};
const std::vector<ToolInputField> kTypeGetFields = {{"type", Kind::kString}};
const std::vector<ToolInputField> kListFields = {
    {"type", Kind::kString},   {"parent_id", Kind::kString}, {"status", Kind::kString},
    {"phase", Kind::kString},  {"assignee", Kind::kString},  {"limit", Kind::kInteger},
    {"offset", Kind::kInteger}};
const std::vector<ToolInputField> kLookupFields = {{"artifact_id", Kind::kString}};
// One list serves validate, create and update, so it is wider than each of their schemas needs.
// data_json is the only raw field, which keeps the digits of its numbers as the agent wrote them.
const std::vector<ToolInputField> kMutationFields = {
    {"operation", Kind::kString}, {"artifact_id", Kind::kString}, {"type", Kind::kString},
    {"parent_id", Kind::kString}, {"title", Kind::kString},       {"description", Kind::kString},
    {"priority", Kind::kInteger}, {"phase", Kind::kString},       {"status", Kind::kString},
    {"assignee", Kind::kString},  {"data_json", Kind::kRaw}};
const std::vector<ToolInputField> kRelationAddFields = {
    {"source_id", Kind::kString}, {"target_id", Kind::kString}, {"relation_type", Kind::kString}};
const std::vector<ToolInputField> kRelationListFields = {{"artifact_id", Kind::kString},
                                                         {"direction", Kind::kString}};

// The optional members keep "not sent" apart from "sent empty": {"title":""} gives a title holding
// an empty string, and leaving title out gives no title at all. Only operation and type are
// trimmed; the other texts go on as written.
workflows::ArtifactMutationInput toArtifactMutationInput(const SpecsRequestContext& rc,
                                                         const ToolInput& in) {
  workflows::ArtifactMutationInput m;
  m.rc = rc;
  m.operation = base::Trimmed(in.StrOr("operation"));
  m.artifact_id = in.StrOr("artifact_id");
  m.artifact_type = base::Trimmed(in.StrOr("type"));
  m.parent_id = in.Str("parent_id");
  m.title = in.Str("title");
  m.description = in.Str("description");
  m.priority = in.Int("priority");
  m.phase = in.Str("phase");
  m.status = in.Str("status");
  m.assignee = in.Str("assignee");
  m.data = in.Raw("data_json");
  return m;
}

// ---- handlers

using Body = std::function<base::Result<mcp::ToolResult>(const Runtime&, const base::Context&,
                                                         const WorkflowContext&, const ToolInput&)>;

// Decode, resolve the chat's workflow, then the tool's own body.
mcp::ToolHandler makeHandler(RuntimePtr rt, std::string tool,
                             const std::vector<ToolInputField>& fields, Body body) {
  // The field list is captured by reference, so it must outlive the handler; the lists above
  // qualify because they are namespace-scope constants. The tool name is copied, and the captured
  // shared pointer keeps the Runtime alive as long as the handler exists.
  return [rt, tool, &fields, body](const base::Context& ctx,
                                   std::string_view args) -> base::Result<mcp::ToolResult> {
    // Decoding comes first, so malformed arguments are refused before the resolvers or the store
    // are asked for anything.
    VM_ASSIGN_OR_RETURN(ToolInput in, DecodeToolInput(tool, args, fields));
    VM_ASSIGN_OR_RETURN(WorkflowContext wc, resolveWorkflowContext(*rt, ctx));
    auto r = body(*rt, ctx, wc, in);
    // Only errors from the body have the service's details added. Decode and context errors return
    // from the macros above as they are.
    if (!r) return base::Fail(toolError(r.error()));
    return r;
  };
}

// For tools whose answer is the service's value as it stands. T needs a JSON conversion that the
// ordered_json constructor can find. An error is passed on untouched, since makeHandler adds the
// details.
template <typename T>
base::Result<mcp::ToolResult> itself(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return marshalResult(OJson(*r));
}

// With an empty field list whatever members are sent are ignored, but the text must still parse as
// an object or null, or be blank.
mcp::ToolHandler MakeCapabilitiesHandler(RuntimePtr rt) {
  return makeHandler(
      rt, "capabilities", kEmptyFields,
      [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc, const ToolInput&) {
        return itself(rt.service->Capabilities(ctx, specsRequestContextFromWorkflow(wc)));
      });
}

mcp::ToolHandler MakeWorkspaceProjectListHandler(RuntimePtr rt) {
  return makeHandler(
      rt, "workspace_project_list", kEmptyFields,
      [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc, const ToolInput&) {
        return itself(rt.service->ListWorkspaceProjects(ctx, specsRequestContextFromWorkflow(wc)));
      });
}

mcp::ToolHandler MakeWorkflowGetHandler(RuntimePtr rt) {
  return makeHandler(
      rt, "workflow_get", kEmptyFields,
      [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc, const ToolInput&) {
        return itself(rt.service->GetWorkflow(ctx, specsRequestContextFromWorkflow(wc)));
      });
}

mcp::ToolHandler MakeWorkflowReadyHandler(RuntimePtr rt) {
  return makeHandler(rt, "workflow_ready", kReadyFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput& in) -> base::Result<mcp::ToolResult> {
                       // An empty filter is no filter.
                       std::optional<std::string> phase = in.Str("phase"),
                                                  type = in.Str("artifact_type");
                       if (phase && phase->empty()) phase.reset();
                       if (type && type->empty()) type.reset();
                       // A call without a limit passes 0, which is below the minimum of 1 that the
                       // schema advertises.
                       VM_ASSIGN_OR_RETURN(auto list, rt.service->ReadyArtifacts(
                                                          ctx, specsRequestContextFromWorkflow(wc),
                                                          phase, type, in.IntOr("limit")));
                       // Here a failed link fails the call and the list is not returned, unlike in
                       // the mutation handlers, where the work is already done.
                       VM_RETURN_IF_ERROR(linkArtifactsToCurrentChat(rt, ctx, idsOf(list)));
                       OJson items = OJson::array();
                       for (const auto& a : list) {
                         // This record is written out by hand and not through ArtifactJSON, so a
                         // field added to artifacts shows up here only when it is added to this
                         // list too.
                         items.push_back({{"id", a.id},
                                          {"display_id", a.display_id},
                                          {"title", a.title},
                                          {"description", a.description},
                                          {"artifact_type", a.artifact_type},
                                          {"priority", a.priority},
                                          {"phase", a.phase}});
                       }
                       return marshalResult(OJson{{"ready", std::move(items)}});
                     });
}

// Written without makeHandler so that a missing artifact_id is refused before the chat's workflow
// is resolved. It therefore has to repeat the remaining steps itself, in the same order: decode,
// resolve, call the service, convert the error.
mcp::ToolHandler MakeWorkflowClaimHandler(RuntimePtr rt) {
  return [rt](const base::Context& ctx, std::string_view args) -> base::Result<mcp::ToolResult> {
    VM_ASSIGN_OR_RETURN(ToolInput in, DecodeToolInput("workflow_claim", args, kClaimFields));
    std::string id = in.StrOr("artifact_id");
    // An absent key, a null and an empty string all read as "" through StrOr, so the three get the
    // same answer.
    if (id.empty()) return base::Fail(base::Error::New("workflow_claim: artifact_id is required"));
    VM_ASSIGN_OR_RETURN(WorkflowContext wc, resolveWorkflowContext(*rt, ctx));
    // The chat id goes along as the claimant, so a claim is tied to the chat and not to an
    // argument the agent could choose.
    auto a = rt->service->ClaimArtifact(ctx, specsRequestContextFromWorkflow(wc), id, wc.chat_id);
    // The service's details are added here because no makeHandler wrapper does it for this tool.
    if (!a) return base::Fail(toolError(a.error()));
    linkAfterMutation(*rt, ctx, "workflow_claim", {a->id});
    return marshalResult(OJson{{"id", a->id},
                               {"display_id", a->display_id},
                               {"title", a->title},
                               {"status", a->status},
                               {"assignee", a->assignee.value_or("")}});
  };
}

mcp::ToolHandler MakeArtifactTypeListHandler(RuntimePtr rt) {
  return makeHandler(rt, "artifact_type_list", kEmptyFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput&) -> base::Result<mcp::ToolResult> {
                       VM_ASSIGN_OR_RETURN(
                           auto types,
                           rt.service->ListArtifactTypes(ctx, specsRequestContextFromWorkflow(wc)));
                       OJson list = OJson::array();
                       for (const auto& t : types) list.push_back(t);
                       return marshalResult(OJson{{"artifact_types", std::move(list)}});
                     });
}

mcp::ToolHandler MakeArtifactTypeGetHandler(RuntimePtr rt) {
  return makeHandler(rt, "artifact_type_get", kTypeGetFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput& in) {
                       // No check is made here for a missing type: it reaches the service as an
                       // empty string, and the answer is the service's to give.
                       return itself(rt.service->GetArtifactType(
                           ctx, in.StrOr("type"), specsRequestContextFromWorkflow(wc)));
                     });
}

mcp::ToolHandler MakeArtifactListHandler(RuntimePtr rt) {
  return makeHandler(rt, "artifact_list", kListFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput& in) -> base::Result<mcp::ToolResult> {
                       // Unlike workflow_ready, empty filters are not cleared here. For parent_id
                       // the difference carries meaning: "" asks for root artifacts only, while
                       // leaving the key out applies no parent filter. An absent limit or offset
                       // is passed as 0.
                       VM_ASSIGN_OR_RETURN(
                           auto list, rt.service->ListArtifacts(
                                          ctx, specsRequestContextFromWorkflow(wc),
                                          base::Trimmed(in.StrOr("type")), in.Str("parent_id"),
                                          in.Str("status"), in.Str("phase"), in.Str("assignee"),
                                          in.IntOr("limit"), in.IntOr("offset")));
                       VM_RETURN_IF_ERROR(linkArtifactsToCurrentChat(rt, ctx, idsOf(list)));
                       return marshalResult(OJson{{"artifacts", artifactList(list)}});
                     });
}

mcp::ToolHandler MakeArtifactGetHandler(RuntimePtr rt) {
  return makeHandler(rt, "artifact_get", kLookupFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput& in) -> base::Result<mcp::ToolResult> {
                       VM_ASSIGN_OR_RETURN(Artifact a, rt.service->GetArtifact(
                                                           ctx, specsRequestContextFromWorkflow(wc),
                                                           in.StrOr("artifact_id")));
                       // The link uses the id of the artifact that was returned, not the text the
                       // agent sent, so it names what was really found.
                       VM_RETURN_IF_ERROR(linkArtifactsToCurrentChat(rt, ctx, {a.id}));
                       return marshalResult(OJson{{"artifact", workflows::ArtifactJSON(a)}});
                     });
}

mcp::ToolHandler MakeArtifactValidateHandler(RuntimePtr rt) {
  return makeHandler(rt, "artifact_validate", kMutationFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput& in) {
                       // Nothing is linked, as validation returns a verdict and not an artifact.
                       // The operation argument travels inside the mutation input and tells the
                       // service which case to check.
                       return itself(rt.service->ValidateArtifact(
                           ctx, toArtifactMutationInput(specsRequestContextFromWorkflow(wc), in)));
                     });
}

mcp::ToolHandler MakeArtifactCreateHandler(RuntimePtr rt) {
  return makeHandler(
      rt, "artifact_create", kMutationFields,
      [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
         const ToolInput& in) -> base::Result<mcp::ToolResult> {
        // The new id is known only from the returned artifact, so the link can be made only
        // afterwards. If creation fails the macro returns first, and nothing is linked.
        VM_ASSIGN_OR_RETURN(
            Artifact a, rt.service->CreateArtifact(
                            ctx, toArtifactMutationInput(specsRequestContextFromWorkflow(wc), in)));
        linkAfterMutation(rt, ctx, "artifact_create", {a.id});
        return marshalResult(OJson{{"artifact", workflows::ArtifactJSON(a)}});
      });
}

mcp::ToolHandler MakeArtifactUpdateHandler(RuntimePtr rt) {
  return makeHandler(
      rt, "artifact_update", kMutationFields,
      [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
         const ToolInput& in) -> base::Result<mcp::ToolResult> {
        VM_ASSIGN_OR_RETURN(
            Artifact a, rt.service->UpdateArtifact(
                            ctx, toArtifactMutationInput(specsRequestContextFromWorkflow(wc), in)));
        // Reached only once the update has succeeded. A link failure is logged and the agent still
        // receives the updated artifact, so it has no cause to send the same change again.
        linkAfterMutation(rt, ctx, "artifact_update", {a.id});
        return marshalResult(OJson{{"artifact", workflows::ArtifactJSON(a)}});
      });
}

mcp::ToolHandler MakeArtifactCompleteHandler(RuntimePtr rt) {
  return makeHandler(rt, "artifact_complete", kLookupFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput& in) -> base::Result<mcp::ToolResult> {
                       // The decoder keeps nothing but the id for this tool, so other changes sent
                       // along with a completion are ignored.
                       VM_ASSIGN_OR_RETURN(Artifact a, rt.service->CompleteArtifact(
                                                           ctx, specsRequestContextFromWorkflow(wc),
                                                           in.StrOr("artifact_id")));
                       linkAfterMutation(rt, ctx, "artifact_complete", {a.id});
                       return marshalResult(OJson{{"artifact", workflows::ArtifactJSON(a)}});
                     });
}

mcp::ToolHandler MakeRelationAddHandler(RuntimePtr rt) {
  return makeHandler(
      rt, "relation_add", kRelationAddFields,
      [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
         const ToolInput& in) -> base::Result<mcp::ToolResult> {
        std::string src = in.StrOr("source_id"), dst = in.StrOr("target_id"),
                    type = in.StrOr("relation_type");
        // AddRelation returns only a status, so the reply below is made from the arguments as they
        // were sent.
        VM_RETURN_IF_ERROR(
            rt.service->AddRelation(ctx, specsRequestContextFromWorkflow(wc), src, dst, type));
        // Both ends are linked to the chat. If source and target are the same artifact, the link
        // helper makes one link.
        linkAfterMutation(rt, ctx, "relation_add", {src, dst});
        return marshalResult(
            OJson{{"ok", true}, {"source_id", src}, {"target_id", dst}, {"relation_type", type}});
      });
}

mcp::ToolHandler MakeRelationListHandler(RuntimePtr rt) {
  return makeHandler(rt, "relation_list", kRelationListFields,
                     [](const Runtime& rt, const base::Context& ctx, const WorkflowContext& wc,
                        const ToolInput& in) -> base::Result<mcp::ToolResult> {
                       std::string id = in.StrOr("artifact_id");
                       VM_ASSIGN_OR_RETURN(auto rels, rt.service->ListRelations(
                                                          ctx, specsRequestContextFromWorkflow(wc),
                                                          id, in.StrOr("direction")));
                       // The inspected artifact goes in first, so it is linked even when it has no
                       // relations. For A with relations A to B and C to A the list becomes A, A,
                       // B, C, A, which the link helper reduces to A, B and C.
                       std::vector<std::string> ids{id};
                       OJson list = OJson::array();
                       for (const auto& r : rels) {
                         ids.push_back(r.source_id);
                         ids.push_back(r.target_id);
                         list.push_back(workflows::ArtifactRelationJSON(r));
                       }
                       VM_RETURN_IF_ERROR(linkArtifactsToCurrentChat(rt, ctx, ids));
                       return marshalResult(OJson{{"relations", std::move(list)}});
                     });
}

// ---- definitions

struct Prop {
  const char* name;
  const char* type;
  bool required;
  const char* description;
  // Merged flat into the property's schema, beside "type", and not nested under a key of its own.
  OJson extra = OJson::object();  // "minimum" or "enum"
};

// Writes the props as the JSON Schema text of an object. Members keep the order in which they are
// added, so workflow.ready's limit gives "type":"integer", then "minimum":1, then the description,
// and the properties follow the order of the table.
std::string schemaText(const std::vector<Prop>& props) {
  OJson properties = OJson::object();
  OJson required = OJson::array();
  for (const auto& p : props) {
    OJson s{{"type", p.type}};
    for (const auto& [k, v] : p.extra.items()) s[k] = v;
    s["description"] = p.description;
    properties[p.name] = std::move(s);
    if (p.required) required.push_back(p.name);
  }
  OJson schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Left out when no property is required, so such a schema has no "required" key instead of an
  // empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return base::DumpJSON(schema);
}

OJson minimum(int n) { return OJson{{"minimum", n}}; }

// One tool: its operation id in the workflow catalogue, the kind handed to the registry, the
// schema properties, and the factory for its handler. The factory is a plain function pointer, so
// whatever a handler needs must reach it through the Runtime.
struct ToolRow {
  const char* operation;
  const char* kind;
  std::vector<Prop> props;
  mcp::ToolHandler (*make)(RuntimePtr);
};

// Built on the first call and kept for the life of the program, which lets RegisterWorkflowTools
// hold pointers to its rows. Row order is also the order of registration and of WorkflowToolNames.
// A new row needs a catalogue operation with an MCP binding, or building its definition aborts the
// process.
const std::vector<ToolRow>& toolTable() {
  static const std::vector<ToolRow> kRows = {
      {"capabilities", "read", {}, MakeCapabilitiesHandler},
      {"workspace_project.list", "read", {}, MakeWorkspaceProjectListHandler},
      {"workflow.get", "read", {}, MakeWorkflowGetHandler},
      {"workflow.ready",
       "read",
       {{"phase", "string", false, "Optional phase filter"},
        {"artifact_type", "string", false, "Optional artifact type filter"},
        {"limit", "integer", false, "Maximum number of ready items to return", minimum(1)}},
       MakeWorkflowReadyHandler},
      {"workflow.claim",
       "edit",
       {{"artifact_id", "string", true, "Artifact ID to claim"}},
       MakeWorkflowClaimHandler},
      {"artifact_type.list", "read", {}, MakeArtifactTypeListHandler},
      {"artifact_type.get",
       "read",
       {{"type", "string", true, "Artifact type identifier."}},
       MakeArtifactTypeGetHandler},
      {"artifact.list",
       "read",
       {{"type", "string", false, "Optional artifact type filter."},
        {"parent_id", "string", false,
         "Optional parent artifact ID filter. Pass an empty string to request root artifacts "
         "only."},
        {"status", "string", false, "Optional status filter."},
        {"phase", "string", false, "Optional phase filter."},
        {"assignee", "string", false, "Optional assignee filter."},
        {"limit", "integer", false, "Maximum number of artifacts to return.", minimum(0)},
        {"offset", "integer", false, "Result offset for pagination.", minimum(0)}},
       MakeArtifactListHandler},
      {"artifact.get",
       "read",
       {{"artifact_id", "string", true, "Artifact ID to fetch."}},
       MakeArtifactGetHandler},
      {"artifact.validate",
       "read",
       {{"operation", "string", true, "Validation operation.",
         OJson{{"enum", OJson::array({"create", "update"})}}},
        {"artifact_id", "string", false, "Artifact ID for updates."},
        {"type", "string", false, "Artifact type for creates."},
        {"parent_id", "string", false, "Parent artifact ID for creates."},
        {"title", "string", false, "Artifact title."},
        {"description", "string", false, "Artifact description."},
        {"priority", "integer", false, "Artifact priority."},
        {"phase", "string", false, "Artifact phase."},
        {"status", "string", false, "Artifact status."},
        {"assignee", "string", false, "Artifact assignee."},
        {"data_json", "object", false, "Artifact data payload."}},
       MakeArtifactValidateHandler},
      {"artifact.create",
       "edit",
       {{"type", "string", true, "Artifact type to create."},
        {"title", "string", true, "Artifact title."},
        {"parent_id", "string", false, "Parent artifact ID."},
        {"description", "string", false, "Artifact description."},
        {"priority", "integer", false, "Artifact priority."},
        {"phase", "string", false, "Artifact phase override."},
        {"data_json", "object", false, "Artifact data payload."}},
       MakeArtifactCreateHandler},
      {"artifact.update",
       "edit",
       {{"artifact_id", "string", true, "Artifact ID to update."},
        {"title", "string", false, "Artifact title."},
        {"description", "string", false, "Artifact description."},
        {"priority", "integer", false, "Artifact priority."},
        {"phase", "string", false, "Artifact phase."},
        {"status", "string", false, "Artifact status."},
        {"assignee", "string", false, "Artifact assignee."},
        {"data_json", "object", false, "Artifact data payload."}},
       MakeArtifactUpdateHandler},
      {"artifact.complete",
       "edit",
       {{"artifact_id", "string", true, "Artifact ID to complete."}},
       MakeArtifactCompleteHandler},
      {"relation.add",
       "edit",
       {{"source_id", "string", true, "Source artifact ID."},
        {"target_id", "string", true, "Target artifact ID."},
        {"relation_type", "string", true, "Workflow-defined relation type."}},
       MakeRelationAddHandler},
      {"relation.list",
       "read",
       {{"artifact_id", "string", true, "Artifact ID to inspect."},
        {"direction", "string", false, "Relation direction filter."}},
       MakeRelationListHandler},
  };
  return kRows;
}

// A catalogue without these rows is a build defect, never an input.
llm::Tool mustWorkflowOperationTool(std::string_view operation, std::string schema) {
  auto op = workflows::WorkflowOperationByID(operation);
  if (!op) {
    log::Default().Error("workflow tool definition missing operation",
                         {log::String("operation", std::string(operation))});
    std::abort();
  }
  // The public tool name comes from the catalogue's MCP binding and not from the dotted operation
  // id, so the names written into the handlers above have to match that binding for errors and
  // logs to agree with it.
  auto name = workflows::WorkflowOperationBindingForTransport(operation, workflows::kTransportMCP);
  if (!name) {
    log::Default().Error("workflow tool definition missing mcp binding",
                         {log::String("operation", std::string(operation))});
    std::abort();
  }
  llm::Tool t;
  t.name = *name;
  t.description = op->description;
  t.input_schema.text = std::move(schema);
  // These two tools replace the catalogue's description with their own. The test is on the bound
  // name, so if a binding is renamed the catalogue text is used again.
  if (t.name == "workflow_ready") {
    t.description =
        "Return the currently unblocked workflow artifacts available for work in the active "
        "chat workflow instance.";
  } else if (t.name == "workflow_claim") {
    t.description =
        "Atomically claim a workflow artifact for the current chat so no other agent can take it "
        "concurrently.";
  }
  return t;
}

}  // namespace

// Computed once, in table order, and returned by reference to a static that stays valid until the
// program exits. It relies on each row having an MCP binding, the same rule the registration path
// enforces by aborting.
const std::vector<std::string>& WorkflowToolNames() {
  static const std::vector<std::string> kNames = [] {
    std::vector<std::string> out;
    for (const auto& row : toolTable()) {
      out.push_back(*workflows::WorkflowOperationBindingForTransport(row.operation,
                                                                     workflows::kTransportMCP));
    }
    return out;
  }();
  return kNames;
}

base::Status RegisterWorkflowTools(mcp::ToolRegistry* registry, workflows::ArtifactStore* store,
                                   InstanceResolver resolve,
                                   SessionProjectResolver resolve_project) {
  // Only the registry is required at this point, because it is used right below. The store and the
  // resolvers are checked when a tool is called.
  if (!registry) return base::Fail(base::Error::New("workflow tools: registry is required"));
  auto rt = std::make_shared<Runtime>();
  rt->store = store;
  rt->resolve = std::move(resolve);
  rt->resolve_project = std::move(resolve_project);
  // The service is given a default workflow id, yet each call also passes the id of the chat's own
  // workflow in its request context.
  rt->service =
      std::make_unique<SpecsService>(store, std::string(workflows::kDefaultSpecsWorkflowID));
  rt->logger = log::Default().With({log::String("component", "workflow_tools")});
  // The Runtime is filled in through rt and shared from here on as const, so handlers can read the
  // common state but cannot reassign its members.
  RuntimePtr shared = rt;

  // All definitions are built before the first one is registered, so a catalogue defect stops the
  // process while the registry is still untouched.
  std::vector<std::pair<llm::Tool, const ToolRow*>> defs;
  for (const auto& row : toolTable()) {
    defs.emplace_back(mustWorkflowOperationTool(row.operation, schemaText(row.props)), &row);
  }
  for (auto& [tool, row] : defs) {
    // The first refusal ends the loop and is returned. Tools registered before it stay in the
    // registry, so an error here can leave a partial set behind.
    VM_RETURN_IF_ERROR(registry->Register(tool, row->kind, row->make(shared)));
  }
  return base::Ok();
}

}  // namespace velmora::tools
