// Terminals through the real `velmora api` and its runner: tickets, the
// relay to a /bin/sh on a PTY, sockets sharing one terminal, the scrollback,
// a stalled reader, the exit, the kill and the runner's death. The client is
// the independent WebSocket stack of tests/fakes (terminal_peer.py).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

// One scripted client; its events are read in order.
class Peer {
 public:
  Peer(const std::string& url, const std::string& script,
       const std::vector<std::string>& headers = {}) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/terminal_peer.py", url, "--script",
                 script};
    for (const std::string& h : headers) {
      opts.argv.push_back("--header");
      opts.argv.push_back(h);
    }
    opts.pipe_stdin = true;  // the signal of a "hold" step
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    EXPECT_TRUE(started) << started.error().message();
    if (started) proc_ = std::move(*started);
  }
  ~Peer() {
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Context::Background());
  }

  // The next event; {"event":"none"} when none came within `wait` (against
  // hangs only).
  Json Next(std::chrono::seconds wait = std::chrono::seconds(120)) {
    if (!proc_) return Json{{"event", "none"}};
    const std::string line = testing::ReadLine(proc_->stdout_fd(), wait);
    if (line.empty()) return Json{{"event", "none"}};
    return Json::parse(line, nullptr, false);
  }
  // Ends the script's "hold" step.
  void Release() {
    if (proc_) (void)base::WriteNoSigpipe(proc_->stdin_fd(), "go\n", 3);
  }
  // Events up to the first named `name` (that one included).
  Json Until(const std::string& name) {
    for (;;) {
      Json ev = Next();
      if (ev.value("event", "") == name || ev.value("event", "") == "none" ||
          (ev.value("event", "") == "done" && name != "done")) {
        return ev;
      }
    }
  }

 private:
  std::unique_ptr<base::Subprocess> proc_;
};

class TerminalRelayHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start("velmora-terminal", ServerOptions()));
    ASSERT_TRUE(server_.SignIn());
    ids_ = server_.MakeChat();
    ASSERT_FALSE(ids_.chat_id.empty());
  }

  std::string Query() const {
    return "workspace_id=" + ids_.workspace_id + "&session_id=" + ids_.session_id +
           "&chat_id=" + ids_.chat_id;
  }
  std::string Ticket() {
    auto a = server_.Call("POST", "/api/terminal/ws-ticket",
                          Json{{"workspace_id", ids_.workspace_id},
                               {"session_id", ids_.session_id},
                               {"chat_id", ids_.chat_id}}
                              .dump());
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body.is_object() ? a.body.value("ticket", "") : "";
  }
  std::string URL(const std::string& ticket) const {
    return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/api/terminal/ws?" + Query() +
           "&ticket=" + ticket;
  }
  int Kill() { return server_.Call("POST", "/api/terminal/kill?" + Query(), "").status; }
  // The manual terminal items of the workspace's activity view.
  std::vector<Json> TerminalItems() {
    auto a = server_.Call("GET", "/api/workspaces/" + ids_.workspace_id + "/activity");
    std::vector<Json> out;
    if (a.status != 200 || !a.body.is_object() || !a.body["items"].is_array()) return out;
    for (const Json& item : a.body["items"]) {
      if (item.value("origin", "") == "manual_terminal") out.push_back(item);
    }
    return out;
  }

  // How the server starts (and starts again after a kill).
  virtual testing::ApiServer::Options ServerOptions() {
    return {.env = {"SHELL=/bin/sh", "PS1=$ "}};
  }

  // The server killed outright with a terminal whose shell left background
  // jobs, one of them under nohup, then back on another port with
  // `restart`; the next runner ends the jobs as it starts, and the orderly
  // end that follows leaves no record of processes behind.
  void KilledServersJobsOutliveItsNextRunner(const testing::ApiServer::Options& restart);

  testing::ApiServer server_;
  testing::ChatIDs ids_;
};

