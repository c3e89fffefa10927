// Cloud environments end to end: `velmora api` in the e2b mode with every
// outside party a loopback process. The sandbox service
// (tests/fakes/e2b_service.py) runs the real velmora-runner from the build,
// with the sandbox's /workspace in the fake's own folder (so it needs no
// privilege); the runner dials the server's public wss address, a TLS front
// (tests/fakes/tls_front.py) with a certificate made here; the project's
// GitHub source (tests/fakes/github_api.py) gives a clone URL on an HTTPS git
// host (tests/fakes/git_https_server.py) that serves the repository only to
// "x-access-token" with the connection's token, so the clone shows the
// credential the server resolved is the one that works.
//
// With VELMORA_CLOUD_RESUME_TRIALS=N the bench case runs N out-of-band
// pauses and N runner kills, each followed by a turn, and prints one
// CLOUD_RESUME line per resume (bench/cloud_resume.sh reads them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "executionplane/e2b/fake_service_testing.h"
#include "sourcecontrol/github/testing.h"
#include "tests/integration/agent_testing.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::Contains;
using ::testing::Not;

const std::string kPAT = "ghp_cloudEnvironmentPAT7";

// One event of the workspace stream: the envelope with its data.
struct StreamEvent {
  std::string type;
  std::string chat_id;
  Json data;
};

class CloudEnvironmentE2E : public ModelServerTest {
 protected:
  CloudEnvironmentE2E() : ModelServerTest("velmora-cloud-env") {}

