/*
 * Works out which environment the process runs in and where its data, logs and settings live under
 * the home directory. Resolve reads the environment from VELMORA_ENV; the path functions take the
 * result, and through Prepare look up the names it fixes and the home directory before joining the
 * two. Nothing is cached, so a changed HOME affects the next call. The path functions compute text
 * and neither create nor check files.
 */
#include "paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/env.h"
#include "base/quote.h"

namespace velmora::paths {
namespace {

// The four names an environment fixes.
struct EnvNames {
  // One component below the home directory; the other names are files inside it or inside its logs
  // directory.
  std::string_view data_dir;
  std::string_view db_file;
  std::string_view server_log;
  std::string_view llm_debug_log;
};

// Returns a pointer to a static table, which stays valid for the rest of the program, or null for
// an unknown environment. The comparison is by value, so an Environment built elsewhere works too.
const EnvNames* NamesFor(const Environment& env) {
  static const EnvNames kProd{".velmora", "velmora.db", "velmora-server.log.jsonl",
                              "velmora-llm-debug.log.jsonl"};
  static const EnvNames kDev{".velmora-dev", "velmora.dev.db", "velmora-server.dev.log.jsonl",
                             "velmora-llm-debug.dev.log.jsonl"};
  static const EnvNames kTst{".velmora-test", "velmora.test.db", "velmora-server.test.log.jsonl",
                             "velmora-llm-debug.test.log.jsonl"};
  if (env.value == kProduction.value) return &kProd;
  if (env.value == kDevelopment.value) return &kDev;
  if (env.value == kTest.value) return &kTst;
  return nullptr;
}

// The result is a view into s and must not outlive its text. Blanks inside the value are kept, and
// a value of blanks alone gives an empty view.
std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const size_t begin = s.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kBlanks);
  return s.substr(begin, end - begin + 1);
}

// Joins the parts and cleans the result lexically ("a//b/../c" -> "a/c"),
// without a trailing separator.
std::string JoinClean(std::string_view home, std::initializer_list<std::string_view> rest) {
  // Appending an absolute part would discard everything before it, so the parts must be relative.
  // Normalizing is purely textual: symbolic links are not followed and the path need not exist.
  std::filesystem::path p(home);
  for (std::string_view part : rest) p /= part;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Names of the environment plus the home directory, or the error every path
// function gives.
struct Base {
  const EnvNames* names;
  std::string home;
};

// Checks the environment first, so an unknown one is reported even when the home directory cannot
// be found either.
base::Result<Base> Prepare(const Environment& env) {
  const EnvNames* names = NamesFor(env);
  if (names == nullptr) {
    // Adds the quoted value to the text and keeps the known error as the cause.
    return base::Fail(
        base::Error::WithCause(ErrUnrecognizedEnvironment.message() + ": " + base::Quote(env.value),
                               ErrUnrecognizedEnvironment));
  }
  auto home = HomeDir();
  if (!home) return base::Fail(base::Wrap(home.error(), "resolve home directory"));
  return Base{names, std::move(*home)};
}

}  // namespace

// An absent, an empty and an all-blank value give the same "not set" error. Other values must
// match a known name exactly, including case, once the outer blanks are gone.
base::Result<Environment> ResolveFrom(std::optional<std::string_view> value) {
  const std::string_view trimmed = TrimBlanks(value.value_or(std::string_view{}));
  if (trimmed.empty()) return base::Fail(ErrEnvironmentNotSet);
  for (const Environment* known : {&kProduction, &kDevelopment, &kTest}) {
    if (trimmed == known->value) return *known;
  }
  return base::Fail(
      base::Error::WithCause(ErrUnrecognizedEnvironment.message() + ": got " + base::Quote(trimmed),
                             ErrUnrecognizedEnvironment));
}

base::Result<Environment> Resolve() {
  std::optional<std::string> raw = base::LookupEnv("VELMORA_ENV");
  if (!raw) return ResolveFrom(std::nullopt);
  return ResolveFrom(std::string_view(*raw));
}

// HOME wins as it stands, without a check that it is absolute or exists. If it is unset or empty,
// the user database is asked for the real user id.
base::Result<std::string> HomeDir() {
  if (std::string home = base::Getenv("HOME"); !home.empty()) return home;
  // sysconf may return -1 when there is no fixed limit, hence the fallback of 4096 bytes.
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the buffer was too small, so it doubles and tries again. Starting from 4096, it
  // stops growing at 1 MiB after eight doublings, and a further ERANGE is reported as an error.
  while ((rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  // getpwuid_r returns the error number itself, so rc is used instead of errno.
  if (rc != 0) return base::Fail(base::Errorf("look up user {}: {}", getuid(), std::strerror(rc)));
  // A return code of 0 with no entry means the user is unknown, which is not a failure of the
  // lookup.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return base::Fail(base::Errorf("$HOME is not set and user {} has no home directory", getuid()));
  }
  // pw_dir points into buf, so the text is copied before the buffer goes away.
  return std::string(found->pw_dir);
}

base::Result<std::string> DataDir(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir});
}

// With HOME set to "/srv/me/" and the test environment this gives
// "/srv/me/.velmora-test/velmora.test.db". VELMORA_DB_PATH plays no part here; CheckDBPathOverride
// reports it separately.
base::Result<std::string> DBPath(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, b.names->db_file});
}

base::Result<std::string> LogsDir(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "logs"});
}

base::Result<std::string> ServerLogFile(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "logs", b.names->server_log});
}

base::Result<std::string> LLMDebugLogFile(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "logs", b.names->llm_debug_log});
}

base::Result<std::string> AttachmentArtifactsDir(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "attachments"});
}

base::Result<std::string> PermissionsFile(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "permissions.yaml"});
}

base::Result<std::string> SystemConfigFile(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "velmora-server.yaml"});
}

base::Result<std::string> DirectLLMSystemPromptFile(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "direct-llm-system-prompt.md"});
}

base::Result<std::string> DirectLLMSystemPromptUserFile(const Environment& env) {
  VM_ASSIGN_OR_RETURN(Base b, Prepare(env));
  return JoinClean(b.home, {b.names->data_dir, "direct-llm-system-prompt.user.md"});
}

// Outside production, or with the variable empty, the result is default-constructed. Otherwise it
// carries the raw value, untrimmed, with the remediation text.
DBPathOverride CheckDBPathOverride(const Environment& env) {
  if (env.value != kProduction.value) return {};
  std::string raw = base::Getenv("VELMORA_DB_PATH");
  if (raw.empty()) return {};
  return DBPathOverride{true, std::move(raw), std::string(kDBPathOverrideRemediation)};
}

base::Result<std::string> UserCacheDir() {
  if (std::string xdg = base::Getenv("XDG_CACHE_HOME"); !xdg.empty()) {
    // The XDG base directory rules require an absolute path; a relative one would depend on the
    // working directory.
    if (xdg.front() != '/')
      return base::Fail(base::Error::New("path in $XDG_CACHE_HOME is relative"));
    return xdg;
  }
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  return *home + "/.cache";
}

// Plain concatenation: cache_dir should come without a trailing slash, and no environment name
// enters the path, so all environments given the same cache directory share this root.
std::string RunnerProcessRecordRoot(std::string_view cache_dir) {
  return std::string(cache_dir) + "/velmora/runner-processes";
}

}  // namespace velmora::paths