TEST_F(TerminalRelayHTTP, TwoSocketsShareOneShellAndTheKillClosesBoth) {
  const std::string first = Ticket();
  ASSERT_FALSE(first.empty());
  Peer a(URL(first), R"([["until","$ ",30],["input","echo hi\r"],["until","\r\nhi\r\n",30],
                         ["raw","sleep 300\r"],["end",120]])");
  EXPECT_EQ(a.Next()["event"], "open");
  EXPECT_EQ(a.Until("saw")["found"], true);  // the prompt: typed input then echoes after it
  EXPECT_EQ(a.Until("saw")["found"], true);

  // The ticket is spent; a socket without one, or from another site, is
  // refused before the upgrade.
  EXPECT_EQ(Peer(URL(first), "[]").Next()["status"], 401);
  EXPECT_EQ(Peer(URL(""), "[]").Next()["status"], 401);
  EXPECT_EQ(Peer(URL(Ticket()), "[]", {"Origin: http://evil.example"}).Next()["status"], 403);

  // A second socket joins the same shell: the scrollback first.
  Peer b(URL(Ticket()), R"([["until","echo hi",30],["end",120]])");
  EXPECT_EQ(b.Next()["event"], "open");
  EXPECT_EQ(b.Until("saw")["found"], true);

  // The typed command is the chat's running terminal item.
  std::vector<Json> items;
  ASSERT_TRUE(base::testing::Eventually([&] {
    items = TerminalItems();
    return !items.empty();
  })) << "no terminal item in the activity view";
  EXPECT_EQ(items[0].value("status", ""), "running") << items[0].dump();
  EXPECT_EQ(items[0].value("chat_id", ""), ids_.chat_id) << items[0].dump();

  // The workspace stream announces the end of the killed terminal.
  const int events = base::testing::DialTCP(server_.port());
  ASSERT_GE(events, 0);
  const std::string get = "GET /api/workspaces/" + ids_.workspace_id + "/events HTTP/1.1\r\n" +
                          server_.host() + "Authorization: Bearer " + server_.token() +
                          "\r\nAccept: text/event-stream\r\n\r\n";
  ASSERT_EQ(::send(events, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string stream;
  auto read_for = [&](std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{events, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(events, buf, sizeof buf, 0);
      if (n <= 0) return;
      stream.append(buf, static_cast<size_t>(n));
      const size_t at = stream.find("workspace.activity.changed");
      if (at != std::string::npos && stream.find("cancelled", at) != std::string::npos) return;
    }
  };
  read_for(std::chrono::seconds(1));  // the stream's head, before the kill

  EXPECT_EQ(Kill(), 204);
  read_for(std::chrono::seconds(20));
  ::close(events);
  const size_t announced = stream.find("workspace.activity.changed");
  ASSERT_NE(announced, std::string::npos) << stream.substr(0, 2000);
  EXPECT_NE(stream.find("\"status\":\"cancelled\"", announced), std::string::npos)
      << stream.substr(announced, 2000);
  EXPECT_NE(stream.find("\"terminal_scope_id\"", announced), std::string::npos);
  for (Peer* p : {&a, &b}) {
    Json closed = p->Until("close");
    EXPECT_EQ(closed["code"], 1000) << closed.dump();
    EXPECT_EQ(closed["reason"], "terminal_killed") << closed.dump();
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return TerminalItems().empty(); }));

  // Reopened at once: the killed shell's exit, however late it comes, must
  // not end the new one.
  Peer c(URL(Ticket()), R"([["input","echo $((3*3))x\r"],["until","9x",30],["silent",1.5],
                           ["input","echo $((5*5))y\r"],["until","25y",30],["end",120]])");
  EXPECT_EQ(c.Next()["event"], "open");
  EXPECT_EQ(c.Until("saw")["found"], true);
  EXPECT_EQ(c.Until("saw")["found"], true) << "the new shell ended with the old one";
  EXPECT_EQ(Kill(), 204);
  EXPECT_EQ(c.Until("close")["code"], 1000);
  // Nothing left to kill: still 204.
  EXPECT_EQ(Kill(), 204);
}

