// Project sources and bindings on both store drivers, and the rules they
// share: validation order, the bridge proof, paging, the one active binding,
// the GitHub remote check against a real git repository and path equality.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/store/errors.h"
#include "api/store/path_rules.h"
#include "api/store/project_source_store.h"
#include "api/store/sqlite/store_behaviour_testing.h"
#include "base/hash.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::api::testing {
namespace {

// The store tests share a workspace, one enrolled bridge and two approved roots, which SetUp
// creates through the store's own calls; a source request then points at a root by id. Sources are
// created first and bound to a workspace project afterwards, with at most one binding active. The
// tests after the driver line need no store: they call the normalizing, path, repository key and
// remote name rules directly, and the remote check runs against a git repository made for each
// test.
class SourceControlSourceBehaviourTest : public StoreBehaviourTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the lines below already use the store.
    StoreBehaviourTest::SetUp();
    ws_ = Bootstrap(MakeDir("repo"));
    // The bridge is enrolled but not claimed. Its id is enough to approve roots and to create
    // local sources.
    auto e =
        store().CreateRunnerBridgeEnrollment(ctx_, {.account_id = "acct_a",
                                                    .user_id = "user_a",
                                                    .display_name = "Laptop",
                                                    .device_name = "l1",
                                                    .device_kind = "mac",
                                                    .token_expires_at = "2999-01-01T00:00:00Z"});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // bridge_.
    ASSERT_TRUE(e.has_value()) << e.error().message();
    bridge_ = e->bridge_id;
    // Root() reads bridge_, so both calls must follow its assignment.
    git_root_ = Root(true);
    plain_root_ = Root(false);
  }
  // Both roots share one path and differ only in git_is_repo, so a different outcome between them
  // comes from that flag. Returns an empty id on failure, after recording it.
  std::string Root(bool git) {
    auto r = store().CreateRunnerBridgeApprovedRoot(ctx_, {.account_id = "acct_a",
                                                           .bridge_id = bridge_,
                                                           .display_name = "r",
                                                           .display_path = "/home/u/r",
                                                           .git_is_repo = git});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? r->id : "";
  }
  // Builds a request that matches an approved root: same bridge and same path. The confirmation is
  // set for "new_git" alone, which is refused without it.
  CreateProjectSourceRequest Local(const std::string& root, const std::string& kind = "local_git") {
    return {.kind = kind,
            .local_path = "/home/u/r",
            .bridge_id = bridge_,
            .approved_root_id = root,
            .initialize_git_confirmed = kind == "new_git"};
  }
  // Records a failure and carries on with an empty source, since a function that returns a value
  // cannot use ASSERT.
  ProjectSource MustCreate(const CreateProjectSourceRequest& r) {
    auto s = store().CreateProjectSource(ctx_, ws_.id, r);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(ProjectSource{});
  }
  base::Context ctx_ = base::Context::Background();
  Workspace ws_;
  // git_root_ was approved as a repository, plain_root_ as an ordinary folder; both belong to
  // bridge_.
  std::string bridge_, git_root_, plain_root_;
};

