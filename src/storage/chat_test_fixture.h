// Test support for the conversation record tests: a migrated temporary
// database with workspaces, sessions, chats and messages made by plain SQL,
// so each repository test depends only on the repository it tests.
//
//   ChatFixture f;
//   f.AddWorkspace("ws1"); f.AddSession("s1", "ws1"); f.AddChat("c1", "s1");
//
// Thread-safety: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "storage/errors.h"
#include "storage/testing.h"

namespace velmora::storage::testing {

// True when `r` failed with the storage not-found error (safe on success).
template <typename R>
bool IsNotFound(const R& r) {
  return !r && base::Is(r.error(), ErrNotFound);
}

class ChatFixture : public ::testing::Test {
 protected:
  void Exec(const std::string& sql, std::initializer_list<Param> params = {}) {
    auto r = tdb_.db()->Exec(ctx_, sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  void AddWorkspace(const std::string& id) {
    Exec("INSERT INTO workspaces (id, name, created_at, last_accessed_at) VALUES (?, ?, ?, ?)",
         {id, id, "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"});
  }
  void AddSession(const std::string& id, const std::string& workspace_id) {
    Exec(
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at, "
        "session_kind) VALUES (?, ?, ?, ?, ?, 'linked_worktree')",
        {id, workspace_id, id, "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"});
  }
  void AddChat(const std::string& id, const std::string& session_id,
               const std::string& created_at = "2025-01-01T00:00:00Z") {
    Exec("INSERT INTO chats (id, session_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
         {id, session_id, id, created_at, created_at});
  }
  void AddMessage(const std::string& id, const std::string& chat_id,
                  const std::string& role = "user",
                  const std::string& timestamp = "2025-01-01T00:00:00Z") {
    Exec("INSERT INTO messages (id, chat_id, role, timestamp) VALUES (?, ?, ?, ?)",
         {id, chat_id, role, timestamp});
  }
  // One workspace "ws", one session "s" and chats "c1" and "c2".
  void AddBasicChats() {
    AddWorkspace("ws");
    AddSession("s", "ws");
    AddChat("c1", "s");
    AddChat("c2", "s");
  }

  TempDatabase tdb_;
  base::Context ctx_;
};

}  // namespace velmora::storage::testing
