#include "app/servergraph/composition_root.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/environments/binding_aware_environment_provider.h"
#include "api/serving/workflow_store.h"
#include "api/signin/configured_identity.h"
#include "api/store/ids.h"
#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "app/servergraph/serve_command.h"
#include "app/servergraph/server.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/log/testing.h"
#include "base/task.h"
#include "base/testing.h"
#include "config/config_loader.h"
#include "execprovider/interfaces.h"
#include "execprovider/local.h"
#include "executionplane/repository.h"
#include "runnerproto/steering.h"
#include "storage/auth_repository.h"
#include "storage/runtime_scope_testing.h"

namespace velmora::servergraph {
namespace {

namespace si = velmora::api;

using base::testing::Exchange;

std::string Request(const std::string& method, const std::string& path,
                    const std::string& token = "") {
  std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
         "Connection: close\r\nContent-Length: 0\r\n\r\n";
}

TEST(RoutesServerTest, TableServedOverLoopback) {
  api::testing::StoreFixture f;
  f.AddAccount("a");
  f.AddWorkspace("ws_a", "Alpha", "2025-03-01T09:00:00Z", "acct_a");
  f.AddMember("ws_a", "acct_a", "user_a");
  auto& db = f.store->Database();
  storage::AuthRepository auth(db.db(), db.rdb());
  auto session = auth.CreateAuthSession(f.ctx, "user_a", "acct_a", "github", "sub_a", "web", "",
                                        si::NowUTCString());
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});

  Config config;
  config.logger = log::Logger(std::make_shared<log::testing::CaptureHandler>());
  config.system_config = config::Defaults();
  config.store = store;
  config.store_ports = api::SQLiteStorePorts(*f.store);
  config.request_identity_resolver = api::NewConfiguredRequestIdentityResolver(
      config.store_ports.auth_repositories, "local", "test");
  auto server = NewServer(config);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto port = (*server)->Start(base::Context::Background(), 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();

  struct Case {
    std::string method, path, token;
    std::string want_status_line, want_body;
  } cases[] = {
      {"GET", "/api/status", "", "HTTP/1.1 200", "{\"status\":\"ok\",\"version\":\"dev\","},
      {"GET", "/api/chats", "", "HTTP/1.1 401", "{\"error\":\"authentication required\"}\n"},
      {"GET", "/api/chats", session->refresh_token, "HTTP/1.1 200", "[]\n"},
      {"GET", "/api/acp/custom-agents", session->refresh_token, "HTTP/1.1 200", "[]\n"},
      {"GET", "/api/acp/providers/claude-acp/update-check", session->refresh_token, "HTTP/1.1 200",
       "{\"provider\":\"claude-acp\","},
      // A workspace route behind its access check; without an environment
      // service the managed sandbox is not offered.
      {"GET", "/api/workspaces/ws_a/sandbox-modes", session->refresh_token, "HTTP/1.1 200",
       "{\"default_mode\":\"local\",\"default_preference\":\"ask\",\"current_mode\":\"local\","},
      // The public diagnostics answer without sign-in.
      {"GET", "/api/auth/diagnostics", "", "HTTP/1.1 200", "{\"generated_at\":\""},
      // A relay without its outside address sends nothing and says so.
      {"GET", "/api/releases/changelog", "", "HTTP/1.1 502",
       "{\"error\":\"failed to fetch changelog index\"}\n"},
      {"GET", "/api/startup-state", session->refresh_token, "HTTP/1.1 200",
       "{\"workspaces\":[{\"id\":\"ws_a\","},
      // Sign-in is wired: a browser refresh without a trusted origin is refused.
      {"POST", "/api/auth/session/refresh", "", "HTTP/1.1 403",
       "{\"error\":\"auth origin rejected\"}"},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(*port, Request(c.method, c.path, c.token));
    EXPECT_EQ(reply.rfind(c.want_status_line, 0), 0u) << c.path << ":\n" << reply;
    auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(body + 4, c.want_body.size()), c.want_body) << c.path;
  }
  EXPECT_TRUE((*server)->Shutdown().has_value());
}

