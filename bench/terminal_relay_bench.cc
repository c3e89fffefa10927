// Terminal output through the whole relay: the real `velmora api`, its
// velmora-runner child with /bin/sh on a PTY, and one WebSocket attached to
// the chat's terminal.
//
// BM_TerminalRelay/32MiB types `head -c 24M /dev/urandom | base64` (about
// 32 MiB of output) and stops the clock when the marker echoed after it
// reaches the socket. BM_ScriptDirect/32MiB runs the same command under
// `script -qc` to /dev/null, the same PTY work without the relay. The relay
// should take at most four times as long (a rate ratio of at least 0.25).
// The keystroke echo round trip (an input frame to its echoed byte on the
// socket) is reported as the counter echo_round_trip_us (median of 20).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/websocket/client.h"
#include "bench_report.h"
#include "velmora_road.h"

namespace {

using velmora::base::Context;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace websocket = velmora::websocket;

constexpr int64_t kBytes = int64_t{32} << 20;
constexpr const char* kCommand = "head -c 24M /dev/urandom | base64";

// What the socket has received: a running count and the last bytes, enough
// to spot a marker.
class Screen {
 public:
  void Add(std::string_view bytes) {
    std::lock_guard l(mu_);
    total_ += bytes.size();
    tail_.append(bytes);
    if (tail_.size() > 4096) tail_.erase(0, tail_.size() - 4096);
    cv_.notify_all();
  }
  void Ended() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until `marker` is in what arrived after the last Clear.
  bool WaitFor(const std::string& marker, std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] {
      return ended_ || tail_.find(marker) != std::string::npos;
    }) && !ended_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    tail_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string tail_;
  uint64_t total_ = 0;
  bool ended_ = false;
};

// The server, a chat and one socket on its terminal, opened once.
struct Relay {
  velmora::bench::VelmoraRoad road;
  std::unique_ptr<websocket::Conn> conn;
  Screen screen;
  std::optional<std::string> error;

  Relay() { error = open(); }
  ~Relay() {
    if (conn) {
      conn->Close();
      conn->Wait();
    }
  }

  std::optional<std::string> open() {
    if (auto err = road.Open({.name = "terminal-relay"})) return err;
    Json chat = road.Call("GET", "/api/chats/" + road.chat());
    const std::string session = chat.value("session_id", "");
    Json sess = road.Call("GET", "/api/sessions/" + session);
    const std::string workspace = sess.value("workspace_id", "");
    if (session.empty() || workspace.empty()) return "no session or workspace: " + sess.dump();
    Json ticket = road.Call(
        "POST", "/api/terminal/ws-ticket",
        Json{{"workspace_id", workspace}, {"session_id", session}, {"chat_id", road.chat()}});
    if (!ticket.contains("ticket")) return "no ticket: " + ticket.dump();
    websocket::DialOptions opts;
    opts.env = [](const std::string&) { return std::string(); };  // no proxy
    opts.conn.max_message_bytes = size_t{16} << 20;
    auto dialed = websocket::Dial(Context::Background(),
                                  "ws://127.0.0.1:" + std::to_string(road.port()) +
                                      "/api/terminal/ws?workspace_id=" + workspace +
                                      "&session_id=" + session + "&chat_id=" + road.chat() +
                                      "&ticket=" + ticket["ticket"].get<std::string>(),
                                  opts);
    if (!dialed) return "dial: " + dialed.error().message();
    conn = std::move(*dialed);
    conn->SetBinaryHandler([this](std::string_view m) { screen.Add(m); });
    conn->Start([](std::string_view) {}, [this](const velmora::base::Error&) { screen.Ended(); });
    if (!Type("echo ready$((1+1))\r") || !screen.WaitFor("ready2", std::chrono::seconds(30))) {
      return "the shell did not answer";
    }
    return std::nullopt;
  }

  bool Type(const std::string& keys) {
    return static_cast<bool>(
        conn->Send(Context::Background(), Json{{"type", "input"}, {"data", keys}}.dump()));
  }
};

Relay& relay() {
  static Relay r;
  return r;
}

void BM_TerminalRelay(benchmark::State& state) {
  Relay& r = relay();
  if (r.error) {
    state.SkipWithError(r.error->c_str());
    return;
  }
  int round = 0;
  std::vector<double> echoes;
  for (auto _ : state) {
    ++round;
    const std::string marker = "END" + std::to_string(round * 1000 + 7);
    r.screen.Clear();
    const auto start = Clock::now();
    if (!r.Type(std::string(kCommand) + "; echo END$((" + std::to_string(round) + "*1000+7))\r") ||
        !r.screen.WaitFor(marker, std::chrono::seconds(300))) {
      state.SkipWithError("the marker never came");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Keystroke echo: one character typed, its echo seen; the line is then
  // wiped (Ctrl-U) so nothing runs.
  for (int i = 0; i < 20; ++i) {
    r.screen.Clear();
    const std::string ch(1, static_cast<char>('a' + i));
    const auto start = Clock::now();
    if (!r.Type(ch) || !r.screen.WaitFor(ch, std::chrono::seconds(10))) break;
    echoes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  (void)r.Type("\x15");
  state.SetBytesProcessed(state.iterations() * kBytes);
  if (!echoes.empty()) {
    std::sort(echoes.begin(), echoes.end());
    state.counters["echo_round_trip_us"] = echoes[echoes.size() / 2];
  }
}
BENCHMARK(BM_TerminalRelay)->Name("BM_TerminalRelay/32MiB")->UseManualTime()->Iterations(3);

void BM_ScriptDirect(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    auto run = velmora::base::RunCommand(
        Context::Background(),
        {.argv = {"sh", "-c", std::string("script -qc '") + kCommand + "' /dev/null > /dev/null"}});
    if (!run || !run->status.Success()) {
      state.SkipWithError("script failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_ScriptDirect)->Name("BM_ScriptDirect/32MiB")->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunBenchmarks(
      argc, argv, {.repetitions = 3}, [](const velmora::bench::Reporter& r) {
        r.PrintTimeRatio("BM_TerminalRelay/32MiB", "BM_ScriptDirect/32MiB", 4.0);
        if (auto echo = r.Value("BM_TerminalRelay/32MiB", "echo_round_trip_us")) {
          std::printf("echo_round_trip_us = %.0f\n", *echo);
        }
      });
}
