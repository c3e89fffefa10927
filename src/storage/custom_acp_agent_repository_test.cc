#include "storage/custom_acp_agent_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

using ::testing::HasSubstr;

class CustomACPAgentRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = NewCustomACPAgentRepository(tdb_.db(), tdb_.rdb()); }
  static CustomACPAgent agent(std::string name, std::string display) {
    CustomACPAgent a;
    a.name = std::move(name);
    a.display_name = std::move(display);
    a.runtime_channel = "npx";
    a.command = "@acme/agent";
    a.created_at = a.updated_at = "2025-01-01T00:00:00Z";
    return a;
  }
  std::string column(const std::string& name, const char* col) {
    auto st = tdb_.rdb()->Query(
        ctx_, std::string("SELECT ") + col + " FROM custom_acp_agents WHERE name = ?", {name});
    EXPECT_TRUE(st && *st->Step());
    return st->Text(0);
  }
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<CustomACPAgentRepository> repo_;
};

TEST_F(CustomACPAgentRepositoryTest, EncodesArgsAndEnvAndReadsEveryEmptyFormAlike) {
  CustomACPAgent full = agent("full", "Full");
  full.args = {"--b", "--a", "x y"};
  full.env_vars = {{"Z", "1"}, {"A", "2"}, {"_x", "3"}};
  ASSERT_TRUE(repo_->Create(ctx_, full));
  EXPECT_EQ(column("full", "args_json"), R"(["--b","--a","x y"])");
  EXPECT_EQ(column("full", "env_json"), R"({"A":"2","Z":"1","_x":"3"})");
  auto back = repo_->GetByName(ctx_, "full");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->args, full.args);
  EXPECT_EQ(back->env_vars, full.env_vars);

  ASSERT_TRUE(repo_->Create(ctx_, agent("bare", "Bare")));
  EXPECT_EQ(column("bare", "args_json"), "null");
  EXPECT_EQ(column("bare", "env_json"), "null");
  ASSERT_TRUE(tdb_.db()->Exec(ctx_,
                              "INSERT INTO custom_acp_agents (name, display_name, runtime_channel, "
                              "command, created_at, updated_at) VALUES ('defaults', 'Bare', "
                              "'uvx', 'c', 't', 't')"));
  auto list = repo_->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& a : *list) {
    names.push_back(a.name);
    if (a.name != "full") {
      EXPECT_TRUE(a.args.empty() && a.env_vars.empty()) << a.name;
    }
  }
  // Display name first, then name.
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "defaults", "full"}));

  ASSERT_TRUE(tdb_.db()->Exec(
      ctx_, "UPDATE custom_acp_agents SET env_json = '{\"A\": 1}' WHERE name = 'defaults'"));
  auto broken = repo_->List(ctx_);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("decode custom ACP agent env"));
}

TEST_F(CustomACPAgentRepositoryTest, DuplicatesChecksAndMissingNames) {
  ASSERT_TRUE(repo_->Create(ctx_, agent("a", "First")));
  auto dup = repo_->Create(ctx_, agent("a", "Second"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicateKey));
  EXPECT_EQ(repo_->GetByName(ctx_, "a")->display_name, "First");

  CustomACPAgent bad = agent("b", "B");
  bad.runtime_channel = "auto";
  auto refused = repo_->Create(ctx_, bad);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(base::Is(refused.error(), ErrDuplicateKey));
  EXPECT_THAT(refused.error().message(), HasSubstr("customACPAgent.Create(b): CHECK constraint"));
  bad.name = "a";
  EXPECT_THAT(repo_->Update(ctx_, bad).error().message(),
              HasSubstr("customACPAgent.Update(a): CHECK constraint"));

  CustomACPAgent edit = agent("a", "Renamed");
  edit.created_at = "ignored";
  ASSERT_TRUE(repo_->Update(ctx_, edit));
  auto back = repo_->GetByName(ctx_, "a");
  EXPECT_EQ(back->display_name, "Renamed");
  EXPECT_EQ(back->created_at, "2025-01-01T00:00:00Z");

  EXPECT_TRUE(base::Is(repo_->Update(ctx_, agent("zz", "Z")).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(repo_->Delete(ctx_, "zz").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(repo_->GetByName(ctx_, "zz").error(), ErrNotFound));
  ASSERT_TRUE(repo_->Delete(ctx_, "a"));
}

}  // namespace
}  // namespace velmora::storage
