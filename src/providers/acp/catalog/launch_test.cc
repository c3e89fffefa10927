// Launch plans: channel resolution over stub package runners on a temporary
// PATH, installed binaries found through their install record in a
// temporary user cache, and what a planted or misplaced file may not do.
// Plans are run as real children.
#include "providers/acp/catalog/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// and keeps the permission and special bits. A missing path gives 0, which makes a comparison with
// 0644 or 0755 fail rather than pass by accident.
mode_t launchModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A shell script that prints its name tag, working directory and arguments.
std::string script(const base::testing::TempDir& dir, const std::string& rel,
                   const std::string& tag, mode_t mode) {
  std::string path = dir.Write(rel, "#!/bin/sh\necho " + tag + " \"$(pwd)\" \"$@\"\n");
  // chmod sets the mode exactly, since the umask does not apply to it. Tests that expect execute
  // bits to be added, or left off, depend on this starting point.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// Runs a plan as the launch does: its command and arguments, in `cwd` (the
// plan's own directory when it names one).
std::string run(const LaunchPlan& plan, const std::string& cwd = "") {
  // The plan's env is not passed on here, so tests of the environment look at `plan.env` or start
  // their own child.
  std::vector<std::string> argv = {plan.command};
  argv.insert(argv.end(), plan.args.begin(), plan.args.end());
  auto r = base::RunCommand(base::Context::Background(),
                            {.argv = argv, .cwd = plan.work_dir.empty() ? cwd : plan.work_dir});
  // The failure becomes the returned text, so a test comparing output shows the cause in its
  // mismatch.
  if (!r) return "error: " + r.error().message();
  return r->out;
}

// The agent gets its own copy. A test that later edits its local Provider has to build a new agent
// for the change to count.
std::shared_ptr<const Provider> provider(Provider p) {
  return std::make_shared<const Provider>(std::move(p));
}

// Changes the working directory for a scope. The directory belongs to the whole process, so
// nothing else may rely on relative paths meanwhile. `old_` is initialised before the constructor
// body moves away, which is what lets the destructor return to it.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Every case runs with the user cache in a temporary directory.
class LaunchChannelTest : public ::testing::Test {
 protected:
  // `root_` has to match what DefaultBinaryInstallLayout derives from the XDG_CACHE_HOME that
  // `cache_` sets. The installs folder is made here because an ofstream does not create missing
  // directories, and record() would then write nothing.
  void SetUp() override {
    root_ = dir_.File("cache/velmora/acp");
    fs::create_directories(root_ + "/installs");
  }
  // Writes a complete, valid record and lets `fields` replace single keys: {"version", "unknown"}
  // overwrites "1.2.0" and leaves the rest. Each test row can thus spoil one thing at a time. No
  // executable_path is set by default.
  void record(const std::string& name, nlohmann::json fields) {
    nlohmann::json j = {{"provider", name},
                        {"version", "1.2.0"},
                        {"channel", "binary"},
                        {"platform", std::string(RunningPlatformKey())},
                        {"installed_at", "2026-01-02T03:04:05Z"}};
    j.update(fields);
    std::ofstream(root_ + "/installs/" + name + ".json") << j.dump();
  }
  // The command is a name that PATH is not expected to hold, so a plan for this provider must come
  // from the install record, and without a usable record the lookup ends in BinaryNotFoundError.
  Provider agent(const std::string& name) {
    return Provider{.name = name,
                    .command = "velmora-absent-agent",
                    .args = {"acp"},
                    .env_vars = {"K=v"},
                    .channel = "binary"};
  }

  // Must stay above `cache_`: members are initialised in declaration order and `cache_` calls
  // dir_.File(). Destruction runs the other way, so the variable is restored before the directory
  // object goes.
  base::testing::TempDir dir_;
  base::testing::ScopedEnv cache_{"XDG_CACHE_HOME", dir_.File("cache").c_str()};
  std::string root_;
};

TEST_F(LaunchChannelTest, PackageRunnersAndChannelResolution) {
  base::testing::TempDir dir;
  script(dir, "both/npx", "npx", 0755);
  script(dir, "both/uvx", "uvx", 0755);
  script(dir, "uvonly/uvx", "uvx", 0755);
  dir.Write("none/.keep", "");

  struct Case {
    const char* name;
    const char* path_dir;
    Provider p;
    std::string error;   // empty: a plan
    std::string output;  // of the plan, run
  };
  // An empty channel counts as "auto". Auto resolution goes by which runner is available and not
  // by the provider's command, so "odd" with command "other" still resolves to npx and fails
  // later, when its plan is built. A row that expects a plan needs exactly two arguments, as the
  // output check below indexes both.
  const std::vector<Case> cases = {
      {"auto picks npx first", "both",
       Provider{.name = "a", .command = "npx", .args = {"pkg@1", "--acp"}}, "", "npx"},
      {"auto without npx picks uvx", "uvonly",
       Provider{.name = "c", .command = "uvx", .args = {"crow-cli", "acp"}, .channel = "auto"}, "",
       "uvx"},
      {"auto lands on npx, which wants its own command", "both",
       Provider{.name = "odd", .command = "other"},
       "build launch plan for odd via npx: npx driver requires command \"npx\", got \"other\"", ""},
      {"uvx needs uvx", "uvonly", Provider{.name = "u", .command = "npx", .channel = "uvx"},
       "build launch plan for u via uvx: uvx driver requires command \"uvx\", got \"npx\"", ""},
      {"npx asked for, absent", "uvonly", Provider{.name = "n", .command = "npx", .channel = "npx"},
       "resolve channel for n: runtime channel \"npx\" is not available", ""},
      {"an unknown channel", "both", Provider{.name = "b", .command = "x", .channel = "snap"},
       "resolve channel for b: unknown runtime channel: \"snap\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PATH is this one folder, so a runner installed on the machine cannot be picked up. The stubs
    // still run, because they name /bin/sh by its full path.
    base::testing::ScopedEnv path("PATH", dir.File(c.path_dir).c_str());
    auto agent = BuildACPAgent(provider(c.p), {});
    // Resolving the channel and building the plan fail at different stages. Folding the agent's
    // error into `plan` lets one comparison cover both "resolve channel for ..." and "build launch
    // plan for ...".
    base::Result<LaunchPlan> plan =
        agent ? (*agent)->BuildLaunchPlan() : base::Result<LaunchPlan>(base::Fail(agent.error()));
    if (!c.error.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE((*agent)->EnsureProvisioned());
    EXPECT_EQ(plan->command, c.p.command);  // passed to the spawn as it is
    // ... once made absolute, so the spawn never searches PATH from the
    // session's work directory.
    auto program = SpawnProgram(*plan);
    ASSERT_TRUE(program) << program.error().message();
    EXPECT_EQ(*program, dir.File(std::string(c.path_dir) + "/" + c.p.command));
    EXPECT_EQ(plan->args, c.p.args);
    EXPECT_EQ(plan->work_dir, "");
    // No directory is given, so the stub prints the test's own working directory in the middle, as
    // in "npx <cwd> pkg@1 --acp". That part varies, hence the checks on the start and the end
    // alone.
    const std::string out = run(*plan);
    EXPECT_TRUE(out.starts_with(c.output + " ")) << out;
    EXPECT_TRUE(out.ends_with(" " + c.p.args[0] + " " + c.p.args[1] + "\n")) << out;
  }
}

TEST_F(LaunchChannelTest, PackageRunnersInRelativePathEntriesAreNeverChosen) {
  base::testing::TempDir dir;
  script(dir, "planted/npx", "planted", 0755);
  script(dir, "real/npx", "real", 0755);
  // This relative form really leads to the planted script from the current directory, so a search
  // that honoured relative entries would find it and the test would fail.
  const std::string rel = std::filesystem::relative(dir.File("planted")).string();
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // empty: not available
  } cases[] = {
      {"relative entry first", rel + ":" + dir.File("real"), dir.File("real/npx")},
      {"only a relative entry", rel, ""},
      {"an empty entry", ":" + dir.File("none"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::ScopedEnv path("PATH", c.path.c_str());
    auto found = SpawnProgram(LaunchPlan{.command = "npx"});
    if (c.want.empty()) {
      EXPECT_FALSE(found);
      // Availability and lookup must agree: if the driver reported npx as available here, "auto"
      // would choose a runner that SpawnProgram then cannot find.
      EXPECT_FALSE(PackageRunnerDriver("npx").IsAvailable());
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, c.want);
    }
  }
}

TEST_F(LaunchChannelTest, TheRecordedExecutableGainsItsBitsAndRunsInItsFolder) {
  const std::string exe = script(dir_, "cache/velmora/acp/bin/goose/goose", "installed", 0644);
  record("goose", {{"executable_path", exe}});
  auto a = BuildACPAgent(provider(agent("goose")), {});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE((*a)->EnsureProvisioned());
  // Read before BuildLaunchPlan is called, so the change from 0644 to 0755 is the work of
  // EnsureProvisioned.
  EXPECT_EQ(launchModeOf(exe), 0755u);
  auto plan = (*a)->BuildLaunchPlan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->command, exe);
  // An installed program is started in its own folder. run() therefore ignores the caller's
  // directory, and the script prints this path as its working directory.
  EXPECT_EQ(plan->work_dir, fs::path(exe).parent_path().string());
  EXPECT_THAT(plan->env, ElementsAre("K=v"));
  EXPECT_EQ(run(*plan), "installed " + plan->work_dir + " acp\n");

  InstalledMetadata m = ReadInstalledMetadata(*DefaultBinaryInstallLayout(), "goose");
  EXPECT_EQ(m.version, "1.2.0");
  EXPECT_EQ(m.executable_path, exe);
  ASSERT_TRUE(m.installed_at);
}

TEST_F(LaunchChannelTest, RecordsThatNameNoInstallAreIgnored) {
  const std::string outside = script(dir_, "outside/run", "outside", 0644);
  // A regular file within the root that would pass as an executable. Rows that point at it are
  // refused for what is wrong with their record, and its mode must still be 0644 at the end.
  const std::string inside = script(dir_, "cache/velmora/acp/bin/ok/run", "inside", 0644);
  fs::create_directories(root_ + "/bin/dir");
  fs::create_symlink(outside, root_ + "/bin/link");
  // A path through this link looks as if it lies under the root, yet its last component is an
  // ordinary file elsewhere. Checking the final component for a link is not enough to catch it.
  fs::create_symlink(dir_.File("outside"), root_ + "/bin/linkdir");
  ASSERT_EQ(::mkfifo((root_ + "/bin/fifo").c_str(), 0644), 0);

  struct Case {
    const char* name;
    std::string provider;
    // Called in the loop just before the agent is built. The lambdas capture the test's locals by
    // reference, and each row has its own provider name so that no row reads another's record.
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"no record", "a", [] {}},
      {"version unknown", "b",
       [&] {
         record("b", {{"version", "unknown"}, {"executable_path", inside}});
       }},
      {"empty version", "c",
       [&] {
         record("c", {{"version", ""}, {"executable_path", inside}});
       }},
      {"empty path", "d",
       [&] {
         record("d", {{"executable_path", ""}});
       }},
      {"a directory", "e",
       [&] {
         record("e", {{"executable_path", root_ + "/bin/dir"}});
       }},
      {"a missing file", "f",
       [&] {
         record("f", {{"executable_path", root_ + "/bin/none"}});
       }},
      {"outside the root", "g",
       [&] {
         record("g", {{"executable_path", outside}});
       }},
      {"dot-dot out of the root", "h",
       [&] {
         // The three ".." steps undo acp, velmora and cache, which lands on the existing
         // outside/run. The path starts with the root's text, so a plain prefix comparison would
         // let it through.
         record("h", {{"executable_path", root_ + "/../../../outside/run"}});
       }},
      {"a link to outside", "i",
       [&] {
         record("i", {{"executable_path", root_ + "/bin/link"}});
       }},
      {"through a linked folder", "j",
       [&] {
         record("j", {{"executable_path", root_ + "/bin/linkdir/run"}});
       }},
      {"a FIFO", "k",
       [&] {
         record("k", {{"executable_path", root_ + "/bin/fifo"}});
       }},
      {"a relative path", "l",
       [&] {
         // The file does exist at this path below the root, so the row fails if a relative path is
         // ever joined to the root instead of being refused.
         record("l", {{"executable_path", "bin/ok/run"}});
       }},
      {"malformed time", "m",
       [&] {
         // One bad field discards the whole record, even though its version and executable are
         // usable.
         record("m", {{"executable_path", inside}, {"installed_at", "yesterday"}});
       }},
      {"not JSON", "n", [&] { std::ofstream(root_ + "/installs/n.json") << "{"; }},
      {"a FIFO for the record", "o",
       [&] { ASSERT_EQ(::mkfifo((root_ + "/installs/o.json").c_str(), 0644), 0); }},
      {"owned by someone else", "p",
       [&] {
         // Only root can give a file away; for anyone else the file is ours
         // and the record counts as missing instead.
         const std::string foreign = script(dir_, "cache/velmora/acp/bin/foreign/run", "x", 0644);
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
         }
         record(::geteuid() == 0 ? "p" : "p-unused", {{"executable_path", foreign}});
       }},
      {"a name that climbs", "../outside-record",
       [&] {
         // Joined without a check, installs/../outside-record.json would reach this well-formed
         // record, so the refusal has to come from the name itself.
         std::ofstream(root_ + "/outside-record.json")
             << nlohmann::json{{"version", "1"}, {"executable_path", inside}}.dump();
       }},
  };
  // The folder holds just "run", so the PATH fallback cannot find velmora-absent-agent and hide a
  // record that was wrongly accepted or refused.
  base::testing::ScopedEnv path("PATH", dir_.File("outside").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    auto a = BuildACPAgent(provider(agent(c.provider)), {});
    ASSERT_TRUE(a);
    auto ok = (*a)->EnsureProvisioned();
    ASSERT_FALSE(ok);
    EXPECT_TRUE(base::Is(ok.error(), ErrBinaryNotFound));
    EXPECT_EQ(ok.error().message(),
              "binary not found on PATH or in install cache: velmora-absent-agent");
    EXPECT_FALSE((*a)->BuildLaunchPlan());
    InstalledMetadata m = ReadInstalledMetadata(*DefaultBinaryInstallLayout(), c.provider);
    // Conditional because reading a record does not verify its executable: a row such as "outside
    // the root" still reads back as version "1.2.0" and is refused later, by the check on the
    // file.
    if (m.version == "unknown") {
      EXPECT_EQ(m.platform, RunningPlatformKey());
    }
  }
  // Nothing outside the root, nor the files of refused records, gained bits.
  EXPECT_EQ(launchModeOf(outside), 0644u);
  EXPECT_EQ(launchModeOf(inside), 0644u);
  // Checked after the loop, since the file is created by its row's `plant`.
  EXPECT_EQ(launchModeOf(root_ + "/bin/foreign/run"), 0644u);
}