// Several requests break more than one rule, and the expected error tells which check comes first.
// Reordering the checks changes what callers see even if the same requests are refused.
TEST_P(SourceControlSourceBehaviourTest, ValidationRunsInOrder) {
  // Complete in form, but its connection does not exist. Unchanged, it therefore gets past the
  // field checks and stops at the credential.
  CreateProjectSourceRequest github{.kind = "github_repo",
                                    .source_connection_id = "sconn_x",
                                    .owner = "o",
                                    .repo = "r",
                                    .clone_url = "https://github.com/o/r.git",
                                    .default_branch = "main"};
  struct Case {
    const char* name;
    CreateProjectSourceRequest request;
    // Points at the shared error object, so base::Is can match the kind of error whatever its
    // message says.
    const base::Error* want;
  };
  // Takes the request by value, so each case changes its own copy and the base request stays valid
  // for the next one.
  auto with = [](CreateProjectSourceRequest r, auto change) {
    change(r);
    return r;
  };
  // The two "new_git" cases without a bridge show the order: unconfirmed, the request asks for
  // confirmation; confirmed, the same request goes on to fail for the missing bridge. Capitals are
  // refused in kind but accepted in provider, where " GitHub " reaches the credential check. A
  // "local_git" source also needs a root approved as a repository, and the root must belong to the
  // bridge named in the request.
  const Case cases[] = {
      {"unknown kind", {.kind = "svn", .local_path = "/x"}, &ErrInvalidProjectSource},
      {"kind in capitals", with(github, [](auto& r) { r.kind = "GITHUB_REPO"; }),
       &ErrInvalidProjectSource},
      {"other provider", with(github, [](auto& r) { r.provider = "gitlab"; }),
       &ErrInvalidProjectSource},
      {"github with a local path", with(github, [](auto& r) { r.local_path = "/x"; }),
       &ErrInvalidProjectSource},
      {"github without branch", with(github, [](auto& r) { r.default_branch = " "; }),
       &ErrInvalidProjectSource},
      {"github asks for init", with(github, [](auto& r) { r.initialize_git_confirmed = true; }),
       &ErrInvalidProjectSource},
      {"github, no credential", github, &ErrSourceAuthenticationRequired},
      {"github, provider in capitals", with(github, [](auto& r) { r.provider = " GitHub "; }),
       &ErrSourceAuthenticationRequired},
      {"local with an owner", with(Local(git_root_), [](auto& r) { r.owner = "o"; }),
       &ErrInvalidProjectSource},
      {"local without path", with(Local(git_root_), [](auto& r) { r.local_path = ""; }),
       &ErrInvalidProjectSource},
      {"local without bridge", with(Local(git_root_), [](auto& r) { r.bridge_id = ""; }),
       &ErrLocalBridgeProofRequired},
      {"new unconfirmed, no bridge",
       {.kind = "new_git", .local_path = "/x"},
       &ErrGitInitializationConfirmationRequired},
      {"new confirmed, no bridge",
       {.kind = "new_git", .local_path = "/x", .initialize_git_confirmed = true},
       &ErrLocalBridgeProofRequired},
      {"local on a non-repository root", Local(plain_root_), &ErrLocalBridgeProofRequired},
      {"root of another bridge", with(Local(git_root_), [](auto& r) { r.bridge_id = "rbr_x"; }),
       &ErrLocalBridgeProofRequired},
      {"unknown root", Local("rroot_unknown"), &ErrLocalBridgeProofRequired},
  };
  for (const Case& c : cases) {
    auto s = store().CreateProjectSource(ctx_, ws_.id, c.request);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(base::Is(s.error(), *c.want)) << c.name << ": " << s.error().message();
  }
  // The request itself is valid, so the error comes from the workspace.
  auto missing = store().CreateProjectSource(ctx_, "ws_missing", Local(git_root_));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().message();
  // Refused requests must leave nothing behind, so the listing is still empty after all of them.
  auto page = store().ListProjectSources(ctx_, ws_.id, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->project_sources.empty());
}

TEST_P(SourceControlSourceBehaviourTest, BridgedSourcesAndPages) {
  ProjectSource local = MustCreate(Local(git_root_));
  EXPECT_TRUE(local.id.starts_with("psrc_"));
  // The request carries no account; the store fills in the one the bridge was enrolled under.
  EXPECT_EQ(local.account_id, "acct_a");
  EXPECT_EQ(local.access_status, "pending");
  // Local sources have no provider; it is set for GitHub sources.
  EXPECT_EQ(local.provider, "");
  // A root that is not a repository may become one.
  ProjectSource fresh = MustCreate(Local(plain_root_, "new_git"));
  EXPECT_EQ(fresh.kind, "new_git");
  // A second source on the same root is allowed, and gives the paging below its third row.
  MustCreate(Local(git_root_));

  auto first = store().ListProjectSources(ctx_, ws_.id, {.limit = 2});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->project_sources.size(), 2u);
  // The source created first is listed first.
  EXPECT_EQ(first->project_sources[0].id, local.id);
  // The cursor is the id of the last row on the page. Three sources with limit 2 give pages of two
  // and one, and the empty cursor after the second says there are no more.
  EXPECT_EQ(first->next_cursor, first->project_sources[1].id);
  auto rest = store().ListProjectSources(ctx_, ws_.id, {.limit = 2, .cursor = first->next_cursor});
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->project_sources.size(), 1u);
  EXPECT_EQ(rest->next_cursor, "");
  // Neither value is refused, and both still return all three rows, so 0 does not mean an empty
  // page.
  for (int limit : {0, 101}) {
    auto all = store().ListProjectSources(ctx_, ws_.id, {.limit = limit});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->project_sources.size(), 3u);
  }
  auto unknown = store().ListProjectSources(ctx_, ws_.id, {.cursor = "psrc_unknown"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrNotFound));
  auto got = store().GetProjectSource(ctx_, ws_.id, local.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bridge_id, bridge_);
  // The source exists, but under another workspace, so it is reported as missing. The error is the
  // one for sources, not the general ErrNotFound that an unknown cursor gives.
  auto foreign = store().GetProjectSource(ctx_, "ws_other", local.id);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(base::Is(foreign.error(), ErrProjectSourceNotFound));
}

