/*
 * Checks the read-only credential repository against a temporary database that the tests fill with
 * plain SQL. The fixture's helpers insert rows through the write pool, because the repository has
 * no calls for writing. The tests then read through the repository to check scoping by account and
 * user, list order, and that sealed bytes come back unchanged. They also rely on the schema's own
 * unique and cascade rules.
 */
#include "storage/source_credential_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage {
namespace {

class SourceCredentialRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override { repo_ = NewSourceCredentialRepository(tdb_.db(), tdb_.rdb()); }
  // Returns the insert's status instead of asserting, so a test can also expect a refusal.
  // `created` fills both time columns.
  base::Status connection(const char* id, const char* account, const char* user,
                          const char* provider_user, const char* created) {
    auto r = tdb_.db()->Exec(
        ctx_,
        "INSERT INTO source_connections (id, account_id, user_id, provider, provider_user_id, "
        "provider_login, scopes_json, status, created_at, updated_at) "
        "VALUES (?, ?, ?, 'github', ?, 'login', '[\"repo\"]', 'ready', ?, ?)",
        {id, account, user, provider_user, created, created});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  // The account is fixed to "acct", and expires_at is left out so that its default can be read
  // back.
  base::Status credential(const char* id, const char* conn, const char* kind, Blob nonce,
                          Blob cipher) {
    auto r = tdb_.db()->Exec(
        ctx_,
        "INSERT INTO source_credentials (id, account_id, source_connection_id, credential_kind, "
        "algorithm, key_id, nonce, ciphertext, created_at, updated_at) "
        "VALUES (?, 'acct', ?, ?, 'aes-256-gcm', 'default', ?, ?, 't', 't')",
        {id, conn, kind, std::move(nonce), std::move(cipher)});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  testing::TempDatabase tdb_;
  base::Context ctx_;
  std::unique_ptr<SourceCredentialRepository> repo_;
};

TEST_F(SourceCredentialRepositoryTest, ConnectionsAreScopedToTheirAccountAndUser) {
  // "sconn_b" and "sconn_a" share a creation time, so the id decides between them. "sconn_0" sorts
  // first by id but is a day later, so it must come last in the list.
  ASSERT_TRUE(connection("sconn_b", "acct", "u1", "100", "2025-01-01T00:00:00Z"));
  ASSERT_TRUE(connection("sconn_a", "acct", "u1", "101", "2025-01-01T00:00:00Z"));
  ASSERT_TRUE(connection("sconn_0", "acct", "u1", "102", "2025-01-02T00:00:00Z"));
  ASSERT_TRUE(connection("sconn_x", "other", "u1", "100", "2025-01-01T00:00:00Z"));
  // One provider identity per user, but two users may connect the same one.
  EXPECT_FALSE(connection("sconn_dup", "acct", "u1", "100", "t"));
  ASSERT_TRUE(connection("sconn_u2", "acct", "u2", "100", "t"));

  auto c = repo_->GetConnection(ctx_, "acct", "sconn_a");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->user_id, "u1");
  EXPECT_EQ(c->scopes_json, R"(["repo"])");
  // The row exists, but under "other": a right id in the wrong account looks the same as an absent
  // one.
  EXPECT_TRUE(base::Is(repo_->GetConnection(ctx_, "acct", "sconn_x").error(), ErrNotFound));

  auto list = repo_->ListConnections(ctx_, "acct", "u1");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"sconn_a", "sconn_b", "sconn_0"}));
  // A user without connections gets an empty list, not ErrNotFound.
  EXPECT_TRUE(repo_->ListConnections(ctx_, "acct", "nobody")->empty());
}

TEST_F(SourceCredentialRepositoryTest, CredentialsMatchAllThreeKeysAndKeepTheirBytes) {
  ASSERT_TRUE(connection("sconn_1", "acct", "u1", "100", "t"));
  // The explicit length is needed: built from the bare literal, the string would end at its first
  // byte, which is zero. The ciphertext likewise counts 1 + 6 + 2 + 3 = 12 bytes.
  const std::string nonce("\x00\x01\x00\xff\x00\x00\x00\x00\x00\x00\x00\x07", 12);
  const std::string cipher("\x00sealed\x00\x00tag", 12);
  ASSERT_TRUE(credential("scred_1", "sconn_1", "pat", Blob{nonce}, Blob{cipher}));
  // A second credential of the same kind on the same connection is refused, so a lookup by kind
  // has at most one match.
  EXPECT_FALSE(credential("scred_2", "sconn_1", "pat", Blob{"n"}, Blob{"c"}));

  auto got = repo_->GetCredential(ctx_, "acct", "sconn_1", "pat");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->nonce, nonce);
  EXPECT_EQ(got->ciphertext, cipher);
  EXPECT_EQ(got->expires_at, "");
  EXPECT_EQ(got->key_id, "default");
  // Each triple differs from the stored credential in exactly one key, so a condition dropped from
  // the query would make one of them succeed.
  for (auto [account, conn, kind] :
       {std::tuple{"other", "sconn_1", "pat"}, std::tuple{"acct", "sconn_2", "pat"},
        std::tuple{"acct", "sconn_1", "access_token"}}) {
    EXPECT_TRUE(base::Is(repo_->GetCredential(ctx_, account, conn, kind).error(), ErrNotFound))
        << account << " " << conn << " " << kind;
  }
  // Only the connection is deleted here. GetCredential does not look at that table, so ErrNotFound
  // means the credential row went with it.
  ASSERT_TRUE(tdb_.db()->Exec(ctx_, "DELETE FROM source_connections WHERE id = 'sconn_1'"));
  EXPECT_TRUE(base::Is(repo_->GetCredential(ctx_, "acct", "sconn_1", "pat").error(), ErrNotFound));
}

}  // namespace
}  // namespace velmora::storage
