/*
 * Checks the git endpoints at two depths: the conversion and query functions get tables of inputs,
 * and whole routes run over a real SQLite store and real git working trees. The route tests share
 * a fixture whose handler reaches one runner connection through a local provider. That connection
 * answers chat summaries with the git service in process and passes other methods to its scripted
 * base. A test that wants access checks or no runner replaces the fixture's handler, and the
 * request helpers look the handler up at call time, so the change takes effect at once.
 */
#include "api/git/git_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/store/sqlite/sqlite_store.h"
#include "base/http/testing.h"
#include "base/json.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"
#include "resources/worktrees/testing.h"
#include "runnertool/gitops/service.h"
#include "storage/chat_git_activity_repository.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

namespace rp = runnerproto;
using json = nlohmann::json;

// not_found and git_failed pass the runner's text on, both path codes keep the route's fallback,
// and not_git_repo has a fixed text whatever the runner sent. Codes match case-sensitively, so
// NOT_FOUND gives 500 and not 404. An error of blanks and a newline counts as no text and yields
// the fallback.
TEST(GitOperationHTTPError, CodesToStatusesAndTexts) {
  struct Case {
    std::string code, error;
    int status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"not_found", "commit is unavailable in this repository", 404,
            "commit is unavailable in this repository"},
           {"invalid_path", "invalid git path", 400, "fallback"},
           {"path_required", "git repository root is required", 400, "fallback"},
           {"not_git_repo", "whatever the runner said", 409, "not a git repository"},
           {"git_failed", "fatal: bad object", 500, "fatal: bad object"},
           {"git_failed", "  \n", 500, "fallback"},
           {"capability_denied", "capability lease required", 500, "capability lease required"},
           {"", "", 500, "fallback"},
           {"NOT_FOUND", "x", 500, "x"},
       }) {
    // The rows share the two checks below, so this label is what tells which row failed.
    SCOPED_TRACE(c.code + "/" + c.error);
    auto [status, message] =
        gitOperationHTTPError({.ok = false, .error = c.error, .error_code = c.code}, "fallback");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(message, c.message);
  }
}

// Compares dumped text, not parsed values: ordered_json keeps insertion order, so these checks
// also fix the order of the keys.
TEST(GitStatusFromRunner, ListsAlwaysPresentAndCountsAlwaysWritten) {
  rp::GitStatusResponse reply{.is_repo = true, .files_changed = 1, .unique_files_changed = 1};
  reply.staged = std::vector<rp::GitFileEntry>{{.path = "a", .status = "A"}};
  EXPECT_EQ(gitStatusFromRunner(reply).dump(),
            R"({"is_repo":true,"files_changed":1,"unique_files_changed":1,"insertions":0,)"
            R"("deletions":0,"staged":[{"path":"a","status":"A","insertions":0,"deletions":0}],)"
            R"("unstaged":[],"untracked":[]})");
  // The branch key appears when the reply has a branch; the dumps from replies without one show no
  // such key.
  rp::GitStatusResponse branch{.is_repo = true, .branch = "main"};
  EXPECT_EQ(gitStatusFromRunner(branch)["branch"], "main");
  // A default reply still carries its zero counts and three empty arrays, so a client can walk the
  // lists without checking that they exist.
  EXPECT_EQ(gitStatusFromRunner(rp::GitStatusResponse{}).dump(),
            R"({"is_repo":false,"files_changed":0,"unique_files_changed":0,"insertions":0,)"
            R"("deletions":0,"staged":[],"unstaged":[],"untracked":[]})");
  // A status the runner cut to one message says so after its lists.
  rp::GitStatusResponse cut{
      .is_repo = true,
      .files_changed = 200000,
      .unique_files_changed = 200000,
      .untracked = std::vector<rp::GitFileEntry>{{.path = "a", .status = "?"}},
      .truncated = true};
  // Counts are taken from the reply and not from the list sizes: 200000 files are reported beside
  // a single listed entry.
  EXPECT_EQ(gitStatusFromRunner(cut).dump(),
            R"({"is_repo":true,"files_changed":200000,"unique_files_changed":200000,)"
            R"("insertions":0,"deletions":0,"staged":[],"unstaged":[],)"
            R"("untracked":[{"path":"a","status":"?","insertions":0,"deletions":0}],)"
            R"("truncated":true})");
}