// Binding a second source replaces the first without an unbind in between. The old row is kept but
// made inactive, and both changes have to hold together or a project could end up with two active
// bindings or none.
TEST_P(SourceControlSourceBehaviourTest, BindingReplaceKeepsOneActive) {
  // at(0) throws if the workspace came without a project, where [0] would be undefined behaviour.
  const std::string wp = ws_.workspace_projects.at(0).id;
  ProjectSource a = MustCreate(Local(git_root_));
  ProjectSource b = MustCreate(Local(git_root_));
  auto first = store().BindWorkspaceProjectSource(ctx_, ws_.id, wp, {.project_source_id = a.id});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->id.starts_with("psb_"));
  EXPECT_TRUE(first->active);
  auto second =
      store().BindWorkspaceProjectSource(ctx_, ws_.id, wp, {.project_source_id = " " + b.id});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  // The id was passed with a leading blank and comes back without it.
  EXPECT_EQ(second->project_source_id, b.id);
  auto active = store().GetActiveWorkspaceProjectSourceBinding(ctx_, ws_.id, wp);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->id, second->id);
  // The calls used above return just the active binding, so the replaced row is checked in the
  // table itself. This part is skipped for the memory store.
  if (SQLiteStore* s = sqlite()) {
    auto st = s->Database().rdb()->Query(
        ctx_,
        "SELECT COUNT(*), SUM(active) FROM workspace_project_source_bindings "
        "WHERE workspace_project_id = ?",
        {wp});
    ASSERT_TRUE(st.has_value());
    auto row = st->Step();
    // Two checks in one: the step did not fail, and it produced a row.
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->Int64(0), 2);  // the first stays as an inactive row
    // The active flags of the two rows add up to 0 + 1. A sum of 2 would mean the first binding
    // was not switched off.
    EXPECT_EQ(st->Int64(1), 1);
  }

  // A blank source id is an invalid request and an unknown one is a missing source, while a
  // project that is unknown or belongs to another workspace gives the general not-found error.
  struct Refusal {
    const char* name;
    std::string ws, project, source;
    const base::Error* want;
  } refusals[] = {
      {"blank source", ws_.id, wp, "  ", &ErrInvalidProjectSourceRequest},
      {"unknown source", ws_.id, wp, "psrc_unknown", &ErrProjectSourceNotFound},
      {"unknown project", ws_.id, "wp_unknown", a.id, &ErrNotFound},
      {"project of another workspace", "ws_other", wp, a.id, &ErrNotFound},
  };
  for (const Refusal& r : refusals) {
    auto bound =
        store().BindWorkspaceProjectSource(ctx_, r.ws, r.project, {.project_source_id = r.source});
    ASSERT_FALSE(bound.has_value()) << r.name;
    EXPECT_TRUE(base::Is(bound.error(), *r.want)) << r.name << ": " << bound.error().message();
  }

  // This unbind succeeds after the refused binds above, which shows that none of them dropped the
  // active binding.
  ASSERT_TRUE(store().UnbindWorkspaceProjectSource(ctx_, ws_.id, wp).has_value());
  // Asked twice to show that reading changes nothing, and that the older inactive binding is not
  // brought back once the newer one is gone.
  for (int i = 0; i < 2; ++i) {
    auto none = store().GetActiveWorkspaceProjectSourceBinding(ctx_, ws_.id, wp);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(base::Is(none.error(), ErrProjectSourceBindingNotFound));
  }
  // Unbinding is not idempotent: with no active binding it returns an error, so a caller that may
  // repeat it has to accept that error.
  auto again = store().UnbindWorkspaceProjectSource(ctx_, ws_.id, wp);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrProjectSourceBindingNotFound));
}

