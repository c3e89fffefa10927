/*
 * Drives the file routes through their route map and checks status, headers and JSON, and checks
 * the two mappings from runner refusals to HTTP errors as plain functions. The handler tests build
 * a Harness, which creates a real repository, a workspace and a session, then ask it for a route
 * map with or without a provider. Without a provider, requests reach real files in the repository;
 * with one, they reach a scripted connection whose replies are set by runner method name before
 * the request, and whose recorded calls show what was sent. Harness members depend on one another
 * in declaration order, and the routes borrow its store, so a Harness must outlive the routes made
 * from it.
 */
#include "api/files/files_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/workspaces/session_handler.h"
#include "api/workspaces/workspace_handler.h"
#include "base/base64.h"
#include "base/http/testing.h"
#include "base/log/log.h"
#include "base/testing.h"
#include "execprovider/local.h"
#include "execprovider/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
namespace rp = runnerproto;
namespace fs = std::filesystem;

// Known codes have fixed texts here, which is why most rows pass "x" as the runner's message and
// never expect it back. A capability refusal keeps the runner's message but answers 500, unlike
// the 403 of the host routes. An unknown or empty code with a blank message ends at the fallback
// text.
TEST(FileHTTPErrorTest, ProjectRouteMapping) {
  struct Row {
    std::string code, error;
    FileHTTPError want;
  } rows[] = {
      {"not_found", "x", {404, "file not found"}},
      {"too_large", "x", {400, "content exceeds 1MB limit"}},
      {"path_escape", "x", {400, "invalid path"}},
      {"invalid_path", "lstat /a: x", {400, "invalid path"}},
      {"is_directory", "x", {400, "path is a directory"}},
      {"not_regular_file", "read /p/fifo: not a regular file", {400, "not a regular file"}},
      {"not_directory", "x", {400, "path is not a directory"}},
      {"path_required", "x", {400, "path is required"}},
      {"read_failed", "x", {500, "failed to read file"}},
      {"mkdir_failed", "x", {500, "failed to create parent directory"}},
      {"write_failed", "x", {500, "failed to write file"}},
      {"stat_failed", "x", {500, "failed to access file"}},
      {"capability_denied", "capability lease is required", {500, "capability lease is required"}},
      {"weird", "  ", {500, "failed to access file"}},
      {"", "", {500, "failed to access file"}},
  };
  for (const auto& r : rows) {
    // The last two arguments are texts chosen by the calling route: one for not_found, one for
    // refusals that yield no better message. A directory listing, for example, answers "directory
    // not found" through the same mapping.
    EXPECT_EQ(fileOperationHTTPError({.error = r.error, .error_code = r.code}, "file not found",
                                     "failed to access file"),
              r.want)
        << r.code;
  }
}

