// The GitHub client against tests/fakes/github_api.py as a real process.
#include "sourcecontrol/github/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sourcecontrol/github/testing.h"

namespace velmora::github {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Distinctive text, so that finding it in an error message can't be a coincidence.
constexpr const char* kToken = "ghp_S3CRETtoken";

// Uses EXPECT because gtest's fatal assertions work only in functions returning void. A failed
// start therefore yields null, and each test must check the pointer before using it.
std::unique_ptr<FakeGitHub> StartFake(std::vector<std::string> args) {
  auto fake = FakeGitHub::Start(std::move(args));
  EXPECT_TRUE(fake) << fake.error().message();
  return fake ? std::move(*fake) : nullptr;
}

// The leading blanks make each client built here exercise the trimming in NewClient as well;
// `suffix` lets a test add trailing slashes.
std::shared_ptr<Client> ClientFor(const FakeGitHub& fake, std::string suffix = "") {
  auto c = NewClient("  " + fake.URL() + suffix);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

TEST(GitHubClientTest, ParseScopes) {
  struct Case {
    const char* header;
    std::vector<std::string> scopes;
  } cases[] = {
      {"repo, read:org,,", {"repo", "read:org"}},
      {"", {}},
      {" , ,", {}},
      {"b,a", {"b", "a"}},
  };
  // The header is streamed so that a failure names the row it came from.
  for (const auto& c : cases) EXPECT_EQ(parseScopes(c.header), c.scopes) << c.header;
}

TEST(GitHubClientTest, RepositoryPayloads) {
  // The strings are padded with blanks to show that each is trimmed, and "extra" shows that
  // unknown keys are ignored. Visibility "internal" beside private = true shows that the explicit
  // value is kept.
  const nlohmann::json full = {{"id", 42},
                               {"full_name", " octo/app "},
                               {"name", " app "},
                               {"owner", {{"login", " Octo "}}},
                               {"clone_url", " https://x/app.git "},
                               {"default_branch", " main "},
                               {"private", true},
                               {"visibility", " internal "},
                               {"extra", {1, 2}}};
  auto r = repositoryFromPayload(full);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->provider_repo_id, "42");
  EXPECT_EQ(r->full_name, "octo/app");
  EXPECT_EQ(r->owner, "Octo");
  EXPECT_EQ(r->repo, "app");
  EXPECT_EQ(r->clone_url, "https://x/app.git");
  EXPECT_EQ(r->default_branch, "main");
  EXPECT_EQ(r->visibility, "internal");
  EXPECT_TRUE(r->private_repo);

  // Works on a copy, so each case differs from the valid payload by exactly one key.
  auto without = [&](const char* key) {
    nlohmann::json j = full;
    j.erase(key);
    return j;
  };
  // Without a visibility the private flag decides, and both of its values are covered.
  nlohmann::json pub = without("visibility");
  pub["private"] = false;
  EXPECT_EQ(repositoryFromPayload(pub)->visibility, "public");
  EXPECT_EQ(repositoryFromPayload(without("visibility"))->visibility, "private");
  EXPECT_EQ(repositoryFromPayload(without("full_name"))->full_name, "");
  nlohmann::json big = full;
  // This is 2^53 + 1, the smallest positive integer a double cannot hold. Had the id passed
  // through floating point, it would end in 992 instead of 993.
  big["id"] = 9007199254740993LL;
  EXPECT_EQ(repositoryFromPayload(big)->provider_repo_id, "9007199254740993");

  nlohmann::json blank_owner = full;
  blank_owner["owner"]["login"] = "  ";
  nlohmann::json zero_id = full;
  zero_id["id"] = 0;
  // An absent id is read as 0, so the first two cases meet the same check, and the blank owner is
  // empty once trimmed. Comparing the message tells these apart from decode failures.
  for (const nlohmann::json& bad :
       {without("id"), zero_id, without("owner"), blank_owner, without("name"),
        without("clone_url"), without("default_branch")}) {
    auto got = repositoryFromPayload(bad);
    ASSERT_FALSE(got) << bad.dump();
    EXPECT_EQ(got.error().message(),
              "github repository response is missing required source fields");
  }
  // Wrong types are decode failures, not silently empty fields.
  nlohmann::json string_id = full;
  string_id["id"] = "42";
  nlohmann::json float_id = full;
  float_id["id"] = 1.5;
  nlohmann::json owner_string = full;
  owner_string["owner"] = "octo";
  for (const nlohmann::json& bad :
       {string_id, float_id, owner_string, nlohmann::json::array(), nlohmann::json("x")}) {
    EXPECT_FALSE(repositoryFromPayload(bad)) << bad.dump();
  }
}

TEST(GitHubClientTest, TalksToGitHubWithTheThreeHeaders) {
  // The assertions below show the argument forms: a user is token=login:id:scopes, and a
  // repository is its full name with an optional "=" and clone URL. Octo/app has none and gets a
  // github.com URL.
  auto fake = StartFake({"--user", std::string(kToken) + "=Octo:77:repo, read:org,,", "--repo",
                         "Octo/app", "--repo", "org/lib=https://example.test/lib.git"});
  ASSERT_TRUE(fake);
  // The base URL is passed as "  URL// ", and the next check expects the bare URL back.
  auto gh = ClientFor(*fake, "// ");
  ASSERT_TRUE(gh);
  EXPECT_EQ(gh->base_url(), fake->URL());
  auto ctx = base::Context::Background();

  // The blanks and the newline must be gone before the header is built; the authorization check on
  // the recorded requests confirms it.
  auto who = gh->AuthenticateToken(ctx, std::string("  ") + kToken + "\n");
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->provider_user_id, "77");
  EXPECT_EQ(who->login, "Octo");
  EXPECT_EQ(who->scopes, (std::vector<std::string>{"repo", "read:org"}));