TEST_P(SourceControlSourceBehaviourTest, GitHubSourcesNeedTheUsersCredential) {
  // Set up before the first store call of this test, because the credential saved below is read
  // back as plain text and the key must be the same for both. The 32 bytes become 64 hex digits.
  base::testing::ScopedEnvVars env{
      {{"VELMORA_SOURCE_CREDENTIAL_KEY", base::HexEncode(std::string(32, '\x5a'))}}};
  auto conn = store().CreateSourceConnectionWithCredential(ctx_,
                                                           {.account_id = "acct_a",
                                                            .user_id = "user_a",
                                                            .provider = "github",
                                                            .provider_user_id = "7",
                                                            .provider_login = "octo",
                                                            .status = "ready"},
                                                           {.kind = "pat", .secret = "ghp_x"});
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Returns the secret as it was given, along with its kind.
  auto own = getRepositoryCredentialSecretForUser(ctx_, store(), "acct_a", "user_a", conn->id);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  EXPECT_EQ(own->secret, "ghp_x");
  EXPECT_EQ(own->kind, "pat");
  // Same account and same connection, but another user. A credential belongs to the user, not to
  // the whole account, and the error asks for authentication instead of revealing that the
  // connection exists.
  auto foreign = getRepositoryCredentialSecretForUser(ctx_, store(), "acct_a", "user_b", conn->id);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(base::Is(foreign.error(), ErrSourceAuthenticationRequired));

  CreateProjectSourceRequest gh{.kind = "github_repo",
                                .source_connection_id = conn->id,
                                .owner = "Octo",
                                .repo = "hello",
                                .clone_url = "https://github.com/Octo/hello.git",
                                .default_branch = "main"};
  ProjectSource first = MustCreate(gh);
  EXPECT_EQ(first.provider, "github");
  // A connection with status "ready" does not make the source ready; it starts as "pending" like
  // the local ones.
  EXPECT_EQ(first.access_status, "pending");
  EXPECT_EQ(first.source_connection_id, conn->id);
  // One source per repository and workspace is a rule of the SQLite schema only.
  auto second = store().CreateProjectSource(ctx_, ws_.id, gh);
  if (IsMemory()) {
    EXPECT_TRUE(second.has_value()) << second.error().message();
  } else {
    ASSERT_FALSE(second.has_value());
    // The duplicate is caught by the database, so the error is a constraint violation and not one
    // of the validation errors.
    EXPECT_TRUE(base::Is(second.error(), ErrConstraintViolation)) << second.error().message();
  }
  // A folder project without git binds a GitHub source without a remote check.
  auto bound = store().BindWorkspaceProjectSource(ctx_, ws_.id, ws_.workspace_projects.at(0).id,
                                                  {.project_source_id = first.id});
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  // The bind request names just the source; the account is filled in by the store.
  EXPECT_EQ(bound->account_id, "acct_a");
}

// Covers the TEST_P tests above. The plain tests below use no store and run once.
VELMORA_STORE_DRIVERS(SourceControlSourceBehaviourTest);

