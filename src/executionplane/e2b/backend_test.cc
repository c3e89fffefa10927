/*
 * Runs the backend against a fake sandbox service and checks both the returned records and the
 * requests the service saw. Each test builds its own backend from a shared config, and faults set
 * on the fake make chosen operations fail. Several tests use a new backend instance against the
 * same fake to stand for a restarted process with an empty credentials cache.
 */
#include "executionplane/e2b/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log/testing.h"
#include "executionplane/e2b/fake_service_testing.h"
#include "executionplane/records.h"

namespace velmora::e2b {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace ep = executionplane;

// The fixture owns one fake service per test, so recorded requests and faults do not carry over
// between tests.
class E2BBackendTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a service that did not start.
  void SetUp() override { ASSERT_TRUE(fake_.ok()); }

  Config Cfg() const {
    return {.api_key = "test",
            .api_base_url = fake_.ControlURL(),
            .template_id = "base",
            .default_timeout = 10min};
  }
  // Reports a construction failure with its message and returns null, so the helper can be used
  // inside expressions where ASSERT macros cannot return a value.
  std::shared_ptr<Backend> NewFor(Config cfg) {
    auto b = NewBackend(cfg);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : nullptr;
  }
  // Counts just the requests that reached the control listener, which lets a test prove that a
  // refusal happened before anything was sent there.
  size_t ControlRequests() const {
    size_t n = 0;
    for (const auto& r : fake_.Requests()) n += r.value("listener", "") == "control";
    return n;
  }

  base::Context ctx_ = base::Context::Background();
  testing::FakeE2BService fake_;
};

TEST_F(E2BBackendTest, CreateSendsFilteredEnvironmentAndMetadata) {
  auto backend = NewFor(Cfg());
  auto sb = backend->Create(
      ctx_, {.account_id = " acc ",
             .workspace_id = "ws",
             .environment = {{"OPENAI_API_KEY", "sk"}, {"GIT_TOKEN", "t"}, {"LANG", "C"}}});
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_EQ(sb->provider, "e2b");
  EXPECT_EQ(sb->status, "ready");
  EXPECT_EQ(sb->template_id, "base");
  // The service reports the end of the lifetime: that time is the lease.
  auto listed = fake_.RequestsTo("POST", "/sandboxes");
  ASSERT_EQ(listed.size(), 1u);
  const auto& body = listed[0]["json"];
  // No timeout was requested, so the configured ten minutes are sent, as 600 seconds.
  EXPECT_EQ(body["timeout"], 600);
  EXPECT_EQ(body["allow_internet_access"], true);
  // Of the three variables only LANG passes the filter; the API key and the Git token must not
  // reach the sandbox.
  EXPECT_EQ(body["envVars"], (nlohmann::json{{"LANG", "C"}}));
  // An exact comparison, so it also proves that the unset project id is dropped instead of being
  // sent empty.
  EXPECT_EQ(body["metadata"], (nlohmann::json{{"account_id", "acc"},
                                              {"execution_plane_owner", "velmora-engine"},
                                              {"workspace_id", "ws"}}));
  // The lease should end about ten minutes from now; the nine-minute bound leaves room for a slow
  // run.
  EXPECT_GT(sb->lease_expires_at, std::chrono::system_clock::now() + 9min);
  EXPECT_TRUE(backend->HasController(sb->id));

  // Refusals before any request.
  size_t before = ControlRequests();
  auto pub = backend->Create(ctx_, {.network_policy = {.allow_public_urls = true}});
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().SameAs(ErrPublicTrafficDisabled));
  Config no_template = Cfg();
  // A single space rather than an empty string, to show that the fallback template is trimmed
  // before it is judged missing.
  no_template.template_id = " ";
  auto none = NewFor(no_template)->Create(ctx_, {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrTemplateIDRequired));
  EXPECT_EQ(ControlRequests(), before);
}

TEST_F(E2BBackendTest, AnInsecureCreateIsDeletedAtOnce) {
  auto backend = NewFor(Cfg());
  // The fake answers the create without an access token, which the backend treats as a sandbox it
  // must not keep.
  fake_.Fault({{"missing_token", true}});
  auto sb = backend->Create(ctx_, {});
  ASSERT_FALSE(sb);
  EXPECT_TRUE(sb.error().SameAs(ErrSecureSandboxAccessRequired)) << sb.error().message();
  auto creates = fake_.RequestsTo("POST", "/sandboxes");
  ASSERT_EQ(creates.size(), 1u);
  size_t deletes = 0;
  for (const auto& r : fake_.Requests()) deletes += r.value("method", "") == "DELETE";
  EXPECT_EQ(deletes, 1u);
  // An empty list confirms that the delete took effect on the service, beyond having been
  // requested.
  auto left = backend->List(ctx_, {});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());

  // A failed delete is joined in.
  fake_.Fault({{"missing_token", true}, {"status", {{"delete", {500}}}}});
  auto again = backend->Create(ctx_, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrSecureSandboxAccessRequired));
  EXPECT_THAT(again.error().message(), HasSubstr("delete sandbox after create failure"));
  EXPECT_THAT(again.error().message(), HasSubstr("status 500"));
}

