// The execution environment routes over a real SQLite store and its
// execution-plane repository, with an in-test environment service that
// stores the environment it "creates" (ready, with a connected runner) the
// way the real one ends.
#include "api/environments/execution_environment_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/environments/environments_testing.h"
#include "api/serving/request_identity.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "executionplane/repository.h"

namespace velmora::api {
namespace {

namespace ep = executionplane;
using nlohmann::json;
using namespace std::chrono_literals;

// Handler() passes this to each handler it builds, and the creation test compares it with the
// command in the request that reaches the creator, so both sides change together.
const std::vector<std::string> kRunnerCommand = {"sh", "-c", "exec velmora-runner --acp"};

// Creates by storing a ready environment and its connected runner, so a
// later request can adopt it; or fails with the error it is given.
class StoringCreator final : public ExecutionEnvironmentCreator {
 public:
  // Shares ownership of the repository that Handler() also gives the handler, so rows written here
  // are the ones a later request finds when it looks for an environment to adopt.
  explicit StoringCreator(std::shared_ptr<ep::Repository> repo) : repo_(std::move(repo)) {}
  base::Result<EnvironmentInstance> CreateEnvironment(
      const base::Context& ctx, const ep::CreateEnvironmentRequest& r) override {
    // Held for the whole call, since the number taken from requests.size() must still belong to
    // this request when the ids are built. The tests read requests without the lock, after the
    // handler call has returned.
    std::lock_guard lock(mu_);
    // Recorded before the failure check, so the size counts attempts, not successes. A test that
    // expects an empty list therefore also proves that no failing creation was tried.
    requests.push_back(r);
    if (fail) return base::Fail(*fail);
    const auto now = std::chrono::system_clock::now();
    // Numbers start at 1 because the request is already in the list: the first call gives env_1,
    // sbx_1 and runner_1. A failed attempt uses up a number too, so one failure followed by a
    // success would give env_2.
    const std::string n = std::to_string(requests.size());
    // The account, workspace and project come from the request, so the stored row belongs to the
    // scope that asked for it. The workdir is built from the project id, and replies return it as
    // "workdir": project wsp_a gives /workspace/wsp_a. The lease ends an hour from now, so it is
    // still running when a later request of the same test looks for the environment.
    EnvironmentInstance env{.id = "env_" + n,
                            .account_id = r.account_id,
                            .workspace_id = r.workspace_id,
                            .workspace_project_id = r.workspace_project_id,
                            .provider = "e2b",
                            .template_id = r.template_id,
                            .sandbox_id = "sbx_" + n,
                            .runner_id = "runner_" + n,
                            .status = "ready",
                            .materialized_workdir = "/workspace/" + r.workspace_project_id,
                            .materialized_at = now,
                            .created_at = now,
                            .updated_at = now,
                            .lease_expires_at = now + 1h};
    // The ids are copied from the environment, so the two rows point at each other: env.runner_id
    // is runner.id and runner.environment_id is env.id. Change one side alone and the pair no
    // longer matches.
    ep::RunnerInstance runner{.id = env.runner_id,
                              .environment_id = env.id,
                              .account_id = env.account_id,
                              .workspace_id = env.workspace_id,
                              .sandbox_id = env.sandbox_id,
                              .status = "connected",
                              .accepted_capabilities = {"project.materialize"},
                              .connected_at = now,
                              .hello_accepted_at = now,
                              .bootstrap_ready_at = now,
                              .lease_expires_at = now + 1h};
    // The environment is written before the runner that names it. An error from either write
    // becomes the result of the creation, and the handler under test sees it as a failed create.
    VM_RETURN_IF_ERROR(repo_->UpsertEnvironment(ctx, env));
    VM_RETURN_IF_ERROR(repo_->UpsertRunner(ctx, runner));
    return env;
  }

  std::vector<ep::CreateEnvironmentRequest> requests;
  // Stays in force until it is replaced or reset: each call made while it is set fails with a copy
  // of it and stores nothing.
  std::optional<base::Error> fail;

