// The behaviour both store drivers share: workspaces, projects, sessions,
// chats, the thread tree and chat tags, each case run on "sqlite" and
// "memory". Where the drivers differ, the fixture's traits table says which
// does what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "api/store/errors.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "base/base64.h"

namespace velmora::api::testing {
namespace {

using api::ErrConstraintViolation;
using api::ErrNotFound;
using api::ErrPathRequired;
using api::ErrWorkspaceAccessDenied;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Every test bootstraps its own workspace from a fresh directory, usually takes that workspace's
// default session, creates chats in it and then checks what the store returns. Most calls go
// through store(); bootstrapping, attaching and account lookup go through the narrower interfaces
// in ports(). Failures are matched by error kind with base::Is, and by exact message where the
// text itself is part of the behaviour. Deletions sit late in a test, or right before the reads
// that depend on them, because later steps use the state left by earlier ones.
bool wholeSecond(const api::Time& t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.instant().time_since_epoch())
                 .count() %
             1'000'000'000 ==
         0;
}

// Adds nothing to the base fixture. The separate type gives these cases their own suite name,
// which the instantiation at the end of the file refers to.
class StoreBehaviour : public StoreBehaviourTest {};

// --- workspaces and projects

TEST_P(StoreBehaviour, BootstrapMakesOwnedWorkspaceWithProjectAndDefaultSession) {
  std::string dir = MakeDir("alpha");
  auto ws = Bootstrap(dir, "a", "My Space");
  ASSERT_FALSE(ws.id.empty());
  EXPECT_TRUE(ws.id.starts_with("ws_"));
  EXPECT_EQ(ws.name, "My Space");
  EXPECT_EQ(ws.worktree_policy_override, "inherit");
  // This has to be fatal: the next line binds a reference to element 0, which would not exist in
  // an empty list.
  ASSERT_THAT(ws.workspace_projects, SizeIs(1));
  const auto& project = ws.workspace_projects[0];
  EXPECT_TRUE(project.id.starts_with("wsp_"));
  // The project takes its name from the directory, not from the workspace name "My Space" given to
  // the same call.
  EXPECT_EQ(project.name, "alpha");
  EXPECT_EQ(project.path, dir);
  EXPECT_TRUE(project.path_exists);

  auto session = DefaultSession(ws);
  EXPECT_EQ(session.name, "Main Session");
  EXPECT_EQ(session.worktree_path, dir);
  EXPECT_TRUE(store().WorkspaceExists(ctx, ws.id));
  // The id is passed with a leading blank, so the lookup must trim it before it compares.
  auto account = ports().workspace_accounts->WorkspaceAccountID(ctx, " " + ws.id);
  ASSERT_TRUE(account.has_value()) << account.error().message();
  EXPECT_EQ(*account, "acct_a");

  // The same path again is a second, separate workspace.
  auto again = Bootstrap(dir);
  EXPECT_NE(again.id, ws.id);
  ASSERT_THAT(again.workspace_projects, SizeIs(1));
  EXPECT_NE(again.workspace_projects[0].id, project.id);
  auto all = store().ListWorkspaces(ctx);
  ASSERT_TRUE(all.has_value());
  // The count of exactly two also shows that the store held no workspace before this test began.
  EXPECT_THAT(*all, SizeIs(2));

  // A removed directory: the refreshing read tests the path, the stored one does not.
  std::filesystem::remove_all(dir);
  auto fresh = store().GetWorkspace(ctx, ws.id);
  // The project record outlives its directory: it is still listed as element 0, and only
  // path_exists has turned from true to false.
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->workspace_projects[0].path_exists);
  EXPECT_EQ(fresh->workspace_projects[0].kind, "folder");
  auto project_read = store().GetWorkspaceProject(ctx, project.id);
  ASSERT_TRUE(project_read.has_value());
  EXPECT_FALSE(project_read->path_exists);
}

TEST_P(StoreBehaviour, BootstrapAndAttachRefuseMissingPlanOrIdentity) {
  auto* boot = ports().workspace_bootstrap_plan;
  auto* attach = ports().workspace_attach_plan;
  ASSERT_NE(boot, nullptr);
  ASSERT_NE(attach, nullptr);
  auto identity = Identity();
  // The identity is complete here, so the missing plan alone causes the refusal, and it is
  // reported as a missing path.
  auto no_plan = boot->BootstrapWorkspacePlanForIdentity(ctx, nullptr, &identity, {});
  ASSERT_FALSE(no_plan.has_value());
  EXPECT_TRUE(base::Is(no_plan.error(), ErrPathRequired));
  auto plan = FolderPlan(MakeDir("p"));
  // Now the plan is valid and only the account is filled in, so the refusal must come from the
  // identity.
  api::RequestIdentity incomplete{.account_id = "acct_a"};
  EXPECT_FALSE(boot->BootstrapWorkspacePlanForIdentity(ctx, &plan, &incomplete, {}).has_value());

  auto ws = Bootstrap(MakeDir("q"));
  auto r = attach->AttachWorkspaceProjectsPlan(ctx, ws.id, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrPathRequired));
  // The plan is a usable one for a directory that no workspace holds yet, so ErrNotFound can only
  // be about the workspace id.
  r = attach->AttachWorkspaceProjectsPlan(ctx, "ws_missing", &plan);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrNotFound));
}

