/*
 * Runs the bootstrap and claim handlers end to end over a temporary SQLite store, and tests the
 * claim state, the error classification and the sign-in choices separately as tables. A handler is
 * built from the store's ports, a resolver with one fixed answer and the sign-in paths on offer;
 * Request makes the input, and Call returns the status and the parsed body. The fixture seeds
 * workspaces that differ in account and membership, which the access counts are checked against
 * and the claim test then changes step by step. Tests that set environment variables go through
 * ScopedEnv, which restores them.
 */
#include "api/signin/auth_bootstrap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/store/memory/memory_store.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/http/testing.h"
#include "config/system_config.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using storage::testing::MustExec;

constexpr char kNow[] = "2026-01-01T00:00:00Z";
constexpr AuthSignInAvailability kEverySignIn{.provider_exchange = true, .login_sessions = true};

// Answers every request with one fixed identity or error, like a resolver
// that has already checked the credential.
class FixedResolver : public RequestIdentityResolver {
 public:
  explicit FixedResolver(base::Result<RequestIdentityPtr> answer) : answer_(std::move(answer)) {}
  base::Result<RequestIdentityPtr> ResolveRequestIdentity(const base::Context&,
                                                          const http::Request&) override {
    // The request is ignored, token included. With a valid identity as the answer, a request
    // without a bearer token can come out as "unauthenticated" only because Get looks for the
    // token itself before asking the resolver.
    return answer_;
  }

 private:
  base::Result<RequestIdentityPtr> answer_;
};

RequestIdentityPtr Identity(std::string account, std::string user, std::string installation) {
  return std::make_shared<const RequestIdentity>(
      RequestIdentity{.account_id = std::move(account),
                      .user_id = std::move(user),
                      .auth_mode = "server_session",
                      .server_installation_id = std::move(installation)});
}

http::Request Request(const std::string& method, const std::string& path, bool bearer) {
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  r.host = "127.0.0.1:8080";
  if (bearer) r.headers.Set("Authorization", "Bearer vlm_token");
  return r;
}

// Keys keep the order they were written in.
nlohmann::ordered_json Call(const http::Handler& h, http::Request r, int* status) {
  http::RecordingResponseWriter w;
  h(w, r);
  *status = w.status();
  // With exceptions off, a body that is not JSON becomes a discarded value, and the caller's
  // checks fail with a message in place of a throw.
  return nlohmann::ordered_json::parse(w.body(), nullptr, false);
}

// Account A with user U (member, installation inst_a) and account B with
// user V. Workspaces: ws_a1 (A, U a member), ws_a2 (A, U no member), ws_b
// (B) and ws_u (no account).
class AuthBootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(tdb_.path());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::shared_ptr<SQLiteStore>(std::move(*s));
    auto& db = *store_->Database().db();
    // usr_u alone has a display name. usr_w gets no membership below, which makes it the user
    // whose claim has to fail.
    for (const char* u : {"usr_u", "usr_v", "usr_w"}) {
      MustExec(
          db,
          "INSERT INTO users (id, email, display_name, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?)",
          {u, std::string(u) + "@example.com", u == std::string("usr_u") ? "U" : "", kNow, kNow});
    }
    for (const char* a : {"acct_a", "acct_b"}) {
      MustExec(db,
               "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
               "VALUES (?, ?, 'personal', ?, ?)",
               {a, std::string(a) + " name", kNow, kNow});
    }
    MustExec(db,
             "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
             "VALUES ('acct_a', 'usr_u', 'owner', ?, ?), ('acct_b', 'usr_v', 'owner', ?, ?)",
             {kNow, kNow, kNow, kNow});
    // inst_a is the one installation on record, so an identity with another installation id makes
    // the principal read fail while the other reads still work.
    MustExec(db,
             "INSERT INTO server_installations (id, account_id, server_kind, display_name, "
             "created_at, updated_at) VALUES ('inst_a', 'acct_a', 'local', 'Laptop', ?, ?)",
             {kNow, kNow});
    AddWorkspace("ws_a1", "acct_a");
    AddWorkspace("ws_a2", "acct_a");
    AddWorkspace("ws_b", "acct_b");
    AddWorkspace("ws_u", std::nullopt);
    // U joins ws_a1 and not ws_a2: belonging to the account alone does not make a workspace
    // accessible, and the counts for U depend on that difference.
    MustExec(db,
             "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, "
             "created_at, updated_at) VALUES ('ws_a1', 'acct_a', 'usr_u', 'member', ?, ?)",
             {kNow, kNow});
  }

  void AddWorkspace(const std::string& id, std::optional<std::string> account) {
    // Without an account the column is bound as NULL and not as an empty string; NULL is what
    // marks a workspace as unowned.
    storage::Param acct = nullptr;
    if (account) acct = *account;
    MustExec(*store_->Database().db(),
             "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) "
             "VALUES (?, ?, ?, ?, ?)",
             {id, id, kNow, kNow, acct});
  }

  // Gives the first column of the first row as text. A failed query or an empty result comes back
  // as text in angle brackets, so an EXPECT_EQ on it fails and shows the reason.
  std::string Query1(const std::string& sql) {
    auto st = store_->Database().rdb()->Query(ctx_, sql);
    if (!st) return "<error " + st.error().message() + ">";
    auto row = st->Step();
    if (!row || !*row) return "<none>";
    return st->Text(0);
  }

  // The bootstrap's ports as the SQLite driver hands them out.
  AuthBootstrapStorePorts Ports() const { return SQLiteStorePorts(*store_).auth_bootstrap; }

  base::Context ctx_ = base::Context::Background();
  // Declared before `store_` and so destroyed after it, which lets go of the store before its
  // database file goes.
  storage::testing::TempDatabase tdb_;
  std::shared_ptr<SQLiteStore> store_;
};

