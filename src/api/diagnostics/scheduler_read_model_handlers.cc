#include "api/diagnostics/scheduler_read_model_handlers.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "persistence/errors.h"
#include "persistence/scheduler_read_models.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

bool notFound(const base::Error& e) {
  return base::Is(e, ErrNotFound) || base::Is(e, persistence::ErrNotFound);
}

// A stored JSON column embedded as JSON; null when blank or not JSON.
Json schedulerJSONDetail(const std::string& text) {
  std::string t = base::Trimmed(text);
  if (t.empty()) return nullptr;
  auto parsed = base::ParseOrderedJSON(t);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

void putOptional(Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

Json taskRun(const persistence::TaskRun& r) {
  Json j{{"id", r.id},
         {"task_id", r.task_id},
         {"account_id", r.account_id},
         {"workspace_id", r.workspace_id},
         {"workspace_project_id", r.workspace_project_id},
         {"task_type", r.task_type},
         {"status", r.status},
         {"trigger_kind", r.trigger_kind},
         {"trigger_payload", schedulerJSONDetail(r.trigger_payload)},
         {"lease_owner", r.lease_owner}};
  putOptional(j, "lease_expires_at", r.lease_expires_at);
  putOptional(j, "heartbeat_at", r.heartbeat_at);
  j["attempt"] = r.attempt;
  j["priority"] = r.priority;
  j["created_at"] = r.created_at;
  j["updated_at"] = r.updated_at;
  putOptional(j, "started_at", r.started_at);
  putOptional(j, "completed_at", r.completed_at);
  putOptional(j, "failed_at", r.failed_at);
  putOptional(j, "cancelled_at", r.cancelled_at);
  j["result"] = schedulerJSONDetail(r.result);
  j["error_code"] = r.error_code;
  j["error_message"] = r.error_message;
  return j;
}

Json runs(const std::vector<persistence::SchedulerTaskRunDiagnostic>& list) {
  Json out = Json::array();
  for (const auto& d : list) {
    Json j{{"run", taskRun(d.run)}};
    if (d.heartbeat_age_seconds) j["heartbeat_age_seconds"] = *d.heartbeat_age_seconds;
    out.push_back(std::move(j));
  }
  return out;
}

Json task(const persistence::ScheduledTask& t) {
  Json j{{"id", t.id},
         {"account_id", t.account_id},
         {"workspace_id", t.workspace_id},
         {"workspace_project_id", t.workspace_project_id},
         {"task_type", t.task_type},
         {"mode", t.mode},
         {"status", t.status},
         {"schedule_spec", schedulerJSONDetail(t.schedule_spec)},
         {"coalesce_key", t.coalesce_key},
         {"priority", t.priority},
         {"payload", schedulerJSONDetail(t.payload)},
         {"created_by_user_id", t.created_by_user_id},
         {"next_run_at", t.next_run_at},
         {"created_at", t.created_at},
         {"updated_at", t.updated_at}};
  putOptional(j, "disabled_at", t.disabled_at);
  return j;
}

Json inboxItem(const persistence::InboxItem& i) {
  Json j{{"id", i.id},
         {"account_id", i.account_id},
         {"workspace_id", i.workspace_id},
         {"workspace_project_id", i.workspace_project_id},
         {"source_kind", i.source_kind},
         {"source_id", i.source_id},
         {"title", i.title},
         {"summary", i.summary},
         {"status", i.status},
         {"priority", i.priority},
         {"created_at", i.created_at},
         {"updated_at", i.updated_at}};
  putOptional(j, "read_at", i.read_at);
  putOptional(j, "dismissed_at", i.dismissed_at);
  return j;
}

struct Scope {
  std::string workspace_id, project_id, account_id;
  int limit = 50;
};

// The shared first steps; nullopt after writing a refusal.
template <typename Capability>
std::optional<Scope> scopeOf(http::ResponseWriter& w, http::Request& r, Capability* cap,
                             WorkspaceAuthorizer* authorizer) {
  Scope s;
  s.workspace_id = base::Trimmed(r.PathValue("id"));
  if (s.workspace_id.empty()) {
    writeError(w, 400, "workspace id is required");
    return std::nullopt;
  }
  if (authorizer &&
      writeWorkspaceAuthorizationError(w, authorizer->AuthorizeWorkspace(r.context, s.workspace_id),
                                       "workspace not found")) {
    return std::nullopt;
  }
  s.project_id = base::Trimmed(r.Query("workspace_project_id"));
  if (s.project_id.empty()) {
    writeError(w, 400, "workspace_project_id is required");
    return std::nullopt;
  }
  if (std::string limit = base::Trimmed(r.Query("limit")); !limit.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), v);
    if (ec != std::errc() || end != limit.data() + limit.size() || v <= 0) {
      writeError(w, 400, "limit must be a positive integer");
      return std::nullopt;
    }
    s.limit = static_cast<int>(std::min<int64_t>(v, 100));
  }
  if (auto ws = cap->GetWorkspace(r.context, s.workspace_id); !ws) {
    if (notFound(ws.error())) {
      writeError(w, 404, "workspace not found");
    } else {
      writeError(w, 500, ws.error().message());
    }
    return std::nullopt;
  }
  auto project = cap->GetWorkspaceProject(r.context, s.project_id);
  if (!project || project->workspace_id != s.workspace_id) {
    if (!project && !notFound(project.error())) {
      writeError(w, 500, project.error().message());
    } else {
      writeError(w, 404, "workspace project not found");
    }
    return std::nullopt;
  }
  auto account = cap->WorkspaceAccountID(r.context, s.workspace_id);
  if (!account) {
    if (notFound(account.error())) {
      writeError(w, 404, "workspace not found");
    } else {
      writeError(w, 500, account.error().message());
    }
    return std::nullopt;
  }
  s.account_id = *account;
  return s;
}

}  // namespace

