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

// Runs HTTP requests against a freshly started server and its own fake GitHub in each test, then
// checks replies, stored credential rows and the calls GitHub received. The fake starts first
// because its URL goes into the server's environment. After sign-in, the first two tests cover
// storing a token with and without an encryption key. The other two share a fixture that also
// creates a workspace and project, and follow a project source from creation to binding, one
// through a runner bridge and one through GitHub. Ids returned by one reply build the next
// request, so the order of calls matters.
constexpr const char* kToken = "ghp_INTEGRATIONtoken";
// Thirty-two bytes written as 64 hex digits, the key length AES-256 takes.
const std::string kRootKey = base::HexEncode(std::string(32, '\x42'));

struct CredentialRow {
  std::string algorithm, key_id, ciphertext;
  int64_t nonce_size = 0;
};

// The credential rows of the server's database file, read-only.
std::vector<CredentialRow> CredentialRows(const std::filesystem::path& home) {
  // The database is found by file name anywhere under `home`, so the helper does not depend on the
  // directory layout. A failed open or prepare gives an empty vector, the same result as an empty
  // table.
  std::filesystem::path file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) {
    if (e.path().filename() == "velmora.dev.db") file = e.path();
  }
  std::vector<CredentialRow> out;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + file.string() + "?mode=ro";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    // The server is still running and may hold a lock, so a read waits up to ten seconds instead
    // of failing at once with SQLITE_BUSY.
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
        // Ciphertext can contain zero bytes, so it is copied by its column length and not as a C
        // string.
        row.ciphertext.assign(static_cast<const char*>(sqlite3_column_blob(st, 2)),
                              static_cast<size_t>(sqlite3_column_bytes(st, 2)));
        row.nonce_size = sqlite3_column_int64(st, 3);
        out.push_back(std::move(row));
      }
    }
    // The statement has to go before the connection, since sqlite3_close refuses to close while a
    // statement is open. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// ASSERT macros need a void function, so a failed start is recorded with EXPECT and reported as
// null. Callers must assert on the pointer before using it.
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
  // The base URL ends in a slash here and has none in the other tests, so both spellings have to
  // work.
  ASSERT_TRUE(
      server.Start("velmora-sources", {.env = {"VELMORA_SOURCE_CREDENTIAL_KEY=" + kRootKey,
                                               "VELMORA_GITHUB_API_BASE_URL=" + gh->URL() + "/"}}));
  ASSERT_TRUE(server.SignIn());

  // The padding is two spaces before the token and one after. The server has to strip it, which
  // the ciphertext length and the Authorization check below both depend on.
  const std::string body = nlohmann::json{{"token", std::string("  ") + kToken + " "}}.dump();
  // The refused call sends the same body first. Had it stored anything, the single-row check below
  // would fail.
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
  // GCM adds no padding, so the 20-character token gives 20 + 16 = 36 bytes. Stored with its three
  // spaces it would give 39.
  EXPECT_EQ(rows[0].ciphertext.size(), std::string(kToken).size() + 16);
  EXPECT_EQ(rows[0].ciphertext.find(kToken), std::string::npos);

  auto listed = server.Call("GET", "/api/source-connections");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body["source_connections"].size(), 1u);
  EXPECT_EQ(listed.body["source_connections"][0]["id"], id);

  // The request names only the connection, so any GitHub call made for it has to use the token
  // recovered from storage.
  auto repos = server.Call("GET", "/api/source-connections/" + id + "/repositories");
  ASSERT_EQ(repos.status, 200) << repos.raw;
  ASSERT_EQ(repos.body["repositories"].size(), 2u);
  EXPECT_EQ(repos.body["repositories"][0]["full_name"], "Octo/app");
  EXPECT_EQ(repos.body["repositories"][1]["clone_url"], "https://github.com/Octo/lib.git");
  EXPECT_THAT(repos.raw, Not(HasSubstr(kToken)));
  // An unknown connection id answers 401 with its own code, not 404, so a client has to read
  // `code` to tell it from a missing sign-in.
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