// A limit above 100 is cut to 100, but zero or less is an error. Spaces around a number and a
// leading plus are accepted, an empty all counts as absent, and the first of two all values wins.
// The cursor bound depends on the limit: with 20, the cursor ending in 786 plus 20 plus 1 is
// exactly the int64 maximum ending in 807, so 787 is refused, yet it passes with limit=1.
TEST(ParseGitHistoryQuery, FlagsLimitsAndCursors) {
  struct Case {
    std::string query;
    std::string error;  // empty: accepted
    // These expected values equal the parser's defaults, so a row that leaves them out also checks
    // that the default was kept.
    bool all = false;
    int64_t limit = 20, cursor = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"all=true&limit=5&cursor=10", "", true, 5, 10},
           {"all=false", ""},
           {"all=", ""},
           {"all=TRUE", "all must be true or false"},
           {"all=1", "all must be true or false"},
           {"all=true&all=bogus", "", true},
           {"limit=0", "limit must be greater than zero"},
           {"limit=-4", "limit must be greater than zero"},
           {"limit=500", "", false, 100},
           {"limit=abc", "limit must be an integer"},
           {"limit=%2012%20", "", false, 12},
           {"limit=%2B7", "", false, 7},
           {"limit=1.5", "limit must be an integer"},
           {"limit=99999999999999999999", "limit must be an integer"},
           {"cursor=-1", "cursor must be greater than or equal to zero"},
           {"cursor=x", "cursor must be an integer"},
           {"cursor=9223372036854775786", "", false, 20, 9223372036854775786},
           {"cursor=9223372036854775787", "cursor is too large"},
           {"cursor=9223372036854775787&limit=1", "", false, 1, 9223372036854775787},
           {"cursor=9223372036854775807", "cursor is too large"},
       }) {
    SCOPED_TRACE(c.query);
    http::Request r;
    // The query goes in still percent-encoded, so decoding %20 and %2B is part of what the rows
    // check.
    r.raw_query = c.query;
    auto q = parseGitHistoryQuery(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().message(), c.error);
      // A refused query holds no value, so the checks below must not dereference it.
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->all, c.all);
    EXPECT_EQ(q->limit, c.limit);
    EXPECT_EQ(q->cursor, c.cursor);
  }
}

// The commit sets its two ids and nothing else, so the other lists, strings and counts in the dump
// show how unset fields are written.
TEST(GitHistoryFromRunner, EveryListIsAnArray) {
  rp::GitHistoryResponse reply{.is_repo = true};
  reply.commits = std::vector<rp::GitHistoryCommit>{{.oid = "a", .short_oid = "a"}};
  EXPECT_EQ(gitHistoryFromRunner(reply).dump(),
            R"({"is_repo":true,"commits":[{"oid":"a","short_oid":"a","parent_oids":[],"lane":0,)"
            R"("parents":[],"input_swimlanes":[],"output_swimlanes":[],"summary":"",)"
            R"("author_name":"","author_email":"","authored_at":"","refs":[],"files_changed":0,)"
            R"("insertions":0,"deletions":0}],"has_more":false})");
}

