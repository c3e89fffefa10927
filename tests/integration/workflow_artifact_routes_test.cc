// The artifact, ready-work, claim, completion, relation, event, chat-link
// and agent-run routes on the real `velmora api` with its SQLite store and a
// signed-in caller, and the artifact changes a consumer of the workspace
// event stream sees while they run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Reads the workspace event stream on its own thread and keeps the
// envelopes of its data lines.
class StreamConsumer {
 public:
  // True means the whole request was handed to the socket; the response itself is left to the
  // reader thread. `server.host()` has to be a complete header line ending in CRLF, since the
  // Authorization line is appended straight after it. Call it once per object: `reader_` holds a
  // single thread.
  bool Open(const testing::ApiServer& server, const std::string& workspace_id) {
    fd_ = base::testing::DialTCP(server.port());
    if (fd_ < 0) return false;
    const std::string get = "GET /api/workspaces/" + workspace_id + "/events HTTP/1.1\r\n" +
                            server.host() + "Authorization: Bearer " + server.token() +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    // MSG_NOSIGNAL makes a connection the server has already closed show up as a failed send
    // instead of a SIGPIPE that would end the test binary. A short write counts as a failure too,
    // as half a request would leave the server waiting.
    if (::send(fd_, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size())) {
      return false;
    }
    // The thread starts after `fd_` is set, and `fd_` stays unchanged until the thread is joined,
    // so it is read here without the lock.
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms timeout is what lets the loop look at `stop_` again on a quiet stream; a
        // blocking recv would leave the destructor waiting in join.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // End of stream or an error ends the thread, but the text read up to then stays available
        // to `ArtifactEvents`.
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
    return true;
  }
  // The order matters: the flag ends the loop within about one poll timeout, join waits for that,
  // and only then is the descriptor closed. Closed earlier, its number could be reused while the
  // reader still polls it. The joinable check covers an `Open` that failed or was not called.
  ~StreamConsumer() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The envelopes so far whose type starts with "artifact_".
  std::vector<Json> ArtifactEvents() {
    std::string text;
    {
      // The lock is held for the copy alone, so parsing does not hold up the reader. Each call
      // parses the whole text again from the start.
      std::lock_guard lock(mu_);
      text = text_;
    }
    std::vector<Json> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // This passes over the response head, blank separators and other event-stream fields, which
      // share the buffer with the data lines.
      if (!line.starts_with("data:")) continue;
      auto env = base::ParseJSON(base::Trimmed(line.substr(5)));
      // A read may end in the middle of an envelope, for instance after `data:
      // {"type":"artifact_cr`. That fragment does not parse and is skipped; a later call finds the
      // line complete, because the text is kept rather than consumed.
      if (!env || !env->is_object()) continue;
      if (env->value("type", "").starts_with("artifact_")) out.push_back(*env);
    }
    return out;
  }
  // Waits until `pred` holds for the events seen.
  bool Await(const std::function<bool(const std::vector<Json>&)>& pred) {
    // Each try hands `pred` all artifact events since the stream was opened, not just the new
    // ones, so a predicate can look for several events without remembering earlier tries. False
    // means 20 seconds passed without a match.
    return base::testing::Eventually([&] { return pred(ArtifactEvents()); },
                                     std::chrono::seconds(20));
  }

 private:
  int fd_ = -1;
  std::thread reader_;
  // Atomic because the destructor writes it on the test's thread while the reader checks it
  // without taking `mu_`.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // Raw bytes as received, response head included; guarded by `mu_`.
  std::string text_;
};

