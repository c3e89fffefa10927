// Custom ACP agents: user-defined agents kept in the store and mirrored into
// the agent catalog after every change.
//
//   auto h = std::make_shared<CustomACPAgentHandler>(CustomACPAgentHandlerOptions{
//       .store = store, .agent_catalog = agent_catalog, .on_change = [catalog] {
//         catalog->InvalidateProviderIDs(); }});
//   for (auto& [name, fn] : CustomACPAgentHandlers(h)) handlers["CustomACPAgentHandler." + name] =
//   fn;
//
// Routes: GET and POST /api/acp/custom-agents, PUT and DELETE
// /api/acp/custom-agents/{name}. Secret environment values (and, on a
// shared server, secret arguments) are answered masked by the rule of
// secret_mask.h; an update sending the mask back keeps the stored value.
//
// Thread-safety: safe for concurrent use; re-syncs are serialised so the
// catalog always ends on the latest stored table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/providers/secret_mask.h"
#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/log/log.h"
#include "providers/acp/catalog/catalog.h"

namespace velmora::api {

// "name is required", the name pattern's text, "display_name is required",
// "command is required", "runtime_channel must be one of [npx, uvx, binary]".
base::Status validateCustomACPAgentInput(std::string_view name, std::string_view display_name,
                                         std::string_view runtime_channel,
                                         std::string_view command);

// The catalog form: source "custom", editable, npx/uvx commands as arguments.
base::Result<acp::Provider> customACPAgentProvider(const CustomACPAgent& agent);

// Lists the stored agents and hands them to the agent catalog (nothing without
// one); agents named like a non-custom catalog entry or invalid are skipped
// with a warning. "list custom ACP agents: <cause>".
base::Status syncCustomACPAgents(const base::Context& ctx, Store& store,
                                 acp::Catalog* agent_catalog,
                                 const std::optional<log::Logger>& logger);

struct CustomACPAgentHandlerOptions {
  std::shared_ptr<Store> store;
  std::shared_ptr<acp::Catalog> agent_catalog;  // may be null
  std::optional<log::Logger> logger;
  // Called after every stored change (the catalog's reserved ids changed).
  std::function<void()> on_change;
  // More than one person reads the agents: arguments are shown redacted,
  // and a mask sent back keeps its secret only while the launch around it
  // stays (restoreMaskedLaunch).
  bool shared_server = false;
};

class CustomACPAgentHandler {
 public:
  explicit CustomACPAgentHandler(CustomACPAgentHandlerOptions options)
      : options_(std::move(options)) {}

  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

 private:
  // Re-sync and the change callback; false when the answer was written.
  bool resync(http::ResponseWriter& w, const base::Context& ctx);

  CustomACPAgentHandlerOptions options_;
};

std::map<std::string, http::Handler> CustomACPAgentHandlers(
    std::shared_ptr<CustomACPAgentHandler> handler);

}  // namespace velmora::api