TEST_P(StoreBehaviour, AttachSortsSelectionsAndNeverDuplicatesDefaultSession) {
  std::string first = MakeDir("first");
  auto ws = Bootstrap(first);
  auto* attach = ports().workspace_attach_plan;

  auto again = FolderPlan(first);
  again.project_plan[0].name = "renamed";  // the name always follows the path
  // Attaching a path the workspace already has is a success, not an error. The path comes back in
  // duplicate_paths, attached_paths stays empty and the project count does not grow.
  auto dup = attach->AttachWorkspaceProjectsPlan(ctx, ws.id, &again);
  ASSERT_TRUE(dup.has_value()) << dup.error().message();
  EXPECT_THAT(dup->attached_paths, IsEmpty());
  EXPECT_THAT(dup->duplicate_paths, ElementsAre(first));
  ASSERT_THAT(dup->workspace.workspace_projects, SizeIs(1));
  EXPECT_EQ(dup->workspace.workspace_projects[0].name, "first");

  std::string second = MakeDir("second");
  auto plan = FolderPlan(second);
  auto added = attach->AttachWorkspaceProjectsPlan(ctx, ws.id, &plan);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_THAT(added->attached_paths, ElementsAre(second));
  EXPECT_THAT(added->workspace.workspace_projects, SizeIs(2));

  // Inactive worktrees are included so that no session is hidden from the count. Three plans were
  // applied, but the repeated one must not have added a session, which leaves two.
  auto sessions = store().ListSessions(ctx, ws.id, {.list_inactive_worktrees = true});
  ASSERT_TRUE(sessions.has_value());
  EXPECT_THAT(*sessions, SizeIs(2));  // one default session per project
}

TEST_P(StoreBehaviour, WorktreePolicyEnvironmentSettingsAndSecrets) {
  auto ws = Bootstrap(MakeDir("w"));
  struct PolicyCase {
    std::string given, stored;
  };
  // The rows run in this order on purpose of the last one: "disabled" is stored when "bogus"
  // arrives, so reading "inherit" shows that an unknown policy replaces the old value instead of
  // being refused or ignored.
  for (const auto& c : std::vector<PolicyCase>{
           {" enabled ", "enabled"}, {"disabled", "disabled"}, {"bogus", "inherit"}}) {
    auto updated = store().UpdateWorkspaceWorktreePolicyOverride(ctx, ws.id, c.given);
    ASSERT_TRUE(updated.has_value()) << c.given;
    EXPECT_EQ(updated->worktree_policy_override, c.stored) << c.given;
  }
  EXPECT_TRUE(base::Is(
      store().UpdateWorkspaceWorktreePolicyOverride(ctx, "ws_x", "enabled").error(), ErrNotFound));

  struct PreferenceCase {
    std::string given;
    std::string stored;  // empty: refused
  };
  // Unlike the policy above, an unknown preference is an error. Blanks around the value are
  // trimmed, but case counts, so "Cloud" is refused, and so is an empty string.
  for (const auto& c : std::vector<PreferenceCase>{
           {" cloud ", "cloud"}, {"local", "local"}, {"Cloud", ""}, {"", ""}}) {
    auto r = store().UpdateWorkspaceEnvironmentSettings(ctx, "acct_a", ws.id,
                                                        {.default_preference = c.given});
    if (c.stored.empty()) {
      ASSERT_FALSE(r.has_value()) << c.given;
      EXPECT_EQ(r.error().message(), "default_preference must be one of [ask, local, cloud]");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.given;
    EXPECT_EQ(r->default_preference, c.stored);
    EXPECT_FALSE(r->updated_at.empty());
  }
  // "local" was the last accepted value, and two refused updates came after it, so this read also
  // shows that a refusal leaves the stored setting alone. The id is trimmed on both sides, and the
  // result carries the trimmed form.
  auto mine = store().GetWorkspaceEnvironmentSettings(ctx, "acct_a", " " + ws.id + " ");
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->default_preference, "local");
  EXPECT_EQ(mine->workspace_id, ws.id);
  // Settings are kept per account. One that has stored nothing gets the default "ask", and the
  // empty updated_at tells that default apart from a saved choice.
  auto other = store().GetWorkspaceEnvironmentSettings(ctx, "acct_b", ws.id);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->default_preference, "ask");
  EXPECT_TRUE(other->updated_at.empty());
  // The default applies only to a workspace that exists; an unknown id is an error.
  EXPECT_TRUE(base::Is(store().GetWorkspaceEnvironmentSettings(ctx, "acct_a", "ws_x").error(),
                       ErrNotFound));

  auto mcp = store().GetOrCreateMCPSigningSecret(ctx);
  auto runner = store().GetOrCreateRunnerConnectSecret(ctx);
  ASSERT_TRUE(mcp.has_value() && runner.has_value());
  // Each secret is made on the first call and then kept: both second reads must return the first
  // value. The two must also differ from each other, so one cannot stand in for the other.
  EXPECT_EQ(*store().GetOrCreateRunnerConnectSecret(ctx), *runner);
  EXPECT_EQ(*store().GetOrCreateMCPSigningSecret(ctx), *mcp);
  EXPECT_NE(*mcp, *runner);
  // 64 lowercase hexadecimal digits are 32 bytes.
  EXPECT_THAT(*runner, ::testing::MatchesRegex("[0-9a-f]{64}"));
}

