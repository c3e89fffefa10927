// The file routes of the real `velmora api` through its real runner child: a
// workspace bootstrapped from a git repository, then listing, reading,
// saving, searching, raw answers (ranges, conditional requests, HEAD), the
// tasks file, and a host file outside the repository read and saved under its
// revision.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::HasSubstr;

// Each test gets a fresh server process: SetUp starts it on port 0, learns the real port from its
// stdout, signs in for a token, then builds a committed git repository and registers a workspace
// and a session on it. Requests go through Call, which adds the base URL and a JSON content type,
// and then Fetch, which adds the token and turns the result into a Reply. Q supplies the query ids
// that SetUp stored, so it works only after SetUp has finished. Saves are checked through the HTTP
// answer and, for several, by reading the file from disk.
void RunIn(const std::string& dir, std::vector<std::string> argv) {
  auto r = base::RunCommand(base::Context::Background(), {.argv = std::move(argv), .cwd = dir});
  // An error here means there is no result to look at; the next check covers a command that ran
  // but did not succeed, and prints both of its outputs.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->status.Success()) << r->out << r->err;
}

void Put(const fs::path& path, std::string_view body) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before git or the server reads it.
  std::ofstream(path, std::ios::binary) << body;
}

std::string Slurp(const fs::path& path) {
  // A file that cannot be opened yields an empty string, so a comparison with the expected text
  // fails rather than throwing.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One HTTP exchange: status, headers (lower-cased names) and body.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  // With exceptions turned off, a body that is not JSON gives a discarded value instead of
  // throwing.
  Json json() const { return Json::parse(body, nullptr, false); }
};

class FilesHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, which is why it is cleared first.
    home_ = fs::temp_directory_path() / ("velmora-files-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    // Resolves symlinks in the temporary path, because the host file test compares the server's
    // parent_path with home_ as plain text.
    home_ = fs::canonical(home_);
    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.env = base::testing::WithSanitizerOptions(
        {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=development",
         "VELMORA_LOCAL_AUTH_ENABLED=true", "GIT_CONFIG_NOSYSTEM=1"});
    opts.cwd = home_.string();
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    ASSERT_TRUE(started) << started.error().message();
    child_ = std::move(*started);
    // The server was asked for port 0, so this JSON line is the only place the test learns which
    // port it listens on.
    std::string line = testing::ReadLine(child_->stdout_fd());
    ASSERT_FALSE(line.empty());
    base_ = "http://127.0.0.1:" + std::to_string(Json::parse(line)["port"].get<int>());
    // Uses Fetch with auth off, since token_ is still empty and Call would send an Authorization
    // header without a token.
    Reply start = Fetch("GET", base_ + "/api/auth/start?provider=local_dev&client_kind=desktop", {},
                        "", false);
    ASSERT_EQ(start.status, 200) << start.body;
    token_ = start.json().value("session_token", "");
    ASSERT_FALSE(token_.empty());

    repo_ = home_ / "projects" / "app";
    Put(repo_ / "README.md", "# app\n");
    Put(repo_ / "src/app.py", "print('app')\n");
    Put(repo_ / "lib/apply.rs", "fn main() {}\n");
    Put(repo_ / "node_modules/left-pad/index.js", "x");
    Put(repo_ / "page.html", "<script>alert(1)</script>");
    Put(home_ / "outside/secret.txt", "secret");
    Put(home_ / "outside/notes.txt", "host notes\n");
    // The link lies inside the repository but its target does not, so it shows up in listings
    // while reading it must be refused.
    fs::create_symlink(home_ / "outside/secret.txt", repo_ / "secret-link");
    // The identity is passed with -c, so the commit does not depend on a git user being configured
    // on the machine.
    for (auto argv : std::vector<std::vector<std::string>>{
             {"git", "init", "-q", "-b", "main"},
             {"git", "add", "-A"},
             {"git", "-c", "user.name=t", "-c", "user.email=t@example.test", "commit", "-q", "-m",
              "init"}}) {
      RunIn(repo_.string(), argv);
    }
    Reply ws = Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo_}}.dump());
    ASSERT_EQ(ws.status, 200) << ws.body;
    ws_id_ = ws.json()["id"];
    project_id_ = ws.json()["workspace_projects"][0]["id"];
    Reply session =
        Call("POST", "/api/sessions",
             Json{{"workspace_id", ws_id_}, {"workspace_project_id", project_id_}}.dump());
    ASSERT_EQ(session.status, 200) << session.body;
    session_id_ = session.json()["id"];
  }
  // Also runs when SetUp stopped at a failed assertion, so the child may be null. The directory is
  // removed only after the wait, so that a server still shutting down does not lose its home.
  void TearDown() override {
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      auto [ctx, cancel] =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
      (void)child_->Wait(ctx);
      cancel();
    }
    fs::remove_all(home_);
  }

  // One request through the project's own HTTP client, with the session
  // token unless `auth` is false.
  Reply Fetch(const std::string& method, const std::string& url,
              std::vector<std::pair<std::string, std::string>> headers = {},
              const std::string& body = "", bool auth = true) {
    http::ClientRequest req{.method = method, .url = url, .body = body};
    if (auth) req.headers.Set("Authorization", "Bearer " + token_);
    for (const auto& [name, value] : headers) req.headers.Set(name, value);
    auto got = client_.Fetch(base::Context::Background(), req, 16 << 20);
    Reply out;
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed exchange
    // therefore records a failure and hands back a Reply with status 0.
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return out;
    out.status = got->status;
    for (const auto& [name, value] : got->headers) {
      std::string lower = name;
      // Lower-casing lets tests look up names such as "last-modified" whatever case the server
      // sends. The inner cast is needed because tolower is undefined for negative char values.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[lower] = value;
    }
    out.body = std::move(got->body);
    return out;
  }
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // A PUT or POST is labelled as JSON even when its body is empty; other methods only when they
    // carry one.
    if (!body.empty() || method == "PUT" || method == "POST") {
      headers.emplace_back("Content-Type", "application/json");
    }
    return Fetch(method, base_ + path, std::move(headers), body);
  }
  // The extra text is appended as it stands, so it must begin with "&" and already be fit for a
  // URL.
  std::string Q(const std::string& more = "") const {
    return "?workspace_id=" + ws_id_ + "&session_id=" + session_id_ + more;
  }

  fs::path home_, repo_;
  std::unique_ptr<base::Subprocess> child_;
  http::Client client_{{.timeout = std::chrono::seconds(60)}};
  std::string base_, token_, ws_id_, project_id_, session_id_;
};

