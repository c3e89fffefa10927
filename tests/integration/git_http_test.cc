// The git panel through `velmora api` and its real runner child: a workspace
// bootstrapped from a real repository with one modified, one staged and one
// untracked file shows the three lists with line counts, and staging moves
// the modified file. The server's home carries a hostile ~/.gitconfig and a
// German locale, which must change nothing we parse.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Answer = testing::ApiServer::Answer;

// Runs each test against a server of its own. SetUp gathers the environment, starts the server
// with a prepared home and signs in; a test then builds a repository below home_ with Write and
// Git, registers it as a workspace with a session, and talks to the git routes through Call. The
// repository is built with git directly, so a test can compare what the routes answer with a state
// it made itself.
class GitPanelTest : public ::testing::Test {
 protected:
  // What the server inherits beside the fixture's own settings.
  virtual std::vector<std::string> InheritedEnv() { return {}; }

  // The asserts are fatal: when the start or the sign-in fails, gtest skips the test body but
  // still runs TearDown. InheritedEnv is called before the server starts, so an override can't use
  // server_ or home_ yet.
  void SetUp() override {
    std::vector<std::string> env = {"GIT_CONFIG_NOSYSTEM=1", "LANG=C.UTF-8", "LANGUAGE=de",
                                    "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z",
                                    "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z"};
    // InheritedEnv returns by value and the temporary lives as long as the loop, so its strings
    // can be moved out. They go after the fixture's own settings.
    for (std::string& e : InheritedEnv()) env.push_back(std::move(e));
    ASSERT_TRUE(server_.Start(
        "velmora-git",
        {.env = env, .prepare = [](const fs::path& home) {
           // Coloured output would put escape sequences into git's text, and showSignature adds
           // signature lines to a log. The [user] section is needed by the tests themselves: Git()
           // runs with this HOME, and a commit without a name and email fails.
           std::ofstream(home / ".gitconfig")
               << "[color]\n\tui = always\n[core]\n\tquotePath = false\n[log]\n\tshowSignature = "
                  "true\n[user]\n\tname = t\n\temail = t@example.test\n";
         }}));
    ASSERT_TRUE(server_.SignIn());
    home_ = server_.home();
  }
  void TearDown() override { server_.Stop(); }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return server_.Call(method, path, body);
  }

  // The asserts in here return from this helper alone. A failed git command marks the test as
  // failed, but the test goes on with its next line, so look at the first failure reported.
  void Git(const fs::path& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The fixed dates make the commit time predictable: the history test expects exactly
    // 2024-01-02T03:04:05+00:00. What InheritedEnv returns is not in this list; it is meant for
    // the server.
    auto r = base::RunCommand(
        base::Context::Background(),
        {.argv = argv,
         .cwd = dir.string(),
         .env = std::vector<std::string>{
             "HOME=" + home_.string(), "PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
             "GIT_AUTHOR_DATE=2024-01-02T03:04:05Z", "GIT_COMMITTER_DATE=2024-01-02T03:04:05Z"}});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->status.Success()) << r->out << r->err;
  }
  // Replaces the content of an existing file and adds no newline of its own. The stream is a
  // temporary, closed at the end of its statement, so the bytes are written out before a following
  // git command or request reads the file.
  void Write(const fs::path& p, const std::string& body) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }

  // A workspace and a session on `repo`; gives the git routes' base path.
  std::string Bootstrap(const fs::path& repo, std::string& sid) {
    Answer ws = Call("POST", "/api/workspaces/bootstrap", json{{"path", repo}}.dump());
    // A function that returns a value can't use ASSERT_*, so failures are recorded here and an
    // empty path tells the caller to stop. That covers the workspace only: after a refused session
    // the path is still returned, and sid may be empty.
    EXPECT_EQ(ws.status, 200) << ws.body.dump();
    if (ws.status != 200) return "";
    const std::string ws_id = ws.body["id"];
    Answer session = Call("POST", "/api/sessions",
                          json{{"workspace_id", ws_id},
                               {"workspace_project_id", ws.body["workspace_projects"][0]["id"]}}
                              .dump());
    EXPECT_TRUE(session.status == 200 || session.status == 201) << session.body.dump();
    sid = session.body.value("id", "");
    return "/api/workspaces/" + ws_id + "/git/";
  }

  // Percent-encodes a query value byte by byte: ":(top)" becomes "%3A%28top%29". The slash is
  // encoded too, so this does not suit a whole URL path. The bytes must be unsigned, since isalnum
  // is undefined for negative values, which the bytes of UTF-8 letters can be where char is
  // signed.
  static std::string Escape(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  // Keeps the order of the list, so comparing the result with a vector checks the order and the
  // absence of extra entries as well as the names.
  static std::vector<std::string> Paths(const json& list) {
    std::vector<std::string> out;
    for (const json& e : list) out.push_back(e["path"]);
    return out;
  }

  testing::ApiServer server_;
  fs::path home_;
};

