#include "executionplane/environment_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "execprovider/local.h"
#include "executionplane/e2b/backend.h"
#include "executionplane/e2b/fake_service_testing.h"
#include "executionplane/repository_testing.h"

namespace velmora::executionplane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::RepositoryFixture;
using ::testing::StartsWith;

// The order is part of the contract, because Events() takes the first entries as succeeded and the
// entry after them as failed. The closing "ready:ok" report is not a stage here, and the success
// test appends it by hand.
const std::vector<std::string> kStages = {
    "sandbox_create_or_connect", "issuing_runner_admission", "runner_process_start",
    "runner_ready_wait",         "workspace_materialize",
};

// The reports of a creation whose first `ok` stages succeeded; then, when
// `reason` is given, the next stage reported running and failed with it.
std::vector<std::string> Events(size_t ok, std::string reason = "") {
  // Events(1, "admission_failed") gives sandbox_create_or_connect:running,
  // sandbox_create_or_connect:ok, issuing_runner_admission:running and
  // issuing_runner_admission:failed:admission_failed. Events(1) stops after the second of these,
  // which is what a failure between two stages looks like.
  std::vector<std::string> out;
  for (size_t i = 0; i < ok; ++i) {
    out.push_back(kStages[i] + ":running");
    out.push_back(kStages[i] + ":ok");
  }
  // With a reason, `ok` must be at most 4, since kStages[ok] names the failing stage. Events(5) is
  // valid only without one.
  if (!reason.empty()) {
    out.push_back(kStages[ok] + ":running");
    out.push_back(kStages[ok] + ":failed:" + reason);
  }
  return out;
}

// Stands in for the runner gateway: once the sandbox's process wrote its
// environment, checks the admission token it was given against the
// repository (as the gateway does when the runner connects) and records the
// accepted hello.
class GatewayStandIn : public RunnerReadinessWaiter {
 public:
  // kDial plays a runner that connects, kRefuse fails the wait at once, and kHang blocks until the
  // caller's context ends. The mode has to be chosen before the creation starts.
  enum class Mode { kDial, kRefuse, kHang };

  GatewayStandIn(std::shared_ptr<Repository> repo, std::filesystem::path env_file)
      : repo_(std::move(repo)), env_file_(std::move(env_file)) {}

  base::Status WaitRunnerReady(const base::Context& ctx, const std::string& runner_id) override {
    // A promise can be fulfilled only once and throws on a second try, so one gateway serves one
    // creation. It is set before the mode is looked at, so a test can tell that the wait has begun
    // even when it then hangs.
    entered.set_value();
    if (mode == Mode::kRefuse) return base::Fail(base::Error::New("runner did not dial in"));
    if (mode == Mode::kHang) {
      // Only the end of the context releases this wait, so the error returned is the context's
      // own, which the callers can match as cancellation or deadline.
      ctx.Wait();
      return ctx.Err();
    }
    // Polls for up to 200 times 50 ms, about ten seconds, and gives up early when the context
    // ends. If the file never appears, the loop just runs out, nothing is parsed below, and the
    // runner id comparison produces the error.
    for (int i = 0; i < 200 && !std::filesystem::exists(env_file_); ++i) {
      if (ctx.WaitFor(50ms)) return ctx.Err();
    }
    std::ifstream in(env_file_);
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      // Splits at the first equals sign only, so a value holding more of them, such as a URL
      // ending in "?zeta=1", stays whole. Lines without one are skipped.
      if (eq != std::string::npos) process_env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Indexing the map adds an empty entry when the variable is missing, so a missing id compares
    // unequal to a real one. Only the id and the token are looked up this way, which keeps the
    // later count() checks on other variables meaningful.
    if (process_env["VELMORA_RUNNER_ID"] != runner_id) {
      return base::Fail(base::Error::New("the process got another runner id"));
    }
    // The token must be accepted before the hello is stored. A process started with a wrong or
    // missing token therefore fails the wait instead of leaving a connected runner behind.
    auto admitted =
        repo_->AuthenticateRunnerAdmission(ctx, runner_id, process_env["VELMORA_RUNNER_TOKEN"], {});
    if (!admitted) return base::Fail(admitted.error());
    return repo_->MarkRunnerHelloAccepted(ctx, runner_id, capabilities,
                                          std::chrono::system_clock::now());
  }

  Mode mode = Mode::kDial;
  // What the runner claims in its hello. Bootstrap needs "project.materialize" among them, and a
  // row of the failure table takes it away.
  std::vector<std::string> capabilities = {"fs.read", "project.materialize"};
  // Filled by WaitRunnerReady and read by the test once the creation has returned.
  std::map<std::string, std::string> process_env;
  std::promise<void> entered;

 private:
  std::shared_ptr<Repository> repo_;
  std::filesystem::path env_file_;
};

