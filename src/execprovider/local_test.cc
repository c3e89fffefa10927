// The local provider over scripted runner connections: the completion of
// requests from the target, the reply rules, the error chain and turn
// dispatch.
#include "execprovider/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "execprovider/child_supervisor.h"
#include "execprovider/testing.h"

namespace velmora::execprovider {
namespace {

namespace rp = runnerproto;
using ::testing::ElementsAre;
using testing::ResolveOnly;
using testing::ScriptedConn;

const base::Context kCtx = base::Context::Background();

// Has no runner id and no workdir, so the runner id completes to "local" and completion only fills
// what the caller left empty. The _t endings show which fields of a result came from this target.
ExecutionTarget SessionTarget() {
  return {.account_id = "acc_t",
          .workspace_id = "ws_t",
          .workspace_project_id = "wp_t",
          .session_id = "ses_t",
          .chat_id = "chat_t"};
}

// The workdir switches completion from filling gaps to replacing the caller's identity. The empty
// session id matters, because the emptiness itself is copied: it wipes the caller's "ses_caller".
ExecutionTarget CloudTarget() {
  return {.account_id = "acc_c",
          .runner_id = "sandbox-1",
          .workspace_id = "ws_c",
          .workspace_project_id = "wp_c",
          .environment_id = "env_c",
          .session_id = "",
          .chat_id = "chat_c",
          .workdir = "/home/user/project"};
}

// The account differs from both targets, so a result tells who won: "acc_other" means the caller's
// value was kept, "acc_c" that the target replaced it. Workspace and runner id are gaps to fill,
// while root chat, turn and provider fields must survive either way.
rp::ExecutionScope CallerScope() {
  return {.account_id = "acc_other",
          .workspace_id = "",
          .runner_id = "",
          .root_chat_id = "root_1",
          .session_id = "ses_caller",
          .turn_id = "turn_1",
          .provider_type = "acp",
          .provider_name = "claude",
          .acp_session_id = "acp_1"};
}

TEST(LocalCompletionTest, ScopeAndProjectRules) {
  struct Case {
    std::string name;
    ExecutionTarget target;
    rp::ExecutionScope scope;
    rp::ProjectRef project;
    rp::ExecutionScope want_scope;
    rp::ProjectRef want_project;
  };
  // Hint and mode belong together. Without a target workdir both stay as they are; with one both
  // change, to "/home/user/project" and "project_root", so a path is not read under the wrong
  // mode.
  const rp::ProjectRef caller_project{
      .session_id = "ses_caller", .workdir_hint = "/tmp/caller", .path_mode = "session_workdir"};
  // The runner id traced through the cases: empty with no target id gives "local", empty with
  // target "r2" gives "r2", and "r9" with target "r2" stays "r9". The empty projects of the last
  // two cases stay empty, path mode included.
  std::vector<Case> cases = {
      {"no workdir fills only the gaps and keeps another account",
       SessionTarget(),
       CallerScope(),
       caller_project,
       {.account_id = "acc_other",
        .workspace_id = "ws_t",
        .workspace_project_id = "wp_t",
        .runner_id = "local",
        .root_chat_id = "root_1",
        .chat_id = "chat_t",
        .session_id = "ses_caller",
        .turn_id = "turn_1",
        .provider_type = "acp",
        .provider_name = "claude",
        .acp_session_id = "acp_1"},
       {.workspace_project_id = "wp_t",
        .session_id = "ses_caller",
        .chat_id = "chat_t",
        .workdir_hint = "/tmp/caller",
        .path_mode = "session_workdir"}},
      {"a workdir replaces the identity, empty session included",
       CloudTarget(),
       CallerScope(),
       caller_project,
       {.account_id = "acc_c",
        .workspace_id = "ws_c",
        .workspace_project_id = "wp_c",
        .environment_id = "env_c",
        .runner_id = "sandbox-1",
        .root_chat_id = "root_1",
        .chat_id = "chat_c",
        .session_id = "",
        .turn_id = "turn_1",
        .provider_type = "acp",
        .provider_name = "claude",
        .acp_session_id = "acp_1"},
       {.workspace_project_id = "wp_c",
        .environment_id = "env_c",
        .session_id = "",
        .chat_id = "chat_c",
        .workdir_hint = "/home/user/project",
        .path_mode = "project_root"}},
      {"a target runner id fills an empty scope runner id",
       {.runner_id = "r2"},
       {},
       {},
       {.runner_id = "r2"},
       {}},
      {"a scope runner id stays",
       {.runner_id = "r2"},
       {.runner_id = "r9"},
       {},
       {.runner_id = "r9"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rp::ExecutionScope scope = c.scope;
    rp::ProjectRef project = c.project;
    CompleteScopeForTarget(scope, c.target);
    CompleteProjectForTarget(project, c.target);
    EXPECT_EQ(rp::ToJSON(scope).dump(), rp::ToJSON(c.want_scope).dump());
    EXPECT_EQ(rp::ToJSON(project).dump(), rp::ToJSON(c.want_project).dump());
  }

  // A runner id of two spaces counts as missing and becomes "local". Account and chat are carried
  // over, and the workdir, though set, adds nothing to the scope.
  EXPECT_EQ(RunnerCapabilityScopeForTarget(
                {.account_id = "a", .runner_id = "  ", .chat_id = "c", .workdir = "/w"}),
            (rp::ExecutionScope{.account_id = "a", .runner_id = "local", .chat_id = "c"}));
  EXPECT_EQ(RunnerCapabilityScopeForTarget(CloudTarget()).runner_id, "sandbox-1");
}

// A turn starts here without scope or project, and both are built from the turn's own fields and
// the target. In the first case provider_family "acp" becomes provider_type, provider "claude"
// becomes provider_name and working_dir becomes the workdir hint, while the target adds the
// workspace and the session, and the runner defaults to "local".
TEST(LocalCompletionTest, DispatchTurnTable) {
  rp::DispatchTurn base_turn{.turn_id = "turn_9",
                             .chat_id = "chat_turn",
                             .root_chat_id = "root_turn",
                             .account_id = "acc_turn",
                             .provider = "claude",
                             .working_dir = "/work/session",
                             .provider_family = "acp"};
  struct Case {
    std::string name;
    ExecutionTarget target;
    rp::ExecutionScope want_scope;
    rp::ProjectRef want_project;
    // The turn has a workspace_id of its own next to the scope's. Both take the target's value, or
    // stay empty as in the second case, where the target names none.
    std::string want_workspace;
  };
  // Scope and project settle the chat differently. In the second case the scope keeps the turn's
  // "chat_turn", while the project takes "chat_target"; the project falls back to the turn's chat
  // when the target has none, as the first case shows. A target with a workdir overrides both,
  // along with the account and the working directory.
  std::vector<Case> cases = {
      {"local target",
       {.workspace_id = "ws_t", .session_id = "ses_t"},
       {.account_id = "acc_turn",
        .workspace_id = "ws_t",
        .runner_id = "local",
        .root_chat_id = "root_turn",
        .chat_id = "chat_turn",
        .session_id = "ses_t",
        .turn_id = "turn_9",
        .provider_type = "acp",
        .provider_name = "claude"},
       {.session_id = "ses_t",
        .chat_id = "chat_turn",
        .workdir_hint = "/work/session",
        .path_mode = "session_workdir"},
       "ws_t"},
      {"the target's chat wins over the turn's for the project",
       {.chat_id = "chat_target"},
       {.account_id = "acc_turn",
        .runner_id = "local",
        .root_chat_id = "root_turn",
        .chat_id = "chat_turn",
        .turn_id = "turn_9",
        .provider_type = "acp",
        .provider_name = "claude"},
       {.chat_id = "chat_target", .workdir_hint = "/work/session", .path_mode = "session_workdir"},
       ""},
      {"cloud target",
       CloudTarget(),
       {.account_id = "acc_c",
        .workspace_id = "ws_c",
        .workspace_project_id = "wp_c",
        .environment_id = "env_c",
        .runner_id = "sandbox-1",
        .root_chat_id = "root_turn",
        .chat_id = "chat_c",
        .turn_id = "turn_9",
        .provider_type = "acp",
        .provider_name = "claude"},
       {.workspace_project_id = "wp_c",
        .environment_id = "env_c",
        .chat_id = "chat_c",
        .workdir_hint = "/home/user/project",
        .path_mode = "project_root"},
       "ws_c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh turn: completion fills fields in place, and values left by one
    // target would look like the caller's own to the next.
    rp::DispatchTurn turn = base_turn;
    CompleteDispatchForTarget(turn, c.target);
    EXPECT_EQ(rp::ToJSON(turn.scope).dump(), rp::ToJSON(c.want_scope).dump());
    EXPECT_EQ(rp::ToJSON(turn.project).dump(), rp::ToJSON(c.want_project).dump());
    EXPECT_EQ(turn.workspace_id, c.want_workspace);
  }
  // A hint the caller gave keeps its mode; an empty hint without a working
  // directory gets none.
  rp::DispatchTurn bare{.turn_id = "t", .project = {.workdir_hint = "/x", .path_mode = "custom"}};
  // The target is empty and the hint "/x" already has a mode, so "custom" must survive instead of
  // becoming "session_workdir".
  CompleteDispatchForTarget(bare, {});
  EXPECT_EQ(bare.project.path_mode, "custom");
  rp::DispatchTurn empty{.turn_id = "t"};
  CompleteDispatchForTarget(empty, {});
  EXPECT_EQ(empty.project.path_mode, "");
}

// Every request operation through Local: the method of the table, the
// runner the target names, and which part of the request was completed.
TEST(LocalTest, EveryRequestOperationReachesItsMethodCompleted) {
  // Two connections with separate call logs: a request routed to the wrong runner leaves the
  // expected log empty and fails the size check below.
  auto local_conn = std::make_shared<ScriptedConn>();
  auto sandbox = std::make_shared<ScriptedConn>();
  Local local(ResolveOnly({{"local", local_conn}, {"sandbox-1", sandbox}}));
  struct Case {
    std::string method;
    std::function<base::Status(const ExecutionTarget&)> call;
    // JSON pointers that must hold the target's values after completion.
    std::vector<std::string> completed;
  };
  const std::vector<std::string> scope = {"/scope/workspace_id", "/scope/runner_id"};
  const std::vector<std::string> scope_project = {"/scope/workspace_id", "/scope/runner_id",
                                                  "/project/session_id"};
  const std::vector<std::string> fs = {"/scope/workspace_id", "/scope/runner_id",
                                       "/project/session_id"};
  // Drops the reply and keeps the error, which gives calls with different reply records one common
  // type. Decoding still counts, since a reply that cannot be decoded arrives here as an error.
  auto st = [](auto r) { return r ? base::Ok() : base::Fail(r.error()); };
  EnvironmentProvider& env = local;
  std::vector<Case> cases = {
      {"agent/discover", [&](auto& t) { return st(env.AgentDiscover(kCtx, t, {})); }, scope},
      {"command/run", [&](auto& t) { return st(env.CommandRun(kCtx, t, {})); }, scope_project},
      {"git/worktree/create", [&](auto& t) { return st(env.CreateWorktree(kCtx, t, {})); },
       scope_project},
      {"diagnostics/processes", [&](auto& t) { return st(env.DiagnosticsProcesses(kCtx, t, {})); },
       scope},
      {"project/discover", [&](auto& t) { return st(env.DiscoverProject(kCtx, t, {})); }, scope},
      {"environment/capabilities",
       [&](auto& t) { return st(env.EnvironmentCapabilities(kCtx, t, {})); }, scope},
      {"fs/list", [&](auto& t) { return st(env.FSList(kCtx, t, {})); }, fs},
      {"fs/raw/read", [&](auto& t) { return st(env.FSRawRead(kCtx, t, {})); }, fs},
      {"fs/read", [&](auto& t) { return st(env.FSRead(kCtx, t, {})); }, fs},
      {"fs/search", [&](auto& t) { return st(env.FSSearch(kCtx, t, {})); }, fs},
      {"fs/stat", [&](auto& t) { return st(env.FSStat(kCtx, t, {})); }, fs},
      {"fs/write", [&](auto& t) { return st(env.FSWrite(kCtx, t, {})); }, fs},
      {"git/commit-files", [&](auto& t) { return st(env.GitCommitFiles(kCtx, t, {})); },
       scope_project},
      {"git/diff", [&](auto& t) { return st(env.GitDiff(kCtx, t, {})); }, scope_project},
      {"git/history", [&](auto& t) { return st(env.GitHistory(kCtx, t, {})); }, scope_project},
      {"git/stage", [&](auto& t) { return st(env.GitStage(kCtx, t, {})); }, scope_project},
      {"git/status", [&](auto& t) { return st(env.GitStatus(kCtx, t, {})); }, scope_project},
      {"project/materialize", [&](auto& t) { return st(env.MaterializeProject(kCtx, t, {})); },
       scope},
      {"project/probe", [&](auto& t) { return st(env.ProbeProject(kCtx, t, {})); }, scope_project},
      {"project/tasks/read", [&](auto& t) { return st(env.ReadProjectTasks(kCtx, t, {})); }, fs},
      {"git/worktree/remove", [&](auto& t) { return st(env.RemoveWorktree(kCtx, t, {})); },
       scope_project},
      {"skill/install", [&](auto& t) { return st(env.SkillInstall(kCtx, t, {})); }, scope_project},
      {"skill/list", [&](auto& t) { return st(env.SkillList(kCtx, t, {})); }, scope_project},
      {"skill/resolve", [&](auto& t) { return st(env.SkillResolve(kCtx, t, {})); }, scope_project},
      {"terminal/close", [&](auto& t) { return st(env.TerminalClose(kCtx, t, {})); },
       scope_project},
      {"terminal/open", [&](auto& t) { return st(env.TerminalOpen(kCtx, t, {})); }, scope_project},
      {"project/tasks/write", [&](auto& t) { return st(env.WriteProjectTasks(kCtx, t, {})); }, fs},
      {"session/debug/set", [&](auto& t) { return local.SetACPDebugEnabled(kCtx, t, true); }, {}},
      {"session/runtime-config/set",
       [&](auto& t) { return local.SetACPRuntimeConfig(kCtx, t, {.debug_enabled = true}); },
       {}},
  };
  // Both targets carry the same workspace and session and differ in the runner id, so only the
  // expected runner_id changes: "local" in the first round, "sandbox-1" in the second.
  for (const ExecutionTarget& target :
       {ExecutionTarget{.workspace_id = "ws_t", .session_id = "ses_t"},
        ExecutionTarget{.runner_id = "sandbox-1", .workspace_id = "ws_t", .session_id = "ses_t"}}) {
    ScriptedConn& conn = target.runner_id.empty() ? *local_conn : *sandbox;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.method + " via " + RunnerIDForTarget(target));
      conn.calls.clear();
      ASSERT_TRUE(c.call(target));
      ASSERT_EQ(conn.calls.size(), 1u);
      EXPECT_EQ(conn.calls[0].method, c.method);
      Json params = conn.calls[0].params;
      // File requests keep scope and project inside this object. Stepping into it lets the same
      // pointers, such as /project/session_id, serve both shapes.
      if (params.contains("fs_operation_request")) params = params["fs_operation_request"];
      for (const std::string& ptr : c.completed) {
        ASSERT_TRUE(params.contains(Json::json_pointer(ptr))) << ptr << " in " << params.dump();
        // The expected value follows from the end of the pointer: /scope/workspace_id gives
        // "ws_t", and /project/session_id falls through to "ses_t". A new kind of pointer needs
        // its own branch, or it is compared with the session id.
        std::string want = ptr.ends_with("runner_id")      ? RunnerIDForTarget(target)
                           : ptr.ends_with("workspace_id") ? "ws_t"
                                                           : "ses_t";
        EXPECT_EQ(params[Json::json_pointer(ptr)], want) << ptr;
      }
      if (c.completed.empty()) {
        EXPECT_FALSE(params.contains("scope"));
      }
    }
  }
  // Every method the table names was covered above or has its own test.
  size_t requests = 0;
  // The table has 42 rows, 4 of them notifications, which leaves 38 requests: the 29 cases here
  // plus 9 others, namely seven session methods, git/chat-summaries and turn/steer. A new request
  // row fails this check until it gets a case or the 9 is raised.
  for (const Operation& op : kOperationTable) {
    if (op.kind == OperationKind::kRequest) ++requests;
  }
  EXPECT_EQ(requests, cases.size() + 9);  // 8 session ops, git/chat-summaries, turn/steer - 2 here
}

// A repeated method or name makes insert report false. With methods known to be unique, a count of
// four and membership in the list of four prove that the notifications are exactly those.
TEST(LocalTest, OperationTableNamesEveryMethodOnce) {
  std::set<std::string_view> methods, names;
  size_t notifications = 0;
  for (const Operation& op : kOperationTable) {
    EXPECT_TRUE(methods.insert(op.method).second) << op.method;
    EXPECT_TRUE(names.insert(op.name).second) << op.name;
    if (op.kind == OperationKind::kNotification) ++notifications;
  }
  // turn/cancel, turn/dispatch, terminal/input, terminal/resize.
  EXPECT_EQ(notifications, 4u);
  for (const Operation& op : kOperationTable) {
    if (op.kind != OperationKind::kNotification) continue;
    EXPECT_TRUE(op.method == "turn/cancel" || op.method == "turn/dispatch" ||
                op.method == "terminal/input" || op.method == "terminal/resize")
        << op.method;
  }
}

// Scripts a reply per method and checks what Local changes in it. The runner's "ws_runner" differs
// from the target's "ws_t", so a result shows which of the two was kept.
TEST(LocalTest, RepliesAfterASuccessfulCall) {
  auto conn = std::make_shared<ScriptedConn>();
  Local local(ResolveOnly({{"local", conn}}));
  const ExecutionTarget with_ws{.workspace_id = "ws_t"};
  const ExecutionTarget without_ws{};
  conn->replies["session/connect"] = {{"chat_id", "c1"}, {"workspace_id", ""}};
  conn->replies["session/state/get"] = {{"chat_id", "c1"}, {"workspace_id", "ws_runner"}};
  conn->replies["session/mode/set"] = {{"workspace_id", "ws_runner"}};
  conn->replies["session/model/set"] = {{"workspace_id", "ws_runner"}};
  conn->replies["session/config/set"] = {{"workspace_id", "ws_runner"}};
  conn->replies["session/auth/discover"] = {{"provider", ""}};
  conn->replies["session/process/stop"] = {{"stopped", true}, {"chat_id", ""}};

  auto connected = local.ConnectACPSession(kCtx, with_ws, {.chat_id = "c1"});
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->workspace_id, "ws_t");
  EXPECT_EQ(conn->calls.back().params["workspace_id"], "ws_t");  // request completed too
  // The runner now names a workspace, and it wins over the target's. Connecting differs in this
  // from the state read and the setters below, where the target's value replaces the runner's.
  conn->replies["session/connect"]["workspace_id"] = "ws_runner";
  EXPECT_EQ(local.ConnectACPSession(kCtx, with_ws, {})->workspace_id, "ws_runner");

  // The agent-session setters and the state read always carry the target's
  // workspace, empty included.
  EXPECT_EQ(local.GetACPSessionState(kCtx, without_ws, "c1")->workspace_id, "");
  EXPECT_EQ(conn->calls.back().params, (Json{{"chat_id", "c1"}}));
  EXPECT_EQ(local.GetACPSessionState(kCtx, with_ws, "c1")->workspace_id, "ws_t");
  EXPECT_EQ(local.SetACPSessionMode(kCtx, with_ws, "c1", "plan")->workspace_id, "ws_t");
  // Even with a target workspace the request holds just the chat and the mode; the workspace is
  // written into the snapshot once the reply is back.
  EXPECT_EQ(conn->calls.back().params, (Json{{"chat_id", "c1"}, {"mode_id", "plan"}}));
  EXPECT_EQ(local.SetACPSessionModel(kCtx, without_ws, "c1", "m")->workspace_id, "");
  EXPECT_EQ(local.SetACPSessionConfigOption(kCtx, with_ws, "c1", "k", "v")->workspace_id, "ws_t");
  EXPECT_EQ(conn->calls.back().params,
            (Json{{"chat_id", "c1"}, {"config_id", "k"}, {"value", "v"}}));

  EXPECT_EQ(local.DiscoverACPAuthMethods(kCtx, with_ws, {.provider = "codex"})->provider, "codex");
  auto stopped = local.StopACPProcess(kCtx, with_ws, {.chat_id = "c1", .reason = "switch"});
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(stopped->chat_id, "c1");

  // A refusal inside the reply is no error.
  conn->replies["git/status"] = {{"ok", false}, {"error", "not a repo"}, {"error_code", "x"}};
  // The result has a value although the operation failed, so a caller must look at
  // operation_result.ok as well, and can turn the refusal into an error with operationResultError.
  auto status = local.GitStatus(kCtx, with_ws, {});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->operation_result.ok);
  EXPECT_EQ(status->operation_result.error, "not a repo");

