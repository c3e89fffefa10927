// The cloud execution mode end to end: `velmora api` in the e2b mode (no
// sandbox service is contacted) bootstraps a workspace, admits a real
// `velmora-runner` that holds an admission minted through the execution
// plane's repository and names its scope in its engine URL, records its
// hello and its exit, refuses wrong and revoked tokens, and still serves a
// session with an active local intent from the local runner child while a
// session without one is refused.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "executionplane/repository.h"
#include "storage/database_service.h"
#include "storage/executionplane/sqlite_repository.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace ep = executionplane;
using namespace std::chrono_literals;

std::string connectAnswer(int port, const std::string& query, const std::string& token) {
  return testing::HttpExchange(port, "GET /internal/runner/connect?" + query +
                                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                         token + "\r\nConnection: close\r\n\r\n");
}

TEST(CloudRunnerAdmissionE2E, AdmitsAMintedRunnerAndRoutesSessionsByIntent) {
  testing::ApiServer server;
  ASSERT_TRUE(server.Start(
      "velmora-cloud-admission",
      {.env = {"VELMORA_EXECUTION_MODE=e2b",
               "VELMORA_ENGINE_PUBLIC_URL=https://engine.example.test",
               "VELMORA_E2B_API_KEY=e2b-key-never-sent", "VELMORA_E2B_TEMPLATE_ID=tpl_test",
               "VELMORA_E2B_API_BASE_URL=http://127.0.0.1:9"}}));
  ASSERT_TRUE(server.SignIn());
  // The bootstrap answers 200 (checked inside), as do the session and chat.
  const testing::ChatIDs ids = server.MakeChat();
  ASSERT_FALSE(ids.chat_id.empty());

  // The server's own database, opened beside it as the environment service
  // would write it.
  auto svc =
      storage::NewDatabaseService((server.home() / ".velmora-dev" / "velmora.dev.db").string());
  ASSERT_TRUE(svc) << svc.error().message();
  auto repo = std::make_shared<ep::SQLiteRepository>((*svc)->db(), (*svc)->rdb());
  const base::Context ctx = base::Context::Background();
  std::string account;
  {
    auto st = (*svc)->rdb()->Query(
        ctx, "SELECT account_id FROM auth_sessions WHERE revoked_at IS NULL LIMIT 1", {});
    ASSERT_TRUE(st) << st.error().message();
    auto row = st->Step();
    ASSERT_TRUE(row && *row);
    account = st->Text(0);
  }
  ASSERT_FALSE(account.empty());

  // No intent for the chat yet: the session's files are refused, never
  // served from the local runner in its place.
  const std::string files =
      "/api/v1/files/list?workspace_id=" + ids.workspace_id + "&session_id=" + ids.session_id;
  auto refused = server.Call("GET", files);
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.error(), "execution target intent is missing");
  const std::string git_status =
      "/api/workspaces/" + ids.workspace_id + "/git/status?session_id=" + ids.session_id;
  auto git_refused = server.Call("GET", git_status);
  EXPECT_EQ(git_refused.status, 409) << git_refused.raw;
  EXPECT_EQ(git_refused.error(), "execution target intent is missing");

  // With an active local intent the local runner child serves them.
  ASSERT_TRUE(repo->UpsertExecutionTargetIntent(ctx, {.id = "eti_e2e",
                                                      .account_id = account,
                                                      .workspace_id = ids.workspace_id,
                                                      .workspace_project_id = ids.project_id,
                                                      .session_id = ids.session_id,
                                                      .chat_id = ids.chat_id,
                                                      .target_kind = "local",
                                                      .status = "active"}));
  auto listed = server.Call("GET", files);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_TRUE(listed.body.contains("entries") && listed.body["entries"].is_array()) << listed.raw;
  auto git_listed = server.Call("GET", git_status);
  EXPECT_EQ(git_listed.status, 200) << git_listed.raw;

  // An environment of the project, its runner and an admission for it.
  const auto now = std::chrono::system_clock::now();
  const ep::EnvironmentInstance env{.id = "env_e2e",
                                    .account_id = account,
                                    .workspace_id = ids.workspace_id,
                                    .workspace_project_id = ids.project_id,
                                    .provider = "e2b",
                                    .template_id = "tpl_test",
                                    .sandbox_id = "sb_e2e",
                                    .runner_id = "runner_e2e",
                                    .status = "starting",
                                    .lease_expires_at = now + 1h};
  auto put_env = repo->UpsertEnvironment(ctx, env);
  ASSERT_TRUE(put_env) << put_env.error().message();
  auto put_runner = repo->UpsertRunner(ctx, {.id = "runner_e2e",
                                             .environment_id = env.id,
                                             .account_id = account,
                                             .workspace_id = ids.workspace_id,
                                             .sandbox_id = env.sandbox_id,
                                             .status = "connecting",
                                             .lease_expires_at = now + 1h});
  ASSERT_TRUE(put_runner) << put_runner.error().message();
  auto grant = repo->MintRunnerAdmission(ctx, {.account_id = account,
                                               .workspace_id = ids.workspace_id,
                                               .workspace_project_id = ids.project_id,
                                               .environment_id = env.id,
                                               .runner_id = "runner_e2e",
                                               .sandbox_id = env.sandbox_id,
                                               .lease_expires_at = now + 1h});
  ASSERT_TRUE(grant) << grant.error().message();
  const std::string scope = "environment_id=" + env.id + "&sandbox_id=" + env.sandbox_id +
                            "&account_id=" + account + "&workspace_id=" + ids.workspace_id +
                            "&workspace_project_id=" + ids.project_id;

  // A wrong token is refused before anything is upgraded.
  const std::string wrong =
      connectAnswer(server.port(), "runner_id=runner_e2e&" + scope, "rat_not-the-token");
  EXPECT_NE(wrong.find("HTTP/1.1 401"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("\r\n\r\nunauthorized"), std::string::npos) << wrong;

  // The real runner dials in with the admission and the scope in its URL.
  auto runner = base::Subprocess::Start(
      {.argv = {std::string(VELMORA_BIN_DIR) + "/velmora-runner",
                "--engine-url=ws://127.0.0.1:" + std::to_string(server.port()) +
                    "/internal/runner/connect?" + scope,
                "--runner-id=runner_e2e"},
       .env = base::testing::WithSanitizerOptions({"HOME=" + server.home().string(),
                                                   "PATH=/usr/bin:/bin",
                                                   "VELMORA_RUNNER_TOKEN=" + grant->token})});
  ASSERT_TRUE(runner) << runner.error().message();
  ep::RunnerInstance row;
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto got = repo->GetRunner(ctx, "runner_e2e");
    if (got) row = *got;
    return got && got->status == "connected";
  })) << row.status;
  EXPECT_FALSE(row.accepted_capabilities.empty());
  EXPECT_NE(row.hello_accepted_at, ep::TimePoint{});

  // Its exit is recorded.
  ASSERT_EQ(::kill((*runner)->pid(), SIGTERM), 0);
  (void)(*runner)->Wait(ctx);
  EXPECT_TRUE(base::testing::Eventually([&] {
    auto got = repo->GetRunner(ctx, "runner_e2e");
    return got && got->status == "disconnected";
  }));

  // A revoked admission no longer admits, even for its own runner.
  auto revoked = repo->RevokeRunnerAdmissionsForEnvironment(ctx, env.id, {});
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(*revoked, 1);
  const std::string after =
      connectAnswer(server.port(), "runner_id=runner_e2e&" + scope, grant->token);
  EXPECT_NE(after.find("HTTP/1.1 401"), std::string::npos) << after;
  EXPECT_NE(after.find("\r\n\r\nunauthorized"), std::string::npos) << after;

  // The local runner child still serves the local session.
  auto again = server.Call("GET", files);
  EXPECT_EQ(again.status, 200) << again.raw;
  server.Stop();
}

}  // namespace
}  // namespace velmora
