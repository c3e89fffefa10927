// The real velmora-runner against the scripted fake gateway: its command
// line, the dial and hello, the routing of requests it has no service for,
// turn start failures, signals, a lost connection and the sandbox runner's
// redial with its admission token.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/testing.h"
#include "fake_gateway_driver.h"

namespace velmora {
namespace {

using testing::FakeGateway;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunnerProcess;
using Json = nlohmann::json;

std::string HostName() {
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// A runner connected to `gw` with the accepted hello read.
struct Connected {
  FakeGateway gw;
  RunnerProcess runner;
  Json connect;
  Json hello;

  bool Start(std::vector<std::string> extra_args = {}, std::vector<std::string> env = {},
             const std::string& url_suffix = "") {
    if (!gw.Start()) return false;
    std::vector<std::string> args = {"--engine-url", gw.URL() + url_suffix, "--runner-id", "r1"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    if (!runner.Start(args, env)) return false;
    connect = gw.Next("connect");
    hello = gw.Next("hello");
    return !hello.is_null() && runner.WaitForStderr("runner connected");
  }
};

TEST(RunnerProgramE2E, CommandLineTable) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want_err;       // on standard error
    std::string want_out = "";  // on standard output ("" = nothing)
  };
  const std::string refused = "ws://127.0.0.1:1/internal/runner/connect";
  const std::vector<Row> rows = {
      {"help", {"-h"}, {}, "velmora-runner: flag: help requested"},
      {"long help", {"--help"}, {}, "velmora-runner: flag: help requested"},
      {"unknown flag", {"-x"}, {}, "velmora-runner: flag provided but not defined: -x"},
      {"missing string value", {"--runner-id"}, {}, "flag needs an argument: -runner-id"},
      {"bad switch value", {"--acp=maybe"}, {}, "invalid boolean value \"maybe\" for -acp"},
      {"both blank, variables unset",
       {"--engine-url", "  ", "--runner-id="},
       {},
       "velmora-runner: --engine-url and --runner-id are required"},
      {"blank flag takes the trimmed variable",
       {"--engine-url", "   ", "--runner-id", "r"},
       {"VELMORA_ENGINE_WS_URL=  " + refused + "  "},
       "velmora-runner: runner dial: "},
      {"runner id from the variable",
       {"-engine-url=" + refused},
       {"VELMORA_RUNNER_ID= r "},
       "velmora-runner: runner dial: "},
      {"positional argument stops the parse",
       {"serve", "--engine-url", refused, "--runner-id", "r"},
       {},
       "velmora-runner: --engine-url and --runner-id are required"},
      {"-- stops the parse",
       {"--", "--engine-url", refused},
       {},
       "velmora-runner: --engine-url and --runner-id are required"},
      {"acp with an ftp engine URL",
       {"--acp", "--engine-url", "ftp://h/x", "--runner-id", "r"},
       {},
       "velmora-runner: --mcp-base-url is required when --acp is enabled and --engine-url cannot "
       "be converted to an HTTP MCP base URL"},
      {"acp=false with an ftp engine URL dials",
       {"--acp=false", "--engine-url=ftp://h/x", "-runner-id=r"},
       {},
       "velmora-runner: runner dial: websocket: bad scheme"},
      {"no acp with an ftp engine URL dials",
       {"-engine-url", "ftp://h/x", "-runner-id", "r"},
       {},
       "velmora-runner: runner dial: websocket: bad scheme"},
      {"acp with an MCP base URL dials",
       {"--acp", "--mcp-base-url=http://h/m///", "--engine-url", "ftp://h/x", "--runner-id", "r"},
       {},
       "velmora-runner: runner dial: websocket: bad scheme"},
      {"refused dial",
       {"--engine-url", refused, "--runner-id", "r"},
       {},
       "velmora-runner: runner dial: "},
      {"fatal line on stdout too",
       {"-x"},
       {"VELMORA_RUNNER_STDOUT_ERRORS= 1 "},
       "velmora-runner: flag provided but not defined: -x",
       "velmora-runner: flag provided but not defined: -x"},
      {"stdout errors only for exactly 1",
       {"-x"},
       {"VELMORA_RUNNER_STDOUT_ERRORS=true"},
       "velmora-runner: flag provided but not defined: -x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunnerProcess p;
    ASSERT_TRUE(p.Start(row.args, row.env));
    auto ended = p.Wait();
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err, HasSubstr(row.want_err));
    if (row.want_out.empty()) {
      EXPECT_EQ(ended.out, "");
    } else {
      EXPECT_EQ(ended.out, row.want_out + "\n");
    }
    if (row.args[0] == "-h" || row.args[0] == "-x") {
      EXPECT_THAT(ended.err, HasSubstr("Usage of velmora-runner:\n  -acp\n"));
      EXPECT_THAT(ended.err, HasSubstr("  -engine-url string\n    \tEngine WS URL, e.g. "
                                       "ws://127.0.0.1:8080/internal/runner/connect\n"));
    }
  }
}

TEST(RunnerProgramE2E, DialsWithEscapedIdTokenAndLocalIdentity) {
  FakeGateway gw;
  ASSERT_TRUE(gw.Start());
  RunnerProcess runner;
  ASSERT_TRUE(runner.Start({"--engine-url", gw.URL(), "--runner-id", "a b&c=d"},
                           {"VELMORA_RUNNER_TOKEN=  ", "VELMORA_RUNNER_VERSION=  v-test "}));
  Json connect = gw.Next("connect");
  ASSERT_FALSE(connect.is_null());
  EXPECT_EQ(connect["path"], "/internal/runner/connect");
  EXPECT_EQ(connect["raw_query"], "runner_id=a+b%26c%3Dd");
  EXPECT_EQ(connect["query"]["runner_id"], Json::array({"a b&c=d"}));
  // A token of blanks is not taken for no token: the header goes out. (An
  // HTTP field value loses its surrounding blanks on the wire.)
  EXPECT_EQ(connect["headers"]["authorization"], "Bearer");

  Json hello = gw.Next("hello");
  ASSERT_FALSE(hello.is_null());
  EXPECT_EQ(hello["id"], 0);
  const Json& p = hello["params"];
  EXPECT_EQ(p["runner_id"], "a b&c=d");
  EXPECT_EQ(p["protocol_version"], Json({{"major", 1}, {"minor", 0}}));
  EXPECT_EQ(p["runner_version"], "v-test");
  EXPECT_EQ(p["environment_id"], HostName());
  EXPECT_FALSE(p.contains("sandbox_id") && p["sandbox_id"] != "");
  EXPECT_EQ(p["connection_kind"], "local");
  // Only what is configured: the project, file, git, command, terminal,
  // skill, agent discovery and diagnostics services, the two turn kinds
  // always.
  EXPECT_EQ(
      p["capabilities"],
      Json({{"agent", {"llm", "acp", "discover"}},
            {"diagnostics", {"session_state", "debug", "project", "processes"}},
            {"command", {"run"}},
            {"terminal", {"open", "input", "resize", "close", "buffer_replay"}},
            {"skill", {"list", "resolve", "install"}},
            {"fs",
             {"stat", "list", "read", "raw_read", "write", "search", "tasks_read", "tasks_write"}},
            {"git", {"worktree", "status", "history", "diff", "stage"}},
            {"project", {"probe", "discover", "materialize"}}}));

  std::string err;
  EXPECT_TRUE(runner.WaitForStderr("runner connected", &err));
  // The logged engine URL leaves the query out.
  EXPECT_THAT(err, HasSubstr("engine_url=ws://127.0.0.1:" + std::to_string(gw.port()) +
                             "/internal/runner/connect accepted_capabilities=4"));
  runner.Signal(SIGINT);
  auto ended = runner.Wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(gw.Next("closed").value("event", ""), "closed");
}

TEST(RunnerProgramE2E, SandboxQueryGivesE2BIdentityAndNoTokenNoHeader) {
  Connected c;
  ASSERT_TRUE(c.Start({}, {"VELMORA_RUNNER_TOKEN="}, "?environment_id=env+1&sandbox_id=sb1"));
  EXPECT_EQ(c.connect["raw_query"], "environment_id=env+1&sandbox_id=sb1&runner_id=r1");
  EXPECT_FALSE(c.connect["headers"].contains("authorization"));
  const Json& p = c.hello["params"];
  EXPECT_EQ(p["environment_id"], "env 1");
  EXPECT_EQ(p["sandbox_id"], "sb1");
  EXPECT_EQ(p["connection_kind"], "e2b");
  EXPECT_EQ(p["runner_version"].get<std::string>().empty(), false);
  c.runner.Signal(SIGTERM);
  EXPECT_EQ(c.runner.Wait().status, 0);
}

TEST(RunnerProgramE2E, FailedHellosEndWithStatusOne) {
  struct Row {
    const char* mode;
    std::string want;
  };
  for (const Row& row : {Row{"refuse",
                             "velmora-runner: runner dial: runner/hello: runner endpoint: "
                             "hello refused\n"},
                         Row{"v11",
                             "velmora-runner: runner dial: runner/hello negotiated "
                             "unsupported protocol 1.1\n"},
                         Row{"silent",
                             "velmora-runner: runner dial: runner/hello: context "
                             "deadline exceeded\n"}}) {
    SCOPED_TRACE(row.mode);
    FakeGateway gw;
    ASSERT_TRUE(gw.Start({"--hello", row.mode}));
    RunnerProcess runner;
    ASSERT_TRUE(runner.Start({"--engine-url", gw.URL(), "--runner-id", "r"}));
    auto ended = runner.Wait();
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err, HasSubstr(row.want));
    EXPECT_THAT(ended.err, Not(HasSubstr("runner connected")));
  }
}

Json Request(const Json& id, const std::string& method, const Json& params) {
  Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m;
}

Json Notification(const std::string& method, const Json& params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

// A lease of the scope granting the capabilities, far from expiring.
Json Lease(const Json& scope, const Json& capabilities) {
  return {{"lease_id", "l"},
          {"capabilities", capabilities},
          {"scope", scope},
          {"expires_at", "2099-01-01T00:00:00Z"}};
}

Json RunCommand(int id, const Json& scope, const Json& project, const Json& lease,
                const std::string& command) {
  return Request(id, "command/run",
                 {{"scope", scope}, {"project", project}, {"lease", lease}, {"command", command}});
}

// Opens an 80x24 terminal.
Json OpenTerminal(int id, const Json& scope, const Json& project, const Json& lease,
                  const std::string& terminal_id) {
  return Request(id, "terminal/open",
                 {{"scope", scope},
                  {"project", project},
                  {"lease", lease},
                  {"terminal_id", terminal_id},
                  {"cols", 80},
                  {"rows", 24}});
}

TEST(RunnerProgramE2E, RoutesRequestsWithoutServices) {
  Connected c;
  ASSERT_TRUE(c.Start());
  const Json steer = {{"chat_id", "c"},
                      {"turn_id", "t"},
                      {"process_id", "p"},
                      {"attempt_id", "a"},
                      {"prompt", "go on"}};
  struct Row {
    const char* name;
    Json request;
    int64_t want_code;  // 0: a result
    std::string want_message;
  };
  Json long_steer = steer;
  long_steer["prompt"] = std::string((1 << 20) + 1, 'x');
  Json blank_steer = steer;
  blank_steer["attempt_id"] = " ";
  const std::vector<Row> rows = {
      {"unknown method, string id", Request("abc", "no/such", nullptr), -32601,
       "runner client: unknown request method \"no/such\""},
      {"notification method with an id", Request(7, "turn/dispatch", {{"turn_id", "t7"}}), -32601,
       "runner client: unknown request method \"turn/dispatch\""},
      {"array params", Request(8, "fs/list", Json::array({1})), -32603,
       "runner client: decode fs/list: "},
      {"skill params of the wrong type", Request(9, "skill/list", Json::array({1})), -32603,
       "runner client: decode skill/list: "},
      {"skill member of the wrong type", Request(10, "skill/resolve", {{"skill_name", 5}}), -32603,
       "runner client: decode skill/resolve: "},
      {"no agent runner", Request(11, "session/debug/set", {{"enabled", true}}), -32603,
       "runner client: ACP runner is not configured"},
      {"wrong member type", Request(13, "git/status", {{"scope", 5}}), -32603,
       "runner client: decode git/status: "},
      {"steer too long", Request(14, "turn/steer", long_steer), -32603,
       "steering prompt exceeds 1 MiB"},
      {"steer blank attempt", Request(15, "turn/steer", blank_steer), -32603,
       "steering requires chat, turn, process, attempt and nonempty prompt"},
      {"steer without an agent runner", Request(16, "turn/steer", steer), 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    c.gw.Send(row.request);
    Json reply = c.gw.Reply(row.request["id"]);
    ASSERT_FALSE(reply.is_null());
    if (row.want_code == 0) {
      EXPECT_EQ(reply["result"], Json({{"chat_id", "c"},
                                       {"turn_id", "t"},
                                       {"process_id", "p"},
                                       {"attempt_id", "a"},
                                       {"outcome", "not_consumed"},
                                       {"reason", "unsupported_runtime"}}));
      continue;
    }
    EXPECT_EQ(reply["error"]["code"], row.want_code);
    EXPECT_THAT(reply["error"]["message"].get<std::string>(), HasSubstr(row.want_message));
    EXPECT_FALSE(reply["error"].contains("data"));
  }
  // None of those started a turn.
  EXPECT_TRUE(c.gw.SeenMethod("turn/lifecycle").empty());
  c.runner.Signal(SIGINT);
  EXPECT_EQ(c.runner.Wait().status, 0);
}

TEST(RunnerProgramE2E, RunsLeasedCommandsAndKeepsTerminals) {
  Connected c;
  ASSERT_TRUE(c.Start({}, {"SHELL=/bin/sh"}));
  base::testing::TempDir dir;
  const Json scope = {{"workspace_id", "ws"}, {"chat_id", "c1"}};
  const Json lease = Lease(scope, {"command.run", "terminal.open"});
  const Json project = {{"workdir_hint", dir.path()}};

  c.gw.Send(RunCommand(30, scope, project, lease, "printf hi; exit 3"));
  Json reply = c.gw.Reply(30);
  EXPECT_EQ(reply["result"]["ok"], true) << reply.dump();
  EXPECT_EQ(reply["result"]["exit_code"], 3);
  EXPECT_EQ(reply["result"]["stdout"], "hi");
  EXPECT_EQ(reply["result"]["cwd"], dir.path());

  // Without a lease nothing runs.
  c.gw.Send(Request(31, "command/run",
                    {{"scope", scope}, {"project", project}, {"command", "touch ran"}}));
  reply = c.gw.Reply(31);
  EXPECT_EQ(reply["result"]["ok"], false) << reply.dump();
  EXPECT_EQ(reply["result"]["error_code"], "capability_denied");
  EXPECT_FALSE(std::filesystem::exists(dir.File("ran")));

  c.gw.Send(OpenTerminal(32, scope, project, lease, "term1"));
  reply = c.gw.Reply(32);
  EXPECT_EQ(reply["result"]["ok"], true) << reply.dump();
  // "exit 7\n"
  c.gw.Send(Notification("terminal/input",
                         {{"scope", scope}, {"terminal_id", "term1"}, {"data", "ZXhpdCA3Cg=="}}));
  Json exit = c.gw.NextMethod("terminal/exit");
  ASSERT_FALSE(exit.is_null());
  EXPECT_EQ(exit["params"]["terminal_id"], "term1");
  EXPECT_EQ(exit["params"]["exit_code"], 7);
  EXPECT_EQ(exit["params"]["reason"], "exited");
  EXPECT_FALSE(c.gw.SeenMethod("terminal/output").empty());
  c.runner.Signal(SIGINT);
  EXPECT_EQ(c.runner.Wait().status, 0);
}

// Input to a shell that never reads is dropped past the runner's bound; a
// flood of it is one error on the runner's log, not one per message.
TEST(RunnerProgramE2E, ATerminalInputFloodIsLoggedOnce) {
  Connected c;
  ASSERT_TRUE(c.Start({}, {"SHELL=/bin/sh"}));
  base::testing::TempDir dir;
  const Json scope = {{"workspace_id", "ws"}, {"chat_id", "c1"}};
  const Json lease = Lease(scope, {"terminal.open"});
  c.gw.Send(Request(50, "terminal/open",
                    {{"scope", scope},
                     {"project", {{"workdir_hint", dir.path()}}},
                     {"lease", lease},
                     {"terminal_id", "flooded"}}));
  Json reply = c.gw.Reply(50);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump();
  // The shell stops reading. In its line mode a terminal drops what is
  // typed past its longest line, so nothing would pile up: the shell turns
  // that mode off first and says so ("flood-42", which the echo of the
  // command line does not show).
  c.gw.Send(Notification(
      "terminal/input",
      {{"scope", scope},
       {"terminal_id", "flooded"},
       {"data", base::Base64Encode("stty -icanon -echo; echo flood-$((6*7)); sleep 60\n")}}));
  std::string shown;
  Json ready = c.gw.NextWhere([&](const Json& ev) {
    if (ev.value("event", "") != "message") return false;
    const Json& m = ev["message"];
    if (m.value("method", "") != "terminal/output") return false;
    shown += base::Base64Decode(m["params"].value("data", "")).value_or("");
    return shown.find("flood-42") != std::string::npos;
  });
  ASSERT_FALSE(ready.is_null()) << shown;
  // 64 KiB of "x" a message, far past the 1 MiB the runner holds.
  std::string block;
  for (int i = 0; i < (64 << 10) / 3; ++i) block += "eHh4";
  for (int i = 0; i < 60; ++i) {
    c.gw.Send(Notification("terminal/input",
                           {{"scope", scope}, {"terminal_id", "flooded"}, {"data", block}}));
  }
  // Notifications are handled in order before this request's answer.
  c.gw.Send(Request(51, "terminal/close",
                    {{"scope", scope}, {"terminal_id", "flooded"}, {"kill", true}}));
  reply = c.gw.Reply(51);
  EXPECT_EQ(reply["result"]["ok"], true) << reply.dump();
  c.runner.Signal(SIGINT);
  auto ended = c.runner.Wait();
  EXPECT_EQ(ended.status, 0);
  size_t lines = 0;
  for (size_t at = ended.err.find("bytes pending"); at != std::string::npos;
       at = ended.err.find("bytes pending", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << ended.err.substr(0, 2000);
}

// A runner killed with SIGKILL leaves nothing of what it started once the
// next runner of the same server has started: not a command's background
// job (orphaned as soon as its shell exits). The shell on a terminal dies
// with the runner; a job of it (in a group of its own in the shell's
// session) is the user's and runs on.
TEST(RunnerProgramE2E, AKilledRunnersCommandJobsEndByTheNextRunnersStartItsTerminalJobsRunOn) {
  base::testing::TempDir dir;
  const std::vector<std::string> env = {"SHELL=/bin/sh", "XDG_CACHE_HOME=" + dir.File("cache")};
  Connected c;
  ASSERT_TRUE(c.Start({}, env));
  const Json scope = {{"workspace_id", "ws"}, {"chat_id", "c1"}};
  const Json lease = Lease(scope, {"command.run", "terminal.open"});
  const Json project = {{"workdir_hint", dir.path()}};

  c.gw.Send(RunCommand(30, scope, project, lease, "sleep 300 >/dev/null 2>&1 & echo $!"));
  Json reply = c.gw.Reply(30);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump();
  const pid_t command_job = std::stoi(reply["result"].value("stdout", "0"));
  ASSERT_GT(command_job, 0);

  c.gw.Send(OpenTerminal(32, scope, project, lease, "term1"));
  reply = c.gw.Reply(32);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump();
  // "sleep 301 & echo $$ $! > shell.pids.tmp && mv shell.pids.tmp shell.pids\n"
  const std::string input = "sleep 301 & echo $$ $! > " + dir.File("shell.pids.tmp") + " && mv " +
                            dir.File("shell.pids.tmp") + " " + dir.File("shell.pids") + "\n";
  c.gw.Send(Notification(
      "terminal/input",
      {{"scope", scope}, {"terminal_id", "term1"}, {"data", base::Base64Encode(input)}}));
  ASSERT_TRUE(
      base::testing::Eventually([&] { return std::filesystem::exists(dir.File("shell.pids")); }));
  pid_t shell = 0, shell_job = 0;
  std::ifstream(dir.File("shell.pids")) >> shell >> shell_job;
  ASSERT_GT(shell, 0);
  ASSERT_GT(shell_job, 0);

  c.runner.Signal(SIGKILL);
  EXPECT_EQ(c.runner.Wait().status, -1);
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(shell); }));
  EXPECT_FALSE(base::testing::ProcessEnded(command_job));
  EXPECT_FALSE(base::testing::ProcessEnded(shell_job));

  RunnerProcess next;
  ASSERT_TRUE(next.Start({"--engine-url", c.gw.URL(), "--runner-id", "r1"}, env));
  ASSERT_TRUE(next.WaitForStderr("runner connected"));
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(command_job); }));
  EXPECT_FALSE(base::testing::ProcessEnded(shell_job));
  ::kill(shell_job, SIGKILL);

  // A job the new runner starts is ended by its orderly exit.
  c.gw.Send(RunCommand(33, scope, project, lease, "sleep 302 >/dev/null 2>&1 & echo $!"));
  reply = c.gw.Reply(33);
  ASSERT_EQ(reply["result"]["ok"], true) << reply.dump();
  const pid_t later_job = std::stoi(reply["result"].value("stdout", "0"));
  ASSERT_GT(later_job, 0);
  next.Signal(SIGINT);
  EXPECT_EQ(next.Wait().status, 0);
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(later_job); }));
}

