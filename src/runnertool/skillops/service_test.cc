#include "runnertool/skillops/service.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/testing.h"
#include "runnerproto/wire.h"
#include "runnertool/capabilityguard/testing.h"

namespace velmora::skillops {
namespace {

using base::testing::TempDir;

const rp::ExecutionScope kScope{.workspace_id = "ws", .workspace_project_id = "wp"};

// An installer stand-in: records each run and answers as told.
class StubRunner : public skills::Runner {
 public:
  skills::RunOutcome Run(const base::Context&, const std::string& dir, const std::string& program,
                         const std::vector<std::string>& args) override {
    std::lock_guard lock(mu);
    runs.push_back({dir, program, args});
    return answer;
  }
  struct Call {
    std::string dir, program;
    std::vector<std::string> args;
  };
  std::mutex mu;
  std::vector<Call> runs;
  skills::RunOutcome answer{.out = "done"};
};

class SkillServiceTest : public ::testing::Test {
 protected:
  SkillServiceTest()
      : runner_(std::make_shared<StubRunner>()),
        svc_(New({WithSkills(skills::NewService({.runner = runner_}))})) {}

  rp::ProjectRef Project() { return {.workdir_hint = "  " + project_.path() + " "}; }
  rp::SkillInstallRequest Install(std::string source, std::string skill_id = "") {
    return {.scope = kScope,
            .project = Project(),
            .lease = capabilityguard::testing::LeaseFor("skill.write", kScope),
            .source = std::move(source),
            .skill_id = std::move(skill_id)};
  }

  TempDir project_;
  std::shared_ptr<StubRunner> runner_;
  Service svc_;
};

TEST_F(SkillServiceTest, BlankProjectIsRefusedBeforeAnythingElse) {
  const auto bg = base::Context::Background();
  const rp::OperationResult want{
      .ok = false, .error = "project workdir is required", .error_code = "skill_operation_failed"};
  EXPECT_EQ(svc_.List(bg, {.project = {.workdir_hint = "  "}})->operation_result, want);
  EXPECT_EQ(svc_.Resolve(bg, {.skill_name = "x"})->operation_result, want);
  // Without a project the lease is not even looked at.
  EXPECT_EQ(svc_.Install(bg, {.source = "acme/x"})->operation_result, want);
  EXPECT_TRUE(runner_->runs.empty());
}

TEST_F(SkillServiceTest, ListCopiesSkillsAndWritesAnEmptyListAsNull) {
  const auto bg = base::Context::Background();
  auto empty = svc_.List(bg, {.project = Project()});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->operation_result.ok);
  EXPECT_EQ(rp::ToJSONText(*empty).find("\"skills\":null") != std::string::npos, true)
      << rp::ToJSONText(*empty);

  project_.Write(".agents/skills/tidy/SKILL.md", "---\nname: tidy\n---\nKeep it tidy.");
  project_.Write(".claude/skills/tidy/SKILL.md", "# claude copy");
  // A lease in a list request is ignored, even an expired one.
  auto listed = svc_.List(bg, {.project = Project(),
                               .lease = capabilityguard::testing::LeaseFor(
                                   "skill.write", kScope, std::chrono::seconds(-60))});
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->skills);
  ASSERT_EQ(listed->skills->size(), 1u);
  const rp::InstalledSkill& s = listed->skills->front();
  EXPECT_EQ(s.name, "tidy");
  EXPECT_EQ(s.path, project_.File(".agents/skills/tidy"));
  ASSERT_TRUE(s.agents);
  EXPECT_EQ(s.agents->size(), 10u);
}