// A runner connection that answers "git/chat-summaries" with the real git
// service, through the wire records both ways.
class GitServiceConn : public execprovider::testing::ScriptedConn {
 public:
  // Params are decoded into the request record and the answer is encoded again, so a field lost in
  // either conversion shows up in the tests. Methods other than chat summaries go to the scripted
  // base.
  base::Result<execprovider::Json> Call(const base::Context& ctx, std::string_view method,
                                        const execprovider::Json& params) override {
    if (method != rp::kMethodGitChatSummaries) return ScriptedConn::Call(ctx, method, params);
    {
      // The inner block releases the lock before the git work starts, so the lock covers just the
      // recording.
      std::lock_guard l(mu);
      // Recorded before decoding, so a call whose params fail to decode is still counted.
      calls.push_back({std::string(method), params});
    }
    VM_ASSIGN_OR_RETURN(auto req, rp::FromJSON<rp::GitChatSummariesRequest>(params));
    return rp::ToJSON<rp::GitChatSummariesResponse, execprovider::Json>(
        svc.ChatSummaries(ctx, req).value());
  }
  gitops::Service svc = gitops::New();
};

class ChatSummariesTest : public worktrees::testing::GitFixture {
 protected:
  void SetUp() override {
    // Runs first because Repo, used further down, comes from the base fixture.
    GitFixture::SetUp();
    auto s = NewSQLiteStore(tdb_.path());
    // A fatal failure here ends SetUp and skips the test body, but TearDown still runs, with
    // store_ null.
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::shared_ptr<SQLiteStore>(std::move(*s));
    // db() dereferences store_, so seeding has to wait until the store is assigned.
    scope_ = storage::testing::SeedRuntimeScope(db(), "a");
    repo_ = Repo("app");
    // The session's worktree and the project's path both point at the real repository, so either
    // one leads to a tree that git can read.
    Exec("UPDATE sessions SET worktree_path = ? WHERE id = ?", {repo_, scope_.session_id});
    Exec("UPDATE workspace_projects SET path = ? WHERE id = ?", {repo_, scope_.project_id});
    conn_ = std::make_shared<GitServiceConn>();
    // The lambda ignores the name it is asked for and hands out the one shared connection, so the
    // calls can be read back from conn_. The return type is spelled out because a bare shared
    // pointer to the derived class would not match the provider's signature.
    provider_ = std::make_shared<execprovider::Local>(
        [conn =
             conn_](std::string_view) -> base::Result<std::shared_ptr<execprovider::RunnerConn>> {
          return conn;
        });
    // project_stored is a raw pointer into the same store object, so the store has to outlive the
    // handler's use of it. Access checks are off here; the batch test turns them on with a second
    // handler.
    handler_ = NewGitHandler({.store = store_,
                              .project_stored = store_.get(),
                              .environment_provider = provider_,
                              .skip_access_checks = true});
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
    GitFixture::TearDown();
  }
  storage::ConnectionPool& db() { return *store_->Database().db(); }
  void Exec(std::string_view sql, std::initializer_list<storage::Param> params = {}) {
    storage::testing::MustExec(db(), sql, params);
  }
  // A chat in a session of its own with the given worktree path and project.
  std::string ChatInSession(const std::string& tag, const std::string& worktree,
                            std::optional<std::string> project) {
    // Both ids follow from the tag, so "quiet" gives sess_quiet and chat_quiet, and expected
    // answers can name them literally.
    const std::string session = "sess_" + tag;
    // An absent project is bound as SQL NULL. Both branches are wrapped in Param because the
    // conditional needs one common type.
    Exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
        "workspace_project_id, worktree_path, session_kind) VALUES (?, ?, 's', "
        "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z', ?, ?, 'linked_worktree')",
        {session, scope_.workspace_id, project ? storage::Param(*project) : storage::Param(nullptr),
         worktree});
    Exec(
        "INSERT INTO chats (id, session_id, name, created_at, updated_at) VALUES (?, ?, 'c', "
        "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {"chat_" + tag, session});
    return "chat_" + tag;
  }
  struct Reply {
    int status;
    std::string body;
    // The answer's "error" text, read through the guarded parser; "" when
    // the body holds none.
    std::string Error() const {
      auto j = base::ParseJSON(body);
      // The order matters: the key lookup needs an object, and get would throw on a value that is
      // not a string.
      if (!j || !j->is_object() || !j->contains("error") || !(*j)["error"].is_string()) return "";
      return (*j)["error"].get<std::string>();
    }
  };
  // Calls the endpoint directly with no router, so path values are set by hand. An empty oid is
  // left unset, while one of blanks is passed on.
  Reply Route(const std::string& name, const std::string& query, const std::string& body = "",
              const std::string& oid = "") {
    http::Request r;
    r.body = body;
    r.raw_query = query;
    r.context = ctx_;
    r.SetPathValue("id", scope_.workspace_id);
    if (!oid.empty()) r.SetPathValue("oid", oid);
    http::RecordingResponseWriter w;
    // at throws on an unknown name, where operator[] would quietly insert an empty handler.
    handler_->Handlers().at(name)(w, r);
    return {w.status(), w.body()};
  }
  // Sets no workspace path value, since this route takes its chats from the body.
  Reply Post(const std::string& body) {
    http::Request r;
    r.method = "POST";
    r.body = body;
    r.context = ctx_;
    http::RecordingResponseWriter w;
    handler_->Handlers().at("GetChatGitSummaries")(w, r);
    return {w.status(), w.body()};
  }

