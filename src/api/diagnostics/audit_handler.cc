#include "api/diagnostics/audit_handler.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/route_authz.h"
#include "api/store/errors.h"
#include "base/time_text.h"
#include "storage/errors.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

void writeText(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");  // the status is already sent
}

std::optional<int64_t> parseInt(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<std::chrono::system_clock::time_point> parseTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = base::ParseTimeText(text);
  if (!t) return std::nullopt;
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t);
}

}  // namespace

storage::AuditFilter auditFilterFromQuery(const http::Request& r, const std::string& workspace_id) {
  storage::AuditFilter f{.workspace_id = workspace_id, .limit = 50, .offset = 0};
  if (auto limit = parseInt(r.Query("limit")); limit && *limit > 0) {
    f.limit = std::min<int64_t>(*limit, 200);
  }
  if (auto offset = parseInt(r.Query("offset")); offset && *offset > 0) f.offset = *offset;
  if (std::string v = r.Query("operation"); !v.empty()) f.operation = v;
  if (std::string v = r.Query("status"); !v.empty()) f.status = v;
  if (std::string v = r.Query("session_id"); !v.empty()) f.session_id = v;
  if (std::string v = r.Query("chat_id"); !v.empty()) f.chat_id = v;
  f.since = parseTime(r.Query("since"));
  f.until = parseTime(r.Query("until"));
  return f;
}

std::string AuditHandler::workspace(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) {
    writeText(w, 400, "workspace_id is required");
    return {};
  }
  if (options_.authorizer) {
    if (writeWorkspaceAuthorizationError(w, options_.authorizer->AuthorizeWorkspace(r.context, id),
                                         "workspace not found")) {
      return {};
    }
  } else if (!options_.store->WorkspaceExists(r.context, id)) {
    writeText(w, 404, "workspace not found");
    return {};
  }
  return id;
}

void AuditHandler::ListAuditEntries(http::ResponseWriter& w, http::Request& r) {
  std::string id = workspace(w, r);
  if (id.empty()) return;
  storage::AuditFilter filter = auditFilterFromQuery(r, id);
  auto entries = options_.repository->List(r.context, filter);
  if (!entries) {
    return writeText(w, 500, "failed to list audit entries: " + entries.error().message());
  }
  auto total = options_.repository->Count(r.context, filter);
  if (!total) return writeText(w, 500, "failed to count audit entries: " + total.error().message());
  Json list = Json::array();
  for (const storage::AuditEntry& e : *entries) list.push_back(Json(e));
  writeJSON(w, 200,
            Json{{"entries", std::move(list)},
                 {"total", *total},
                 {"limit", filter.limit},
                 {"offset", filter.offset}});
}

void AuditHandler::GetAuditStats(http::ResponseWriter& w, http::Request& r) {
  std::string id = workspace(w, r);
  if (id.empty()) return;
  auto stats = options_.repository->GetStats(r.context, id, parseTime(r.Query("since")));
  if (!stats) return writeText(w, 500, "failed to get audit stats: " + stats.error().message());
  writeJSON(w, 200, Json(*stats));
}

void AuditHandler::GetAuditEntry(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeText(w, 400, "audit entry id is required");
  auto entry = options_.repository->GetByID(r.context, id);
  if (!entry) {
    if (base::Is(entry.error(), storage::ErrNotFound) || base::Is(entry.error(), ErrNotFound))
      return writeText(w, 404, "audit entry not found");
    return writeText(w, 500, "failed to get audit entry: " + entry.error().message());
  }
  if (options_.authorizer &&
      !authorizeInHandler(w, r,
                          options_.authorizer->AuthorizeWorkspace(r.context, entry->workspace_id),
                          "workspace authorization denied", "audit entry not found")) {
    return;
  }
  writeJSON(w, 200, Json(*entry));
}

std::map<std::string, http::Handler> AuditHandlers(std::shared_ptr<AuditHandler> handler) {
  using Method = void (AuditHandler::*)(http::ResponseWriter&, http::Request&);
  std::map<std::string, http::Handler> out;
  for (auto [name, method] :
       {std::pair<const char*, Method>{"ListAuditEntries", &AuditHandler::ListAuditEntries},
        {"GetAuditStats", &AuditHandler::GetAuditStats},
        {"GetAuditEntry", &AuditHandler::GetAuditEntry}}) {
    out[name] = [handler, method](http::ResponseWriter& w, http::Request& r) {
      ((*handler).*method)(w, r);
    };
  }
  return out;
}

}  // namespace velmora::api