TEST_F(GitPanelTest, StatusAndStagingThroughTheRunner) {
  const fs::path repo = home_ / "projects" / "app";
  fs::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  Write(repo / "mod.txt", "a\nb\n");
  // A space and a non-ASCII letter in one name: git may quote and escape such a name in its plain
  // output, while the answers must carry it unchanged.
  Write(repo / "staged é.txt", "s\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "init"});
  Write(repo / "mod.txt", "a\nb\nc\n");
  Write(repo / "staged é.txt", "s\nt\nu\n");
  // Adding just this file after both were edited leaves the change to mod.txt in the worktree,
  // which gives one entry for the staged list and one for the unstaged list.
  Git(repo, {"add", "staged é.txt"});
  // The last line has no newline and still counts, so this file adds 2 insertions. With 1 from
  // mod.txt and 2 from the staged file the total is 5.
  Write(repo / "new.txt", "n1\nn2");

  Answer ws = Call("POST", "/api/workspaces/bootstrap", json{{"path", repo}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.body.dump();
  const std::string ws_id = ws.body["id"];
  const std::string project_id = ws.body["workspace_projects"][0]["id"];
  Answer session = Call("POST", "/api/sessions",
                        json{{"workspace_id", ws_id}, {"workspace_project_id", project_id}}.dump());
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.body.dump();
  const std::string sid = session.body["id"];
  const std::string base = "/api/workspaces/" + ws_id + "/git/";

  Answer st = Call("GET", base + "status?session_id=" + sid);
  ASSERT_EQ(st.status, 200) << st.body.dump();
  // Byte for byte: a status that fits one message carries nothing new.
  EXPECT_EQ(st.raw.substr(st.raw.find("\r\n\r\n") + 4),
            R"({"is_repo":true,"branch":"main","files_changed":3,"unique_files_changed":3,)"
            R"("insertions":5,"deletions":0,)"
            R"("staged":[{"path":"staged é.txt","status":"M","insertions":2,"deletions":0}],)"
            R"("unstaged":[{"path":"mod.txt","status":"M","insertions":1,"deletions":0}],)"
            R"("untracked":[{"path":"new.txt","status":"?","insertions":2,"deletions":0}]})"
            "\n");

  // Both spellings must come down to mod.txt: a path that matches no file is answered with 404, as
  // the end of this test shows. The staged list then holds 2 entries, not 3, so the duplicate does
  // no harm.
  Answer staged =
      Call("POST", base + "stage",
           json{{"session_id", sid}, {"paths", {"./mod.txt", " mod.txt"}}, {"stage", true}}.dump());
  ASSERT_EQ(staged.status, 200) << staged.body.dump();
  EXPECT_EQ(staged.body["staged"].size(), 2u) << staged.body.dump();
  EXPECT_EQ(staged.body["staged"][0]["path"], "mod.txt");
  EXPECT_TRUE(staged.body["unstaged"].empty());

  // Without a "stage" field the request unstages. This also puts the index back to the committed
  // mod.txt, which the diff checks further down build on.
  Answer unstaged =
      Call("POST", base + "stage", json{{"session_id", sid}, {"paths", {"mod.txt"}}}.dump());
  ASSERT_EQ(unstaged.status, 200) << unstaged.body.dump();
  EXPECT_EQ(unstaged.body["unstaged"].size(), 1u);

  // Refusals, each before the runner does anything.
  struct Case {
    std::string method, path, body;
    int status;
    // Left empty where the status alone is checked.
    std::string error;
  };
  // An empty body counts as malformed, while a well-formed one without paths gets its own message.
  // A session_id of blanks is treated as missing, both in the body and as %20 in the query.
  for (const Case& c : std::vector<Case>{
           {"POST", base + "stage", json{{"session_id", sid}, {"paths", {"../x"}}}.dump(), 400,
            "invalid git path"},
           {"POST", base + "stage", json{{"session_id", sid}, {"paths", {"/etc/passwd"}}}.dump(),
            400, "invalid git path"},
           {"POST", base + "stage", json{{"session_id", sid}}.dump(), 400,
            "at least one path is required"},
           {"POST", base + "stage", "", 400, "invalid request body"},
           {"POST", base + "stage", "{\"paths\":7}", 400, "invalid request body"},
           {"POST", base + "stage", json{{"session_id", "  "}, {"paths", {"a"}}}.dump(), 400,
            "session_id is required"},
           {"GET", base + "status?session_id=%20", "", 400, "session_id is required"},
           {"GET", "/api/workspaces/nope/git/status?session_id=" + sid, "", 404, ""},
       }) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(a.body.value("error", ""), c.error);
    }
  }
  // History through the runner: the commit with its lane, refs and counts.
  Answer history = Call("GET", base + "history?session_id=" + sid + "&limit=5");
  ASSERT_EQ(history.status, 200) << history.body.dump();
  ASSERT_EQ(history.body["commits"].size(), 1u);
  // A reference into history.body, so history has to outlive its use.
  const json& commit = history.body["commits"][0];
  EXPECT_EQ(commit["summary"], "init");
  EXPECT_EQ(commit["lane"], 0);
  EXPECT_EQ(commit["parents"], json::array());
  EXPECT_EQ(commit["refs"], json::parse(R"([{"name":"main","kind":"local"}])"));
  // The root commit is counted against an empty tree: two lines of mod.txt and one of the other
  // file make 3 insertions. Later edits in the worktree and the index don't enter into it.
  EXPECT_EQ(commit["files_changed"], 2);
  EXPECT_EQ(commit["insertions"], 3);
  EXPECT_EQ(commit["authored_at"], "2024-01-02T03:04:05+00:00");
  EXPECT_EQ(history.body["has_more"], false);
  EXPECT_FALSE(history.body.contains("next_cursor"));
  const std::string oid = commit["oid"];
  Answer files = Call("GET", base + "history/" + oid + "/files?session_id=" + sid);
  ASSERT_EQ(files.status, 200) << files.body.dump();
  EXPECT_EQ(files.body,
            json::parse(R"({"message":"init\n","parent_oids":[],"is_repo":true,"oid":")" + oid +
                        R"(","files":[
      {"line_metrics_available":true,"path":"mod.txt","status":"A","insertions":2,"deletions":0},
      {"line_metrics_available":true,"path":"staged é.txt","status":"A","insertions":1,"deletions":0}]})"));
  // Git itself would accept an abbreviated id of eight digits; the route wants the full one and
  // answers 400 before looking for a commit.
  Answer short_oid = Call("GET", base + "history/" + oid.substr(0, 8) + "/files?session_id=" + sid);
  EXPECT_EQ(short_oid.status, 400);
  EXPECT_EQ(short_oid.body.value("error", ""), "commit oid must be a full git object id");
  // Forty times "a" is a well-formed SHA-1 id, so it passes the format check and fails at the
  // lookup: 404 where the short id gets 400.
  Answer missing_commit =
      Call("GET", base + "history/" + std::string(40, 'a') + "/files?session_id=" + sid);
  EXPECT_EQ(missing_commit.status, 404);
  EXPECT_EQ(missing_commit.body.value("error", ""), "commit is unavailable in this repository");

  // mod.txt was unstaged above, so the index and the commit both hold "a\nb\n" and the third line
  // exists in the worktree alone.
  Answer diff = Call("GET", base + "diff?session_id=" + sid + "&path=mod.txt");
  ASSERT_EQ(diff.status, 200) << diff.body.dump();
  EXPECT_EQ(diff.body, json::parse(R"({"path":"mod.txt","old_text":"a\nb\n","new_text":"a\nb\nc\n",
      "is_binary":false})"));
  // The query spells the name in UTF-8 bytes: %20 is the space and %C3%A9 the é.
  Answer staged_diff =
      Call("GET", base + "diff?session_id=" + sid + "&path=staged%20%C3%A9.txt&staged=true");
  ASSERT_EQ(staged_diff.status, 200) << staged_diff.body.dump();
  EXPECT_EQ(staged_diff.body["new_text"], "s\nt\nu\n");
  // The commit added the file, so the old side is empty. The new side is the committed text,
  // without the line that the worktree has gained since.
  Answer historical =
      Call("GET", base + "history/" + oid + "/diff?session_id=" + sid + "&path=mod.txt");
  ASSERT_EQ(historical.status, 200) << historical.body.dump();
  EXPECT_EQ(historical.body["old_text"], "");
  EXPECT_EQ(historical.body["new_text"], "a\nb\n");
  // new.txt exists in the worktree but was not part of the commit, so its current content must not
  // be given as history.
  Answer unchanged =
      Call("GET", base + "history/" + oid + "/diff?session_id=" + sid + "&path=new.txt");
  EXPECT_EQ(unchanged.status, 404);
  EXPECT_EQ(unchanged.body.value("error", ""), "file was not changed by this commit");
  Answer climbing = Call("GET", base + "diff?session_id=" + sid + "&path=../../etc/passwd");
  EXPECT_EQ(climbing.status, 400);
  EXPECT_EQ(climbing.body.value("error", ""), "failed to read git diff");
  Answer no_path = Call("GET", base + "diff?session_id=" + sid);
  EXPECT_EQ(no_path.body.value("error", ""), "path query parameter is required");

  Answer bad_limit = Call("GET", base + "history?session_id=" + sid + "&limit=0");
  EXPECT_EQ(bad_limit.status, 400);
  EXPECT_EQ(bad_limit.body.value("error", ""), "limit must be greater than zero");

  // The file the client asked to stage does not exist: the client's mistake,
  // named, not git's text.
  Answer missing = Call("POST", base + "stage",
                        json{{"session_id", sid}, {"paths", {"nope.txt"}}, {"stage", true}}.dump());
  EXPECT_EQ(missing.status, 404) << missing.body.dump();
  EXPECT_EQ(missing.body.value("error", ""),
            "path matches no file in the repository: \"nope.txt\"");
}

