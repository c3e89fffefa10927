// Test support of the runner gateway: a fake runner process on a stack of
// its own (tests/fakes/fake_runner.py) and a registry behind a real
// loopback server, the way the server runs it.
//
//   Gateway gw;                                        // local shared secret kSecret
//   FakeRunner runner(gw.port(), "local", AfterReady(R"(["request","fs/read",{}])"));
//   TellReady(gw);                                     // the script goes on
//   auto reply = runner.Next("reply");
//   ChildSupervisor sup(gw.url(), gw.resolve(), {.connect_token = kSecret});  // a real runner
//
// Thread-safety: use from the test thread.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/gateway/runner_registry.h"
#include "base/http/server.h"
#include "base/log/testing.h"
#include "base/subprocess.h"
#include "execprovider/interfaces.h"
#include "runnerproto/turn.h"

namespace velmora::api::gateway_testing {

using namespace std::chrono_literals;
namespace rp = runnerproto;

inline const std::string kSecret = "s3cr3t-s3cr3t-s3cr3t-s3cr3t-0001";

// A guard against a hung peer, not a speed check.
inline constexpr auto kPatience = 60s;

// One fake runner process and the events it prints.
class FakeRunner {
 public:
  FakeRunner(int port, std::string runner_id, std::string script,
             std::vector<std::string> extra = {}, std::string token = kSecret) {
    base::SubprocessOptions o;
    o.argv = {"python3",
              std::string(VELMORA_FAKES_DIR) + "/fake_runner.py",
              "ws://127.0.0.1:" + std::to_string(port) + "/internal/runner/connect",
              "--runner-id",
              std::move(runner_id),
              "--token",
              std::move(token),
              "--script",
              std::move(script)};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.pipe_stdout = true;
    auto started = base::Subprocess::Start(o);
    EXPECT_TRUE(started) << started.error().message();
    if (started) child_ = std::move(*started);
  }
  ~FakeRunner() {
    if (child_) {
      ::kill(child_->pid(), SIGKILL);
      (void)child_->Wait(base::Context::Background());
    }
  }

  // The next event named `name` (skipping others, which stay in `seen`), or
  // null when the runner ended first.
  nlohmann::json Next(std::string_view name) {
    while (true) {
      for (; cursor_ < seen.size(); ++cursor_) {
        if (seen[cursor_]["event"] == name) return seen[cursor_++];
      }
      if (!readLine()) return nullptr;
    }
  }

  // Every event until the runner prints "done".
  void Finish() {
    while (readLine()) {
    }
  }

  size_t Count(std::string_view event, std::string_view method) const {
    size_t n = 0;
    for (const auto& e : seen) {
      if (e["event"] == event && e.value("method", "") == method) ++n;
    }
    return n;
  }

  std::vector<nlohmann::json> seen;

 private:
  bool readLine() {
    if (!child_ || done_) return false;
    std::string line;
    while (true) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) {
        ADD_FAILURE() << "fake runner printed nothing for a minute";
        return false;
      }
      char c;
      if (::read(child_->stdout_fd(), &c, 1) != 1) return false;
      if (c == '\n') break;
      line.push_back(c);
    }
    seen.push_back(nlohmann::json::parse(line));
    if (seen.back()["event"] == "done") done_ = true;
    return true;
  }

  std::unique_ptr<base::Subprocess> child_;
  size_t cursor_ = 0;
  bool done_ = false;
};

class Gateway {
 public:
  explicit Gateway(RunnerRegistryOptions o = {}) {
    if (!o.authenticator) o.authenticator = NewLocalSharedSecretRunnerAuthenticator(kSecret);
    // What the server replays: the runner scripts wait for it as their sign
    // that the hello is done.
    if (!o.runtime_config) {
      o.runtime_config = [](const base::Context&) {
        return rp::SetACPRuntimeConfigRequest{.debug_enabled = false, .idle_timeout_seconds = 2700};
      };
    }
    o.logger = log::Logger(capture);
    registry = std::make_shared<RunnerRegistry>(std::move(o));
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    EXPECT_TRUE(s);
    server = std::move(*s);
    server->Serve(registry->ConnectHandler());
  }
  ~Gateway() {
    (void)server->Shutdown(1s);
    registry->Close();
  }
  int port() const { return server->port(); }
  // Where a runner dials in.
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(port()) + "/internal/runner/connect";
  }
  // The registry's Resolve, for a local provider or a runner child's supervisor.
  execprovider::ResolveFunc resolve() const { return ResolveFuncFor(registry); }

  // Waits until `runner_id` resolves.
  std::shared_ptr<WsConn> WaitReady(std::string_view runner_id) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = registry->Resolve(runner_id)) return *c;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "runner " << runner_id << " never became ready";
    return nullptr;
  }

  bool Logged(std::string_view message) const { return !Named(message).empty(); }

  // The log records of the registry (and of whatever else logs to
  // `capture`) with this message.
  std::vector<log::Record> Named(std::string_view message) const {
    std::vector<log::Record> out;
    for (const auto& r : capture->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<log::testing::CaptureHandler> capture =
      std::make_shared<log::testing::CaptureHandler>();
  std::shared_ptr<RunnerRegistry> registry;
  std::unique_ptr<http::Server> server;
};

inline std::string ErrorMessage(const nlohmann::json& reply) {
  return reply.is_object() && reply.contains("error") ? reply["error"].value("message", "") : "";
}

// Every message of `queue` until it closes.
inline std::vector<rp::Message> Drain(TurnMessageQueue& queue) {
  std::vector<rp::Message> out;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPatience);
  while (auto m = queue.Receive(ctx)) out.push_back(std::move(*m));
  EXPECT_TRUE(queue.Closed()) << "queue did not close";
  cancel();
  return out;
}

// A runner that says hello, waits until the test tells it the connection is
// ready, then runs `steps`.
inline std::string AfterReady(const std::string& steps) {
  return R"([["hello"],["await_notification","turn/cancel"],)" + steps + "]";
}

inline void TellReady(Gateway& gw, std::string_view runner_id = "local") {
  auto conn = gw.WaitReady(runner_id);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(base::Context::Background(), rp::CancelTurn{.turn_id = "go"}));
}

}  // namespace velmora::api::gateway_testing
