/*
 * Completes and checks the configuration a server starts from, and turns the address it bound into
 * the URLs that clients and the runner dial. WithDefaults runs first and Validate judges its
 * result. A setting the caller filled in wins over its environment variable, except on the desktop
 * surface, where the execution settings are forced. WithDefaults also reaches beyond the value it
 * returns: it can change the process logger's level, and it configures the default latency span
 * buffer. The readers at the end for the deadline, grace and queue cap are not part of
 * WithDefaults, so a caller has to apply them itself.
 */
#include "app/servergraph/server_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "api/serving/address.h"
#include "base/env.h"
#include "base/log/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config_loader.h"
#include "observability/latency_span_buffer.h"

namespace velmora::servergraph {

namespace {

// The result is trimmed, and a value of spaces alone counts as unset, so it falls through to the
// environment.
std::string FirstNonBlank(const std::string& a, const char* env) {
  std::string v = base::Trimmed(a);
  if (!v.empty()) return v;
  return base::EnvTrimmed(env);
}

// True for "host:port" and "[host]:port". A bare IPv6 address has several
// colons and no brackets, so it counts as a host without a port.
bool HasPort(const std::string& addr) {
  // "[::1]:80" has a colon right after the bracket and gives true; "[::1]" ends at the bracket and
  // gives false.
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    return close != std::string::npos && close + 1 < addr.size() && addr[close + 1] == ':';
  }
  // "localhost:8080" has one colon and so a port; "::1" has two and is taken as a bare host.
  return std::count(addr.begin(), addr.end(), ':') == 1;
}

// Exactly "1" switches a flag on; "true" or "yes" leaves it off.
bool envIsOne(const char* name) { return base::EnvTrimmed(name) == "1"; }

}  // namespace

bool RequiresRequestIdentityResolverForBindAddress(const std::string& bind_address) {
  std::string addr = std::string(base::TrimSpace(bind_address));
  if (addr.empty() || base::EqualFoldASCII(addr, "localhost")) return false;
  // A name other than "localhost" is not an IP literal and falls to the last line: it is never
  // looked up, so it needs a resolver even if it would resolve to loopback.
  if (api::IsIPLiteral(addr)) return !api::IsLoopbackIP(addr);
  return true;
}

config::SystemConfig LoadSystemConfigOrDefaults(const log::Logger& logger) {
  auto loaded = config::NewSystemConfigLoader().Load();
  if (loaded) return std::move(*loaded);
  logger.Warn("failed to load system config, using defaults", {log::Err(loaded.error())});
  return config::Defaults();
}

Config WithDefaults(Config c) {
  c.version = std::string(base::TrimSpace(c.version));
  if (c.version.empty()) c.version = "dev";
  c.bind_address = std::string(base::TrimSpace(c.bind_address));
  if (c.bind_address.empty()) c.bind_address = "127.0.0.1";
  if (!c.logger) {
    // The process's own logger, so the server's records go where every other
    // component's do; verbose decides its level for everyone.
    c.logger = log::Default();
    // Set only in this branch: with a logger of the caller's own, `verbose` changes no level here.
    log::SetDefaultLevel(c.verbose ? log::Level::kDebug : log::Level::kInfo);
  }
  if (c.store_driver.empty()) c.store_driver = "sqlite";
  // A plain bool cannot tell "set to false" from "not set", so the environment can switch these
  // two flags on but a caller cannot hold them off against it.
  if (!c.http_allow_loopback_origins) {
    c.http_allow_loopback_origins = envIsOne("VELMORA_HTTP_ALLOW_LOOPBACK_ORIGINS");
  }
  if (!c.trust_forwarded_headers) c.trust_forwarded_headers = envIsOne("VELMORA_TRUSTED_PROXY");
  // An engaged but empty list is the caller's choice and keeps the environment from being read.
  if (!c.terminal_websocket_allowed_origins) {
    // Extra page origins that may open a terminal socket, comma-separated.
    std::vector<std::string> origins;
    for (const std::string& part :
         base::Split(base::EnvOr("VELMORA_TERMINAL_WS_ALLOWED_ORIGINS", ""), ",")) {
      std::string origin = base::Trimmed(part);
      if (!origin.empty()) origins.push_back(std::move(origin));
    }
    // When the variable yields no origin the option stays unset, rather than becoming an empty
    // list.
    if (!origins.empty()) c.terminal_websocket_allowed_origins = std::move(origins);
  }

  // Has to be settled before the branch below, since the environment alone may select the desktop
  // surface.
  c.deployment_surface = FirstNonBlank(c.deployment_surface, "VELMORA_DEPLOYMENT_SURFACE");
  if (c.deployment_surface == "desktop_internal_server") {
    // Overrides the caller as well as the environment: any other mode or E2B setting given in the
    // config is dropped here.
    c.execution_mode = "local";
    c.e2b_api_key.clear();
    c.e2b_template_id.clear();
    c.e2b_api_base_url.clear();
    c.e2b_sandbox_domain.clear();
    c.engine_public_url.clear();
  } else {
    c.execution_mode = FirstNonBlank(c.execution_mode, "VELMORA_EXECUTION_MODE");
    c.e2b_api_key = FirstNonBlank(c.e2b_api_key, "VELMORA_E2B_API_KEY");
    c.e2b_template_id = FirstNonBlank(c.e2b_template_id, "VELMORA_E2B_TEMPLATE_ID");
    c.e2b_api_base_url = FirstNonBlank(c.e2b_api_base_url, "VELMORA_E2B_API_BASE_URL");
    c.e2b_sandbox_domain = FirstNonBlank(c.e2b_sandbox_domain, "VELMORA_E2B_SANDBOX_DOMAIN");
    c.engine_public_url = FirstNonBlank(c.engine_public_url, "VELMORA_ENGINE_PUBLIC_URL");
  }

  c.skills_registry_url = FirstNonBlank(c.skills_registry_url, "VELMORA_SKILLS_REGISTRY_URL");
  c.skills_site_url = FirstNonBlank(c.skills_site_url, "VELMORA_SKILLS_SITE_URL");

  // Relies on the logger filled in above, which receives the warning if loading fails.
  if (!c.system_config) c.system_config = LoadSystemConfigOrDefaults(*c.logger);
  const auto& lat = c.system_config->latency_diagnostics;
  observability::ConfigureDefaultLatencySpanBuffer(lat.enabled, lat.max_spans,
                                                   std::chrono::seconds(lat.max_age_seconds));
  return c;
}

