// The real `velmora api` on each store driver, one route of each area that
// is handed a port of the driver in use: the diagnostics (the database
// service and the execution-plane records), the workflows (the workflow
// store), the steering of review comments (the comment steering store), a
// chat's execution environment and the workspace diagnostics commands (the
// execution-plane records), the audit, usage and scheduler routes (their
// repositories and read models), the local-activity view, the stored
// permission grants (also read by the authorizer), the runtime payloads, the
// sign-in (its auth repositories and bootstrap) and the creation of a
// sub-thread (the thread topology). Over SQLite every one of them answers
// from its port; over memory, which serves none of these ports, the
// features are left out as the route table and the handlers leave them out.
#include <gtest/gtest.h>

#include <string>

#include "tests/integration/api_server_testing.h"

namespace velmora::testing {
namespace {

using Json = nlohmann::json;

TEST(StoreDriverPortsTest, EachAreaAnswersFromThePortsOfTheDriverInUse) {
  struct Driver {
    const char* name;
    std::vector<std::string> args;
    bool database_ports;
  } drivers[] = {
      {"sqlite", {"--store-driver", "sqlite"}, true},
      {"memory", {"--store-driver", "memory"}, false},
  };
  for (const Driver& d : drivers) {
    SCOPED_TRACE(d.name);
    ApiServer server;
    ASSERT_TRUE(server.Start(std::string("velmora-ports-") + d.name, {.args = d.args}));

    // Diagnostics: the public snapshot reaches the database through the
    // database port only.
    auto pub = server.Call("GET", "/api/auth/diagnostics", "", false);
    ASSERT_EQ(pub.status, 200) << pub.raw;
    EXPECT_EQ(pub.body["database_reachable"], d.database_ports);

    // Rows that exist only over their port: without it the route is left
    // out (404) instead of asking for a sign-in.
    for (const char* path :
         {"/api/workflows", "/api/workspaces/ws_none/audit", "/api/v1/usage/chat/chat_none",
          "/api/workspaces/ws_none/scheduler/diagnostics", "/api/workspaces/ws_none/permissions"}) {
      EXPECT_EQ(server.Call("GET", path, "", false).status, d.database_ports ? 401 : 404) << path;
    }

    if (!d.database_ports) {
      // The memory store signs nobody in: the signed routes stay closed.
      EXPECT_EQ(server.Call("GET", "/api/diagnostics", "", false).status, 401);
      // --- sign-in: without the auth repositories there are no login
      // sessions to open, and without the bootstrap's ports it answers zeros.
      auto start =
          server.Call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop", "", false);
      EXPECT_EQ(start.status, 503) << start.raw;
      auto boot = server.Call("GET", "/api/auth/bootstrap", "", false);
      ASSERT_EQ(boot.status, 200) << boot.raw;
      EXPECT_EQ(boot.body["local_data_claim_state"], "none_found") << boot.raw;
      EXPECT_EQ(boot.body["local_data_inventory"]["workspace_count"], 0) << boot.raw;
      continue;
    }
    ASSERT_TRUE(server.SignIn());
    const ChatIDs ids = server.MakeChat();
    ASSERT_FALSE(ids.chat_id.empty());

    // --- sign-in: the session token resolves through the auth repositories,
    // and the bootstrap reads the user and the counts through its ports.
    auto boot = server.Call("GET", "/api/auth/bootstrap");
    ASSERT_EQ(boot.status, 200) << boot.raw;
    EXPECT_EQ(boot.body["auth_state"], "authenticated") << boot.raw;
    EXPECT_TRUE(boot.body.contains("user")) << boot.raw;
    EXPECT_GE(boot.body["local_data_inventory"]["workspace_count"], 1) << boot.raw;
    EXPECT_GE(boot.body["workspace_access"]["accessible_workspace_count"], 1) << boot.raw;

    // The full snapshot's storage comes through the database port.
    auto full = server.Call("GET", "/api/diagnostics");
    ASSERT_EQ(full.status, 200) << full.raw;
    EXPECT_EQ(full.body["storage"]["available"], true) << full.body["storage"].dump();
    EXPECT_EQ(full.body["remote_environments"]["count"], 0);

    // Each signed route answers from its port.
    for (const std::string& path :
         {std::string("/api/workflows"), "/api/workspaces/" + ids.workspace_id + "/audit",
          "/api/v1/usage/chat/" + ids.chat_id,
          "/api/workspaces/" + ids.workspace_id +
              "/scheduler/diagnostics?workspace_project_id=" + ids.project_id,
          std::string("/api/telemetry/legacy-activity"),
          "/api/chats/" + ids.chat_id + "/permissions"}) {
      auto got = server.Call("GET", path);
      EXPECT_EQ(got.status, 200) << path << "\n" << got.raw;
    }

    // A stored grant is found by the route guard through the authorizer's
    // port, and the payload route looks the reference up (404) instead of
    // answering that payload storage is unavailable (503).
    auto grant = server.Call("POST", "/api/workspaces/" + ids.workspace_id + "/permissions",
                             R"({"tool_kind":"read","decision":"allow"})");
    ASSERT_EQ(grant.status, 201) << grant.raw;
    auto read = server.Call("GET", "/api/permissions/" + grant.body["id"].get<std::string>());
    EXPECT_EQ(read.status, 200) << read.raw;
    EXPECT_EQ(read.body, grant.body);
    auto payload = server.Call("GET", "/api/runtime/payloads/ref_none");
    EXPECT_EQ(payload.status, 404) << payload.raw;
    EXPECT_EQ(payload.error(), "payload not found");

    // Steering review comments: the comment steering store looks the
    // comments up (404) instead of answering that delivery is unavailable.
    auto steer = server.Call("POST", "/api/chats/" + ids.chat_id + "/turns/turn_none/steer",
                             Json{{"prompt", "look"},
                                  {"process_id", "proc_1"},
                                  {"idempotency_key", "key_1"},
                                  {"review_comment_ids", {"rc_none"}}}
                                 .dump());
    EXPECT_EQ(steer.status, 404) << steer.raw;
    EXPECT_EQ(steer.error(), "review comment not found");

    // A chat's execution environment is recorded in the execution-plane
    // records.
    const std::string project =
        "/api/workspaces/" + ids.workspace_id + "/projects/" + ids.project_id;
    auto chosen = server.Call(
        "POST", project + "/execution-environment",
        Json{{"mode", "local"}, {"session_id", ids.session_id}, {"chat_id", ids.chat_id}}.dump());
    EXPECT_EQ(chosen.status, 200) << chosen.raw;
    EXPECT_EQ(chosen.body["runner_id"], "local") << chosen.raw;

    // A diagnostics command on an explicit environment is resolved through
    // the same records: an unknown one is not found, not refused unresolved.
    auto command =
        server.Call("POST", "/api/workspaces/" + ids.workspace_id + "/diagnostics/commands",
                    Json{{"command", "ls"},
                         {"workspace_project_id", ids.project_id},
                         {"session_id", ids.session_id},
                         {"environment_id", "env_missing"}}
                        .dump());
    EXPECT_EQ(command.status, 404) << command.raw;
    EXPECT_EQ(command.error(), "execution environment not found");

    // A sub-thread is created through the thread topology port, not
    // refused as a store without one refuses it.
    auto sub = server.Call("POST", "/api/chats/" + ids.chat_id + "/subthreads",
                           Json{{"workspace_project_id", ids.project_id},
                                {"relation_kind", "subthread"},
                                {"title", "Side"},
                                {"provider_type", "llm"},
                                {"provider_name", "anthropic"}}
                               .dump());
    EXPECT_EQ(sub.status, 201) << sub.raw;
    server.Stop();
  }
}

}  // namespace
}  // namespace velmora::testing
