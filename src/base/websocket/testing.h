// Test support: the Python fakes of tests/fakes as child processes.
//
// ws_peer.py (a scripted WebSocket client on another stack), ws_server.py (a
// WebSocket server on another stack, optionally TLS) and connect_proxy.py (an
// HTTP CONNECT proxy that tunnels only to this machine) print one JSON object
// per line; `FakeProcess` starts one and reads those lines back.
//
//   auto proxy = websocket::testing::FakeProcess::Start(VELMORA_FAKES_DIR, "connect_proxy.py",
//                                                      {}, /*port_line=*/true);
//   ASSERT_TRUE(proxy) << proxy.error().message();
//   ... dial through 127.0.0.1:(*proxy)->port() ...
//   auto ev = (*proxy)->Next();  // {"event":"connect","target":"gateway.test:1234",...}
//
// Test-only: include it from *_test.cc files alone.
//
// Thread-safety: one thread at a time.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/subprocess.h"

namespace velmora::websocket::testing {

class FakeProcess {
 public:
  // Starts `python3 fakes_dir/script args...`. With `port_line`, waits for the
  // first line of output, the port it listens on.
  static base::Result<std::unique_ptr<FakeProcess>> Start(const std::string& fakes_dir,
                                                          const std::string& script,
                                                          std::vector<std::string> args,
                                                          bool port_line) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", fakes_dir + "/" + script};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipe_stdout = true;
    auto proc = base::Subprocess::Start(opts);
    if (!proc) return base::Fail(proc.error());
    auto fake = std::unique_ptr<FakeProcess>(new FakeProcess());
    fake->proc_ = std::move(*proc);
    if (port_line) {
      auto line = fake->line(std::chrono::seconds(20));
      if (!line) return base::Fail(base::Wrap(line.error(), "{} did not start", script));
      fake->port_ = std::stoi(*line);
    }
    return fake;
  }

  int port() const { return port_; }

  // The next event line as JSON. `wait` only keeps a hung fake from hanging
  // the test; nothing is asserted about how long it takes.
  base::Result<nlohmann::json> Next(std::chrono::seconds wait = std::chrono::seconds(30)) {
    auto l = line(wait);
    if (!l) return base::Fail(l.error());
    auto v = nlohmann::json::parse(*l, nullptr, false);
    if (v.is_discarded()) return base::Fail(base::Errorf("not JSON: {}", *l));
    return v;
  }

  // Events up to and including the first one named `name` (or to the end of
  // the output).
  std::vector<nlohmann::json> Until(const std::string& name) {
    std::vector<nlohmann::json> out;
    while (auto ev = Next()) {
      out.push_back(*ev);
      if ((*ev)["event"] == name) break;
    }
    return out;
  }

 private:
  FakeProcess() = default;

  base::Result<std::string> line(std::chrono::seconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Fail(base::Error::New("fake: no output in time"));
      pollfd p{proc_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(proc_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return base::Fail(base::Error::New("fake: output ended"));
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<base::Subprocess> proc_;  // killed and reaped on destruction
  std::string buf_;
  int port_ = 0;
};

}  // namespace velmora::websocket::testing
