// The WebSocket client and server ends against real sockets on loopback, an
// independent WebSocket stack (tests/fakes), a CONNECT proxy fake and a TLS
// server with a certificate made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/channel.h"
#include "base/http/server.h"
#include "base/http/testing.h"
#include "base/testing.h"
#include "base/websocket/client.h"
#include "base/websocket/proxy.h"
#include "base/websocket/server.h"
#include "base/websocket/testing.h"

namespace velmora::websocket {
namespace {

using testing::FakeProcess;
using ::testing::HasSubstr;

constexpr auto kWebsocketGuard = std::chrono::seconds(30);  // against hangs only

EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

DialOptions Direct() {
  DialOptions o;
  o.env = Env({});
  return o;
}

std::unique_ptr<FakeProcess> StartFake(const std::string& script, std::vector<std::string> args) {
  auto f = FakeProcess::Start(VELMORA_FAKES_DIR, script, std::move(args), /*port_line=*/true);
  EXPECT_TRUE(f) << f.error().message();
  return f ? std::move(*f) : nullptr;
}

// What a started Conn received.
struct Inbox {
  base::Channel<std::string> messages{64};
  base::Channel<base::Error> closed{1};

  void Attach(Conn& c) {
    c.Start([this](std::string_view m) { (void)messages.TrySend(std::string(m)); },
            [this](const base::Error& e) { (void)closed.TrySend(e); });
  }
  std::string Next() {
    auto m = messages.Receive(base::Context::Background(), kWebsocketGuard);
    return m ? *m : "<nothing: " + m.error().message() + ">";
  }
};

// ---- proxy selection ---------------------------------------------------------

TEST(JsonRpcWebSocketProxy, ProxyForTable) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    std::string scheme, host;
    uint16_t port;
    std::optional<Proxy> want;
  };
  const Proxy p{"proxy.local", 3128, ""};
  const Proxy q{"upper.local", 8080, ""};
  std::vector<Row> rows = {
      {"no setting", {}, "ws", "engine.example", 80, std::nullopt},
      {"ws uses http_proxy",
       {{"http_proxy", "http://proxy.local:3128"}},
       "ws",
       "engine.example",
       80,
       p},
      {"ws ignores https_proxy",
       {{"https_proxy", "http://proxy.local:3128"}},
       "ws",
       "engine.example",
       80,
       std::nullopt},
      {"wss uses https_proxy",
       {{"https_proxy", "proxy.local:3128"}},
       "wss",
       "engine.example",
       443,
       p},
      {"upper case wins",
       {{"HTTP_PROXY", "http://upper.local:8080"}, {"http_proxy", "http://proxy.local:3128"}},
       "ws",
       "engine.example",
       80,
       q},
      {"default proxy port",
       {{"http_proxy", "http://proxy.local"}},
       "ws",
       "e.example",
       80,
       Proxy{"proxy.local", 80, ""}},
      {"credentials",
       {{"http_proxy", "http://us%65r:p%40ss@proxy.local:3128"}},
       "ws",
       "e.example",
       80,
       Proxy{"proxy.local", 3128, "Basic " + base::Base64Encode("user:p@ss")}},
      {"loopback v4", {{"http_proxy", "proxy.local:3128"}}, "ws", "127.0.0.1", 80, std::nullopt},
      {"loopback other v4",
       {{"http_proxy", "proxy.local:3128"}},
       "ws",
       "127.5.6.7",
       80,
       std::nullopt},
      {"loopback v6", {{"http_proxy", "proxy.local:3128"}}, "ws", "::1", 80, std::nullopt},
      {"localhost", {{"http_proxy", "proxy.local:3128"}}, "ws", "LocalHost", 80, std::nullopt},
      {"no_proxy star",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "*"}},
       "ws",
       "engine.example",
       80,
       std::nullopt},
      {"no_proxy domain and subdomain",
       {{"http_proxy", "proxy.local:3128"}, {"NO_PROXY", "example.com"}},
       "ws",
       "a.example.com",
       80,
       std::nullopt},
      {"no_proxy domain itself",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "example.com"}},
       "ws",
       "example.com",
       80,
       std::nullopt},
      {"no_proxy suffix is not a domain",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "example.com"}},
       "ws",
       "badexample.com",
       80,
       p},
      {"no_proxy leading dot spares the domain itself",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", ".example.com"}},
       "ws",
       "example.com",
       80,
       p},
      {"no_proxy star dot",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "*.example.com"}},
       "ws",
       "x.example.com",
       80,
       std::nullopt},
      {"no_proxy port must match",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "example.com:8080"}},
       "ws",
       "example.com",
       80,
       p},
      {"no_proxy port matches",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "example.com:8080"}},
       "ws",
       "example.com",
       8080,
       std::nullopt},
      {"no_proxy CIDR",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "10.0.0.0/8"}},
       "ws",
       "10.1.2.3",
       80,
       std::nullopt},
      {"no_proxy CIDR outside",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", "10.0.0.0/8"}},
       "ws",
       "11.1.2.3",
       80,
       p},
      {"no_proxy IP",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", " 192.0.2.1 , x.y"}},
       "ws",
       "192.0.2.1",
       80,
       std::nullopt},
      {"no_proxy case and blanks",
       {{"http_proxy", "proxy.local:3128"}, {"no_proxy", " , ENGINE.Example "}},
       "ws",
       "engine.example",
       80,
       std::nullopt},
  };
  for (const Row& r : rows) {
    auto got = ProxyFor(r.scheme, r.host, r.port, Env(r.env));
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(*got, r.want) << r.name;
  }
}