TEST(ProjectSourceRulesTest, ProviderIsTrimmedAndLowerCased) {
  // The kind and owner are padded and the provider is left out, which checks trimming and the
  // default in one request.
  CreateProjectSourceRequest r{.kind = " github_repo ",
                               .source_connection_id = "c",
                               .owner = " Octo ",
                               .repo = "hello",
                               .clone_url = "u",
                               .default_branch = "main"};
  auto none = validateAndNormalizeProjectSourceRequest(r);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->provider, "github");
  // Trimmed, but the capital stays: the owner is kept as typed, and case is ignored only where
  // repository keys are compared.
  EXPECT_EQ(none->owner, "Octo");
  r.provider = "GitHub";
  auto cased = validateAndNormalizeProjectSourceRequest(r);
  ASSERT_TRUE(cased.has_value());
  // "GitHub" is stored in the same form as the default, so later code can compare the provider
  // with one spelling.
  EXPECT_EQ(cased->provider, "github");
}

// Paths are compared after trimming and cleaning, so "/a/b/../c/" becomes "/a/c". Locators are
// trimmed but otherwise compared as text: case, a trailing slash and ".." all count. Two empty
// paths are not equal, so projects without a path do not match each other, and a blank path is not
// taken for the root "/".
TEST(ProjectSourceRulesTest, PathsAndLocators) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"/a/b/../c/", "/a/c", true},
      {"/a//c/.", " /a/c ", true},
      {"/a/c", "/a/d", false},
      {"", "", false},
      {"  ", "/", false},
      {"github://owner/repo", " github://owner/repo\t", true},
      {"github://owner/repo", "github://owner/repo/", false},
      {"GitHub://owner/repo", "github://owner/repo", false},
      {"github://o/../r", "github://r", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workspaceProjectPathsEqual(c.a, c.b), c.equal) << c.a << " | " << c.b;
  }
  // Recognizing a locator ignores the case of the scheme, although the comparison above does not.
  EXPECT_TRUE(isProjectSourceLocator("GitHub://owner/repo"));
  EXPECT_FALSE(isProjectSourceLocator("/home/u/repo"));
}

TEST(ProjectSourceRulesTest, RepositoryKeys) {
  struct Case {
    std::string remote, key;
  } cases[] = {
      {"git@github.com:Owner/Repo.git", "owner/repo"},
      {"GIT@GitHub.com:Owner/Repo", "owner/repo"},
      {"https://github.com/Owner/Repo.git", "owner/repo"},
      {"https://user:pw@GITHUB.COM:443/o/r/tree/main?x=1", "o/r"},
      {"ssh://git@github.com/o/r.git", "o/r"},
      {"https://gitlab.com/o/r.git", ""},
      {"https://github.com.evil.example/o/r", ""},
      {"https://github.com@evil.example/o/r", ""},  // userinfo is not the host
      {"https://evil.example@github.com/o/r", "o/r"},
      {"https://user:p@ss@github.com/o/r", ""},  // two "@": not a URL
      {"https://[::1]/o/r", ""},
      {"https://github.com/o/r#readme", "o/r"},
      {"github.com/o/r", ""},  // no scheme
      {"https://git hub.com/o/r", ""},
      {"git@gitlab.com:o/r.git", ""},
      {"https://github.com/onlyowner", ""},
      {"/srv/git/o/r.git", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(githubRepoKeyFromRemoteURL(c.remote), c.key) << c.remote;
  }
  // Blanks and slashes around each part are removed, then the ".git" ending, and the rest is
  // lower-cased.
  EXPECT_EQ(githubRepoKey(" /Owner/ ", "repo.git/"), "owner/repo");
  // Nothing is left of the name once ".git" is removed, and a key with one half missing would be
  // misleading, so the whole key is empty.
  EXPECT_EQ(githubRepoKey("o", ".git"), "");
  EXPECT_EQ(githubRepoKey("", "r"), "");
}

// Gives each test a fresh repository without commits, which is enough because the check reads just
// the remotes. The git program must be on the machine that runs the tests.
class ProjectSourceRemoteCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-remote-check-" + std::to_string(::getpid()));
    // An earlier process with the same id may have ended before TearDown, and its leftover remotes
    // would change the results.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Git({"init", "-q", dir_.string()});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Arguments go to git as a list, so a directory name with blanks needs no quoting. A failed
  // assertion leaves this helper but not the test that called it, so later checks may fail as a
  // consequence.
  void Git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = base::RunCommand(base::Context::Background(), {.argv = args});
    ASSERT_TRUE(r.has_value() && r->status.Success()) << args.back();
  }
  // source_field goes into the project's source member, which the check may use as the name of the
  // remote to read. owner and repo describe the GitHub source the project would be bound to.
  base::Status Check(const std::string& source_field, const std::string& owner,
                     const std::string& repo, bool can_git = true) {
    ProjectSource s{.kind = "github_repo", .owner = owner, .repo = repo};
    return validateWorkspaceProjectSourceBinding(
        base::Context::Background(),
        {.path = dir_.string(), .source = source_field, .can_git = can_git}, s);
  }
  std::filesystem::path dir_;
};