// The first runner operation through the provider the root exposes starts
// the real runner child, which dials into the server's own gateway route
// with the stored secret; the cleanup stops the child before the registry.
void LocalRunnerChildDialsIntoTheServersOwnGateway(const std::string& bind_address) {
  api::testing::StoreFixture f;
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  base::testing::ScopedEnv bin("VELMORA_RUNNER_BIN",
                               (std::string(VELMORA_BIN_DIR) + "/velmora-runner").c_str());
  // The runner's record of its child processes goes here, not in the user's cache.
  base::testing::TempDir runner_cache;
  base::testing::ScopedEnv cache_env("XDG_CACHE_HOME", runner_cache.path().c_str());
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  auto listened = http::Server::Listen(bind_address, 0, http::ServerOptions{});
  ASSERT_TRUE(listened) << listened.error().message();
  std::unique_ptr<http::Server> http_server = std::move(*listened);

  Config config;
  config.logger = log::Logger(capture);
  config.system_config = config::Defaults();
  config.store = store;
  config.store_ports = api::SQLiteStorePorts(*f.store);
  config.bind_address = bind_address;
  config.port = http_server->port();
  config.bound_address = http_server->bound_address();
  http::Router router;
  auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
  ASSERT_TRUE(composed) << composed.error().message();
  http_server->Serve(composed->handler);
  ASSERT_NE(composed->environment_provider, nullptr);
  auto* local_env =
      dynamic_cast<execprovider::LocalEnvironmentProvider*>(composed->environment_provider.get());
  ASSERT_NE(local_env, nullptr);
  EXPECT_TRUE(local_env->IsSingleRunnerLocal());
  // The turn code steers through the port composed beside the provider.
  const execprovider::ExecutionProviderPorts& exec_ports =
      composed->graph.execution.execution_ports;
  EXPECT_EQ(exec_ports.provider, composed->execution_provider);
  EXPECT_NE(exec_ports.delivery, nullptr);
  const auto& steering = exec_ports.steering;
  ASSERT_NE(steering, nullptr);

  // The streaming queues are listed for the diagnostics, and the response
  // streams are cancelled by the cleanup.
  ASSERT_NE(composed->streaming_buffers, nullptr);
  std::string buffer_names;
  for (const auto& row : composed->streaming_buffers->Snapshot()) buffer_names += row.name + ",";
  EXPECT_NE(buffer_names.find("workspace_subscriber,"), std::string::npos) << buffer_names;
  EXPECT_NE(buffer_names.find("workspace_replay_ring,"), std::string::npos) << buffer_names;
  EXPECT_NE(buffer_names.find("jsonrpc_error,"), std::string::npos) << buffer_names;
  ASSERT_NE(composed->streams, nullptr);
  bool stream_cancelled = false;
  composed->streams->Register({.id = "s1", .cancel = [&] { stream_cancelled = true; }});

  runnerproto::TurnSteerRequest req{.chat_id = "chat_1",
                                    .turn_id = "turn_1",
                                    .process_id = "proc_1",
                                    .attempt_id = "att_1",
                                    .prompt = "hello"};
  execprovider::TurnSteerResult r = steering->SteerTurn(base::Context::Background(), {}, req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.receipt, runnerproto::SteeringReceipt(req, "not_consumed", "execution_mismatch"));

  auto named = [&](std::string_view message) {
    std::vector<log::Record> out;
    for (const auto& rec : capture->Records()) {
      if (rec.message == message) out.push_back(rec);
    }
    return out;
  };
  // The supervisor logs the spawn after the child has started, so under load
  // the child can connect (and the steer return) before that line is written.
  auto spawned = named("execprovider: spawned runner child");
  for (auto until =
           std::chrono::steady_clock::now() + base::testing::Scaled(std::chrono::seconds(5));
       spawned.empty() && std::chrono::steady_clock::now() < until;
       spawned = named("execprovider: spawned runner child")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(spawned.size(), 1u);
  auto ready = named("runner endpoint: runner ready");
  ASSERT_EQ(ready.size(), 1u);
  const log::Value* runner_id = log::testing::Attr(ready[0], "runner_id");
  ASSERT_NE(runner_id, nullptr);
  EXPECT_EQ(runner_id->string(), "local");
  pid_t pid = static_cast<pid_t>(log::testing::Attr(spawned[0], "runner_pid")->int64());

  (void)http_server->Shutdown(std::chrono::seconds(1));
  composed->cleanup();
  EXPECT_TRUE(stream_cancelled);
  // Stopped by the supervisor, not lost with its connection.
  EXPECT_EQ(named("execprovider: runner child stopped").size(), 1u);
  EXPECT_TRUE(named("execprovider: runner child exited; sweeping orphans then restarting").empty());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));  // reaped
  // Nothing of its group is left either.
  errno = 0;
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(RoutesServerTest, TheLocalRunnerChildDialsIntoTheServersOwnGateway) {
  LocalRunnerChildDialsIntoTheServersOwnGateway("127.0.0.1");
}

// A server bound to the IPv6 loopback only: its child dials the bracketed
// bound address, not 127.0.0.1, where nothing listens.
TEST(RoutesServerTest, TheLocalRunnerChildReachesAServerBoundToTheIPv6Loopback) {
  LocalRunnerChildDialsIntoTheServersOwnGateway("::1");
}

size_t ThreadCount() { return base::testing::ThreadNames().size(); }

// The names of the threads, for a failure message.
std::string ThreadNames() {
  std::string out;
  for (const std::string& name : base::testing::ThreadNames()) out += name + " ";
  return out;
}