TEST_F(E2BBackendTest, RunBackgroundAfterARestartReconnectsFirst) {
  // The sandbox is added straight to the fake, so the backend has never seen it and holds no token
  // for it.
  auto made = fake_.AddSandbox({{"templateID", "base"}});
  const std::string id = made.value("sandboxID", "");
  ASSERT_FALSE(id.empty());
  auto backend = NewFor(Cfg());  // nothing cached, as after a restart
  auto handle = backend->RunBackground(ctx_, id,
                                       {.command = {" sh ", "-c", "sleep 30"},
                                        .environment = {{"VELMORA_RUNNER_TOKEN", "rt"},
                                                        {"VELMORA_RUNNER_ID", "r1"},
                                                        {"VELMORA_RUNNER_STDOUT_ERRORS", "1"},
                                                        {"DATABASE_URL", "sqlite://x"}},
                                        .timeout = 500ms,
                                        .purpose = "runner"});
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(handle->id, "runner");
  // The handle keeps the caller's spelling, spaces included, even though the program name is
  // trimmed before it is sent.
  EXPECT_EQ(handle->command[0], " sh ");
  auto reqs = fake_.Requests();
  std::vector<std::string> order;
  for (const auto& r : reqs) {
    // Paths starting with "/_" are left out, so the comparison covers only the connect followed by
    // the process start.
    if (r.value("path", "").rfind("/_", 0) != 0) order.push_back(r.value("path", ""));
  }
  ASSERT_EQ(order,
            (std::vector<std::string>{"/sandboxes/" + id + "/connect", "/process.Process/Start"}));
  // The reconnect uses the configured default of ten minutes, not the command's 500 ms, which
  // applies to the process alone.
  EXPECT_EQ(fake_.RequestsTo("POST", "/sandboxes/" + id + "/connect")[0]["json"],
            (nlohmann::json{{"timeout", 600}}));
  auto start = fake_.RequestsTo("POST", "/process.Process/Start")[0];
  EXPECT_EQ(start["headers"].value("Connect-Timeout-Ms", ""), "500");
  // Parsing starts at the first brace, skipping whatever framing bytes precede the JSON message in
  // the body.
  auto message = base::ParseJSON(start.value("body", "").substr(start.value("body", "").find('{')));
  ASSERT_TRUE(message);
  // Two of the four variables survive: the runner's id and token. The database URL and the stdout
  // switch are filtered out.
  EXPECT_EQ((*message)["process"]["envs"],
            (nlohmann::json{{"VELMORA_RUNNER_ID", "r1"}, {"VELMORA_RUNNER_TOKEN", "rt"}}));
  // The access token lives only in memory; it is never part of a result.
  EXPECT_TRUE(backend->HasController(id));

  // An empty command and one whose program name is blank get the same refusal; the second shows
  // that a later argument does not make up for a missing program.
  for (auto cmd : {std::vector<std::string>{}, std::vector<std::string>{"  ", "x"}}) {
    auto bad = backend->RunBackground(ctx_, id, {.command = cmd});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "background command is required");
  }
}

// The program's logger names its own command and pid; a failed start names
// the sandbox's command under a key of its own, so each key is there once.
TEST_F(E2BBackendTest, AFailedBackgroundStartIsLoggedWithOneKeyEach) {
  auto made = fake_.AddSandbox({{"templateID", "base"}});
  const std::string id = made.value("sandboxID", "");
  ASSERT_FALSE(id.empty());
  auto capture = std::make_shared<log::testing::SharedCaptureHandler>();
  // The logger already carries "command" and "pid", as the serving program's does; a backend
  // attribute named "command" would then appear twice in one line.
  auto backend =
      NewBackend(Cfg(), {.logger = log::Logger(capture).With(
                             {log::String("command", "api"), log::Int("pid", ::getpid())})});
  ASSERT_TRUE(backend) << backend.error().message();
  // This first start has to succeed, because it is what connects and fills the credentials cache.
  ASSERT_TRUE((*backend)->RunBackground(
      ctx_, id, {.command = {"sleep", "30"}, .timeout = 500ms, .purpose = "first"}));
  // The sandbox is made anew under the same id: the cached access token is stale.
  fake_.AddSandbox({{"templateID", "base"}, {"sandboxID", id}});
  // The cached entry is used without a reconnect, so the old token is sent and the start is
  // refused.
  auto failed = (*backend)->RunBackground(
      ctx_, id, {.command = {" sh ", "-c", "x"}, .timeout = 500ms, .purpose = "runner"});
  ASSERT_FALSE(failed);
  std::vector<log::Record> lines;
  for (const auto& r : capture->Records()) {
    if (r.message == "e2b background process start failed") lines.push_back(r);
  }
  ASSERT_EQ(lines.size(), 1u);
  // The exact key list catches a duplicate as well as a missing attribute; the logger's own two
  // come before those of the failed start.
  EXPECT_EQ(log::testing::Keys(lines[0]),
            "command,pid,sandbox_id,purpose,process_command,arg_count,error");
  EXPECT_EQ(log::testing::Attr(lines[0], "command")->string(), "api");
  EXPECT_EQ(log::testing::Attr(lines[0], "process_command")->string(), "sh");
}

