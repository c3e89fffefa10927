// The catalog service fake (tests/fakes/lexmar_catalog.py) for tests of a
// refreshed catalog: a real process on loopback that records each request's
// headers and answers from its current setting.
//
//   auto fake = catalogrefresh::testing::ServiceFake::Start();
//   ASSERT_TRUE(fake) << fake.error().message();
//   (*fake)->Set({{"body", R"({"agents": []})"}, {"etag", "\"v1\""}});
//   fetch (*fake)->URL("/registry.json"); (*fake)->Requests();  // [{"path","headers"}]
//
// Thread-safety: Requests() may be called while another thread fetches;
// otherwise one thread at a time.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/json.h"
#include "base/subprocess.h"

namespace velmora::catalogrefresh::testing {

// Runs the fake as a child process and controls it over loopback HTTP: Set, Release and Reset post
// to its control paths, and Requests reads back what it recorded. The destructor kills the process
// group and waits for it, so the object must outlive every fetch made through URL.
class ServiceFake {
 public:
  // Returns only after the child has printed its port line, so an instance handed out has its full
  // base address. A child that cannot start, stays silent, exits early or prints something else
  // gives an error.
  static base::Result<std::unique_ptr<ServiceFake>> Start() {
#ifdef VELMORA_FAKES_DIR
    const std::string dir = VELMORA_FAKES_DIR;
#else
    const std::string dir = "tests/fakes";
#endif
    auto proc = base::Subprocess::Start(
        {.argv = {"python3", dir + "/lexmar_catalog.py"}, .pipe_stdin = true, .pipe_stdout = true});
    if (!proc) return base::Fail(proc.error());
    std::string line;
    // A pipe read may end mid-line, so pieces are gathered until a newline appears. The ten-second
    // limit applies to each wait, not to the loop as a whole.
    while (line.find('\n') == std::string::npos) {
      pollfd p{.fd = (*proc)->stdout_fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10000) <= 0) return base::Fail(base::Error::New("fake: no port"));
      char buf[256];
      ssize_t n = ::read((*proc)->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return base::Fail(base::Error::New("fake: exited before its port"));
      line.append(buf, static_cast<size_t>(n));
    }
    if (!line.starts_with("PORT ")) return base::Fail(base::Errorf("fake: said {}", line));
    std::unique_ptr<ServiceFake> f(new ServiceFake());
    f->proc_ = std::move(*proc);
    // For "PORT 8123\n", substr(5) leaves "8123\n"; stoi stops at the newline, so only the digits
    // reach the address.
    f->base_url_ = "http://127.0.0.1:" + std::to_string(std::stoi(line.substr(5)));
    return f;
  }
  ~ServiceFake() {
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Context::Background());
  }

  std::string URL(const std::string& path) const { return base_url_ + path; }
  base::Status Set(const nlohmann::json& setting) { return post("/_fake/set", setting); }
  base::Status Release() { return post("/_fake/release", nlohmann::json::object()); }
  base::Status Reset() { return post("/_fake/reset", nlohmann::json::object()); }
  // A failed fetch or an unparsable body gives an empty array, which looks the same as no recorded
  // requests.
  nlohmann::json Requests() {
    auto got = client_.Fetch(base::Context::Background(),
                             {.method = "GET", .url = base_url_ + "/_fake/requests"}, 64 << 20);
    if (!got) return nlohmann::json::array();
    auto j = base::ParseJSON(got->body);
    return j ? *j : nlohmann::json::array();
  }

 private:
  ServiceFake() = default;
  // A status other than 200 is a failure, even though the exchange itself worked.
  base::Status post(const std::string& path, const nlohmann::json& body) {
    auto got = client_.Fetch(
        base::Context::Background(),
        {.method = "POST", .url = base_url_ + path, .body = base::DumpJSON(body)}, 1 << 20);
    if (!got) return base::Fail(got.error());
    if (got->status != 200) return base::Fail(base::Errorf("fake: status {}", got->status));
    return base::Ok();
  }
  std::unique_ptr<base::Subprocess> proc_;
  std::string base_url_;
  http::Client client_;
};

}  // namespace velmora::catalogrefresh::testing