// Starts a server per test with one signed-in caller who owns two workspaces, each with its own
// instance of the same workflow. Since both belong to the same caller, a 404 across them comes
// from the instance in the path and not from a missing right. The helpers that return a value
// report failures with EXPECT and hand back an empty id, because gtest's ASSERT macros work only
// in functions returning void.
class WorkflowArtifactRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("velmora-wf-artifacts"));
    ASSERT_TRUE(server_.SignIn());
    ids_ = server_.MakeChat();
    ASSERT_FALSE(ids_.chat_id.empty());
    inst_ = Activate(ids_.workspace_id);
    // canonical() needs a path that exists, so it resolves the home directory alone and the new
    // part is appended afterwards.
    const auto other = fs::canonical(server_.home()) / "projects" / "other";
    fs::create_directories(other);
    auto ws = server_.Call("POST", "/api/workspaces/bootstrap", Json{{"path", other}}.dump());
    ASSERT_EQ(ws.status, 200) << ws.raw;
    other_ws_ = ws.body["id"];
    other_inst_ = Activate(other_ws_);
  }

  std::string Activate(const std::string& ws) {
    auto a = server_.Call("POST", "/api/workspaces/" + ws + "/workflows",
                          R"({"workflow_id":"spec-driven-dev"})");
    EXPECT_EQ(a.status, 201) << a.raw;
    // The id sits under `instance` in the activation answer, not at its top level.
    return a.body.is_object() ? a.body["instance"].value("id", "") : "";
  }

  std::string Artifacts(const std::string& inst) {
    return "/api/workflow-instances/" + inst + "/artifacts";
  }

  // A new artifact's id ("" with a failure).
  std::string Create(const std::string& inst, const Json& body) {
    auto a = server_.Call("POST", Artifacts(inst), body.dump());
    EXPECT_EQ(a.status, 201) << body.dump() << " " << a.raw;
    return a.body.is_object() ? a.body.value("id", "") : "";
  }
  // The scope is needed for the create to succeed: an intent with empty data is refused with 400,
  // as the payload checks in the first test show.
  std::string Intent(const std::string& inst, const std::string& title) {
    return Create(
        inst,
        {{"artifact_type", "intent"}, {"title", title}, {"data", {{"target_scope", "workspace"}}}});
  }

  // Runs SQL on the server's database beside it.
  void Sql(const std::string& sql) {
    fs::path db;
    // Searches the home directory for the database file instead of fixing its name. Matching the
    // end of the name leaves out the `-wal` and `-shm` files SQLite may keep beside it. With
    // several matches the last one visited is used, so the home should hold a single `.db` file.
    for (const auto& e : fs::recursive_directory_iterator(server_.home())) {
      if (e.path().filename().string().ends_with(".db")) db = e.path();
    }
    ASSERT_FALSE(db.empty());
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    // The server has the same database open and may be writing. Waiting up to 10 seconds for its
    // lock avoids an immediate SQLITE_BUSY failure.
    sqlite3_busy_timeout(conn, 10000);
    EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn) << ": " << sql;
    sqlite3_close(conn);
  }

  // Keeps the order of the answer, so callers that compare directly also check the order. An
  // element without an id gives an empty string, which then fails the comparison instead of
  // throwing.
  std::vector<std::string> IDs(const testing::ApiServer::Answer& a) {
    std::vector<std::string> out;
    EXPECT_TRUE(a.body.is_array()) << a.raw;
    if (!a.body.is_array()) return out;
    for (const auto& e : a.body) out.push_back(e.value("id", ""));
    return out;
  }

  testing::ApiServer server_;
  testing::ChatIDs ids_;
  // `inst_` belongs to the workspace in `ids_`, `other_inst_` to `other_ws_`.
  std::string inst_, other_ws_, other_inst_;
};

