// The relays area: the release changelog, feedback, agent icons, analytics
// events and error-report envelopes. Every outside address is
// configuration read once here; a relay without one answers its fixed
// refusal and sends nothing.
#include "api/relays/agent_icons.h"
#include "api/relays/changelog.h"
#include "api/relays/feedback.h"
#include "api/relays/telemetry.h"
#include "app/servergraph/areas.h"
#include "base/env.h"
#include "providers/acp/catalog/catalog.h"

namespace velmora::servergraph {

namespace {

// The agent record of a name, through the agent catalog when there is one.
std::function<std::optional<api::IconAgent>(std::string_view)> iconLookup(
    std::shared_ptr<acp::Catalog> agent_catalog) {
  return [agent_catalog](std::string_view name) -> std::optional<api::IconAgent> {
    if (!agent_catalog) return std::nullopt;
    auto p = agent_catalog->GetProvider(std::string(name));
    if (!p) return std::nullopt;
    return api::IconAgent{.icon_url = p->icon_url, .source = p->source};
  };
}

}  // namespace

base::Result<AreaServices> BuildRelaysServices(Graph& g) {
  AreaServices out;
  auto changelog = std::make_shared<api::ChangelogService>(
      api::ChangelogServiceOptions{.base_url = base::Getenv("VELMORA_RELEASE_SITE_URL")});
  for (auto& [name, h] : api::ChangelogHandlers(changelog)) {
    out.handlers["ChangelogHandler." + name] = std::move(h);
  }
  out.handlers["FeedbackHandler.Send"] =
      api::NewFeedbackHandler({.upstream_endpoint = base::Getenv("VELMORA_FEEDBACK_URL")});
  api::TelemetryProxyOptions telemetry = api::TelemetryProxyOptionsFromEnv();
  telemetry.logger = g.features.logger;
  out.handlers["TelemetryProxyHandler.Forward"] = api::NewTelemetryProxyHandler(telemetry);
  out.handlers["SentryTunnelHandler.Forward"] =
      api::NewSentryTunnelHandler({.dsn = base::Getenv("VELMORA_SENTRY_DSN")});
  auto lookup = iconLookup(g.features.providers.acp_catalog);
  out.handlers["PublicACPIconHandler"] =
      api::NewAgentIconHandler({.lookup = lookup, .public_only = true});
  out.handlers["ACPIconHandler"] = api::NewAgentIconHandler({.lookup = lookup});
  return out;
}

}  // namespace velmora::servergraph
