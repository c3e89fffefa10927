/*
 * Checks the client's helpers against tables of inputs, and its requests against a fake service
 * that records what it receives. The fixture builds the fake and a client for it on first use, so
 * the table cases start no server; cases that need other settings make their own `Client`. Service
 * cases load answers with `Fault` where needed, call the client, then compare the result and the
 * recorded requests. Those records grow through a test, so the order of calls matters wherever
 * they are counted or indexed.
 */
#include "executionplane/e2b/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "executionplane/e2b/fake_service_testing.h"

namespace velmora::e2b {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The service starts only for the cases that talk to it.
class E2BControlClientTest : public ::testing::Test {
 protected:
  // Inside `velmora::e2b` the bare `testing` names the fake's namespace, which is why GoogleTest's
  // own names are written with a leading "::".
  testing::FakeE2BService& fake() {
    if (!fake_) fake_ = std::make_unique<testing::FakeE2BService>();
    return *fake_;
  }
  Client& client() {
    if (!client_) {
      // Not `ASSERT_TRUE`: that returns from the function without a value, which does not compile
      // in one that returns a reference.
      EXPECT_TRUE(fake().ok());
      auto c = Client::New({.api_key = "test", .api_base_url = fake().ControlURL()});
      EXPECT_TRUE(c) << c.error().message();
      client_ = *c;
    }
    return *client_;
  }
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<testing::FakeE2BService> fake_;
  std::shared_ptr<Client> client_;
};

TEST_F(E2BControlClientTest, DurationsRoundHalfAwayFromZero) {
  struct Case {
    std::chrono::nanoseconds in;
    // Values on both sides of the half pin the rounding: 499 ms gives 0 and 500 ms gives 1, 1400
    // ms gives 1 and 1500 ms gives 2. Minus three seconds must give 0, not -3.
    int64_t want;
  } cases[] = {{0s, 0}, {-3s, 0}, {1400ms, 1}, {1500ms, 2}, {499ms, 0}, {500ms, 1}, {7200s, 7200}};
  for (const auto& c : cases) EXPECT_EQ(DurationSeconds(c.in), c.want) << c.in.count();
}

TEST_F(E2BControlClientTest, StatesMapToEnvironmentStatuses) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {"", "ready"},        {"running", "ready"},    {"Running ", "ready"},
      {"PAUSED", "paused"}, {"killing", "orphaned"}, {"paused-ish", "orphaned"}};
  for (auto [in, want] : cases) EXPECT_EQ(MapSandboxState(in), want) << in;
}

TEST_F(E2BControlClientTest, ForbiddenEnvironmentKeys) {
  // KEYBOARD passes while MONKEY_ is refused, so "KEY" somewhere inside a name does not decide by
  // itself. The padded first entry and the pair DB_URL and db_url pin trimming and case.
  std::pair<std::string_view, bool> cases[] = {{" openai_api_key ", true},
                                               {"MY_TOKEN_FILE", true},
                                               {"PATH", false},
                                               {"DB_URL", true},
                                               {"db_url", true},
                                               {"PGPASSWORD", true},
                                               {"SSH_PRIVATE", true},
                                               {"KEYBOARD", false},
                                               {"MONKEY_", true},
                                               {"HOME", false},
                                               {"LANG", false},
                                               {"X_DSN", true}};
  for (auto [key, want] : cases) EXPECT_EQ(ForbiddenSandboxEnvironmentKey(key), want) << key;
}

