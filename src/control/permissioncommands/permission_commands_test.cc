/*
 * Tests the permission commands from field validation to the decision on an answer, mostly with
 * tables of input and expected result. The create command runs against one fake that plays both
 * ports and records what reaches it, which lets the tests check the order of steps as well as the
 * outcome. The functions without ports are called directly and compared by value.
 */
#include "control/permissioncommands/permission_commands.h"

#include <gtest/gtest.h>

#include "domain/chatdomain/ids.h"

namespace velmora::permissioncommands {
namespace {

using std::chrono::seconds;

// Covers the field checks alone, without ports, so the expected errors are the plain texts before
// CreatePermission wraps them.
TEST(NormalizeCreatePermissionTest, ValidatesInOrderAndDefaults) {
  // A fixed instant, so that an expiry such as now + 60 s can be compared exactly.
  const TimePoint now = std::chrono::system_clock::from_time_t(1'700'000'000);
  struct Case {
    // Rows that expect an error leave out the last three members. Those are then empty and are not
    // read, because the loop moves on after comparing the message.
    CreatePermissionCommand cmd;
    std::string error;  // "" when valid
    std::string level, type;
    std::optional<TimePoint> expires;
  } cases[] = {
      {{.tool_kind = "read", .decision = "allow"}, "", "workspace", "global", std::nullopt},
      {{.decision = "allow"}, "tool_kind is required"},
      // The first failing check wins.
      {{.scope_level = "x", .scope_type = "y"}, "tool_kind is required"},
      {{.scope_level = "Chat", .tool_kind = "read", .decision = "allow"},
       "scope_level must be 'chat' or 'workspace'"},
      {{.scope_level = "chat", .tool_kind = "read", .decision = "allow"},
       "chat_id is required for chat-scoped permissions"},
      {{.scope_level = "chat", .chat_id = "c", .tool_kind = "read", .decision = "allow"},
       "",
       "chat",
       "global",
       std::nullopt},
      {{.tool_kind = "read", .scope_type = "regex", .decision = "allow"},
       "scope_type must be 'global', 'path', 'pattern', or 'command'"},
      {{.tool_kind = "read", .scope_type = "path"}, "decision is required"},
      {{.tool_kind = "read", .decision = "Allow"}, "decision must be 'allow' or 'deny'"},
      {{.tool_kind = "read", .scope_type = "command", .decision = "deny", .expires_in_seconds = 60},
       "",
       "workspace",
       "command",
       now + seconds(60)},
      {{.tool_kind = "read", .decision = "deny", .expires_in_seconds = 0},
       "",
       "workspace",
       "global",
       std::nullopt},
      {{.tool_kind = "read", .decision = "deny", .expires_in_seconds = -5},
       "",
       "workspace",
       "global",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = NormalizeCreatePermission(now, c.cmd);
    if (!c.error.empty()) {
      // Must stop the test on an unexpected success, since error() on the next line needs a failed
      // result.
      ASSERT_FALSE(g.has_value()) << c.error;
      EXPECT_EQ(g.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->scope_level, c.level);
    EXPECT_EQ(g->scope_type, c.type);
    // Compares optionals, so nullopt in a row demands that no expiry was set; the rows with 0 and
    // -5 seconds depend on this.
    EXPECT_EQ(g->expires_at, c.expires);
  }
  // The chat id is carried as given for a workspace grant too.
  auto g = NormalizeCreatePermission(
      now, {.chat_id = "other", .tool_kind = "read", .scope_value = "", .decision = "allow"});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->chat_id, "other");
}

// Records what reaches the ports, and answers what it is told.
struct Ports : GrantPort, AuthorityPort {
  // Default-constructed it stands for success: the chat and workspace cases below are granted
  // before anything is assigned to it.
  base::Status authority_answer;
  // One entry for each question to the authority, in call order, with the ids as they arrived.
  // Grants are not listed here.
  std::vector<std::string> calls;
  // The latest grant that reached the port. It stays set across calls, so a test that expects none
  // must reset it first.
  std::optional<CreatePermissionGrant> granted;

  base::Result<PermissionRecord> GrantPermission(const base::Context&,
                                                 const CreatePermissionGrant& g) override {
    granted = g;
    // Echoes the level of the grant it was given; the other fields of the record stay empty.
    return PermissionRecord{.id = "p1", .scope_level = g.scope_level};
  }
  base::Status AuthorizeChatInWorkspace(const base::Context&, const actordomain::Actor&,
                                        const std::string& ws, const std::string& chat) override {
    // Recorded before the answer is returned, so a refusal leaves an entry as well.
    calls.push_back("chat " + ws + " " + chat);
    return authority_answer;
  }
  base::Status AuthorizeWorkspace(const base::Context&, const actordomain::Actor&,
                                  const std::string& ws) override {
    calls.push_back("workspace " + ws);
    return authority_answer;
  }
};

// Runs one service through its failures in the order the command checks them, then the granted
// cases, then the absent ports. The fake keeps its state between steps, so the order of the blocks
// matters.
TEST(CreatePermissionTest, ChecksActorIdsAuthorityThenGrants) {
  const actordomain::Actor actor{.account_id = "a",
                                 .user_id = "u",
                                 .server_installation_id = "s",
                                 .auth_mode = "server_session"};
  auto ports = std::make_shared<Ports>();
  // The same object serves as both ports, so calls and granted describe one sequence.
  Service svc(ports, ports);
  base::Context ctx;

  // The command also lacks a decision, yet the empty actor is what gets reported: identity is
  // checked first.
  auto bad_actor = svc.CreatePermission(ctx, {.workspace_id = "ws", .tool_kind = "read"});
  ASSERT_FALSE(bad_actor);
  EXPECT_TRUE(base::Is(bad_actor.error(), actordomain::ErrMissingActorIdentity));

  // The tool kind is missing here as well, so the expected text proves that the workspace id is
  // looked at before the fields.
  auto blank = svc.CreatePermission(ctx, {.actor = actor, .workspace_id = "  "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "empty id: workspace");
  EXPECT_TRUE(base::Is(blank.error(), chatdomain::ErrEmptyID));

  auto invalid = svc.CreatePermission(ctx, {.actor = actor, .workspace_id = "ws"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(),
            "permission commands: invalid command: tool_kind is required");
  EXPECT_TRUE(base::Is(invalid.error(), ErrInvalidCommand));
  // Takes the wrapped message back to the bare text, which ties ValidationText to the prefix
  // CreatePermission really writes.
  EXPECT_EQ(ValidationText(invalid.error()), "tool_kind is required");
  // Holds for all three failures above: none of them may get as far as asking the authority.
  EXPECT_TRUE(ports->calls.empty());

  // The chat id " " is not empty, so it passes the field checks and is refused only when the id is
  // normalised.
  auto chat_blank = svc.CreatePermission(ctx, {.actor = actor,
                                               .workspace_id = "ws",
                                               .scope_level = "chat",
                                               .chat_id = " ",
                                               .tool_kind = "read",
                                               .decision = "allow"});
  ASSERT_FALSE(chat_blank);
  EXPECT_EQ(chat_blank.error().message(), "empty id: chat");

  // Both ids are padded, and the recorded call "chat ws c1" shows that the authority gets them
  // trimmed.
  auto chat = svc.CreatePermission(ctx, {.actor = actor,
                                         .workspace_id = " ws ",
                                         .scope_level = "chat",
                                         .chat_id = " c1 ",
                                         .tool_kind = "read",
                                         .decision = "allow"});
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(ports->calls.back(), "chat ws c1");
  // Gives a chat id but no level. The default "workspace" decides, so the question is about the
  // workspace and "c9" plays no part in it.
  auto ws = svc.CreatePermission(ctx, {.actor = actor,
                                       .workspace_id = "ws",
                                       .chat_id = "c9",
                                       .tool_kind = "read",
                                       .decision = "allow"});
  ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(ports->calls.back(), "workspace ws");

  // Any recognisable error would do; the point is that the authority's own error comes back
  // unchanged.
  ports->authority_answer = base::Fail(ErrScopeMismatch);
  // The two granted cases above have filled this; without the reset the check that nothing was
  // granted would fail.
  ports->granted.reset();
  auto refused = svc.CreatePermission(ctx, {.actor = actor,
                                            .workspace_id = "ws",
                                            .scope_level = "chat",
                                            .chat_id = "c2",
                                            .tool_kind = "read",
                                            .decision = "allow"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrScopeMismatch));
  EXPECT_FALSE(ports->granted.has_value());

  // The fake still holds its refusal, but with a null authority it is not asked, so the missing
  // port is what gets reported.
  Service no_authority(ports, nullptr);
  auto a = no_authority.CreatePermission(
      ctx, {.actor = actor, .workspace_id = "ws", .tool_kind = "read", .decision = "allow"});
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), ErrAuthorityPortUnavailable));
  // The authority has to agree again. With the refusal still in place the call would end there and
  // never find that the grant port is null.
  ports->authority_answer = base::Ok();
  Service no_grants(nullptr, ports);
  auto g = no_grants.CreatePermission(
      ctx, {.actor = actor, .workspace_id = "ws", .tool_kind = "read", .decision = "allow"});
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), ErrGrantPortUnavailable));
}

