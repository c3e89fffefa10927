// Throughput of GET /api/status over many keep-alive connections, and the
// workspace event hub's publish-to-subscriber latency.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "app/servergraph/server.h"
#include "config/config_loader.h"

namespace velmora {
namespace {

// One server for the whole program.
int ServerPort() {
  // Benchmark threads call this concurrently. Initialization of a function-local static runs once
  // while the other callers wait, so they all get the same port. The server is static too, so it
  // outlives the lambda that starts it.
  static int port = [] {
    servergraph::Config c;
    c.logger = log::Logger();  // discard
    c.system_config = config::Defaults();
    c.store_driver = "memory";  // no database file
    static auto server = std::move(*servergraph::NewServer(c));
    auto p = server->Start(base::Context::Background(), 0);
    return p ? *p : -1;
  }();
  return port;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one response with a Content-Length body; false on a broken stream.
bool ReadResponse(int fd, std::string& buf) {
  // Checks the buffer before receiving, so bytes left over from an earlier read are used first.
  while (true) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". When the header is absent, find gives npos, which
      // is not below end, so the body counts as empty; a match inside the body is ignored the same
      // way.
      size_t len = cl < end ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
      // With end at 80 and a length of 20, the response is complete at 80 + 4 + 20 = 104 bytes.
      // Anything beyond stays in buf for the next call.
      if (buf.size() >= end + 4 + len) {
        buf.erase(0, end + 4 + len);
        return true;
      }
    }
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

void BM_StatusKeepAlive(benchmark::State& state) {
  int port = ServerPort();
  int fd = Connect(port);
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string req = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  for (auto _ : state) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the program.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        !ReadResponse(fd, buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
// One keep-alive connection per benchmark thread.
BENCHMARK(BM_StatusKeepAlive)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

// Time from PublishEvent until every subscriber has the event in hand.
void BM_HubPublishToSubscribers(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto hub = api::NewWorkspaceEventHub({.subscriber_buffer_size = 100000});
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  std::vector<std::shared_ptr<api::WorkspaceEventSubscription>> subs;
  std::vector<std::thread> readers;
  for (int i = 0; i < n; ++i) {
    subs.push_back(*hub->AttachLatest("w"));
    // The subscription is captured by value because later push_back calls may move the elements of
    // subs.
    readers.emplace_back([&, sub = subs.back()] {
      while (sub->events->Receive(base::Context::Background())) {
        std::lock_guard l(mu);
        // Only the last reader of a round notifies: with 100 subscribers, 99 increments pass
        // silently.
        if (++received == n) cv.notify_one();
      }
    });
  }
  const nlohmann::ordered_json payload = {{"text", "hello"}};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    (void)hub->PublishChatEvent("w", "c", "token", payload);
    std::unique_lock l(mu);
    // The predicate covers readers that finish before this wait begins. The count is reset under
    // the lock, before the next publish.
    cv.wait(l, [&] { return received == n; });
    received = 0;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // Detach comes before join, since a reader leaves its loop only once Receive yields nothing.
  for (auto& s : subs) s->Detach();
  for (auto& t : readers) t.join();
}
BENCHMARK(BM_HubPublishToSubscribers)->Arg(1)->Arg(100)->UseManualTime();

}  // namespace
}  // namespace velmora
