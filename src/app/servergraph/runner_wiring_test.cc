#include "app/servergraph/runner_wiring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "api/environments/binding_aware_environment_provider.h"
#include "api/gateway/gateway_testing.h"
#include "api/serving/execution_targets.h"
#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/log/testing.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "config/config_loader.h"
#include "executionplane/repository.h"

namespace velmora::servergraph {
namespace {

namespace gt = api::gateway_testing;
using namespace std::chrono_literals;

// The local runner's name for its server: one per database file however
// it is spelled, another for another file, the data directory for a server
// without one; never the path itself.
TEST(LocalRunnerServerIDTest, OnePerDatabaseFileOrDataDirectory) {
  base::testing::TempDir dir;
  dir.Write("a/velmora.db", "");
  std::filesystem::create_symlink(dir.File("a"), dir.File("link"));
  auto id = [](std::string driver, std::string db) {
    Config c;
    c.store_driver = std::move(driver);
    c.db_path = std::move(db);
    return LocalRunnerServerID(c);
  };
  const std::string a = id("sqlite", dir.File("a/velmora.db"));
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(id("sqlite", dir.File("link/../a/./velmora.db")), a);
  EXPECT_EQ(id("sqlite", dir.File("link/velmora.db")), a);
  EXPECT_NE(id("sqlite", dir.File("b/velmora.db")), a);
  EXPECT_EQ(a.find(dir.path()), std::string::npos);

  base::testing::ScopedEnv home("HOME", dir.path().c_str());
  base::testing::ScopedEnv env("VELMORA_ENV", "development");
  const std::string memory = id("memory", "");
  EXPECT_EQ(memory.size(), 32u);
  EXPECT_NE(memory, a);
  base::testing::ScopedEnv other_home("HOME", dir.File("a").c_str());
  EXPECT_NE(id("memory", ""), memory);
  base::testing::ScopedEnv no_env("VELMORA_ENV", "");
  EXPECT_EQ(id("memory", ""), "");
}

TEST(RunnerRegistryReadinessWaiterTest, WithoutARegistry) {
  RunnerRegistryReadinessWaiter waiter(nullptr, 1s);
  auto ctx = base::Context::Background();
  auto s = waiter.WaitRunnerReady(ctx, "local");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "runner registry is required");
  EXPECT_FALSE(waiter.RunnerReady(ctx, "local"));
  EXPECT_TRUE(waiter.ResetRunnerConnection(ctx, "local"));
}

// Over a real registry behind a loopback server: a runner is ready only once
// its hello is done, a wait gives up at its time-out or with its context,
// and a reset drops the runner again.
TEST(RunnerRegistryReadinessWaiterTest, ReadyOnlyAfterTheHello) {
  gt::Gateway gw;
  auto ctx = base::Context::Background();

  RunnerRegistryReadinessWaiter short_wait(gw.registry, 200ms);
  auto none = short_wait.WaitRunnerReady(ctx, "local");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "runner \"local\" did not become ready within 200ms");

  auto [cancelled, cancel] = base::Context::WithCancel(ctx);
  cancel();
  RunnerRegistryReadinessWaiter patient(gw.registry, 0ns);  // the 120 s default
  auto ended = patient.WaitRunnerReady(cancelled, "local");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled)) << ended.error().message();

  {
    // Connected, but silent: not ready.
    gt::FakeRunner silent(gw.port(), "local", R"([["sleep", 30]])");
    ASSERT_FALSE(silent.Next("open").is_null());
    EXPECT_FALSE(short_wait.WaitRunnerReady(ctx, "local"));
    EXPECT_FALSE(short_wait.RunnerReady(ctx, "local"));
  }

  gt::FakeRunner runner(gw.port(), "local", gt::AfterReady(R"(["wait_close"])"));
  EXPECT_TRUE(patient.WaitRunnerReady(ctx, "local"));
  EXPECT_TRUE(patient.RunnerReady(ctx, "local"));
  EXPECT_TRUE(patient.ResetRunnerConnection(ctx, "local"));
  EXPECT_FALSE(patient.RunnerReady(ctx, "local"));
  // The runner sees its connection end.
  EXPECT_FALSE(runner.Next("done").is_null());
}