  void SetUp() override {
    ModelServerTest::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    const fs::path tls = home_ / "tls";
    fs::create_directories(tls);
    cert_ = (tls / "cert.pem").string();
    key_ = (tls / "key.pem").string();
    auto made =
        base::RunCommand(base::Context::Background(),
                         {.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                   "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                   "subjectAltName=IP:127.0.0.1", "-keyout", key_, "-out", cert_},
                          .pipe_stdout = true,
                          .pipe_stderr = true});
    ASSERT_TRUE(made && made->status.Success()) << (made ? made->err : made.error().message());
    // The sandbox's git trusts the git host through its global config.
    const std::string git_config = (tls / "gitconfig").string();
    std::ofstream(git_config) << "[http]\n\tsslCAInfo = " << cert_ << "\n";

    // The repository the GitHub source names, served bare.
    const fs::path src = home_ / "src-repo";
    fs::create_directories(src / "src");
    RunGit(src.string(), {"init", "-q", "-b", "main"});
    std::ofstream(src / "README.md") << "from the cloud source\n";
    std::ofstream(src / "src" / "app.c") << "int main(void) { return 0; }\n";
    RunGit(src.string(), {"add", "."});
    RunGit(src.string(), {"commit", "-q", "-m", "source"});
    fs::create_directories(home_ / "served");
    RunGit(home_.string(),
           {"clone", "-q", "--bare", src.string(), (home_ / "served/app.git").string()});
    ASSERT_FALSE(HasFatalFailure());
    auto git_host = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/git_https_server.py",
                  (home_ / "served").string(), cert_, key_, "x-access-token", kPAT},
         .pipe_stdin = true,
         .pipe_stdout = true});
    ASSERT_TRUE(git_host) << git_host.error().message();
    git_host_ = std::move(*git_host);
    const std::string git_line = ReadLine(git_host_->stdout_fd());
    ASSERT_TRUE(git_line.starts_with("PORT ")) << git_line;
    const std::string clone_url = "https://127.0.0.1:" + git_line.substr(5) + "/app.git";

    auto gh = github::FakeGitHub::Start(
        {"--user", kPAT + "=octo:7:repo", "--repo", "octo/app=" + clone_url});
    ASSERT_TRUE(gh) << gh.error().message();
    github_ = std::move(*gh);

    sandboxes_ = std::make_unique<e2b::testing::FakeE2BService>(std::vector<std::string>{
        "--bin-dir", VELMORA_BIN_DIR, "--ssl-cert-file", cert_, "--ssl-key-file", key_,
        "--git-config", git_config, "--root", (home_ / "sandboxes").string()});
    ASSERT_TRUE(sandboxes_->ok());

    // The public address: TLS in front of the server's port, written once
    // the server announced it.
    target_file_ = (tls / "target").string();
    auto front = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/tls_front.py", "--cert", cert_,
                  "--key", key_, "--target-file", target_file_, "--watch-stdin"},
         .pipe_stdin = true,
         .pipe_stdout = true});
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    const std::string front_port = ReadLine(front_->stdout_fd());
    ASSERT_FALSE(front_port.empty());

    StartServer({"VELMORA_EXECUTION_MODE=e2b",
                 "VELMORA_ENGINE_PUBLIC_URL=https://127.0.0.1:" + front_port,
                 "VELMORA_E2B_API_KEY=test", "VELMORA_E2B_TEMPLATE_ID=base",
                 "VELMORA_E2B_API_BASE_URL=" + sandboxes_->ControlURL(),
                 "VELMORA_GITHUB_API_BASE_URL=" + github_->URL(),
                 "VELMORA_SOURCE_CREDENTIAL_KEY=" + base::HexEncode(std::string(32, '\x5c'))});
    ASSERT_FALSE(HasFatalFailure());
    std::ofstream(target_file_) << port_ << "\n";
    ASSERT_NO_FATAL_FAILURE(SignIn());

    ASSERT_NO_FATAL_FAILURE(AddModelProvider());
    ids_ =
        BootstrapChat(home_, [this](const std::string& method, const std::string& path,
                                    const std::string& body) { return Call(method, path, body); });
    ASSERT_FALSE(ids_.chat_id.empty());
    FollowEvents();
    // Only in the local checkout: tells the two runners' listings apart.
    std::ofstream(fs::canonical(home_) / "projects" / "app" / "LOCAL.md") << "local only\n";
  }

  void TearDown() override {
    StopEvents();
    // The server first: its sandbox runners lose their connection.
    KillServer();
    sandboxes_.reset();
    front_.reset();
    git_host_.reset();
    github_.reset();
    ModelServerTest::TearDown();
  }

  std::string project() const {
    return "/api/workspaces/" + ids_.workspace_id + "/projects/" + ids_.project_id;
  }

  // The GitHub source bound to the project, through the routes a user takes.
  void BindGitHubSource() {
    Answer conn = Call("POST", "/api/source-connections/github/pat", Json{{"token", kPAT}}.dump());
    ASSERT_EQ(conn.status, 201) << conn.raw;
    Answer source = Call("POST", "/api/workspaces/" + ids_.workspace_id + "/project-sources",
                         Json{{"kind", "github_repo"},
                              {"source_connection_id", conn.body.value("id", "")},
                              {"owner", "octo"},
                              {"repo", "app"}}
                             .dump());
    ASSERT_EQ(source.status, 201) << source.raw;
    ASSERT_EQ(source.body.value("access_status", ""), "ready") << source.raw;
    Answer bound = Call("PUT", project() + "/source-binding",
                        Json{{"project_source_id", source.body.value("id", "")}}.dump());
    ASSERT_EQ(bound.status, 200) << bound.raw;
  }

  // Follows the workspace stream from the server's start on a task of its
  // own, so nothing the hub drops from its replay ring is missed.
  void FollowEvents() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    stop_events_ = cancel;
    events_task_ = std::thread([this, ctx = ctx] {
      http::ClientRequest req{.method = "GET",
                              .url = "http://127.0.0.1:" + std::to_string(port_) +
                                     "/api/workspaces/" + ids_.workspace_id + "/events"};
      req.headers.Set("Authorization", "Bearer " + token_);
      req.headers.Set("Accept", "text/event-stream");
      http::Client client;
      auto resp = client.Do(ctx, req);
      std::string pending;
      while (resp && !ctx.Done()) {
        auto chunk = (*resp)->Read();
        if (!chunk || chunk->empty()) break;
        pending.append(chunk->data(), chunk->size());
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
          const std::string line = pending.substr(0, nl);
          pending.erase(0, nl + 1);
          if (!line.starts_with("data:")) continue;
          Json ev = Json::parse(line.substr(5), nullptr, false);
          if (!ev.is_object()) continue;
          std::lock_guard lock(events_mu_);
          events_.push_back({ev.value("type", ""), ev.value("chat_id", ""),
                             ev.contains("data") ? ev["data"] : Json()});
          events_cv_.notify_all();
        }
      }
    });
  }
  void StopEvents() {
    if (!events_task_.joinable()) return;
    stop_events_();
    events_task_.join();
  }

  // The events so far once `match` holds for one (60 s at most; then what
  // was seen, with a failure).
  std::vector<StreamEvent> EventsUntil(const std::function<bool(const StreamEvent&)>& match) {
    return EventsWhen([&](const std::vector<StreamEvent>& all) {
      return std::any_of(all.begin(), all.end(), match);
    });
  }
  std::vector<StreamEvent> EventsWhen(
      const std::function<bool(const std::vector<StreamEvent>&)>& done) {
    std::unique_lock lock(events_mu_);
    const bool seen =
        events_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done(events_); });
    EXPECT_TRUE(seen) << "no such event among " << events_.size();
    return events_;
  }

  // The chat's preparation events as "operation stage state", in order.
  static std::vector<std::string> Stages(const std::vector<StreamEvent>& events,
                                         const std::string& chat_id) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.type != "environment_preparation" || e.chat_id != chat_id) continue;
      out.push_back(e.data.value("operation", "") + " " + e.data.value("stage", "") + " " +
                    e.data.value("state", ""));
    }
    return out;
  }

  // Whether the server marks, within a minute, no sandbox runner as
  // connected (or connecting) any more.
  bool RunnerSeenGone() {
    return base::testing::Eventually(
        [&] {
          return StoredText(home_,
                            "SELECT COUNT(*) FROM execution_runner_instances "
                            "WHERE status IN ('connecting', 'connected') AND id <> ?",
                            "") == "0";
        },
        std::chrono::seconds(60));
  }

  // The number of processes started in sandboxes so far.
  size_t ProcessStarts() const {
    size_t n = 0;
    for (const auto& r : sandboxes_->Requests()) {
      n += r.value("path", "") == "/process.Process/Start" ? 1 : 0;
    }
    return n;
  }

  // One turn with the model fake's answer "ok"; its stream's text.
  std::string Turn(const std::string& prompt) {
    ResetModel();
    Script({{"script", "openai_text"}, {"tokens", {"ok"}}});
    const std::string turns = "/api/chats/" + ids_.chat_id + "/turns";
    Answer created = Call(
        "POST", turns, Json{{"prompt", prompt}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump());
    EXPECT_EQ(created.status, 201) << created.raw;
    if (created.status != 201) return "";
    Answer stream = Call("GET", turns + "/" + created.body.value("turn_id", "") + "/stream", "",
                         {{"Accept", "text/event-stream"}});
    return stream.raw;
  }

  // The chat's file listing, names with their kind.
  std::vector<std::string> ListFiles() {
    Answer list = Call("GET", "/api/v1/files/list?workspace_id=" + ids_.workspace_id +
                                  "&session_id=" + ids_.session_id + "&chat_id=" + ids_.chat_id);
    EXPECT_EQ(list.status, 200) << list.raw;
    std::vector<std::string> names;
    for (const auto& e : list.body.value("entries", Json::array())) {
      names.push_back(e.value("type", "") + ":" + e.value("name", ""));
    }
    return names;
  }

  // Creates the chat's cloud environment; its sandbox id (from the stream).
  std::string CreateEnvironment() {
    Answer made = Call("POST", project() + "/execution-environment",
                       Json{{"session_id", ids_.session_id}, {"chat_id", ids_.chat_id}}.dump());
    EXPECT_EQ(made.status, 201) << made.raw;
    if (made.status != 201) return "";
    EXPECT_EQ(made.body.value("status", ""), "ready") << made.raw;
    EXPECT_EQ(made.body.value("workdir", ""), "/workspace/" + ids_.project_id) << made.raw;
    environment_id_ = made.body.value("environment_id", "");
    auto events = EventsUntil([&](const StreamEvent& e) {
      return e.type == "environment_preparation" && e.data.value("stage", "") == "ready";
    });
    for (const auto& e : events) {
      if (e.type == "environment_preparation" && e.data.contains("sandbox_id")) {
        return e.data.value("sandbox_id", "");
      }
    }
    return "";
  }

  // Milliseconds from the `nth` resume's "sandbox_resume" running event to
  // its "ready" ok event (1-based, counted over the chat's resumes), by the
  // events' own times; -1 when not seen.
  int64_t ResumeMillis(size_t nth) {
    auto isResume = [&](const StreamEvent& e, const char* stage, const char* state) {
      return e.type == "environment_preparation" && e.chat_id == ids_.chat_id &&
             e.data.value("operation", "") == "resume" && e.data.value("stage", "") == stage &&
             e.data.value("state", "") == state;
    };
    auto events = EventsWhen([&](const std::vector<StreamEvent>& all) {
      return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const StreamEvent& e) {
               return isResume(e, "ready", "ok");
             })) >= nth;
    });
    int64_t started = -1;
    size_t n = 0;
    for (const auto& e : events) {
      if (isResume(e, "sandbox_resume", "running"))
        started = e.data.value("started_at", int64_t{-1});
      if (isResume(e, "ready", "ok") && ++n == nth) {
        const int64_t ready = e.data.value("completed_at", e.data.value("started_at", int64_t{-1}));
        return started >= 0 && ready >= started ? ready - started : -1;
      }
    }
    return -1;
  }

  std::string cert_, key_, target_file_, environment_id_;
  std::unique_ptr<base::Subprocess> git_host_, front_;
  std::unique_ptr<github::FakeGitHub> github_;
  std::unique_ptr<e2b::testing::FakeE2BService> sandboxes_;
  ChatIDs ids_;
  std::thread events_task_;
  base::Context::CancelFunc stop_events_;
  std::mutex events_mu_;
  std::condition_variable events_cv_;
  std::vector<StreamEvent> events_;
};

