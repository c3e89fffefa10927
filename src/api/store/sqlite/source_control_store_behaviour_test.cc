// Source control records on both store drivers: source connections and
// their sealed credentials (both rows or neither, bound to their row).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "api/store/errors.h"
#include "api/store/source_connection_store.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "base/hash.h"
#include "base/testing.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api::testing {
namespace {

// HexEncode writes two digits per byte, so the 32 key bytes become a 64-character string, the form
// in which the environment variable carries the key.
const std::string kKeyHex = base::HexEncode(std::string(32, '\x5a'));

// Runs a counting query straight on the pool, past the store's own methods. A query that fails, or
// gives no row, returns -1, which cannot equal an expected count, so the caller's comparison fails
// too instead of reading a missing result as zero.
int64_t Count(storage::ConnectionPool& db, std::string_view sql,
              std::initializer_list<storage::Param> params = {}) {
  auto st = db.Query(base::Context::Background(), sql, params);
  EXPECT_TRUE(st) << st.error().message();
  if (!st || !st->Step().value_or(false)) return -1;
  return st->Int64(0);
}

// Fixture run once per store driver. Tests go through store(); sqlite() is null on the other
// driver, so checks that look at rows must test it first.
class SourceControlStoreBehaviourTest : public StoreBehaviourTest {
 protected:
  // The blanks around account, login and scope, the empty scope and the "pending" status are
  // deliberate: the first test expects them trimmed, dropped or overridden. Pass another gh_id for
  // a second connection of the same user, since the SQLite driver refuses a repeated one.
  static CreateSourceConnectionRequest Conn(const std::string& user = "user_a",
                                            const std::string& gh_id = "77") {
    return {.account_id = " acct_a ",
            .user_id = user,
            .provider = "github",
            .provider_user_id = gh_id,
            .provider_login = " octo ",
            .scopes = {" repo ", "", "read:org"},
            .status = "pending"};
  }
  // The two ids say "ignored" because the credential must be filed under the connection created
  // with it. The tests read secrets back by "acct_a" and the new connection's id, which would fail
  // if these values were used.
  static StoreSourceCredentialRequest PAT(const std::string& secret = "ghp_x") {
    return {.account_id = "ignored", .source_connection_id = "ignored", .kind = "pat",
            .secret = secret};
  }
  // A failed create is reported but does not stop the test: the caller then gets an empty
  // connection, and its later checks fail as well.
  SourceConnection Create(const CreateSourceConnectionRequest& c,
                          const StoreSourceCredentialRequest& k) {
    auto got = store().CreateSourceConnectionWithCredential(ctx, c, k);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(SourceConnection{});
  }
  // Reads under the account that Conn() gives once trimmed. A test that needs another account must
  // call the store directly.
  base::Result<SourceCredentialSecret> Secret(const std::string& id,
                                              const std::string& kind = "pat") {
    return store().GetSourceCredentialSecret(ctx, "acct_a", id, kind);
  }
  base::Context ctx = base::Context::Background();
  // Each test starts with a valid key and no key id, whatever the surrounding environment holds.
  // The row test relies on the missing id when it expects key_id 'default'. Narrower overrides
  // inside a test must end before the fixture's key is needed again.
  base::testing::ScopedEnvVars env_{{{"VELMORA_SOURCE_CREDENTIAL_KEY", kKeyHex},
                                     {"VELMORA_SOURCE_CREDENTIAL_KEY_ID", std::nullopt}}};
};

// Follows one connection from creation through both reads to its JSON form. Request fields and
// lookup arguments are trimmed, while the secret keeps its blanks, since they may be part of it.
TEST_P(SourceControlStoreBehaviourTest, ConnectionIsReadyAndItsSecretOpens) {
  SourceConnection c = Create(Conn(), PAT("  ghp_with_blanks  "));
  EXPECT_TRUE(c.id.starts_with("sconn_")) << c.id;
  EXPECT_EQ(c.account_id, "acct_a");
  EXPECT_EQ(c.status, "ready");  // whatever the request asked for
  EXPECT_EQ(c.provider_login, "octo");
  EXPECT_EQ(c.scopes, (std::vector<std::string>{"repo", "read:org"}));
  EXPECT_FALSE(c.created_at.IsZero());

  auto got = store().GetSourceConnection(ctx, " acct_a ", " " + c.id + " ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->scopes, c.scopes);
  EXPECT_EQ(got->user_id, "user_a");

  auto secret = Secret(" " + c.id + " ", " pat ");
  ASSERT_TRUE(secret) << secret.error().message();
  EXPECT_EQ(secret->secret, "  ghp_with_blanks  ");  // stored untrimmed
  EXPECT_EQ(secret->source_connection_id, c.id);
  EXPECT_EQ(secret->kind, "pat");
  EXPECT_FALSE(secret->expires_at);

  // ordered_json keeps insertion order, so comparing the key list pins the order of the fields as
  // well as their names. No secret or credential field may appear among them.
  nlohmann::ordered_json j = c;
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "account_id", "user_id", "provider",
                                            "provider_user_id", "provider_login", "scopes",
                                            "status", "created_at", "updated_at"}));
  // Empty optional strings drop out of the JSON altogether, but an empty scope list stays as [],
  // so a reader can count on finding the array.
  c.user_id = c.provider_user_id = c.provider_login = "";
  c.scopes.clear();
  j = c;
  EXPECT_FALSE(j.contains("user_id") || j.contains("provider_user_id") ||
               j.contains("provider_login"));
  // The non-const operator[] would insert null for a missing key, and null does not equal an empty
  // array, so this also fails if "scopes" is left out.
  EXPECT_EQ(j["scopes"], nlohmann::ordered_json::array());
}

