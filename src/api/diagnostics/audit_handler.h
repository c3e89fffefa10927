// The audit log's read routes: a workspace's entries with filters and
// paging, its counts by operation, status and day, and one entry. Errors of
// these routes are plain text; authorization refusals use the shared
// writers.
//
//   auto h = std::make_shared<AuditHandler>(AuditHandlerOptions{
//       .repository = repo, .store = store, .authorizer = authz});
//   for (auto& [name, fn] : AuditHandlers(h)) handlers["AuditHandler." + name] = fn;
//
// Thread-safety: immutable; read-only over the store's read connections.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/http/handler.h"
#include "persistence/audit_repository.h"

namespace velmora::api {

struct AuditHandlerOptions {
  std::shared_ptr<persistence::AuditRepository> repository;
  std::shared_ptr<Store> store;
  std::shared_ptr<WorkspaceAuthorizer> authorizer;  // null: existence checks only
};

// The list filter of a request's query: limit 50 unless 1..200 (above 200
// is 200), offset 0 unless positive, exact-match filters when non-empty,
// and `since`/`until` only when they parse as RFC 3339 (as time points, so
// an offset or fraction compares as the instant it names). A sound time
// beyond the years a time point holds is an error naming the key: ignoring
// it would list everything for a bound that excludes everything.
base::Result<persistence::AuditFilter> auditFilterFromQuery(const http::Request& r,
                                                            const std::string& workspace_id);

class AuditHandler {
 public:
  explicit AuditHandler(AuditHandlerOptions options) : options_(std::move(options)) {}

  void ListAuditEntries(http::ResponseWriter& w, http::Request& r);
  void GetAuditStats(http::ResponseWriter& w, http::Request& r);
  void GetAuditEntry(http::ResponseWriter& w, http::Request& r);

 private:
  // The path's workspace once the caller may read it; empty after a refusal.
  std::string workspace(http::ResponseWriter& w, http::Request& r);

  AuditHandlerOptions options_;
};

// The handlers by operation name ("ListAuditEntries", ...).
std::map<std::string, http::Handler> AuditHandlers(std::shared_ptr<AuditHandler> handler);

}  // namespace velmora::api
