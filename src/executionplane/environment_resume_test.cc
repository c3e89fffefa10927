// Ensure and resume against the sandbox service's loopback fake (run as a
// process, reached through the real backend) and a real repository. The
// runner gateway is an in-test port: it admits a runner's dial exactly as the
// gateway does, through the repository's admission check, so a revoked token
// really keeps a runner out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "executionplane/e2b/backend.h"
#include "executionplane/e2b/fake_service_testing.h"
#include "executionplane/environment_service.h"
#include "executionplane/repository_testing.h"
#include "storage/executionplane/sqlite_repository.h"

namespace velmora::executionplane {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TimePoint WallNow() { return std::chrono::system_clock::now(); }

// The runner gateway and its registry, as far as the service sees them. A
// runner is started with a token; while it is alive it dials again after a
// lost connection with that token, and a refused token ends it.
class GatewayPort final : public RunnerReadinessWaiter,
                          public RunnerReadinessChecker,
                          public RunnerConnectionResetter {
 public:
  explicit GatewayPort(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  // A runner process that exists and holds `token`; `connected` when its
  // connection is registered right now.
  void Runner(const std::string& id, const std::string& token, bool connected) {
    std::lock_guard l(mu_);
    runners_[id] = {.token = token, .alive = true, .connected = connected};
  }
  void KillRunner(const std::string& id) {
    std::lock_guard l(mu_);
    runners_[id].alive = runners_[id].connected = false;
  }
  void Disconnect(const std::string& id) {
    std::lock_guard l(mu_);
    runners_[id].connected = false;
  }
  // Holds every wait until Open(); Waiting() tells when one is held.
  void Gate() {
    std::lock_guard l(mu_);
    gated_ = true;
  }
  void Open() {
    std::lock_guard l(mu_);
    gated_ = false;
    cv_.notify_all();
  }
  bool Waiting() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return waiting_ > 0; });
  }

  base::Status WaitRunnerReady(const base::Context& ctx, const std::string& id) override {
    std::unique_lock l(mu_);
    ++waits_;
    if (auto d = ctx.Deadline()) deadlines_.push_back(*d - std::chrono::steady_clock::now());
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return !gated_ || ctx.Done(); });
    --waiting_;
    if (ctx.Done()) return ctx.Err();
    State& r = runners_[id];
    if (r.connected) return base::Ok();
    if (!r.alive) return base::Fail(base::Errorf("runner {} did not become ready", id));
    // The runner dials again; the gateway checks its admission first.
    if (auto rec = repo_->AuthenticateRunnerAdmission(ctx, id, r.token, {}); !rec) {
      r.alive = false;  // a refused runner shuts down
      return base::Fail(base::Errorf("runner {} did not become ready", id));
    }
    ++dials_;
    VM_RETURN_IF_ERROR(repo_->MarkRunnerHelloAccepted(ctx, id, capabilities, WallNow()));
    r.connected = true;
    return base::Ok();
  }
  bool RunnerReady(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    return runners_[id].connected;
  }
  base::Status ResetRunnerConnection(const base::Context&, const std::string& id) override {
    std::lock_guard l(mu_);
    ++resets_;
    runners_[id].connected = false;
    return base::Ok();
  }

  int resets() {
    std::lock_guard l(mu_);
    return resets_;
  }
  int dials() {
    std::lock_guard l(mu_);
    return dials_;
  }
  std::vector<std::chrono::steady_clock::duration> deadlines() {
    std::lock_guard l(mu_);
    return deadlines_;
  }

  std::vector<std::string> capabilities = {"fs.read", "project.materialize"};

 private:
  struct State {
    std::string token;
    bool alive = false;
    bool connected = false;
  };
  std::shared_ptr<Repository> repo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, State> runners_;
  bool gated_ = false;
  int waiting_ = 0, waits_ = 0, resets_ = 0, dials_ = 0;
  std::vector<std::chrono::steady_clock::duration> deadlines_;
};

