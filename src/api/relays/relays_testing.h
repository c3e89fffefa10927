// Test support for the relays: the loopback stand-in for their outside
// services (tests/fakes/relay_upstreams.py) and requests to call handlers
// with.
//
//   auto site = RelayUpstreams::Start();
//   ASSERT_TRUE(site) << site.error().message();
//   (*site)->Answer("/_changelog/index.json", 500);   // every later GET of it
//   EXPECT_EQ((*site)->Requests().size(), 1u);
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
#include "base/http/request.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::api::testing {

class RelayUpstreams {
 public:
  static base::Result<std::unique_ptr<RelayUpstreams>> Start(std::vector<std::string> args = {}) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/relay_upstreams.py",
                 "--watch-stdin"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipe_stdin = true;
    opts.pipe_stdout = true;
    auto proc = base::Subprocess::Start(opts);
    if (!proc) return base::Fail(proc.error());
    std::string line = base::testing::ReadLine((*proc)->stdout_fd(), std::chrono::seconds(20));
    if (line.empty()) return base::Fail(base::Error::New("relay fake did not start"));
    if (!line.starts_with("PORT ")) return base::Fail(base::Error::New("relay fake: " + line));
    auto out = std::unique_ptr<RelayUpstreams>(new RelayUpstreams());
    out->proc_ = std::move(*proc);
    out->base_ = "http://127.0.0.1:" + base::Trimmed(line.substr(5));
    return out;
  }

  ~RelayUpstreams() {
    if (!proc_) return;
    (void)proc_->KillGroup();  // the fake's end does not matter to the test
    (void)proc_->Wait(base::Context::Background());
  }

  // "http://127.0.0.1:<port>"
  const std::string& base() const { return base_; }

  // Every recorded request: {method, path, headers, body}.
  nlohmann::json Requests() const {
    http::Client client({.timeout = std::chrono::seconds(10)});
    auto got = client.Fetch(base::Context::Background(), {.url = base_ + "/_requests"}, 256 << 20);
    if (!got) return nlohmann::json::array();
    auto parsed = base::ParseJSON(got->body);
    return parsed ? *parsed : nlohmann::json::array();
  }

  // Makes `path` answer `status` with `body` (and `headers`); status 0
  // restores the built-in answer.
  bool Answer(const std::string& path, int status, const std::string& body = "",
              nlohmann::json headers = nlohmann::json::object(),
              const std::string& content_type = "application/json") const {
    http::Client client({.timeout = std::chrono::seconds(10)});
    nlohmann::json spec = {{"path", path},
                           {"status", status},
                           {"body", body},
                           {"headers", std::move(headers)},
                           {"content_type", content_type}};
    auto got =
        client.Fetch(base::Context::Background(),
                     {.method = "POST", .url = base_ + "/_status", .body = spec.dump()}, 1 << 20);
    return got && got->status == 200;
  }

 private:
  RelayUpstreams() = default;
  std::unique_ptr<base::Subprocess> proc_;
  std::string base_;
};

// A request as the server hands it to a handler.
inline http::Request RelayRequest(std::string method, std::string body = "",
                                  http::Headers headers = {},
                                  std::string remote = "127.0.0.1:50000") {
  http::Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.remote_addr = std::move(remote);
  r.context = base::Context::Background();
  return r;
}

}  // namespace velmora::api::testing