TEST_F(ProjectSourceRemoteCheckTest, ComparesTheProjectsRemote) {
  // No remote at all: nothing to compare.
  EXPECT_TRUE(Check("opened_path", "o", "r").has_value());
  // The tests do not change the working directory, so every git call names the repository with -C.
  Git({"-C", dir_.string(), "remote", "add", "origin", "git@github.com:Owner/Repo.git"});
  Git({"-C", dir_.string(), "remote", "add", "upstream", "https://gitlab.com/o/r.git"});
  // The remote says "Owner/Repo" and the source "owner/repo"; both become the same key, so case
  // does not matter. "opened_path" is not a remote here, and the result follows origin.
  EXPECT_TRUE(Check("opened_path", "owner", "repo").has_value());
  // An empty source field also leads to origin, and the ".git" ending is removed from the source's
  // name before comparing.
  EXPECT_TRUE(Check("", "OWNER", "repo.git").has_value());

  auto other = Check("deep_scan", "owner", "other");
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrProjectSourceLinkMismatch));
  // The text is compared in full because it is what tells the user which two repositories differ.
  // It shows the normalized keys, not the remote's URL.
  EXPECT_EQ(other.error().message(),
            "project source does not match local git remote: local git remote \"owner/repo\" "
            "does not match selected GitHub source \"owner/other\"");

  // This name does exist as a remote, so it is read in place of origin. Its URL gives no GitHub
  // key, which has a message of its own, although origin would have matched.
  auto upstream = Check("upstream", "owner", "repo");
  ASSERT_FALSE(upstream.has_value());
  EXPECT_EQ(upstream.error().message(),
            "project source does not match local git remote: local git remote is not a GitHub "
            "repository");
  // An unreadable remote name falls back to origin; an option-like or
  // blank-holding name is never handed to git and also falls back.
  for (const char* name : {"missing", "--upload-pack=touch /tmp/x", "a b", "-v"}) {
    // Success here means origin was read, since owner/repo is what origin points to.
    EXPECT_TRUE(Check(name, "owner", "repo").has_value()) << name;
  }
  // Not a git project, or a GitHub locator: no check.
  EXPECT_TRUE(Check("opened_path", "x", "y", false).has_value());
  // can_git is true this time, so it is the locator in path alone that turns the check off.
  ProjectSource s{.kind = "github_repo", .owner = "x", .repo = "y"};
  EXPECT_TRUE(validateWorkspaceProjectSourceBinding(base::Context::Background(),
                                                    {.path = "github://x/y", .can_git = true}, s)
                  .has_value());
}

// These rules decide whether a project's source field may be passed to git as a remote name. A
// leading dash would be read as an option, so it is refused, as are blanks, control characters
// such as 0x7f, and the empty name.
TEST(ProjectSourceRulesTest, RemoteNames) {
  EXPECT_TRUE(looksLikeGitRemoteName("origin"));
  EXPECT_TRUE(looksLikeGitRemoteName("my-fork.2"));
  for (std::string bad : {std::string(""), std::string("-x"), std::string("a b"),
                          std::string("a\tb"), std::string("a\x7f"), std::string(256, 'a')}) {
    EXPECT_FALSE(looksLikeGitRemoteName(bad)) << bad;
  }
  // 255 characters is the longest name accepted; the 256 in the list above is one too many.
  EXPECT_TRUE(looksLikeGitRemoteName(std::string(255, 'a')));
}

}  // namespace
}  // namespace velmora::api::testing
