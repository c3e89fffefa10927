// tests/fakes/e2b_service.py as a child process, for the tests of this
// package and of its users: the control and process ports from its first
// line, and its test-only record and fault endpoints.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client/client.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace velmora::e2b::testing {

class FakeE2BService {
 public:
  explicit FakeE2BService(std::vector<std::string> args = {}) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/e2b_service.py"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipe_stdout = true;
    auto proc = base::Subprocess::Start(opts);
    if (!proc) return;
    proc_ = std::move(*proc);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{proc_->stdout_fd(), POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) return;
      char buf[256];
      ssize_t n = read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    auto ports = base::ParseJSON(line.substr(0, line.find('\n')));
    if (!ports || !ports->is_object()) return;
    control_port_ = ports->value("control_port", 0);
    process_port_ = ports->value("process_port", 0);
  }

  FakeE2BService(const FakeE2BService&) = delete;
  FakeE2BService& operator=(const FakeE2BService&) = delete;

  // SIGTERM first, so the fake ends its sandboxes' processes; its standard
  // output closing tells that it is gone.
  ~FakeE2BService() {
    if (!proc_) return;
    (void)proc_->KillGroup(SIGTERM);  // best effort: the destructor still kills
    char buf[256];
    for (int i = 0; i < 50; ++i) {
      pollfd p{proc_->stdout_fd(), POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && read(proc_->stdout_fd(), buf, sizeof buf) <= 0) break;
    }
  }

  bool ok() const { return control_port_ != 0 && process_port_ != 0; }
  std::string ControlURL() const { return "http://127.0.0.1:" + std::to_string(control_port_); }
  int process_port() const { return process_port_; }

  // Every request the fake received, in order.
  nlohmann::json Requests() const {
    auto got = Call("GET", "/_requests", "");
    return got.is_array() ? got : nlohmann::json::array();
  }
  // The requests on the control listener to `path`.
  std::vector<nlohmann::json> RequestsTo(std::string_view method, std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests()) {
      if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }
  nlohmann::json Fault(const nlohmann::json& fault) const {
    return Call("POST", "/_faults", fault.dump());
  }
  nlohmann::json AddSandbox(const nlohmann::json& sandbox) const {
    return Call("POST", "/_sandboxes", sandbox.dump());
  }

 private:
  nlohmann::json Call(std::string method, std::string path, std::string body) const {
    http::Client client({.timeout = std::chrono::seconds(10)});
    auto got = client.Fetch(
        base::Context::Background(),
        {.method = std::move(method), .url = ControlURL() + path, .body = std::move(body)},
        64 << 20);
    if (!got) return nullptr;
    auto parsed = base::ParseJSON(got->body);
    return parsed ? *parsed : nlohmann::json();
  }

  std::unique_ptr<base::Subprocess> proc_;  // ended and reaped on destruction
  int control_port_ = 0;
  int process_port_ = 0;
};

}  // namespace velmora::e2b::testing
