/*
 * Runs the audit recorder against a fake HTTP service in a child process and checks what arrived
 * on the wire. A test starts the fake, confirms with ok() that it is up, sends events through a
 * recorder aimed at URL(), and reads them back with Received(). The fake keeps its events for its
 * whole lifetime, so checks work on counts or on the last entry. Other fakes answer with an error
 * status or hang, to show that failures become one error or one log line without the API key.
 */
#include "api/signin/sign_in_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/http/client/client.h"
#include "base/log/handlers.h"
#include "base/log/writer.h"
#include "base/subprocess.h"

namespace velmora::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// tests/fakes/audit_logs.py as a child process.
class FakeAuditService {
 public:
  // Starts the fake and waits until it prints its port as the first line of standard output. A
  // constructor cannot return an error, so every early return leaves port_ at 0 and ok() false;
  // tests must check ok() before they use URL().
  explicit FakeAuditService(std::vector<std::string> args = {}) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/audit_logs.py"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipe_stdout = true;
    auto proc = base::Subprocess::Start(opts);
    if (!proc) return;
    proc_ = std::move(*proc);
    std::string line;
    // A pipe read may deliver part of a line, so pieces are gathered until the newline arrives;
    // parsing early could take "80" from "8080". Each wait is limited to 20 seconds, so a fake
    // that never speaks cannot block the test forever.
    while (line.find('\n') == std::string::npos) {
      pollfd p{proc_->stdout_fd(), POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      char buf[64];
      ssize_t n = read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    // stoi stops at the newline, so the line needs no trimming.
    port_ = std::stoi(line);
  }

  bool ok() const { return port_ != 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Asks the fake for all it has recorded so far. A failed fetch looks like an empty list, and bad
  // JSON gives a discarded value instead of an exception.
  nlohmann::json Received() const {
    http::Client client({.timeout = std::chrono::seconds(10)});
    auto got = client.Fetch(base::Context::Background(), {.url = URL() + "/_events"}, 64 << 20);
    if (!got) return nlohmann::json::array();
    return nlohmann::json::parse(got->body, nullptr, false);
  }

 private:
  std::unique_ptr<base::Subprocess> proc_;  // killed and reaped on destruction
  int port_ = 0;
};

// Sets an environment variable for one scope and puts the old value back.
class SignInAuditScopedEnv {
 public:
  SignInAuditScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer from getenv. An unset variable leaves old_ empty, which tells the destructor to
    // unset it again rather than set it to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~SignInAuditScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

constexpr char kSecretKey[] = "sk_test_very_secret";

// Every field is filled, so a case can change one and know the rest is present. The blanks around
// user_agent show trimming, and the e-mail is there to prove that it is not sent.
AuthLoginAuditEvent FullEvent() {
  return AuthLoginAuditEvent{
      .action = std::string(kAuthLoginAuditAction),
      .provider = "github",
      .provider_subject = "gh|42",
      .velmora_user_id = "usr_1",
      .velmora_account_id = "acct_1",
      .auth_session_id = "ses_1",
      .client_kind = "desktop",
      .device_label = "laptop",
      .occurred_at = "2026-01-02T03:04:05Z",
      .location = "10.0.0.7",
      .user_agent = " velmora-desktop/1.0 ",
      .email = "ada@example.com",
      .display_name = "Ada",
  };
}

// The blanks around the key and the organization id are deliberate: the posted values must come
// out trimmed. The 300 ms limit keeps a stuck exchange short.
WorkOSAuditLogsRecorder RecorderFor(const FakeAuditService& fake, std::string base_suffix = "") {
  return WorkOSAuditLogsRecorder({.api_key = std::string(" ") + kSecretKey,
                                  .organization_id = " org_9 ",
                                  .base_url = fake.URL() + base_suffix},
                                 std::chrono::milliseconds(300));
}

TEST(SignInAuditTest, PostsTheEventWithItsHeaders) {
  FakeAuditService fake;
  ASSERT_TRUE(fake.ok());
  // A trailing "/" on the base URL posts to the same path.
  for (const std::string suffix : {"", "/", "///"}) {
    auto st = RecorderFor(fake, suffix).RecordAuthLogin(base::Context::Background(), FullEvent());
    ASSERT_TRUE(st) << st.error().message();
  }
  nlohmann::json got = fake.Received();
  // All three posts carry the same idempotency key, yet the fake lists each one; merging repeats
  // is left to the real service.
  ASSERT_EQ(got.size(), 3u);
  for (const auto& rec : got) {
    EXPECT_EQ(rec["method"], "POST");
    EXPECT_EQ(rec["path"], "/audit_logs/events");
    EXPECT_EQ(rec["headers"]["authorization"], std::string("Bearer ") + kSecretKey);
    EXPECT_EQ(rec["headers"]["content-type"], "application/json");
    EXPECT_EQ(rec["headers"]["accept"], "application/json");
    EXPECT_EQ(rec["headers"]["idempotency-key"], "auth-login-ses_1");
  }
  // Key order is part of the wire shape; the e-mail is never sent.
  EXPECT_EQ(
      got[0]["body"].get<std::string>(),
      R"({"organization_id":"org_9","event":{"action":"user.session.created",)"
      R"("occurred_at":"2026-01-02T03:04:05Z","version":1,)"
      R"("actor":{"type":"user","id":"gh|42","name":"Ada","metadata":{"provider":"github",)"
      R"("velmora_user_id":"usr_1","velmora_account_id":"acct_1"}},)"
      R"("targets":[{"type":"auth_session","id":"ses_1","metadata":{"provider":"github",)"
      R"("client_kind":"desktop","device_label":"laptop"}}],)"
      R"("context":{"location":"10.0.0.7","user_agent":"velmora-desktop/1.0"},)"
      R"("metadata":{"provider":"github","provider_subject":"gh|42","velmora_user_id":"usr_1",)"
      R"("velmora_account_id":"acct_1","auth_session_id":"ses_1","client_kind":"desktop",)"
      R"("device_label":"laptop"}}})");
}

// Each case edits a full event, sends it and inspects the JSON that arrived. The lambdas capture
// nothing, so they convert to the plain function pointers in Case.
TEST(SignInAuditTest, CleansAndCutsTheEvent) {
  FakeAuditService fake;
  ASSERT_TRUE(fake.ok());
  struct Case {
    const char* name;
    void (*edit)(AuthLoginAuditEvent&);
    void (*check)(const nlohmann::json& event, const nlohmann::json& headers);
  };
  const Case cases[] = {
      {"long device label is cut to 500 bytes",
       [](AuthLoginAuditEvent& e) { e.device_label = std::string(600, 'd'); },
       [](const nlohmann::json& ev, const nlohmann::json&) {
         // The label is sent in both the target's metadata and the event's, so both copies must be
         // cut: 600 bytes in, 500 out.
         EXPECT_EQ(ev["targets"][0]["metadata"]["device_label"], std::string(500, 'd'));
         EXPECT_EQ(ev["metadata"]["device_label"], std::string(500, 'd'));
       }},
      {"blank device label drops the key", [](AuthLoginAuditEvent& e) { e.device_label = "  "; },
       [](const nlohmann::json& ev, const nlohmann::json&) {
         EXPECT_FALSE(ev["targets"][0]["metadata"].contains("device_label"));
         EXPECT_FALSE(ev["metadata"].contains("device_label"));
       }},
      {"long context values are cut to 500 bytes",
       [](AuthLoginAuditEvent& e) {
         e.user_agent = std::string(700, 'u');
         // 501 is one byte over the limit, which catches an off-by-one in the cut.
         e.location = std::string(501, 'l');
       },
       [](const nlohmann::json& ev, const nlohmann::json&) {
         EXPECT_EQ(ev["context"]["user_agent"], std::string(500, 'u'));
         EXPECT_EQ(ev["context"]["location"], std::string(500, 'l'));
       }},
      {"nothing to say: name, metadata and targets' metadata omitted, context kept",
       [](AuthLoginAuditEvent& e) { e = AuthLoginAuditEvent{}; },
       [](const nlohmann::json& ev, const nlohmann::json& headers) {
         EXPECT_EQ(ev["action"], "user.session.created");
         // With no time given the recorder fills in the current one, so only the start of the year
         // can be checked.
         EXPECT_THAT(ev["occurred_at"].get<std::string>(), StartsWith("20"));
         EXPECT_FALSE(ev["actor"].contains("name"));
         EXPECT_FALSE(ev["actor"].contains("metadata"));
         EXPECT_FALSE(ev["targets"][0].contains("metadata"));
         EXPECT_FALSE(ev.contains("metadata"));
         EXPECT_EQ(ev["context"], nlohmann::json::object());
         EXPECT_FALSE(headers.contains("idempotency-key"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthLoginAuditEvent ev = FullEvent();
    c.edit(ev);
    // The fake is shared by all cases and keeps earlier events, so the check is for exactly one
    // more, and the newest is the last.
    size_t before = fake.Received().size();
    auto st = RecorderFor(fake).RecordAuthLogin(base::Context::Background(), ev);
    ASSERT_TRUE(st) << st.error().message();
    nlohmann::json got = fake.Received();
    ASSERT_EQ(got.size(), before + 1);
    c.check(got.back()["json"]["event"], got.back()["headers"]);
  }
}

// Covers both kinds of failure: an answer outside 2xx reports its status, and an exchange without
// an answer reports the post. The key must not show up in any of the messages.
TEST(SignInAuditTest, FailuresComeBackAsOneErrorWithoutTheKey) {
  FakeAuditService conflict({"--status", "409"});
  FakeAuditService broken({"--status", "500"});
  FakeAuditService silent({"--hang"});
  ASSERT_TRUE(conflict.ok() && broken.ok() && silent.ok());
  struct Case {
    std::string base_url;
    std::string want_prefix;
  };
  const Case cases[] = {
      {conflict.URL(), "workos audit login status: 409"},
      {broken.URL(), "workos audit login status: 500"},
      // The short client limit stands in for the 2 s one.
      {silent.URL(), "workos audit login post: "},
      // Nothing listens on port 1.
      {"http://127.0.0.1:1", "workos audit login post: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    // The 200 ms limit is what ends the hanging case, because the background context sets no
    // deadline of its own.
    WorkOSAuditLogsRecorder rec(
        {.api_key = kSecretKey, .organization_id = "org", .base_url = c.base_url},
        std::chrono::milliseconds(200));
    auto st = rec.RecordAuthLogin(base::Context::Background(), FullEvent());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), StartsWith(c.want_prefix));
    EXPECT_THAT(st.error().message(), Not(HasSubstr(kSecretKey)));
  }
}

// ReportAuthLogin returns nothing, so the log is the only evidence of the failure.
TEST(SignInAuditTest, ReportLogsAFailureAndGoesOn) {
  FakeAuditService silent({"--hang"});
  ASSERT_TRUE(silent.ok());
  log::StringWriter out;
  log::Logger logger(std::make_shared<log::JSONHandler>(out, log::Level::kDebug));
  // The recorder's own client limit is the full one; the report's context limit ends the wait.
  WorkOSAuditLogsRecorder rec(
      {.api_key = kSecretKey, .organization_id = "org", .base_url = silent.URL()});
  // 150 ms is far below the client's default of 2000 ms, so the context has to be what stops the
  // wait.
  ReportAuthLogin(base::Context::Background(), &rec, FullEvent(), logger,
                  std::chrono::milliseconds(150));
  // A null recorder must return silently; together with the call above that makes exactly one log
  // line.
  ReportAuthLogin(base::Context::Background(), nullptr, FullEvent(), logger);
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto rec_json = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(rec_json["level"], "WARN");
  EXPECT_EQ(rec_json["msg"], "auth login audit event not recorded");
  EXPECT_THAT(rec_json["error"].get<std::string>(), StartsWith("workos audit login post: POST "));
  EXPECT_THAT(lines[0], Not(HasSubstr(kSecretKey)));
}

// Key and organization id are both required, and blanks count as missing, while the base URL is
// optional. No event is sent in the loop, so the rows that fall back to the default endpoint never
// contact it.
TEST(SignInAuditTest, ConfigurationFromTheEnvironment) {
  FakeAuditService fake;
  ASSERT_TRUE(fake.ok());
  struct Case {
    std::optional<std::string> key, org, base;
    bool configured;
    std::string want_base;
  };
  const Case cases[] = {
      {std::nullopt, "org", fake.URL(), false, ""},
      {"key", std::nullopt, fake.URL(), false, ""},
      {"  ", "org", fake.URL(), false, ""},
      {" key ", " org ", " " + fake.URL() + "// ", true, fake.URL()},
      {"key", "org", std::nullopt, true, std::string(kDefaultWorkOSAuditLogsBaseURL)},
      {"key", "org", "///", true, std::string(kDefaultWorkOSAuditLogsBaseURL)},
  };
  for (const Case& c : cases) {
    // These scopes must outlive both reads below, since the recorder and the config are each taken
    // from the environment.
    SignInAuditScopedEnv k("WORKOS_API_KEY", c.key);
    SignInAuditScopedEnv o("WORKOS_AUDIT_LOG_ORGANIZATION_ID", c.org);
    SignInAuditScopedEnv b("WORKOS_AUDIT_LOGS_BASE_URL", c.base);
    auto recorder = NewConfiguredWorkOSAuditLogsRecorderFromEnv();
    EXPECT_EQ(recorder != nullptr, c.configured);
    if (c.configured) {
      // Read separately because the recorder comes back as the base type, which does not expose
      // its config.
      auto cfg = WorkOSAuditLogsConfigFromEnv();
      EXPECT_EQ(cfg.api_key, "key");
      EXPECT_EQ(cfg.organization_id, "org");
      EXPECT_EQ(cfg.base_url, c.want_base);
    }
  }
  // A recorder with a blank key or organization sends nothing and succeeds.
  for (const auto& cfg :
       {WorkOSAuditLogsConfig{.api_key = " ", .organization_id = "org", .base_url = fake.URL()},
        WorkOSAuditLogsConfig{.api_key = "k", .organization_id = "", .base_url = fake.URL()}}) {
    EXPECT_TRUE(
        WorkOSAuditLogsRecorder(cfg).RecordAuthLogin(base::Context::Background(), FullEvent()));
  }
  // The fake was a reachable target for both blank configs, so zero events proves that nothing was
  // sent, not that sending failed.
  EXPECT_EQ(fake.Received().size(), 0u);
}

// Covers each way out of the function: port removed, no port, brackets with and without a port,
// bare IPv6, and empty input. "[::1]" keeps its brackets because they are removed only together
// with a port.
TEST(SignInAuditTest, LocationIsTheHostOfTheRemoteAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1:5555", "192.0.2.1"},
      {" 192.0.2.1 ", "192.0.2.1"},
      {"[::1]:8080", "::1"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"host.example:1", "host.example"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AuthLoginAuditLocation(in), want) << in;
}

}  // namespace
}  // namespace velmora::api
