// The source connection routes over real stores and the GitHub stand-in
// (tests/fakes/github_api.py) as a process.
#include "api/sources/source_connection_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/serving/request_identity_testing.h"
#include "api/store/errors.h"
#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/testing.h"
#include "sourcecontrol/github/testing.h"

namespace velmora::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The token the fixture's fake accepts, and the text searched for in raw replies, so a route that
// echoes it fails the test.
constexpr const char* kToken = "ghp_HANDLERtoken";
// 32 bytes of 0x11 written as 64 hex digits. The fixture puts this root key in the environment,
// and tokens sealed under it open only while it stays in force.
const std::string kKeyHex = base::HexEncode(std::string(32, '\x11'));

// One answered call. `body` is JSON null when the reply does not parse, so `raw` is kept for
// failure messages and for the token searches.
struct Reply {
  int status;
  nlohmann::json body;
  std::string raw;
};

// Every test gets a new in-memory store and its own fake GitHub. Call builds a new handler each
// time, so what carries over from one call to the next sits in the store and the fake.
class SourceConnectionHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<MemoryStore>();
    // A --user value reads token=login:id:scopes. kToken is login Octo, id 77, with two scopes,
    // which the first test reads back from the reply; ghp_other has an empty scope part.
    gh_ = StartFake({"--user", std::string(kToken) + "=Octo:77:repo, read:org", "--user",
                     "ghp_other=Else:78:", "--repo", "Octo/app", "--repo", "org/lib"});
    // A fatal failure in SetUp skips the test body, which would otherwise dereference a null gh_.
    ASSERT_TRUE(gh_);
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
  // with EXPECT and comes back as null; callers assert on the pointer.
  static std::unique_ptr<github::FakeGitHub> StartFake(std::vector<std::string> args) {
    auto fake = github::FakeGitHub::Start(std::move(args));
    EXPECT_TRUE(fake) << fake.error().message();
    return fake ? std::move(*fake) : nullptr;
  }
  static std::shared_ptr<github::SourceGitHubConnector> ClientOf(const github::FakeGitHub& f) {
    return *github::NewClient(f.URL());
  }

  // Runs one route in process. An empty `id` leaves the path value unset, an empty `who` sends no
  // identity, and a null `gh` or `store` means the fixture's own, so a handler without a client
  // cannot be had through this helper.
  Reply Call(const std::string& op, const std::string& body = "", const std::string& id = "",
             const std::string& who = "a",
             std::shared_ptr<github::SourceGitHubConnector> gh = nullptr,
             std::shared_ptr<Store> store = nullptr) {
    auto h = NewSourceConnectionHandler(store ? store : store_, gh ? gh : ClientOf(*gh_));
    http::Request r;
    r.body = body;
    // The tests below show that "a" stands for user user_a in account acct_a.
    r.context = who.empty() ? base::Context::Background() : testing::As(who);
    if (!id.empty()) r.SetPathValue("sourceConnectionID", id);
    http::RecordingResponseWriter w;
    // at() throws for an unknown name, so an operation missing from the table fails the test.
    h->Handlers().at(op)(w, r);
    auto parsed = base::ParseJSON(w.body());
    return {w.status(), parsed ? *parsed : nlohmann::json(), w.body()};
  }
  // Building the body through JSON escapes the token, so the tab in the first test arrives as \t
  // inside a valid document.
  Reply Connect(const std::string& token = kToken, const std::string& who = "a") {
    return Call("CreateGitHubPAT", nlohmann::json{{"token", token}}.dump(), "", who);
  }
  // Compares the whole body, so an extra field in an error reply fails as well.
  static void ExpectCoded(const Reply& got, int status, const std::string& error,
                          const std::string& code) {
    EXPECT_EQ(got.status, status) << got.raw;
    EXPECT_EQ(got.body, (nlohmann::json{{"error", error}, {"code", code}})) << got.raw;
  }

  // As a member it sets the key before SetUp runs. Tests that need another key put their own
  // ScopedEnv over it.
  base::testing::ScopedEnv key_{"VELMORA_SOURCE_CREDENTIAL_KEY", kKeyHex.c_str()};
  std::shared_ptr<MemoryStore> store_;
  std::unique_ptr<github::FakeGitHub> gh_;
};

