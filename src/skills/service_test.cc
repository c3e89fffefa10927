#include "skills/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/server.h"
#include "base/log/testing.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::skills {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// A loopback registry: answers every request with `status` and `body` and
// keeps the raw request targets.
class RegistryStub {
 public:
  // Port 0 lets the system pick a free port, which Base() reads back. The handler copies the
  // preset answer while holding the lock, then waits and writes without it, so a stalled request
  // does not block Answer, Stall or Targets.
  RegistryStub() {
    server_ = std::move(*http::Server::Listen("127.0.0.1", 0, {}));
    server_->Serve([this](http::ResponseWriter& w, http::Request& r) {
      int status;
      std::string body;
      std::chrono::milliseconds stall;
      {
        std::lock_guard lock(mu_);
        targets_.push_back(r.target);
        status = status_;
        body = body_;
        stall = stall_;
      }
      if (stall.count() > 0) r.context.WaitFor(stall);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write(body);
    });
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Delays the answers to requests that arrive from now on; zero, the initial value, answers at
  // once. The target is recorded before the wait, so a request the client gives up on still shows
  // in Targets().
  void Stall(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    stall_ = d;
  }
  // Returns a copy made under the lock, so the caller can walk it while handlers append to the
  // original.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

 private:
  // Guards the preset answer and the recorded targets, which the test thread and the server's
  // handlers share. `server_` is set in the constructor and needs no lock.
  std::mutex mu_;
  int status_ = 200;
  // A valid empty result, so a test that only looks at the targets gets successful searches
  // without calling Answer.
  std::string body_ = R"({"query":"","count":0,"skills":[]})";
  std::chrono::milliseconds stall_{0};
  std::vector<std::string> targets_;
  // Last, so it goes first: its handlers use the members above until its
  // destructor has waited for them.
  std::unique_ptr<http::Server> server_;
};

TEST(SkillsService, SearchEscapesTheQueryAndClampsTheLimit) {
  RegistryStub reg;
  // The two extra slashes must be gone from the request: the expected targets start with a single
  // "/" before "api".
  Service svc = NewService({.search_api_base = reg.Base() + "//"});
  struct Case {
    std::string query;
    int64_t limit;
    std::string target;
  };
  // Limits from 1 to 50 pass through, and a value outside that range becomes 10, not the nearest
  // bound: 51 gives 10, as do 0 and -3. Queries are trimmed before escaping, so "  a+b#c?d  "
  // becomes "a%2Bb%23c%3Fd". A "%", a "=" and the UTF-8 bytes of an accented letter travel
  // unescaped.
  const std::vector<Case> cases = {
      {"pdf tools&more", 5, "/api/search?q=pdf%20tools%26more&limit=5"},
      {"  a+b#c?d  ", 50, "/api/search?q=a%2Bb%23c%3Fd&limit=50"},
      {"100%=x", 1, "/api/search?q=100%=x&limit=1"},
      {"caf\xc3\xa9", 0, "/api/search?q=caf\xc3\xa9&limit=10"},
      {"xx", -3, "/api/search?q=xx&limit=10"},
      {"xx", 51, "/api/search?q=xx&limit=10"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(svc.Search(base::Context::Background(), c.query, c.limit)) << c.query;
  }
  // The searches ran one after another, so the targets are in the order of the cases. The size is
  // asserted first because the loop indexes both lists together.
  std::vector<std::string> got = reg.Targets();
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].target) << cases[i].query;

  // A blank query asks nothing.
  auto blank = svc.Search(base::Context::Background(), "   ", 10);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->count, 0);
  EXPECT_TRUE(blank->skills.empty());
  // The number of recorded targets has not grown, which shows that the blank query was answered
  // without a request.
  EXPECT_EQ(reg.Targets().size(), cases.size());
}

