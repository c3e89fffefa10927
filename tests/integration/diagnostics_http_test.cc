// The diagnostics routes of the real `velmora api` process: the full
// snapshot for a signed-in caller, the public subset without one, and the
// periodic log's startup and shutdown records in the server's log file.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/json.h"
#include "tests/integration/api_server_testing.h"

namespace velmora::testing {
namespace {

const char* const kSections[] = {"generated_at",
                                 "server",
                                 "runtime",
                                 "storage",
                                 "acp_processes",
                                 "processes",
                                 "remote_environments",
                                 "active_tasks",
                                 "workspace_sse",
                                 "session_watch",
                                 "latency",
                                 "lookups",
                                 "streaming_buffers"};

void expectNoNull(const nlohmann::json& j, const std::string& path) {
  ASSERT_FALSE(j.is_null()) << path << " is null";
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) expectNoNull(it.value(), path + "." + it.key());
  } else if (j.is_array()) {
    for (size_t i = 0; i < j.size(); ++i) expectNoNull(j[i], path + "[" + std::to_string(i) + "]");
  }
}

TEST(DiagnosticsHTTPTest, FullAndPublicSnapshotsAndTheLogRecords) {
  ApiServer server;
  ASSERT_TRUE(server.Start("velmora-diag", {.args = {"--log-file", "server.log"}}));
  ASSERT_TRUE(server.SignIn());
  (void)server.MakeChat();

  // Without a token the full snapshot is refused; the public one answers.
  EXPECT_EQ(server.Call("GET", "/api/diagnostics", "", false).status, 401);
  auto pub = server.Call("GET", "/api/auth/diagnostics", "", false);
  ASSERT_EQ(pub.status, 200) << pub.raw;
  EXPECT_NE(pub.raw.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(pub.body["environment"], "development");
  EXPECT_EQ(pub.body["database_reachable"], true);
  EXPECT_FALSE(pub.body["version"].get<std::string>().empty());
  EXPECT_EQ(pub.body["auth_configured"], pub.body["workos_client_id_configured"]);

  // The log's startup record took the first storage sample before the chat
  // existed; the background refresh brings it in within one interval.
  ApiServer::Answer full;
  bool chats_counted = false;
  for (int i = 0; i < 40 && !chats_counted; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    full = server.Call("GET", "/api/diagnostics");
    ASSERT_EQ(full.status, 200) << full.raw;
    for (const auto& t : full.body["storage"]["tables"]) {
      if (t["name"] == "chats") chats_counted = t["row_count"].get<int64_t>() >= 1;
    }
  }
  EXPECT_TRUE(chats_counted) << full.body["storage"].dump();
  // The sections in the wire order.
  size_t at = 0;
  for (const char* key : kSections) {
    size_t found = full.raw.find("\"" + std::string(key) + "\":", at);
    EXPECT_NE(found, std::string::npos) << key << " missing or out of order";
    if (found != std::string::npos) at = found;
  }
  expectNoNull(full.body, "");
  const auto& storage = full.body["storage"];
  EXPECT_EQ(storage["available"], true);
  EXPECT_FALSE(storage["heaviest_chats"].empty());
  EXPECT_EQ(full.body["server"]["listen_port"], server.port());
  EXPECT_EQ(full.body["server"]["current_url"],
            "http://127.0.0.1:" + std::to_string(server.port()));
  // The local runner's report joins the process section, as a group or as
  // its error.
  const auto& procs = full.body["processes"];
  EXPECT_TRUE(procs["available"].get<bool>() || procs.contains("collection_error")) << procs.dump();
  if (procs.contains("collection_error")) {
    EXPECT_NE(procs["collection_error"].get<std::string>().find("runner diagnostics: "),
              std::string::npos)
        << procs.dump();
  }
  // The heaviest chat's title is looked up.
  EXPECT_TRUE(full.body["lookups"]["chat_titles"].is_object());

  // What only the runner's own report holds: its tree and its agents'.
  uint64_t own = 0, runner = 0;
  for (const auto& g : procs.value("groups", nlohmann::json::array())) {
    const std::string category = g.value("category", "");
    const uint64_t bytes = g.value("total_memory_bytes", uint64_t{0});
    (category == "runner" || category == "acp" ? runner : own) += bytes;
  }

  server.Stop();
  std::ifstream in(server.home() / "server.log");
  ASSERT_TRUE(in.good());
  std::vector<std::string> reasons;
  uint64_t logged = 0;
  std::string line, tail;
  while (std::getline(in, line)) {
    tail = (tail + line + "\n").substr(tail.size() > 6000 ? tail.size() - 6000 : 0);
    auto rec = base::ParseJSON(line);
    if (!rec || !rec->is_object() || rec->value("msg", "") != "diagnostics snapshot") continue;
    reasons.push_back(rec->value("reason", ""));
    logged = rec->value("unique_process_memory_bytes", uint64_t{0});
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"startup", "shutdown"})) << tail;
  // The shutdown record asked the runner too, as the full snapshot did: its
  // figure holds the runner's part besides the server's own.
  if (runner > 0) {
    EXPECT_GE(logged, own + runner / 2) << "own " << own << " runner " << runner;
  }
}

TEST(DiagnosticsHTTPTest, MemoryStoreAnswersWithoutStorage) {
  ApiServer server;
  ASSERT_TRUE(server.Start("velmora-diag-mem", {.args = {"--store-driver", "memory"}}));
  auto pub = server.Call("GET", "/api/auth/diagnostics", "", false);
  ASSERT_EQ(pub.status, 200) << pub.raw;
  EXPECT_EQ(pub.body["database_reachable"], false);
  // The memory store signs nobody in: the full route stays closed, and its
  // storage section is covered by the handler's own tests.
  EXPECT_EQ(server.Call("GET", "/api/diagnostics", "", false).status, 401);
}

}  // namespace
}  // namespace velmora::testing
