/*
 * Drives RunnerWorkspaceMaterializer through a local provider whose connection is scripted, so
 * that the request sent, the states recorded and the error texts can be compared without a runner.
 * The fixture holds a resolver with a fixed source, the connection with its scripted replies and
 * the list of reported states; a test sets the reply, builds a materializer over a recorder and
 * checks what each of them saw. One test writes through the repository, the others that need
 * records use one kept in memory. The last tests cover the name and lease helpers and, against a
 * real git checkout, the default resolver.
 */
#include "executionplane/materializer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"
#include "executionplane/repository_testing.h"

namespace velmora::executionplane {
namespace {

namespace ept = execprovider::testing;
using Json = nlohmann::json;

// Both the credential and the scripted failure texts are built from this one value, so a search
// for it finds a leak in an error or a record.
const std::string kPassword = "s3cr3t-pass";

// A recorder that keeps every write and fails on the state it is told to.
struct RecordingRecorder : MaterializationOperationRecorder {
  base::Status UpsertMaterializationOperation(const base::Context&,
                                              const MaterializationOperation& op) override {
    // A refused operation is not kept, so `written` holds just the states whose write succeeded.
    if (op.state == fail_on) return base::Fail(base::Error::New("recorder down"));
    written.push_back(op);
    return base::Ok();
  }
  std::string fail_on;
  std::vector<MaterializationOperation> written;
};

// Gives the same source whatever the project is. Tests change `source` through the fixture's
// shared pointer, and a materializer built from it sees the change.
struct FixedResolver : WorkspaceMaterializationSourceResolver {
  base::Result<WorkspaceMaterializationSource> ResolveMaterializationSource(
      const base::Context&, const persistence::WorkspaceProject&) override {
    return source;
  }
  WorkspaceMaterializationSource source{
      .kind = "git_clone",
      .repo_url = "https://git.example.com/o/r.git",
      .ref = "main",
      .credential = runnerproto::ProjectMaterializeCredential{
          .kind = "http_basic", .username = "x-access-token", .password = kPassword}};
};

// GoogleTest builds a new fixture for each test, so calls and reported states start empty. Within
// one test they add up over its rows unless they are cleared.
class WorkspaceMaterializerTest : public ::testing::Test {
 protected:
  // The space in "env 1" and the slash in "runner/2" are deliberate input: the lease id must have
  // them replaced, while the scope must carry the environment id unchanged.
  EnvironmentInstance Env() const { return f_.ReadyEnvironment("env 1", "runner/2", "wp_1"); }
  persistence::WorkspaceProject Project() const {
    return {.id = "wp_1", .workspace_id = "ws_1", .kind = "git_repo", .can_git = true};
  }
  // The reporter captures the fixture and `rec` is borrowed, so the materializer must not outlive
  // either. A null `rec` leaves recording out.
  RunnerWorkspaceMaterializer Make(MaterializationOperationRecorder* rec) {
    return RunnerWorkspaceMaterializer(
        {.source_resolver = resolver_,
         .recorder = rec,
         .reporter = [this](const base::Context&, const MaterializationOperation& op) {
           reported_.push_back(op.state);
         }});
  }
  // The answer stays in place until the next Reply, so a test with several rows sets it anew for
  // each one.
  void Reply(Json j) { conn_->replies["project/materialize"] = std::move(j); }

