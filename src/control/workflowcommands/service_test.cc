// The command layer's step order, its chat scope check and the normalisers'
// messages and detail rows.
#include "control/workflowcommands/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "control/workflowcommands/mutations.h"
#include "domain/chatdomain/ids.h"

namespace velmora::workflowcommands {
namespace {

// Complete enough to pass the actor check, so a row that uses it unchanged can fail only at a
// later step. The actor row copies it and blanks one field.
const Actor kActor{.account_id = "acct_1",
                   .user_id = "user_1",
                   .server_installation_id = "inst_1",
                   .auth_mode = "server_session"};

// Records every port call in order; refuses what `deny` names.
struct Recorder : AuthorityPort,
                  ArtifactPort,
                  ChatLinkPort,
                  WorkspaceScopePort,
                  WorkflowInstancePort {
  // One list for all five ports, which is what lets a test compare the order of calls across
  // different ports. Each entry is a short tag, mostly followed by the ids exactly as received, so
  // stray spaces show up too.
  std::vector<std::string> calls;
  // Compared with the instance id in an instance check and with the artifact id in an artifact
  // check. Left empty, it refuses nothing.
  std::string deny;  // an id the authority refuses
  // Chats and artifacts share this one map. chat_x and x sit in ws_2 to play the part of another
  // workspace, and an id that is not listed, such as "nope", makes the lookup itself fail.
  std::map<std::string, std::string> workspaces = {
      {"chat_1", "ws_1"}, {"chat_x", "ws_2"}, {"a", "ws_1"}, {"b", "ws_1"}, {"x", "ws_2"}};
  // These three hold the last mutation received and stay empty until their port method runs, so a
  // test may dereference one only on a path where the call took place.
  std::optional<CreateArtifactMutation> created;
  std::optional<LinkChatArtifactsMutation> linked;
  std::optional<CreateWorkflowAgentRunMutation> run;

  base::Status check(const std::string& id) {
    // The id is part of the message so that a row can tell which check refused: "denied a" means
    // the artifact check on a.
    if (!deny.empty() && id == deny) return base::Fail(base::Error::New("denied " + id));
    return base::Ok();
  }
  base::Status AuthorizeWorkflowInstance(const base::Context&, const Actor&, const std::string& ws,
                                         const std::string& inst) override {
    // Logged before the verdict, so a refused check still appears in calls.
    calls.push_back("auth:" + ws + "/" + inst);
    return check(inst);
  }
  base::Status AuthorizeArtifactInWorkflowInstance(const base::Context&, const Actor&,
                                                   const std::string& ws, const std::string& inst,
                                                   const std::string& art) override {
    // The third segment sets this apart from the instance check: "auth:ws_1/wfi_1/a" against
    // "auth:ws_1/wfi_1".
    calls.push_back("auth:" + ws + "/" + inst + "/" + art);
    return check(art);
  }
  base::Result<ArtifactRecord> CreateArtifact(const base::Context&,
                                              const CreateArtifactMutation& m) override {
    calls.push_back("create");
    // Kept whole because the tag in calls says nothing of the fields; the test compares the copy
    // with the expected mutation.
    created = m;
    return ArtifactRecord{.id = "art_1"};
  }
  base::Result<ArtifactRecord> UpdateArtifact(const base::Context&,
                                              const UpdateArtifactMutation& m) override {
    calls.push_back("update:" + m.artifact_id);
    // Echoes the id it was given; the tests look at the error text and the call log, not at the
    // returned record.
    return ArtifactRecord{.id = m.artifact_id};
  }
  base::Result<ArtifactRecord> ClaimArtifact(const base::Context&,
                                             const ClaimArtifactMutation& m) override {
    calls.push_back("claim:" + m.artifact_id + "/" + m.assignee);
    return ArtifactRecord{.id = m.artifact_id};
  }
  base::Result<ArtifactRecord> CompleteArtifact(const base::Context&,
                                                const CompleteArtifactMutation& m) override {
    calls.push_back("complete:" + m.artifact_id);
    return ArtifactRecord{.id = m.artifact_id};
  }
  base::Result<ArtifactRelationRecord> AddRelation(const base::Context&,
                                                   const AddRelationMutation& m) override {
    // The ">" shows direction, so swapped ends would change the entry: a to b with blocks logs
    // "relate:a>b:blocks".
    calls.push_back("relate:" + m.source_id + ">" + m.target_id + ":" + m.relation_type);
    return ArtifactRelationRecord{.id = "rel_1"};
  }
  base::Status DeleteArtifact(const base::Context&, const DeleteArtifactMutation& m) override {
    calls.push_back("delete:" + m.artifact_id);
    return base::Ok();
  }
  base::Status LinkChatArtifacts(const base::Context&,
                                 const LinkChatArtifactsMutation& m) override {
    calls.push_back("link");
    // The tag does not show the ids or the link type, so the tests read the removal of repeats and
    // the default link type from this copy.
    linked = m;
    return base::Ok();
  }
  base::Result<AgentRunRecord> CreateWorkflowAgentRun(
      const base::Context&, const CreateWorkflowAgentRunMutation& m) override {
    calls.push_back("run");
    run = m;
    return AgentRunRecord{.id = "run_1"};
  }
  base::Result<std::string> WorkspaceIDForChat(const base::Context&,
                                               const std::string& id) override {
    // Logged before the search, so a lookup that fails is recorded as well.
    calls.push_back("scope-chat:" + id);
    auto it = workspaces.find(id);
    // An unknown id is an error of the port, with its own text, and not the same case as an id
    // found in a different workspace.
    if (it == workspaces.end()) return base::Fail(base::Error::New("no chat " + id));
    return it->second;
  }
  base::Result<std::string> WorkspaceIDForArtifact(const base::Context&,
                                                   const std::string& id) override {
    calls.push_back("scope-artifact:" + id);
    auto it = workspaces.find(id);
    if (it == workspaces.end()) return base::Fail(base::Error::New("no artifact " + id));
    return it->second;
  }
  base::Status DeactivateInstance(const base::Context&,
                                  const DeactivateWorkflowInstanceMutation& m) override {
    calls.push_back("deactivate:" + m.instance_id);
    return base::Ok();
  }
};

// Success becomes the empty string, so one string comparison in a table row covers both outcomes:
// a want of "" means the call must succeed.
std::string text(const base::Status& s) { return s ? "" : s.error().message(); }
// Same mapping for calls that return a record; the record itself is dropped.
template <typename T>
std::string text(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

struct PortsFixture {
  // Must stay declared before ports. Members are initialised in declaration order, and ports
  // copies this pointer five times, once for each interface.
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  Ports ports{rec, rec, rec, rec, rec};
};

TEST(WorkflowCommandService, EachStepWinsOverTheLaterOnes) {
  const base::Context ctx;
  // An everything-wrong create: the actor is reported first, then the
  // workspace, then the command, then the ports, in the order they are used.
  struct Row {
    std::string name;
    Actor actor;
    std::string workspace, title;
    std::function<void(Ports&)> ports;
    std::string want;
    // Defaulted so that rows which do not expect ErrInvalidCommand can leave it out.
    bool sentinel_invalid = false;
  };
  // Removes all five ports. A row that still reports an actor, workspace or command error
  // therefore proves that the step comes before any port is needed.
  auto none = [](Ports& p) { p = Ports{}; };
  auto no_artifacts = [](Ports& p) { p.artifacts = nullptr; };
  Actor no_account = kActor;
  // A single space counts as missing, the same as an empty account id.
  no_account.account_id = " ";
  // Each row repairs the fault of the row above and leaves the later ones in place. The authority
  // row has a valid command and no ports at all, so the authority port is named first; the next
  // row gives that port back and the artifacts port is named instead.
  std::vector<Row> rows = {
      {"actor", no_account, " ", " ", none, "missing actor identity: account_id"},
      {"workspace", kActor, " \t", " ", none, "empty id: workspace"},
      {"command", kActor, "ws_1", " ", none,
       "workflow commands: invalid command: title is required", true},
      {"authority", kActor, "ws_1", "T", none, "workflow commands: authority port unavailable"},
      {"artifacts", kActor, "ws_1", "T", no_artifacts,
       "workflow commands: artifacts port unavailable"},
      {"ok", kActor, "ws_1", " T ", [](Ports&) {}, ""},
  };
  for (const auto& row : rows) {
    PortsFixture s;
    // Has to run before the Service is built, because the Service keeps its own copy of the ports.
    row.ports(s.ports);
    Service svc(s.ports);
    // parent_id and priority are left out on purpose of the last row: it expects them to arrive as
    // nullopt and 0. The padded ids, type and phase are there to show trimming.
    auto got = svc.CreateArtifact(ctx, {.actor = row.actor,
                                        .workspace_id = row.workspace,
                                        .instance_id = " wfi_1 ",
                                        .artifact_type = " task ",
                                        .title = row.title,
                                        .description = " keep ",
                                        .phase = " p1 ",
                                        .data = R"({"k":1})"});
    EXPECT_EQ(text(got), row.want) << row.name;
    // Checks the error's identity as well as its text, since callers tell a bad command apart
    // through base::Is.
    if (row.sentinel_invalid) {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidCommand));
    }
    // A blank workspace is reported through the chat domain's ErrEmptyID, with a text that lacks
    // the "workflow commands:" prefix. Code that maps errors to responses has to know this
    // sentinel as well as ErrInvalidCommand.
    if (row.name == "workspace") {
      EXPECT_TRUE(base::Is(got.error(), chatdomain::ErrEmptyID));
    }
    if (row.name == "command") {
      EXPECT_TRUE(s.rec->calls.empty());
    }
    if (row.name == "ok") {
      // The authority sees the trimmed instance id, and the create call follows its approval.
      EXPECT_EQ(s.rec->calls, (std::vector<std::string>{"auth:ws_1/wfi_1", "create"}));
      // Shows which fields are trimmed: " T ", " task ", " wfi_1 " and " p1 " lose their spaces,
      // while the description " keep " and the raw JSON arrive unchanged.
      EXPECT_EQ(*s.rec->created, (CreateArtifactMutation{.instance_id = "wfi_1",
                                                         .artifact_type = "task",
                                                         .title = "T",
                                                         .description = " keep ",
                                                         .priority = 0,
                                                         .phase = "p1",
                                                         .data = R"({"k":1})"}));
    }
  }
}

TEST(WorkflowCommandService, OperationsAuthoriseThenCarryOut) {
  const base::Context ctx;
  using Calls = std::vector<std::string>;
  // Each row holds a call, the id to refuse, the expected error text and the full expected call
  // log. An empty log states that the command failed before any port was used.
  struct Row {
    std::string name;
    std::function<std::string(Service&)> run;
    std::string deny;
    std::string want;
    Calls calls;
  };
  // The lambdas capture ctx by reference, which works because ctx is declared earlier in the same
  // scope and outlives the rows.
  std::vector<Row> rows = {
      {"update",
       [&](Service& s) {
         // Sends none of the optional fields. The Service still authorises and passes the update
         // on; the no_changes rule tested further down belongs to NormalizeArtifactUpdateMutation.
         return text(s.UpdateArtifact(ctx, {.actor = kActor,
                                            .workspace_id = "ws_1",
                                            .instance_id = " wfi_1 ",
                                            .artifact_id = " a "}));
       },
       "", "", Calls{"auth:ws_1/wfi_1/a", "update:a"}},
      {"update blank artifact",
       [&](Service& s) {
         return text(s.UpdateArtifact(ctx, {.actor = kActor,
                                            .workspace_id = "ws_1",
                                            .instance_id = "wfi_1",
                                            .artifact_id = " "}));
       },
       "", "workflow commands: invalid command: artifact id is required", Calls{}},
      {"claim blank assignee",
       [&](Service& s) {
         // The ids are valid here, so the empty log shows that the assignee is checked before the
         // authority is asked.
         return text(s.ClaimArtifact(ctx, {.actor = kActor,
                                           .workspace_id = "ws_1",
                                           .instance_id = "wfi_1",
                                           .artifact_id = "a",
                                           .assignee = "  "}));
       },
       "", "workflow commands: invalid command: assignee is required", Calls{}},
      {"claim",
       [&](Service& s) {
         // All three padded values are trimmed before their first use, including the instance id,
         // which goes to the authority but is not part of the claim mutation.
         return text(s.ClaimArtifact(ctx, {.actor = kActor,
                                           .workspace_id = "ws_1",
                                           .instance_id = " wfi_1",
                                           .artifact_id = " a",
                                           .assignee = " me "}));
       },
       "", "", Calls{"auth:ws_1/wfi_1/a", "claim:a/me"}},
      {"complete refused",
       [&](Service& s) {
         // The log ends at the authority entry, so a refusal keeps the complete call from being
         // made.
         return text(s.CompleteArtifact(ctx, {.actor = kActor,
                                              .workspace_id = "ws_1",
                                              .instance_id = "wfi_1",
                                              .artifact_id = "a"}));
       },
       "a", "denied a", Calls{"auth:ws_1/wfi_1/a"}},
      {"relation blank source",
       [&](Service& s) {
         // The message says "artifact id" because the source of a relation arrives in the
         // command's artifact_id field.
         return text(s.AddRelation(ctx, {.actor = kActor,
                                         .workspace_id = "ws_1",
                                         .instance_id = "wfi_1",
                                         .artifact_id = " ",
                                         .target_id = "b",
                                         .relation_type = "blocks"}));
       },
       "", "workflow commands: invalid command: artifact id is required", Calls{}},
      {"relation blank target",
       [&](Service& s) {
         // Here the target is empty rather than blank; the source is valid and still no check is
         // made for it.
         return text(s.AddRelation(ctx, {.actor = kActor,
                                         .workspace_id = "ws_1",
                                         .instance_id = "wfi_1",
                                         .artifact_id = "a",
                                         .target_id = "",
                                         .relation_type = "blocks"}));
       },
       "", "workflow commands: invalid command: target_id is required", Calls{}},
      // The source refused stops before the target is asked.
      {"relation source refused",
       [&](Service& s) {
         // Both ids are valid, so only the refusal of a can end the command, and no entry for b
         // may follow. The instance id keeps its leading space in the expected entry, unlike in
         // the claim row.
         return text(s.AddRelation(ctx, {.actor = kActor,
                                         .workspace_id = "ws_1",
                                         .instance_id = " wfi_1",
                                         .artifact_id = "a",
                                         .target_id = "b",
                                         .relation_type = "blocks"}));
       },
       "a", "denied a", Calls{"auth:ws_1/ wfi_1/a"}},
      {"relation",
       [&](Service& s) {
         // Two checks under the same instance, then one change. The relation type is trimmed too,
         // as "relate:a>b:blocks" shows.
         return text(s.AddRelation(ctx, {.actor = kActor,
                                         .workspace_id = "ws_1",
                                         .instance_id = "wfi_1",
                                         .artifact_id = " a",
                                         .target_id = "b ",
                                         .relation_type = " blocks "}));
       },
       "", "", Calls{"auth:ws_1/wfi_1/a", "auth:ws_1/wfi_1/b", "relate:a>b:blocks"}},
      {"delete passes ids unchanged",
       [&](Service& s) {
         // Delete does not trim: the leading spaces of both ids appear in the authority entry and
         // again in the delete entry. What is authorised is thereby the same id that is deleted.
         return text(s.DeleteArtifact(ctx, {.actor = kActor,
                                            .workspace_id = "ws_1",
                                            .instance_id = " wfi_1",
                                            .artifact_id = " a"}));
       },
       "", "", Calls{"auth:ws_1/ wfi_1/ a", "delete: a"}},
      {"deactivate",
       [&](Service& s) {
         // Names no artifact, so the instance check is the one that applies.
         return text(s.DeactivateWorkflowInstance(
             ctx, {.actor = kActor, .workspace_id = "ws_1", .instance_id = "wfi_1"}));
       },
       "", "", Calls{"auth:ws_1/wfi_1", "deactivate:wfi_1"}},
      {"link",
       [&](Service& s) {
         // Three ids go in and two lookups come out: " a " and "a" are the same id once trimmed.
         // link_type is left out so that the default can be checked after the loop's call.
         return text(s.LinkChatArtifacts(ctx, {.actor = kActor,
                                               .workspace_id = "ws_1",
                                               .chat_id = " chat_1 ",
                                               .artifact_ids = {" a ", "b", "a"}}));
       },
       "", "", Calls{"scope-chat:chat_1", "scope-artifact:a", "scope-artifact:b", "link"}},
      {"link chat of another workspace",
       [&](Service& s) {
         // chat_x belongs to ws_2, and the mismatch ends the command before the artifact is looked
         // up.
         return text(s.LinkChatArtifacts(ctx, {.actor = kActor,
                                               .workspace_id = "ws_1",
                                               .chat_id = "chat_x",
                                               .artifact_ids = {"a"}}));
       },
       "", "workflow commands: not found", Calls{"scope-chat:chat_x"}},
      {"link artifact of another workspace",
       [&](Service& s) {
         // The wrong artifact stands in the middle on purpose: a shows that valid ids are passed
         // over, and the missing entry for b shows that the walk stops at x. No link entry means
         // that nothing is linked in part.
         return text(s.LinkChatArtifacts(ctx, {.actor = kActor,
                                               .workspace_id = "ws_1",
                                               .chat_id = "chat_1",
                                               .artifact_ids = {"a", "x", "b"}}));
       },
       "", "workflow commands: not found",
       Calls{"scope-chat:chat_1", "scope-artifact:a", "scope-artifact:x"}},
      {"link unknown artifact",
       [&](Service& s) {
         // "nope" is in no workspace at all, so the port's own error comes through in place of
         // "workflow commands: not found".
         return text(s.LinkChatArtifacts(ctx, {.actor = kActor,
                                               .workspace_id = "ws_1",
                                               .chat_id = "chat_1",
                                               .artifact_ids = {"nope"}}));
       },
       "", "no artifact nope", Calls{"scope-chat:chat_1", "scope-artifact:nope"}},
      {"link blank id",
       [&](Service& s) {
         // The valid first id is not looked up either, because the whole list is checked for
         // blanks before the scope check begins.
         return text(s.LinkChatArtifacts(ctx, {.actor = kActor,
                                               .workspace_id = "ws_1",
                                               .chat_id = "chat_1",
                                               .artifact_ids = {"a", " "}}));
       },
       "", "workflow commands: invalid command: artifact_ids[1] is required", Calls{}},
      {"link no ids",
       [&](Service& s) {
         // artifact_ids is left out and so is an empty vector, which is an error and not a request
         // to link nothing.
         return text(s.LinkChatArtifacts(
             ctx, {.actor = kActor, .workspace_id = "ws_1", .chat_id = "chat_1"}));
       },
       "", "workflow commands: invalid command: artifact_ids is required", Calls{}},
      {"run blank chat",
       [&](Service& s) {
         // Runs go through the same kind of command check as links: a blank chat id fails with no
         // lookup made.
         return text(s.CreateWorkflowAgentRun(
             ctx,
             {.actor = kActor, .workspace_id = "ws_1", .chat_id = " ", .artifact_ids = {"a"}}));
       },
       "", "workflow commands: invalid command: chat id is required", Calls{}},
      {"run",
       [&](Service& s) {
         // The padded summary and the empty link type are both expected to reach the port as they
         // are; the checks after the call confirm it.
         return text(s.CreateWorkflowAgentRun(ctx, {.actor = kActor,
                                                    .workspace_id = "ws_1",
                                                    .chat_id = "chat_1",
                                                    .artifact_ids = {"b"},
                                                    .link_type = "",
                                                    .summary = " s "}));
       },
       "", "", Calls{"scope-chat:chat_1", "scope-artifact:b", "run"}},
  };
  for (const auto& row : rows) {
    // Built afresh for each row, so neither the call log nor the refused id carries over.
    PortsFixture s;
    s.rec->deny = row.deny;
    Service svc(s.ports);
    EXPECT_EQ(row.run(svc), row.want) << row.name;
    // Compares the whole list, so an extra call or a changed order fails the row just as a missing
    // call does.
    EXPECT_EQ(s.rec->calls, row.calls) << row.name;
    if (row.name == "link") {
      EXPECT_EQ(s.rec->linked->artifact_ids, (std::vector<std::string>{"a", "b"}));
      // The command left the link type empty, so this value comes from normalisation.
      EXPECT_EQ(s.rec->linked->link_type, "initiated_from");
    }
    if (row.name == "run") {
      // The counterpart of the link row: for a run, an empty link type is not replaced.
      EXPECT_EQ(s.rec->run->link_type, "");
      EXPECT_EQ(s.rec->run->summary, " s ");
    }
  }
}

TEST(WorkflowCommandService, MissingPortsAfterAValidCommand) {
  const base::Context ctx;
  struct Row {
    std::string name;
    // Takes one port away and leaves the other four, so the resulting error can be traced to that
    // port alone.
    std::function<void(Ports&)> drop;
    std::function<std::string(Service&)> run;
    std::string want;
  };
  // Both commands here are valid and in scope, so nothing but the missing port can make them fail.
  auto link = [&](Service& s) {
    return text(s.LinkChatArtifacts(
        ctx,
        {.actor = kActor, .workspace_id = "ws_1", .chat_id = "chat_1", .artifact_ids = {"a"}}));
  };
  auto deactivate = [&](Service& s) {
    return text(s.DeactivateWorkflowInstance(
        ctx, {.actor = kActor, .workspace_id = "ws_1", .instance_id = "wfi_1"}));
  };
  // A missing scope port does not get an "unavailable" text of its own: without it the chat cannot
  // be placed in the workspace, and the answer is "not found". The other three rows each name the
  // missing port.
  std::vector<Row> rows = {
      {"no scope port", [](Ports& p) { p.workspace_scope = nullptr; }, link,
       "workflow commands: not found"},
      {"no chat links", [](Ports& p) { p.chat_links = nullptr; }, link,
       "workflow commands: chat links port unavailable"},
      {"no instances", [](Ports& p) { p.workflow_instances = nullptr; }, deactivate,
       "workflow commands: workflow instances port unavailable"},
      {"no authority", [](Ports& p) { p.authority = nullptr; }, deactivate,
       "workflow commands: authority port unavailable"},
  };
  for (const auto& row : rows) {
    PortsFixture s;
    row.drop(s.ports);
    Service svc(s.ports);
    EXPECT_EQ(row.run(svc), row.want) << row.name;
  }
}

using D = ValidationDetail;

TEST(WorkflowCommandService, CreateAndUpdateDetailRows) {
  // Sends as many faults as possible, since this normaliser gathers a row for each one instead of
  // stopping at the first. The status is "  " and the assignee is "", and both still produce a
  // row: on create, being present is enough.
  auto create = NormalizeArtifactCreateMutation(" id_1 ", " ", std::nullopt, std::nullopt, " ",
                                                std::nullopt, " p2 ", "  ", "", "");
  // The order is part of the check: the two missing required fields come first, then the fields
  // that create does not accept. The last column but one is the value received, trimmed, so " id_1
  // " shows as "id_1"; an absent or blank required field shows as "missing".
  EXPECT_EQ(
      create.details,
      (std::vector<D>{{"artifact_type", "required", "workflow-defined artifact type", "missing",
                       "Inspect artifact-type list or capabilities before creating an artifact."},
                      {"title", "required", "non-empty string", "missing",
                       "Provide a human-readable title for the artifact."},
                      {"status", "unsupported_on_create", "omitted", "",
                       "Artifact creation uses the workflow's initial status automatically."},
                      {"assignee", "unsupported_on_create", "omitted", "",
                       "Create the artifact first, then claim or update it explicitly."},
                      {"artifact_id", "unsupported_on_create", "omitted", "id_1",
                       "Do not send artifact_id when creating a new artifact."}}));
  // Empty data is replaced by an empty JSON object.
  EXPECT_EQ(create.intent.data, "{}");
  // The phase stays untrimmed in the intent; ResolveArtifactCreatePhase does the trimming.
  EXPECT_EQ(create.intent.phase, " p2 ");
  // A blank description counts as none, unlike in the Service's create command, where spaces in
  // the description are kept.
  EXPECT_FALSE(create.intent.description);
  // A phase in the intent wins over the second argument. "x" is not in the list of phases, yet it
  // causes no error, because it is not used.
  EXPECT_EQ(ResolveArtifactCreatePhase({"p1", "p2"}, "x", create.intent).phase, "p2");
  // With a blank phase in the intent the second argument takes over, and it is trimmed before it
  // is matched: " p1 " resolves to "p1".
  create.intent.phase = "  ";
  EXPECT_EQ(ResolveArtifactCreatePhase({"p1"}, " p1 ", create.intent).phase, "p1");
  // Matching respects case, so "P1" is unknown beside "p1". It does not fall back to the second
  // argument either, although "p1" would be valid.
  create.intent.phase = "P1";
  auto unknown = ResolveArtifactCreatePhase({"p1", "p2"}, "p1", create.intent);
  EXPECT_FALSE(unknown.phase);
  EXPECT_EQ(unknown.details, (std::vector<D>{{"phase", "unknown_phase", "p1, p2", "P1",
                                              "Choose a phase defined by the active workflow."}}));
  // The detail lists the permitted types joined with ", " in the order given, so the order of the
  // catalogue shows in the message.
  create.intent.artifact_type = "bug";
  EXPECT_EQ(ValidateArtifactCreateCatalog({"task", "story"}, create.intent),
            (std::vector<D>{{"artifact_type", "unknown_artifact_type", "task, story", "bug",
                             "Choose one of the workflow-defined artifact types."}}));

  // Kept in one place because several cases below expect it. It is added when no usable change is
  // left, even if other rows already explain why.
  const D no_changes{"operation", "no_changes", "at least one mutable field", "none",
                     "Provide one or more of title, description, priority, phase, status, "
                     "assignee, or data."};
  // A blank id is the one row, whatever else was sent.
  auto blank = NormalizeArtifactUpdateMutation(" ", "type", "p", "", "d", 1, "p", "", "a", "{}");
  EXPECT_TRUE(blank.intent.missing_artifact_id);
  EXPECT_FALSE(blank.intent.title || blank.intent.priority || blank.intent.has_data);
  // ASSERT stops the test here on a wrong size, so the index below cannot run past the end.
  ASSERT_EQ(blank.details.size(), 1u);
  EXPECT_EQ(blank.details[0].path, "artifact_id");

  // The blank title is refused and then does not count as a change, which gives two rows for one
  // bad field.
  auto empty_title =
      NormalizeArtifactUpdateMutation("a", "", std::nullopt, " ", std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, "");
  EXPECT_EQ(empty_title.details, (std::vector<D>{{"title", "required", "non-empty string", "",
                                                  "Provide a non-empty title when updating title."},
                                                 no_changes}));

  // A status alone is a sufficient change. It is trimmed to "Done" but not yet compared with the
  // workflow's statuses, so no row appears at this stage.
  auto status_only =
      NormalizeArtifactUpdateMutation("a", "", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, " Done ", std::nullopt, "");
  EXPECT_TRUE(status_only.details.empty());
  // "Done" does not match "done", so the status is dropped. It was the only change, hence the
  // no_changes row after it.
  auto checked = ValidateArtifactUpdateCatalog({"p1"}, {"todo", "done"}, status_only.intent);
  EXPECT_EQ(checked.details,
            (std::vector<D>{{"status", "unknown_status", "todo, done", "Done",
                             "Choose a status exposed by capabilities or workflow get."},
                            no_changes}));
  // With a title beside the bad status a change remains, so the status row stands alone.
  status_only.intent.title = "T";
  EXPECT_EQ(ValidateArtifactUpdateCatalog({"p1"}, {"done"}, status_only.intent).details.size(), 1u);

  // An empty phase that was sent counts as a change, so neither a phase row nor no_changes
  // appears.
  auto empty_phase =
      NormalizeArtifactUpdateMutation("a", "", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, "", std::nullopt, std::nullopt, "");
  EXPECT_TRUE(empty_phase.details.empty());
  // The empty phase is not looked up among the phases, although "" is not in {"p1"}, and it comes
  // back as the empty string.
  auto phase_checked = ValidateArtifactUpdateCatalog({"p1"}, {}, empty_phase.intent);
  EXPECT_TRUE(phase_checked.details.empty());
  EXPECT_EQ(phase_checked.phase, "");

  // A parent and a type cannot be sent with an update, and a blank parent still counts as sent.
  // The blank status is refused as well, unlike an empty phase, so nothing is left to change and
  // no_changes closes the list.
  auto misplaced =
      NormalizeArtifactUpdateMutation("a", " task ", " ", std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, " ", std::nullopt, "");
  ASSERT_EQ(misplaced.details.size(), 4u);
  EXPECT_EQ(misplaced.details[0].path, "parent_id");
  EXPECT_EQ(misplaced.details[1].received, "task");
  EXPECT_EQ(misplaced.details[2].path, "status");
  EXPECT_EQ(misplaced.details[3], no_changes);
}

TEST(WorkflowCommandService, QueryClaimAndRelationDetailRows) {
  // Both numbers are out of range and both are reported, so the normaliser does not stop at the
  // limit.
  auto range = NormalizeArtifactListQuery(" t ", " p ", "s", std::nullopt, "", -1, -2);
  EXPECT_EQ(range.details, (std::vector<D>{{"limit", "invalid_range", "zero or positive integer",
                                            "-1", "Use a non-negative limit value."},
                                           {"offset", "invalid_range", "zero or positive integer",
                                            "-2", "Use a non-negative offset value."}}));
  // The filters are trimmed and filled in even though the query has errors, so a caller has to
  // look at details before using the intent.
  EXPECT_EQ(range.intent.artifact_type, "t");
  EXPECT_EQ(range.intent.parent_id, "p");
  // An assignee sent as "" stays an empty value.
  EXPECT_EQ(range.intent.assignee, "");
  // Zero is accepted for both limit and offset; the range fault begins at -1.
  EXPECT_TRUE(NormalizeArtifactListQuery("", {}, {}, {}, {}, 0, 0).details.empty());

  // A query that passes normalisation but names a type, a status and a phase that the catalogue
  // lacks. "Done" against "done" shows that filters respect case too.
  auto q = NormalizeArtifactListQuery("bug", {}, "Done", "p9", {}, 1, 0).intent;
  EXPECT_EQ(ValidateArtifactListQueryCatalog(q, {"task"}, {"done"}, {"p1"}),
            (std::vector<D>{
                {"artifact_type", "unknown_artifact_type", "task", "bug",
                 "Inspect artifact-type list or capabilities before filtering by artifact type."},
                {"status", "unknown_status", "done", "Done",
                 "Choose a status exposed by capabilities or workflow get."},
                {"phase", "unknown_phase", "p1", "p9",
                 "Choose a phase defined by the active workflow."}}));
  // Empty filters are skipped, not looked up: no row appears even though the list of types is
  // empty and "" is in neither of the others.
  auto empties = NormalizeArtifactListQuery("", {}, "", "", {}, 1, 0).intent;
  EXPECT_TRUE(ValidateArtifactListQueryCatalog(empties, {}, {"done"}, {"p1"}).empty());

  auto ready = NormalizeReadyArtifactsQuery(std::nullopt, " p1 ", -5);
  // The one row comes from the negative limit; the phase is trimmed as usual beside it.
  EXPECT_EQ(ready.details.size(), 1u);
  EXPECT_EQ(ready.intent.phase, "p1");
  EXPECT_FALSE(ready.intent.status || ready.intent.parent_id);

  // A lookup by type needs a type, so here "" is reported as unknown, where the list query above
  // lets an empty filter pass. The empty catalogue makes the list of permitted values an empty
  // string.
  EXPECT_EQ(ValidateArtifactTypeLookupQueryCatalog("", {}),
            (std::vector<D>{{"artifact_type", "unknown_artifact_type", "", "",
                             "Inspect artifact-type list or capabilities before retrying."}}));
  // The blank assignee is shown as "missing", and the padded artifact id causes no row.
  EXPECT_EQ(NormalizeArtifactClaimMutation(" a ", " ").details,
            (std::vector<D>{{"assignee", "required", "non-empty assignee identifier", "missing",
                             "Provide the current agent or chat identifier when claiming work."}}));
  // The blank relation type gives the only row, and the ids are trimmed regardless.
  auto rel = NormalizeRelationAddMutation(" a ", " b ", "  ");
  EXPECT_EQ(rel.details.size(), 1u);
  EXPECT_EQ(rel.source_id, "a");
  // Relation types are matched with case as well, so "Blocks" is refused beside "blocks".
  EXPECT_EQ(
      ValidateRelationAddCatalog("a", "b", "Blocks", {"blocks", "related_to"}),
      (std::vector<D>{{"relation_type", "unknown_relation_type", "blocks, related_to", "Blocks",
                       "Choose a relation type defined by the active workflow DSL."}}));
  // The direction is trimmed and also lowercased, so "  OutGoing " becomes "outgoing". Statuses,
  // phases and types get no such folding.
  auto list = NormalizeRelationListQuery(" a ", "  OutGoing ");
  EXPECT_EQ(list.artifact_id, "a");
  EXPECT_EQ(list.direction, "outgoing");
}

}  // namespace
}  // namespace velmora::workflowcommands