TEST(RunnerProgramE2E, ListsReadsAndGuardsSkills) {
  Connected c;
  ASSERT_TRUE(c.Start());
  base::testing::TempDir dir;
  dir.Write(".agents/skills/tidy/SKILL.md", "---\nname: tidy\n---\nKeep it tidy.");
  const Json scope = {{"workspace_id", "ws"}, {"chat_id", "c1"}};
  const Json project = {{"workdir_hint", dir.path()}};

  c.gw.Send(Request(40, "skill/list", {{"scope", scope}, {"project", project}}));
  Json listed = c.gw.Reply(40);
  ASSERT_EQ(listed["result"]["ok"], true) << listed.dump();
  ASSERT_EQ(listed["result"]["skills"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["skills"][0]["name"], "tidy");

  c.gw.Send(Request(41, "skill/resolve",
                    {{"scope", scope}, {"project", project}, {"skill_name", "tidy"}}));
  Json read = c.gw.Reply(41);
  EXPECT_EQ(read["result"]["ok"], true) << read.dump();
  EXPECT_EQ(read["result"]["content"], "---\nname: tidy\n---\nKeep it tidy.");

  // An install without a lease runs nothing; a blank project is refused first.
  c.gw.Send(Request(42, "skill/install",
                    {{"scope", scope}, {"project", project}, {"source", "acme/skills@tidy"}}));
  Json refused = c.gw.Reply(42);
  EXPECT_EQ(refused["result"]["ok"], false) << refused.dump();
  EXPECT_EQ(refused["result"]["error_code"], "capability_denied");
  c.gw.Send(Request(43, "skill/install", {{"scope", scope}, {"source", "acme/skills@tidy"}}));
  Json blank = c.gw.Reply(43);
  EXPECT_EQ(blank["result"]["error"], "project workdir is required") << blank.dump();
  c.runner.Signal(SIGINT);
  EXPECT_EQ(c.runner.Wait().status, 0);
}

TEST(RunnerProgramE2E, AnswersAgentDiscoveryAndProcessDiagnostics) {
  Connected c;
  ASSERT_TRUE(c.Start());
  c.gw.Send(Request(1, "agent/discover", {{"scope", Json::object()}}));
  Json found = c.gw.Reply(1);
  ASSERT_TRUE(found.contains("result")) << found.dump();
  EXPECT_EQ(found["result"]["ok"], true);
  std::vector<std::string> names;
  for (const Json& a : found["result"]["agents"]) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"claude-acp", "gemini", "opencode"}));

  // Without agent execution the report is the runner's own tree.
  c.gw.Send(Request(2, "diagnostics/processes", {{"scope", Json::object()}}));
  Json report = c.gw.Reply(2);
  ASSERT_TRUE(report.contains("result")) << report.dump();
  const Json& r = report["result"];
  EXPECT_EQ(r["ok"], true);
  ASSERT_EQ(r["available"], true) << r.dump();
  ASSERT_EQ(r["groups"].size(), 1u) << r.dump();
  const Json& runner = r["groups"][0];
  EXPECT_EQ(runner["group_id"], "runner:" + std::to_string(c.runner.child->pid()));
  EXPECT_EQ(runner["label"], "velmora-runner");
  EXPECT_EQ(runner["root_pid"], c.runner.child->pid());
  EXPECT_GT(runner["total_memory_bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(r["unique_process_count"], runner["process_count"]);
  c.runner.Signal(SIGINT);
  EXPECT_EQ(c.runner.Wait().status, 0);
}

TEST(RunnerProgramE2E, TurnStartFailuresGiveExactlyOneFailedLifecycle) {
  Connected c;
  ASSERT_TRUE(c.Start());
  // A request method sent without an id is ignored, never answered.
  c.gw.Send(Notification("fs/stat", Json::object()));
  c.gw.Send(Notification(
      "turn/dispatch",
      {{"turn_id", "t-acp"}, {"chat_id", "c"}, {"provider_family", "acp"}, {"provider", "codex"}}));
  c.gw.Send(Notification("turn/dispatch", {{"turn_id", "t-llm"},
                                           {"chat_id", "c"},
                                           {"provider_family", "llm"},
                                           {"provider", "nosuch"}}));
  c.gw.Send(Notification("turn/cancel", {{"turn_id", "never-started"}}));
  c.gw.Send(Notification("turn/dispatch", Json::array({1})));  // does not decode: no turn
  // Notifications are handled in order before this request is read, so its
  // reply comes after everything they sent.
  c.gw.Send(Request(99, "turn/steer",
                    {{"chat_id", "c"},
                     {"turn_id", "t"},
                     {"process_id", "p"},
                     {"attempt_id", "a"},
                     {"prompt", "x"}}));
  ASSERT_FALSE(c.gw.Reply(99).is_null());
  auto lifecycles = c.gw.SeenMethod("turn/lifecycle");
  ASSERT_EQ(lifecycles.size(), 2u);
  EXPECT_EQ(lifecycles[0]["params"]["turn_id"], "t-acp");
  EXPECT_EQ(lifecycles[0]["params"]["status"], "failed");
  EXPECT_EQ(lifecycles[0]["params"]["error"], "runner client: ACP runner is not configured");
  EXPECT_EQ(lifecycles[1]["params"]["turn_id"], "t-llm");
  EXPECT_EQ(lifecycles[1]["params"]["status"], "failed");
  EXPECT_FALSE(lifecycles[1]["params"]["error"].get<std::string>().empty());
  c.runner.Signal(SIGINT);
  auto ended = c.runner.Wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_THAT(ended.err, HasSubstr("runner client: notification handling failed"));
}

TEST(RunnerProgramE2E, MalformedFrameFromTheServerEndsTheRunner) {
  Connected c;
  ASSERT_TRUE(c.Start());
  c.gw.SendRaw("{not json");
  auto ended = c.runner.Wait();
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(ended.err, HasSubstr("velmora-runner: connection to the server lost: "));
}

// A sandbox scope in the engine URL, as the environment service starts a
// runner with.
const std::string kSandboxScope = "?environment_id=env_1&sandbox_id=sb_1";

TEST(RunnerProgramE2E, LostConnectionEndsTheRunnerWithStatusOne) {
  // Only a token together with a sandbox scope makes a runner dial again;
  // the local child (a token, no scope) ends with its connection.
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string url_suffix;
  } rows[] = {
      {"no token, no scope", {}, ""},
      {"token, no scope", {"VELMORA_RUNNER_TOKEN=tok-local"}, ""},
      {"scope, no token", {}, kSandboxScope},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Connected c;
    ASSERT_TRUE(c.Start({}, row.env, row.url_suffix));
    c.gw.CloseConnection();
    auto ended = c.runner.Wait();
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err, HasSubstr("velmora-runner: connection to the server lost: "));
    EXPECT_THAT(ended.err, Not(HasSubstr("dialling again")));
  }
}

