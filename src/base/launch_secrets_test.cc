#include "base/launch_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::base {
namespace {

constexpr char R[] = "[REDACTED]";

TEST(RedactCommandArgsTest, EveryFormOfASecretArgument) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::string url_pw = std::string("postgres://u:") + R + "@h/db";
  const Case cases[] = {
      {{}, {}},
      // A flag whose name holds a secret word, "--x v" and "--x=v" alike, in
      // any case, with one dash or two.
      {{"--api-key", "sk-1", "--model", "m"}, {"--api-key", R, "--model", "m"}},
      {{"--github-token", "v"}, {"--github-token", R}},
      {{"--openai-api-key=v"}, {"--openai-api-key=" + std::string(R)}},
      {{"--password=v"}, {"--password=" + std::string(R)}},
      {{"--token=abc"}, {"--token=" + std::string(R)}},
      {{"--PASSWORD", "p"}, {"--PASSWORD", R}},
      {{"-secret", "s", "x"}, {"-secret", R, "x"}},
      {{"--api_key", "v"}, {"--api_key", R}},
      {{"--db-pwd", "v", "--auth", "a", "--credentials-file", "c"},
       {"--db-pwd", R, "--auth", R, "--credentials-file", R}},
      {{"--Access-Token=a=b"}, {"--Access-Token=" + std::string(R)}},
      {{"--tokens", "x", "token-ish=1"}, {"--tokens", R, "token-ish=" + std::string(R)}},
      // A short flag names nothing; other flags and plain words stay.
      {{"-p", "8080", "--port", "9000", "--model", "m", "serve"},
       {"-p", "8080", "--port", "9000", "--model", "m", "serve"}},
      // A flag at the end has no value to hide.
      {{"--refresh-token"}, {"--refresh-token"}},
      {{"--model", "m", "--api-key"}, {"--model", "m", "--api-key"}},
      // The value goes whatever it looks like; when it is a secret flag
      // itself, so does the one after it.
      {{"--token", "--looks-like-a-flag", "--model", "m"}, {"--token", R, "--model", "m"}},
      {{"--token", "-leading-dash"}, {"--token", R}},
      {{"--credential", "--token", "t"}, {"--credential", R, R}},
      {{"--no-auth", "--api-key", "v", "x"}, {"--no-auth", R, R, "x"}},
      // A bare word that announces a secret.
      {{"apikey", "--token"}, {"apikey", R}},
      {{"login", "token", "t"}, {"login", "token", R}},
      // "--" ends the options but is never a value; a wrapped command's
      // flags after it are masked as well.
      {{"--token", "--", "cmd"}, {"--token", "--", "cmd"}},
      {{"npx", "pkg", "--", "--api-key", "v", "--secret=s"},
       {"npx", "pkg", "--", "--api-key", R, "--secret=" + std::string(R)}},
      // NAME=value arguments, and one inside a flag's value.
      {{"-e", "SLACK_BOT_TOKEN=t", "-e", "MODE=fast"},
       {"-e", "SLACK_BOT_TOKEN=" + std::string(R), "-e", "MODE=fast"}},
      {{"--env=GITHUB_TOKEN=t"}, {"--env=GITHUB_TOKEN=" + std::string(R)}},
      // A header's value.
      {{"--header", "Authorization: Bearer t"}, {"--header", "Authorization: " + std::string(R)}},
      {{"--header=X-Api-Key:k"}, {"--header=X-Api-Key:" + std::string(R)}},
      // A URL's user-info in any argument: the password goes, the user name
      // stays; user-info without a password is a token and goes whole.
      {{"postgres://u:s@h/db"}, {url_pw}},
      {{"--db", "postgres://u:s@h/db"}, {"--db", url_pw}},
      {{"--db=postgres://u:s@h/db"}, {"--db=" + url_pw}},
      {{"postgres://u:p@ss@h/db"}, {url_pw}},
      {{"postgres://u:pa/ss@h/db"}, {url_pw}},
      {{"mirror=https://ghp_x@github.com/o/r.git"},
       {"mirror=https://" + std::string(R) + "@github.com/o/r.git"}},
      {{"-c", "psql postgres://u:s@h/db && echo done"}, {"-c", "psql " + url_pw + " && echo done"}},
      {{"https://u:s@api.keyserver.example/?q=1"},
       {"https://u:" + std::string(R) + "@api.keyserver.example/?q=" + R}},
      // No user-info: a port, a path with "@", a mail address.
      {{"http://localhost:3000/@vite/client", "https://registry.example/@scope/pkg@1.2.0",
        "me@example.test", "http://[::1]:8080/x@y"},
       {"http://localhost:3000/@vite/client", "https://registry.example/@scope/pkg@1.2.0",
        "me@example.test", "http://[::1]:8080/x@y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const std::vector<std::string> shown = redactCommandArgs(c.in);
    EXPECT_EQ(shown, c.want);
    // What is shown once is shown the same again (a record read back and
    // its diagnostics, both redacted).
    EXPECT_EQ(redactCommandArgs(shown), shown);
  }
}

// The common forms a launch's secret takes, each row naming its form: as
// arguments, shown through redactCommandArgs on every server, and as
// environment values, which isSecretEnvValue masks on every server (a
// shared server masks every value: masksEnvValue).
TEST(LaunchSecretFormsTest, EveryCommonFormOfASecretIsMasked) {
  struct ArgCase {
    const char* form;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::string r = R;
  const ArgCase args[] = {
      {"a padded Basic header",
       {"-H", "Authorization: Basic QTExMEJBU0U2NA=="},
       {"-H", "Authorization: " + r}},
      {"a padded Bearer header",
       {"--header", "Authorization: Bearer dG9rZW4=="},
       {"--header", "Authorization: " + r}},
      {"a padded header after --header=",
       {"--header=Authorization: Basic QTE="},
       {"--header=Authorization: " + r}},
      {"a cookie header", {"-H", "Cookie: session=c-1"}, {"-H", "Cookie: " + r}},
      {"a scheme and its credential alone",
       {"Bearer t-1", "Basic QTE="},
       {"Bearer " + r, "Basic " + r}},
      {"-u user:pass", {"-u", "alice:pw-1"}, {"-u", "alice:" + r}},
      {"--user user:pass",
       {"--user", "alice:pw-1", "--user=bob:pw-2"},
       {"--user", "alice:" + r, "--user=bob:" + r}},
      {"--bearer", {"--bearer", "t-1"}, {"--bearer", r}},
      {"--jwt", {"--jwt", "eyJ.x.y", "--jwt=eyJ.z"}, {"--jwt", r, "--jwt=" + r}},
      {"--cookie NAME=value",
       {"--cookie", "session=c-1", "--cookie=session=c-2"},
       {"--cookie", r, "--cookie=" + r}},
      {"a JSON argument",
       {"--config", R"({"apiKey":"k-1","model":"m"})"},
       {"--config", R"({"apiKey":"[REDACTED]","model":"m"})"}},
      {"a JSON argument nested, its lists as arguments",
       {"--mcp-config",
        R"({"mcpServers":{"gh":{"args":["--token","t-1"],"env":{"GITHUB_TOKEN":"t-2"},)"
        R"("headers":{"Authorization":"Bearer t-3"},"url":"https://u:p-1@h.example/"}}})"},
       {"--mcp-config",
        R"({"mcpServers":{"gh":{"args":["--token","[REDACTED]"],"env":{"GITHUB_TOKEN":)"
        R"("[REDACTED]"},"headers":{"Authorization":"[REDACTED]"},)"
        R"("url":"https://u:[REDACTED]@h.example/"}}})"}},
      {"a JSON argument after NAME=",
       {R"(--config={"password":"pw-1"})"},
       {R"(--config={"password":"[REDACTED]"})"}},
      {"--api-key inside sh -c",
       {"-c", "exec agent --api-key k-1 --model m"},
       {"-c", "exec agent --api-key " + r + " --model m"}},
      {"NAME=value and a quoted header inside bash -lc",
       {"-lc", "TOKEN=t-1 curl -H 'Authorization: Basic QTE=' https://h.example"},
       {"-lc", "TOKEN=" + r + " curl -H 'Authorization: " + r + " " + r + " https://h.example"}},
      {"a header split at white space",
       {"-H", "Authorization:", "Basic", "QTE=", "-v"},
       {"-H", "Authorization:", r, r, "-v"}},
      {"a URL's secret query member",
       {"--notify", "https://n.example/x?mode=1&token=t-1"},
       {"--notify", "https://n.example/x?mode=1&token=" + r}},
      // What stays: a one-letter flag's value, a session's id, plain JSON as
      // written, a prompt that starts with a scheme's word, a user alone, and
      // the flag after a secret that names a scheme.
      {"what names no secret",
       {"-p", "8080", "--session-id", "s-1", "--config", R"({ "model": "m" })", "--prompt",
        "Bearer of news", "-u", "alice", "python3", "-u", "agent.py", "--auth-mode", "basic",
        "--model", "m"},
       {"-p", "8080", "--session-id", "s-1", "--config", R"({ "model": "m" })", "--prompt",
        "Bearer of news", "-u", "alice", "python3", "-u", "agent.py", "--auth-mode", r, "--model",
        "m"}},
  };
  for (const ArgCase& c : args) {
    SCOPED_TRACE(c.form);
    const std::vector<std::string> shown = redactCommandArgs(c.in);
    EXPECT_EQ(shown, c.want);
    EXPECT_EQ(redactCommandArgs(shown), shown);
  }

  struct EnvCase {
    const char* form;
    const char* name;
    std::string value;
    bool secret;
  };
  const EnvCase env[] = {
      {"a passphrase", "GPG_PASSPHRASE", "pp-1", true},
      {"a password as PW", "DB_PW", "pw-1", true},
      {"a JWT", "JWT", "eyJ.x.y", true},
      {"a cookie", "COOKIE", "session=c-1", true},
      {"a session cookie", "SESSION_COOKIE", "c-1", true},
      {"a JSON value with a private key", "SERVICE_ACCOUNT_JSON",
       R"({"type":"service_account","private_key":"-----BEGIN PRIVATE KEY-----"})", true},
      {"a JSON value with a token deep in it", "MCP_CONFIG",
       R"({"mcpServers":{"github":{"env":{"GITHUB_TOKEN":"t-1"}}}})", true},
      {"headers as NAME=value", "OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer t-1", true},
      {"a header", "EXTRA_HEADERS", "X-Api-Key: k-1", true},
      {"a Basic credential", "BASIC_HEADER", "Basic QTExMEJBU0U2NA==", true},
      {"a URL with a secret query", "NOTIFY_URL", "https://n.example/notify?token=t-1", true},
      {"a hook URL", "SLACK_HOOK_URL", "https://hooks.slack.example/services/T/B/X", true},
      {"a hook URL under a plain name", "DISCORD_URL", "https://discord.example/api/webhooks/1/x",
       true},
      // Names and values that only look alike.
      {"a mode", "MODE", "fast", false},
      {"a base URL", "OPENAI_BASE_URL", "https://api.example/v1", false},
      {"a runtime's options", "NODE_OPTIONS", "--max-old-space-size=4096", false},
      {"plain JSON", "SETTINGS_JSON", R"({"model":"m"})", false},
      {"a hook directory", "HOOK_DIR", "/x", false},
      {"a word holding PW", "POWER", "on", false},
      {"a search path", "PATH", "/usr/bin:/home/u/keys", false},
  };
  for (const EnvCase& c : env) {
    SCOPED_TRACE(c.form);
    EXPECT_EQ(isSecretEnvValue(c.name, c.value), c.secret) << c.name << "=" << c.value;
    EXPECT_EQ(masksEnvValue(c.name, c.value, false), c.secret);
    EXPECT_TRUE(masksEnvValue(c.name, c.value, true));
  }
}

// An argument as long as a launch may hold, built of what each step of the
// rule looks for, again and again: read through without a deep call chain,
// and shown as the rule says.
TEST(LaunchSecretFormsTest, LongArgumentsOfRepeatedFormsAreReadThrough) {
  auto times = [](std::string_view unit, size_t bytes) {
    std::string out;
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
  };
  constexpr size_t kLong = 64 * 1024;
  const std::string r = R;
  struct Case {
    const char* form;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const std::string script = times("agent --model m ", kLong);
  const Case cases[] = {
      {"NAME=value", {times("a=", kLong)}, {times("a=", kLong)}},
      {"equals signs", {times("=", kLong)}, {times("=", kLong)}},
      {"JSON openings", {times("{=", kLong) + "}"}, {times("{=", kLong) + "}"}},
      {"URL schemes", {times("a://", kLong) + "b@c"}, {"a://a:" + r + "@c"}},
      {"header names", {times("ab:", kLong)}, {times("ab:", kLong)}},
      {"--user=", {times("--user=", kLong) + "u:p"}, {times("--user=", kLong) + "u:" + r}},
      {"a script", {"-c", script + "--token t"}, {"-c", script + "--token " + r}},
      {"a deep JSON object", {times("{\"a\":", kLong) + "1"}, {times("{\"a\":", kLong) + "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::vector<std::string> shown = redactCommandArgs(c.in);
    EXPECT_EQ(shown, c.want);
    EXPECT_EQ(redactCommandArgs(shown), shown);
    if (c.in.size() == 1) {
      EXPECT_EQ(isSecretEnvValue("X", c.in[0]), c.in != c.want);
    }
  }
}

TEST(RedactCommandLineTest, ArgumentsAfterTheProgramWithTheSeparatorsKept) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"agent", "agent"},
      {"python3 agent.py --api-key sk-1 --password=pw -p 8080 postgres://u:s@h/db",
       "python3 agent.py --api-key [REDACTED] --password=[REDACTED] -p 8080 "
       "postgres://u:[REDACTED]@h/db"},
      {"  /usr/bin/agent\t--token  t ", "  /usr/bin/agent\t--token  [REDACTED] "},
      // The program is not an argument.
      {"--token t", "--token t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactCommandLine(c.in), c.want) << c.in;
    EXPECT_EQ(redactCommandLine(c.want), c.want) << c.want;
  }
}

TEST(IsSecretEnvValueTest, TheWiderNamesAndTheValuesWithUserInfo) {
  struct Case {
    const char* name;
    const char* value;
    bool secret;
  };
  const Case cases[] = {
      {"AUTHORIZATION", "Bearer t", true},
      {"http_authorization", "Basic x", true},
      {"MYSQL_PWD", "pw", true},
      {"DB_PWD", "pw", true},
      {"SLACK_WEBHOOK", "https://hooks.example/services/T/B/X", true},
      {"DISCORD_WEBHOOK_URL", "https://hooks.example/api/webhooks/1/x", true},
      {"OPENAI_API_KEY", "sk", true},
      {"ANY", "postgres://u:s@h/db", true},
      {"ANY", "  https://tok@h/x  ", true},
      // The working directory and names that only look alike.
      {"PWD", "/home/u", false},
      {"OLDPWD", "/tmp", false},
      {"AUTHOR", "A", false},
      {"PATH", "/usr/bin", false},
      {"HOOK_DIR", "/x", false},
      {"OPENAI_BASE_URL", "https://api.example/v1", false},
      {"CONTACT", "me@example.test", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSecretEnvValue(c.name, c.value), c.secret) << c.name << "=" << c.value;
  }
}

}  // namespace
}  // namespace velmora::base
