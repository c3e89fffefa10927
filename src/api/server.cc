// The server's lifecycle: defaults, validation, bind, the startup line, the
// serve task and the graceful stop. Serving itself is the HTTP layer's.
#include "api/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "api/serving/address.h"
#include "api/signin/auth_session_service.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/log/handlers.h"
#include "base/log/writer.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config_loader.h"
#include "observability/latency_span_buffer.h"
#include "storage/auth_repository.h"

namespace velmora::api {

namespace {

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The configured value wins over the environment, and whitespace counts as unset: "  " falls
// through to the variable, while " local " gives "local". When both are blank the result is an
// empty string.
std::string FirstNonBlank(const std::string& a, const char* env) {
  std::string v = std::string(base::TrimSpace(a));
  if (!v.empty()) return v;
  return std::string(base::TrimSpace(Getenv(env)));
}

// Go's net.SplitHostPort success test: "host:port" or "[host]:port".
bool HasPort(const std::string& addr) {
  // In the bracketed form only a colon directly after "]" marks a port, so "[::1]:80" has one and
  // "[::1]" has none.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':';
  }
  return std::count(addr.begin(), addr.end(), ':') == 1;
}

constexpr auto kShutdownGrace = std::chrono::seconds(5);

bool EnvFlag(const char* name) { return std::string(base::TrimSpace(Getenv(name))) == "1"; }

}  // namespace

const char* ServerStateName(ServerState state) {
  switch (state) {
    case ServerState::kStopped:
      return "stopped";
    case ServerState::kStarting:
      return "starting";
    case ServerState::kRunning:
      return "running";
    case ServerState::kStopping:
      return "stopping";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new state is not handled above.
  return "unknown";
}

// Gives null when there is no store, the store offers no auth repository provider, or the provider
// gives no repository. Validate then refuses a non-local bind address if the configuration holds
// no other resolver. The session service and the resolver share one repository.
std::shared_ptr<RequestIdentityResolver> NewConfiguredRequestIdentityResolver(
    const std::shared_ptr<store_interface::Store>& store, const std::string& kind,
    const std::string& display_name) {
  auto* provider = store ? store->AsAuthRepositoryProvider() : nullptr;
  if (provider == nullptr) return nullptr;
  std::shared_ptr<storage::AuthRepository> repository = provider->NewAuthRepository();
  if (!repository) return nullptr;
  // Bearer tokens obey the same idle and absolute lifetimes as restores.
  auto sessions = std::make_shared<AuthSessionService>(
      repository, AuthSessionLifetimesFromEnv(AuthSessionConfig{}));
  return newConfiguredResolverOverRepository(repository, kind, display_name, sessions);
}

bool RequiresRequestIdentityResolverForBindAddress(const std::string& bind_address) {
  std::string addr = std::string(base::TrimSpace(bind_address));
  if (addr.empty() || base::EqualFoldASCII(addr, "localhost")) return false;
  if (IsIPLiteral(addr)) return !IsLoopbackIP(addr);
  return true;
}

// Order matters here: the logger is filled before the system configuration is loaded, because a
// failed load is logged through it. On return both optionals hold a value, which Start and
// Shutdown rely on when they dereference them unchecked.
Config WithDefaults(Config c) {
  c.version = std::string(base::TrimSpace(c.version));
  if (c.version.empty()) c.version = "dev";
  c.bind_address = std::string(base::TrimSpace(c.bind_address));
  if (c.bind_address.empty()) c.bind_address = "127.0.0.1";
  if (!c.logger) {
    c.logger = log::Logger(std::make_shared<log::TextHandler>(
        log::StderrWriter(), c.verbose ? log::Level::kDebug : log::Level::kInfo));
  }
  if (c.store_driver.empty()) c.store_driver = "sqlite";
  // The environment can only switch these two flags on. A false in the configuration cannot be
  // told from unset, so it does not override a variable set to "1".
  if (!c.http_allow_loopback_origins) {
    c.http_allow_loopback_origins = EnvFlag("VELMORA_HTTP_ALLOW_LOOPBACK_ORIGINS");
  }
  if (!c.trust_forwarded_headers) c.trust_forwarded_headers = EnvFlag("VELMORA_TRUSTED_PROXY");

  c.deployment_surface = FirstNonBlank(c.deployment_surface, "VELMORA_DEPLOYMENT_SURFACE");
  // This surface fixes local execution: the execution settings are overwritten or cleared and
  // their environment variables are not read, so values inherited from the environment cannot
  // reach it. The surface must therefore be resolved before this test.
  if (c.deployment_surface == "desktop_internal_server") {
    c.execution_mode = "local";
    c.e2b_api_key.clear();
    c.e2b_template_id.clear();
    c.e2b_api_base_url.clear();
    c.engine_public_url.clear();
  } else {
    c.execution_mode = FirstNonBlank(c.execution_mode, "VELMORA_EXECUTION_MODE");
    c.e2b_api_key = FirstNonBlank(c.e2b_api_key, "VELMORA_E2B_API_KEY");
    c.e2b_template_id = FirstNonBlank(c.e2b_template_id, "VELMORA_E2B_TEMPLATE_ID");
    c.e2b_api_base_url = FirstNonBlank(c.e2b_api_base_url, "VELMORA_E2B_API_BASE_URL");
    c.engine_public_url = FirstNonBlank(c.engine_public_url, "VELMORA_ENGINE_PUBLIC_URL");
  }

  // A configuration given by the caller is used as it is. A failed load is not fatal: it leaves a
  // warning and the built-in defaults.
  if (!c.system_config) {
    auto loaded = config::NewSystemConfigLoader().Load();
    if (loaded) {
      c.system_config = std::move(*loaded);
    } else {
      c.logger->Warn("failed to load system config, using defaults", {log::Err(loaded.error())});
      c.system_config = config::Defaults();
    }
  }
  // A side effect beyond the returned value: the default latency span buffer is configured on each
  // call, and in NewServer that happens before validation.
  const auto& lat = c.system_config->LatencyDiagnostics;
  observability::ConfigureDefaultLatencySpanBuffer(lat.enabled, lat.max_spans,
                                                   std::chrono::seconds(lat.max_age_seconds));
  return c;
}

// Also usable on a configuration that has not been through WithDefaults: an empty bind address
// passes, since the default that replaces it is loopback.
base::Status Validate(const Config& c) {
  if (c.port < 0 || c.port > 65535) return base::Fail(base::Error::New("port must be 0-65535"));
  std::string addr = std::string(base::TrimSpace(c.bind_address));
  if (!addr.empty()) {
    if (HasPort(addr)) {
      return base::Fail(
          base::Errorf("bind address must not include a port: {}", base::Quote(c.bind_address)));
    }
    if (RequiresRequestIdentityResolverForBindAddress(addr) && !c.request_identity_resolver) {
      return base::Fail(
          base::Errorf("non-local bind address {} requires a request identity resolver",
                       base::Quote(c.bind_address)));
    }
  }
  return base::Ok();
}

struct Server::Impl {
  std::unique_ptr<http::Server> http;
  // The handler depends on the router, so it must outlive serving. Shutdown destroys the HTTP
  // server but leaves the router in place until the next Start replaces it.
  std::unique_ptr<http::Router> router;
  std::chrono::system_clock::time_point start_time;
  std::string url;
  std::shared_ptr<WorkspaceEventHub> hub;
  std::function<void()> cleanup;
  std::thread context_watcher;
  base::Context::CancelFunc stop_watcher;
};

Server::Server(Config config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {}

Server::~Server() {
  (void)Shutdown();
  // Empty when the server never got as far as starting a watcher. The watcher's thread uses this
  // object, and destroying a joinable std::thread terminates the process, so it is woken and
  // joined before the members go.
  if (impl_->stop_watcher) impl_->stop_watcher();
  if (impl_->context_watcher.joinable()) impl_->context_watcher.join();
}

base::Result<std::unique_ptr<Server>> NewServer(Config config) {
  config = WithDefaults(std::move(config));
  if (auto s = Validate(config); !s) return base::Fail(base::Wrap(s.error(), "invalid config"));
  // The constructor is private and only this friend may call it, which std::make_unique could not
  // do.
  return std::unique_ptr<Server>(new Server(std::move(config)));
}

ServerState Server::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

std::string Server::URL() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->url;
}

std::shared_ptr<WorkspaceEventHub> Server::hub() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_->hub;
}

