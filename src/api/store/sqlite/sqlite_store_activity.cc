// The legacy activity snapshot of the SQLite store: one read-only statement
// over the caller's authorised workspaces, counted in memory per window.
#include <array>
#include <chrono>
#include <set>

#include "api/store/sqlite/sqlite_store.h"
#include "base/time_text.h"
#include "storage/database_service.h"

namespace velmora::api {

using api::LegacyActivitySnapshot;

namespace {

// The authorised sets are computed once and shared by the parts of the union.
constexpr const char* kLegacyActivitySQL = R"sql(
WITH authorized_workspaces AS (
  SELECT w.id AS id FROM workspaces w
  WHERE w.account_id = ?1 AND EXISTS (
    SELECT 1 FROM workspace_memberships m
    WHERE m.workspace_id = w.id AND m.account_id = w.account_id AND m.user_id = ?2)
),
authorized_chats AS (
  SELECT c.id AS chat_id, COALESCE(p.id, '') AS project_id
  FROM chats c
  JOIN sessions s ON s.id = c.session_id
  JOIN authorized_workspaces aw ON aw.id = s.workspace_id
  LEFT JOIN workspace_projects p
    ON p.id = s.workspace_project_id AND p.workspace_id = s.workspace_id
)
SELECT 'workspace' AS kind, '' AS chat_id, '' AS project_id, '' AS ts FROM authorized_workspaces
UNION ALL
SELECT 'project', '', '', '' FROM workspace_projects wp
  JOIN authorized_workspaces aw ON aw.id = wp.workspace_id
UNION ALL
SELECT 'chat', '', '', '' FROM authorized_chats
UNION ALL
SELECT 'message', ac.chat_id, ac.project_id, msg.timestamp FROM messages msg
  JOIN authorized_chats ac ON ac.chat_id = msg.chat_id
  WHERE msg.role = 'user'
)sql";

// The running tally for one look-back period. Chats and projects are kept as sets because many
// messages can come from the same chat, and each id must count once: five messages in one chat
// give a count of 5 but a chats size of 1.
struct Window {
  explicit Window(std::chrono::hours len) : length(len) {}
  std::chrono::hours length;
  // Depends on the caller's now, so it is set after construction and before any row is compared
  // with it.
  base::TimePoint start{};
  int64_t count = 0;
  std::set<std::string> chats;
  std::set<std::string> projects;
};

}  // namespace

// Totals come from counting rows by kind, while the activity figures come from the message rows
// alone. The snapshot is returned only after the whole result has been read, so an error never
// yields partial counts.
base::Result<LegacyActivitySnapshot> SQLiteStore::GetAuthorizedLegacyActivity(
    const base::Context& ctx, const std::string& account_id, const std::string& user_id,
    base::TimePoint now) {
  if (account_id.empty() || user_id.empty()) {
    return base::Fail(api::ErrMissingRequestIdentity);
  }
  LegacyActivitySnapshot snap;
  snap.snapshot_at = now;
  // 168 hours are 7 days and 720 hours are 30 days. The order matters, since the fill calls at the
  // end pick windows by index.
  std::array<Window, 3> windows = {Window(std::chrono::hours(24)), Window(std::chrono::hours(168)),
                                   Window(std::chrono::hours(720))};
  for (auto& w : windows) w.start = now - w.length;

  auto st = db_service_->rdb()->Query(ctx, kLegacyActivitySQL, {account_id, user_id});
  if (!st) return base::Fail(base::Wrap(st.error(), "read authorized legacy activity"));
  for (base::Status row : storage::Rows(*st)) {
    if (!row) return base::Fail(base::Wrap(row.error(), "read authorized legacy activity rows"));
    std::string kind = st->Text(0);
    if (kind == "workspace") {
      ++snap.total_workspace_count;
    } else if (kind == "project") {
      ++snap.total_project_count;
    } else if (kind == "chat") {
      ++snap.total_chat_count;
    } else if (kind == "message") {
      auto t = base::ParseTimeText(st->Text(3));
      // A message whose time cannot be parsed, or lies after now, is left out of the windows and
      // of the last activity alike.
      if (!t || *t > now) continue;
      // The statement has no ORDER BY, so the latest time is found by comparison. It is not bound
      // to a window: a last message from 90 days ago still sets it.
      if (!snap.last_user_activity_at || *snap.last_user_activity_at < *t) {
        snap.last_user_activity_at = *t;
      }
      std::string chat = st->Text(1);
      std::string project = st->Text(2);
      for (auto& w : windows) {
        // The start is inclusive and the windows overlap. A message 30 hours old misses the
        // 24-hour window but counts in both the 7-day and the 30-day one.
        if (*t < w.start) continue;
        ++w.count;
        w.chats.insert(chat);
        // The query turns a missing project into an empty string. Such a message still counts for
        // its chat, but must not add a nameless project.
        if (!project.empty()) w.projects.insert(project);
      }
    }
  }
  auto fill = [](const Window& w, int64_t& count, int64_t& chats, int64_t& projects, bool& active) {
    count = w.count;
    chats = static_cast<int64_t>(w.chats.size());
    projects = static_cast<int64_t>(w.projects.size());
    active = w.count > 0;
  };
  fill(windows[0], snap.user_message_count_24h, snap.active_chat_count_24h,
       snap.active_project_count_24h, snap.is_active_24h);
  fill(windows[1], snap.user_message_count_7d, snap.active_chat_count_7d,
       snap.active_project_count_7d, snap.is_active_7d);
  fill(windows[2], snap.user_message_count_30d, snap.active_chat_count_30d,
       snap.active_project_count_30d, snap.is_active_30d);
  return snap;
}

}  // namespace velmora::api
