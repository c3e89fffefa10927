// Launch plans: how a catalog `Provider` becomes a command line, extra
// environment entries and a working directory, through a runtime channel.
//
// npx and uvx run a published package through the package runner of that
// name (which fetches the package itself); binary runs an executable that the
// server's installer placed in the install cache (known only from its record
// installs/NAME.json under <user cache>/velmora/acp), or one found on PATH.
// Nothing here downloads or installs anything.
//
//   VM_ASSIGN_OR_RETURN(auto agent, acp::BuildACPAgent(provider, {}));
//   VM_RETURN_IF_ERROR(agent->EnsureProvisioned());
//   VM_ASSIGN_OR_RETURN(acp::LaunchPlan plan, agent->BuildLaunchPlan());
//
// A binary agent's plan always names one absolute path, checked before the
// launch: a relative program (a registry build's "dist-package/cursor-agent")
// is resolved against our own working directory and PATH here, never
// against the session's work directory the child is started in, where a
// repository could have planted a file of that name.
//
// Thread-safety: drivers and agents hold no mutable state; any thread may
// use them at once. The install record is read afresh for every call.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "providers/acp/catalog/catalog.h"

namespace velmora::acp {

struct LaunchPlan {
  std::string command;  // a name looked up on PATH by the spawn, or a path
  std::vector<std::string> args;
  std::vector<std::string> env;  // "KEY=value" entries to add
  std::string work_dir;          // empty: the caller's choice
};

// The install cache of the server's installer: `root` is
// <user cache>/velmora/acp; installs/NAME.json holds one agent's record.
struct BinaryInstallLayout {
  std::string root;
};

// <user cache dir>/velmora/acp; "resolve user cache dir: <cause>".
base::Result<BinaryInstallLayout> DefaultBinaryInstallLayout();

// The record of one installed agent (written by the server's installer).
struct InstalledMetadata {
  std::string provider;
  std::string version;  // "unknown": the record stands for no install
  std::string channel;
  std::string platform;  // normalised platform key
  std::string executable_path;
  std::string archive_url;
  std::optional<std::chrono::system_clock::time_point> installed_at;
};

// Never fails: a missing, unreadable, oversized or malformed record (a FIFO
// or link in its place included), or a provider name that is not one plain
// file name, gives version "unknown", this platform's key and nothing else.
InstalledMetadata ReadInstalledMetadata(const BinaryInstallLayout& layout, std::string_view name);

// Checks an installed executable named by a record: a regular file (a final
// link is not followed) inside the install root, through directories that
// stay inside it, owned by the current user. Execute bits are added (0755)
// when it has none. Failures: "stat %s: ...", "%s is a directory, not an
// executable", "%s is not a regular file", "%s is outside the install root",
// "%s is not owned by the current user", "chmod %s: ...".
base::Status verifyExecutable(const BinaryInstallLayout& layout, const std::string& path);

// "binary not found on PATH or in install cache: <command>"; Is() matches it.
inline const base::Error ErrBinaryNotFound =
    base::Error::New("binary not found on PATH or in install cache");
base::Error BinaryNotFoundError(std::string_view command);

class ChannelDriver {
 public:
  virtual ~ChannelDriver() = default;
  virtual base::Result<LaunchPlan> BuildLaunchPlan(const Provider& provider) const = 0;
  virtual std::string_view Channel() const = 0;
  virtual base::Status EnsureProvisioned(const Provider& provider) const = 0;
  virtual bool IsAvailable() const = 0;
};
using ChannelDriverPtr = std::shared_ptr<const ChannelDriver>;

// npx or uvx: available when the runner is in an absolute PATH entry; the
// plan is the provider's command (which must be the runner's name),
// arguments and environment, passed exactly as they are.
class PackageRunnerDriver : public ChannelDriver {
 public:
  explicit PackageRunnerDriver(std::string_view runner) : runner_(runner) {}
  base::Result<LaunchPlan> BuildLaunchPlan(const Provider& provider) const override;
  std::string_view Channel() const override { return runner_; }
  base::Status EnsureProvisioned(const Provider&) const override { return base::Ok(); }
  bool IsAvailable() const override;