 private:
  std::mutex mu_;
  std::shared_ptr<ep::Repository> repo_;
};

// What one handler call answered. The body serves checks on single members, while raw serves
// checks that must also pin member order and the trailing newline.
struct Reply {
  int status = 0;
  // Null when the response is not valid JSON, so a comparison with an expected object then fails,
  // and raw shows what was really sent.
  json body;
  std::string raw;
};

// One request, described by what differs from the usual one. With nothing set it is an ensure call
// by the scope's user in the scope's workspace, with an empty project id and no body.
struct Call {
  std::string op = "EnsureWorkspaceProjectEnvironment";
  // Empty stands for the scope's workspace, so a blank workspace id cannot be sent this way. The
  // project id has no such fallback and goes out as written.
  std::string workspace_id;
  std::string project_id;
  std::string body;
  // Placed in the request undecoded, so special characters must already be percent-encoded, as in
  // "limit=%201%20" for a padded 1.
  std::string query;
  std::optional<base::Context> ctx;  // none: the scope's user
  bool over_limit = false;           // the body was too large and left unread
};

class ExecutionEnvironmentHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use repo_ and
    // creator_ without checking them again.
    ASSERT_TRUE(fx_.f.store);
    repo_ = fx_.f.store->ExecutionPlaneRepository();
    ASSERT_TRUE(repo_);
    creator_ = std::make_shared<StoringCreator>(repo_);
    // A second session of another project, with its own chat.
    fx_.Project("wsp_other");
    // The session is in the scope's workspace but under wsp_other. That makes sess_other and
    // chat_other real rows which still do not fit wsp_a, so the refusals that use them test the
    // match between the ids and not mere existence.
    fx_.f.Exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
        "workspace_project_id, worktree_path) VALUES ('sess_other', ?, 's', ?, ?, 'wsp_other', "
        "'/tmp/o')",
        {fx_.scope.workspace_id, testing::SourceFixture::kNow, testing::SourceFixture::kNow});
    storage::testing::AddChat(fx_.f.db(), {.session_id = "sess_other"}, "chat_other");
  }

  // Builds a new handler on each call over the same store, repository and creator. What one
  // handler wrote is visible to the next through the store, so a test can switch the service,
  // template or URL halfway and keep its data.
  std::shared_ptr<ExecutionEnvironmentHandler> Handler(bool with_service = true,
                                                       std::string template_id = "tpl_1",
                                                       std::string url = "https://engine.test") {
    // The resolver and the stores come from one repository, so a target written by a request is
    // the one the next request resolves. Without the service the creator pointer is null, which
    // the tests call local mode.
    return NewExecutionEnvironmentHandler(
        {.store = fx_.Store(),
         .project_source_materialization =
             SQLiteStorePorts(*fx_.Store()).project_source_materialization,
         .project_stored = SQLiteStorePorts(*fx_.Store()).project_stored,
         .target_resolver = repo_,
         .stores = ExecutionEnvironmentStoresOf(repo_),
         .service = with_service ? creator_ : nullptr,
         .template_id = template_id,
         .engine_public_url = url,
         .runner_command = kRunnerCommand});
  }

  // The account stays that of the scope and just the user changes, so Caller("user_b") stands for
  // another user of the same account, not for a stranger to it.
  base::Context Caller(const std::string& user) const {
    return WithRequestIdentity(
        base::Context::Background(),
        std::make_shared<const RequestIdentity>(RequestIdentity{
            .account_id = fx_.scope.account_id, .user_id = user, .auth_mode = "server_session"}));
  }

  // Calls the operation's handler function directly, with no router or server in between. That is
  // why the path values, the content length and the identity in the context, which a server would
  // supply, are set by hand here.
  Reply Do(ExecutionEnvironmentHandler& h, const Call& c) {
    http::Request r;
    r.body = c.body;
    r.content_length = static_cast<int64_t>(c.body.size());
    r.raw_query = c.query;
    r.body_over_limit = c.over_limit;
    if (c.over_limit) r.content_length = 1 << 30;
    // Leaving ctx out means signed in as the scope's user. A test of a request without identity
    // has to pass base::Context::Background() itself.
    r.context = c.ctx ? *c.ctx : Caller(fx_.scope.user_id);
    r.SetPathValue("workspaceId", c.workspace_id.empty() ? fx_.scope.workspace_id : c.workspace_id);
    r.SetPathValue("workspaceProjectId", c.project_id);
    http::RecordingResponseWriter w;
    h.Handlers().at(c.op)(w, r);
    // A body that does not parse is no error here. It gives a null json, and the test's own checks
    // decide what that means.
    auto parsed = base::ParseJSON(w.body());
    return {w.status(), parsed ? *parsed : json(), w.body()};
  }
  // A null json sends no body at all, not the text "null". The handler can meet both, so a test
  // that wants the text calls Do with the string.
  Reply Ensure(ExecutionEnvironmentHandler& h, const std::string& project, const json& body) {
    return Do(h, {.project_id = project, .body = body.is_null() ? "" : body.dump()});
  }
  // The session id is padded with spaces, while the lookups in Intent() and Binding() use the bare
  // id. Those lookups succeed only if the handler trims the id before storing it. An empty mode
  // leaves the member out, which asks for the default and not for a mode named "".
  json ChatScope(std::string mode = "") const {
    json j{{"session_id", " " + fx_.scope.session_id + " "}, {"chat_id", fx_.scope.chat_id}};
    if (!mode.empty()) j["mode"] = mode;
    return j;
  }

  // Reads the repository and not a handler reply, so it shows what was really stored for the
  // scope's chat. No stored intent comes back as a failed result, which the tests use as "nothing
  // written".
  base::Result<ExecutionTargetIntent> Intent() {
    return repo_->GetExecutionTargetIntentForChat(base::Context::Background(), fx_.scope.account_id,
                                                  fx_.scope.workspace_id, fx_.scope.project_id,
                                                  fx_.scope.session_id, fx_.scope.chat_id);
  }
  // The binding counterpart of Intent(), for the same chat. The two are stored apart: choosing
  // local leaves an intent but no binding.
  base::Result<EnvironmentBinding> Binding() {
    return repo_->GetEnvironmentBindingForChat(base::Context::Background(), fx_.scope.account_id,
                                               fx_.scope.workspace_id, fx_.scope.project_id,
                                               fx_.scope.session_id, fx_.scope.chat_id);
  }

  testing::SourceFixture fx_;
  std::shared_ptr<ep::Repository> repo_;
  std::shared_ptr<StoringCreator> creator_;
};

