#include "api/serving/execution_targets.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/serving/request_identity_testing.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using execprovider::ExecutionTarget;

base::Context withAccount(const std::string& account) {
  return WithRequestIdentity(base::Context::Background(),
                             std::make_shared<const RequestIdentity>(
                                 RequestIdentity{.account_id = account, .user_id = "user_1"}));
}

http::Request requestWith(base::Context ctx) {
  http::Request r;
  r.context = std::move(ctx);
  return r;
}

std::string errorText(const http::RecordingResponseWriter& w) {
  auto j = base::ParseJSON(w.body());
  if (!j || !j->is_object() || !j->contains("error")) return "<no error body>";
  return (*j)["error"].get<std::string>();
}

TEST(ExecutionTargetsTest, TheBuildersWithAndWithoutAnIdentity) {
  const SessionPathResolution res{.workspace_id = "ws_1",
                                  .session_id = "ses_1",
                                  .chat_id = "chat_1",
                                  .workspace_project_id = "wsp_1",
                                  .worktree_path = "/tmp/wt"};
  // No identity, a blank account, a padded one: the request builders trim
  // and treat blank as absent; the context builders keep what is stored.
  struct Case {
    std::string what;
    std::optional<std::string> stored;
    std::string from_request;
    std::string from_context;
  };
  const std::vector<Case> cases = {
      {"no identity", std::nullopt, "", ""},
      {"blank account", "   ", "", "   "},
      {"padded account", " acct_1 ", "acct_1", " acct_1 "},
      {"plain account", "acct_1", "acct_1", "acct_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::Context ctx = c.stored ? withAccount(*c.stored) : base::Context::Background();
    http::Request r = requestWith(ctx);
    EXPECT_EQ(requestAccountID(r).value_or(""), c.from_request);
    EXPECT_EQ(requestAccountID(r).has_value(), !c.from_request.empty());
    EXPECT_EQ(accountIDFromContext(ctx).value_or(""), c.from_context);

    EXPECT_EQ(executionTargetForSessionRequest(r, &res),
              (ExecutionTarget{.account_id = c.from_request,
                               .workspace_id = "ws_1",
                               .workspace_project_id = "wsp_1",
                               .session_id = "ses_1",
                               .chat_id = "chat_1"}));
    EXPECT_EQ(executionTargetForSessionContext(ctx, &res).account_id, c.from_context);
    EXPECT_EQ(executionScopeForSessionRequest(r, &res),
              (runnerproto::ExecutionScope{.account_id = c.from_request,
                                           .workspace_id = "ws_1",
                                           .workspace_project_id = "wsp_1",
                                           .chat_id = "chat_1",
                                           .session_id = "ses_1"}));
    EXPECT_EQ(executionScopeForSessionContext(ctx, &res).account_id, c.from_context);
    // Without a resolution or a project only the account is known.
    EXPECT_EQ(executionTargetForSessionRequest(r, nullptr),
              ExecutionTarget{.account_id = c.from_request});
    EXPECT_EQ(executionScopeForSessionContext(ctx, nullptr),
              runnerproto::ExecutionScope{.account_id = c.from_context});
    EXPECT_EQ(executionTargetForWorkspaceProjectRequest(r, nullptr),
              ExecutionTarget{.account_id = c.from_request});
  }
  const WorkspaceProject project{.id = "wsp_9", .workspace_id = "ws_9"};
  EXPECT_EQ(executionTargetForWorkspaceProjectRequest(requestWith(withAccount("acct_1")), &project),
            (ExecutionTarget{
                .account_id = "acct_1", .workspace_id = "ws_9", .workspace_project_id = "wsp_9"}));
}

TEST(ExecutionTargetsTest, TheDispatchScopeTakesTheResolvedTargetsNonEmptyFields) {
  const SessionPathResolution res{
      .workspace_id = "ws_1", .session_id = "ses_1", .workspace_project_id = "wsp_1"};
  RunnerDispatchScopeInput in{.account_id = "acct_1",
                              .workspace_id = "ws_1",
                              .root_chat_id = "root_1",
                              .chat_id = "chat_1",
                              .turn_id = "turn_1",
                              .provider_type = "acp",
                              .provider_name = "claude",
                              .resolution = &res};
  const runnerproto::ExecutionScope local{.account_id = "acct_1",
                                          .workspace_id = "ws_1",
                                          .workspace_project_id = "wsp_1",
                                          .runner_id = "local",
                                          .root_chat_id = "root_1",
                                          .chat_id = "chat_1",
                                          .session_id = "ses_1",
                                          .turn_id = "turn_1",
                                          .provider_type = "acp",
                                          .provider_name = "claude"};
  EXPECT_EQ(runnerDispatchScope(in), local);

  in.target =
      ExecutionTarget{.runner_id = "runner_7", .environment_id = "env_7", .chat_id = "chat_other"};
  runnerproto::ExecutionScope cloud = local;
  cloud.runner_id = "runner_7";
  cloud.environment_id = "env_7";
  cloud.chat_id = "chat_other";
  EXPECT_EQ(runnerDispatchScope(in), cloud);

  in.resolution = nullptr;
  in.target = {};
  runnerproto::ExecutionScope bare = local;
  bare.session_id.clear();
  bare.workspace_project_id.clear();
  EXPECT_EQ(runnerDispatchScope(in), bare);
}

TEST(ExecutionTargetsTest, ValidateResolvedTarget) {
  const TargetSelector sel{.account_id = "acct_1",
                           .workspace_id = "ws_1",
                           .workspace_project_id = "wsp_1",
                           .environment_id = "env_1",
                           .session_id = "ses_1",
                           .chat_id = "chat_1"};
  const ExecutionTarget good{.account_id = "acct_other",  // accounts are not compared here
                             .runner_id = "runner_1",
                             .workspace_id = " ws_1 ",
                             .workspace_project_id = "wsp_1",
                             .environment_id = "env_1",
                             .session_id = "ses_1",
                             .chat_id = "chat_1",
                             .workdir = "/work"};
  struct Case {
    std::string what;
    std::function<void(ExecutionTarget&, TargetSelector&)> change;
    std::optional<base::Error> want;
  };
  const std::vector<Case> cases = {
      {"matching, padded", [](ExecutionTarget&, TargetSelector&) {}, std::nullopt},
      {"blank runner with every id matching",
       [](ExecutionTarget& t, TargetSelector&) { t.runner_id = "  "; }, ErrExecutionRunnerNotReady},
      {"other workspace", [](ExecutionTarget& t, TargetSelector&) { t.workspace_id = "ws_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"other project",
       [](ExecutionTarget& t, TargetSelector&) { t.workspace_project_id = "wsp_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"other environment", [](ExecutionTarget& t, TargetSelector&) { t.environment_id = ""; },
       ErrExecutionEnvironmentScopeMismatch},
      {"other session", [](ExecutionTarget& t, TargetSelector&) { t.session_id = "ses_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"other chat", [](ExecutionTarget& t, TargetSelector&) { t.chat_id = "chat_2"; },
       ErrExecutionEnvironmentScopeMismatch},
      {"selector without session or chat",
       [](ExecutionTarget& t, TargetSelector& s) {
         s.session_id = " ";
         s.chat_id = "";
         t.session_id = "ses_2";
         t.chat_id = "chat_2";
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExecutionTarget t = good;
    TargetSelector s = sel;
    c.change(t, s);
    base::Status st = validateResolvedExecutionTarget(s, t);
    if (!c.want) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().message();
    }
  }
}

TEST(ExecutionTargetsTest, ResolutionErrorsAsHTTPAnswers) {
  struct Case {
    base::Error err;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ErrExecutionTargetSelectorIncomplete, 400, "execution target selector is incomplete"},
      {ErrExecutionTargetIntentMissing, 409, "execution target intent is missing"},
      {ErrExecutionEnvironmentNotFound, 404, "execution environment not found"},
      {ErrExecutionEnvironmentScopeMismatch, 404, "execution environment not found"},
      {ErrExecutionEnvironmentNotReady, 503, "execution environment is not ready"},
      {ErrExecutionRunnerNotReady, 503, "execution runner is not ready"},
      {ErrExecutionBridgeUnavailable, 503, "execution bridge is unavailable"},
      // Same text, another identity: not one of the shared errors.
      {base::Error::New("execution environment not found"), 500, "execution environment not found"},
      {base::Error::New("database is locked"), 500, "database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    http::RecordingResponseWriter w;
    EXPECT_TRUE(writeExecutionTargetResolutionError(w, base::Fail(c.err)));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(errorText(w), c.text);
    // A refusal for the target is every answer but the 500.
    EXPECT_EQ(isExecutionTargetResolutionRefusal(c.err), c.status != 500);

    // Wrapped, the identity still decides; the 404 keeps its fixed text
    // and the others carry the whole wrapped text.
    http::RecordingResponseWriter wrapped;
    base::Error outer = base::Wrap(c.err, "executionplane.ResolveTarget({})", "chat_1");
    EXPECT_TRUE(writeExecutionTargetResolutionError(wrapped, base::Fail(outer)));
    EXPECT_EQ(wrapped.status(), c.status);
    EXPECT_EQ(errorText(wrapped), c.status == 404 ? c.text : outer.message());
    EXPECT_EQ(isExecutionTargetResolutionRefusal(outer), c.status != 500);
  }
  http::RecordingResponseWriter none;
  EXPECT_FALSE(writeExecutionTargetResolutionError(none, base::Ok()));
  EXPECT_FALSE(none.wrote_header());
  EXPECT_TRUE(none.body().empty());
}

TEST(ExecutionTargetsTest, EngineWebSocketURLFromPublicURL) {
  struct Case {
    std::string in;
    std::string want;  // empty: an error
    std::string error;
  };
  const std::string no_host = "VELMORA_ENGINE_PUBLIC_URL must include a scheme and host";
  const std::string bad_scheme = "VELMORA_ENGINE_PUBLIC_URL scheme must be https or wss";
  const std::vector<Case> cases = {
      {"https://engine.example.com", "wss://engine.example.com/internal/runner/connect", ""},
      {"  HTTPS://engine.example.com/  ", "wss://engine.example.com/internal/runner/connect", ""},
      {"wss://engine.example.com:8443/custom/connect?x=1#f",
       "wss://engine.example.com:8443/custom/connect?x=1#f", ""},
      {"https://u:p@engine.example.com:9/base?q=2", "wss://u:p@engine.example.com:9/base?q=2", ""},
      {"http://engine.example.com", "", bad_scheme},
      {"ws://engine.example.com", "", bad_scheme},
      {"engine.example.com", "", no_host},
      {"https:///no-host", "", no_host},
      {"", "", no_host},
      {"https://exa mple.com", "", no_host},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = engineWebSocketURLFromPublicURL(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The remote provider's resolver passes the scope through and the answer
// back unchanged; runner id and workdir never reach the selector.
TEST(ExecutionTargetsTest, RemoteResolverAdapterPassesScopeAndAnswerUnchanged) {
  struct Recording : ExecutionTargetResolver {
    TargetSelector last;
    base::Result<ExecutionTarget> answer = ExecutionTarget{.runner_id = "runner_1"};
    base::Result<ExecutionTarget> ResolveTarget(const base::Context&,
                                                const TargetSelector& s) override {
      last = s;
      return answer;
    }
  };
  auto rec = std::make_shared<Recording>();
  ExecutionTargetRemoteResolver adapter(rec);
  const ExecutionTarget in{.account_id = "a",
                           .runner_id = "r",
                           .workspace_id = "w",
                           .workspace_project_id = "p",
                           .environment_id = "e",
                           .session_id = "s",
                           .chat_id = "c",
                           .workdir = "/d"};
  auto got = adapter.ResolveExecutionTarget(base::Context::Background(), in);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, ExecutionTarget{.runner_id = "runner_1"});
  EXPECT_EQ(rec->last, (TargetSelector{.account_id = "a",
                                       .workspace_id = "w",
                                       .workspace_project_id = "p",
                                       .environment_id = "e",
                                       .session_id = "s",
                                       .chat_id = "c"}));
  rec->answer = base::Fail(base::Wrap(ErrExecutionRunnerNotReady, "x"));
  auto failed = adapter.ResolveExecutionTarget(base::Context::Background(), in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "x: execution runner is not ready");
}

}  // namespace
}  // namespace velmora::api
