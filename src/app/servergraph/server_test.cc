/*
 * Runs the server in-process on real loopback sockets and checks its configuration rules, its URLs
 * and its life from start to stop. Most tests build a server from the fixture's Base() config,
 * start it on port 0 so the system picks a free port, and talk to it with raw HTTP text through
 * Exchange. The fixture's capture handler collects what the server logs, so tests can count
 * records as well as read replies. The logger test swaps the process-wide default logger and puts
 * the old one back at its end.
 */
#include "app/servergraph/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/events/sse_writer.h"
#include "base/log/testing.h"
#include "base/testing.h"
#include "config/config_loader.h"

namespace velmora::servergraph {
namespace {

using api::NewSSEWriter;
using api::RequestIdentityPtr;
using api::RequestIdentityResolver;

// A resolver that only has to exist: these tests never resolve a caller.
class NoIdentityResolver : public RequestIdentityResolver {
 public:
  base::Result<RequestIdentityPtr> ResolveRequestIdentity(const base::Context&,
                                                          const http::Request&) override {
    // An error rather than an empty identity, so a test that did come to resolve a caller would
    // not pass as if it had one.
    return base::Fail(base::Error::New("no identity"));
  }
};

using ::testing::HasSubstr;

using base::testing::Exchange;

// The Host header is a parameter because the server judges it: a foreign host gets a 403.
// "Connection: close" asks the server to end the connection after its reply.
std::string Get(const std::string& path, const std::string& host = "127.0.0.1") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  // With the logger and system configuration already set, WithDefaults neither touches the process
  // logger's level nor reads a configuration file, which keeps the tests independent of the
  // machine.
  Config Base() {
    Config c;
    c.logger = log::Logger(cap_);
    c.system_config = config::Defaults();
    // The root makes the store; these tests need no database file.
    c.store_driver = "memory";
    return c;
  }
  // GoogleTest builds a new fixture for each test, so records never carry over from one test to
  // the next.
  std::shared_ptr<log::testing::CaptureHandler> cap_ =
      std::make_shared<log::testing::CaptureHandler>();

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : cap_->Records()) out.push_back(r.message);
    return out;
  }
};