// Runs the same chat from cloud to local twice, the second time with a handler that has no
// creation service. Selecting local must work in both setups, as it needs no sandbox.
TEST_F(ExecutionEnvironmentHandlerTest, LocalSelectionInEitherModeDropsTheBinding) {
  // Gives the project a GitHub source and the user a token, which the cloud step needs before an
  // environment can be created.
  fx_.GitHubProject(fx_.scope.project_id, fx_.scope.user_id);
  for (bool with_service : {true, false}) {
    SCOPED_TRACE(with_service ? "cloud mode" : "local mode");
    // A chat that ran in the cloud before: created, then adopted.
    auto cloud = Ensure(*Handler(), fx_.scope.project_id, ChatScope());
    // This step uses a handler with the service in both passes. The first pass creates env_1 and
    // answers 201. Selecting local then removes the binding but not the environment, so the second
    // pass adopts env_1 and answers 200.
    ASSERT_EQ(cloud.status, with_service ? 201 : 200) << cloud.raw;
    ASSERT_TRUE(Binding());

    auto local = Ensure(*Handler(with_service), fx_.scope.project_id, ChatScope("local"));
    ASSERT_EQ(local.status, 200) << local.raw;
    // Compared as text to pin the member order and the final newline. A local target has an empty
    // environment id, the fixed runner id "local" and no "workdir" member.
    EXPECT_EQ(local.raw, R"({"environment_id":"","runner_id":"local","workspace_id":"ws_a",)"
                         R"("workspace_project_id":"wsp_a","status":"ready"})"
                         "\n");
    auto binding = Binding();
    ASSERT_FALSE(binding);
    // Checks the kind of error, since a lookup that failed for some other reason would also give a
    // false result and look like a dropped binding.
    EXPECT_TRUE(base::Is(binding.error(), ep::ErrEnvironmentNotFound));
    auto intent = Intent();
    ASSERT_TRUE(intent) << intent.error().message();
    EXPECT_EQ(intent->target_kind, "local");
    EXPECT_EQ(intent->status, "active");
    EXPECT_EQ(intent->environment_id, "");
    EXPECT_EQ(intent->created_by_user_id, fx_.scope.user_id);
    EXPECT_TRUE(intent->id.starts_with("target_intent_"));
  }
  // Two cloud requests, one creation: going local in between did not throw away the environment.
  EXPECT_EQ(creator_->requests.size(), 1u);
}

// Follows one environment from creation through adoption, then does the same for a project without
// a chat. The order matters, because each step relies on what the step before it stored.
TEST_F(ExecutionEnvironmentHandlerTest, CreatesOnceThenAdoptsTheReadyEnvironment) {
  fx_.GitHubProject(fx_.scope.project_id, fx_.scope.user_id);
  auto h = Handler();
  auto created = Ensure(*h, fx_.scope.project_id, ChatScope());
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.raw,
            R"({"environment_id":"env_1","runner_id":"runner_1","workspace_id":"ws_a",)"
            R"("workspace_project_id":"wsp_a","status":"ready",)"
            R"("workdir":"/workspace/wsp_a"})"
            "\n");
  ASSERT_EQ(creator_->requests.size(), 1u);
  // Refers into the creator's vector, so it is good only until the next creation, which may move
  // the elements. The wsp_other step further down creates one, so read req before that point.
  const ep::CreateEnvironmentRequest& req = creator_->requests[0];
  EXPECT_EQ(req.account_id, "acct_a");
  EXPECT_EQ(req.template_id, "tpl_1");
  // The request body names no timeout, so these ten minutes are the handler's own value.
  EXPECT_EQ(req.timeout, 600s);
  EXPECT_EQ(req.runner_command, kRunnerCommand);
  EXPECT_EQ(req.engine_websocket_url, "wss://engine.test/internal/runner/connect");
  EXPECT_FALSE(req.network_policy.allow_public_urls);
  EXPECT_TRUE(req.environment.empty());
  EXPECT_EQ(req.project.id, "wsp_a");
  EXPECT_EQ(req.project.workspace_id, "ws_a");
  // Sent as " sess_a " by ChatScope(), so this also proves the trimming.
  EXPECT_EQ(req.session_id, "sess_a");
  EXPECT_EQ(req.chat_id, "chat_a");

  auto binding = Binding();
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->environment_id, "env_1");
  // The body named no mode, provider or credential source, so the values here are the defaults the
  // handler filled in.
  EXPECT_EQ(binding->mode, "velmora_managed_remote");
  EXPECT_EQ(binding->provider, "e2b");
  EXPECT_EQ(binding->credential_source, "velmora_managed");
  auto intent = Intent();
  ASSERT_TRUE(intent) << intent.error().message();
  EXPECT_EQ(intent->target_kind, "cloud_sandbox");
  EXPECT_EQ(intent->environment_id, "env_1");

  // The ready environment is adopted; even a member without the token may
  // use it, since nothing new is cloned for them.
  auto adopted =
      Do(*h,
         {.project_id = fx_.scope.project_id, .body = ChatScope().dump(), .ctx = Caller("user_b")});
  ASSERT_EQ(adopted.status, 200) << adopted.raw;
  EXPECT_EQ(adopted.body["environment_id"], "env_1");
  EXPECT_EQ(adopted.body["workdir"], "/workspace/wsp_a");
  // Still one, so the 200 above came from the stored environment and not from a second creation.
  EXPECT_EQ(creator_->requests.size(), 1u);

  // Without a body: for the project alone, no binding or intent written.
  fx_.GitHubProject("wsp_other", fx_.scope.user_id);
  // An empty body and the text "null" mean the same thing. The first round finds nothing for
  // wsp_other and creates env_2 with 201; the second adopts env_2 with 200. The environment of
  // wsp_a is not offered, as it belongs to another project.
  for (const std::string& body : {std::string(), std::string("null")}) {
    auto alone = Do(*h, {.project_id = "wsp_other", .body = body});
    ASSERT_EQ(alone.status, body.empty() ? 201 : 200) << alone.raw;
    EXPECT_EQ(alone.body["environment_id"], "env_2");
  }
  auto other = repo_->GetExecutionTargetIntentForChat(base::Context::Background(), "acct_a", "ws_a",
                                                      "wsp_other", "sess_other", "chat_other");
  EXPECT_FALSE(other);
}

