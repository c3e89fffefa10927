// Drives tests/fakes/fake_gateway.py, the scripted runner gateway: starts it,
// reads its event lines, sends it commands.
//
//   FakeGateway gw;
//   ASSERT_TRUE(gw.Start({"--hello", "accept"}));
//   ... start a runner against gw.URL() ...
//   nlohmann::json hello = gw.Next("hello");
//   gw.Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "fs/stat"}});
//   nlohmann::json reply = gw.Reply(1);
//
// Waits are bounded only so that a broken runner fails the test instead of
// hanging it; nothing asserts how long anything took.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"

namespace velmora::testing {

// Reads whole lines from `fd`, giving up after `timeout` without one.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || eof_) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

class FakeGateway {
 public:
  static constexpr std::chrono::seconds kWait{20};

  ~FakeGateway() {
    if (child_) ::kill(child_->pid(), SIGKILL);
  }

  bool Start(std::vector<std::string> args = {}) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/fake_gateway.py"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    if (!started) return false;
    child_ = std::move(*started);
    reader_ = std::make_unique<LineReader>(child_->stdout_fd());
    auto line = reader_->Next(kWait);
    if (!line) return false;
    port_ = std::stoi(*line);
    return true;
  }

  int port() const { return port_; }
  std::string URL(const std::string& path = "/internal/runner/connect") const {
    return "ws://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The next event for which `match` holds; events passed over are kept in
  // Seen(). Null when none arrives in time.
  nlohmann::json NextWhere(const std::function<bool(const nlohmann::json&)>& match,
                           std::chrono::milliseconds timeout = kWait) {
    while (true) {
      auto line = reader_->Next(timeout);
      if (!line) return nullptr;
      auto ev = nlohmann::json::parse(*line, nullptr, false);
      if (ev.is_discarded()) continue;
      seen_.push_back(ev);
      if (match(ev)) return ev;
    }
  }
  nlohmann::json Next(const std::string& event) {
    return NextWhere([&](const nlohmann::json& ev) { return ev.value("event", "") == event; });
  }
  // The runner's reply to our request `id`.
  nlohmann::json Reply(const nlohmann::json& id) {
    auto ev = NextWhere([&](const nlohmann::json& ev) {
      if (ev.value("event", "") != "message") return false;
      const auto& m = ev["message"];
      return m.contains("id") && m["id"] == id && !m.contains("method");
    });
    return ev.is_null() ? ev : ev["message"];
  }
  // The next message from the runner with `method`.
  nlohmann::json NextMethod(const std::string& method) {
    auto ev = NextWhere([&](const nlohmann::json& ev) {
      return ev.value("event", "") == "message" && ev["message"].value("method", "") == method;
    });
    return ev.is_null() ? ev : ev["message"];
  }
  // Every message from the runner among the events read so far, in arrival
  // order.
  std::vector<nlohmann::json> SeenMessages() const {
    std::vector<nlohmann::json> out;
    for (const auto& ev : seen_) {
      if (ev.value("event", "") == "message") out.push_back(ev["message"]);
    }
    return out;
  }
  // Messages with `method` among the events read so far.
  std::vector<nlohmann::json> SeenMethod(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& ev : seen_) {
      if (ev.value("event", "") == "message" && ev["message"].value("method", "") == method) {
        out.push_back(ev["message"]);
      }
    }
    return out;
  }

  void Send(const nlohmann::json& message) { command({{"send", message}}); }
  void SendRaw(const std::string& text) { command({{"raw", text}}); }
  void CloseConnection() { command({{"close", true}}); }
  // Answers the next `times` opening handshakes (every later one when
  // negative) with `status`.
  void RefuseHandshakes(int status, int times = -1) {
    nlohmann::json cmd = {{"refuse", status}};
    if (times >= 0) cmd["times"] = times;
    command(cmd);
  }
  pid_t pid() const { return child_->pid(); }

 private:
  void command(const nlohmann::json& cmd) {
    std::string line = cmd.dump() + "\n";
    (void)::write(child_->stdin_fd(), line.data(), line.size());
  }

  std::unique_ptr<base::Subprocess> child_;
  std::unique_ptr<LineReader> reader_;
  std::vector<nlohmann::json> seen_;
  int port_ = 0;
};

// One run of the real velmora-runner binary.
struct RunnerProcess {
  std::unique_ptr<base::Subprocess> child;
  // Run before the binary, exec'ing it in place (e.g. setpriv to change
  // user), so that child's pid is the runner's.
  std::vector<std::string> wrapper;
  std::unique_ptr<LineReader> err_lines;

  ~RunnerProcess() {
    if (child) ::kill(child->pid(), SIGKILL);
  }

  // `env` is the whole environment beside PATH and HOME (unless it names
  // them itself).
  bool Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    base::SubprocessOptions opts;
    opts.argv = wrapper;
    opts.argv.push_back(std::string(VELMORA_BIN_DIR) + "/velmora-runner");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    for (const char* fallback : {"PATH=/usr/bin:/bin", "HOME=/tmp"}) {
      const std::string_view name = std::string_view(fallback).substr(0, 5);
      bool named = false;
      for (const std::string& e : env) named = named || e.starts_with(name);
      if (!named) env.insert(env.begin(), fallback);
    }
    // A sanitizer build's options reach the runner too, so its reports go
    // where the test run's go.
    for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      const std::string key = std::string(name) + "=";
      bool named = false;
      for (const std::string& e : env) named = named || e.starts_with(key);
      if (value != nullptr && !named) env.push_back(key + value);
    }
    opts.env = std::move(env);
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    auto started = base::Subprocess::Start(opts);
    if (!started) return false;
    child = std::move(*started);
    err_lines = std::make_unique<LineReader>(child->stderr_fd());
    return true;
  }

  // Standard error lines until one contains `text` (or the stream ends).
  bool WaitForStderr(const std::string& text, std::string* all = nullptr) {
    while (auto line = err_lines->Next(FakeGateway::kWait)) {
      if (all) *all += *line + "\n";
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  struct Ended {
    int status = -100;
    std::string out;
    std::string err;
  };
  // Waits for the exit and collects what is left of both streams.
  Ended Wait() {
    Ended e;
    while (auto line = err_lines->Next(std::chrono::seconds(60))) e.err += *line + "\n";
    LineReader out(child->stdout_fd());
    while (auto line = out.Next(std::chrono::seconds(5))) e.out += *line + "\n";
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), FakeGateway::kWait);
    auto st = child->Wait(ctx);
    cancel();
    if (st) {
      e.status = st->code;
      child.reset();
    }
    return e;
  }

  void Signal(int sig) { ::kill(child->pid(), sig); }
};

}  // namespace velmora::testing