// A joined thread may linger in the kernel's list for a moment after the
// join returns; wait for the count to settle rather than assume it has.
size_t ThreadCountSettledAt(size_t want) {
  size_t n = ThreadCount();
  for (int i = 0; i < 500 && n != want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadCount();
  }
  return n;
}

using base::testing::TempDir;

// The root's worktree watch service resolves sessions through the store,
// publishes on the hub, and is closed by the cleanup.
TEST(RoutesServerTest, TheWorktreeWatchServiceIsWiredAndClosedAtCleanup) {
  api::testing::StoreFixture f;
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  f.AddWorkspace("ws_a", "A", "2025-03-01T09:00:00Z");
  f.AddProject("wsp_a", "ws_a", f.MakeDir("a"));
  f.Exec(
      "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
      "workspace_project_id, session_kind, worktree_path) VALUES ('sess_a', 'ws_a', 'S', "
      "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', 'wsp_a', 'default', '')");
  Config config;
  config.logger = log::Logger();
  config.system_config = config::Defaults();
  config.store = store;
  config.store_ports = api::SQLiteStorePorts(*f.store);
  http::Router router;
  auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
  ASSERT_TRUE(composed) << composed.error().message();
  ASSERT_NE(composed->worktree_watch, nullptr);
  auto sub = composed->graph.events.workspace->AttachLatest("ws_a");
  ASSERT_TRUE(sub);

  worktreewatch::RuntimeHolder& holder = *composed->worktree_watch;
  ASSERT_TRUE(holder.HoldRuntime(base::Context::Background(), "ws_a", "turn_1", "sess_a"));
  auto snap = composed->worktree_watch->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].worktree_path, f.dir.string() + "/files/a");
  EXPECT_EQ(snap[0].state, "watching");
  auto ev = (*sub)->events->TryReceive();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->type, "workspace.watch.started");

  composed->cleanup();
  EXPECT_TRUE(composed->worktree_watch->Snapshot().empty());
}

// A start and a stop of the real server, over the SQLite store the root
// creates (with its audit logger) and the hub's maintenance pass, join every
// thread they started: the connection threads, the context watcher, the
// maintenance task, the audit worker and the store's pools.
TEST(ServerGraphTest, StartAndStopLeaveNoThreadBehind) {
  TempDir dir;
  // The process-wide deadline timer of contexts starts with the first
  // deadline and lives as long as the process; it is base's, not the graph's.
  (void)base::Context::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  const size_t before = ThreadCount();
  {
    auto cap = std::make_shared<log::testing::CaptureHandler>();
    std::atomic<int> flushed{0};
    Config config;
    config.logger = log::Logger(cap);
    config.system_config = config::Defaults();
    config.store_driver = "sqlite";
    config.db_path = dir.File("velmora.db");
    auto server = NewCommandServer({.config = config,
                                    .identity_display_name = "test",
                                    .flush_error_reports = [&] { flushed.fetch_add(1); }});
    ASSERT_TRUE(server) << server.error().message();
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto port = (*server)->Start(ctx, 0);
    ASSERT_TRUE(port) << port.error().message();
    EXPECT_THAT(Exchange(*port, Request("GET", "/api/status")),
                ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_GT(ThreadCount(), before);
    EXPECT_TRUE((*server)->Shutdown());
    EXPECT_EQ(flushed.load(), 1);
    cancel();
    server->reset();
    EXPECT_EQ(flushed.load(), 1);  // the cleanup ran once
    for (const log::Record& r : cap->Records()) {
      EXPECT_NE(r.message, "server graph cleanup failed") << r.message;
    }
  }
  EXPECT_EQ(ThreadCountSettledAt(before), before) << ThreadNames();
}

// What the command registered on the lifecycle is released even when the
// server never starts: a port that is taken fails the start, and destroying
// the server still closes the store and delivers the reports.
TEST(ServerGraphTest, FailedStartStillReleasesTheCommandsResources) {
  TempDir dir;
  Config blocker_config;
  blocker_config.logger = log::Logger(std::make_shared<log::testing::CaptureHandler>());
  blocker_config.system_config = config::Defaults();
  blocker_config.store_driver = "memory";
  auto blocker = NewServer(blocker_config);
  ASSERT_TRUE(blocker);
  auto taken = (*blocker)->Start(base::Context::Background(), 0);
  ASSERT_TRUE(taken);

  std::atomic<int> flushed{0};
  Config config = blocker_config;
  config.store_driver = "sqlite";
  config.db_path = dir.File("velmora.db");
  auto server =
      NewCommandServer({.config = config, .flush_error_reports = [&] { flushed.fetch_add(1); }});
  ASSERT_TRUE(server) << server.error().message();
  auto port = (*server)->Start(base::Context::Background(), *taken);
  ASSERT_FALSE(port);
  EXPECT_EQ(flushed.load(), 0);
  server->reset();
  EXPECT_EQ(flushed.load(), 1);
  EXPECT_TRUE((*blocker)->Shutdown());
}

// A start-up fault after the store was made releases it with the rest: the
// root's own store is closed by the same cleanup, never left open.
TEST(ServerGraphTest, UnknownStoreDriverEndsTheStartWithTheRootsMessage) {
  Config config;
  config.logger = log::Logger(std::make_shared<log::testing::CaptureHandler>());
  config.system_config = config::Defaults();
  config.store_driver = "redis";
  auto server = NewServer(config);
  ASSERT_TRUE(server);
  auto port = (*server)->Start(base::Context::Background(), 0);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(),
            "RegisterRoutes: failed to create store (driver=redis, path=): unknown store driver: "
            "redis (valid: memory, sqlite) \u2014 caller must construct cfg.Store explicitly to "
            "handle this error");
  EXPECT_EQ((*server)->state(), ServerState::kStopped);
}

