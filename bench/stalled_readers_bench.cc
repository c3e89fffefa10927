// Memory of the real `velmora api` around one large agent answer while event
// streams that never read are open (a sleeping laptop, a stuck proxy:
// loopback sockets with a small receive buffer that never call recv), from
// /proc/<pid>/status (VmHWM reset through clear_refs before each turn,
// RssAnon). The answer, 30 MiB in 30 chunks of 1 MiB, comes from the scripted
// agent (tests/fakes/acp_agent.py) and is followed on its turn stream to the
// end by a reader that keeps up, in two rounds of one program:
//
//   1. no stalled stream: the reference;
//   2. 32 workspace streams and 32 streams of the turn that never read.
//
// Targets: the server's peak above its idle baseline in round 2 at most 1.5
// times round 1's; 70 s after the turn ended (past the turn's replay grace
// and the server's stall limit, both 60 s by default) the server's anonymous
// resident memory above its baseline at most 2 times the answer, in either
// round. A plain program: it prints its figures and exits 1 when a target is
// missed, 2 when the road could not be set up.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "velmora_road.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
constexpr double kMB = 1e6;
constexpr size_t kChunks = 30;
constexpr int kStalledPerKind = 32;
// Past the turn's replay grace and the server's stall limit, which the
// server keeps at their defaults here.
constexpr auto kAfterEnd = std::chrono::seconds(70);