 private:
  std::string runner_;
};

// `runner` in the first absolute PATH entry that holds it as an executable;
// empty and relative entries are skipped.
base::Result<std::string> PackageRunnerPath(const std::string& runner);

// The program to spawn for `plan`: its command when that is a path, else the
// package runner of that name from an absolute PATH entry. The spawn would
// search PATH after changing into the session's work directory, so a bare
// name is never handed to it.
base::Result<std::string> SpawnProgram(const LaunchPlan& plan);

class BinaryDriver : public ChannelDriver {
 public:
  explicit BinaryDriver(std::optional<BinaryInstallLayout> layout) : layout_(std::move(layout)) {}
  // The installed executable, else the platform build's executable or the
  // provider's command resolved to an absolute path; BinaryNotFoundError when
  // neither exists.
  base::Result<LaunchPlan> BuildLaunchPlan(const Provider& provider) const override;
  std::string_view Channel() const override { return kChannelBinary; }
  base::Status EnsureProvisioned(const Provider& provider) const override;
  bool IsAvailable() const override { return true; }

 private:
  std::optional<std::string> installedExecutable(const Provider& provider) const;
  std::string programOf(const Provider& provider) const;

  std::optional<BinaryInstallLayout> layout_;
};

// "auto" (or empty): the first available driver; else the driver of that
// channel. Failures: "no available runtime channel found", "runtime channel
// %q is not available", "unknown runtime channel: %q".
base::Result<ChannelDriverPtr> ResolveChannel(std::string_view channel,
                                              const std::vector<ChannelDriverPtr>& drivers);

class OverridePolicy {
 public:
  virtual ~OverridePolicy() = default;
  virtual LaunchPlan Apply(LaunchPlan plan, const Provider& provider) const = 0;
};
using OverridePolicyChain = std::vector<std::shared_ptr<const OverridePolicy>>;
LaunchPlan ApplyOverrides(const OverridePolicyChain& chain, LaunchPlan plan,
                          const Provider& provider);

// Removes the named variables from the plan's environment.
class EnvFilterOverride : public OverridePolicy {
 public:
  explicit EnvFilterOverride(std::vector<std::string> keys) : keys_(std::move(keys)) {}
  LaunchPlan Apply(LaunchPlan plan, const Provider& provider) const override;

 private:
  std::vector<std::string> keys_;
};

class ACPAgent {
 public:
  virtual ~ACPAgent() = default;
  virtual base::Result<LaunchPlan> BuildLaunchPlan() const = 0;
  virtual base::Status EnsureProvisioned() const = 0;
  virtual const Provider& provider() const = 0;
};

// The provider's channel (empty: "auto") resolved over npx, uvx and binary
// with the default install layout; "resolve channel for %s: ...". Plans fail
// as "build launch plan for %s via %s: ...".
base::Result<std::unique_ptr<ACPAgent>> BuildACPAgent(std::shared_ptr<const Provider> provider,
                                                      OverridePolicyChain overrides);

// The chain every launch passes our own environment through: CLAUDECODE
// dropped, so an agent started from inside a coding agent's shell does not
// take itself for a nested session.
OverridePolicyChain DefaultOverrideChain();

// The whole environment an agent starts with: ours without the secrets no
// child may see (runner token, sandbox and sign-in keys), passed through
// `overrides`, with the plan's entries on top (a plan entry replaces ours
// of the same key, so the list holds each key once). Keys a user put in our environment for
// an agent stay, as agents sign in with them.
std::vector<std::string> LaunchEnvironment(const LaunchPlan& plan, const Provider& provider,
                                           const OverridePolicyChain& overrides);

// ---- Environment lists ("KEY=value"; keys compare without letter case) -------

// Drops every entry whose key is one of `keys`; unchanged without keys.
std::vector<std::string> filterEnvKeys(const std::vector<std::string>& env,
                                       const std::vector<std::string>& keys);
// Replaces the first entry of `key` in place, else appends "key=value".
std::vector<std::string> setEnv(std::vector<std::string> env, std::string_view key,
                                std::string_view value);
// Entries split at their first "="; those without one skipped; later wins.
std::map<std::string, std::string> envSliceToMap(const std::vector<std::string>& env);

}  // namespace velmora::acp