TEST_F(CloudEnvironmentE2E, CreatesResumesRestartsAndMovesTheChatBackToLocal) {
  ASSERT_NO_FATAL_FAILURE(BindGitHubSource());
  const std::string sandbox = CreateEnvironment();
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(sandbox.empty());

  // The six stages on the chat's stream, each running then ok; the record
  // is stored ready before "ready" is told, so that one is only ok.
  auto events = EventsUntil([&](const StreamEvent& e) {
    return e.type == "environment_preparation" && e.data.value("stage", "") == "ready" &&
           e.data.value("state", "") == "ok";
  });
  std::vector<std::string> want;
  for (const char* stage : {"sandbox_create_or_connect", "issuing_runner_admission",
                            "runner_process_start", "runner_ready_wait", "workspace_materialize"}) {
    want.push_back(std::string("create ") + stage + " running");
    want.push_back(std::string("create ") + stage + " ok");
  }
  want.push_back("create ready ok");
  EXPECT_EQ(Stages(events, ids_.chat_id), want);
  std::vector<std::string> states;
  for (const auto& e : events) {
    if (e.type == "materialization_operation") states.push_back(e.data.value("state", ""));
  }
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "running", "succeeded"}));
  Answer ops = Call("GET", project() + "/materialization-operations");
  ASSERT_EQ(ops.status, 200) << ops.raw;
  ASSERT_EQ(ops.body["operations"].size(), 1u) << ops.raw;
  EXPECT_EQ(ops.body["operations"][0].value("state", ""), "succeeded") << ops.raw;
  // The clone the runner made, in the sandbox's own directory, keeps the
  // token out of its configuration (and so out of its remote URL).
  const fs::path clone_config =
      home_ / "sandboxes" / sandbox / "workspace" / ids_.project_id / ".git" / "config";
  std::ifstream config_file(clone_config);
  const std::string config_text((std::istreambuf_iterator<char>(config_file)),
                                std::istreambuf_iterator<char>());
  EXPECT_NE(config_text.find("[remote \"origin\"]"), std::string::npos) << clone_config;
  EXPECT_EQ(config_text.find(kPAT), std::string::npos) << config_text;
  EXPECT_FALSE(fs::exists("/workspace/" + ids_.project_id));  // not the machine's folder

  // The chat's files come from the sandbox's clone.
  auto cloud_files = ListFiles();
  EXPECT_THAT(cloud_files, Contains("file:README.md"));
  EXPECT_THAT(cloud_files, Contains("dir:src"));
  EXPECT_THAT(cloud_files, Not(Contains("file:LOCAL.md")));

  // Paused behind the server's back: the next turn resumes the sandbox, and
  // the runner that was there dials back, so none is started.
  const size_t started = ProcessStarts();
  sandboxes_->Fault({{"pause", sandbox}});
  std::string answer = Turn("after the pause");
  EXPECT_NE(answer.find("event: message_complete"), std::string::npos) << answer;
  EXPECT_EQ(ProcessStarts(), started);
  EXPECT_GE(ResumeMillis(1), 0);

  // The runner killed behind the server's back: the next turn restarts it.
  // Sent once the server has seen the runner go, else it may go to the
  // dying connection and fail with it.
  sandboxes_->Fault({{"kill_processes", sandbox}});
  ASSERT_TRUE(RunnerSeenGone());
  answer = Turn("after the kill");
  EXPECT_NE(answer.find("event: message_complete"), std::string::npos) << answer;
  EXPECT_EQ(ProcessStarts(), started + 1);
  EXPECT_GE(ResumeMillis(2), 0);
  EXPECT_THAT(ListFiles(), Contains("file:README.md"));

  // Back to the local runner.
  Answer local = Call(
      "POST", project() + "/execution-environment",
      Json{{"mode", "local"}, {"session_id", ids_.session_id}, {"chat_id", ids_.chat_id}}.dump());
  ASSERT_EQ(local.status, 200) << local.raw;
  EXPECT_EQ(local.body.value("runner_id", ""), "local") << local.raw;
  auto local_files = ListFiles();
  EXPECT_THAT(local_files, Contains("file:LOCAL.md"));
  EXPECT_THAT(local_files, Not(Contains("file:README.md")));
}

