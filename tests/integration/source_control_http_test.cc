// Source control through the real server: `velmora api` with a root key and
// GitHub's address pointing at tests/fakes/github_api.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "base/hash.h"
#include "sourcecontrol/github/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "ghp_INTEGRATIONtoken";
const std::string kRootKey = base::HexEncode(std::string(32, '\x42'));

struct CredentialRow {
  std::string algorithm, key_id, ciphertext;
  int64_t nonce_size = 0;
};

// The credential rows of the server's database file, read-only.
std::vector<CredentialRow> CredentialRows(const std::filesystem::path& home) {
  std::filesystem::path file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    if (e.path().filename() == "velmora.dev.db") file = e.path();
  }
  std::vector<CredentialRow> out;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + file.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT algorithm, key_id, ciphertext, length(nonce) "
                           "FROM source_credentials",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        CredentialRow row;
        row.algorithm = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        row.key_id = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        row.ciphertext.assign(static_cast<const char*>(sqlite3_column_blob(st, 2)),
                              static_cast<size_t>(sqlite3_column_bytes(st, 2)));
        row.nonce_size = sqlite3_column_int64(st, 3);
        out.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

std::unique_ptr<github::FakeGitHub> StartGitHub() {
  auto fake = github::FakeGitHub::Start({"--user", std::string(kToken) + "=Octo:4242:repo",
                                         "--repo", "Octo/app", "--repo", "Octo/lib"});
  EXPECT_TRUE(fake) << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

TEST(SourceControlHTTPTest, ConnectsAPersonalAccessTokenAndListsItsRepositories) {
  auto gh = StartGitHub();
  ASSERT_TRUE(gh);
  ApiServer server;
  ASSERT_TRUE(server.Start("velmora-sources",
                           {.env = {"VELMORA_SOURCE_CREDENTIAL_KEY=" + kRootKey,
                                    "VELMORA_GITHUB_API_BASE_URL=" + gh->URL() + "/"}}));
  ASSERT_TRUE(server.SignIn());

  const std::string body = nlohmann::json{{"token", std::string("  ") + kToken + " "}}.dump();
  EXPECT_EQ(server.Call("POST", "/api/source-connections/github/pat", body, false).status, 401);
  auto made = server.Call("POST", "/api/source-connections/github/pat", body);
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_THAT(made.raw, Not(HasSubstr(kToken)));
  EXPECT_EQ(made.body["status"], "ready");
  EXPECT_EQ(made.body["provider_login"], "Octo");
  EXPECT_EQ(made.body["provider_user_id"], "4242");
  const std::string id = made.body["id"];

  // Only ciphertext at rest: as long as the token plus the tag, without it.
  auto rows = CredentialRows(server.home());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].algorithm, "aes-256-gcm");
  EXPECT_EQ(rows[0].key_id, "default");
  EXPECT_EQ(rows[0].nonce_size, 12);
  EXPECT_EQ(rows[0].ciphertext.size(), std::string(kToken).size() + 16);
  EXPECT_EQ(rows[0].ciphertext.find(kToken), std::string::npos);

  auto listed = server.Call("GET", "/api/source-connections");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body["source_connections"].size(), 1u);
  EXPECT_EQ(listed.body["source_connections"][0]["id"], id);

  auto repos = server.Call("GET", "/api/source-connections/" + id + "/repositories");
  ASSERT_EQ(repos.status, 200) << repos.raw;
  ASSERT_EQ(repos.body["repositories"].size(), 2u);
  EXPECT_EQ(repos.body["repositories"][0]["full_name"], "Octo/app");
  EXPECT_EQ(repos.body["repositories"][1]["clone_url"], "https://github.com/Octo/lib.git");
  EXPECT_THAT(repos.raw, Not(HasSubstr(kToken)));
  auto unknown = server.Call("GET", "/api/source-connections/sconn_nope/repositories");
  EXPECT_EQ(unknown.status, 401) << unknown.raw;
  EXPECT_EQ(unknown.body["code"], "source_auth_required");

  // The same GitHub account again for the same user.
  auto again = server.Call("POST", "/api/source-connections/github/pat", body);
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(again.body["code"], "invalid_request");

  // GitHub saw the trimmed token, and only in the Authorization header.
  for (const auto& r : gh->Requests()) {
    EXPECT_EQ(r["authorization"], std::string("Bearer ") + kToken) << r.dump();
    EXPECT_THAT(r["path"].get<std::string>(), Not(HasSubstr(kToken)));
  }
  server.Stop();
}

TEST(SourceControlHTTPTest, WithoutARootKeyTheTokenGoesNowhere) {
  auto gh = StartGitHub();
  ASSERT_TRUE(gh);
  ApiServer server;
  ASSERT_TRUE(server.Start("velmora-sources-nokey",
                           {.env = {"VELMORA_GITHUB_API_BASE_URL=" + gh->URL()}}));
  ASSERT_TRUE(server.SignIn());
  auto refused = server.Call("POST", "/api/source-connections/github/pat",
                             nlohmann::json{{"token", kToken}}.dump());
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.body["code"], "credential_encryption_unconfigured");
  EXPECT_EQ(gh->Requests().size(), 0u);
  EXPECT_TRUE(CredentialRows(server.home()).empty());
  auto listed = server.Call("GET", "/api/source-connections");
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body["source_connections"].size(), 0u);
  server.Stop();
}

}  // namespace
}  // namespace velmora::testing
