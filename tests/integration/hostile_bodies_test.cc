// Hostile JSON against the real `velmora api`: every route of the route
// table that takes a body, the MCP endpoint and the runner gateway meet deep,
// wide and many-key documents sent the way a hostile peer sends them (the
// whole body at once, no 100 Continue). Each is refused within a second, the
// server lives, and its peak memory grows by less than three times what it
// was sent. Uploads answer their caller and chat checks before their size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/route_body_limits.h"
#include "api/route_table.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

enum class Shape { kDeep, kWide, kKeys };
constexpr Shape kShapes[] = {Shape::kDeep, Shape::kWide, Shape::kKeys};
const char* ShapeName(Shape s) {
  return s == Shape::kDeep ? "deep" : s == Shape::kWide ? "wide" : "keys";
}

// About `size` bytes of one hostile shape.
std::string ShapeText(Shape shape, size_t size) {
  switch (shape) {
    case Shape::kDeep:
      return std::string(size / 2, '[') + std::string(size / 2, ']');
    case Shape::kWide: {
      std::string out = "[";
      while (out.size() + 3 < size) out += "0,";
      return out + "0]";
    }
    case Shape::kKeys: {
      std::string out = "{";
      for (size_t i = 0; out.size() + 16 < size; ++i) out += "\"k" + std::to_string(i) + "\":0,";
      return out + "\"end\":0}";
    }
  }
  return "";
}

// The resident memory of a process, and its peak since the last reset.
class Memory {
 public:
  explicit Memory(pid_t pid) : dir_("/proc/" + std::to_string(pid)) {}
  // Starts a new peak at the current size.
  void ResetPeak() const { std::ofstream(dir_ + "/clear_refs") << "5"; }
  int64_t Current() const { return field("VmRSS:"); }
  int64_t Peak() const { return field("VmHWM:"); }

 private:
  int64_t field(const std::string& name) const {
    std::ifstream in(dir_ + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(name)) return std::stoll(line.substr(name.size())) * 1024;
    }
    return -1;
  }
  std::string dir_;
};