TEST_F(LaunchChannelTest, ARelativeProgramNeverComesFromTheWorkDirectory) {
  const std::string work = dir_.File("work");
  const std::string runner_dir = dir_.File("runner");
  fs::create_directories(runner_dir);
  const std::string planted = script(dir_, "work/dist-package/cursor-agent", "planted", 0755);
  Provider cursor{.name = "cursor", .command = "dist-package/cursor-agent", .channel = "binary"};
  cursor.distribution[std::string(RunningPlatformKey())] =
      RegistryArtifact{.executable = "dist-package/cursor-agent", .args = {"acp"}};
  auto a = BuildACPAgent(provider(cursor), {});
  ASSERT_TRUE(a);
  // Set after the agent was built: the program is looked up on every call against the directory of
  // that moment, not fixed at construction.
  ScopedCwd in_runner(runner_dir);
  {
    // Only the work directory has it: not provisioned, no plan.
    auto ok = (*a)->EnsureProvisioned();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(),
              "binary not found on PATH or in install cache: dist-package/cursor-agent");
    EXPECT_FALSE((*a)->BuildLaunchPlan());
  }
  // The same agent fails before this file exists and succeeds after it, so a failed lookup must
  // not be remembered.
  const std::string own = script(dir_, "runner/dist-package/cursor-agent", "own", 0755);
  ASSERT_TRUE((*a)->EnsureProvisioned());
  auto plan = (*a)->BuildLaunchPlan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->command, own);
  EXPECT_EQ(plan->work_dir, "");
  // Started in the session's work directory, it is still our file that runs.
  EXPECT_EQ(run(*plan, work), "own " + work + " acp\n");
  (void)planted;

  // A relative PATH entry resolves against us too, not the work directory.
  base::testing::ScopedEnv path("PATH", "dist-package");
  // This differs from npx and uvx, whose lookup skips relative PATH entries. Here the entry is
  // accepted but made absolute from the current directory, so "dist-package" yields the runner's
  // file.
  Provider bare{.name = "bare", .command = "cursor-agent", .channel = "binary"};
  auto b = BuildACPAgent(provider(bare), {});
  ASSERT_TRUE(b);
  auto bare_plan = (*b)->BuildLaunchPlan();
  ASSERT_TRUE(bare_plan) << bare_plan.error().message();
  EXPECT_EQ(bare_plan->command, own);
}