TEST(JsonRpcWebSocketProxy, BadProxySettingsNameTheVariable) {
  for (std::string bad : {"socks5://proxy.local:1080", "http://proxy.local:99999", "http://:80"}) {
    auto got = ProxyFor("ws", "engine.example", 80, Env({{"http_proxy", bad}}));
    ASSERT_FALSE(got) << bad;
    EXPECT_THAT(got.error().message(), HasSubstr("http_proxy")) << bad;
  }
}

// ---- the server's opening checks --------------------------------------------

TEST(JsonRpcWebSocketServer, RefusesRequestsThatAreNotAnOpeningHandshake) {
  struct Row {
    std::string name;
    std::string method = "GET";
    http::Headers headers;
    int status;
  };
  const http::Headers good = {{"Connection", "keep-alive, Upgrade"},
                              {"Upgrade", "websocket"},
                              {"Sec-WebSocket-Version", "13"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  auto without = [&](std::string name) {
    http::Headers h = good;
    h.Del(name);
    return h;
  };
  auto with = [&](std::string name, std::string value) {
    http::Headers h = good;
    h.Set(name, value);
    return h;
  };
  std::vector<Row> rows = {
      {"POST", "POST", good, 405},
      {"no Connection upgrade", "GET", with("Connection", "keep-alive"), 400},
      {"no Upgrade", "GET", without("Upgrade"), 400},
      {"other upgrade", "GET", with("Upgrade", "h2c"), 400},
      {"old version", "GET", with("Sec-WebSocket-Version", "8"), 426},
      {"no key", "GET", without("Sec-WebSocket-Key"), 400},
      {"key not base64", "GET", with("Sec-WebSocket-Key", "not base64 at all!!!!!!!"), 400},
      {"key of 15 bytes", "GET",
       with("Sec-WebSocket-Key", base::Base64Encode(std::string(15, 'k'))), 400},
  };
  for (const Row& r : rows) {
    http::Request req;
    req.method = r.method;
    req.target = "/internal/runner/connect";
    req.host = "engine.example";
    req.headers = r.headers;
    http::RecordingHijackableResponseWriter w;
    auto conn = Accept(w, req, Options{});
    EXPECT_FALSE(conn) << r.name;
    EXPECT_EQ(w.status(), r.status) << r.name;
    EXPECT_FALSE(w.hijacked()) << r.name;
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8") << r.name;
    if (r.status == 426) {
      EXPECT_EQ(w.headers().Get("Sec-WebSocket-Version"), "13");
    }
  }
  http::Request req;
  req.method = "GET";
  req.host = "engine.example";
  req.headers = good;
  EXPECT_TRUE(IsUpgradeRequest(req));
  req.headers = with("Connection", "close");
  EXPECT_FALSE(IsUpgradeRequest(req));
}

// ---- dialling ------------------------------------------------------------------

TEST(JsonRpcWebSocketDial, EchoThroughAnIndependentServerWithTheCustomHeader) {
  auto srv = StartFake("ws_server.py", {});
  ASSERT_TRUE(srv);
  DialOptions o = Direct();
  o.headers.Set("Authorization", "Bearer s3cret");
  Inbox in;  // outlives the connection whose handlers fill it
  auto conn = Dial(
      base::Context::Background(),
      fmt::format("ws://127.0.0.1:{}/internal/runner/connect?runner_id=a+b%26c", srv->port()), o);
  ASSERT_TRUE(conn) << conn.error().message();
  auto ev = srv->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["path"], "/internal/runner/connect?runner_id=a+b%26c");
  EXPECT_EQ((*ev)["headers"]["authorization"], "Bearer s3cret");
  EXPECT_EQ((*ev)["headers"]["host"], fmt::format("127.0.0.1:{}", srv->port()));

  in.Attach(**conn);
  const std::string unicode = "h\xC3\xA9llo \xE2\x9C\x93";
  ASSERT_TRUE((*conn)->Send(base::Context::Background(), unicode));
  ASSERT_TRUE((*conn)->Send(base::Context::Background(), std::string(300000, 'x')));
  EXPECT_EQ(in.Next(), unicode);
  std::string big = in.Next();
  EXPECT_EQ(big.size(), 300000u);
  EXPECT_TRUE(big == std::string(300000, 'x'));
  (*conn)->Close();
  auto why = in.closed.Receive(base::Context::Background(), kWebsocketGuard);
  ASSERT_TRUE(why);
  EXPECT_TRUE(base::Is(*why, ErrClosed));
  EXPECT_FALSE((*conn)->Send(base::Context::Background(), "after close"));
}

TEST(JsonRpcWebSocketDial, RefusedUpgradeGivesStatusAndBody) {
  auto srv = StartFake("ws_server.py",
                       {"--mode", "refuse", "--status", "401", "--body", "unauthorized\n"});
  ASSERT_TRUE(srv);
  auto conn =
      Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/", srv->port()), Direct());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrUpgradeRefused));
  EXPECT_EQ(conn.error().message(), "websocket: bad handshake: 401 unauthorized");
}

TEST(JsonRpcWebSocketDial, HandshakeLimitEndsADialThatNeverGetsAnAnswer) {
  auto srv = StartFake("ws_server.py", {"--mode", "hang"});
  ASSERT_TRUE(srv);
  DialOptions o = Direct();
  o.handshake_timeout = std::chrono::milliseconds(300);
  auto conn = Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/", srv->port()), o);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrHandshakeTimeout)) << conn.error().message();
  EXPECT_THAT(conn.error().message(), HasSubstr("did not finish within 300ms"));
}

TEST(JsonRpcWebSocketDial, CancelledContextEndsTheDial) {
  auto srv = StartFake("ws_server.py", {"--mode", "hang"});
  ASSERT_TRUE(srv);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto conn = Dial(ctx, fmt::format("ws://127.0.0.1:{}/", srv->port()), Direct());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled)) << conn.error().message();
}