// One request whose whole body goes out while the answer is read, as a
// hostile client sends it: the status, the answer and the time to its first
// byte.
struct HostileAnswer {
  int status = 0;
  std::string raw;
  double seconds = -1;
};
HostileAnswer Exchange(int port, const std::string& head, const std::string& body) {
  HostileAnswer a;
  const int fd = base::testing::DialTCP(port, "127.0.0.1", std::chrono::seconds(20));
  if (fd < 0) return a;
  const std::string request =
      head + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  std::thread sender([&] {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return;
    for (size_t at = 0; at < body.size();) {
      ssize_t n =
          ::send(fd, body.data() + at, std::min<size_t>(body.size() - at, 1 << 16), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server stopped reading and closed
      at += static_cast<size_t>(n);
    }
  });
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (a.raw.empty()) a.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    a.raw.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a send still waiting for room
  sender.join();
  ::close(fd);
  if (a.raw.size() >= 12 && a.raw.starts_with("HTTP/1.1 "))
    a.status = std::stoi(a.raw.substr(9, 3));
  return a;
}

// The answer's body, for messages.
std::string BodyOf(const HostileAnswer& a) {
  size_t at = a.raw.find("\r\n\r\n");
  return at == std::string::npos ? a.raw : a.raw.substr(at + 4, 300);
}

// A row's path with its parameters filled: the chat, workspace and session
// of `ids` where the route names one, so the body gets past the route's own
// checks; "x" elsewhere.
std::string FilledPath(const api::RouteRow& row, const testing::ChatIDs& ids) {
  std::string path, previous;
  for (const std::string& seg : base::Split(row.path.substr(1), "/")) {
    std::string value = seg;
    if (seg.starts_with('{')) {
      const std::string name = seg.substr(1, seg.size() - 2);
      if (name == "chatId" || (name == "id" && previous == "chats")) {
        value = ids.chat_id;
      } else if (name == "workspaceId" || (name == "id" && previous == "workspaces")) {
        value = ids.workspace_id;
      } else if (name == "id" && previous == "sessions") {
        value = ids.session_id;
      } else {
        value = "x";
      }
    }
    path += "/" + value;
    previous = seg;
  }
  return path;
}

class HostileBodiesTest : public testing::ChatServerTest {
 protected:
  HostileBodiesTest() : ChatServerTest("velmora-hostile") {}

  std::string PathOf(const api::RouteRow& row) const { return FilledPath(row, ids_); }

  std::string Head(const std::string& method, const std::string& path, bool signed_in = true,
                   const std::string& content_type = "application/json") const {
    std::string head = method + " " + path + " HTTP/1.1\r\n" + server_.host() +
                       "Content-Type: " + content_type + "\r\n";
    if (signed_in) head += "Authorization: Bearer " + server_.token() + "\r\n";
    return head;
  }

  // The server still answers.
  bool Alive() const { return server_.Call("GET", "/api/status").status == 200; }
};

// The POST, PUT and PATCH routes of the table, the ones that take a body.
std::vector<api::RouteRow> BodyRoutes() {
  std::vector<api::RouteRow> rows;
  for (const api::RouteRow& row : api::RouteTable()) {
    if (row.method == "POST" || row.method == "PUT" || row.method == "PATCH") rows.push_back(row);
  }
  return rows;
}

// The body routes are sent their hostile bodies in shards, each against a
// server of its own, so that one shard fits a test's time limit where a
// sanitizer slows every exchange; together the shards cover every route.
constexpr int kRouteShards = 4;
std::vector<api::RouteRow> BodyRouteShard(int shard) {
  std::vector<api::RouteRow> rows;
  const std::vector<api::RouteRow> all = BodyRoutes();
  for (size_t i = 0; i < all.size(); ++i) {
    if (static_cast<int>(i % kRouteShards) == shard) rows.push_back(all[i]);
  }
  return rows;
}

constexpr size_t kHostileSize = 4 << 20;

// The hostile bodies of about 4 MiB, one of each shape.
const std::string& HostileText(Shape shape) {
  static const std::array<std::string, 3> texts = {ShapeText(Shape::kDeep, kHostileSize),
                                                   ShapeText(Shape::kWide, kHostileSize),
                                                   ShapeText(Shape::kKeys, kHostileSize)};
  return texts[static_cast<int>(shape)];
}

// Whether the route's own limit answers a body of `size` before its handler.
bool LimitRefuses(const std::optional<http::BodyLimit>& limit, size_t size) {
  return limit && static_cast<int64_t>(size) > limit->max_bytes;
}

// Of the hostile bodies the shards send, nearly all are refused unread by
// their route's own limit; file saves, uploads, feedback and the error
// tunnel decode theirs.
TEST(HostileBodyRoutes, NearlyEveryRouteRefusesFourMiBByItsLimit) {
  int by_limit = 0, by_handler = 0;
  const testing::ChatIDs ids{.workspace_id = "ws", .session_id = "session", .chat_id = "chat"};
  for (const api::RouteRow& row : BodyRoutes()) {
    const auto limit = api::RouteBodyLimit(row.method, FilledPath(row, ids));
    for (Shape shape : kShapes) {
      ++(LimitRefuses(limit, HostileText(shape).size()) ? by_limit : by_handler);
    }
  }
  EXPECT_GT(by_limit, 200);
  EXPECT_GT(by_handler, 5);
}

class HostileBodyRoutesTest : public HostileBodiesTest,
                              public ::testing::WithParamInterface<int> {};

// Every POST, PUT and PATCH route of the shard gets each 4 MiB shape as a
// signed-in user. Where the route's own limit is below 4 MiB that limit
// answers first, with its own status (413, or 400 for the routes whose
// records say so); the rest decode the body and refuse it with a 4xx. A
// route not built yet answers 501 without looking at the body.
TEST_P(HostileBodyRoutesTest, EveryBodyRouteRefusesHostileBodiesQuicklyAndCheaply) {
  const Memory memory(server_.pid());
  for (const api::RouteRow& row : BodyRouteShard(GetParam())) {
    const std::string method(row.method), path = PathOf(row);
    const auto limit = api::RouteBodyLimit(method, path);
    for (Shape shape : kShapes) {
      const std::string& body = HostileText(shape);
      SCOPED_TRACE(method + " " + path + " " + ShapeName(shape));
      memory.ResetPeak();
      const int64_t before = memory.Current();
      HostileAnswer a = Exchange(server_.port(), Head(method, path), body);
      const int64_t growth = memory.Peak() - before;
      ASSERT_NE(a.status, 0) << "no answer: the server is gone? " << a.raw.substr(0, 200);
      if (LimitRefuses(limit, body.size())) {
        // A route whose handler answers its own limit runs its earlier
        // checks (access, a content type, a switched-off feature: 503 where
        // no outside endpoint is configured) before the size.
        if (limit->handler_answers) {
          EXPECT_TRUE((a.status >= 400 && a.status < 500) || a.status == 503)
              << a.status << " " << BodyOf(a);
        } else {
          EXPECT_EQ(a.status, limit->status) << BodyOf(a);
        }
      } else {
        EXPECT_TRUE((a.status >= 400 && a.status < 500) || a.status == 501)
            << a.status << " " << BodyOf(a);
      }
      EXPECT_LT(a.seconds, base::testing::Scaled(1.0));
      if (base::testing::kFiguresHold) {
        EXPECT_LT(growth, static_cast<int64_t>(3 * body.size())) << "peak grew by " << growth;
      }
    }
  }
  EXPECT_TRUE(Alive());
}

// The same shapes just below each route's own limit reach every handler's
// decoding: answered within a second, never with a crash or a 5xx (a route
// that ignores its body may still succeed, and a relay without its outside
// address answers its fixed 503).
TEST_P(HostileBodyRoutesTest, HostileBodiesWithinEachLimitReachTheHandlersHarmlessly) {
  constexpr int64_t kMax = kHostileSize;
  for (const api::RouteRow& row : BodyRouteShard(GetParam())) {
    const std::string method(row.method), path = PathOf(row);
    const auto limit = api::RouteBodyLimit(method, path);
    const int64_t size = std::min<int64_t>(limit ? limit->max_bytes - 64 : kMax, kMax);
    for (Shape shape : kShapes) {
      SCOPED_TRACE(method + " " + path + " " + ShapeName(shape));
      HostileAnswer a =
          Exchange(server_.port(), Head(method, path), ShapeText(shape, static_cast<size_t>(size)));
      ASSERT_NE(a.status, 0) << "no answer: the server is gone? " << a.raw.substr(0, 200);
      // The relays to outside services this server has no address for
      // answer their fixed 503 without reading the body.
      const bool unconfigured_relay = row.handler == "TelemetryProxyHandler.Forward" ||
                                      row.handler == "SentryTunnelHandler.Forward";
      EXPECT_TRUE(a.status < 500 || a.status == 501 || (unconfigured_relay && a.status == 503))
          << a.status << " " << BodyOf(a);
      EXPECT_LT(a.seconds, base::testing::Scaled(1.0));
    }
  }
  EXPECT_TRUE(Alive());
}

INSTANTIATE_TEST_SUITE_P(Shards, HostileBodyRoutesTest, ::testing::Range(0, kRouteShards));

// JSON-RPC calls whose params or id carry a hostile shape, just within the
// MCP limit.
TEST_F(HostileBodiesTest, MCPCallsWithHostileParamsOrIdAreRefused) {
  const Memory memory(server_.pid());
  const std::string path = "/api/internal/mcp/velmora-tools/" + ids_.chat_id;
  const size_t size = static_cast<size_t>(api::kMCPBodyBytes) - 256;
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"deep params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                          ShapeText(Shape::kDeep, size) + "}"},
      {"deep id",
       R"({"jsonrpc":"2.0","method":"tools/list","id":)" + ShapeText(Shape::kDeep, size) + "}"},
      {"wide arguments",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"set_thread_title","arguments":)" +
           ShapeText(Shape::kWide, size) + "}}"},
      {"many-key params", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" +
                              ShapeText(Shape::kKeys, size) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.ResetPeak();
    const int64_t before = memory.Current();
    HostileAnswer a = Exchange(server_.port(), Head("POST", path), c.body);
    const int64_t growth = memory.Peak() - before;
    ASSERT_NE(a.status, 0) << "no answer: the server is gone?";
    EXPECT_TRUE(a.status >= 200 && a.status < 500) << a.status << " " << BodyOf(a);
    EXPECT_NE(BodyOf(a).find("error"), std::string::npos) << BodyOf(a);
    EXPECT_LT(a.seconds, base::testing::Scaled(1.0));
    if (base::testing::kFiguresHold) {
      EXPECT_LT(growth, static_cast<int64_t>(3 * c.body.size())) << "peak grew by " << growth;
    }
  }
  EXPECT_TRUE(Alive());
}