// The good path in order: connect, read the secret back, list, then list repositories with the id
// from the first reply.
TEST_F(SourceConnectionHandlerTest, ConnectsATokenAndListsItsRepositories) {
  Reply made = Connect(std::string(" \t") + kToken + "  ");
  ASSERT_EQ(made.status, 201) << made.raw;
  EXPECT_THAT(made.raw, Not(HasSubstr(kToken)));
  EXPECT_TRUE(made.body["id"].get<std::string>().starts_with("sconn_"));
  EXPECT_EQ(made.body["status"], "ready");
  EXPECT_EQ(made.body["provider"], "github");
  EXPECT_EQ(made.body["provider_user_id"], "77");
  EXPECT_EQ(made.body["provider_login"], "Octo");
  EXPECT_EQ(made.body["user_id"], "user_a");
  // The fake sends the scopes as one string, "repo, read:org"; the reply carries them split at the
  // comma without the space. Two plain strings in braces make a JSON array here, not an object.
  EXPECT_EQ(made.body["scopes"], (nlohmann::json{"repo", "read:org"}));
  const std::string id = made.body["id"];
  // The trimmed token is what GitHub saw and what is stored.
  EXPECT_EQ(gh_->Requests()[0]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(
      store_->GetSourceCredentialSecret(base::Context::Background(), "acct_a", id, "pat")->secret,
      kToken);

  Reply listed = Call("List");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // Fatal, because the next line indexes element 0.
  ASSERT_EQ(listed.body["source_connections"].size(), 1u);
  EXPECT_EQ(listed.body["source_connections"][0]["id"], id);
  // User b has no connections and gets an empty array, not null and not a missing key.
  EXPECT_EQ(Call("List", "", "", "b").body,
            (nlohmann::json{{"source_connections", nlohmann::json::array()}}));

  // The id is sent with a space on each side, and the reply must name it without them.
  Reply repos = Call("ListRepositories", "", " " + id + " ");
  ASSERT_EQ(repos.status, 200) << repos.raw;
  EXPECT_EQ(repos.body["source_connection_id"], id);
  ASSERT_EQ(repos.body["repositories"].size(), 2u);
  const nlohmann::json& first = repos.body["repositories"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // Holding the key count at 10 makes the test fail when a field is added or dropped, even one not
  // checked by name below.
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(first["source_connection_id"], id);
  EXPECT_EQ(first["provider"], "github");
  EXPECT_EQ(first["full_name"], "Octo/app");
  EXPECT_EQ(first["clone_url"], "https://github.com/Octo/app.git");
  EXPECT_EQ(first["default_branch"], "main");
  EXPECT_EQ(first["private"], false);
  // The owner is the first part of org/lib, not the connected login Octo.
  EXPECT_EQ(repos.body["repositories"][1]["owner"], "org");
  EXPECT_THAT(repos.raw, Not(HasSubstr(kToken)));
}

// Refusals that need no answer from GitHub. The fake's request log and the store are checked after
// the body and key cases.
TEST_F(SourceConnectionHandlerTest, RefusesBeforeGitHubIsAsked) {
  struct Case {
    // Bodies fail at two stages. One that is not exactly an object with a text or null `token` is
    // "invalid request body"; one that decodes but leaves nothing after trimming is "token is
    // required". So null counts as absent, while 7 is malformed and "Token" is an unknown key.
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"other key", R"({"token":"ghp_x","owner":"o"})", "invalid request body"},
      {"token not text", R"({"token":7})", "invalid request body"},
      {"array", R"(["ghp_x"])", "invalid request body"},
      {"empty body", "", "invalid request body"},
      {"trailing bytes", R"({"token":"ghp_x"} {})", "invalid request body"},
      {"deep", std::string(5000, '[') + std::string(5000, ']'), "invalid request body"},
      {"case of the key", R"({"Token":"ghp_x"})", "invalid request body"},
      {"blank token", R"({"token":"  \n "})", "token is required"},
      {"null token", R"({"token":null})", "token is required"},
      {"no token", "{}", "token is required"},
  };
  // The 5000 nested brackets of "deep" must give the same 400 as the others, not exhaust the
  // parser's stack.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCoded(Call("CreateGitHubPAT", c.body), 400, c.error, "invalid_request");
  }
  {
    // The root key is checked before the token goes out: with no key, or with "0123", 4 hex digits
    // where the fixture has 64, the answer is a 409 and GitHub hears nothing.
    base::testing::ScopedEnv no_key("VELMORA_SOURCE_CREDENTIAL_KEY", nullptr);
    ExpectCoded(Connect(), 409, "credential encryption unconfigured",
                "credential_encryption_unconfigured");
    base::testing::ScopedEnv bad_key("VELMORA_SOURCE_CREDENTIAL_KEY", "0123");
    ExpectCoded(Connect(), 409, "credential encryption unconfigured",
                "credential_encryption_unconfigured");
  }
  // The fake would have accepted the token Connect sent, so an empty log shows that the key check
  // came first.
  EXPECT_EQ(gh_->Requests().size(), 0u);
  EXPECT_TRUE(
      store_->ListSourceConnections(base::Context::Background(), "acct_a", "user_a")->empty());

  // Without a caller or without a GitHub client.
  for (const char* op : {"List", "CreateGitHubPAT", "ListRepositories"}) {
    // A token and an id are both supplied, which leaves the missing identity as the reason for the
    // 401.
    ExpectCoded(Call(op, R"({"token":"x"})", "sconn_x", ""), 401, "request identity required",
                "source_auth_required");
  }
  // Built by hand because Call replaces a null client with the fixture's. List is left out of the
  // loop: it is not one of the GitHub routes.
  auto none = NewSourceConnectionHandler(store_, nullptr)->Handlers();
  for (const char* op : {"CreateGitHubPAT", "ListRepositories"}) {
    http::Request r;
    r.body = R"({"token":"x"})";
    r.context = testing::As("a");
    r.SetPathValue("sourceConnectionID", "sconn_x");
    http::RecordingResponseWriter w;
    none.at(op)(w, r);
    EXPECT_EQ(w.status(), 503) << op;
    EXPECT_EQ(*base::ParseJSON(w.body()),
              (nlohmann::json{{"error", "source provider unavailable"},
                              {"code", "source_provider_unavailable"}}));
  }
  // A single space is not empty, so Call does set the path value; the route finds it blank after
  // trimming.
  ExpectCoded(Call("ListRepositories", "", " "), 400, "source connection id is required",
              "invalid_request");
}

