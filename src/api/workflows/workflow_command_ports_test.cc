// The command ports against a real authorizer over one SQLite database: the
// API store for workspaces, members and chats, the workflow store beside it.
#include "api/workflows/workflow_command_ports.h"

#include <gtest/gtest.h>

#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"

namespace velmora::api {
namespace {

namespace wc = workflowcommands;
using api::testing::As;

// Members are initialised in declaration order, so f has to come first: store, wf and authz are
// all built from it, and they are destroyed before it.
struct Fixture {
  testing::StoreFixture f;
  // The no-op deleter leaves ownership with f. A default deleter would free the same store a
  // second time.
  std::shared_ptr<Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<workflows::ArtifactStore> wf =
      SQLiteStorePorts(*f.store).workflows->WorkflowArtifactStore();
  std::shared_ptr<const WorkspaceAuthorizer> authz = NewWorkspaceAuthorizer(store);
  // The authority rows pass this actor unchanged even when the context has another identity or
  // none, so their differing answers come from the context, not from here.
  wc::Actor actor{.account_id = "acct_a",
                  .user_id = "user_a",
                  .server_installation_id = "inst_1",
                  .auth_mode = "test_only"};
  base::Context ctx = As("a");
  std::string inst, inst2, other_inst, art, art2, other_art;

