#include "base/child_env.h"

#include <algorithm>
#include <cctype>

#include "base/secret_names.h"
#include "base/strings.h"

extern char** environ;

namespace velmora::base {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsServerSecretEnvKey(std::string_view key) {
  std::string k = upper(TrimSpace(key));
  return std::ranges::find(kServerSecretEnvKeys, k) != kServerSecretEnvKeys.end();
}

bool IsSandboxForbiddenEnvKey(std::string_view key) {
  const std::string k = upper(TrimSpace(key));
  if (std::ranges::find(kSandboxForbiddenEnvKeys, k) != kSandboxForbiddenEnvKeys.end()) {
    return true;
  }
  return std::ranges::any_of(kSandboxForbiddenEnvFragments,
                             [&](std::string_view f) { return k.find(f) != std::string::npos; });
}

namespace {

// The name's words: its runs of letters and digits.
bool hasWord(std::string_view upper_name, std::string_view word) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  size_t i = 0;
  while (i < upper_name.size()) {
    while (i < upper_name.size() && !alnum(upper_name[i])) ++i;
    size_t end = i;
    while (end < upper_name.size() && alnum(upper_name[end])) ++end;
    if (upper_name.substr(i, end - i) == word) return true;
    i = end;
  }
  return false;
}

// User-info sits between "://" and the first "/" after it; an "@" there
// marks it, however many the password holds.
bool carriesUserInfo(std::string_view value) {
  const std::string_view v = TrimSpace(value);
  const size_t scheme = v.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view authority = v.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.contains('@');
}

}  // namespace

bool IsSecretEnvValue(std::string_view name, std::string_view value) {
  const std::string n = upper(TrimSpace(name));
  const bool secret_name =
      std::ranges::any_of(kShownAgentEnvSecretFragments,
                          [&](std::string_view f) { return n.find(f) != std::string::npos; }) ||
      IsSandboxForbiddenEnvKey(n) ||
      std::ranges::any_of(kShownLaunchSecretWords,
                          [&](std::string_view w) { return hasWord(n, w); });
  return secret_name || carriesUserInfo(value);
}

std::vector<std::string> ScrubbedChildEnvironment(const std::vector<std::string>& entries,
                                                  ChildEnvOptions options) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const std::string& entry : entries) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      std::string_view key = std::string_view(entry).substr(0, eq);
      if (IsServerSecretEnvKey(key)) continue;
      if (options.drop_api_keys && upper(TrimSpace(key)).ends_with("_API_KEY")) continue;
    }
    out.push_back(entry);
  }
  return out;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace velmora::base