TEST_P(SourceControlStoreBehaviourTest, RefusedRequestsStoreNothing) {
  // Starts from a valid pair and lets fn change it, so each refusal can only come from the one
  // field its case touches.
  auto with = [](auto fn) {
    CreateSourceConnectionRequest c = Conn();
    StoreSourceCredentialRequest k = PAT();
    fn(c, k);
    return std::pair{c, k};
  };
  struct Case {
    const char* name;
    std::pair<CreateSourceConnectionRequest, StoreSourceCredentialRequest> req;
  } cases[] = {
      {"provider case", with([](auto& c, auto&) { c.provider = "GitHub"; })},
      {"blank account", with([](auto& c, auto&) { c.account_id = " "; })},
      {"blank user", with([](auto& c, auto&) { c.user_id = ""; })},
      {"unknown status", with([](auto& c, auto&) { c.status = "Ready"; })},
      {"kind case", with([](auto&, auto& k) { k.kind = "PAT"; })},
      {"unknown kind", with([](auto&, auto& k) { k.kind = "password"; })},
      {"blank secret", with([](auto&, auto& k) { k.secret = " \t "; })},
  };
  for (const auto& c : cases) {
    auto got = store().CreateSourceConnectionWithCredential(ctx, c.req.first, c.req.second);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidProjectSourceRequest)) << c.name;
  }
  {
    // An absent key and a malformed one give the same error. "abcd" is hex for two bytes, against
    // the 32 of the fixture's key. The inner override is undone before the outer one, which
    // restores the fixture's key at the end of the block.
    base::testing::ScopedEnv no_key("VELMORA_SOURCE_CREDENTIAL_KEY", nullptr);
    auto got = store().CreateSourceConnectionWithCredential(ctx, Conn(), PAT());
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrCredentialEncryptionUnconfigured));
    base::testing::ScopedEnv bad_key("VELMORA_SOURCE_CREDENTIAL_KEY", "abcd");
    got = store().CreateSourceConnectionWithCredential(ctx, Conn(), PAT());
    EXPECT_TRUE(base::Is(got.error(), ErrCredentialEncryptionUnconfigured));
  }
  // This list sees only acct_a and user_a. A row stored under a blank account or user would escape
  // it, hence the count over the whole table where there is one.
  EXPECT_TRUE(store().ListSourceConnections(ctx, "acct_a", "user_a")->empty());
  if (sqlite()) {
    EXPECT_EQ(Count(*sqlite()->Database().db(), "SELECT COUNT(*) FROM source_connections"),
              0);
  }
}