TEST(JsonRpcWebSocketDial, RefusesBadURLsAndHeadersBeforeConnecting) {
  struct Row {
    std::string url;
    std::pair<std::string, std::string> header;
    std::string want;
  };
  std::vector<Row> rows = {
      {"http://127.0.0.1:1/", {}, "bad scheme \"http\""},
      {"ws:///nohost", {}, "no host"},
      {"ws://127.0.0.1:0/", {}, "bad port"},
      {"not a url", {}, "malformed URL"},
      {"ws://127.0.0.1.example.invalid/", {}, "malformed URL"},  // not host 127.0.0.1
      {"ws://127.0.0.1:1/", {"Sec-WebSocket-Key", "x"}, "is set by the dial"},
      {"ws://127.0.0.1:1/",
       {"Authorization", "Bearer a\r\nX-Injected: 1"},
       "invalid request header"},
      {"ws://127.0.0.1:1/", {"Bad Name", "x"}, "invalid request header"},
  };
  for (const Row& r : rows) {
    DialOptions o = Direct();
    if (!r.header.first.empty()) o.headers.Add(r.header.first, r.header.second);
    auto conn = Dial(base::Context::Background(), r.url, o);
    ASSERT_FALSE(conn) << r.url;
    EXPECT_THAT(conn.error().message(), HasSubstr(r.want)) << r.url;
  }
}