TEST_F(FilesHTTP, ProjectFilesThroughTheRunner) {
  Reply list = Call("GET", "/api/v1/files/list" + Q());
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> names;
  // The parsed document needs a name: json() returns a temporary, and looping directly over its
  // "entries" would leave a dangling reference.
  const Json listed = list.json();
  for (const auto& e : listed["entries"]) {
    names.push_back(e["type"].get<std::string>() + ":" + e["name"].get<std::string>());
  }
  // Directories come before files, and names sort without regard to case: by bytes, README.md
  // would precede page.html. node_modules exists on disk but is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"dir:lib", "dir:src", "file:page.html",
                                             "file:README.md", "file:secret-link"}));
  EXPECT_EQ(Call("GET", "/api/v1/files/tree" + Q()).body, list.body);

  Reply readme = Call("GET", "/api/v1/files/content" + Q("&path=README.md"));
  ASSERT_EQ(readme.status, 200) << readme.body;
  EXPECT_EQ(readme.json()["content"], "# app\n");
  EXPECT_EQ(readme.json()["language"], "markdown");

  // Neither new nor new/dir exists yet, so the save has to create the parent directories too.
  Reply saved = Call("PUT", "/api/v1/files/content" + Q("&path=new/dir/file.txt"),
                     Json{{"content", "fresh"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Slurp(repo_ / "new/dir/file.txt"), "fresh");

  Reply escape = Call("GET", "/api/v1/files/content" + Q("&path=secret-link"));
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(escape.json()["error"], "invalid path");
  EXPECT_EQ(Call("GET", "/api/v1/files/content" + Q("&path=../x")).json()["error"], "invalid path");
  EXPECT_EQ(Call("GET", "/api/v1/files/content" + Q("&path=missing.txt")).status, 404);
  // Scope names are case-sensitive: "Host" is refused, while the host file test uses "host".
  EXPECT_EQ(Call("GET", "/api/v1/files/list" + Q("&path_scope=Host")).json()["error"],
            "invalid path scope");
  // The query is written by hand because Q would add the workspace id whose absence is being
  // tested.
  EXPECT_EQ(Call("GET", "/api/v1/files/list?session_id=" + session_id_).json()["error"],
            "workspace_id is required");

  Reply search = Call("GET", "/api/v1/files/search" + Q("&query=app"));
  ASSERT_EQ(search.status, 200) << search.body;
  // Guards the two indexed reads below. The order shows ranking, not sorting by path: app.py comes
  // ahead of apply.rs although lib sorts before src.
  ASSERT_GE(search.json()["results"].size(), 2u);
  EXPECT_EQ(search.json()["results"][0]["path"], "src/app.py");
  EXPECT_EQ(search.json()["results"][1]["path"], "lib/apply.rs");
  EXPECT_EQ(Call("GET", "/api/v1/files/search" + Q("&query=")).body, "{\"results\":[]}\n");

  // 1,048,577 characters, one more than 1 MiB, so this is the smallest content over the limit.
  Reply too_big = Call("PUT", "/api/v1/files/content" + Q("&path=big.txt"),
                       Json{{"content", std::string((1 << 20) + 1, 'a')}}.dump());
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.json()["error"], "content exceeds 1MB limit");
}