// The parent of `pid` as /proc gives it; 0 when there is no such process.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

void TerminalRelayHTTP::KilledServersJobsOutliveItsNextRunner(
    const testing::ApiServer::Options& restart) {
  const std::string pids = (server_.home() / "pids").string();
  const std::string line =
      "sleep 301 & job=$!; nohup sleep 302 >/dev/null 2>&1 & echo $$ $job $! > " + pids +
      ".tmp && mv " + pids + ".tmp " + pids + "\r";
  pid_t shell = 0, runner = 0;
  std::vector<pid_t> jobs(2);  // the plain one, the one under nohup
  {
    Peer a(URL(Ticket()),
           Json::array({Json::array({"input", line}), Json::array({"end", 120})}).dump());
    ASSERT_EQ(a.Next()["event"], "open");
    ASSERT_TRUE(base::testing::Eventually([&] { return std::filesystem::exists(pids); }));
    std::ifstream(pids) >> shell >> jobs[0] >> jobs[1];
    ASSERT_GT(jobs[1], 0);
    runner = parentOf(shell);
    ASSERT_GT(runner, 0);
    // Frozen first, so the runner cannot end its processes as the server
    // dies, then killed too.
    ASSERT_EQ(::kill(runner, SIGSTOP), 0);
    server_.Kill();
    ASSERT_EQ(::kill(runner, SIGKILL), 0);
  }
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return base::testing::ProcessEnded(runner) && base::testing::ProcessEnded(shell); }));
  for (const pid_t job : jobs) EXPECT_FALSE(base::testing::ProcessEnded(job)) << job;

  ASSERT_TRUE(server_.RestartOnAnotherPort(restart));
  ASSERT_TRUE(server_.SignIn());

  // The next runner starts with the first terminal.
  {
    Peer b(URL(Ticket()), R"([["input","echo back$((2+3))\r"],["until","back5",60],["end",120]])");
    EXPECT_EQ(b.Next()["event"], "open");
    EXPECT_EQ(b.Until("saw")["found"], true);
    // Both have swept what the killed runner left by now: the user's jobs
    // carry no mark of it.
    for (const pid_t job : jobs) {
      EXPECT_FALSE(base::testing::ProcessEnded(job))
          << "the killed runner's terminal job " << job << (job == jobs[1] ? " (nohup)" : "")
          << " was ended";
    }
    EXPECT_EQ(Kill(), 204);
  }
  server_.Stop();
  const std::filesystem::path records = server_.home() / ".cache/velmora/runner-processes";
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(records, ec)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_TRUE(left.empty()) << left.size() << " record folders left, the first " << left[0];
  for (const pid_t job : jobs) {
    if (!base::testing::ProcessEnded(job)) ::kill(job, SIGKILL);
  }
}

// A server killed outright, its runner frozen and then killed too, takes
// the runner's shell along (its death signal), not the shell's background
// jobs. Back on another port, the server and its next runner sweep what the
// killed one left, and leave those running: they are the user's.
TEST_F(TerminalRelayHTTP, AKilledServersTerminalJobsOutliveItsNextRunnerOnAnotherPort) {
  KilledServersJobsOutliveItsNextRunner({});
}

// A runner whose environment lacks the server's name for itself (as one
// started by hand) keeps its record under the engine URL, port and all. The
// server and runner killed outright and the server back on another port,
// its record still goes, and the terminal's jobs still run on.
class TerminalRelayUnnamedRunnerHTTP : public TerminalRelayHTTP {
 protected:
  testing::ApiServer::Options ServerOptions() override {
    if (wrapper_.empty()) {
      wrapper_ = bin_.Write("velmora-runner", "#!/bin/sh\nexec env -u VELMORA_RUNNER_SERVER_ID " +
                                                  std::string(VELMORA_BIN_DIR) +
                                                  "/velmora-runner \"$@\"\n");
      std::filesystem::permissions(wrapper_, std::filesystem::perms::owner_all);
    }
    return {.env = {"SHELL=/bin/sh", "PS1=$ ", "VELMORA_RUNNER_BIN=" + wrapper_}};
  }