// Each row is one request that must be turned away with an exact status and message. The rows
// share one store, and the checks after the loop prove that none of them left anything behind.
TEST_F(ExecutionEnvironmentHandlerTest, RefusalsAnswerBeforeAnythingIsCreated) {
  // Makes wsp_a fully usable for the cloud, so a refusal for it comes from what the row changes
  // and not from the project.
  fx_.GitHubProject(fx_.scope.project_id, fx_.scope.user_id);
  // wsp_local has a source of a kind the cloud cannot clone, and wsp_unbound has none. They give
  // two different 409 messages.
  fx_.Project("wsp_local");
  fx_.Connection("sconn_local", fx_.scope.user_id);
  fx_.Source("psrc_local", "local_git", "", "ready", "sconn_local");
  fx_.Bind("wsp_local", "psrc_local");
  fx_.Project("wsp_unbound");

  const std::string wsp = fx_.scope.project_id;
  const json chat = ChatScope();
  // Takes the object by value and returns the changed copy, so the shared chat object stays as it
  // is for the other rows and calls can be nested.
  auto with = [](json j, const char* k, json v) {
    j[k] = std::move(v);
    return j;
  };
  // The last three members are settings for the handler, not the request. Their defaults match
  // those of Handler(), so a row lists them only when it needs a different one, and must then give
  // those before it too.
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string error;
    bool with_service = true;
    std::string url = "https://engine.test";
    std::string template_id = "tpl_1";
  };
  // Some rows fix the order of the checks. An unknown member is reported before the missing chat
  // ids of a local request. "LOCAL" gives 403 with a service but 503 without one, so the service
  // is checked before the mode is judged, while exact "local" needs no service. BYOK is told of
  // its missing credential only when provider and credential source are both named; otherwise the
  // mode is unsupported. The row for user_b gets 401 because no ready environment exists yet to
  // adopt.
  const Case cases[] = {
      {"no identity",
       {.project_id = wsp, .ctx = base::Context::Background()},
       401,
       "authentication required"},
      {"blank project",
       {.project_id = " "},
       400,
       "workspace_id and workspace_project_id are required"},
      {"unknown member",
       {.project_id = wsp, .body = R"({"mode":"local","extra":1})"},
       400,
       "invalid execution environment request"},
      {"malformed body",
       {.project_id = wsp, .body = R"({"mode":)"},
       400,
       "invalid execution environment request"},
      {"mode of the wrong type",
       {.project_id = wsp, .body = R"({"mode":7})"},
       400,
       "invalid execution environment request"},
      {"unknown project",
       {.project_id = "wsp_missing", .body = chat.dump()},
       404,
       "workspace project not found"},
      {"project of another workspace",
       {.workspace_id = "ws_other", .project_id = wsp, .body = chat.dump()},
       404,
       "workspace project not found"},
      {"local with a provider",
       {.project_id = wsp, .body = with(ChatScope("local"), "provider", "e2b").dump()},
       403,
       "sandbox mode unavailable: unsupported_provider"},
      {"local without a chat",
       {.project_id = wsp, .body = R"({"mode":"local"})"},
       400,
       "session_id and chat_id are required when selecting local execution"},
      {"LOCAL is not local",
       {.project_id = wsp, .body = ChatScope("LOCAL").dump()},
       403,
       "sandbox mode unavailable: unsupported_mode"},
      {"LOCAL without a service",
       {.project_id = wsp, .body = ChatScope("LOCAL").dump()},
       503,
       "execution environments are unavailable",
       false},
      {"byok with its provider and credential",
       {.project_id = wsp,
        .body = with(with(ChatScope("byok_remote"), "provider", "e2b"), "credential_source",
                     "account_byok")
                    .dump()},
       403,
       "sandbox mode unavailable: byok_credential_missing"},
      {"byok alone",
       {.project_id = wsp, .body = ChatScope("byok_remote").dump()},
       403,
       "sandbox mode unavailable: unsupported_mode"},
      {"another provider",
       {.project_id = wsp, .body = with(chat, "provider", "E2B").dump()},
       403,
       "sandbox mode unavailable: unsupported_provider"},
      {"another credential source",
       {.project_id = wsp, .body = with(chat, "credential_source", "mine").dump()},
       403,
       "sandbox mode unavailable: unsupported_credential_source"},
      {"no template",
       {.project_id = wsp, .body = chat.dump()},
       403,
       "sandbox mode unavailable: provider_unavailable",
       true,
       "https://engine.test",
       " "},
      {"a session without its chat",
       {.project_id = wsp, .body = json{{"session_id", fx_.scope.session_id}}.dump()},
       400,
       "session_id and chat_id are both required when binding an execution environment"},
      {"chat of another session",
       {.project_id = wsp,
        .body = json{{"session_id", fx_.scope.session_id}, {"chat_id", "chat_other"}}.dump()},
       404,
       "execution environment binding scope not found"},
      {"session that is not the chat's",
       {.project_id = wsp,
        .body = json{{"session_id", "sess_other"}, {"chat_id", fx_.scope.chat_id}}.dump()},
       404,
       "execution environment binding scope not found"},
      {"local for a session that is not the chat's",
       {.project_id = wsp,
        .body =
            json{{"mode", "local"}, {"session_id", "sess_other"}, {"chat_id", fx_.scope.chat_id}}
                .dump()},
       404,
       "execution environment binding scope not found"},
      {"unknown chat",
       {.project_id = wsp, .body = with(chat, "chat_id", "chat_nope").dump()},
       404,
       "execution environment binding scope not found"},
      {"chat of another project's session",
       {.project_id = "wsp_other",
        .body = json{{"session_id", fx_.scope.session_id}, {"chat_id", fx_.scope.chat_id}}.dump()},
       404,
       "execution environment binding scope not found"},
      {"project without a source",
       {.project_id = "wsp_unbound", .body = ""},
       409,
       "project source binding not found"},
      {"project with a local source",
       {.project_id = "wsp_local"},
       409,
       "workspace materialization source is unsupported: cloud materialization requires "
       "github_repo source"},
      {"another member's token",
       {.project_id = wsp, .ctx = Caller("user_b")},
       401,
       "source authentication required"},
      {"public URL without TLS",
       {.project_id = wsp},
       503,
       "VELMORA_ENGINE_PUBLIC_URL scheme must be https or wss",
       true,
       "http://engine.test"},
  };
  for (const Case& c : cases) {
    auto got = Do(*Handler(c.with_service, c.template_id, c.url), c.call);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.raw;
    // Compares the whole object, so an extra member would fail as well. The outer parentheses keep
    // the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(got.body, (json{{"error", c.error}})) << c.name;
  }
  // One check after the loop is enough, since the creator records attempts and never clears the
  // list.
  EXPECT_TRUE(creator_->requests.empty());
  EXPECT_FALSE(Intent());
  EXPECT_FALSE(Binding());

  // Without a store nothing else is looked at.
  auto none = NewExecutionEnvironmentHandler({});
  // The request has a valid identity and project, so the 503 comes from the empty handler.
  EXPECT_EQ(Do(*none, {.project_id = wsp}).status, 503);
}

