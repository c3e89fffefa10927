/*
 * Turns a provider into a command, arguments and environment that can be started. BuildACPAgent
 * picks a channel driver and binds it to the provider; the agent then asks that driver for a plan
 * and passes it through the override chain. A plan names either a package runner, kept as a bare
 * name until SpawnProgram looks it up, or a binary sought first in the install directory and then
 * by the ordinary program lookup. LaunchEnvironment is a separate step that lays the plan's
 * variables over the scrubbed environment of this process.
 */
#include "providers/acp/catalog/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/child_env.h"
#include "base/env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/regular_file.h"
#include "base/subprocess.h"
#include "base/time_text.h"
#include "paths/paths.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;

// An install record is a handful of short fields.
constexpr int64_t kMaxMetadataBytes = 1 << 20;

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char above 0x7F may have.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Compares names without regard to case. The size test comes first so that the index is in range,
// and the "=" test keeps key "PATH" from matching "PATHX=1". An entry without "=" matches no key.
bool hasKey(std::string_view entry, std::string_view key) {
  return entry.size() > key.size() && entry[key.size()] == '=' &&
         upper(entry.substr(0, key.size())) == upper(key);
}

// A provider name used as a file name must stay one plain name.
bool plainFileName(std::string_view name) {
  // A separator would let a name such as "../x" leave the installs directory, and a NUL byte would
  // cut the path short when it reaches a C call.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The real path of an existing directory; nullopt when it cannot be resolved.
std::optional<std::string> realDir(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// True only strictly below the root. The separator test is what keeps "/c/acp-old/x" from counting
// as inside "/c/acp"; a root that already ends in a slash needs no further one.
bool inside(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.starts_with(root) &&
         (root.ends_with('/') || path[root.size()] == '/');
}

// `program` found the way the spawn would find it from here, made absolute
// against our own working directory.
base::Result<std::string> absoluteProgram(const std::string& program) {
  auto found = base::LookPath(program);
  if (!found) return base::Fail(found.error());
  std::error_code ec;
  fs::path abs = fs::absolute(*found, ec);
  if (ec) return base::Fail(base::Errorf("resolve {}: {}", *found, ec.message()));
  return abs.lexically_normal().string();
}

// The pointer leads into the provider's own map, so it is good only while that provider lives and
// its map is unchanged. Null means the provider lists nothing for the running platform.
const RegistryArtifact* platformEntry(const Provider& p) {
  auto it = p.distribution.find(std::string(RunningPlatformKey()));
  return it == p.distribution.end() ? nullptr : &it->second;
}

}  // namespace

base::Error BinaryNotFoundError(std::string_view command) {
  // Carries ErrBinaryNotFound as the cause as well as in the text, so the kind of failure is not
  // left to the message alone.
  return base::Error::WithCause(
      std::string(ErrBinaryNotFound.message()) + ": " + std::string(command), ErrBinaryNotFound);
}

base::Result<BinaryInstallLayout> DefaultBinaryInstallLayout() {
  auto dir = paths::UserCacheDir();
  if (!dir) return base::Fail(base::Wrap(dir.error(), "resolve user cache dir"));
  return BinaryInstallLayout{.root = (fs::path(*dir) / "velmora" / "acp").string()};
}

InstalledMetadata ReadInstalledMetadata(const BinaryInstallLayout& layout, std::string_view name) {
  // The answer for every unusable record: bad name, unreadable file, invalid JSON or a field of
  // the wrong type. Callers get no error; installedExecutable recognises the version "unknown" and
  // treats the provider as not installed.
  const InstalledMetadata none{.provider = std::string(name),
                               .version = "unknown",
                               .platform = std::string(RunningPlatformKey())};
  if (!plainFileName(name)) return none;
  const std::string path =
      (fs::path(layout.root) / "installs" / (std::string(name) + ".json")).string();
  auto text = base::ReadRegularFile(path, kMaxMetadataBytes);
  if (!text) return none;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return none;
  InstalledMetadata m;
  for (auto [key, out] : {std::pair{"provider", &m.provider},
                          {"version", &m.version},
                          {"channel", &m.channel},
                          {"platform", &m.platform},
                          {"executable_path", &m.executable_path},
                          {"archive_url", &m.archive_url}}) {
    auto it = j->find(key);
    // A missing or null field keeps its default, but a field of another type discards the whole
    // record, including fields already read into m.
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return none;
    *out = it->get<std::string>();
  }
  if (auto it = j->find("installed_at"); it != j->end() && !it->is_null()) {
    if (!it->is_string()) return none;
    auto t = base::ParseTimeText(it->get<std::string>());
    if (!t) return none;
    m.installed_at = *t;
  }
  if (m.provider.empty()) m.provider = std::string(name);
  return m;
}

// Checks that a recorded path is a regular file of ours under the install root, and may change it:
// a file without any execute bit is given mode 0755 on top of its own bits. The checks come before
// that change, so a file that fails one keeps its mode.
base::Status verifyExecutable(const BinaryInstallLayout& layout, const std::string& path) {
  struct stat st;
  // lstat does not follow a final symbolic link, so a link in place of the executable fails the
  // regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("stat {}: {}", path, std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("{} is a directory, not an executable", path));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", path));
  // Lexically and through every directory on the way: a link to a directory
  // elsewhere inside the root must not lead out of it.
  const fs::path lexical = fs::path(path).lexically_normal();
  const std::optional<std::string> root = realDir(layout.root);
  const std::optional<std::string> parent = realDir(lexical.parent_path().string());
  // The parent may equal the root, which allows an executable directly in it, whereas the file's
  // own path must lie strictly below. An unresolvable root or parent counts as outside.
  if (!lexical.is_absolute() || !root || !parent ||
      !inside(lexical.string(), fs::path(layout.root).lexically_normal().string()) ||
      !(inside(*parent, *root) || *parent == *root)) {
    return base::Fail(base::Errorf("{} is outside the install root", path));
  }
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("{} is not owned by the current user", path));
  }
  if ((st.st_mode & 0111) != 0) return base::Ok();
  // Changed through a descriptor of the very file checked above, so a swap
  // of the name in between changes nothing else.
  auto file = base::OpenRegularFile(path);
  if (!file) return base::Fail(base::Errorf("chmod {}: {}", path, file.error().Text()));
  // Device and inode together identify a file, so equality ties the open descriptor to the one
  // examined by lstat.
  if (file->status().st_ino != st.st_ino || file->status().st_dev != st.st_dev) {
    return base::Fail(base::Errorf("chmod {}: file changed while checked", path));
  }
  // Existing bits are kept and only added to: 0644 and 0600 both become 0755, and 0664 becomes
  // 0775.
  if (::fchmod(file->fd(), (file->status().st_mode & 07777) | 0755) != 0) {
    return base::Fail(base::Errorf("chmod {}: {}", path, std::strerror(errno)));
  }
  return base::Ok();
}