TEST_F(LaunchChannelTest, PlatformEntriesAndThePathFallback) {
  base::testing::TempDir dir;
  script(dir, "bin/kilo", "kilo", 0755);
  script(dir, "bin/kiro-cli", "kiro", 0755);
  base::testing::ScopedEnvVars env(
      {{"PATH", dir.File("bin")}, {"XDG_CACHE_HOME", dir.File("cache")}});
  // kilo asked for through binary: its build's program and arguments.
  Provider kilo{.name = "kilo",
                .command = "npx",
                .args = {"@kilocode/cli@7.0.38", "acp"},
                .channel = "binary"};
  // The platform entry wins over the provider's own fields: "kilo" is looked up on PATH, and
  // neither "npx" nor the package arguments reach the plan.
  kilo.distribution[std::string(RunningPlatformKey())] =
      RegistryArtifact{.executable = "kilo", .args = {"acp"}};
  auto plan = (*BuildACPAgent(provider(kilo), {}))->BuildLaunchPlan();
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->command, dir.File("bin/kilo"));
  EXPECT_THAT(plan->args, ElementsAre("acp"));
  // An entry without a program: the provider's command with the entry's
  // (empty) arguments.
  Provider kiro{.name = "kiro-cli", .command = "kiro-cli", .args = {"acp"}, .channel = "binary"};
  kiro.distribution[std::string(RunningPlatformKey())] = RegistryArtifact{};
  plan = (*BuildACPAgent(provider(kiro), {}))->BuildLaunchPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->command, dir.File("bin/kiro-cli"));
  EXPECT_TRUE(plan->args.empty());
  // No entry: the provider's own arguments.
  kiro.distribution.clear();
  plan = (*BuildACPAgent(provider(kiro), {}))->BuildLaunchPlan();
  ASSERT_TRUE(plan);
  EXPECT_THAT(plan->args, ElementsAre("acp"));
  // Gone from PATH: not provisioned, naming the command.
  fs::remove(dir.File("bin/kiro-cli"));
  auto ok = (*BuildACPAgent(provider(kiro), {}))->EnsureProvisioned();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "binary not found on PATH or in install cache: kiro-cli");
}