TEST(JsonRpcWebSocketDial, ConnectionRefusedNamesTheAddress) {
  const int port = base::testing::ClosedLoopbackPort();
  ASSERT_NE(port, 0);
  auto conn = Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/", port), Direct());
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr(fmt::format("dial tcp 127.0.0.1:{}", port)));
}

// ---- proxy road ----------------------------------------------------------------

TEST(JsonRpcWebSocketDial, ThroughACONNECTProxyWithCredentials) {
  auto srv = StartFake("ws_server.py", {});
  auto proxy = StartFake("connect_proxy.py", {});
  ASSERT_TRUE(srv && proxy);
  DialOptions o;
  o.env = Env({{"http_proxy", fmt::format("http://runner:pw@127.0.0.1:{}", proxy->port())},
               {"no_proxy", "other.test"}});
  // The made-up name never reaches a resolver: only the proxy sees it, and
  // the fake tunnels every name to this machine.
  Inbox in;  // outlives the connection whose handlers fill it
  auto conn = Dial(base::Context::Background(),
                   fmt::format("ws://gateway.test:{}/connect", srv->port()), o);
  ASSERT_TRUE(conn) << conn.error().message();
  auto ev = proxy->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["method"], "CONNECT");
  EXPECT_EQ((*ev)["target"], fmt::format("gateway.test:{}", srv->port()));
  EXPECT_EQ((*ev)["headers"]["proxy-authorization"], "Basic " + base::Base64Encode("runner:pw"));
  auto connected = srv->Next();
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["headers"]["host"], fmt::format("gateway.test:{}", srv->port()));

  in.Attach(**conn);
  ASSERT_TRUE((*conn)->Send(base::Context::Background(), "through the tunnel"));
  EXPECT_EQ(in.Next(), "through the tunnel");
}

TEST(JsonRpcWebSocketDial, ProxyRefusalAndLoopbackBypass) {
  auto srv = StartFake("ws_server.py", {});
  auto proxy = StartFake("connect_proxy.py", {"--refuse", "407"});
  ASSERT_TRUE(srv && proxy);
  DialOptions o;
  o.env = Env({{"HTTP_PROXY", fmt::format("127.0.0.1:{}", proxy->port())}});
  auto refused =
      Dial(base::Context::Background(), fmt::format("ws://gateway.test:{}/", srv->port()), o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr(fmt::format("refused CONNECT to gateway.test:{}: 407", srv->port())));

  // Loopback goes direct, so the refusing proxy is never asked.
  auto direct =
      Dial(base::Context::Background(), fmt::format("ws://127.0.0.1:{}/", srv->port()), o);
  EXPECT_TRUE(direct) << direct.error().message();
}

// ---- write batching ----------------------------------------------------------

// Our server end and our client end on loopback; every accepted connection is
// handed to the test unstarted.
struct Loopback {
  base::Channel<std::unique_ptr<Conn>> accepted{4};
  std::unique_ptr<http::Server> server;

  Loopback() {
    auto s = http::Server::Listen("127.0.0.1", 0, http::ServerOptions{});
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return;
    server = std::move(*s);
    server->Serve([this](http::ResponseWriter& w, http::Request& r) {
      auto c = Accept(w, r, Options{});
      if (c) (void)accepted.TrySend(std::move(*c));
    });
  }
  std::string URL() const {
    return fmt::format("ws://127.0.0.1:{}/internal/runner/connect", server->port());
  }
  std::unique_ptr<Conn> Next() {
    auto c = accepted.Receive(base::Context::Background(), kWebsocketGuard);
    return c ? std::move(*c) : nullptr;
  }
};