// The real backend, with a runner started through it handed to the gateway
// port, and two answers the fake cannot give: a connect without a lease and
// a listed status of the test's choosing.
class ObservedBackend final : public SandboxBackend {
 public:
  ObservedBackend(std::shared_ptr<SandboxBackend> inner, GatewayPort* gateway)
      : inner_(std::move(inner)), gateway_(gateway) {}

  base::Result<SandboxInstance> Connect(const base::Context& ctx, const std::string& id) override {
    auto sb = inner_->Connect(ctx, id);
    if (sb && drop_connect_lease) sb->lease_expires_at = {};
    return sb;
  }
  base::Result<SandboxInstance> Create(const base::Context& ctx,
                                       const CreateSandboxRequest& req) override {
    return inner_->Create(ctx, req);
  }
  base::Result<SandboxInstance> ExtendLease(const base::Context& ctx, const std::string& id,
                                            std::chrono::nanoseconds d) override {
    return inner_->ExtendLease(ctx, id, d);
  }
  base::Status Kill(const base::Context& ctx, const std::string& id) override {
    return inner_->Kill(ctx, id);
  }
  base::Result<std::vector<SandboxInstance>> List(const base::Context& ctx,
                                                  const SandboxListFilter& f) override {
    auto listed = inner_->List(ctx, f);
    if (listed && listed_status) {
      for (auto& sb : *listed) sb.status = *listed_status;
    }
    return listed;
  }
  base::Status Pause(const base::Context& ctx, const std::string& id) override {
    return inner_->Pause(ctx, id);
  }
  base::Status Resume(const base::Context& ctx, const std::string& id) override {
    return inner_->Resume(ctx, id);
  }
  base::Result<CommandHandle> RunBackground(const base::Context& ctx, const std::string& id,
                                            const BackgroundCommandRequest& req) override {
    auto h = inner_->RunBackground(ctx, id, req);
    if (h) {
      const auto& env = req.environment;
      gateway_->Runner(env.at("VELMORA_RUNNER_ID"), env.at("VELMORA_RUNNER_TOKEN"), false);
      std::lock_guard l(mu_);
      started.push_back(req);
    }
    return h;
  }

  bool drop_connect_lease = false;
  std::optional<std::string> listed_status;
  std::mutex mu_;
  std::vector<BackgroundCommandRequest> started;

 private:
  std::shared_ptr<SandboxBackend> inner_;
  GatewayPort* gateway_;
};

class EnvironmentResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    auto b = e2b::NewBackend({.api_key = "test",
                              .api_base_url = fake_.ControlURL(),
                              .template_id = "base",
                              .default_timeout = 10min});
    ASSERT_TRUE(b) << b.error().message();
    backend_ = std::make_shared<ObservedBackend>(*b, gateway_.get());
    service_ = NewService(/*runner_command=*/{"sleep", "60"});
  }

  std::shared_ptr<EnvironmentService> NewService(std::vector<std::string> runner_command) {
    return std::make_shared<EnvironmentService>(EnvironmentServiceOptions{
        .repository = repo_,
        .admissions = repo_,
        .admission_revoker = repo_,
        .backend = backend_,
        .runners = gateway_,
        .readiness_checker = gateway_,
        .connection_resetter = gateway_,
        .progress =
            [this](const base::Context& ctx, const EnvironmentPreparationEvent& e) {
              std::lock_guard l(events_mu_);
              events_.push_back(e);
              // What the row said when the resume began.
              if (e.stage == "sandbox_resume" && e.state == "running") {
                auto env = repo_->GetEnvironment(ctx, e.environment_id);
                if (env) at_resume_start_.push_back(env->status + "/" + env->failure_code);
              }
            },
        .runner_command = std::move(runner_command),
        .engine_websocket_url = "wss://engine.test/internal/runner/connect",
        // Keeps the process start's observation short.
        .command_timeout = 300ms});
  }

  struct Seeded {
    EnvironmentInstance env;
    std::string token;  // the runner's admission
  };

  // A sandbox at the fake and an environment of wp_1 on it with its runner
  // connected, bootstrapped and holding an admission.
  Seeded Seed(std::string_view status = "ready", std::string_view runner_status = "connected",
              std::string runner_id = "runner_1") {
    Seeded out;
    auto sb = backend_->Create(f_.ctx, {.workspace_project_id = "wp_1"});
    EXPECT_TRUE(sb) << sb.error().message();
    if (!sb) return out;
    const TimePoint now = WallNow();
    EnvironmentInstance env = f_.ReadyEnvironment("env_" + runner_id, runner_id);
    env.sandbox_id = sb->id;
    env.template_id = "base";
    env.status = std::string(status);
    env.created_at = env.updated_at = env.materialized_at = now;
    env.lease_expires_at = sb->lease_expires_at;
    RunnerInstance runner = f_.ConnectedRunner(env);
    runner.status = std::string(runner_status);
    runner.connected_at = runner.hello_accepted_at = runner.bootstrap_ready_at = now;
    runner.lease_expires_at = env.lease_expires_at;
    f_.Put(env, runner);
    auto grant = repo_->MintRunnerAdmission(
        f_.ctx, {.account_id = env.account_id,
                 .workspace_id = env.workspace_id,
                 .workspace_project_id = env.workspace_project_id,
                 .environment_id = env.id,
                 .runner_id = runner_id,
                 .sandbox_id = env.sandbox_id,
                 .lease_expires_at = env.lease_expires_at,
                 .replacement_policy = "replace_disconnected_same_environment"});
    EXPECT_TRUE(grant) << grant.error().message();
    out.token = grant ? grant->token : "";
    gateway_->Runner(runner_id, out.token, runner_status == "connected");
    out.env = *repo_->GetEnvironment(f_.ctx, env.id);
    return out;
  }

  ResumeEnvironmentRequest Req(const EnvironmentInstance& env) const {
    return {.environment_id = " " + env.id + " ", .session_id = " ses_1 ", .chat_id = "chat_1"};
  }
  EnvironmentInstance Stored(const std::string& id) { return *repo_->GetEnvironment(f_.ctx, id); }
  RunnerInstance StoredRunner(const std::string& id) { return *repo_->GetRunner(f_.ctx, id); }

  // The control requests other than the listing, as "METHOD path".
  std::vector<std::string> ControlCalls(size_t skip = 0) {
    std::vector<std::string> out;
    auto all = fake_.Requests();
    for (size_t i = skip; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r.value("listener", "") != "control") continue;
      out.push_back(r.value("method", "") + " " + r.value("path", ""));
    }
    return out;
  }
  size_t RequestCount() { return fake_.Requests().size(); }

  // "stage state reason" of every event, in order.
  std::vector<std::string> Events() {
    std::lock_guard l(events_mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      out.push_back(e.stage + " " + e.state + (e.reason.empty() ? "" : " " + e.reason));
    }
    return out;
  }

  bool SandboxPausedAtFake(const std::string& id) {
    auto c = fake_.RequestsTo("POST", "/sandboxes/" + id + "/pause");
    return !c.empty();
  }

  e2b::testing::FakeE2BService fake_;
  testing::RepositoryFixture f_;
  // Over the fixture's database with the wall clock, as the fake's leases are.
  std::shared_ptr<Repository> repo_ = std::make_shared<SQLiteRepository>(f_.tdb.db(), f_.tdb.rdb());
  std::shared_ptr<GatewayPort> gateway_ = std::make_shared<GatewayPort>(repo_);
  std::shared_ptr<ObservedBackend> backend_;
  std::shared_ptr<EnvironmentService> service_;
  std::mutex events_mu_;
  std::vector<EnvironmentPreparationEvent> events_;
  std::vector<std::string> at_resume_start_;
};