// A tree with more untracked files than one runner message carries, as an
// un-ignored node_modules makes (here paths that escape to six bytes a
// character fill its 32 MiB with 1,800 files): status and stage answer 200
// with the leading entries, the counts of the whole tree and "truncated".
TEST_F(GitPanelTest, AStatusLargerThanOneRunnerMessageIsCut) {
  const fs::path repo = home_ / "projects" / "big";
  fs::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  Write(repo / "mod.txt", "a\n");
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "init"});
  Write(repo / "mod.txt", "a\nb\n");
  // A path holds 12 * 250 + 240 = 3,240 "<" characters, about 19,450 bytes once escaped. 1,800 of
  // them make some 35 million bytes, above the 33,554,432 of 32 MiB. The parts stay under the
  // usual limits of 255 bytes for a name and 4,096 for a path, so longer names are no way to save
  // files.
  fs::path deep = repo;
  for (int i = 0; i < 12; ++i) deep /= std::string(250, '<');
  const int files = 1800;
  for (int i = 0; i < files; ++i) Write(deep / (std::string(240, '<') + std::to_string(i)), "x\n");
  std::string sid;
  const std::string base = Bootstrap(repo, sid);
  ASSERT_FALSE(base.empty());

  // Each answer is made whole before its first byte goes out: a sanitizer
  // build beside other tests takes longer than a normal call waits.
  const auto patience = std::chrono::seconds(static_cast<int>(base::testing::Scaled(30)));
  Answer st = server_.CallWithin(patience, "GET", base + "status?session_id=" + sid);
  Answer staged =
      server_.CallWithin(patience, "POST", base + "stage",
                         json{{"session_id", sid}, {"paths", {"mod.txt"}}, {"stage", true}}.dump());
  // Each untracked file has one line and mod.txt gained one, so files and insertions both come to
  // 1,801. Some 1,700 entries fit into a message at most, hence a list that is longer than 1,000
  // and shorter than 1,800.
  for (const Answer* a : {&st, &staged}) {
    ASSERT_EQ(a->status, 200) << a->error().substr(0, 300);
    EXPECT_EQ(a->body.value("truncated", false), true);
    EXPECT_EQ(a->body["files_changed"], files + 1);
    EXPECT_EQ(a->body["unique_files_changed"], files + 1);
    EXPECT_EQ(a->body["insertions"], files + 1);
    EXPECT_GT(a->body["untracked"].size(), 1000u);
    EXPECT_LT(a->body["untracked"].size(), static_cast<size_t>(files));
  }
  // The cut falls on the untracked list; the tracked change must still be there, and must move
  // from one list to the other when staged.
  EXPECT_EQ(Paths(st.body["unstaged"]), std::vector<std::string>{"mod.txt"});
  EXPECT_EQ(Paths(staged.body["staged"]), std::vector<std::string>{"mod.txt"});
}