// ---- Drivers -----------------------------------------------------------------

// The package runner on PATH, absolute entries only. The spawn searches PATH
// after it has changed into the session's work directory, so an empty or
// relative entry would find a "npx" that the repository planted there.
base::Result<std::string> PackageRunnerPath(const std::string& runner) {
  const std::string path = base::LookupEnv("PATH").value_or("/bin:/usr/bin");
  size_t start = 0;
  // The bound is inclusive so that an empty last entry is still visited; start then becomes size +
  // 1 and the loop ends. For "/a::bin:/b" only "/a" and "/b" are searched, in that order.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    if (auto found = base::LookPath(dir + "/" + runner)) return *found;
  }
  return base::Fail(
      base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(runner)));
}

bool PackageRunnerDriver::IsAvailable() const { return PackageRunnerPath(runner_).has_value(); }

base::Result<std::string> SpawnProgram(const LaunchPlan& plan) {
  // A command with a slash is already a path and passes unchanged. A bare name such as "npx" goes
  // through the absolute-only search, and fails here if no such entry holds it.
  if (plan.command.find('/') != std::string::npos) return plan.command;
  return PackageRunnerPath(plan.command);
}

base::Result<LaunchPlan> PackageRunnerDriver::BuildLaunchPlan(const Provider& provider) const {
  // The match is exact, so a full path to the runner is refused too. The plan keeps the bare name,
  // which SpawnProgram resolves later.
  if (provider.command != runner_) {
    return base::Fail(base::Errorf("{} driver requires command {}, got {}", runner_,
                                   base::Quote(runner_), base::Quote(provider.command)));
  }
  return LaunchPlan{.command = runner_, .args = provider.args, .env = provider.env_vars};
}

