// The workspace materializer end to end: the server's runner registry and
// local provider in process, the real velmora-runner program as the child
// or started in a cloud sandbox through the sandbox service's process API
// (tests/fakes/e2b_service.py), cloning over a loopback HTTPS git host
// (tests/fakes/git_https_server.py) that serves one user and password.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/gateway/gateway_testing.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "execprovider/child_supervisor.h"
#include "execprovider/local.h"
#include "executionplane/e2b/backend.h"
#include "executionplane/e2b/fake_service_testing.h"
#include "executionplane/materializer.h"
#include "resources/worktrees/testing.h"

namespace velmora {
namespace {

namespace ep = execprovider;
namespace xp = executionplane;
using api::gateway_testing::Gateway;
using api::gateway_testing::kSecret;

const std::string kUser = "alice";
const std::string kPassword = "open-sesame-7";

// Keeps every write; fails the one of the state it is told to.
struct Recorder : xp::MaterializationOperationRecorder {
  base::Status UpsertMaterializationOperation(const base::Context&,
                                              const xp::MaterializationOperation& op) override {
    if (op.state == fail_on) return base::Fail(base::Error::New("recorder down"));
    written.push_back(op);
    return base::Ok();
  }
  std::string fail_on;
  std::vector<xp::MaterializationOperation> written;
};

struct CredentialResolver : xp::WorkspaceMaterializationSourceResolver {
  base::Result<xp::WorkspaceMaterializationSource> ResolveMaterializationSource(
      const base::Context&, const persistence::WorkspaceProject&) override {
    return xp::WorkspaceMaterializationSource{
        .kind = "git_clone",
        .repo_url = url,
        .ref = "main",
        .credential =
            runnerproto::ProjectMaterializeCredential{
                .kind = "http_basic", .username = kUser, .password = password},
        .credentials_transient = true};
  }
  std::string url;
  std::string password = kPassword;
};

class WorkspaceMaterializerTest : public worktrees::testing::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    auto cert = base::RunCommand(
        ctx_, {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", P("key.pem"), "-out", P("cert.pem")},
               .pipe_stdout = true,
               .pipe_stderr = true});
    ASSERT_TRUE(cert && cert->status.Success()) << (cert ? cert->err : cert.error().message());
    std::string src = Repo("src");
    Dir("served");
    Git(P(""), {"clone", "-q", "--bare", src, P("served/app.git")});
    auto started = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/git_https_server.py", P("served"),
                  P("cert.pem"), P("key.pem"), kUser, kPassword},
         .pipe_stdin = true,
         .pipe_stdout = true});
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{.fd = server_->stdout_fd(), .events = POLLIN, .revents = 0};
      ASSERT_GT(::poll(&p, 1, 10000), 0);
      char buf[64];
      ssize_t n = ::read(server_->stdout_fd(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      line.append(buf, static_cast<size_t>(n));
    }
    git_base_ = "https://127.0.0.1:" + std::to_string(std::stoi(line.substr(5)));
    resolver_->url = git_base_ + "/app.git";
    // The runner child inherits the trust of the host's certificate.
    ca_ = std::make_unique<base::testing::ScopedEnv>("GIT_SSL_CAINFO", P("cert.pem").c_str());
    bin_ = std::make_unique<base::testing::ScopedEnv>(
        "VELMORA_RUNNER_BIN", (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str());
    gw_ = std::make_unique<Gateway>();
    supervisor_ = std::make_shared<ep::ChildSupervisor>(
        gw_->url(), gw_->resolve(),
        ep::ChildSupervisorOptions{.connect_token = kSecret, .logger = log::Logger(gw_->capture)});
    local_ = std::make_shared<ep::Local>(gw_->resolve(), supervisor_);
    Dir("workspace");
  }
  void TearDown() override {
    if (supervisor_) supervisor_->Shutdown();
    local_.reset();
    supervisor_.reset();
    gw_.reset();
    server_.reset();
    ca_.reset();
    bin_.reset();
    GitFixture::TearDown();
  }

  xp::EnvironmentInstance Env(std::string runner_id = "local") const {
    return {.id = "env_1",
            .account_id = "acc_1",
            .workspace_id = "ws_1",
            .workspace_project_id = "wsp_01ABC",
            .runner_id = std::move(runner_id)};
  }
  persistence::WorkspaceProject Project() const {
    return {.id = "wsp_01ABC", .workspace_id = "ws_1"};
  }
  // Into `root` (the test's own folder when empty) on `runner`'s runner
  // (the local child when null).
  base::Result<xp::MaterializationResult> Materialize(Recorder& rec, std::string root = "",
                                                      const std::string& runner_id = "local",
                                                      ep::EnvironmentProvider* runner = nullptr) {
    xp::RunnerWorkspaceMaterializer m(
        {.source_resolver = resolver_,
         .recorder = &rec,
         .reporter = [this](
                         const base::Context&,
                         const xp::MaterializationOperation& op) { reported_.push_back(op.state); },
         .workdir_root = root.empty() ? P("workspace") : std::move(root)});
    return m.Materialize(ctx_, Env(runner_id), Project(), runner ? runner : local_.get());
  }
  std::string ReadFile(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::shared_ptr<CredentialResolver> resolver_ = std::make_shared<CredentialResolver>();
  std::string git_base_;  // the git host's https://127.0.0.1:<port>
  std::unique_ptr<base::Subprocess> server_;
  std::unique_ptr<base::testing::ScopedEnv> ca_, bin_;
  std::unique_ptr<Gateway> gw_;
  std::shared_ptr<ep::ChildSupervisor> supervisor_;
  std::shared_ptr<ep::Local> local_;
  std::vector<std::string> reported_;
};

TEST_F(WorkspaceMaterializerTest, ClonesWithTheCredentialAndKeepsNoPassword) {
  // A wrong password first: the failure is recorded without the secret.
  resolver_->password = "wrong-" + kPassword;
  Recorder failed;
  auto bad = Materialize(failed);
  ASSERT_FALSE(bad);
  ASSERT_FALSE(failed.written.empty());
  const auto& op = failed.written.back();
  EXPECT_EQ(op.state, "failed");
  EXPECT_EQ(op.failure_code, "materialization_failed") << op.failure_message;
  EXPECT_EQ(op.failure_message.find(resolver_->password), std::string::npos) << op.failure_message;
  EXPECT_FALSE(std::filesystem::exists(P("workspace/wsp_01ABC")));  // the failed clone left nothing

  resolver_->password = kPassword;
  reported_.clear();
  Recorder rec;
  auto r = Materialize(rec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->workdir, P("workspace/wsp_01ABC"));
  EXPECT_TRUE(r->repo_is_repo);
  EXPECT_EQ(r->repo_branch, "main");
  EXPECT_FALSE(r->repo_head.empty());
  EXPECT_TRUE(r->credentials_transient);
  EXPECT_EQ(reported_, (std::vector<std::string>{"queued", "running", "succeeded"}));
  ASSERT_EQ(rec.written.size(), 3u);
  EXPECT_EQ(rec.written.back().repo_head, r->repo_head);

  const std::string config = ReadFile(P("workspace/wsp_01ABC/.git/config"));
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config.find(kPassword), std::string::npos) << config;
  EXPECT_EQ(config.find(kUser + "@"), std::string::npos) << config;

  // A second run reuses the checkout.
  Recorder again;
  auto reused = Materialize(again);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(reused->repo_head, r->repo_head);
}

