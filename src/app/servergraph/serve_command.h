// The serving command's part of start-up: the store, the request identity
// resolver and the server, in that order, on one lifecycle that the server
// graph then runs at shutdown. The command itself only parses flags, sets up
// logging and error reporting, and waits for a signal.
//
//   auto server = NewCommandServer({.config = config, .identity_display_name = "Local Velmora API
//   server",
//                                   .flush_error_reports = [&] { reporting.Flush(); }});
//   if (!server) return server.error();  // "failed to create store: ..." or "failed to create
//   server: ..." auto port = (*server)->Start(ctx, config.port);
//   ...
//   (*server)->Shutdown();  // every service, then the store, then the reports
//
// Thread-safety: call from the command's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/servergraph/server.h"
#include "base/error.h"

namespace velmora::servergraph {

struct CommandServerOptions {
  // The server configuration; its store, resolver and lifecycle are made here
  // (from store_driver and db_path).
  Config config;
  std::string server_kind = "local";
  std::string identity_display_name;
  // Logs "store initialized" at DEBUG once the store is open.
  bool log_store_initialized = false;
  // Delivers queued error reports; run as the very last cleanup step.
  std::function<void()> flush_error_reports;
};

// Creates the store ("failed to create store: %w"), the configured request
// identity resolver over it, and the server ("failed to create server: %w").
// The store's close and the report delivery are registered on the server's
// lifecycle after everything the graph registers; when the server cannot be
// made they run before this returns.
base::Result<std::unique_ptr<Server>> NewCommandServer(CommandServerOptions options);

}  // namespace velmora::servergraph