TEST_P(StoreBehaviour, AccessIsGrantedToTheOwnerOnly) {
  auto ws = Bootstrap(MakeDir("own"), "a");
  Identity("b");
  auto chat = NewChat(DefaultSession(ws).id);
  struct Case {
    std::string workspace, account, user;
    std::optional<base::Error> want;  // none: granted
  };
  // The drivers differ only for a workspace id made of blanks. An empty account id is refused as
  // access denied on both.
  const base::Error blank =
      traits().blank_workspace_access_not_found ? ErrNotFound : ErrWorkspaceAccessDenied;
  // Both the account and the user must match: user_b is refused even under acct_a. The second row
  // shows that blanks around any of the three ids are trimmed before the check.
  for (const auto& c : std::vector<Case>{
           {ws.id, "acct_a", "user_a", std::nullopt},
           {" " + ws.id, " acct_a", "user_a ", std::nullopt},
           {ws.id, "acct_a", "user_b", ErrWorkspaceAccessDenied},
           {ws.id, "acct_b", "user_b", ErrWorkspaceAccessDenied},
           {ws.id, "", "user_a", ErrWorkspaceAccessDenied},
           {"  ", "acct_a", "user_a", blank},
       }) {
    auto st = store().AuthorizeWorkspaceAccess(ctx, c.workspace, c.account, c.user);
    if (!c.want) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(st.has_value()) << c.workspace << "/" << c.user << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.workspace << "/" << c.user;
      EXPECT_TRUE(base::Is(st.error(), *c.want))
          << c.workspace << "/" << c.user << ": " << st.error().message();
    }
  }
  EXPECT_TRUE(store().AuthorizeChatForAccount(ctx, chat.id, "acct_a").has_value());
  EXPECT_TRUE(base::Is(store().AuthorizeChatForAccount(ctx, chat.id, "acct_b").error(),
                       ErrWorkspaceAccessDenied));
  // A blank chat id is answered as access denied, whereas the deleted chat below gives ErrNotFound
  // even to its owner.
  EXPECT_TRUE(base::Is(store().AuthorizeChatForAccount(ctx, " ", "acct_a").error(),
                       ErrWorkspaceAccessDenied));
  ASSERT_TRUE(store().DeleteChat(ctx, chat.id).has_value());
  EXPECT_TRUE(
      base::Is(store().AuthorizeChatForAccount(ctx, chat.id, "acct_a").error(), ErrNotFound));
}

TEST_P(StoreBehaviour, DeleteWorkspaceRemovesItsSessionsAndChats) {
  auto ws = Bootstrap(MakeDir("gone"));
  // The session and chat ids must be taken before the deletion, since they are what the reads
  // afterwards look for.
  auto session = DefaultSession(ws);
  auto chat = NewChat(session.id);
  ASSERT_TRUE(store().DeleteWorkspace(ctx, ws.id).has_value());
  EXPECT_FALSE(store().WorkspaceExists(ctx, ws.id));
  // Deleting twice is not silently accepted; the second call reports the workspace as missing.
  EXPECT_TRUE(base::Is(store().DeleteWorkspace(ctx, ws.id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().GetWorkspace(ctx, ws.id).error(), ErrNotFound));
  EXPECT_FALSE(store().SessionExists(ctx, session.id));
  // This read would still find a chat that was merely archived, so ErrNotFound here means that the
  // chat went away with its workspace.
  EXPECT_TRUE(base::Is(store().GetChatIncludingArchived(ctx, chat.id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().TouchWorkspaceLastAccessed(ctx, ws.id).error(), ErrNotFound));
}

// --- sessions

TEST_P(StoreBehaviour, ReserveNextWorktreeSequenceTakesTheLargerPlusOne) {
  auto ws = Bootstrap(MakeDir("seq"));
  struct Case {
    int64_t at_least, want;
  };
  // Each result is max(last reserved, at_least) + 1, and the store remembers it, so the rows
  // depend on their order: max(0, 0) + 1 = 1, max(1, 7) + 1 = 8, max(8, 2) + 1 = 9 and max(9, 9) +
  // 1 = 10. A low at_least can therefore never bring back a number already handed out.
  for (const auto& c : std::vector<Case>{{0, 1}, {7, 8}, {2, 9}, {9, 10}}) {
    auto next = store().ReserveNextWorktreeSequence(ctx, ws.id, c.at_least);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, c.want) << "at least " << c.at_least;
  }
  EXPECT_TRUE(
      base::Is(store().ReserveNextWorktreeSequence(ctx, "ws_missing", 0).error(), ErrNotFound));
}

TEST_P(StoreBehaviour, SessionCreationChecksWorkspaceAndProject) {
  auto ws = Bootstrap(MakeDir("s1"));
  auto other = Bootstrap(MakeDir("s2"));
  // This project exists, but in the other workspace. Using it under ws must look the same as using
  // an unknown project.
  const std::string foreign = other.workspace_projects[0].id;
  auto bad =
      store().CreateSessionForWorkspaceProjectWithKind(ctx, ws.id, foreign, "", "", "", "", "", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrNotFound));
  EXPECT_EQ(bad.error().message(), "workspace project " + foreign + ": not found");
  // The project id is a real one here and the message names the workspace, so the missing
  // workspace is what gets reported.
  bad = store().CreateSessionForWorkspaceProjectWithKind(ctx, "ws_missing", foreign, "", "", "", "",
                                                         "", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "workspace ws_missing: not found");

  std::string tree = MakeDir("tree");
  // The kind is left empty and must be worked out from the rest, here a worktree directory of its
  // own and sequence 1. A name of blanks falls back to "Main Session", and the branch is trimmed
  // to "feature".
  auto linked = store().CreateSessionForWorkspaceProjectWithKind(
      ctx, ws.id, ws.workspace_projects[0].id, "", "  ", tree, " feature ", "head", 1);
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_EQ(linked->session_kind, "linked_worktree");
  EXPECT_EQ(linked->name, "Main Session");
  EXPECT_EQ(linked->worktree_branch, "feature");
  EXPECT_EQ(linked->worktree_sequence, 1);
  EXPECT_TRUE(wholeSecond(linked->created_at));
  auto read = store().GetSession(ctx, linked->id);
  ASSERT_TRUE(read.has_value());
  // The times need not be equal. The returned one is cut to whole seconds, so the one read back
  // may be later, but by less than a second.
  EXPECT_EQ(read->created_at.instant() - linked->created_at.instant() < std::chrono::seconds(1),
            true);

  // The workspace now has two sessions, the default and the linked one. The check accepts either,
  // as long as it belongs to ws.
  auto last = store().GetLastSession(ctx, ws.id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->workspace_id, ws.id);
  auto missing = store().GetLastSession(ctx, "ws_missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "workspace ws_missing: not found");
  // A blank project id is a caller error and is refused, while an unknown one below is a normal
  // answer.
  auto blank = store().FindDefaultSession(ctx, ws.id, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), ErrConstraintViolation));
  EXPECT_EQ(blank.error().message(), "workspace_project_id is required: constraint violation");
  auto none = store().FindDefaultSession(ctx, ws.id, "wsp_none");
  // Two layers are tested: the call itself succeeded, and the optional inside it is empty because
  // no default session was found.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_P(StoreBehaviour, LinkedWorktreeIsListedOnlyWithAnActiveChat) {
  auto ws = Bootstrap(MakeDir("lw"));
  auto linked = store().CreateSessionForWorkspaceProjectWithKind(
      ctx, ws.id, ws.workspace_projects[0].id, "linked_worktree", "Tree", MakeDir("lw-tree"), "b",
      "head", 1);
  ASSERT_TRUE(linked.has_value());
  // Reads the listing anew on each call, so the same check can be repeated after every change. The
  // flag decides whether worktrees without an active chat are included.
  auto listed = [&](bool inactive) {
    std::set<std::string> ids;
    auto sessions = store().ListSessions(ctx, ws.id, {.list_inactive_worktrees = inactive});
    for (const auto& s : *sessions) ids.insert(s.id);
    return ids.contains(linked->id);
  };
  EXPECT_FALSE(listed(false));
  EXPECT_TRUE(listed(true));
  // One active chat is enough to bring the worktree into the normal listing. Archiving that chat
  // takes it out again, so archived chats do not count as activity.
  auto chat = NewChat(linked->id);
  EXPECT_TRUE(listed(false));
  ASSERT_TRUE(store().DeleteChat(ctx, chat.id).has_value());
  EXPECT_FALSE(listed(false));

  // Deleting the session takes its chats with it.
  ASSERT_TRUE(store().SoftDeleteSession(ctx, linked->id).has_value());
  EXPECT_TRUE(base::Is(store().GetSession(ctx, linked->id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().GetChat(ctx, chat.id).error(), ErrNotFound));
  // Even the listing that includes inactive worktrees drops a deleted session, so being deleted is
  // different from being inactive.
  EXPECT_FALSE(listed(true));
  EXPECT_TRUE(base::Is(store().SoftDeleteSession(ctx, linked->id).error(), ErrNotFound));
}