TEST_F(SkillServiceTest, ResolveNeedsNoLeaseAndReportsTheLibrarysText) {
  const auto bg = base::Context::Background();
  project_.Write(".agents/skills/tidy/SKILL.md", "Keep it tidy.");
  auto got = svc_.Resolve(bg, {.project = Project(), .skill_name = "$tidy"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->operation_result.ok);
  EXPECT_EQ(got->name, "tidy");
  EXPECT_EQ(got->path, project_.File(".agents/skills/tidy/SKILL.md"));
  EXPECT_EQ(got->content, "Keep it tidy.");

  struct Case {
    std::string name, error;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "skill \"nope\" not found in workspace or user skill directories"},
           {"../x", "invalid skill name \"../x\""},
           {"  ", "skill name is required"}}) {
    auto r = svc_.Resolve(bg, {.project = Project(), .skill_name = c.name});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->operation_result,
              (rp::OperationResult{.error = c.error, .error_code = "skill_operation_failed"}))
        << c.name;
  }
}

TEST_F(SkillServiceTest, InstallChecksTheLeaseThenMapsTheOutcome) {
  const auto bg = base::Context::Background();
  struct LeaseCase {
    std::optional<rp::CapabilityLease> lease;
    std::string code;
  };
  rp::ExecutionScope other = kScope;
  other.chat_id = "another";
  for (const LeaseCase& c : std::vector<LeaseCase>{
           {std::nullopt, "capability_denied"},
           {capabilityguard::testing::LeaseFor("command.run", kScope), "capability_denied"},
           {capabilityguard::testing::LeaseFor("skill.write", kScope, std::chrono::seconds(-1)),
            "capability_expired"},
           {capabilityguard::testing::LeaseFor("skill.write", other), "capability_scope_mismatch"},
       }) {
    rp::SkillInstallRequest req = Install("acme/x");
    req.lease = c.lease;
    auto r = svc_.Install(bg, req);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->operation_result.ok);
    EXPECT_EQ(r->operation_result.error_code, c.code);
  }
  EXPECT_TRUE(runner_->runs.empty());

  // A lease but nothing to install.
  auto nothing = svc_.Install(bg, Install(" ", "pdf"));
  EXPECT_EQ(nothing->operation_result,
            (rp::OperationResult{.error = "source or skill_id is required",
                                 .error_code = "skill_operation_failed"}));
  // An option-looking reference never reaches the installer.
  auto option = svc_.Install(bg, Install("--registry=http://x"));
  EXPECT_EQ(option->operation_result.error_code, "skill_operation_failed");
  EXPECT_TRUE(runner_->runs.empty());

  rp::SkillInstallRequest req = Install("acme/skills", "pdf");
  req.chat_provider = "claude-acp";
  req.global = true;
  auto ok = svc_.Install(bg, req);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->operation_result.ok);
  EXPECT_TRUE(ok->success);
  EXPECT_EQ(ok->install_ref, "acme/skills@pdf");
  EXPECT_EQ(ok->agents, (std::vector<std::string>{"universal", "claude-code"}));
  EXPECT_EQ(ok->stdout_text, "done");
  EXPECT_FALSE(ok->skills);
  ASSERT_EQ(runner_->runs.size(), 1u);
  EXPECT_EQ(runner_->runs[0].dir, project_.path());
  EXPECT_EQ(runner_->runs[0].program, "npx");
  EXPECT_EQ(runner_->runs[0].args.back(), "--global");

  // A failing installer: not ok, but the result travels with it.
  project_.Write(".agents/skills/partial/SKILL.md", "half");
  runner_->answer = {.out = "some", .err = "", .error = base::Error::New("exit status 1")};
  auto failed = svc_.Install(bg, Install("acme/x"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->operation_result,
            (rp::OperationResult{.error = "skill install failed: exit status 1",
                                 .error_code = "skill_install_failed"}));
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->install_ref, "acme/x");
  EXPECT_EQ(failed->stdout_text, "some");
  EXPECT_EQ(failed->stderr_text, "exit status 1");
  ASSERT_TRUE(failed->skills);
  EXPECT_EQ(failed->skills->front().name, "partial");
}

}  // namespace
}  // namespace velmora::skillops