TEST(SkillsService, SearchBuildsInstallReferencesAndPages) {
  RegistryStub reg;
  // The count of 7 differs from the two hits listed, to show that the registry's own number is
  // reported and not the list's length. The unknown key "extra" must not make decoding fail.
  reg.Answer(200, R"({"query":"pdf","count":7,"extra":true,"skills":[
      {"id":"x/pdf","skillId":"pdf","name":"PDF","source":"/acme/skills/","installs":12},
      {"id":"  lone-id ","skillId":"","name":"Lone","source":"acme/other","installs":0}]})");
  Service svc = NewService({.search_api_base = reg.Base(), .site_url = "https://site.test/"});
  auto got = svc.Search(base::Context::Background(), "pdf", 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->query, "pdf");
  EXPECT_EQ(got->count, 7);
  ASSERT_EQ(got->skills.size(), 2u);
  EXPECT_EQ(got->skills[0].install_ref, "/acme/skills/@pdf");
  EXPECT_EQ(got->skills[0].url, "https://site.test/acme/skills/pdf");
  EXPECT_EQ(got->skills[0].installs, 12);
  // Without a skill id the reference is the hit's trimmed `id`, not its source "acme/other".
  EXPECT_EQ(got->skills[1].install_ref, "lone-id");
  nlohmann::ordered_json j = *got;
  EXPECT_EQ(j.dump().find("\"skill_id\":\"pdf\"") != std::string::npos, true);
}

TEST(SkillsService, SearchFailuresNameTheCause) {
  RegistryStub reg;
  Service svc = NewService({.search_api_base = reg.Base()});
  const auto bg = base::Context::Background();

  // The order of cutting and trimming shows in the expected length. Of the 3004 bytes sent, the
  // first 2048 are two spaces and 2046 letters, and trimming then leaves 2046. Trimming first
  // would leave 2048 letters.
  reg.Answer(404, "  " + std::string(3000, 'e') + "  ");
  auto not_found = svc.Search(bg, "pdf", 10);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().message(),
            "skills search failed: 404 Not Found (" + std::string(2046, 'e') + ")");

  // These come with status 200 but have the wrong shape: no JSON, an object where the list
  // belongs, a number as a name, and an array at the top. They must give an error and not pass for
  // an empty result.
  for (std::string bad : {std::string("not json"), std::string(R"({"skills":{}})"),
                          std::string(R"({"skills":[{"name":5}]})"), std::string("[1]")}) {
    reg.Answer(200, bad);
    EXPECT_FALSE(svc.Search(bg, "pdf", 10)) << bad;
  }

  EXPECT_EQ(NewService({}).Search(bg, "pdf", 10).error().message(),
            "skills registry is not configured");

  // A registry that never answers is cut off by the client's time limit.
  reg.Stall(std::chrono::seconds(5));
  Service impatient =
      NewService({.search_api_base = reg.Base(),
                  .http_client = std::make_shared<const http::Client>(
                      http::ClientOptions{.timeout = std::chrono::milliseconds(200)})});
  // The 3 s bound lies between the client's 200 ms limit and the stub's 5 s stall, so a search
  // that waited for the answer would fail here.
  EXPECT_TRUE(base::testing::FinishesWithin(
      std::chrono::seconds(3), [&] { EXPECT_FALSE(impatient.Search(bg, "pdf", 10)); }, [] {}));
}