// Where a client on this machine dials: 127.0.0.1 reaches wildcard and 127.x
// binds; any other bound address (::1, a specific interface) only by itself.
std::string AnnouncedURL(const std::string& bound_address, int port) {
  if (bound_address == "0.0.0.0" || bound_address == "::" || bound_address.empty() ||
      (IsLoopbackIP(bound_address) && bound_address.find(':') == std::string::npos)) {
    return fmt::format("http://127.0.0.1:{}", port);
  }
  if (bound_address.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", bound_address, port);
  }
  return fmt::format("http://{}:{}", bound_address, port);
}

base::Result<int> Server::Start(const base::Context& ctx, int64_t port) {
  std::unique_lock<std::mutex> lock(mu_);
  // The lock is held until Start returns, so a Shutdown from another thread waits and then finds
  // either a running server or a stopped one.
  if (state_ != ServerState::kStopped) {
    return base::Fail(base::Errorf("server is {}, cannot start", ServerStateName(state_)));
  }
  state_ = ServerState::kStarting;
  impl_->start_time = std::chrono::system_clock::now();
  const log::Logger& logger = *config_.logger;

  const std::string& host = config_.bind_address;
  // Used for the error text only; Listen takes the bare host. An IPv6 host gets brackets: "::1"
  // with port 80 reads "[::1]:80".
  std::string hostport = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  const auto& sc = *config_.system_config;
  http::ServerOptions opts;
  opts.read_timeout = std::chrono::seconds(sc.HTTP.read_timeout);
  opts.idle_timeout = std::chrono::seconds(sc.HTTP.idle_timeout);
  auto listened = http::Server::Listen(host, static_cast<int>(port), opts);
  if (!listened) {
    state_ = ServerState::kStopped;
    return base::Fail(base::Wrap(listened.error(), "failed to bind to {}", hostport));
  }
  std::unique_ptr<http::Server> http_server = std::move(*listened);
  int bound = http_server->port();

  Config routed = config_;
  // With port 0 the system picks a free port, so the routes must be given the bound port instead
  // of the configured one.
  routed.port = bound;
  auto router = std::make_unique<http::Router>();
  auto routes = RegisterRoutes(*router, impl_->start_time, routed);
  // The listener is already open here. It is closed and the state put back to stopped, so that a
  // later Start can try again.
  if (!routes) {
    (void)http_server->Close();
    state_ = ServerState::kStopped;
    return base::Fail(routes.error());
  }
  http::Handler handler = std::move(routes->handler);
  if (config_.handler_wrapper) handler = config_.handler_wrapper(std::move(handler));

  // The URL, router, hub and cleanup are stored only after binding and registration have both
  // succeeded, so a failed start leaves the earlier values untouched.
  impl_->url = AnnouncedURL(http_server->bound_address(), bound);
  impl_->router = std::move(router);
  impl_->hub = routes->hub;
  impl_->cleanup = std::move(routes->cleanup);
  impl_->http = std::move(http_server);

  // The startup line. It never carries the error-reporting DSN: standard
  // output ends up in terminals and supervisor logs.
  nlohmann::ordered_json line;
  line["port"] = bound;
  line["version"] = config_.version;
  line["url"] = impl_->url;
  if (!config_.log_file_path.empty()) line["logFilePath"] = config_.log_file_path;
  std::string text = base::DumpJSON(line) + "\n";
  // A short write or failed flush is logged but does not stop the server. The flush matters
  // because stdout is usually fully buffered when it is a pipe, and a reading parent process would
  // otherwise wait for the line.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    logger.Error("failed to write startup info",
                 {log::Err(base::Error::New(std::strerror(errno)))});
  }

  state_ = ServerState::kRunning;
  logger.Info("server started", {log::Int("port", bound), log::String("url", impl_->url)});
  impl_->http->Serve(std::move(handler));

  // When the command's context ends, the server stops itself. Shutdown and
  // the destructor wake the watcher through its own child context.
  if (impl_->context_watcher.joinable()) impl_->context_watcher.join();
  auto [watch_ctx, stop_watcher] = base::Context::WithCancel(ctx);
  impl_->stop_watcher = stop_watcher;
  // The child context ends either with its parent or through stop_watcher. Only in the first case
  // is ctx itself done, so a plain Shutdown wakes the thread and lets it finish without a second
  // stop.
  impl_->context_watcher = std::thread([this, watch_ctx = watch_ctx, ctx] {
    watch_ctx.Wait();
    if (ctx.Done()) (void)Shutdown();
  });
  return bound;
}

