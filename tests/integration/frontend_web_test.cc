// The `web` command serves the front end from the real program: the
// placeholder page with the runtime configuration and a policy whose script
// hash is that of the injected script, and the visualization host page;
// `api` serves no front end at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Runs one velmora command per test as a VelmoraProcess with its own home, which reads the port
// from the first stdout line. Get then sends a hand-written HTTP/1.1 request to that port and
// splits the raw answer into status, headers and body. The web test recomputes the script hash
// from the served page and looks for it in the policy header, so the two are checked against each
// other.
struct FrontendWebReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
};

FrontendWebReply Get(int port, const std::string& method, const std::string& path) {
  const std::string raw = base::testing::Exchange(
      port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  FrontendWebReply r;
  const size_t end = raw.find("\r\n\r\n");
  // Twelve characters are the least that hold "HTTP/1.1 " and a three-digit code, which the next
  // line reads from offset 9. Anything shorter, or without a blank line after the headers, leaves
  // status at 0.
  if (end == std::string::npos || raw.size() < 12) return r;
  r.status = std::stoi(raw.substr(9, 3));
  for (std::string_view line : base::SplitLines(std::string_view(raw).substr(0, end))) {
    // The status line has no colon and is skipped here. Splitting at the first colon keeps later
    // ones inside the value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    r.headers[base::ToLowerASCII(line.substr(0, colon))] =
        std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  r.body = raw.substr(end + 4);
  return r;
}

// `velmora <command> --json -p 0` in a fresh home.
class VelmoraProcess {
 public:
  // Asks the process to stop and gives it 20 seconds before killing its group. The child is null
  // if Start failed.
  ~VelmoraProcess() {
    if (child_) {
      ::kill(child_->pid(), SIGTERM);
      auto [ctx, cancel] =
          base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
      if (!child_->Wait(ctx)) (void)child_->KillGroup();
      cancel();
    }
  }

  // Assertions here return only from Start, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // before using a port of 0.
  void Start(const std::string& command) {
    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", command, "--json", "-p", "0"};
    opts.env = base::testing::WithSanitizerOptions(
        {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "VELMORA_ENV=test"});
    opts.cwd = home_.path();
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    ASSERT_TRUE(started) << started.error().message();
    child_ = std::move(*started);
    const std::string line = testing::ReadLine(child_->stdout_fd());
    ASSERT_FALSE(line.empty()) << "no start-up line from velmora " << command;
    port_ = nlohmann::json::parse(line).at("port").get<int>();
  }

  int port() const { return port_; }

 private:
  // Declared before child_, so it is destroyed after it and the home outlasts the process.
  base::testing::TempDir home_;
  std::unique_ptr<base::Subprocess> child_;
  int port_ = 0;
};

TEST(FrontendWebTest, WebServesThePlaceholderWithItsPolicy) {
  VelmoraProcess web;
  ASSERT_NO_FATAL_FAILURE(web.Start("web"));
  // A path such as /settings must answer with the same kind of page as the root, not 404.
  for (const char* path : {"/", "/settings"}) {
    SCOPED_TRACE(path);
    FrontendWebReply r = Get(web.port(), "GET", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_NE(r.body.find("front-end bundle has not been built"), std::string::npos);
    const std::string open = "<script>";
    const size_t at = r.body.find(open + "window.__VELMORA_RUNTIME_CONFIG__=");
    ASSERT_NE(at, std::string::npos) << r.body;
    const size_t end = r.body.find("</script>", at);
    // A policy hash covers exactly the text between the tags, so the eight characters of
    // "<script>" are skipped and nothing is trimmed.
    const std::string script = r.body.substr(at + open.size(), end - at - open.size());
    const std::string hash = "'sha256-" + base::Base64Encode(base::Sha256(script)) + "'";
    const std::string csp = r.headers["content-security-policy"];
    // Matching from "script-src" through to "worker-src" pins the whole directive, so an
    // additional script source would fail the test.
    EXPECT_NE(csp.find("; script-src 'self' 'wasm-unsafe-eval' " + hash + "; worker-src"),
              std::string::npos)
        << csp;
  }

  FrontendWebReply viz = Get(web.port(), "GET", "/__velmora/visualization");
  EXPECT_EQ(viz.status, 200);
  // The semicolon right after allow-scripts shows that no other sandbox permission is granted, so
  // scripts run without the page's normal origin.
  EXPECT_TRUE(viz.headers["content-security-policy"].starts_with(
      "sandbox allow-scripts; default-src 'none'; "));
  EXPECT_NE(viz.body.find("<title>Visualization</title>"), std::string::npos);
  // 405 rather than 404: the path exists but does not accept POST.
  EXPECT_EQ(Get(web.port(), "POST", "/__velmora/visualization").status, 405);
}

TEST(FrontendWebTest, ApiServesNoFrontEnd) {
  VelmoraProcess api;
  ASSERT_NO_FATAL_FAILURE(api.Start("api"));
  EXPECT_EQ(Get(api.port(), "GET", "/").status, 404);
  EXPECT_EQ(Get(api.port(), "GET", "/__velmora/visualization").status, 404);
}

}  // namespace
}  // namespace velmora