// The queues the diagnostics list: the seven sizes from the streaming
// section (100000 where it says nothing), the eight fixed rows in order,
// and the registry's turn queues bounded by the configured sizes.
TEST(BuildRunnerWiringTest, StreamingSizesAndBufferRegistrations) {
  auto store = std::make_shared<api::MemoryStore>();
  config::SystemConfig sc = config::Defaults();
  sc.streaming = {};
  sc.streaming.workspace_subscriber_buffer = 7;
  sc.streaming.acp_event_buffer_size = 11;
  sc.streaming.jsonrpc_error_buffer = -3;
  sc.acp.debug_buffer_size = 64;
  sc.acp.debug_message_buffer = 32;
  Config config;
  config.port = 1;
  config.bind_address = "127.0.0.1";
  // The hub and the turns are made over the queue list first, as the
  // server makes them.
  const api::StreamingSizes sizes = api::resolveStreamingConfig(&sc.streaming);
  auto buffers = api::NewStreamingBuffers();
  auto hub = api::NewWorkspaceEventHub(
      {.subscriber_buffer_size = sizes.workspace_subscriber, .streaming_buffers = buffers});
  auto turns = std::make_shared<api::ChatTurnManager>(api::ChatTurnManagerOptions{
      .subscriber_buffer_size = sizes.turn_subscriber, .streaming_buffers = buffers});
  auto wired =
      buildRunnerWiring({.config = &config,
                         .system_config = &sc,
                         .store = store,
                         .streaming_buffers = buffers,
                         .hub = hub,
                         .turns = turns,
                         .connect_secret = gt::kSecret,
                         .logger = log::Logger(std::make_shared<log::testing::CaptureHandler>())});
  ASSERT_TRUE(wired) << wired.error().message();
  std::vector<std::tuple<std::string, std::string, int64_t, std::string>> rows;
  for (const auto& r : wired->streaming_buffers->Snapshot()) {
    rows.emplace_back(r.name, r.segment, r.configured_cap, r.policy);
  }
  using Row = std::tuple<std::string, std::string, int64_t, std::string>;
  const std::vector<Row> want = {
      {"workspace_subscriber", "engine_to_frontend", 7, "drop_subscriber"},
      {"turn_subscriber", "engine_to_frontend", 100000, "drop_subscriber"},
      {"acp_event_buffer", "provider_to_runner", 11, "ring_evict"},
      {"jsonrpc_incoming", "provider_to_runner", 100000, "block_backpressure"},
      {"jsonrpc_error", "provider_to_runner", 100000, "drop_droppable"},
      {"workspace_replay_ring", "engine_to_frontend", hub->ReplayBufferSize(), "ring_evict"},
      {"turn_replay_ring", "engine_to_frontend", turns->ReplayBufferSize(), "ring_evict"},
      {"acp_debug_message_ring", "acp_debug", 64, "ring_evict"},
      {"acp_debug_message_buffer", "acp_debug", 32, "ring_evict"},
      {"runner_debug_relay_retained", "acp_debug", 1000, "ring_evict"},
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(wired->execution.mode, "local");
  EXPECT_EQ(wired->execution.execution_provider, wired->local);
  EXPECT_EQ(wired->remote, nullptr);
  // The local runner's provider is the single local one and serves host
  // files; it picks no runner per call, so terminals need no fixing.
  const execprovider::EnvironmentProviderPorts& ports = wired->execution.environment_ports;
  EXPECT_EQ(ports.provider, wired->execution.environment_provider);
  EXPECT_EQ(ports.local, wired->local);
  EXPECT_EQ(ports.host_files, wired->local);
  EXPECT_EQ(ports.terminal_targets, nullptr);
  wired->registry->Close();

  // Without the queue list the wiring is refused before anything is built.
  auto missing = buildRunnerWiring(
      {.config = &config, .system_config = &sc, .store = store, .connect_secret = gt::kSecret});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "RunnerWiring: required member \"streaming_buffers\" is missing");
}