TEST_F(WorkflowArtifactRoutes, CreateClaimCompleteAndTheirRefusals) {
  StreamConsumer stream;
  ASSERT_TRUE(stream.Open(server_, ids_.workspace_id));

  auto made = server_.Call(
      "POST", Artifacts(inst_),
      R"({"artifact_type":"intent","title":"First intent","data":{"target_scope":"workspace"}})");
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string id = made.body["id"];
  EXPECT_EQ(made.body["workflow_instance_id"], inst_);
  EXPECT_TRUE(made.body["parent_id"].is_null());
  EXPECT_EQ(made.body["data"]["target_scope"], "workspace");
  // The create answer and the stream event travel on separate connections, so the event may arrive
  // after the 201 and has to be waited for.
  ASSERT_TRUE(stream.Await([&](const std::vector<Json>& evs) {
    for (const auto& e : evs) {
      if (e["type"] == "artifact_created" && e["data"]["artifact_id"] == id) return true;
    }
    return false;
  })) << "no artifact_created on the stream";

  // Belongs to the same caller but to the other instance; the row that patches it through `inst_`
  // expects it not to be found.
  const std::string foreign = Intent(other_inst_, "Elsewhere");
  const std::string art = "/api/artifacts/" + id;
  // An empty `error` leaves the message unchecked, and a status of 401 also selects a call without
  // credentials. Rows that pair the broken body `{` with a 404 fix the order of checks: the
  // instance or artifact is looked up before the body is parsed. `%25` decodes to `%`, a wildcard
  // in SQL LIKE, so those rows show that ids are compared literally.
  struct Row {
    std::string name, method, path, body;
    int status;
    std::string error;
  } rows[] = {
      {"no title", "POST", Artifacts(inst_), R"({"artifact_type":"intent"})", 400,
       "title is required"},
      {"unknown key", "POST", Artifacts(inst_), R"({"title":"x","owner":"me"})", 400,
       "invalid request body"},
      {"title of the wrong type", "POST", Artifacts(inst_), R"({"title":5})", 400,
       "invalid request body"},
      {"priority past 64 bits", "POST", Artifacts(inst_),
       R"({"artifact_type":"intent","title":"x","priority":18446744073709551615})", 400,
       "invalid request body"},
      {"two values", "POST", Artifacts(inst_), R"({"title":"x"}{"title":"y"})", 400,
       "invalid request body"},
      {"array body", "POST", Artifacts(inst_), R"([{"title":"x"}])", 400, "invalid request body"},
      {"too deep", "POST", Artifacts(inst_),
       R"({"artifact_type":"intent","title":"x","data":)" + std::string(20000, '[') +
           std::string(20000, ']') + "}",
       400, "invalid request body"},
      {"too wide", "POST", Artifacts(inst_),
       [] {
         // Builds a flat array of 300001 zeros, about 600 KB. It nests only a few levels, so what
         // gets it refused is its size and not the depth that the row before it tests.
         std::string wide = R"({"artifact_type":"intent","title":"x","data":{"goals":[)";
         for (int i = 0; i < 300000; ++i) wide += "0,";
         return wide + "0]}}";
       }(),
       400, "invalid request body"},
      {"invalid body on an unknown instance", "POST", Artifacts("wfi_missing"), "{", 404,
       "workflow instance not found"},
      {"instance id like a pattern", "GET", Artifacts("%25"), "", 404,
       "workflow instance not found"},
      {"artifact through the caller's other instance", "GET", Artifacts(other_inst_) + "/" + id, "",
       404, "artifact not found"},
      {"invalid body, artifact of the other instance", "PATCH", Artifacts(inst_) + "/" + foreign,
       "{", 404, "artifact not found"},
      {"invalid body on an unknown artifact", "PATCH", Artifacts(inst_) + "/art_missing", "{", 404,
       "artifact not found"},
      {"artifact id like a path", "GET", "/api/artifacts/..%2F..%2Fetc/relations", "", 404, ""},
      {"artifact id like a pattern", "POST", "/api/artifacts/%25/complete", "", 404,
       "artifact not found"},
      {"blank assignee", "POST", art + "/claim", R"({"assignee":"  "})", 400,
       "assignee is required"},
      {"claim body of the wrong type", "POST", art + "/claim", R"({"assignee":["a"]})", 400,
       "invalid request body"},
      {"bad limit", "GET", art + "/events?limit=1.5", "", 400, "limit must be a positive integer"},
      {"bad offset", "GET", Artifacts(inst_) + "?offset=-1", "", 400,
       "offset must be a non-negative integer"},
      {"no caller", "GET", Artifacts(inst_), "", 401, ""},
  };
  for (const Row& row : rows) {
    // The last argument decides whether the call goes out as the signed-in caller; it is false
    // just for the 401 row.
    auto a = server_.Call(row.method, row.path, row.body, row.status != 401);
    EXPECT_EQ(a.status, row.status) << row.name << ": " << a.raw;
    if (!row.error.empty()) {
      EXPECT_EQ(a.error(), row.error) << row.name;
    }
  }

  // A client that vanishes mid-body creates nothing and leaves the server serving.
  const int half = base::testing::DialTCP(server_.port());
  // The head is built for a body of 4096 bytes, but only 39 follow before the socket is closed, so
  // the server is left with a request it cannot complete.
  ASSERT_GE(half, 0);
  const std::string partial = server_.Head("POST", Artifacts(inst_), 4096) + "\r\n" +
                              R"({"artifact_type":"intent","title":"half)";
  (void)::send(half, partial.data(), partial.size(), MSG_NOSIGNAL);
  ::close(half);
  auto after = server_.Call("GET", Artifacts(inst_) + "?type=intent");
  // The 200 shows the server still answers after the dropped connection; the loop then looks for a
  // trace of the cut-off title.
  ASSERT_EQ(after.status, 200) << after.raw;
  for (const auto& a : after.body) EXPECT_NE(a["title"], "half") << a.dump();

  // Payloads the schema refuses name what to fix; neither a scope nor
  // projects names the missing member.
  struct Refused {
    // `detail` is searched for anywhere in the message, so the wording around it may change
    // without breaking the test.
    std::string data, detail;
  } refused[] = {
      {R"({"target_scope":"workspace","goals":5})", "data.goals"},
      {R"({"target_scope":"workspace","owner":"me"})", "owner"},
      {R"({})", "data.target_workspace_project_ids: required (missing)"},
  };
  for (const Refused& r : refused) {
    auto a = server_.Call("POST", Artifacts(inst_),
                          R"({"artifact_type":"intent","title":"x","data":)" + r.data + "}");
    EXPECT_EQ(a.status, 400) << r.data << " " << a.raw;
    EXPECT_NE(a.error().find(r.detail), std::string::npos) << r.data << " " << a.raw;
  }

  auto claimed = server_.Call("POST", art + "/claim", R"({"assignee":"alice"})");
  ASSERT_EQ(claimed.status, 200) << claimed.raw;
  // Claiming sets the status along with the assignee; no separate PATCH is sent.
  EXPECT_EQ(claimed.body["status"], "in_progress");
  EXPECT_EQ(claimed.body["assignee"], "alice");
  // A repeated claim by the current holder succeeds, so a client may retry. The 409 is kept for a
  // different assignee.
  EXPECT_EQ(server_.Call("POST", art + "/claim", R"({"assignee":"alice"})").status, 200);
  auto taken = server_.Call("POST", art + "/claim", R"({"assignee":"bob"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), "artifact already claimed");
  // Completion is sent without a body and follows the claim, so the artifact is in progress when
  // it arrives.
  auto done = server_.Call("POST", art + "/complete");
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["status"], "completed");
  EXPECT_TRUE(done.body["completed_at"].is_string());
  auto events = server_.Call("GET", art + "/events?limit=500");
  ASSERT_EQ(events.status, 200) << events.raw;
  ASSERT_FALSE(events.body.empty());
  EXPECT_EQ(events.body[0]["artifact_id"], id);
}

