// Test support for the runtime records: a migrated database seeded with two
// accounts, their workspaces, a user who is a member of the first, sessions,
// chats (a root chat with a linked subthread, a second root chat, and a chat
// of the other workspace) and a server installation of each account.
//
//   RuntimeFixture f;                       // fails the test on error
//   RuntimeCommandRepository repo(f.db(), f.rdb());
//   f.exec("UPDATE chats SET session_id = ? WHERE id = ?", {"s2", "c1"});
//
// Thread-safety: one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "storage/testing.h"

namespace velmora::storage::testing {

class RuntimeFixture {
 public:
  static constexpr const char* kT = "2024-01-01T00:00:00Z";

  RuntimeFixture() {
    exec(
        "INSERT INTO accounts (id, name, kind, created_at, updated_at) VALUES "
        "('acc1', 'one', 'personal', ?1, ?1), ('acc2', 'two', 'personal', ?1, ?1)",
        {kT});
    exec(
        "INSERT INTO users (id, email, created_at, updated_at) VALUES "
        "('u1', 'u1@example.com', ?1, ?1), ('u2', 'u2@example.com', ?1, ?1)",
        {kT});
    exec(
        "INSERT INTO account_memberships (account_id, user_id, role, created_at, updated_at) "
        "VALUES ('acc1', 'u1', 'owner', ?1, ?1), ('acc1', 'u2', 'member', ?1, ?1), "
        "('acc2', 'u1', 'owner', ?1, ?1)",
        {kT});
    exec(
        "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) VALUES "
        "('ws1', 'one', ?1, ?1, 'acc1'), ('ws2', 'two', ?1, ?1, 'acc2'), "
        "('ws3', 'no account', ?1, ?1, NULL)",
        {kT});
    exec(
        "INSERT INTO workspace_memberships (workspace_id, account_id, user_id, role, created_at, "
        "updated_at) VALUES ('ws1', 'acc1', 'u1', 'owner', ?1, ?1), "
        "('ws2', 'acc2', 'u1', 'owner', ?1, ?1)",
        {kT});
    exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at) VALUES "
        "('s1', 'ws1', 's', ?1, ?1), ('s2', 'ws2', 's', ?1, ?1), ('s3', 'ws3', 's', ?1, ?1)",
        {kT});
    exec(
        "INSERT INTO chats (id, session_id, name, created_at) VALUES "
        "('c1', 's1', 'root', ?1), ('c2', 's1', 'sub', ?1), ('c3', 's1', 'other root', ?1), "
        "('x1', 's2', 'other workspace', ?1), ('n1', 's3', 'no account', ?1)",
        {kT});
    exec(
        "INSERT INTO thread_roots (root_chat_id, account_id, workspace_id, created_at, "
        "updated_at) VALUES ('c1', 'acc1', 'ws1', ?1, ?1)",
        {kT});
    exec(
        "INSERT INTO chat_relationships (id, account_id, workspace_id, root_chat_id, "
        "parent_chat_id, child_chat_id, relation_kind, created_by_user_id, created_at) "
        "VALUES ('rel1', 'acc1', 'ws1', 'c1', 'c1', 'c2', 'subthread', 'u1', ?1)",
        {kT});
    exec(
        "INSERT INTO server_installations (id, account_id, server_kind, created_at, updated_at) "
        "VALUES ('srv1', 'acc1', 'local', ?1, ?1), ('srv2', 'acc2', 'local', ?1, ?1)",
        {kT});
  }

  const std::shared_ptr<ConnectionPool>& db() const { return tdb_.db(); }
  const std::shared_ptr<ConnectionPool>& rdb() const { return tdb_.rdb(); }
  TempDatabase& database() { return tdb_; }

  // Runs one statement on the write pool; fails the test on error.
  void exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto r = tdb_.db()->Exec(base::Context::Background(), sql, params);
    if (!r) ADD_FAILURE() << sql << ": " << r.error().message();
  }

  // The single integer a query returns (-1 on error, which also fails the test).
  int64_t count(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto st = tdb_.rdb()->Query(base::Context::Background(), sql, params);
    if (!st) {
      ADD_FAILURE() << sql << ": " << st.error().message();
      return -1;
    }
    auto row = st->Step();
    if (!row || !*row) {
      ADD_FAILURE() << sql << ": no row";
      return -1;
    }
    return st->Int64(0);
  }

 private:
  TempDatabase tdb_;
};

}  // namespace velmora::storage::testing