// A configuration for ComposeServer alone: no listener, no runner child.
// The ports are those of the store's driver (none for the memory store).
Config RootConfig(std::shared_ptr<api::Store> store, api::StorePorts ports = {}) {
  Config config;
  config.logger = log::Logger(std::make_shared<log::testing::CaptureHandler>());
  config.system_config = config::Defaults();
  config.store = std::move(store);
  config.store_ports = std::move(ports);
  config.bind_address = "127.0.0.1";
  config.port = 1;
  config.attachment_artifacts_path = "/nonexistent/attachments";
  return config;
}

// In the default local mode a chat can still choose local execution: the
// environment routes keep the store's execution-plane records, record the
// chat's intent and list the project's (no) materialization operations.
TEST(RoutesServerTest, TheEnvironmentRoutesAnswerInTheLocalMode) {
  api::testing::StoreFixture f;
  const auto scope = storage::testing::SeedRuntimeScope(f.db(), "l");
  auto& db = f.store->Database();
  storage::AuthRepository auth(db.db(), db.rdb());
  auto session = auth.CreateAuthSession(f.ctx, scope.user_id, scope.account_id, "github", "sub_l",
                                        "web", "", si::NowUTCString());
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  const api::StorePorts ports = api::SQLiteStorePorts(*f.store);
  Config config = RootConfig(store, ports);
  config.request_identity_resolver = api::NewConfiguredRequestIdentityResolver(
      config.store_ports.auth_repositories, "local", "test");
  auto server = NewServer(config);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto port = (*server)->Start(base::Context::Background(), 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();

  const std::string project =
      "/api/workspaces/" + scope.workspace_id + "/projects/" + scope.project_id;
  const std::string body = R"({"mode":"local","session_id":")" + scope.session_id +
                           R"(","chat_id":")" + scope.chat_id + R"("})";
  std::string chosen =
      Exchange(*port, "POST " + project + "/execution-environment HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Authorization: Bearer " + session->refresh_token +
                          "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(chosen.rfind("HTTP/1.1 200", 0), 0u) << chosen;
  EXPECT_NE(chosen.find(R"({"environment_id":"","runner_id":"local","workspace_id":")" +
                        scope.workspace_id + R"(","workspace_project_id":")" + scope.project_id +
                        R"(","status":"ready"})"),
            std::string::npos)
      << chosen;
  auto repo = ports.execution_plane;
  auto intent =
      repo->GetExecutionTargetIntentForChat(f.ctx, scope.account_id, scope.workspace_id,
                                            scope.project_id, scope.session_id, scope.chat_id);
  ASSERT_TRUE(intent) << intent.error().message();
  EXPECT_EQ(intent->target_kind, "local");

  std::string ops = Exchange(
      *port, Request("GET", project + "/materialization-operations", session->refresh_token));
  EXPECT_EQ(ops.rfind("HTTP/1.1 200", 0), 0u) << ops;
  EXPECT_NE(ops.find("\r\n\r\n{\"operations\":[]}"), std::string::npos) << ops;
  EXPECT_TRUE((*server)->Shutdown().has_value());
}

