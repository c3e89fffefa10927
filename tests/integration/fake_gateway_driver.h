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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/task.h"
#include "base/testing.h"

namespace velmora::testing {

// Whole lines from a pipe it takes over: a drain task reads the pipe as the
// child writes, so a child that writes more than the pipe holds between two
// calls of Next never blocks on it. The task is joined and the pipe closed
// when the reader goes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      wake_[0] = wake_[1] = -1;
      eof_ = true;
      return;
    }
    tasks_.Go("line-drain", [this](std::stop_token stop) { drain(stop); });
  }
  ~LineReader() {
    tasks_.RequestStop();
    if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
    tasks_.Join();
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or none once `timeout` passes without one or the pipe has
  // ended (a last line without its line feed is dropped).
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    size_t nl = std::string::npos;
    cv_.wait_for(l, timeout, [&] { return (nl = buf_.find('\n')) != std::string::npos || eof_; });
    if (nl == std::string::npos) return std::nullopt;
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    return line;
  }

 private:
  void drain(const std::stop_token& stop) {
    char chunk[65536];
    while (!stop.stop_requested()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard l(mu_);
      buf_.append(chunk, static_cast<size_t>(n));
      cv_.notify_all();
    }
    std::lock_guard l(mu_);
    eof_ = true;
    cv_.notify_all();
  }

  int fd_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool eof_ = false;
  base::TaskGroup tasks_;  // last, so the drain ends before the rest goes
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
    reader_ = std::make_unique<LineReader>(child_->TakeStdout());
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
  // The size in bytes of each message SeenMessages gives, in the same order.
  std::vector<size_t> SeenMessageBytes() const {
    std::vector<size_t> out;
    for (const auto& ev : seen_) {
      if (ev.value("event", "") == "message") out.push_back(ev.value("bytes", size_t{0}));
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

// One run of the real velmora-runner binary, with a home and a temporary
// directory of its own (removed with this object) unless the test names
// HOME or TMPDIR itself, so nothing it writes lands outside the test's
// folders.
struct RunnerProcess {
 private:
  std::unique_ptr<base::testing::TempDir> dir_;  // first, so it goes last
  uid_t run_as_uid_ = 0;
  gid_t run_as_gid_ = 0;
  bool run_as_ = false;

 public:
  std::unique_ptr<base::Subprocess> child;
  // Run before the binary, exec'ing it in place (e.g. setpriv to change
  // user), so that child's pid is the runner's.
  std::vector<std::string> wrapper;
  std::unique_ptr<LineReader> err_lines;
  std::unique_ptr<LineReader> out_lines;

  ~RunnerProcess() {
    if (child) ::kill(child->pid(), SIGKILL);
  }

  // Runs the runner as `uid`:`gid` (through setpriv, so root only); its home
  // and temporary directory become theirs.
  void RunAs(uid_t uid, gid_t gid) {
    wrapper = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
               "--clear-groups", "--"};
    run_as_uid_ = uid;
    run_as_gid_ = gid;
    run_as_ = true;
  }

  // The runner's own directory (its home unless the test names HOME).
  const std::string& dir() const { return dir_->path(); }

  // `env` is the whole environment beside PATH, HOME and TMPDIR (unless it
  // names them itself).
  bool Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    if (!dir_) {
      dir_ = std::make_unique<base::testing::TempDir>();
      if (dir_->path().empty() || ::mkdir(dir_->File("tmp").c_str(), 0700) != 0) return false;
      if (run_as_) {
        for (const std::string& d : {dir_->path(), dir_->File("tmp")}) {
          if (::chown(d.c_str(), run_as_uid_, run_as_gid_) != 0) return false;
        }
      }
    }
    base::SubprocessOptions opts;
    opts.argv = wrapper;
    opts.argv.push_back(std::string(VELMORA_BIN_DIR) + "/velmora-runner");
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    const std::vector<std::string> fallbacks = {"PATH=/usr/bin:/bin", "HOME=" + dir_->path(),
                                                "TMPDIR=" + dir_->File("tmp")};
    for (const std::string& fallback : fallbacks) {
      const std::string key = fallback.substr(0, fallback.find('=') + 1);
      bool named = false;
      for (const std::string& e : env) named = named || e.starts_with(key);
      if (!named) env.insert(env.begin(), fallback);
    }
    opts.env = base::testing::WithSanitizerOptions(std::move(env));
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    auto started = base::Subprocess::Start(opts);
    if (!started) return false;
    child = std::move(*started);
    err_lines = std::make_unique<LineReader>(child->TakeStderr());
    out_lines = std::make_unique<LineReader>(child->TakeStdout());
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
    while (auto line = out_lines->Next(std::chrono::seconds(5))) e.out += *line + "\n";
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
