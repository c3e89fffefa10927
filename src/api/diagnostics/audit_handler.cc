/*
 * Answers HTTP reads of the audit log: a query string becomes a repository filter, the caller's
 * right to the workspace is settled, and the result leaves as JSON or as a plain text error. The
 * list and stats routes settle the workspace before they parse or query anything. The single entry
 * route has to load its row first, since the row is what names the workspace to authorize. Once a
 * refusal is written the handler must return, as the response is then complete.
 */
#include "api/diagnostics/audit_handler.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/serving/route_authz.h"
#include "api/store/errors.h"
#include "base/time_text.h"
#include "persistence/errors.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

void writeText(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");  // the status is already sent
}

// The number must fill the whole text: "7x" stops at the x, so end falls short and the result is
// none. A number too big for int64_t sets ec and is none too, so an enormous limit ends up as the
// default 50 and not the cap of 200.
std::optional<int64_t> parseInt(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A time bound of the query: none when absent or not RFC 3339 (ignored); an
// error "<key> is out of range" for a time no time point holds.
base::Result<std::optional<std::chrono::system_clock::time_point>> parseTime(const http::Request& r,
                                                                             std::string_view key) {
  using Bound = std::optional<std::chrono::system_clock::time_point>;
  const std::string text = r.Query(key);
  if (text.empty()) return Bound{};
  auto t = base::ParseTimeText(text);
  if (!t) {
    // Only this error leaves the function; text that is no time at all falls through to the same
    // empty bound as an absent key.
    if (base::Is(t.error(), base::ErrTimeOutOfRange)) {
      return base::Fail(base::Errorf("{} is out of range", key));
    }
    return Bound{};
  }
  return Bound{std::chrono::time_point_cast<std::chrono::system_clock::duration>(*t)};
}

}  // namespace

base::Result<persistence::AuditFilter> auditFilterFromQuery(const http::Request& r,
                                                            const std::string& workspace_id) {
  persistence::AuditFilter f{.workspace_id = workspace_id, .limit = 50, .offset = 0};
  // 0, -5 and "abc" keep the 50 set above, while 500 becomes 200.
  if (auto limit = parseInt(r.Query("limit")); limit && *limit > 0) {
    f.limit = std::min<int64_t>(*limit, 200);
  }
  if (auto offset = parseInt(r.Query("offset")); offset && *offset > 0) f.offset = *offset;
  if (std::string v = r.Query("operation"); !v.empty()) f.operation = v;
  if (std::string v = r.Query("status"); !v.empty()) f.status = v;
  if (std::string v = r.Query("session_id"); !v.empty()) f.session_id = v;
  if (std::string v = r.Query("chat_id"); !v.empty()) f.chat_id = v;
  VM_ASSIGN_OR_RETURN(f.since, parseTime(r, "since"));
  VM_ASSIGN_OR_RETURN(f.until, parseTime(r, "until"));
  return f;
}

// An empty return means the response has been written, so a caller tests for it and returns
// without writing more.
std::string AuditHandler::workspace(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) {
    writeText(w, 400, "workspace_id is required");
    return {};
  }
  // An authorizer settles existence and access together, so the store is asked just when there is
  // none.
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
  auto parsed = auditFilterFromQuery(r, id);
  if (!parsed) return writeText(w, 400, parsed.error().message());
  const persistence::AuditFilter& filter = *parsed;
  auto entries = options_.repository->List(r.context, filter);
  if (!entries) {
    return writeText(w, 500, "failed to list audit entries: " + entries.error().message());
  }
  // Takes the same filter as List, yet the total ignores paging: with two matching entries,
  // limit=1&offset=1 gives one entry and total 2.
  auto total = options_.repository->Count(r.context, filter);
  if (!total) return writeText(w, 500, "failed to count audit entries: " + total.error().message());
  Json list = Json::array();
  for (const persistence::AuditEntry& e : *entries) list.push_back(Json(e));
  // limit and offset are echoed as applied, so limit=500 is answered with 200.
  writeJSON(w, 200,
            Json{{"entries", std::move(list)},
                 {"total", *total},
                 {"limit", filter.limit},
                 {"offset", filter.offset}});
}

// Takes since from the query and no other filter key; an absent since passes an empty bound on to
// GetStats.
void AuditHandler::GetAuditStats(http::ResponseWriter& w, http::Request& r) {
  std::string id = workspace(w, r);
  if (id.empty()) return;
  auto since = parseTime(r, "since");
  if (!since) return writeText(w, 400, since.error().message());
  auto stats = options_.repository->GetStats(r.context, id, *since);
  if (!stats) return writeText(w, 500, "failed to get audit stats: " + stats.error().message());
  writeJSON(w, 200, Json(*stats));
}

// The path's id is the entry's here, not the workspace's as in the other two routes.
void AuditHandler::GetAuditEntry(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeText(w, 400, "audit entry id is required");
  auto entry = options_.repository->GetByID(r.context, id);
  if (!entry) {
    // Two layers have their own ErrNotFound, and either one means 404; other failures are 500.
    if (base::Is(entry.error(), persistence::ErrNotFound) || base::Is(entry.error(), ErrNotFound))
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

// The closures share ownership of the handler, so it lives as long as any of them is kept.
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