// --- chats

TEST_P(StoreBehaviour, CreateChatFillsDefaults) {
  auto session = DefaultSession(Bootstrap(MakeDir("c")));
  struct Case {
    // What to send and what must come back. The session id is left out because it is only known at
    // run time; an empty optional means the field must come back unset.
    api::CreateChatRequest req;
    std::string title, provider_type, provider_name;
    std::optional<std::string> model, workflow_instance_id;
    std::string kind;
  };
  // Titles "Chat N" count the active chats already in the session.
  std::vector<Case> cases = {
      {{.title = ""}, "Chat 1", "llm", "anthropic", std::nullopt, std::nullopt, "regular"},
      {{.title = "  "}, "  ", "llm", "anthropic", std::nullopt, std::nullopt, "regular"},
      {{.provider_type = "acp", .provider_name = "codex", .model = "m1"},
       "Chat 3",
       "acp",
       "codex",
       "m1",
       std::nullopt,
       "regular"},
      {{.workflow_instance_id = " wf_1 ", .agent_name = "planner"},
       "Chat 4",
       "llm",
       "anthropic",
       std::nullopt,
       "wf_1",
       "agent"},
      {{.workflow_instance_id = "wf_2"},
       "Chat 5",
       "llm",
       "anthropic",
       std::nullopt,
       "wf_2",
       "regular"},
  };
  // The pointer is null on the driver without a database, where this step is skipped. The rows
  // must be in place before the loop that creates the chats.
  if (sqlite()) {
    // Chats may only name workflow instances that exist there.
    auto& db = *sqlite()->Database().db();
    // One instance per workflow and workspace, so each gets its own workflow.
    for (const char* id : {"wf_1", "wf_2"}) {
      // The same text serves as the id and the key of the workflow, which keeps both distinct for
      // the two instances.
      const std::string def = std::string("def_") + id;
      storage::testing::MustExec(
          db,
          "INSERT INTO workflows (id, workflow_key, source, created_at, updated_at) "
          "VALUES (?, ?, 'builtin', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
          {def, def});
      // The instance names the workflow row inserted just above, so the two inserts cannot change
      // places.
      storage::testing::MustExec(
          db,
          "INSERT INTO workflow_instances (id, workflow_id, workspace_id, created_at, "
          "updated_at) VALUES (?, ?, ?, '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
          {id, def, session.workspace_id});
    }
  }
  for (auto& c : cases) {
    // The cases share one session and must run in order. An empty title becomes "Chat N" with N
    // one above the active chats: the third case finds two and gets "Chat 3". A title of two
    // blanks is kept as given but still counts. Only an agent name turns the kind into "agent"; a
    // workflow instance alone leaves it "regular".
    c.req.session_id = session.id;
    auto chat = store().CreateChat(ctx, c.req);
    ASSERT_TRUE(chat.has_value()) << c.title << ": " << chat.error().message();
    EXPECT_TRUE(chat->id.starts_with("chat_"));
    EXPECT_EQ(chat->title, c.title);
    EXPECT_EQ(chat->provider_type, c.provider_type);
    EXPECT_EQ(chat->provider_name, c.provider_name);
    EXPECT_EQ(chat->model, c.model) << c.title;
    EXPECT_EQ(chat->workflow_instance_id, c.workflow_instance_id) << c.title;
    EXPECT_EQ(chat->kind, c.kind) << c.title;
    // Only some drivers cut the creation time to whole seconds, so the check depends on the trait.
    if (traits().created_records_whole_seconds) {
      EXPECT_TRUE(wholeSecond(chat->created_at));
    }
  }
  auto missing = store().CreateChat(ctx, {.session_id = "sess_missing"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "session sess_missing: not found");
}

TEST_P(StoreBehaviour, ArchivedChatsAreHiddenFromActiveReads) {
  auto ws = Bootstrap(MakeDir("arch"));
  auto session = DefaultSession(ws);
  auto keep = NewChat(session.id, "keep");
  auto first = NewChat(session.id, "first");
  auto second = NewChat(session.id, "second");
  ASSERT_TRUE(store().DeleteChat(ctx, first.id).has_value());
  ASSERT_TRUE(store().DeleteChat(ctx, second.id).has_value());
  EXPECT_EQ(NewChat(session.id).title, "Chat 2");  // two active chats before it

  // DeleteChat archives rather than erases: the plain reads answer ErrNotFound, while the variants
  // that include archived chats still find it, with archived_at set.
  EXPECT_TRUE(base::Is(store().GetChat(ctx, first.id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().GetChatMeta(ctx, first.id).error(), ErrNotFound));
  ASSERT_TRUE(store().GetChatIncludingArchived(ctx, first.id).has_value());
  auto meta = store().GetChatMetaIncludingArchived(ctx, first.id);
  ASSERT_TRUE(meta.has_value());
  EXPECT_TRUE(meta->archived_at.has_value());

  // Gathers the ids into a set, so listings can be compared without regard to their order.
  auto ids = [](const std::vector<api::ChatSummary>& list) {
    std::set<std::string> out;
    for (const auto& s : list) out.insert(s.id);
    return out;
  };
  auto listed = store().ListChats(ctx, session.id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(ids(*listed).count(first.id), 0u);
  EXPECT_EQ(ids(*listed).count(keep.id), 1u);
  // The two are "keep" and the untitled chat made after the deletions.
  EXPECT_THAT(*listed, SizeIs(2));
  EXPECT_EQ(ids(*store().ListChatsByWorkspace(ctx, ws.id)), ids(*listed));
  // An empty workspace id matches nothing on either driver. For an empty session id they differ:
  // one lists both active chats, the other none.
  EXPECT_THAT(*store().ListChatsByWorkspace(ctx, ""), IsEmpty());
  auto everywhere = store().ListChats(ctx, "");
  ASSERT_TRUE(everywhere.has_value());
  EXPECT_THAT(*everywhere, SizeIs(traits().empty_session_lists_all_chats ? 2 : 0));

  auto archived = store().ListArchivedChatsByWorkspace(ctx, ws.id);
  ASSERT_TRUE(archived.has_value());
  ASSERT_THAT(*archived, SizeIs(2));
  EXPECT_EQ(ids(*archived), (std::set<std::string>{first.id, second.id}));
  // Checked for every entry first, because the comparison below dereferences archived_at.
  for (const auto& s : *archived) ASSERT_TRUE(s.archived_at.has_value());
  // The latest archived comes first. The comparison allows equality, since both chats may have
  // been archived at the same stored time.
  EXPECT_GE((*archived)[0].archived_at->instant(), (*archived)[1].archived_at->instant());

  // Restoring undoes the archiving, so the plain read finds the chat again.
  ASSERT_TRUE(store().RestoreChat(ctx, first.id).has_value());
  EXPECT_TRUE(store().GetChat(ctx, first.id).has_value());
}

TEST_P(StoreBehaviour, ThreadTreeOfALoneChat) {
  auto ws = Bootstrap(MakeDir("tree"));
  auto chat = NewChat(DefaultSession(ws).id, "root");
  auto tree = store().GetThreadTree(ctx, chat.id);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  EXPECT_EQ(tree->root_chat_id, chat.id);
  EXPECT_EQ(tree->root.chat.id, chat.id);
  EXPECT_EQ(tree->root.chat.title, "root");
  EXPECT_EQ(tree->root.attention_state, "idle");
  EXPECT_EQ(tree->root.child_count, 0);
  // An unset list and an empty one both mean that there are no children, and either is accepted.
  EXPECT_TRUE(!tree->children || tree->children->empty());
  auto subs = store().ListSubthreads(ctx, chat.id);
  ASSERT_TRUE(subs.has_value());
  EXPECT_EQ(subs->parent_chat_id, chat.id);
  EXPECT_TRUE(!subs->children || subs->children->empty());
  // A driver without thread topology still answers the root listing successfully, but with no
  // roots, although this chat would be one.
  if (!traits().has_thread_topology) {
    auto roots = store().ListRootThreads(ctx, ws.id);
    ASSERT_TRUE(roots.has_value());
    EXPECT_TRUE(!roots->roots || roots->roots->empty());
  }
  // An archived chat cannot serve as the root of a tree or as a parent, even though its record is
  // kept.
  ASSERT_TRUE(store().DeleteChat(ctx, chat.id).has_value());
  EXPECT_TRUE(base::Is(store().GetThreadTree(ctx, chat.id).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store().ListSubthreads(ctx, chat.id).error(), ErrNotFound));
}

// --- tags

TEST_P(StoreBehaviour, TagLabelsSourcesAndScope) {
  auto ws = Bootstrap(MakeDir("tags"));
  auto chat = NewChat(DefaultSession(ws).id);
  auto added = store().AddChatTag(ctx, ws.id, chat.id, "  #Bug   Fix \t", "user");
  ASSERT_FALSE(added.has_value());  // a tab is a control character
  // The outer blanks and the '#' are dropped and the inner run of blanks shrinks to one, giving
  // "Bug Fix". The label keeps its case; the normalized form is the lower-case "bug fix".
  added = store().AddChatTag(ctx, ws.id, chat.id, "  #Bug   Fix  ", "user");
  ASSERT_TRUE(added.has_value()) << added.error().message();
  ASSERT_TRUE(added->tag.has_value());
  EXPECT_EQ(added->tag->label, "Bug Fix");
  EXPECT_EQ(added->tag->normalized_label, "bug fix");
  EXPECT_EQ(added->tag->source, "user");
  EXPECT_FALSE(added->already_present);
  if (traits().tag_colour_always_slate) {
    EXPECT_EQ(added->tag->color_key, "slate");
  }

  // "BUG fix" normalizes to the same "bug fix", so no second tag is added. The first application
  // stands: the source remains "user", not "agent", and applied_at does not move.
  auto again = store().AddChatTag(ctx, ws.id, chat.id, "BUG fix", "agent");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->already_present);
  EXPECT_EQ(again->tag->source, "user");
  EXPECT_EQ(again->tag->applied_at, added->tag->applied_at);
  EXPECT_THAT(again->tags, SizeIs(1));

  auto other_ws = Bootstrap(MakeDir("tags-other"));
  auto archived = NewChat(DefaultSession(ws).id);
  ASSERT_TRUE(store().DeleteChat(ctx, archived.id).has_value());
  struct Case {
    std::string workspace, chat, label, source;
    base::Error want;
  };
  // Sources are matched with case, so "User" is refused. The second row has two faults, a label
  // with nothing left after '#' and a missing chat, and the label error wins. In the last row the
  // chat exists, but not in the workspace given.
  for (const auto& c : std::vector<Case>{
           {ws.id, chat.id, "x", "User", ErrConstraintViolation},
           {ws.id, "chat_missing", "#", "user", ErrConstraintViolation},  // label checked first
           {ws.id, chat.id, std::string(49, 'a'), "user", ErrConstraintViolation},
           {ws.id, "chat_missing", "x", "user", ErrNotFound},
           {ws.id, archived.id, "x", "user", ErrNotFound},
           {other_ws.id, chat.id, "x", "user", ErrNotFound},
       }) {
    auto r = store().AddChatTag(ctx, c.workspace, c.chat, c.label, c.source);
    ASSERT_FALSE(r.has_value()) << c.chat << " " << c.label << " " << c.source;
    EXPECT_TRUE(base::Is(r.error(), c.want)) << c.label << ": " << r.error().message();
  }

  // An unknown chat id does not fail the whole read; that chat simply has no tags.
  auto tags = store().ListTagsForChats(ctx, {chat.id, "chat_unknown"});
  ASSERT_TRUE(tags.has_value());
  EXPECT_THAT((*tags)[chat.id], SizeIs(1));
  EXPECT_THAT((*tags)["chat_unknown"], IsEmpty());
  auto untagged = NewChat(chat.session_id);
  auto summaries = store().ListChats(ctx, chat.session_id);
  ASSERT_TRUE(summaries.has_value());
  // Counts the two chats looked for, so the loop cannot pass merely because one of them was
  // missing from the listing.
  int checked = 0;
  for (const auto& s : *summaries) {
    // A listing always carries a list, empty for a chat without tags.
    ASSERT_TRUE(s.tags.has_value()) << s.id;
    if (s.id == chat.id || s.id == untagged.id) {
      EXPECT_THAT(*s.tags, SizeIs(s.id == chat.id ? 1 : 0)) << s.id;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);
  auto archived_list = store().ListArchivedChatsByWorkspace(ctx, ws.id);
  ASSERT_TRUE(archived_list.has_value());
  for (const auto& s : *archived_list) EXPECT_TRUE(s.tags.has_value()) << s.id;
}

// The workspace listings read their tags per workspace; each chat must still
// carry exactly its own tags, in the order the per-chat read gives.
TEST_P(StoreBehaviour, WorkspaceListingsCarryEachChatsOwnTags) {
  auto ws = Bootstrap(MakeDir("listing-tags"));
  auto other_ws = Bootstrap(MakeDir("listing-tags-other"));
  auto session = DefaultSession(ws);
  auto many = NewChat(session.id, "many");
  auto one = NewChat(session.id, "one");
  auto none = NewChat(session.id, "none");
  auto gone = NewChat(session.id, "gone");
  auto elsewhere = NewChat(DefaultSession(other_ws).id, "elsewhere");
  struct Apply {
    std::string workspace, chat, label, source;
  };
  // The data is set to expose mixed-up rows: "many" and "one" share the normalized label "alpha",
  // "gone" shares "zeta" with "many", and the chat in the other workspace uses "alpha" as well.
  for (const auto& a : std::vector<Apply>{
           {ws.id, many.id, "zeta", "user"},
           {ws.id, many.id, "Alpha", "agent"},
           {ws.id, many.id, "mid", "system"},
           {ws.id, one.id, "alpha", "user"},
           {ws.id, gone.id, "zeta", "user"},
           {other_ws.id, elsewhere.id, "alpha", "user"},
       }) {
    ASSERT_TRUE(store().AddChatTag(ctx, a.workspace, a.chat, a.label, a.source)) << a.label;
  }
  // The tag had to be added before this, since archived chats accept no new tags.
  ASSERT_TRUE(store().DeleteChat(ctx, gone.id).has_value());

  // Flattens each tag into one string with all its fields, so comparing two vectors checks content
  // and order together. The time is written as its raw tick count, which shows any difference in
  // precision.
  auto described = [](const std::vector<api::ChatTagSummary>& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) {
      out.push_back(t.id + "|" + t.label + "|" + t.normalized_label + "|" + t.color_key + "|" +
                    t.source + "|" +
                    std::to_string(t.applied_at.instant().time_since_epoch().count()));
    }
    return out;
  };
  // The per-chat read is the reference that both listings are compared with.
  auto per_chat = store().ListTagsForChats(ctx, {many.id, one.id, none.id, gone.id});
  ASSERT_TRUE(per_chat.has_value());
  EXPECT_THAT((*per_chat)[many.id], SizeIs(3));
  for (const bool archived : {false, true}) {
    auto listed = archived ? store().ListArchivedChatsByWorkspace(ctx, ws.id)
                           : store().ListChatsByWorkspace(ctx, ws.id);
    ASSERT_TRUE(listed.has_value());
    // Three chats are active, "many", "one" and "none"; only "gone" is archived. With the count
    // fixed, the loop below cannot pass on an empty list.
    ASSERT_THAT(*listed, SizeIs(archived ? 1 : 3));
    for (const auto& s : *listed) {
      ASSERT_TRUE(s.tags.has_value()) << s.id;
      EXPECT_EQ(described(*s.tags), described((*per_chat)[s.id])) << s.id;
    }
  }
  auto other = store().ListChatsByWorkspace(ctx, other_ws.id);
  ASSERT_TRUE(other.has_value());
  ASSERT_THAT(*other, SizeIs(1));
  ASSERT_TRUE((*other)[0].tags.has_value());
  // Exactly one tag, although the first workspace has an "alpha" too: tags must not cross between
  // workspaces.
  ASSERT_THAT(*(*other)[0].tags, SizeIs(1));
  EXPECT_EQ((*other)[0].tags->front().normalized_label, "alpha");
}

TEST_P(StoreBehaviour, TagLimitAndRemoval) {
  auto ws = Bootstrap(MakeDir("limit"));
  auto chat = NewChat(DefaultSession(ws).id);
  // Twelve tags are the most a chat can carry, so all of these succeed and the next one is
  // refused.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(store().AddChatTag(ctx, ws.id, chat.id, "t" + std::to_string(i), "system"));
  }
  auto full = store().AddChatTag(ctx, ws.id, chat.id, "thirteen", "user");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(base::Is(full.error(), ErrConstraintViolation));
  // The query is trimmed and matched without regard to case, so " THIRT " would find "thirteen".
  // On one driver the refused label stays in the workspace vocabulary with no uses; on the other
  // it leaves no trace.
  auto vocabulary = store().ListWorkspaceTags(ctx, ws.id, {.query = " THIRT "});
  ASSERT_TRUE(vocabulary.has_value());
  if (traits().refused_tag_stays_in_vocabulary) {
    ASSERT_THAT(vocabulary->tags, SizeIs(1));
    EXPECT_EQ(vocabulary->tags[0].usage_count, 0);
  } else {
    EXPECT_THAT(vocabulary->tags, IsEmpty());
  }

  // Removal normalizes its label as adding does, so "T11" takes away "t11".
  auto removed = store().RemoveChatTag(ctx, ws.id, chat.id, "T11");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(removed->removed);
  ASSERT_TRUE(removed->tag.has_value());
  EXPECT_EQ(removed->tag->normalized_label, "t11");
  if (traits().removed_tag_carries_application) {
    EXPECT_EQ(removed->tag->source, "system");
  }
  ASSERT_THAT(removed->tags, SizeIs(11));
  std::string t10;
  // Confirms that t11 is gone and picks up the id of t10, which the removal by id at the end
  // needs.
  for (const auto& t : removed->tags) {
    EXPECT_NE(t.normalized_label, "t11");
    if (t.normalized_label == "t10") t10 = t.id;
  }
  ASSERT_FALSE(t10.empty());

  // A label the workspace has never seen is not an error: the call succeeds, removes nothing and
  // returns no tag.
  auto unknown_label = store().RemoveChatTag(ctx, ws.id, chat.id, "never-used");
  ASSERT_TRUE(unknown_label.has_value());
  EXPECT_FALSE(unknown_label->removed);
  EXPECT_FALSE(unknown_label->tag.has_value());
  EXPECT_THAT(unknown_label->tags, SizeIs(11));

  // This label is known to the workspace but no longer on the chat. Nothing is removed, yet the
  // tag is returned, which sets this apart from the unknown label above.
  auto not_carried = store().RemoveChatTag(ctx, ws.id, chat.id, "t11");
  ASSERT_TRUE(not_carried.has_value());
  EXPECT_FALSE(not_carried->removed);
  ASSERT_TRUE(not_carried->tag.has_value());
  EXPECT_EQ(not_carried->tag->normalized_label, "t11");

  auto page = store().ListWorkspaceTags(ctx, ws.id, {.query = "t1"});
  ASSERT_TRUE(page.has_value());
  // Usage counts follow the removal: t11 has no chat left, while t10 is still on one.
  for (const auto& t : page->tags) {
    if (t.normalized_label == "t11") {
      EXPECT_EQ(t.usage_count, 0);
    }
    if (t.normalized_label == "t10") {
      EXPECT_EQ(t.usage_count, 1);
    }
    if (traits().tag_colour_always_slate) {
      EXPECT_EQ(t.color_key, "slate");
    }
  }

  // Starts from the eleven tags left after t11 was removed, since the two calls in between changed
  // nothing, and so leaves ten.
  auto by_id = store().RemoveChatTagByID(ctx, ws.id, chat.id, t10);
  ASSERT_TRUE(by_id.has_value());
  EXPECT_TRUE(by_id->removed);
  EXPECT_THAT(by_id->tags, SizeIs(10));
  // An unknown id is an error, whereas an unknown label was accepted as nothing to do.
  EXPECT_TRUE(
      base::Is(store().RemoveChatTagByID(ctx, ws.id, chat.id, "tag_unknown").error(), ErrNotFound));
}

TEST_P(StoreBehaviour, WorkspaceTagPagesFollowTheCursor) {
  auto ws = Bootstrap(MakeDir("pages"));
  auto session = DefaultSession(ws);
  // Ten chats with twelve tags each, the most one chat can hold, give 120 different labels, each
  // used once.
  for (int c = 0; c < 10; ++c) {
    auto chat = NewChat(session.id);
    for (int t = 0; t < 12; ++t) {
      char label[8];
      // The labels run from l000 to l119, as 9 * 12 + 11 = 119. The leading zeros make text order
      // equal number order, and four characters plus the terminator fit the buffer.
      std::snprintf(label, sizeof label, "l%03d", c * 12 + t);
      ASSERT_TRUE(store().AddChatTag(ctx, ws.id, chat.id, label, "user").has_value());
    }
  }
  std::vector<std::string> seen;
  std::string cursor;
  // With no limit given a page holds 50 tags, so 120 tags come as 50, 50 and 20. Only the last
  // page reports that nothing follows.
  for (size_t want : {50u, 50u, 20u}) {
    auto page = store().ListWorkspaceTags(ctx, ws.id, {.cursor = cursor});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->total_tags, 120);
    ASSERT_THAT(page->tags, SizeIs(want));
    for (const auto& t : page->tags) seen.push_back(t.normalized_label);
    EXPECT_EQ(page->page.has_more, want == 50u);
    if (!page->page.has_more) {
      EXPECT_TRUE(page->page.next_cursor.empty());
      break;
    }
    // The store hands out the last tag's id in base64url form, while the request's cursor takes
    // the plain id, so it must be decoded before it goes into the next call.
    auto decoded = base::Base64URLDecode(page->page.next_cursor);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, page->tags.back().id);
    cursor = *decoded;
  }
  // Together with the sorted check, the total shows that the pages joined up into one ordered
  // list.
  ASSERT_THAT(seen, SizeIs(120));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));  // equal counts: by label

  // A limit of 500 is cut to 100. A cursor that matches no tag is not an error; the listing starts
  // again from the first label.
  auto stale = store().ListWorkspaceTags(ctx, ws.id, {.limit = 500, .cursor = "tag_stale"});
  ASSERT_TRUE(stale.has_value());
  EXPECT_THAT(stale->tags, SizeIs(100));
  EXPECT_EQ(stale->tags.front().normalized_label, "l000");
}