// The missing key has to be noticed before GitHub is contacted: the fake records no request and no
// row is written. Listing connections still works and returns an empty list.
TEST(SourceControlHTTPTest, WithoutARootKeyTheTokenGoesNowhere) {
  auto gh = StartGitHub();
  ASSERT_TRUE(gh);
  ApiServer server;
  ASSERT_TRUE(
      server.Start("velmora-sources-nokey", {.env = {"VELMORA_GITHUB_API_BASE_URL=" + gh->URL()}}));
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

// --- runner bridges and project sources

using Json = nlohmann::json;

// Members are destroyed in reverse order, so `server` goes before the `gh` it talks to. Start must
// succeed before the other methods are used.
struct SourcesServer {
  std::unique_ptr<github::FakeGitHub> gh;
  ApiServer server;
  ChatIDs ids;

  void Start(const std::string& name) {
    auto fake =
        github::FakeGitHub::Start({"--user", "ghp_sources=octo:7:repo", "--repo", "Octo/hello"});
    // A fatal assertion only returns from this method, so callers wrap Start in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    gh = std::move(*fake);
    // GIT_CONFIG_NOSYSTEM makes git skip the machine's system-wide configuration, which could
    // otherwise change results from host to host.
    ASSERT_TRUE(server.Start(
        name, {.env = {"VELMORA_GITHUB_API_BASE_URL=" + gh->URL(),
                       "VELMORA_SOURCE_CREDENTIAL_KEY=" + base::HexEncode(std::string(32, '\x21')),
                       "GIT_CONFIG_NOSYSTEM=1"}}));
    ASSERT_TRUE(server.SignIn());
    ids = server.MakeChat();
    ASSERT_FALSE(ids.workspace_id.empty());
  }
  // A bridge route call carrying `token` as its bearer token.
  ApiServer::Answer AsBridge(const std::string& path, const std::string& token,
                             const std::string& body = "") const {
    // The request is written by hand so that the bearer token is its only credential.
    // `server.host()` stands directly before the next header and so has to bring its own line
    // ending. Content-Length is taken from `body`, giving 0 when it is empty.
    std::string req =
        "POST " + path + " HTTP/1.1\r\n" + server.host() + "Authorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    return server.Send(req);
  }
  // A claimed bridge: {id, bridge token}.
  std::pair<std::string, std::string> Bridge(const std::string& name) {
    auto e = server.Call(
        "POST", "/api/runner-bridges/enrollments",
        Json{{"display_name", name}, {"device_name", name}, {"device_kind", "mac"}}.dump());
    EXPECT_EQ(e.status, 201) << e.raw;
    // The claim is built once and sent twice: the first use wins the bridge token, the second must
    // get 409. Both go without the signed-in session, as the enrollment token alone identifies the
    // caller.
    const std::string claim =
        Json{{"enrollment_token", e.body.value("enrollment_token", "")}}.dump();
    auto c = server.Call("POST", "/api/runner-bridges/enrollments/claim", claim, false);
    EXPECT_EQ(c.status, 200) << c.raw;
    auto again = server.Call("POST", "/api/runner-bridges/enrollments/claim", claim, false);
    EXPECT_EQ(again.status, 409) << again.raw;
    EXPECT_EQ(again.body.value("code", ""), "bridge_already_registered");
    return {c.body.value("bridge_id", ""), c.body.value("bridge_token", "")};
  }
  Json Listed(const std::string& id) const {
    auto page = server.Call("GET", "/api/runner-bridges");
    EXPECT_EQ(page.status, 200) << page.raw;
    for (const Json& b : page.body["bridges"]) {
      if (b.value("bridge_id", "") == id) return b;
    }
    // Returns null after recording the failure. Calling `value()` on null throws, so a caller that
    // does so stops there.
    ADD_FAILURE() << "not listed: " << id << " in " << page.raw;
    return Json();
  }
};

TEST(SourceControlHTTPTest, BridgeProvesALocalSourceEndToEnd) {
  SourcesServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start("velmora-bridges-http"));
  auto [id, token] = s.Bridge("Laptop");
  auto [other_id, other_token] = s.Bridge("Desktop");
  ASSERT_FALSE(token.empty());

  auto beat = s.AsBridge("/api/runner-bridges/" + id + "/heartbeat", token);
  ASSERT_EQ(beat.status, 200) << beat.raw;
  EXPECT_EQ(beat.body.value("status", ""), "connected");

  // Another bridge's token on this bridge's path is refused and stamps nothing.
  auto crossed = s.AsBridge("/api/runner-bridges/" + id + "/heartbeat", other_token);
  EXPECT_EQ(crossed.status, 404) << crossed.raw;
  EXPECT_EQ(crossed.body.value("code", ""), "bridge_unavailable");
  Json other = s.Listed(other_id);
  // The other bridge has never sent an accepted heartbeat, so it must still look unseen. A server
  // that credited the token's owner despite the 404 would show up here.
  EXPECT_EQ(other.value("status", ""), "disconnected");
  EXPECT_FALSE(other.contains("last_seen_at"));

  auto root =
      s.AsBridge("/api/runner-bridges/" + id + "/approved-roots", token,
                 R"({"display_name":"app","display_path":"/home/u/app","git_is_repo":true})");
  // The bridge registers the root with its own token, and the signed-in user then refers to it by
  // the id returned here.
  ASSERT_EQ(root.status, 201) << root.raw;
  const std::string root_id = root.body.value("approved_root_id", "");

  auto source = s.server.Call("POST", "/api/workspaces/" + s.ids.workspace_id + "/project-sources",
                              Json{{"kind", "local_git"},
                                   {"local_path", "/home/u/app"},
                                   {"bridge_id", id},
                                   {"approved_root_id", root_id}}
                                  .dump());
  ASSERT_EQ(source.status, 201) << source.raw;
  // A local source starts out pending, while the GitHub source in the next test is ready at once.
  // Pending does not prevent the binding below.
  EXPECT_EQ(source.body.value("access_status", ""), "pending");
  auto bound = s.server.Call(
      "PUT",
      "/api/workspaces/" + s.ids.workspace_id + "/projects/" + s.ids.project_id + "/source-binding",
      Json{{"project_source_id", source.body.value("id", "")}}.dump());
  EXPECT_EQ(bound.status, 200) << bound.raw;
  EXPECT_TRUE(s.gh->Requests().empty()) << s.gh->Requests().dump();

  EXPECT_EQ(s.Listed(id).value("status", ""), "connected");
  auto revoked = s.server.Call("DELETE", "/api/runner-bridges/" + id);
  EXPECT_EQ(revoked.status, 204) << revoked.raw;
  // The token that worked before now gets 401, not the 404 of a valid token on the wrong path. The
  // revoked bridge stays in the list with its new status.
  auto refused = s.AsBridge("/api/runner-bridges/" + id + "/heartbeat", token);
  EXPECT_EQ(refused.status, 401) << refused.raw;
  EXPECT_EQ(refused.error(), "runner bridge token is invalid");
  EXPECT_EQ(s.Listed(id).value("status", ""), "revoked");
}