// Every row sends the message "runner says", so a row that wants this text shows that the runner's
// message passes through, and a row that wants another shows that it is replaced. Statuses differ
// from the project routes too: too_large is 413 here and 400 there.
TEST(FileHTTPErrorTest, HostRouteMapping) {
  struct Row {
    std::string code;
    FileHTTPError want;
  } rows[] = {
      {"too_large", {413, "runner says"}},
      {"too_many_entries", {400, "runner says"}},
      {"unsupported_file", {400, "runner says"}},
      {"revision_required", {400, "runner says"}},
      {"revision_conflict", {409, "runner says"}},
      {"capability_denied", {403, "runner says"}},
      {"permission_denied", {403, "runner says"}},
      {"capability_expired", {403, "runner says"}},
      {"capability_unsupported", {403, "runner says"}},
      {"capability_scope_mismatch", {403, "runner says"}},
      {"not_found", {404, "file not found"}},
      {"invalid_path", {400, "invalid path"}},
      {"path_escape", {400, "invalid path"}},
      {"path_required", {400, "path is required"}},
      {"is_directory", {400, "path is a directory"}},
      {"not_regular_file", {400, "not a regular file"}},
      {"not_directory", {400, "path is not a directory"}},
      {"read_failed", {500, "failed to read file"}},
      {"write_failed", {500, "failed to write file"}},
      {"mkdir_failed", {500, "failed to create parent directory"}},
      {"stat_failed", {500, "could not access the selected host file"}},
      {"cancelled", {500, "runner says"}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(hostFileHTTPError({.error = "runner says", .error_code = r.code}), r.want) << r.code;
  }
  // A message of blanks counts as no message, even for a code whose text normally passes through.
  EXPECT_EQ(hostFileHTTPError({.error = " ", .error_code = "cancelled"}).message,
            "could not access the selected host file");
}

using testing::As;

// A workspace over a real repository and its default session, served by a
// handler without a provider (the same file service in process) or with a
// scripted local runner.
struct Harness {
  // Declared first, so it is built before the members that use its database and destroyed after
  // them.
  testing::StoreFixture f;
  // The fixture owns the store, so this shared_ptr has a deleter that does nothing. Copies held by
  // the authorizer and the handlers don't extend the store's life.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceAuthorizer> authz = NewWorkspaceAuthorizer(store);
  // The constructor's own initializer for conn takes the place of this default. A test can thus
  // pass a subclass, as HeldRawReads does, and still reach it through this pointer.
  std::shared_ptr<execprovider::testing::ScriptedConn> conn =
      std::make_shared<execprovider::testing::ScriptedConn>();
  // Members are initialised in declaration order, so conn already holds the runner given to the
  // constructor when it is bound to the name "local". Moving this member above conn would capture
  // an unset pointer.
  std::shared_ptr<execprovider::Local> local =
      std::make_shared<execprovider::Local>(execprovider::testing::ResolveOnly({{"local", conn}}));
  std::string ws_id, project_id, session_id, repo;

  explicit Harness(std::shared_ptr<execprovider::testing::ScriptedConn> runner =
                       std::make_shared<execprovider::testing::ScriptedConn>())
      : conn(std::move(runner)) {
    // Only "a" goes on to bootstrap the workspace. Account "b" exists but has no access to it,
    // which the 403 row of RequestChecksInOrder relies on.
    f.AddAccount("a");
    f.AddAccount("b");
    repo = f.MakeDir("repo");
    f.GitInit(repo);
    auto workspaces = NewWorkspaceHandler(
        {.store = store, .ports = WorkspaceStorePortsOf(SQLiteStorePorts(*f.store))});
    auto w =
        Call(workspaces->Handlers(), "BootstrapWorkspace", As("a"), Json{{"path", repo}}.dump());
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor. A failed status therefore doesn't stop the setup, and the body is printed to
    // explain whatever fails next.
    EXPECT_EQ(w.status(), 200) << w.body();
    Json ws = Json::parse(w.body());
    ws_id = ws["id"];
    project_id = ws["workspace_projects"][0]["id"];
    auto sessions =
        NewSessionHandler(store, WorkspaceStorePortsOf(SQLiteStorePorts(*f.store)), log::Default());
    // The session needs both ids from the bootstrap answer, so the workspace has to be created
    // first.
    auto s = Call(sessions->Handlers(), "CreateSession", As("a"),
                  Json{{"workspace_id", ws_id}, {"workspace_project_id", project_id}}.dump());
    EXPECT_EQ(s.status(), 200) << s.body();
    session_id = Json::parse(s.body())["id"];
  }

  // The handler is picked by its operation name, so the method stays "GET" for saves as well. The
  // id stands for the path parameter of routes such as the tasks file, while the other routes take
  // their ids from the query.
  static http::RecordingResponseWriter Call(const std::map<std::string, http::Handler>& routes,
                                            const std::string& op, const base::Context& ctx,
                                            const std::string& body, const std::string& query = "",
                                            const std::string& id = "") {
    return testing::CallRoute(routes, op, ctx,
                              {.method = "GET", .id = id, .body = body, .query = query});
  }
  // The handler's shared_ptr is a temporary that ends with this statement; the references held by
  // the returned routes keep it alive. With provider false the host file resolver is null too, so
  // host files are refused whatever host_files says. Each call makes a new handler over the same
  // store and repository.
  std::map<std::string, http::Handler> Files(bool provider, bool host_files = true) {
    return NewFilesHandler({.store = store,
                            .project_stored = f.store.get(),
                            .authorizer = authz,
                            .environment_provider = provider ? local : nullptr,
                            .host_files = provider ? local : nullptr,
                            .host_files_enabled = host_files})
        ->Handlers();
  }
  // The extra text is appended as it stands, so it must start with "&" and be percent-encoded
  // already. Q("&path=a") gives "workspace_id=W&session_id=S&path=a".
  std::string Q(const std::string& more = "") const {
    return "workspace_id=" + ws_id + "&session_id=" + session_id + more;
  }
  // Writes straight to disk, past the handler, and replaces an existing file. The temporary stream
  // closes at the end of its statement, so the content is complete before the next request reads
  // it.
  void Put(const std::string& rel, const std::string& body) {
    fs::create_directories(fs::path(repo + "/" + rel).parent_path());
    std::ofstream(repo + "/" + rel) << body;
  }
};

struct Answer {
  int status;
  std::string error;
};

// The non-throwing parse yields a discarded value for a body that isn't JSON, and this counts as
// no error text. Raw bytes and successful answers can therefore go through here as well.
Answer Of(const http::RecordingResponseWriter& w) {
  Json j = Json::parse(w.body(), nullptr, false);
  return {w.status(), j.is_object() ? j.value("error", "") : ""};
}

// Most rows break one thing and leave the rest valid, so the text shows which check answered. A
// path of "%20%20" decodes to two blanks and counts as missing, and path_scope is matched by exact
// case, so "Host" is invalid rather than a host request.
TEST(FilesHandlerTest, RequestChecksInOrder) {
  Harness h;
  auto files = h.Files(false);
  struct Row {
    std::string op, query, who;
    int status;
    std::string error;
  } rows[] = {
      {"GetFileContent", "session_id=" + h.session_id + "&path=a", "a", 400,
       "workspace_id is required"},
      {"GetFileContent", "workspace_id=" + h.ws_id + "&path=a", "a", 400, "session_id is required"},
      {"GetFileContent", h.Q("&path=a"), "b", 403, "workspace access denied"},
      {"GetFileContent", "workspace_id=ws_nope&session_id=" + h.session_id + "&path=a", "a", 404,
       "workspace not found"},
      {"GetFileContent", h.Q(), "a", 400, "path is required"},
      {"GetFileContent", h.Q("&path=%20%20"), "a", 400, "path is required"},
      {"GetFileRaw", h.Q(), "a", 400, "path is required"},
      {"GetFileContent", h.Q("&path=missing.txt"), "a", 404, "file not found"},
      {"GetFileContent", h.Q("&path=../x"), "a", 400, "invalid path"},
      {"ListFiles", h.Q("&path=nope"), "a", 404, "directory not found"},
      {"GetFileContent", h.Q("&path=a&path_scope=Host"), "a", 400, "invalid path scope"},
      // No provider, so no local runner for host files.
      {"GetFileContent", h.Q("&path=/etc/hostname&path_scope=host"), "a", 403,
       "host files require the selected session to run locally"},
      {"UpdateFileContent", h.Q("&path=x.txt"), "a", 400, "invalid JSON payload"},
      // A blank workspace id counts as given on save and search.
      {"SearchFiles", "workspace_id=%20&session_id=" + h.session_id + "&query=x", "a", 404,
       "workspace not found"},
  };
  for (const auto& r : rows) {
    // The body is empty for all rows, which is what makes the UpdateFileContent row fail as
    // invalid JSON.
    Answer got = Of(Harness::Call(files, r.op, As(r.who), "", r.query));
    EXPECT_EQ(got.status, r.status) << r.op << " " << r.query;
    EXPECT_EQ(got.error, r.error) << r.op << " " << r.query;
  }
  // An empty query answers right after the access checks.
  auto empty = Harness::Call(files, "SearchFiles", As("a"), "", h.Q("&query="));
  EXPECT_EQ(Of(empty).status, 200);
  EXPECT_EQ(empty.body(), "{\"results\":[]}\n");
}

TEST(FilesHandlerTest, LocalRoadUsesTheSameFileService) {
  Harness h;
  auto files = h.Files(false);
  h.Put("src/app.py", "print(1)\n");
  h.Put("node_modules/x.js", "x");
  h.Put("page.svg", "<svg onload='x()'/>");
  auto list = Harness::Call(files, "ListFiles", As("a"), "", h.Q());
  ASSERT_EQ(list.status(), 200) << list.body();
  EXPECT_EQ(list.body().find("node_modules"), std::string::npos);
  // Both routes must give the same bytes for the same directory, not just equivalent JSON.
  EXPECT_EQ(Harness::Call(files, "GetFileTree", As("a"), "", h.Q()).body(), list.body());

  // The folder "new" doesn't exist yet, so a 200 also shows that a save creates missing parent
  // directories.
  auto saved = Harness::Call(files, "UpdateFileContent", As("a"),
                             Json{{"content", "<b>&</b>"}}.dump(), h.Q("&path=new/x.txt"));
  ASSERT_EQ(saved.status(), 200) << saved.body();
  // The encoder's escaping of "<", ">" and "&".
  EXPECT_NE(saved.body().find("\\u003cb\\u003e\\u0026"), std::string::npos) << saved.body();
  // One byte over the limit: 1 << 20 is 1,048,576, and the content has 1,048,577 characters.
  auto big = Harness::Call(files, "UpdateFileContent", As("a"),
                           Json{{"content", std::string((1 << 20) + 1, 'a')}}.dump(),
                           h.Q("&path=big.txt"));
  EXPECT_EQ(Of(big).error, "content exceeds 1MB limit");

  auto raw = Harness::Call(files, "GetFileRaw", As("a"), "", h.Q("&path=page.svg"));
  ASSERT_EQ(raw.status(), 200);
  EXPECT_EQ(raw.headers().Get("Content-Security-Policy"), std::string(kRawFileCSP));
  EXPECT_EQ(raw.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(raw.headers().Get("Content-Type"), "image/svg+xml");

  auto search = Harness::Call(files, "SearchFiles", As("a"), "", h.Q("&query=app"));
  EXPECT_EQ(Json::parse(search.body())["results"][0]["path"], "src/app.py");
}

// Downloads of one file made at once each get the whole file, a range or
// a not-modified answer as a lone download does.
TEST(FilesHandlerTest, DownloadsOfAFileAtOnceEachGetItWholeOrTheirRange) {
  Harness h;
  auto files = h.Files(false);
  std::string bytes(3 << 20, '\0');
  // Neighbouring bytes differ, so a range that starts one byte off cannot match: the first three
  // are 0, 221 (7919 >> 3 is 989, and 989 mod 256 is 221) and 187.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
  h.Put("data.bin", bytes);
  // Builds the request by hand because Harness::Call takes no headers. Each call has its own
  // request and writer, and at() only looks up the route, so several threads may run this at once.
  auto download = [&](const std::string& header, const std::string& value) {
    http::Request r;
    r.method = "GET";
    r.raw_query = h.Q("&path=data.bin");
    r.context = As("a");
    if (!header.empty()) r.headers.Set(header, value);
    http::RecordingResponseWriter w;
    files.at("GetFileRaw")(w, r);
    return w;
  };
  // This download runs alone first: it sets the baseline and supplies the ETag that the
  // If-None-Match request below must send to get a 304.
  const auto lone = download("", "");
  ASSERT_EQ(lone.status(), 200);
  ASSERT_EQ(lone.body(), bytes);
  const std::string etag = lone.headers().Get("ETag");
  ASSERT_FALSE(etag.empty());
  struct Ask {
    std::string header, value;
    int status;
    std::string body;
  };
  // Range ends are inclusive, so 1048570-1048589 is 20 bytes, and it crosses the 1 MiB mark at
  // 1048576. "bytes=-5" asks for the last five bytes. 99999999 lies beyond the 3,145,728 bytes of
  // the file, hence 416.
  const std::vector<Ask> asks = {
      {"", "", 200, bytes},
      {"Range", "bytes=1048570-1048589", 206, bytes.substr(1048570, 20)},
      {"Range", "bytes=-5", 206, bytes.substr(bytes.size() - 5)},
      {"If-None-Match", etag, 304, ""},
      {"Range", "bytes=99999999-", 416, ""},
  };
  std::vector<std::future<http::RecordingResponseWriter>> at_once;
  for (int round = 0; round < 4; ++round) {
    for (const Ask& a : asks) {
      // launch::async forces a thread per download; under the default policy they could be
      // deferred and run one after another in get(). The 4 rounds of 5 requests give 20 downloads
      // that overlap as far as the scheduler allows.
      at_once.push_back(
          std::async(std::launch::async, [&, a] { return download(a.header, a.value); }));
    }
  }
  for (size_t i = 0; i < at_once.size(); ++i) {
    // Futures were added in the order of asks, round after round, so the remainder finds the
    // request again: number 7 is 7 % 5 = 2, the "bytes=-5" request.
    const Ask& a = asks[i % asks.size()];
    SCOPED_TRACE(a.header + ": " + a.value);
    auto got = at_once[i].get();
    EXPECT_EQ(got.status(), a.status);
    if (a.status != 416) {
      // Compared inside EXPECT_TRUE so that a failure prints the size rather than megabytes of
      // binary data.
      EXPECT_TRUE(got.body() == a.body) << got.body().size();
    }
    // The ETag is expected on partial, not-modified and unsatisfiable answers too, not only on
    // whole ones.
    EXPECT_EQ(got.headers().Get("ETag"), etag);
  }
  // A change made after the downloads is seen by the next one.
  bytes[5] = 'x';
  // The length stays the same and one byte changes (byte 5 was 85, 'x' is 120), so a changed size
  // cannot be what reveals the new content. Bytes shared by the earlier downloads must not be
  // served again.
  h.Put("data.bin", bytes);
  EXPECT_TRUE(download("", "").body() == bytes);
}

// A runner whose raw reads wait until the test lets the first one end.
struct HeldRawReads : execprovider::testing::ScriptedConn {
  // Atomic because the download threads raise it while the test thread polls it.
  std::atomic<int> raw_reads{0};
  std::promise<void> release;
  // Made from release, so it must be declared after it. A shared_future lets several reads wait on
  // the same signal, and reads that come after the signal pass straight through.
  std::shared_future<void> released = release.get_future().share();

  base::Result<execprovider::Json> Call(const base::Context& ctx, std::string_view method,
                                        const execprovider::Json& params) override {
    if (method == "fs/raw/read") {
      // Counted before the wait, so the test can see that a read has arrived while it is still
      // held.
      raw_reads.fetch_add(1);
      released.wait();
    }
    return ScriptedConn::Call(ctx, method, params);
  }
};

// Downloads of one file that wait together read it from the runner once
// between them, and each gets it whole.
TEST(FilesHandlerTest, DownloadsThatWaitTogetherReadTheFileFromTheRunnerOnce) {
  auto runner = std::make_shared<HeldRawReads>();
  Harness h(runner);
  auto files = h.Files(true);
  const std::string bytes(2 << 20, 'z');
  // The content travels as base64, while size is the count of decoded bytes.
  runner->replies["fs/raw/read"] = execprovider::Json{{"ok", true},
                                                      {"path", "big.bin"},
                                                      {"content", base::Base64Encode(bytes)},
                                                      {"size", bytes.size()},
                                                      {"mime_type", "application/octet-stream"}};
  auto download = [&] {
    return Harness::Call(files, "GetFileRaw", As("a"), "", h.Q("&path=big.bin"));
  };
  std::vector<std::future<http::RecordingResponseWriter>> at_once;
  at_once.push_back(std::async(std::launch::async, download));
  // The other downloads start only once the first read is held in the runner. Otherwise all eight
  // would race and none would be sure to find a read in progress.
  ASSERT_TRUE(base::testing::Eventually([&] { return runner->raw_reads.load() == 1; }));
  for (int i = 0; i < 7; ++i) at_once.push_back(std::async(std::launch::async, download));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // they wait behind the first
  runner->release.set_value();
  for (auto& f : at_once) {
    auto got = f.get();
    EXPECT_EQ(got.status(), 200);
    EXPECT_TRUE(got.body() == bytes) << got.body().size();
  }
  // The first read, and one made after the others came, for all of them.
  EXPECT_LE(runner->raw_reads.load(), 3);
}

// Tasks routes name their project or session by the route id, and a blank id counts as missing. A
// save must name its path, while a read without one looks in the default places.
TEST(FilesHandlerTest, TasksFileRoutes) {
  Harness h;
  auto files = h.Files(false);
  struct Row {
    std::string op, id, query, body;
    int status;
    std::string error;
  } rows[] = {
      {"GetWorkspaceProjectTasksFile", " ", "", "", 400, "workspace_project_id is required"},
      {"GetWorkspaceProjectTasksFile", "wsp_nope", "", "", 404, "workspace project not found"},
      {"UpdateWorkspaceProjectTasksFile", h.project_id, "", "{}", 400, "path is required"},
      {"UpdateWorkspaceProjectTasksFile", h.project_id, "path=t.json", "[", 400,
       "invalid JSON payload"},
      {"GetWorkspaceProjectTasksFile", h.project_id, "path=../../x", "", 400, "invalid path"},
      {"GetSessionTasksFile", " ", "", "", 400, "session_id is required"},
  };
  for (const auto& r : rows) {
    Answer got = Of(Harness::Call(files, r.op, As("a"), r.body, r.query, r.id));
    EXPECT_EQ(got.status, r.status) << r.op << " " << r.id;
    EXPECT_EQ(got.error, r.error) << r.op << " " << r.id;
  }
  // A missing tasks file is a normal answer with exists false and the default path, not a 404.
  auto none = Harness::Call(files, "GetSessionTasksFile", As("a"), "", "", h.session_id);
  EXPECT_EQ(none.body(), "{\"path\":\".velmora/tasks.json\",\"exists\":false,\"binary\":false}\n");
  // With no .velmora/tasks.json present, a read without a path finds this one and reports the path
  // it used.
  h.Put(".vscode/tasks.json", "{\"a\":1}");
  auto vscode = Harness::Call(files, "GetWorkspaceProjectTasksFile", As("a"), "", "", h.project_id);
  EXPECT_EQ(Json::parse(vscode.body())["path"], ".vscode/tasks.json");
  // The file holds nothing but spaces, so it is its 2 MiB size that gets it reported as binary. It
  // exists but comes without content, and the request isn't refused.
  h.Put("big/tasks.json", std::string(2 << 20, ' '));
  auto big = Json::parse(Harness::Call(files, "GetWorkspaceProjectTasksFile", As("a"), "",
                                       "path=big/tasks.json", h.project_id)
                             .body());
  EXPECT_TRUE(big["exists"] && big["binary"]);
  EXPECT_FALSE(big.contains("content"));
  auto saved =
      Harness::Call(files, "UpdateWorkspaceProjectTasksFile", As("a"),
                    Json{{"content", "{}"}}.dump(), "path=.velmora/tasks.json", h.project_id);
  EXPECT_EQ(saved.status(), 200) << saved.body();
}

TEST(FilesHandlerTest, HostBranchThroughTheLocalRunner) {
  Harness h;
  auto files = h.Files(true);
  // The reply is scripted, so /etc/x need not exist on the machine that runs the test.
  h.conn->replies["fs/read"] =
      Json{{"ok", true}, {"path", "/etc/x"}, {"content", "hi"},           {"language", "plaintext"},
           {"size", 2},  {"binary", false},  {"mime_type", "text/plain"}, {"revision", "abc"}};
  auto read =
      Harness::Call(files, "GetFileContent", As("a"), "", h.Q("&path_scope=host&path=/etc/x"));
  ASSERT_EQ(read.status(), 200) << read.body();
  EXPECT_EQ(Json::parse(read.body())["revision"], "abc");
  // An ASSERT, since the next line reads entry 0. It also shows that one host read costs exactly
  // one runner call.
  ASSERT_EQ(h.conn->calls.size(), 1u);
  const Json& sent = h.conn->calls[0].params;
  EXPECT_EQ(sent["path_scope"], "host");
  EXPECT_EQ(sent["path"], "/etc/x");
  // The lease names this one path and this one operation, so it grants neither another file nor a
  // write. Its scope must equal the scope of the request it travels with.
  EXPECT_EQ(sent["lease"]["file_access"], (Json{{"path", "/etc/x"}, {"operation", "fs/read"}}));
  EXPECT_EQ(sent["lease"]["reason"], "host_file_fs/read");
  EXPECT_EQ(sent["lease"]["capabilities"], Json::array({"fs.read"}));
  EXPECT_EQ(sent["lease"]["scope"], sent["scope"]);
  auto issued = base::ParseTimeText(sent["lease"]["issued_at"].get<std::string>());
  auto expires = base::ParseTimeText(sent["lease"]["expires_at"].get<std::string>());
  ASSERT_TRUE(issued && expires);
  // Comparing the two stamps with each other checks the 60 second life without depending on the
  // clock of the test.
  EXPECT_EQ(*expires - *issued, std::chrono::seconds(60));

  // The path goes to the runner as received; a leading blank is not exact.
  (void)Harness::Call(files, "GetFileContent", As("a"), "", h.Q("&path_scope=host&path=%20/a"));
  EXPECT_EQ(h.conn->calls.back().params["path"], " /a");

  struct Row {
    std::string op, method, body;
    Json reply;
    int status;
    std::string error;
  } rows[] = {
      {"UpdateFileContent", "fs/write", "{\"content\":\"x\"}",
       Json{{"ok", false},
            {"error", "reload the file before saving"},
            {"error_code", "revision_required"}},
       400, "reload the file before saving"},
      {"UpdateFileContent", "fs/write", "{\"content\":\"x\",\"expected_revision\":\"r\"}",
       Json{{"ok", false},
            {"error", "file changed on disk; reload it before saving"},
            {"error_code", "revision_conflict"}},
       409, "file changed on disk; reload it before saving"},
      {"UpdateFileContent", "fs/write", "{\"content\":", Json{{"ok", true}}, 400,
       "invalid or oversized file content"},
      {"UpdateFileContent", "fs/write", std::string(kHostFileSaveBodyLimit + 1, ' '),
       Json{{"ok", true}}, 413, "invalid or oversized file content"},
      {"GetFileRaw", "fs/raw/read", "",
       Json{{"ok", false},
            {"error", "file exceeds the 16MB raw preview limit"},
            {"error_code", "too_large"}},
       413, "file exceeds the 16MB raw preview limit"},
      {"ListFiles", "fs/list", "",
       Json{{"ok", false},
            {"error", "lease does not grant this exact file operation"},
            {"error_code", "capability_denied"}},
       403, "lease does not grant this exact file operation"},
  };
  for (const auto& r : rows) {
    // Replies are kept by method, so each row replaces the one before it for the same method. The
    // two rows with an unusable body script a success, which shows that their errors come from the
    // server: malformed JSON gives 400, and one byte over the body cap gives 413 with the same
    // text.
    h.conn->replies[r.method] = r.reply;
    Answer got = Of(Harness::Call(files, r.op, As("a"), r.body, h.Q("&path_scope=host&path=/a")));
    EXPECT_EQ(got.status, r.status) << r.op << " " << r.body.substr(0, 40);
    EXPECT_EQ(got.error, r.error) << r.op;
  }
  // This is a call that fails outright, not a refusal with a code. The failure takes precedence
  // over the reply still scripted for fs/read, and the route answers with its own text instead of
  // "gone".
  h.conn->failures["fs/read"] = "gone";
  EXPECT_EQ(Of(Harness::Call(files, "GetFileContent", As("a"), "", h.Q("&path_scope=host&path=/a")))
                .error,
            "local file reader is unavailable");
  h.conn->failures["fs/write"] = "gone";
  EXPECT_EQ(Of(Harness::Call(files, "UpdateFileContent", As("a"), "{\"content\":\"x\"}",
                             h.Q("&path_scope=host&path=/a")))
                .status,
            502);

  auto caps = Harness::Call(files, "GetFileCapabilities", As("a"), "", h.Q());
  EXPECT_EQ(caps.body(), "{\"host_files\":true}\n");
  EXPECT_EQ(
      Of(Harness::Call(files, "GetFileCapabilities", As("a"), "", "workspace_id=" + h.ws_id)).error,
      "session_id is required");
}

TEST(FilesHandlerTest, HostFilesRefusedWhenTheServerDoesNotAllowThem) {
  Harness h;
  // The provider and the host file resolver are both present, so the setting alone causes the
  // refusal. The caller sees the same message as when there is no local runner.
  auto files = h.Files(true, false);
  auto caps = Harness::Call(files, "GetFileCapabilities", As("a"), "", h.Q());
  EXPECT_EQ(caps.body(), "{\"host_files\":false}\n");
  Answer got =
      Of(Harness::Call(files, "GetFileContent", As("a"), "", h.Q("&path_scope=host&path=/a")));
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.error, "host files require the selected session to run locally");
  // The refusal comes before any runner call, for the capabilities request as well as for the
  // read.
  EXPECT_TRUE(h.conn->calls.empty());
}

}  // namespace
}  // namespace velmora::api

