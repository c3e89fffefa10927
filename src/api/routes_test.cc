#include "api/routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "api/server.h"
#include "api/store/ids.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/store_factory.h"
#include "base/log/testing.h"
#include "config/config_loader.h"
#include "storage/auth_repository.h"

namespace si = velmora::store_interface;

namespace velmora::api {
namespace {

TEST(RouteConditionsTest, FromConfigAndStore) {
  testing::StoreFixture f;
  auto memory = NewStore("memory", "");
  ASSERT_TRUE(memory.has_value()) << memory.error().message();
  Config web{.serve_frontend = true};
  Config desktop{.deployment_surface = "desktop_internal_server"};

  RouteConditions sqlite = RouteConditionsFor(web, f.store.get());
  EXPECT_TRUE(sqlite.serve_frontend && sqlite.workflow_store && sqlite.usage_tracker &&
              sqlite.permission_store && sqlite.audit_store && sqlite.scheduler_diagnostics_store &&
              sqlite.scheduler_inbox_store);
  EXPECT_FALSE(sqlite.desktop_surface);

  RouteConditions mem = RouteConditionsFor(web, memory->get());
  EXPECT_FALSE(mem.workflow_store || mem.usage_tracker || mem.permission_store || mem.audit_store ||
               mem.scheduler_diagnostics_store || mem.scheduler_inbox_store);

  RouteConditions none = RouteConditionsFor(desktop, nullptr);
  EXPECT_TRUE(none.desktop_surface);
  EXPECT_FALSE(none.serve_frontend || none.workflow_store);
}

// Sends one request over a fresh loopback connection; gives the whole reply.
std::string Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

std::string Request(const std::string& method, const std::string& path,
                    const std::string& token = "") {
  std::string auth = token.empty() ? "" : "Authorization: Bearer " + token + "\r\n";
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
         "Connection: close\r\nContent-Length: 0\r\n\r\n";
}

TEST(RoutesServerTest, TableServedOverLoopback) {
  testing::StoreFixture f;
  f.AddAccount("a");
  auto& db = f.store->Database();
  storage::AuthRepository auth(db.db(), db.rdb());
  auto session = auth.CreateAuthSession(f.ctx, "user_a", "acct_a", "github", "sub_a", "web", "",
                                        si::NowUTCString());
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto store = std::shared_ptr<store_interface::Store>(f.store.get(), [](auto*) {});

  Config config;
  config.logger = log::Logger(std::make_shared<log::testing::CaptureHandler>());
  config.system_config = config::Defaults();
  config.store = store;
  config.request_identity_resolver = NewConfiguredRequestIdentityResolver(store, "local", "test");
  auto server = NewServer(config);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto port = (*server)->Start(base::Context::Background(), 0);
  ASSERT_TRUE(port.has_value()) << port.error().message();

  struct Case {
    std::string method, path, token;
    std::string want_status_line, want_body;
  } cases[] = {
      {"GET", "/api/status", "", "HTTP/1.1 200", "{\"status\":\"ok\",\"version\":\"dev\","},
      {"GET", "/api/chats", "", "HTTP/1.1 401", "{\"error\":\"authentication required\"}\n"},
      {"GET", "/api/startup-state", session->refresh_token, "HTTP/1.1 501",
       "{\"error\":\"not implemented\"}\n"},
      // Sign-in is wired: a browser refresh without a trusted origin is refused.
      {"POST", "/api/auth/session/refresh", "", "HTTP/1.1 403",
       "{\"error\":\"auth origin rejected\"}"},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(*port, Request(c.method, c.path, c.token));
    EXPECT_EQ(reply.rfind(c.want_status_line, 0), 0u) << c.path << ":\n" << reply;
    auto body = reply.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(body + 4, c.want_body.size()), c.want_body) << c.path;
  }
  EXPECT_TRUE((*server)->Shutdown().has_value());
}

}  // namespace
}  // namespace velmora::api