// The creator fails with a given error, and the status must follow the kind of that error, not its
// text.
TEST_F(ExecutionEnvironmentHandlerTest, CreationFailuresAnswerByKind) {
  fx_.GitHubProject(fx_.scope.project_id, fx_.scope.user_id);
  struct Case {
    base::Error error;
    int status;
  };
  // The first four wrap a known error, so its kind has to be recognised beneath the added prefix.
  // The last has no known kind and falls to 500.
  const Case cases[] = {
      {base::Wrap(ep::ErrProjectMaterializationFailed, "clone"), 409},
      {base::Wrap(ep::ErrRunnerNotReady, "runner \"r\" did not become ready within 2m0s"), 503},
      {base::Wrap(ep::ErrEnvironmentScopeMismatch, "create"), 400},
      {base::Wrap(ErrSourceAuthenticationFailed, "open"), 401},
      {base::Error::New("sandbox service said no"), 500},
  };
  for (const Case& c : cases) {
    // Replaces the error of the round before. No round stores an environment, so each request
    // reaches the creator again; a single success would make the later rounds adopt and answer
    // 200.
    creator_->fail = c.error;
    auto got = Ensure(*Handler(), fx_.scope.project_id, ChatScope());
    EXPECT_EQ(got.status, c.status) << c.error.message();
    // The message is passed on unchanged, prefix included, even for the 500.
    EXPECT_EQ(got.body, (json{{"error", c.error.message()}}));
  }
  // A failed creation binds nothing.
  EXPECT_FALSE(Binding());
  EXPECT_FALSE(Intent());
}