// A tracked file replaced by a named pipe nobody writes (what a command or a
// terminal in the worktree can leave): the diff shows the old text, the file
// routes refuse it as they refuse a directory, and the panel's status still
// answers. A blocking open would hold each request until the read timeout.
TEST_F(GitPanelTest, NamedPipeInPlaceOfATrackedFileAnswersAtOnce) {
  const fs::path repo = home_ / "projects" / "piped";
  fs::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  Write(repo / "pipe.txt", "old\n");
  std::string lines;
  // Comes to about 299,000 bytes, enough to pass the size limit for showing both texts in a diff.
  for (int i = 0; i < 6000; ++i) lines += "line " + std::to_string(i) + std::string(40, '.') + "\n";
  Write(repo / "big.txt", lines);
  Git(repo, {"add", "."});
  Git(repo, {"commit", "-q", "-m", "init"});
  // The file is committed first so that git tracks it, and removed because a pipe can't be created
  // over an existing name.
  fs::remove(repo / "pipe.txt");
  ASSERT_TRUE(base::testing::MakeFifo((repo / "pipe.txt").string()));
  ASSERT_TRUE(base::testing::MakeFifo((repo / "untracked-pipe").string()));
  Write(repo / "big.txt", lines + "one more line\n");

  Answer ws = Call("POST", "/api/workspaces/bootstrap", json{{"path", repo}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.body.dump();
  const std::string ws_id = ws.body["id"];
  Answer session = Call("POST", "/api/sessions",
                        json{{"workspace_id", ws_id},
                             {"workspace_project_id", ws.body["workspace_projects"][0]["id"]}}
                            .dump());
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.body.dump();
  const std::string sid = session.body["id"];
  const std::string git = "/api/workspaces/" + ws_id + "/git/";
  const std::string files = "?workspace_id=" + ws_id + "&session_id=" + sid + "&path=";

  Answer diff = Call("GET", git + "diff?session_id=" + sid + "&path=pipe.txt");
  ASSERT_EQ(diff.status, 200) << diff.raw;
  EXPECT_EQ(diff.body, json::parse(R"({"path":"pipe.txt","old_text":"old\n","new_text":"old\n",
      "is_binary":false})"));
  // Over the size limit the file goes straight to git's patch.
  Answer big = Call("GET", git + "diff?session_id=" + sid + "&path=big.txt");
  ASSERT_EQ(big.status, 200) << big.raw;
  EXPECT_EQ(big.body.value("is_too_large", false), true) << big.raw.substr(0, 300);
  EXPECT_EQ(big.body.value("old_text", ""), "");
  EXPECT_EQ(big.body.value("new_text", ""), "");
  EXPECT_THAT(big.body.value("patch_text", ""), ::testing::HasSubstr("+one more line"));
  EXPECT_EQ(Call("GET", git + "status?session_id=" + sid).status, 200);

  struct Case {
    std::string method, path, body;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/api/v1/files/content" + files + "pipe.txt", ""},
           {"GET", "/api/v1/files/raw" + files + "pipe.txt", ""},
           {"PUT", "/api/v1/files/content" + files + "untracked-pipe",
            json{{"content", "x"}}.dump()},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.body.value("error", ""), "not a regular file");
  }
  // A save that wrote a new file and renamed it over the name would leave a regular file here, so
  // the refusal is checked on disk too.
  EXPECT_TRUE(fs::is_fifo(repo / "untracked-pipe"));
}

// Paths from the panel name files, never patterns: a name that reads as
// pathspec magic or a glob stages, unstages and diffs that one file only.
TEST_F(GitPanelTest, PathspecLookingNamesTouchOnlyTheFileNamed) {
  const fs::path repo = home_ / "projects" / "specs";
  fs::create_directories(repo);
  Git(repo, {"init", "-q", "-b", "main"});
  // Large files, so a diff answers with git's own patch of the path given;
  // two small ones, whose staged text is read from the index by name.
  const std::string big(140 * 1024, 'x');
  // The lookalikes are the bait. Read as patterns, ":(top)" covers the whole tree, "*.tmp" takes
  // in a.tmp, and "pages/[i].tsx" matches pages/i.tsx.
  const std::vector<std::string> large = {":(top)", "*.tmp", "a.tmp", "pages/[i].tsx",
                                          "pages/i.tsx"};
  // Git reads ":0:s.txt" as stage 0 of s.txt, so putting a bare colon before the name "0:s.txt"
  // would fetch the other file's text.
  const std::vector<std::string> small = {"0:s.txt", "s.txt"};
  // Every file contains its own name, so text taken from the wrong file shows up in the
  // comparison.
  auto body = [&](const std::string& n, bool changed) {
    std::string b = std::find(large.begin(), large.end(), n) != large.end() ? big + "\n" : "";
    return b + n + "\n" + (changed ? "changed " + n + "\n" : "");
  };
  for (const auto* list : {&large, &small}) {
    for (const std::string& n : *list) Write(repo / n, body(n, false));
  }
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "init"});
  for (const auto* list : {&large, &small}) {
    for (const std::string& n : *list) Write(repo / n, body(n, true));
  }
  const size_t files = large.size() + small.size();
  std::string sid;
  const std::string base = Bootstrap(repo, sid);
  ASSERT_FALSE(base.empty());

  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // A round starts and ends with nothing staged and all 7 files unstaged. The unstaging at its end
  // is therefore needed by the next round, which expects exactly one staged path and 6 others.
  for (const std::string n : {":(top)", "*.tmp", "pages/[i].tsx", "0:s.txt"}) {
    SCOPED_TRACE(n);
    Answer staged = Call("POST", base + "stage",
                         json{{"session_id", sid}, {"paths", {n}}, {"stage", true}}.dump());
    ASSERT_EQ(staged.status, 200) << staged.body.dump();
    EXPECT_EQ(Paths(staged.body["staged"]), std::vector<std::string>{n});
    EXPECT_EQ(staged.body["unstaged"].size(), files - 1);

    Answer diff = Call("GET", base + "diff?session_id=" + sid + "&staged=true&path=" + Escape(n));
    ASSERT_EQ(diff.status, 200) << diff.body.dump();
    if (n == "0:s.txt") {
      EXPECT_EQ(diff.body["old_text"], body(n, false));
      EXPECT_EQ(diff.body["new_text"], body(n, true));
    } else {
      EXPECT_EQ(diff.body.value("is_too_large", false), true) << diff.body.dump();
      const std::string patch = diff.body.value("patch_text", "");
      // Git writes one such header for each file in a patch, so a count of 1 means that no second
      // file was drawn in.
      EXPECT_EQ(count(patch, "diff --git "), 1u) << patch;
      EXPECT_EQ(count(patch, "+changed " + n + "\n"), 1u) << patch;
    }

    Answer unstaged =
        Call("POST", base + "stage", json{{"session_id", sid}, {"paths", {n}}}.dump());
    ASSERT_EQ(unstaged.status, 200) << unstaged.body.dump();
    EXPECT_TRUE(unstaged.body["staged"].empty()) << unstaged.body.dump();
    EXPECT_EQ(unstaged.body["unstaged"].size(), files);
  }
}

