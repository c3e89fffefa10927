// Test support of the environment area: a real SQLite store seeded with one
// account, workspace, project, session and chat, and the project-source rows
// (connections, sealed credentials, sources, bindings) written straight
// into its tables, so a case controls every field the store would check.
//
//   SourceFixture f;
//   f.Connection("sconn_1", f.scope.user_id, "ready");
//   f.Credential("sconn_1", "pat", "ghp_x");
//   f.Source("psrc_1", "github_repo", "https://github.com/o/r.git", "ready", "sconn_1");
//   f.Bind(f.scope.project_id, "psrc_1");
//
// Thread-safety: use from the test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "api/store/source_connection_store.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/hash.h"
#include "base/testing.h"
#include "storage/runtime_scope_testing.h"

namespace velmora::api::testing {

class SourceFixture {
 public:
  static constexpr const char* kNow = "2025-03-01T09:00:00Z";

  SourceFixture() {
    if (!f.store) return;
    scope = storage::testing::SeedRuntimeScope(f.db(), "a");
    // Path resolution needs the session's working tree.
    f.Exec("UPDATE sessions SET worktree_path = ? WHERE id = ?",
           {"/tmp/" + scope.session_id, scope.session_id});
  }

  std::shared_ptr<SQLiteStore> Store() {
    return std::shared_ptr<SQLiteStore>(f.store.get(), [](SQLiteStore*) {});
  }

  // Another project of the workspace.
  void Project(const std::string& id, const std::string& workspace_id = "") {
    f.Exec(
        "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, created_at, "
        "updated_at) VALUES (?, ?, 'p', ?, 'folder', 'local', ?, ?)",
        {id, workspace_id.empty() ? scope.workspace_id : workspace_id, "/tmp/" + id, kNow, kNow});
  }
  void Connection(const std::string& id, const std::string& user_id,
                  const std::string& status = "ready") {
    f.Exec(
        "INSERT INTO source_connections (id, account_id, user_id, provider, status, created_at, "
        "updated_at) VALUES (?, ?, ?, 'github', ?, ?, ?)",
        {id, scope.account_id, user_id, status, kNow, kNow});
  }
  // Sealed as the store seals it, with the fixture's root key.
  void Credential(const std::string& connection_id, const std::string& kind,
                  const std::string& secret, std::optional<Time> expires_at = std::nullopt) {
    auto sealed =
        encryptSourceCredential(scope.account_id, connection_id, kind, secret, expires_at);
    ASSERT_TRUE(sealed) << sealed.error().message();
    f.Exec(
        "INSERT INTO source_credentials (id, account_id, source_connection_id, credential_kind, "
        "algorithm, key_id, nonce, ciphertext, expires_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {"scred_" + connection_id + "_" + kind, scope.account_id, connection_id, kind,
         sealed->payload.algorithm, sealed->payload.key_id, storage::Blob{sealed->payload.nonce},
         storage::Blob{sealed->payload.ciphertext},
         expires_at ? FormatTimeSeconds(*expires_at) : std::string(), kNow, kNow});
  }
  void Source(const std::string& id, const std::string& kind, const std::string& clone_url,
              const std::string& access_status, const std::string& connection_id) {
    f.Exec(
        "INSERT INTO project_sources (id, account_id, workspace_id, kind, provider, owner, repo, "
        "clone_url, default_branch, access_status, created_at, updated_at, "
        "source_connection_id) VALUES (?, ?, ?, ?, 'github', 'o', ?, ?, ' main ', ?, ?, ?, ?)",
        {id, scope.account_id, scope.workspace_id, kind, id, clone_url, access_status, kNow, kNow,
         connection_id});
  }
  void Bind(const std::string& project_id, const std::string& source_id) {
    f.Exec(
        "INSERT INTO workspace_project_source_bindings (id, account_id, workspace_id, "
        "workspace_project_id, project_source_id, active, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 1, ?, ?)",
        {"psb_" + project_id, scope.account_id, scope.workspace_id, project_id, source_id, kNow,
         kNow});
  }
  // A ready GitHub source with a PAT of `owner`, bound to the project.
  void GitHubProject(const std::string& project_id, const std::string& owner,
                     const std::string& clone_url = "https://github.com/o/r.git") {
    Connection("sconn_" + project_id, owner);
    Credential("sconn_" + project_id, "pat", "ghp_" + project_id);
    Source("psrc_" + project_id, "github_repo", clone_url, "ready", "sconn_" + project_id);
    Bind(project_id, "psrc_" + project_id);
  }

  base::testing::ScopedEnv key{"VELMORA_SOURCE_CREDENTIAL_KEY",
                               base::HexEncode(std::string(32, '\x42')).c_str()};
  StoreFixture f;
  storage::testing::RuntimeScope scope;
};

}  // namespace velmora::api::testing