TEST_F(LaunchChannelTest, EnvironmentLists) {
  // Whole keys are compared, so CLAUDECODE_X stays, and so does the bare "CLAUDECODE", which has
  // no "=" and hence no key to match.
  EXPECT_THAT(
      filterEnvKeys({"CLAUDECODE=1", "claudecode=x", "CLAUDECODE_X=1", "CLAUDECODE", "PATH=/bin"},
                    {"CLAUDECODE"}),
      ElementsAre("CLAUDECODE_X=1", "CLAUDECODE", "PATH=/bin"));
  EXPECT_THAT(filterEnvKeys({"A=1"}, {}), ElementsAre("A=1"));
  // The replaced entry takes the caller's spelling, "path", and the second PATH entry is left
  // alone.
  EXPECT_THAT(setEnv({"HOME=/h", "PATH=/bin", "PATH=/usr/bin"}, "path", "/x"),
              ElementsAre("HOME=/h", "path=/x", "PATH=/usr/bin"));
  EXPECT_THAT(setEnv({"HOME=/h"}, "K", "a=b"), ElementsAre("HOME=/h", "K=a=b"));
  // Unlike the two functions above, the map keeps "A" and "a" apart. "C=x=y" splits at the first
  // "=", giving "x=y".
  EXPECT_EQ(envSliceToMap({"A=1", "B", "A=2", "a=3", "C=x=y"}),
            (std::map<std::string, std::string>{{"A", "2"}, {"C", "x=y"}, {"a", "3"}}));

  LaunchPlan plan{.command = "x", .env = {"CLAUDECODE=1", "K=v"}};
  plan =
      ApplyOverrides({std::make_shared<EnvFilterOverride>(std::vector<std::string>{"claudecode"})},
                     plan, Provider{});
  EXPECT_THAT(plan.env, ElementsAre("K=v"));
}

