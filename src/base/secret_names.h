// The names that mark a value as secret, one list for each thing it guards,
// kept side by side so a new secret lands beside its siblings, and the
// marker that stands in for a hidden value.
//
//   if (IsServerSecretEnvKey(key)) continue;                 // child_env.h
//   out[k] = shownSecret(k) ? std::string(kRedacted) : v;
//
// The lists differ on purpose: each is the rule its reader has always
// applied (exact names, or fragments of a name, compared upper-cased).
//
// Thread-safety: constants.
#pragma once

#include <array>
#include <string_view>

namespace velmora::base {

// What a log line, an error text or a view shows in place of a secret.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// Our own secrets, which no child process we start inherits
// (ScrubbedChildEnvironment, child_env.h): exact names.
inline constexpr std::array<std::string_view, 6> kServerSecretEnvKeys = {
    "E2B_API_KEY",    "VELMORA_E2B_API_KEY",           "VELMORA_RUNNER_TOKEN",
    "WORKOS_API_KEY", "VELMORA_SOURCE_CREDENTIAL_KEY", "VELMORA_SOURCE_CREDENTIAL_KEY_ID"};

// The environment a cloud sandbox is given never carries one of these names
// (IsSandboxForbiddenEnvKey, child_env.h) ...
inline constexpr std::array<std::string_view, 18> kSandboxForbiddenEnvKeys = {
    "DB_URL",
    "MYSQL_DSN",
    "E2B_API_KEY",
    "DATABASE_URL",
    "POSTGRES_DSN",
    "POSTGRES_URL",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "OPENAI_API_KEY",
    "VELMORA_DB_PATH",
    "ANTHROPIC_API_KEY",
    "AWS_SESSION_TOKEN",
    "VELMORA_MCP_TOKEN",
    "VELMORA_E2B_API_KEY",
    "VELMORA_RUNNER_TOKEN",
    "AWS_SECRET_ACCESS_KEY",
    "VELMORA_MCP_SIGNING_SECRET",
    "GOOGLE_APPLICATION_CREDENTIALS",
};
// ... nor a name that contains one of these, tested in this order.
inline constexpr std::array<std::string_view, 10> kSandboxForbiddenEnvFragments = {
    "SECRET",  "TOKEN",   "PASSWORD", "PASSWD", "CREDENTIAL",
    "PRIVATE", "API_KEY", "_KEY",     "KEY_",   "_DSN",
};

// An agent process's environment as shown (its status and debug views)
// shows kRedacted for a name that contains one of these; the launch records
// read back through the API mask these too.
inline constexpr std::array<std::string_view, 5> kShownAgentEnvSecretFragments = {
    "TOKEN", "KEY", "SECRET", "PASSWORD", "CREDENTIAL"};

// The launch records read back through the API (custom agents, provider
// listings, the agents' environment overrides) also mask a name of which
// one of these is a whole word ("GITHUB_PAT", "ANTHROPIC_AUTH"); as
// fragments they would catch PATH or AUTHOR.
inline constexpr std::array<std::string_view, 5> kShownLaunchSecretWords = {"PAT", "AUTH", "PASS",
                                                                            "PW", "JWT"};
// ... and a name that contains one of these (an authorization header, a
// webhook URL whose path is its secret, a session cookie, a key's
// passphrase) or ends in kShownLaunchSecretSuffix (MYSQL_PWD; PWD alone is
// the working directory).
inline constexpr std::array<std::string_view, 4> kShownLaunchSecretFragments = {
    "AUTHORIZATION", "WEBHOOK", "COOKIE", "PASSPHRASE"};
inline constexpr std::string_view kShownLaunchSecretSuffix = "_PWD";

// An argument of a launched command carries a secret after a flag whose
// name contains one of these, compared lower-cased ("--github-token v",
// "--openai-api-key=v", "-password v"). A one-letter flag ("-p 8080")
// names nothing.
inline constexpr std::array<std::string_view, 10> kLaunchSecretFlagWords = {
    "token", "key", "secret", "pass", "pwd", "auth", "credential", "bearer", "jwt", "cookie"};
// ... and after a bare argument that is one of these, whole and
// lower-cased, as in "login token <value>".
inline constexpr std::array<std::string_view, 10> kLaunchSecretBareArgs = {
    "token",      "apikey",     "secret",       "api-key",       "password",
    "auth-token", "credential", "access-token", "refresh-token", "bearer"};
// A whole argument or value "<scheme> <credential>" in one of these schemes,
// compared lower-cased ("Basic QTEx==", "Bearer t"), is an authorization
// header's value without its name.
inline constexpr std::array<std::string_view, 3> kLaunchSecretAuthSchemes = {"basic", "bearer",
                                                                             "token"};

}  // namespace velmora::base