// Races eight claims for one artifact and checks both the answers and the stored events, so a
// second winner would show up in either place.
TEST_F(WorkflowArtifactRoutes, EightClaimantsOneWinner) {
  const std::string id = Intent(inst_, "Contested");
  ASSERT_FALSE(id.empty());
  // Sized up front so that each thread writes its own element. No lock is needed, and nothing may
  // resize the vector while the threads run. The results are read after all joins.
  std::vector<int> statuses(8);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run. The
    // number also makes each assignee distinct; with a shared name, later claims would count as
    // repeats by the holder and get 200 as well.
    clients.emplace_back([&, i] {
      statuses[i] = server_
                        .Call("POST", "/api/artifacts/" + id + "/claim",
                              Json{{"assignee", "agent-" + std::to_string(i)}}.dump())
                        .status;
    });
  }
  for (auto& t : clients) t.join();
  // One 200 and seven 409s account for all eight calls, so a claimant that got a server error, for
  // example from a busy database, fails the test too.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  auto events = server_.Call("GET", "/api/artifacts/" + id + "/events");
  ASSERT_EQ(events.status, 200) << events.raw;
  int claims = 0;
  // The comparison adds 1 for each `claimed` event. A total of 1 means the seven refused claims
  // left no such event behind.
  for (const auto& e : events.body) claims += e["event_type"] == "claimed";
  EXPECT_EQ(claims, 1) << events.raw;
}

TEST_F(WorkflowArtifactRoutes, FiltersRelationsAndCrossInstanceAccess) {
  const std::string a = Intent(inst_, "A");
  const std::string b = Intent(inst_, "B");
  const std::string child = Create(inst_, {{"artifact_type", "work_item"},
                                           {"parent_id", a},
                                           {"title", "Child"},
                                           {"data", {{"target_scope", "workspace"}}}});
  ASSERT_FALSE(child.empty());

  // Present-and-empty query values are filters of their own.
  struct Filter {
    // Leaving a parameter out and sending it empty differ: no query lists all three artifacts,
    // `?parent_id=` lists the two without a parent, and `?status=` matches none. `?type=%25`
    // arrives as `%` and must not act as a wildcard.
    std::string query;
    std::vector<std::string> want;
  } filters[] = {
      {"", {a, b, child}}, {"?parent_id=", {a, b}},      {"?parent_id=" + a, {child}},
      {"?status=", {}},    {"?type=work_item", {child}}, {"?type=%25", {}},
      {"?limit=1", {a}},   {"?limit=1&offset=1", {b}},
  };
  for (const Filter& f : filters) {
    auto got = server_.Call("GET", Artifacts(inst_) + f.query);
    ASSERT_EQ(got.status, 200) << f.query << " " << got.raw;
    auto ids = IDs(got);
    // Both sides are sorted, so the unpaged rows check which artifacts are listed and not their
    // order.
    std::sort(ids.begin(), ids.end());
    auto want = f.want;
    std::sort(want.begin(), want.end());
    if (f.query.find("limit") == std::string::npos) {
      EXPECT_EQ(ids, want) << f.query;
    }
    if (f.query.find("limit") != std::string::npos) {
      // Paged rows are held to the page size alone.
      EXPECT_EQ(ids.size(), 1u) << f.query;
    }
  }
  // Ready work: approved work items; an empty phase filters nothing, an
  // empty type everything.
  auto approved = server_.Call("PATCH", Artifacts(inst_) + "/" + child, R"({"status":"approved"})");
  ASSERT_EQ(approved.status, 200) << approved.raw;
  const std::string ready = "/api/workflow-instances/" + inst_ + "/ready";
  // `child` is the one approved work item, so every expected list has at most one id and needs no
  // sorting. It counts as work of the `plan` phase, hence the empty answer for `build`.
  for (const Filter& f : std::vector<Filter>{{"", {child}},
                                             {"?phase=", {child}},
                                             {"?phase=plan", {child}},
                                             {"?phase=build", {}},
                                             {"?artifact_type=", {}},
                                             {"?artifact_type=work_item&limit=5", {child}}}) {
    auto got = server_.Call("GET", ready + f.query);
    ASSERT_EQ(got.status, 200) << f.query << " " << got.raw;
    EXPECT_EQ(IDs(got), f.want) << f.query;
  }

  // Relations: the stored target is trimmed, so the answer is the sent triple.
  auto rel =
      server_.Call("POST", "/api/artifacts/" + a + "/relations",
                   Json{{"target_id", " " + b + " "}, {"relation_type", "depends_on"}}.dump());
  ASSERT_EQ(rel.status, 201) << rel.raw;
  EXPECT_EQ(
      rel.body,
      (Json{{"source_id", a}, {"target_id", " " + b + " "}, {"relation_type", "depends_on"}}));
  auto exact = server_.Call("POST", "/api/artifacts/" + a + "/relations",
                            Json{{"target_id", child}, {"relation_type", "related_to"}}.dump());
  // With no blanks to trim, the answer is the stored relation with an id of its own; the padded
  // target above is answered without one.
  ASSERT_EQ(exact.status, 201) << exact.raw;
  EXPECT_TRUE(exact.body.contains("id"));
  EXPECT_EQ(exact.body["target_id"], child);
  // The direction is accepted in upper case. Seen from `b` the relation is an incoming one, which
  // `BOTH` includes. The second relation, from `a` to `child`, does not touch `b`, so the count
  // stays at one.
  auto both = server_.Call("GET", "/api/artifacts/" + b + "/relations?direction=BOTH");
  ASSERT_EQ(both.status, 200) << both.raw;
  ASSERT_EQ(both.body.size(), 1u);
  EXPECT_EQ(both.body[0]["source_id"], a);
  auto sideways = server_.Call("GET", "/api/artifacts/" + b + "/relations?direction=sideways");
  EXPECT_EQ(sideways.status, 400);
  EXPECT_EQ(sideways.error(), "invalid relation direction");
  auto bad_type = server_.Call("POST", "/api/artifacts/" + a + "/relations",
                               Json{{"target_id", b}, {"relation_type", "owns"}}.dump());
  EXPECT_EQ(bad_type.status, 400) << bad_type.raw;

  // The caller's artifact through its other instance is not found there.
  const std::string elsewhere = Intent(other_inst_, "Elsewhere");
  for (const char* method : {"GET", "PATCH", "DELETE"}) {
    // The same broken body goes out with all three methods. A 400 here would mean the body was
    // parsed before the artifact was looked up in the instance of the path.
    auto got = server_.Call(method, Artifacts(inst_) + "/" + elsewhere, "{not json");
    EXPECT_EQ(got.status, 404) << method << " " << got.raw;
    EXPECT_EQ(got.error(), "artifact not found") << method;
  }
  auto patched = server_.Call("PATCH", Artifacts(inst_) + "/" + b, R"({"title":"B2"})");
  ASSERT_EQ(patched.status, 200) << patched.raw;
  EXPECT_EQ(patched.body["title"], "B2");
  EXPECT_EQ(server_.Call("DELETE", Artifacts(inst_) + "/" + b).status, 204);
  // Reading it back shows the delete took effect, although `b` was still the target of a relation.
  EXPECT_EQ(server_.Call("GET", Artifacts(inst_) + "/" + b).status, 404);
}

