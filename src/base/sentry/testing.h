// A loopback fake ingest service for tests of error reporting.
//
// Starts tests/fakes/sentry_ingest.py as a child process, learns its port and
// reads back what it received:
//
//   auto ingest = sentry::FakeIngest::Start(VELMORA_FAKES_DIR);
//   ASSERT_TRUE(ingest) << ingest.error().message();
//   ... report with (*ingest)->DSN() ...
//   nlohmann::json got = (*ingest)->WaitForEvents(1);
//   EXPECT_EQ(got[0]["event"]["message"]["formatted"], "HTTP 503 response");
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
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http/client/client.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::sentry {

class FakeIngest {
 public:
  // `fakes_dir` holds sentry_ingest.py; `args` go to it (e.g. "--hang").
  static base::Result<std::unique_ptr<FakeIngest>> Start(const std::string& fakes_dir,
                                                         std::vector<std::string> args = {}) {
    base::SubprocessOptions opts;
    opts.argv = {"python3", fakes_dir + "/sentry_ingest.py"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.pipe_stdout = true;
    auto proc = base::Subprocess::Start(opts);
    if (!proc) return base::Fail(proc.error());
    std::string line = base::testing::ReadLine((*proc)->stdout_fd(), std::chrono::seconds(20));
    if (line.empty()) return base::Fail(base::Error::New("fake ingest did not start"));
    auto ingest = std::unique_ptr<FakeIngest>(new FakeIngest());
    ingest->proc_ = std::move(*proc);
    ingest->port_ = std::stoi(line);
    return ingest;
  }

  int port() const { return port_; }

  // A DSN that points at this fake.
  std::string DSN(const std::string& key = "publickey", const std::string& project = "42") const {
    return "http://" + key + "@127.0.0.1:" + std::to_string(port_) + "/" + project;
  }

  // Everything received so far (see sentry_ingest.py for the record shape).
  nlohmann::json Events() const {
    http::Client client({.timeout = std::chrono::seconds(10)});
    auto got =
        client.Fetch(base::Context::Background(),
                     {.url = "http://127.0.0.1:" + std::to_string(port_) + "/_events"}, 64 << 20);
    if (!got) return nlohmann::json::array();
    return nlohmann::json::parse(got->body, nullptr, false);
  }

  // Waits (up to 10 s) until at least `n` envelopes arrived; gives them all.
  nlohmann::json WaitForEvents(size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    nlohmann::json got = Events();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = Events();
    }
    return got;
  }

 private:
  FakeIngest() = default;
  std::unique_ptr<base::Subprocess> proc_;  // killed and reaped on destruction
  int port_ = 0;
};

}  // namespace velmora::sentry