  base::testing::TempDir bin_;
  std::string wrapper_;
};

TEST_F(TerminalRelayUnnamedRunnerHTTP,
       AKilledServersTerminalJobsOutliveItsNextRunnerOnAnotherPort) {
  KilledServersJobsOutliveItsNextRunner(ServerOptions());
}

TEST_F(TerminalRelayHTTP, ShutdownClosesRelayedSocketsAsGoingAway) {
  Peer a(URL(Ticket()), R"([["input","echo up$((1+1))\r"],["until","up2",30],["end",120]])");
  EXPECT_EQ(a.Next()["event"], "open");
  ASSERT_EQ(a.Until("saw")["found"], true);
  server_.Stop();
  Json closed = a.Until("close");
  EXPECT_EQ(closed["code"], 1001) << closed.dump();
}

TEST_F(TerminalRelayHTTP, LateSocketGetsTheLastTwoMebibytesThenAnExitEndsEverySocket) {
  Peer a(URL(Ticket()),
         R"([["input","head -c 3145728 /dev/zero | tr '\\0' a; echo END$((1+1))\r"],
             ["until","END2",120],["end",120]])");
  EXPECT_EQ(a.Next()["event"], "open");
  ASSERT_EQ(a.Until("saw")["found"], true);

  Peer b(URL(Ticket()), R"([["drain",2],["input","exit\r"],["end",60]])");
  EXPECT_EQ(b.Next()["event"], "open");
  Json replay = b.Until("drained");
  EXPECT_EQ(replay["bytes"], 2097152) << replay.dump().substr(0, 400);
  EXPECT_EQ(replay["frames"], 32) << replay.dump().substr(0, 400);
  for (const Json& size : replay["sizes"]) EXPECT_EQ(size, 65536);

  // The shell's exit closes both sockets without a close frame.
  EXPECT_EQ(b.Until("eof")["event"], "eof");
  EXPECT_EQ(a.Until("eof")["event"], "eof");

  // The next socket gets a new shell.
  Peer c(URL(Ticket()), R"([["input","echo $((6*7))x\r"],["until","42x",30]])");
  EXPECT_EQ(c.Next()["event"], "open");
  EXPECT_EQ(c.Until("saw")["found"], true);
  EXPECT_EQ(Kill(), 204);
}

// The runner is killed outright: its shells die with it, so the relay ends
// their terminals as at an exit (the socket held across the kill is closed
// with a reason, the activity view drops the running command), and the next
// socket for the chat gets a new shell on the restarted runner rather than
// the dead one's scrollback.
TEST_F(TerminalRelayHTTP, ARunnerKilledOutrightEndsItsTerminalsAndTheNextSocketGetsANewShell) {
  Peer a(URL(Ticket()), R"([["input","echo old$((2+2))\r"],["until","old4",30],
                           ["raw","sleep 300\r"],["end",60]])");
  EXPECT_EQ(a.Next()["event"], "open");
  ASSERT_EQ(a.Until("saw")["found"], true);
  ASSERT_TRUE(base::testing::Eventually([&] { return !TerminalItems().empty(); }))
      << "no running terminal item";
  const std::vector<pid_t> runners = testing::RunnerChildrenOf(server_.pid());
  ASSERT_EQ(runners.size(), 1u);
  ASSERT_EQ(::kill(runners[0], SIGKILL), 0);

  Json closed = a.Until("close");
  EXPECT_EQ(closed.value("event", ""), "close") << closed.dump();
  EXPECT_EQ(closed["code"], 1011) << closed.dump();
  EXPECT_EQ(closed["reason"], "runner_disconnected") << closed.dump();
  EXPECT_TRUE(base::testing::Eventually([&] { return TerminalItems().empty(); }))
      << Json(TerminalItems()).dump();

  Peer c(URL(Ticket()), R"([["input","echo new$((6*7))x\r"],["until","new42x",60],["end",120]])");
  EXPECT_EQ(c.Next()["event"], "open");
  Json fresh = c.Until("saw");
  EXPECT_EQ(fresh["found"], true) << "keystrokes did not reach a shell: " << fresh.dump();
  EXPECT_EQ(fresh.value("head", "").find("old4"), std::string::npos)
      << "the dead shell's scrollback was replayed: " << fresh.dump();
  EXPECT_EQ(Kill(), 204);
  EXPECT_EQ(c.Until("close")["code"], 1000);
}