TEST_F(FilesHTTP, RawAnswersWithRangesConditionsAndHEAD) {
  const std::string url = base_ + "/api/v1/files/raw" + Q("&path=page.html");
  Reply whole = Fetch("GET", url);
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "<script>alert(1)</script>");
  EXPECT_EQ(whole.headers["x-content-type-options"], "nosniff");
  // The file holds a script and is served as HTML, so the answer must carry a sandbox policy,
  // along with nosniff, which tells browsers to keep to the declared type.
  EXPECT_THAT(whole.headers["content-security-policy"], HasSubstr("sandbox"));
  EXPECT_THAT(whole.headers["content-type"], HasSubstr("text/html"));
  const std::string modified = whole.headers["last-modified"];
  ASSERT_FALSE(modified.empty());

  // Both ends of a range count: bytes 0 to 7 are the eight characters of "<script>", out of 25 in
  // the file.
  Reply part = Fetch("GET", url, {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "<script>");
  EXPECT_EQ(part.headers["content-range"], "bytes 0-7/25");
  // The last byte is number 24, so a range starting at 100 cannot be met, and the answer gives
  // only the total size.
  Reply past = Fetch("GET", url, {{"Range", "bytes=100-200"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */25");
  // Sending back the file's own timestamp means nothing is newer, hence 304. The 2001 date below
  // is older than the file just written, so that precondition fails with 412.
  EXPECT_EQ(Fetch("GET", url, {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Fetch("GET", url, {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status,
            412);
  Reply head = Fetch("HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "25");
  EXPECT_TRUE(head.body.empty());
}

TEST_F(FilesHTTP, TasksFile) {
  const std::string project = "/api/v1/workspace-projects/" + project_id_ + "/tasks-file";
  Reply none = Call("GET", project);
  ASSERT_EQ(none.status, 200) << none.body;
  // A missing tasks file is not an error: the answer names the default path with exists set to
  // false. Comparing the whole object also rules out extra fields.
  EXPECT_EQ(none.json(),
            (Json{{"path", ".velmora/tasks.json"}, {"exists", false}, {"binary", false}}));
  EXPECT_EQ(Call("PUT", project, Json{{"content", "{}"}}.dump()).json()["error"],
            "path is required");
  Reply saved = Call("PUT", project + "?path=.vscode/tasks.json",
                     Json{{"content", "{\"version\":\"2.0.0\"}"}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  // No path is given here, yet the answer now names the saved .vscode file instead of the default
  // path seen above.
  Reply got = Call("GET", "/api/v1/sessions/" + session_id_ + "/tasks-file");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["path"], ".vscode/tasks.json");
  EXPECT_EQ(got.json()["content"], "{\"version\":\"2.0.0\"}");
  EXPECT_EQ(Call("GET", project + "?path=../../x").json()["error"], "invalid path");
  EXPECT_EQ(Call("GET", "/api/v1/workspace-projects/wsp_nope/tasks-file").status, 404);
}

TEST_F(FilesHTTP, HostFileReadAndSavedUnderItsRevision) {
  Reply caps = Call("GET", "/api/v1/files/capabilities" + Q());
  ASSERT_EQ(caps.status, 200) << caps.body;
  EXPECT_EQ(caps.json()["host_files"], true);

  const std::string path = (home_ / "outside/notes.txt").string();
  const std::string q = Q("&path_scope=host&path=" + path);
  Reply read = Call("GET", "/api/v1/files/content" + q);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["content"], "host notes\n");
  const std::string revision = read.json()["revision"];
  EXPECT_EQ(revision.size(), 64u);

  // Unlike the project file saved in the first test, a host file cannot be written without the
  // revision from an earlier read.
  Reply missing = Call("PUT", "/api/v1/files/content" + q, Json{{"content", "x"}}.dump());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error"], "reload the file before saving");
  Reply saved = Call("PUT", "/api/v1/files/content" + q,
                     Json{{"content", "edited\n"}, {"expected_revision", revision}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.json()["revision"], revision);
  EXPECT_EQ(Slurp(path), "edited\n");
  // The first save changed the revision, so reusing the old one must give 409 and leave "edited"
  // on disk.
  Reply stale = Call("PUT", "/api/v1/files/content" + q,
                     Json{{"content", "again\n"}, {"expected_revision", revision}}.dump());
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.json()["error"], "file changed on disk; reload it before saving");
  EXPECT_EQ(Slurp(path), "edited\n");

  Reply raw = Fetch("GET", base_ + "/api/v1/files/raw" + q);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "edited\n");
  EXPECT_THAT(raw.headers["content-security-policy"], HasSubstr("sandbox"));
  Reply list = Call(
      "GET", "/api/v1/files/list" + Q("&path_scope=host&path=" + (home_ / "outside").string()));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json()["parent_path"], home_.string());
  EXPECT_EQ(Call("GET", "/api/v1/files/content" + Q("&path_scope=host&path=relative")).status, 400);
  // The body is sent as bare spaces rather than JSON, and is refused with 413, where the oversized
  // project content got 400.
  Reply oversized = Call("PUT", "/api/v1/files/content" + q, std::string(6'295'553, ' '));
  EXPECT_EQ(oversized.status, 413);
  EXPECT_EQ(oversized.json()["error"], "invalid or oversized file content");
}

}  // namespace
}  // namespace velmora
