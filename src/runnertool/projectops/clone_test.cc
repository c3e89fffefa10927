// Clones over a loopback HTTPS git host (tests/fakes/git_https_server.py)
// with Basic credentials handed to git through the temporary askpass helper.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <future>

#include "resources/worktrees/testing.h"
#include "runnertool/capabilityguard/testing.h"
#include "runnertool/projectops/service.h"

namespace velmora::projectops {
namespace {

namespace fs = std::filesystem;

const rp::ExecutionScope kScope{.workspace_id = "ws", .workspace_project_id = "wp"};

int askpassDirs() {
  int n = 0;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("velmora-git-askpass-")) ++n;
  }
  return n;
}

class CloneTest : public worktrees::testing::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    // A certificate for 127.0.0.1, trusted by git through GIT_SSL_CAINFO.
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
                  P("cert.pem"), P("key.pem"), "alice", "open-sesame"},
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
    url_ = "https://127.0.0.1:" + std::to_string(std::stoi(line.substr(5))) + "/app.git";
    ca_ = std::make_unique<base::testing::ScopedEnv>("GIT_SSL_CAINFO", P("cert.pem").c_str());
    // Askpass helpers are counted in a temporary folder of this test's own,
    // so clones of tests running beside it do not count.
    Dir("tmp");
    tmp_ = std::make_unique<base::testing::ScopedEnv>("TMPDIR", P("tmp").c_str());
  }
  void TearDown() override {
    server_.reset();
    tmp_.reset();
    ca_.reset();
    GitFixture::TearDown();
  }

  rp::ProjectMaterializeResponse Clone(const std::string& target, const std::string& password,
                                       bool reuse = false, std::string url = "") {
    rp::ProjectMaterializeRequest req{
        .scope = kScope,
        .lease = capabilityguard::testing::LeaseFor("project.materialize", kScope)};
    req.source = {.kind = "git_clone",
                  .repo_url = url.empty() ? url_ : url,
                  .credential = rp::ProjectMaterializeCredential{
                      .kind = "http_basic", .username = "alice", .password = password}};
    req.target = {.workdir = target, .reuse = reuse};
    return svc_.Materialize(ctx_, req).value();
  }

  Service svc_ = New();
  std::unique_ptr<base::Subprocess> server_;
  std::unique_ptr<base::testing::ScopedEnv> ca_;
  std::unique_ptr<base::testing::ScopedEnv> tmp_;
  std::string url_;
};

TEST_F(CloneTest, CredentialedCloneReuseAndRefusals) {
  int helpers = askpassDirs();

  auto wrong = Clone(P("wrong"), "not-the-password");
  EXPECT_EQ(wrong.operation_result.error_code, "git_failed");
  EXPECT_EQ(wrong.operation_result.error.find("not-the-password"), std::string::npos);
  EXPECT_EQ(wrong.operation_result.error.find("alice"), std::string::npos)
      << wrong.operation_result.error;
  EXPECT_FALSE(fs::exists(P("wrong")));  // a retry is not refused as "target_exists"
  EXPECT_EQ(askpassDirs(), helpers);

  auto ok = Clone(P("good"), "open-sesame");
  ASSERT_TRUE(ok.operation_result.ok) << ok.operation_result.error;
  EXPECT_TRUE(ok.repo.is_repo);
  EXPECT_EQ(ok.repo.branch, "main");
  EXPECT_EQ(ok.repo.head.size(), 40u);
  EXPECT_TRUE(fs::exists(P("good/README")));
  EXPECT_EQ(askpassDirs(), helpers);
  // The credential is nowhere in the checkout's configuration.
  EXPECT_EQ(Git(P("good"), {"config", "--get", "remote.origin.url"}), url_);

  auto again = Clone(P("good"), "open-sesame", /*reuse=*/true);
  EXPECT_TRUE(again.operation_result.ok) << again.operation_result.error;
  auto mismatch = Clone(P("good"), "open-sesame", /*reuse=*/true, url_.substr(0, url_.size() - 4));
  EXPECT_EQ(mismatch.operation_result.error_code, "source_mismatch");
  EXPECT_EQ(askpassDirs(), helpers);
}

// Two clones of one target at once: one takes it, the other is refused or
// fails, and no failure ever removes the tree the other one made. A name
// that appears between the existence check and the clone (here a link to
// nowhere, which the check does not see) is another party's and is kept.
TEST_F(CloneTest, ConcurrentClonesOfOneTargetKeepTheOtherPartysTree) {
  for (int round = 0; round < 3; ++round) {
    const std::string target = P("race" + std::to_string(round) + "/deep/app");
    auto good = std::async(std::launch::async, [&] { return Clone(target, "open-sesame"); });
    auto bad = std::async(std::launch::async, [&] { return Clone(target, "wrong"); });
    auto g = good.get();
    auto b = bad.get();
    if (g.operation_result.ok) {
      EXPECT_TRUE(fs::exists(target + "/README")) << round << ": " << b.operation_result.error;
      EXPECT_NE(b.operation_result.error_code, "") << round;
    } else {
      // The failing clone took the target first and removed only its own.
      EXPECT_EQ(g.operation_result.error_code, "target_exists") << round;
      EXPECT_EQ(b.operation_result.error_code, "git_failed") << round;
      EXPECT_FALSE(fs::exists(target)) << round;
    }
  }
  ASSERT_EQ(::symlink(P("nowhere").c_str(), P("link").c_str()), 0);
  auto refused = Clone(P("link"), "wrong");
  EXPECT_EQ(refused.operation_result.error_code, "target_exists");
  EXPECT_TRUE(fs::is_symlink(P("link")));
  // A failed clone under parents it made removes those parents too.
  EXPECT_EQ(Clone(P("fresh/a/b"), "wrong").operation_result.error_code, "git_failed");
  EXPECT_FALSE(fs::exists(P("fresh")));
}

}  // namespace
}  // namespace velmora::projectops