  // A reply of the wrong shape is a failed call.
  conn->replies["git/status"] = {{"ok", "yes"}};
  auto bad = local.GitStatus(kCtx, with_ws, {});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("execprovider: git/status: "));
}

// Takes the supervisor's place as the thing Local asks before it uses a runner. The test keeps its
// own pointer to it, so it can change the error between calls and read the counter.
class StubEnsurer : public RunnerEnsurer {
 public:
  base::Status Ensure(const base::Context&) override {
    ++calls;
    if (error) return base::Fail(base::Error::New(*error));
    return base::Ok();
  }
  int calls = 0;
  std::optional<std::string> error;
};

// Walks down the steps of a call (ensure, resolve, then call or send) by making one step fail at a
// time and checking the prefix that each adds.
TEST(LocalTest, ErrorChainAndCancelWithoutEnsure) {
  auto conn = std::make_shared<ScriptedConn>();
  auto sup = std::make_shared<StubEnsurer>();
  Local local(ResolveOnly({{"local", conn}}), sup);

  sup->error = "runner unavailable: boom";
  struct Case {
    std::string name;
    std::function<base::Status()> call;
  };
  std::vector<Case> ensured = {
      {"request",
       [&]() -> base::Status {
         auto r = local.GitStatus(kCtx, {}, {});
         return r ? base::Ok() : base::Fail(r.error());
       }},
      {"notification", [&] { return local.TerminalInput(kCtx, {}, {}); }},
      {"dispatch",
       [&]() -> base::Status {
         auto r = local.DispatchTurn(kCtx, {}, {.turn_id = "t"});
         return r ? base::Ok() : base::Fail(r.error());
       }},
  };
  for (const Case& c : ensured) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "execprovider: ensure runner: runner unavailable: boom");
  }
  // Nothing reached the connection, not even the queue registration that a dispatch makes, because
  // ensuring comes before both.
  EXPECT_TRUE(conn->calls.empty());
  EXPECT_TRUE(conn->events.empty());

  // Cancel does not ensure: it reaches the connected runner anyway.
  int before = sup->calls;
  // The ensurer would still refuse at this point, so success shows that Cancel did not ask it; the
  // unchanged count confirms that.
  ASSERT_TRUE(local.Cancel(kCtx, {}, "turn_1"));
  EXPECT_EQ(sup->calls, before);
  ASSERT_EQ(conn->sent.size(), 1u);
  EXPECT_EQ(std::get<rp::CancelTurn>(conn->sent[0]).turn_id, "turn_1");

  // Ensuring must succeed again, or its error would hide the resolve failure checked next.
  sup->error.reset();
  auto unknown = local.GitStatus(kCtx, {.runner_id = "ghost"}, {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "execprovider: resolve runner: no runner connected for id \"ghost\"");
  auto cancel_unknown = local.Cancel(kCtx, {.runner_id = "ghost"}, "t");
  ASSERT_FALSE(cancel_unknown);
  EXPECT_EQ(cancel_unknown.error().message(),
            "execprovider: resolve runner: no runner connected for id \"ghost\"");

  // The method shows twice in the expected text because it is named at two levels: "runner
  // connection call git/diff" for the connection and "execprovider: git/diff" in front of it.
  conn->failures["git/diff"] = "connection closed";
  auto failed = local.GitDiff(kCtx, {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "execprovider: git/diff: runner connection call git/diff: connection closed");

  conn->send_error = "socket gone";
  EXPECT_EQ(local.TerminalResize(kCtx, {}, {}).error().message(),
            "execprovider: send: socket gone");
  EXPECT_EQ(local.Cancel(kCtx, {}, "t").error().message(), "execprovider: cancel: socket gone");
}

// Uses the real supervisor in place of the stub. Once shut down it refuses to ensure even while a
// runner is connected, but a turn on that runner can still be cancelled, because Cancel goes
// straight to resolving.
TEST(LocalTest, CancelThroughAShutDownSupervisorReachesAConnectedRunner) {
  auto conn = std::make_shared<ScriptedConn>();
  ResolveFunc resolve = ResolveOnly({{"local", conn}});
  auto sup = std::make_shared<ChildSupervisor>("ws://127.0.0.1:1/internal/runner/connect", resolve);
  sup->Shutdown();
  Local local(resolve, sup);
  auto refused = local.GitStatus(kCtx, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "execprovider: ensure runner: execprovider: supervisor shut down");
  ASSERT_TRUE(local.Cancel(kCtx, {}, "turn_7"));
  ASSERT_EQ(conn->sent.size(), 1u);
}

// Order matters in a dispatch: the runner may answer as soon as the turn is sent, so the delivery
// queue must be registered by then. If the send fails, the registration is taken back, or an entry
// would remain for a turn that never went out.
TEST(LocalTest, DispatchRegistersBeforeSendingAndLeavesNoDeliveryOnFailure) {
  auto conn = std::make_shared<ScriptedConn>();
  Local local(ResolveOnly({{"local", conn}}));
  rp::DispatchTurn turn{.turn_id = "turn_1", .chat_id = "c1", .provider_family = "llm"};
  auto queue = local.DispatchTurn(kCtx, {.workspace_id = "ws_t"}, turn);
  ASSERT_TRUE(queue);
  EXPECT_THAT(conn->events, ElementsAre("register turn_1", "send turn/dispatch"));
  ASSERT_EQ(conn->sent.size(), 1u);
  const auto& sent = std::get<rp::DispatchTurn>(conn->sent[0]);
  EXPECT_EQ(sent.workspace_id, "ws_t");
  EXPECT_EQ(sent.scope.runner_id, "local");
  EXPECT_EQ(sent.scope.provider_type, "llm");
  EXPECT_EQ(turn.workspace_id, "");  // the caller's record is untouched
  EXPECT_TRUE(conn->deliveries.contains("turn_1"));

  conn->events.clear();
  conn->send_error = "write failed";
  auto failed = local.DispatchTurn(kCtx, {}, {.turn_id = "turn_2"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "execprovider: dispatch: write failed");
  EXPECT_THAT(conn->events,
              ElementsAre("register turn_2", "send turn/dispatch", "unregister turn_2"));
  EXPECT_FALSE(conn->deliveries.contains("turn_2"));
}

// Two items show both outcomes: one with an empty scope takes over the request's completed scope,
// one with a single field set keeps its scope untouched. Projects are filled field by field in
// both.
TEST(LocalTest, ChatSummariesItemsCompletedInPlace) {
  auto conn = std::make_shared<ScriptedConn>();
  Local local(ResolveOnly({{"local", conn}}));
  rp::GitChatSummariesRequest req;
  req.scope = {.account_id = "acc_req"};
  req.items = std::vector<rp::GitChatSummaryItem>{
      {.scope = {}, .project = {.chat_id = "c1"}},
      {.scope = {.chat_id = "c2"}, .project = {}},
  };
  ASSERT_TRUE(local.GitChatSummaries(kCtx, SessionTarget(), req));
  // The account stays "acc_req" and not the target's "acc_t", since SessionTarget has no workdir
  // and only gaps are filled.
  const rp::ExecutionScope completed{.account_id = "acc_req",
                                     .workspace_id = "ws_t",
                                     .workspace_project_id = "wp_t",
                                     .runner_id = "local",
                                     .chat_id = "chat_t",
                                     .session_id = "ses_t"};
  EXPECT_EQ(req.scope, (rp::ExecutionScope{.account_id = "acc_req"}));  // a copy was sent
  // Writes to the items are visible to the caller, unlike the completion of the request's scope,
  // so a caller that reuses the request sends items already completed for this target.
  EXPECT_EQ((*req.items)[0].scope, completed);
  EXPECT_EQ((*req.items)[0].project.chat_id, "c1");
  EXPECT_EQ((*req.items)[0].project.session_id, "ses_t");
  EXPECT_EQ((*req.items)[1].scope, (rp::ExecutionScope{.chat_id = "c2"}));  // not empty: kept
  EXPECT_EQ((*req.items)[1].project.chat_id, "chat_t");
  EXPECT_EQ(conn->calls[0].params["scope"], rp::ToJSON(completed));
  EXPECT_EQ(conn->calls[0].params["items"][0]["scope"], rp::ToJSON(completed));
}

// Host files need a target that is local in both respects: a runner id that is empty or exactly
// "local", and no environment id. "Local" with a capital is refused, and so is "local" with an
// environment.
TEST(LocalTest, HostFileTargets) {
  Local local(ResolveOnly({}));
  struct Case {
    ExecutionTarget target;
    bool ok;
  };
  for (const Case& c : {Case{{.session_id = "s"}, true}, Case{{.runner_id = "local"}, true},
                        Case{{.runner_id = "local", .environment_id = "env"}, false},
                        Case{{.runner_id = "sandbox"}, false}, Case{{.runner_id = "Local"}, false},
                        Case{{.environment_id = "env"}, false}}) {
    SCOPED_TRACE(c.target.runner_id + "/" + c.target.environment_id);
    auto r = local.ResolveHostFileTarget(kCtx, c.target);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->provider, &local);
      ExecutionTarget want = c.target;
      // The returned target has its runner id spelled out: session "s" alone comes back as session
      // "s" with runner "local", and nothing else changes.
      want.runner_id = "local";
      EXPECT_EQ(r->target, want);
    } else {
      EXPECT_EQ(r.error().message(), kHostFilesRequireLocal);
    }
  }
  EXPECT_TRUE(local.IsSingleRunnerLocal());
}