TEST_F(WorkflowArtifactRoutes, ChatLinksAndAgentRuns) {
  const std::string mine = Intent(inst_, "Mine");
  const std::string foreign = Intent(other_inst_, "Foreign");
  const std::string links = "/api/chats/" + ids_.chat_id + "/artifacts";
  struct Row {
    // Unlike the rows of the first test, each of these gives the exact message, and the loop
    // compares it without exception.
    std::string name, body;
    int status;
    std::string error;
  } rows[] = {
      {"empty body", "", 400, "request body is required"},
      {"not JSON", "{", 400, "invalid request body"},
      {"ids of the wrong type", R"({"artifact_ids":[1]})", 400, "invalid request body"},
      {"no ids", R"({"artifact_ids":[]})", 400,
       "workflow commands: invalid command: artifact_ids is required"},
      {"another workspace's artifact", Json{{"artifact_ids", {foreign}}}.dump(), 404,
       "resource not found"},
      {"an id like a pattern", R"({"artifact_ids":["%"]})", 404, "resource not found"},
      // The first JSON value is the body; what follows it is not read...
      {"text after the value", R"({"artifact_ids":[]} and more)", 400,
       "workflow commands: invalid command: artifact_ids is required"},
      {"a second value", R"({"artifact_ids":[]}{"artifact_ids":[1]})", 400,
       "workflow commands: invalid command: artifact_ids is required"},
      // ...but the first must be sound, and the size guards hold over all.
      {"a bad first value", R"({"artifact_ids":[1]} {})", 400, "invalid request body"},
      {"deep text after the value", "{} " + std::string(20000, '['), 400, "invalid request body"},
  };
  for (const Row& row : rows) {
    auto a = server_.Call("POST", links, row.body);
    EXPECT_EQ(a.status, row.status) << row.name << ": " << a.raw;
    EXPECT_EQ(a.error(), row.error) << row.name;
  }
  // An unknown key is tolerated on this route, whereas creating an artifact with an unknown
  // `owner` key is refused.
  auto linked =
      server_.Call("POST", links, Json{{"artifact_ids", {mine}}, {"ignored", true}}.dump());
  ASSERT_EQ(linked.status, 204) << linked.raw;
  auto listed = server_.Call("GET", links);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // Exactly one link also shows that none of the refused requests above left anything behind.
  EXPECT_EQ(IDs(listed), std::vector<std::string>{mine});
  EXPECT_EQ(server_.Call("GET", "/api/chats/chat_missing/artifacts").status, 404);

  // Agent runs need a chat of an execution agent of its instance's workflow.
  const std::string runs = "/api/chats/" + ids_.chat_id + "/workflow-agent-runs";
  auto unbound = server_.Call("GET", runs);
  EXPECT_EQ(unbound.status, 400);
  EXPECT_EQ(unbound.error(), "chat \"" + ids_.chat_id + "\" is not linked to a workflow instance");
  // Changes the chat row behind the server's back. The next request already sees it, so the
  // binding is read from the store per request. The steps build on each other: unbound chat, then
  // an agent that is not an execution agent, then one that is.
  Sql("UPDATE chats SET workflow_instance_id = '" + inst_ +
      "', agent_name = 'planner' WHERE id = '" + ids_.chat_id + "'");
  auto planner = server_.Call("GET", runs);
  EXPECT_EQ(planner.status, 400);
  EXPECT_EQ(planner.error(),
            "chat \"" + ids_.chat_id + "\" is not an execution workflow-agent chat");
  // The blanks around the name are deliberate: the 200 below shows that the agent name is trimmed
  // before it is matched.
  Sql("UPDATE chats SET agent_name = ' builder ' WHERE id = '" + ids_.chat_id + "'");
  auto none = server_.Call("GET", runs);
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.body, Json::array());
  EXPECT_EQ(server_.Call("POST", runs, "").error(), "request body is required");
  auto run =
      server_.Call("POST", runs, Json{{"artifact_ids", {mine}}, {"summary", "first pass"}}.dump());
  ASSERT_EQ(run.status, 201) << run.raw;
  EXPECT_EQ(run.body["summary"], "first pass");
  ASSERT_EQ(run.body["artifacts"].size(), 1u);
  EXPECT_EQ(run.body["artifacts"][0]["artifact_id"], mine);
  // With no `agent_runs` rows for the chat yet, the listing returns the run just posted through
  // this route.
  auto from_store = server_.Call("GET", runs);
  ASSERT_EQ(from_store.status, 200) << from_store.raw;
  EXPECT_EQ(IDs(from_store), std::vector<std::string>{run.body["id"].get<std::string>()});

  // The server's own runs of the chat win, their statuses in workflow terms.
  const char* statuses[][2] = {{"running", "active"},      {"blocked", "blocked"},
                               {"completed", "completed"}, {"failed", "abandoned"},
                               {"cancelled", "abandoned"}, {"abandoned", "abandoned"}};
  int n = 0;
  for (const auto& s : statuses) {
    ++n;
    // `n` becomes the last digit of the seconds, so the third row gets `00:00:03`. That gives
    // every run its own time and a fixed order, and works for up to nine rows.
    const std::string at = "2026-01-01T00:00:0" + std::to_string(n) + "Z";
    // Selecting from `workspaces` fills in the account id, which the test does not otherwise know.
    // If the workspace id matched nothing, the statement would succeed and insert no row; the
    // count of six below would catch that.
    Sql("INSERT INTO agent_runs (id, account_id, workspace_id, root_chat_id, chat_id, agent_name, "
        "agent_kind, trigger_kind, runtime_kind, provider_type, provider_name, status, "
        "scope_snapshot, system_actor, started_at, last_activity_at) SELECT 'run_" +
        std::to_string(n) + "', account_id, id, '" + ids_.chat_id + "', '" + ids_.chat_id +
        "', 'builder', 'execution', 'workflow', 'acp', 'acp', 'claude-acp', '" + s[0] +
        "', '{\"n\":1.50}', 'test', '" + at + "', '" + at + "' FROM workspaces WHERE id = '" +
        ids_.workspace_id + "'");
  }
  auto canonical = server_.Call("GET", runs + "?limit=100");
  ASSERT_EQ(canonical.status, 200) << canonical.raw;
  // Six and not seven: the run posted earlier is no longer listed once the server has runs of its
  // own for the chat.
  ASSERT_EQ(canonical.body.size(), 6u) << canonical.raw;
  for (size_t i = 0; i < 6; ++i) {
    // Reads the table backwards: at `i` = 0 the answer must be `run_6` with the last pair of
    // statuses, at `i` = 5 `run_1`, stored as `running` and shown as `active`.
    const auto& got = canonical.body[i];  // most recent activity first
    EXPECT_EQ(got["id"], "run_" + std::to_string(6 - i));
    EXPECT_EQ(got["status"], statuses[5 - i][1]) << got.dump();
    // The insert gives no creation time; the answer reports the start time in its place.
    EXPECT_EQ(got["created_at"], got["started_at"]);
    EXPECT_FALSE(got.contains("artifacts"));
  }
  // Looks at the raw text because parsing would turn 1.50 into 1.5. The stored snapshot must come
  // back digit for digit.
  EXPECT_NE(canonical.raw.find(R"("scope_snapshot":{"n":1.50})"), std::string::npos)
      << canonical.raw;
  EXPECT_EQ(server_.Call("GET", runs + "?limit=2").body.size(), 2u);

  // Once the instance is deactivated the chat is no workflow agent's any more.
  ASSERT_EQ(
      server_.Call("DELETE", "/api/workspaces/" + ids_.workspace_id + "/workflows/" + inst_).status,
      204);
  for (const char* method : {"GET", "POST"}) {
    // The body is one that was accepted for this chat before, so the refusal of the POST comes
    // from the deactivated instance and not from the payload.
    auto gone = server_.Call(method, runs, Json{{"artifact_ids", {mine}}}.dump());
    EXPECT_EQ(gone.status, 400) << method << " " << gone.raw;
    EXPECT_EQ(gone.error(), "workflow store: not found") << method;
  }
}