TEST_F(EnvironmentResumeTest, RefusesWhatIsNotConfiguredOrNotNamed) {
  auto seeded = Seed();
  EnvironmentService bare(EnvironmentServiceOptions{.repository = repo_});
  auto no_backend = bare.EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
  ASSERT_FALSE(no_backend);
  EXPECT_TRUE(no_backend.error().SameAs(ErrEnvironmentServiceNotConfigured));
  EnvironmentService no_waiter(EnvironmentServiceOptions{.repository = repo_, .backend = backend_});
  auto resumed = no_waiter.ResumeEnvironmentForChat(f_.ctx, Req(seeded.env));
  ASSERT_FALSE(resumed);
  EXPECT_TRUE(resumed.error().SameAs(ErrEnvironmentServiceNotConfigured));

  for (auto op : {&EnvironmentService::EnsureEnvironmentReadyForChat,
                  &EnvironmentService::ResumeEnvironmentForChat}) {
    auto blank = ((*service_).*op)(f_.ctx, {.environment_id = " \t"});
    ASSERT_FALSE(blank);
    EXPECT_TRUE(blank.error().SameAs(ErrTargetSelectorIncomplete));
    auto missing = ((*service_).*op)(f_.ctx, {.environment_id = "env_nope"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), ErrEnvironmentNotFound)) << missing.error().message();
  }
}

// Environments that an ensure or a resume must leave alone.
TEST_F(EnvironmentResumeTest, StatusesThatCannotServeATurnChangeNothing) {
  struct Row {
    std::string status, runner_status;
    bool resume;  // else ensure
    const base::Error* want;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"starting", "connected", false, &ErrEnvironmentNotReady, ""},
      {"resuming", "connected", false, &ErrEnvironmentNotReady, ""},
      {"stopping", "connecting", false, &ErrEnvironmentNotReady, ""},
      {"stopped", "failed", false, &ErrEnvironmentNotReady, ""},
      {"failed", "failed", false, &ErrEnvironmentNotReady, ""},
      {"orphaned", "connected", false, &ErrEnvironmentNotReady, ""},
      // A disconnected runner sends the ensure to the resume, which refuses.
      {"starting", "disconnected", false, &ErrEnvironmentNotPaused, "status is \"starting\""},
      {"orphaned", "disconnected", false, &ErrEnvironmentNotPaused, "status is \"orphaned\""},
      {"ready", "connected", true, &ErrEnvironmentNotPaused, "status is \"ready\""},
      {"failed", "disconnected", true, &ErrEnvironmentNotPaused, "status is \"failed\""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status + "/" + row.runner_status + (row.resume ? " resume" : " ensure"));
    auto seeded = Seed(row.status, row.runner_status, "runner_" + std::to_string(n++));
    const RunnerInstance runner_before = StoredRunner(seeded.env.runner_id);
    const size_t before = RequestCount();
    auto got = row.resume ? service_->ResumeEnvironmentForChat(f_.ctx, Req(seeded.env))
                          : service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *row.want)) << got.error().message();
    EXPECT_THAT(got.error().message(), HasSubstr(row.message));
    EXPECT_EQ(Stored(seeded.env.id), seeded.env);
    EXPECT_EQ(StoredRunner(seeded.env.runner_id), runner_before);
    EXPECT_EQ(RequestCount(), before) << "the provider was called";
  }
  EXPECT_TRUE(Events().empty());
}