// Starts with the full listing, then varies the service, the project, the stored preference and
// the chat's target. The chat steps build on each other and on the "cloud" preference, so they
// cannot be reordered freely.
TEST_F(ExecutionEnvironmentHandlerTest, SandboxModes) {
  fx_.GitHubProject(fx_.scope.project_id, fx_.scope.user_id);
  fx_.Project("wsp_unbound");
  // This route takes the project from the query and not from the path, so the path value stays
  // empty.
  auto modes = [&](ExecutionEnvironmentHandler& h, const std::string& query) {
    return Do(h, {.op = "ListWorkspaceSandboxModes", .query = query});
  };
  // The managed option is second, after local and before BYOK. Indexing a const json by a missing
  // key is undefined, so check for status 200 before calling this.
  auto managed = [](const Reply& r) { return r.body["modes"][1]; };

  auto all = modes(*Handler(), "");
  ASSERT_EQ(all.status, 200) << all.raw;
  // Fixes the order of modes and members for clients. With no project in the query the managed
  // mode counts as selectable, although it requires one; naming a project that cannot be cloned
  // turns that off below.
  EXPECT_EQ(
      all.raw,
      R"({"default_mode":"local","default_preference":"ask","current_mode":"local","modes":[)"
      R"({"mode":"local","label":"Local","execution_scope":"local_machine","billing_scope":"none",)"
      R"("lifecycle":"local_process","requires_workspace_project":false,"selectable":true,)"
      R"("requires_credential":false,"configured":true},)"
      R"({"mode":"velmora_managed_remote","label":"Cloud","provider":"e2b","provider_label":"E2B",)"
      R"("credential_source":"velmora_managed","execution_scope":"velmora_managed_remote",)"
      R"("billing_scope":"velmora_account","lifecycle":"ephemeral_cloud_sandbox",)"
      R"("requires_workspace_project":true,"selectable":true,"requires_credential":false,)"
      R"("configured":true},)"
      R"({"mode":"byok_remote","label":"BYOK","provider":"e2b","provider_label":"E2B",)"
      R"("credential_source":"account_byok","execution_scope":"customer_managed_remote",)"
      R"("billing_scope":"external_provider_account","lifecycle":"ephemeral_cloud_sandbox",)"
      R"("requires_workspace_project":true,"selectable":false,)"
      R"("disabled_reason":"byok_credential_missing","requires_credential":true,)"
      R"("configured":false}]})"
      "\n");

  struct Case {
    const char* name;
    bool with_service;
    std::string query;
    bool selectable;
    std::string reason;  // of the managed option
    bool configured;
  };
  // "configured" depends on the service alone, while "selectable" needs the service and a project
  // that can be cloned. When both are lacking the reason is provider_unavailable, so the service
  // is reported first.
  const Case cases[] = {
      {"materializable project", true, "workspace_project_id=wsp_a", true, "", true},
      {"project without a source", true, "workspace_project_id=wsp_unbound", false,
       "project_not_remote_materializable", true},
      {"no service", false, "workspace_project_id=wsp_a", false, "provider_unavailable", false},
      {"no service, unbound project", false, "workspace_project_id=wsp_unbound", false,
       "provider_unavailable", false},
  };
  for (const Case& c : cases) {
    auto got = modes(*Handler(c.with_service), c.query);
    ASSERT_EQ(got.status, 200) << c.name << ": " << got.raw;
    json m = managed(got);
    EXPECT_EQ(m["selectable"], c.selectable) << c.name;
    // A selectable option carries no disabled_reason member, so the default "" stands for its
    // absence.
    EXPECT_EQ(m.value("disabled_reason", ""), c.reason) << c.name;
    EXPECT_EQ(m["configured"], c.configured) << c.name;
  }

  // The stored preference "cloud" picks the managed mode only where it is selectable.
  auto put = Do(*Handler(), {.op = "UpdateWorkspaceEnvironmentSettings",
                             .body = R"({"default_preference":"cloud"})"});
  ASSERT_EQ(put.status, 200) << put.raw;
  auto cloud = modes(*Handler(), "workspace_project_id=wsp_a");
  EXPECT_EQ(cloud.body["default_mode"], "velmora_managed_remote");
  EXPECT_EQ(cloud.body["default_preference"], "cloud");
  // The preference is still "cloud", yet the default falls back to local because the managed mode
  // is not selectable for this project.
  EXPECT_EQ(modes(*Handler(), "workspace_project_id=wsp_unbound").body["default_mode"], "local");

  // The chat's current mode follows its intent, else its binding.
  const std::string chat_query = "workspace_project_id=wsp_a&session_id=sess_a&chat_id=chat_a";
  // Taken before anything is stored for the chat: with neither intent nor binding, the mode is
  // local despite the "cloud" preference.
  EXPECT_EQ(modes(*Handler(), chat_query).body["current_mode"], "local");
  ASSERT_EQ(Ensure(*Handler(), fx_.scope.project_id, ChatScope()).status, 201);
  EXPECT_EQ(modes(*Handler(), chat_query).body["current_mode"], "velmora_managed_remote");
  // A "local" intent wins over an old binding.
  const auto now = std::chrono::system_clock::now();
  // Written straight to the repository, since selecting local through the handler would also drop
  // the binding and leave no conflict to test.
  ASSERT_TRUE(repo_->UpsertExecutionTargetIntent(base::Context::Background(),
                                                 {.id = "target_intent_x",
                                                  .account_id = "acct_a",
                                                  .workspace_id = "ws_a",
                                                  .workspace_project_id = "wsp_a",
                                                  .session_id = "sess_a",
                                                  .chat_id = "chat_a",
                                                  .target_kind = "local",
                                                  .status = "active",
                                                  .created_at = now,
                                                  .updated_at = now}));
  // Guards the next check: with the binding gone, "local" would be the answer anyway and would
  // prove nothing about which of the two wins.
  ASSERT_TRUE(Binding());
  EXPECT_EQ(modes(*Handler(), chat_query).body["current_mode"], "local");

  struct Refusal {
    const char* name;
    Call call;
    int status;
    std::string error;
  };
  const Refusal refusals[] = {
      {"no identity", {.ctx = base::Context::Background()}, 401, "authentication required"},
      {"unknown workspace", {.workspace_id = "ws_missing"}, 404, "workspace not found"},
      {"unknown project",
       {.query = "workspace_project_id=wsp_missing"},
       404,
       "workspace project not found"},
  };
  // Copies each row because the operation is filled in here; the same goes for the settings table
  // below.
  for (Refusal r : refusals) {
    r.call.op = "ListWorkspaceSandboxModes";
    auto got = Do(*Handler(), r.call);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.raw;
    EXPECT_EQ(got.body, (json{{"error", r.error}})) << r.name;
  }
}

