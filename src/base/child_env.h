// The environment handed to child processes, without our own secrets.
//
// The server and the runner carry secrets in their environment (the runner's
// connect token, the sandbox service key, the sign-in service key, the source
// credential key). Children we start on a user's behalf (the runner program,
// git, a project's setup script) must not inherit them. One deny-list serves
// every caller; callers that start tools which never need any provider key
// (git, setup scripts) also drop every "*_API_KEY".
//
//   std::vector<std::string> env = ScrubbedChildEnvironment(CurrentEnvironment(),
//                                                           {.drop_api_keys = true});
//
// Thread-safety: pure functions; CurrentEnvironment reads `environ` and must
// not race with setenv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// True for the keys no child may see: compared trimmed and upper-cased with
// "E2B_API_KEY", "VELMORA_E2B_API_KEY", "VELMORA_RUNNER_TOKEN",
// "WORKOS_API_KEY", "VELMORA_SOURCE_CREDENTIAL_KEY" and
// "VELMORA_SOURCE_CREDENTIAL_KEY_ID".
bool IsServerSecretEnvKey(std::string_view key);

// True for the keys a cloud sandbox's environment never carries, compared
// trimmed and upper-cased: one of kSandboxForbiddenEnvKeys, or a name that
// contains one of kSandboxForbiddenEnvFragments (base/secret_names.h).
bool IsSandboxForbiddenEnvKey(std::string_view key);

struct ChildEnvOptions {
  // Also drop every key ending in "_API_KEY" (upper-cased).
  bool drop_api_keys = false;
};

// `entries` ("K=V") in their order without the secret ones; an entry without
// "=" stays.
std::vector<std::string> ScrubbedChildEnvironment(const std::vector<std::string>& entries,
                                                  ChildEnvOptions options = {});

// The process environment as "K=V" entries.
std::vector<std::string> CurrentEnvironment();

}  // namespace velmora::base
