#include "api/routes.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/json_writer.h"
#include "api/middleware.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

constexpr auto kMaintenanceInterval = std::chrono::seconds(15);

// Runs `tick` every interval on its own thread until stopped.
class Ticker {
 public:
  Ticker(std::chrono::nanoseconds interval, std::function<void(const base::Context&)> tick) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx, interval, tick = std::move(tick)] {
      while (!ctx.WaitFor(interval)) tick(ctx);
    });
  }
  ~Ticker() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::Context::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

http::Handler StatusHandlerWithVersion(std::chrono::system_clock::time_point start,
                                       std::string version) {
  std::string v = std::string(base::TrimSpace(version));
  if (v.empty()) v = "dev";
  return [start, v](http::ResponseWriter& w, http::Request&) {
    std::chrono::duration<double> up = std::chrono::system_clock::now() - start;
    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["version"] = v;
    body["uptime"] = static_cast<int64_t>(up.count());
    writeJSON(w, 200, body);
  };
}

base::Result<RegisteredRoutes> RegisterRoutes(http::Router& router,
                                              std::chrono::system_clock::time_point start,
                                              const Config& config) {
  const log::Logger logger = config.logger ? *config.logger : log::Default();
  RegisteredRoutes out;

  WorkspaceEventHubOptions hub_options;
  hub_options.logger = logger;
  out.hub = NewWorkspaceEventHub(std::move(hub_options));
  // Queues are bounded by the configured size but grow only as events wait.
  int64_t subscriber_buffer = config::kDefaultStreamingBufferSize;
  if (config.system_config && config.system_config->Streaming.workspace_subscriber_buffer > 0) {
    subscriber_buffer = config.system_config->Streaming.workspace_subscriber_buffer;
  }
  out.hub->SetStreamingBuffers(nullptr, subscriber_buffer);

  if (auto s = router.Handle("GET /api/status", StatusHandlerWithVersion(start, config.version));
      !s) {
    return base::Fail(base::Wrap(s.error(), "RegisterRoutes"));
  }

  std::vector<std::string> origins =
      config.http_allowed_origins.value_or(std::vector<std::string>{});
  HandlerChainOptions chain;
  chain.cors.allowed_origins = origins;
  chain.cors.allow_loopback_origins = config.http_allow_loopback_origins;
  chain.cors.trust_forwarded_headers = config.trust_forwarded_headers;
  chain.host_check = HostCheckForBindAddress(config.bind_address, origins);
  out.handler = BuildHandlerChain(router.AsHandler(), logger, std::move(chain));

  // Surfaces whose stream ended stay in grace for a while; this sweeps the
  // expired ones.
  auto hub = out.hub;
  auto ticker = std::make_shared<Ticker>(
      kMaintenanceInterval, [hub](const base::Context& ctx) { hub->PruneExpiredSurfaces(ctx); });
  out.cleanup = [ticker] { ticker->Stop(); };
  return out;
}

}  // namespace velmora::api