// The repository's minting, watched: what was stored when the admission was
// asked for, and a blank token on demand. Revokes through the repository.
class WatchedIssuer : public RunnerAdmissionIssuer, public RunnerAdmissionRevoker {
 public:
  explicit WatchedIssuer(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  base::Result<RunnerAdmissionGrant> MintRunnerAdmission(
      const base::Context& ctx, const RunnerAdmissionRequest& request) override {
    // The request and both statuses are taken before the mint, so they show what the service had
    // stored by the time it asked. A lookup that fails leaves its status empty, and the comparison
    // in the success test then fails.
    seen = request;
    if (auto e = repo_->GetEnvironment(ctx, request.environment_id)) env_status = e->status;
    if (auto r = repo_->GetRunner(ctx, request.runner_id)) runner_status = r->status;
    auto grant = repo_->MintRunnerAdmission(ctx, request);
    // The token is blanked after the repository has minted, so a real admission row exists
    // although the service sees no usable token. That is why the blank token row of the failure
    // table still expects one admission, revoked.
    if (grant && blank_token) grant->token = "  ";
    return grant;
  }
  base::Result<int64_t> RevokeRunnerAdmissionsForEnvironment(const base::Context& ctx,
                                                             const std::string& environment_id,
                                                             TimePoint now) override {
    return repo_->RevokeRunnerAdmissionsForEnvironment(ctx, environment_id, now);
  }

  bool blank_token = false;
  RunnerAdmissionRequest seen;
  std::string env_status, runner_status;

 private:
  std::shared_ptr<Repository> repo_;
};

// Answers with a prepared result or error and keeps what it was called with. It never touches the
// provider it is handed, so no runner connection is needed to get through this stage.
class ScriptedMaterializer : public WorkspaceMaterializer {
 public:
  base::Result<MaterializationResult> Materialize(
      const base::Context&, const EnvironmentInstance& environment,
      const persistence::WorkspaceProject& project,
      execprovider::EnvironmentProvider*) const override {
    seen_environment = environment;
    seen_project = project.id;
    // An error that is set wins over the result. The inputs are recorded before this, so they can
    // be inspected after a failure too.
    if (error) return base::Fail(*error);
    return result;
  }
  std::optional<base::Error> error;
  // Describes a successful clone of wp_1, the project of the default request. Rows change single
  // fields to make the result unacceptable to the service.
  MaterializationResult result{.workspace_project_id = "wp_1",
                               .source_kind = "git_clone",
                               .workdir = "/workspace/wp_1",
                               .repo_is_repo = true,
                               .repo_branch = "main",
                               .repo_head = "abc123",
                               .materialized_at = std::chrono::system_clock::now()};
  // Mutable because Materialize is const in the interface, yet has to record its arguments.
  mutable EnvironmentInstance seen_environment;
  mutable std::string seen_project;
};

// A backend that reports every sandbox without an id (the one it made is
// left to the fake's end).
class BlankIDBackend : public e2b::Backend {
 public:
  using e2b::Backend::Backend;
  base::Result<SandboxInstance> Create(const base::Context& ctx,
                                       const CreateSandboxRequest& req) override {
    auto sb = e2b::Backend::Create(ctx, req);
    // The id is a space, not an empty string, so the expected "sandbox_empty_id" report also shows
    // that a whitespace id counts as empty. A failed creation passes through unchanged.
    if (sb) sb->id = " ";
    return sb;
  }
};

// One creation over a fresh database, the shared fake and its backend.
struct Creation {
  explicit Creation(const e2b::testing::FakeE2BService& fake,
                    std::shared_ptr<SandboxBackend> backend_in)
      : backend(std::move(backend_in)) {
    // The repository's clock is the wall clock at the start, so admissions
    // and sandbox leases (the fake's) are compared on one time line.
    f.Advance(std::chrono::system_clock::now() - f.Now());
    // The process id keeps parallel test processes apart, and the shared counter keeps creations
    // within one process apart. A reused directory could hold an older env.txt, which the gateway
    // would take for this runner's.
    dir = std::filesystem::temp_directory_path() /
          ("envsvc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir);
    gateway = std::make_shared<GatewayStandIn>(f.repo, dir / "env.txt");
    issuer = std::make_shared<WatchedIssuer>(f.repo);
    // The lookup for a connected runner always fails, so the provider is present, as the service
    // requires, but cannot reach a runner. The scripted materializer does not need it to.
    local = std::make_shared<execprovider::Local>(
        [](std::string_view id) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
          return base::Fail(base::Errorf("no runner connected for id {}", id));
        });
    // Some ids carry stray spaces on purpose: " acc_1 " and "wp_1 " come back trimmed, while the
    // session id is reported exactly as given. In the runner command, sh -c takes the argument
    // after the script as $0, so the environment is written to that path. The exec then replaces
    // the shell with sleep, which keeps the process alive so that it does not count as an early
    // exit.
    request = {
        .account_id = " acc_1 ",
        .workspace_id = "ws_1",
        .workspace_project_id = "wp_1 ",
        .template_id = "base",
        .timeout = 10min,
        .runner_command = {"sh", "-c", "env > \"$0\"; exec sleep 300", (dir / "env.txt").string()},
        .engine_websocket_url = "ws://127.0.0.1:9/internal/runner/connect?zeta=1",
        .project = {.id = "wp_1", .workspace_id = "ws_1", .name = "p", .path = "/p1"},
        .session_id = " ses_1",
        .chat_id = "chat_1"};
    (void)fake;
  }
  ~Creation() { std::filesystem::remove_all(dir); }

  // Each call returns a fresh set, so a test can clear or replace one dependency before building
  // its service. The same issuer fills both the minting and the revoking port. The progress
  // callback holds a pointer to this Creation, which must therefore outlive the service.
  EnvironmentServiceOptions Options() {
    return {.repository = f.repo,
            .admissions = issuer,
            .admission_revoker = issuer,
            .backend = backend,
            .runners = gateway,
            .runner = local,
            .materializer = materializer,
            .progress =
                [this](const base::Context&, const EnvironmentPreparationEvent& e) {
                  std::lock_guard<std::mutex> g(mu);
                  events.push_back(e);
                },
            .command_timeout = 10min};
  }
  // Runs with the unmodified options. Tests that need other options build their own service.
  base::Result<EnvironmentInstance> Run(const base::Context& ctx) {
    EnvironmentService svc(Options());
    return svc.CreateEnvironment(ctx, request);
  }
  void Exec(std::string_view sql) {
    auto r = f.tdb.db()->Exec(f.ctx, sql);
    // A fatal assertion leaves only this function, so after bad SQL the calling test is marked
    // failed but carries on.
    ASSERT_TRUE(r) << r.error().message();
  }
  // Flattens each event to stage:state, plus :reason when there is one, the same form Events()
  // builds. The reports are compared in order, so a missing, extra or swapped one fails the test.
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& e : events) {
      out.push_back(e.stage + ":" + e.state + (e.reason.empty() ? "" : ":" + e.reason));
    }
    return out;
  }
  // The sandbox id the reports carried, empty when none did.
  std::string SandboxID() {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& e : events) {
      if (!e.sandbox_id.empty()) return e.sandbox_id;
    }
    return "";
  }
  // The key goes along with every query, so a query that counts a whole table still needs a
  // placeholder in its WHERE clause. A column that does not hold a number makes stoi throw.
  int Count(std::string_view sql, std::string_view key = "") {
    return std::stoi(f.Column(sql, key));
  }

  static inline std::atomic<int> counter{0};
  RepositoryFixture f;
  std::filesystem::path dir;
  std::shared_ptr<SandboxBackend> backend;
  std::shared_ptr<GatewayStandIn> gateway;
  std::shared_ptr<WatchedIssuer> issuer;
  std::shared_ptr<execprovider::Local> local;
  std::shared_ptr<ScriptedMaterializer> materializer = std::make_shared<ScriptedMaterializer>();
  CreateEnvironmentRequest request;
  // Guards events, since a creation may run on another thread. Tests read events directly only
  // after the creation has returned.
  std::mutex mu;
  std::vector<EnvironmentPreparationEvent> events;
};