TEST(RunnerProgramE2E, AnAdmittedSandboxRunnerDialsAgainWithTheSameToken) {
  Connected c;
  ASSERT_TRUE(c.Start({}, {"VELMORA_RUNNER_TOKEN=rat_same-token"}, kSandboxScope));
  const Json first_query = c.connect["raw_query"];
  EXPECT_EQ(c.connect["headers"]["authorization"], "Bearer rat_same-token");

  // A plain loss, then a loss after which the gateway turns two handshakes
  // away for another reason than the token: the runner keeps dialling.
  for (int refused : {0, 2}) {
    SCOPED_TRACE(refused);
    if (refused > 0) c.gw.RefuseHandshakes(503, refused);
    c.gw.CloseConnection();
    for (int i = 0; i <= refused; ++i) {
      Json again = c.gw.Next("connect");
      ASSERT_FALSE(again.is_null()) << "dial " << i;
      EXPECT_EQ(again["headers"]["authorization"], "Bearer rat_same-token");
      EXPECT_EQ(again["raw_query"], first_query);
    }
    Json hello = c.gw.Next("hello");
    ASSERT_FALSE(hello.is_null());
    EXPECT_EQ(hello["params"]["runner_id"], "r1");
    EXPECT_EQ(hello["params"]["environment_id"], "env_1");
    ASSERT_TRUE(c.runner.WaitForStderr("runner connected"));
    // The new connection serves requests.
    const int id = 70 + refused;
    c.gw.Send(Request(id, "agent/discover", {{"scope", Json::object()}}));
    Json reply = c.gw.Reply(id);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(reply["result"]["ok"], true) << reply.dump();
  }
  c.runner.Signal(SIGINT);
  auto ended = c.runner.Wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_THAT(ended.err, Not(HasSubstr("rat_same-token")));
}

