/*
 * Filters "K=V" entries for child processes and tells which names are withheld. Both name checks
 * trim and upper-case the key before the lookup, so the listed names must be upper-case to match.
 * ScrubbedChildEnvironment uses only the server-secret check.
 */
#include "base/child_env.h"

#include <unistd.h>  // environ

#include <algorithm>

#include "base/secret_names.h"
#include "base/strings.h"

namespace velmora::base {

bool IsServerSecretEnvKey(std::string_view key) {
  std::string k = ToUpperASCII(TrimSpace(key));
  return std::ranges::find(kServerSecretEnvKeys, k) != kServerSecretEnvKeys.end();
}

bool IsSandboxForbiddenEnvKey(std::string_view key) {
  const std::string k = ToUpperASCII(TrimSpace(key));
  if (std::ranges::find(kSandboxForbiddenEnvKeys, k) != kSandboxForbiddenEnvKeys.end()) {
    return true;
  }
  // A fragment matches anywhere in the name, not just as a whole word.
  return std::ranges::any_of(kSandboxForbiddenEnvFragments,
                             [&](std::string_view f) { return k.find(f) != std::string::npos; });
}

std::vector<std::string> ScrubbedChildEnvironment(const std::vector<std::string>& entries,
                                                  ChildEnvOptions options) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    // Splits at the first '=', so "A=B=C" has the key "A".
    size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string_view key = std::string_view(entry).substr(0, eq);
      if (IsServerSecretEnvKey(key)) continue;
      if (options.drop_api_keys && ToUpperASCII(TrimSpace(key)).ends_with("_API_KEY")) continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  // Copies each string, so later changes to the environment don't reach the result.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace velmora::base