class EnvironmentCreationTest : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests may use backend_ without
  // checking it. The fake has to be up first, because Cfg() asks it for its address.
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    auto b = e2b::NewBackend(Cfg());
    ASSERT_TRUE(b) << b.error().message();
    backend_ = *b;
  }
  e2b::Config Cfg() const {
    return {.api_key = "test",
            .api_base_url = fake_.ControlURL(),
            .template_id = "base",
            .default_timeout = 10min};
  }
  // Asks the service itself, not the repository, so the answer shows whether a kill really took
  // effect.
  bool SandboxListed(const std::string& id) {
    auto listed = backend_->List(ctx_, {});
    EXPECT_TRUE(listed) << listed.error().message();
    // A failed listing proves nothing about the sandbox. Answering true keeps a caller that
    // expects it gone from taking the failure as confirmation.
    if (!listed) return true;
    for (const auto& sb : *listed) {
      if (sb.id == id) return true;
    }
    return false;
  }

  base::Context ctx_ = base::Context::Background();
  e2b::testing::FakeE2BService fake_;
  std::shared_ptr<e2b::Backend> backend_;
};

// Covers two kinds of fault: a dependency missing from the options, and a request whose ids are
// blank or contradict the project record. Each has to be refused before anything is reported,
// stored or created.
TEST_F(EnvironmentCreationTest, RequestFaultsCreateAndReportNothing) {
  struct Row {
    std::string name;
    std::function<void(Creation&, EnvironmentServiceOptions&)> setup;
    // Points at the sentinel the service must return. Sharing the object lets the row check both
    // identity and text.
    const base::Error* want;
  };
  const std::vector<Row> rows = {
      {"no repository", [](Creation&, auto& o) { o.repository = nullptr; },
       &ErrEnvironmentServiceNotConfigured},
      {"no backend", [](Creation&, auto& o) { o.backend = nullptr; },
       &ErrEnvironmentServiceNotConfigured},
      {"no issuer", [](Creation&, auto& o) { o.admissions = nullptr; },
       &ErrEnvironmentServiceNotConfigured},
      {"no waiter", [](Creation&, auto& o) { o.runners = nullptr; },
       &ErrEnvironmentServiceNotConfigured},
      {"no runner provider", [](Creation&, auto& o) { o.runner = nullptr; },
       &ErrEnvironmentServiceNotConfigured},
      {"no materializer", [](Creation&, auto& o) { o.materializer = nullptr; },
       &ErrEnvironmentServiceNotConfigured},
      {"blank project id", [](Creation& c, auto&) { c.request.workspace_project_id = " "; },
       &ErrWorkspaceProjectRequired},
      {"blank account", [](Creation& c, auto&) { c.request.account_id = "\t"; },
       &ErrTargetSelectorIncomplete},
      {"blank workspace", [](Creation& c, auto&) { c.request.workspace_id = ""; },
       &ErrTargetSelectorIncomplete},
      {"template of spaces", [](Creation& c, auto&) { c.request.template_id = "   "; },
       &ErrTargetSelectorIncomplete},
      {"project record without id", [](Creation& c, auto&) { c.request.project.id = " "; },
       &ErrWorkspaceProjectRequired},
      {"project record of another id", [](Creation& c, auto&) { c.request.project.id = "wp_2"; },
       &ErrEnvironmentScopeMismatch},
      {"project record of another workspace",
       [](Creation& c, auto&) { c.request.project.workspace_id = "ws_2"; },
       &ErrEnvironmentScopeMismatch},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Creation c(fake_, backend_);
    auto opts = c.Options();
    // Has to run after the options are made and before the service is built, since a row may
    // change either the options or the request.
    row.setup(c, opts);
    EnvironmentService svc(opts);
    auto got = svc.CreateEnvironment(ctx_, c.request);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *row.want)) << got.error().message();
    // An equal message on top of a matching identity means the sentinel comes back bare, with no
    // context wrapped around it.
    EXPECT_EQ(got.error().message(), row.want->message());
    EXPECT_TRUE(c.Reports().empty());
    EXPECT_EQ(c.Count("SELECT COUNT(*) FROM execution_environment_instances WHERE ? = ''"), 0);
  }
  // Checked once after the loop, because the fake is shared by the rows and keeps their requests.
  // One creation request from any row would show up here.
  EXPECT_TRUE(fake_.RequestsTo("POST", "/sandboxes").empty());
}

