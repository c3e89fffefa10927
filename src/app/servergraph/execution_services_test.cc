/*
 * These tests pin down which provider each execution mode selects, which error a bad configuration
 * gives, and when the reconciler's periodic pass starts. The providers have no runner behind them,
 * so results are judged by object identity: a built service must be the very object passed in, or
 * the router made over them. The table test edits copies of two complete option sets, one per
 * mode, and builds each copy. The last test plays the reconciler's part itself, calling the stored
 * error callback to stand for a failed pass.
 */
#include "app/servergraph/execution_services.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log/testing.h"
#include "execprovider/local.h"
#include "execprovider/remote.h"

namespace velmora::servergraph {
namespace {

// A local and a remote provider over no runner at all: the build only
// chooses among them, it never calls one.
struct Providers {
  // The resolver fails on every call, so a test that did reach for a runner would get the error
  // "no runner" instead of a connection.
  std::shared_ptr<execprovider::Local> local = std::make_shared<execprovider::Local>(
      [](std::string_view) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
        return base::Fail(base::Error::New("no runner"));
      });
  std::shared_ptr<execprovider::Remote> remote =
      std::make_shared<execprovider::Remote>(local, nullptr);
  // Same type and arguments as `remote` but a separate object, so a pointer comparison can tell
  // which of the two the build chose.
  std::shared_ptr<execprovider::Remote> routed =
      std::make_shared<execprovider::Remote>(local, nullptr);
};

// Runs no pass of its own: it keeps what it was started with, so the test can read the interval
// and fire the error callback when it likes.
struct Reconciler final : ExecutionReconciler {
  void StartPeriodic(const base::Context&, std::chrono::nanoseconds interval,
                     std::function<void(const base::Error&)> on_error) override {
    started_with = interval;
    on_error_ = std::move(on_error);
  }
  base::Status Shutdown(const base::Context&) override { return base::Ok(); }
  // Empty means not started, which a plain duration could not tell apart from a start with
  // interval zero.
  std::optional<std::chrono::nanoseconds> started_with;
  std::function<void(const base::Error&)> on_error_;
};

TEST(BuildExecutionServicesTest, ModesSettingsAndProviders) {
  Providers p;
  auto reconciler = std::make_shared<Reconciler>();
  // The mode is left empty, so this set also serves as the case for the default mode.
  const ExecutionBuildOptions all_local{
      .local_execution = execprovider::ExecutionProviderPortsOf(p.local),
      .local_environment = p.local,
      .reconciler = reconciler};
  // Carries no reconciler, so the e2b cases expect a null one in the built services.
  ExecutionBuildOptions all_e2b{
      .mode = "e2b",
      .local_execution = execprovider::ExecutionProviderPortsOf(p.local),
      .local_environment = p.local,
      .remote_execution = execprovider::ExecutionProviderPortsOf(p.remote),
      .remote_environment = p.remote,
      .engine_public_url = "https://engine.example",
      .e2b_api_key = "key",
      .e2b_template_id = "tpl"};
  // Takes the options by value, so an edit changes only that case's copy and the shared base sets
  // stay complete for the next case.
  auto with = [](ExecutionBuildOptions o, auto edit) {
    edit(o);
    return o;
  };

  // What a successful build chose.
  enum class Env { kLocal, kRemote, kRouted };
  struct Case {
    std::string name;
    ExecutionBuildOptions options;
    // When this is set, the fields after it are not read, so the failing cases leave them at their
    // defaults.
    std::string want_error;  // empty: success
    std::string want_mode;
    bool want_router = false;
    Env want_env = Env::kLocal;
  } cases[] = {
      {"empty mode is local", all_local, "", "local"},
      {"blank mode is local", with(all_local, [](auto& o) { o.mode = " \t"; }), "", "local"},
      {"local in capitals between blanks", with(all_local, [](auto& o) { o.mode = "  LoCaL "; }),
       "", "local"},
      {"e2b in capitals between blanks", with(all_e2b, [](auto& o) { o.mode = "  E2B \n"; }), "",
       "e2b", true, Env::kRemote},
      {"unknown mode keeps the value as given",
       with(all_local, [](auto& o) { o.mode = " Docker "; }),
       "unsupported VELMORA_EXECUTION_MODE \" Docker \""},
      {"local without an execution provider",
       with(all_local, [](auto& o) { o.local_execution = {}; }), "execution provider is required"},
      {"local without any environment provider",
       with(all_local, [](auto& o) { o.local_environment = nullptr; }),
       "environment provider is required"},
      {"local with only a routed environment provider",
       with(all_local,
            [&](auto& o) {
              // Either environment provider satisfies local mode, so removing the local one is an
              // error only when no routed one takes its place.
              o.local_environment = nullptr;
              o.routed_environment = p.routed;
            }),
       "", "local", false, Env::kRouted},
      {"local prefers the routed environment provider",
       with(all_local, [&](auto& o) { o.routed_environment = p.routed; }), "", "local", false,
       Env::kRouted},
      {"e2b with all three settings missing reports only the engine URL",
       with(all_e2b,
            [](auto& o) {
              // All three count as missing, the key because a single space trims to nothing.
              // Expecting only the URL message proves that the first failed check ends the build.
              o.engine_public_url = "";
              o.e2b_api_key = " ";
              o.e2b_template_id = "";
            }),
       "VELMORA_ENGINE_PUBLIC_URL is required when VELMORA_EXECUTION_MODE=e2b"},
      {"e2b with a blank API key",
       with(all_e2b,
            [](auto& o) {
              // The template id is blank as well, so getting the key's message shows that the key
              // is checked before the template.
              o.e2b_api_key = "  ";
              o.e2b_template_id = "";
            }),
       "VELMORA_E2B_API_KEY is required when VELMORA_EXECUTION_MODE=e2b"},
      {"e2b with a blank template id", with(all_e2b, [](auto& o) { o.e2b_template_id = "\t"; }),
       "VELMORA_E2B_TEMPLATE_ID is required when VELMORA_EXECUTION_MODE=e2b"},
      {"settings are checked before the providers",
       with(all_e2b,
            [](auto& o) {
              // Two faults at once: the template message must win over "execution provider is
              // required", which fixes the order of settings before providers.
              o.e2b_template_id = "";
              o.remote_execution = {};
            }),
       "VELMORA_E2B_TEMPLATE_ID is required when VELMORA_EXECUTION_MODE=e2b"},
      {"e2b without the remote execution provider",
       with(all_e2b, [](auto& o) { o.remote_execution = {}; }), "execution provider is required"},
      {"e2b without the local execution provider",
       with(all_e2b, [](auto& o) { o.local_execution = {}; }), "execution provider is required"},
      {"e2b without the remote environment provider",
       with(all_e2b, [](auto& o) { o.remote_environment = nullptr; }),
       "environment provider is required"},
      {"e2b prefers the routed environment provider",
       with(all_e2b, [&](auto& o) { o.routed_environment = p.routed; }), "", "e2b", true,
       Env::kRouted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = BuildExecutionServices(c.options);
    if (!c.want_error.empty()) {
      // The assertion comes before error() is read. A failed ASSERT leaves the whole test, so the
      // cases after it do not run.
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->mode, c.want_mode);
    EXPECT_EQ(built->local_provider, p.local);
    // The reconciler passes through untouched in both modes, whether it is set or null.
    EXPECT_EQ(built->reconciler, c.options.reconciler);
    // Remote and Local pointers do not convert to each other, so one branch is cast to the shared
    // interface and the others then convert to it.
    const execprovider::EnvironmentProvider* want_env =
        c.want_env == Env::kRouted ? p.routed.get()
        : c.want_env == Env::kRemote
            ? static_cast<execprovider::EnvironmentProvider*>(p.remote.get())
            : p.local.get();
    EXPECT_EQ(built->environment_provider.get(), want_env);
    // The turn code's steering and release are those of the chosen
    // provider: the router's, or the local provider's own.
    const execprovider::ExecutionProviderPorts& ports = built->execution_ports;
    EXPECT_EQ(ports.provider, built->execution_provider);
    if (c.want_router) {
      // Checked first because the lines below compare against the router, and a null one could
      // match other null members.
      ASSERT_NE(built->router, nullptr);
      EXPECT_EQ(built->execution_provider, built->router);
      EXPECT_EQ(built->remote_provider, p.remote);
      EXPECT_EQ(ports.steering, built->router);
      EXPECT_EQ(ports.delivery, built->router);
    } else {
      EXPECT_EQ(built->router, nullptr);
      EXPECT_EQ(built->remote_provider, nullptr);
      EXPECT_EQ(built->execution_provider, p.local);
      EXPECT_EQ(ports.steering, p.local);
      EXPECT_EQ(ports.delivery, p.local);
    }
  }
}

// The router of the cloud mode sends a target by what it names: one with an
// environment to the remote provider (which, without a resolver, refuses),
// the local runner's to the local provider.
TEST(BuildExecutionServicesTest, TheCloudRouterChoosesByTarget) {
  Providers p;
  // No local environment provider is given: e2b mode builds with the remote one alone.
  auto built =
      BuildExecutionServices({.mode = "e2b",
                              .local_execution = execprovider::ExecutionProviderPortsOf(p.local),
                              .remote_execution = execprovider::ExecutionProviderPortsOf(p.remote),
                              .remote_environment = p.remote,
                              .engine_public_url = "https://engine.example",
                              .e2b_api_key = "key",
                              .e2b_template_id = "tpl"});
  ASSERT_TRUE(built) << built.error().message();
  // Compares addresses: ForTarget only picks a provider, so no runner is needed here.
  EXPECT_EQ(&built->router->ForTarget({.environment_id = "env_1"}), p.remote.get());
  EXPECT_EQ(&built->router->ForTarget({.runner_id = "local"}), p.local.get());
}

// A negative interval leaves the periodic pass off; zero hands the choice
// to the reconciler; a failed pass is a warning, never a stop.
TEST(StartExecutionReconciliationTest, IntervalRulesAndFailedPasses) {
  // One capture serves every start below, so its records add up over the whole loop.
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  const log::Logger logger(capture);
  // The interval is valid here, so the refusal comes from the null reconciler alone.
  EXPECT_FALSE(startExecutionReconciliation(nullptr, std::chrono::seconds(5), logger));
  // The last pair spells out its types because seconds would deduce a different pair type, and the
  // list needs one type throughout.
  for (auto [interval, started] :
       {std::pair{std::chrono::nanoseconds(-1), false},
        std::pair{std::chrono::nanoseconds(0), true},
        std::pair<std::chrono::nanoseconds, bool>{std::chrono::seconds(45), true}}) {
    // A fresh reconciler for each interval, so an earlier start cannot show up in `started_with`.
    auto r = std::make_shared<Reconciler>();
    EXPECT_EQ(startExecutionReconciliation(r, interval, logger), started);
    EXPECT_EQ(r->started_with.has_value(), started);
    if (started) {
      // Zero must arrive as zero, since replacing it with a default is left to the reconciler.
      EXPECT_EQ(*r->started_with, interval);
      // Called after the start function has returned, so the callback has to remain usable beyond
      // that call.
      r->on_error_(base::Error::New("sandbox API 503"));
    }
  }
  auto records = capture->Records();
  // One warning each from intervals 0 and 45 s; the null reconciler and the interval of -1 ns add
  // none.
  ASSERT_EQ(records.size(), 2u);
  for (const auto& rec : records) {
    EXPECT_EQ(rec.level, log::Level::kWarn);
    EXPECT_EQ(rec.message, "execution environment reconciliation failed");
    EXPECT_EQ(log::testing::Attr(rec, "error")->error().message(), "sandbox API 503");
  }
}

}  // namespace
}  // namespace velmora::servergraph