// A ready environment the provider does not contradict is served as it is,
// after nothing but the listing.
TEST_F(EnvironmentResumeTest, AReadyEnvironmentIsReturnedWhenTheProviderDoesNotObject) {
  struct Row {
    std::string name;
    bool unlisted, list_fails;
  };
  int n = 0;
  for (const Row& row : {Row{"listed running", false, false}, Row{"not listed", true, false},
                         Row{"list fails", false, true}}) {
    SCOPED_TRACE(row.name);
    auto seeded = Seed("ready", "connected", "runner_" + std::to_string(n++));
    if (row.unlisted) {
      fake_.Fault({{"kill", seeded.env.sandbox_id}});  // gone at the provider
    }
    if (row.list_fails) fake_.Fault({{"status", {{"list", 500}}}});
    const size_t before = fake_.Requests().size();
    auto got = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, seeded.env);
    EXPECT_EQ(Stored(seeded.env.id), seeded.env);
    EXPECT_EQ(ControlCalls(before), (std::vector<std::string>{"GET /v2/sandboxes"}));
    EXPECT_EQ(gateway_->resets(), 0);
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(EnvironmentResumeTest, ALapsedLeaseIsRefreshedThroughConnect) {
  auto seeded = Seed();
  // Both leases ran out in the rows; the sandbox itself is still running.
  EnvironmentInstance env = seeded.env;
  env.lease_expires_at = WallNow() - 1min;
  RunnerInstance runner = StoredRunner(env.runner_id);
  runner.lease_expires_at = env.lease_expires_at;
  f_.Put(env, runner);

  const size_t before = fake_.Requests().size();
  auto got = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(env));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ControlCalls(before),
            (std::vector<std::string>{"GET /v2/sandboxes",
                                      "POST /sandboxes/" + env.sandbox_id + "/connect"}));
  EXPECT_GT(got->lease_expires_at, WallNow() + 9min);
  EXPECT_EQ(Stored(env.id), *got);
  EXPECT_EQ(StoredRunner(env.runner_id).lease_expires_at, got->lease_expires_at);
  EXPECT_EQ(got->status, "ready");
  EXPECT_TRUE(backend_->started.empty()) << "a runner was started";
}

// A connect that reports no lease keeps a lease that still runs; with one
// that ran out the resume cannot go on and pauses for a retry.
TEST_F(EnvironmentResumeTest, AConnectWithoutALeaseKeepsOnlyAnUnexpiredLease) {
  backend_->drop_connect_lease = true;
  {
    auto seeded = Seed("paused", "connected", "runner_a");
    auto got = service_->ResumeEnvironmentForChat(f_.ctx, Req(seeded.env));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->lease_expires_at, seeded.env.lease_expires_at);
    EXPECT_EQ(Stored(seeded.env.id).lease_expires_at, seeded.env.lease_expires_at);
    EXPECT_EQ(got->status, "ready");
  }
  {
    auto seeded = Seed("paused", "connected", "runner_b");
    EnvironmentInstance env = seeded.env;
    env.lease_expires_at = WallNow() - 1s;
    f_.Put(env, StoredRunner(env.runner_id));
    auto got = service_->ResumeEnvironmentForChat(f_.ctx, Req(env));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrEnvironmentNotReady));
    EXPECT_THAT(got.error().message(),
                HasSubstr("execution environment: refresh resumed sandbox lease: execution "
                          "environment is not ready: backend returned no lease for resumed "
                          "sandbox " +
                          env.sandbox_id));
    EnvironmentInstance stored = Stored(env.id);
    EXPECT_EQ(stored.status, "paused");
    EXPECT_EQ(stored.failure_code, "resume_lease_refresh_failed");
    EXPECT_EQ(stored.failure_message, got.error().message());
    EXPECT_TRUE(SandboxPausedAtFake(env.sandbox_id));
  }
}