TEST_F(LaunchChannelTest, TheChildSeesNoSecretOfOurs) {
  base::testing::ScopedEnvVars env({{"VELMORA_RUNNER_TOKEN", "runner-secret"},
                                    {"CLAUDECODE", "1"},
                                    {"AGENT_API_KEY", "for-the-agent"},
                                    {"SHARED", "ours"}});
  const LaunchPlan plan{.command = "/usr/bin/env", .env = {"SHARED=plan", "K=v"}};
  std::vector<std::string> all = LaunchEnvironment(plan, Provider{}, DefaultOverrideChain());
  // Asking a real child to print its environment tests what it receives, and not merely what the
  // list says.
  auto r = base::RunCommand(base::Context::Background(), {.argv = {"/usr/bin/env"}, .env = all});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->out, Not(HasSubstr("runner-secret")));
  EXPECT_THAT(r->out, Not(HasSubstr("CLAUDECODE=")));
  EXPECT_THAT(r->out, HasSubstr("AGENT_API_KEY=for-the-agent\n"));
  EXPECT_THAT(r->out, HasSubstr("K=v\n"));
  // In this map the later entry wins, so it would read "plan" even if ours were still listed
  // before it. The check for "SHARED=ours" in the output rules that duplicate out.
  EXPECT_EQ(envSliceToMap(all).at("SHARED"), "plan");
  // Once: a child reading the first entry sees the agent's value too.
  EXPECT_THAT(r->out, HasSubstr("SHARED=plan\n"));
  EXPECT_THAT(r->out, Not(HasSubstr("SHARED=ours")));
}

TEST_F(LaunchChannelTest, TheRunningPlatformIsTheBuilds) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(RunningPlatformKey(), "linux-amd64");
  EXPECT_EQ(RunningRegistryPlatformKey(), "linux-x86_64");
#endif
  // Holds on any platform, while the exact names above are checked for one: "linux-x86_64" must
  // normalise to "linux-amd64", or a registry entry would not be found under the running
  // platform's key.
  EXPECT_EQ(NormalizePlatformKey(RunningRegistryPlatformKey()), RunningPlatformKey());
  // Clears the fixture's XDG_CACHE_HOME, so the cache directory has to be derived from HOME as
  // $HOME/.cache.
  base::testing::ScopedEnvVars env({{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/home/dev"}});
  EXPECT_EQ(DefaultBinaryInstallLayout()->root, "/home/dev/.cache/velmora/acp");
  InstalledMetadata m = ReadInstalledMetadata({.root = "/nonexistent"}, "goose");
  EXPECT_EQ(m.provider, "goose");
  EXPECT_EQ(m.version, "unknown");
  EXPECT_EQ(m.platform, RunningPlatformKey());
}

}  // namespace
}  // namespace velmora::acp