// An expired, absent, foreign or unknown credential asks for a new sign-in. A missing key and a
// payload that will not open have errors of their own, so a caller can tell a setup fault from a
// user who must reconnect.
TEST_P(SourceControlStoreBehaviourTest, SecretsOpenOnlyForAUsableCredential) {
  SourceConnection c = Create(Conn(), PAT());
  StoreSourceCredentialRequest expired = PAT();
  expired.kind = "access_token";
  // One second in the past is enough: creation accepts the credential, and expiry is judged when
  // the secret is read.
  expired.expires_at = Time(std::chrono::system_clock::now() - std::chrono::seconds(1));
  SourceConnection e = Create(Conn("user_a", "78"), expired);
  StoreSourceCredentialRequest later = expired;
  later.expires_at = Time(std::chrono::system_clock::now() + std::chrono::hours(1));
  SourceConnection l = Create(Conn("user_a", "79"), later);

  EXPECT_TRUE(Secret(l.id, "access_token")->expires_at.has_value());
  struct Case {
    const char* name;
    std::string account, id, kind;
    const base::Error& err;
  } cases[] = {
      {"expired", "acct_a", e.id, "access_token", ErrSourceAuthenticationRequired},
      {"no credential of that kind", "acct_a", c.id, "refresh_token",
       ErrSourceAuthenticationRequired},
      {"other account", "acct_b", c.id, "pat", ErrSourceAuthenticationRequired},
      {"unknown connection", "acct_a", "sconn_nope", "pat", ErrSourceAuthenticationRequired},
      {"blank connection", "acct_a", " ", "pat", ErrSourceAuthenticationRequired},
  };
  // The cases share one error, so a caller cannot learn from it whether a connection exists under
  // another account.
  for (const Case& k : cases) {
    auto got = store().GetSourceCredentialSecret(ctx, k.account, k.id, k.kind);
    ASSERT_FALSE(got) << k.name;
    EXPECT_TRUE(base::Is(got.error(), k.err)) << k.name << ": " << got.error().message();
  }
  EXPECT_TRUE(base::Is(store().GetSourceConnection(ctx, "acct_b", c.id).error(),
                       ErrSourceAuthenticationRequired));
  EXPECT_TRUE(base::Is(store().GetSourceConnection(ctx, "acct_a", "").error(),
                       ErrSourceAuthenticationRequired));
  {
    base::testing::ScopedEnv no_key("VELMORA_SOURCE_CREDENTIAL_KEY", nullptr);
    EXPECT_TRUE(base::Is(Secret(c.id).error(), ErrCredentialEncryptionUnconfigured));
  }
  {
    // Same key bytes under another id: the stored payload no longer opens.
    base::testing::ScopedEnv other_id("VELMORA_SOURCE_CREDENTIAL_KEY_ID", "rotated");
    EXPECT_TRUE(base::Is(Secret(c.id).error(), ErrSourceAuthenticationFailed));
  }
  {
    // A valid key of the right length but other bytes: the failure comes from opening the payload,
    // not from reading the key.
    base::testing::ScopedEnv other_key("VELMORA_SOURCE_CREDENTIAL_KEY",
                                       base::HexEncode(std::string(32, 'q')));
    EXPECT_TRUE(base::Is(Secret(c.id).error(), ErrSourceAuthenticationFailed));
  }
  // With the overrides gone the secret opens again, so the failed attempts left the stored row as
  // it was.
  EXPECT_EQ(Secret(c.id)->secret, "ghp_x");
}