TEST_F(E2BBackendTest, KillResumeAndLeaseAgainstMissingOrFailingSandboxes) {
  auto backend = NewFor(Cfg());
  auto sb = backend->Create(ctx_, {});
  ASSERT_TRUE(sb) << sb.error().message();
  ASSERT_TRUE(backend->Kill(ctx_, sb->id));
  EXPECT_FALSE(backend->HasController(sb->id));
  EXPECT_TRUE(backend->Kill(ctx_, sb->id)) << "a missing sandbox is already killed";

  // The error must match both the neutral kind and the service's own, and its text must hold each
  // message once, kind first.
  auto gone = backend->Resume(ctx_, sb->id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ep::ErrSandboxNotFound));
  EXPECT_TRUE(base::Is(gone.error(), ErrE2BSandboxNotFound));
  EXPECT_EQ(gone.error().message(), "execution sandbox not found: e2b sandbox not found");

  auto live = backend->Create(ctx_, {});
  ASSERT_TRUE(live);
  // Two different 5xx statuses on two operations, both expected to end up as an unavailable
  // provider.
  fake_.Fault({{"status", {{"resume", {500}}, {"refreshes", {503}}}}});
  auto failing = backend->Resume(ctx_, live->id);
  ASSERT_FALSE(failing);
  EXPECT_TRUE(base::Is(failing.error(), ep::ErrSandboxProviderUnavailable));
  auto lease = backend->ExtendLease(ctx_, live->id, 30min);
  ASSERT_FALSE(lease);
  EXPECT_TRUE(base::Is(lease.error(), ep::ErrSandboxProviderUnavailable));

  Config unreachable = Cfg();
  // Nothing is expected to listen on this loopback port, so the failure carries no HTTP status and
  // must be recognised as a transport failure.
  unreachable.api_base_url = "http://127.0.0.1:1";
  auto refused = NewFor(unreachable)->Resume(ctx_, live->id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ep::ErrSandboxProviderUnavailable))
      << refused.error().message();

  // A lease extended on a sandbox this process never saw has no template.
  auto fresh = NewFor(Cfg());
  // Extending needs no cached credentials, so it works on a backend that never connected; only the
  // template, which comes from the cache, stays blank.
  auto extended = fresh->ExtendLease(ctx_, live->id, 30min);
  ASSERT_TRUE(extended) << extended.error().message();
  EXPECT_EQ(extended->template_id, "");
  EXPECT_EQ(extended->status, "ready");
  EXPECT_GT(extended->lease_expires_at, std::chrono::system_clock::now() + 29min);
  // Zero is refused rather than replaced by the default timeout, unlike in Create and
  // RunBackground.
  EXPECT_EQ(fresh->ExtendLease(ctx_, live->id, 0s).error().message(),
            "sandbox lease extension duration is required");
}

TEST_F(E2BBackendTest, ListFiltersOnlyByStatus) {
  auto backend = NewFor(Cfg());
  auto a = backend->Create(ctx_, {.account_id = "acc"});
  auto b = backend->Create(ctx_, {.account_id = "other"});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(backend->Pause(ctx_, b->id));
  auto paused = backend->List(ctx_, {.status = "paused"});
  ASSERT_TRUE(paused);
  ASSERT_EQ(paused->size(), 1u);
  EXPECT_EQ((*paused)[0].id, b->id);
  // The second sandbox belongs to another account and is paused, yet both come back: the account
  // and workspace fields do not narrow the result.
  auto all = backend->List(ctx_, {.account_id = "acc", .workspace_id = "ws"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_FALSE(backend->Pause(ctx_, "missing")) << "a pause keeps the service's 404";
}

TEST_F(E2BBackendTest, ConfigurationIsRequired) {
  Config cfg = Cfg();
  // The failure comes from building the service client inside NewBackend, so no backend is created
  // without a base URL.
  cfg.api_base_url = "";
  auto b = NewBackend(cfg);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrAPIBaseURLRequired));
}

}  // namespace
}  // namespace velmora::e2b