  // Members are destroyed in reverse order, so the database file outlives the store, and the store
  // outlives the handler.
  storage::testing::TempDatabase tdb_;
  std::shared_ptr<SQLiteStore> store_;
  storage::testing::RuntimeScope scope_;
  std::string repo_;
  std::shared_ptr<GitServiceConn> conn_;
  std::shared_ptr<execprovider::Local> provider_;
  std::shared_ptr<GitHandler> handler_;
};

// Seven requested ids give five answers in first-seen order: the padded id is trimmed and merges
// with its repeat, and the empty one is dropped.
TEST_F(ChatSummariesTest, BatchThroughTheRunnerWithPlaceholdersAndFailures) {
  Exec(
      "INSERT INTO messages (id, chat_id, role, content, timestamp) VALUES "
      "('m1', ?, 'assistant', 'x', '2025-03-01T10:00:00Z')",
      {scope_.chat_id});
  // b.cc leaves its counts unset. The chat still totals 2 files, 3 insertions and 1 deletion, with
  // line metrics available.
  ASSERT_TRUE(store_->ChatGitActivityRepository()->ReplaceForMessage(
      ctx_, "m1", scope_.chat_id,
      {{.path = "a.cc", .insertions = 3, .deletions = 1}, {.path = "b.cc"}}));
  const std::string quiet = ChatInSession("quiet", repo_, scope_.project_id);
  // Without a worktree path the chat gets a placeholder and no runner call, as does the unknown
  // chat.
  const std::string no_tree = ChatInSession("notree", "", scope_.project_id);
  // This folder resolves, so the runner is asked, and it is the runner that answers that it is no
  // repository.
  const std::string plain = ChatInSession("plain", Dir("plain"), scope_.project_id);

  auto ok = Post(json{
      {"chat_ids",
       {" " + scope_.chat_id, quiet, scope_.chat_id, "", no_tree, "chat_missing",
        plain}}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body), json::parse(R"([
    {"chat_id":"chat_a","is_repo":true,"files_changed":2,"insertions":3,"deletions":1,"line_metrics_available":true},
    {"chat_id":"chat_quiet","is_repo":true,"files_changed":0,"insertions":0,"deletions":0,"line_metrics_available":false},
    {"chat_id":"chat_notree","is_repo":false,"files_changed":0,"insertions":0,"deletions":0,"line_metrics_available":false},
    {"chat_id":"chat_missing","is_repo":false,"files_changed":0,"insertions":0,"deletions":0,"line_metrics_available":false},
    {"chat_id":"chat_plain","is_repo":false,"files_changed":0,"insertions":0,"deletions":0,"line_metrics_available":false}])"));
  // One runner call per resolvable chat, carrying the chat's recorded rows.
  ASSERT_EQ(conn_->calls.size(), 3u);
  // Unset counts are left out of the params and not sent as zero.
  EXPECT_EQ(conn_->calls[0].params["items"][0]["activity"].dump(),
            R"([{"path":"a.cc","insertions":3,"deletions":1},{"path":"b.cc"}])");
  EXPECT_EQ(conn_->calls[0].params["items"][0]["project"]["workdir_hint"], repo_);

  // A session without a project fails the whole batch.
  const std::string orphan = ChatInSession("orphan", repo_, std::nullopt);
  auto failed = Post(json{{"chat_ids", {scope_.chat_id, orphan}}}.dump());
  EXPECT_EQ(failed.status, 500);
  // rfind with position 0 is a prefix test: it gives 0 when the body's error starts with this
  // text, whatever follows.
  EXPECT_EQ(json::parse(failed.body)["error"].get<std::string>().rfind(
                "session workspace_project_id is required for project context", 0),
            0u)
      << failed.body;

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  std::vector<std::string> many, too_many;
  // 150 ids but 100 distinct ones, as i % 100 repeats the first 50. They pass because the limit
  // applies after repeats are merged; the 101 distinct ids below do not.
  for (int i = 0; i < 150; ++i) many.push_back("chat_x" + std::to_string(i % 100));
  for (int i = 0; i < 101; ++i) too_many.push_back("chat_y" + std::to_string(i));
  // Blank ids are dropped before the emptiness check, so a list of blanks gets the same message as
  // an empty list.
  for (const Case& c : std::vector<Case>{
           {"", 400, "invalid request body"},
           {"[1]", 400, "invalid request body"},
           {R"({"chat_ids":"chat_a"})", 400, "invalid request body"},
           {R"({"chat_ids":[]})", 400, "at least one chat id is required"},
           {R"({})", 400, "at least one chat id is required"},
           {R"({"chat_ids":["  ",""]})", 400, "at least one chat id is required"},
           {json{{"chat_ids", too_many}}.dump(), 400, "too many chat ids requested"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto got = Post(c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(json::parse(got.body, nullptr, false).value("error", ""), c.error);
  }
  auto hundred = Post(json{{"chat_ids", many}}.dump());
  ASSERT_EQ(hundred.status, 200);
  // None of these chats exist, yet each distinct id still gets its placeholder.
  EXPECT_EQ(json::parse(hundred.body).size(), 100u);

  // With the access checks on, a caller the store does not know is refused
  // before any runner is asked about any chat.
  handler_ = NewGitHandler(
      {.store = store_, .project_stored = store_.get(), .environment_provider = provider_});
  // Earlier requests have already recorded calls, so the check compares against this count and not
  // against zero.
  const size_t before = conn_->calls.size();
  auto refused = Post(json{{"chat_ids", {scope_.chat_id, quiet}}}.dump());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(conn_->calls.size(), before);
}

// A path the runner refuses with its reason is answered 400 with that
// reason; one refused without a reason keeps the route's own text.
TEST_F(ChatSummariesTest, StagePathRefusalsOfTheRunnerSayWhy) {
  // Each use overwrites the scripted stage reply, so it governs the route calls that follow until
  // the next one.
  auto refuse = [&](std::string error) {
    rp::GitStageResponse reply;
    reply.git_status_response.operation_result = {
        .ok = false, .error = std::move(error), .error_code = "invalid_path"};
    std::lock_guard l(conn_->mu);
    conn_->replies[std::string(rp::kMethodGitStage)] =
        rp::ToJSON<rp::GitStageResponse, execprovider::Json>(reply);
  };
  const std::string body =
      json{{"session_id", scope_.session_id}, {"paths", {"link/a.txt"}}, {"stage", true}}.dump();
  refuse("invalid git path: \"link/a.txt\" is beyond a symbolic link");
  auto linked = Route("StageGitFiles", "", body);
  EXPECT_EQ(linked.status, 400) << linked.body;
  // On the runner road the reason follows the route's own text and a colon.
  EXPECT_EQ(linked.Error(),
            "failed to stage git files: invalid git path: \"link/a.txt\" is beyond a symbolic "
            "link");
  // A single space counts as no reason, so no colon is left dangling after the route's text.
  refuse(" ");
  auto bare = Route("StageGitFiles", "", body);
  EXPECT_EQ(bare.status, 400) << bare.body;
  EXPECT_EQ(bare.Error(), "failed to stage git files");
}

// The road without a runner runs the same shared git code in the server.
TEST_F(ChatSummariesTest, RoutesWithoutARunnerUseTheSharedGitCode) {
  handler_ =
      NewGitHandler({.store = store_, .project_stored = store_.get(), .skip_access_checks = true});
  Exec("UPDATE workspace_projects SET kind = 'git_repo', can_git = 1 WHERE id = ?",
       {scope_.project_id});
  // README is already tracked, and this content adds one line to it, which the status check below
  // counts.
  Write("app/README", "hello\nagain\n");
  // An untracked file is listed apart, so unstaged[0] is still README.
  Write("app/new.txt", "n\n");
  const std::string q = "session_id=" + scope_.session_id;
  auto st = Route("GetGitStatus", q);
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(json::parse(st.body)["unstaged"][0]["insertions"], 1) << st.body;
  auto staged =
      Route("StageGitFiles", "",
            json{{"session_id", scope_.session_id}, {"paths", {"README"}}, {"stage", true}}.dump());
  ASSERT_EQ(staged.status, 200) << staged.body;
  EXPECT_EQ(json::parse(staged.body)["staged"][0]["path"], "README");
  // A file through a linked folder is the caller's path to fix.
  Write("app/real/a.txt", "a\n");
  // The relative target is resolved from the link's own folder, so link leads to app/real.
  std::filesystem::create_directory_symlink("real", std::filesystem::path(repo_) / "link");
  auto linked = Route(
      "StageGitFiles", "",
      json{{"session_id", scope_.session_id}, {"paths", {"link/a.txt"}}, {"stage", true}}.dump());
  EXPECT_EQ(linked.status, 400) << linked.body;
  // Without a runner the reason stands alone, with no route text in front.
  EXPECT_EQ(linked.Error(), "invalid git path: \"link/a.txt\" is beyond a symbolic link");
  auto history = Route("GetGitHistory", q + "&limit=1");
  ASSERT_EQ(history.status, 200) << history.body;
  const std::string oid = json::parse(history.body)["commits"][0]["oid"];
  auto files = Route("GetGitHistoryCommitFiles", q, "", oid);
  ASSERT_EQ(files.status, 200) << files.body;
  EXPECT_EQ(json::parse(files.body)["files"][0]["path"], "README");
  // A seven-character prefix is refused even though git itself could resolve it.
  auto bad = Route("GetGitHistoryCommitFiles", q, "", oid.substr(0, 7));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["error"],
            "a full commit object id and repository-relative file path are required");
  // Relies on the staging above: the staged side holds both lines of README.
  auto diff = Route("GetGitFileDiff", q + "&path=README&staged=true");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(json::parse(diff.body)["new_text"], "hello\nagain\n");
  auto climbing = Route("GetGitFileDiff", q + "&path=../../etc/passwd");
  EXPECT_EQ(climbing.status, 400);
  // Blanks count as a missing id, which has a different message from a shortened one.
  auto spaces = Route("GetGitHistoryCommitFiles", q, "", "   ");
  EXPECT_EQ(spaces.status, 400);
  EXPECT_EQ(json::parse(spaces.body)["error"], "commit oid is required");
}

}  // namespace
}  // namespace velmora::api