// Paused at the provider while its runner lives: the ensure records it,
// resumes the sandbox and the runner dials back with its own admission; no
// second runner is started.
TEST_F(EnvironmentResumeTest, AProviderPausedSandboxResumesThroughTheRunnersReconnect) {
  auto seeded = Seed();
  fake_.Fault({{"pause", seeded.env.sandbox_id}});
  auto got = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(at_resume_start_, (std::vector<std::string>{"paused/provider_paused"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"sandbox_resume running", "sandbox_resume ok",
                                                "runner_ready_wait running", "runner_ready_wait ok",
                                                "ready ok"}));
  EXPECT_TRUE(backend_->started.empty()) << "a second runner was started";
  EXPECT_EQ(gateway_->resets(), 1);
  EXPECT_EQ(gateway_->dials(), 1);
  ASSERT_EQ(gateway_->deadlines().size(), 1u);
  EXPECT_LE(gateway_->deadlines()[0], 10s);

  EnvironmentInstance stored = Stored(seeded.env.id);
  EXPECT_EQ(*got, stored);
  EXPECT_EQ(stored.status, "ready");
  EXPECT_EQ(stored.failure_code, "resume_ready");
  RunnerInstance runner = StoredRunner(seeded.env.runner_id);
  EXPECT_EQ(runner.status, "connected");
  EXPECT_NE(runner.bootstrap_ready_at, TimePoint{});
  auto listed = backend_->List(f_.ctx, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].status, "ready");

  // Every event carries the resume's fields.
  std::lock_guard l(events_mu_);
  for (const auto& e : events_) {
    EXPECT_EQ(e.operation, "resume");
    EXPECT_EQ(e.session_id, "ses_1");
    EXPECT_EQ(e.environment_id, seeded.env.id);
    EXPECT_EQ(e.runner_id, seeded.env.runner_id);
    EXPECT_EQ(e.sandbox_id, seeded.env.sandbox_id);
    EXPECT_EQ(e.workspace_project_id, "wp_1");
  }
}

TEST_F(EnvironmentResumeTest, AnyOtherProviderStatusOrphansTheEnvironment) {
  auto seeded = Seed();
  backend_->listed_status = "killed";
  auto got = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(ErrEnvironmentNotReady)) << got.error().message();
  EnvironmentInstance stored = Stored(seeded.env.id);
  EXPECT_EQ(stored.status, "orphaned");
  EXPECT_EQ(stored.failure_code, "provider_unavailable_state");
  EXPECT_EQ(stored.failure_message, "provider reported sandbox status \"killed\"");
}

// The backend's three resume outcomes.
TEST_F(EnvironmentResumeTest, AFailedSandboxResumeIsStoredByItsKind) {
  struct Row {
    std::string name;
    nlohmann::json fault;  // null: the sandbox is gone
    const base::Error* is;
    std::string status, code;  // empty status: nothing stored
  };
  const std::vector<Row> rows = {
      {"unavailable", {{"status", {{"resume", 503}}}}, &ErrSandboxProviderUnavailable, "", ""},
      {"missing", nullptr, &ErrSandboxNotFound, "orphaned", "sandbox_missing"},
      {"refused", {{"status", {{"resume", 409}}}}, nullptr, "paused", "resume_failed"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto seeded = Seed("paused", "connected", "runner_" + std::to_string(n++));
    if (row.fault.is_null()) {
      fake_.Fault({{"kill", seeded.env.sandbox_id}});
    } else {
      fake_.Fault(row.fault);
    }
    auto got = service_->ResumeEnvironmentForChat(f_.ctx, Req(seeded.env));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(),
                ::testing::StartsWith("execution environment: resume sandbox: "));
    if (row.is) {
      EXPECT_TRUE(base::Is(got.error(), *row.is)) << got.error().message();
    }
    EnvironmentInstance stored = Stored(seeded.env.id);
    if (row.status.empty()) {
      EXPECT_EQ(stored, seeded.env);
    } else {
      EXPECT_EQ(stored.status, row.status);
      EXPECT_EQ(stored.failure_code, row.code);
    }
    if (row.code == "resume_failed") {
      EXPECT_EQ(stored.failure_message, got.error().message());
    }
    if (row.code == "sandbox_missing") {
      EXPECT_EQ(stored.failure_message, "sandbox no longer exists in backend");
    }
  }
  EXPECT_TRUE(backend_->started.empty());
}

