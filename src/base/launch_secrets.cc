#include "base/launch_secrets.h"

#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/child_env.h"
#include "base/json.h"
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
// `word_end` ends the word that holds `start`, and `last_at` is that word's
// last "@" (npos: none), found once for all the URLs a word holds.
size_t userInfoEnd(std::string_view text, size_t start, size_t word_end, size_t last_at) {
  size_t auth_end = start;
  while (auth_end < word_end && text[auth_end] != '/' && text[auth_end] != '?' &&
         text[auth_end] != '#') {
    ++auth_end;
  }
  const std::string_view authority = text.substr(start, auth_end - start);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) return start + at;
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || auth_end == word_end || authority.starts_with('[')) {
    return std::string_view::npos;  // no password, nothing after the authority, or an IPv6 host
  }
  const std::string_view after = authority.substr(colon + 1);
  if (!after.empty() && std::ranges::all_of(after, isDigit)) return std::string_view::npos;
  return last_at != std::string_view::npos && last_at >= auth_end ? last_at
                                                                  : std::string_view::npos;
}

// `text` with the password of each URL's user-info masked, the user name
// kept ("postgres://u:[REDACTED]@h/db"); user-info without a ":" is a token
// and is masked whole ("https://[REDACTED]@host/x").
std::string maskURLUserInfo(std::string_view text) {
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  size_t word_end = 0;
  size_t last_at = std::string_view::npos;
  re2::StringPiece m;
  while (pos < text.size() &&
         schemeStart().Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data()) + m.size();
    if (start >= word_end) {
      word_end = start;
      last_at = std::string_view::npos;
      for (; word_end < text.size() && !isSpace(text[word_end]); ++word_end) {
        if (text[word_end] == '@') last_at = word_end;
      }
    }
    const size_t info_end = userInfoEnd(text, start, word_end, last_at);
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
  size_t colon = 0;
  while (colon < text.size() && isNameChar(text[colon])) ++colon;
  if (colon == 0 || colon == text.size() || text[colon] != ':') return std::nullopt;
  if (!holdsFlagWord(text.substr(0, colon))) return std::nullopt;
  size_t value = colon + 1;
  if (value < text.size() && text[value] == '/') return std::nullopt;
  while (value < text.size() && isSpace(text[value])) ++value;
  if (value == text.size()) return std::nullopt;
  return std::string(text.substr(0, value)) + std::string(kRedacted);
}

bool isAuthScheme(std::string_view word) {
  return std::ranges::find(kLaunchSecretAuthSchemes, ToLowerASCII(word)) !=
         kLaunchSecretAuthSchemes.end();
}

// "Basic QTEx==", "Bearer t": a header's value without its name, the scheme
// and one credential word after it.
std::optional<std::string> redactAuthScheme(std::string_view text) {
  size_t space = 0;
  while (space < text.size() && space <= 6 && text[space] != ' ') ++space;
  if (space == text.size() || text[space] != ' ' || !isAuthScheme(text.substr(0, space))) {
    return std::nullopt;
  }
  size_t value = space;
  while (value < text.size() && isSpace(text[value])) ++value;
  const std::string_view credential = text.substr(value);
  if (credential.empty() || std::ranges::any_of(credential, isSpace)) return std::nullopt;
  return std::string(text.substr(0, value)) + std::string(kRedacted);
}

// "user:pass" (after -u or --user): the password goes, the user name stays;
// nullopt for a text without one, or a URL.
std::optional<std::string> redactPassword(std::string_view text) {
  const size_t colon = text.find_first_of(":=");
  if (colon == std::string_view::npos || text[colon] != ':' || colon + 1 == text.size() ||
      text.substr(colon + 1).starts_with("//")) {
    return std::nullopt;
  }
  return std::string(text.substr(0, colon + 1)) + std::string(kRedacted);
}

std::string redactArgument(std::string_view arg);

