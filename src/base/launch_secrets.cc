#include "base/launch_secrets.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>

#include "base/child_env.h"
#include "base/secret_names.h"
#include "base/strings.h"

namespace velmora::base {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_';
}

// The name's words: its runs of letters and digits.
bool hasWord(std::string_view upper_name, std::string_view word) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || isDigit(c); };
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

bool holdsFlagWord(std::string_view name) {
  const std::string n = ToLowerASCII(name);
  return std::ranges::any_of(kLaunchSecretFlagWords,
                             [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

std::string_view stripDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return s;
}

// A flag whose value is the next argument ("--github-token v"), or a bare
// word that announces one ("token v").
bool takesSecretValue(std::string_view arg) {
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with('-')) return holdsFlagWord(stripDashes(arg));
  const std::string lower = ToLowerASCII(arg);
  return std::ranges::find(kLaunchSecretBareArgs, lower) != kLaunchSecretBareArgs.end();
}

// A scheme and its "//": where a URL's authority starts. RE2, since the
// texts are whatever a launch or a process table holds.
const RE2& schemeStart() {
  static const RE2 re(R"([A-Za-z][A-Za-z0-9+.\-]*://)");
  return re;
}

// The end of the user-info of the URL whose authority starts at `start`
// (the position of its "@"), or npos when it has none. The authority ends
// at "/", "?", "#" or white space, and its last "@" ends the user-info. A
// password holding an unencoded "/" ends the authority early: then a "@"
// later in the same word ends it, unless what follows the ":" is a port.
size_t userInfoEnd(std::string_view text, size_t start) {
  size_t end = start;
  while (end < text.size() && !isSpace(text[end])) ++end;
  size_t auth_end = start;
  while (auth_end < end && text[auth_end] != '/' && text[auth_end] != '?' &&
         text[auth_end] != '#') {
    ++auth_end;
  }
  const std::string_view authority = text.substr(start, auth_end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) return start + at;
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || auth_end == end || authority.starts_with('[')) {
    return std::string_view::npos;  // no password, nothing after the authority, or an IPv6 host
  }
  const std::string_view after = authority.substr(colon + 1);
  if (!after.empty() && std::ranges::all_of(after, isDigit)) return std::string_view::npos;
  const size_t at = text.substr(auth_end, end - auth_end).rfind('@');
  return at == std::string_view::npos ? at : auth_end + at;
}

// `text` with the password of each URL's user-info masked, the user name
// kept ("postgres://u:[REDACTED]@h/db"); user-info without a ":" is a token
// and is masked whole ("https://[REDACTED]@host/x").
std::string maskURLUserInfo(std::string_view text) {
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() &&
         schemeStart().Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data()) + m.size();
    const size_t info_end = userInfoEnd(text, start);
    if (info_end == std::string_view::npos || info_end == start) {
      pos = start;
      continue;
    }
    const size_t colon = text.substr(start, info_end - start).find(':');
    const size_t mask_from = colon == std::string_view::npos ? start : start + colon + 1;
    out.append(text.substr(copied, mask_from - copied));
    out.append(kRedacted);
    copied = info_end;
    pos = info_end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// "Authorization: Bearer t" with a secret name: the name, the colon and
// the white space after it stay. A "name://" is a URL, not a header.
std::optional<std::string> redactHeader(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view name = text.substr(0, colon);
  if (!std::ranges::all_of(name, isNameChar) || !holdsFlagWord(name)) return std::nullopt;
  size_t value = colon + 1;
  if (value < text.size() && text[value] == '/') return std::nullopt;
  while (value < text.size() && isSpace(text[value])) ++value;
  if (value == text.size()) return std::nullopt;
  return std::string(text.substr(0, value)) + std::string(kRedacted);
}

// One argument that is not the value of a secret flag.
std::string redactArgument(std::string_view arg) {
  // "--name=value", "NAME=value", "--env=NAME=value": the first "=" whose
  // text before it (dashes aside) holds a secret word starts the secret.
  for (size_t eq = arg.find('='); eq != std::string_view::npos; eq = arg.find('=', eq + 1)) {
    if (holdsFlagWord(stripDashes(arg.substr(0, eq)))) {
      return maskURLUserInfo(arg.substr(0, eq + 1)) + std::string(kRedacted);
    }
  }
  const size_t eq = arg.find('=');
  const size_t value = eq == std::string_view::npos ? 0 : eq + 1;
  if (auto header = redactHeader(arg.substr(value))) {
    return maskURLUserInfo(arg.substr(0, value)) + *header;
  }
  return maskURLUserInfo(arg);
}

}  // namespace

std::vector<std::string> redactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool value_next = false;
  for (const std::string& a : args) {
    if (value_next && a != "--") {
      out.emplace_back(kRedacted);
      value_next = takesSecretValue(a);
      continue;
    }
    value_next = takesSecretValue(a);
    out.push_back(value_next ? a : redactArgument(a));
  }
  return out;
}

std::string redactCommandLine(std::string_view line) {
  struct Span {
    size_t begin, end;
  };
  std::vector<Span> words;
  for (size_t i = 0; i < line.size();) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    const size_t begin = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    words.push_back({begin, i});
  }
  if (words.size() < 2) return std::string(line);
  std::vector<std::string> args;
  for (size_t i = 1; i < words.size(); ++i) {
    args.emplace_back(line.substr(words[i].begin, words[i].end - words[i].begin));
  }
  const std::vector<std::string> shown = redactCommandArgs(args);
  std::string out(line.substr(0, words[1].begin));
  for (size_t i = 1; i < words.size(); ++i) {
    out += shown[i - 1];
    const size_t next = i + 1 < words.size() ? words[i + 1].begin : line.size();
    out += line.substr(words[i].end, next - words[i].end);
  }
  return out;
}

bool isSecretEnvValue(std::string_view name, std::string_view value) {
  const std::string n = ToUpperASCII(TrimSpace(name));
  const auto holds = [&](std::string_view f) { return n.find(f) != std::string::npos; };
  const std::string_view v = TrimSpace(value);
  return std::ranges::any_of(kShownAgentEnvSecretFragments, holds) ||
         std::ranges::any_of(kShownLaunchSecretFragments, holds) ||
         n.ends_with(kShownLaunchSecretSuffix) || IsSandboxForbiddenEnvKey(n) ||
         std::ranges::any_of(kShownLaunchSecretWords,
                             [&](std::string_view w) { return hasWord(n, w); }) ||
         (v.contains("://") && v.contains('@'));
}

}  // namespace velmora::base
