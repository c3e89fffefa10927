// Server: the HTTP API server that the `api` and `web` commands run.
//
// NewServer fills the configuration's defaults and validates it; Start binds
// the listener, writes the startup line on standard output and serves on its
// own task; Shutdown stops HTTP gracefully and runs the cleanup once. When the
// context given to Start ends, the server shuts itself down.
//
//   auto server = NewServer(config);
//   auto port = (*server)->Start(ctx, config.port);
//   ...
//   (*server)->Shutdown();
//
// Thread-safety: Start is called from one thread; Shutdown may be called
// from any thread, concurrent calls are serialised and each returns only
// after the stop has finished.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/server_config.h"
#include "api/serving/request_identity.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "config/system_config.h"

namespace velmora::api {

// The resolver for `store`: for the SQLite store the login-session resolver,
// combined with the sign-in provider resolver when one is configured; none
// for any other store. `kind` is the server kind ("local").
std::shared_ptr<RequestIdentityResolver> NewConfiguredRequestIdentityResolver(
    const std::shared_ptr<store_interface::Store>& store, const std::string& kind,
    const std::string& display_name);

// Completes `config` with the defaults (version "dev", bind address
// "127.0.0.1", the process logger at DEBUG or INFO by `verbose`, store driver
// "sqlite", execution settings and the two origin trust switches from the
// environment, the system configuration).
Config WithDefaults(Config config);

// Checks the port range and the bind address rules: "port must be 0-65535",
// "bind address must not include a port: %q", "non-local bind address %q
// requires a request identity resolver".
base::Status Validate(const Config& config);

// True when serving on `bind_address` needs a request identity resolver: any
// address but empty, "localhost" and loopback IP literals.
bool RequiresRequestIdentityResolverForBindAddress(const std::string& bind_address);

// The URL for a server bound to `bound_address` (an IP literal) and `port`;
// see Server::URL.
std::string AnnouncedURL(const std::string& bound_address, int port);

enum class ServerState { kStopped = 0, kStarting = 1, kRunning = 2, kStopping = 3 };
const char* ServerStateName(ServerState state);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, registers the routes, writes the startup line on standard output
  // and serves; gives the bound port. Fails with "server is %s, cannot
  // start" unless stopped, "failed to bind to %s: %w" when binding fails.
  // When `ctx` ends, the server shuts itself down.
  base::Result<int> Start(const base::Context& ctx, int64_t port);

  // Stops a running server: stops accepting, cancels the contexts of
  // in-flight requests (event streams end), waits up to 5 s for them, then
  // runs the cleanup once. Gives "shutdown failed: %w" when requests
  // outlived the wait. A server that is not running gives no error; a call
  // that meets a stop in progress waits for it and gives no error.
  base::Status Shutdown();

  const Config& config() const { return config_; }
  ServerState state() const;

  // The URL clients on this machine reach the server at, valid once started:
  // "http://127.0.0.1:<port>" for a wildcard or 127.x bind, else the bound
  // address ("http://[::1]:<port>", "http://192.168.1.5:<port>").
  std::string URL() const;

  // The workspace event hub of the running server (null before Start).
  std::shared_ptr<WorkspaceEventHub> hub() const;

 private:
  friend base::Result<std::unique_ptr<Server>> NewServer(Config config);
  explicit Server(Config config);
  struct Impl;

  Config config_;
  std::mutex shutdown_mu_;  // serialises Shutdown; taken before mu_
  mutable std::mutex mu_;   // guards state_ and impl_'s members
  ServerState state_ = ServerState::kStopped;
  std::unique_ptr<Impl> impl_;
};

// Applies the defaults, validates ("invalid config: <cause>") and gives a
// stopped server.
base::Result<std::unique_ptr<Server>> NewServer(Config config);

}  // namespace velmora::api