// --- concurrency

TEST_P(StoreBehaviour, ConcurrentChatsAndMessagesAreAllKept) {
  auto ws = Bootstrap(MakeDir("busy"));
  auto session = DefaultSession(ws);
  constexpr int kThreads = 8;
  constexpr int kChatsEach = 10;
  std::vector<std::thread> threads;
  // Each thread writes only to its own inner vector, and the outer one has its full size before
  // any thread starts, so no lock is needed.
  std::vector<std::vector<std::string>> made(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. The rest may be
    // captured by reference, as the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kChatsEach; ++i) {
        auto chat = store().CreateChat(ctx, {.session_id = session.id});
        // Without a chat there is no id to add messages to, so the failure is counted and the
        // thread goes on with the next one.
        if (!chat) {
          ++failures;
          continue;
        }
        made[t].push_back(chat->id);
        for (int m = 0; m < 2; ++m) {
          api::Message msg{.role = "user", .content = "hello"};
          if (!store().AddMessage(ctx, chat->id, msg)) ++failures;
        }
      }
    });
  }
  // All threads must have finished before the main thread reads what they made.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto listed = store().ListChats(ctx, session.id);
  ASSERT_TRUE(listed.has_value());
  // 8 threads with 10 chats each must give 80 chats in the one session, so none was lost or
  // overwritten.
  EXPECT_THAT(*listed, SizeIs(kThreads * kChatsEach));
  for (const auto& ids : made) {
    for (const auto& id : ids) {
      // Each chat must hold exactly its own two messages, which would show one that was dropped or
      // stored under another chat.
      auto messages = store().GetMessages(ctx, id);
      ASSERT_TRUE(messages.has_value()) << messages.error().message();
      EXPECT_THAT(*messages, SizeIs(2)) << id;
    }
  }
}

// TEST_P bodies run only for the parameters a suite is instantiated with, so without this line
// none of the cases above would run.
VELMORA_STORE_DRIVERS(StoreBehaviour);

}  // namespace
}  // namespace velmora::api::testing