TEST_F(AuthBootstrapTest, StatesOfTheCaller) {
  using Resolved = base::Result<RequestIdentityPtr>;
  struct Case {
    const char* name;
    bool has_resolver;
    bool bearer;
    Resolved resolved;
    std::string want_state;
    std::optional<std::string> want_detail;  // nullopt: key absent
    std::string want_claim;
    bool want_principal;
    std::vector<int64_t> want_access;  // the eight values in key order
  };
  // Four workspaces in all: ws_a1, ws_a2 and ws_b have an owner, ws_u has none. An anonymous
  // caller gets 1 claimable and 3 foreign, and zero for accessible, forbidden and already owned.
  const std::vector<int64_t> anonymous = {4, 3, 1, 0, 0, 1, 0, 3};
  // For U, ws_a1 is accessible through its membership, and ws_u is unowned. That leaves ws_a2 and
  // ws_b as the 2 forbidden ones, so accessible, forbidden and unowned add up to the total: 1 + 2
  // + 1 = 4.
  const std::vector<int64_t> for_u = {4, 2, 1, 1, 2, 1, 1, 2};
  // Each row expects "needs_claim" because ws_u has no account and no claim has been made yet,
  // whoever is asking.
  const Case cases[] = {
      {"no resolver", false, true, Identity("acct_a", "usr_u", "inst_a"), "auth_not_configured",
       "auth_not_configured", "needs_claim", false, anonymous},
      {"no bearer", true, false, Identity("acct_a", "usr_u", "inst_a"), "unauthenticated",
       std::nullopt, "needs_claim", false, anonymous},
      {"expired token", true, true, base::Fail(base::Error::New("validate: Token Expired")),
       "session_expired", "workos_token_expired", "needs_claim", false, anonymous},
      {"key service down", true, true, base::Fail(base::Error::New("fetch JWKS: refused")),
       "auth_service_unavailable", "workos_remote_unavailable", "needs_claim", false, anonymous},
      {"incomplete identity", true, true, Identity("acct_a", "", "inst_a"), "session_expired",
       "invalid_identity", "needs_claim", false, anonymous},
      {"signed in", true, true, Identity("acct_a", "usr_u", "inst_a"), "authenticated",
       std::nullopt, "needs_claim", true, for_u},
      // The principal read fails (no such installation): still signed in.
      {"signed in, unknown installation", true, true, Identity("acct_a", "usr_u", "inst_x"),
       "authenticated", std::nullopt, "needs_claim", false, for_u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<RequestIdentityResolver> resolver;
    if (c.has_resolver) resolver = std::make_shared<FixedResolver>(c.resolved);
    AuthBootstrapHandler h(Ports(), resolver, kEverySignIn);
    int status = 0;
    nlohmann::ordered_json got =
        Call(h.GetHandler(), Request("GET", "/api/auth/bootstrap", c.bearer), &status);
    ASSERT_EQ(status, 200) << got.dump();
    EXPECT_EQ(got["auth_state"], c.want_state);
    if (c.want_detail) {
      EXPECT_EQ(got["auth_state_detail"], *c.want_detail);
    } else {
      // On a mutable JSON object operator[] inserts a missing key as null, so absence has to be
      // asked with contains.
      EXPECT_FALSE(got.contains("auth_state_detail"));
    }
    EXPECT_EQ(got["local_data_claim_state"], c.want_claim);
    EXPECT_EQ(got["local_data_inventory"]["workspace_count"], 4);
    EXPECT_EQ(got["local_data_inventory"]["unowned_workspace_count"], 1);
    EXPECT_EQ(got["local_data_inventory"].size(), 16u);
    EXPECT_EQ(got.contains("user"), c.want_principal);
    EXPECT_EQ(got.contains("server_installation"), c.want_principal);
    // The last option is checked, not the first: the environment may allow the development choice,
    // which would come before this one.
    EXPECT_EQ(got["auth_launch_options"].back()["provider"], "authkit");
    std::vector<int64_t> access;
    // Iteration follows the order in which accessJSON wrote the keys, so the position in the
    // vector stands for the key and a reordering there breaks this comparison.
    for (const auto& [k, v] : got["workspace_access"].items()) access.push_back(v.get<int64_t>());
    EXPECT_EQ(access, c.want_access);
  }
}

TEST_F(AuthBootstrapTest, SignedInResponseShape) {
  AuthBootstrapHandler h(Ports(),
                         std::make_shared<FixedResolver>(Identity("acct_a", "usr_u", "inst_a")),
                         kEverySignIn);
  http::RecordingResponseWriter w;
  http::Request r = Request("GET", "/api/auth/bootstrap", true);
  h.Get(w, r);
  ASSERT_EQ(w.status(), 200);
  auto got = nlohmann::ordered_json::parse(w.body());
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  // Compares the order as well as the presence of the keys. auth_state_detail is missing from the
  // list because a signed-in caller has an empty detail.
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "auth_state", "local_data_claim_state", "local_data_inventory", "user", "account",
                "server_installation", "auth_launch_options", "workspace_access"}));
  // The exact text also shows that avatar_url is left out when the user has none.
  EXPECT_EQ(got["user"].dump(), R"({"id":"usr_u","email":"usr_u@example.com","display_name":"U"})");
  EXPECT_EQ(got["account"].dump(),
            R"({"id":"acct_a","name":"acct_a name","kind":"personal","role":"owner"})");
  EXPECT_EQ(got["server_installation"].dump(),
            R"({"id":"inst_a","server_kind":"local","display_name":"Laptop"})");
}