double kbBytes(const char* key, pid_t pid) {
  return static_cast<double>(velmora::bench::ProcStatusKB(key, pid)) * 1024.0;
}
void resetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A connection with a small receive buffer that sends `request` and never
// reads; -1 when it could not connect.
int stalledReader(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class Bench {
 public:
  std::optional<std::string> Open() {
    if (auto err = road_.Open({.name = "stalled-readers"})) return err;
    const std::filesystem::path scenario = road_.home() / "scenario.json";
    std::ofstream(scenario) << "{}";
    if (auto err = road_.AddScriptedAgent(scenario)) return err;
    Json workspaces = road_.Call("GET", "/api/workspaces");
    if (workspaces.is_object()) workspaces = workspaces.value("workspaces", Json::array());
    if (!workspaces.is_array() || workspaces.empty()) return "no workspace: " + workspaces.dump();
    workspace_ = workspaces[0].value("id", "");
    return std::nullopt;
  }

  pid_t server() const { return road_.server_pid(); }

  std::string NewChat() { return road_.NewChat() ? "" : road_.chat(); }

  // Opens `n` streams of `path` that never read.
  bool Stall(const std::string& path, int n) {
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + "Bearer " +
                                road_.token() + "\r\nAccept: text/event-stream\r\n\r\n";
    for (int i = 0; i < n; ++i) {
      int fd = stalledReader(road_.port(), request);
      if (fd < 0) return false;
      stalled_.push_back(fd);
    }
    return true;
  }
  void CloseStalled() {
    for (int fd : stalled_) ::close(fd);
    stalled_.clear();
  }
  std::string WorkspaceEvents() const { return "/api/workspaces/" + workspace_ + "/events"; }

  // One turn of `chat` giving `chunks` chunks of `chunk_bytes`, with
  // `stalled` streams of it opened as it starts, followed to the end by a
  // reader that keeps up; the bytes of answer text it carried, or nullopt
  // when it did not end with its answer.
  std::optional<size_t> Turn(const std::string& chat, size_t chunks, size_t chunk_bytes,
                             int stalled) {
    Json steps = Json::array();
    for (size_t i = 0; i < chunks; ++i) steps.push_back({{"op", "big"}, {"n", chunk_bytes}});
    Json created =
        road_.Call("POST", "/api/chats/" + chat + "/turns",
                   Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}});
    if (!created.contains("turn_id")) {
      std::fprintf(stderr, "turn refused: %s\n", created.dump().c_str());
      return std::nullopt;
    }
    const std::string turn = created["turn_id"];
    if (!Stall("/api/chats/" + chat + "/turns/" + turn + "/stream", stalled)) return std::nullopt;
    auto resp = road_.OpenTurnStream(chat, turn);
    if (!resp) return std::nullopt;
    std::string buf;
    size_t text = 0;
    bool complete = false;
    for (;;) {
      auto chunk = resp->Read();
      if (!chunk || chunk->empty()) break;
      buf.append(*chunk);
      size_t start = 0;
      for (size_t end; (end = buf.find("\n\n", start)) != std::string::npos; start = end + 2) {
        std::string_view frame(buf.data() + start, end - start);
        size_t data = frame.find("\ndata: ");
        if (data == std::string_view::npos) continue;
        Json ev = Json::parse(frame.substr(data + 7), nullptr, false);
        const std::string type = ev.value("type", "");
        if (type == "token") text += ev["data"].value("content", "").size();
        if (type == "message_complete") complete = true;
      }
      buf.erase(0, start);
    }
    if (!complete || !Ended(chat)) return std::nullopt;
    return text;
  }

  bool Ended(const std::string& chat) {
    const Clock::time_point until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
      if (!road_.Call("GET", "/api/chats/" + chat + "/turns/active").value("active", true)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void StopAgent(const std::string& chat) {
    road_.Call("POST", "/api/chats/" + chat + "/acp/stop");
  }

 private:
  velmora::bench::VelmoraRoad road_;
  std::string workspace_;
  std::vector<int> stalled_;
};

bool atMost(const char* what, double value, double limit, const char* unit) {
  std::printf("%s = %.2f %s (target <= %.1f)%s\n", what, value, unit, limit,
              value <= limit ? "" : "  ABOVE TARGET");
  return value <= limit;
}

int run() {
  Bench bench;
  if (auto err = bench.Open()) {
    std::fprintf(stderr, "stalled_readers_bench: %s\n", err->c_str());
    return 2;
  }
  const pid_t server = bench.server();

  // A small turn first, so that what every first turn sets up once is part
  // of the baseline; its agent then stops.
  const std::string warm = bench.NewChat();
  if (warm.empty() || !bench.Turn(warm, 1, 4096, 0)) {
    std::fprintf(stderr, "stalled_readers_bench: the warm-up turn failed\n");
    return 2;
  }
  bench.StopAgent(warm);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double base = kbBytes("VmRSS", server), anon_base = kbBytes("RssAnon", server);
  std::printf("server idle baseline = %.1f MB (%.1f MB anonymous)\n", base / kMB, anon_base / kMB);

  const double answer = static_cast<double>(kChunks * kMiB);
  struct Round {
    const char* name;
    int stalled;  // of each kind
  };
  const Round rounds[] = {{"no stalled stream", 0},
                          {"32 workspace and 32 turn streams that never read", kStalledPerKind}};
  std::optional<double> reference_peak;
  bool ok = true;
  for (const Round& r : rounds) {
    const std::string chat = bench.NewChat();
    if (chat.empty()) return 2;
    resetPeak(server);
    if (!bench.Stall(bench.WorkspaceEvents(), r.stalled)) {
      std::fprintf(stderr, "stalled_readers_bench: the stalled streams could not connect\n");
      return 2;
    }
    const Clock::time_point started = Clock::now();
    std::optional<size_t> text = bench.Turn(chat, kChunks, kMiB, r.stalled);
    const Clock::time_point ended = Clock::now();
    std::printf("== %s\n", r.name);
    if (!text || static_cast<double>(*text) < 0.99 * answer) {
      std::printf("the answer did not arrive whole (%zu bytes of text)\n", text.value_or(0));
      ok = false;
      bench.CloseStalled();
      continue;
    }
    const double peak = kbBytes("VmHWM", server) - base;
    std::printf(
        "turn followed to its end in %.1f s; server peak = %.1f MB, %.1f MB above baseline\n",
        std::chrono::duration<double>(ended - started).count(), kbBytes("VmHWM", server) / kMB,
        peak / kMB);
    if (!reference_peak) {
      reference_peak = peak;
    } else {
      ok &= atMost("server peak above baseline / the peak without stalled streams",
                   peak / *reference_peak, 1.5, "x");
    }
    std::this_thread::sleep_for(kAfterEnd - (Clock::now() - ended));
    const double held = kbBytes("RssAnon", server) - anon_base;
    std::printf("server resident 70 s after the turn = %.1f MB (%.1f MB anonymous)\n",
                kbBytes("VmRSS", server) / kMB, kbBytes("RssAnon", server) / kMB);
    ok &= atMost("server anonymous memory above baseline 70 s after the turn / answer",
                 held / answer, 2.0, "x");
    bench.CloseStalled();
    bench.StopAgent(chat);
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char**) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
  if (argc > 1) {
    std::fprintf(stderr, "usage: stalled_readers_bench\n");
    return 2;
  }
  return run();
}