// The sign-in exchange takes kilobytes and the queue an ordinary record: a
// 32 MiB body to the one and a 16 MB nested body to the other are refused
// unread, so the server's peak memory barely moves.
TEST_F(HostileBodiesTest, HugeBodiesToSignInAndQueueAreRefusedUnread) {
  const Memory memory(server_.pid());
  struct Case {
    std::string path;
    size_t size;
    bool signed_in;
  } cases[] = {
      {"/api/auth/session/exchange", size_t{32} << 20, false},
      {"/api/workspaces/" + ids_.workspace_id + "/queue/items", 16'000'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    memory.ResetPeak();
    const int64_t before = memory.Current();
    HostileAnswer a = Exchange(server_.port(), Head("POST", c.path, c.signed_in),
                               ShapeText(Shape::kDeep, c.size));
    EXPECT_EQ(a.status, 413) << BodyOf(a);
    EXPECT_LT(a.seconds, base::testing::Scaled(1.0));
    EXPECT_LT(memory.Peak() - before, int64_t{100} << 20);
  }
  EXPECT_TRUE(Alive());
}

// An upload too big for its limit to a chat: whoever asks learns first
// whether they may, and whether the chat exists; only the chat's own user
// hears about the size.
TEST_F(HostileBodiesTest, UploadChecksTheCallerAndTheChatBeforeItsSize) {
  // A second chat whose workspace the signed-in user is no longer a member
  // of: another user's chat, as far as the server can tell.
  testing::ChatIDs other = server_.MakeChat();
  ASSERT_FALSE(other.chat_id.empty());
  fs::path db;
  for (const auto& e : fs::recursive_directory_iterator(server_.home())) {
    if (e.path().filename() == "velmora.dev.db") db = e.path();
  }
  ASSERT_FALSE(db.empty());
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
  sqlite3_busy_timeout(conn, 10000);
  const std::string drop =
      "DELETE FROM workspace_memberships WHERE workspace_id = '" + other.workspace_id + "'";
  EXPECT_EQ(sqlite3_exec(conn, drop.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(conn);
  sqlite3_close(conn);

  const std::string big(23'000'000, 'x');
  const std::string multipart = "multipart/form-data; boundary=b";
  struct Case {
    const char* name;
    std::string chat;
    bool signed_in;
    int status;
    std::string error;
  } cases[] = {
      {"no token, missing chat", "chat_missing", false, 401, ""},
      {"no token, own chat", ids_.chat_id, false, 401, ""},
      {"other user's chat", other.chat_id, true, 404, ""},
      {"missing chat", "chat_missing", true, 404, ""},
      {"own chat, too big", ids_.chat_id, true, 400, "attachment exceeds 20 MB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileAnswer a = Exchange(
        server_.port(),
        Head("POST", "/api/chats/" + c.chat + "/attachments", c.signed_in, multipart), big);
    // Another user's chat answers as the workspace check does: not found, or
    // forbidden; never the size.
    if (std::string(c.name) == "other user's chat") {
      EXPECT_TRUE(a.status == 403 || a.status == 404) << a.status << " " << BodyOf(a);
    } else {
      EXPECT_EQ(a.status, c.status) << BodyOf(a);
    }
    if (!c.error.empty()) {
      EXPECT_NE(BodyOf(a).find(c.error), std::string::npos) << BodyOf(a);
    }
    EXPECT_LT(a.seconds, base::testing::Scaled(1.0));
  }
  EXPECT_TRUE(Alive());
}

// A runner on the gateway sending hostile messages, bare or inside a
// request, as an id or as a hello's capabilities: each is answered or ends
// the connection within a second, the server lives, and its peak memory
// grows by less than three times the message.
TEST(HostileRunnerMessagesTest, GatewayRefusesHostileMessagesQuicklyAndCheaply) {
  const fs::path home =
      fs::temp_directory_path() / ("velmora-hostile-rn-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const std::string db = (home / "velmora.db").string();
  base::SubprocessOptions o;
  o.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0", "--db-path", db};
  o.env = base::testing::WithSanitizerOptions(
      {"HOME=" + home.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=test"});
  o.cwd = home.string();
  o.pipe_stdout = true;
  auto server = base::Subprocess::Start(o);
  ASSERT_TRUE(server) << server.error().message();
  const std::string line = testing::ReadLine((*server)->stdout_fd());
  ASSERT_FALSE(line.empty());
  const int port = Json::parse(line)["port"].get<int>();
  const Memory memory((*server)->pid());

  constexpr size_t kSize = 4 << 20;
  struct Case {
    const char* shape;
    const char* wrap;
    size_t size = kSize;
    // Refused unread; a hello small enough to be read is held as a value
    // while it is answered, so only its time counts.
    bool within_memory_budget = true;
  } cases[] = {
      {"deep", "bare"},
      {"wide", "bare"},
      {"keys", "bare"},
      {"deep", "params"},
      {"wide", "params"},
      {"keys", "params"},
      {"deep", "id"},
      {"keys", "hello"},
      // About 100,000 capabilities in 1.3 MB.
      {"keys", "hello", 1'300'000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shape) + " " + c.wrap);
    Json script = Json::array();
    if (std::string(c.wrap) != "hello") script.push_back({"hello", Json::object()});
    script.push_back({"send_shape", c.shape, c.size, c.wrap});
    base::SubprocessOptions r;
    r.argv = {"python3",
              std::string(VELMORA_FAKES_DIR) + "/fake_runner.py",
              "ws://127.0.0.1:" + std::to_string(port) + "/internal/runner/connect",
              "--runner-id",
              "local",
              "--db",
              db,
              "--script",
              script.dump()};
    r.pipe_stdout = true;
    memory.ResetPeak();
    const int64_t before = memory.Current();
    auto runner = base::Subprocess::Start(r);
    ASSERT_TRUE(runner) << runner.error().message();
    double seconds = -1;
    for (std::string ev; !(ev = testing::ReadLine((*runner)->stdout_fd())).empty();) {
      Json e = Json::parse(ev);
      if (e["event"] == "probe" || e["event"] == "ended") seconds = e["seconds"].get<double>();
    }
    (void)(*runner)->Wait(base::Context::Background());
    const int64_t growth = memory.Peak() - before;
    EXPECT_GE(seconds, 0.0) << "the runner saw neither an answer nor an end";
    EXPECT_LT(seconds, base::testing::Scaled(1.0));
    if (c.within_memory_budget && base::testing::kFiguresHold) {
      EXPECT_LT(growth, static_cast<int64_t>(3 * c.size)) << "peak grew by " << growth;
    }
    EXPECT_EQ(testing::HttpExchange(port,
                                    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Connection: close\r\n\r\n")
                  .substr(0, 12),
              "HTTP/1.1 200");
  }
  ::kill((*server)->pid(), SIGKILL);
  (void)(*server)->Wait(base::Context::Background());
  fs::remove_all(home);
}

}  // namespace
}  // namespace velmora
