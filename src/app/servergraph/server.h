// Server: the HTTP API server that the `api` and `web` commands run.
//
// NewServer fills the configuration's defaults and validates it; Start binds
// the listener, builds the server graph through the composition root, writes
// the startup line on standard output and serves on its own task; Shutdown
// stops HTTP gracefully and runs the graph's cleanup once. When the context
// given to Start ends, the server shuts itself down. Destroying the server
// shuts it down and runs the cleanup of a configured lifecycle even when the
// server never started, so what the command registered there is released.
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
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "app/servergraph/server_config.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::servergraph {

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
  // runs the cleanup once (the graph's background tasks, then the steps of
  // its lifecycle). Gives "shutdown failed: %w" when requests
  // outlived the wait. A server that is not running gives no error; a call
  // that meets a stop in progress waits for it and gives no error.
  base::Status Shutdown();

  const Config& config() const { return config_; }
  ServerState state() const;

  // The URL clients on this machine reach the server at, valid once started
  // (see AnnouncedURL).
  std::string URL() const;

  // The workspace event hub of the running server (null before Start).
  std::shared_ptr<api::WorkspaceEventHub> hub() const;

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

}  // namespace velmora::servergraph