TEST(RunnerProgramE2E, ARefusedTokenEndsTheRunnerAndItsAgents) {
  base::testing::TempDir dir;
  const std::string work = dir.File("work");
  std::filesystem::create_directories(work);
  Connected c;
  ASSERT_TRUE(c.Start({"--acp", "--trust-all-paths"},
                      {"VELMORA_RUNNER_TOKEN=rat_revoked", "TMPDIR=" + dir.path()}, kSandboxScope));
  // One agent turn leaves its agent process running for the next turn.
  const Json spec = {{"name", "scripted"},
                     {"command", "python3"},
                     {"args", {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py"}},
                     {"env_vars", {"ACP_AGENT_PIDFILE=" + dir.File("agent.pid")}},
                     {"channel", "binary"},
                     {"source", "custom"}};
  c.gw.Send(Notification(
      "turn/dispatch",
      {{"turn_id", "t1"},
       {"chat_id", "c1"},
       {"root_chat_id", "c1"},
       {"workspace_id", "ws"},
       {"account_id", "acct"},
       {"provider", "scripted"},
       {"provider_family", "acp"},
       {"messages", {{{"role", "user"}, {"content", R"(steps:[{"op":"updates","n":1}])"}}}},
       {"working_dir", work},
       {"acp_provider", spec}}));
  Json lifecycle = c.gw.NextWhere([&](const Json& ev) {
    if (ev.value("event", "") != "message") return false;
    const Json& m = ev["message"];
    if (m.contains("id") && m.contains("method")) {
      c.gw.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", Json::object()}});
      return false;
    }
    return m.value("method", "") == "turn/lifecycle";
  });
  ASSERT_FALSE(lifecycle.is_null());
  ASSERT_EQ(lifecycle["message"]["params"].value("status", ""), "completed") << lifecycle.dump();
  ASSERT_TRUE(
      base::testing::Eventually([&] { return std::filesystem::exists(dir.File("agent.pid")); }));
  std::ifstream pidfile(dir.File("agent.pid"));
  Json pids = Json::parse(pidfile, nullptr, false);
  ASSERT_TRUE(pids.is_object());
  const pid_t agent = pids.value("pid", 0);
  ASSERT_GT(agent, 0);
  ASSERT_FALSE(base::testing::ProcessEnded(agent));

  // The server revoked the admission: the redial is refused and the runner
  // ends in order, its agent with it.
  c.gw.RefuseHandshakes(401);
  c.gw.CloseConnection();
  Json refused = c.gw.Next("connect");
  ASSERT_FALSE(refused.is_null());
  EXPECT_EQ(refused["headers"]["authorization"], "Bearer rat_revoked");
  auto ended = c.runner.Wait();
  EXPECT_EQ(ended.status, 0);
  EXPECT_THAT(ended.err, HasSubstr("websocket: bad handshake: 401 unauthorized"));
  EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(agent); }));
}

