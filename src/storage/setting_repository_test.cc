/*
 * Runs the settings repository against an in-memory database, using its public calls only. The
 * fixture opens the database service for each test, takes both pools from it and builds the
 * repository on them. The tests then go through overwriting and deleting a key, listing by prefix,
 * and the generated secrets, with two threads asking for the same one at once.
 */
#include "storage/setting_repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "storage/database_service.h"
#include "storage/errors.h"

namespace velmora::storage {
namespace {

using base::Context;

class SettingRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto svc = NewDatabaseService(":memory:");
    ASSERT_TRUE(svc) << svc.error().message();
    svc_ = std::move(*svc);
    repo_ = NewSettingRepository(svc_->db(), svc_->rdb());
  }
  // Declared before repo_, so the repository is destroyed first and the service that gave it its
  // pools last.
  std::unique_ptr<DatabaseService> svc_;
  std::unique_ptr<SettingRepository> repo_;
  Context ctx_;
};

TEST_F(SettingRepositoryTest, SetGetDeleteAndList) {
  auto missing = repo_->Get(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));

  ASSERT_TRUE(repo_->Set(ctx_, "credential:openai", "k1", "2025-01-02T03:04:05Z"));
  // The same key again: Set must replace both value and time rather than fail on the duplicate.
  ASSERT_TRUE(repo_->Set(ctx_, "credential:openai", "k2", "2025-01-02T03:04:06Z"));
  auto got = repo_->Get(ctx_, "credential:openai");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, "k2");
  EXPECT_EQ(got->updated_at, "2025-01-02T03:04:06Z");

  ASSERT_TRUE(repo_->Set(ctx_, "credential:anthropic", "a", "t"));
  // Differs from the listed prefix only in case, so a case-insensitive match would let it into the
  // list below.
  ASSERT_TRUE(repo_->Set(ctx_, "CREDENTIAL:upper", "u", "t"));
  ASSERT_TRUE(repo_->Set(ctx_, "app_config:theme", "dark", "t"));
  auto list = repo_->ListByPrefix(ctx_, "credential:");
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const Setting& s : *list) keys.push_back(s.key);
  // "openai" was stored first, so this order can only come from sorting by key.
  EXPECT_EQ(keys, (std::vector<std::string>{"credential:anthropic", "credential:openai"}));

  ASSERT_TRUE(repo_->Delete(ctx_, "credential:openai"));
  auto again = repo_->Delete(ctx_, "credential:openai");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
}

// The prefix is matched literally: exact case, and "_" and "%" are plain characters.
TEST_F(SettingRepositoryTest, ListByPrefixMatchesThePrefixLiterally) {
  // The keys are near misses of each other: with "_" as a wildcard, "a_b" would also list "aXb.y",
  // and ignoring case would add "A_B.z".
  for (const char* key :
       {"a_b.x", "aXb.y", "A_B.z", "a%b", "a_", "a_b", "\xc3\xa9t\xc3\xa9", "\xc3\xa9tat"}) {
    ASSERT_TRUE(repo_->Set(ctx_, key, "v", "t"));
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // The fourth prefix ends in the middle of a two-byte UTF-8 character. It must still match the
  // key whose next byte is c3 and pass over the one that goes on with "a".
  const Case cases[] = {
      {"a_b", {"a_b", "a_b.x"}},
      {"a%", {"a%b"}},
      {"A_", {"A_B.z"}},
      {"\xc3\xa9t\xc3", {"\xc3\xa9t\xc3\xa9"}},
      {"zz", {}},
  };
  for (const Case& c : cases) {
    auto list = repo_->ListByPrefix(ctx_, c.prefix);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> keys;
    for (const Setting& s : *list) keys.push_back(s.key);
    EXPECT_EQ(keys, c.want) << "prefix " << c.prefix;
  }
  auto all = repo_->ListByPrefix(ctx_, "");
  ASSERT_TRUE(all);
  // An empty prefix lists every setting: the eight keys stored above and nothing else.
  EXPECT_EQ(all->size(), 8u);
}

TEST_F(SettingRepositoryTest, GeneratedSecretsAreMadeOnceAndReadBack) {
  std::string first, second;
  // Both calls may find no secret yet, and they must still agree on one value. `first` is read
  // only after the join, so the two threads share no unsynchronised string.
  std::thread other([&] { first = *repo_->GetOrCreateMCPSigningSecret(ctx_); });
  second = *repo_->GetOrCreateMCPSigningSecret(ctx_);
  other.join();
  EXPECT_EQ(first, second);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*repo_->GetOrCreateMCPSigningSecret(ctx_), first);

  auto runner = repo_->GetOrCreateRunnerConnectSecret(ctx_);
  ASSERT_TRUE(runner);
  EXPECT_NE(*runner, first);

  // An empty stored value counts as an error, not as a missing secret to be generated anew.
  ASSERT_TRUE(repo_->Set(ctx_, std::string(kRunnerConnectSecretKey), "", "t"));
  auto empty = repo_->GetOrCreateRunnerConnectSecret(ctx_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "setting.GetOrCreateRunnerConnectSecret: stored secret is empty");
}

}  // namespace
}  // namespace velmora::storage
