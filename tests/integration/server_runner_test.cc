// The real pair: `velmora api` and a `velmora-runner` started the way `make
// runner` starts one (scripts/run-runner.sh, which reads the connect secret
// from the server's database). The runner connects under the id "dev",
// Ctrl-C ends it with status 0, and a server that stops ends it with status
// 1 and the connection-lost line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "fake_gateway_driver.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::LineReader;

struct Proc {
  std::unique_ptr<base::Subprocess> child;
  std::unique_ptr<LineReader> out, err;

  ~Proc() {
    if (child) ::kill(child->pid(), SIGKILL);
  }
  bool Start(std::vector<std::string> argv, std::vector<std::string> env, const std::string& cwd) {
    base::SubprocessOptions o;
    o.argv = std::move(argv);
    o.env = base::testing::WithSanitizerOptions(std::move(env));
    o.cwd = cwd;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    auto s = base::Subprocess::Start(o);
    if (!s) return false;
    child = std::move(*s);
    out = std::make_unique<LineReader>(child->TakeStdout());
    err = std::make_unique<LineReader>(child->TakeStderr());
    return true;
  }
  // Standard error until a line holds all of `parts` (or the stream ends).
  std::string ErrLineWith(const std::vector<std::string>& parts, std::string* all = nullptr) {
    while (auto line = err->Next(std::chrono::seconds(30))) {
      if (all) *all += *line + "\n";
      bool hit = true;
      for (const auto& p : parts) hit = hit && line->find(p) != std::string::npos;
      if (hit) return *line;
    }
    return "";
  }
  int Wait() {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto st = child->Wait(ctx);
    cancel();
    if (!st) return -100;
    child.reset();
    return st->code;
  }
};

TEST(ServerRunnerE2E, MakeRunnerConnectsBesideTheServer) {
  fs::path home = fs::temp_directory_path() / ("server-runner-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "VELMORA_ENV=development",
                                  // The server's own child is not under test here.
                                  "VELMORA_RUNNER_BIN=/bin/false"};
  Proc server;
  ASSERT_TRUE(server.Start({std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"}, env,
                           home.string()));
  auto first = server.out->Next(std::chrono::seconds(30));
  ASSERT_TRUE(first.has_value());
  int port = nlohmann::json::parse(*first)["port"].get<int>();

  std::vector<std::string> runner_env = env;
  runner_env.push_back("VELMORA_ENGINE_WS_URL=ws://127.0.0.1:" + std::to_string(port) +
                       "/internal/runner/connect");
  const std::vector<std::string> make_runner = {
      "/bin/bash", std::string(VELMORA_SOURCE_DIR) + "/scripts/run-runner.sh",
      fs::path(VELMORA_BIN_DIR).parent_path().string()};

  // Ctrl-C ends a connected runner with status 0.
  {
    Proc runner;
    ASSERT_TRUE(runner.Start(make_runner, runner_env, home.string()));
    EXPECT_THAT(runner.ErrLineWith({"runner connected", "runner_id=dev"}), HasSubstr("dev"));
    EXPECT_THAT(server.ErrLineWith({"runner endpoint: runner ready", "runner_id=dev"}),
                HasSubstr("runner_id=dev"));
    ::kill(runner.child->pid(), SIGINT);
    EXPECT_EQ(runner.Wait(), 0);
  }

  // A server that stops ends its runner with status 1 and says why.
  Proc runner;
  ASSERT_TRUE(runner.Start(make_runner, runner_env, home.string()));
  EXPECT_FALSE(runner.ErrLineWith({"runner connected"}).empty());
  ::kill(server.child->pid(), SIGTERM);
  std::string err;
  runner.ErrLineWith({"connection to the server lost"}, &err);
  EXPECT_THAT(err, HasSubstr("velmora-runner: connection to the server lost: "));
  EXPECT_EQ(runner.Wait(), 1);
  EXPECT_EQ(server.Wait(), 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace velmora
