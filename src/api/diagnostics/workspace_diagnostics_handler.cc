#include "api/diagnostics/workspace_diagnostics_handler.h"

#include <nlohmann/json.hpp>

#include "api/serving/command_texts.h"
#include "api/serving/execution_targets.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/runner_capability_lease.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "observability/operational_secrets.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;
namespace ep = execprovider;
namespace rp = runnerproto;

constexpr const char* kTimedOut = "command exceeded server-side timeout and was killed";

struct CommandRequest {
  std::string command, cwd_mode, workspace_project_id, session_id, environment_id;
};

std::optional<CommandRequest> decode(const std::string& body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CommandRequest out;
  for (auto [key, dst] : {std::pair<const char*, std::string*>{"command", &out.command},
                          {"cwd_mode", &out.cwd_mode},
                          {"workspace_project_id", &out.workspace_project_id},
                          {"session_id", &out.session_id},
                          {"environment_id", &out.environment_id}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *dst = base::Trimmed(it->get<std::string>());
  }
  return out;
}

bool usesLocalPathHint(ep::LocalEnvironmentProvider* local, const ep::ExecutionTarget& target) {
  if (local == nullptr || !local->IsSingleRunnerLocal()) return false;
  if (!target.environment_id.empty()) return false;
  std::string runner = base::Trimmed(target.runner_id);
  return runner.empty() || runner == "local";
}

}  // namespace