// The members of a JSON value whose names hold a secret word become
// kRedacted; strings elsewhere go through the argument rule and lists of
// strings through redactCommandArgs. Whether anything changed.
bool redactJSONValue(nlohmann::ordered_json& v) {
  bool changed = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      nlohmann::ordered_json& member = it.value();
      if (holdsFlagWord(it.key()) && !member.is_boolean() && !member.is_null()) {
        if (member != std::string(kRedacted)) {
          member = std::string(kRedacted);
          changed = true;
        }
      } else {
        changed = redactJSONValue(member) || changed;
      }
    }
  } else if (v.is_array()) {
    if (std::ranges::all_of(v, [](const auto& e) { return e.is_string(); })) {
      const std::vector<std::string> shown = redactCommandArgs(v.get<std::vector<std::string>>());
      for (size_t i = 0; i < shown.size(); ++i) {
        if (v[i] != shown[i]) {
          v[i] = shown[i];
          changed = true;
        }
      }
    } else {
      for (auto& e : v) changed = redactJSONValue(e) || changed;
    }
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (std::string shown = redactArgument(s); shown != s) {
      v = std::move(shown);
      changed = true;
    }
  }
  return changed;
}

// A text that parses as a JSON object ('{"apiKey":"v"}'), written again
// compactly with its secrets masked; nullopt when it is none or holds no
// secret, so a plain one keeps its own spelling.
std::optional<std::string> redactJSONObject(std::string_view text) {
  // A launch's own texts: what is deeper than this is no configuration.
  auto v = ParseOrderedJSON(text, JSONLimits{.max_depth = 64});
  if (!v || !v->is_object() || !redactJSONValue(*v)) return std::nullopt;
  return DumpJSON(*v);
}

// One argument that is not the value of a secret flag, URL user-info
// aside: a JSON object, a header, a scheme and its credential, or
// "--name=value", "NAME=value", "--env=NAME=value", "?a=1&token=v", where
// the value after the first "=" whose text before it (dashes aside) holds
// a secret word goes, and what follows each other "=" is read again as
// such a text. Headers go before the "=": a padded credential ("Basic
// QTEx==") holds one of its own. Each step looks only at the text near
// its start, so an argument costs about its length whatever it holds.
std::string redactText(std::string_view text) {
  std::string out;
  bool json_tried = false;
  while (true) {
    const size_t first = text.find_first_not_of(" \t\n\r\v\f");
    if (!json_tried && first != std::string_view::npos && text[first] == '{') {
      json_tried = true;  // once: a text that is no object does not become one further on
      if (auto json = redactJSONObject(text)) return out + *json;
    }
    if (auto header = redactHeader(text)) return out + *header;
    if (auto value = redactAuthScheme(text)) return out + *value;
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) return out.append(text);
    const std::string_view name = stripDashes(text.substr(0, eq));
    const bool user = text.starts_with('-') && EqualFoldASCII(name, "user");
    out.append(text.substr(0, eq + 1));
    text.remove_prefix(eq + 1);
    if (holdsFlagWord(name)) return out.append(kRedacted);
    if (auto pass = user ? redactPassword(text) : std::nullopt) return out + *pass;
  }
}

// One argument that is not the value of a secret flag.
std::string redactArgument(std::string_view arg) { return maskURLUserInfo(redactText(arg)); }

// A secret header's name alone, as a command line split at white space or
// a script's quoted word holds it ("'Authorization:" before "Bearer" and
// its credential).
bool isHeaderName(std::string_view arg) {
  if (arg.size() < 2 || !arg.ends_with(':')) return false;
  std::string_view name = arg.substr(0, arg.size() - 1);
  while (!name.empty() && (name.front() == '\'' || name.front() == '"')) name.remove_prefix(1);
  return !name.empty() && std::ranges::all_of(name, isNameChar) && holdsFlagWord(name);
}