// Adds a second workflow with a parent-child chain to the base fixture. `WalkedBolt` is called by
// the test that needs it and not from SetUp, so other tests on this fixture do not pay for the
// walk.
class ArtifactEventsOnWorkspaceStream : public WorkflowArtifactRoutes {
 protected:
  // The ai-dlc hierarchy the completion cascade walks, in a workspace of its
  // own: intent, unit, story and a simple bolt over the story, claimed and
  // walked through its three stages to the approved test checkpoint.
  void WalkedBolt() {
    const auto dir = fs::canonical(server_.home()) / "projects" / "dlc";
    fs::create_directories(dir);
    auto ws = server_.Call("POST", "/api/workspaces/bootstrap", Json{{"path", dir}}.dump());
    ASSERT_EQ(ws.status, 200) << ws.raw;
    dlc_ws_ = ws.body["id"];
    auto act = server_.Call("POST", "/api/workspaces/" + dlc_ws_ + "/workflows",
                            R"({"workflow_id":"ai-dlc"})");
    ASSERT_EQ(act.status, 201) << act.raw;
    dlc_ = act.body["instance"]["id"];
    // Adds the scope to every payload and uses the type as title. An artifact without a parent is
    // sent without the `parent_id` key, not with an empty one.
    auto make = [&](const std::string& type, const std::string& parent, Json data) {
      data["target_scope"] = "workspace";
      Json body{{"artifact_type", type}, {"title", type}, {"data", data}};
      if (!parent.empty()) body["parent_id"] = parent;
      return Create(dlc_, body);
    };
    // Parents come first because each child needs its parent's id. The bolt hangs under the unit,
    // beside the story, and refers to the story through `stories` in its data.
    intent_ = make("intent", "", Json::object());
    unit_ = make("unit", intent_, Json::object());
    story_ = make("story", unit_, Json::object());
    bolt_ = make("bolt", unit_, {{"bolt_type", "simple"}, {"stories", {story_}}});
    ASSERT_FALSE(bolt_.empty());
    auto claimed =
        server_.Call("POST", "/api/artifacts/" + bolt_ + "/claim", R"({"assignee":"builder"})");
    ASSERT_EQ(claimed.status, 200) << claimed.raw;
    // Starts from the data the server returned, so the full `data` object sent with each PATCH
    // keeps what was stored at creation.
    Json data = claimed.body["data"];
    Json history = Json::array();
    const char* stages[] = {"plan", "implement", "test"};
    // An ASSERT inside the lambda leaves only the lambda. The callers therefore wrap it in
    // ASSERT_NO_FATAL_FAILURE, or the walk would go on after a failed step.
    auto patch = [&](const Json& d) {
      auto a = server_.Call("PATCH", Artifacts(dlc_) + "/" + bolt_, Json{{"data", d}}.dump());
      ASSERT_EQ(a.status, 200) << d.dump() << " " << a.raw;
    };
    // Every stage is first reported as pending and then approved, with the history growing by one
    // entry per round. After `plan` and `implement` a third PATCH clears the checkpoint and names
    // the next stage, which makes eight requests in all.
    for (int i = 0; i < 3; ++i) {
      history.push_back({{"stage", stages[i]}, {"completed_at", "2026-04-03T12:00:00Z"}});
      data["stages_completed"] = history;
      data["pending_checkpoint_stage"] = stages[i];
      data["checkpoint_status"] = "pending";
      ASSERT_NO_FATAL_FAILURE(patch(data));
      data["checkpoint_status"] = "approved";
      ASSERT_NO_FATAL_FAILURE(patch(data));
      // The last round skips this: there is no `stages[3]`, and the bolt must be left with its
      // `test` checkpoint approved, ready to be completed.
      if (i < 2) {
        data.erase("pending_checkpoint_stage");
        data["checkpoint_status"] = "none";
        data["current_stage"] = stages[i + 1];
        ASSERT_NO_FATAL_FAILURE(patch(data));
      }
    }
  }
  std::string dlc_ws_, dlc_, intent_, unit_, story_, bolt_;
};