TEST_F(ExecutionEnvironmentHandlerTest, Settings) {
  // Runs without a creation service, as reading and storing the preference does not need one.
  auto h = Handler(false);
  auto get = Do(*h, {.op = "GetWorkspaceEnvironmentSettings"});
  ASSERT_EQ(get.status, 200) << get.raw;
  // Nothing has been stored yet, so "ask" is the default. The full comparison also shows that
  // there is no updated_at until a first update.
  EXPECT_EQ(get.body, (json{{"workspace_id", "ws_a"}, {"default_preference", "ask"}}));

  struct Case {
    const char* name;
    Call call;
    int status;
    std::string error;  // empty: success
  };
  // Spaces around the value are trimmed, but case counts: " cloud " is stored as "cloud" and
  // "Cloud" is refused. The accepted row comes first, so the refusals after it have a stored value
  // they must leave alone.
  const Case cases[] = {
      {"padded value", {.body = R"({"default_preference":" cloud "})"}, 200, ""},
      {"other case",
       {.body = R"({"default_preference":"Cloud"})"},
       400,
       "default_preference must be one of [ask, local, cloud]"},
      {"empty value",
       {.body = R"({"default_preference":""})"},
       400,
       "default_preference must be one of [ask, local, cloud]"},
      {"unknown member",
       {.body = R"({"default_preference":"ask","x":1})"},
       400,
       "invalid workspace environment settings request"},
      {"not an object",
       {.body = R"(["ask"])"},
       400,
       "invalid workspace environment settings request"},
      {"unknown workspace",
       {.workspace_id = "ws_missing", .body = R"({"default_preference":"ask"})"},
       404,
       "workspace not found"},
      {"no identity",
       {.body = R"({"default_preference":"ask"})", .ctx = base::Context::Background()},
       401,
       "authentication required"},
  };
  for (Case c : cases) {
    c.call.op = "UpdateWorkspaceEnvironmentSettings";
    auto got = Do(*h, c.call);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.raw;
    if (c.error.empty()) {
      // Expects "cloud" for each row that succeeds, so a new accepted row with another value needs
      // its own expectation.
      EXPECT_EQ(got.body["default_preference"], "cloud") << c.name;
      EXPECT_FALSE(got.body.value("updated_at", "").empty()) << c.name;
    } else {
      EXPECT_EQ(got.body, (json{{"error", c.error}})) << c.name;
    }
  }
  // The refused rows, two of which asked for "ask", did not change what the first row stored.
  EXPECT_EQ(Do(*h, {.op = "GetWorkspaceEnvironmentSettings"}).body["default_preference"], "cloud");
  EXPECT_EQ(Do(*h, {.op = "GetWorkspaceEnvironmentSettings", .workspace_id = "ws_missing"}).status,
            404);
  EXPECT_EQ(Do(*NewExecutionEnvironmentHandler({}), {.op = "GetWorkspaceEnvironmentSettings"}).body,
            (json{{"error", "workspace environment settings are unavailable"}}));
}

