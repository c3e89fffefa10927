// Agent program discovery through the real `velmora api` and its runner
// child: a home holding an executable ~/.local/bin/claude and a PATH holding
// a gemini that hangs (and forks) when asked for its version.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

void WriteScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

TEST(SystemAgentsHTTPTest, DiscoversAgentsOfTheLocalRunnerWithoutLeavingProbesBehind) {
  base::testing::TempDir tools;
  const fs::path bin = fs::path(tools.path()) / "pathbin";
  const fs::path pids = fs::path(tools.path()) / "probe-pids";
  WriteScript(bin / "gemini", "/bin/sleep 60 & echo $! >>'" + pids.string() + "'\necho $$ >>'" +
                                  pids.string() + "'\nexec /bin/sleep 60");
  testing::ApiServer server;
  testing::ApiServer::Options opts;
  opts.prepare = [](const fs::path& home) {
    WriteScript(home / ".local/bin/claude", "echo '9.9.9 (Claude Code)'");
  };
  // The PATH the server, and so its runner, starts with.
  opts.env = {"PATH=" + bin.string() + ":/usr/bin:/bin"};
  ASSERT_TRUE(server.Start("velmora-system-agents", opts));
  ASSERT_TRUE(server.SignIn());

  const auto start = std::chrono::steady_clock::now();
  testing::ApiServer::Answer a = server.Call("GET", "/api/system/agents");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(a.status, 200) << a.raw;
  // The hanging probe costs its 2 s limit; the rest is the runner's start.
  EXPECT_LT(took, 15s);
  std::printf(
      "discovery answered in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  const Json& agents = a.body["agents"];
  ASSERT_EQ(agents.size(), 3u) << a.raw;
  EXPECT_EQ(agents[0], (Json{{"name", "claude-acp"},
                             {"display_name", "Claude Code"},
                             {"executable_path", (server.home() / ".local/bin/claude").string()},
                             {"version", "9.9.9 (Claude Code)"},
                             {"detected", true}}));
  EXPECT_EQ(agents[1]["name"], "gemini");
  EXPECT_EQ(agents[1]["detected"], true);
  EXPECT_EQ(agents[1]["executable_path"], (bin / "gemini").string());
  EXPECT_EQ(agents[1]["version"], "");
  EXPECT_EQ(agents[2]["name"], "opencode");
  EXPECT_EQ(agents[2]["detected"], false);
  EXPECT_EQ(agents[2]["executable_path"], "");

  std::ifstream in(pids);
  int pid = 0, count = 0;
  while (in >> pid) {
    ++count;
    EXPECT_TRUE(base::testing::Eventually([&] { return base::testing::ProcessEnded(pid); }, 5s))
        << "probe process " << pid << " outlived the discovery";
  }
  EXPECT_EQ(count, 2);

  // The route needs a signed-in caller.
  EXPECT_EQ(server.Call("GET", "/api/system/agents", "", false).status, 401);
  // A scope the caller cannot name is refused before any runner is asked.
  testing::ApiServer::Answer refused = server.Call("GET", "/api/system/agents?runner_id=other");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body.value("error", ""), "runner_id cannot be selected from this route");
  server.Stop();
}

}  // namespace
}  // namespace velmora