  // The client trims these but keeps their letter case: the recorded path is "/repos/octo/APP",
  // and the fake matches it to Octo/app.
  auto repo = gh->CheckRepositoryAccess(ctx, kToken, " octo ", " APP ");
  ASSERT_TRUE(repo) << repo.error().message();
  EXPECT_EQ(repo->owner, "Octo");  // GitHub's letter case, not the caller's
  EXPECT_EQ(repo->clone_url, "https://github.com/Octo/app.git");

  auto list = gh->ListRepositories(ctx, kToken);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].full_name, "org/lib");
  EXPECT_EQ((*list)[1].clone_url, "https://example.test/lib.git");

  // An owner with "/" stays one path segment.
  auto slashed = gh->CheckRepositoryAccess(ctx, kToken, "a/b", "c?d");
  ASSERT_FALSE(slashed);
  EXPECT_TRUE(base::Is(slashed.error(), ErrRepositoryForbidden));
  // Dot segments too: "/repos/../x" must not fold into "/x".
  for (auto [owner, name] : {std::pair{"..", "user"}, std::pair{".", ".."}}) {
    auto dotted = gh->CheckRepositoryAccess(ctx, kToken, owner, name);
    ASSERT_FALSE(dotted) << owner << "/" << name;
    EXPECT_TRUE(base::Is(dotted.error(), ErrRepositoryForbidden)) << dotted.error().message();
  }

  // Six requests so far: user, repository, list, then the three escaped lookups. The indexes below
  // follow that order, so a call added above shifts them.
  nlohmann::json seen = fake->Requests();
  ASSERT_EQ(seen.size(), 6u) << seen.dump();
  EXPECT_EQ(seen[0]["path"], "/user");
  EXPECT_EQ(seen[1]["path"], "/repos/octo/APP");
  EXPECT_EQ(
      seen[2]["path"],
      "/user/repos?affiliation=owner,collaborator,organization_member&per_page=100&sort=updated");
  EXPECT_EQ(seen[3]["path"], "/repos/a%2Fb/c%3Fd");
  EXPECT_EQ(seen[4]["path"], "/repos/%2E%2E/user");
  EXPECT_EQ(seen[5]["path"], "/repos/%2E/%2E%2E");
  // Each request must carry the headers, including those answered with an error.
  for (const auto& r : seen) {
    EXPECT_EQ(r["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(r["accept"], "application/vnd.github+json");
    EXPECT_EQ(r["api_version"], "2022-11-28");
  }

  // Nothing is sent without a token or without owner and repo.
  EXPECT_TRUE(base::Is(gh->AuthenticateToken(ctx, "  ").error(), ErrAuthenticationRequired));
  EXPECT_TRUE(base::Is(gh->ListRepositories(ctx, "").error(), ErrAuthenticationRequired));
  EXPECT_TRUE(
      base::Is(gh->CheckRepositoryAccess(ctx, kToken, " ", "x").error(), ErrRepositoryForbidden));
  // The errors alone could also have come from a 401 or 404 reply; the unchanged count proves that
  // these calls were refused locally.
  EXPECT_EQ(fake->Requests().size(), 6u);

  // Trims to "/", loses the slash and is empty, so no client is made.
  EXPECT_FALSE(NewClient(" / "));
}

TEST(GitHubClientTest, StatusTableAndTheTokenInNoError) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // error text of every call
  } cases[] = {
      {{"--status", "401"}, "github authentication required"},
      {{"--status", "403"}, "github repository forbidden"},
      {{"--status", "404"}, "github repository forbidden"},
      {{"--status", "500"}, "github request failed: status 500"},
      {{"--status", "204"}, "github request failed: status 204"},
      {{"--status", "301"}, "github request failed: status 301"},
      {{}, "github authentication required"},  // an unknown token
  };
  auto ctx = base::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new process per row, since the status is fixed by its start arguments.
    auto fake = StartFake(c.args);
    ASSERT_TRUE(fake);
    auto gh = ClientFor(*fake);
    std::vector<base::Error> errors;
    errors.push_back(gh->AuthenticateToken(ctx, kToken).error());
    errors.push_back(gh->CheckRepositoryAccess(ctx, kToken, "o", "r").error());
    errors.push_back(gh->ListRepositories(ctx, kToken).error());
    for (const auto& e : errors) EXPECT_EQ(e.message(), c.want);
  }

  // Broken answers and a vanished peer: errors, never the token.
  auto fake =
      StartFake({"--user", std::string(kToken) + "=:0:", "--bare-repo", "o/r", "--repo", "o/s"});
  ASSERT_TRUE(fake);
  auto gh = ClientFor(*fake);
  // The token is known, but its user has an empty login and id 0, so the reply is a 200 that
  // decodes and then fails the identity check.
  auto no_identity = gh->AuthenticateToken(ctx, kToken);
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().message(),
            "github user response is missing required identity fields");
  auto list = gh->ListRepositories(ctx, kToken);
  ASSERT_FALSE(list);  // one element without default_branch fails the list
  EXPECT_EQ(list.error().message(), "github repository response is missing required source fields");
  // Copied first because the next line destroys the fake. Its destructor kills the process and
  // waits for it, so the last call meets a closed port and fails in transport.
  const std::string url = fake->URL();
  fake.reset();
  auto gone = NewClient(url).value()->AuthenticateToken(ctx, kToken);
  ASSERT_FALSE(gone);
  // One error each from the identity check, the repository check and the transport, which build
  // their texts in different places.
  for (const auto& e : {no_identity.error(), list.error(), gone.error()}) {
    EXPECT_THAT(e.message(), Not(HasSubstr(kToken)));
  }
}

}  // namespace
}  // namespace velmora::github