TEST_F(TerminalRelayHTTP, AStalledReaderDoesNotHoldUpAnotherSocket) {
  // The stalled socket reads nothing until the other has all the output,
  // however long that takes on a slow machine.
  Peer stalled(URL(Ticket()), R"([["hold"],["end",60]])");
  EXPECT_EQ(stalled.Next()["event"], "open");
  // Far more than the stalled socket's queue and its kernel buffers hold.
  Peer fast(URL(Ticket()),
            R"([["input","head -c 40000000 /dev/zero | tr '\\0' b; echo FIN$((2+3))\r"],
                ["until","FIN5",120]])");
  EXPECT_EQ(fast.Next()["event"], "open");
  EXPECT_EQ(fast.Until("saw")["found"], true);
  // The stalled socket was dropped as too slow: when it reads again it finds
  // its end (the 1008 close frame, or just the end when the frame could not
  // get past its full buffers) instead of more output.
  stalled.Release();
  Json end = stalled.Next();
  while (end.value("event", "") != "close" && end.value("event", "") != "eof" &&
         end.value("event", "") != "none" && end.value("event", "") != "timeout") {
    end = stalled.Next();
  }
  if (end.value("event", "") == "close") {
    EXPECT_EQ(end["code"], 1008) << end.dump();
    EXPECT_EQ(end["reason"], "terminal client too slow") << end.dump();
  } else {
    EXPECT_EQ(end.value("event", ""), "eof") << end.dump();
  }
  EXPECT_EQ(Kill(), 204);
}

TEST_F(TerminalRelayHTTP, HostileClientFramesCloseOnlyTheirSocket) {
  Peer keeper(URL(Ticket()), R"([["until","$ ",30],["end",120]])");
  EXPECT_EQ(keeper.Next()["event"], "open");
  // Frames over 64 KiB end the socket with 1009; bad JSON, unknown types
  // and out-of-range sizes are ignored.
  Peer big(URL(Ticket()), R"([["big_binary",70000],["end",30]])");
  EXPECT_EQ(big.Next()["event"], "open");
  EXPECT_EQ(big.Until("close")["code"], 1009);
  Peer odd(
      URL(Ticket()),
      R"([["text","{not json"],["text","[1,2]"],["text","{\"type\":\"resize\",\"cols\":70000,\"rows\":1}"],
               ["text","{\"type\":\"resize\",\"cols\":0,\"rows\":40}"],["text","{\"type\":\"input\"}"],
               ["input","echo ok$((1+1))\r"],["until","ok2",30]])");
  EXPECT_EQ(odd.Next()["event"], "open");
  EXPECT_EQ(odd.Until("saw")["found"], true);
  EXPECT_EQ(Kill(), 204);
  EXPECT_EQ(keeper.Until("close")["code"], 1000);
}