// A runner that does not dial back within the wait is replaced under its
// own id: its admission is revoked first, so if it still lives it is
// refused; the new runner holds a fresh admission.
TEST_F(EnvironmentResumeTest, ARunnerThatDoesNotComeBackIsRestartedWithTheOldAdmissionRevoked) {
  auto seeded = Seed("paused");
  gateway_->KillRunner(seeded.env.runner_id);
  auto got = service_->ResumeEnvironmentForChat(f_.ctx, Req(seeded.env));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(
      Events(),
      (std::vector<std::string>{
          "sandbox_resume running", "sandbox_resume ok", "runner_ready_wait running",
          "runner_ready_wait failed resume_runner_not_ready", "issuing_runner_admission running",
          "issuing_runner_admission ok", "runner_process_start running", "runner_process_start ok",
          "runner_ready_wait running", "runner_ready_wait ok", "ready ok"}));
  // The resume's own wait is bounded; the restarted runner's wait has the
  // waiter's limit only.
  auto deadlines = gateway_->deadlines();
  ASSERT_EQ(deadlines.size(), 1u);
  EXPECT_LE(deadlines[0], 10s);

  auto old = repo_->AuthenticateRunnerAdmission(f_.ctx, seeded.env.runner_id, seeded.token, {});
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().SameAs(ErrRunnerAdmissionRejected));

  ASSERT_EQ(backend_->started.size(), 1u);
  const BackgroundCommandRequest& start = backend_->started[0];
  EXPECT_EQ(start.command, (std::vector<std::string>{"sleep", "60"}));
  EXPECT_EQ(start.purpose, "velmora-runner");
  EXPECT_EQ(start.environment.at("VELMORA_RUNNER_ID"), seeded.env.runner_id);
  const std::string fresh = start.environment.at("VELMORA_RUNNER_TOKEN");
  EXPECT_NE(fresh, seeded.token);
  EXPECT_TRUE(repo_->AuthenticateRunnerAdmission(f_.ctx, seeded.env.runner_id, fresh, {}));
  EXPECT_THAT(start.environment.at("VELMORA_ENGINE_WS_URL"),
              HasSubstr("environment_id=" + seeded.env.id));
  // Only the three runner variables reached the sandbox's process.
  auto starts = fake_.RequestsTo("POST", "/process.Process/Start");
  ASSERT_EQ(starts.size(), 1u);
  std::string body = starts[0].value("body", "");
  EXPECT_THAT(body, HasSubstr("VELMORA_RUNNER_TOKEN"));
  EXPECT_THAT(body, ::testing::Not(HasSubstr("VELMORA_RUNNER_STDOUT_ERRORS")));

  EnvironmentInstance stored = Stored(seeded.env.id);
  EXPECT_EQ(*got, stored);
  EXPECT_EQ(stored.status, "ready");
  EXPECT_EQ(stored.failure_code, "resume_ready");
  RunnerInstance runner = StoredRunner(seeded.env.runner_id);
  EXPECT_EQ(runner.status, "connected");
  EXPECT_NE(runner.bootstrap_ready_at, TimePoint{});
}

// A runner that is alive but was refused (its admission revoked elsewhere)
// ends; a runner without the materialize capability is not bootstrapped.
// Both are replaced.
TEST_F(EnvironmentResumeTest, ARefusedOrUnfitRunnerIsReplaced) {
  {
    auto seeded = Seed("paused", "connected", "runner_a");
    auto revoked = repo_->RevokeRunnerAdmissionsForEnvironment(f_.ctx, seeded.env.id, {});
    ASSERT_TRUE(revoked);
    auto got = service_->ResumeEnvironmentForChat(f_.ctx, Req(seeded.env));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(backend_->started.size(), 1u);
  }
  {
    auto seeded = Seed("paused", "connected", "runner_b");
    gateway_->capabilities = {"fs.read"};
    auto got = service_->ResumeEnvironmentForChat(f_.ctx, Req(seeded.env));
    ASSERT_FALSE(got);
    // The replacement lacks it too: the environment is paused for a retry.
    EXPECT_TRUE(base::Is(got.error(), ErrRunnerNotReady)) << got.error().message();
    EXPECT_THAT(got.error().message(),
                HasSubstr("execution environment: runner bootstrap readiness after resume: "));
    EXPECT_THAT(got.error().message(),
                HasSubstr("execution environment: restarted runner bootstrap readiness: "));
    EXPECT_EQ(Stored(seeded.env.id).failure_code, "resume_runner_bootstrap_failed");
    EXPECT_EQ(backend_->started.size(), 2u);
  }
}