// The resume figure of bench/cloud_resume.sh: a paused sandbox whose runner
// dials back against a killed runner that the resume restarts after its
// wait. Runs only when the bench asks for it.
TEST_F(CloudEnvironmentE2E, ResumeAfterAPauseAgainstARestartAfterAKill) {
  const char* asked = std::getenv("VELMORA_CLOUD_RESUME_TRIALS");
  if (asked == nullptr || std::atoi(asked) <= 0) GTEST_SKIP() << "bench only";
  const int trials = std::atoi(asked);
  ASSERT_NO_FATAL_FAILURE(BindGitHubSource());
  const std::string sandbox = CreateEnvironment();
  ASSERT_FALSE(HasFailure());
  size_t resumes = 0;
  for (const char* kind : {"pause", "kill"}) {
    for (int i = 0; i < trials; ++i) {
      sandboxes_->Fault(std::string(kind) == "pause" ? Json{{"pause", sandbox}}
                                                     : Json{{"kill_processes", sandbox}});
      if (std::string(kind) == "kill") {
        ASSERT_TRUE(RunnerSeenGone());
      }
      const std::string answer = Turn(std::string("after ") + kind);
      ASSERT_NE(answer.find("event: message_complete"), std::string::npos) << answer;
      const int64_t ms = ResumeMillis(++resumes);
      ASSERT_GE(ms, 0) << kind << " " << i;
      std::printf("CLOUD_RESUME kind=%s ms=%lld\n", kind, static_cast<long long>(ms));
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace velmora::testing