// Tickets are issued only for a terminal the caller may open, with ids of a
// bounded size, and each user holds a bounded number of live ones; the
// refusals are JSON errors, and a used ticket frees its place.
TEST_F(TerminalRelayHTTP, TicketsAreRefusedForForeignScopesLongIdsAndPastTheLiveBound) {
  struct Row {
    std::string name;
    Json scope;
    int status;
    std::string error;
  };
  const std::string ws = ids_.workspace_id, sess = ids_.session_id, chat = ids_.chat_id;
  for (const Row& row : std::vector<Row>{
           {"unknown workspace",
            Json{{"workspace_id", "ws_nope"}, {"session_id", sess}, {"chat_id", chat}}, 404,
            "terminal context not found"},
           {"unknown session",
            Json{{"workspace_id", ws}, {"session_id", "sess_nope"}, {"chat_id", chat}}, 404,
            "terminal context not found"},
           {"unknown chat",
            Json{{"workspace_id", ws}, {"session_id", sess}, {"chat_id", "chat_nope"}}, 404,
            "terminal context not found"},
           {"long chat id",
            Json{{"workspace_id", ws}, {"session_id", sess}, {"chat_id", std::string(40000, 'c')}},
            400, "terminal auth ticket scope id is too long"},
       }) {
    auto a = server_.Call("POST", "/api/terminal/ws-ticket", row.scope.dump());
    EXPECT_EQ(a.status, row.status) << row.name << ": " << a.raw.substr(0, 300);
    ASSERT_TRUE(a.body.is_object()) << row.name;
    EXPECT_EQ(a.body.value("error", ""), row.error) << row.name;
  }

  std::vector<std::string> held;
  for (int i = 0; i < 64; ++i) {
    held.push_back(Ticket());
    ASSERT_FALSE(held.back().empty()) << i;
  }
  auto refused =
      server_.Call("POST", "/api/terminal/ws-ticket",
                   Json{{"workspace_id", ws}, {"session_id", sess}, {"chat_id", chat}}.dump());
  EXPECT_EQ(refused.status, 429) << refused.raw;
  ASSERT_TRUE(refused.body.is_object()) << refused.raw;
  EXPECT_NE(refused.body.value("error", "").find("too many terminal auth tickets"),
            std::string::npos)
      << refused.raw;
  // A held ticket still opens the terminal, and its place is free again.
  Peer a(URL(held.back()), R"([["input","echo ok$((3+4))\r"],["until","ok7",30]])");
  EXPECT_EQ(a.Next()["event"], "open");
  EXPECT_EQ(a.Until("saw")["found"], true);
  EXPECT_FALSE(Ticket().empty());
  EXPECT_EQ(Kill(), 204);
}

// A page in headless Chromium opens the socket from its own origin: one
// on another loopback port gets the shell (the server allows loopback
// origins here), one on a foreign site name is refused before the upgrade.
// Each page reports its result to the site that served it, in real time:
// the test reads the site's request log with a deadline, however long the
// first shell takes to start.
TEST(TerminalRelayBrowser, APageOnAnotherOriginIsRefusedAndALoopbackOneServed) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  testing::ApiServer server;
  ASSERT_TRUE(
      server.Start("velmora-terminal-web",
                   {.env = {"SHELL=/bin/sh", "PS1=$ ", "VELMORA_HTTP_ALLOW_LOOPBACK_ORIGINS=1"}}));
  ASSERT_TRUE(server.SignIn());
  testing::ChatIDs ids = server.MakeChat();
  ASSERT_FALSE(ids.chat_id.empty());
  const std::filesystem::path site = server.home() / "site";
  std::filesystem::create_directories(site);
  std::ofstream(site / "term.html") << R"(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const ws = new WebSocket(q.get("ws"));
