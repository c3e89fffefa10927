// Surface declarations on the real `velmora api`: a workspace bootstrapped
// from a real git repository, its session declared by a client surface, and
// the worktree watch events that follow on the workspace event stream.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Answer = testing::ApiServer::Answer;

// `velmora api -p 0` in a fresh home with the development sign-in on, and a
// signed-in caller.
class Server : public testing::ApiServer {
 public:
  // Returns void because gtest's ASSERT macros need it. A failed assertion leaves only this
  // method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Start() {
    // GIT_CONFIG_NOSYSTEM keeps the machine's system-wide git settings from changing how git
    // behaves under the server.
    ASSERT_TRUE(ApiServer::Start("velmora-watch", {.env = {"GIT_CONFIG_NOSYSTEM=1"}}));
    ASSERT_TRUE(SignIn());
  }
};

// Runs one git command in `dir` and fails the test unless it exits with success. The identity
// comes through -c, so `commit` works on a machine with no git user set up.
void Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {
      "git", "-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.test"};
  // The -C and -c options are git's own and must stand before the subcommand, so `args` goes last.
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunCommand(base::Context::Background(), {.argv = argv});
  ASSERT_TRUE(r && r->status.Success());
}

// A workspace bootstrapped from a git repository, with its default session.
struct Workspace {
  fs::path repo;
  std::string id, session_id;

  // Leaves `id` and `session_id` empty if a step before them fails. The server must already be
  // running, as both come from its answers.
  void Make(const Server& server) {
    // canonical() resolves symlinks, so this path can be compared as text with the worktree path
    // in the watch events. It needs an existing path, hence only the home goes through it and the
    // new folders are appended.
    repo = fs::canonical(server.home()) / "projects" / "app";
    fs::create_directories(repo);
    Git(repo, {"init", "-q", "-b", "main"});
    // Gives main a first commit without adding a file, so the working tree starts empty.
    Git(repo, {"commit", "-q", "--allow-empty", "-m", "init"});
    Answer ws = server.Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
    ASSERT_EQ(ws.status, 200) << ws.body.dump();
    id = ws.body["id"];
    const std::string project = ws.body["workspace_projects"][0]["id"];
    Answer session =
        server.Call("POST", "/api/sessions",
                    Json{{"workspace_id", id}, {"workspace_project_id", project}}.dump());
    ASSERT_TRUE(session.status == 200 || session.status == 201) << session.body.dump();
    session_id = session.body["id"];
  }
};

TEST(WorktreeWatchServerTest, DeclarationsAreRefusedBeforeAnythingIsRecorded) {
  Server server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(ws.Make(server));
  const std::string path = "/api/workspaces/" + ws.id + "/surfaces/declarations";
  // Each body gets past the reason the one before it was refused for: first a caller, then valid
  // JSON, a surface id, a known session and at last a bound surface. A case moved or changed alone
  // may meet a different refusal.
  struct Case {
    std::string name, body;
    bool with_token;
    int status;
    std::string error;
  } cases[] = {
      {"no caller", R"({"surface_id":"s1"})", false, 401, "authentication required"},
      {"not JSON", "{", true, 400, "invalid request body"},
      {"blank surface", R"({"surface_id":" "})", true, 400, "surface_id is required"},
      {"unknown session", R"({"surface_id":"s1","session_ids":["sess_nope"]})", true, 404,
       "session not found"},
      {"surface never bound to a stream",
       Json{{"surface_id", "s1"}, {"session_ids", {ws.session_id}}}.dump(), true, 409,
       "surface is not bound to a live workspace stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = server.Call("POST", path, c.body, c.with_token);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body.value("error", ""), c.error);
  }
  EXPECT_EQ(
      server.Call("POST", "/api/workspaces/ws_nope/surfaces/declarations", R"({"surface_id":"s1"})")
          .status,
      404);
}

// Reads a server-sent-event stream (chunked or not) and gives the envelopes
// of its data lines.
class EventStream {
 public:
  ~EventStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends the request. The answer's head may only come with the first
  // frame, so it is read as the stream goes (see Status).
  bool Open(const Server& server, const std::string& path) {
    fd_ = base::testing::DialTCP(server.port(), "127.0.0.1", std::chrono::seconds(30));
    if (fd_ < 0) return false;
    // The blank line written here ends the request head, so further headers have to go before it.
    const std::string req = server.Head("GET", path, 0) + "Accept: text/event-stream\r\n\r\n";
    return ::write(fd_, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  }
  // The answer's status once its head arrived within `patience`, else 0.
  int Status(std::chrono::milliseconds patience) {
    // One fixed deadline covers the whole wait; a head that trickles in over several reads does
    // not extend it. Once the status is known, later calls return it without reading.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (status_ == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) break;
      parse();
    }
    return status_;
  }
  // The first envelope from now on for which `pred` holds; null after
  // `patience`. Every envelope read on the way is kept in seen().
  Json WaitFor(const std::function<bool(const Json&)>& pred,
               std::chrono::seconds patience = std::chrono::seconds(20)) {
    // Envelopes already parsed, even by Status, are looked at before the socket is read. Null also
    // comes back when the stream ends or a read fails, not only on a timeout.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      while (next_ < seen_.size()) {
        // The cursor moves before the test, so an envelope is offered to one call only. If three
        // are waiting and the second matches, the next call starts at the third.
        const Json& ev = seen_[next_++];
        if (pred(ev)) return ev;
      }
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return nullptr;
      if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(left))) return nullptr;
      parse();
    }
  }
  const std::vector<Json>& seen() const { return seen_; }

 private:
  // Appends at most one read's worth of bytes to raw_. False covers a timeout, a closed stream and
  // an error alike.
  bool readSome(std::chrono::milliseconds patience) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) return false;
    char buf[8192];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Moves bytes from raw_ through body_ into seen_, leaving whatever is incomplete for the next
  // call. It can therefore run after a read that stopped at any byte.
  void parse() {
    if (status_ == 0) {
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string head = raw_.substr(0, end);
      chunked_ = head.find("chunked") != std::string::npos;
      // In "HTTP/1.1 200 OK" the status is the three characters from index 9.
      status_ = std::stoi(head.substr(9, 3));
      raw_ = raw_.substr(end + 4);
    }
    if (chunked_) {
      for (;;) {
        const size_t line = raw_.find("\r\n");
        if (line == std::string::npos) break;
        const size_t size = std::stoul(raw_.substr(0, line), nullptr, 16);
        // Waits until the chunk and its closing CRLF are both here. For "5\r\nhello\r\n", `line`
        // is 1 and `size` 5, so 1+2+5+2 = 10 bytes are needed; with nine, nothing is consumed.
        if (raw_.size() < line + 2 + size + 2) break;
        body_ += raw_.substr(line + 2, size);
        raw_ = raw_.substr(line + 2 + size + 2);
      }
    } else {
      body_ += raw_;
      raw_.clear();
    }
    size_t nl;
    // Only finished lines are taken, since a line may be split between chunks or reads.
    while ((nl = body_.find('\n')) != std::string::npos) {
      const std::string line = body_.substr(0, nl);
      body_ = body_.substr(nl + 1);
      if (line.starts_with("data:")) {
        // Each data line is parsed as a whole envelope. The `false` turns off exceptions, so a
        // line that is not JSON is dropped.
        Json ev = Json::parse(line.substr(5), nullptr, false);
        if (!ev.is_discarded()) seen_.push_back(std::move(ev));
      }
    }
  }

  int fd_ = -1;
  // 0 until the answer's head has been parsed.
  int status_ = 0;
  bool chunked_ = false;
  // raw_ holds bytes as received, body_ the text with chunk framing removed.
  std::string raw_, body_;
  std::vector<Json> seen_;
  size_t next_ = 0;
};

