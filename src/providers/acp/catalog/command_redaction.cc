/*
 * Masks secrets in command arguments and decides which environment values must be masked.
 * Arguments are walked once and compared with a fixed list of whole names, with a single flag
 * carrying "the next one is a value" from step to step. Environment entries are judged first by
 * name, against lists shared through base, and then by whether the value looks like a URL with
 * user-info.
 */
#include "providers/acp/catalog/command_redaction.h"

#include <algorithm>
#include <string_view>

#include "base/child_env.h"
#include "base/http/url.h"
#include "base/secret_names.h"
#include "base/strings.h"

namespace velmora::acp {
namespace {

// The name's words: its runs of letters and digits.
bool hasWord(std::string_view upper_name, std::string_view word) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // With "MY_API_KEY" the words are MY, API and KEY, so KEY matches, while "MONKEY" is one word
  // and does not. The name must already be upper case, since lower-case letters count as
  // separators here.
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

bool carriesUserInfo(std::string_view value) {
  const std::string_view v = base::TrimSpace(value);
  if (auto u = http::ParseURL(v)) return u->has_userinfo;
  // Both marks are required, so a plain mail address, which has no "://", is not taken for a URL.
  return v.contains("://") && v.contains('@');
}

bool isSensitiveName(std::string_view name) {
  for (std::string_view s : {"token", "apikey", "secret", "api-key", "password", "auth-token",
                             "credential", "access-token", "refresh-token"}) {
    if (name == s) return true;
  }
  return false;
}

std::string_view stripDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

bool isSensitiveCommandFlag(std::string_view arg) {
  return isSensitiveName(stripDashes(base::ToLowerASCII(arg)));
}

bool hasSensitiveCommandAssignment(std::string_view arg) {
  // Kept in a named string because the views taken below point into it.
  std::string lower = base::ToLowerASCII(arg);
  size_t eq = lower.find('=');
  if (eq == std::string::npos) return false;
  return isSensitiveName(stripDashes(std::string_view(lower).substr(0, eq)));
}

std::string redactCommandAssignment(std::string_view arg) {
  // Splits at the first "=", so "--token=a=b" becomes "--token=[REDACTED]" and no tail of the
  // value remains.
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return "[REDACTED]";
  return std::string(arg.substr(0, eq)) + "=[REDACTED]";
}

}  // namespace

std::vector<std::string> redactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool redact_next = false;
  for (const std::string& a : args) {
    // Tested before anything else: whatever follows a sensitive flag is its value, even when it
    // looks like a flag itself.
    if (redact_next) {
      out.emplace_back("[REDACTED]");
      redact_next = false;
      continue;
    }
    if (isSensitiveCommandFlag(a)) {
      out.push_back(a);
      redact_next = true;
    } else if (hasSensitiveCommandAssignment(a)) {
      out.push_back(redactCommandAssignment(a));
    } else {
      out.push_back(a);
    }
  }
  return out;
}

bool isSecretEnvValue(std::string_view name, std::string_view value) {
  // The lists are compared with this upper-cased copy, so an entry written in lower case there
  // would never match.
  const std::string n = base::ToUpperASCII(base::TrimSpace(name));
  const auto holds = [&](std::string_view f) { return n.find(f) != std::string::npos; };
  return std::ranges::any_of(base::kShownAgentEnvSecretFragments, holds) ||
         base::IsSandboxForbiddenEnvKey(n) ||
         std::ranges::any_of(base::kShownLaunchSecretWords,
                             [&](std::string_view w) { return hasWord(n, w); }) ||
         carriesUserInfo(value);
}

}  // namespace velmora::acp
