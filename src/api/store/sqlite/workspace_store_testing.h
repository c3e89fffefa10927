// Test support for the workspace, session, startup and preset tests of the
// SQLite store: a store over a fresh database file, direct inserts of the
// owner rows, and real git repositories in a temp folder.
//
//   StoreFixture f;
//   f.AddWorkspace("ws_a", "Alpha", "2025-03-01T09:00:00Z");
//   f.AddProject("wsp_a", "ws_a", f.MakeDir("a"));
//   auto ws = f.store->GetWorkspace(f.ctx, "ws_a");
//
// Thread-safety: call from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "api/store/sqlite/sqlite_store.h"
#include "base/context.h"
#include "base/subprocess.h"
#include "storage/database_service.h"
#include "storage/runtime_scope_testing.h"

namespace velmora::api::testing {

class StoreFixture {
 public:
  StoreFixture() {
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          ("velmora-wsstore-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "files");
    auto s = NewSQLiteStore((dir / "test.db").string());
    if (!s) {
      ADD_FAILURE() << "open store: " << s.error().message();
      return;
    }
    store = std::move(*s);
  }
  ~StoreFixture() {
    if (store) (void)store->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  storage::ConnectionPool& db() { return *store->Database().db(); }

  void Exec(std::string_view sql, std::initializer_list<storage::Param> params = {}) {
    storage::testing::MustExec(db(), sql, params);
  }

  // A user with an account of its own (the account's id is "acct_" + tag).
  void AddAccount(const std::string& tag) {
    const char* now = "2025-03-01T09:00:00Z";
    Exec("INSERT INTO users (id, email, created_at, updated_at) VALUES (?, ?, ?, ?)",
         {"user_" + tag, tag + "@example.test", now, now});
    Exec(
        "INSERT INTO accounts (id, name, kind, created_at, updated_at) "
        "VALUES (?, 'acct', 'personal', ?, ?)",
        {"acct_" + tag, now, now});
    Exec(
        "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
        "VALUES (?, ?, 'owner', ?, ?)",
        {"acct_" + tag, "user_" + tag, now, now});
  }

  // A workspace; an empty account leaves it unowned (NULL).
  void AddWorkspace(const std::string& id, const std::string& name, const std::string& accessed,
                    const std::string& account = "") {
    Exec(
        "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) "
        "VALUES (?, ?, '2025-03-01T09:00:00Z', ?, ?)",
        {id, name, accessed, account.empty() ? storage::Param(nullptr) : storage::Param(account)});
  }

  void AddMember(const std::string& workspace_id, const std::string& account_id,
                 const std::string& user_id) {
    Exec(
        "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, "
        "created_at, updated_at) VALUES (?, ?, ?, 'member', '2025-03-01T09:00:00Z', "
        "'2025-03-01T09:00:00Z')",
        {workspace_id, account_id, user_id});
  }

  void AddProject(const std::string& id, const std::string& workspace_id, const std::string& path,
                  const std::string& kind = "folder") {
    Exec(
        "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, "
        "created_at, updated_at) VALUES (?, ?, 'p', ?, ?, 'opened_path', "
        "'2025-03-01T09:00:00Z', '2025-03-01T09:00:00Z')",
        {id, workspace_id, path, kind});
  }

  void AddSession(const std::string& id, const std::string& workspace_id,
                  const std::string& project_id, const std::string& kind,
                  const std::string& accessed) {
    Exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
        "workspace_project_id, session_kind, worktree_path) "
        "VALUES (?, ?, 'S', '2025-03-01T09:00:00Z', ?, ?, ?, ?)",
        {id, workspace_id, accessed,
         project_id.empty() ? storage::Param(nullptr) : storage::Param(project_id), kind,
         "/tmp/" + id});
  }

  // A directory under the fixture's folder.
  std::string MakeDir(const std::string& name) {
    auto p = dir / "files" / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // Makes `path` a git work tree.
  void GitInit(const std::string& path) {
    auto r = base::RunCommand(ctx, {.argv = {"git", "init", "-q", path}});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->status.Success()) << r->err;
  }

  base::Context ctx = base::Context::Background();
  std::filesystem::path dir;
  std::unique_ptr<SQLiteStore> store;
};

}  // namespace velmora::api::testing