  // Builds two mirrored workspaces, ws_1 for a and ws_b for b, with a a member of ws_1 only.
  // Parents go in before the rows that name them: account, workspace, session, chat.
  Fixture() {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws_1", "acct_a", "user_a");
    f.AddWorkspace("ws_b", "B", "2025-03-01T09:00:00Z", "acct_b");
    f.AddMember("ws_b", "acct_b", "user_b");
    f.AddSession("sess_1", "ws_1", "", "default", "2025-03-01T09:00:00Z");
    f.AddSession("sess_b", "ws_b", "", "default", "2025-03-01T09:00:00Z");
    // A chat row names no workspace. The scope port has to get there through the session: chat_1,
    // sess_1, ws_1.
    f.Exec(
        "INSERT INTO chats (id, session_id, name, created_at) VALUES "
        "('chat_1', 'sess_1', 'c', '2025-03-01T09:00:00Z'), "
        "('chat_b', 'sess_b', 'c', '2025-03-01T09:00:00Z')");
    auto builtins = workflows::loadBuiltinWorkflowsFromFS(workflows::builtinDefinitionsFS());
    EXPECT_TRUE(builtins);
    // Registration comes before the CreateInstance calls, which name the definitions by id.
    for (const auto& def : *builtins) EXPECT_TRUE(wf->RegisterWorkflow(ctx, def, "builtin"));
    inst = wf->CreateInstance(ctx, "ai-dlc", "ws_1")->id;
    // A second instance in the same workspace lets a test refuse an artifact for its instance
    // alone, with workspace access already granted.
    inst2 = wf->CreateInstance(ctx, "spec-driven-dev", "ws_1")->id;
    other_inst = wf->CreateInstance(ctx, "ai-dlc", "ws_b")->id;
    art = Create(inst);
    art2 = Create(inst);
    other_art = Create(other_inst);
  }
  std::string Create(const std::string& instance) {
    workflows::CreateArtifactParams p{.artifact_type = "intent", .title = "I"};
    p.data = R"({"target_workspace_project_ids":[]})";
    auto a = wf->CreateArtifact(ctx, instance, p);
    EXPECT_TRUE(a) << (a ? "" : a.error().message());
    // EXPECT_TRUE records a failure without leaving the function, so the failed case still needs a
    // value to return.
    return a ? a->id : "";
  }
};

// Folds outcome and message into one string, so a single EXPECT_EQ covers both: an expected ""
// stands for success.
std::string text(const base::Status& s) { return s ? "" : s.error().message(); }
template <typename T>
std::string text(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// The table runs first because the deactivation at the end changes the instance that its rows use.
TEST(WorkflowCommandPorts, EveryNoAccessReadsAsNotFound) {
  Fixture x;
  APIWorkflowCommandAuthority authority(x.authz, x.wf);
  const std::string nf = "workflow commands: not found";
  struct Row {
    std::string name;
    base::Context ctx;
    std::string ws, inst, art;  // art empty: the instance check
    std::string want;
  };
  // Padding is tolerated in instance and artifact ids but not in the workspace id: " ws_1" is
  // refused. In the last row art belongs to inst, while inst2 is in the same workspace with the
  // same member, so only the artifact's tie to its instance can refuse it.
  std::vector<Row> rows = {
      {"own instance, padded id", x.ctx, "ws_1", " " + x.inst + " ", "", ""},
      {"own artifact", x.ctx, "ws_1", x.inst, " " + x.art, ""},
      {"padded workspace", x.ctx, " ws_1", x.inst, "", nf},
      {"another user's workspace", x.ctx, "ws_b", x.other_inst, "", nf},
      {"another user's artifact", x.ctx, "ws_b", x.other_inst, x.other_art, nf},
      {"no identity", base::Context::Background(), "ws_1", x.inst, "", nf},
      {"no identity, artifact", base::Context::Background(), "ws_1", x.inst, x.art, nf},
      {"not a member", As("b"), "ws_1", x.inst, "", nf},
      {"missing instance", x.ctx, "ws_1", "wfi_missing", "", nf},
      {"missing artifact", x.ctx, "ws_1", x.inst, "art_missing", nf},
      {"artifact of another instance", x.ctx, "ws_1", x.inst2, x.art, nf},
  };
  for (const auto& row : rows) {
    base::Status got = row.art.empty()
                           ? authority.AuthorizeWorkflowInstance(row.ctx, x.actor, row.ws, row.inst)
                           : authority.AuthorizeArtifactInWorkflowInstance(row.ctx, x.actor, row.ws,
                                                                           row.inst, row.art);
    EXPECT_EQ(text(got), row.want) << row.name;
    // Equal text could come from an unrelated error, so the cause is checked too. Rows expecting
    // success are skipped because they have no error to read.
    if (!row.want.empty()) {
      EXPECT_TRUE(base::Is(got.error(), wc::ErrCommandNotFound)) << row.name;
    }
  }

  // A missing authorizer is a server fault, never a grant.
  APIWorkflowCommandAuthority unchecked(nullptr, x.wf);
  // Instance and identity are good here, so the null authorizer alone decides the answer, and its
  // text is not folded into not found.
  EXPECT_EQ(text(unchecked.AuthorizeWorkflowInstance(x.ctx, x.actor, "ws_1", x.inst)),
            "workspace authorization unavailable");
  APIWorkflowCommandAuthority no_store(x.authz, nullptr);
  // A null workflow store, unlike a null authorizer, does read as not found.
  EXPECT_EQ(text(no_store.AuthorizeWorkflowInstance(x.ctx, x.actor, "ws_1", x.inst)), nf);

  // A deactivated instance and its artifacts are gone for every check.
  ASSERT_TRUE(x.wf->DeactivateInstance(x.ctx, x.inst));
  APIWorkflowWorkspaceScopePort scope(x.store, x.wf);
  // The table accepted this instance and artifact for the same caller, so the refusals from here
  // on come from the deactivation.
  EXPECT_EQ(text(authority.AuthorizeWorkflowInstance(x.ctx, x.actor, "ws_1", x.inst)), nf);
  EXPECT_EQ(
      text(authority.AuthorizeArtifactInWorkflowInstance(x.ctx, x.actor, "ws_1", x.inst, x.art)),
      nf);
  EXPECT_EQ(text(scope.WorkspaceIDForArtifact(x.ctx, x.art)), nf);
}

TEST(WorkflowCommandPorts, WorkspaceScopeAndChanges) {
  Fixture x;
  APIWorkflowWorkspaceScopePort scope(x.store, x.wf);
  EXPECT_EQ(scope.WorkspaceIDForChat(x.ctx, " chat_1 ").value_or("?"), "ws_1");
  // User a is no member of ws_b and still gets its id: this port resolves a workspace and does not
  // check access, which is the authority's part.
  EXPECT_EQ(scope.WorkspaceIDForChat(x.ctx, "chat_b").value_or("?"), "ws_b");
  EXPECT_EQ(text(scope.WorkspaceIDForChat(x.ctx, "chat_none")), "workflow commands: not found");
  EXPECT_EQ(scope.WorkspaceIDForArtifact(x.ctx, " " + x.other_art).value_or("?"), "ws_b");
  EXPECT_EQ(text(APIWorkflowWorkspaceScopePort(nullptr, x.wf).WorkspaceIDForChat(x.ctx, "chat_1")),
            "workflow commands: not found");

  APIWorkflowArtifactCommandPort changes(x.wf);
  auto rel = changes.AddRelation(x.ctx, {x.art, x.art2, "related_to"});
  ASSERT_TRUE(rel) << rel.error().message();
  // The port hands back no id for a new relation, so callers can't rely on one.
  EXPECT_EQ(rel->id, "");
  EXPECT_EQ(rel->target_id, x.art2);

  // The second link fails: the first stays, the third is never tried.
  auto linked = changes.LinkChatArtifacts(
      x.ctx, {"chat_1", {x.art, "art_missing", x.art2}, "initiated_from"});
  EXPECT_FALSE(linked);
  // Read from the store rather than the port's answer, since the failed call says nothing about
  // the link it had already written.
  auto chat_artifacts = x.wf->GetChatArtifacts(x.ctx, "chat_1");
  ASSERT_TRUE(chat_artifacts);
  // ASSERT rather than EXPECT: front() on an empty list would be undefined.
  ASSERT_EQ(chat_artifacts->size(), 1u);
  EXPECT_EQ(chat_artifacts->front().id, x.art);

  auto claimed = changes.ClaimArtifact(x.ctx, {x.art, "me"});
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->assignee, "me");
  EXPECT_EQ(claimed->workflow_instance_id, x.inst);

  APIWorkflowArtifactCommandPort none(nullptr);
  // With no store each method fails with its own text, and only this one carries the command
  // prefix, so callers can't match a single message.
  EXPECT_EQ(text(none.CompleteArtifact(x.ctx, {x.art})),
            "workflow commands: artifacts port unavailable");
  EXPECT_EQ(text(none.LinkChatArtifacts(x.ctx, {"chat_1", {x.art}, "x"})),
            "artifacts store unavailable");
  EXPECT_EQ(text(none.DeactivateInstance(x.ctx, {x.inst})), "workflow store unavailable");

  // The whole service over these ports, as the routes build it per request.
  wc::Service svc(WorkflowCommandPortsFor(x.authz, x.store, x.wf));
  // The direct port call above named no workspace. Here the service is given ws_1 while other_art
  // lives in ws_b, so the mismatch is caught before the link is accepted.
  auto foreign = svc.LinkChatArtifacts(x.ctx, {.actor = x.actor,
                                               .workspace_id = "ws_1",
                                               .chat_id = "chat_1",
                                               .artifact_ids = {x.other_art}});
  EXPECT_EQ(text(foreign), "workflow commands: not found");
  EXPECT_TRUE(svc.DeactivateWorkflowInstance(
      x.ctx, {.actor = x.actor, .workspace_id = "ws_1", .instance_id = x.inst2}));
  // Repeating a deactivation is not a silent success: the instance is already gone for the checks,
  // so the second call reads as not found.
  EXPECT_EQ(text(svc.DeactivateWorkflowInstance(
                x.ctx, {.actor = x.actor, .workspace_id = "ws_1", .instance_id = x.inst2})),
            "workflow commands: not found");
}

TEST(WorkflowCommandPorts, MessagesAndErrorFolding) {
  // The prefix up to and including "invalid command: " is cut, which leaves "title is required".
  auto invalid = base::Error::WithCause("workflow commands: invalid command: title is required",
                                        wc::ErrInvalidCommand);
  EXPECT_EQ(workflowCommandValidationMessage(invalid), "title is required");
  EXPECT_EQ(workflowCommandValidationMessage(base::Error::New("workflow store: not found")),
            "workflow store: not found");
  // The bare sentinel text has nothing after it to show, so it comes back whole instead of as an
  // empty message.
  EXPECT_EQ(
      workflowCommandValidationMessage(base::Error::New("workflow commands: invalid command")),
      "workflow commands: invalid command");
  for (const auto& e : {ErrNotFound, ErrWorkspaceAccessDenied, ErrMissingRequestIdentity}) {
    // The wrap puts a layer around each sentinel, so the mapping has to search the error's chain
    // instead of comparing the outermost error.
    auto mapped = mapWorkflowCommandAuthorityError(base::Fail(base::Wrap(e, "ctx")));
    EXPECT_TRUE(base::Is(mapped.error(), wc::ErrCommandNotFound)) << e.message();
  }
  // A missing authorizer keeps its own text, so a wiring fault stays distinct from a refusal.
  auto other = mapWorkflowCommandAuthorityError(base::Fail(ErrWorkspaceAuthorizationUnavailable));
  EXPECT_EQ(text(other), "workspace authorization unavailable");
  // Success passes through, so a caller can map a status without testing it first.
  EXPECT_TRUE(mapWorkflowCommandAuthorityError(base::Ok()));
}

}  // namespace
}  // namespace velmora::api