// A server started from a git hook or an IDE inherits variables that aim
// git at one repository: the session's repository is still the one worked on.
class GitPanelInheritedRepositoryTest : public GitPanelTest {
 protected:
  // Called from SetUp, when other_dir_ is already constructed. It builds a real repository with
  // one commit, so that git commands following these variables would succeed there and show the
  // wrong data rather than fail. The identity is passed with -c because this HOME has no
  // .gitconfig.
  std::vector<std::string> InheritedEnv() override {
    other_ = fs::canonical(other_dir_.path()) / "other";
    fs::create_directories(other_);
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                          {"-c", "user.name=t", "-c", "user.email=t@example.test",
                                           "commit", "-q", "--allow-empty", "-m", "other"}}) {
      args.insert(args.begin(), "git");
      auto r = base::RunCommand(
          base::Context::Background(),
          {.argv = args,
           .cwd = other_.string(),
           .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                           "HOME=" + other_.string()}});
      EXPECT_TRUE(r && r->status.Success());
    }
    const std::string git_dir = (other_ / ".git").string();
    // GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE override the repository git would find from its
    // working directory, and GIT_GLOB_PATHSPECS changes how paths are matched.
    return {"GIT_DIR=" + git_dir,
            "GIT_WORK_TREE=" + other_.string(),
            "GIT_INDEX_FILE=" + git_dir + "/index",
            "GIT_COMMON_DIR=" + git_dir,
            "GIT_OBJECT_DIRECTORY=" + git_dir + "/objects",
            "GIT_NAMESPACE=elsewhere",
            "GIT_PREFIX=sub/",
            "GIT_GLOB_PATHSPECS=1"};
  }

  base::testing::TempDir other_dir_;
  fs::path other_;
};