ws.binaryType = "arraybuffer";
let out = "", told = false;
const done = (r) => {
  if (told) return;
  told = true;
  fetch("/result?page=" + q.get("page") + "&r=" + encodeURIComponent(r));
};
ws.onopen = () => ws.send(JSON.stringify({type: "input", data: "echo web$((20+1))\r"}));
ws.onmessage = (e) => {
  out += new TextDecoder().decode(e.data);
  if (out.includes("web21")) { done("open:web21"); ws.close(); }
};
ws.onclose = (e) => done("closed:" + e.code);
</script></body></html>)";
  // The site's request log (standard error) comes on the same pipe as its
  // banner.
  auto host = base::Subprocess::Start({.argv = {"python3", "-u", "-m", "http.server", "0", "--bind",
                                                "127.0.0.1", "--directory", site.string()},
                                       .pipe_stdout = true,
                                       .stderr_to_stdout = true});
  ASSERT_TRUE(host) << host.error().message();
  const std::string banner = testing::ReadLine((*host)->stdout_fd());
  const size_t at = banner.find(" port ");
  ASSERT_NE(at, std::string::npos) << banner;
  const int page_port = std::stoi(banner.substr(at + 6));

  // Opens the page of `name` on `page_host` and gives the result it
  // reported ("" when none came in time; a guard against hangs only).
  auto page = [&](const std::string& name, const std::string& page_host,
                  const std::vector<std::string>& extra) -> std::string {
    auto ticket = server.Call("POST", "/api/terminal/ws-ticket",
                              Json{{"workspace_id", ids.workspace_id},
                                   {"session_id", ids.session_id},
                                   {"chat_id", ids.chat_id}}
                                  .dump());
    const std::string ws = "ws://127.0.0.1:" + std::to_string(server.port()) +
                           "/api/terminal/ws?workspace_id=" + ids.workspace_id +
                           "%26session_id=" + ids.session_id + "%26chat_id=" + ids.chat_id +
                           "%26ticket=" + ticket.body.value("ticket", "");
    // No extensions: as root the browser would otherwise create its
    // system-wide extensions folder beside its program. Its shared memory
    // goes under TMPDIR too: a killed browser's files in /dev/shm would stay
    // there until a reboot.
    std::vector<std::string> argv = {
        "/usr/bin/chromium",
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-extensions",
        "--disable-dev-shm-usage",
        "--user-data-dir=" + (server.home() / ("chrome-" + name)).string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + page_host + ":" + std::to_string(page_port) +
                   "/term.html?page=" + name + "&ws=" + ws);
    // Chromium keeps its crash reports under the user's configuration
    // directory whatever its profile, and its singleton socket's folder
    // under TMPDIR, which a killed browser never removes: all point into
    // the server's home.
    const std::string chrome_home = (server.home() / "chrome-home").string();
    std::filesystem::create_directories(chrome_home + "/tmp");
    auto browser = base::Subprocess::Start(
        {.argv = argv,
         .env = std::vector<std::string>{"HOME=" + chrome_home,
                                         "XDG_CONFIG_HOME=" + chrome_home + "/.config",
                                         "XDG_CACHE_HOME=" + chrome_home + "/.cache",
                                         "TMPDIR=" + chrome_home + "/tmp", "PATH=/usr/bin:/bin"}});
    EXPECT_TRUE(browser) << browser.error().message();
    if (!browser) return "";
    const std::string mark = "GET /result?page=" + name + "&r=";
    std::string result;
    // An empty read is no answer: a blank log line, or a wait cut short by a
    // signal, reads as one. Only the real deadline ends the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string line = testing::ReadLine((*host)->stdout_fd(), std::chrono::seconds(5));
      if (line.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const size_t found = line.find(mark);
      if (found == std::string::npos) continue;
      const std::string rest = line.substr(found + mark.size());
      result = rest.substr(0, rest.find(' '));
      break;
    }
    (void)(*browser)->KillGroup();
    (void)(*browser)->Wait(base::Context::Background());
    return result;
  };
  EXPECT_EQ(page("served", "127.0.0.1", {}), "open%3Aweb21");
  // Refused before the upgrade: the page never gets the shell.
  EXPECT_EQ(page("foreign", "evil.test", {"--host-resolver-rules=MAP evil.test 127.0.0.1"}),
            "closed%3A1006");
  (void)(*host)->KillGroup();
  (void)(*host)->Wait(base::Context::Background());
}