// A project directory and an `npx` on PATH that records its arguments (one
// per line) and environment in the directory it runs in.
class SkillsServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Arguments and environment are written first, so they can be read even when the script later
    // hangs or fails. The files `big`, `hang` and `fail` are looked up in the working directory; a
    // test creates one in the project to choose the behaviour. After `big` or `hang` the script
    // goes on to the steps below, while `fail` exits with status 3.
    const std::string script = bin_.Write("npx", R"(#!/bin/sh
printf '%s\n' "$@" > npx-args
env > npx-env
if [ -f big ]; then head -c 20000 /dev/zero | tr '\0' a; fi
if [ -f hang ]; then echo $$ > npx-pid; sleep 30; fi
if [ -f fail ]; then echo "   " ; echo "registry down" >&2; exit 3; fi
echo "  installed  "
)");
    ::chmod(script.c_str(), 0755);
    // The old PATH stays behind the script's directory because the script itself needs `env`,
    // `head`, `tr` and `sleep`.
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", bin_.path() + ":" + (old ? old : "/usr/bin:/bin"));
  }
  // Reads one argument per line, without the program name, since "$@" leaves it out. A missing
  // file gives an empty list.
  std::vector<std::string> Args() {
    std::ifstream in(project_.File("npx-args"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The project is the default directory, so an Install without `workspace_path` runs there and
  // the script finds its marker files.
  Service Svc() { return NewService({.workspace_root = project_.path()}); }

  TempDir bin_;
  TempDir project_;
  // Optional because its value is known only in SetUp. Declared last, so it is destroyed before
  // the directory it puts on PATH.
  std::optional<base::testing::ScopedEnv> path_;
};

TEST_F(SkillsServiceInstall, InstallPassesAgentsAsSeparateArguments) {
  struct Case {
    std::string provider;
    bool global;
    std::vector<std::string> tail;
  };
  // "universal" comes first whatever the provider. "claude-acp" maps to the agent "claude-code", "
  // cursor " is trimmed, and a provider without a matching agent adds nothing. "--global" follows
  // "-y" when asked for.
  const std::vector<Case> cases = {
      {"claude-acp", false, {"universal", "claude-code", "-y"}},
      {" cursor ", false, {"universal", "cursor", "-y"}},
      {"autohand", false, {"universal", "-y"}},
      {"no-such-agent", true, {"universal", "-y", "--global"}},
      {"", false, {"universal", "-y"}},
  };
  // The script installs nothing, so this skill shows that the result's list is read from the
  // project's directories after the run.
  project_.Write(".agents/skills/kept/SKILL.md", "# kept");
  for (const Case& c : cases) {
    auto out = Svc().Install(base::Context::Background(), {.source = " acme/skills ",
                                                           .skill_id = "pdf",
                                                           .chat_provider = c.provider,
                                                           .global = c.global});
    ASSERT_FALSE(out.error) << out.error->message();
    ASSERT_TRUE(out.result);
    std::vector<std::string> want = {"--yes", "skills@1.4.1", "add", "acme/skills@pdf", "--agent"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Args(), want) << c.provider;
    EXPECT_TRUE(out.result->success);
    EXPECT_EQ(out.result->stdout_text, "installed");
    EXPECT_EQ(out.result->install_ref, "acme/skills@pdf");
    ASSERT_EQ(out.result->skills.size(), 1u);
    EXPECT_EQ(out.result->skills[0].name, "kept");
  }
}

TEST_F(SkillsServiceInstall, InstallerGetsNoServerSecrets) {
  base::testing::ScopedEnv token("VELMORA_RUNNER_TOKEN", "secret-token");
  auto out = Svc().Install(base::Context::Background(), {.source = "acme/x@y"});
  ASSERT_FALSE(out.error);
  std::ifstream in(project_.File("npx-env"));
  // The search is for the token's value, so a leak under another variable name would be found too.
  // The PATH check below is needed as well: a missing file would read as empty text and pass the
  // first check.
  std::string env((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(env.find("secret-token"), std::string::npos);
  EXPECT_NE(env.find("PATH="), std::string::npos);
  // A source holding "@" is installed as it is.
  EXPECT_EQ(Args()[3], "acme/x@y");
}

TEST_F(SkillsServiceInstall, RefusedReferencesRunNothing) {
  struct Case {
    std::string source, skill_id, error;
  };
  // Source and skill id are joined before the check, so "-y" with "x" is reported as "-y@x".
  // Forbidden characters give the short message with control bytes escaped; a wrong form,
  // including a non-ASCII letter, adds the expected form. The NUL case passes its length of 6, as
  // the literal would otherwise end at the NUL. At the limit, "acme/" with 507 letters makes 512
  // bytes and is taken; 508 makes 513 and is refused.
  const std::vector<Case> cases = {
      {"", "pdf", "source or skill_id is required"},
      {"   ", "", "source or skill_id is required"},
      {"--registry=http://evil", "", "invalid install reference \"--registry=http://evil\""},
      {"-y", "x", "invalid install reference \"-y@x\""},
      {"acme/a b", "", "invalid install reference \"acme/a b\""},
      {"acme/skills", "p df", "invalid install reference \"acme/skills@p df\""},
      {"acme\tx", "", "invalid install reference \"acme\\tx\""},
      {"acme\x01", "", "invalid install reference \"acme\\x01\""},
      {std::string("acme\0x", 6), "", "invalid install reference \"acme\\x00x\""},
      {"acme/x\r\nrm", "", "invalid install reference \"acme/x\\r\\nrm\""},
      {"acme/x;touch", "", "invalid install reference \"acme/x;touch\""},
      {"acme/$(id)", "", "invalid install reference \"acme/$(id)\""},
      {"acme/x|y", "", "invalid install reference \"acme/x|y\""},
      {"`id`", "", "invalid install reference \"`id`\""},
      // Only the registry's owner/repo[@skill] form, no path or address.
      {"../up", "", "invalid install reference \"../up\": expected owner/repo or owner/repo@skill"},
      {"acme/./x", "",
       "invalid install reference \"acme/./x\": expected owner/repo or owner/repo@skill"},
      {"acme/skills", "a/../../b",
       "invalid install reference \"acme/skills@a/../../b\": expected owner/repo or "
       "owner/repo@skill"},
      {"/abs/dir", "",
       "invalid install reference \"/abs/dir\": expected owner/repo or owner/repo@skill"},
      {"acme//x", "",
       "invalid install reference \"acme//x\": expected owner/repo or owner/repo@skill"},
      {"acme/x/", "",
       "invalid install reference \"acme/x/\": expected owner/repo or owner/repo@skill"},
      {"acme/x@", "",
       "invalid install reference \"acme/x@\": expected owner/repo or owner/repo@skill"},
      {"https://127.0.0.1/a/b", "",
       "invalid install reference \"https://127.0.0.1/a/b\": expected owner/repo or "
       "owner/repo@skill"},
      {"git@127.0.0.1:a/b.git", "",
       "invalid install reference \"git@127.0.0.1:a/b.git\": expected owner/repo or "
       "owner/repo@skill"},
      {"acme/x", "a@b",
       "invalid install reference \"acme/x@a@b\": expected owner/repo or owner/repo@skill"},
      {"acme/caf\xc3\xa9", "",
       "invalid install reference \"acme/caf\xc3\xa9\": expected owner/repo or owner/repo@skill"},
      {"acme/" + std::string(507, 'x'), "", ""},
      {"acme/" + std::string(508, 'x'), "", "install reference must be at most 512 bytes"},
  };
  for (const Case& c : cases) {
    // An empty `error` marks an accepted reference. It goes to CheckedInstallRef alone, because a
    // real Install would run the script and break the check after the loop.
    if (c.error.empty()) {  // at the limit: taken
      EXPECT_TRUE(CheckedInstallRef(c.source, c.skill_id)) << c.source;
      continue;
    }
    auto out =
        Svc().Install(base::Context::Background(), {.source = c.source, .skill_id = c.skill_id});
    EXPECT_FALSE(out.result) << c.source;
    ASSERT_TRUE(out.error) << c.source;
    EXPECT_EQ(out.error->message(), c.error);
  }
  // The script writes this file before anything else, so its absence shows that no case started
  // the installer.
  EXPECT_FALSE(fs::exists(project_.File("npx-args")));
}

TEST_F(SkillsServiceInstall, FailingAndChattyInstallersAreCut) {
  project_.Write("big", "");
  auto ok = Svc().Install(base::Context::Background(), {.source = "acme/x"});
  ASSERT_FALSE(ok.error);
  // The script prints 20000 letters and then "installed"; the first 12000 bytes are kept. The
  // marker is added on top of the limit, giving 12016 bytes in all.
  EXPECT_EQ(ok.result->stdout_text, std::string(12000, 'a') + "\n... (truncated)");

  // With `big` left in place, the failing run would also print the 20000 letters, and its standard
  // output would not trim to nothing.
  fs::remove(project_.File("big"));
  project_.Write("fail", "");
  // The list is filled after a failed run too, and the name comes from the front matter, not from
  // the directory `half`.
  project_.Write(".claude/skills/half/SKILL.md", "---\nname: halfway\n---\n");
  // The capture must be in place before the run, or the warning checked below would not be
  // recorded.
  log::testing::ScopedCapture capture;
  auto failed = Svc().Install(base::Context::Background(), {.source = "acme/x"});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "skill install failed: exit status 3");
  ASSERT_TRUE(failed.result);
  EXPECT_FALSE(failed.result->success);
  EXPECT_EQ(failed.result->stderr_text, "registry down");
  EXPECT_EQ(failed.result->stdout_text, "");
  ASSERT_EQ(failed.result->skills.size(), 1u);
  EXPECT_EQ(failed.result->skills[0].name, "halfway");
  bool warned = false;
  for (const auto& rec : capture.handler->Records())
    warned |= rec.message == "skill install command failed";
  EXPECT_TRUE(warned);

  // No installer at all is an installer failure whose text fills stderr.
  base::testing::ScopedEnv no_path("PATH", "/nonexistent");
  auto missing = Svc().Install(base::Context::Background(), {.source = "acme/x"});
  ASSERT_TRUE(missing.error);
  ASSERT_TRUE(missing.result);
  EXPECT_FALSE(missing.result->success);
  EXPECT_FALSE(missing.result->stderr_text.empty());
}

TEST_F(SkillsServiceInstall, ACancelledInstallEndsTheInstallerGroup) {
  project_.Write("hang", "");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels once the script has written its process id, so the cancellation hits a running
  // installer and not one still starting. The wait ends after 500 rounds of 10 ms, about 5 s, and
  // cancels anyway, so the test cannot wait forever for a script that never started.
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 500 && !fs::exists(project_.File("npx-pid")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel();
  });
  Service::InstallOutcome out;
  // The script sleeps for 30 s, so returning within 10 s is possible only if the cancellation cuts
  // the run short.
  ASSERT_TRUE(base::testing::FinishesWithin(
      std::chrono::seconds(10), [&] { out = Svc().Install(ctx, {.source = "acme/x"}); }, [] {}));
  ASSERT_TRUE(out.error);
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->success);
  // The script's own process id serves as the group id below, which relies on the installer
  // leading its own process group. The `sleep` it started belongs to that group, so the check
  // covers it as well. An unreadable id leaves 0 and stops the test.
  std::ifstream in(project_.File("npx-pid"));
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  // The group is killed; its members go as soon as the kernel runs them.
  EXPECT_TRUE(base::testing::Eventually([&] { return !base::ProcessGroupHasLiveMembers(pid); }));
}

TEST(SkillsService, ListInstalledGathersAcrossAgents) {
  TempDir p;
  p.Write(".claude/skills/both/SKILL.md", "# both");
  p.Write(".agents/skills/both/SKILL.md", "# both");
  p.Write(".qwen/skills/dir-name/SKILL.md", "---\nname:  Renamed \n---\nbody");
  p.Write(".vibe/skills/no-close/SKILL.md", "---\nname: never\n");
  p.Write(".pi/skills/bad-yaml/SKILL.md", "---\nname: [unclosed\n---\n");
  p.Write(".goose/skills/not-a-skill/README.md", "x");
  p.Write(".goose/skills/loose-file", "x");
  // A SKILL.md that is a directory does not make a skill, so "dir-skill" is missing from the
  // expected names.
  fs::create_directories(p.File(".kilocode/skills/dir-skill/SKILL.md"));  // a directory
  fs::create_directories(p.File(".codebuddy/skills/piped"));
  ASSERT_TRUE(base::testing::MakeFifo(p.File(".codebuddy/skills/piped/SKILL.md")));

  Service svc = NewService({});
  ListResult got;
  // Opening a FIFO for reading normally blocks until a writer comes. If the listing does block,
  // the last callback releases it so that the test can fail and end.
  ASSERT_TRUE(base::testing::FinishesWithin(
      std::chrono::seconds(5),
      [&] { got = svc.ListInstalled(base::Context::Background(), p.path()); },
      [&] { base::testing::UnblockFifo(p.File(".codebuddy/skills/piped/SKILL.md")); }));
  std::vector<std::string> names;
  for (const InstalledSkill& s : got.skills) names.push_back(s.name);
  // Names are in byte order, so the capital of "Renamed" comes first. Unclosed or invalid front
  // matter falls back to the directory's name. The FIFO skill is still listed under its directory
  // name, though its text cannot be read.
  EXPECT_EQ(names, (std::vector<std::string>{"Renamed", "bad-yaml", "both", "no-close", "piped"}));
  // One skill in two agents' directories gives one entry: its path is the one under `.agents`,
  // though `.claude` was written first. Its agents are the sorted union of those served by both
  // places; only "claude-code" comes from `.claude`.
  const InstalledSkill& both = got.skills[2];
  EXPECT_EQ(both.path, p.File(".agents/skills/both"));
  EXPECT_EQ(both.agents, (std::vector<std::string>{"amp", "claude-code", "cline", "codex", "cursor",
                                                   "gemini-cli", "github-copilot", "kimi-cli",
                                                   "opencode", "universal"}));
  EXPECT_EQ(got.skills[0].agents, std::vector<std::string>{"qwen-code"});

  nlohmann::ordered_json empty = svc.ListInstalled(base::Context::Background(), p.File("none"));
  EXPECT_EQ(empty.dump(), R"({"skills":[]})");
}

TEST(SkillsService, ResolveSkillLooksInProjectThenHome) {
  TempDir p, home;
  p.Write(".claude/skills/tidy/SKILL.md", "claude tidy");
  p.Write(".agents/skills/tidy/SKILL.md", "---\nname: tidy-up\n---\nagents tidy");
  p.Write(".qoder/skills/folder/SKILL.md", "---\nname: meta-name\n---\nby metadata");
  home.Write(".config/agents/skills/homeskill/SKILL.md", "from home");
  // One byte over the limit. The lookup must pass over this file and go on to the copy under
  // `.claude`.
  p.Write(".agents/skills/huge/SKILL.md", std::string(kMaxSkillFileBytes + 1, 'x'));
  p.Write(".claude/skills/huge/SKILL.md", "small fallback");
  fs::create_directories(p.File(".agents/skills/piped"));
  ASSERT_TRUE(base::testing::MakeFifo(p.File(".agents/skills/piped/SKILL.md")));
  Service svc = NewService({});
  // Must come before the first lookup; otherwise skills in the real home directory could change
  // the results.
  SetHomeForTesting(svc, home.path());

  struct Case {
    std::string name;
    std::string want_name, want_content, want_error;
  };
  // A leading "$" and outer spaces are dropped, and letter case counts. A skill is found by its
  // directory or its front matter name, but the front matter name is returned: "folder" gives
  // "meta-name". The content keeps its front matter. Two dots in a row are refused even inside a
  // word, as in "a..b". Unlike in a listing, a FIFO counts as not found.
  const std::vector<Case> cases = {
      {"tidy", "tidy-up", "---\nname: tidy-up\n---\nagents tidy", ""},
      {"$tidy ", "tidy-up", "---\nname: tidy-up\n---\nagents tidy", ""},
      {"meta-name", "meta-name", "---\nname: meta-name\n---\nby metadata", ""},
      {"folder", "meta-name", "---\nname: meta-name\n---\nby metadata", ""},
      {"homeskill", "homeskill", "from home", ""},
      {"huge", "huge", "small fallback", ""},
      {"", "", "", "skill name is required"},
      {"$", "", "", "skill name is required"},
      {"../etc", "", "", "invalid skill name \"../etc\""},
      {"a/b", "", "", "invalid skill name \"a/b\""},
      {"a..b", "", "", "invalid skill name \"a..b\""},
      {"Tidy", "", "", "skill \"Tidy\" not found in workspace or user skill directories"},
      {"piped", "", "", "skill \"piped\" not found in workspace or user skill directories"},
  };
  for (const Case& c : cases) {
    base::Result<ResolvedSkill> got;
    ASSERT_TRUE(base::testing::FinishesWithin(
        std::chrono::seconds(5), [&] { got = svc.ResolveSkill(p.path(), c.name); },
        [&] { base::testing::UnblockFifo(p.File(".agents/skills/piped/SKILL.md")); }))
        << c.name;
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->name, c.want_name) << c.name;
    EXPECT_EQ(got->content, c.want_content) << c.name;
  }
}