// The outcome tells the caller whether the prompt may have been used. Local answers not_consumed
// on its own when it refuses a request before sending; once a call was tried and gave no valid
// receipt the answer is uncertain, as the runner may have taken the prompt.
TEST(LocalSteeringTest, ReceiptTable) {
  const rp::TurnSteerRequest req{.chat_id = "c1",
                                 .turn_id = "turn_1",
                                 .process_id = "p1",
                                 .attempt_id = "a1",
                                 .prompt = "also the README"};
  // Builds a receipt that matches the request: its ids without the prompt. Local compares those
  // ids, so cases that test something else must start from a matching receipt.
  auto echo = [&](std::string outcome, std::string reason) {
    Json j = rp::ToJSON(req);
    j.erase("prompt");
    j["outcome"] = outcome;
    if (!reason.empty()) j["reason"] = reason;
    return j;
  };
  struct Case {
    std::string name;
    rp::TurnSteerRequest req;
    std::optional<Json> reply;  // nullopt: the call fails
    std::string outcome, reason, error;
    bool sent;
  };
  rp::TurnSteerRequest blank_attempt = req;
  blank_attempt.attempt_id = " ";
  // The limit is inclusive: a prompt of exactly kMaxSteeringPromptBytes is sent, one byte more is
  // refused without a call.
  rp::TurnSteerRequest exact = req;
  exact.prompt = std::string(rp::kMaxSteeringPromptBytes, 'x');
  rp::TurnSteerRequest over = req;
  over.prompt = std::string(rp::kMaxSteeringPromptBytes + 1, 'x');
  // Breaks both rules at once to pin their order: the missing chat is reported, not the length.
  rp::TurnSteerRequest over_and_empty = over;
  over_and_empty.chat_id = "";
  // Matches in all but the attempt id: a receipt for "a2" says nothing about "a1", so its
  // "injected" is turned into uncertain.
  Json other_attempt = echo("injected", "");
  other_attempt["attempt_id"] = "a2";
  const std::string kRequires =
      "steering requires chat, turn, process, attempt and nonempty prompt";
  // Cases with sent false must end before the connection is used. The outcome is matched exactly,
  // so "Injected" is not accepted as "injected".
  std::vector<Case> cases = {
      {"injected", req, echo("injected", ""), "injected", "", "", true},
      {"runner's own reason", req, echo("not_consumed", "busy"), "not_consumed", "busy", "", true},
      {"uncertain passes", req, echo("uncertain", "x"), "uncertain", "x", "", true},
      {"exactly 1 MiB", exact, echo("injected", ""), "injected", "", "", true},
      {"one byte more", over, std::nullopt, "not_consumed", "invalid_request",
       "steering prompt exceeds 1 MiB", false},
      {"emptiness first", over_and_empty, std::nullopt, "not_consumed", "invalid_request",
       kRequires, false},
      {"blank attempt", blank_attempt, std::nullopt, "not_consumed", "invalid_request", kRequires,
       false},
      {"another attempt id", req, other_attempt, "uncertain", "receipt_mismatch",
       "execprovider: steering receipt identity mismatch", true},
      {"outcome in another case", req, echo("Injected", ""), "uncertain", "invalid_receipt",
       "execprovider: invalid steering outcome", true},
      {"call fails", req, std::nullopt, "uncertain", "transport_error",
       "execprovider: turn/steer: runner connection call turn/steer: closed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<ScriptedConn>();
    if (c.reply) {
      conn->replies["turn/steer"] = *c.reply;
    } else {
      conn->failures["turn/steer"] = "closed";
    }
    Local local(ResolveOnly({{"local", conn}}));
    TurnSteerResult r = local.SteerTurn(kCtx, {}, c.req);
    EXPECT_EQ(r.receipt.outcome, c.outcome);
    EXPECT_EQ(r.receipt.reason, c.reason);
    EXPECT_EQ(r.receipt.attempt_id, c.req.attempt_id);  // the request's ids, whatever came back
    EXPECT_EQ(r.status ? "" : r.status.error().message(), c.error);
    EXPECT_EQ(conn->calls.size(), c.sent ? 1u : 0u);
  }

  // Not connected: uncertain, not not_consumed.
  Local nobody(ResolveOnly({}));
  // Failing to resolve the runner is classed with a failed call, although nothing was sent.
  TurnSteerResult r = nobody.SteerTurn(kCtx, {}, req);
  EXPECT_EQ(r.receipt.outcome, "uncertain");
  EXPECT_EQ(r.receipt.reason, "transport_error");
  EXPECT_THAT(r.status.error().message(), ::testing::StartsWith("execprovider: resolve runner: "));
}

}  // namespace
}  // namespace velmora::execprovider