namespace velmora::api {
namespace {

// The refusal must come before any file access: neither the folder nor the file "a" exists, yet
// the answer is 409 rather than a 404 for a missing file. The tasks routes, which report a missing
// file as a normal answer, must refuse as well.
TEST(FilesHandlerTest, ProjectsWithoutFilesAreRefusedOnEveryRoute) {
  Harness h;
  // Facts of a project whose folder is gone are kept as stored, so this is
  // how a project without file access looks to the routes.
  h.f.Exec("UPDATE workspace_projects SET can_files = 0 WHERE id = ?", {h.project_id});
  fs::remove_all(h.repo);
  auto files = h.Files(false);
  struct Row {
    std::string op, query, id;
  } rows[] = {{"ListFiles", h.Q(), ""},
              {"GetFileContent", h.Q("&path=a"), ""},
              {"SearchFiles", h.Q("&query=a"), ""},
              {"GetSessionTasksFile", "", h.session_id},
              {"GetWorkspaceProjectTasksFile", "", h.project_id}};
  for (const auto& r : rows) {
    Answer got = Of(Harness::Call(files, r.op, As("a"), "", r.query, r.id));
    EXPECT_EQ(got.status, 409) << r.op;
    EXPECT_EQ(got.error, "files are not available for the selected workspace project") << r.op;
  }
}

}  // namespace
}  // namespace velmora::api
