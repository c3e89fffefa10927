#include "app/servergraph/execution_services.h"

#include <utility>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::servergraph {

bool startExecutionReconciliation(const std::shared_ptr<ExecutionReconciler>& reconciler,
                                  std::chrono::nanoseconds interval, const log::Logger& logger) {
  if (!reconciler || interval < std::chrono::nanoseconds::zero()) return false;
  reconciler->StartPeriodic(
      base::Context::Background(), interval, [logger](const base::Error& err) {
        logger.Warn("execution environment reconciliation failed", {log::Err(err)});
      });
  return true;
}

base::Result<ExecutionMode> NormalizeExecutionMode(const std::string& mode) {
  std::string m = base::ToLowerASCII(base::TrimSpace(mode));
  if (m.empty()) return ExecutionMode(kExecutionModeLocal);
  if (m == kExecutionModeLocal || m == kExecutionModeE2B) return m;
  return base::Fail(base::Errorf("unsupported VELMORA_EXECUTION_MODE {}", base::Quote(mode)));
}

base::Result<ExecutionServices> BuildExecutionServices(ExecutionBuildOptions o) {
  VM_ASSIGN_OR_RETURN(ExecutionMode mode, NormalizeExecutionMode(o.mode));
  const base::Error no_execution = base::Error::New("execution provider is required");
  const base::Error no_environment = base::Error::New("environment provider is required");

  ExecutionServices out;
  out.mode = mode;
  out.sandbox_backend = std::move(o.sandbox_backend);
  out.environment_service = std::move(o.environment_service);
  out.reconciler = std::move(o.reconciler);
  out.workspace_materializer = std::move(o.workspace_materializer);

  if (mode == kExecutionModeLocal) {
    if (!o.local_execution.provider) return base::Fail(no_execution);
    out.environment_provider = o.routed_environment ? o.routed_environment : o.local_environment;
    if (!out.environment_provider) return base::Fail(no_environment);
    out.execution_provider = o.local_execution.provider;
    out.local_provider = o.local_execution.provider;
    out.execution_ports = std::move(o.local_execution);
    return out;
  }

  // The cloud mode: the settings first, in the order an operator sets them.
  struct Required {
    const std::string& value;
    const char* name;
  };
  for (const Required& r : {Required{o.engine_public_url, "VELMORA_ENGINE_PUBLIC_URL"},
                            Required{o.e2b_api_key, "VELMORA_E2B_API_KEY"},
                            Required{o.e2b_template_id, "VELMORA_E2B_TEMPLATE_ID"}}) {
    if (base::TrimSpace(r.value).empty()) {
      return base::Fail(
          base::Errorf("{} is required when VELMORA_EXECUTION_MODE={}", r.name, kExecutionModeE2B));
    }
  }
  if (!o.local_execution.provider || !o.remote_execution.provider) {
    return base::Fail(no_execution);
  }
  if (!o.remote_environment) return base::Fail(no_environment);
  out.local_provider = o.local_execution.provider;
  out.remote_provider = o.remote_execution.provider;
  out.router = std::make_shared<execprovider::ExecutionProviderRouter>(
      std::move(o.local_execution), std::move(o.remote_execution));
  out.execution_provider = out.router;
  out.execution_ports = execprovider::ExecutionProviderPortsOf(out.router);
  out.environment_provider =
      o.routed_environment ? std::move(o.routed_environment) : std::move(o.remote_environment);
  return out;
}

}  // namespace velmora::servergraph
