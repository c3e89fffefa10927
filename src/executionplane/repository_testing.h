// Test support: the SQLite repository over a real migrated file with a clock
// the test moves, and the workspace rows the execution-plane tables hang
// from.
//
//   RepositoryFixture f;                     // ws_1 (wp_1, wp_2), ws_2 (wp_3)
//   ASSERT_TRUE(f.repo->UpsertEnvironment(f.ctx, f.ReadyEnvironment("env_1", "runner_1")));
//   f.Advance(std::chrono::minutes(5));
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/time_text.h"
#include "executionplane/repository.h"
#include "storage/executionplane/sqlite_repository.h"
#include "storage/testing.h"

namespace velmora::executionplane::testing {

using namespace std::chrono_literals;

class RepositoryFixture {
 public:
  RepositoryFixture() {
    clock_->store(base::ParseTimeText("2026-03-01T10:00:00Z")->time_since_epoch().count());
    repo = std::make_shared<SQLiteRepository>(
        tdb.db(), tdb.rdb(), [c = clock_] { return TimePoint(TimePoint::duration(c->load())); });
    // Workspaces, projects, sessions and chats the foreign keys point at.
    for (const char* stmt : {
             "INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES "
             "('ws_1', 'w', 't', 't'), ('ws_2', 'w', 't', 't')",
             "INSERT INTO workspace_projects (id, workspace_id, name, path, kind, source, "
             "created_at, updated_at) VALUES ('wp_1', 'ws_1', 'p', '/p1', 'git', 'session', "
             "'t', 't'), ('wp_2', 'ws_1', 'p', '/p2', 'git', 'session', 't', 't'), "
             "('wp_3', 'ws_2', 'p', '/p3', 'git', 'session', 't', 't')",
             "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
             "workspace_project_id, session_kind) VALUES "
             "('ses_1', 'ws_1', 's', 't', 't', 'wp_1', 'worktree'), "
             "('ses_2', 'ws_1', 's', 't', 't', 'wp_1', 'worktree')",
             "INSERT INTO chats (id, session_id, name, created_at) VALUES "
             "('chat_1', 'ses_1', 'c', 't'), ('chat_2', 'ses_1', 'c', 't'), "
             "('chat_3', 'ses_2', 'c', 't')",
         }) {
      auto r = tdb.db()->Exec(ctx, stmt);
      if (!r) ADD_FAILURE() << "seed: " << r.error().message();
    }
  }

  TimePoint Now() const { return TimePoint(TimePoint::duration(clock_->load())); }
  void Advance(TimePoint::duration d) { clock_->fetch_add(d.count()); }

  // A "ready" environment of ws_1/wp_1 with its sandbox, runner and project
  // in place and a lease an hour away.
  EnvironmentInstance ReadyEnvironment(std::string id, std::string runner_id,
                                       std::string project = "wp_1") const {
    return {.id = std::move(id),
            .account_id = "acc_1",
            .workspace_id = "ws_1",
            .workspace_project_id = std::move(project),
            .provider = "e2b",
            .template_id = "tpl_1",
            .sandbox_id = "sb_" + runner_id,
            .runner_id = runner_id,
            .status = "ready",
            .materialized_workdir = "/home/user/project",
            .materialized_repo_is_repo = true,
            .materialized_repo_root = "/home/user/project",
            .materialized_repo_branch = "main",
            .materialized_repo_head = "abc123",
            .materialized_at = Now(),
            .created_at = Now(),
            .updated_at = Now(),
            .lease_expires_at = Now() + 1h};
  }

  // A connected, bootstrapped runner of `env`, its lease an hour away.
  RunnerInstance ConnectedRunner(const EnvironmentInstance& env) const {
    return {.id = env.runner_id,
            .environment_id = env.id,
            .account_id = env.account_id,
            .workspace_id = env.workspace_id,
            .sandbox_id = env.sandbox_id,
            .status = "connected",
            .accepted_capabilities = {"fs.read", "project.materialize"},
            .connected_at = Now(),
            .hello_accepted_at = Now(),
            .bootstrap_ready_at = Now(),
            .lease_expires_at = Now() + 1h};
  }

  // Stores both rows; fails the test on error.
  void Put(const EnvironmentInstance& env, const RunnerInstance& runner) {
    auto e = repo->UpsertEnvironment(ctx, env);
    ASSERT_TRUE(e) << e.error().message();
    auto r = repo->UpsertRunner(ctx, runner);
    ASSERT_TRUE(r) << r.error().message();
  }

  // The text stored in one column of one row, for checks of the stored form.
  std::string Column(std::string_view sql, std::string_view key) {
    auto st = tdb.rdb()->Query(ctx, sql, {key});
    if (!st) return "<" + st.error().message() + ">";
    auto row = st->Step();
    if (!row || !*row) return "<no row>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  base::Context ctx = base::Context::Background();
  storage::testing::TempDatabase tdb;
  std::shared_ptr<Repository> repo;

 private:
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(0);
};

template <typename T>
std::string MessageOf(const base::Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace velmora::executionplane::testing
