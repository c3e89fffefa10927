// The real `velmora api` composed on each store driver, one route of every
// area of the API: over SQLite each answers for a signed-in developer with
// a workspace, session and chat of their own; over memory, which signs
// nobody in, the public routes answer, the signed ones refuse the anonymous
// caller, and the rows the driver does not serve are left out. On either
// driver no route fails inside the server or stops it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/api_server_testing.h"

namespace velmora::testing {
namespace {

struct AreaRoute {
  const char* area;
  const char* method;
  // {ws}, {session}, {chat} and {project} stand for the caller's own.
  const char* path;
  int sqlite_status;
  int memory_status;
};

std::string Expand(std::string path, const ChatIDs& ids) {
  const std::pair<const char*, const std::string*> names[] = {{"{ws}", &ids.workspace_id},
                                                              {"{session}", &ids.session_id},
                                                              {"{chat}", &ids.chat_id},
                                                              {"{project}", &ids.project_id}};
  for (const auto& [name, value] : names) {
    for (size_t at = path.find(name); at != std::string::npos; at = path.find(name)) {
      path.replace(at, std::string(name).size(), *value);
    }
  }
  return path;
}

TEST(StoreDriverCompositionTest, OneRouteOfEveryAreaAnswersOnEachDriver) {
  const AreaRoute routes[] = {
      {"route table", "GET", "/api/status", 200, 200},
      {"signin", "GET", "/api/auth/bootstrap", 200, 200},
      {"workspaces", "GET", "/api/workspaces/{ws}", 200, 401},
      {"workspaces", "GET", "/api/sessions/{session}", 200, 401},
      {"workspaces", "GET", "/api/startup-state", 200, 401},
      {"queue", "GET", "/api/workspaces/{ws}/queue/items", 200, 401},
      {"chats", "GET", "/api/chats/{chat}", 200, 401},
      {"chats", "GET", "/api/chats/{chat}/thread-tree", 200, 401},
      {"turns", "GET", "/api/chats/{chat}/turns/active", 200, 401},
      {"tools", "GET", "/api/workspaces/{ws}/permissions/pending", 200, 404},
      {"agents", "GET", "/api/system/agents", 200, 401},
      {"providers", "GET", "/api/providers", 200, 401},
      {"activity", "GET", "/api/workspaces/{ws}/activity", 200, 401},
      {"skills", "GET", "/api/workspaces/{ws}/skills/installed?session_id={session}", 200, 401},
      {"files", "GET", "/api/v1/files/capabilities?workspace_id={ws}&session_id={session}", 200,
       401},
      {"git", "GET", "/api/workspaces/{ws}/git/status?session_id={session}", 200, 401},
      {"workflows", "GET", "/api/workspaces/{ws}/workflow-designer/workflows", 200, 401},
      {"workflows", "GET", "/api/workflows", 200, 404},
      {"sources", "GET", "/api/source-connections", 200, 401},
      {"relays", "GET", "/api/runner-bridges", 200, 401},
      {"environments", "GET", "/api/workspaces/{ws}/sandbox-modes", 200, 401},
      {"diagnostics", "GET", "/api/diagnostics", 200, 401},
      {"diagnostics", "GET", "/api/auth/diagnostics", 200, 200},
      {"store", "GET", "/api/config", 200, 401},
      {"terminal", "POST", "/api/terminal/kill", 400, 401},
      {"gateway", "GET", "/internal/runner/connect", 400, 400},
  };
  struct Driver {
    const char* name;
    bool signs_in;
  } drivers[] = {{"sqlite", true}, {"memory", false}};
  for (const Driver& d : drivers) {
    SCOPED_TRACE(d.name);
    ApiServer server;
    ASSERT_TRUE(
        server.Start(std::string("velmora-areas-") + d.name, {.args = {"--store-driver", d.name}}));
    ChatIDs ids{.workspace_id = "ws_none",
                .project_id = "wp_none",
                .session_id = "ses_none",
                .chat_id = "chat_none"};
    if (d.signs_in) {
      ASSERT_TRUE(server.SignIn());
      ids = server.MakeChat();
      ASSERT_FALSE(ids.chat_id.empty());
    }
    for (const AreaRoute& r : routes) {
      const std::string path = Expand(r.path, ids);
      auto got =
          server.Call(r.method, path, std::string(r.method) == "POST" ? "{}" : "", d.signs_in);
      EXPECT_EQ(got.status, d.signs_in ? r.sqlite_status : r.memory_status)
          << r.area << ": " << r.method << " " << path << "\n"
          << got.raw;
      EXPECT_LT(got.status, 500) << r.area << ": " << path;
    }
    // Still serving after every area answered.
    EXPECT_EQ(server.Call("GET", "/api/status", "", false).status, 200);
    server.Stop();
  }
}

// The memory driver's crash trial: killed outright, it leaves nothing behind
// (no database file, no journal) and comes back as a fresh, empty store.
TEST(StoreDriverCompositionTest, AKilledMemoryServerComesBackEmptyAndWroteNoDatabase) {
  const ApiServer::Options memory{.args = {"--store-driver", "memory"}};
  ApiServer server;
  ASSERT_TRUE(server.Start("velmora-memory-kill", memory));
  ASSERT_EQ(server.Call("GET", "/api/auth/bootstrap", "", false).status, 200);
  ASSERT_EQ(::kill(server.pid(), SIGKILL), 0);
  ASSERT_TRUE(server.Restart(memory));

  auto boot = server.Call("GET", "/api/auth/bootstrap", "", false);
  ASSERT_EQ(boot.status, 200) << boot.raw;
  EXPECT_EQ(boot.body["local_data_inventory"]["workspace_count"], 0) << boot.raw;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(server.home())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.ends_with(".db") || name.ends_with("-wal") || name.ends_with("-shm") ||
                 name.ends_with("-journal"))
        << entry.path();
  }
  server.Stop();
}

}  // namespace
}  // namespace velmora::testing