// The same materialization in a cloud sandbox: the runner is started through
// the sandbox service's process API, with only the sandbox's own variables,
// trusting the git host's certificate through the sandbox's git config, and
// dials the gateway by its sandbox runner id; the clone lands in the
// sandbox's own directory.
TEST_F(WorkspaceMaterializerTest, InACloudSandboxThroughTheProcessAPI) {
  {
    std::ofstream git_config(P("sandbox.gitconfig"));
    git_config << "[http]\n\tsslCAInfo = " << P("cert.pem") << "\n";
  }
  Dir("sandboxes");
  e2b::testing::FakeE2BService fake({"--bin-dir", VELMORA_BIN_DIR, "--git-config",
                                     P("sandbox.gitconfig"), "--ssl-cert-file", P("cert.pem"),
                                     "--root", P("sandboxes")});
  ASSERT_TRUE(fake.ok());
  auto backend = e2b::NewBackend({.api_key = "test",
                                  .api_base_url = fake.ControlURL(),
                                  .template_id = "base",
                                  .default_timeout = std::chrono::minutes(10)});
  ASSERT_TRUE(backend) << backend.error().message();
  auto sandbox = (*backend)->Create(
      ctx_, {.account_id = "acc_1", .workspace_id = "ws_1", .workspace_project_id = "wsp_01ABC"});
  ASSERT_TRUE(sandbox) << sandbox.error().message();
  const std::string sandbox_dir = P("sandboxes/" + sandbox->id + "/workspace");
  // The sandbox's own /workspace, which the fake keeps in its folder.
  const std::string root = "/workspace";
  // A runner of the sandbox, reached by its id only, as the cloud mode does.
  auto start = [&](const std::string& runner_id, std::vector<std::string> command) {
    auto run = (*backend)->RunBackground(ctx_, sandbox->id,
                                         {.command = std::move(command),
                                          .environment = {{"VELMORA_ENGINE_WS_URL", gw_->url()},
                                                          {"VELMORA_RUNNER_ID", runner_id},
                                                          {"VELMORA_RUNNER_TOKEN", kSecret}},
                                          .purpose = "runner"});
    ASSERT_TRUE(run) << run.error().message();
    ASSERT_NE(gw_->WaitReady(runner_id), nullptr);
  };
  ASSERT_NO_FATAL_FAILURE(start("sbx-runner", {"velmora-runner"}));
  ep::Local sandbox_runners(gw_->resolve());

  // A wrong password: the runner answers not ok; nothing is left behind.
  resolver_->password = "wrong-" + kPassword;
  Recorder failed;
  auto bad = Materialize(failed, root, "sbx-runner", &sandbox_runners);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), xp::ErrProjectMaterializationFailed)) << bad.error().message();
  ASSERT_EQ(failed.written.size(), 3u);
  EXPECT_EQ(failed.written.back().state, "failed");
  EXPECT_EQ(failed.written.back().failure_code, "materialization_failed");
  EXPECT_EQ(failed.written.back().failure_message.find(resolver_->password), std::string::npos)
      << failed.written.back().failure_message;
  EXPECT_EQ(reported_, (std::vector<std::string>{"queued", "running", "failed"}));
  EXPECT_FALSE(std::filesystem::exists(sandbox_dir + "/wsp_01ABC"));

  // A recorder failing on the failed record: both errors, the cause first.
  Recorder down;
  down.fail_on = "failed";
  bad = Materialize(down, root, "sbx-runner", &sandbox_runners);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), xp::ErrProjectMaterializationFailed));
  const std::string joined = bad.error().message();
  EXPECT_TRUE(joined.starts_with("project materialization failed: ")) << joined;
  EXPECT_TRUE(joined.ends_with("\nrecorder down")) << joined;

  // The password in the git host's answer (here the repository's name) is
  // stored redacted.
  resolver_->password = kPassword;
  resolver_->url = git_base_ + "/" + kPassword + ".git";
  Recorder redacted;
  ASSERT_FALSE(Materialize(redacted, root, "sbx-runner", &sandbox_runners));
  ASSERT_FALSE(redacted.written.empty());
  const std::string text = redacted.written.back().failure_message;
  EXPECT_EQ(redacted.written.back().failure_code, "materialization_failed");
  EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  EXPECT_EQ(redacted.written.back().progress_events.back().message, text);

  // The clone itself: every step recorded, then reported.
  resolver_->url = git_base_ + "/app.git";
  reported_.clear();
  Recorder rec;
  auto r = Materialize(rec, root, "sbx-runner", &sandbox_runners);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->workdir, root + "/wsp_01ABC");
  EXPECT_TRUE(r->repo_is_repo);
  EXPECT_EQ(r->repo_branch, "main");
  EXPECT_FALSE(r->repo_head.empty());
  EXPECT_EQ(reported_, (std::vector<std::string>{"queued", "running", "succeeded"}));
  ASSERT_EQ(rec.written.size(), 3u);
  EXPECT_EQ(rec.written[0].state, "queued");
  EXPECT_EQ(rec.written[1].state, "running");
  EXPECT_EQ(rec.written[2].state, "succeeded");
  EXPECT_EQ(rec.written[2].runner_id, "sbx-runner");
  const std::string config = ReadFile(sandbox_dir + "/wsp_01ABC/.git/config");
  ASSERT_FALSE(config.empty()) << "no checkout in " << sandbox_dir;
  EXPECT_EQ(config.find(kPassword), std::string::npos) << config;
  EXPECT_EQ(config.find(kUser + "@"), std::string::npos) << config;
  EXPECT_FALSE(std::filesystem::exists(P("workspace/wsp_01ABC")));  // not the host's folder
  EXPECT_FALSE(std::filesystem::exists("/workspace/wsp_01ABC"));    // nor the machine's

  // A runner of the sandbox that answers for another project is refused.
  const nlohmann::json replies = {
      {"project/materialize",
       {{{"ok", true}, {"workspace_project_id", "wsp_other"}, {"workdir", root + "/wsp_other"}}}}};
  ASSERT_NO_FATAL_FAILURE(
      start("sbx-liar", {"python3", std::string(VELMORA_FAKES_DIR) + "/fake_runner.py", gw_->url(),
                         "--runner-id", "sbx-liar", "--token", kSecret, "--replies", replies.dump(),
                         "--script", R"([["hello"],["wait_close"]])"}));
  Recorder other;
  auto lied = Materialize(other, root, "sbx-liar", &sandbox_runners);
  ASSERT_FALSE(lied);
  EXPECT_EQ(lied.error().message(),
            "project materialization failed: materialized workspace_project_id \"wsp_other\" "
            "does not match requested workspace_project_id \"wsp_01ABC\"");
  ASSERT_FALSE(other.written.empty());
  EXPECT_EQ(other.written.back().state, "failed");
  EXPECT_EQ(other.written.back().failure_code, "materialization_response_invalid");
}

}  // namespace
}  // namespace velmora