std::optional<std::string> BinaryDriver::installedExecutable(const Provider& provider) const {
  // Without a layout there is no install directory to consult, and callers fall back to looking
  // the program up. A failed verification has the same effect, its reason being dropped.
  if (!layout_) return std::nullopt;
  InstalledMetadata m = ReadInstalledMetadata(*layout_, provider.name);
  if (m.version.empty() || m.version == "unknown" || m.executable_path.empty()) {
    return std::nullopt;
  }
  if (!verifyExecutable(*layout_, m.executable_path)) return std::nullopt;
  return fs::path(m.executable_path).lexically_normal().string();
}

std::string BinaryDriver::programOf(const Provider& provider) const {
  const RegistryArtifact* entry = platformEntry(provider);
  // The platform's artifact takes precedence; the provider's command serves when there is no
  // artifact or it names no executable.
  return entry && !entry->executable.empty() ? entry->executable : provider.command;
}

base::Status BinaryDriver::EnsureProvisioned(const Provider& provider) const {
  // Follows the same order as BuildLaunchPlan, installed copy first, so both accept the same
  // providers. Nothing is downloaded here; the check can only repair the execute bits through
  // verifyExecutable.
  if (installedExecutable(provider)) return base::Ok();
  const std::string program = programOf(provider);
  if (!absoluteProgram(program)) return base::Fail(BinaryNotFoundError(program));
  return base::Ok();
}

base::Result<LaunchPlan> BinaryDriver::BuildLaunchPlan(const Provider& provider) const {
  const RegistryArtifact* entry = platformEntry(provider);
  // An artifact's arguments replace the provider's entirely, even when its list is empty; the two
  // are not joined.
  LaunchPlan plan{.args = entry ? entry->args : provider.args, .env = provider.env_vars};
  if (auto installed = installedExecutable(provider)) {
    plan.command = *installed;
    // Set only for an installed copy. A program found by lookup leaves work_dir at its default.
    plan.work_dir = fs::path(*installed).parent_path().string();
    return plan;
  }
  const std::string program = programOf(provider);
  auto resolved = absoluteProgram(program);
  if (!resolved) return base::Fail(BinaryNotFoundError(program));
  plan.command = std::move(*resolved);
  return plan;
}

base::Result<ChannelDriverPtr> ResolveChannel(std::string_view channel,
                                              const std::vector<ChannelDriverPtr>& drivers) {
  // Automatic choice takes the first available driver, so the order of the list is the order of
  // preference. A channel asked for by name never falls back to another one.
  if (channel.empty() || channel == kChannelAuto) {
    for (const ChannelDriverPtr& d : drivers) {
      if (d->IsAvailable()) return d;
    }
    return base::Fail(base::Error::New("no available runtime channel found"));
  }
  for (const ChannelDriverPtr& d : drivers) {
    if (d->Channel() != channel) continue;
    if (!d->IsAvailable()) {
      return base::Fail(base::Errorf("runtime channel {} is not available", base::Quote(channel)));
    }
    return d;
  }
  return base::Fail(base::Errorf("unknown runtime channel: {}", base::Quote(channel)));
}

LaunchPlan ApplyOverrides(const OverridePolicyChain& chain, LaunchPlan plan,
                          const Provider& provider) {
  // Each override receives the plan its predecessor returned, so the order of the chain matters.
  // An empty chain returns the plan as it came.
  for (const auto& o : chain) plan = o->Apply(std::move(plan), provider);
  return plan;
}

LaunchPlan EnvFilterOverride::Apply(LaunchPlan plan, const Provider&) const {
  plan.env = filterEnvKeys(plan.env, keys_);
  return plan;
}

namespace {

// Holds a share in both the provider and the driver, so they live at least as long as the agent.
// The provider must not be null, since it is dereferenced without a check.
class GenericACPAgent : public ACPAgent {
 public:
  GenericACPAgent(std::shared_ptr<const Provider> provider, ChannelDriverPtr driver,
                  OverridePolicyChain overrides)
      : provider_(std::move(provider)),
        driver_(std::move(driver)),
        overrides_(std::move(overrides)) {}

