// The agent catalog routes: the registry check, binary install and update,
// the update check, and the auth methods an agent offers (asked of the
// local runner).
#include <nlohmann/json.hpp>

#include "api/agents/acp_handler.h"
#include "api/agents/acp_install_errors.h"
#include "api/serving/json_writer.h"
#include "base/json.h"
#include "base/strings.h"
#include "providers/acp/catalog/binary_installer.h"
#include "providers/acp/catalog/registry_refresh.h"

namespace velmora::api {

namespace {

// An agent that is not installed from a binary (a custom or package-run
// agent has no registry version; another has no build for this platform):
// asking to install it is the caller's mistake, not a fault of the server.
bool notBinaryInstallable(const std::string& text) {
  return text.find("no binary distribution") != std::string::npos ||
         text.find("has no version in registry") != std::string::npos;
}

// A catalog entry without a download address (the built-in snapshot has
// none): nothing can be installed, and the client is told what to do.
bool noDownloadAddress(const std::string& text) {
  return text.find("empty artifact URL for provider") != std::string::npos;
}

}  // namespace

int acpErrorStatus(const base::Error& err) {
  const std::string& text = err.message();
  if (text.starts_with("unknown provider")) return 404;
  if (text.starts_with("no update available")) return 409;
  if (notBinaryInstallable(text)) return 409;
  return 500;
}

std::string sanitizeACPError(const base::Error& err) {
  const std::string& text = err.message();
  // Only the texts that name the caller's own mistake go out; paths, hosts
  // and system errors of a failed download or extraction stay in the log.
  if (text.starts_with("unknown provider") || text.starts_with("no update available") ||
      notBinaryInstallable(text)) {
    return text;
  }
  if (noDownloadAddress(text)) {
    return text +
           ": the catalog has no download address for this agent; install its program "
           "yourself and put it on PATH";
  }
  return "internal error";
}

namespace {

// A catalog failure as the client sees it; the full cause is logged.
void writeInstallerError(const ACPHandlerDeps& deps, http::ResponseWriter& w, std::string_view what,
                         const std::string& provider, const base::Error& err) {
  const int status = acpErrorStatus(err);
  if (status == 500) {
    deps.logger.Warn(
        "acp installer operation failed",
        {log::String("operation", what), log::String("provider", provider), log::Err(err)});
  }
  writeError(w, status, std::string(what) + " failed: " + sanitizeACPError(err));
}

}  // namespace

void ACPHandler::CheckRegistryUpdates(http::ResponseWriter& w, http::Request& r) const {
  const std::shared_ptr<acp::RegistryRefreshCoordinator> refresh =
      deps_.agent_catalog ? deps_.agent_catalog->Refresh() : nullptr;
  if (!refresh) {
    return writeACPPlainError(w, 503, "registry refresh not available (no cache directory)");
  }
  bool force = false;
  if (!base::TrimSpace(r.body).empty()) {
    auto body = base::ParseJSON(r.body);
    if (!body || !(body->is_object() || body->is_null())) {
      return writeACPPlainError(w, 400, "invalid request body");
    }
    if (body->is_object()) {
      if (auto it = body->find("force"); it != body->end() && !it->is_null()) {
        if (!it->is_boolean()) return writeACPPlainError(w, 400, "invalid request body");
        force = it->get<bool>();
      }
    }
  }
  const acp::RegistryCheckResult result =
      force ? refresh->CheckNow(r.context) : refresh->CheckIfStale(r.context);
  writeJSON(w, 200, nlohmann::ordered_json(result));
}

void ACPHandler::InstallBinary(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "missing provider id");
  if (!deps_.agent_catalog) return writeError(w, 503, "acp manager unavailable");
  auto got = deps_.agent_catalog->InstallBinary(r.context, id);
  if (!got) return writeInstallerError(deps_, w, "install", id, got.error());
  writeJSON(w, 200, acp::ToJSON(*got));
}

void ACPHandler::UpdateBinary(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "missing provider id");
  if (!deps_.agent_catalog) return writeError(w, 503, "acp manager unavailable");
  auto got = deps_.agent_catalog->UpdateBinary(r.context, id);
  if (!got) return writeInstallerError(deps_, w, "update", id, got.error());
  writeJSON(w, 200, acp::ToJSON(*got));
}

void ACPHandler::CheckForUpdate(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "missing provider id");
  if (!deps_.agent_catalog) return writeError(w, 503, "acp manager unavailable");
  auto got = deps_.agent_catalog->CheckForUpdate(id);
  if (!got) return writeInstallerError(deps_, w, "update check", id, got.error());
  writeJSON(w, 200, acp::ToJSON(*got));
}

void ACPHandler::GetAuthMethods(http::ResponseWriter& w, http::Request& r) const {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(w, 400, "missing provider id");
  if (!deps_.exec_provider) {
    return writeError(w, 503,
                      "execution runner unavailable: ACP auth method discovery must run on the "
                      "execution runner");
  }
  runnerproto::DiscoverACPAuthMethodsRequest req{.provider = id, .acp_provider = std::nullopt};
  if (deps_.provider_specs) req.acp_provider = deps_.provider_specs(id);
  auto got = deps_.exec_provider->DiscoverACPAuthMethods(r.context, executionTarget("", ""), req);
  if (!got) {
    // A provider the runner does not know is the caller's mistake.
    const std::string& text = got.error().message();
    if (size_t at = text.find("unknown provider: "); at != std::string::npos) {
      return writeError(w, 404, text.substr(at));
    }
    return writeError(w, 503, "execution runner unavailable: " + text);
  }
  if (got->provider.empty()) got->provider = id;
  writeJSONText(w, 200, runnerproto::ToJSONText(*got));
}

}  // namespace velmora::api