TEST_F(E2BControlClientTest, EnvironmentFilters) {
  auto sandbox = SanitizeSandboxEnvironment(
      {{" openai_api_key ", "sk"}, {"MY_TOKEN_FILE", "/t"}, {" PATH ", "/bin"}, {"  ", "x"}});
  ASSERT_TRUE(sandbox.has_value());
  // One entry of four is left: the first two have forbidden names, the last key is empty after
  // trimming, and " PATH " comes out under its trimmed name.
  EXPECT_EQ(*sandbox, (StringMap{{"PATH", "/bin"}}));
  EXPECT_FALSE(SanitizeSandboxEnvironment({{"AWS_SECRET_ACCESS_KEY", "x"}}).has_value());

  auto command = SanitizeCommandEnvironment({{"VELMORA_RUNNER_TOKEN", " tok "},
                                             {"VELMORA_RUNNER_ID", "  "},
                                             {" VELMORA_ENGINE_WS_URL", "ws://x"},
                                             {"PATH", "/bin"}});
  ASSERT_TRUE(command.has_value());
  // The runner id is blank after trimming and PATH is not on the allow-list. The engine URL is
  // lost to the space before its key, since this filter looks keys up exactly.
  EXPECT_EQ(*command, (StringMap{{"VELMORA_RUNNER_TOKEN", "tok"}}));
  EXPECT_FALSE(SanitizeCommandEnvironment({{"HOME", "/root"}}).has_value());
}

TEST_F(E2BControlClientTest, RedactSecretsReplacesEveryExactOccurrence) {
  std::vector<std::string> secrets = {" key1 ", "", "tok"};
  // " key1 " is trimmed before the search and the empty secret is skipped. Matching is
  // case-sensitive, so KEY1 stays, and ignores word boundaries, so "tokens" keeps its last three
  // letters.
  EXPECT_EQ(RedactSecrets("key1 and key1, KEY1; tokens", secrets),
            "[REDACTED] and [REDACTED], KEY1; [REDACTED]ens");
}

TEST_F(E2BControlClientTest, TimeoutCapFromErrorText) {
  // The second row mixes case, uses a tab and drops the plural, and still reads as 24 hours. The
  // third has no number and falls back to 3600. Zero and the twenty-digit count do match the
  // number pattern, so they must give nullopt and not that fallback.
  std::pair<std::string_view, std::optional<int64_t>> cases[] = {
      {"400: Timeout cannot be greater than 1 hours", 3600},
      {"timeout CANNOT be greater than  24\thour", 24 * 3600},
      {"timeout cannot be greater than the limit", 3600},
      {"timeout cannot be greater than 0 hours", std::nullopt},
      {"timeout cannot be greater than 99999999999999999999 hours", std::nullopt},
      {"quota exceeded", std::nullopt}};
  for (auto [text, want] : cases) EXPECT_EQ(TimeoutCapSeconds(text), want) << text;
}

TEST_F(E2BControlClientTest, ConfigurationErrors) {
  auto no_key = Client::New({.api_key = "  ", .api_base_url = "http://127.0.0.1:1"});
  ASSERT_FALSE(no_key);
  EXPECT_TRUE(base::Is(no_key.error(), ErrAPIKeyRequired));
  for (std::string url : {"", "   ", "not a url", "://x", "ftp://host", "http://"}) {
    auto c = Client::New({.api_key = "k", .api_base_url = url});
    ASSERT_FALSE(c) << url;
    EXPECT_TRUE(base::Is(c.error(), ErrAPIBaseURLRequired)) << url;
  }
}

TEST_F(E2BControlClientTest, URLForKeepsBasePathAndQueryAndEscapesIDs) {
  auto c = Client::New({.api_key = "k", .api_base_url = " https://h.example/api/v1//?team=a "});
  ASSERT_TRUE(c) << c.error().message();
  // Two slashes end the base path and two begin the argument, yet one is left at the seam, and the
  // query ends up behind the joined path.
  EXPECT_EQ((*c)->URLFor("//sandboxes"), "https://h.example/api/v1/sandboxes?team=a");
  // Dots stay as they are; the slashes, the space and the question mark are escaped, so the text
  // remains a single segment.
  EXPECT_EQ(PathSegment("a/../b c?d"), "a%2F..%2Fb%20c%3Fd");
}