TEST(SourceControlHTTPTest, GitHubSourceBindsAndUnbinds) {
  SourcesServer s;
  ASSERT_NO_FATAL_FAILURE(s.Start("velmora-sources-http"));
  auto conn =
      s.server.Call("POST", "/api/source-connections/github/pat", R"({"token":"ghp_sources"})");
  ASSERT_EQ(conn.status, 201) << conn.raw;
  const std::string sources = "/api/workspaces/" + s.ids.workspace_id + "/project-sources";
  Json body{{"kind", "github_repo"},
            {"source_connection_id", conn.body.value("id", "")},
            {"owner", "octo"},
            {"repo", "hello"}};
  // Owner and repo identify the repository, so a request that also brings its own clone URL is
  // turned down, even though the rest of it is valid.
  Json with_clone = body;
  with_clone["clone_url"] = "https://evil.example/x.git";
  auto refused = s.server.Call("POST", sources, with_clone.dump());
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.body.value("code", ""), "source_kind_invalid");

  auto made = s.server.Call("POST", sources, body.dump());
  ASSERT_EQ(made.status, 201) << made.raw;
  // The request said `octo`, and the reply carries GitHub's spelling `Octo`, not the caller's.
  EXPECT_EQ(made.body.value("owner", ""), "Octo");
  EXPECT_EQ(made.body.value("access_status", ""), "ready");
  const std::string binding =
      "/api/workspaces/" + s.ids.workspace_id + "/projects/" + s.ids.project_id + "/source-binding";
  auto bound =
      s.server.Call("PUT", binding, Json{{"project_source_id", made.body.value("id", "")}}.dump());
  ASSERT_EQ(bound.status, 200) << bound.raw;
  EXPECT_EQ(s.server.Call("GET", binding).status, 200);
  EXPECT_EQ(s.server.Call("DELETE", binding).status, 204);
  auto gone = s.server.Call("GET", binding);
  EXPECT_EQ(gone.status, 404) << gone.raw;
  EXPECT_EQ(gone.body.value("code", ""), "source_binding_missing");
  auto listed = s.server.Call("GET", sources + "?limit=10");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // Unbinding removes the link and leaves the source. A count of one also shows that the refused
  // request created nothing.
  EXPECT_EQ(listed.body["project_sources"].size(), 1u);
}

}  // namespace
}  // namespace velmora::testing
