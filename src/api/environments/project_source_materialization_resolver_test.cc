/*
 * Runs the resolver against a real store filled by a fixture and checks both the refusals and the
 * exact clone source it hands out. The first test is a table: each case sets up its own project,
 * resolves it with a fixed clock, and compares either the error or the fields of the answer. The
 * second covers blank ids, a missing encryption key and the factory's null results. Both share the
 * fixture's single workspace, so cases are kept apart by project id alone.
 */
#include "api/environments/project_source_materialization_resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "api/environments/environments_testing.h"

namespace velmora::api {
namespace {

using executionplane::ErrMaterializationSourceUnsupported;
using executionplane::ErrWorkspaceProjectRequired;
using executionplane::TimePoint;
using namespace std::chrono_literals;

// The credential expiries below count from the resolver's clock, which is
// the wall clock at whole seconds (the store keeps expiries in seconds and
// checks them against the wall clock too).
const TimePoint kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
// A negative offset gives an expiry already past, as the expired token case needs.
Time At(std::chrono::seconds from_now) { return Time(kNow + from_now); }

TEST(ProjectSourceMaterializationResolverTest, ResolvesOnlyAReadyGitHubSourceWithACredential) {
  testing::SourceFixture fx;
  ASSERT_TRUE(fx.f.store);
  // Built by hand rather than by the factory, which has no parameter for a clock. With time fixed
  // at kNow, expiries can be compared for equality.
  ProjectSourceMaterializationResolver resolver(
      std::shared_ptr<ProjectSourceMaterializationStore>(
          fx.Store(), SQLiteStorePorts(*fx.Store()).project_source_materialization),
      [] { return kNow; });

  using Setup = std::function<void(testing::SourceFixture&, const std::string& project)>;
  // A ready connection of the caller with the given credentials, a source of
  // that kind, URL and access status, bound to the project.
  auto source = [](std::string kind, std::string url, std::string access,
                   std::function<void(testing::SourceFixture&, const std::string&)> creds) {
    // Captures by value, because the returned setup runs long after the arguments of `source` are
    // gone.
    return [=](testing::SourceFixture& f, const std::string& p) {
      f.Connection("sconn_" + p, f.scope.user_id);
      creds(f, "sconn_" + p);
      f.Source("psrc_" + p, kind, url, access, "sconn_" + p);
      f.Bind(p, "psrc_" + p);
    };
  };
  // Stored without an expiry, so the answer's expiry is the resolver's own bound.
  auto pat = [](testing::SourceFixture& f, const std::string& c) {
    f.Credential(c, "pat", "ghp_pat");
  };
  auto github = [&](std::string url) { return source("github_repo", url, "ready", pat); };
  struct Case {
    const char* name;
    Setup setup;
    // Null means the case must succeed; otherwise the success fields below are not looked at.
    const base::Error* want_error = nullptr;
    // Left empty it matches whatever the text is, since every string ends with the empty one.
    std::string want_suffix = "";  // of the error's text
    std::string want_password = "";
    // The default is the full bound, kMaterializationCredentialLifetime, so only a token that ends
    // sooner has to give another value.
    std::chrono::seconds want_expiry{300};
    std::string want_url = "https://github.com/o/r.git";  // trimmed
  };
  const Case cases[] = {
      {"no binding", [](auto&, auto&) {}, &ErrProjectSourceBindingNotFound},
      {"binding removed",
       [&](testing::SourceFixture& f, const std::string& p) {
         github("https://github.com/o/r.git")(f, p);
         // A failed ASSERT here leaves only this lambda; the loop would still go on to resolve the
         // project.
         ASSERT_TRUE(f.f.store->UnbindWorkspaceProjectSource(base::Context::Background(),
                                                             f.scope.workspace_id, p));
       },
       &ErrProjectSourceBindingNotFound},
      {"local git source", source("local_git", "", "ready", pat),
       &ErrMaterializationSourceUnsupported, "cloud materialization requires github_repo source"},
      {"source access pending", source("github_repo", "https://github.com/o/r.git", "pending", pat),
       &ErrSourceAuthenticationRequired},
      {"https URL with a user", github("https://x-access-token:t@github.com/o/r.git"),
       &ErrMaterializationSourceUnsupported,
       "github_repo source requires a cloneable remote clone_url"},
      {"ssh URL with a user", github("ssh://git@github.com/o/r.git"),
       &ErrMaterializationSourceUnsupported,
       "github_repo source requires a cloneable remote clone_url"},
      {"plain http", github("http://github.com/o/r.git"), &ErrMaterializationSourceUnsupported,
       "github_repo source requires a cloneable remote clone_url"},
      {"an option for a URL", github("--upload-pack=touch /tmp/x"),
       &ErrMaterializationSourceUnsupported,
       "github_repo source requires a cloneable remote clone_url"},
      {"scp-like form with user git", github(" git@github.com:o/r.git "), nullptr, "", "ghp_pat",
       300s, "git@github.com:o/r.git"},
      {"pat without expiry: five minutes", github("https://github.com/o/r.git"), nullptr, "",
       "ghp_pat"},
      {"access token preferred over the pat",
       source("github_repo", "https://github.com/o/r.git", "ready",
              [](testing::SourceFixture& f, const std::string& c) {
                // The pat is stored first and the access token still wins, so the choice comes
                // from the look-up order.
                f.Credential(c, "pat", "ghp_pat");
                // 120 s is under the 300 s bound, so the token's own expiry must come through
                // unchanged.
                f.Credential(c, "access_token", "gho_token", At(120s));
              }),
       nullptr, "", "gho_token", 120s},
      {"expired access token: the pat",
       source("github_repo", "https://github.com/o/r.git", "ready",
              [](testing::SourceFixture& f, const std::string& c) {
                f.Credential(c, "pat", "ghp_pat");
                // An access token 60 s past its expiry has to count as missing, or the resolver
                // would not go on to the pat.
                f.Credential(c, "access_token", "gho_old", At(-60s));
              }),
       nullptr, "", "ghp_pat"},
      {"long-lived token: bounded to five minutes",
       source("github_repo", "https://github.com/o/r.git", "ready",
              [](testing::SourceFixture& f, const std::string& c) {
                // An hour is cut down to 300 s, although the token itself stays usable for longer.
                f.Credential(c, "access_token", "gho_long", At(3600s));
              }),
       nullptr, "", "gho_long", 300s},
      {"no credential at all",
       source("github_repo", "https://github.com/o/r.git", "ready", [](auto&, auto&) {}),
       &ErrSourceAuthenticationRequired},
      {"connection not ready",
       [](testing::SourceFixture& f, const std::string& p) {
         // The source below is still "ready" and a pat is stored, so the refusal has to come from
         // the credential look-up, not from the access status check.
         f.Connection("sconn_" + p, f.scope.user_id, "revoked");
         f.Credential("sconn_" + p, "pat", "ghp_pat");
         f.Source("psrc_" + p, "github_repo", "https://github.com/o/r.git", "ready", "sconn_" + p);
         f.Bind(p, "psrc_" + p);
       },
       &ErrSourceAuthenticationRequired},
      {"source without a connection",
       [](testing::SourceFixture& f, const std::string& p) {
         // The blank connection id trims to nothing, which is refused before a credential is
         // looked up.
         f.Source("psrc_" + p, "github_repo", "https://github.com/o/r.git", "ready", " ");
         f.Bind(p, "psrc_" + p);
       },
       &ErrSourceAuthenticationRequired},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh id for each case, such as wsp_case0 and then wsp_case1, also names its connection
    // and source, so no case sees the binding of another.
    const std::string p = "wsp_case" + std::to_string(n++);
    fx.Project(p);
    c.setup(fx, p);
    // The spaces around the id check that it is trimmed before the binding is looked up; untrimmed
    // it would not equal the stored id.
    auto got = resolver.ResolveMaterializationSource(
        base::Context::Background(), {.id = " " + p + " ", .workspace_id = fx.scope.workspace_id});
    if (c.want_error) {
      // ASSERT ends the whole test here, because reading the error of a successful result would
      // make no sense. The EXPECTs after it let the remaining cases run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.want_error)) << c.name << ": " << got.error().message();
      EXPECT_TRUE(got.error().message().ends_with(c.want_suffix))
          << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->id, "psrc_" + p) << c.name;
    EXPECT_EQ(got->kind, "git_clone") << c.name;
    EXPECT_EQ(got->repo_url, c.want_url) << c.name;
    EXPECT_EQ(got->ref, "main") << c.name;
    // The resolver never sets a revision: the clone follows the branch in `ref`.
    EXPECT_EQ(got->source_revision, "") << c.name;
    EXPECT_TRUE(got->credentials_transient) << c.name;
    EXPECT_FALSE(got->persist_credentials) << c.name;
    // Must hold before the checks below reach through the optional; the same goes for
    // `expires_at`.
    ASSERT_TRUE(got->credential) << c.name;
    EXPECT_EQ(got->credential->kind, "http_basic") << c.name;
    EXPECT_EQ(got->credential->username, "x-access-token") << c.name;
    EXPECT_EQ(got->credential->password, c.want_password) << c.name;
    ASSERT_TRUE(got->credential->expires_at) << c.name;
    // For the 120 s case this is kNow + 120 s exactly, which works because kNow has no fraction of
    // a second to lose.
    EXPECT_EQ(got->credential->expires_at->time, kNow + c.want_expiry) << c.name;
  }
}

TEST(ProjectSourceMaterializationResolverTest, RefusesWithoutIdsOrRootKey) {
  testing::SourceFixture fx;
  ASSERT_TRUE(fx.f.store);
  // A project that is fully set up, so the refusals below can come only from the blank ids or the
  // missing key.
  fx.GitHubProject(fx.scope.project_id, fx.scope.user_id);
  auto resolver = newProjectSourceMaterializationResolver(
      fx.Store(), SQLiteStorePorts(*fx.Store()).project_source_materialization);
  ASSERT_NE(resolver, nullptr);
  const base::Context ctx = base::Context::Background();
  // One blank id at a time, the other valid, so each half of the check is proved by itself. A
  // space and a tab both trim to nothing.
  for (const persistence::WorkspaceProject& p :
       {persistence::WorkspaceProject{.id = " ", .workspace_id = fx.scope.workspace_id},
        persistence::WorkspaceProject{.id = fx.scope.project_id, .workspace_id = "\t"}}) {
    auto got = resolver->ResolveMaterializationSource(ctx, p);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrWorkspaceProjectRequired)) << got.error().message();
  }
  // The root key is read when the credential is opened, not when the
  // resolver is built.
  base::testing::ScopedEnv no_key("VELMORA_SOURCE_CREDENTIAL_KEY", nullptr);
  // The access token look-up fails with an error other than "authentication required", so it comes
  // back as it is and the pat is not tried.
  auto got = resolver->ResolveMaterializationSource(
      ctx, {.id = fx.scope.project_id, .workspace_id = fx.scope.workspace_id});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrCredentialEncryptionUnconfigured)) << got.error().message();
  // No store, or a driver without the reads, gives no resolver.
  EXPECT_EQ(newProjectSourceMaterializationResolver(nullptr, nullptr), nullptr);
  // A valid store with null reads, so this result depends on the second half of the factory's
  // check.
  EXPECT_EQ(newProjectSourceMaterializationResolver(fx.Store(), nullptr), nullptr);
}

}  // namespace
}  // namespace velmora::api
