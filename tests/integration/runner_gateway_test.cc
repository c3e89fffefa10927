// The runner gateway of a real `velmora api -p 0` process, met by the fake
// runner (tests/fakes/fake_runner.py) holding the connect secret it reads
// from the server's own database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A guard against a hung process, not a speed check.
constexpr auto kPatience = std::chrono::seconds(60);

std::string Get(int port, const std::string& target, const std::string& extra_headers = "") {
  return testing::HttpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                         extra_headers + "Connection: close\r\n\r\n");
}

class RunnerGatewayE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("velmora-gateway-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    db_ = (home_ / "velmora.db").string();
    base::SubprocessOptions o;
    o.argv = {
        std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0", "--json", "--db-path", db_};
    o.env = base::testing::WithSanitizerOptions(
        {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=test"});
    o.cwd = home_.string();
    o.pipe_stdout = true;
    auto started = base::Subprocess::Start(o);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    std::string line = testing::ReadLine(server_->stdout_fd(), kPatience);
    ASSERT_FALSE(line.empty()) << "the server announced no port";
    auto startup = nlohmann::json::parse(line);
    port_ = startup["port"].get<int>();
    log_file_ = startup.value("logFilePath", "");
  }

  void TearDown() override {
    if (server_) {
      ::kill(server_->pid(), SIGKILL);
      (void)server_->Wait(base::Context::Background());
    }
    fs::remove_all(home_);
  }

  // The fake runner started on the server's runner endpoint with `script`,
  // authenticated by `auth` (by default the connect secret read from the
  // server's database); its events come on its standard output.
  std::unique_ptr<base::Subprocess> StartRunner(const std::string& script,
                                                std::vector<std::string> auth = {}) {
    base::SubprocessOptions o;
    o.argv = {"python3",
              std::string(VELMORA_FAKES_DIR) + "/fake_runner.py",
              "ws://127.0.0.1:" + std::to_string(port_) + "/internal/runner/connect",
              "--runner-id",
              "local",
              "--script",
              script};
    if (auth.empty()) auth = {"--db", db_};
    o.argv.insert(o.argv.end(), auth.begin(), auth.end());
    o.pipe_stdout = true;
    auto started = base::Subprocess::Start(o);
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // Runs the fake runner to its end and gives its events.
  std::vector<nlohmann::json> RunRunner(const std::string& script,
                                        std::vector<std::string> auth = {}) {
    std::vector<nlohmann::json> events;
    auto runner = StartRunner(script, std::move(auth));
    if (!runner) return events;
    for (std::string line; !(line = testing::ReadLine(runner->stdout_fd(), kPatience)).empty();) {
      events.push_back(nlohmann::json::parse(line));
    }
    (void)runner->Wait(base::Context::Background());
    return events;
  }

  // The log records of the server whose message is `msg`.
  std::vector<nlohmann::json> Logged(const std::string& msg) {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_file_);
    for (std::string line; std::getline(in, line);) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      if (rec.is_object() && rec.value("msg", "") == msg) out.push_back(rec);
    }
    return out;
  }

  fs::path home_;
  std::string db_;
  std::string log_file_;
  int port_ = 0;
  std::unique_ptr<base::Subprocess> server_;
};

std::vector<nlohmann::json> Only(const std::vector<nlohmann::json>& events,
                                 const std::string& name) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

TEST_F(RunnerGatewayE2ETest, ConnectRefusalsAndAHelloWithTheStoredSecret) {
  std::string no_id = Get(port_, "/internal/runner/connect");
  EXPECT_THAT(no_id, HasSubstr("HTTP/1.1 400"));
  EXPECT_THAT(no_id, HasSubstr("\r\n\r\nrunner_id required"));
  std::string wrong = Get(port_, "/internal/runner/connect?runner_id=local",
                          "Authorization: Bearer not-the-secret\r\n");
  EXPECT_THAT(wrong, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(wrong, HasSubstr("\r\n\r\nunauthorized"));

  auto events = RunRunner(R"([["hello"],["await_ready"],["hello"],["wait_close"]])");
  auto replies = Only(events, "hello_reply");
  ASSERT_EQ(replies.size(), 2u) << nlohmann::json(events).dump();
  const auto& accepted = replies[0]["result"];
  EXPECT_EQ(accepted["protocol"], nlohmann::json({{"major", 1}, {"minor", 0}}));
  EXPECT_EQ(accepted["heartbeat_interval_seconds"], 30);
  EXPECT_EQ(accepted["accepted_capabilities"],
            nlohmann::json({"fs.read", "fs.write", "terminal.open"}));
  auto config = Only(events, "request");
  ASSERT_FALSE(config.empty());
  EXPECT_EQ(config[0]["method"], "session/runtime-config/set");
  EXPECT_TRUE(config[0]["params"].contains("debug_enabled"));
  EXPECT_TRUE(config[0]["params"].contains("idle_timeout_seconds"));
  EXPECT_EQ(replies[1]["error"]["code"], -32600);
  EXPECT_EQ(replies[1]["error"]["message"],
            "runner endpoint: runner/hello already completed or in progress");
  EXPECT_EQ(Only(events, "eof").size() + Only(events, "close").size(), 1u);

  auto ready = Logged("runner endpoint: runner ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["runner_id"], "local");
  EXPECT_EQ(ready[0]["level"], "INFO");
}

TEST_F(RunnerGatewayE2ETest, RunnerThatSaysNothingIsClosed) {
  auto events = RunRunner(R"([["wait_close"]])");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["event"], "open");
  EXPECT_EQ(Only(events, "eof").size() + Only(events, "close").size(), 1u);
  EXPECT_EQ(Logged("runner endpoint: closing runner connection that did not complete runner/hello")
                .size(),
            1u);
}

TEST_F(RunnerGatewayE2ETest, CallbacksAndAuditEventsForTurnsNeverDispatchedAreRefused) {
  // No turn was ever given to this runner: whatever it claims, its callbacks
  // and its turn-scoped audit events are refused before any turn is read.
  const std::string scope =
      R"({"account_id":"a","workspace_id":"w","root_chat_id":"c","chat_id":"c",)"
      R"("turn_id":"turn_guess","provider_type":"acp","provider_name":"codex"})";
  auto events = RunRunner(R"([["hello"],["await_ready"],
      ["notify","audit/event",{"audit_id":"a1","scope":)" +
                          scope +
                          R"(,"turn_id":"turn_guess","chat_id":"c","op":"file_read",
                            "status":"success"}],
      ["request","permission/request",{"scope":)" +
                          scope + R"(,"chat_id":"c"}],
      ["request","session/checkpoint",{"scope":{"turn_id":"  "},"chat_id":"c"}],
      ["request","tool/execute",{"scope":"not a scope"}],
      ["close"]])");
  auto replies = Only(events, "reply");
  ASSERT_EQ(replies.size(), 3u) << nlohmann::json(events).dump();
  for (const auto& r : replies) EXPECT_EQ(r["error"]["code"], -32603) << r.dump();
  EXPECT_EQ(replies[0]["error"]["message"],
            "runner callback: turn \"turn_guess\" was not dispatched to this runner; refusing");
  EXPECT_EQ(replies[1]["error"]["message"],
            "runner callback: session/checkpoint requires scope.turn_id");
  EXPECT_THAT(replies[2]["error"]["message"].get<std::string>(),
              HasSubstr("runner callback: decode tool/execute payload: "));

  // The audit event is written (refused) on a task of its own; wait for its
  // record.
  std::vector<nlohmann::json> refused;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       refused.empty() && std::chrono::steady_clock::now() < until;) {
    refused = Logged("runner endpoint: audit write failed");
    if (refused.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"],
            "runner callback: turn \"turn_guess\" was not dispatched to this runner; refusing");
}

// A runner's well-formed request holding more values than the server takes
// from one message (a million zeros in 2 MB) is answered and dropped with a
// warning; the connection serves the next request.
TEST_F(RunnerGatewayE2ETest, AMessagePastTheValueLimitCostsOnlyItself) {
  auto events = RunRunner(R"([["hello"],["send_shape","wide",2000000,"params"],["close"]])");
  auto probes = Only(events, "probe");
  ASSERT_EQ(probes.size(), 1u) << nlohmann::json(events).dump().substr(0, 2000);
  EXPECT_TRUE(Only(events, "ended").empty());
  auto dropped = Logged("jsonrpc: message from peer exceeds the value limit; dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["method"], "x/hostile");
  EXPECT_EQ(dropped[0]["level"], "WARN");
  EXPECT_TRUE(Logged("jsonrpc: invalid JSON from peer; closing").empty());
}

TEST_F(RunnerGatewayE2ETest, ServerStopsWhileARunnerIsConnected) {
  auto runner = StartRunner(R"([["hello"],["wait_close"]])");
  ASSERT_TRUE(runner);
  int fd = runner->stdout_fd();
  std::string line;
  while (!(line = testing::ReadLine(fd, kPatience)).empty() &&
         line.find("hello_reply") == std::string::npos) {
  }
  ASSERT_THAT(line, HasSubstr("hello_reply"));
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  auto exit = server_->Wait(ctx);
  cancel();
  ASSERT_TRUE(exit) << "the server did not stop";
  EXPECT_EQ(exit->code, 0);
  server_.reset();
  (void)runner->Wait(base::Context::Background());
}

}  // namespace
}  // namespace velmora