TEST_F(E2BControlClientTest, CreateSendsOrderedBodyWithKeyAndFilteredEnvironment) {
  auto sb =
      client().CreateSandbox(ctx_, {.template_id = " base ",
                                    .timeout = 1500ms,
                                    .environment = {{"openai_api_key", "sk-1"}, {"PATH", "/bin"}},
                                    .metadata = {{"env", "e1"}}});
  ASSERT_TRUE(sb) << sb.error().message();
  EXPECT_FALSE(sb->sandbox_id.empty());
  EXPECT_FALSE(sb->envd_access_token.empty());
  EXPECT_EQ(sb->environment_status, "ready");
  EXPECT_NE(sb->end_at, base::TimePoint{});
  auto creates = fake().RequestsTo("POST", "/sandboxes");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["headers"].value("X-API-Key", ""), "test");
  // Compared as raw text, so the order of the members counts, which parsed JSON would hide. 1500
  // ms goes out as 2, the template id is trimmed, and the forbidden variable is missing from
  // `envVars`.
  EXPECT_EQ(creates[0]["body"],
            R"({"templateID":"base","timeout":2,"autoPause":true,"autoPauseMemory":true,)"
            R"("secure":true,"allow_internet_access":false,"network":{"allowPublicTraffic":false},)"
            R"("metadata":{"env":"e1"},"envVars":{"PATH":"/bin"}})");

  // No time-out and nothing to pass: the optional members stay out.
  ASSERT_TRUE(client().CreateSandbox(ctx_, {.template_id = "base"}));
  creates = fake().RequestsTo("POST", "/sandboxes");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_FALSE(creates[1]["json"].contains("timeout"));
  EXPECT_FALSE(creates[1]["json"].contains("metadata"));
  EXPECT_FALSE(creates[1]["json"].contains("envVars"));
}

TEST_F(E2BControlClientTest, CreateRetriesOnceOnTheTimeoutCap) {
  // One row is one `CreateSandbox` call, and `want_timeouts` holds the time-out of each request it
  // sends, so its length is the number of attempts. Asking 7200 under a one-hour cap gives {7200,
  // 3600}. Asking 1800 under the same text gives {1800}, because 3600 would not shorten it.
  struct Case {
    std::chrono::nanoseconds asked;
    std::string cap_text;
    int cap_seconds;
    nlohmann::json next_fault;  // the create answer after the first refusal
    std::vector<int64_t> want_timeouts;
    bool want_ok;
    std::string want_error;
  } cases[] = {
      {7200s, "timeout cannot be greater than 1 hours", 3600, nullptr, {7200, 3600}, true, ""},
      {1800s, "timeout cannot be greater than 1 hours", 0, nullptr, {1800}, false, "1 hours"},
      {7200s, "timeout cannot be greater than 0 hours", 0, nullptr, {7200}, false, "0 hours"},
      {7200s,
       "Timeout cannot be greater than the plan's limit",
       3600,
       nullptr,
       {7200, 3600},
       true,
       ""},
      {7200s,
       "timeout cannot be greater than 1 hours",
       3600,
       nlohmann::json{{"status", 503}, {"message", "retry refused"}},
       {7200, 3600},
       false,
       "retry refused"},
  };
  for (const auto& c : cases) {
    // A new service for each row keeps recorded requests and loaded faults out of the next one.
    testing::FakeE2BService fake;
    ASSERT_TRUE(fake.ok());
    auto client = Client::New({.api_key = "test", .api_base_url = fake.ControlURL()});
    ASSERT_TRUE(client);
    nlohmann::json fault{{"cap_text", c.cap_text}, {"cap_seconds", c.cap_seconds}};
    // The first create meets the cap and the second meets this answer, which checks that no third
    // attempt follows and that the caller gets the retry's error, not the first one.
    if (!c.next_fault.is_null()) fault["status"] = {{"create", {c.next_fault}}};
    fake.Fault(fault);
    auto sb = (*client)->CreateSandbox(ctx_, {.template_id = "base", .timeout = c.asked});
    EXPECT_EQ(sb.has_value(), c.want_ok) << c.cap_text;
    if (!sb) {
      EXPECT_THAT(sb.error().message(), HasSubstr(c.want_error));
    }
    std::vector<int64_t> sent;
    for (const auto& r : fake.RequestsTo("POST", "/sandboxes")) {
      sent.push_back(r["json"].value("timeout", int64_t{0}));
    }
    EXPECT_EQ(sent, c.want_timeouts) << c.cap_text;
  }
}