// Stores operations directly in the repository and reads them through the listing, checking order,
// hidden members, time format, limits and filters.
TEST_F(ExecutionEnvironmentHandlerTest, MaterializationListing) {
  auto h = Handler(false);
  auto list = [&](const std::string& query) {
    return Do(*h, {.op = "ListWorkspaceProjectMaterializationOperations",
                   .project_id = fx_.scope.project_id,
                   .query = query});
  };
  // An empty result is an empty array, not null or a missing member.
  EXPECT_EQ(list("").raw, "{\"operations\":[]}\n");

  // The environments the operations belong to.
  for (int i = 0; i < 2; ++i) {
    // Called directly, not through a handler, to get env_1 and env_2 with their runners, the ids
    // the operations below refer to.
    auto env =
        creator_->CreateEnvironment(base::Context::Background(), {.account_id = "acct_a",
                                                                  .workspace_id = "ws_a",
                                                                  .workspace_project_id = "wsp_a",
                                                                  .template_id = "tpl_1"});
    ASSERT_TRUE(env) << env.error().message();
  }
  // This is 2026-01-02T03:04:05.678901234Z. The nine different decimals show any loss of precision
  // in storage or output.
  const auto t0 = std::chrono::system_clock::time_point{} + 1767323045678901234ns;
  for (int i = 0; i < 3; ++i) {
    // Operations 0 and 1 belong to env_1 and operation 2 to env_2. Each is a second later than the
    // one before, which settles the order, while the progress event keeps t0 in all three.
    ep::MaterializationOperation op{
        .id = "mat_" + std::to_string(i),
        .account_id = "acct_a",
        .workspace_id = "ws_a",
        .workspace_project_id = "wsp_a",
        .environment_id = i == 2 ? "env_2" : "env_1",
        .runner_id = i == 2 ? "runner_2" : "runner_1",
        .state = "succeeded",
        .progress_events = {{.stage = "clone", .state = "ok", .at = t0}},
        .created_at = t0 + std::chrono::seconds(i),
        .updated_at = t0 + std::chrono::seconds(i),
        .completed_at = t0 + std::chrono::seconds(i)};
    auto stored = repo_->UpsertMaterializationOperation(base::Context::Background(), op);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  auto all = list("");
  ASSERT_EQ(all.status, 200) << all.raw;
  ASSERT_EQ(all.body["operations"].size(), 3u);
  const json& newest = all.body["operations"][0];
  // Newest first: mat_2 was stored last and has the latest times.
  EXPECT_EQ(newest["id"], "mat_2");
  EXPECT_FALSE(newest.contains("account_id"));
  // started_at was never set above, so it is left out and not sent as an empty or zero time.
  EXPECT_FALSE(newest.contains("started_at"));
  // The base time plus two seconds: 03:04:05 becomes 03:04:07 with the decimals unchanged.
  EXPECT_EQ(newest["created_at"], "2026-01-02T03:04:07.678901234Z");
  EXPECT_EQ(
      newest["progress_events"],
      (json::array(
          {{{"stage", "clone"}, {"state", "ok"}, {"at", "2026-01-02T03:04:05.678901234Z"}}})));
  EXPECT_EQ(list("limit=1").body["operations"].size(), 1u);
  // Decodes to " 1 ", so the limit is trimmed before it is read.
  EXPECT_EQ(list("limit=%201%20").body["operations"].size(), 1u);
  // Larger than a 64-bit integer can hold, yet still a positive integer, so it acts as a very high
  // limit and returns all three instead of an error.
  EXPECT_EQ(list("limit=99999999999999999999").body["operations"].size(), 3u);
  EXPECT_EQ(list("environment_id=env_2").body["operations"].size(), 1u);

  // Only plain positive decimal integers pass. Fractions, exponents and hex are refused whole, not
  // read up to the first odd character, and "%2B-1" decodes to "+-1", which must not slip through
  // by dropping the plus.
  for (const char* bad :
       {"limit=0", "limit=-1", "limit=x", "limit=1.5", "limit=1e2", "limit=0x10", "limit=%2B-1"}) {
    auto got = list(bad);
    EXPECT_EQ(got.status, 400) << bad;
    EXPECT_EQ(got.body, (json{{"error", "limit must be a positive integer"}})) << bad;
  }
  // The project exists, but under ws_a, so asking through another workspace answers 404 and no
  // list.
  auto foreign = Do(*h, {.op = "ListWorkspaceProjectMaterializationOperations",
                         .workspace_id = "ws_other",
                         .project_id = fx_.scope.project_id});
  EXPECT_EQ(foreign.status, 404);
  // Has the store but no repository stores, so the message names the operations as unavailable
  // instead of returning an empty list.
  auto no_repo = NewExecutionEnvironmentHandler({.store = fx_.Store()});
  EXPECT_EQ(Do(*no_repo, {.op = "ListWorkspaceProjectMaterializationOperations",
                          .project_id = fx_.scope.project_id})
                .body,
            (json{{"error", "materialization operations are unavailable"}}));
  // The listing is the operations port's own: a handler given the
  // repository's stores and no resolver still lists.
  auto stores_only = NewExecutionEnvironmentHandler(
      {.store = fx_.Store(), .stores = ExecutionEnvironmentStoresOf(repo_)});
  auto listed = Do(*stores_only, {.op = "ListWorkspaceProjectMaterializationOperations",
                                  .project_id = fx_.scope.project_id});
  EXPECT_EQ(listed.status, 200) << listed.raw;
}

}  // namespace
}  // namespace velmora::api