// The cloud mode: every handler's runner operation goes through the
// binding-aware provider over the local and the remote provider. Over the
// memory store it has no resolver, so a session's operation runs locally;
// over the SQLite store it decides by the repository's intents, the turns
// hold the repository's operation leases, and a public URL that cannot
// give the runner gateway's wss URL refuses the start.
TEST(BuildRunnerWiringTest, TheCloudModesEnvironmentProviderAndRecords) {
  api::testing::StoreFixture f;
  auto sqlite = std::shared_ptr<api::Store>(f.store.get(), [](auto*) {});
  auto memory = std::make_shared<api::MemoryStore>();
  const api::StorePorts sqlite_ports = api::SQLiteStorePorts(*f.store);
  const api::StorePorts memory_ports = api::MemoryStorePorts(*memory);
  config::SystemConfig sc = config::Defaults();
  struct Case {
    std::string what;
    std::shared_ptr<api::Store> store;
    const api::StorePorts* ports;
    std::string public_url;
    std::string error;  // empty: built
  };
  const std::vector<Case> cases = {
      {"memory store", memory, &memory_ports, "http://engine.example", ""},
      {"sqlite store", sqlite, &sqlite_ports, "https://engine.example", ""},
      {"sqlite store, wss URL", sqlite, &sqlite_ports, "wss://engine.example/ws", ""},
      {"sqlite store, http URL", sqlite, &sqlite_ports, "http://engine.example",
       "RegisterRoutes: engine websocket URL: VELMORA_ENGINE_PUBLIC_URL scheme must be https or "
       "wss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    config.port = 1;
    config.bind_address = "127.0.0.1";
    config.execution_mode = "e2b";
    config.engine_public_url = c.public_url;
    config.e2b_api_key = "key";
    config.e2b_template_id = "tpl";
    config.e2b_api_base_url = "http://127.0.0.1:9";  // never reached: nothing listens
    // The composition's resolver over the store's records is the
    // execution-plane port itself.
    std::shared_ptr<api::ExecutionTargetResolver> resolver = c.ports->execution_plane;
    auto wired = buildRunnerWiring({.config = &config,
                                    .system_config = &sc,
                                    .store = c.store,
                                    .execution_plane = c.ports->execution_plane,
                                    .streaming_buffers = api::NewStreamingBuffers(),
                                    .target_resolver = resolver,
                                    .connect_secret = gt::kSecret});
    if (!c.error.empty()) {
      ASSERT_FALSE(wired);
      EXPECT_EQ(wired.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(wired) << wired.error().message();
    const ExecutionServices& exec = wired->execution;
    auto provider =
        std::dynamic_pointer_cast<api::BindingAwareEnvironmentProvider>(exec.environment_provider);
    ASSERT_NE(provider, nullptr);
    EXPECT_NE(wired->remote, nullptr);
    EXPECT_EQ(exec.target_resolver, resolver);
    // The picker's abilities come with it as ports; it is no single local
    // runner, so process diagnostics and path hints stay off.
    EXPECT_EQ(exec.environment_ports.provider, exec.environment_provider);
    EXPECT_EQ(exec.environment_ports.host_files, provider);
    EXPECT_EQ(exec.environment_ports.terminal_targets, provider);
    EXPECT_EQ(exec.environment_ports.local, nullptr);
    const execprovider::ExecutionTarget session{.account_id = "acc_1",
                                                .workspace_id = "ws_1",
                                                .workspace_project_id = "wp_1",
                                                .session_id = "ses_1",
                                                .chat_id = "chat_1"};
    auto picked = provider->pick(base::Context::Background(), session);
    if (c.store == memory) {
      EXPECT_EQ(resolver, nullptr);
      EXPECT_EQ(exec.operation_leases, nullptr);
      EXPECT_EQ(exec.target_lookups.chat_intents, nullptr);
      ASSERT_TRUE(picked) << picked.error().message();
      EXPECT_EQ(picked->provider, wired->local.get());
    } else {
      auto repo = sqlite_ports.execution_plane;
      EXPECT_EQ(resolver, repo);
      EXPECT_EQ(exec.operation_leases, repo);
      // The turns' intents and bindings are the same repository's.
      EXPECT_EQ(exec.target_lookups.chat_intents, repo);
      EXPECT_EQ(exec.target_lookups.chat_bindings, repo);
      EXPECT_NE(exec.target_lookups.session_intents, nullptr);
      // No intent for the chat: refused, never run locally in its place.
      ASSERT_FALSE(picked);
      EXPECT_TRUE(base::Is(picked.error(), api::ErrExecutionTargetIntentMissing));
    }
    // A configured resource provider stays the handlers' provider.
    config.resource_environment_provider = execprovider::EnvironmentProviderPortsOf(wired->local);
    wired->registry->Close();
    auto resource = buildRunnerWiring({.config = &config,
                                       .system_config = &sc,
                                       .store = c.store,
                                       .execution_plane = c.ports->execution_plane,
                                       .streaming_buffers = api::NewStreamingBuffers(),
                                       .target_resolver = resolver,
                                       .connect_secret = gt::kSecret});
    ASSERT_TRUE(resource) << resource.error().message();
    EXPECT_EQ(resource->execution.environment_provider, wired->local);
    EXPECT_EQ(resource->execution.environment_ports.host_files, wired->local);
    resource->registry->Close();
  }
}

// The start command of a cloud sandbox, run by a real shell: without a
// runner on PATH it says so and exits 127; with one it announces the path
// and hands over to it with "--acp", its standard error folded into the
// output.
TEST(SandboxRunnerStartCommandTest, FindsTheRunnerOnPathAndHandsOver) {
  base::testing::TempDir bin;
  SandboxRunnerStartCommand cmd = sandboxRunnerStartCommand();
  ASSERT_EQ(cmd.program, "sh");
  auto run = [&](const std::string& path) {
    base::SubprocessOptions o;
    o.argv = {"/bin/sh"};
    o.argv.insert(o.argv.end(), cmd.args.begin(), cmd.args.end());
    o.env = {"PATH=" + path};
    auto r = base::RunCommand(base::Context::Background(), o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : base::CommandResult{};
  };
  base::CommandResult missing = run(bin.path());
  EXPECT_EQ(missing.status.code, 127);
  EXPECT_EQ(missing.out, "velmora-runner not found on PATH\n");

  const std::string runner = bin.Write("velmora-runner", "#!/bin/sh\necho \"args: $*\" >&2\n");
  ASSERT_EQ(::chmod(runner.c_str(), 0755), 0);
  base::CommandResult found = run(bin.path() + ":/usr/bin:/bin");
  EXPECT_EQ(found.status.code, 0);
  EXPECT_EQ(found.out, "velmora-runner bootstrap: starting " + runner + "\nargs: --acp\n");
  EXPECT_EQ(found.err, "");
}

}  // namespace
}  // namespace velmora::servergraph