// What the argument after this one is: a secret, a header's value (a
// scheme takes the credential after it too), a "user:pass", a shell script
// ("-c", "-lc": "sh -c 'agent --api-key v'"), or nothing of its own.
enum class Next { kPlain, kSecret, kHeaderValue, kUserPass, kScript };

Next nextOf(std::string_view arg) {
  if (takesSecretValue(arg)) return Next::kSecret;
  if (isHeaderName(arg)) return Next::kHeaderValue;
  if (arg == "-u" || EqualFoldASCII(arg, "--user")) return Next::kUserPass;
  const std::string_view letters = arg.substr(std::min<size_t>(1, arg.size()));
  if (arg.starts_with('-') && !letters.empty() && letters.size() <= 3 && letters.ends_with('c') &&
      std::ranges::all_of(letters, [](char c) { return c >= 'a' && c <= 'z'; })) {
    return Next::kScript;
  }
  return Next::kPlain;
}

// `line`'s white-space separated words from the `first` on through
// redactCommandArgs, the separators kept: a process table's command line
// (its program is word 0) and a shell script alike.
std::string redactWords(std::string_view line, size_t first) {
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
  if (words.size() <= first) return std::string(line);
  std::vector<std::string> args;
  for (size_t i = first; i < words.size(); ++i) {
    args.emplace_back(line.substr(words[i].begin, words[i].end - words[i].begin));
  }
  const std::vector<std::string> shown = redactCommandArgs(args);
  std::string out(line.substr(0, words[first].begin));
  for (size_t i = first; i < words.size(); ++i) {
    out += shown[i - first];
    const size_t next = i + 1 < words.size() ? words[i + 1].begin : line.size();
    out += line.substr(words[i].end, next - words[i].end);
  }
  return out;
}

}  // namespace

std::vector<std::string> redactCommandArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  Next next = Next::kPlain;
  for (const std::string& a : args) {
    if (next != Next::kPlain && a != "--") {
      switch (next) {
        case Next::kSecret:
        case Next::kHeaderValue:
          out.emplace_back(kRedacted);
          break;
        case Next::kUserPass:
          if (auto pass = redactPassword(a)) {
            out.push_back(std::move(*pass));
          } else {
            out.push_back(redactArgument(a));
          }
          break;
        default:
          out.push_back(redactWords(a, 0));
          break;
      }
      // A secret value that is itself a secret flag takes the next one too,
      // as does a header's scheme ("Authorization:", "Basic", its base64).
      const bool more = (next == Next::kSecret && takesSecretValue(a)) ||
                        (next == Next::kHeaderValue && isAuthScheme(a));
      next = more ? Next::kSecret : Next::kPlain;
      continue;
    }
    next = nextOf(a);
    out.push_back(next == Next::kSecret || next == Next::kHeaderValue ? a : redactArgument(a));
  }
  return out;
}

std::string redactCommandLine(std::string_view line) { return redactWords(line, 1); }

bool isSecretEnvValue(std::string_view name, std::string_view value) {
  const std::string n = ToUpperASCII(TrimSpace(name));
  const auto holds = [&](std::string_view f) { return n.find(f) != std::string::npos; };
  const std::string_view v = TrimSpace(value);
  return std::ranges::any_of(kShownAgentEnvSecretFragments, holds) ||
         std::ranges::any_of(kShownLaunchSecretFragments, holds) ||
         n.ends_with(kShownLaunchSecretSuffix) || IsSandboxForbiddenEnvKey(n) ||
         std::ranges::any_of(kShownLaunchSecretWords,
                             [&](std::string_view w) { return hasWord(n, w); }) ||
         (v.contains("://") &&
          (v.contains('@') || hasWord(n, "HOOK") || ToLowerASCII(v).contains("hook"))) ||
         redactArgument(v) != v;
}

bool masksEnvValue(std::string_view name, std::string_view value, bool shared_server) {
  return shared_server || isSecretEnvValue(name, value);
}

}  // namespace velmora::base