// With no runner command every restart fails; the environment is paused
// again under the code of the path that tried.
TEST_F(EnvironmentResumeTest, AnEmptyRunnerCommandPausesWithTheRestartsCode) {
  service_ = NewService({});
  struct Row {
    std::string name;
    std::string status;
    std::string code;
  };
  int n = 0;
  for (const Row& row : {Row{"after a resume", "paused", "resume_runner_not_ready"},
                         Row{"for a ready environment", "ready", "resume_runner_restart_failed"}}) {
    SCOPED_TRACE(row.name);
    auto seeded = Seed(row.status, "connected", "runner_" + std::to_string(n++));
    // The runner is gone; its row still says connected.
    gateway_->KillRunner(seeded.env.runner_id);
    auto got = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrRunnerNotReady)) << got.error().message();
    EXPECT_THAT(got.error().message(),
                HasSubstr("execution runner is not ready: runner command is not configured"));
    EnvironmentInstance stored = Stored(seeded.env.id);
    EXPECT_EQ(stored.status, "paused");
    EXPECT_EQ(stored.failure_code, row.code);
    EXPECT_EQ(stored.failure_message, got.error().message());
    EXPECT_EQ(StoredRunner(seeded.env.runner_id).status, "disconnected");
    EXPECT_TRUE(SandboxPausedAtFake(seeded.env.sandbox_id));
  }
  EXPECT_TRUE(backend_->started.empty());
}

// A runner that dialled back by itself after a lost connection is connected
// but not confirmed: the ensure confirms it instead of replacing it.
TEST_F(EnvironmentResumeTest, ARunnerThatReconnectedByItselfIsConfirmedNotReplaced) {
  auto seeded = Seed();
  auto hello = repo_->MarkRunnerHelloAccepted(f_.ctx, seeded.env.runner_id, {"project.materialize"},
                                              WallNow());
  ASSERT_TRUE(hello);
  auto got = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, "ready");
  EXPECT_TRUE(backend_->started.empty());
  EXPECT_EQ(gateway_->resets(), 0);
  EXPECT_NE(StoredRunner(seeded.env.runner_id).bootstrap_ready_at, TimePoint{});

  // Not in the registry any more: this one is replaced.
  gateway_->KillRunner(seeded.env.runner_id);
  auto again = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(backend_->started.size(), 1u);
  EXPECT_EQ(again->failure_code, "resume_ready");
}

// Two turns ensure one paused environment at once: the second waits for the
// first and then finds it ready, without a second resume.
TEST_F(EnvironmentResumeTest, TwoConcurrentEnsuresOfOnePausedEnvironmentResumeOnce) {
  auto seeded = Seed("paused");
  gateway_->Gate();
  base::Result<EnvironmentInstance> first, second;
  std::atomic<bool> second_done = false;
  std::jthread a([&] { first = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env)); });
  ASSERT_TRUE(gateway_->Waiting());
  std::jthread b([&] {
    second = service_->EnsureEnvironmentReadyForChat(f_.ctx, Req(seeded.env));
    second_done = true;
  });
  std::this_thread::sleep_for(200ms);  // lets the second reach the lock
  EXPECT_FALSE(second_done) << "the second ensure did not wait";
  gateway_->Open();
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->status, "ready");
  EXPECT_EQ(*second, Stored(seeded.env.id));
  EXPECT_EQ(fake_.RequestsTo("POST", "/sandboxes/" + seeded.env.sandbox_id + "/resume").size(), 1u);
  EXPECT_EQ(gateway_->resets(), 1);
  EXPECT_TRUE(backend_->started.empty());
}

}  // namespace
}  // namespace velmora::executionplane