// A concurrent caller waits on shutdown_mu_, then finds the state no longer running and returns
// without error. This may run on the watcher's own thread, so it never joins the watcher; the
// destructor or the next Start does.
base::Status Server::Shutdown() {
  std::lock_guard<std::mutex> serial(shutdown_mu_);
  std::function<void()> cleanup;
  http::Server* http_server = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != ServerState::kRunning) return base::Ok();
    state_ = ServerState::kStopping;
    http_server = impl_->http.get();
    // Taken out under the lock so it runs once. A moved-from std::function has an unspecified
    // value, hence the explicit null.
    cleanup = std::move(impl_->cleanup);
    impl_->cleanup = nullptr;
  }
  const log::Logger& logger = *config_.logger;
  logger.Info("server stopping");

  base::Status result = base::Ok();
  // mu_ is free during the wait, so state() and URL() still answer, and Start is refused because
  // the state is stopping.
  if (auto s = http_server->Shutdown(kShutdownGrace); !s) {
    logger.Error("shutdown error", {log::Err(s.error())});
    if (auto c = http_server->Close(); !c)
      logger.Error("listener close error", {log::Err(c.error())});
    // The error is kept even when the forced close succeeds: the caller learns that the graceful
    // stop failed. The cleanup below runs in both cases.
    result = base::Fail(base::Wrap(s.error(), "shutdown failed"));
  } else {
    logger.Info("server stopped");
  }
  if (cleanup) cleanup();

  // Moved out under the lock but destroyed after it: the destruction joins connection threads, and
  // a handler calling state() or hub() would otherwise block on mu_ while this thread waited for
  // it.
  std::unique_ptr<http::Server> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished = std::move(impl_->http);
    state_ = ServerState::kStopped;
  }
  finished.reset();  // joins the connection threads
  if (impl_->stop_watcher) impl_->stop_watcher();
  return result;
}

}  // namespace velmora::api