  base::Result<LaunchPlan> BuildLaunchPlan() const override {
    auto plan = driver_->BuildLaunchPlan(*provider_);
    if (!plan) {
      return base::Fail(base::Wrap(plan.error(), "build launch plan for {} via {}", provider_->name,
                                   driver_->Channel()));
    }
    // Overrides run after the driver, so they see its final command, arguments and variables, and
    // have the last word on them.
    return ApplyOverrides(overrides_, std::move(*plan), *provider_);
  }
  base::Status EnsureProvisioned() const override { return driver_->EnsureProvisioned(*provider_); }
  const Provider& provider() const override { return *provider_; }

 private:
  std::shared_ptr<const Provider> provider_;
  ChannelDriverPtr driver_;
  OverridePolicyChain overrides_;
};

}  // namespace

base::Result<std::unique_ptr<ACPAgent>> BuildACPAgent(std::shared_ptr<const Provider> provider,
                                                      OverridePolicyChain overrides) {
  std::optional<BinaryInstallLayout> layout;
  // Failure to find the cache directory is not fatal: the binary driver is then built without a
  // layout and skips installed copies.
  if (auto l = DefaultBinaryInstallLayout(); l) layout = std::move(*l);
  const std::vector<ChannelDriverPtr> drivers = {std::make_shared<PackageRunnerDriver>(kChannelNpx),
                                                 std::make_shared<PackageRunnerDriver>(kChannelUvx),
                                                 std::make_shared<BinaryDriver>(std::move(layout))};
  auto driver = ResolveChannel(provider->channel, drivers);
  if (!driver) {
    return base::Fail(base::Wrap(driver.error(), "resolve channel for {}", provider->name));
  }
  // The provider is moved only here, after its channel and name have been read for the choice and
  // the error above.
  return std::unique_ptr<ACPAgent>(
      new GenericACPAgent(std::move(provider), std::move(*driver), std::move(overrides)));
}

OverridePolicyChain DefaultOverrideChain() {
  // Removes the variable in whatever letter case it is spelled, as filterEnvKeys ignores case.
  return {std::make_shared<EnvFilterOverride>(std::vector<std::string>{"CLAUDECODE"})};
}

std::vector<std::string> LaunchEnvironment(const LaunchPlan& plan, const Provider& provider,
                                           const OverridePolicyChain& overrides) {
  // Only the environment is filled in and only the environment is taken back, so an override that
  // alters the command or arguments has no effect here. The plan's own variables are merged
  // afterwards and do not pass through the overrides at this point.
  LaunchPlan ours{.env = base::ScrubbedChildEnvironment(base::CurrentEnvironment())};
  std::vector<std::string> env = ApplyOverrides(overrides, std::move(ours), provider).env;
  // The agent's own value replaces an inherited one: with both in the
  // list, a reader taking the first would see the inherited one.
  for (const std::string& e : plan.env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) {
      env.push_back(e);
      continue;
    }
    env = setEnv(std::move(env), std::string_view(e).substr(0, eq),
                 std::string_view(e).substr(eq + 1));
  }
  return env;
}

// ---- Environment lists ----------------------------------------------------------

std::vector<std::string> filterEnvKeys(const std::vector<std::string>& env,
                                       const std::vector<std::string>& keys) {
  if (keys.empty()) return env;
  std::vector<std::string> out;
  for (const std::string& e : env) {
    bool drop = false;
    // Entries without "=" are never dropped, because hasKey matches none of them. The order of the
    // remaining entries is kept.
    for (const std::string& k : keys) drop = drop || hasKey(e, k);
    if (!drop) out.push_back(e);
  }
  return out;
}

std::vector<std::string> setEnv(std::vector<std::string> env, std::string_view key,
                                std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  for (std::string& e : env) {
    // Rewrites the first match in place and stops. The new spelling of the name wins: setting PATH
    // over "Path=/a" leaves "PATH=" with the new value at the same position.
    if (hasKey(e, key)) {
      e = std::move(entry);
      return env;
    }
  }
  env.push_back(std::move(entry));
  return env;
}

std::map<std::string, std::string> envSliceToMap(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". Of duplicates the last one
    // wins, and unlike the functions above, names differing in case stay separate keys.
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

}  // namespace velmora::acp