// The real root's route table and cleanup steps per configuration.
TEST(ComposeServerTest, RoutesAndCleanupStepsPerConfiguration) {
  api::testing::StoreFixture f;
  auto sqlite = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  auto memory = std::make_shared<api::MemoryStore>();
  // The terminal relay's sockets go first: they are ours, not the HTTP
  // server's, and their readers must end before the runners go.
  const std::vector<std::string> sqlite_steps = {
      "terminal sockets",     "active turns",         "runner supervisor",
      "runner registry",      "acp catalog",          "streams",
      "workspace queue",      "diagnostics",          "scheduler",
      "execution reconciler", "llm registry refresh", "audit logger"};
  // The memory store keeps no scheduling tables and no audit log.
  const std::vector<std::string> memory_steps = {"terminal sockets",     "active turns",
                                                 "runner supervisor",    "runner registry",
                                                 "acp catalog",          "streams",
                                                 "workspace queue",      "diagnostics",
                                                 "execution reconciler", "llm registry refresh"};
  const api::StorePorts sqlite_ports = api::SQLiteStorePorts(*f.store);
  const api::StorePorts memory_ports = api::MemoryStorePorts(*memory);
  struct Case {
    std::string name;
    std::shared_ptr<api::Store> store;
    const api::StorePorts* ports;
    bool web;
    std::string surface;
    size_t want_routes;
    std::vector<std::string> want_steps;
  } cases[] = {
      {"sqlite api", sqlite, &sqlite_ports, false, "", 218, sqlite_steps},
      {"sqlite web", sqlite, &sqlite_ports, true, "", 219, sqlite_steps},
      {"memory web", memory, &memory_ports, true, "", 177, memory_steps},
      {"desktop web", sqlite, &sqlite_ports, true, "desktop_internal_server", 199, sqlite_steps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = RootConfig(c.store, *c.ports);
    config.serve_frontend = c.web;
    config.deployment_surface = c.surface;
    http::Router router;
    auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
    ASSERT_TRUE(composed) << composed.error().message();
    EXPECT_EQ(composed->routes_registered, c.want_routes);
    EXPECT_EQ(composed->graph.lifecycle->StepNames(), c.want_steps);
    EXPECT_TRUE(composed->graph.lifecycle->RuntimeEnabled());
    EXPECT_EQ(composed->graph.control.scheduler != nullptr, c.store == sqlite);
    EXPECT_EQ(composed->graph.runtime.turns, composed->turns);
    EXPECT_EQ(composed->graph.execution.mode, "local");
    EXPECT_EQ(composed->attachment_artifacts_path, "/nonexistent/attachments");
    // The cleanup ends the running turns and the scheduler.
    auto turn = composed->turns->StartTurn("chat_1", "ws_1", "llm", "p");
    ASSERT_TRUE(turn) << turn.error().message();
    composed->cleanup();
    EXPECT_TRUE(composed->graph.lifecycle->Cleaned());
    EXPECT_EQ((*turn)->Status(), api::kChatTurnCancelled);
    if (composed->graph.control.scheduler) {
      EXPECT_TRUE(composed->graph.control.scheduler->Closed());
    }
  }
}

// A workflow store given in the configuration is the one the workflow
// routes, tools and chats use, over either store; without one the memory
// store has no workflow routes at all.
TEST(ComposeServerTest, AWorkflowStoreGivenInTheConfigurationIsTheServers) {
  api::testing::StoreFixture own, other;
  auto sqlite = std::shared_ptr<api::Store>(own.store.get(), [](auto*) {});
  auto memory = std::make_shared<api::MemoryStore>();
  workflows::WorkflowStorePorts configured =
      api::WorkflowStorePortsFor(api::SQLiteStorePorts(*other.store).workflows);
  ASSERT_TRUE(configured.artifacts && configured.drafts && configured.instance_configs);
  struct Case {
    std::string name;
    std::shared_ptr<api::Store> store;
    api::StorePorts ports;
    workflows::WorkflowStorePorts workflows;
    int list_status;  // GET /api/workflows without a sign-in
  } cases[] = {
      {"memory without one", memory, api::MemoryStorePorts(*memory), {}, 404},
      {"memory with one", memory, api::MemoryStorePorts(*memory), configured, 401},
      {"sqlite with one", sqlite, api::SQLiteStorePorts(*own.store), configured, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = RootConfig(c.store, c.ports);
    config.workflow_store = c.workflows;
    http::Router router;
    auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
    ASSERT_TRUE(composed) << composed.error().message();
    EXPECT_EQ(composed->graph.features.workflow_ports.artifacts, c.workflows.artifacts);
    EXPECT_EQ(composed->graph.features.workflow_ports.drafts, c.workflows.drafts);
    EXPECT_EQ(composed->graph.features.workflow_ports.instance_configs,
              c.workflows.instance_configs);
    EXPECT_EQ(composed->graph.features.workflow_store, c.workflows.artifacts != nullptr);
    http::Request r;
    r.method = "GET";
    r.path = r.raw_path = r.target = "/api/workflows";
    http::RecordingResponseWriter w;
    router.AsHandler()(w, r);
    EXPECT_EQ(w.status(), c.list_status) << w.body();
    composed->cleanup();
  }
}

// The cloud mode over the memory store: the turns are routed between the
// local and the remote provider; without the execution plane's records
// there is no environment service and no reconciler, no target resolver,
// and every runner operation of a session runs locally.
TEST(RegisterRoutesTest, TheCloudModeWithoutTheExecutionPlanesRecords) {
  Config config = RootConfig(std::make_shared<api::MemoryStore>());
  config.execution_mode = " E2B ";
  config.engine_public_url = "https://engine.example";
  config.e2b_api_key = "key";
  config.e2b_template_id = "tpl";
  http::Router router;
  auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
  ASSERT_TRUE(composed) << composed.error().message();
  const ExecutionServices& exec = composed->graph.execution;
  EXPECT_EQ(exec.mode, "e2b");
  ASSERT_NE(exec.router, nullptr);
  EXPECT_EQ(composed->execution_provider, exec.router);
  EXPECT_EQ(exec.execution_ports.steering, exec.router);
  EXPECT_EQ(exec.execution_ports.delivery, exec.router);
  EXPECT_NE(exec.remote_provider, nullptr);
  EXPECT_EQ(exec.environment_service, nullptr);
  EXPECT_EQ(exec.reconciler, nullptr);
  EXPECT_EQ(exec.target_resolver, nullptr);
  EXPECT_EQ(exec.operation_leases, nullptr);
  auto routed =
      std::dynamic_pointer_cast<api::BindingAwareEnvironmentProvider>(exec.environment_provider);
  ASSERT_NE(routed, nullptr);
  auto picked = routed->pick(base::Context::Background(), {.account_id = "acc_1",
                                                           .workspace_id = "ws_1",
                                                           .workspace_project_id = "wp_1",
                                                           .session_id = "ses_1",
                                                           .chat_id = "chat_1"});
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(picked->target.runner_id, "local");
  composed->cleanup();

  // The desktop application's server stays on its local runner.
  config.deployment_surface = "desktop_internal_server";
  http::Router desktop_router;
  auto desktop = ComposeServer(desktop_router, std::chrono::system_clock::now(), config);
  ASSERT_TRUE(desktop) << desktop.error().message();
  EXPECT_EQ(desktop->graph.execution.mode, "local");
  EXPECT_EQ(desktop->graph.execution.router, nullptr);
  EXPECT_EQ(desktop->graph.execution.remote_provider, nullptr);
  desktop->cleanup();
}

// The cloud mode over the SQLite store: the repository resolves the
// targets and keeps the turns' operation leases, the handlers' provider
// decides by its intents, and an http public URL refuses the start.
TEST(RegisterRoutesTest, TheCloudModeOverTheExecutionPlanesRecords) {
  api::testing::StoreFixture f;
  auto sqlite = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  const api::StorePorts ports = api::SQLiteStorePorts(*f.store);
  auto repo = ports.execution_plane;
  Config config = RootConfig(sqlite, ports);
  config.execution_mode = "e2b";
  config.engine_public_url = "https://engine.example";
  config.e2b_api_key = "key";
  config.e2b_template_id = "tpl";
  // Without the service's address the backend refuses the start.
  {
    Config no_url = config;
    no_url.lifecycle = std::make_shared<Lifecycle>();
    http::Router r;
    auto refused = ComposeServer(r, std::chrono::system_clock::now(), no_url);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("RegisterRoutes: e2b backend: "))
        << refused.error().message();
  }
  config.e2b_api_base_url = "http://127.0.0.1:9";  // nothing listens: each pass just fails
  http::Router router;
  auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
  ASSERT_TRUE(composed) << composed.error().message();
  const ExecutionServices& exec = composed->graph.execution;
  EXPECT_NE(exec.sandbox_backend, nullptr);
  EXPECT_EQ(exec.target_resolver, repo);
  EXPECT_EQ(exec.operation_leases, repo);
  // The reconciler runs over the same records and stops with the cleanup.
  EXPECT_NE(exec.reconciler, nullptr);
  // The environment service creates and resumes environments over them.
  EXPECT_NE(exec.environment_service, nullptr);
  // The materializer clones only the project's bound GitHub source: without
  // a binding it refuses before anything is recorded.
  ASSERT_NE(exec.workspace_materializer, nullptr);
  {
    const base::Context ctx = base::Context::Background();
    f.AddWorkspace("ws_m", "m", "2025-03-01T09:00:00Z");
    f.AddProject("wp_m", "ws_m", f.MakeDir("m"));
    const auto now = std::chrono::system_clock::now();
    const executionplane::EnvironmentInstance env{.id = "env_m",
                                                  .account_id = "acc_m",
                                                  .workspace_id = "ws_m",
                                                  .workspace_project_id = "wp_m",
                                                  .provider = "e2b",
                                                  .template_id = "tpl",
                                                  .sandbox_id = "sb_m",
                                                  .runner_id = "runner_m",
                                                  .status = "starting",
                                                  .created_at = now,
                                                  .updated_at = now,
                                                  .lease_expires_at = now + std::chrono::hours(1)};
    auto stored = repo->UpsertEnvironment(ctx, env);
    ASSERT_TRUE(stored) << stored.error().message();
    execprovider::Local nobody(
        [](std::string_view id) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
          return base::Fail(base::Errorf("no runner connected for id \"{}\"", id));
        });
    auto done = exec.workspace_materializer->Materialize(ctx, env,
                                                         {.id = "wp_m",
                                                          .workspace_id = "ws_m",
                                                          .path = "https://git.example.com/o/r.git",
                                                          .kind = "git_repo",
                                                          .can_git = true},
                                                         &nobody);
    ASSERT_FALSE(done);
    EXPECT_TRUE(base::Is(done.error(), api::ErrProjectSourceBindingNotFound))
        << done.error().message();
    auto ops = repo->ListMaterializationOperations(
        ctx, {.account_id = "acc_m", .workspace_id = "ws_m", .workspace_project_id = "wp_m"});
    ASSERT_TRUE(ops) << ops.error().message();
    EXPECT_TRUE(ops->empty());
  }
  auto routed =
      std::dynamic_pointer_cast<api::BindingAwareEnvironmentProvider>(exec.environment_provider);
  ASSERT_NE(routed, nullptr);
  auto refused = routed->pick(base::Context::Background(), {.account_id = "acc_1",
                                                            .workspace_id = "ws_1",
                                                            .workspace_project_id = "wp_1",
                                                            .session_id = "ses_1",
                                                            .chat_id = "chat_1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "execution target intent is missing");
  composed->cleanup();

  config.engine_public_url = "http://engine.example";
  config.lifecycle = std::make_shared<Lifecycle>();
  http::Router http_router;
  auto plain = ComposeServer(http_router, std::chrono::system_clock::now(), config);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "RegisterRoutes: engine websocket URL: VELMORA_ENGINE_PUBLIC_URL scheme must be https "
            "or wss");
  EXPECT_TRUE(config.lifecycle->Cleaned());
}

// Without a data directory or a database path, a server on a given store
// keeps attachments in a private directory of its own, which goes again
// with the server when nothing was stored in it.
TEST(ComposeServerTest, APrivateAttachmentDirectoryLivesAsLongAsTheServer) {
  TempDir tmp;
  base::testing::ScopedEnvVars env({{"VELMORA_ENV", std::nullopt}, {"TMPDIR", tmp.path()}});
  for (bool keep_a_file : {false, true}) {
    Config config = RootConfig(std::make_shared<api::MemoryStore>());
    config.attachment_artifacts_path = "";
    http::Router router;
    auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
    ASSERT_TRUE(composed) << composed.error().message();
    const std::filesystem::path dir = composed->attachment_artifacts_path;
    EXPECT_EQ(dir.parent_path(), std::filesystem::path(tmp.path()));
    ASSERT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
    if (keep_a_file) std::ofstream(dir / "a.png") << "png";
    composed->cleanup();
    EXPECT_EQ(std::filesystem::exists(dir), keep_a_file);
  }
}

// A store that fails the secret reads the root needs.
class FailingStore : public api::MemoryStore {
 public:
  bool fail_mcp_secret = false;
  bool fail_runner_secret = false;
  base::Result<std::string> GetOrCreateMCPSigningSecret(const base::Context& ctx) override {
    if (fail_mcp_secret) return base::Fail(base::Error::New("settings table locked"));
    return api::MemoryStore::GetOrCreateMCPSigningSecret(ctx);
  }
  base::Result<std::string> GetOrCreateRunnerConnectSecret(const base::Context& ctx) override {
    if (fail_runner_secret) return base::Fail(base::Error::New("disk I/O error"));
    return api::MemoryStore::GetOrCreateRunnerConnectSecret(ctx);
  }
};

// Each start-up fault ends ComposeServer with its message, and what was
// built before it is released by the same cleanup: the given lifecycle is
// cleaned and its steps ran.
TEST(ComposeServerTest, StartUpFaultsAbortWithTheirMessages) {
  struct Case {
    std::string name;
    std::function<void(FailingStore&, Config&)> setup;
    std::string want;
  } cases[] = {
      {"MCP signing secret", [](FailingStore& s, Config&) { s.fail_mcp_secret = true; },
       "RegisterRoutes: resolve MCP signing secret: settings table locked"},
      {"runner connect secret", [](FailingStore& s, Config&) { s.fail_runner_secret = true; },
       "RegisterRoutes: failed to resolve runner connect secret: disk I/O error"},
      {"unknown execution mode", [](FailingStore&, Config& c) { c.execution_mode = "docker"; },
       "RegisterRoutes: execution services: unsupported VELMORA_EXECUTION_MODE \"docker\""},
      {"cloud mode without its settings",
       [](FailingStore&, Config& c) {
         c.execution_mode = "e2b";
         c.e2b_template_id = "tpl";
       },
       "RegisterRoutes: execution services: VELMORA_ENGINE_PUBLIC_URL is required when "
       "VELMORA_EXECUTION_MODE=e2b"},
      {"cloud mode without a template",
       [](FailingStore&, Config& c) {
         c.execution_mode = "e2b";
         c.engine_public_url = "https://engine.example";
         c.e2b_api_key = "key";
       },
       "RegisterRoutes: execution services: VELMORA_E2B_TEMPLATE_ID is required when "
       "VELMORA_EXECUTION_MODE=e2b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FailingStore>();
    Config config = RootConfig(store);
    c.setup(*store, config);
    config.lifecycle = std::make_shared<Lifecycle>();
    bool released = false;
    config.lifecycle->RegisterCleanup(kPhaseProcess, "command", [&](const base::Context&) {
      released = true;
      return base::Ok();
    });
    http::Router router;
    auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
    ASSERT_FALSE(composed);
    EXPECT_EQ(composed.error().message(), c.want);
    EXPECT_TRUE(config.lifecycle->Cleaned());
    EXPECT_TRUE(released);
  }
}

// A step that never returns (a runner that ignores SIGTERM, a reconciler
// waiting on its loop) cannot hold the shutdown: at the overall deadline it
// is logged at WARN by name and left behind, and the root's later steps
// still run.
TEST(ComposeServerTest, AStuckStepIsLeftBehindAndTheLaterStepsStillRun) {
  api::testing::StoreFixture f;
  auto store = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  Config config = RootConfig(store, api::SQLiteStorePorts(*f.store));
  config.logger = log::Logger(capture);
  config.lifecycle = std::make_shared<Lifecycle>(
      LifecycleOptions{.logger = log::Logger(capture), .deadline = std::chrono::milliseconds(200)});
  std::atomic<bool> release{false};
  config.lifecycle->RegisterCleanup(kPhaseProviders, "stuck runner", [&](const base::Context&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return base::Ok();
  });
  http::Router router;
  auto composed = ComposeServer(router, std::chrono::system_clock::now(), config);
  ASSERT_TRUE(composed) << composed.error().message();
  auto turn = composed->turns->StartTurn("chat_1", "ws_1", "llm", "p");
  ASSERT_TRUE(turn);

  composed->cleanup();
  std::vector<std::string> left_behind;
  bool failure_logged = false;
  for (const log::Record& r : capture->Records()) {
    if (r.message == "cleanup step did not finish before the deadline, leaving it behind") {
      EXPECT_EQ(r.level, log::Level::kWarn);
      left_behind.push_back(log::testing::Attr(r, "step")->string());
    }
    if (r.message == "server graph cleanup failed") {
      failure_logged = true;
      EXPECT_EQ(log::testing::Attr(r, "error")->error().message(),
                "stuck runner cleanup: context deadline exceeded");
    }
  }
  EXPECT_EQ(left_behind, std::vector<std::string>{"stuck runner"});
  EXPECT_TRUE(failure_logged);
  // The steps before and after it ran.
  EXPECT_EQ((*turn)->Status(), api::kChatTurnCancelled);
  EXPECT_TRUE(composed->graph.control.scheduler->Closed());

  release = true;
  EXPECT_EQ(base::JoinLeftBehindTasks(), 1u);
}

TEST(CleanupDeadlineFromEnvTest, WholeSecondsElseTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds want;
  } cases[] = {
      {std::nullopt, std::chrono::seconds(30)},  {"", std::chrono::seconds(30)},
      {" 5 ", std::chrono::seconds(5)},          {"120", std::chrono::seconds(120)},
      {"0", std::chrono::seconds(30)},           {"-4", std::chrono::seconds(30)},
      {"1.5", std::chrono::seconds(30)},         {"10s", std::chrono::seconds(30)},
      {"99999999999", std::chrono::seconds(30)},
  };
  for (const Case& c : cases) {
    base::testing::ScopedEnvVars env(
        {{kCleanupDeadlineEnv, c.value}, {kTurnCancelGraceEnv, c.value}});
    EXPECT_EQ(CleanupDeadlineFromEnv(), c.want) << c.value.value_or("<unset>");
    // The turn's grace reads alike, with zero (the reply handler's default)
    // where the deadline falls back to its 30 s.
    const std::chrono::nanoseconds grace =
        c.want == kDefaultCleanupDeadline ? std::chrono::nanoseconds(0) : c.want;
    EXPECT_EQ(TurnCancelGraceFromEnv(), grace) << c.value.value_or("<unset>");
    // The queue's cap reads the same numbers as a count.
    base::testing::ScopedEnvVars cap({{kQueueMaxItemsEnv, c.value}});
    EXPECT_EQ(QueueMaxItemsFromEnv(),
              static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(grace).count()))
        << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velmora::servergraph