TEST_F(E2BControlClientTest, StatusesAreCheckedPerOperation) {
  // A create answered 200 is refused even though it may describe a sandbox.
  fake().Fault({{"status", {{"create", {200}}}}});
  auto sb = client().CreateSandbox(ctx_, {.template_id = "base"});
  ASSERT_FALSE(sb);
  EXPECT_EQ(sb.error().message(), R"(e2b API POST /sandboxes: status 200: {"message": "fault"})");

  // An error body echoing the key never shows it; only 4096 bytes are kept.
  fake().Fault(
      {{"status",
        {{"list", {{{"status", 500}, {"message", "bad key test " + std::string(9000, 'x')}}}}}}});
  auto list = client().ListSandboxes(ctx_);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), Not(HasSubstr("key test")));
  EXPECT_THAT(list.error().message(), HasSubstr("bad key [REDACTED]"));
  // The text before the body takes 39 bytes and the marker is 6 longer than the key, so 4096 kept
  // bytes give at most 4141.
  EXPECT_LT(list.error().message().size(), 4096u + 100u);
  EXPECT_TRUE(base::Is(list.error(), ErrE2BAPIServerStatus));

  // Missing sandboxes: connect and pause keep the 404 apiError, the rest
  // answer the sentinel.
  auto connect = client().ConnectSandbox(ctx_, "gone", 0s);
  ASSERT_FALSE(connect);
  EXPECT_THAT(connect.error().message(),
              HasSubstr("e2b API POST /sandboxes/gone/connect: status 404"));
  auto pause = client().PauseSandbox(ctx_, "gone");
  ASSERT_FALSE(pause);
  EXPECT_FALSE(base::Is(pause.error(), ErrE2BSandboxNotFound));
  for (auto st : {client().RefreshSandbox(ctx_, "gone", 60s), client().ResumeSandbox(ctx_, "gone"),
                  client().DeleteSandbox(ctx_, "gone")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().SameAs(ErrE2BSandboxNotFound)) << st.error().message();
  }

  // The status tells a missing sandbox, not the text: a refusal whose body
  // reads like a 404 stays the service's refusal, and a 404 with any body is
  // the sentinel.
  const std::string look_alike = "e2b API DELETE /sandboxes/x: status 404: gone";
  fake().Fault({{"status",
                 {{"delete", {{{"status", 400}, {"message", look_alike}}}},
                  {"refreshes", {{{"status", 409}, {"message", ": status 404: "}}}},
                  {"resume", {{{"status", 404}, {"message", "anything at all"}}}}}}});
  // This sandbox exists, so the three answers below come from the loaded faults and not from the
  // fake failing to find the id.
  auto sb_live = client().CreateSandbox(ctx_, {.template_id = "base"});
  ASSERT_TRUE(sb_live) << sb_live.error().message();
  const std::string live = sb_live->sandbox_id;
  auto refused_delete = client().DeleteSandbox(ctx_, live);
  ASSERT_FALSE(refused_delete);
  EXPECT_FALSE(base::Is(refused_delete.error(), ErrE2BSandboxNotFound));
  EXPECT_TRUE(base::Is(refused_delete.error(), ErrE2BAPIStatus));
  EXPECT_THAT(refused_delete.error().message(), HasSubstr("status 400"));
  auto refused_refresh = client().RefreshSandbox(ctx_, live, 60s);
  ASSERT_FALSE(refused_refresh);
  EXPECT_FALSE(base::Is(refused_refresh.error(), ErrE2BSandboxNotFound));
  auto missing_resume = client().ResumeSandbox(ctx_, live);
  ASSERT_FALSE(missing_resume);
  // The reverse case: the sandbox exists, but the status alone makes the client report it as
  // missing.
  EXPECT_TRUE(missing_resume.error().SameAs(ErrE2BSandboxNotFound));

  // Input checks fail before any request.
  size_t before = fake().Requests().size();
  EXPECT_EQ(client().DeleteSandbox(ctx_, "  ").error().message(), "sandbox id is required");
  EXPECT_EQ(client().RefreshSandbox(ctx_, "x", 0s).error().message(),
            "sandbox refresh duration is required");
  // An unchanged count shows that both calls stopped before the network.
  EXPECT_EQ(fake().Requests().size(), before);
}