TEST_F(SourceConnectionHandlerTest, GitHubRefusalsStoreNothing) {
  struct Case {
    // Only a 401 from GitHub blames the token; 403 and 500 share one 502. An accepted token whose
    // user has an empty login and id 0 is a 502 too, as there is nobody to record.
    std::vector<std::string> args;
    int status;
    std::string error, code;
  } cases[] = {
      {{"--status", "401"}, 401, "source authentication required", "source_auth_required"},
      {{"--status", "403"}, 502, "source provider request failed", "source_provider_unavailable"},
      {{"--status", "500"}, 502, "source provider request failed", "source_provider_unavailable"},
      {{"--user", std::string(kToken) + "=:0:"},
       502,
       "source provider request failed",
       "source_provider_unavailable"},                                      // no id or login
      {{}, 401, "source authentication required", "source_auth_required"},  // unknown token
  };
  for (const Case& c : cases) {
    // The last argument names the case, such as "401"; back() must not be called on the empty
    // list.
    SCOPED_TRACE(c.args.empty() ? "unknown token" : c.args.back());
    auto fake = StartFake(c.args);
    ASSERT_TRUE(fake);
    Reply got =
        Call("CreateGitHubPAT", nlohmann::json{{"token", kToken}}.dump(), "", "a", ClientOf(*fake));
    ExpectCoded(got, c.status, c.error, c.code);
    EXPECT_THAT(got.raw, Not(HasSubstr(kToken)));
  }
  // The cases share store_, so one check at the end catches a connection left by any of them.
  EXPECT_TRUE(
      store_->ListSourceConnections(base::Context::Background(), "acct_a", "user_a")->empty());
}

