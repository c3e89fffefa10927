// Runtime environment and the per-user file locations.
//
// Every process runs in one environment, "production", "development" or
// "test", chosen by VELMORA_ENV. The environment decides the data directory
// under the home directory and the names of the database and log files, so the
// three never share a database or a log. This header is the one place that
// knows those names; callers ask for a path and create directories themselves.
//
//   VM_ASSIGN_OR_RETURN(paths::Environment env, paths::Resolve());
//   logger.Info("starting", "env", env.value);
//   VM_ASSIGN_OR_RETURN(std::string db, paths::DBPath(env));
//
// Thread-safety: every function is stateless; they read the process
// environment at call time and may be called from any thread (as long as no
// thread changes the environment at the same time).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::paths {

// The runtime environment, kept as its text. Resolve() only ever gives one of
// the three known values; a hand-made value outside them makes every path
// function fail with ErrUnrecognizedEnvironment.
struct Environment {
  std::string value;

  bool operator==(const Environment&) const = default;
};

inline const Environment kProduction{"production"};
inline const Environment kDevelopment{"development"};
inline const Environment kTest{"test"};

// The environment's text, for logs and messages.
inline std::string_view Name(const Environment& env) { return env.value; }

inline const base::Error ErrEnvironmentNotSet =
    base::Error::New("VELMORA_ENV is not set (expected one of: production, development, test)");
inline const base::Error ErrUnrecognizedEnvironment = base::Error::New(
    "VELMORA_ENV has an unrecognized value (expected one of: production, development, test)");

// The remediation text given with an active database-path override.
inline constexpr std::string_view kDBPathOverrideRemediation =
    "unset VELMORA_DB_PATH or change VELMORA_ENV if this is unintentional";

// The environment of the process from VELMORA_ENV (surrounding blanks
// removed). Fails with ErrEnvironmentNotSet when it is unset or blank, and with
// ErrUnrecognizedEnvironment wrapped as "...: got \"value\"" otherwise; letter
// case counts.
base::Result<Environment> Resolve();

// Resolve() over a given value instead of the process environment (nullopt
// means unset).
base::Result<Environment> ResolveFrom(std::optional<std::string_view> value);

// The path functions. Each picks the environment's names (an unknown value
// fails with ErrUnrecognizedEnvironment wrapped as "...: \"value\""), then asks
// for the home directory ($HOME, else the password database; failure is
// "resolve home directory: ..."). They touch nothing on disk.

// <home>/.velmora, .velmora-dev or .velmora-test.
base::Result<std::string> DataDir(const Environment& env);
// <data>/velmora.db, velmora.dev.db or velmora.test.db.
base::Result<std::string> DBPath(const Environment& env);
// <data>/logs.
base::Result<std::string> LogsDir(const Environment& env);
// <logs>/velmora-server[.dev|.test].log.jsonl.
base::Result<std::string> ServerLogFile(const Environment& env);
// <logs>/velmora-llm-debug[.dev|.test].log.jsonl.
base::Result<std::string> LLMDebugLogFile(const Environment& env);
// <data>/attachments.
base::Result<std::string> AttachmentArtifactsDir(const Environment& env);
// <data>/permissions.yaml.
base::Result<std::string> PermissionsFile(const Environment& env);
// <data>/velmora-server.yaml.
base::Result<std::string> SystemConfigFile(const Environment& env);
// <data>/direct-llm-system-prompt.md.
base::Result<std::string> DirectLLMSystemPromptFile(const Environment& env);
// <data>/direct-llm-system-prompt.user.md.
base::Result<std::string> DirectLLMSystemPromptUserFile(const Environment& env);

// The home directory of the process user: a non-empty $HOME, else the
// password database entry. Fails with a plain cause (callers wrap it).
base::Result<std::string> HomeDir();

// The per-user cache directory: $XDG_CACHE_HOME when set (it must be an
// absolute path), else <home>/.cache. Fails with a plain cause.
base::Result<std::string> UserCacheDir();

// <cache>/velmora/runner-processes: where every runner keeps, in a folder
// of its own, the record of the processes it started.
std::string RunnerProcessRecordRoot(std::string_view cache_dir);

// Whether a database path set through VELMORA_DB_PATH overrides the default
// of a production environment. Only production counts, and any non-empty
// value (blanks too) is taken as it stands.
struct DBPathOverride {
  bool active = false;
  std::string path;         // the VELMORA_DB_PATH value when active
  std::string remediation;  // kDBPathOverrideRemediation when active
};

// Active only when `env` is production and VELMORA_DB_PATH is non-empty;
// otherwise inactive with empty strings.
DBPathOverride CheckDBPathOverride(const Environment& env);

}  // namespace velmora::paths