// One row per way a creation fails once it has begun: what is reported,
// returned and stored, and that nothing is left behind.
TEST_F(EnvironmentCreationTest, FailureTable) {
  auto client = e2b::Client::New(Cfg());
  ASSERT_TRUE(client) << client.error().message();
  // Built once and captured by reference in the row that uses it. It talks to the same fake as
  // backend_, so a real sandbox is made before its id is blanked.
  auto blank_ids = std::make_shared<BlankIDBackend>(
      Cfg(), *client, log::Default(), [] { return std::chrono::system_clock::now(); });
  struct Row {
    std::string name;
    std::function<void(Creation&)> setup;
    std::vector<std::string> reports;
    std::string error;  // the returned message starts with it
    // Null when the failure has no sentinel to match, in which case only the start of the message
    // is checked.
    const base::Error* is = nullptr;
    std::string code;           // empty: no environment row is left
    int admissions = 1;         // minted, all revoked by the clean-up
    bool runner_failed = true;  // the runner row stored "failed"
    bool sandbox = true;        // a sandbox was made and must be gone
  };
  // Rows follow the order of the creation, so the expected traces grow from Events(0) to
  // Events(5). Storing a record happens between stages, so those failures end the trace with no
  // failed stage. For the lease row, Advance(1h) moves only the repository's clock, an hour ahead
  // of the one the sandbox was leased on. Minting is then refused with both records already
  // stored, hence no admission but a failed runner.
  const std::vector<Row> rows = {
      {"sandbox creation fails",
       [&](Creation&) {
         // The fake is shared with the rows below, which need their sandboxes created, so the
         // table relies on this fault not outlasting this row.
         fake_.Fault({{"status", {{"create", 500}}}});
       },
       Events(0, "sandbox_create_failed"), "execution environment: create sandbox: ", nullptr, "",
       0, false, false},
      {"sandbox without id", [&](Creation& c) { c.backend = blank_ids; },
       Events(0, "sandbox_empty_id"),
       "execution environment: sandbox backend returned empty sandbox id", nullptr, "", 0, false,
       false},
      {"storing the starting environment fails",
       [](Creation& c) {
         // RAISE(ABORT) makes SQLite reject the insert, so no environment row can exist and the
         // code stays empty. The sandbox already exists by then and must still be killed. The
         // trigger lives in this Creation's own database and does not reach the next row.
         c.Exec(
             "CREATE TRIGGER no_env BEFORE INSERT ON execution_environment_instances "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
       },
       Events(1), "executionplane.", nullptr, "", 0, false},
      {"storing the runner fails",
       [](Creation& c) {
         // The environment row is stored before the runner's, so it is there to be marked
         // "runner_persist_failed". No runner row exists and nothing has been minted yet, which
         // explains the 0 and the false.
         c.Exec(
             "CREATE TRIGGER no_runner BEFORE INSERT ON execution_runner_instances "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
       },
       Events(1), "executionplane.", nullptr, "runner_persist_failed", 0, false},
      {"minting fails: the sandbox lease is already past", [](Creation& c) { c.f.Advance(1h); },
       Events(1, "admission_failed"), "execution environment: mint runner admission: ", nullptr,
       "admission_failed", 0},
      {"blank token", [](Creation& c) { c.issuer->blank_token = true; },
       Events(1, "admission_empty_token"),
       "execution environment: runner admission returned empty token", nullptr, "admission_failed"},
      {"gateway URL does not parse",
       [](Creation& c) { c.request.engine_websocket_url = "ws://[::1/connect"; },
       Events(1, "admission_url_failed"),
       "execution environment: runner engine websocket url: ", nullptr, "admission_url_failed"},
      {"process exits at start",
       [](Creation& c) {
         // The shell ends without writing its environment, so the failure belongs to the start
         // stage and the gateway is never waited on. The admission was minted before the start and
         // has to be revoked.
         c.request.runner_command = {"sh", "-c", "echo no runner here; exit 127"};
       },
       Events(2, "runner_start_failed"), "execution environment: start runner: ", nullptr,
       "runner_start_failed"},
      {"runner never ready", [](Creation& c) { c.gateway->mode = GatewayStandIn::Mode::kRefuse; },
       Events(3, "runner_ready_failed"),
       "execution environment: wait runner ready: runner did not dial in", nullptr,
       "runner_ready_failed"},
      {"hello without project.materialize",
       [](Creation& c) {
         // The claimed name only begins with the required one. A prefix or substring comparison
         // would let this runner through, so the row pins an exact match.
         c.gateway->capabilities = {"fs.read", "project.materialize.extra"};
       },
       Events(3, "runner_bootstrap_failed"),
       "execution environment: runner bootstrap readiness: execution runner is not ready",
       &ErrRunnerNotReady, "runner_bootstrap_failed"},
      {"bootstrap mark fails",
       [](Creation& c) {
         // The WHEN clause limits the trigger to updates that set the bootstrap time. Storing the
         // hello before it and marking the runner failed after it are updates that must still
         // succeed.
         c.Exec(
             "CREATE TRIGGER no_boot BEFORE UPDATE ON execution_runner_instances "
             "WHEN NEW.bootstrap_ready_at IS NOT NULL "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
       },
       Events(3, "runner_bootstrap_failed"), "executionplane.MarkRunnerBootstrapReady(", nullptr,
       "runner_bootstrap_failed"},
      {"materializer fails",
       [](Creation& c) { c.materializer->error = base::Error::New("clone refused"); },
       Events(4, "materialization_failed"), "project materialization failed: clone refused",
       &ErrProjectMaterializationFailed, "materialization_failed"},
      {"result names another project",
       [](Creation& c) { c.materializer->result.workspace_project_id = "wp_2"; },
       Events(4, "materialization_scope_mismatch"),
       "project materialization failed: materialized workspace_project_id \"wp_2\" does not "
       "match requested workspace_project_id \"wp_1\"",
       &ErrProjectMaterializationFailed, "materialization_failed"},
      {"result without working directory",
       [](Creation& c) { c.materializer->result.workdir = " \n"; },
       Events(4, "materialization_missing_workdir"),
       "project materialization failed: materialized workdir is required",
       &ErrProjectMaterializationFailed, "materialization_failed"},
      {"storing the ready environment fails",
       [](Creation& c) {
         // Only an insert with status "ready" is refused, so the starting record and the failed
         // one still go in. The row depends on the ready state being written by an INSERT
         // statement. All five stages have reported ok by then, so no stage is reported failed.
         c.Exec(
             "CREATE TRIGGER no_ready BEFORE INSERT ON execution_environment_instances "
             "WHEN NEW.status = 'ready' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
       },
       Events(5), "executionplane.", nullptr, "ready_persist_failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Creation c(fake_, backend_);
    row.setup(c);
    auto got = c.Run(ctx_);
    ASSERT_FALSE(got);
    const std::string message = got.error().message();
    EXPECT_THAT(message, StartsWith(row.error));
    // Errors from the clean-up are joined to the cause on lines of their own, so a single line
    // means the kill, the revocation and the marking raised none.
    EXPECT_EQ(message.find('\n'), std::string::npos) << "no clean-up step may fail: " << message;
    if (row.is) {
      EXPECT_TRUE(base::Is(got.error(), *row.is)) << message;
    }
    EXPECT_THAT(c.Reports(), ElementsAreArray(row.reports));

    const std::string sandbox_id = c.SandboxID();
    // The id is taken from the reports, so it is present only if the service accepted the sandbox.
    // The row with the blank id expects none, although the fake did make a sandbox.
    EXPECT_EQ(!sandbox_id.empty(), row.sandbox);
    if (row.sandbox) {
      EXPECT_FALSE(SandboxListed(sandbox_id));
    }

    // Without an environment row there is no record to inspect, so the remaining checks do not
    // apply.
    if (row.code.empty()) {
      EXPECT_EQ(c.Count("SELECT COUNT(*) FROM execution_environment_instances WHERE ? = ''"), 0);
      continue;
    }
    // The first report already carries the environment id, before any sandbox exists, so this
    // works however early the creation failed.
    const std::string env_id = c.events.front().environment_id;
    auto env = c.f.repo->GetEnvironment(ctx_, env_id);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->status, "failed");
    EXPECT_EQ(env->failure_code, row.code);
    // The stored message is the whole returned message, which holds here because the clean-up
    // added nothing to it.
    EXPECT_EQ(env->failure_message, message);
    auto runner = c.f.repo->GetRunner(ctx_, env->runner_id);
    if (row.runner_failed) {
      ASSERT_TRUE(runner) << runner.error().message();
      EXPECT_EQ(runner->status, "failed");
      EXPECT_EQ(runner->failure_code, row.code);
      EXPECT_EQ(runner->failure_message, message);
    } else {
      // The runner could not be stored, so marking the failure must not bring a row into being.
      EXPECT_FALSE(runner);
    }
    // Counts revoked admissions too, so together with the next check it shows that the rows were
    // kept and marked, not deleted.
    EXPECT_EQ(
        c.Count("SELECT COUNT(*) FROM runner_admission_tokens WHERE environment_id = ?", env_id),
        row.admissions);
    EXPECT_EQ(c.Count("SELECT COUNT(*) FROM runner_admission_tokens WHERE environment_id = ? "
                      "AND revoked_at IS NULL",
                      env_id),
              0);
  }
}

// An issuer that only mints, as a decorator the composition could put
// around the repository.
class MintOnlyIssuer final : public RunnerAdmissionIssuer {
 public:
  explicit MintOnlyIssuer(std::shared_ptr<RunnerAdmissionIssuer> inner)
      : inner_(std::move(inner)) {}
  base::Result<RunnerAdmissionGrant> MintRunnerAdmission(
      const base::Context& ctx, const RunnerAdmissionRequest& request) override {
    return inner_->MintRunnerAdmission(ctx, request);
  }

 private:
  std::shared_ptr<RunnerAdmissionIssuer> inner_;
};

// The revoker is a port of its own, so an issuer wrapped in a decorator that
// only mints takes nothing away: a creation that fails after minting still
// revokes what it minted.
TEST_F(EnvironmentCreationTest, AWrappedIssuerLeavesTheRevokerInPlace) {
  Creation c(fake_, backend_);
  // Refusing at the ready wait puts the failure after the mint, so there is an admission to
  // revoke.
  c.gateway->mode = GatewayStandIn::Mode::kRefuse;
  EnvironmentServiceOptions opts = c.Options();
  // Only the minting port is replaced, and admission_revoker still points at c.issuer. A service
  // that looked for the revoker behind its issuer would find none here and leave the admission
  // valid.
  opts.admissions = std::make_shared<MintOnlyIssuer>(c.issuer);
  EnvironmentService svc(opts);
  auto got = svc.CreateEnvironment(ctx_, c.request);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("execution environment: wait runner ready: "));
  const std::string env_id = c.events.front().environment_id;
  EXPECT_EQ(
      c.Count("SELECT COUNT(*) FROM runner_admission_tokens WHERE environment_id = ?", env_id), 1);
  EXPECT_EQ(c.Count("SELECT COUNT(*) FROM runner_admission_tokens WHERE environment_id = ? "
                    "AND revoked_at IS NULL",
                    env_id),
            0);
}

// Follows a successful creation from the trimmed request to the returned environment, the stored
// rows, the process environment and the full list of reports.
TEST_F(EnvironmentCreationTest, ReadyEnvironmentWithAnAdmittedRunner) {
  struct Row {
    std::string name;
    std::string gateway;  // the base; "<ENV>" and "<SB>" stand for the new ids
    std::string want_url;
  };
  // In the first row the old sandbox_id is replaced by the new one, the base's own parameters
  // survive, "%20" is written back as "+", and the keys come out sorted. In the second a blank
  // address is no error: the creation succeeds and the variable is left out altogether.
  const std::vector<Row> rows = {
      {"base with its own query",
       "ws://127.0.0.1:9/internal/runner/connect?zeta=1&sandbox_id=old&a=x%20y",
       "ws://127.0.0.1:9/internal/runner/connect?a=x+y&account_id=acc_1&environment_id=<ENV>&"
       "sandbox_id=<SB>&workspace_id=ws_1&workspace_project_id=wp_1&zeta=1"},
      {"no gateway URL", " ", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Creation c(fake_, backend_);
    c.request.engine_websocket_url = row.gateway;
    // Of these only LANG and SPACED may reach the sandbox, the latter with its name trimmed.
    // GIT_TOKEN and deploy_key are on the allowed list but look like secrets, and EXTRA is not on
    // the list.
    c.request.environment = {
        {"LANG", "C"}, {" SPACED ", "v"}, {"GIT_TOKEN", "t"}, {"deploy_key", "k"}, {"EXTRA", "x"}};
    c.request.allowed_environment_keys = {"LANG", "SPACED", "GIT_TOKEN", "deploy_key", " "};
    // With no repository root in the result, the environment takes the working directory for it,
    // so both are expected to be /workspace/wp_1.
    c.materializer->result.repo_root = "";
    auto got = c.Run(ctx_);
    ASSERT_TRUE(got) << got.error().message();

    EXPECT_EQ(got->status, "ready");
    EXPECT_THAT(got->id, StartsWith("env_"));
    EXPECT_THAT(got->runner_id, StartsWith("runner_"));
    // One clock read names both.
    EXPECT_EQ(got->id.substr(4), got->runner_id.substr(7));
    EXPECT_EQ(got->account_id, "acc_1");
    EXPECT_EQ(got->workspace_project_id, "wp_1");
    EXPECT_EQ(got->materialized_workdir, "/workspace/wp_1");
    EXPECT_EQ(got->materialized_repo_root, "/workspace/wp_1");
    EXPECT_EQ(got->materialized_repo_branch, "main");
    auto stored = c.f.repo->GetEnvironment(ctx_, got->id);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->status, "ready");
    EXPECT_EQ(stored->materialized_workdir, got->materialized_workdir);
    auto runner = c.f.repo->GetRunner(ctx_, got->runner_id);
    ASSERT_TRUE(runner) << runner.error().message();
    // The runner was "connecting" when its admission was minted. The accepted hello made it
    // "connected", and the bootstrap time on the next line is set in a separate step after that.
    EXPECT_EQ(runner->status, "connected");
    EXPECT_NE(runner->bootstrap_ready_at, TimePoint{});
    EXPECT_TRUE(SandboxListed(got->sandbox_id)) << "a ready environment keeps its sandbox";

    // Both rows existed before the admission named them.
    EXPECT_EQ(c.issuer->env_status, "starting");
    EXPECT_EQ(c.issuer->runner_status, "connecting");
    EXPECT_EQ(c.issuer->seen.sandbox_id, got->sandbox_id);
    EXPECT_EQ(c.issuer->seen.lease_expires_at, got->lease_expires_at);
    EXPECT_EQ(c.issuer->seen.reuse_policy, "same_runner_until_lease_expires");
    EXPECT_EQ(c.issuer->seen.reconnect_policy, "same_lease_until_expires");
    EXPECT_EQ(c.issuer->seen.replacement_policy, "replace_disconnected_same_environment");
    // The materializer still sees a starting environment, because it becomes ready only once the
    // materialized result has been accepted.
    EXPECT_EQ(c.materializer->seen_environment.status, "starting");
    EXPECT_EQ(c.materializer->seen_project, "wp_1");

    // What reached the runner process in the sandbox.
    std::string want_url = row.want_url;
    // The lengths 5 and 4 are those of the markers "<ENV>" and "<SB>". The second marker is
    // searched for after the first replacement, since the inserted id shifts everything behind it.
    if (auto at = want_url.find("<ENV>"); at != std::string::npos) want_url.replace(at, 5, got->id);
    if (auto at = want_url.find("<SB>"); at != std::string::npos) {
      want_url.replace(at, 4, got->sandbox_id);
    }
    // The address as the server asked for it: the fake hands the process
    // its own relay to that address instead.
    auto starts = fake_.RequestsTo("POST", "/process.Process/Start");
    ASSERT_FALSE(starts.empty());
    // A request without envs reads as null, on which contains() is false, so the row without a
    // gateway address needs no special case.
    const nlohmann::json asked = starts.back()["json"]["process"].value("envs", nlohmann::json());
    EXPECT_EQ(asked.contains("VELMORA_ENGINE_WS_URL"), !want_url.empty()) << asked.dump();
    if (!want_url.empty()) {
      EXPECT_EQ(asked.value("VELMORA_ENGINE_WS_URL", ""), want_url);
    }
    auto& env = c.gateway->process_env;
    EXPECT_EQ(env.count("VELMORA_ENGINE_WS_URL"), want_url.empty() ? 0u : 1u);
    EXPECT_EQ(env.count("VELMORA_RUNNER_STDOUT_ERRORS"), 0u);
    // Only allowed keys that do not look like secrets reached the sandbox.
    auto creates = fake_.RequestsTo("POST", "/sandboxes");
    ASSERT_FALSE(creates.empty());
    EXPECT_EQ(creates.back()["json"]["envVars"], (nlohmann::json{{"LANG", "C"}, {"SPACED", "v"}}));

    std::vector<std::string> want = Events(5);
    // The closing report comes without a "running" one before it, so it cannot be part of kStages.
    want.push_back("ready:ok");
    EXPECT_THAT(c.Reports(), ElementsAreArray(want));
    for (size_t i = 0; i < c.events.size(); ++i) {
      const auto& e = c.events[i];
      EXPECT_EQ(e.operation, "create");
      EXPECT_EQ(e.account_id, "acc_1");
      EXPECT_EQ(e.workspace_project_id, "wp_1");
      EXPECT_EQ(e.session_id, " ses_1");  // carried as given
      EXPECT_EQ(e.environment_id, got->id);
      EXPECT_EQ(e.runner_id, got->runner_id);
      // The first report announces the sandbox stage before there is a sandbox, so it has no id.
      // The reports after it carry one.
      EXPECT_EQ(e.sandbox_id, i == 0 ? "" : got->sandbox_id);
      if (e.state == "running") {
        // A running stage has no end yet, and its completion time stays at the default value.
        EXPECT_EQ(e.completed_at, TimePoint{});
      } else {
        EXPECT_GE(e.completed_at, e.started_at);
      }
    }
    // The closing report is stamped with the time the ready environment was last updated, so the
    // two can be matched.
    EXPECT_EQ(c.events.back().started_at, got->updated_at);
  }
}

// Two creations that read the same clock name the same ids: the later one
// takes fresh ids and the earlier one's records stay as they were.
TEST_F(EnvironmentCreationTest, ACreationOnATakenClockReadingKeepsTheOthersRecords) {
  // The ids can be taken independently, so each row says which of them the earlier creation
  // already holds.
  struct Row {
    std::string name;
    bool environment_taken, runner_taken;
  } rows[] = {
      {"both ids taken", true, true},
      {"only the runner id taken", false, true},
      {"only the environment id taken", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Creation c(fake_, backend_);
    // The ids are the prefix plus the nanoseconds of the clock reading. Fixing the reading lets
    // the test store the other creation's records under the very ids this one will try first.
    const TimePoint at = std::chrono::system_clock::now();
    const std::string ns = std::to_string(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    // The other creation's records, as it stored them on the same reading.
    EnvironmentInstance other_env =
        c.f.ReadyEnvironment(row.environment_taken ? "env_" + ns : "env_other",
                             row.runner_taken ? "runner_" + ns : "runner_other");
    c.f.Put(other_env, c.f.ConnectedRunner(other_env));
    // A plain insert of a taken id changes nothing.
    EnvironmentInstance clash = other_env;
    // The status differs from the stored one, so an insert that overwrote the row would show up
    // later, when the record is expected to be ready still.
    clash.status = "starting";
    EXPECT_TRUE(base::Is(c.f.repo->InsertEnvironment(ctx_, clash).error(), ErrRecordIDTaken));

    EnvironmentServiceOptions opts = c.Options();
    // The clock never moves on, so the service cannot get a free id by simply reading it again.
    opts.now = [at] { return at; };
    EnvironmentService svc(opts);
    auto got = svc.CreateEnvironment(ctx_, c.request);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_NE(got->id, other_env.id);
    EXPECT_NE(got->runner_id, other_env.runner_id);
    // Only a taken id is given up. With just the runner id taken, the environment keeps "env_"
    // plus the reading while the runner gets another id, so the two no longer share a suffix.
    EXPECT_EQ(got->id == "env_" + ns, !row.environment_taken);
    EXPECT_EQ(got->runner_id == "runner_" + ns, !row.runner_taken);
    EXPECT_EQ(got->status, "ready");

    auto mine = c.f.repo->GetEnvironment(ctx_, got->id);
    ASSERT_TRUE(mine) << mine.error().message();
    // The new records have to point at each other under the ids finally chosen. A reference left
    // from the first attempt would tie this creation to the other one's runner or environment.
    EXPECT_EQ(mine->runner_id, got->runner_id);
    EXPECT_EQ(mine->sandbox_id, got->sandbox_id);
    auto my_runner = c.f.repo->GetRunner(ctx_, got->runner_id);
    ASSERT_TRUE(my_runner) << my_runner.error().message();
    EXPECT_EQ(my_runner->environment_id, got->id);
    auto theirs = c.f.repo->GetEnvironment(ctx_, other_env.id);
    ASSERT_TRUE(theirs) << theirs.error().message();
    EXPECT_EQ(theirs->status, "ready");
    // A plain overwrite of the earlier record would have put this creation's sandbox id here.
    EXPECT_EQ(theirs->sandbox_id, other_env.sandbox_id);
    auto their_runner = c.f.repo->GetRunner(ctx_, other_env.runner_id);
    ASSERT_TRUE(their_runner) << their_runner.error().message();
    EXPECT_EQ(their_runner->environment_id, other_env.id);
    EXPECT_EQ(their_runner->status, "connected");
  }
}

// A kill that fails during the clean-up comes after the cause; the records
// are still marked.
TEST_F(EnvironmentCreationTest, FailedKillJoinedAfterTheCause) {
  Creation c(fake_, backend_);
  c.gateway->mode = GatewayStandIn::Mode::kRefuse;
  // Makes the fake refuse the kill request of the clean-up, while the creation itself fails
  // earlier for its own reason.
  fake_.Fault({{"status", {{"delete", 500}}}});
  auto got = c.Run(ctx_);
  ASSERT_FALSE(got);
  const std::string sandbox_id = c.SandboxID();
  auto lines = base::Split(got.error().message(), "\n");
  // One line for the cause and one for the kill. A third would mean that another clean-up step had
  // failed as well.
  ASSERT_EQ(lines.size(), 2u) << got.error().message();
  EXPECT_EQ(lines[0], "execution environment: wait runner ready: runner did not dial in");
  EXPECT_THAT(lines[1], StartsWith("kill sandbox " + sandbox_id + ": "));
  auto causes = got.error().Causes();
  ASSERT_EQ(causes.size(), 2u);
  EXPECT_EQ(causes[0].message(), lines[0]);
  auto env = c.f.repo->GetEnvironment(ctx_, c.events.front().environment_id);
  ASSERT_TRUE(env) << env.error().message();
  EXPECT_EQ(env->status, "failed");
  EXPECT_EQ(env->failure_code, "runner_ready_failed");
  // The record keeps only the cause. The failed kill is told to the caller but does not enter the
  // stored failure message.
  EXPECT_EQ(env->failure_message, lines[0]);
  EXPECT_EQ(c.f.repo->GetRunner(ctx_, env->runner_id)->status, "failed");
  // The refused kill leaves the sandbox running, which also confirms that the fault hit the
  // request it was meant for.
  EXPECT_TRUE(SandboxListed(sandbox_id));
}

// The caller hanging up, or the creation's own deadline, during the wait
// for the runner: the step fails with the context's error and the clean-up
// still runs in full.
TEST_F(EnvironmentCreationTest, EndedContextDuringTheWaitStillCleansUp) {
  struct Row {
    std::string name;
    bool hang_up;  // else the creation's own limit ends it
    const base::Error* want;
  };
  const std::vector<Row> rows = {
      {"client hang-up", true, &base::ErrCanceled},
      {"creation deadline", false, &base::ErrDeadlineExceeded},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Creation c(fake_, backend_);
    c.gateway->mode = GatewayStandIn::Mode::kHang;
    auto opts = c.Options();
    // The limit covers the whole creation, not just the wait. It has to leave time for the first
    // three stages, because the expected reports show them finished.
    if (!row.hang_up) opts.command_timeout = 6s;
    EnvironmentService svc(opts);
    auto [ctx, cancel] = base::Context::WithCancel(ctx_);
    auto entered = c.gateway->entered.get_future();
    // The context is a structured binding, which a C++17 lambda cannot capture directly, so an
    // init-capture copies it. The creation runs on its own thread so that this one can cancel it
    // in the middle.
    auto done = std::async(std::launch::async,
                           [&, ctx = ctx] { return svc.CreateEnvironment(ctx, c.request); });
    // Waiting for the gateway to be entered makes sure the hang-up lands in the runner wait.
    // Cancelling earlier could fail another stage and change the reports.
    ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
    if (row.hang_up) cancel();
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto got = done.get();
    // Releases the context in the deadline row. In the hang-up row it is a second call on a
    // context that has already been cancelled.
    cancel();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), *row.want)) << got.error().message();
    // The exact text leaves no room for a joined clean-up error, so the kill, the revocation and
    // the marking worked although the creation's context had ended.
    EXPECT_EQ(got.error().message(),
              "execution environment: wait runner ready: " + row.want->message());
    EXPECT_THAT(c.Reports(), ElementsAreArray(Events(3, "runner_ready_failed")));
    auto env = c.f.repo->GetEnvironment(ctx_, c.events.front().environment_id);
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->status, "failed");
    EXPECT_EQ(env->failure_code, "runner_ready_failed");
    EXPECT_EQ(c.f.repo->GetRunner(ctx_, env->runner_id)->status, "failed");
    EXPECT_EQ(c.Count("SELECT COUNT(*) FROM runner_admission_tokens WHERE environment_id = ? "
                      "AND revoked_at IS NULL",
                      env->id),
              0);
    EXPECT_FALSE(SandboxListed(c.SandboxID()));
  }
}

TEST(EnvironmentServiceHelpersTest, RunnerGatewayURL) {
  // The padded account id must come out trimmed, and the sandbox id needs escaping: "sb 1&x=y"
  // becomes "sb+1%26x%3Dy". The runner id is set but is not among the parameters the URL receives.
  const RunnerAdmissionRequest scope{.account_id = " acc ",
                                     .workspace_id = "ws",
                                     .workspace_project_id = "wp",
                                     .environment_id = "env_1",
                                     .runner_id = "runner_1",
                                     .sandbox_id = "sb 1&x=y"};
  // The scope's parameters in alphabetical order, as they come out when the base has no query of
  // its own.
  const std::string tail =
      "account_id=acc&environment_id=env_1&sandbox_id=sb+1%26x%3Dy&workspace_id=ws&"
      "workspace_project_id=wp";
  struct Row {
    std::string base, want, error;
  };
  // A blank base succeeds with an empty result, and only a base that does not parse is an error. A
  // scope key replaces every earlier value of that name, so both workspace_id entries give way to
  // one. A runner_id in the base is an ordinary parameter and is kept.
  const std::vector<Row> rows = {
      {"", "", ""},
      {" \t", "", ""},
      {"ws://127.0.0.1:8080/internal/runner/connect",
       "ws://127.0.0.1:8080/internal/runner/connect?" + tail, ""},
      // Kept parameters sort among the scope's; a scope key is replaced.
      {" wss://h/c?z=1&workspace_id=other&workspace_id=again&b=%2B ",
       "wss://h/c?account_id=acc&b=%2B&environment_id=env_1&sandbox_id=sb+1%26x%3Dy&"
       "workspace_id=ws&workspace_project_id=wp&z=1",
       ""},
      {"wss://h/c?runner_id=r",
       "wss://h/c?account_id=acc&environment_id=env_1&runner_id=r&sandbox_id=sb+1%26x%3Dy&"
       "workspace_id=ws&workspace_project_id=wp",
       ""},
      {"ws://[::1/connect", "", "execution environment: runner engine websocket url: "},
      {"ws://h/c d", "", "execution environment: runner engine websocket url: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.base);
    auto got = runnerAdmissionEngineWebSocketURL(row.base, scope);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      // Only the prefix is compared, so the parser's own wording after it may change freely.
      EXPECT_THAT(got.error().message(), StartsWith(row.error));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.want);
  }
  // Blank scope values are still set, empty.
  auto blank = runnerAdmissionEngineWebSocketURL("ws://h/c?account_id=x", {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(*blank,
            "ws://h/c?account_id=&environment_id=&sandbox_id=&workspace_id=&workspace_project_id=");
}

TEST(EnvironmentServiceHelpersTest, SandboxEnvironmentFilter) {
  struct Row {
    std::string key;
    bool forbidden;
  };
  // Case and surrounding spaces do not matter. KEY counts in these rows when an underscore stands
  // next to it, so Deploy_Key and even MONKEY_BARS are refused while HOTKEY and KEYBOARD pass. The
  // filter errs towards withholding a harmless variable.
  const std::vector<Row> rows = {
      {" openai_api_key ", true},
      {"MY_TOKEN_FILE", true},
      {"db_url", true},
      {"Deploy_Key", true},
      {"MONKEY_BARS", true},
      {"X_PASSWD", true},
      {"aws_credentials", true},
      {"PRIVATE_THING", true},
      {"PG_DSN", true},
      {"PATH", false},
      {"HOTKEY", false},
      {"KEYBOARD", false},
      {"LANG", false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(forbiddenSandboxEnvironmentKey(row.key), row.forbidden) << row.key;
  }
  // Names are trimmed on both sides before they are compared, but values are left alone, so "
  // SPACED " becomes SPACED and still holds " v ". The comparison minds case: "lang" is not let in
  // by LANG, nor NOT_ALLOWED by "not_allowed". Being on the list does not help GIT_TOKEN or
  // api_key, and a blank name is dropped even though a blank entry is listed.
  const std::map<std::string, std::string> env = {
      {"LANG", "C"},        {" SPACED ", " v "}, {"GIT_TOKEN", "t"}, {"api_key", "k"},
      {"NOT_ALLOWED", "x"}, {"lang", "c"},       {" ", "blank"}};
  EXPECT_EQ(filterSandboxEnvironment(
                env, {"LANG", " SPACED", "GIT_TOKEN", "api_key", "not_allowed", "", " "}),
            (std::map<std::string, std::string>{{"LANG", "C"}, {"SPACED", " v "}}));
  // An empty list allows nothing. It does not mean that no restriction applies.
  EXPECT_TRUE(filterSandboxEnvironment(env, {}).empty());
  EXPECT_TRUE(filterSandboxEnvironment({}, {"LANG"}).empty());
}

}  // namespace
}  // namespace velmora::executionplane