// A connection owned by someone else answers exactly like an unknown id, so the reply does not
// tell that the id exists.
TEST_F(SourceConnectionHandlerTest, RepositoriesOnlyForTheConnectionsOwner) {
  Reply made = Connect();
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.body["id"];
  // Another user of the same account, an unknown id, another account.
  auto other_user = std::make_shared<const RequestIdentity>(
      RequestIdentity{.account_id = "acct_a", .user_id = "user_z", .auth_mode = "server_session"});
  // Call takes only a name for the identity, so the request of user_z in acct_a goes through a
  // handler built here.
  auto h = NewSourceConnectionHandler(store_, ClientOf(*gh_));
  http::Request r;
  r.context = WithRequestIdentity(base::Context::Background(), other_user);
  r.SetPathValue("sourceConnectionID", id);
  http::RecordingResponseWriter w;
  h->Handlers().at("ListRepositories")(w, r);
  ExpectCoded({w.status(), *base::ParseJSON(w.body()), w.body()}, 401,
              "source authentication required", "source_auth_required");
  ExpectCoded(Call("ListRepositories", "", "sconn_unknown"), 401, "source authentication required",
              "source_auth_required");
  ExpectCoded(Call("ListRepositories", "", id, "b"), 401, "source authentication required",
              "source_auth_required");

  // GitHub turning the stored token down later.
  for (auto [status, want] : {std::pair{"401", 401}, std::pair{"403", 502}}) {
    // The connection and its stored token are still good; only GitHub's answer changes, and it
    // maps as it does when connecting.
    auto fake = StartFake({"--status", status});
    ASSERT_TRUE(fake);
    EXPECT_EQ(Call("ListRepositories", "", id, "a", ClientOf(*fake)).status, want);
  }
  // A root key rotated away: the stored token no longer opens.
  base::testing::ScopedEnv other_key("VELMORA_SOURCE_CREDENTIAL_KEY",
                                     base::HexEncode(std::string(32, 'r')).c_str());
  // The code is source_auth_failed, not source_auth_required: the connection was found and belongs
  // to the caller, but its token could not be opened.
  ExpectCoded(Call("ListRepositories", "", id), 401, "source authentication failed",
              "source_auth_failed");
}

TEST_F(SourceConnectionHandlerTest, SQLiteRefusesTheSameAccountTwice) {
  // Declared before the store, so it is destroyed after the test's own reference to the store.
  base::testing::TempDir dir;
  auto sqlite = NewSQLiteStore(dir.File("velmora.db"));
  ASSERT_TRUE(sqlite) << sqlite.error().message();
  std::shared_ptr<Store> db = std::move(*sqlite);
  auto connect = [&](std::shared_ptr<Store> s) {
    return Call("CreateGitHubPAT", nlohmann::json{{"token", kToken}}.dump(), "", "a",
                ClientOf(*gh_), s);
  };
  EXPECT_EQ(connect(db).status, 201);
  // The same token means the same GitHub user 77 for user_a, and the database refuses the second
  // row.
  ExpectCoded(connect(db), 409, "constraint violation", "invalid_request");
  // The in-memory store has no such rule.
  EXPECT_EQ(connect(store_).status, 201);
  EXPECT_EQ(connect(store_).status, 201);
  (void)db->Close();  // the temp database goes with the test
}

// The mapping functions alone, without a handler. Each table has a wrapped error, because added
// context must not hide the code: "open: credential encryption unconfigured" is still a 409.
TEST(SourceConnectionErrorTest, StoreAndProviderTables) {
  struct Case {
    base::Error error;
    int status;
    // Coded errors show their own message, prefix included. The plain error's text, with
    // ghp_secret in it, is replaced by a fixed sentence without a code.
    std::string body;
  } cases[] = {
      {base::Wrap(ErrCredentialEncryptionUnconfigured, "open"), 409,
       R"({"error":"open: credential encryption unconfigured","code":"credential_encryption_unconfigured"})"},
      {ErrSourceAuthenticationRequired, 401,
       R"({"error":"source authentication required","code":"source_auth_required"})"},
      {ErrSourceAuthenticationFailed, 401,
       R"({"error":"source authentication failed","code":"source_auth_failed"})"},
      {ErrConstraintViolation, 409, R"({"error":"constraint violation","code":"invalid_request"})"},
      {base::Error::New("disk I/O error near ghp_secret"), 500,
       R"({"error":"source connection operation failed"})"},
  };
  for (const Case& c : cases) {
    http::RecordingResponseWriter w;
    writeSourceConnectionStoreError(w, c.error);
    EXPECT_EQ(w.status(), c.status) << c.error.message();
    // Compared as parsed JSON, so key order and spacing do not matter.
    EXPECT_EQ(*base::ParseJSON(w.body()), *base::ParseJSON(c.body)) << w.body();
  }
  struct ProviderCase {
    base::Error error;
    int status;
    std::string code;
  } provider[] = {
      {base::Wrap(github::ErrAuthenticationRequired, "list"), 401, "source_auth_required"},
      {github::ErrRepositoryForbidden, 502, "source_provider_unavailable"},
      {base::Error::New("Get \"http://x\": connection refused"), 502,
       "source_provider_unavailable"},
  };
  for (const ProviderCase& c : provider) {
    http::RecordingResponseWriter w;
    writeSourceConnectionProviderError(w, c.error);
    EXPECT_EQ(w.status(), c.status) << c.error.message();
    EXPECT_EQ((*base::ParseJSON(w.body()))["code"], c.code);
  }
}

}  // namespace
}  // namespace velmora::api