// Runs full decisions over known, plan-exit and absent requests, then tests the recognition of a
// plan exit on its own.
TEST(DecideResponseTest, Table) {
  // Each pair is an id and a kind. The ids "o1" and "a1" do not contain "allow", so a downgrade
  // from "a1" to "o1" must come from the kind.
  const std::vector<PermissionOption> full = {
      {"o1", "allow_once"}, {"a1", "allow_always"}, {"r1", "reject_once"}, {"ra", "reject_always"}};
  const PendingPermission edit{.chat_id = "c", .tool_kind = "edit", .options = full};
  const PendingPermission plan_kind{.chat_id = "c", .tool_kind = "switch_mode", .options = full};
  // The kind gives no hint here; only the title, reduced to "exitplanmode", marks this as a plan
  // exit.
  const PendingPermission plan_title{
      .chat_id = "c", .tool_kind = "other", .tool_title = " Exit Plan-Mode ", .options = full};
  // Offers nothing to downgrade to, so "a1" must survive while the remember mode still becomes
  // "once".
  const PendingPermission plan_only_always{
      .chat_id = "c", .tool_kind = "switch_mode", .options = {{"a1", "allow_always"}}};
  // The first two strings go in and the next two are expected back. "Always" with a capital passes
  // through but stores nothing, since the mode is matched exactly. The ids "Deny-it", "ALLOW" and
  // "maybe" are not among the options and exercise the fallback on the id's text.
  struct Case {
    const PendingPermission* pending;
    std::string selected, remember;
    std::string want_selected, want_remember;
    bool grant;
  } cases[] = {
      {&edit, "o1", "always", "o1", "always", true},
      {&edit, "a1", "always", "a1", "always", true},
      {&edit, "r1", "always", "r1", "always", false},
      {&edit, "o1", "Always", "o1", "Always", false},
      {&edit, "o1", "", "o1", "", false},
      {&edit, "unknown", "always", "unknown", "always", false},
      {&plan_kind, "a1", "always", "o1", "once", false},
      {&plan_kind, "ra", "", "r1", "once", false},
      {&plan_kind, "o1", "always", "o1", "once", false},
      {&plan_title, "a1", "always", "o1", "once", false},
      {&plan_title, "Deny-it", "", "r1", "once", false},
      {&plan_title, "ALLOW", "", "o1", "once", false},
      {&plan_title, "maybe", "", "maybe", "once", false},
      {&plan_only_always, "a1", "always", "a1", "once", false},
      {nullptr, "a1", "always", "a1", "always", false},
  };
  for (const auto& c : cases) {
    ResponseDecision d = DecideResponse("perm_1", c.pending, c.selected, c.remember);
    // Adds the row's input to the failure messages of the expectations that follow in this pass of
    // the loop.
    SCOPED_TRACE(c.selected + "/" + c.remember);
    EXPECT_EQ(d.selected_option_id, c.want_selected);
    EXPECT_EQ(d.remember, c.want_remember);
    EXPECT_EQ(d.remember_grant, c.grant);
    // Expects the id after the downgrade, not the one sent in. The extra parentheses keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(d.resolution, (PendingResolution{"perm_1", c.want_selected}));
    if (c.pending) {
      // Comparing the optional with a plain value fails when it is empty, so presence and content
      // are checked at once.
      EXPECT_EQ(d.resolved_event, (ResolvedEvent{"perm_1", "c"}));
    } else {
      EXPECT_FALSE(d.resolved_event.has_value());
    }
  }
  // The kind must match to the letter, the title only by its letters and digits: "Switch_Mode" is
  // no plan exit, "exit_plan_mode" is one, and "exit plan" lacks the final word.
  struct Title {
    const char* kind;
    const char* title;
    bool plan;
  } titles[] = {
      {"switch_mode", "", true},      {"Switch_Mode", "", false},
      {"edit", "ExitPlanMode", true}, {"edit", "exit_plan_mode", true},
      {"edit", "exit plan", false},   {"edit", "", false},
  };
  for (const auto& t : titles) {
    PendingPermission p{.tool_kind = t.kind, .tool_title = t.title};
    EXPECT_EQ(IsExitPlanPendingPermission(&p), t.plan) << t.kind << " " << t.title;
  }
  EXPECT_FALSE(IsExitPlanPendingPermission(nullptr));
}