void WorkspaceDiagnosticsHandler::RunDiagnosticsCommand(http::ResponseWriter& w, http::Request& r) {
  const std::string workspace_id = base::Trimmed(r.PathValue("workspaceId"));
  if (workspace_id.empty()) return writeError(w, 400, "workspaceId is required");
  if (!options_.commands_enabled) {
    return writeError(w, 403, "workspace diagnostics commands are disabled on this server");
  }
  // The checks below are the only guard of an arbitrary command: without
  // them the route does not run anything.
  if (!options_.authorizer) return writeError(w, 500, "workspace authorization unavailable");
  if (writeWorkspaceAuthorizationError(
          w, options_.authorizer->AuthorizeWorkspace(r.context, workspace_id),
          "workspace not found")) {
    return;
  }
  std::optional<CommandRequest> req = decode(r.body);
  if (!req) return writeError(w, 400, "invalid JSON body");
  if (req->command.empty()) return writeError(w, 422, "command is required");
  if (auto s = ValidateCommandText("command", req->command); !s) {
    return writeError(w, 400, s.error().message());
  }
  if (!req->cwd_mode.empty() && req->cwd_mode != "workspace_root") {
    return writeError(w, 400, "cwd_mode must be 'workspace_root'");
  }
  if (req->workspace_project_id.empty()) {
    return writeError(w, 400, "workspace_project_id is required");
  }
  if (!req->environment_id.empty() && !options_.target_resolver) {
    return writeError(w, 400,
                      "environment_id selection requires execution environment target resolution");
  }
  if (req->session_id.empty()) return writeError(w, 400, "session_id is required");

  if (auto ws = options_.store->GetWorkspace(r.context, workspace_id); !ws) {
    if (base::Is(ws.error(), ErrNotFound)) return writeError(w, 404, "workspace not found");
    return writeError(w, 500, ws.error().message());
  }
  auto project = options_.store->GetWorkspaceProject(r.context, req->workspace_project_id);
  if (!project) {
    if (base::Is(project.error(), ErrNotFound)) {
      return writeError(w, 404, "workspace project not found");
    }
    return writeError(w, 500, project.error().message());
  }
  if (base::Trimmed(project->workspace_id) != workspace_id) {
    return writeError(w, 404, "workspace project not found");
  }
  if (writeWorkspaceAuthorizationError(
          w, options_.authorizer->AuthorizeSession(r.context, req->session_id),
          "session not found")) {
    return;
  }
  auto session = options_.store->GetSession(r.context, req->session_id);
  if (!session) {
    if (base::Is(session.error(), ErrNotFound)) return writeError(w, 404, "session not found");
    return writeError(w, 500, session.error().message());
  }
  if (base::Trimmed(session->workspace_id) != workspace_id ||
      base::Trimmed(session->workspace_project_id.value_or("")) != req->workspace_project_id) {
    return writeError(w, 404, "session not found");
  }
  if (!options_.environment_provider) {
    return writeError(w, 503, "diagnostics command runner unavailable");
  }
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity || identity->account_id.empty()) {
    return writeError(w, 401, "request identity required");
  }

  ep::ExecutionTarget target{.account_id = identity->account_id,
                             .workspace_id = project->workspace_id,
                             .workspace_project_id = project->id,
                             .environment_id = req->environment_id,
                             .session_id = req->session_id};
  if (!req->environment_id.empty()) {
    const TargetSelector selector{.account_id = target.account_id,
                                  .workspace_id = target.workspace_id,
                                  .workspace_project_id = target.workspace_project_id,
                                  .environment_id = target.environment_id,
                                  .session_id = target.session_id};
    auto resolved = options_.target_resolver->ResolveTarget(r.context, selector);
    if (!resolved) {
      (void)writeExecutionTargetResolutionError(w, base::Fail(resolved.error()));
      return;
    }
    if (writeExecutionTargetResolutionError(w,
                                            validateResolvedExecutionTarget(selector, *resolved))) {
      return;
    }
    target = std::move(*resolved);
  }

  rp::ProjectRef project_ref{.workspace_project_id = project->id,
                             .environment_id = target.environment_id,
                             .path_mode = "project_root"};
  const bool local_hint = usesLocalPathHint(options_.local_environment.get(), target);
  if (local_hint) {
    project_ref.environment_id.clear();
    project_ref.workdir_hint = project->path;
    if (base::Trimmed(project->path).empty()) {
      return writeError(w, 404, "workspace project has no filesystem path");
    }
  }

  auto [deadline, cancel] =
      base::Context::WithTimeout(r.context, options_.timeout + std::chrono::seconds(10));
  base::ScopeExit cancel_on_exit(cancel);
  const auto started = std::chrono::steady_clock::now();

  std::string runner_id = base::Trimmed(target.runner_id);
  rp::ExecutionScope scope{.account_id = identity->account_id,
                           .workspace_id = workspace_id,
                           .workspace_project_id = req->workspace_project_id,
                           .environment_id = target.environment_id,
                           .runner_id = runner_id.empty() ? "local" : runner_id,
                           .session_id = target.session_id};
  const auto timeout_s = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options_.timeout).count());
  auto lease =
      RunnerCapabilityLeaseService(options_.authorizer, options_.store, options_.project_stored)
          .Issue(r.context, {.scope = scope,
                             .capabilities = {"command.run"},
                             .reason = "workspace_diagnostics",
                             .ttl = options_.timeout + std::chrono::seconds(60)});
  if (!lease) {
    if (lease.error().message() ==
        "capability lease requires explicit workspace and project scope") {
      return writeError(w, 400, lease.error().message());
    }
    writeWorkspaceAuthorizationError(w, base::Fail(lease.error()), "workspace not found");
    return;
  }

  rp::CommandRunRequest run{.scope = scope,
                            .project = project_ref,
                            .lease = *lease,
                            .command = req->command,
                            .cwd = ".",
                            .timeout_seconds = timeout_s,
                            .max_output_bytes = 1048576,
                            .purpose = "workspace_diagnostics",
                            .audit_mode = "engine",
                            .permission_mode = ""};
  auto reply = options_.environment_provider->CommandRun(deadline, target, run);

  int64_t duration_ms = reply ? reply->operation_result.duration_ms : 0;
  if (duration_ms < 1) {
    duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  }
  auto audit = [&](const std::string& status, std::optional<std::string> message) {
    if (!options_.audit_logger) return;
    // Commands carry tokens and passwords often enough that the stored
    // text is always the redacted one.
    options_.audit_logger->LogCommandExec(r.context.WithoutCancel(),
                                          LogContext{.workspace_id = workspace_id},
                                          observability::RedactOperationalSecrets(req->command),
                                          status, duration_ms, std::move(message));
  };

  if (auto err = deadline.Err();
      !err && base::Is(err.error(), base::ErrDeadlineExceeded) && !r.context.Done()) {
    audit("error", kTimedOut);
    return writeError(w, 504, kTimedOut);
  }
  if (!reply) {
    audit("error", reply.error().message());
    return writeError(w, 500, reply.error().message());
  }
  const rp::OperationResult& result = reply->operation_result;
  if (result.ok) {
    if (reply->exit_code == 0) {
      audit("success", std::nullopt);
    } else {
      std::string message = base::Trimmed(result.error);
      if (message.empty()) message = "exit status " + std::to_string(reply->exit_code);
      audit("error", message);
    }
    const std::string command =
        base::Trimmed(reply->command).empty() ? req->command : reply->command;
    const std::string cwd =
        base::Trimmed(reply->cwd).empty() ? project_ref.workdir_hint : reply->cwd;
    return writeJSON(w, 200,
                     Json{{"exit_code", reply->exit_code},
                          {"stdout", reply->stdout_text},
                          {"stderr", reply->stderr_text},
                          {"duration_ms", duration_ms},
                          {"command", command},
                          {"cwd", cwd}});
  }
  std::string message = base::Trimmed(result.error);
  const bool timed_out = result.error_code == "timeout";
  if (message.empty()) message = timed_out ? kTimedOut : "diagnostics command failed";
  audit("error", message);
  writeError(w, timed_out ? 504 : 500, message);
}

http::Handler RunDiagnosticsCommandHandler(std::shared_ptr<WorkspaceDiagnosticsHandler> handler) {
  return [handler](http::ResponseWriter& w, http::Request& r) {
    handler->RunDiagnosticsCommand(w, r);
  };
}

}  // namespace velmora::api