// On a shared server every signed-in user's shell runs as the server's OS
// user, so the server must be closed to it as its runner is: neither
// /proc/<pid>/environ reads, while the shell itself and what it starts stay
// readable (dumpable again after their exec). A loopback server keeps its
// core dumps. Root reads every process's environment, so as root the server
// runs as an unprivileged user.
TEST(TerminalSharedServerHTTP, AShellReadsNeitherTheServersNorTheRunnersEnvironmentWhenShared) {
  constexpr uid_t kNobody = 65534;
  std::optional<uid_t> run_as;
  if (::geteuid() == 0) {
    const std::string bin = std::string(VELMORA_BIN_DIR) + "/velmora";
    auto runs = base::testing::RunAsNobody(
        [&] { return std::string(::access(bin.c_str(), X_OK) == 0 ? "yes" : "no"); });
    if (runs != "yes") {
      GTEST_SKIP() << "uid " << kNobody << " cannot run " << bin
                   << " (a folder above it is closed to other users)";
    }
    run_as = kNobody;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args, env;
    bool shared;
  } cases[] = {
      {"loopback", {}, {}, false},
      {"beyond loopback", {"--host", "0.0.0.0"}, {}, true},
      {"behind a trusted proxy", {}, {"VELMORA_TRUSTED_PROXY=1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test's repository is root's when the server is not: git may read it.
    std::vector<std::string> env = {"SHELL=/bin/sh", "PS1=$ ", "GIT_CONFIG_COUNT=1",
                                    "GIT_CONFIG_KEY_0=safe.directory", "GIT_CONFIG_VALUE_0=*"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    testing::ApiServer server;
    ASSERT_TRUE(
        server.Start("velmora-terminal-shared", {.env = env, .args = c.args, .run_as = run_as}));
    ASSERT_TRUE(server.SignIn());
    testing::ChatIDs ids = server.MakeChat();
    ASSERT_FALSE(ids.chat_id.empty());
    auto ticket = server.Call("POST", "/api/terminal/ws-ticket",
                              Json{{"workspace_id", ids.workspace_id},
                                   {"session_id", ids.session_id},
                                   {"chat_id", ids.chat_id}}
                                  .dump());
    ASSERT_EQ(ticket.status, 200) << ticket.raw;
    const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) +
                            "/api/terminal/ws?workspace_id=" + ids.workspace_id +
                            "&session_id=" + ids.session_id + "&chat_id=" + ids.chat_id +
                            "&ticket=" + ticket.body.value("ticket", "");
    // One line of "<who>-read" or "<who>-closed" for each process, which the
    // typed line does not hold; the shell's parent is the runner.
    const std::string probe =
        "r() { if cat /proc/$1/environ >/dev/null 2>&1; then printf '%s-read ' $2; else printf "
        "'%s-closed ' $2; fi; }; r " +
        std::to_string(server.pid()) +
        " srv; r $PPID rnr; r $$ shl; sleep 60 & r $! kid; kill $!; echo\r";
    const std::string want =
        std::string(c.shared ? "srv-closed" : "srv-read") + " rnr-closed shl-read kid-read \r\n";
    const Json script = {Json::array({"until", "$ ", 30}), Json::array({"input", probe}),
                         Json::array({"until", want, 30}), Json::array({"end", 120})};
    Peer peer(url, script.dump());
    EXPECT_EQ(peer.Next()["event"], "open");
    EXPECT_EQ(peer.Until("saw")["found"], true) << "no prompt";
    EXPECT_EQ(peer.Until("saw")["found"], true) << "the shell did not print: " << want;
    // The server's own snapshot still reads what it needs of /proc: its own
    // process and the runner's report of its tree, with their memory.
    auto diagnostics = server.Call("GET", "/api/diagnostics");
    ASSERT_EQ(diagnostics.status, 200) << diagnostics.raw;
    std::map<std::string, uint64_t> memory;
    for (const Json& g : diagnostics.body["processes"].value("groups", Json::array())) {
      memory[g.value("category", "")] += g.value("total_memory_bytes", uint64_t{0});
    }
    EXPECT_GT(memory["server"], 0u) << diagnostics.body["processes"].dump();
    EXPECT_GT(memory["runner"], 0u) << diagnostics.body["processes"].dump();
    EXPECT_EQ(server
                  .Call("POST",
                        "/api/terminal/kill?workspace_id=" + ids.workspace_id +
                            "&session_id=" + ids.session_id + "&chat_id=" + ids.chat_id,
                        "")
                  .status,
              204);
  }
}

}  // namespace
}  // namespace velmora