TEST(WorktreeWatchServerTest, ADeclaredSessionReportsItsWorktreeChanges) {
  Server server;
  ASSERT_NO_FATAL_FAILURE(server.Start());
  Workspace ws;
  ASSERT_NO_FATAL_FAILURE(ws.Make(server));
  EventStream stream;
  ASSERT_TRUE(stream.Open(server, "/api/workspaces/" + ws.id + "/events?surface_id=s1"));
  const int status = stream.Status(std::chrono::seconds(2));
  if (status == 501) GTEST_SKIP() << "the workspace event stream is not served by this build";
  // 0 is accepted because the head may be held back until the first frame; this short wait only
  // catches an early refusal.
  ASSERT_TRUE(status == 0 || status == 200) << status;

  // The stream binds the surface when its handler attaches, which the
  // client cannot see; until then a declaration answers 409.
  const std::string body =
      Json{{"surface_id", "s1"}, {"version", 1}, {"session_ids", {ws.session_id}}}.dump();
  Answer declared;
  // Only 409 is retried, with pauses adding up to about ten seconds; any other answer ends the
  // loop and is judged below.
  for (int i = 0; i < 100; ++i) {
    declared = server.Call("POST", "/api/workspaces/" + ws.id + "/surfaces/declarations", body);
    if (declared.status != 409) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(declared.status, 200) << declared.body.dump();
  EXPECT_EQ(declared.body["session_ids"], Json{ws.session_id});
  // Files are written only after this event, so the changes fall within a running watch.
  Json started =
      stream.WaitFor([](const Json& ev) { return ev["type"] == "workspace.watch.started"; });
  ASSERT_FALSE(started.is_null());
  // An envelope can only be parsed after the head, so the status is known by now and no patience
  // is needed.
  EXPECT_EQ(stream.Status(std::chrono::milliseconds(0)), 200);
  EXPECT_EQ(started["data"]["worktree_path"], ws.repo.string());

  // Written ahead of a.txt, so a report of it could already be among the envelopes read by the
  // time a.txt shows up.
  fs::create_directories(ws.repo / "node_modules");
  std::ofstream(ws.repo / "node_modules" / "dep.js") << "x";
  // Several appends to one file, close together, give the watcher repeated changes to fold into
  // one path.
  for (int i = 0; i < 3; ++i) {
    std::ofstream(ws.repo / "a.txt", std::ios::app) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Passes over batches without a.txt, such as one holding only git metadata.
  Json changed = stream.WaitFor([](const Json& ev) {
    if (ev["type"] != "workspace.watch.changed") return false;
    for (const auto& p : ev["data"]["changed_paths"]) {
      if (p == "a.txt") return true;
    }
    return false;
  });
  ASSERT_FALSE(changed.is_null());
  // One batch names the file once; git metadata the server's own git runs
  // touch may share it.
  const Json& paths = changed["data"]["changed_paths"];
  EXPECT_EQ(std::count(paths.begin(), paths.end(), Json("a.txt")), 1) << paths.dump();
  for (const auto& p : paths) {
    EXPECT_TRUE(p == "a.txt" || p.get<std::string>().starts_with(".git/")) << paths.dump();
  }
  EXPECT_EQ(changed["data"]["changed_path_count"], paths.size());
  // Searches the full text of each envelope read so far, including those WaitFor skipped, so the
  // folder may not appear in any field.
  for (const Json& ev : stream.seen()) {
    EXPECT_EQ(ev.dump().find("node_modules"), std::string::npos) << ev.dump();
  }
}

}  // namespace
}  // namespace velmora