http::Handler SchedulerDiagnosticsHandler(SchedulerDiagnosticsStore* capability,
                                          std::shared_ptr<Store> owner,
                                          std::shared_ptr<WorkspaceAuthorizer> authorizer,
                                          SchedulerClock now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  return [capability, owner, authorizer, now](http::ResponseWriter& w, http::Request& r) {
    auto s = scopeOf(w, r, capability, authorizer.get());
    if (!s) return;
    const std::string at = base::FormatTimeText(now());
    auto snap = capability->SchedulerDiagnosticsRepository().Snapshot(
        r.context, s->account_id, s->workspace_id, s->project_id, at, s->limit);
    if (!snap) {
      if (base::Is(snap.error(), persistence::ErrScheduledTaskOwnershipMismatch) ||
          notFound(snap.error())) {
        return writeError(w, 404, "workspace project not found");
      }
      if (base::Is(snap.error(), persistence::ErrScheduledTaskInvalid)) {
        return writeError(w, 400, "invalid scheduler diagnostics query");
      }
      return writeError(w, 500, snap.error().message());
    }
    Json stale = Json::array();
    for (const auto& t : snap->stale_tasks) stale.push_back(task(t));
    Json fresh = Json::array();
    for (const auto& f : snap->last_successful_refreshes) {
      fresh.push_back(Json{{"account_id", f.account_id},
                           {"workspace_id", f.workspace_id},
                           {"workspace_project_id", f.workspace_project_id},
                           {"task_type", f.task_type},
                           {"task_run_id", f.task_run_id},
                           {"completed_at", f.completed_at},
                           {"result", schedulerJSONDetail(f.result)}});
    }
    writeJSON(w, 200,
              Json{{"running_tasks", runs(snap->running_tasks)},
                   {"failed_tasks", runs(snap->failed_tasks)},
                   {"stale_tasks", std::move(stale)},
                   {"watchers", Json::array()},
                   {"last_successful_refreshes", std::move(fresh)}});
  };
}

http::Handler SchedulerInboxHandler(SchedulerInboxStore* capability, std::shared_ptr<Store> owner,
                                    std::shared_ptr<WorkspaceAuthorizer> authorizer) {
  return [capability, owner, authorizer](http::ResponseWriter& w, http::Request& r) {
    auto s = scopeOf(w, r, capability, authorizer.get());
    if (!s) return;
    auto items = capability->InboxItemRepository().ListUnread(
        r.context, s->account_id, s->workspace_id, s->project_id, s->limit);
    if (!items) {
      if (base::Is(items.error(), persistence::ErrInboxItemInvalid)) {
        return writeError(w, 400, "invalid scheduler inbox query");
      }
      return writeError(w, 500, items.error().message());
    }
    Json list = Json::array();
    for (const auto& i : *items) list.push_back(inboxItem(i));
    writeJSON(w, 200, Json{{"items", std::move(list)}});
  };
}

}  // namespace velmora::api