TEST_F(E2BControlClientTest, LifecycleAgainstTheService) {
  auto sb = client().CreateSandbox(ctx_, {.template_id = "base", .timeout = 60s});
  ASSERT_TRUE(sb) << sb.error().message();
  const std::string id = sb->sandbox_id;
  // The padded id must reach the path trimmed, otherwise the lookup on the next line finds no
  // request.
  ASSERT_TRUE(client().RefreshSandbox(ctx_, " " + id + " ", 1800s));
  auto refreshes = fake().RequestsTo("POST", "/sandboxes/" + id + "/refreshes");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0]["body"], R"({"duration":1800})");
  ASSERT_TRUE(client().PauseSandbox(ctx_, id));
  auto list = client().ListSandboxes(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].environment_status, "paused");
  ASSERT_TRUE(client().ResumeSandbox(ctx_, id));
  auto connected = client().ConnectSandbox(ctx_, id, 600s);
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(connected->has_value());
  EXPECT_EQ((*connected)->sandbox_id, id);
  EXPECT_EQ(fake().RequestsTo("POST", "/sandboxes/" + id + "/connect")[0]["body"],
            R"({"timeout":600})");
  ASSERT_TRUE(client().DeleteSandbox(ctx_, id));
  auto empty = client().ListSandboxes(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const auto& r : fake().Requests()) {
    // `rfind` with position 0 can match only at the start, so this leaves out paths that begin
    // with "/_", along with requests recorded by another listener.
    if (r.value("listener", "") == "control" && r.value("path", "").rfind("/_", 0) != 0) {
      EXPECT_EQ(r["headers"].value("X-API-Key", ""), "test") << r.dump();
    }
  }
}

TEST_F(E2BControlClientTest, AnUnreachableServiceFailsWithTheTransportError) {
  auto c = Client::New({.api_key = "test", .api_base_url = "http://127.0.0.1:1"});
  ASSERT_TRUE(c);
  auto list = (*c)->ListSandboxes(ctx_);
  ASSERT_FALSE(list);
  // No answer came back, so there is no status to report, and callers can tell this from a refusal
  // by the service.
  EXPECT_FALSE(base::Is(list.error(), ErrE2BAPIStatus));
}

TEST_F(E2BControlClientTest, ControllerURLs) {
  // Plain http passes for loopback alone, in several spellings: another 127 address, mixed case,
  // IPv6. A host that merely begins with "localhost" is refused, so a prefix match would not do.
  std::pair<std::string_view, bool> cases[] = {{"https://sandbox.example", true},
                                               {"http://127.0.0.1:9", true},
                                               {"http://127.8.9.1", true},
                                               {"http://LocalHost:1/x", true},
                                               {"http://[::1]:5", true},
                                               {"http://10.0.0.1", false},
                                               {"http://localhost.evil.test", false},
                                               {"ftp://127.0.0.1", false},
                                               {"http://u:pw@example.test", false}};
  for (auto [url, ok] : cases) EXPECT_EQ(ValidateControllerURL(url).has_value(), ok) << url;
  auto insecure = ValidateControllerURL("http://u:pw@example.test/p");
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(base::Is(insecure.error(), ErrControllerURLInsecure));
  EXPECT_THAT(insecure.error().message(), Not(HasSubstr("pw")));

  auto c = Client::New({.api_key = "k", .api_base_url = "https://api.test"});
  ASSERT_TRUE(c);
  // A bare domain gains the "sandbox." label, one that has it keeps it, and a full URL is used as
  // given. In the last row the slash that ends the base and the one that starts the procedure
  // merge into one.
  std::pair<std::string_view, std::string_view> urls[] = {
      {"sandbox.d.test", "https://sandbox.d.test/process.Process/Start"},
      {"https://d.test", "https://d.test/process.Process/Start"},
      {"d.test", "https://sandbox.d.test/process.Process/Start"},
      {"http://127.0.0.1:7/base/", "http://127.0.0.1:7/base/process.Process/Start"}};
  for (auto [domain, want] : urls) {
    auto got = (*c)->ControllerURLFor("sb1", domain, "/process.Process/Start");
    ASSERT_TRUE(got) << domain;
    EXPECT_EQ(*got, want);
  }
  // No domain reported and none configured: no address is guessed.
  auto none = (*c)->ControllerURLFor("sb1", "", "/process.Process/Start");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrControllerURLInvalid));
  auto with_domain = Client::New(
      {.api_key = "k", .api_base_url = "https://api.test", .sandbox_domain = "sbx.test"});
  ASSERT_TRUE(with_domain);
  // A blank domain counts as missing, so the configured one steps in, behind a label made of the
  // port 49983, a dash and the sandbox id. The procedure has no leading slash here and still gets
  // one.
  EXPECT_EQ(*(*with_domain)->ControllerURLFor("sb1", " ", "process.Process/Start"),
            "https://49983-sb1.sbx.test/process.Process/Start");
  auto remote_http = (*c)->ControllerURLFor("sb1", "http://10.1.1.1", "/x");
  ASSERT_FALSE(remote_http);
  EXPECT_TRUE(base::Is(remote_http.error(), ErrControllerURLInsecure));
}