base::Status Validate(const Config& c) {
  // Port 0 passes, as do 1 to 65535.
  if (c.port < 0 || c.port > 65535) return base::Fail(base::Error::New("port must be 0-65535"));
  std::string addr = std::string(base::TrimSpace(c.bind_address));
  if (!addr.empty()) {
    // Comes before the identity check, which would otherwise report "localhost:8080" as a
    // non-local address.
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

// Where a client on this machine dials: 127.0.0.1 reaches wildcard and 127.x
// binds; any other bound address (::1, a specific interface) only by itself.
std::string AnnouncedURL(const std::string& bound_address, int port) {
  // The colon test keeps ::1 out of this branch: it is loopback too, but a server bound to it does
  // not answer on 127.0.0.1.
  if (bound_address == "0.0.0.0" || bound_address == "::" || bound_address.empty() ||
      (api::IsLoopbackIP(bound_address) && bound_address.find(':') == std::string::npos)) {
    return fmt::format("http://127.0.0.1:{}", port);
  }
  if (bound_address.find(':') != std::string::npos) {
    return fmt::format("http://[{}]:{}", bound_address, port);
  }
  return fmt::format("http://{}:{}", bound_address, port);
}

namespace {

// A positive whole number of at most nine digits from `name`; unset, blank
// or anything else gives none.
std::optional<int64_t> positiveFromEnv(const char* name) {
  std::string v = base::EnvTrimmed(name);
  // Nine digits keep std::stoll in range and let secondsFromEnv convert to nanoseconds without
  // overflow: 999999999 s is about 1.0e18 ns, under the 64-bit limit of about 9.2e18. Signs and
  // decimal points fail the digit test.
  if (v.empty() || v.size() > 9 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const int64_t n = std::stoll(v);
  if (n < 1) return std::nullopt;
  return n;
}

std::chrono::nanoseconds secondsFromEnv(const char* name, std::chrono::nanoseconds fallback) {
  if (auto seconds = positiveFromEnv(name)) return std::chrono::seconds(*seconds);
  return fallback;
}

}  // namespace

std::chrono::nanoseconds CleanupDeadlineFromEnv() {
  return secondsFromEnv(kCleanupDeadlineEnv, kDefaultCleanupDeadline);
}

std::chrono::nanoseconds TurnCancelGraceFromEnv() {
  return secondsFromEnv(kTurnCancelGraceEnv, std::chrono::nanoseconds(0));
}

size_t QueueMaxItemsFromEnv() {
  auto n = positiveFromEnv(kQueueMaxItemsEnv);
  return n ? static_cast<size_t>(*n) : 0;
}

std::string RunnerEngineURL(const std::string& bound_address, int port) {
  std::string host = bound_address;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = "127.0.0.1";
  } else if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  return fmt::format("ws://{}:{}/internal/runner/connect", host, port);
}

}  // namespace velmora::servergraph
