// Test support: the owner rows a runtime record needs (user, account,
// memberships, workspace, project, session, chat), inserted directly.
//
//   storage::testing::TempDatabase tdb;
//   auto scope = storage::testing::SeedRuntimeScope(*tdb.db(), "a");
//   // scope.account_id, scope.workspace_id, scope.chat_id ... exist now
//   std::string other = storage::testing::AddChat(*tdb.db(), scope, "chat_a2");
//
// Thread-safety: call from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/context.h"
#include "storage/pool.h"

namespace velmora::storage::testing {

struct RuntimeScope {
  std::string user_id;
  std::string account_id;
  std::string workspace_id;
  std::string project_id;
  std::string session_id;
  std::string chat_id;
};

inline void MustExec(ConnectionPool& db, std::string_view sql,
                     std::initializer_list<Param> params = {}) {
  auto r = db.Exec(base::Context::Background(), sql, params);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message();
}

// A chat in the scope's session.
inline std::string AddChat(ConnectionPool& db, const RuntimeScope& s, std::string id) {
  MustExec(db,
           "INSERT INTO chats (id, session_id, name, created_at, updated_at) "
           "VALUES (?, ?, 'chat', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
           {id, s.session_id});
  return id;
}

// Every owner row of one workspace, ids suffixed with `tag`.
inline RuntimeScope SeedRuntimeScope(ConnectionPool& db, std::string_view tag) {
  std::string t(tag);
  RuntimeScope s{"user_" + t, "acct_" + t, "ws_" + t, "wsp_" + t, "sess_" + t, "chat_" + t};
  const char* now = "2025-03-01T09:00:00Z";
  MustExec(db, "INSERT INTO users (id, email, created_at, updated_at) VALUES (?, ?, ?, ?)",
           {s.user_id, s.user_id + "@example.test", now, now});
  MustExec(db,
           "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
           "VALUES (?, 'acct', 'personal', ?, ?)",
           {s.account_id, now, now});
  MustExec(db,
           "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
           "VALUES (?, ?, 'owner', ?, ?)",
           {s.account_id, s.user_id, now, now});
  MustExec(db,
           "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) "
           "VALUES (?, 'ws', ?, ?, ?)",
           {s.workspace_id, now, now, s.account_id});
  MustExec(db,
           "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, "
           "created_at, updated_at) VALUES (?, ?, ?, 'owner', ?, ?)",
           {s.workspace_id, s.account_id, s.user_id, now, now});
  MustExec(db,
           "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, "
           "created_at, updated_at) VALUES (?, ?, 'p', ?, 'folder', 'local', ?, ?)",
           {s.project_id, s.workspace_id, "/tmp/" + s.project_id, now, now});
  MustExec(db,
           "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
           "workspace_project_id) VALUES (?, ?, 'Main Session', ?, ?, ?)",
           {s.session_id, s.workspace_id, now, now, s.project_id});
  AddChat(db, s, s.chat_id);
  return s;
}

}  // namespace velmora::storage::testing