// A burst of small messages with messages larger than one batch among them,
// some just around the batch size.
std::vector<std::string> Burst() {
  std::vector<std::string> out;
  for (int i = 0; i < 3000; ++i) {
    out.push_back(fmt::format("m{}", i));
    if (i == 700) out.push_back(std::string(1 << 20, 'L'));
    if (i == 1400) out.push_back(std::string(200000, 'M'));
    if (i == 2100) out.push_back(std::string(65535, 'a'));
    if (i == 2101) out.push_back(std::string(65536, 'b'));
    if (i == 2102) out.push_back(std::string(65537, 'c'));
  }
  return out;
}

// Everything a started Conn receives, kept in order (no drops).
struct Collector {
  base::Channel<std::string> messages{10000};
  base::Channel<base::Error> closed{1};
  void Attach(Conn& c, std::function<void(Conn&)> on_first = nullptr) {
    c.Start(
        [this, &c, on_first, first = true](std::string_view m) mutable {
          if (first && on_first) {
            first = false;
            on_first(c);
            return;
          }
          (void)messages.TrySend(std::string(m));
        },
        [this](const base::Error& e) { (void)closed.TrySend(e); });
  }
};

TEST(JsonRpcWebSocketBatching, QueuedMessagesArriveWholeAndInOrderAcrossBatches) {
  const std::vector<std::string> burst = Burst();
  struct Row {
    std::string name;
    bool from_server;  // else from the client (masked frames)
    bool on_io;        // sent inline by a message handler: the queue fills before any write
  };
  for (const Row& r : std::vector<Row>{{"client, from another thread", false, false},
                                       {"server, from another thread", true, false},
                                       {"server, inline in its handler", true, true}}) {
    Loopback lb;
    ASSERT_TRUE(lb.server);
    Collector got;
    Collector ignored;
    auto client = Dial(base::Context::Background(), lb.URL(), Direct());
    ASSERT_TRUE(client) << client.error().message();
    auto server = lb.Next();
    ASSERT_TRUE(server) << r.name;
    Conn& sender = r.from_server ? *server : **client;
    Conn& receiver = r.from_server ? **client : *server;
    got.Attach(receiver);
    if (r.on_io) {
      ignored.Attach(sender, [&burst](Conn& c) {
        for (const std::string& m : burst) (void)c.Send(base::Context::Background(), m);
      });
      ASSERT_TRUE(receiver.Send(base::Context::Background(), "go"));
    } else {
      ignored.Attach(sender);
      for (const std::string& m : burst) {
        ASSERT_TRUE(sender.Send(base::Context::Background(), m)) << r.name;
      }
    }
    for (size_t i = 0; i < burst.size(); ++i) {
      auto m = got.messages.Receive(base::Context::Background(), kWebsocketGuard);
      ASSERT_TRUE(m) << r.name << ": message " << i << ": " << m.error().message();
      ASSERT_EQ(m->size(), burst[i].size()) << r.name << ": message " << i;
      ASSERT_TRUE(*m == burst[i]) << r.name << ": message " << i;
    }
    (*client)->Close();
    server->Close();
  }
}

TEST(JsonRpcWebSocketBatching, APeerThatVanishesMidBatchEndsTheConnection) {
  Loopback lb;
  ASSERT_TRUE(lb.server);
  // The independent peer reads a few messages, then drops the socket with
  // no closing handshake while our end is still writing batches.
  auto peer = FakeProcess::Start(VELMORA_FAKES_DIR, "ws_peer.py",
                                 {lb.URL(), "--script", R"([["recv", 5]])"}, /*port_line=*/false);
  ASSERT_TRUE(peer) << peer.error().message();
  auto server = lb.Next();
  ASSERT_TRUE(server);
  Collector got;
  got.Attach(*server);
  const std::string chunk(1000, 'x');
  base::Status st = base::Ok();
  int sent = 0;
  while (st && sent < 10'000'000) {
    st = server->Send(base::Context::Background(), chunk);
    if (st) ++sent;
  }
  ASSERT_FALSE(st) << "sends kept succeeding after the peer left";
  auto why = got.closed.Receive(base::Context::Background(), kWebsocketGuard);
  ASSERT_TRUE(why);
  EXPECT_THAT(why->message(), HasSubstr("connection lost")) << why->message();
  EXPECT_GE(sent, 5);
  // Sends after the end fail with the same reason and do not hang.
  EXPECT_FALSE(server->Send(base::Context::Background(), "after"));
}

