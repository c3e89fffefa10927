// tests/fakes/github_api.py as a child process on loopback, for tests of
// the GitHub client and of the routes that call it.
//
//   auto gh = github::FakeGitHub::Start({"--user", "tok=octo:7:repo", "--repo", "octo/app"});
//   ASSERT_TRUE(gh) << gh.error().message();
//   auto client = github::NewClient((*gh)->URL());
//   nlohmann::json seen = (*gh)->Requests();  // [{"path": "/user", ...}]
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
#include "base/http/client/client.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::github {

class FakeGitHub {
 public:
  static base::Result<std::unique_ptr<FakeGitHub>> Start(std::vector<std::string> args = {}) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/github_api.py", "--watch-stdin"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    auto proc = base::Subprocess::Start(opts);
    if (!proc) return base::Fail(proc.error());
    std::string line = base::testing::ReadLine((*proc)->stdout_fd(), std::chrono::seconds(20));
    if (line.empty()) return base::Fail(base::Error::New("fake github did not start"));
    auto fake = std::unique_ptr<FakeGitHub>(new FakeGitHub());
    fake->proc_ = std::move(*proc);
    fake->port_ = std::stoi(line);
    return fake;
  }

  ~FakeGitHub() {
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Context::Background());
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every API request it has seen, oldest first.
  nlohmann::json Requests() const {
    http::Client client({.timeout = std::chrono::seconds(10)});
    auto got = client.Fetch(base::Context::Background(), {.url = URL() + "/_requests"}, 64 << 20);
    if (!got) return nlohmann::json::array();
    auto v = base::ParseJSON(got->body);
    return v ? *v : nlohmann::json::array();
  }

 private:
  FakeGitHub() = default;
  std::unique_ptr<base::Subprocess> proc_;
  int port_ = 0;
};

}  // namespace velmora::github
