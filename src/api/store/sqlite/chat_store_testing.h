// Test support for the SQLite store's chat tests: a store on a temp-file
// database with one seeded workspace, session and chat, plus small seeding
// helpers that write rows directly.
//
//   ChatStoreFixture f;                   // f.store, f.scope (ids), f.ctx
//   f.AddMessage("msg_1", f.scope.chat_id, "2025-03-01T10:00:00Z");
//
// Thread-safety: use from the test thread (the store itself is thread-safe).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/store/sqlite/sqlite_store.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api::testing {

struct ChatStoreFixture {
  ChatStoreFixture() {
    auto s = NewSQLiteStore(tdb.path());
    if (!s) {
      ADD_FAILURE() << "open store: " << s.error().message();
      return;
    }
    store = std::move(*s);
    scope = storage::testing::SeedRuntimeScope(db(), "a");
  }
  ~ChatStoreFixture() {
    if (store) (void)store->Close();
  }

  storage::ConnectionPool& db() { return *store->Database().db(); }

  void Exec(std::string_view sql, std::initializer_list<storage::Param> params = {}) {
    storage::testing::MustExec(db(), sql, params);
  }

  // The first column of the first row as text ("<null>" for NULL, "<none>" without a row).
  std::string QueryText(std::string_view sql, std::initializer_list<storage::Param> params = {}) {
    auto st = store->Database().rdb()->Query(ctx, sql, params);
    if (!st) return "<error: " + st.error().message() + ">";
    auto row = st->Step();
    if (!row || !*row) return "<none>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  void AddMessage(const std::string& id, const std::string& chat_id, const std::string& timestamp,
                  const std::string& content = "hello") {
    Exec("INSERT INTO messages (id, chat_id, role, content, timestamp) VALUES (?, ?, 'user', ?, ?)",
         {id, chat_id, content, timestamp});
  }

  // A workflow instance of the scope's workspace (chats may name it).
  void AddWorkflowInstance(const std::string& id) {
    Exec(
        "INSERT OR IGNORE INTO workflows (id, workflow_key, source, created_at, updated_at) "
        "VALUES ('wf_def', 'key', 'builtin', '2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')");
    Exec(
        "INSERT INTO workflow_instances (id, workflow_id, workspace_id, created_at, updated_at, "
        "deactivated_at) VALUES (?, 'wf_def', ?, '2025-03-01T09:00:00Z', "
        "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {id, scope.workspace_id});
  }

  std::string AddChat(const std::string& id, const std::string& updated_at = "2025-03-01T09:00:00Z",
                      const std::string& name = "chat") {
    Exec("INSERT INTO chats (id, session_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
         {id, scope.session_id, name, "2025-03-01T09:00:00Z", updated_at});
    return id;
  }

  base::Context ctx = base::Context::Background();
  storage::testing::TempDatabase tdb;
  std::unique_ptr<SQLiteStore> store;
  storage::testing::RuntimeScope scope;
};

}  // namespace velmora::api::testing