TEST(RememberedGrantAndChecksTest, Values) {
  // The comparison covers every field, so it also proves that the chat id and scope value are
  // empty and that no expiry is set.
  EXPECT_EQ(BuildRememberedGrant("ws", "edit"),
            (CreatePermissionGrant{.workspace_id = "ws",
                                   .scope_level = "workspace",
                                   .tool_kind = "edit",
                                   .scope_type = "global",
                                   .decision = "allow",
                                   .created_by = "user_remember"}));
  // A null error means the input is accepted. The row with " " pins down that blanks are not
  // trimmed, and the row with two empty strings that the workspace is reported first.
  struct Check {
    base::Status got;
    const char* error;
  } checks[] = {
      {NormalizeWorkspacePermissionList(""), "workspace id is required"},
      {NormalizeWorkspacePermissionList(" "), nullptr},
      {NormalizeChatPermissionList(""), "chat id is required"},
      {NormalizePermissionLookup(""), "permission id is required"},
      {NormalizeWorkspacePendingList(""), "workspace id is required"},
      {NormalizeCheckPermission("", ""), "workspace_id is required"},
      {NormalizeCheckPermission("ws", ""), "tool_kind is required"},
      {NormalizeCheckPermission("ws", "read"), nullptr},
  };
  for (const auto& c : checks) {
    if (c.error == nullptr) {
      EXPECT_TRUE(c.got);
    } else {
      ASSERT_FALSE(c.got);
      EXPECT_EQ(c.got.error().message(), c.error);
    }
  }
  // The tool's raw input is carried over as text and not parsed, so "{}" must come out as it went
  // in.
  PendingView v = BuildPendingView(
      "p", "c", "s", {{"o", "Allow", "allow_once"}},
      PendingToolInput{.tool_call_id = "t", .raw_input = "{}", .raw_input_set = true});
  EXPECT_EQ(v.options.size(), 1u);
  // Guards the dereference on the next line, which needs a tool to be present.
  ASSERT_TRUE(v.tool.has_value());
  EXPECT_EQ(v.tool->raw_input, "{}");
}

}  // namespace
}  // namespace velmora::permissioncommands
