// Construction, shutdown and the agent turn of the runner's executor.
#include "runnertool/acpexec/runner.h"

#include <string>
#include <utility>

#include "base/strings.h"

namespace velmora::acpexec {

namespace rp = runnerproto;

std::shared_ptr<Runner> Runner::New(RunnerOptions options) {
  return std::shared_ptr<Runner>(new Runner(options));
}

Runner::Runner(RunnerOptions& options) {
  logger_ = options.logger ? *options.logger : log::Default();
  acp::ManagerOptions mopts = std::move(options.manager);
  mopts.logger = logger_;
  if (options.system_config) mopts.system_config = std::move(options.system_config);
  manager_ = acp::NewManager(std::move(mopts));
  trust_all_paths_ = options.trust_all_paths;
  if (trust_all_paths_) {
    manager_->SetTrustAllPaths(true);
    logger_.Info("ACP trust-all-paths enabled - agents can access any file");
  }
  // A turn's handler carries the callback that asks the server; the
  // Manager's own pipeline has nobody to answer it on a runner.
  manager_->SetPreferHandlerPermissionCallback(true);
  std::string mcp = base::Trimmed(options.mcp_base_url);
  if (!mcp.empty()) {
    if (auto st = manager_->ConfigureVelmoraMCPMounts(mcp); !st) {
      logger_.Error("configure ACP MCP mounts", {log::String("error", st.error().message())});
    }
  }
  acp::Manager* m = manager_.get();
  handles_ = [m](std::string_view name) {
    auto reg = m->ProviderRegistry();
    return reg && reg->providers.contains(std::string(name));
  };
  manager_->SetOnProcessStop(
      [this](const std::shared_ptr<acp::Process>& p) { handleProcessStopped(p); });
}

Runner::~Runner() { Shutdown(); }

bool Runner::HandlesProvider(std::string_view provider) const {
  if (!handles_) return false;
  return handles_(provider);
}

void Runner::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    clearSessionStateSubscriptions();
    clearDebugSubscriptions();
    manager_->Shutdown();
    tasks_.Join();
  });
}

base::Status Runner::RunTurn(const base::Context& ctx, const rp::DispatchTurn& turn,
                             runner::CallbackPort& port, runner::MessageEmitter emit) {
  return RunTurnWithPort(ctx, turn, &port, std::move(emit));
}

base::Status Runner::RunTurnWithPort(const base::Context&, const rp::DispatchTurn& turn,
                                     runner::CallbackPort*, runner::MessageEmitter emit) {
  auto err = base::Error::New("acpexec: not yet built");
  rp::TurnLifecycle lc;
  lc.turn_id = turn.turn_id;
  lc.status = "failed";
  lc.error = err.message();
  if (emit) emit(lc);
  return base::Fail(err);
}

}  // namespace velmora::acpexec
