#include "app/servergraph/serve_command.h"

#include <sys/prctl.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "api/signin/configured_identity.h"
#include "app/servergraph/machine_settings_policy.h"
#include "app/servergraph/store_factory.h"

namespace velmora::servergraph {

base::Result<std::unique_ptr<Server>> NewCommandServer(CommandServerOptions o) {
  Config config = std::move(o.config);
  const log::Logger logger = config.logger ? *config.logger : log::Default();

  // The store is made with the configured ACP idle time-out, so the system
  // configuration is read first.
  if (!config.system_config) config.system_config = LoadSystemConfigOrDefaults(logger);
  auto created = NewStore(config.store_driver, config.db_path,
                          {.acp_idle_timeout_default = config.system_config->acp.idle_timeout});
  if (!created) return base::Fail(base::Wrap(created.error(), "failed to create store"));
  std::shared_ptr<api::Store> store = created->store;
  if (o.log_store_initialized) {
    logger.Debug("store initialized",
                 {log::String("driver", config.store_driver), log::String("path", config.db_path)});
  }

  // Registered first but run last (phase 4): the store closes only after
  // every service of the graph has stopped, and the reports of the whole
  // shutdown are delivered after that.
  auto lifecycle = std::make_shared<Lifecycle>(
      LifecycleOptions{.logger = logger, .deadline = config.cleanup_deadline});
  lifecycle->RegisterCleanup(kPhaseProcess, "store",
                             [store](const base::Context&) { return store->Close(); });
  if (o.flush_error_reports) {
    lifecycle->RegisterCleanup(kPhaseProcess, "error reports",
                               [flush = std::move(o.flush_error_reports)](const base::Context&) {
                                 flush();
                                 return base::Ok();
                               });
  }

  config.store = store;
  config.store_ports = created->ports;
  // --- sign-in: the resolver over the driver's auth repositories.
  config.request_identity_resolver = api::NewConfiguredRequestIdentityResolver(
      created->ports.auth_repositories, o.server_kind, o.identity_display_name);
  config.lifecycle = lifecycle;
  auto server = NewServer(std::move(config));
  if (!server) {
    if (auto s = lifecycle->Cleanup(); !s) {
      logger.Warn("server graph cleanup failed", {log::Err(s.error())});
    }
    return base::Fail(base::Wrap(server.error(), "failed to create server"));
  }
  // The other users' shells and agents run as this process's OS user, so on
  // a shared server none of them may read its environment, memory or
  // descriptors through /proc, or trace it: the keys and the sessions of
  // everybody are there. The children it starts are dumpable again after
  // their exec; a loopback server keeps its core dumps.
  if (IsSharedServer((*server)->config()) && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return base::Fail(
        base::Errorf("failed to create server: prctl(PR_SET_DUMPABLE): {}", std::strerror(errno)));
  }
  return server;
}

}  // namespace velmora::servergraph