// Every artifact change reaches a consumer of the workspace stream; changes in
// another workspace do not.
TEST_F(ArtifactEventsOnWorkspaceStream, CreatedUpdatedAndDeleted) {
  // Opened before the first change, because the creation of `b` is among the events waited for.
  StreamConsumer stream;
  ASSERT_TRUE(stream.Open(server_, ids_.workspace_id));
  const std::string a = Intent(inst_, "A");
  const std::string b = Intent(inst_, "B");
  (void)Intent(other_inst_, "Elsewhere");
  ASSERT_EQ(
      server_.Call("PATCH", Artifacts(inst_) + "/" + a, R"({"title":"A2","priority":3})").status,
      200);
  ASSERT_EQ(server_
                .Call("POST", "/api/artifacts/" + a + "/relations",
                      Json{{"target_id", b}, {"relation_type", "depends_on"}}.dump())
                .status,
            201);
  ASSERT_EQ(server_
                .Call("POST", "/api/chats/" + ids_.chat_id + "/artifacts",
                      Json{{"artifact_ids", {b}}}.dump())
                .status,
            204);
  // The delete comes last, since `b` must still exist for the relation and the chat link before
  // it.
  ASSERT_EQ(server_.Call("DELETE", Artifacts(inst_) + "/" + b).status, 204);

  // A null `fields` accepts any event of that type and id. Otherwise `changed_fields` must be
  // equal as a whole. The scan goes on after a mismatch because `a` gets two updates, one for its
  // title and priority and one for its relations.
  auto has = [](const std::vector<Json>& evs, const std::string& type, const std::string& id,
                const Json& fields) {
    for (const auto& e : evs) {
      if (e["type"] != type || e["data"]["artifact_id"] != id) continue;
      if (fields.is_null() || e["data"].value("changed_fields", Json()) == fields) return true;
    }
    return false;
  };
  // JSON arrays compare in order, and the names are expected alphabetically although the request
  // sends `title` first.
  const Json titled = {"priority", "title"};
  // The relation is looked for as an update of its source `a`, the chat link as an update of the
  // linked artifact `b`.
  ASSERT_TRUE(stream.Await([&](const std::vector<Json>& evs) {
    return has(evs, "artifact_created", b, nullptr) && has(evs, "artifact_updated", a, titled) &&
           has(evs, "artifact_updated", a, Json{"relations"}) &&
           has(evs, "artifact_updated", b, Json{"chat_links"}) &&
           has(evs, "artifact_deleted", b, nullptr);
  })) <<
      [&] {
        // Runs only when the assertion fails, and takes a fresh snapshot, so the message may show
        // events that came after the last try.
        std::string all;
        for (const auto& e : stream.ArtifactEvents()) all += e.dump() + "\n";
        return all;
      }();
  for (const auto& e : stream.ArtifactEvents()) {
    // An event for the artifact created in the other workspace would fail here and on the instance
    // id below.
    EXPECT_EQ(e["workspace_id"], ids_.workspace_id) << e.dump();
    EXPECT_EQ(e["data"]["instance_id"], inst_) << e.dump();
    EXPECT_FALSE(e.contains("chat_id")) << e.dump();
    if (e["type"] == "artifact_created") {
      // Comparing the whole object fixes the set of members: an extra one fails the test. Id and
      // title are taken from the event itself, so their values are not checked here.
      EXPECT_EQ(e["data"], (Json{{"artifact_id", e["data"]["artifact_id"]},
                                 {"artifact_type", "intent"},
                                 {"title", e["data"]["title"]},
                                 {"instance_id", inst_}}));
    }
    if (e["type"] == "artifact_deleted") {
      EXPECT_FALSE(e["data"].contains("title")) << e.dump();
    }
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// One completion of a bolt updates the bolt, its story, its unit and the
// unit's intent: each update reaches the stream of the instance's workspace.
TEST_F(ArtifactEventsOnWorkspaceStream, CompletionCascade) {
  // The walk is finished before the stream is opened, leaving completion as the one request the
  // test sends afterwards. The wrapper is needed because a failed ASSERT in `WalkedBolt` returns
  // from that method alone.
  ASSERT_NO_FATAL_FAILURE(WalkedBolt());
  StreamConsumer stream;
  ASSERT_TRUE(stream.Open(server_, dlc_ws_));
  // Names only the bolt; the changes to story, unit and intent must follow from this one call.
  // Each of them has a single child or bolt to wait for, so nothing else holds the chain back.
  auto done = server_.Call("POST", "/api/artifacts/" + bolt_ + "/complete");
  ASSERT_EQ(done.status, 200) << done.raw;
  auto updated = [&](const std::vector<Json>& evs, const std::string& id) {
    for (const auto& e : evs) {
      if (e["type"] == "artifact_updated" && e["data"]["artifact_id"] == id) {
        // Other fields may have changed along with it; what counts is that `status` is among them.
        const Json fields = e["data"].value("changed_fields", Json::array());
        return std::find(fields.begin(), fields.end(), "status") != fields.end();
      }
    }
    return false;
  };
  // All four updates must have arrived, in whatever order. EXPECT lets the checks on the envelopes
  // below run even after a timeout.
  EXPECT_TRUE(stream.Await([&](const std::vector<Json>& evs) {
    return updated(evs, bolt_) && updated(evs, story_) && updated(evs, unit_) &&
           updated(evs, intent_);
  })) <<
      [&] {
        std::string all;
        for (const auto& e : stream.ArtifactEvents()) all += e.dump() + "\n";
        return all;
      }();
  for (const auto& e : stream.ArtifactEvents()) {
    EXPECT_EQ(e["workspace_id"], dlc_ws_) << e.dump();
    EXPECT_EQ(e["data"]["instance_id"], dlc_) << e.dump();
  }
}

}  // namespace
}  // namespace velmora