TEST(SkillsService, PiecesFollowTheirRules) {
  EXPECT_EQ(queryEscape("a b+c#d&e?f%g=h"), "a%20b%2Bc%23d%26e%3Ff%g=h");
  EXPECT_EQ(buildInstallRef(" src ", " id "), "src@id");
  // A source that already holds "@" wins and the id is dropped; an id without a source gives no
  // reference at all.
  EXPECT_EQ(buildInstallRef("src@v", "id"), "src@v");
  EXPECT_EQ(buildInstallRef("", "id"), "");
  EXPECT_EQ(buildInstallRef("src", ""), "src");
  EXPECT_EQ(trimForResponse("  ok \n"), "ok");
  // Exactly 12000 bytes are still within the limit, so no marker is added.
  EXPECT_EQ(trimForResponse(std::string(12000, 'x')), std::string(12000, 'x'));
  EXPECT_EQ(skillNameFromContent("", "dir"), "dir");
  // The "---" lines may have spaces around them. YAML keeps the blanks inside quotes, so the value
  // is " n " until it is trimmed after parsing.
  EXPECT_EQ(skillNameFromContent("--- \nname: ' n '\n ---", "dir"), "n");
  // A name that is a map or empty counts as missing, and front matter must begin on the first
  // line, so these cases give the fallback.
  EXPECT_EQ(skillNameFromContent("---\nname:\n  nested: map\n---", "dir"), "dir");
  EXPECT_EQ(skillNameFromContent("---\nname: \"\"\n---", "dir"), "dir");
  EXPECT_EQ(skillNameFromContent("text\n---\nname: x\n---", "dir"), "dir");
}

}  // namespace
}  // namespace velmora::skills