TEST_F(AuthBootstrapTest, AnswerNeedsOnlyOneFreeReadConnection) {
  // Every read connection but one is taken: the answer is built on that one
  // without waiting, and leaves it free again.
  const auto& rdb = store_->Database().rdb();
  std::vector<storage::PooledConnection> held;
  // Starts at 1 to leave one connection free: with a limit of 4 the loop takes 3. `held` keeps
  // them until the test ends, so the handler cannot get more than the one.
  for (int i = 1; i < rdb->options().max_open; ++i) {
    auto c = rdb->Acquire(ctx_);
    ASSERT_TRUE(c);
    held.push_back(std::move(*c));
  }
  // Taken just before the request so that earlier waits do not matter. A read outside the shared
  // step would need a second connection while the step holds the last free one, and so would have
  // to wait.
  const int64_t waits = rdb->Stats().wait_count;
  AuthBootstrapHandler h(Ports(),
                         std::make_shared<FixedResolver>(Identity("acct_a", "usr_u", "inst_a")),
                         kEverySignIn);
  int status = 0;
  nlohmann::ordered_json got =
      Call(h.GetHandler(), Request("GET", "/api/auth/bootstrap", true), &status);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(got["workspace_access"]["accessible_workspace_count"], 1);
  EXPECT_EQ(got["user"]["id"], "usr_u");
  EXPECT_EQ(rdb->Stats().wait_count, waits);
  EXPECT_EQ(rdb->Stats().in_use, static_cast<int>(held.size()));
}