TEST_F(E2BControlClientTest, StartProcessInTheSandbox) {
  auto sb = client().CreateSandbox(ctx_, {.template_id = "base"});
  ASSERT_TRUE(sb) << sb.error().message();
  // The sleep outlasts the 200 ms of observation, so the start counts as a success. The second
  // variable in `envs` is there to be filtered out.
  StartProcessInput in{.sandbox_id = sb->sandbox_id,
                       .envd_access_token = sb->envd_access_token,
                       .domain = sb->domain,
                       .command = "sh",
                       .args = {"-c", "sleep 30"},
                       .envs = {{"VELMORA_RUNNER_TOKEN", "rt-1"}, {"OPENAI_API_KEY", "sk"}},
                       .tag = " runner ",
                       .timeout = 1500ms,
                       .observe_after_start = 200ms};
  auto handle = client().StartProcess(ctx_, in);
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(handle->id, "runner");
  auto starts = fake().RequestsTo("POST", "/process.Process/Start");
  ASSERT_EQ(starts.size(), 1u);
  const auto& h = starts[0]["headers"];
  EXPECT_EQ(h.value("Authorization", ""), "Basic dXNlcjo=");
  EXPECT_EQ(h.value("E2b-Sandbox-Port", ""), "49983");
  // Sent in milliseconds without rounding, whereas the control API gets 1500 ms as 2 seconds.
  EXPECT_EQ(h.value("Connect-Timeout-Ms", ""), "1500");
  EXPECT_FALSE(h.contains("X-API-Key"));
  std::string body = starts[0].value("body", "");
  ASSERT_GT(body.size(), 5u);
  // The five bytes skipped are the envelope of a Connect streaming message, one flag byte and a
  // four-byte length, with the JSON behind them.
  EXPECT_EQ(
      body.substr(5),
      R"({"process":{"cmd":"sh","args":["-c","sleep 30"],"envs":{"VELMORA_RUNNER_TOKEN":"rt-1"}},)"
      R"("tag":"runner","stdin":false})");

  // A process that exits at once: its output, with the runner token
  // redacted, is in the error.
  in.args = {"-c", "echo token=$VELMORA_RUNNER_TOKEN key=${OPENAI_API_KEY:-none}; exit 3"};
  in.tag = "";
  // Longer than the command needs, so its exit with code 3 falls within the observation and the
  // start is reported as failed.
  in.observe_after_start = 5s;
  auto failed = client().StartProcess(ctx_, in);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("e2b process start: process exited during startup"));
  // "key=none" is the shell's fallback, which shows that OPENAI_API_KEY did not reach the process.
  // The runner token did reach it and is hidden in the error text.
  EXPECT_THAT(failed.error().message(), HasSubstr("token=[REDACTED] key=none"));

  in.envd_access_token = "wrong";
  auto refused = client().StartProcess(ctx_, in);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("e2b process start: status 401"));
  ASSERT_TRUE(client().DeleteSandbox(ctx_, sb->sandbox_id));
}

}  // namespace
}  // namespace velmora::e2b