TEST_F(GitPanelInheritedRepositoryTest, TheSessionsRepositoryIsTheOneWorkedOn) {
  const fs::path repo = home_ / "projects" / "mine";
  fs::create_directories(repo);
  // The branch and the commit message differ from the "main" and "other" of the second repository,
  // so an answer shows which one it came from.
  Git(repo, {"init", "-q", "-b", "trunk"});
  Write(repo / "a.txt", "a\n");
  Git(repo, {"add", "a.txt"});
  Git(repo, {"commit", "-q", "-m", "mine"});
  Write(repo / "a.txt", "a\nb\n");
  Write(repo / "new.txt", "n\n");
  std::string sid;
  const std::string base = Bootstrap(repo, sid);
  ASSERT_FALSE(base.empty());

  Answer st = Call("GET", base + "status?session_id=" + sid);
  ASSERT_EQ(st.status, 200) << st.body.dump();
  EXPECT_EQ(st.body["branch"], "trunk");
  EXPECT_EQ(Paths(st.body["unstaged"]), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Paths(st.body["untracked"]), std::vector<std::string>{"new.txt"});
  Answer staged = Call("POST", base + "stage",
                       json{{"session_id", sid}, {"paths", {"a.txt"}}, {"stage", true}}.dump());
  ASSERT_EQ(staged.status, 200) << staged.body.dump();
  EXPECT_EQ(Paths(staged.body["staged"]), std::vector<std::string>{"a.txt"});
  Answer diff = Call("GET", base + "diff?session_id=" + sid + "&path=a.txt&staged=true");
  ASSERT_EQ(diff.status, 200) << diff.body.dump();
  EXPECT_EQ(diff.body["old_text"], "a\n");
  EXPECT_EQ(diff.body["new_text"], "a\nb\n");
  Answer history = Call("GET", base + "history?session_id=" + sid + "&limit=5");
  ASSERT_EQ(history.status, 200) << history.body.dump();
  ASSERT_EQ(history.body["commits"].size(), 1u);
  // The other repository has one commit as well, so the count above can't tell them apart; the
  // summary does.
  EXPECT_EQ(history.body["commits"][0]["summary"], "mine");

  // The other repository saw nothing: nothing staged, nothing changed.
  Git(other_, {"diff", "--cached", "--exit-code"});
  // With --exit-code git returns 1 when it finds a difference, which turns the success check
  // inside Git() into the assertion. The --cached run compares the index with the commit, this one
  // the worktree with the index.
  Git(other_, {"diff", "--exit-code"});
}

}  // namespace
}  // namespace velmora