  testing::RepositoryFixture f_;
  std::shared_ptr<FixedResolver> resolver_ = std::make_shared<FixedResolver>();
  std::shared_ptr<ept::ScriptedConn> conn_ = std::make_shared<ept::ScriptedConn>();
  // Must stay below `conn_`: members are initialized in declaration order, and this initializer
  // copies that pointer.
  execprovider::Local runner_{ept::ResolveOnly({{"runner/2", conn_}})};
  std::vector<std::string> reported_;
};

TEST_F(WorkspaceMaterializerTest, SucceedsThroughTheRepositoryWithTheRequestAndLeaseBuiltInPlace) {
  Reply({{"ok", true},
         {"workspace_project_id", "wp_1"},
         {"workdir", "/workspace/wp_1"},
         {"repo", {{"is_repo", true}, {"branch", "main"}, {"head", "abc123"}}}});
  ASSERT_TRUE(f_.repo->UpsertEnvironment(f_.ctx, Env()));
  auto m = Make(f_.repo.get());
  auto r = m.Materialize(f_.ctx, Env(), Project(), &runner_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->workdir, "/workspace/wp_1");
  EXPECT_EQ(r->repo_root, "/workspace/wp_1");  // is_repo with no root: the workdir
  // The fixed source names no revision, so "abc123" can only come from the head in the runner's
  // reply.
  EXPECT_EQ(r->source_revision, "abc123");
  EXPECT_EQ(reported_, (std::vector<std::string>{"queued", "running", "succeeded"}));

  // An assertion rather than an expectation, because the next line indexes the first call.
  ASSERT_EQ(conn_->calls.size(), 1u);
  const Json& p = conn_->calls[0].params;
  // The default root "/workspace" joined with the project id "wp_1".
  EXPECT_EQ(p["target"]["workdir"], "/workspace/wp_1");
  EXPECT_EQ(p["target"]["reuse"], true);
  EXPECT_EQ(p["source"]["kind"], "git_clone");
  EXPECT_EQ(p["source"]["ref"], "main");
  // Built from the cleaned ids: "env 1" becomes "env-1" and "runner/2" becomes "runner-2".
  EXPECT_EQ(p["lease"]["lease_id"], "cap_project_materialize_env-1_runner-2");
  EXPECT_EQ(p["lease"]["capabilities"], Json::array({"project.materialize"}));
  EXPECT_EQ(p["lease"]["policy_version"], "2026-06-30");
  EXPECT_EQ(p["scope"]["environment_id"], "env 1");

  auto ops = f_.repo->ListMaterializationOperations(
      f_.ctx, {.account_id = "acc_1", .workspace_id = "ws_1", .workspace_project_id = "wp_1"});
  ASSERT_TRUE(ops) << ops.error().message();
  // Queued, running and succeeded are three writes under one operation id, so the repository must
  // hold one row, with the three steps as its progress events.
  ASSERT_EQ(ops->size(), 1u);
  const auto& op = ops->front();
  EXPECT_EQ(op.state, "succeeded");
  // Four characters of "mat_" and 22 random ones, 26 in all.
  EXPECT_TRUE(op.id.starts_with("mat_") && op.id.size() == 4 + 22) << op.id;
  ASSERT_EQ(op.progress_events.size(), 3u);
  EXPECT_EQ(op.progress_events[2].message, "Project materialized");
  EXPECT_EQ(op.repo_head, "abc123");
}

TEST_F(WorkspaceMaterializerTest, FailuresAreRecordedWithTheirCodeAndTheCredentialRedacted) {
  // An empty `want_error` leaves the exact text open; the code, the recorded state and the search
  // for the password are still checked for that row.
  struct Row {
    const char* name;
    Json reply;
    bool call_fails;
    std::string want_error;
    std::string want_code;
  } rows[] = {
      {"not ok with text",
       {{"ok", false}, {"error", "clone with " + kPassword + " by x-access-token failed"}},
       false,
       "project materialization failed: clone with [REDACTED] by [REDACTED] failed",
       "materialization_failed"},
      {"not ok, no text",
       {{"ok", false}},
       false,
       "project materialization failed",
       "materialization_failed"},
      {"another project",
       {{"ok", true}, {"workspace_project_id", "wp_2"}, {"workdir", "/w"}},
       false,
       "project materialization failed: materialized workspace_project_id \"wp_2\" does not match "
       "requested workspace_project_id \"wp_1\"",
       "materialization_response_invalid"},
      {"no project id",
       {{"ok", true}, {"workdir", "/w"}},
       false,
       "",
       "materialization_response_invalid"},
      {"no workdir",
       {{"ok", true}, {"workspace_project_id", "wp_1"}},
       false,
       "project materialization failed: materialized workdir is required",
       "materialization_response_invalid"},
      {"call fails", {}, true, "", "runner_materialize_failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The scripted failure of an earlier row would otherwise answer this one too.
    conn_->failures.clear();
    if (row.call_fails)
      conn_->failures["project/materialize"] = "peer went away holding " + kPassword;
    Reply(row.reply);
    // A new recorder for each row, so that the count of three writes below belongs to this row
    // alone.
    RecordingRecorder rec;
    auto r = Make(&rec).Materialize(f_.ctx, Env(), Project(), &runner_);
    ASSERT_FALSE(r);
    if (!row.want_error.empty()) {
      EXPECT_EQ(r.error().message(), row.want_error);
    }
    // The returned error goes on into the environment's failure and the HTTP
    // answer: no link of its chain may hold the secret.
    std::vector<base::Error> chain{r.error()};
    // An error can have several causes, so this walks a tree: take one error off the stack, check
    // its text, push its causes, until none is left.
    while (!chain.empty()) {
      base::Error e = chain.back();
      chain.pop_back();
      EXPECT_EQ(e.message().find(kPassword), std::string::npos) << e.message();
      for (const base::Error& c : e.Causes()) chain.push_back(c);
    }
    // A call that fails outright need not carry the materialization error; a reply that was
    // received and refused must.
    EXPECT_TRUE(base::Is(r.error(), ErrProjectMaterializationFailed) || row.call_fails);
    // Queued, running, failed: a failure after the runner was asked still leaves the whole course
    // on record.
    ASSERT_EQ(rec.written.size(), 3u);
    const auto& op = rec.written.back();
    EXPECT_EQ(op.state, "failed");
    EXPECT_EQ(op.failure_code, row.want_code);
    // The record must hold the same redacted text as the returned error, not a second wording of
    // it.
    if (!row.want_error.empty()) {
      EXPECT_EQ(op.failure_message, row.want_error);
    }
    EXPECT_EQ(op.failure_message.find(kPassword), std::string::npos) << op.failure_message;
    EXPECT_EQ(op.progress_events.back().message, op.failure_message);
  }
}

TEST_F(WorkspaceMaterializerTest, RecorderFailures) {
  Reply({{"ok", false}, {"error", "boom"}});
  RecordingRecorder on_failed;
  // Queued and running are accepted, so the runner is really asked and answers "boom" before the
  // write of the failure is refused.
  on_failed.fail_on = "failed";
  auto r = Make(&on_failed).Materialize(f_.ctx, Env(), Project(), &runner_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProjectMaterializationFailed));
  // Both errors are kept, the runner's first and the recorder's on a second line, and the check
  // above shows that the first can still be recognized in the joined error.
  EXPECT_EQ(r.error().message(), "project materialization failed: boom\nrecorder down");

  RecordingRecorder on_queued;
  on_queued.fail_on = "queued";
  // The first half of the test has already sent one request, which would spoil the check for no
  // calls below.
  conn_->calls.clear();
  r = Make(&on_queued).Materialize(f_.ctx, Env(), Project(), &runner_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recorder down");
  EXPECT_TRUE(conn_->calls.empty());  // nothing sent after a failed queued record
}

TEST_F(WorkspaceMaterializerTest, ChecksBeforeAnythingIsRecordedOrSent) {
  // This helper and the two after it start from a valid value and apply one edit, so a row that
  // edits one field fails for that field and not for some other gap.
  auto env = [&](auto edit) {
    EnvironmentInstance e = Env();
    edit(e);
    return e;
  };
  auto project = [&](auto edit) {
    persistence::WorkspaceProject p = Project();
    edit(p);
    return p;
  };
  auto source = [&](auto edit) {
    WorkspaceMaterializationSource s = FixedResolver{}.source;
    edit(s);
    return s;
  };
  const auto none = [](auto&) {};
  // `want` is matched by kind for each row; `text` is compared only where it is given, since most
  // rows fix the kind of error and not its wording.
  struct Row {
    const char* name;
    EnvironmentInstance env;
    persistence::WorkspaceProject project;
    WorkspaceMaterializationSource source;
    base::Error want;
    std::string text;
  } rows[] = {
      {"blank project id", Env(), project([](auto& p) { p.id = "  "; }), source(none),
       ErrWorkspaceProjectRequired, ""},
      {"blank runner", env([](auto& e) { e.runner_id = ""; }), Project(), source(none),
       ErrRunnerNotReady, ""},
      {"blank account", env([](auto& e) { e.account_id = " "; }), Project(), source(none),
       ErrTargetSelectorIncomplete, ""},
      {"other workspace", Env(), project([](auto& p) { p.workspace_id = "ws_9"; }), source(none),
       ErrEnvironmentScopeMismatch,
       "execution environment scope mismatch: workspace_project workspace_id \"ws_9\" does not "
       "match "
       "environment workspace_id \"ws_1\""},
      {"other project", Env(), project([](auto& p) { p.id = "wp_9"; }), source(none),
       ErrEnvironmentScopeMismatch, ""},
      {"persisted credential", Env(), Project(),
       source([](auto& s) { s.persist_credentials = true; }), ErrPersistentGitCredentials, ""},
      {"existing path", Env(), Project(), source([](auto& s) { s.kind = "existing_path"; }),
       ErrArchiveMaterializationUnsupported, ""},
      {"local path clone", Env(), Project(), source([](auto& s) { s.repo_url = "/srv/repo"; }),
       ErrMaterializationSourceUnsupported, ""},
      {"option-like clone", Env(), Project(),
       source([](auto& s) { s.repo_url = "--upload-pack=x"; }), ErrMaterializationSourceUnsupported,
       ""},
      {"token in url", Env(), Project(),
       source([](auto& s) { s.repo_url = "https://u:p@git.example.com/o/r"; }),
       ErrMaterializationSourceUnsupported, ""},
      {"archive kind", Env(), Project(), source([](auto& s) { s.kind = "tarball"; }),
       ErrMaterializationSourceUnsupported, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The materializer shares this resolver by pointer, so the row's source has to be in place
    // before Materialize runs.
    resolver_->source = row.source;
    RecordingRecorder rec;
    auto r = Make(&rec).Materialize(f_.ctx, row.env, row.project, &runner_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), row.want)) << r.error().message();
    if (!row.text.empty()) {
      EXPECT_EQ(r.error().message(), row.text);
    }
    EXPECT_TRUE(rec.written.empty());
    // `reported_` is not cleared between rows, so a stray report fails its own row and the ones
    // after it.
    EXPECT_TRUE(reported_.empty());
  }
  // Checked once after the loop: the connection is shared by the rows, so one request from any of
  // them shows here.
  EXPECT_TRUE(conn_->calls.empty());
  // With no recorder and no runner the call must return an error rather than reach through a null
  // pointer.
  EXPECT_FALSE(Make(nullptr).Materialize(f_.ctx, Env(), Project(), nullptr));
}

TEST(MaterializationNamesTest, SafeNamesAndLeases) {
  // Replacement comes before trimming: " a/b c " turns into "-a-b-c-" and then "a-b-c". "é" is two
  // bytes in UTF-8, so between letters it gives "a--b", while alone it gives "--", which is
  // trimmed to nothing and becomes "project".
  struct Row {
    std::string in, want;
  } rows[] = {{"wsp_01ABC", "wsp_01ABC"},
              {" a/b c ", "a-b-c"},
              {"..--..", "project"},
              {"/..", "project"},
              {"é", "project"},
              {"-x.y-", "x.y"},
              {"", "project"},
              {"a\u00e9b", "a--b"}};
  for (const Row& r : rows) EXPECT_EQ(SafeMaterializationName(r.in), r.want) << r.in;
  // The scope lacks its project id. A lease is for one project, so none may be issued.
  EXPECT_FALSE(IssueMaterializationLease(
      {.account_id = "a", .workspace_id = "w", .environment_id = "e", .runner_id = "r"},
      TimePoint{}));
  auto now = std::chrono::system_clock::now();
  auto lease = IssueMaterializationLease({.account_id = "a",
                                          .workspace_id = "w",
                                          .workspace_project_id = "p",
                                          .environment_id = "e",
                                          .runner_id = "r"},
                                         now);
  ASSERT_TRUE(lease);
  // Both times derive from the one `now` passed in, so the difference is exact and needs no
  // tolerance.
  EXPECT_EQ(*lease->expires_at.time - *lease->issued_at.time, std::chrono::minutes(5));
}

// The default resolver asks the server's own git for a remote, never with a
// stored name that git would read as an option.
TEST(DefaultMaterializationSourceResolverTest, RemoteOfTheLocalCheckout) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's checkout.
  const fs::path dir = fs::temp_directory_path() / ("b68-resolver-" + std::to_string(::getpid()));
  // A directory left by an earlier run would already have its remotes, and "git remote add" fails
  // on an existing name.
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", dir.string()});
    auto r = base::RunCommand(base::Context::Background(), {.argv = args});
    // Inside a lambda a failed ASSERT returns from the lambda only: the test is marked failed but
    // goes on with the next command.
    ASSERT_TRUE(r && r->status.Success());
  };
  git({"init", "-q"});
  git({"remote", "add", "origin", "https://git.example.com/o/origin.git"});
  git({"remote", "add", "fork", "git@git.example.com:o/fork.git"});
  git({"remote", "add", "local", "/srv/plain"});
  // The rows separate two cases: a name with no such remote ("bootstrap", "missing") falls back to
  // origin, while a name that is unfit as a remote name, or a remote that is a local path, is
  // refused without trying origin.
  struct Row {
    std::string source;
    std::string want;  // "" : ErrArchiveMaterializationUnsupported
  } rows[] = {
      {"", "https://git.example.com/o/origin.git"},
      {"bootstrap", "https://git.example.com/o/origin.git"},
      {"fork", "git@git.example.com:o/fork.git"},
      {"missing", "https://git.example.com/o/origin.git"},
      {"local", ""},  // found, but a local path is no clone source
      {"--upload-pack=touch", ""},
      {"two words", ""},
  };
  DefaultMaterializationSourceResolver resolver;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    persistence::WorkspaceProject p{.id = "wp",
                                    .path = dir.string(),
                                    .kind = "git_repo",
                                    .source = row.source,
                                    .can_git = true};
    auto r = resolver.ResolveMaterializationSource(base::Context::Background(), p);
    if (row.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), ErrArchiveMaterializationUnsupported));
      // A refused row has no value, so the checks below must not read one.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->repo_url, row.want);
    EXPECT_EQ(r->kind, "git_clone");
  }
  // Here the path is itself a cloneable remote, so it is returned as it stands and no checkout is
  // involved.
  persistence::WorkspaceProject remote{
      .path = "https://git.example.com/x.git", .kind = "git_repo", .can_git = true};
  EXPECT_EQ(resolver.ResolveMaterializationSource(base::Context::Background(), remote)->repo_url,
            "https://git.example.com/x.git");
  // The same directory, with its origin remote still set up, is refused once the kind is "folder",
  // so the refusal comes from the kind and not from a missing remote.
  persistence::WorkspaceProject folder{.path = dir.string(), .kind = "folder", .can_git = true};
  EXPECT_FALSE(resolver.ResolveMaterializationSource(base::Context::Background(), folder));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::executionplane