// Root reads every process's environment, so as root the runner and its
// sibling both run as this unprivileged user.
constexpr uid_t kSiblingUser = 65534;

// In a forked child: becomes the sibling user when root.
void BecomeSiblingUser() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kSiblingUser) != 0 || ::setuid(kSiblingUser) != 0) {
    ::_exit(3);
  }
}

// Whether a forked process of the same user reads the first bytes of
// /proc/<pid>/environ.
bool SiblingReadsEnviron(pid_t pid) {
  pid_t child = ::fork();
  if (child == 0) {
    BecomeSiblingUser();
    int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY);
    if (fd < 0) ::_exit(1);
    char buf[64];
    ::_exit(::read(fd, buf, sizeof buf) > 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether the sibling user may run the runner program: a build directory
// closed to other users (a home directory of mode 0700) keeps it out.
bool SiblingRunsTheRunner() {
  pid_t child = ::fork();
  if (child == 0) {
    BecomeSiblingUser();
    const std::string runner = std::string(VELMORA_BIN_DIR) + "/velmora-runner";
    ::_exit(::access(runner.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RunnerProgramE2E, TheRunnersEnvironmentIsClosedToItsUsersOtherProcesses) {
  if (::geteuid() == 0 && !SiblingRunsTheRunner()) {
    GTEST_SKIP() << "uid " << kSiblingUser << " cannot run " << VELMORA_BIN_DIR
                 << "/velmora-runner (a folder above it is closed to other users)";
  }
  Connected c;
  if (::geteuid() == 0) {
    c.runner.RunAs(kSiblingUser, kSiblingUser);
  }
  ASSERT_TRUE(c.Start({}, {"VELMORA_RUNNER_TOKEN=rat_hidden"}, kSandboxScope));
  // The same sibling reads an ordinary process of that user.
  pid_t plain = ::fork();
  if (plain == 0) {
    BecomeSiblingUser();
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);  // the change of user cleared it
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return SiblingReadsEnviron(plain); }));
  ::kill(plain, SIGKILL);
  ::waitpid(plain, nullptr, 0);
  EXPECT_FALSE(SiblingReadsEnviron(c.runner.child->pid()));
  c.runner.Signal(SIGINT);
  EXPECT_EQ(c.runner.Wait().status, 0);
}

TEST(RunnerProgramE2E, SignalsEndTheRunnerInOrderWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Connected c;
    ASSERT_TRUE(c.Start({}, {"VELMORA_RUNNER_TOKEN=tok-SECRET-1"}));
    EXPECT_EQ(c.connect["headers"]["authorization"], "Bearer tok-SECRET-1");
    c.runner.Signal(sig);
    c.runner.Signal(sig);  // absorbed during the shutdown
    auto ended = c.runner.Wait();
    EXPECT_EQ(ended.status, 0);
    EXPECT_THAT(ended.err, Not(HasSubstr("connection to the server lost")));
    EXPECT_THAT(ended.err, Not(HasSubstr("tok-SECRET-1")));
    // Close dropped the socket.
    EXPECT_EQ(c.gw.Next("closed").value("event", ""), "closed");
  }
}

// The driver's own promises: a runner it starts keeps its home and
// temporary directory in a folder of its own that goes with it, and a child
// that writes more than a pipe holds while the test reads elsewhere goes on.
TEST(RunnerProgramE2E, TheDriverGivesTheRunnerItsOwnFoldersAndDrainsItsStreams) {
  std::string dir;
  {
    RunnerProcess p;
    // The runner's own environment is closed to its user, so a shell in
    // front of it tells what it is given.
    p.wrapper = {"/bin/sh", "-c", R"(echo "given HOME=$HOME TMPDIR=$TMPDIR" >&2; exec "$@")", "sh"};
    ASSERT_TRUE(p.Start({"-h"}));
    dir = p.dir();
    auto ended = p.Wait();
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err, HasSubstr("given HOME=" + dir + " TMPDIR=" + dir + "/tmp\n"));
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/tmp"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));

  base::SubprocessOptions opts;
  opts.argv = {"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' x >&2; echo >&2; echo ready"};
  opts.pipe_stdout = true;
  opts.pipe_stderr = true;
  auto child = base::Subprocess::Start(opts);
  ASSERT_TRUE(child) << child.error().message();
  testing::LineReader err((*child)->TakeStderr());
  testing::LineReader out((*child)->TakeStdout());
  EXPECT_EQ(out.Next(FakeGateway::kWait).value_or("<none>"), "ready");
  EXPECT_EQ(err.Next(FakeGateway::kWait).value_or("").size(), 1048576u);
  auto ended = (*child)->Wait(base::Context::Background());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace velmora
