// The server configuration: what the serving commands set and the server's
// start-up and composition root read, with its defaults and checks. Kept
// apart from the server so the composition root reads it without seeing the
// server.
//
//   Config config;
//   config.port = 0;
//   config.store = store;
//   auto server = NewServer(config);  // WithDefaults, then Validate
//
// Thread-safety: a plain value; the functions are pure but for reading the
// environment and the system configuration file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/serving/request_identity.h"
#include "api/store/store.h"
#include "api/store/store_ports.h"
#include "api/turns/execution_plane_ports.h"
#include "app/servergraph/lifecycle.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "config/system_config.h"
#include "execprovider/interfaces.h"
#include "workflows/store.h"

namespace velmora::servergraph {

// The server configuration. Fields left empty take the server's defaults.
struct Config {
  std::string workspace;
  int64_t port = 0;
  std::string bind_address;
  // The IP literal the listener took, set by the server before it builds the
  // graph (empty before that: the bind address stands in).
  std::string bound_address;
  bool verbose = false;
  std::string version;
  bool trust_all_paths = false;
  bool serve_frontend = false;
  std::optional<log::Logger> logger;
  http::Middleware handler_wrapper;
  std::shared_ptr<api::RequestIdentityResolver> request_identity_resolver;
  std::optional<std::vector<std::string>> terminal_websocket_allowed_origins;
  std::optional<std::vector<std::string>> http_allowed_origins;
  // Trust any "localhost"/loopback origin whatever its port (a local
  // front-end dev server). Off unless set here or by
  // VELMORA_HTTP_ALLOW_LOOPBACK_ORIGINS=1.
  bool http_allow_loopback_origins = false;
  // Honour X-Forwarded-Host/-Proto and Forwarded: only behind a proxy that
  // sets them. Off unless set here or by VELMORA_TRUSTED_PROXY=1.
  bool trust_forwarded_headers = false;
  std::chrono::nanoseconds diagnostics_log_interval{0};
  std::string log_file_path;
  std::string store_driver;
  std::string db_path;
  std::string attachment_artifacts_path;
  bool allow_local_attachment_path_copy = false;
  // A store given here was made by the caller, with the configured ACP
  // idle time-out (StoreOptions); without one each start makes its own.
  std::shared_ptr<api::Store> store;
  // The ports of that store's driver, taken from the concrete store
  // (api::SQLiteStorePorts, api::MemoryStorePorts) by whoever made it; a
  // port left null leaves its feature out, as for the in-memory store.
  api::StorePorts store_ports;
  // The workflow store of the workflow routes, tools and agent chats, with
  // its abilities; when absent, the SQLite store's own (none with the
  // in-memory store).
  workflows::WorkflowStorePorts workflow_store;
  std::string execution_mode;
  std::string deployment_surface;
  std::string e2b_api_key;
  std::string e2b_template_id;
  std::string e2b_api_base_url;
  // The domain of a sandbox that reports none (VELMORA_E2B_SANDBOX_DOMAIN).
  std::string e2b_sandbox_domain;
  std::string engine_public_url;
  // The environment provider every runner operation goes through, with the
  // abilities it offers, when the caller supplies one (else the local
  // runner's, or the cloud mode's).
  execprovider::EnvironmentProviderPorts resource_environment_provider;
  // How often the cloud environments are reconciled: zero for the
  // reconciler's default (30 s), negative for never.
  std::chrono::nanoseconds execution_reconcile_interval{0};
  // Where cloud-mode operations are bound; ignored on the desktop surface.
  std::shared_ptr<api::ExecutionTargetResolver> execution_target_resolver;
  std::string fallback_workspace_path;
  bool yolo_mode = false;
  std::optional<config::SystemConfig> system_config;
  // The lifecycle the server graph registers its cleanup on; when absent each
  // start makes its own. The serving command gives one so the store and the
  // error reports it registered stop after every service of the graph.
  std::shared_ptr<Lifecycle> lifecycle;
  // The overall deadline of the cleanup at shutdown (a lifecycle made by the
  // server uses it).
  std::chrono::nanoseconds cleanup_deadline = kDefaultCleanupDeadline;
  // How long a cancelled turn waits for its runner to stop before it is
  // failed; zero: the reply handler's default.
  std::chrono::nanoseconds turn_cancel_grace{0};
  // The most items one workspace's message queue holds; zero: the queue's
  // default.
  size_t queue_max_items = 0;
  // The skills registry's search base and the site its hits link to; set
  // here or by VELMORA_SKILLS_REGISTRY_URL / VELMORA_SKILLS_SITE_URL. No
  // registry is built in: without a base, search answers that none is
  // configured.
  std::string skills_registry_url;
  std::string skills_site_url;
};

// The environment variable that sets the cleanup deadline, in whole seconds.
inline constexpr const char* kCleanupDeadlineEnv = "VELMORA_SHUTDOWN_DEADLINE_SECONDS";

// The cleanup deadline of VELMORA_SHUTDOWN_DEADLINE_SECONDS: a positive
// whole number of seconds; unset, blank or anything else gives the 30 s
// default.
std::chrono::nanoseconds CleanupDeadlineFromEnv();

// The environment variable that sets how long a cancelled turn waits for its
// runner or agent to stop, in whole seconds.
inline constexpr const char* kTurnCancelGraceEnv = "VELMORA_TURN_CANCEL_GRACE_SECONDS";

// The grace of VELMORA_TURN_CANCEL_GRACE_SECONDS, read as the cleanup
// deadline is: a positive whole number of seconds, else zero (the reply
// handler's 30 s default).
std::chrono::nanoseconds TurnCancelGraceFromEnv();

// The environment variable that caps the items of one workspace's queue.
inline constexpr const char* kQueueMaxItemsEnv = "VELMORA_QUEUE_MAX_ITEMS";

// The cap of VELMORA_QUEUE_MAX_ITEMS: a positive whole number, else zero
// (the queue's default of 1000).
size_t QueueMaxItemsFromEnv();

// Completes `config` with the defaults (version "dev", bind address
// "127.0.0.1", without a logger the process logger, whose level then becomes
// DEBUG or INFO by `verbose` for every user of it, store driver
// "sqlite", execution settings and the two origin trust switches from the
// environment, the system configuration).
Config WithDefaults(Config config);

// The system configuration from its loader; when it does not load, WARN
// "failed to load system config, using defaults" and the defaults.
config::SystemConfig LoadSystemConfigOrDefaults(const log::Logger& logger);

// Checks the port range and the bind address rules: "port must be 0-65535",
// "bind address must not include a port: %q", "non-local bind address %q
// requires a request identity resolver".
base::Status Validate(const Config& config);

// True when serving on `bind_address` needs a request identity resolver: any
// address but empty, "localhost" and loopback IP literals.
bool RequiresRequestIdentityResolverForBindAddress(const std::string& bind_address);

// The URL for a server bound to `bound_address` (an IP literal) and `port`:
// "http://127.0.0.1:<port>" for a wildcard or 127.x bind, else the bound
// address ("http://[::1]:<port>", "http://192.168.1.5:<port>").
std::string AnnouncedURL(const std::string& bound_address, int port);

// The runner gateway URL the local runner child dials for a server bound to
// `bound_address` and `port`: "ws://127.0.0.1:<port>/internal/runner/connect"
// for a wildcard (or empty) bind, "ws://[<v6>]:<port>/..." for IPv6, else
// the bound address itself.
std::string RunnerEngineURL(const std::string& bound_address, int port);

}  // namespace velmora::servergraph