TEST_F(AuthBootstrapTest, ClaimFlow) {
  auto identity = Identity("acct_a", "usr_u", "inst_a");
  AuthBootstrapHandler h(Ports(), std::make_shared<FixedResolver>(identity), kEverySignIn);
  // Does the guard's part by putting the identity into the context; with a null `who` the context
  // stays without one and the handler answers 401. The resolver given to `h` matters only to the
  // GET further down.
  auto claim = [&](RequestIdentityPtr who, int* status) {
    http::Request r = Request("POST", "/api/auth/local-claim", true);
    if (who) r.context = WithRequestIdentity(r.context, who);
    return Call(h.ClaimLocalDataHandler(), r, status);
  };
  int status = 0;
  claim(nullptr, &status);
  EXPECT_EQ(status, 401);

  nlohmann::ordered_json got = claim(identity, &status);
  ASSERT_EQ(status, 200) << got.dump();
  EXPECT_EQ(got["auth_state"], "authenticated");
  EXPECT_EQ(got["local_data_claim_state"], "claimed");
  EXPECT_EQ(got["workspace_access"]["unowned_workspace_count"], 0);
  EXPECT_EQ(got["workspace_access"]["accessible_workspace_count"], 2);
  EXPECT_EQ(Query1("SELECT account_id FROM workspaces WHERE id = 'ws_u'"), "acct_a");
  EXPECT_EQ(Query1("SELECT role FROM workspace_memberships WHERE workspace_id = 'ws_u' "
                   "AND user_id = 'usr_u'"),
            "owner");
  EXPECT_EQ(Query1("SELECT state FROM local_claim_checkpoints WHERE account_id = 'acct_a'"),
            "claimed");

  // A new unowned workspace makes the earlier "claimed" stale; claiming
  // again takes it, and a claim with nothing left is still "claimed".
  AddWorkspace("ws_u2", std::nullopt);
  got = Call(h.GetHandler(), Request("GET", "/api/auth/bootstrap", true), &status);
  EXPECT_EQ(got["local_data_claim_state"], "needs_claim");
  // The first pass takes ws_u2, the second finds nothing unowned. Both must answer 200, so a
  // client may repeat a claim.
  for (int i = 0; i < 2; ++i) {
    got = claim(identity, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(got["local_data_claim_state"], "claimed");
  }
  // Three claims have succeeded by now, and the same identity still has one checkpoint row: a
  // repeated claim must not add another.
  EXPECT_EQ(Query1("SELECT COUNT(*) FROM local_claim_checkpoints"), "1");

  // A user outside the account cannot claim: 500 with the recoverable state.
  AddWorkspace("ws_u3", std::nullopt);
  // usr_w exists but has no membership in acct_a; the identity by itself is not enough to claim
  // for that account.
  got = claim(Identity("acct_a", "usr_w", "inst_a"), &status);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(got["local_data_claim_state"], "failed_recoverable");
  EXPECT_EQ(Query1("SELECT COALESCE(account_id, '') FROM workspaces WHERE id = 'ws_u3'"), "");
}

TEST(AuthBootstrapMemoryStoreTest, OffersNoCapabilities) {
  auto store = std::make_shared<MemoryStore>();
  auto identity = Identity("acct_a", "usr_u", "inst_a");
  // Where the store offers no port, the handler skips the read. The inventory stays at zero and
  // gives "none_found", while the caller still counts as signed in because that comes from the
  // resolver.
  AuthBootstrapHandler h(MemoryStorePorts(*store).auth_bootstrap,
                         std::make_shared<FixedResolver>(identity), kEverySignIn);
  int status = 0;
  nlohmann::ordered_json got =
      Call(h.GetHandler(), Request("GET", "/api/auth/bootstrap", true), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(got["auth_state"], "authenticated");
  EXPECT_EQ(got["local_data_claim_state"], "none_found");
  EXPECT_FALSE(got.contains("user"));
  EXPECT_EQ(got["workspace_access"]["total_workspace_count"], 0);

  http::Request r = Request("POST", "/api/auth/local-claim", true);
  r.context = WithRequestIdentity(r.context, identity);
  got = Call(h.ClaimLocalDataHandler(), r, &status);
  EXPECT_EQ(status, 503);
  EXPECT_EQ(got["error"], "local data claim is unavailable");
}

TEST(AuthBootstrapClaimStateTest, Derivation) {
  persistence::LocalDatabaseInventorySummary empty;
  persistence::LocalDatabaseInventorySummary some;
  some.message_count = 3;
  auto access = [](int64_t owned, int64_t unowned, int64_t accessible, int64_t foreign) {
    // Sets the four counts that the derivation reads; the others have no influence on it.
    return AuthBootstrapWorkspaceAccessSummary{.owned_workspace_count = owned,
                                               .unowned_workspace_count = unowned,
                                               .accessible_workspace_count = accessible,
                                               .foreign_owned_workspace_count = foreign};
  };
  struct Case {
    const persistence::LocalDatabaseInventorySummary* inventory;
    std::optional<std::string> checkpoint;
    AuthBootstrapWorkspaceAccessSummary access;
    bool identity;
    std::string want;
  };
  // The rows come in the order of the decision. With 1 unowned workspace an old "claimed" turns
  // into "needs_claim", with 0 it stands; the last two rows differ in the identity alone, which
  // decides whether 2 foreign workspaces count.
  const Case cases[] = {
      {&empty, "claiming", access(0, 1, 0, 0), true, "none_found"},
      {&some, "claimed", access(0, 1, 0, 0), true, "needs_claim"},
      {&some, "failed_recoverable", access(0, 1, 0, 0), true, "failed_recoverable"},
      {&some, "blocked_conflict", access(0, 1, 0, 0), true, "blocked_conflict"},
      {&some, "claimed", access(0, 0, 0, 0), true, "claimed"},
      {&some, "not_started", access(0, 0, 0, 0), true, "needs_claim"},
      {&some, std::nullopt, access(1, 0, 0, 0), false, "claimed"},
      {&some, std::nullopt, access(0, 0, 0, 2), false, "needs_claim"},
      {&some, std::nullopt, access(0, 0, 0, 2), true, "claimed"},
  };
  for (const Case& c : cases) {
    std::optional<persistence::LocalClaimCheckpoint> cp;
    if (c.checkpoint) cp = persistence::LocalClaimCheckpoint{.state = *c.checkpoint};
    EXPECT_EQ(deriveLocalDataClaimState(cp ? &*cp : nullptr, c.access, *c.inventory, c.identity),
              c.want)
        << c.checkpoint.value_or("-") << " identity=" << c.identity;
  }
}

TEST(AuthBootstrapClassificationTest, ResolverErrors) {
  struct Case {
    std::string text;
    std::string state, detail;
  };
  // The second row contains two reasons, an expired token and a failed key fetch, and has to take
  // the first; it also shows that letter case does not matter.
  const Case cases[] = {
      {"access token is required", "session_expired", "workos_access_token_missing"},
      {"Token Expired; JWKS refresh failed", "session_expired", "workos_token_expired"},
      {"session_expired", "session_expired", "workos_session_expired"},
      {"signature rejected", "session_expired", "workos_token_signature_rejected"},
      {"audience mismatch", "session_expired", "workos_token_client_mismatch"},
      {"issuer mismatch", "session_expired", "workos_token_issuer_mismatch"},
      {"invalid_jwt", "session_expired", "workos_invalid_jwt"},
      {"missing email claim", "session_expired", "provider_email_missing"},
      {"invalid session", "session_expired", "credential_rejected"},
      {"user not authenticated", "session_expired", "workos_session_expired"},
      {"Get jwks: refused", "auth_service_unavailable", "workos_remote_unavailable"},
      {"remote auth response: status 503", "auth_service_unavailable", "workos_remote_unavailable"},
      {"something else", "session_expired", "credential_rejected"},
  };
  for (const Case& c : cases) {
    base::Error err = base::Error::New(c.text);
    AuthBootstrapFailure f = bootstrapAuthFailureForResolveError(&err);
    EXPECT_EQ(f.state, c.state) << c.text;
    EXPECT_EQ(f.detail, c.detail) << c.text;
  }
  // The error is wrapped, so it has to be recognised by its identity in the chain and not by its
  // text.
  const base::Error missing = base::Wrap(api::ErrMissingRequestIdentity, "resolve");
  for (const base::Error* err : {static_cast<const base::Error*>(nullptr), &missing}) {
    AuthBootstrapFailure f = bootstrapAuthFailureForResolveError(err);
    EXPECT_EQ(f.state, "unauthenticated");
    EXPECT_EQ(f.detail, "");
  }
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    // Saved at the first Set of a name only. A test that sets the same variable once per row would
    // otherwise store its own earlier value and restore that. An empty optional records that the
    // variable was not set, which differs from set to an empty string.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Runs on early exits such as a failed ASSERT too, since the environment belongs to the whole
    // process and would leak into later tests.
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(AuthBootstrapLaunchOptionsTest, OnlyChoicesThatWorkAreOffered) {
  struct Case {
    const char* env;
    const char* enabled;
    AuthSignInAvailability available;
    std::vector<std::string> want;
  };
  const AuthSignInAvailability sessions_only{.provider_exchange = false, .login_sessions = true};
  const AuthSignInAvailability nothing{};
  const Case cases[] = {
      {"development", "true", kEverySignIn, {"local_dev", "authkit"}},
      {"production", "true", kEverySignIn, {"authkit"}},
      {"test", "", kEverySignIn, {"authkit"}},
      // No client id: no provider choice.
      {"development", "true", sessions_only, {"local_dev"}},
      {"test", "", sessions_only, {}},
      // A store without login sessions: the development start would answer 503.
      {"development", "true", nothing, {}},
  };
  ScopedEnv env;
  for (const Case& c : cases) {
    env.Set("VELMORA_ENV", c.env);
    env.Set("VELMORA_LOCAL_AUTH_ENABLED", c.enabled);
    nlohmann::ordered_json options =
        configuredAuthLaunchOptions(Request("GET", "/api/auth/bootstrap", false), c.available);
    ASSERT_TRUE(options.is_array());
    std::vector<std::string> got;
    for (const auto& o : options) got.push_back(o["provider"]);
    EXPECT_EQ(got, c.want) << c.env << " " << c.available.provider_exchange << " "
                           << c.available.login_sessions;
    for (const auto& o : options) {
      if (o["provider"] == "local_dev") {
        // The url belongs to the development choice and workos_provider to the other; comparing
        // the text shows that each leaves out the key it has no value for.
        EXPECT_EQ(o.dump(),
                  R"({"provider":"local_dev","label":"Continue as Dev User","enabled":true,)"
                  R"("action":{"type":"redirect","url":"/api/auth/start?provider=local_dev"}})");
      } else {
        EXPECT_EQ(o.dump(), R"({"provider":"authkit","label":"Sign in or sign up","enabled":true,)"
                            R"("action":{"type":"authkit","workos_provider":"authkit"}})");
      }
    }
  }
}

// What the configured session endpoints can do decides the choices: the
// memory store opens no login sessions, and without a client id there is no
// provider exchange.
TEST(AuthBootstrapLaunchOptionsTest, AvailabilityFollowsTheConfiguration) {
  storage::testing::TempDatabase tdb;
  auto opened = NewSQLiteStore(tdb.path());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::shared_ptr<SQLiteStore> sqlite(std::move(*opened));
  MemoryStore memory;
  const config::SystemConfig cfg = config::Defaults();
  struct Case {
    const char* name;
    AuthRepositoryProvider* auth_repositories;
    const char* client_id;
    bool want_provider;
    bool want_sessions;
  };
  const Case cases[] = {
      {"sqlite with client id", SQLiteStorePorts(*sqlite).auth_repositories, "client_123", true,
       true},
      {"sqlite without client id", SQLiteStorePorts(*sqlite).auth_repositories, nullptr, false,
       true},
      {"sqlite with a blank client id", SQLiteStorePorts(*sqlite).auth_repositories, "  ", false,
       true},
      {"memory with client id", MemoryStorePorts(memory).auth_repositories, "client_123", false,
       false},
      {"memory without client id", MemoryStorePorts(memory).auth_repositories, nullptr, false,
       false},
  };
  ScopedEnv env;
  for (const Case& c : cases) {
    // Has to come before the handler is built: whether it gets a provider adapter is settled then,
    // and SignInAvailabilityOf just looks at the result. A null id unsets the variable, and an id
    // of blanks counts as none.
    env.Set("WORKOS_CLIENT_ID", c.client_id);
    auto sessions = NewConfiguredAuthSessionsHandler(c.auth_repositories, &cfg, 8080);
    AuthSignInAvailability got = SignInAvailabilityOf(*sessions);
    EXPECT_EQ(got.provider_exchange, c.want_provider) << c.name;
    EXPECT_EQ(got.login_sessions, c.want_sessions) << c.name;
  }
}

}  // namespace
}  // namespace velmora::api
