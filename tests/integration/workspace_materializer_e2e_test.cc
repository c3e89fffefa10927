// The workspace materializer end to end: the server's runner registry and
// local provider in process, the real velmora-runner program as the child,
// cloning over a loopback HTTPS git host (tests/fakes/git_https_server.py)
// that serves one user and password.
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

struct Recorder : xp::MaterializationOperationRecorder {
  base::Status UpsertMaterializationOperation(const base::Context&,
                                              const xp::MaterializationOperation& op) override {
    written.push_back(op);
    return base::Ok();
  }
  std::vector<xp::MaterializationOperation> written;
};

struct CredentialResolver : xp::WorkspaceMaterializationSourceResolver {
  base::Result<xp::WorkspaceMaterializationSource> ResolveMaterializationSource(
      const base::Context&, const storage::WorkspaceProject&) override {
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
    resolver_->url = "https://127.0.0.1:" + std::to_string(std::stoi(line.substr(5))) + "/app.git";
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

  xp::EnvironmentInstance Env() const {
    return {.id = "env_1",
            .account_id = "acc_1",
            .workspace_id = "ws_1",
            .workspace_project_id = "wsp_01ABC",
            .runner_id = "local"};
  }
  storage::WorkspaceProject Project() const { return {.id = "wsp_01ABC", .workspace_id = "ws_1"}; }
  base::Result<xp::MaterializationResult> Materialize(Recorder& rec) {
    xp::RunnerWorkspaceMaterializer m(
        {.source_resolver = resolver_,
         .recorder = &rec,
         .reporter = [this](
                         const base::Context&,
                         const xp::MaterializationOperation& op) { reported_.push_back(op.state); },
         .workdir_root = P("workspace")});
    return m.Materialize(ctx_, Env(), Project(), local_.get());
  }

  std::shared_ptr<CredentialResolver> resolver_ = std::make_shared<CredentialResolver>();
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

  std::ifstream config(P("workspace/wsp_01ABC/.git/config"));
  std::stringstream text;
  text << config.rdbuf();
  ASSERT_FALSE(text.str().empty());
  EXPECT_EQ(text.str().find(kPassword), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find(kUser + "@"), std::string::npos) << text.str();

  // A second run reuses the checkout.
  Recorder again;
  auto reused = Materialize(again);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(reused->repo_head, r->repo_head);
}

}  // namespace
}  // namespace velmora