// ---- TLS ------------------------------------------------------------------------

struct TestCert {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh self-signed certificate (its own CA) for localhost and
// gateway.test; the key never leaves the test's temporary directory.
TestCert MakeSelfSignedCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("velmora test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : std::vector<std::pair<int, const char*>>{
           {NID_basic_constraints, "critical,CA:TRUE"},
           {NID_key_usage, "critical,digitalSignature,keyCertSign"},
           {NID_subject_key_identifier, "hash"},
           {NID_subject_alt_name, "DNS:localhost,DNS:gateway.test"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TestCert c;
  c.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  c.key_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return c;
}

class JsonRpcWebSocketTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-ws-tls-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    cert_ = MakeSelfSignedCert();
    write(dir_ + "/cert.pem", cert_.cert_pem);
    write(dir_ + "/key.pem", cert_.key_pem);
    srv_ = StartFake("ws_server.py", {"--cert", dir_ + "/cert.pem", "--key", dir_ + "/key.pem"});
    ASSERT_TRUE(srv_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0600);
  }

  std::string dir_;
  TestCert cert_;
  std::unique_ptr<FakeProcess> srv_;
};

TEST_F(JsonRpcWebSocketTLS, SelfSignedServerRefusedWithoutItsCAAcceptedWithIt) {
  // Dialled by address with the certificate's name given apart, so no name
  // lookup is needed (a bare root may have no /etc/hosts).
  const std::string url = fmt::format("wss://127.0.0.1:{}/tls", srv_->port());
  DialOptions o = Direct();
  o.tls_server_name = "localhost";
  auto refused = Dial(base::Context::Background(), url, o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("TLS handshake with 127.0.0.1:"));
  EXPECT_THAT(refused.error().message(), HasSubstr("certificate verify failed"));

  o.ca_pem = cert_.cert_pem;
  Inbox in;  // outlives the connection whose handlers fill it
  auto conn = Dial(base::Context::Background(), url, o);
  ASSERT_TRUE(conn) << conn.error().message();
  auto ev = srv_->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["path"], "/tls");
  EXPECT_EQ((*ev)["sni"], "localhost");
  in.Attach(**conn);
  ASSERT_TRUE((*conn)->Send(base::Context::Background(), "over tls"));
  EXPECT_EQ(in.Next(), "over tls");
}

TEST_F(JsonRpcWebSocketTLS, CertificateForAnotherNameIsRefused) {
  DialOptions o = Direct();
  o.ca_pem = cert_.cert_pem;
  // The certificate names localhost and gateway.test, not the address.
  const std::string url = fmt::format("wss://127.0.0.1:{}/", srv_->port());
  auto conn = Dial(base::Context::Background(), url, o);
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("certificate verify failed"));
  // A name given apart is checked too, not only sent.
  o.tls_server_name = "elsewhere.test";
  auto named = Dial(base::Context::Background(), url, o);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().message(), HasSubstr("certificate verify failed"));
}

TEST_F(JsonRpcWebSocketTLS, ThroughACONNECTProxy) {
  auto proxy = StartFake("connect_proxy.py", {});
  ASSERT_TRUE(proxy);
  DialOptions o;
  o.ca_pem = cert_.cert_pem;
  o.env = Env({{"https_proxy", fmt::format("http://127.0.0.1:{}", proxy->port())}});
  auto conn =
      Dial(base::Context::Background(), fmt::format("wss://gateway.test:{}/", srv_->port()), o);
  ASSERT_TRUE(conn) << conn.error().message();
  auto ev = proxy->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["target"], fmt::format("gateway.test:{}", srv_->port()));
  auto connected = srv_->Next();
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["sni"], "gateway.test");
}

}  // namespace
}  // namespace velmora::websocket