TEST_F(ServerTest, ConfigValidation) {
  struct Case {
    int64_t port;
    std::string bind;
    bool resolver;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {70000, "", false, "invalid config: port must be 0-65535"},
      {-1, "", false, "invalid config: port must be 0-65535"},
      {65535, "", false, ""},
      {0, "localhost:8080", false,
       "invalid config: bind address must not include a port: \"localhost:8080\""},
      {0, "0.0.0.0", false,
       "invalid config: non-local bind address \"0.0.0.0\" requires a request identity resolver"},
      {0, "0.0.0.0", true, ""},
      {0, "::1", false, ""},
      {0, "127.9.9.9", false, ""},
      {0, "LocalHost", false, ""},
      {0, "example.com", false,
       "invalid config: non-local bind address \"example.com\" requires a request identity "
       "resolver"},
  };
  for (const auto& c : cases) {
    Config cfg = Base();
    cfg.port = c.port;
    cfg.bind_address = c.bind;
    if (c.resolver) cfg.request_identity_resolver = std::make_shared<NoIdentityResolver>();
    auto s = NewServer(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.bind << " " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.bind;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// Without a logger of its own the server logs through the process's logger,
// and `verbose` sets that logger's level for everyone who uses it.
TEST(ServerConfigDefaults, TakeTheProcessLoggerAndSetItsLevel) {
  // The default logger is shared by the whole process, so it is kept here and restored on the last
  // line for the tests that follow.
  const log::Logger saved = log::Default();
  for (bool verbose : {false, true}) {
    auto cap = std::make_shared<log::testing::CaptureHandler>();
    log::SetDefault(log::Logger(cap));
    const log::Logger before = log::Default();  // handed out before the defaults apply
    Config c;
    c.verbose = verbose;
    // Preset so that loading the system configuration cannot add a warning of its own to the
    // records compared below.
    c.system_config = config::Defaults();
    Config done = WithDefaults(c);
    ASSERT_TRUE(done.logger.has_value());
    done.logger->Debug("server debug");
    done.logger->Info("server info");
    before.Debug("component debug");
    log::Default().Debug("later debug");
    std::vector<std::string> got;
    for (const auto& r : cap->Records()) got.push_back(r.message);
    // The level has to reach loggers handed out earlier as well: with `verbose` all four records
    // arrive, including the one through `before`; without it only the INFO record does.
    if (verbose) {
      EXPECT_EQ(got, (std::vector<std::string>{"server debug", "server info", "component debug",
                                               "later debug"}));
    } else {
      EXPECT_EQ(got, std::vector<std::string>{"server info"});
    }
  }
  // A logger of the caller's own is kept and the process logger left alone.
  auto mine = std::make_shared<log::testing::CaptureHandler>();
  auto process = std::make_shared<log::testing::CaptureHandler>();
  log::SetDefault(log::Logger(process));
  Config c;
  c.logger = log::Logger(mine);
  c.system_config = config::Defaults();
  Config done = WithDefaults(c);
  done.logger->Debug("mine");
  log::Default().Debug("process");
  EXPECT_EQ(mine->Records().size(), 1u);
  // `verbose` is false here, so had WithDefaults set the process logger to INFO, this DEBUG record
  // would have been dropped and the count would be 0.
  EXPECT_EQ(process->Records().size(), 1u);
  log::SetDefault(saved);
}

TEST_F(ServerTest, AnnouncedURLNamesAnAddressThatAnswers) {
  EXPECT_EQ(AnnouncedURL("127.0.0.1", 80), "http://127.0.0.1:80");
  EXPECT_EQ(AnnouncedURL("127.3.0.1", 80), "http://127.0.0.1:80");
  EXPECT_EQ(AnnouncedURL("0.0.0.0", 80), "http://127.0.0.1:80");
  EXPECT_EQ(AnnouncedURL("::", 80), "http://127.0.0.1:80");
  EXPECT_EQ(AnnouncedURL("::1", 80), "http://[::1]:80");
  EXPECT_EQ(AnnouncedURL("192.168.1.5", 80), "http://192.168.1.5:80");
}

TEST_F(ServerTest, RunnerEngineURLFromTheBoundAddress) {
  struct Case {
    std::string bound, url;
  };
  for (const Case& c : {Case{"127.0.0.1", "ws://127.0.0.1:80/internal/runner/connect"},
                        Case{"127.3.0.1", "ws://127.3.0.1:80/internal/runner/connect"},
                        Case{"0.0.0.0", "ws://127.0.0.1:80/internal/runner/connect"},
                        Case{"::", "ws://127.0.0.1:80/internal/runner/connect"},
                        Case{"", "ws://127.0.0.1:80/internal/runner/connect"},
                        Case{"::1", "ws://[::1]:80/internal/runner/connect"},
                        Case{"192.168.1.5", "ws://192.168.1.5:80/internal/runner/connect"}}) {
    SCOPED_TRACE(c.bound);
    EXPECT_EQ(RunnerEngineURL(c.bound, 80), c.url);
  }
}

TEST_F(ServerTest, ServesStatusAndStopsOnce) {
  auto server = NewServer(Base());
  ASSERT_TRUE(server);
  // Stopping before the first start must succeed and must not use the server up: the Start below
  // still has to work.
  EXPECT_TRUE((*server)->Shutdown());  // not running: nothing, nothing logged
  EXPECT_TRUE(cap_->Records().empty());

  auto port = (*server)->Start(base::Context::Background(), 0);
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_GT(*port, 0);
  EXPECT_EQ((*server)->URL(), "http://127.0.0.1:" + std::to_string(*port));
  // A second Start is refused with an error and leaves the running server serving, as the requests
  // below show.
  auto again = (*server)->Start(base::Context::Background(), 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server is running, cannot start");

  std::string res = Exchange(*port, Get("/api/status"));
  EXPECT_THAT(res, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(res, HasSubstr("Content-Type: application/json"));
  // The version is "dev" because Base() leaves it empty and WithDefaults fills it in.
  EXPECT_THAT(res, HasSubstr("\r\n\r\n{\"status\":\"ok\",\"version\":\"dev\",\"uptime\":0}\n"));
  // A page of a rebinding attacker names its own host.
  EXPECT_THAT(Exchange(*port, Get("/api/status", "evil.test")), HasSubstr("HTTP/1.1 403"));

  // Two concurrent stops: one does it, both return cleanly.
  std::thread other([&] { EXPECT_TRUE((*server)->Shutdown()); });
  EXPECT_TRUE((*server)->Shutdown());
  // Joined before the state and the records are read, so both stops have returned by then.
  other.join();
  EXPECT_EQ((*server)->state(), ServerState::kStopped);
  auto msgs = Messages();
  // Shutdown was called three times in all, once before the start and twice at the end, yet each
  // message may appear only once.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "server stopping"), 1);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "server stopped"), 1);
  EXPECT_EQ(Exchange(*port, Get("/api/status")), "<connect failed>");
}

TEST_F(ServerTest, OpenEventStreamEndsAtShutdownWithoutFailure) {
  Config cfg = Base();
  // Declared before the server, since the streaming handler writes to it by reference from another
  // thread; atomic for the same reason.
  std::atomic<bool> stream_ended{false};
  // The outermost wrapper stands in for a streaming route.
  cfg.handler_wrapper = [&](http::Handler next) -> http::Handler {
    return [&, next](http::ResponseWriter& w, http::Request& r) {
      if (r.path != "/api/stream") return next(w, r);
      auto sse = NewSSEWriter(w);
      ASSERT_TRUE(sse);
      sse->SetHeaders();
      ASSERT_TRUE(sse->WriteEvent("connected", nlohmann::ordered_json::object()));
      // Blocks until the request's context ends. Shutdown has to end it, or this handler would
      // never return.
      r.context.Wait();
      stream_ended = true;
    };
  };
  auto server = NewServer(cfg);
  ASSERT_TRUE(server);
  auto port = (*server)->Start(base::Context::Background(), 0);
  ASSERT_TRUE(port);
  // Receives the client's socket, which stays open after the first event so that Shutdown meets a
  // stream still in progress; the test closes it itself.
  int fd = -1;
  std::string got =
      Exchange(*port, Get("/api/stream"), "data: {\"type\":\"connected\"}\n\n", "127.0.0.1", &fd);
  EXPECT_THAT(got, HasSubstr("text/event-stream"));
  auto st = (*server)->Shutdown();
  EXPECT_TRUE(st) << st.error().message();
  // Read straight after Shutdown without waiting, so Shutdown must not return before the handler
  // has finished.
  EXPECT_TRUE(stream_ended);
  ::close(fd);
}

TEST_F(ServerTest, EndingTheStartContextStopsTheServer) {
  auto server = NewServer(Base());
  ASSERT_TRUE(server);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ASSERT_TRUE((*server)->Start(ctx, 0));
  cancel();
  // cancel() does not wait for the stop, so the state is polled for up to 500 x 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && (*server)->state() != ServerState::kStopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ((*server)->state(), ServerState::kStopped);
}

TEST_F(ServerTest, IPv6LoopbackAndBindFailures) {
  Config cfg = Base();
  cfg.bind_address = "::1";
  auto server = NewServer(cfg);
  ASSERT_TRUE(server);
  auto port = (*server)->Start(base::Context::Background(), 0);
  // A machine without IPv6 loopback skips the test instead of failing it.
  if (!port) GTEST_SKIP() << "no IPv6 loopback here: " << port.error().message();
  EXPECT_EQ((*server)->URL(), "http://[::1]:" + std::to_string(*port));
  EXPECT_THAT(Exchange(*port, Get("/api/status", "[::1]"), "", "::1"),
              HasSubstr("\"status\":\"ok\""));

  // The same address and port again cannot be bound.
  Config taken = Base();
  taken.bind_address = "::1";
  auto second = NewServer(taken);
  // The first server still holds this port, so the bind must fail; the error has to name the
  // address in brackets, and the failed server must end as stopped.
  auto r = (*second)->Start(base::Context::Background(), *port);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              ::testing::StartsWith("failed to bind to [::1]:" + std::to_string(*port) + ": "));
  EXPECT_EQ((*second)->state(), ServerState::kStopped);
}

}  // namespace
}  // namespace velmora::servergraph