TEST_P(SourceControlStoreBehaviourTest, ListsTheUsersConnectionsOldestFirst) {
  SourceConnection a = Create(Conn("user_a", "1"), PAT());
  SourceConnection b = Create(Conn("user_a", "2"), PAT());
  // The same provider account under another user is accepted and must stay out of user_a's list.
  Create(Conn("user_b", "1"), PAT());
  auto list = store().ListSourceConnections(ctx, " acct_a ", " user_a ");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Same second: the id breaks the tie, and ids grow.
  EXPECT_EQ((*list)[0].id, a.id);
  EXPECT_EQ((*list)[1].id, b.id);
  EXPECT_TRUE(store().ListSourceConnections(ctx, "acct_b", "user_a")->empty());
  EXPECT_TRUE(store().ListSourceConnections(ctx, "acct_a", " ")->empty());

  // The same user connecting the same GitHub account again.
  auto again = store().CreateSourceConnectionWithCredential(ctx, Conn("user_a", "1"), PAT());
  // The drivers differ here on purpose of the test: SQLite's constraint refuses the repeat and the
  // list stays at two, while the other driver adds a third connection.
  if (traits().driver == "sqlite") {
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrConstraintViolation)) << again.error().message();
    EXPECT_EQ(store().ListSourceConnections(ctx, "acct_a", "user_a")->size(), 2u);
  } else {
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(store().ListSourceConnections(ctx, "acct_a", "user_a")->size(), 3u);
  }
}

TEST_P(SourceControlStoreBehaviourTest, StoredRowsHoldOnlyCiphertextBoundToTheirRow) {
  if (!sqlite()) GTEST_SKIP() << "rows exist only in the SQLite store";
  auto& db = *sqlite()->Database().db();
  SourceConnection a = Create(Conn("user_a", "1"), PAT("ghp_secret_a"));
  SourceConnection b = Create(Conn("user_a", "2"), PAT("ghp_secret_b"));
  // The column is searched as stored and again cast to text, so a plaintext secret is found
  // whichever type it was written as.
  EXPECT_EQ(Count(
                db, "SELECT COUNT(*) FROM source_credentials WHERE instr(ciphertext, ?) > 0 "
                    "OR instr(CAST(ciphertext AS TEXT), ?) > 0",
                {"ghp_secret_a", "ghp_secret_a"}),
            0);
  // AES-GCM keeps the length of its input and adds a 16-byte tag. "ghp_secret_a" has 12 bytes, so
  // 12 + 16 = 28; secrets of another length would need another number here.
  EXPECT_EQ(Count(
                db, "SELECT COUNT(*) FROM source_credentials WHERE algorithm = 'aes-256-gcm' "
                    "AND key_id = 'default' AND length(nonce) = 12 AND length(ciphertext) = 28"),
            2);
  // A's ciphertext copied, bytes unchanged, into B's row does not open.
  storage::testing::MustExec(
      db,
      "UPDATE source_credentials SET nonce = (SELECT nonce FROM source_credentials WHERE "
      "source_connection_id = ?), ciphertext = (SELECT ciphertext FROM source_credentials WHERE "
      "source_connection_id = ?) WHERE source_connection_id = ?",
      {a.id, a.id, b.id});
  // Nonce and ciphertext were copied together and the key is unchanged, so only the binding to the
  // row can make this fail. A's own row still opens.
  EXPECT_TRUE(base::Is(Secret(b.id).error(), ErrSourceAuthenticationFailed));
  EXPECT_EQ(Secret(a.id)->secret, "ghp_secret_a");

  // A credential insert that fails leaves no connection behind.
  storage::testing::MustExec(db,
                             "CREATE TRIGGER refuse_credentials BEFORE INSERT ON "
                             "source_credentials BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // Provider id "3" is new, so the uniqueness rule cannot be what refuses it. The text "insert
  // credential" shows that the failure came from the credential step, and the count of 2 that the
  // connection was rolled back with it.
  auto refused = store().CreateSourceConnectionWithCredential(ctx, Conn("user_a", "3"), PAT());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("insert credential"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM source_connections"), 2);
}

VELMORA_STORE_DRIVERS(SourceControlStoreBehaviourTest);

}  // namespace
}  // namespace velmora::api::testing
